// The platform calls other than the file system on the host: the device model serves most of
// them (device_calls.cpp); the heap and the last error are the host's.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sim/internal.h"

using sim::Device;

namespace {

// Gives 0 only for a path that resolves to an existing non-folder. A folder counts as
// ERROR_FILE_NOT_FOUND, and an error from resolving is passed on as it is. CreateProcess and
// PlaySound hand this function on as their lookup.
DWORD LookUpFile(Device::Impl& I, std::u16string_view path) {
  const sim::Resolved r = I.Resolve(path);
  if (r.error != 0) return r.error;
  return r.exists && !r.is_dir ? 0 : ERROR_FILE_NOT_FOUND;
}

// A null pointer becomes an empty view, because building a string view from null is undefined.
std::u16string_view Text(LPCWSTR s) { return s == nullptr ? std::u16string_view() : std::u16string_view(s); }

}  // namespace

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, DWORD* lpBytesReturned, LPVOID) {
  return sim::ControlDriver(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                            lpBytesReturned);
}

BOOL CloseHandle(HANDLE hObject) { return sim::CloseObject(hObject); }

HANDLE WINAPI OpenStore(LPCTSTR szDeviceName) { return sim::OpenStoreNamed(Text(szDeviceName)); }
HANDLE WINAPI FindFirstPartition(HANDLE hStore, PPARTINFO pPartInfo) { return sim::FirstPartition(hStore, pPartInfo); }
BOOL WINAPI FindClosePartition(HANDLE hSearch) { return sim::ClosePartitionSearch(hSearch); }

BOOL CreateProcess(LPCWSTR pszImageName, LPWSTR pszCmdLine, LPVOID, LPVOID, BOOL, DWORD, LPVOID, LPCWSTR,
                   STARTUPINFO* psiStartInfo, PROCESS_INFORMATION* pProcInfo) {
  return sim::StartProgram(Text(pszImageName), Text(pszCmdLine), psiStartInfo == nullptr ? nullptr : &psiStartInfo->cb,
                           LookUpFile, pProcInfo);
}

BOOL PlaySound(LPCWSTR pszSound, HANDLE, DWORD) { return sim::PlayWave(Text(pszSound), LookUpFile); }

void Sleep(DWORD dwMilliseconds) { sim::SleepFor(dwMilliseconds); }
void GetLocalTime(SYSTEMTIME* lpSystemTime) { sim::LocalTimeNow(lpSystemTime); }
void OutputDebugString(LPCWSTR lpOutputString) { sim::DebugLine(Text(lpOutputString)); }
void OutputStdString(const char* lpOutputString) { sim::StdLine(lpOutputString); }

// ---- heap ----------------------------------------------------------------------------------

namespace {
// An update's image buffer is tens of MiB, filled at once: in 2 MiB pages the host takes a
// fault per page instead of 512, which is most of a boot's time.
void AskForHugePages(void* p, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // The start is rounded up and the end down, so only whole 2 MiB pages inside the block are
  // advised. A block at 0x300000 of 0x500000 bytes gives 0x400000 to 0x800000, two pages; a block
  // that holds none gives to <= from and no call.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}
}  // namespace

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  Device::Impl* I = sim::LiveOp([&] { return "LocalAlloc " + std::to_string(uBytes); });
  if (I == nullptr) return nullptr;
  if (I->Faulted(sim::Fault::Alloc, [&] { return "LocalAlloc " + std::to_string(uBytes); })) {
    I->Fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // malloc(0) may return null, which would read below as out of memory, so an empty request takes
  // one byte.
  const size_t n = uBytes == 0 ? 1 : uBytes;
  void* p = nullptr;
  // The block kept by LocalFree is reused only at exactly the same size, and not for
  // LMEM_ZEROINIT, since it still holds old bytes.
  if ((uFlags & LMEM_ZEROINIT) == 0 && I->kept_large != nullptr && I->kept_large_size == n) {
    p = I->kept_large;
    I->kept_large = nullptr;
    sim::Unpoison(p, n);
  } else {
    p = (uFlags & LMEM_ZEROINIT) != 0 ? std::calloc(1, n) : std::malloc(n);
  }
  if (p == nullptr) {
    I->Fail(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Fresh host pages are zero; a device's are not, and code that forgot to clear a block
  // must show it.
  if ((uFlags & LMEM_ZEROINIT) == 0) {
    // Must come before the fill, whose first touch of the pages makes the host supply them.
    AskForHugePages(p, n);
    std::memset(p, sim::kLeftover, n);
  }
  // The size asked for is recorded, not n, so an empty block adds 0 to heap_in_use.
  sim::PutKept(I->heap, I->spare_heap_entries, p, uBytes);
  I->heap_in_use += uBytes;
  I->heap_peak = std::max(I->heap_peak, I->heap_in_use);
  return p;
}

// Returns null on success and the handle itself on failure. A pointer not in the heap map, such as
// one already freed, fails before anything is released.
HLOCAL LocalFree(HLOCAL hMem) {
  if (hMem == nullptr) return nullptr;
  Device::Impl* I = sim::LiveForRelease();
  if (I == nullptr) return hMem;
  auto it = I->heap.find(hMem);
  if (it == I->heap.end()) {
    I->Fail(ERROR_INVALID_HANDLE);
    return hMem;
  }
  // The same 0 to 1 step as in LocalAlloc, so that kept_large_size compares with its n.
  const size_t n = it->second == 0 ? 1 : it->second;
  I->heap_in_use -= it->second;
  // The entry leaves the map here, so its size has to be read first.
  sim::Keep(I->spare_heap_entries, I->heap.extract(it));
  if (n >= sim::kLargeBlock) {
    // There is one slot for a kept block, so its earlier occupant goes before the pointer is
    // overwritten.
    sim::ReleaseKeptLarge(*I);
    I->kept_large = hMem;
    I->kept_large_size = n;
    // Stays poisoned while kept; LocalAlloc lifts this before refilling the block.
    sim::Poison(hMem, n);
    return nullptr;
  }
  std::free(hMem);
  return nullptr;
}

// ---- last error ----------------------------------------------------------------------------

DWORD GetLastError() {
  sim::Device* d = sim::Installed();
  return d == nullptr ? sim::NoDeviceError() : d->impl().last_error;
}
