// The simulated file system: names, paths, errors, attributes, sharing, searches and copies.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

// Checks a simulated Win32 file API against the host folder it works on: a test prepares files
// through the fixture's helpers or straight through std::filesystem, makes the call by its
// backslash path, and then compares the result, GetLastError and what is left on disk.
// GetLastError is read right after the call under test, since a later call may change it. The
// fixture tests share one device through dev(), whose listing order and copy chunk stay as set
// until changed or until Reset builds another device over the same folder. At the end of each
// fixture test the device's balance must be clean, so handles have to be closed even on paths that
// only expect a failure. The last test builds its own device instead and counts the process's
// descriptors around its lifetime.
size_t OpenDescriptors() {
  size_t n = 0;
  // The iterator's own descriptor on /proc/self/fd is counted too. Each call adds that same one,
  // so comparing two counts is still exact.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

using testing_support::DeviceTest;

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;

// Shortens CreateFile to the arguments the tests vary. A failure comes back as
// INVALID_HANDLE_VALUE, not null, and the caller owns the handle on success.
HANDLE Open(const std::u16string& path, DWORD access, DWORD share, DWORD disposition, DWORD attrs = 0) {
  return CreateFile(path.c_str(), access, share, nullptr, disposition, attrs, nullptr);
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// All names a search returns, in order.
std::vector<std::string> Search(const std::u16string& pattern, DWORD* error = nullptr) {
  std::vector<std::string> names;
  WIN32_FIND_DATA fd{};
  HANDLE h = FindFirstFile(pattern.c_str(), &fd);
  // When the first find fails there is no search handle, so the function returns the empty list
  // without a FindClose.
  if (h == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = GetLastError();
    return names;
  }
  // FindFirstFile has already filled fd with the first match, hence do-while: asking FindNextFile
  // first would lose that name.
  do names.push_back(sim::ToUtf8(fd.cFileName));
  while (FindNextFile(h, &fd));
  // Read before FindClose, which could replace the error. After a search that ran to its end this
  // is ERROR_NO_MORE_FILES.
  if (error != nullptr) *error = GetLastError();
  EXPECT_TRUE(FindClose(h));
  return names;
}

// Returns the first match alone, so a pattern such as \d\* yields the entry ".". If nothing
// matches, the test is marked failed but goes on with zeroed data.
WIN32_FIND_DATA FindOne(const std::u16string& path) {
  WIN32_FIND_DATA fd{};
  HANDLE h = FindFirstFile(path.c_str(), &fd);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << sim::ToUtf8(path);
  if (h != INVALID_HANDLE_VALUE) FindClose(h);
  return fd;
}

class FileSystemTest : public DeviceTest {
 protected:
  // Makes a handle left open fail the test that left it, with the device's own description of what
  // is out of balance.
  void TearDown() override { EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe(); }
};

// ---- names and paths -----------------------------------------------------------------------

TEST_F(FileSystemTest, Open_OtherCaseAndNoLeadingSeparator_FindsHostFile) {
  WriteFile(u"\\nand\\apps\\lumtask.exe", "exe");
  // The third path has a doubled separator, a "." part and an "x\.." pair. No folder x is made, so
  // the pair must cancel out in the text of the path, which leaves \nand\apps\lumtask.exe.
  for (const std::u16string path : {u"\\NAND\\APPS\\LumTask.exe", u"nand\\Apps\\LUMTASK.EXE", u"\\\\nand\\.\\apps\\x\\..\\lumtask.exe"}) {
    SCOPED_TRACE(sim::ToUtf8(path));
    HANDLE h = Open(path, GENERIC_READ, 0, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    char buf[8] = {};
    DWORD n = 0;
    // The leading :: reaches the API call. Unqualified, ReadFile is the fixture's helper, which
    // takes a path and returns the whole content. The buffer has room for 8 bytes, so a count of 3
    // shows that the read ended at the end of the file.
    EXPECT_TRUE(::ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "exe");
    EXPECT_TRUE(CloseHandle(h));
  }
  // Opening by another spelling must not rename the entry: the host still has the lower-case name.
  EXPECT_TRUE(std::filesystem::exists(root() / "nand" / "apps" / "lumtask.exe"));
}

TEST_F(FileSystemTest, Create_NewNames_KeepTheirCase) {
  MakeDir(u"\\flashdisk");
  // The parent is found as the existing "flashdisk" and keeps that spelling; just the new last
  // part takes its case from the call. The host path checked below shows both.
  ASSERT_TRUE(CreateDirectory(u"\\FlashDisk\\R718C-Update", nullptr));
  HANDLE h = Open(u"\\FLASHDISK\\r718c-update\\MixedCase.Bin", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(h);
  EXPECT_TRUE(std::filesystem::exists(root() / "flashdisk" / "R718C-Update" / "MixedCase.Bin"));
  EXPECT_EQ(sim::ToUtf8(FindOne(u"\\flashdisk\\r718c-update\\mixedcase.bin").cFileName), "MixedCase.Bin");
}

TEST_F(FileSystemTest, Paths_OutsideRootOrInvalid_Refused) {
  std::filesystem::create_directories(root().parent_path() / (root().filename().string() + "-outside"));
  // The folder lies beside the root, not in it, so a path that got out would leave a file here.
  // For the same reason the test has to remove it itself.
  const std::filesystem::path outside = root().parent_path() / (root().filename().string() + "-outside");
  // Three links are planted: an absolute one leading out of the root, an absolute one leading to a
  // folder inside it, and a relative one to that same folder. All must be refused alike.
  std::filesystem::create_symlink(outside, root() / "escape");
  MakeDir(u"\\inside");
  std::filesystem::create_symlink(root() / "inside", root() / "alias");
  std::filesystem::create_symlink("inside", root() / "relative");
  struct Case {
    std::u16string path;
    DWORD error;
  };
  // The error depends on where the path fails. A link or a missing folder among the parents gives
  // ERROR_PATH_NOT_FOUND, while a link as the last part gives ERROR_ACCESS_DENIED. A forbidden
  // character gives ERROR_INVALID_NAME even in a parent. The long case is one separator plus 259
  // letters, 260 characters in all, which is too many.
  const std::vector<Case> cases = {
      {u"\\..\\x.txt", ERROR_PATH_NOT_FOUND},
      {u"\\inside\\..\\..\\x.txt", ERROR_PATH_NOT_FOUND},
      {u"\\escape\\x.txt", ERROR_PATH_NOT_FOUND},  // no link is a way, in or out of the root
      {u"\\alias\\x.txt", ERROR_PATH_NOT_FOUND},
      {u"\\relative\\x.txt", ERROR_PATH_NOT_FOUND},
      {u"\\escape", ERROR_ACCESS_DENIED},  // nor is one opened
      {u"\\ALIAS", ERROR_ACCESS_DENIED},
      {u"\\in:side\\x.txt", ERROR_INVALID_NAME},
      {u"\\x?.txt", ERROR_INVALID_NAME},
      {u"\\x|y", ERROR_INVALID_NAME},
      {u"\\" + std::u16string(259, u'a'), ERROR_FILENAME_EXCED_RANGE},
      {u"\\missing\\x.txt", ERROR_PATH_NOT_FOUND},
      {u"", ERROR_PATH_NOT_FOUND},
      {u"\\.teskshell-attributes", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sim::ToUtf8(c.path));
    // CREATE_ALWAYS would make the file if a path slipped through, so the two emptiness checks
    // after the loop would notice it.
    EXPECT_EQ(Open(c.path, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_TRUE(std::filesystem::is_empty(root() / "inside"));
  // A path of 259 characters is still a path.
  HANDLE h = Open(u"\\" + std::u16string(250, u'b'), GENERIC_WRITE, 0, CREATE_NEW);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  std::filesystem::remove_all(outside);
  // A NUL inside a part does not resolve either.
  EXPECT_TRUE(sim::HostPath(dev(), std::u16string(u"\\a\0b", 4)).empty());
  // HostPath reports a path it will not resolve by an empty result. Here ".." at the root would
  // otherwise name the root's parent.
  EXPECT_TRUE(sim::HostPath(dev(), u"\\..").empty());
}

// A name FAT cannot hold is made by no call: not a file, a folder, a rename's or a copy's target.
TEST_F(FileSystemTest, Create_NameFatCannotHold_InvalidNameAndNothingMade) {
  // A real source file is needed so that MoveFile and CopyFileEx can fail on nothing but the
  // target's name.
  WriteFile(u"\\d\\src.txt", "s");
  // Besides the seven forbidden printable characters, the control characters 0x01 and 0x1F are
  // tried. Those two literals are split before the "b" because b is a hex digit, and the escape
  // would otherwise take it in.
  const std::vector<std::u16string> names = {u"a:b", u"a*b", u"a?b", u"a\"b", u"a<b", u"a>b", u"a|b",
                                             std::u16string(u"a\x01" u"b"), std::u16string(u"a\x1F" u"b")};
  // Each wrapper answers true if its call succeeded, and the last error stays in place for the
  // loop below.
  const std::vector<std::pair<const char*, std::function<bool(const std::u16string&)>>> calls = {
      {"CreateFile", [](const std::u16string& p) {
         HANDLE h = Open(p, GENERIC_WRITE, 0, CREATE_NEW);
         // Closing on success alone keeps the balance clean if the name is wrongly accepted, and
         // on a refusal no CloseHandle on a bad handle can overwrite the error under test.
         if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
         return h != INVALID_HANDLE_VALUE;
       }},
      {"CreateDirectory", [](const std::u16string& p) { return CreateDirectory(p.c_str(), nullptr) != 0; }},
      {"MoveFile", [](const std::u16string& p) { return MoveFile(u"\\d\\src.txt", p.c_str()) != 0; }},
      {"CopyFileEx",
       [](const std::u16string& p) { return CopyFileEx(u"\\d\\src.txt", p.c_str(), nullptr, nullptr, nullptr, 0) != 0; }},
  };
  // Four calls times nine names: 36 combinations, all against the same folder \d.
  for (const auto& [call, make] : calls)
    for (const std::u16string& name : names) {
      SCOPED_TRACE(std::string(call) + " " + sim::ToUtf8(name));
      EXPECT_FALSE(make(u"\\d\\" + name));
      EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
  dev().SetOrder(sim::Order::Sorted);
  // The exact list shows two things: no refused call left an entry behind, and no refused MoveFile
  // took the source away.
  EXPECT_EQ(Search(u"\\d\\*.*"), (std::vector<std::string>{".", "..", "src.txt"}));
}

// Win32 drops the dots and spaces that end a path's last name, and one dot before a separator,
// before the file system sees the name (Wine 8 does the same: probe/wine-8.txt).
TEST_F(FileSystemTest, Names_FinalDotsAndSpaces_DroppedAsWin32Does) {
  MakeDir(u"\\d");
  // The names that reach the disk are "Dot", "Space" and "Both"; in the last one a mixed run of
  // dot, space and dot is dropped as a whole.
  for (const std::u16string path : {u"\\d\\Dot.", u"\\d\\Space ", u"\\d\\Both. ."}) {
    HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << sim::ToUtf8(path);
    CloseHandle(h);
  }
  ASSERT_TRUE(CreateDirectory(u"\\d\\Dir.", nullptr));
  ASSERT_TRUE(CreateDirectory(u"\\d\\Keep \\", nullptr));  // before a separator a space stays
  // Trimming and case folding work together: "dot..." finds Dot, "dir." before the separator loses
  // its one dot and finds Dir, and the target "Copy. " is stored as Copy.
  ASSERT_TRUE(CopyFileEx(u"\\d\\dot...", u"\\d\\dir.\\Copy. ", nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(MoveFile(u"\\d\\space  ", u"\\d\\dir\\Moved."));
  dev().SetOrder(sim::Order::Sorted);
  // "Space" is missing because the move has taken it to \d\dir, and "Keep " still has its final
  // space.
  EXPECT_EQ(Search(u"\\d\\*"), (std::vector<std::string>{".", "..", "Both", "Dir", "Dot", "Keep "}));
  EXPECT_EQ(Search(u"\\d\\dir\\*"), (std::vector<std::string>{".", "..", "Copy", "Moved"}));
  struct Case {
    std::u16string path;
    DWORD error;  // 0: opens
  };
  // Before a separator a space stays, so "dir " names no folder. Only one dot goes there, so
  // "dir.." becomes "dir.", which does not exist either. In the last path nothing is left of the
  // final name, so it stands for its parent, and a folder cannot be opened as a file.
  const std::vector<Case> cases = {
      {u"\\d\\both", 0},           {u"\\d\\dir.\\copy", 0},          {u"\\d\\dir \\copy", ERROR_PATH_NOT_FOUND},
      {u"\\d\\dir..\\copy", ERROR_PATH_NOT_FOUND}, {u"\\d\\ . ", ERROR_ACCESS_DENIED},  // the folder \d
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::ToUtf8(c.path));
    HANDLE h = Open(c.path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.error == 0);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    else EXPECT_EQ(GetLastError(), c.error);
  }
}

// Case folds as the device's file system folds it: a BMP character to its upper case where that
// lowers back to it, nothing beyond the BMP (as Wine 8: probe/wine-8.txt).
TEST_F(FileSystemTest, Names_CaseBeyondAscii_FoldedAsTheDeviceFoldsIt) {
  struct Case {
    std::u16string stored, asked;
    bool same;
  };
  // Examples of the rule: U+00E4 goes to U+00C4, which lowers back to U+00E4, so the two are one
  // name. U+03C2 goes to U+03A3, but that lowers to U+03C3, so U+03C2 stays itself. U+017F goes to
  // S, which lowers to s, so it stays too. The Kelvin sign is already upper case and is not the
  // letter K that k folds to.
  const std::vector<Case> cases = {
      {u"\u00C4pfel", u"\u00E4PFEL", true},     // Latin-1
      {u"\u0416", u"\u0436", true},             // Cyrillic
      {u"\u03A3", u"\u03C3", true},             // sigma
      {u"\uFF41", u"\uFF21", true},             // fullwidth
      {u"\u03A3x", u"\u03C2x", false},          // final sigma: its upper case lowers to another letter
      {u"long\u017F", u"LONGS", false},         // long s
      {u"\u212A", u"k", false},                 // Kelvin sign
      {u"\U00010400", u"\U00010428", false},    // Deseret, beyond the BMP
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::ToUtf8(c.stored) + " / " + sim::ToUtf8(c.asked));
    // The helper also makes the folder \c the first time round; no MakeDir comes before it.
    WriteFile(u"\\c\\" + c.stored, "x");
    HANDLE h = Open(u"\\c\\" + c.asked, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.same);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // The folder holds just the one stored file, so the pattern finds one name if the spelling
    // folds to it and none otherwise.
    EXPECT_EQ(Search(u"\\c\\" + c.asked + u"*").size() == 1, c.same) << "a pattern folds alike";
    // Must succeed before the next case, or that case's pattern could meet a file that is not its
    // own.
    ASSERT_TRUE(DeleteFile((u"\\c\\" + c.stored).c_str()));
  }
  // A new name beside one that differs only by case is that entry, and a rename that changes only
  // the case takes the new case.
  WriteFile(u"\\c\\\u00C4rger", "1");
  HANDLE h = Open(u"\\c\\\u00E4RGER", GENERIC_WRITE, 0, CREATE_NEW);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // The target folds to the source's own entry, so this must not be refused as a move onto an
  // existing file.
  ASSERT_TRUE(MoveFile(u"\\c\\\u00C4rger", u"\\c\\\u00E4rger"));
  // The bytes C3 A4 are U+00E4 in UTF-8, which shows that the new, lower-case spelling was stored.
  EXPECT_EQ(Search(u"\\c\\*"), (std::vector<std::string>{".", "..", "\xC3\xA4rger"}));
}

// Names are looked up on the host at every call: what a person changes in fs/ between two calls
// is what the next call sees, whichever case it was written in.
TEST_F(FileSystemTest, Lookup_HostChangedBetweenCalls_NextCallSeesIt) {
  namespace fs = std::filesystem;
  MakeDir(u"\\d");
  // Folds both outcomes into one string, the content or "error N", so each step below is a single
  // comparison.
  auto opens = [&](const std::u16string& path) {
    HANDLE h = Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return std::string("error ") + std::to_string(GetLastError());
    char buf[16] = {};
    DWORD n = 0;
    EXPECT_TRUE(::ReadFile(h, buf, sizeof buf, &n, nullptr));
    CloseHandle(h);
    return std::string(buf, n);
  };
  // Writes to the host behind the device's back. The stream is a temporary, so it is flushed and
  // closed at the end of the statement, before the next lookup.
  auto put = [&](const char* name, const char* text) { std::ofstream(root() / "d" / name) << text; };
  // Error 2 is ERROR_FILE_NOT_FOUND: the folder is there and the file is not. The 3 further down
  // is ERROR_PATH_NOT_FOUND, for a missing folder.
  EXPECT_EQ(opens(u"\\d\\a.txt"), "error 2");
  put("A.TXT", "upper");
  EXPECT_EQ(opens(u"\\d\\a.txt"), "upper");
  put("a.Txt", "mixed");  // two host names fold alike: the lowest in byte order is taken
  // 'A' is 0x41 and 'a' is 0x61, so A.TXT is taken even though the request is spelled closer to
  // a.Txt.
  EXPECT_EQ(opens(u"\\d\\a.txt"), "upper");
  fs::remove(root() / "d" / "A.TXT");
  EXPECT_EQ(opens(u"\\d\\a.txt"), "mixed");
  // The folder now has a name that no longer folds to "d", so the old path must fail at the
  // parent. A lookup that remembered the earlier host path would give another answer.
  fs::rename(root() / "d", root() / "Dir");
  EXPECT_EQ(opens(u"\\d\\a.txt"), "error 3");
  EXPECT_EQ(opens(u"\\DIR\\A.TXT"), "mixed");
  // A new file next to a name of other case takes the host name already there.
  HANDLE h = Open(u"\\dir\\A.TXT", GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // CREATE_ALWAYS succeeds here and still sets an error code: that is how a caller learns that the
  // file was there before.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root() / "Dir")) names.push_back(e.path().filename().string());
  // One entry, under its old spelling. Had the call made A.TXT as well, two host names would again
  // fold to the same device name.
  EXPECT_EQ(names, std::vector<std::string>{"a.Txt"});
}

// The device has no links. One found in fs/ (boot, check and the sweeps refuse such a folder,
// but one may be planted while a boot runs) is listed as a file of no bytes that nothing opens:
// no call reads, writes, lists or removes anything through it, inside the root or out of it.
TEST_F(FileSystemTest, Links_NeverFollowed_WhatTheyLeadToStaysWhole) {
  namespace fs = std::filesystem;
  // Reads the host file directly, so the checks at the end do not depend on the device being
  // tested.
  auto text = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const fs::path outside = root().parent_path() / (root().filename().string() + "-outside");
  fs::create_directories(outside / "sub");
  std::ofstream(outside / "keep.wav") << "sound";
  MakeDir(u"\\windows");
  WriteFile(u"\\windows\\click.wav", "click");
  MakeDir(u"\\up");
  // The four links cover folder and file, each once leading out of the root by an absolute path
  // and once staying inside by a relative one. A relative target is resolved from the folder that
  // holds the link, so "../windows" means the root's windows folder.
  fs::create_directory_symlink(outside, root() / "up" / "out");
  fs::create_directory_symlink("../windows", root() / "up" / "win");
  fs::create_symlink(outside / "keep.wav", root() / "up" / "keep.wav");
  fs::create_symlink("../windows/click.wav", root() / "up" / "click.wav");
  dev().SetOrder(sim::Order::Sorted);
  WIN32_FIND_DATA fd;
  HANDLE f = FindFirstFile(u"\\up\\*.*", &fd);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  std::vector<std::string> listed;
  do {
    // In a do-while, continue jumps to the condition, so FindNextFile still runs and the loop
    // moves on past "." and "..".
    if (fd.cFileName[0] == u'.') continue;
    listed.push_back(sim::ToUtf8(fd.cFileName));
    // A link to a folder must not show the directory attribute either, or a program walking the
    // tree would try to go into it.
    EXPECT_EQ(fd.dwFileAttributes, DWORD(FILE_ATTRIBUTE_NORMAL)) << listed.back();
    EXPECT_EQ(fd.nFileSizeLow, 0u) << listed.back();
  } while (FindNextFile(f, &fd));
  FindClose(f);
  EXPECT_EQ(listed, (std::vector<std::string>{"click.wav", "keep.wav", "out", "win"}));
  for (const char16_t* name : {u"out", u"win", u"keep.wav", u"click.wav"}) {
    const std::u16string link = std::u16string(u"\\up\\") + name;
    SCOPED_TRACE(sim::ToUtf8(link));
    // Two of these dispositions would empty the linked file if the link were followed; the content
    // checks at the end would then fail.
    for (const DWORD disposition : {DWORD(OPEN_EXISTING), DWORD(CREATE_ALWAYS), DWORD(TRUNCATE_EXISTING)}) {
      EXPECT_EQ(Open(link, GENERIC_READ | GENERIC_WRITE, 0, disposition), INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    }
    EXPECT_FALSE(CopyFileEx(u"\\windows\\click.wav", link.c_str(), nullptr, nullptr, nullptr, 0));
    EXPECT_FALSE(CopyFileEx(link.c_str(), u"\\windows\\copy.wav", nullptr, nullptr, nullptr, 0));
    EXPECT_FALSE(RemoveDirectory(link.c_str()));
    EXPECT_EQ(FindFirstFile((link + u"\\*.*").c_str(), &fd), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CreateDirectory((link + u"\\new").c_str(), nullptr));
    // For "win" this path would be the real \windows\click.wav, and for "out" the keep.wav path
    // below would be the file outside the root. These are the files whose content is compared
    // after the loop.
    EXPECT_FALSE(DeleteFile((link + u"\\click.wav").c_str()));
    EXPECT_EQ(Open(link + u"\\keep.wav", GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(MoveFile(u"\\windows\\click.wav", (link + u"\\moved.wav").c_str()));
  }
  // Deleting a link removes the link alone.
  EXPECT_TRUE(DeleteFile(u"\\up\\win"));
  EXPECT_TRUE(DeleteFile(u"\\UP\\KEEP.WAV"));
  // symlink_status looks at the link itself; exists() on the plain path would follow it and answer
  // for the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "up" / "win")));
  EXPECT_EQ(text(outside / "keep.wav"), "sound");
  EXPECT_TRUE(fs::is_directory(outside / "sub"));
  EXPECT_EQ(text(root() / "windows" / "click.wav"), "click");
  EXPECT_FALSE(fs::exists(root() / "windows" / "copy.wav"));
  fs::remove_all(outside);
}

// A folder larger than one read of its entries: every name is searched and found.
TEST_F(FileSystemTest, Lookup_FolderOfManyLongNames_EveryNameFound) {
  MakeDir(u"\\big");
  constexpr int kFiles = 300;  // of 120 bytes a name: several reads of the folder
  // Counting from 1000 gives every name four digits, so the order of the text is the order of the
  // numbers and the last name found must be that of file 299.
  auto name = [](int i) { return std::u16string(110, u'n') + sim::FromUtf8("_" + std::to_string(1000 + i) + ".Bin"); };
  for (int i = 0; i < kFiles; ++i) WriteFile(u"\\big\\" + name(i), "x");
  dev().SetOrder(sim::Order::Sorted);
  const std::vector<std::string> found = Search(u"\\big\\N*.BIN");
  ASSERT_EQ(found.size(), size_t(kFiles));
  EXPECT_EQ(found.back(), sim::ToUtf8(name(kFiles - 1)));
  // The first, middle and last file are numbers 0, 150 and 299.
  for (const int i : {0, kFiles / 2, kFiles - 1}) {
    std::u16string other = name(i);
    // Swaps the case of every n and B, so "Bin" becomes "biN". No host entry is spelled that way,
    // and just a case-blind lookup can find it.
    for (auto& c : other) c = c == u'n' ? u'N' : c == u'B' ? u'b' : c;
    HANDLE h = Open(u"\\BIG\\" + other, GENERIC_READ, 0, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << i;
    CloseHandle(h);
  }
}

// ---- CreateFile, ReadFile, WriteFile, SetFilePointer, GetFileSize --------------------------

TEST_F(FileSystemTest, CreateFile_Dispositions_ResultAndLastError) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool opened;
    DWORD error;
    // Compared only when the file exists after the call, so rows that leave no file have an empty
    // string here that is not looked at.
    std::string content_after;  // of the file "old" when it existed
  };
  // The error counts on success too: CREATE_ALWAYS and OPEN_ALWAYS open an existing file and
  // report ERROR_ALREADY_EXISTS, while OPEN_EXISTING and TRUNCATE_EXISTING report ERROR_SUCCESS.
  // In the last row 0 is no disposition at all, and the file must be left as it was.
  const std::vector<Case> cases = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, ""},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
      {0, true, false, ERROR_INVALID_PARAMETER, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
    // Clears what the previous row left. Removing a file that is not there is no error for
    // std::filesystem::remove.
    std::filesystem::remove(root() / "f.txt");
    if (c.exists) WriteFile(u"\\f.txt", "old");
    HANDLE h = Open(u"\\f.txt", kRW, 0, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opened);
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // The file is there afterwards if it was there before or if the open made it; a refused open
    // makes nothing.
    EXPECT_EQ(Exists(u"\\f.txt"), c.exists || c.opened);
    if (Exists(u"\\f.txt")) {
      EXPECT_EQ(ReadFile(u"\\f.txt"), Bytes(c.content_after));
    }
  }
}

TEST_F(FileSystemTest, ReadWrite_AccessAndHandles_Checked) {
  WriteFile(u"\\f.txt", "0123456789");
  char buf[4];
  // Starts at a value no call here would give, so the zero checked below shows that a refused
  // write resets the count.
  DWORD n = 99;
  // Both handles are open on the same file at once, so each has to allow the other's reading and
  // writing.
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE r = Open(u"\\f.txt", GENERIC_READ, kShareAll, OPEN_EXISTING);
  EXPECT_FALSE(::WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(n, 0u);
  HANDLE w = Open(u"\\f.txt", GENERIC_WRITE, kShareAll, OPEN_EXISTING);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(::ReadFile(w, buf, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Null, the failure value and a number that no call returned must all be refused in the same
  // way.
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x1234)}) {
    EXPECT_FALSE(::ReadFile(bad, buf, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetFileSize(bad, nullptr), INVALID_FILE_SIZE);
  }
  // Reading past the end gives fewer bytes, then none.
  EXPECT_EQ(SetFilePointer(r, 8, nullptr, FILE_BEGIN), 8u);
  EXPECT_TRUE(::ReadFile(r, buf, 4, &n, nullptr));
  // The file has 10 bytes and the read starts at 8, so 2 of the 4 bytes asked for are left.
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(::ReadFile(r, buf, 4, &n, nullptr));
  // The end of the file is a success with a count of 0, so a reading loop has to stop on the count
  // and not on the return value.
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(CloseHandle(r));
  EXPECT_TRUE(CloseHandle(w));
  // A closed handle is no longer known, so a second close fails and does not disturb the balance.
  EXPECT_FALSE(CloseHandle(w));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileSystemTest, SetFilePointer_Methods_MoveAndWrite) {
  WriteFile(u"\\f.bin", "abcdef");
  HANDLE h = Open(u"\\f.bin", kRW, 0, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The file has 6 bytes: the start plus 2 is 2, the current position plus 1 is 3, and the end
  // minus 1 is 5.
  EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
  EXPECT_EQ(SetFilePointer(h, 1, nullptr, FILE_CURRENT), 3u);
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_END), 5u);
  DWORD n = 0;
  // Written at position 5, X replaces f and Y is appended, so the file grows from 6 to 7 bytes and
  // the position is 7.
  EXPECT_TRUE(::WriteFile(h, "XY", 2, &n, nullptr));
  EXPECT_EQ(n, 2u);
  // 7 - 10 would be -3; a position before the start is refused.
  EXPECT_EQ(SetFilePointer(h, -10, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  LONG high = 1;  // 4 GiB + 16: the high part comes back
  EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  DWORD sizeHigh = 9;
  // Moving far past the end does not make the file longer; that would take a write. The 9 put into
  // sizeHigh beforehand shows that the zero is written by the call.
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 7u);
  EXPECT_EQ(sizeHigh, 0u);
  CloseHandle(h);
  EXPECT_EQ(ReadFile(u"\\f.bin"), Bytes("abcdeXY"));
}

TEST_F(FileSystemTest, FindData_LargeFile_SizeSplitHighLow) {
  WriteFile(u"\\big.bin", "");
  // The size is 2^32 + 5, so the high half is 1 and the low half 5. Both the search data and
  // GetFileSize have to split it like this.
  std::filesystem::resize_file(root() / "big.bin", (uint64_t(1) << 32) + 5);  // sparse
  const WIN32_FIND_DATA fd = FindOne(u"\\BIG.BIN");
  EXPECT_EQ(fd.nFileSizeHigh, 1u);
  EXPECT_EQ(fd.nFileSizeLow, 5u);
  EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  HANDLE h = Open(u"\\big.bin", GENERIC_READ, 0, OPEN_EXISTING);
  DWORD high = 0;
  EXPECT_EQ(GetFileSize(h, &high), 5u);
  EXPECT_EQ(high, 1u);
  CloseHandle(h);
}

// ---- attributes ----------------------------------------------------------------------------

TEST_F(FileSystemTest, ReadOnly_WriteReplaceDelete_AccessDenied) {
  WriteFile(u"\\ro.txt", "keep");
  ASSERT_TRUE(SetFileAttributes(u"\\RO.TXT", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(FindOne(u"\\ro.txt").dwFileAttributes, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  // CREATE_NEW is left out because it would fail on the existing file anyway and say nothing about
  // the attribute.
  for (const DWORD disposition : {DWORD(OPEN_EXISTING), DWORD(CREATE_ALWAYS), DWORD(OPEN_ALWAYS), DWORD(TRUNCATE_EXISTING)}) {
    SCOPED_TRACE(disposition);
    EXPECT_EQ(Open(u"\\ro.txt", GENERIC_WRITE, 0, disposition), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  EXPECT_FALSE(DeleteFile(u"\\ro.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE r = Open(u"\\ro.txt", GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_NE(r, INVALID_HANDLE_VALUE);
  CloseHandle(r);
  EXPECT_EQ(ReadFile(u"\\ro.txt"), Bytes("keep"));
  // A new device over the same folder still knows the attribute.
  Reset(DefaultConfig());
  // The device that set the attribute is gone by now, so the refusal must come from what was kept
  // in the folder itself.
  EXPECT_FALSE(DeleteFile(u"\\ro.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(SetFileAttributes(u"\\ro.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(FindOne(u"\\ro.txt").dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(DeleteFile(u"\\ro.txt"));
  // The one entry that had special attributes has been set back to normal and deleted, so the side
  // file that carried them must not remain.
  EXPECT_FALSE(std::filesystem::exists(root() / ".teskshell-attributes"));
}

TEST_F(FileSystemTest, SetFileAttributes_Missing_NotFound) {
  EXPECT_FALSE(SetFileAttributes(u"\\nothing", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Here the parent is missing, which is told apart from a missing last part in the call above.
  EXPECT_FALSE(SetFileAttributes(u"\\no\\thing", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  MakeDir(u"\\d");
  EXPECT_TRUE(SetFileAttributes(u"\\D", FILE_ATTRIBUTE_SYSTEM));
  // The directory bit is added from what the entry is: the call set the system attribute alone,
  // and the folder still reads as a folder.
  EXPECT_EQ(FindOne(u"\\d").dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM);
}

TEST_F(FileSystemTest, CreateFile_WithAttributes_Kept) {
  HANDLE h = Open(u"\\sys.bin", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(FindOne(u"\\sys.bin").dwFileAttributes, FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
}

// ---- sharing -------------------------------------------------------------------------------

TEST_F(FileSystemTest, Sharing_OpenHandles_DecideSecondOpenDeleteMove) {
  // The second open must pass two tests: its access has to be allowed by the first handle's share
  // mode, and the first handle's access by its own share mode.
  struct Case {
    DWORD access1, share1, access2, share2;
    bool second_opens;
  };
  // Both directions matter. A writer that shares reading still blocks a reader that shares reading
  // only, because that reader does not allow writes. Once the reader adds FILE_SHARE_WRITE, both
  // tests pass. A first handle that shares nothing blocks even a second open that asks for an
  // access of 0.
  const std::vector<Case> cases = {
      {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_READ, 0, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, 0, false},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {kRW, FILE_SHARE_READ | FILE_SHARE_WRITE, kRW, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
  };
  WriteFile(u"\\s.txt", "x");
  MakeDir(u"\\other");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2);
    HANDLE a = Open(u"\\s.txt", c.access1, c.share1, OPEN_EXISTING);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    // Another spelling is used on purpose: sharing belongs to the entry, not to the text of the
    // path.
    HANDLE b = Open(u"\\S.TXT", c.access2, c.share2, OPEN_EXISTING);
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.second_opens);
    if (b == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    } else {
      // Closed before the next checks, so the delete and the move are refused because of the first
      // handle alone, whatever it shares.
      CloseHandle(b);
    }
    EXPECT_FALSE(DeleteFile(u"\\s.txt"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFile(u"\\s.txt", u"\\other\\s.txt"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(a);
  }
  // With all handles closed the same two calls succeed, so no share record was left behind by the
  // refused opens.
  EXPECT_TRUE(MoveFile(u"\\s.txt", u"\\other\\s.txt"));
  EXPECT_TRUE(DeleteFile(u"\\other\\s.txt"));
}

TEST_F(FileSystemTest, CopyFileEx_TargetOpen_SharingViolation) {
  WriteFile(u"\\a.txt", "new");
  WriteFile(u"\\b.txt", "old");
  HANDLE h = Open(u"\\b.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  // The open reader shares reading only, and a copy has to write to its target. The content check
  // below shows that the refusal came before the target was emptied.
  EXPECT_FALSE(CopyFileEx(u"\\a.txt", u"\\b.txt", nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(h);
  EXPECT_EQ(ReadFile(u"\\b.txt"), Bytes("old"));
  h = Open(u"\\a.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);  // a shared reader of the source is fine
  EXPECT_TRUE(CopyFileEx(u"\\a.txt", u"\\b.txt", nullptr, nullptr, nullptr, 0));
  CloseHandle(h);
  EXPECT_EQ(ReadFile(u"\\b.txt"), Bytes("new"));
}

// ---- folders, delete, move -----------------------------------------------------------------

TEST_F(FileSystemTest, TreeCalls_Failures_SetLastError) {
  WriteFile(u"\\dir\\file.txt", "x");
  MakeDir(u"\\empty");
  WriteFile(u"\\other.txt", "y");
  struct Case {
    const char* what;
    // Held as a function so that the call is made inside the loop, directly before its error is
    // read.
    std::function<BOOL()> call;
    DWORD error;
  };
  // A missing last part gives ERROR_FILE_NOT_FOUND and a missing parent ERROR_PATH_NOT_FOUND, for
  // the source and the target alike. The target \dir\FILE.TXT counts as taken because it folds to
  // file.txt.
  const std::vector<Case> cases = {
      {"CreateDirectory existing", [] { return CreateDirectory(u"\\DIR", nullptr); }, ERROR_ALREADY_EXISTS},
      {"CreateDirectory over a file", [] { return CreateDirectory(u"\\other.txt", nullptr); }, ERROR_ALREADY_EXISTS},
      {"CreateDirectory missing parent", [] { return CreateDirectory(u"\\no\\new", nullptr); }, ERROR_PATH_NOT_FOUND},
      {"CreateDirectory root", [] { return CreateDirectory(u"\\", nullptr); }, ERROR_ALREADY_EXISTS},
      {"RemoveDirectory not empty", [] { return RemoveDirectory(u"\\dir"); }, ERROR_DIR_NOT_EMPTY},
      {"RemoveDirectory missing", [] { return RemoveDirectory(u"\\nope"); }, ERROR_FILE_NOT_FOUND},
      {"RemoveDirectory missing parent", [] { return RemoveDirectory(u"\\no\\pe"); }, ERROR_PATH_NOT_FOUND},
      {"DeleteFile missing", [] { return DeleteFile(u"\\dir\\nope.txt"); }, ERROR_FILE_NOT_FOUND},
      {"DeleteFile missing parent", [] { return DeleteFile(u"\\nope\\x.txt"); }, ERROR_PATH_NOT_FOUND},
      {"DeleteFile folder", [] { return DeleteFile(u"\\empty"); }, ERROR_ACCESS_DENIED},
      {"MoveFile onto a file", [] { return MoveFile(u"\\other.txt", u"\\dir\\FILE.TXT"); }, ERROR_ALREADY_EXISTS},
      {"MoveFile onto a folder", [] { return MoveFile(u"\\other.txt", u"\\empty"); }, ERROR_ALREADY_EXISTS},
      {"MoveFile missing source", [] { return MoveFile(u"\\nope", u"\\new"); }, ERROR_FILE_NOT_FOUND},
      {"MoveFile missing target parent", [] { return MoveFile(u"\\other.txt", u"\\no\\x"); }, ERROR_PATH_NOT_FOUND},
      {"MoveFile folder into itself", [] { return MoveFile(u"\\dir", u"\\dir\\sub"); }, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(ReadFile(u"\\dir\\file.txt"), Bytes("x"));
  EXPECT_EQ(ReadFile(u"\\other.txt"), Bytes("y"));
  EXPECT_TRUE(RemoveDirectory(u"\\EMPTY"));
  EXPECT_FALSE(Exists(u"\\empty"));
}

TEST_F(FileSystemTest, MoveFile_FolderWithReadOnlyFile_MovesAttributesAlong) {
  WriteFile(u"\\old\\ro.txt", "x");
  ASSERT_TRUE(SetFileAttributes(u"\\old\\ro.txt", FILE_ATTRIBUTE_READONLY));
  // Names that share the folder's name as a prefix are other entries: they keep theirs.
  for (const char16_t* other : {u"\\old!", u"\\olden", u"\\ol"}) {
    // In path order these names lie on both sides of \old\ro.txt: '!' (0x21) sorts before the
    // separator and 'e' (0x65) after it, while \ol is shorter than the folder's name.
    WriteFile(other, "y");
    ASSERT_TRUE(SetFileAttributes(other, FILE_ATTRIBUTE_HIDDEN));
  }
  // The read-only file inside does not stop its folder from being moved, and its attribute has to
  // follow it to the new path.
  ASSERT_TRUE(MoveFile(u"\\OLD", u"\\New"));
  EXPECT_TRUE(std::filesystem::exists(root() / "New" / "ro.txt"));
  EXPECT_EQ(FindOne(u"\\new\\ro.txt").dwFileAttributes, FILE_ATTRIBUTE_READONLY);
  // A new folder under the old name must start plain, with nothing left over from the entry that
  // moved away.
  MakeDir(u"\\old");
  EXPECT_EQ(FindOne(u"\\old").dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_TRUE(RemoveDirectory(u"\\old"));
  for (const char16_t* other : {u"\\old!", u"\\olden", u"\\ol"})
    EXPECT_EQ(FindOne(other).dwFileAttributes, FILE_ATTRIBUTE_HIDDEN) << sim::ToUtf8(other);
  EXPECT_FALSE(DeleteFile(u"\\new\\ro.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A change of case only is a rename of the same entry.
  ASSERT_TRUE(MoveFile(u"\\new", u"\\NEW"));
  EXPECT_TRUE(std::filesystem::exists(root() / "NEW"));
}

// ---- searches ------------------------------------------------------------------------------

TEST_F(FileSystemTest, FindFirstFile_Patterns_MatchCaseBlind) {
  for (const char16_t* f : {u"\\d\\R7nk_140416.bin", u"\\d\\r7nk_1.BIN", u"\\d\\eboot.nb0", u"\\d\\eboot.nb0.crc",
                            u"\\d\\README", u"\\d\\a.b.c"})
    WriteFile(f, "x");
  MakeDir(u"\\d\\APP_DATA");
  dev().SetOrder(sim::Order::Sorted);
  struct Case {
    std::u16string pattern;
    std::vector<std::string> names;
  };
  // Six question marks fit "140416" but not the single "1" of r7nk_1.BIN. A pattern must match up
  // to the end, so *.nb0 leaves out eboot.nb0.crc. "readme.*" and "*.*" also match names without a
  // dot. The order ignores case, and r7nk_1.BIN comes first because '.' sorts before '4'. The root
  // lists no "." or "..".
  const std::vector<Case> cases = {
      {u"\\d\\*.bin", {"r7nk_1.BIN", "R7nk_140416.bin"}},
      {u"\\D\\R7NK_??????.BIN", {"R7nk_140416.bin"}},
      {u"\\d\\*.nb0", {"eboot.nb0"}},
      {u"\\d\\eboot.*", {"eboot.nb0", "eboot.nb0.crc"}},
      {u"\\d\\readme.*", {"README"}},
      {u"\\d\\*.*", {".", "..", "a.b.c", "APP_DATA", "eboot.nb0", "eboot.nb0.crc", "r7nk_1.BIN", "R7nk_140416.bin", "README"}},
      {u"\\d\\*", {".", "..", "a.b.c", "APP_DATA", "eboot.nb0", "eboot.nb0.crc", "r7nk_1.BIN", "R7nk_140416.bin", "README"}},
      {u"\\d\\app_data", {"APP_DATA"}},
      {u"\\D", {"d"}},
      {u"\\*", {"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sim::ToUtf8(c.pattern));
    DWORD error = 0;
    EXPECT_EQ(Search(c.pattern, &error), c.names);
    EXPECT_EQ(error, ERROR_NO_MORE_FILES);
  }
  const WIN32_FIND_DATA dot = FindOne(u"\\d\\*");
  EXPECT_EQ(dot.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(FileSystemTest, FindFirstFile_NothingThere_Errors) {
  MakeDir(u"\\d");
  struct Case {
    std::u16string pattern;
    DWORD error;
  };
  // A pattern that ends in a separator has no last name to look for, so it finds nothing even
  // though the folder exists. A missing folder before the last part is a path error instead.
  const std::vector<Case> cases = {
      {u"\\d\\*.bin", ERROR_FILE_NOT_FOUND},
      {u"\\nothing", ERROR_FILE_NOT_FOUND},
      {u"\\nope\\*", ERROR_PATH_NOT_FOUND},
      {u"\\d\\", ERROR_FILE_NOT_FOUND},
      {u"\\", ERROR_FILE_NOT_FOUND},
      {u"\\d\\a:b*", ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sim::ToUtf8(c.pattern));
    WIN32_FIND_DATA fd{};
    EXPECT_EQ(FindFirstFile(c.pattern.c_str(), &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The attribute side file never shows.
  dev().SetOrder(sim::Order::Sorted);
  WriteFile(u"\\x", "1");
  ASSERT_TRUE(SetFileAttributes(u"\\x", FILE_ATTRIBUTE_HIDDEN));
  // Hiding \x has given the device an attribute to store, so the side file has a reason to exist
  // while it is kept out of both lists.
  EXPECT_EQ(Search(u"\\*.*"), (std::vector<std::string>{"d", "x"}));
  EXPECT_EQ(Search(u"\\.teskshell*"), std::vector<std::string>{});
}

TEST_F(FileSystemTest, FindFirstFile_Orders_SameSetDotsFirst) {
  std::vector<std::string> names;
  // Sorted as text, f10 and f11 come between f1 and f2, so the sorted order is not the order in
  // which the files were made.
  for (int i = 0; i < 12; ++i) {
    names.push_back("f" + std::to_string(i));
    WriteFile(u"\\d\\" + sim::FromUtf8(names.back()), "x");
  }
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // Checks that the two dot entries lead the list and cuts them off, so each order below is judged
  // by the real names alone.
  auto rest = [](std::vector<std::string> v) {
    EXPECT_GE(v.size(), 2u);
    EXPECT_EQ(v[0], ".");
    EXPECT_EQ(v[1], "..");
    return std::vector<std::string>(v.begin() + 2, v.end());
  };
  dev().SetOrder(sim::Order::Sorted);
  EXPECT_EQ(rest(Search(u"\\d\\*")), sorted);
  dev().SetOrder(sim::Order::Reversed);
  EXPECT_EQ(rest(Search(u"\\d\\*")), std::vector<std::string>(sorted.rbegin(), sorted.rend()));
  dev().SetOrder(sim::Order::Shuffled, 7);
  const auto shuffled = rest(Search(u"\\d\\*"));
  EXPECT_EQ(rest(Search(u"\\d\\*")), shuffled);  // the same seed, the same order
  // With 12 names there are 479001600 orders, so a shuffle is very unlikely to come out sorted; it
  // is the fixed seed that keeps the result the same from run to run.
  EXPECT_NE(shuffled, sorted);
  EXPECT_TRUE(std::is_permutation(shuffled.begin(), shuffled.end(), sorted.begin()));
  dev().SetOrder(sim::Order::Shuffled, 8);
  EXPECT_NE(rest(Search(u"\\d\\*")), shuffled);
  dev().SetOrder(sim::Order::AsStored);
  const auto stored = rest(Search(u"\\d\\*"));
  // The host decides this order, so just the set of names can be checked.
  EXPECT_TRUE(std::is_permutation(stored.begin(), stored.end(), sorted.begin()));
}

TEST_F(FileSystemTest, FindClose_WrongHandles_Refused) {
  WriteFile(u"\\f", "x");
  HANDLE file = Open(u"\\f", GENERIC_READ, 0, OPEN_EXISTING);
  WIN32_FIND_DATA fd{};
  HANDLE find = FindFirstFile(u"\\f", &fd);
  // File handles and search handles are separate kinds: FindClose and FindNextFile refuse the
  // first, CloseHandle refuses the second.
  EXPECT_FALSE(FindClose(file));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(find));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FindNextFile(file, &fd));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The refused CloseHandle must not have ended the search, so its proper close still works, once.
  EXPECT_TRUE(FindClose(find));
  EXPECT_FALSE(FindClose(find));
  EXPECT_TRUE(CloseHandle(file));
}

// ---- CopyFileEx ----------------------------------------------------------------------------

struct Report {
  LONGLONG total, transferred;
  DWORD reason;
};
// Travels through CopyFileEx as the data pointer, so the routine can record its calls and the test
// can choose how it answers.
struct Progress {
  std::vector<Report> reports;
  DWORD answer_at_second = PROGRESS_CONTINUE;  // what the routine says at its second call
  // Points at the same BOOL the test hands to CopyFileEx as its cancel flag, or is null when the
  // flag is not used.
  BOOL* cancel_flag = nullptr;                 // set at the first chunk report
};

DWORD CALLBACK_Progress(LARGE_INTEGER total, LARGE_INTEGER transferred, LARGE_INTEGER, LARGE_INTEGER, DWORD,
                        DWORD reason, HANDLE, HANDLE, LPVOID data) {
  auto* p = static_cast<Progress*>(data);
  p->reports.push_back({total.QuadPart, transferred.QuadPart, reason});
  if (p->cancel_flag != nullptr && reason == CALLBACK_CHUNK_FINISHED) *p->cancel_flag = TRUE;
  // The report has already been added, so a size of 2 means that this is the second call. With a
  // report at the start, that is the one after the first chunk.
  return p->reports.size() == 2 ? p->answer_at_second : PROGRESS_CONTINUE;
}

TEST_F(FileSystemTest, CopyFileEx_Chunks_ReportFromZeroPerFile) {
  dev().SetCopyChunk(4);
  WriteFile(u"\\a.bin", "0123456789");
  WriteFile(u"\\b.bin", "xyz");
  WriteFile(u"\\e.bin", "");
  Progress p;
  ASSERT_TRUE(CopyFileEx(u"\\a.bin", u"\\a2.bin", CALLBACK_Progress, &p, nullptr, COPY_FILE_RESTARTABLE));
  ASSERT_TRUE(CopyFileEx(u"\\b.bin", u"\\b2.bin", CALLBACK_Progress, &p, nullptr, 0));
  ASSERT_TRUE(CopyFileEx(u"\\e.bin", u"\\e2.bin", CALLBACK_Progress, &p, nullptr, 0));
  std::vector<std::pair<LONGLONG, LONGLONG>> seen;
  for (const auto& r : p.reports) seen.emplace_back(r.total, r.transferred);
  // With chunks of 4, the 10 bytes are reported at 0, 4, 8 and 10. The next file begins at 0
  // again, though all three copies share one Progress. The empty file has the start report and
  // nothing more.
  const std::vector<std::pair<LONGLONG, LONGLONG>> want = {{10, 0}, {10, 4}, {10, 8}, {10, 10}, {3, 0}, {3, 3}, {0, 0}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(p.reports[0].reason, CALLBACK_STREAM_SWITCH);
  EXPECT_EQ(p.reports[1].reason, CALLBACK_CHUNK_FINISHED);
  EXPECT_EQ(ReadFile(u"\\a2.bin"), Bytes("0123456789"));
  EXPECT_EQ(ReadFile(u"\\b2.bin"), Bytes("xyz"));
  EXPECT_TRUE(Exists(u"\\e2.bin"));
}

// Keeps just the transferred counts and never interrupts the copy.
DWORD CALLBACK_Transferred(LARGE_INTEGER, LARGE_INTEGER transferred, LARGE_INTEGER, LARGE_INTEGER, DWORD, DWORD,
                           HANDLE, HANDLE, LPVOID data) {
  static_cast<std::vector<LONGLONG>*>(data)->push_back(transferred.QuadPart);
  return PROGRESS_CONTINUE;
}

// What the content update's progress routine sees: the chunk and the report at the start come
// from the device's configuration (SetCopyChunk over it).
TEST_F(FileSystemTest, CopyFileEx_ChunkAndStartReport_ExactTransferredCounts) {
  struct Case {
    size_t size;
    uint32_t chunk;
    bool reports_start;
    // Optional because 0 is itself a value to set: an empty one means SetCopyChunk is not called.
    std::optional<uint32_t> set_chunk;
    std::vector<LONGLONG> transferred;
  };
  // A chunk equal to the size gives one report at 10, with no empty one after it. An empty file
  // without the start report gives none, yet it is copied. SetCopyChunk(5) wins over the
  // configured 4, and a chunk of 0 works as 1, hence 0, 1, 2, 3.
  const std::vector<Case> cases = {
      {0, 4, true, {}, {0}},
      {0, 4, false, {}, {}},
      {10, 4, true, {}, {0, 4, 8, 10}},
      {10, 4, false, {}, {4, 8, 10}},
      {10, 10, true, {}, {0, 10}},
      {10, 10, false, {}, {10}},
      {10, 64 * 1024, true, {}, {0, 10}},
      {10, 64 * 1024, false, {}, {10}},
      {10, 11, false, {}, {10}},
      {10, 4, false, 5, {5, 10}},
      {3, 64 * 1024, true, 0, {0, 1, 2, 3}},
  };
  std::string content;
  for (int i = 0; i < 10; ++i) content += char('a' + i);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " chunk " << c.chunk << " reports_start "
                                    << c.reports_start << " set_chunk " << c.set_chunk.value_or(~0u));
    sim::DeviceConfig config = DefaultConfig();
    config.copy_chunk = c.chunk;
    config.copy_reports_start = c.reports_start;
    // The configuration is taken in by a new device, so SetCopyChunk has to come after this or it
    // would change the device being replaced.
    Reset(config);
    if (c.set_chunk) dev().SetCopyChunk(*c.set_chunk);
    const std::string src = content.substr(0, c.size);
    WriteFile(u"\\src.bin", src);
    // Reset keeps the folder, so the previous row's target is removed; the content checked below
    // can then come from this copy alone.
    std::filesystem::remove(root() / "dst.bin");
    std::vector<LONGLONG> seen;
    ASSERT_TRUE(CopyFileEx(u"\\src.bin", u"\\dst.bin", CALLBACK_Transferred, &seen, nullptr, COPY_FILE_RESTARTABLE))
        << GetLastError();
    EXPECT_EQ(seen, c.transferred);
    EXPECT_EQ(ReadFile(u"\\dst.bin"), Bytes(src));
  }
}

// Over an existing target, from a source with attributes, or a source someone holds.
TEST_F(FileSystemTest, CopyFileEx_TargetAndSourceStates_ReplaceRefuseCarryAttributes) {
  // A value of its own is needed because 0 is a real share mode, used below for a source held
  // without sharing.
  constexpr DWORD kNone = DWORD(-1);
  struct Case {
    const char* what;
    DWORD src_attrs;
    std::optional<std::string> target;  // content of an existing target
    DWORD target_attrs;
    DWORD src_open_share;  // kNone: the source is not held open
    DWORD error;           // 0 = copied
  };
  // Longer than the new content, so a copy that overwrote without cutting the file would leave a
  // tail and fail the comparison.
  const std::string kOld = "old content, longer than the new";
  // A successful copy leaves the target with exactly the source's attributes, whatever the target
  // had. A read-only target is refused, a read-only source is not. A source held open must share
  // reading; sharing only writes does not help.
  const std::vector<Case> cases = {
      {"new target", FILE_ATTRIBUTE_NORMAL, {}, 0, kNone, 0},
      {"longer target replaced", FILE_ATTRIBUTE_NORMAL, kOld, FILE_ATTRIBUTE_NORMAL, kNone, 0},
      {"hidden target takes the source's attributes", FILE_ATTRIBUTE_NORMAL, kOld, FILE_ATTRIBUTE_HIDDEN, kNone, 0},
      {"hidden system source", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, kOld, FILE_ATTRIBUTE_NORMAL, kNone, 0},
      {"read-only source", FILE_ATTRIBUTE_READONLY, {}, 0, kNone, 0},
      {"archive source over hidden target", FILE_ATTRIBUTE_ARCHIVE, kOld, FILE_ATTRIBUTE_HIDDEN, kNone, 0},
      {"read-only target", FILE_ATTRIBUTE_NORMAL, kOld, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, kNone,
       ERROR_ACCESS_DENIED},
      {"source held without sharing", FILE_ATTRIBUTE_NORMAL, kOld, FILE_ATTRIBUTE_NORMAL, 0, ERROR_SHARING_VIOLATION},
      {"source held sharing writes only", FILE_ATTRIBUTE_NORMAL, {}, 0, FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each case has its own folder, so a read-only file left by one cannot get in the way of the
    // next.
    const std::u16string dir = u"\\c" + sim::FromUtf8(std::to_string(i));
    const std::u16string src = dir + u"\\src.txt", dst = dir + u"\\dst.txt";
    WriteFile(src, "new");
    ASSERT_TRUE(SetFileAttributes(src.c_str(), c.src_attrs));
    if (c.target) {
      WriteFile(dst, *c.target);
      ASSERT_TRUE(SetFileAttributes(dst.c_str(), c.target_attrs));
    }
    HANDLE held = c.src_open_share == kNone ? INVALID_HANDLE_VALUE
                                            : Open(src, GENERIC_READ, c.src_open_share, OPEN_EXISTING);
    if (c.src_open_share != kNone) {
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    const BOOL ok = CopyFileEx(src.c_str(), dst.c_str(), nullptr, nullptr, nullptr, COPY_FILE_RESTARTABLE);
    // Taken before the held handle is closed, since CloseHandle may change the last error.
    const DWORD error = ok ? 0 : GetLastError();
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    EXPECT_EQ(error, c.error);
    if (c.error == 0) {
      EXPECT_EQ(ReadFile(dst), Bytes("new"));
      EXPECT_EQ(FindOne(dst).dwFileAttributes, c.src_attrs);
    } else if (c.target) {
      EXPECT_EQ(ReadFile(dst), Bytes(*c.target));
      EXPECT_EQ(FindOne(dst).dwFileAttributes, c.target_attrs);
    } else {
      // A refused copy must not leave even an empty target behind.
      EXPECT_FALSE(Exists(dst));
    }
    EXPECT_EQ(ReadFile(src), Bytes("new"));
  }
}

TEST_F(FileSystemTest, CopyFileEx_CancelStopAndFlag_EndCopy) {
  dev().SetCopyChunk(2);
  WriteFile(u"\\a.bin", "0123456789");
  struct Case {
    const char* what;
    DWORD answer;
    bool use_flag;
    bool target_left;
  };
  // PROGRESS_CANCEL and the flag both remove the unfinished target, while PROGRESS_STOP keeps it.
  const std::vector<Case> cases = {
      {"PROGRESS_CANCEL", PROGRESS_CANCEL, false, false},
      {"PROGRESS_STOP", PROGRESS_STOP, false, true},
      {"pbCancel", PROGRESS_CONTINUE, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The stop case leaves its target behind, so each case begins without one.
    std::filesystem::remove(root() / "t.bin");
    Progress p;
    p.answer_at_second = c.answer;
    BOOL flag = FALSE;
    if (c.use_flag) p.cancel_flag = &flag;
    EXPECT_FALSE(CopyFileEx(u"\\a.bin", u"\\t.bin", CALLBACK_Progress, &p, &flag, 0));
    EXPECT_EQ(GetLastError(), 1235u);
    // The start report at 0 and the chunk report at 2 bytes. In the flag case the routine sets the
    // flag in that second call and answers PROGRESS_CONTINUE, so the copy itself has to notice the
    // flag before it reports another chunk.
    EXPECT_EQ(p.reports.size(), 2u);
    EXPECT_EQ(Exists(u"\\t.bin"), c.target_left);
  }
  // PROGRESS_QUIET: no more reports, the copy completes.
  Progress quiet;
  quiet.answer_at_second = PROGRESS_QUIET;
  EXPECT_TRUE(CopyFileEx(u"\\a.bin", u"\\t.bin", CALLBACK_Progress, &quiet, nullptr, 0));
  // Without the quiet answer there would be six reports: 0, 2, 4, 6, 8 and 10.
  EXPECT_EQ(quiet.reports.size(), 2u);
  EXPECT_EQ(ReadFile(u"\\t.bin"), Bytes("0123456789"));
}

TEST_F(FileSystemTest, CopyFileEx_ReadOnlySource_AttributesCarriedAndTargetProtected) {
  WriteFile(u"\\src\\ro.txt", "v1");
  ASSERT_TRUE(SetFileAttributes(u"\\src\\ro.txt", FILE_ATTRIBUTE_READONLY));
  MakeDir(u"\\dst");
  ASSERT_TRUE(CopyFileEx(u"\\src\\ro.txt", u"\\dst\\ro.txt", nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(FindOne(u"\\dst\\ro.txt").dwFileAttributes, FILE_ATTRIBUTE_READONLY);
  // Makes the source plain again, so the refusal below can only be due to the attribute the first
  // copy gave the target.
  ASSERT_TRUE(SetFileAttributes(u"\\src\\ro.txt", FILE_ATTRIBUTE_NORMAL));
  WriteFile(u"\\src\\ro.txt", "v2");
  EXPECT_FALSE(CopyFileEx(u"\\src\\ro.txt", u"\\dst\\ro.txt", nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadFile(u"\\dst\\ro.txt"), Bytes("v1"));
  ASSERT_TRUE(SetFileAttributes(u"\\dst\\ro.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(CopyFileEx(u"\\src\\ro.txt", u"\\dst\\ro.txt", nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(ReadFile(u"\\dst\\ro.txt"), Bytes("v2"));
  EXPECT_EQ(FindOne(u"\\dst\\ro.txt").dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FileSystemTest, CopyFileEx_Failures_SetLastError) {
  WriteFile(u"\\a.txt", "a");
  WriteFile(u"\\b.txt", "b");
  MakeDir(u"\\dir");
  struct Case {
    std::u16string from, to;
    DWORD flags, error;
  };
  // The last row names one entry twice: the copy's own hold on the source conflicts with opening
  // it as the target. A folder is refused on either side with ERROR_ACCESS_DENIED.
  const std::vector<Case> cases = {
      {u"\\a.txt", u"\\b.txt", COPY_FILE_FAIL_IF_EXISTS, ERROR_FILE_EXISTS},
      {u"\\nope.txt", u"\\c.txt", 0, ERROR_FILE_NOT_FOUND},
      {u"\\no\\pe.txt", u"\\c.txt", 0, ERROR_PATH_NOT_FOUND},
      {u"\\a.txt", u"\\no\\c.txt", 0, ERROR_PATH_NOT_FOUND},
      {u"\\dir", u"\\c.txt", 0, ERROR_ACCESS_DENIED},
      {u"\\a.txt", u"\\dir", 0, ERROR_ACCESS_DENIED},
      {u"\\a.txt", u"\\A.TXT", 0, ERROR_SHARING_VIOLATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sim::ToUtf8(c.from + u" -> " + c.to));
    EXPECT_FALSE(CopyFileEx(c.from.c_str(), c.to.c_str(), nullptr, nullptr, nullptr, c.flags));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(ReadFile(u"\\b.txt"), Bytes("b"));
  EXPECT_FALSE(Exists(u"\\c.txt"));
  EXPECT_TRUE(CopyFileEx(u"\\a.txt", u"\\B.txt", nullptr, nullptr, nullptr, 0));  // replaces
  EXPECT_EQ(ReadFile(u"\\b.txt"), Bytes("a"));
}

// Does without the fixture, because this test leaves handles open on purpose and the fixture's
// balance check would report them.
TEST(FileSystemHost, Device_LeftOpenHandles_NoDescriptorLeftAfterIt) {
  // Declared before the device, so the folder outlives it and the device can close its files
  // first.
  testing_support::TempDir tmp;
  const size_t before = OpenDescriptors();
  {
    sim::Device d(sim::DeviceConfig{}, tmp.path());
    sim::Install(&d);
    for (int i = 0; i < 5; ++i) {
      const std::u16string name = u"\\f" + sim::FromUtf8(std::to_string(i));
      // The handles are dropped on purpose; the device is left as the one that must close what
      // lies behind them.
      EXPECT_NE(Open(name, kRW, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(d.balance().handles.size(), 5u);
    EXPECT_GT(OpenDescriptors(), before);
    // Done before the device goes out of scope, so no pointer to a destroyed device stays
    // installed.
    sim::Install(nullptr);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
