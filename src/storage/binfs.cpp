// BINFS partition check.
#include "common/common.h"
#include "storage/storage.h"

namespace {

const WCHAR STORE_NAME[] = TEXT("DSK1:");
const WCHAR BINFS_LOG[] = TEXT("\\flashdisk\\BINFS_CHECK.log");

// A name field of the partition record, terminated even when the store filled all of it.
template <SIZE_T N>
struct FieldText {
  // One character more than the field, so that a name filling all N still has room for its
  // terminator.
  WCHAR sz[N + 1];
};
template <SIZE_T N>
FieldText<N> Terminated(const WCHAR (&field)[N]) {
  FieldText<N> text;
  memset(&text, 0, sizeof(text));
  // Stops at the first zero or after N characters. The rest is already zero from the memset, which
  // supplies the terminator.
  for (SIZE_T i = 0; i < N && field[i] != 0; ++i) text.sz[i] = field[i];
  return text;
}

void LogPartition(const FieldText<PARTITIONNAMESIZE>& name, const FieldText<FILESYSNAMESIZE>& fileSys,
                  ULONGLONG snNumSectors) {
  DbgLog(TEXT("===============Partition Info====================\r\n"));
  DbgLog(TEXT("PartitionName\t==%s \r\n"), name.sz);
  DbgLog(TEXT("FileSys\t\t\t==%s \r\n"), fileSys.sz);
  // The cast matches the 32-bit %X and logs only the low half of the count. The size check in
  // CheckBINFS uses the full 64-bit value.
  DbgLog(TEXT("NumSectors\t\t==0x%X \r\n"), DWORD(snNumSectors));
  DbgLog(TEXT("==================================================\r\n"));
}

// Overwrites the start of the log file with the line of this check.
void WriteCheckLog() {
  // OPEN_ALWAYS creates a missing file but does not cut an existing one. Writing starts at offset
  // 0, and the padded fields keep the line at one length, so a new line covers the previous one
  // exactly.
  HANDLE hLog = CreateFile(BINFS_LOG, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS, 0,
                           NULL);
  if (hLog == INVALID_HANDLE_VALUE) return;
  SYSTEMTIME st;
  memset(&st, 0, sizeof(st));
  GetLocalTime(&st);
  WCHAR szLine[MAX_PATH] = {0};
  const SIZE_T len = WFormat(szLine, MAX_PATH, TEXT("Check BINFS: %4d/%2d/%2d %2d:%2d \r\n"), st.wYear,
                             st.wMonth, st.wDay, st.wHour, st.wMinute);
  DWORD dwWritten = 0;
  // WriteFile counts bytes while len counts characters, hence the multiplication.
  WriteFile(hLog, szLine, DWORD(len * sizeof(WCHAR)), &dwWritten, NULL);
  CloseHandle(hLog);
}

}  // namespace

// When the store or its first partition cannot be opened, the check ends early and a log file from
// an earlier boot stays as it is.
void CheckBINFS() {
  HANDLE hStore = OpenStore(STORE_NAME);
  if (hStore == INVALID_HANDLE_VALUE) return;

  PARTINFO info;
  memset(&info, 0, sizeof(info));
  // Set after the memset, which would otherwise clear it. It tells the store which size of record
  // the caller passes.
  info.cbSize = sizeof(PARTINFO);
  HANDLE hPart = FindFirstPartition(hStore, &info);
  if (hPart == INVALID_HANDLE_VALUE) {
    DbgLog(TEXT("[TeskShell]CheckBINFS: FindFirstPartition fail \r\n"));
    CloseHandle(hStore);
    return;
  }

  const FieldText<PARTITIONNAMESIZE> name = Terminated(info.szPartitionName);
  LogPartition(name, Terminated(info.szFileSys), info.snNumSectors);
  // A first partition with another name is logged but not judged: the log file is neither written
  // nor deleted.
  if (WCompare(name.sz, BINFS_PARTITION_NAME) == 0) {
    DbgLog(TEXT("[TeskShell]CheckBINFS: BINFS is exist \r\n"));
    // The minimum itself passes: 21952 sectors delete the log, 21951 write it.
    if (info.snNumSectors >= BINFS_MIN_SECTORS) {
      DeleteFile(BINFS_LOG);  // a missing file is no error
    } else {
      DbgLog(TEXT("[TeskShell]CheckBINFS: BINFS size is wrong size \r\n"));
      WriteCheckLog();
    }
  }
  FindClosePartition(hPart);
  CloseHandle(hStore);
}
