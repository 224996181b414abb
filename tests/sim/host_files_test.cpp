// The file system kept in memory answers as the one in a host folder: one story of platform
// calls, told on a device of each backing, with the same results; and the host calls under it
// fail with the same errno.
#include "sim/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testing_support::TempDir;

// The read-and-write access mask, for steps that put bytes into a file and look at them through
// the same handle.
constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;

// One device of either backing, installed, with its host-side view.
struct Told {
  // The members already exist when this body runs, so the device can take a folder below tmp as
  // its root. Installing it last is what lets the plain platform calls in the helpers below, which
  // name no device, reach this one.
  explicit Told(bool memory) {
    sim::DeviceConfig c;
    c.nand.blocks = 16;
    c.time = sim::LocalTime{2021, 3, 3, 7, 9, 0};
    c.files_in_memory = memory;
    c.order = sim::Order::Sorted;  // the two hosts store names in different orders
    dev = std::make_unique<sim::Device>(c, tmp.path() / "fs");
    sim::Install(dev.get());
  }
  // The device is taken out before any member is destroyed, so no platform call can find it half
  // gone.
  ~Told() { sim::Install(nullptr); }
  // Turns a path relative to the device's root into a host path. Pass rel without a leading slash:
  // joining an absolute path would replace the root instead of extending it.
  std::string Host(const std::string& rel) const { return (dev->fs_root() / rel).string(); }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // device goes while the temporary folder that may hold its files is still there.
  TempDir tmp;
  std::unique_ptr<sim::Device> dev;
  // Open handles under the short keys the steps use. Looking up an unknown key with [] inserts an
  // empty handle, so a step should use a key only after a successful Open and before its Close.
  std::map<std::string, HANDLE> handles;
};

// Reads the last error of the platform call just made, so it must run before any other platform
// call can replace that value.
std::string Err() { return "error " + std::to_string(GetLastError()); }
std::string Said(BOOL ok) { return ok ? "ok" : Err(); }

// Stores the handle under key only on success; after a failure the key keeps what it held. The
// last error is added to a success as well, because opening an existing file with OPEN_ALWAYS or
// CREATE_ALWAYS succeeds and still reports 183, giving "ok 183" where a new file gives "ok 0".
std::string Open(Told& t, const std::string& key, const std::u16string& path, DWORD access, DWORD share,
                 DWORD disposition, DWORD attrs = 0) {
  HANDLE h = CreateFile(path.c_str(), access, share, nullptr, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err();
  t.handles[key] = h;
  return "ok " + std::to_string(GetLastError());
}

// The key is dropped whether or not the close succeeds, so the same key can serve a later step.
std::string Close(Told& t, const std::string& key) {
  const BOOL ok = CloseHandle(t.handles[key]);
  t.handles.erase(key);
  return Said(ok);
}

// Gives the count the device reports, not the length asked for, so a short write would show in the
// result.
std::string Write(Told& t, const std::string& key, const std::string& text) {
  DWORD n = 0;
  const BOOL ok = WriteFile(t.handles[key], text.data(), DWORD(text.size()), &n, nullptr);
  return ok ? "wrote " + std::to_string(n) : Err();
}

// The buffer has room for all that is wanted and is cut to the n bytes delivered. At the end of
// the file the result is exactly read "" with nothing between the quotes, which Content takes as
// its sign to stop.
std::string Read(Told& t, const std::string& key, DWORD want) {
  std::string buf(want, '\0');
  DWORD n = 0;
  if (!ReadFile(t.handles[key], buf.data(), want, &n, nullptr)) return Err();
  return "read \"" + buf.substr(0, n) + "\"";
}

// The whole file as the device reads it.
std::string Content(Told& t, const std::u16string& path) {
  // Open adds a code after "ok", so the test is for a prefix rather than for equality. A failed
  // open is returned as the content, and the step then shows the error.
  if (const std::string r = Open(t, "content", path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
      r.rfind("ok", 0) != 0)
    return r;
  std::string all;
  // Reads up to 64 bytes at a time until a read delivers nothing, so the result does not depend on
  // the file's length or on zero bytes within it.
  for (std::string piece; (piece = Read(t, "content", 64)) != "read \"\"";) {
    if (piece.rfind("read", 0) != 0) return piece;
    // Strips what Read puts around the bytes: six characters before them and one quote after. For
    // read "hello" that is 12 characters, and 12 - 7 = 5 of them are kept from position 6.
    all += piece.substr(6, piece.size() - 7);
  }
  Close(t, "content");
  return all;
}

// "name attributes size" of each entry a search delivers.
std::string Search(const std::u16string& pattern) {
  // A successful FindFirstFile has already delivered an entry, hence the loop that tests at its
  // end. A search with no match returns the error alone.
  WIN32_FIND_DATA fd{};
  HANDLE h = FindFirstFile(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return Err();
  std::string out;
  do {
    char attrs[16];
    // The attributes come out as two hex digits, the form the expected texts use: 10 is a folder,
    // 80 a normal file, 01 read-only, and 06 is hidden (02) with system (04).
    std::snprintf(attrs, sizeof attrs, " %02X ", unsigned(fd.dwFileAttributes));
    out += (out.empty() ? "" : ", ") + sim::ToUtf8(fd.cFileName) + attrs + std::to_string(fd.nFileSizeLow);
  } while (FindNextFile(h, &fd));
  // The last error is read before FindClose, which might change it. ERROR_NO_MORE_FILES is the
  // regular end and adds nothing; any other code is appended so that a search cut short does not
  // pass for a complete one.
  out += GetLastError() == ERROR_NO_MORE_FILES ? "" : " then " + Err();
  FindClose(h);
  return out;
}

// Takes the time from a search, so it needs no handle and works while the file is open elsewhere.
// The two halves are joined into one 64-bit number that can be compared directly; 0 means nothing
// was found.
uint64_t WriteTime(const std::u16string& path) {
  WIN32_FIND_DATA fd{};
  HANDLE h = FindFirstFile(path.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return 0;
  FindClose(h);
  return (uint64_t(fd.ftLastWriteTime.dwHighDateTime) << 32) | fd.ftLastWriteTime.dwLowDateTime;
}

// Where the progress callback leaves its reports. Copy points it at a local vector before each
// call, so it is valid only while that copy runs.
std::vector<std::string>* g_reports = nullptr;
// Notes each report as done/total in bytes, for instance 2/5, and returns PROGRESS_CONTINUE so
// that the copy goes on.
DWORD CALLBACK_Record(LARGE_INTEGER total, LARGE_INTEGER done, LARGE_INTEGER, LARGE_INTEGER, DWORD, DWORD, HANDLE, HANDLE,
                      LPVOID) {
  g_reports->push_back(std::to_string(done.QuadPart) + "/" + std::to_string(total.QuadPart));
  return PROGRESS_CONTINUE;
}

// Gives the outcome first and then the reports in the order they came. A copy refused before it
// starts shows its error with no reports behind it.
std::string Copy(const std::u16string& from, const std::u16string& to, DWORD flags) {
  std::vector<std::string> reports;
  g_reports = &reports;
  const BOOL ok = CopyFileEx(from.c_str(), to.c_str(), CALLBACK_Record, nullptr, nullptr, flags);
  // Said comes straight after the copy, so the error it reads is the copy's own.
  std::string out = Said(ok);
  for (const auto& r : reports) out += " " + r;
  return out;
}

// The results of calls made in order, with a space between (a braced list is evaluated left to
// right, the operands of + are not).
std::string Seq(std::initializer_list<std::string> results) {
  std::string out;
  for (const auto& r : results) out += (out.empty() ? "" : " ") + r;
  return out;
}

// One step of the story: a label for failure messages, the calls to make, and the one result
// expected from both backings. The expected text is a std::string so that it can hold zero bytes.
struct Step {
  const char* what;
  std::function<std::string(Told&)> run;
  std::string want;
};

// The steps form one sequence, not separate cases: each finds the files, attributes and handles
// that earlier ones left. Moving, removing or inserting a step can change the results expected
// further down, above all in the searches that list names and sizes.
const std::vector<Step>& Story() {
  static const std::vector<Step> steps = {
      {"host puts files in",
       [](Told& t) {
         // The span does not own its bytes, which is fine for string literals. The closing zero is
         // not counted, so "exe1" becomes a file of 4 bytes, the size later searches show.
         const auto bytes = [](const char* s) {
           return std::span(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
         };
         return Seq({std::string(t.dev->MakeHostFolder(t.Host("NAND/apps")) ? "made" : "not made"),
                     (t.dev->WriteHostFile(t.Host("NAND/apps/LumTask.exe"), bytes("exe1")) ? "written" : "not written"),
                     (t.dev->WriteHostFile(t.Host("readme.txt"), bytes("hello")) ? "written" : "not written")});
       },
       "made written written"},
      {"host path in another case",
       [](Told& t) {
         // Parts that exist take the spelling stored on the host, so nand and APPS become NAND and
         // apps. The ".." cancels the part before it even though that is a file, and new.dat,
         // which does not exist yet, keeps the spelling given.
         return sim::HostPath(*t.dev, u"\\nand\\APPS\\lumtask.EXE\\..\\new.dat")
             .lexically_relative(t.dev->fs_root())
             .string();
       },
       "NAND/apps/new.dat"},
      {"create new", [](Told& t) { return Open(t, "a", u"\\nand\\Apps\\new.dat", kRW, 0, CREATE_NEW); }, "ok 0"},
      {"write", [](Told& t) { return Write(t, "a", "abcdef"); }, "wrote 6"},
      {"seek and overwrite",
       [](Told& t) {
         // Two bytes replaced at offset 2 turn abcdef into abXYef; the length stays 6.
         return Seq({std::to_string(SetFilePointer(t.handles["a"], 2, nullptr, FILE_BEGIN)), Write(t, "a", "XY")});
       },
       "2 wrote 2"},
      {"seek from the end and read",
       [](Told& t) {
         // Two back from the end of 6 bytes is offset 4. Eight bytes are wanted but two are left,
         // so the read succeeds with fewer.
         return Seq({std::to_string(SetFilePointer(t.handles["a"], -2, nullptr, FILE_END)), Read(t, "a", 8)});
       },
       "4 read \"ef\""},
      {"seek past the end, write a gap",
       [](Told& t) {
         // The pointer may go beyond the 6 bytes there are. Writing one byte at offset 8 makes the
         // file 9 long, and bytes 6 and 7 must read as zero, as the size and content steps check.
         return Seq({std::to_string(SetFilePointer(t.handles["a"], 8, nullptr, FILE_BEGIN)), Write(t, "a", "!")});
       },
       "8 wrote 1"},
      {"size", [](Told& t) { return std::to_string(GetFileSize(t.handles["a"], nullptr)); }, "9"},
      {"create new, exists in another case",
       [](Told& t) { return Open(t, "b", u"\\NAND\\APPS\\NEW.DAT", kRW, 0, CREATE_NEW); }, "error 80"},
      {"open while unshared",
       [](Told& t) { return Open(t, "b", u"\\NAND\\apps\\new.dat", GENERIC_READ, kRW, OPEN_EXISTING); }, "error 32"},
      {"delete while open", [](Told&) { return Said(DeleteFile(u"\\NAND\\apps\\new.dat")); }, "error 32"},
      {"close", [](Told& t) { return Close(t, "a"); }, "ok"},
      {"content with its gap", [](Told& t) { return Content(t, u"\\NAND\\apps\\new.dat"); },
       std::string("abXYef\0\0!", 9)},
      {"open always, exists",
       [](Told& t) {
         // The file exists, so the call opens it and reports 183 beside a valid handle; its
         // content is left alone.
         return Seq({Open(t, "a", u"\\NAND\\apps\\new.dat", kRW, 0, OPEN_ALWAYS), Close(t, "a")});
       },
       "ok 183 ok"},
      {"open always, new",
       [](Told& t) {
         // The counterpart for a missing file: it is made, and the last error is 0. The empty
         // more.dat stays for the steps on attributes, moves and removal by the host.
         return Seq({Open(t, "a", u"\\NAND\\apps\\more.dat", GENERIC_WRITE, 0, OPEN_ALWAYS), Close(t, "a")});
       },
       "ok 0 ok"},
      {"create always truncates",
       [](Told& t) {
         // The size is asked for between open and write to show that the 9 old bytes went at the
         // open. The 5 bytes of "again" are what later searches and the host's read find.
         return Seq({Open(t, "a", u"\\NAND\\apps\\new.dat", kRW, 0, CREATE_ALWAYS),
                     std::to_string(GetFileSize(t.handles["a"], nullptr)), Write(t, "a", "again"), Close(t, "a")});
       },
       "ok 183 0 wrote 5 ok"},
      {"truncate existing",
       [](Told& t) {
         // Unlike CREATE_ALWAYS, this disposition reports 0 for a file that exists, since it can
         // succeed on no other.
         return Seq({Open(t, "a", u"\\NAND\\apps\\more.dat", GENERIC_WRITE, 0, TRUNCATE_EXISTING), Close(t, "a")});
       },
       "ok 0 ok"},
      {"truncate without write access",
       [](Told& t) { return Open(t, "a", u"\\NAND\\apps\\new.dat", GENERIC_READ, 0, TRUNCATE_EXISTING); }, "error 87"},
      {"truncate missing",
       [](Told& t) { return Open(t, "a", u"\\NAND\\apps\\gone.dat", GENERIC_WRITE, 0, TRUNCATE_EXISTING); }, "error 2"},
      {"open missing", [](Told& t) { return Open(t, "a", u"\\NAND\\apps\\gone.dat", GENERIC_READ, 0, OPEN_EXISTING); },
       "error 2"},
      {"open in a missing folder",
       [](Told& t) { return Open(t, "a", u"\\NAND\\gone\\x.dat", GENERIC_READ, 0, OPEN_ALWAYS); }, "error 3"},
      {"open through a file",
       [](Told& t) { return Open(t, "a", u"\\readme.txt\\x.dat", GENERIC_READ, 0, OPEN_ALWAYS); }, "error 3"},
      {"open a folder", [](Told& t) { return Open(t, "a", u"\\nand\\APPS", GENERIC_READ, 0, OPEN_EXISTING); },
       "error 5"},
      {"open the root", [](Told& t) { return Open(t, "a", u"\\", GENERIC_READ, 0, OPEN_EXISTING); }, "error 5"},
      {"bad disposition", [](Told& t) { return Open(t, "a", u"\\readme.txt", GENERIC_READ, 0, 9); }, "error 87"},
      {"search a folder", [](Told&) { return Search(u"\\nand\\apps\\*.*"); },
       ". 10 0, .. 10 0, LumTask.exe 80 4, more.dat 80 0, new.dat 80 5"},
      {"search by pattern",
       [](Told&) {
         // Patterns ignore case as paths do, so *.EXE finds LumTask.exe, and the question mark in
         // n?w.* stands for the e of new.dat.
         return Seq({Search(u"\\NAND\\APPS\\*.EXE"), Search(u"\\NAND\\apps\\n?w.*")});
       },
       "LumTask.exe 80 4 new.dat 80 5"},
      {"search the root", [](Told&) { return Search(u"\\*"); }, "NAND 10 0, readme.txt 80 5"},
      {"search nothing there",
       [](Told&) {
         // A folder that exists but holds no match gives 2, while a folder that is missing gives
         // 3.
         return Seq({Search(u"\\NAND\\apps\\*.zip"), Search(u"\\nope\\*.*")});
       },
       "error 2 error 3"},
      {"make a folder", [](Told&) { return Said(CreateDirectory(u"\\NAND\\Sub", nullptr)); }, "ok"},
      {"make it again in another case", [](Told&) { return Said(CreateDirectory(u"\\nand\\SUB", nullptr)); },
       "error 183"},
      {"make one in a missing folder", [](Told&) { return Said(CreateDirectory(u"\\x\\y", nullptr)); }, "error 3"},
      {"a file in it, read-only",
       [](Told& t) {
         // The read-only attribute binds later opens, not the handle that creates the file, so the
         // write through that handle succeeds. The file also keeps Sub from being removed in the
         // steps that follow.
         return Seq({Open(t, "a", u"\\NAND\\sub\\f.txt", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY),
                     Write(t, "a", "f"), Close(t, "a")});
       },
       "ok 0 wrote 1 ok"},
      {"remove the folder, not empty", [](Told&) { return Said(RemoveDirectory(u"\\NAND\\Sub")); }, "error 145"},
      {"remove a file as a folder", [](Told&) { return Said(RemoveDirectory(u"\\readme.txt")); }, "error 267"},
      {"remove a missing folder", [](Told&) { return Said(RemoveDirectory(u"\\NAND\\gone")); }, "error 2"},
      {"read-only file refuses",
       [](Told& t) {
         // CREATE_ALWAYS is refused even when it asks for read access alone, because it would
         // empty the file. The search at the end shows the single byte and the attribute untouched
         // by the three refusals.
         return Seq({Said(DeleteFile(u"\\NAND\\SUB\\F.TXT")),
                     Open(t, "a", u"\\NAND\\Sub\\f.txt", GENERIC_WRITE, 0, OPEN_EXISTING),
                     Open(t, "a", u"\\NAND\\Sub\\f.txt", GENERIC_READ, 0, CREATE_ALWAYS), Search(u"\\NAND\\Sub\\f*")});
       },
       "error 5 error 5 error 5 f.txt 01 1"},
      {"attributes set and cleared",
       [](Told&) {
         // Hidden and system together give 06, which more.dat must keep through the folder moves
         // further on. Setting NORMAL on f.txt takes its read-only mark away, without which the
         // next step could not delete it.
         return Seq({Said(SetFileAttributes(u"\\NAND\\apps\\more.dat", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)),
                     Search(u"\\NAND\\apps\\more.dat"),
                     Said(SetFileAttributes(u"\\NAND\\Sub\\f.txt", FILE_ATTRIBUTE_NORMAL)),
                     Search(u"\\NAND\\Sub\\f.txt"), Said(SetFileAttributes(u"\\NAND\\gone", 0))});
       },
       "ok more.dat 06 0 ok f.txt 80 1 error 2"},
      {"delete, then remove the folder",
       [](Told&) {
         // The file has to go first, as a folder that is not empty cannot be removed.
         return Seq({Said(DeleteFile(u"\\NAND\\Sub\\f.txt")), Said(RemoveDirectory(u"\\NAND\\Sub"))});
       },
       "ok ok"},
      {"delete a folder or a missing file",
       [](Told&) {
         return Seq({Said(DeleteFile(u"\\NAND\\apps")), Said(DeleteFile(u"\\NAND\\gone.txt"))});
       },
       "error 5 error 2"},
      {"move to a change of case",
       [](Told&) {
         // Source and target are the same file when case is ignored, yet this is a rename and not
         // a clash with an existing name. From here on the host sees the file as New.Dat.
         return Seq(
             {Said(MoveFile(u"\\NAND\\apps\\new.dat", u"\\NAND\\apps\\New.Dat")), Search(u"\\NAND\\apps\\new.*")});
       },
       "ok New.Dat 80 5"},
      {"move onto an existing file",
       [](Told&) { return Said(MoveFile(u"\\NAND\\apps\\New.Dat", u"\\nand\\apps\\lumtask.exe")); }, "error 183"},
      {"move a folder into itself", [](Told&) { return Said(MoveFile(u"\\NAND", u"\\nand\\apps\\inner")); }, "error 5"},
      {"move a missing file", [](Told&) { return Said(MoveFile(u"\\NAND\\gone", u"\\NAND\\there")); }, "error 2"},
      {"move a folder, attributes along",
       [](Told&) {
         // The folder goes to the root and back, and the file inside is looked up after each move,
         // so attributes have to follow a path that changed above the file. Coming back restores
         // the names later steps use.
         return Seq({Said(MoveFile(u"\\NAND\\apps", u"\\Apps2")), Search(u"\\apps2\\more.dat"),
                     Said(MoveFile(u"\\APPS2", u"\\NAND\\apps")), Search(u"\\NAND\\apps\\m*")});
       },
       "ok more.dat 06 0 ok more.dat 06 0"},
      {"copy with progress",
       [](Told& t) {
         // With 2 bytes to a chunk, the 5 bytes of readme.txt give one report before anything is
         // copied and then one after each chunk: 0, 2, 4 and 5.
         t.dev->SetCopyChunk(2);
         return Seq({Copy(u"\\README.TXT", u"\\NAND\\copy.txt", 0), Content(t, u"\\nand\\copy.txt")});
       },
       "ok 0/5 2/5 4/5 5/5 hello"},
      {"copy carries the time of last write",
       [](Told&) {
         // Relies on the copy made one step earlier. Equal times mean the copy took its source's
         // time of last write rather than the moment of copying.
         return std::string(WriteTime(u"\\readme.txt") == WriteTime(u"\\NAND\\copy.txt") ? "same" : "differs");
       },
       "same"},
      {"copy fails if it exists",
       [](Told&) { return Copy(u"\\readme.txt", u"\\NAND\\COPY.TXT", COPY_FILE_FAIL_IF_EXISTS); }, "error 80"},
      {"copy replaces, carries read-only",
       [](Told& t) {
         // A chunk larger than the 4-byte file leaves just the first and the last report. The old
         // 5 bytes of copy.txt are replaced completely, and the read-only mark that comes along is
         // what makes the next step's copy fail.
         t.dev->SetCopyChunk(64);
         return Seq({Said(SetFileAttributes(u"\\NAND\\apps\\LumTask.exe", FILE_ATTRIBUTE_READONLY)),
                     Copy(u"\\NAND\\apps\\LumTask.exe", u"\\NAND\\copy.txt", 0), Search(u"\\NAND\\copy.txt"),
                     Content(t, u"\\NAND\\copy.txt")});
       },
       "ok ok 0/4 4/4 copy.txt 01 4 exe1"},
      {"copy onto a read-only file", [](Told&) { return Copy(u"\\readme.txt", u"\\NAND\\copy.txt", 0); }, "error 5"},
      {"copy failures",
       [](Told&) {
         // In order: no source, a folder as source, a file copied onto itself under another case,
         // and a target in a missing folder. Each has an error code of its own.
         return Seq({Copy(u"\\gone.txt", u"\\x.txt", 0), Copy(u"\\NAND", u"\\x.txt", 0),
                     Copy(u"\\readme.txt", u"\\README.txt", 0), Copy(u"\\readme.txt", u"\\gone\\x.txt", 0)});
       },
       "error 2 error 5 error 32 error 3"},
      {"the attribute file stays out of reach",
       [](Told& t) {
         // OPEN_ALWAYS would make the file if the name were merely missing, so error 5 shows the
         // name itself is refused. A search does not reveal it either.
         return Seq({Open(t, "a", u"\\.teskshell-attributes", GENERIC_READ, 0, OPEN_ALWAYS), Search(u"\\.tesk*")});
       },
       "error 5 error 2"},
      {"host reads back and lists",
       [](Told& t) {
         std::string bytes;
         const bool read = t.dev->ReadHostFile(t.Host("NAND/apps/New.Dat"), &bytes);
         auto names = t.dev->ListHostFolder(t.Host("NAND/apps"));
         // The host's listing is sorted here so that its order does not matter. The sort goes by
         // byte, which puts New.Dat before more.dat.
         std::sort(names.begin(), names.end());
         // The content is copied into the result before the second read is given the same string.
         std::string out = (read ? bytes : "unread") + ":";
         for (const auto& n : names) out += " " + n;
         return Seq({out, (t.dev->ReadHostFile(t.Host("NAND/apps/gone"), &bytes) ? "gone read" : "gone unread")});
       },
       "again: LumTask.exe New.Dat more.dat gone unread"},
      {"host removes a file and a folder",
       [](Told& t) {
         // The host's calls return a truth value, printed as 1 or 0. Removing the file works
         // although it is hidden and system; a folder with entries is not removed, nor is a folder
         // removed as a file, and the search confirms that the rest is still there.
         return Seq({std::to_string(t.dev->RemoveHostFile(t.Host("NAND/apps/more.dat"))),
                     std::to_string(t.dev->RemoveHostFolder(t.Host("NAND/apps"))),
                     std::to_string(t.dev->RemoveHostFile(t.Host("NAND/apps"))), Search(u"\\NAND\\apps\\*")});
       },
       "1 0 0 . 10 0, .. 10 0, LumTask.exe 01 4, New.Dat 80 5"},
      {"host clears a folder",
       [](Told& t) {
         // Clearing takes everything inside, nested folders and read-only files included, but
         // leaves NAND itself. That is why the removal after it still finds a folder and returns
         // 1.
         return Seq({std::to_string(t.dev->ClearHostFolder(t.Host("NAND"))),
                     std::to_string(t.dev->ListHostFolder(t.Host("NAND")).size()),
                     std::to_string(t.dev->RemoveHostFolder(t.Host("NAND"))), Search(u"\\*")});
       },
       "1 0 1 readme.txt 80 5"},
  };
  return steps;
}

// Each backing gets a fresh device and hears the whole story in order. A wrong result does not
// stop it, so one failed step may bring down later ones that build on it; the first failure
// reported is the one to look at.
TEST(HostFilesStory, EachBacking_SameResults) {
  for (const bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "in memory" : "in a host folder");
    Told t(memory);
    for (const Step& s : Story()) {
      SCOPED_TRACE(s.what);
      EXPECT_EQ(s.run(t), s.want);
    }
    // Asked while the device is still alive and after the last step, so a step that leaves
    // something open can show here rather than in its own result.
    EXPECT_TRUE(t.dev->balance().clean()) << t.dev->balance().Describe();
  }
}

TEST(HostFilesMemory, Device_NothingOnTheHostAndTimesMoveOn) {
  TempDir tmp;
  sim::DeviceConfig c;
  c.nand.blocks = 16;
  c.files_in_memory = true;
  sim::Device d(c, tmp.path() / "fs");
  // Declared after the device, so it is undone first when the test ends.
  sim::ScopedInstall installed(d);
  HANDLE h = CreateFile(u"\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Taken while the file is still open and empty, as the mark the later write has to pass.
  const uint64_t made = WriteTime(u"\\a.txt");
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
  ASSERT_TRUE(CloseHandle(h));
  // Strictly later, not equal: creation and write follow each other at once, and the two times
  // must still differ.
  EXPECT_GT(WriteTime(u"\\a.txt"), made);
  // Also shows that missing parents are made, as neither x nor y is there before.
  EXPECT_TRUE(d.MakeHostFolder((d.fs_root() / "x/y").string()));
  // Neither the root, nor the attribute file, nor the folders made by the host's hand.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "fs"));
}

// Runs `test` on the host under a folder of its own, as a device's root (the kernel's walk,
// then the walk a part at a time), then in memory.
void OnEachHost(const std::function<void(sim::HostFiles& f, const std::string& root)>& test, bool memoryToo = true) {
  TempDir tmp;
  // The temporary path is resolved first, so a link above the root cannot pass for one a test
  // planted below it. It can only be resolved because it exists, which is why /fs is added
  // afterwards.
  const std::string realRoot = std::filesystem::canonical(tmp.path()).string() + "/fs";
  std::filesystem::create_directory(realRoot);
  for (const int host : {0, 1, 2}) {
    // Tests that plant real links through std::filesystem have nothing to plant in a tree in
    // memory and leave this round out.
    if (host == 2 && !memoryToo) break;
    SCOPED_TRACE(host == 2 ? "in memory" : host == 1 ? "the host, a part at a time" : "the host");
    // The root in memory is a mere name; nothing is made on the host for it.
    const std::string root = host == 2 ? std::string("/in-memory/fs") : realRoot;
    const std::unique_ptr<sim::HostFiles> f =
        host == 2 ? sim::MakeMemoryHostFiles(root) : sim::MakeRealHostFiles(root, host == 1);
    test(*f, root);
    // The comma keeps both calls under the one condition. The real root is emptied and made again
    // so that the second real round does not meet the first one's files.
    if (host < 2) std::filesystem::remove_all(realRoot), std::filesystem::create_directory(realRoot);
  }
}

// Below a device's root no call follows a link, wherever it lies in the path: a link planted
// while a boot runs leads nowhere, and what it points to stays as it was.
TEST(HostFiles, LinksBelowTheRoot_NoCallFollowsOne) {
  namespace fs = std::filesystem;
  // Builds real links, tries every kind of call through them, and then checks both the links and
  // what they point to. It runs on the two real walks alone.
  OnEachHost(
      [](sim::HostFiles& f, const std::string& root) {
        // The target lies beside the root, where the cleaning between rounds does not reach, so
        // the test removes it itself at the start and at the end.
        const fs::path outside = fs::path(root).parent_path() / "outside";
        fs::remove_all(outside);
        fs::create_directories(outside / "sub");
        std::ofstream(outside / "file") << "outside";
        fs::create_directory(fs::path(root) / "dir");
        std::ofstream(fs::path(root) / "dir" / "mine") << "mine";
        fs::create_directory_symlink(outside, fs::path(root) / "out");
        // This link stays below the root, so a refusal here shows that links are not followed at
        // all, not merely that the root cannot be left.
        fs::create_directory_symlink("dir", fs::path(root) / "in");
        fs::create_symlink(outside / "file", fs::path(root) / "dir" / "file");
        // The string returned is a temporary that lives until the end of the full expression, long
        // enough for the call that takes its c_str().
        const auto p = [&](const char* rel) { return root + "/" + rel; };
        struct Case {
          const char* what;
          std::function<int()> call;
        };
        struct stat st {};
        // Each case must fail and so leaves the tree as it was, which lets the cases share one
        // setup. They cover links in the middle of a path as well as in its last part.
        const std::vector<Case> cases = {
            {"stat through", [&] { return f.Stat(p("out/file").c_str(), &st); }},
            {"lstat through", [&] { return f.Lstat(p("in/mine").c_str(), &st); }},
            {"open through", [&] { return f.Open(p("out/file").c_str(), O_RDONLY, 0); }},
            {"open a folder through", [&] { return f.Open(p("out/sub").c_str(), O_RDONLY | O_DIRECTORY, 0); }},
            {"list a folder link", [&] { return f.Open(p("out").c_str(), O_RDONLY | O_DIRECTORY, 0); }},
            {"open a file link", [&] { return f.Open(p("dir/file").c_str(), O_RDONLY, 0); }},
            {"replace a file link", [&] { return f.Open(p("dir/file").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); }},
            {"create through", [&] { return f.Open(p("out/new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644); }},
            {"mkdir through", [&] { return f.Mkdir(p("out/newdir").c_str(), 0755); }},
            {"rmdir through", [&] { return f.Rmdir(p("out/sub").c_str()); }},
            {"unlink through", [&] { return f.Unlink(p("out/file").c_str()); }},
            {"rename out through", [&] { return f.Rename(p("out/file").c_str(), p("taken").c_str()); }},
            {"rename in through", [&] { return f.Rename(p("dir/mine").c_str(), p("out/mine").c_str()); }},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.what);
          const int r = c.call();
          // A positive result would be a descriptor from an open that should have failed; it is
          // closed so that the failure leaks nothing. Zero is the success of the other calls and
          // needs no closing.
          if (r >= 0 && r != 0) f.Close(r);
          EXPECT_EQ(r, -1);
        }
        // A link is seen as itself, and removed as itself.
        ASSERT_EQ(f.Stat(p("dir/file").c_str(), &st), 0);
        // Stat does not follow a link in the last part either, so it describes the link and not
        // the file outside.
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(f.Unlink(p("out").c_str()), 0);
        std::string text;
        // Made without a root, since the file to read lies outside the one under test.
        EXPECT_TRUE(sim::MakeRealHostFiles()->ReadWhole((outside / "file").c_str(), &text));
        EXPECT_EQ(text, "outside");
        EXPECT_TRUE(fs::is_directory(outside / "sub"));
        // A default directory_iterator is the end position, so equality means the folder is empty.
        EXPECT_EQ(fs::directory_iterator(outside / "sub"), fs::directory_iterator());
        EXPECT_FALSE(fs::exists(outside / "new"));
        EXPECT_TRUE(fs::exists(fs::path(root) / "dir" / "mine"));
        fs::remove_all(outside);
      },
      false);
}

// The errno of each host call filesystem.cpp maps to an error code, from either host.
TEST(HostFiles, Failures_SameErrnoFromEitherHost) {
  // Takes the host as a parameter, so one table serves all three rounds.
  struct Case {
    const char* what;
    std::function<int(sim::HostFiles&, const std::string&)> call;
    int want;
  };
  const auto p = [](const std::string& root, const char* rel) { return root + "/" + rel; };
  // The values are those of Linux; unlinking a folder, for example, gives EISDIR there, where
  // POSIX names EPERM.
  const std::vector<Case> cases = {
      {"open missing", [&](auto& f, auto& r) { return f.Open(p(r, "gone").c_str(), O_RDONLY, 0); }, ENOENT},
      {"open in a missing folder",
       [&](auto& f, auto& r) { return f.Open(p(r, "gone/x").c_str(), O_RDWR | O_CREAT, 0644); }, ENOENT},
      {"open through a file", [&](auto& f, auto& r) { return f.Open(p(r, "file/x").c_str(), O_RDWR | O_CREAT, 0644); },
       ENOTDIR},
      {"open a file as a folder",
       [&](auto& f, auto& r) { return f.Open(p(r, "file").c_str(), O_RDONLY | O_DIRECTORY, 0); }, ENOTDIR},
      {"open a folder to write", [&](auto& f, auto& r) { return f.Open(p(r, "dir").c_str(), O_RDWR, 0); }, EISDIR},
      {"create exclusive, exists",
       [&](auto& f, auto& r) { return f.Open(p(r, "file").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644); }, EEXIST},
      {"name too long",
       [&](auto& f, auto& r) { return f.Open(p(r, std::string(256, 'n').c_str()).c_str(), O_RDWR | O_CREAT, 0644); },
       ENAMETOOLONG},
      {"stat through a file",
       [&](auto& f, auto& r) {
         struct stat st;
         return f.Lstat(p(r, "file/x").c_str(), &st);
       },
       ENOTDIR},
      {"mkdir existing", [&](auto& f, auto& r) { return f.Mkdir(p(r, "dir").c_str(), 0755); }, EEXIST},
      {"mkdir in a missing folder", [&](auto& f, auto& r) { return f.Mkdir(p(r, "gone/x").c_str(), 0755); }, ENOENT},
      {"rmdir not empty", [&](auto& f, auto& r) { return f.Rmdir(p(r, "dir").c_str()); }, ENOTEMPTY},
      {"rmdir a file", [&](auto& f, auto& r) { return f.Rmdir(p(r, "file").c_str()); }, ENOTDIR},
      {"rmdir missing", [&](auto& f, auto& r) { return f.Rmdir(p(r, "gone").c_str()); }, ENOENT},
      {"unlink a folder", [&](auto& f, auto& r) { return f.Unlink(p(r, "dir").c_str()); }, EISDIR},
      {"unlink missing", [&](auto& f, auto& r) { return f.Unlink(p(r, "gone").c_str()); }, ENOENT},
      {"rename missing", [&](auto& f, auto& r) { return f.Rename(p(r, "gone").c_str(), p(r, "x").c_str()); }, ENOENT},
      {"rename into itself", [&](auto& f, auto& r) { return f.Rename(p(r, "dir").c_str(), p(r, "dir/in/x").c_str()); },
       EINVAL},
      {"rename a folder onto a full one",
       [&](auto& f, auto& r) { return f.Rename(p(r, "empty").c_str(), p(r, "dir").c_str()); }, ENOTEMPTY},
      {"rename a file onto a folder",
       [&](auto& f, auto& r) { return f.Rename(p(r, "file").c_str(), p(r, "empty").c_str()); }, EISDIR},
      {"rename a folder onto a file",
       [&](auto& f, auto& r) { return f.Rename(p(r, "empty").c_str(), p(r, "file").c_str()); }, ENOTDIR},
      {"read a folder",
       [&](auto& f, auto& r) {
         // Opening the folder for reading is meant to work; it is the read that must fail. Its
         // errno is put aside over the Close, which could change it before the loop looks.
         const int fd = f.Open(p(r, "dir").c_str(), O_RDONLY | O_DIRECTORY, 0);
         char b[4];
         const int n = int(f.Pread(fd, b, sizeof b, 0));
         const int e = errno;
         f.Close(fd);
         errno = e;
         return n;
       },
       EISDIR},
  };
  // The setup gives the table its names: dir holds a folder and so is not empty, empty holds
  // nothing, file has one byte, and gone is never made. As every case fails, none disturbs the
  // next.
  OnEachHost([&](sim::HostFiles& f, const std::string& root) {
    ASSERT_EQ(f.Mkdir(p(root, "dir").c_str(), 0755), 0);
    ASSERT_EQ(f.Mkdir(p(root, "dir/in").c_str(), 0755), 0);
    ASSERT_EQ(f.Mkdir(p(root, "empty").c_str(), 0755), 0);
    ASSERT_TRUE(f.WriteWhole(p(root, "file").c_str(), "x", 1));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Reset so that a value left by the case before cannot satisfy the check.
      errno = 0;
      EXPECT_EQ(c.call(f, root), -1);
      EXPECT_EQ(errno, c.want) << std::strerror(errno);
    }
    // The case that moves a folder into a name just freed, and a copy in the kernel's way.
    EXPECT_EQ(f.Rename(p(root, "empty").c_str(), p(root, "dir/in/moved").c_str()), 0);
    // To the host Dir is a new name, not another spelling of dir, and everything below the folder
    // goes with it.
    EXPECT_EQ(f.Rename(p(root, "dir").c_str(), p(root, "Dir").c_str()), 0);
    const int in = f.Open(p(root, "file").c_str(), O_RDONLY, 0);
    const int out = f.Open(p(root, "Dir/copy").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    // The call reads and advances these offsets. Eight bytes are asked for and the source has one,
    // so the first call copies 1 and moves from to 1; the second starts at the end and returns 0.
    off_t from = 0, to = 3;
    EXPECT_EQ(f.CopyFileRange(in, &from, out, &to, 8, 0), 1);
    EXPECT_EQ(f.CopyFileRange(in, &from, out, &to, 8, 0), 0);  // the source's end
    f.Close(in);
    f.Close(out);
    std::string bytes;
    EXPECT_TRUE(f.ReadWhole(p(root, "Dir/copy").c_str(), &bytes));
    // The copy began at offset 3 of an empty file, so three zero bytes come before the x.
    EXPECT_EQ(bytes, std::string("\0\0\0x", 4));
    auto names = f.Names(p(root, "Dir").c_str());
    std::sort(names.begin(), names.end());
    // Only direct entries are listed: moved lies inside in and does not appear.
    EXPECT_EQ(names, (std::vector<std::string>{"copy", "in"}));
    // The root itself has to stay, as its names are asked for right afterwards.
    EXPECT_TRUE(f.Clear(root));
    EXPECT_TRUE(f.Names(root.c_str()).empty());
  });
}

// Paths walked again after what they led through was taken away, moved or made anew: the memory
// tree starts a walk from the last folder it reached and gives removed entries to new ones, and
// neither may show through.
TEST(HostFiles, WalksAfterRemovalsAndMoves_SameAnswersFromEitherHost) {
  OnEachHost([&](sim::HostFiles& f, const std::string& root) {
    const auto at = [&](const char* rel) { return root + "/" + rel; };
    const auto seen = [&](const char* rel) {  // "-" when missing, "d" a folder, else the size
      struct stat st {};
      if (f.Stat(at(rel).c_str(), &st) != 0) return std::string("-");
      return S_ISDIR(st.st_mode) ? std::string("d") : std::to_string(st.st_size);
    };
    // Gives "-" for a file that cannot be read, the same mark seen uses for a missing one.
    const auto read = [&](const char* rel) {
      std::string b;
      return f.ReadWhole(at(rel).c_str(), &b) ? b : std::string("-");
    };
    // The answers are collected and compared in one go at the end, so a failure shows the whole
    // course of events and not just one wrong answer.
    std::vector<std::string> said;
    ASSERT_TRUE(f.MakeFolders(at("a/b")));
    ASSERT_TRUE(f.WriteWhole(at("a/b/f").c_str(), "1", 1));
    said.push_back(seen("a/b/f"));
    said.push_back(std::to_string(f.Rename(at("a").c_str(), at("c").c_str())));
    // Expected as --1: both old paths are gone although they were walked a moment ago, and the
    // file of one byte is found under the new name.
    said.push_back(seen("a/b/f") + seen("a/b") + seen("c/b/f"));
    said.push_back(read("c/b/f"));
    // Taken away and made again under the same names, with other contents.
    said.push_back(std::to_string(f.Unlink(at("c/b/f").c_str()) + f.Rmdir(at("c/b").c_str())));
    said.push_back(seen("c/b") + seen("c/b/f"));
    ASSERT_EQ(f.Mkdir(at("c/b").c_str(), 0755), 0);
    ASSERT_TRUE(f.WriteWhole(at("c/b/g").c_str(), "22", 2));
    // Expected as -222: f has not come back with the new folder, g has size 2, and its content is
    // 22.
    said.push_back(seen("c/b/f") + seen("c/b/g") + read("c/b/g"));
    // A file removed while open keeps its bytes for the open file alone.
    const int open = f.Open(at("c/b/g").c_str(), O_RDONLY, 0);
    said.push_back(std::to_string(f.Unlink(at("c/b/g").c_str())));
    // Makes a new file under the name just freed, while the removed one is still open.
    ASSERT_TRUE(f.WriteWhole(at("c/b/g").c_str(), "333", 3));
    char b[8] = {};
    // The open file still gives its 2 bytes, 22, and the path gives the new 333, together 222333.
    // The array starts as zeros and is larger than the content, so it can be appended as a C
    // string.
    said.push_back(std::to_string(f.Pread(open, b, sizeof b, 0)) + b + read("c/b/g"));
    f.Close(open);
    // Gives d3: while c/b exists, the path can go up from it and down again to the 3-byte file.
    said.push_back(seen("c/b/..") + seen("c/b/../b/g"));
    said.push_back(std::to_string(f.Unlink(at("c/b/g").c_str()) + f.Rmdir(at("c/b").c_str())));
    // Gives --d: once c/b is gone, the path through its ".." fails too, although c is still there.
    // The parts are really walked and not cancelled as text.
    said.push_back(seen("c/b/..") + seen("c/b/g") + seen("c"));
    EXPECT_EQ(said, (std::vector<std::string>{"1", "0", "--1", "1", "0", "--", "-222", "0", "222333", "d3", "0",
                                              "--d"}));
    EXPECT_TRUE(f.Clear(root));
  });
}

}  // namespace

namespace {

// A file placed in a tree in memory reads the host file where it lies, and what is written to
// it stays in memory: the host file never changes.
TEST(HostFilesMemory, PlacedFiles_ReadInPlaceWrittenInMemoryHostFileUnchanged) {
  TempDir tmp;
  const std::string host = (tmp.path() / "image.bin").string();
  {
    // Closed before the file is placed, so that all 10 bytes have reached the host.
    FILE* f = std::fopen(host.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("host bytes", f);
    std::fclose(f);
  }
  auto tree = sim::MakeMemoryHostFiles("/view");
  ASSERT_TRUE(tree->MakeFolders("/view/dir"));
  // The four kinds of placed file differ by the fields set: a host path with a size reads that
  // file, a size alone reads as zeros, refuse makes an open fail with that errno, and dangling
  // stands for a link that leads nowhere.
  sim::PlacedFile inPlace;
  inPlace.host = host;
  inPlace.size = 10;
  sim::PlacedFile zeros;
  zeros.size = 6;
  sim::PlacedFile refused;
  refused.refuse = EACCES;
  sim::PlacedFile nothing;
  nothing.dangling = true;
  ASSERT_TRUE(sim::PlaceFile(*tree, "/view/dir/image.bin", inPlace));
  ASSERT_TRUE(sim::PlaceFile(*tree, "/view/dir/zeros", zeros));
  ASSERT_TRUE(sim::PlaceFile(*tree, "/view/dir/locked", refused));
  ASSERT_TRUE(sim::PlaceFile(*tree, "/view/dir/nothing", nothing));
  EXPECT_FALSE(sim::PlaceFile(*tree, "/view/dir/zeros", zeros)) << "a name is placed once";
  // Placing does not make missing folders, hence the MakeFolders call above.
  EXPECT_FALSE(sim::PlaceFile(*tree, "/view/missing/x", zeros));

  std::string text;
  ASSERT_TRUE(tree->ReadWhole("/view/dir/image.bin", &text));
  EXPECT_EQ(text, "host bytes");
  ASSERT_TRUE(tree->ReadWhole("/view/dir/zeros", &text));
  EXPECT_EQ(text, std::string(6, '\0'));
  errno = 0;
  EXPECT_LT(tree->Open("/view/dir/locked", O_RDONLY, 0), 0);
  EXPECT_EQ(errno, EACCES);
  struct stat st {};
  // Lstat sees the link itself and succeeds; Stat and Open need the target and fail.
  ASSERT_EQ(tree->Lstat("/view/dir/nothing", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(tree->Stat("/view/dir/nothing", &st), 0);
  EXPECT_LT(tree->Open("/view/dir/nothing", O_RDONLY, 0), 0);

  // Opened for writing and read, it is still the host's; the first write takes it in.
  const int fd = tree->Open("/view/dir/image.bin", O_RDWR, 0);
  ASSERT_GE(fd, 0);
  char four[4] = {};
  EXPECT_EQ(tree->Pread(fd, four, 4, 0), 4);
  EXPECT_EQ(std::string(four, 4), "host");
  // Four bytes are written over a file of ten. The content read next, HOST bytes, shows that the
  // six not written are taken over from the host file.
  EXPECT_EQ(tree->Pwrite(fd, "HOST", 4, 0), 4);
  tree->Close(fd);
  ASSERT_TRUE(tree->ReadWhole("/view/dir/image.bin", &text));
  EXPECT_EQ(text, "HOST bytes");
  ASSERT_TRUE(tree->WriteWhole("/view/dir/zeros", "new", 3));
  // Takes the name out of the tree in memory; the checks below show that the host file is still
  // there.
  EXPECT_EQ(tree->Unlink("/view/dir/image.bin"), 0);

  std::string onHost;
  ASSERT_TRUE(sim::MakeRealHostFiles()->ReadWhole(host.c_str(), &onHost));
  EXPECT_EQ(onHost, "host bytes");
  // The folder also holds nothing new, so the written bytes were not put into a file beside the
  // original.
  EXPECT_EQ(std::vector<std::string>{"image.bin"}, sim::MakeRealHostFiles()->Names(tmp.path().c_str()));
}

// Names a flash disk written by hand may hold, as a search returns them: "\" and ":" from either
// backing (a host name may hold them), the rest only from a tree in memory.
TEST(HostFiles, OddNames_ListedBySearchAsTheyAre) {
  // A name to list, whether it is a folder, and whether a real folder could hold it as a single
  // entry. Names that are empty, consist of dots or contain a slash cannot exist there.
  struct Odd {
    std::string name;
    bool folder;
    bool onHost;  // a host folder can hold it too
  };
  const std::vector<Odd> odd = {
      {"..\\..\\NAND", true, true}, {"c:x", false, true},  {"a/../../b", true, false},
      {"", false, false},             {"..", false, false}, {".", false, false},
  };
  for (const bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "in memory" : "the host");
    Told t(memory);
    const std::string dir = t.Host("dir");
    ASSERT_TRUE(t.dev->MakeHostFolder(dir));
    // Folders are marked with a backslash at the end, in this list and in the one the search
    // fills. That keeps the folder's own ".." apart from the odd file of the same name.
    std::vector<std::string> want = {".\\", "..\\"};  // the folder's own, first
    for (const Odd& o : odd) {
      SCOPED_TRACE(o.name);
      const bool placed = t.dev->PlaceOddEntry(dir, o.name, o.folder, "odd");
      EXPECT_EQ(placed, memory) << "only a tree in memory holds an odd entry";
      // What the device will not place on the host is made there by ordinary means, if a host name
      // allows it. The backslashes in ..\..\NAND are plain characters to the host, so this makes
      // one folder and climbs nowhere.
      if (!placed && o.onHost) {
        ASSERT_TRUE(o.folder ? t.dev->MakeHostFolder(dir + "/" + o.name)
                             : t.dev->WriteHostFile(dir + "/" + o.name, std::span<const uint8_t>()));
      }
      if (placed || o.onHost) want.push_back(o.name + (o.folder ? "\\" : ""));
    }
    std::vector<std::string> got;
    WIN32_FIND_DATA fd{};
    HANDLE h = FindFirstFile(u"\\dir\\*.*", &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    do got.push_back(sim::ToUtf8(fd.cFileName) + ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "\\" : ""));
    while (FindNextFile(h, &fd));
    FindClose(h);
    // The first two entries are left out of the sort, so the folder's own must really come first;
    // the order of the others is not tested.
    std::sort(want.begin() + 2, want.end());
    std::sort(got.begin() + 2, got.end());
    EXPECT_EQ(got, want);
    // Removal has to cope with the same names, including those that would lead elsewhere if they
    // were read as paths.
    EXPECT_TRUE(t.dev->ClearHostFolder(dir));
    EXPECT_TRUE(t.dev->ListHostFolder(dir).empty()) << "the host clears every entry";
  }
}

// The host file is read ahead in large pieces; what a read returns does not depend on where the
// piece read before lies: across a piece's end, back before it, past the end of the file.
TEST(HostFilesMemory, PlacedFiles_SmallReadsAnywhere_TheHostFilesBytes) {
  TempDir tmp;
  const std::string host = (tmp.path() / "big.bin").string();
  // Three MiB and a bit, so that the end of the file does not fall on a round boundary.
  std::string bytes((3 << 20) + 123, '\0');
  // Each byte is derived from its position, so that bytes taken from a wrong offset show up in the
  // comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 13);
  ASSERT_TRUE(sim::MakeRealHostFiles()->WriteWhole(host.c_str(), bytes.data(), bytes.size()));
  auto tree = sim::MakeMemoryHostFiles("/view");
  sim::PlacedFile f;
  f.host = host;
  f.size = bytes.size();
  ASSERT_TRUE(sim::PlaceFile(*tree, "/view/big.bin", f));
  const int fd = tree->Open("/view/big.bin", O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct Read {
    size_t at, n;
  };
  const size_t mib = 1 << 20;
  // The order matters, since each read starts from what the one before left. After the second
  // crosses the first MiB, the third goes back to 100; the fourth asks for 3 MiB where 1 MiB + 122
  // bytes remain; the next two get 10 bytes and none; the last goes back again.
  for (const Read r : {Read{0, 32768}, Read{mib - 5, 32768}, Read{100, 7}, Read{2 * mib + 1, 3 * mib},
                       Read{bytes.size() - 10, 32768}, Read{bytes.size(), 16}, Read{mib / 2, mib}}) {
    SCOPED_TRACE("at " + std::to_string(r.at) + ", " + std::to_string(r.n) + " bytes");
    std::string got(r.n, '\0');
    size_t done = 0;
    // A read may deliver less than asked, so it is repeated from where it stopped until all is
    // there, the end gives 0 or an error gives a negative number.
    for (ssize_t k; done < r.n && (k = tree->Pread(fd, got.data() + done, r.n - done, off_t(r.at + done))) > 0;)
      done += size_t(k);
    // substr cuts a length that runs past the end but throws for a start beyond it, hence the
    // limit on the start. A read at the very end compares two empty strings.
    EXPECT_EQ(got.substr(0, done), bytes.substr(std::min(r.at, bytes.size()), r.n));
  }
  tree->Close(fd);
}

}  // namespace
