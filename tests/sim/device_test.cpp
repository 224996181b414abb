// The simulated device outside the file system: drivers and their journal, storage manager,
// programs, sounds, clock, heap, output, balance, fault plan and power cut.
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "support/support.h"

namespace {

using sim::EventKind;
using testing_support::DeviceTest;

// Comes to 0xC0000000, the value the open note prints as access=0xC0000000, so the expected notes
// below depend on it.
constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kNandReadSector = 0x71FDC;
constexpr DWORD kNandBlockStatus = 0x71FE8;
constexpr DWORD kNandEraseBlock = 0x71FE4;
constexpr DWORD kBootKeyStatus = 0x235;

// Opens with no sharing and OPEN_EXISTING. A failed open comes back as INVALID_HANDLE_VALUE with
// the last error left for the caller to check, and the caller must close the handle, or it shows
// up in the device's balance.
HANDLE OpenDriver(const std::u16string& name) {
  return CreateFile(name.c_str(), kRW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Lowest byte first, shifted by hand so that the result does not depend on the host's byte order:
// 0xA55A becomes 5A A5 00 00.
std::vector<uint8_t> Word(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Sends one control. An empty input or an output size of 0 is passed as a null pointer with length
// 0, not as a pointer to an empty buffer, because drivers here may refuse on the pointer alone.
// The output buffer starts as zeros, so a byte the driver did not write reads as 0.
BOOL Control(HANDLE h, DWORD code, std::vector<uint8_t> in, DWORD outSize = 0, std::vector<uint8_t>* out = nullptr) {
  std::vector<uint8_t> buf(outSize);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), DWORD(in.size()),
                                  buf.empty() ? nullptr : buf.data(), outSize, &returned, nullptr);
  // Copied whether or not the control succeeded, so that a test can see what a refused control
  // left in the buffer.
  if (out != nullptr) *out = buf;
  return ok;
}

// Picks the events of one kind in the order they were recorded. The pointers lead into the
// device's journal itself, so use them before any call that records an event or clears the
// journal.
std::vector<const sim::Event*> Events(const sim::Device& d, EventKind kind) {
  std::vector<const sim::Event*> out;
  for (const auto& e : d.journal())
    if (e.kind == kind) out.push_back(&e);
  return out;
}

class DeviceCallsTest : public DeviceTest {};

// ---- drivers -------------------------------------------------------------------------------

TEST_F(DeviceCallsTest, PowerDriver_Controls_KeptInStateAndJournalled) {
  // The boot key belongs to the configuration, so it has to be set before Reset builds the device
  // from it; the control 0x235 then reads it back as a single byte.
  sim::DeviceConfig c = DefaultConfig();
  c.boot_key = 0x10;
  Reset(c);
  HANDLE h = OpenDriver(u"pwr1:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Two writes with the same code: the second sets the mode back to 0, while update_mode_ever_on
  // must still remember the first.
  EXPECT_TRUE(Control(h, 0x415, Word(0xA55A)));
  EXPECT_TRUE(Control(h, 0x415, Word(0)));
  std::vector<uint8_t> out;
  EXPECT_TRUE(Control(h, 0x235, {}, 1, &out));
  EXPECT_EQ(out, std::vector<uint8_t>{0x10});
  EXPECT_TRUE(Control(h, 0x237, Word(1)));
  EXPECT_TRUE(Control(h, 0x305, Word(0x5A5A)));
  EXPECT_TRUE(CloseHandle(h));

  const sim::PowerState& p = dev().power();
  EXPECT_EQ(p.update_mode, 0u);
  EXPECT_TRUE(p.update_mode_ever_on);
  EXPECT_TRUE(p.restart_requested);
  EXPECT_TRUE(p.app_flag_sent);
  EXPECT_EQ(p.app_flag, 0x5A5Au);

  const auto ioctls = Events(dev(), EventKind::Ioctl);
  // The checks below index the controls in call order: 0 and 1 are the two 0x415 calls, 2 is
  // 0x235, 3 is 0x237 and 4 is 0x305. ASSERT stops the test here if the count is off, before an
  // index can run past the end.
  ASSERT_EQ(ioctls.size(), 5u);
  // The driver was opened as "pwr1:"; the journal gives its name in capitals.
  EXPECT_EQ(ioctls[0]->device, "PWR1:");
  EXPECT_EQ(ioctls[0]->code, 0x415u);
  EXPECT_EQ(ioctls[0]->input, Word(0xA55A));
  EXPECT_TRUE(ioctls[0]->ok);
  EXPECT_NE(ioctls[0]->note.find("SET_OS_UPDATE_MODE"), std::string::npos);
  EXPECT_NE(ioctls[2]->note.find("PWR_IOCTL_GET_BOOT_KEY_STATUS"), std::string::npos);
  EXPECT_EQ(ioctls[3]->input, (std::vector<uint8_t>{1, 0, 0, 0}));
  const auto opens = Events(dev(), EventKind::DriverOpen);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]->device, "PWR1:");
}

TEST_F(DeviceCallsTest, Drivers_WrongPayloadOrCode_RefusedAndJournalled) {
  // in and out are buffer sizes in bytes, not contents.
  struct Case {
    std::u16string device;
    DWORD code;
    DWORD in, out;
    DWORD error;
  };
  // Two kinds of refusal. A code the driver knows with a wrong size gives ERROR_INVALID_PARAMETER,
  // for example 0x235 with no room for its answer, or a braille line one cell short or long of 32.
  // A code the driver does not know gives ERROR_INVALID_FUNCTION whatever the size.
  const std::vector<Case> cases = {
      {u"PWR1:", 0x415, 2, 0, ERROR_INVALID_PARAMETER}, {u"PWR1:", 0x305, 0, 0, ERROR_INVALID_PARAMETER},
      {u"PWR1:", 0x237, 8, 0, ERROR_INVALID_PARAMETER}, {u"PWR1:", 0x235, 0, 0, ERROR_INVALID_PARAMETER},
      {u"PWR1:", 0x236, 4, 0, ERROR_INVALID_FUNCTION},  {u"PCD1:", 0x4E4C, 3, 0, ERROR_INVALID_PARAMETER},
      {u"PCD1:", 0x4E54, 0, 0, ERROR_INVALID_PARAMETER}, {u"PCD1:", 0x4E50, 4, 0, ERROR_INVALID_FUNCTION},
      {u"BRL1:", 4, 31, 0, ERROR_INVALID_PARAMETER},    {u"BRL1:", 4, 33, 0, ERROR_INVALID_PARAMETER},
      {u"BRL1:", 5, 32, 0, ERROR_INVALID_FUNCTION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << sim::ToUtf8(c.device) << " " << std::hex << c.code << " in " << std::dec << c.in);
    HANDLE h = OpenDriver(c.device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Drops the open event, so the refused control must be the one event in the journal.
    dev().ClearJournal();
    // The round brackets matter: they make c.in bytes of value 1, and none at all when c.in is 0.
    EXPECT_FALSE(Control(h, c.code, std::vector<uint8_t>(c.in, 1), c.out));
    EXPECT_EQ(GetLastError(), c.error);
    ASSERT_EQ(dev().journal().size(), 1u);
    EXPECT_FALSE(dev().journal()[0].ok);
    // A refused control is recorded with the payload it came with, wrong length included.
    EXPECT_EQ(dev().journal()[0].input.size(), c.in);
    CloseHandle(h);
  }
  // The rows include braille lines and a 0x305 control, so this shows that a refusal also leaves
  // the device's state alone.
  EXPECT_TRUE(dev().last_display().empty());
  EXPECT_FALSE(dev().power().app_flag_sent);
}

TEST_F(DeviceCallsTest, PeripheralAndBraille_Controls_JournalledWithDisplayLine) {
  HANDLE pcd = OpenDriver(u"PCD1:");
  // The word packs two values: 0x0E01 holds 1 in its lowest byte and 0x0E, which is 14, in the
  // next. The note checked below spells them out as device=14 control=1.
  EXPECT_TRUE(Control(pcd, 0x4E4C, Word(0x0E01)));
  EXPECT_TRUE(Control(pcd, 0x4E54, Word(14)));
  CloseHandle(pcd);
  HANDLE brl = OpenDriver(u"BRL1:");
  // The first and last cells differ from the rest and from each other, so a line that was shifted,
  // reversed or cut short would not compare equal.
  std::vector<uint8_t> line(32, 0);
  line[0] = 0x8E;
  line[31] = 0x44;
  EXPECT_TRUE(Control(brl, 4, line));
  CloseHandle(brl);
  EXPECT_EQ(dev().last_display(), line);
  const auto& j = dev().journal();
  std::vector<std::string> kinds;
  for (const auto& e : j) kinds.push_back(sim::KindName(e.kind));
  // An accepted line leaves two events, the control itself and then a Display event carrying the
  // cells, so the display sits at index 6 and the close at 7.
  EXPECT_EQ(kinds, (std::vector<std::string>{"DriverOpen", "Ioctl", "Ioctl", "DriverClose", "DriverOpen", "Ioctl",
                                              "Display", "DriverClose"}));
  EXPECT_EQ(j[1].note, "PERIPHERAL_POWER device=14 control=1");
  EXPECT_EQ(j[2].note, "PERIPHERAL_RESET device=14");
  EXPECT_EQ(j[3].device, "PCD1:");
  EXPECT_EQ(j[6].device, "BRL1:");
  EXPECT_EQ(j[6].input, line);
  EXPECT_EQ(j[7].device, "BRL1:");
}

// The line control as the content update sends it: exactly 32 cells in, nothing out. Anything
// else is refused as a driver would, journalled as a failed control and never shown.
TEST_F(DeviceCallsTest, Braille_WriteLine_OnlyExact32CellsWithoutOutputShown) {
  struct Case {
    const char* what;
    DWORD code;
    bool input;    // false: lpInBuffer null
    DWORD inSize;
    DWORD outBuf;  // bytes of a real output buffer; 0 = null
    DWORD outSize;
    DWORD error;   // 0 = accepted
  };
  // The refused rows between two accepted ones vary one thing at a time. An output pointer with
  // length 0 and a length with no pointer are each enough for a refusal. The last row repeats the
  // first to show that the handle still works after all the refusals.
  const std::vector<Case> cases = {
      {"32 cells", 4, true, 32, 0, 0, 0},
      {"other code", 5, true, 32, 0, 0, ERROR_INVALID_FUNCTION},
      {"31 cells", 4, true, 31, 0, 0, ERROR_INVALID_PARAMETER},
      {"33 cells", 4, true, 33, 0, 0, ERROR_INVALID_PARAMETER},
      {"no input", 4, false, 0, 0, 0, ERROR_INVALID_PARAMETER},
      {"null input of 32", 4, false, 32, 0, 0, ERROR_INVALID_PARAMETER},
      {"output buffer", 4, true, 32, 4, 4, ERROR_INVALID_PARAMETER},
      {"output buffer of length 0", 4, true, 32, 4, 0, ERROR_INVALID_PARAMETER},
      {"output length only", 4, true, 32, 0, 4, ERROR_INVALID_PARAMETER},
      {"32 cells again", 4, true, 32, 0, 0, 0},
  };
  HANDLE h = CreateFile(u"BRL1:", kRW, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The last accepted line, carried from row to row: after each refused row the display must still
  // hold the line from the first one.
  std::vector<uint8_t> shown;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each row has its own fill, 0x10 for the first up to 0x19 for the last, so a refused line
    // that reached the display would be noticed. At least one byte is allocated so that data() is
    // a real pointer; rows without input pass null instead.
    std::vector<uint8_t> in(std::max<DWORD>(c.inSize, 1), uint8_t(0x10 + i));
    // 0xEE is a marker: if it is still there after the call, nothing was written through the
    // output pointer.
    std::vector<uint8_t> out(std::max<DWORD>(c.outBuf, 1), 0xEE);
    dev().ClearJournal();
    DWORD returned = 99;
    const BOOL ok = DeviceIoControl(h, c.code, c.input ? in.data() : nullptr, c.inSize,
                                    c.outBuf != 0 ? out.data() : nullptr, c.outSize, &returned, nullptr);
    EXPECT_EQ(ok != FALSE, c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
    } else {
      shown.assign(in.begin(), in.begin() + 32);
    }
    EXPECT_EQ(out[0], 0xEE) << "nothing written to an output buffer";
    EXPECT_EQ(dev().last_display(), shown);
    const auto ioctls = Events(dev(), EventKind::Ioctl);
    ASSERT_EQ(ioctls.size(), 1u);
    EXPECT_EQ(ioctls[0]->device, "BRL1:");
    EXPECT_EQ(ioctls[0]->code, c.code);
    EXPECT_EQ(ioctls[0]->ok, c.error == 0);
    // The Display event must go with the success of the control: one for an accepted line, none
    // for a refused one.
    const auto lines = Events(dev(), EventKind::Display);
    if (c.error == 0) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]->input, shown);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  EXPECT_TRUE(CloseHandle(h));
}

// The note of an open carries its arguments, so a test can tell how the shell opened a driver;
// a failed open also says why. Each driver handle closed shows once.
TEST_F(DeviceCallsTest, DriverOpenAndClose_NoteGivesArgumentsCloseNamesDevice) {
  sim::DeviceConfig config = DefaultConfig();
  config.absent = {"PCD1:"};
  Reset(config);
  struct Case {
    std::u16string name;
    std::string device;
    DWORD access, share, disposition, flags;
    bool opens;
    std::string note;
  };
  // Worked values: read and write sharing is 1 | 2 = 3, OPEN_EXISTING is 3, OPEN_ALWAYS 4,
  // CREATE_ALWAYS 2 and FILE_ATTRIBUTE_NORMAL 0x80. A known driver that is missing and a name the
  // device never had get different endings, although both opens fail.
  const std::vector<Case> cases = {
      {u"BRL1:", "BRL1:", kRW, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0, true,
       "access=0xC0000000 share=0x00000003 disposition=3 flags=0x00000000"},
      {u"pwr1:", "PWR1:", GENERIC_READ, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, true,
       "access=0x80000000 share=0x00000000 disposition=4 flags=0x00000080"},
      {u"PCD1:", "PCD1:", kRW, 0, OPEN_EXISTING, 0, false,
       "access=0xC0000000 share=0x00000000 disposition=3 flags=0x00000000 (absent)"},
      {u"XYZ9:", "XYZ9:", 0, FILE_SHARE_READ, CREATE_ALWAYS, 0, false,
       "access=0x00000000 share=0x00000001 disposition=2 flags=0x00000000 (no such device)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sim::ToUtf8(c.name));
    dev().ClearJournal();
    HANDLE h = CreateFile(c.name.c_str(), c.access, c.share, nullptr, c.disposition, c.flags, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    ASSERT_EQ(dev().journal().size(), 1u);
    const sim::Event open = dev().journal()[0];  // a copy: closing adds to the journal
    EXPECT_EQ(open.kind, EventKind::DriverOpen);
    EXPECT_EQ(open.device, c.device);
    EXPECT_EQ(open.ok, c.opens);
    EXPECT_EQ(open.note, c.note);
    if (!c.opens) continue;
    EXPECT_TRUE(CloseHandle(h));
    // Closing the same handle again must fail and must not add a second DriverClose, which the
    // count below would show.
    EXPECT_FALSE(CloseHandle(h));
    const auto closes = Events(dev(), EventKind::DriverClose);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]->device, open.device);
  }
  // Files, stores and started programs are not drivers.
  WriteFile(u"\\f", "x");
  // Cleared after the file is written, so that anything recorded from here on comes from opening
  // and closing the file and the store.
  dev().ClearJournal();
  HANDLE f = CreateFile(u"\\f", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_TRUE(CloseHandle(f));
  // DSK1: can be opened as a store or, as other tests do, as a driver; through OpenStore it must
  // leave no driver events.
  HANDLE store = OpenStore(u"DSK1:");
  EXPECT_TRUE(CloseHandle(store));
  EXPECT_TRUE(dev().journal().empty());
}

TEST_F(DeviceCallsTest, Driver_Absent_OpenFailsUntilBack) {
  sim::DeviceConfig c = DefaultConfig();
  // One driver is made absent by the configuration and the other at run time. Both calls use a
  // different case somewhere from the open, since device names are matched without regard to case.
  c.absent = {"brl1:"};
  Reset(c);
  dev().SetAbsent("PWR1:", true);
  // The unknown name gives the same last error as the absent drivers; only the note of the open
  // tells them apart.
  for (const std::u16string name : {u"PWR1:", u"BRL1:", u"XYZ9:"}) {
    SCOPED_TRACE(sim::ToUtf8(name));
    EXPECT_EQ(OpenDriver(name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ASSERT_FALSE(dev().journal().empty());
    EXPECT_EQ(dev().journal().back().kind, EventKind::DriverOpen);
    EXPECT_FALSE(dev().journal().back().ok);
  }
  dev().SetAbsent("pwr1:", false);
  HANDLE h = OpenDriver(u"PWR1:");
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(dev().balance().handles, std::vector<std::string>{"driver PWR1:"});
  CloseHandle(h);
  EXPECT_TRUE(dev().balance().clean());
}

TEST_F(DeviceCallsTest, FailIoctl_NthCall_FailsOnlyThere) {
  // The number picks one call, counted for this driver and this code: the second 0x415 fails and
  // the first and third pass. Without a number, as in the next line, every call with that code
  // fails.
  dev().faults().FailIoctl("pwr1:", 0x415, 2);
  dev().faults().FailIoctl("PCD1:", 0x4E54);  // every call
  HANDLE h = OpenDriver(u"PWR1:");
  EXPECT_TRUE(Control(h, 0x415, Word(1)));
  EXPECT_FALSE(Control(h, 0x415, Word(2)));
  EXPECT_TRUE(Control(h, 0x305, Word(0)));  // another code counts on its own
  EXPECT_TRUE(Control(h, 0x415, Word(3)));
  CloseHandle(h);
  HANDLE p = OpenDriver(u"PCD1:");
  EXPECT_TRUE(Control(p, 0x4E4C, Word(0x0901)));
  EXPECT_FALSE(Control(p, 0x4E54, Word(9)));
  EXPECT_FALSE(Control(p, 0x4E54, Word(9)));
  CloseHandle(p);
  // The writes were 1, 2 and 3. The refused 2 was not stored, and the third call went through as
  // usual.
  EXPECT_EQ(dev().power().update_mode, 3u);
  const auto ioctls = Events(dev(), EventKind::Ioctl);
  std::vector<bool> oks;
  for (const auto* e : ioctls) oks.push_back(e->ok);
  EXPECT_EQ(oks, (std::vector<bool>{true, false, true, true, true, false, false}));
}

TEST_F(DeviceCallsTest, DeviceIoControl_NotADriverHandle_InvalidHandle) {
  // Neither a null handle nor an open file belongs to a driver. Both are turned down before any
  // driver is involved, which is why the journal has no Ioctl event at the end.
  EXPECT_FALSE(Control(nullptr, 0x415, Word(1)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  WriteFile(u"\\f", "x");
  HANDLE f = CreateFile(u"\\f", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(Control(f, 0x415, Word(1)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(f);
  EXPECT_TRUE(Events(dev(), EventKind::Ioctl).empty());
}

// ---- storage manager -----------------------------------------------------------------------

TEST_F(DeviceCallsTest, Partition_FirstOfStore_FilledFromConfig) {
  sim::DeviceConfig c = DefaultConfig();
  // Larger than 32 bits can hold: cut to 32 bits it would read 0x10, so the check below proves
  // that the count stays 64 bits wide on its way into PARTINFO.
  c.sectors = 0x100000010ull;
  c.partition_name = u"Part00";
  c.file_system = u"BINFS";
  Reset(c);
  HANDLE store = OpenStore(u"dsk1:");
  ASSERT_NE(store, INVALID_HANDLE_VALUE);
  PARTINFO info{};
  // The caller must fill in cbSize first. A size 4 bytes short is refused, and no search handle is
  // created that would need closing.
  info.cbSize = sizeof(PARTINFO) - 4;
  EXPECT_EQ(FindFirstPartition(store, &info), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  info.cbSize = sizeof(PARTINFO);
  HANDLE search = FindFirstPartition(store, &info);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(info.szPartitionName), u"Part00");
  EXPECT_EQ(std::u16string(info.szFileSys), u"BINFS");
  EXPECT_EQ(info.snNumSectors, 0x100000010ull);
  EXPECT_EQ(dev().balance().searches, std::vector<std::string>{"partition search DSK1:"});
  EXPECT_EQ(dev().balance().handles, std::vector<std::string>{"store DSK1:"});
  // A store handle is not a search handle. The refusal must leave the store open, since
  // CloseHandle on it still has to succeed below.
  EXPECT_FALSE(FindClosePartition(store));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(FindClosePartition(search));
  EXPECT_TRUE(CloseHandle(store));
  EXPECT_TRUE(dev().balance().clean());
  EXPECT_EQ(OpenStore(u"DSK2:"), INVALID_HANDLE_VALUE);
  dev().SetAbsent("DSK1:", true);
  EXPECT_EQ(OpenStore(u"DSK1:"), INVALID_HANDLE_VALUE);
}

// ---- programs, sounds, clock ---------------------------------------------------------------

TEST_F(DeviceCallsTest, CreateProcess_FileThereOrNot_RecordedWithStartupInfo) {
  WriteFile(u"\\nand\\apps\\lumtask.exe", "MZ");
  STARTUPINFO si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The folder itself is missing here, which gives ERROR_PATH_NOT_FOUND. In the next call the
  // folder exists but the file does not, which gives ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(CreateProcess(u"\\windows\\R718CFunctionTest.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(CreateProcess(u"\\nand\\apps\\other.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A failed start leaves the caller's structure as it was, so there is no handle to close by
  // mistake.
  EXPECT_EQ(pi.hProcess, nullptr);
  // The path matches the file without regard to case, while the journal keeps the spelling the
  // caller used.
  ASSERT_TRUE(CreateProcess(u"\\NAND\\APPS\\LumTask.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_NE(pi.hProcess, nullptr);
  EXPECT_NE(pi.hThread, nullptr);
  EXPECT_NE(pi.hProcess, pi.hThread);
  EXPECT_TRUE(dev().balance().clean()) << "the started program's handles are not the shell's";
  const auto starts = Events(dev(), EventKind::ProgramStart);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_FALSE(starts[0]->ok);
  EXPECT_TRUE(starts[2]->ok);
  EXPECT_EQ(starts[2]->text, u"\\NAND\\APPS\\LumTask.exe");
  // The note repeats si.cb, so this also pins the size of STARTUPINFO in this build to 68 bytes.
  EXPECT_EQ(starts[2]->note, "startupinfo cb=68");
  EXPECT_TRUE(CloseHandle(pi.hThread));
  EXPECT_TRUE(CloseHandle(pi.hProcess));
  // Faults count calls of their kind since the device was built, not since the fault was planned,
  // so the next call is the number made so far plus 1.
  dev().faults().FailNth(sim::Fault::ProgramStart, dev().fault_calls(sim::Fault::ProgramStart) + 1);
  // The same program started a moment ago, so the failure comes from the plan alone. Null startup
  // and process structures are accepted too.
  EXPECT_FALSE(CreateProcess(u"\\NAND\\APPS\\LumTask.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(dev().journal().back().ok);
  // rfind with position 0 tests for a prefix; whatever follows it in the note is left open.
  EXPECT_EQ(dev().journal().back().note.rfind("startupinfo none", 0), 0u);
}

TEST_F(DeviceCallsTest, PlaySound_FileThereOrNot_Recorded) {
  WriteFile(u"\\windows\\start.wav", "RIFF");
  EXPECT_TRUE(PlaySound(u"\\Windows\\START.wav", nullptr, 0));
  EXPECT_FALSE(PlaySound(u"\\windows\\none.wav", nullptr, 0));
  const auto sounds = Events(dev(), EventKind::Sound);
  ASSERT_EQ(sounds.size(), 2u);
  EXPECT_EQ(sounds[0]->text, u"\\Windows\\START.wav");
  EXPECT_TRUE(sounds[0]->ok);
  EXPECT_FALSE(sounds[1]->ok);
}

TEST_F(DeviceCallsTest, Sleep_Virtual_AdvancesFixedClock) {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  // The fixed clock starts on Wednesday 3 March 2021 at 07:09:00; wDayOfWeek counts from Sunday as
  // 0.
  EXPECT_EQ(std::vector<int>({t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wDayOfWeek}),
            std::vector<int>({2021, 3, 3, 7, 9, 0, 3}));
  // 29 sleeps of 100 ms make 2.9 s. Another 17 hours take 07:09:02.900 to 00:09:02.900 on the next
  // day, so the date and the weekday have to move on as well.
  for (int i = 0; i < 29; ++i) Sleep(100);
  Sleep(17 * 3600 * 1000);  // past midnight
  GetLocalTime(&t);
  EXPECT_EQ(std::vector<int>({t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, t.wDayOfWeek}),
            std::vector<int>({2021, 3, 4, 0, 9, 2, 900, 4}));
  const auto sleeps = Events(dev(), EventKind::Sleep);
  ASSERT_EQ(sleeps.size(), 30u);
  EXPECT_EQ(sleeps[0]->value, 100u);
  const SYSTEMTIME n = dev().now();
  EXPECT_EQ(n.wDay, 4);
}

TEST_F(DeviceCallsTest, Clock_Host_ReadsRealTime) {
  sim::DeviceConfig c = DefaultConfig();
  // With no fixed time the device reads the host's clock, so only bounds can be checked.
  c.time.reset();
  Reset(c);
  SYSTEMTIME t{};
  GetLocalTime(&t);
  EXPECT_GE(t.wYear, 2024);
  EXPECT_GE(t.wMonth, 1);
  EXPECT_LE(t.wMonth, 12);
}

// ---- heap, output, balance -----------------------------------------------------------------

TEST_F(DeviceCallsTest, LocalAlloc_CountsZeroesAndRefuses) {
  auto* a = static_cast<uint8_t*>(LocalAlloc(LMEM_ZEROINIT, 4096));
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(a[i], 0);
  // Without LMEM_ZEROINIT the block is filled with a marker instead of zeros, so code that relies
  // on fresh memory being zero goes wrong here.
  auto* b = static_cast<uint8_t*>(LocalAlloc(LMEM_FIXED, 100));
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(b[i], sim::kLeftover) << "a device's memory is not zero";
  // 4096 + 100. After the first block is freed the amount in use falls to 100, but the peak stays
  // at 4196.
  EXPECT_EQ(dev().heap_in_use(), 4196u);
  EXPECT_EQ(LocalFree(a), nullptr);
  EXPECT_EQ(dev().heap_in_use(), 100u);
  EXPECT_EQ(dev().heap_peak(), 4196u);
  int local = 0;
  // LocalFree returns null when it has freed the block and the pointer itself when it has not, as
  // for this address that never came from LocalAlloc.
  EXPECT_EQ(LocalFree(&local), &local);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Plus 2 lets the next allocation through and refuses the one after it.
  dev().faults().FailNth(sim::Fault::Alloc, dev().fault_calls(sim::Fault::Alloc) + 2);
  void* c = LocalAlloc(LMEM_FIXED, 1);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(LocalAlloc(LMEM_FIXED, 0x2AE0000), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(LocalFree(b), nullptr);
  EXPECT_EQ(LocalFree(c), nullptr);
  EXPECT_EQ(dev().heap_in_use(), 0u);
  EXPECT_TRUE(dev().balance().clean());
}

TEST_F(DeviceCallsTest, Balance_LeakedHandleSearchBlock_Named) {
  WriteFile(u"\\flashdisk\\a.txt", "x");
  HANDLE f = CreateFile(u"\\flashdisk\\a.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  WIN32_FIND_DATA fd{};
  HANDLE s = FindFirstFile(u"\\flashdisk\\*", &fd);
  // Opened as a driver, not through OpenStore, so the balance calls it "driver DSK1:".
  HANDLE d = OpenDriver(u"DSK1:");
  void* m = LocalAlloc(LMEM_FIXED, 131072);
  // A copy taken while everything is open; the releases further down do not change it.
  const sim::Balance b = dev().balance();
  EXPECT_FALSE(b.clean());
  EXPECT_EQ(b.handles, (std::vector<std::string>{"file \\flashdisk\\a.txt", "driver DSK1:"}));
  EXPECT_EQ(b.searches, std::vector<std::string>{"find \\flashdisk\\*"});
  EXPECT_EQ(b.heap, std::vector<std::string>{"LocalAlloc 131072"});
  // Entries within a group are joined by commas and groups by semicolons. With nothing left open
  // the text is just "clean".
  EXPECT_EQ(b.Describe(),
            "handles: file \\flashdisk\\a.txt, driver DSK1:; searches: find \\flashdisk\\*; heap: LocalAlloc 131072");
  CloseHandle(f);
  FindClose(s);
  CloseHandle(d);
  LocalFree(m);
  EXPECT_EQ(dev().balance().Describe(), "clean");
}

TEST_F(DeviceCallsTest, Output_DebugAndStd_Journalled) {
  std::vector<EventKind> seen;
  dev().SetObserver([&](const sim::Event& e) { seen.push_back(e.kind); });
  OutputDebugString(u"[TeskShell] start \r\n");
  OutputDebugString(u"caf\u00e9 \r\n");
  // The lone byte E9 is not valid UTF-8. It must arrive in the journal as U+00E9, so narrow output
  // is read one byte to a character.
  OutputStdString("device = eh\xE9\r\n");
  // Only debug output counts as the log; the OutputStdString line is absent here and is checked as
  // a StdOut event. Line ends stay part of each line.
  EXPECT_EQ(dev().LogLines(), (std::vector<std::u16string>{u"[TeskShell] start \r\n", u"caf\u00e9 \r\n"}));
  EXPECT_EQ(dev().LogText(), "[TeskShell] start \r\ncaf\xC3\xA9 \r\n");
  EXPECT_EQ(Log().size(), 2u);
  const auto out = Events(dev(), EventKind::StdOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->text, u"device = eh\u00e9\r\n");
  EXPECT_EQ(seen, (std::vector<EventKind>{EventKind::DebugLog, EventKind::DebugLog, EventKind::StdOut}));
}

TEST(JournalJson, ToJson_AllFields_EscapedOneLine) {
  sim::Event e{};
  e.kind = EventKind::Ioctl;
  e.device = "PWR1:";
  e.code = 0x415;
  e.value = 7;
  e.input = {0x5A, 0xA5, 0x00, 0xFF};
  e.text = u"a\"b\\c\r\n\u00e9\U0001F600\x01";
  e.ok = false;
  e.note = "SET_OS_UPDATE_MODE\tx";
  EXPECT_EQ(sim::ToJson(e),
            "{\"kind\":\"Ioctl\",\"device\":\"PWR1:\",\"code\":\"0x00000415\",\"value\":7,\"input\":\"5aa500ff\","
            "\"text\":\"a\\\"b\\\\c\\r\\n\xC3\xA9\xF0\x9F\x98\x80\\u0001\",\"ok\":false,"
            "\"note\":\"SET_OS_UPDATE_MODE\\tx\"}");
  // A kind whose name was not added to KindName would show up as "Unknown" in every journal line,
  // so new kinds belong in this list too.
  for (const EventKind k : {EventKind::DriverOpen, EventKind::DriverClose, EventKind::FlashError, EventKind::Sound,
                            EventKind::ProgramStart, EventKind::Sleep, EventKind::Display, EventKind::DebugLog, EventKind::StdOut,
                            EventKind::PowerCut, EventKind::FileOpen, EventKind::FileClose})
    EXPECT_STRNE(sim::KindName(k), "Unknown");
}

// A page written to the flash is journalled by zlib's CRC-32 of its data and its spare bytes in
// hex; the payload may still be in the caller's buffer (input_view) or kept (input).
TEST(JournalJson, PageWrite_ChecksumIsZlibCrc32_FromBufferOrKeptBytes) {
  // The fixed seed gives the same pages in every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<std::vector<uint8_t>> pages;
  pages.emplace_back(2056, 0xFF);
  pages.emplace_back(2056, 0x00);
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> p(2056);
    for (auto& b : p) b = uint8_t(random());
    pages.push_back(p);
  }
  for (const size_t bit : {size_t{0}, size_t{2047 * 8 + 7}}) {  // a single bit at either end of the data
    std::vector<uint8_t> p(2056, 0);
    // Bit 0 gives byte 0 the value 0x01; bit 2047 * 8 + 7 = 16383 gives byte 2047 the value 0x80.
    // A checksum that missed either end of the data would differ.
    p[bit / 8] = uint8_t(1u << (bit % 8));
    pages.push_back(p);
  }
  for (const auto& page : pages) {
    char crc[16];
    // A page is 2056 bytes: the first 2048 are data and go into the checksum, the last 8 are the
    // spare bytes and are printed in full.
    std::snprintf(crc, sizeof crc, "0x%08X", unsigned(crc32(0L, page.data(), 2048)));
    // Hex from an offset to the end of the page: hex(2048) gives the 16 digits of the spare bytes,
    // hex(0) the whole page.
    auto hex = [&](size_t from) {
      std::string out;
      for (size_t i = from; i < page.size(); ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", page[i]);
        out += b;
      }
      return out;
    };
    const std::string spare = hex(2048);
    sim::Event kept{};
    kept.kind = EventKind::Ioctl;
    kept.device = "DSK1:";
    kept.input = page;
    sim::Event viewed = kept;
    viewed.input.clear();
    // Only points at the bytes, so page has to outlive the event. Both events must give the same
    // JSON fields.
    viewed.input_view = page;
    for (const sim::Event* e : {&kept, &viewed}) {
      const std::string line = sim::ToJson(*e);
      EXPECT_NE(line.find(std::string("\"page_data_crc32\":\"") + crc + "\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"page_spare\":\"" + spare + "\""), std::string::npos) << line;
      // By default the checksum and spare bytes stand in for the raw input; JournalPages::Bytes
      // brings the input back in full.
      EXPECT_EQ(line.find("\"input\""), std::string::npos) << line;
      const std::string bytes = sim::ToJson(*e, sim::JournalPages::Bytes);
      EXPECT_NE(bytes.find("\"input\":\"" + hex(0) + "\""), std::string::npos);
    }
  }
}

// A device that keeps no journal tells the observer the same events and ends in the same state:
// balance, power, fault counts, operations. Only the journal and the log it holds are empty.
TEST_F(DeviceCallsTest, KeepJournalOff_ObserverAndStateAsWithJournal) {
  // Everything is copied out as plain values, because the next run resets the device and the first
  // run's results must outlast that.
  struct Run {
    std::vector<std::string> lines;
    uint64_t beforeOps = 0;
    std::string balance;
    bool cut = false;
    uint64_t faults = 0, ops = 0, nandOps = 0, events = 0, controlCalls = 0;
    uint32_t mode = 0;
    size_t journal = 0, logLines = 0;
    std::string logText;
  };
  auto run = [&](bool keep) {
    sim::DeviceConfig c = DefaultConfig();
    c.nand.strict_flags = false;
    c.fail = {{sim::Fault::DriverControl, 2}};
    Reset(c);
    // Set straight after Reset and before the first call, so that no event is handled under the
    // other setting.
    dev().KeepJournal(keep);
    Run r;
    // Turned into text at once: a page event may only point at the caller's buffer, and page is
    // overwritten further down.
    dev().SetObserver([&](const sim::Event& e) { r.lines.push_back(sim::ToJson(e)); });
    dev().SetBeforeOperation([&] { ++r.beforeOps; });
    // The page writes with 0x71FE0 are operations 1 and 2 and the read is 3, so the cut falls on
    // the erase. The 0x71FD4 controls do not count.
    dev().faults().CutPowerBeforeNandOp(4);
    OutputDebugString(u"start \u00e9\r\n");
    HANDLE pwr = OpenDriver(u"PWR1:");
    Control(pwr, 0x415, Word(0xA55A));
    Control(pwr, 0x415, Word(0));  // the fault plan refuses it
    HANDLE dsk = OpenDriver(u"DSK1:");
    std::vector<uint8_t> page(2056, 0x3C);
    Control(dsk, 0x71FD4, Word(64));
    Control(dsk, 0x71FE0, page);
    // Goes to the same place as the first page with no erase between. 0x0F also has bits 0 and 1
    // set where 0x3C has them clear, and programming flash cannot turn a 0 back into a 1.
    page.assign(2056, 0x0F);
    Control(dsk, 0x71FD4, Word(64));
    Control(dsk, 0x71FE0, page);
    Control(dsk, kNandReadSector, {}, 2056);
    Control(dsk, kNandEraseBlock, Word(1));  // the power goes off before it
    OutputDebugString(u"lost\r\n");
    // The power is already off, so this returns null and nothing is added to the heap.
    void* held = LocalAlloc(LMEM_FIXED, 8);
    CloseHandle(pwr);
    // The observer and the callback hold references to r, so both have to be removed before r goes
    // out of scope.
    dev().SetObserver(nullptr);
    dev().SetBeforeOperation(nullptr);
    // Read while dsk is still open, so that the balance text has a handle to name and the
    // comparison is not between two clean devices. It is closed only after the figures are taken.
    r.balance = dev().balance().Describe();
    r.cut = dev().power_is_cut();
    r.faults = dev().faults_fired();
    r.ops = dev().operations();
    r.nandOps = dev().nand_operations();
    r.events = dev().events_recorded();
    r.controlCalls = dev().fault_calls(sim::Fault::DriverControl);
    r.mode = dev().power().update_mode;
    r.journal = dev().journal().size();
    r.logLines = dev().LogLines().size();
    r.logText = dev().LogText();
    CloseHandle(dsk);
    (void)held;
    return r;
  };
  const Run with = run(true), without = run(false);
  EXPECT_EQ(without.lines, with.lines);
  EXPECT_EQ(without.beforeOps, with.beforeOps);
  EXPECT_EQ(without.balance, with.balance);
  EXPECT_TRUE(without.cut);
  EXPECT_EQ(without.cut, with.cut);
  EXPECT_EQ(without.faults, with.faults);
  EXPECT_EQ(without.ops, with.ops);
  EXPECT_EQ(without.nandOps, with.nandOps);
  EXPECT_EQ(without.controlCalls, with.controlCalls);
  EXPECT_EQ(without.mode, with.mode);
  // Events are counted even when none are kept, and the count must match what the observer was
  // told.
  EXPECT_EQ(without.events, with.lines.size());
  EXPECT_EQ(with.events, with.lines.size());
  EXPECT_EQ(with.journal, with.lines.size());
  // The text "lost" was written after the cut and must not be there.
  EXPECT_EQ(with.logText, "start \xC3\xA9\r\n");
  EXPECT_EQ(without.journal, 0u);
  EXPECT_EQ(without.logLines, 0u);
  EXPECT_EQ(without.logText, "");
  // The second page was programmed over the first without an erase: both devices say so.
  EXPECT_EQ(std::count_if(with.lines.begin(), with.lines.end(),
                          [](const std::string& l) { return l.find("\"kind\":\"FlashError\"") != std::string::npos; }),
            1);
}

TEST(Utf, RoundTrip_SurrogatesAndBadBytes) {
  // These four characters take 1, 2, 3 and 4 bytes in UTF-8, and the last is a surrogate pair in
  // UTF-16.
  const std::u16string s = u"x\u00e9\u20ac\U0001F600";
  EXPECT_EQ(sim::FromUtf8(sim::ToUtf8(s)), s);
  // FF can never occur in UTF-8 and C3 is a lead byte with nothing after it; each becomes one
  // U+FFFD. The literal is split so that the b is not read as part of the hex escape.
  EXPECT_EQ(sim::FromUtf8("a\xFF" "b\xC3"), u"a\uFFFDb\uFFFD");
  // A surrogate without its partner has no UTF-8 form, so it becomes EF BF BD, the encoding of
  // U+FFFD.
  EXPECT_EQ(sim::ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST_F(DeviceCallsTest, NoDeviceInstalled_CallsFailCleanly) {
  // From here until the device is put back, the calls have nothing to act on. Each must return its
  // usual failure value, or do nothing if it has none.
  sim::Install(nullptr);
  EXPECT_EQ(CreateFile(u"\\x", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(OpenDriver(u"PWR1:"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(LocalAlloc(LMEM_FIXED, 4), nullptr);
  WIN32_FIND_DATA fd{};
  EXPECT_EQ(FindFirstFile(u"\\*", &fd), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(0x10000)));
  OutputDebugString(u"lost\r\n");
  Sleep(10);
  SYSTEMTIME t{};
  GetLocalTime(&t);
  EXPECT_EQ(t.wYear, 0);
  EXPECT_FALSE(PlaySound(u"\\x.wav", nullptr, 0));
  // The same device again, untouched: none of the calls in between reached its journal or its
  // files.
  sim::Install(&dev());
  EXPECT_TRUE(dev().journal().empty());
  EXPECT_FALSE(Exists(u"\\x"));
}

// ---- fault plan ----------------------------------------------------------------------------

TEST_F(DeviceCallsTest, FaultPlan_TransientAndPersistent_PerKindCountdown) {
  WriteFile(u"\\f.txt", "0123456789");
  HANDLE h = CreateFile(u"\\f.txt", kRW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Without the third argument the fault fires once; with true it goes on from that call. Reads
  // and writes are counted apart, so both fail on their own second call although the loop mixes
  // them.
  dev().faults().FailNth(sim::Fault::FileRead, 2);
  dev().faults().FailNth(sim::Fault::FileWrite, 2, true);
  char buf[2];
  DWORD n = 0;
  std::vector<bool> reads, writes;
  for (int i = 0; i < 4; ++i) {
    // The :: selects the device API; the bare names ReadFile and WriteFile in these tests are
    // helpers that work on a path.
    reads.push_back(::ReadFile(h, buf, 2, &n, nullptr) != FALSE);
    if (!reads.back()) {
      EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
    }
    writes.push_back(::WriteFile(h, "w", 1, &n, nullptr) != FALSE);
    if (!writes.back()) {
      EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
    }
  }
  CloseHandle(h);
  EXPECT_EQ(reads, (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(writes, (std::vector<bool>{true, false, false, false}));
  EXPECT_EQ(dev().fault_calls(sim::Fault::FileRead), 4u);
  // One failed read and three failed writes.
  EXPECT_EQ(dev().faults_fired(), 4u);

  struct Case {
    sim::Fault kind;
    std::function<bool()> call;  // true when the call succeeded
  };
  const std::vector<Case> cases = {
      {sim::Fault::FileOpen, [] {
         HANDLE f = CreateFile(u"\\f.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
         return f != INVALID_HANDLE_VALUE;
       }},
      {sim::Fault::Copy, [] { return CopyFileEx(u"\\f.txt", u"\\g.txt", nullptr, nullptr, nullptr, 0) != FALSE; }},
      {sim::Fault::Alloc, [] {
         void* p = LocalAlloc(LMEM_FIXED, 8);
         LocalFree(p);
         return p != nullptr;
       }},
      {sim::Fault::Find, [] {
         WIN32_FIND_DATA fd;
         HANDLE f = FindFirstFile(u"\\f.txt", &fd);
         if (f != INVALID_HANDLE_VALUE) FindClose(f);
         else EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
         return f != INVALID_HANDLE_VALUE;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.kind));
    // Removes the faults planned for the previous kind, including the lasting write fault. The
    // target is then set relative to the count at this moment, since earlier calls may already
    // have been counted.
    dev().faults().Clear();
    const uint64_t before = dev().fault_calls(c.kind);
    dev().faults().FailNth(c.kind, before + 2);
    EXPECT_TRUE(c.call());
    EXPECT_FALSE(c.call());
    EXPECT_TRUE(c.call());
  }
}

TEST_F(DeviceCallsTest, FaultPlan_ShortRead_DeliversHalfAndMovesOnByIt) {
  WriteFile(u"\\f.txt", "0123456789");
  HANDLE h = CreateFile(u"\\f.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Short reads are planned for calls 1, 3 and 4, and the fourth read is also set to fail
  // outright, to see which fault comes first.
  dev().faults().FailNth(sim::Fault::FileShortRead, 1);
  dev().faults().FailNth(sim::Fault::FileShortRead, 3);
  dev().faults().FailNth(sim::Fault::FileRead, 4);
  dev().faults().FailNth(sim::Fault::FileShortRead, 4);
  char buf[10] = {};
  DWORD n = 99;
  // 9 bytes asked for, half rounded down is 4. The call still reports success, so only n tells the
  // caller that data is missing.
  EXPECT_TRUE(::ReadFile(h, buf, 9, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "0123");
  EXPECT_TRUE(::ReadFile(h, buf, 3, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "456") << "the position moved on by what was delivered";
  // Half of 1 rounds down to 0. Success with n = 0 looks just like the end of the file, though
  // three bytes are still unread.
  EXPECT_TRUE(::ReadFile(h, buf, 1, &n, nullptr));
  EXPECT_EQ(n, 0u) << "one byte asked, none delivered";
  EXPECT_FALSE(::ReadFile(h, buf, 2, &n, nullptr)) << "FileRead wins";
  EXPECT_EQ(dev().fault_calls(sim::Fault::FileShortRead), 3u) << "counts what FileRead let through";
  // The failed read was not counted as a short-read call, so the short read planned for call 4
  // falls here. Half of the 10 asked for is 5, more than the 3 bytes left, so all three arrive.
  EXPECT_TRUE(::ReadFile(h, buf, 10, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "789");
  EXPECT_EQ(dev().fault_calls(sim::Fault::FileRead), 5u);
  CloseHandle(h);
}

TEST_F(DeviceCallsTest, FaultPlan_InjectAtEachCall_StopsWhenNoneFires) {
  WriteFile(u"\\f.txt", "abc");
  auto run = [] {  // reads the file a byte at a time; 4 reads
    HANDLE h = CreateFile(u"\\f.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    char c;
    DWORD n = 1;
    // Ends on a failed read or on one that delivers nothing. For the 3-byte file that is three
    // reads of data and a fourth that finds the end.
    while (n == 1 && ::ReadFile(h, &c, 1, &n, nullptr)) {
    }
    CloseHandle(h);
  };
  uint64_t runs = 0;
  for (uint64_t at = 1;; ++at) {
    // Reset starts the counters again at zero, so at means the same call in each pass, and it
    // keeps the file. Without the file there would be no reads and the loop would stop after one
    // run.
    Reset(DefaultConfig());
    dev().faults().FailNth(sim::Fault::FileRead, at);
    run();
    ++runs;
    EXPECT_TRUE(dev().balance().clean());
    // No fault fired, so at has gone past the last read and each read has had its turn to fail.
    // With 4 reads that happens in the fifth run.
    if (dev().faults_fired() == 0) break;
    // Keeps a plan that fires every time from looping for ever.
    ASSERT_LT(at, 100u);
  }
  EXPECT_EQ(runs, 5u);
}

TEST_F(DeviceCallsTest, FailBlock_NandKinds_FailForThatBlockOnly) {
  dev().faults().FailBlock(9);
  // The block matters only for the flash kinds: another block passes, and a file read given the
  // same number is not affected.
  EXPECT_TRUE(dev().ShouldFail(sim::Fault::NandErase, 9));
  EXPECT_TRUE(dev().ShouldFail(sim::Fault::NandRead, 9));
  EXPECT_FALSE(dev().ShouldFail(sim::Fault::NandRead, 10));
  EXPECT_FALSE(dev().ShouldFail(sim::Fault::FileRead, 9));
  HANDLE h = OpenDriver(u"DSK1:");
  std::vector<uint8_t> out;
  EXPECT_FALSE(Control(h, kNandBlockStatus, Word(9), 4, &out));
  EXPECT_TRUE(Control(h, kNandBlockStatus, Word(10), 4, &out));
  CloseHandle(h);
}

// A driver that gives up half way may have written its answer: code that reads the output of a
// refused control must show it.
TEST_F(DeviceCallsTest, RefusedControl_ByFaultPlanOnly_LeavesLeftoverOutput) {
  // Control starts its buffer at zero, so four zero bytes mean that the driver wrote nothing,
  // while the marker means that it wrote and then failed.
  const std::vector<uint8_t> leftover(4, sim::kLeftover), untouched(4, 0);
  HANDLE nand = OpenDriver(u"DSK1:");
  HANDLE power = OpenDriver(u"PWR1:");
  std::vector<uint8_t> out;
  dev().faults().FailBlock(9);
  EXPECT_FALSE(Control(nand, kNandBlockStatus, Word(9), 4, &out));
  EXPECT_EQ(out, leftover) << "refused inside the driver";
  dev().faults().FailIoctl("PWR1:", kBootKeyStatus);
  EXPECT_FALSE(Control(power, kBootKeyStatus, {}, 1, &out));
  EXPECT_EQ(out, std::vector<uint8_t>{sim::kLeftover}) << "refused by FailIoctl";
  EXPECT_FALSE(Control(nand, kNandBlockStatus, Word(4096), 4, &out));
  EXPECT_EQ(out, untouched) << "a block past the chip is a plain refusal";
  CloseHandle(nand);
  CloseHandle(power);
}

// ---- power cut -----------------------------------------------------------------------------

TEST_F(DeviceCallsTest, PowerCut_BeforeNthNandOp_EveryCallFailsAndNothingChanges) {
  sim::DeviceConfig c = DefaultConfig();
  c.nand.strict_flags = false;
  Reset(c);
  WriteFile(u"\\flashdisk\\keep.txt", "keep");
  // The handle and the block are taken before the cut, so that releasing them without power can be
  // tried at the end.
  HANDLE file = CreateFile(u"\\flashdisk\\keep.txt", kRW, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  void* block = LocalAlloc(LMEM_FIXED, 16);
  // The two status queries count as operations 1 and 2, so the erase of block 12 is the one that
  // meets the cut.
  dev().faults().CutPowerBeforeNandOp(3);
  HANDLE dsk = OpenDriver(u"DSK1:");
  ASSERT_NE(dsk, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> out;
  EXPECT_TRUE(Control(dsk, kNandBlockStatus, Word(10), 4, &out));
  EXPECT_TRUE(Control(dsk, kNandBlockStatus, Word(11), 4, &out));
  const std::vector<uint8_t> flash = dev().nand().Snapshot();
  const size_t before = dev().journal().size();
  EXPECT_FALSE(Control(dsk, kNandEraseBlock, Word(12)));
  EXPECT_TRUE(dev().power_is_cut());
  // The interrupted erase leaves a single PowerCut event and no Ioctl event. Its value is the
  // number of the operation that was not carried out.
  ASSERT_EQ(dev().journal().size(), before + 1);
  EXPECT_EQ(dev().journal().back().kind, EventKind::PowerCut);
  EXPECT_EQ(dev().journal().back().value, 3u);

  // From the cut on: every call fails, nothing is journalled, nothing changes.
  EXPECT_FALSE(Control(dsk, kNandEraseBlock, Word(13)));
  EXPECT_FALSE(Control(dsk, kNandReadSector, {}, 2056, &out));
  DWORD n = 0;
  EXPECT_FALSE(::WriteFile(file, "XXXX", 4, &n, nullptr));
  EXPECT_EQ(CreateFile(u"\\flashdisk\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFile(u"\\flashdisk\\keep.txt"));
  EXPECT_FALSE(CreateDirectory(u"\\flashdisk\\dir", nullptr));
  EXPECT_FALSE(CopyFileEx(u"\\flashdisk\\keep.txt", u"\\flashdisk\\copy.txt", nullptr, nullptr, nullptr, 0));
  EXPECT_FALSE(MoveFile(u"\\flashdisk\\keep.txt", u"\\flashdisk\\moved.txt"));
  EXPECT_FALSE(SetFileAttributes(u"\\flashdisk\\keep.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(LocalAlloc(LMEM_FIXED, 4), nullptr);
  EXPECT_EQ(OpenDriver(u"PWR1:"), INVALID_HANDLE_VALUE);
  // This call and Sleep return nothing to check, so the unchanged journal size below stands for
  // them.
  OutputDebugString(u"after the cut\r\n");
  Sleep(1000);
  EXPECT_FALSE(PlaySound(u"\\x.wav", nullptr, 0));
  EXPECT_EQ(dev().journal().size(), before + 1);
  EXPECT_EQ(dev().nand().Snapshot(), flash);
  // The path helper still reads the file without power, which shows that the refused write of XXXX
  // changed nothing.
  EXPECT_EQ(ReadFile(u"\\flashdisk\\keep.txt"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  for (const char16_t* gone : {u"\\flashdisk\\new.txt", u"\\flashdisk\\dir", u"\\flashdisk\\copy.txt", u"\\flashdisk\\moved.txt"})
    EXPECT_FALSE(Exists(gone)) << sim::ToUtf8(gone);

  // Releasing still releases, so a run that drains to its end leaves a clean balance.
  EXPECT_TRUE(CloseHandle(dsk));
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(LocalFree(block), nullptr);
  EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  EXPECT_EQ(dev().journal().size(), before + 1) << "no driver close after the cut";

  // The next boot starts from what was there.
  Reset(c);
  EXPECT_FALSE(dev().power_is_cut());
  EXPECT_TRUE(Exists(u"\\flashdisk\\keep.txt"));
}

}  // namespace
