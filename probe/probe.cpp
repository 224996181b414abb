/*
 * Runs a fixed script of file calls and hands each result line to the callback kept in g_line. The
 * helpers turn a UTF-8 path into the platform's wide text, make one call and write its outcome,
 * with the last error when it failed. RunPlatformProbe strings them together in an order that
 * matters: later steps use the files, attributes and names that earlier ones left in \probe, and a
 * failing step does not stop the run. The paths start at the root of the current drive, so the
 * caller chooses the drive or simulated device first. The last block deletes what was made, which
 * the next run relies on.
 */
#include "probe/probe.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"

namespace {

// Set at the start of RunPlatformProbe; the helpers call it without a null check.
void (*g_line)(const char*) = nullptr;

// A UTF-8 path as the platform's wide text (UTF-16); four at a time may be in use.
const WCHAR* Wide(const char* s) {
  // The buffers are static and used in turn, so a result holds until the fourth call after it.
  // MoveFile and CopyFileEx need two at once.
  static WCHAR buf[4][MAX_PATH];
  static int next = 0;
  WCHAR* out = buf[next];
  next = (next + 1) % 4;
  size_t n = 0;
  // Room is kept for a surrogate pair and the final 0: the last n let in is MAX_PATH - 3, a pair
  // then ends at MAX_PATH - 2 and the 0 takes the last unit. A longer path is cut without a sign.
  for (size_t i = 0; s[i] != 0 && n + 2 < MAX_PATH;) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length, so the text must be well-formed UTF-8, as the literals
    // below are.
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    unsigned c = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (int k = 1; k < len && s[i + k] != 0; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    i += static_cast<size_t>(len);
    // Beyond 16 bits a surrogate pair is needed: F0 90 90 80 gives c = 0x10400, less 0x10000 is
    // 0x400, so the units are D801 and DC00.
    if (c >= 0x10000) {
      out[n++] = static_cast<WCHAR>(0xD800 + ((c - 0x10000) >> 10));
      out[n++] = static_cast<WCHAR>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out[n++] = static_cast<WCHAR>(c);
    }
  }
  out[n] = 0;
  return out;
}

// The error code is fetched here and not passed in, so a call made between the tried one and this,
// if it sets the last error, would change the line.
void Say(const char* what, bool ok) {
  char text[400];
  if (ok) std::snprintf(text, sizeof text, "%s: ok", what);
  else std::snprintf(text, sizeof text, "%s: fails %u", what, static_cast<unsigned>(GetLastError()));
  g_line(text);
}

HANDLE Open(const char* path, DWORD access, DWORD share, DWORD disposition) {
  return CreateFile(Wide(path), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Reports before closing, so that CloseHandle cannot touch the error, and leaves no handle open
// that would disturb the sharing of later steps.
void TryOpen(const char* what, const char* path, DWORD access, DWORD share, DWORD disposition) {
  HANDLE h = Open(path, access, share, disposition);
  Say(what, h != INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// Replaces what is there (CREATE_ALWAYS). When the open fails the write is skipped, so the
// reported error is that of the open. The text goes in without its final 0: "alpha" makes 5 bytes.
void Make(const char* path, const char* text) {
  HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
  DWORD written = 0;
  const bool ok = h != INVALID_HANDLE_VALUE &&
                  WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr) != 0;
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  char what[300];
  std::snprintf(what, sizeof what, "make %s", path);
  Say(what, ok);
}

// Writes one line with the names in the order the search gives them and the error that ended it,
// such as: search \probe\*: Alpha.txt Sub/ (then 18), where 18 is ERROR_NO_MORE_FILES.
void List(const char* pattern) {
  WIN32_FIND_DATA fd{};
  HANDLE h = FindFirstFile(Wide(pattern), &fd);
  char what[300];
  std::snprintf(what, sizeof what, "search %s", pattern);
  if (h == INVALID_HANDLE_VALUE) return Say(what, false);
  char text[2000];
  size_t n = static_cast<size_t>(std::snprintf(text, sizeof text, "%s:", what));
  do {
    char name[4 * MAX_PATH];  // a unit beyond ASCII as <XXXX>
    size_t k = 0;
    // Eight characters are kept free because one unit can take six, as U+00C4 becomes <00C4>, and
    // the 0 must still fit.
    for (size_t i = 0; fd.cFileName[i] != 0 && k + 8 < sizeof name; ++i) {
      const unsigned c = static_cast<unsigned>(fd.cFileName[i]);
      if (c < 0x80) name[k++] = static_cast<char>(c);
      else k += static_cast<size_t>(std::snprintf(name + k, sizeof name - k, "<%04X>", c));
    }
    name[k] = 0;
    const DWORD a = fd.dwFileAttributes;
    // snprintf returns the length it wanted, not what it wrote, so n can pass the end of text.
    // Without this test sizeof text - n would wrap to a huge size; with it a long list is just
    // cut.
    if (n < sizeof text)
      n += static_cast<size_t>(std::snprintf(text + n, sizeof text - n, " %s%s%s", name,
                                             (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "/" : "",
                                             (a & FILE_ATTRIBUTE_READONLY) != 0 ? "(ro)" : ""));
  } while (FindNextFile(h, &fd) != 0);
  // Taken before FindClose, which may set an error of its own.
  const DWORD end = GetLastError();
  FindClose(h);
  if (n < sizeof text) std::snprintf(text + n, sizeof text - n, " (then %u)", static_cast<unsigned>(end));
  g_line(text);
}

// Reads the content and then one byte more, to show what a read at the end of a file answers. For
// "alpha" under Win32 rules: 1 "alpha" size 5, at the end 1 with 0.
void Read(const char* path) {
  HANDLE h = Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  char what[300];
  std::snprintf(what, sizeof what, "read %s", path);
  if (h == INVALID_HANDLE_VALUE) return Say(what, false);
  // Zeroed and filled with at most 63 bytes, so it stays a terminated string; the extra byte goes
  // to buf + got, at most index 63. Only a file shorter than 63 bytes is surely at its end by the
  // second read.
  char buf[64] = {};
  DWORD got = 0, more = 0;
  const BOOL first = ReadFile(h, buf, sizeof buf - 1, &got, nullptr);
  const BOOL atEnd = ReadFile(h, buf + got, 1, &more, nullptr);
  const DWORD size = GetFileSize(h, nullptr);
  CloseHandle(h);
  char text[400];
  std::snprintf(text, sizeof text, "%s: %d \"%s\" size %u, at the end %d with %u", what, first != 0 ? 1 : 0, buf,
                static_cast<unsigned>(size), atEnd != 0 ? 1 : 0, static_cast<unsigned>(more));
  g_line(text);
}

}  // namespace

void RunPlatformProbe(void (*line)(const char* text)) {
  g_line = line;
  Say("folder \\probe", CreateDirectory(Wide("\\probe"), nullptr) != 0);
  Say("folder \\probe again", CreateDirectory(Wide("\\probe"), nullptr) != 0);
  Say("folder \\PROBE (case)", CreateDirectory(Wide("\\PROBE"), nullptr) != 0);
  Say("folder under a missing one", CreateDirectory(Wide("\\probe\\none\\deep"), nullptr) != 0);
  Say("folder \\probe\\Sub", CreateDirectory(Wide("\\probe\\Sub"), nullptr) != 0);
  Make("\\probe\\Alpha.txt", "alpha");
  // Alpha.txt was made just before, so CREATE_NEW fails where names are compared without case.
  TryOpen("new \\probe\\ALPHA.TXT (case)", "\\probe\\ALPHA.TXT", GENERIC_WRITE, 0, CREATE_NEW);
  TryOpen("open a missing file", "\\probe\\missing.txt", GENERIC_READ, 0, OPEN_EXISTING);
  TryOpen("open in a missing folder", "\\nothere\\x.txt", GENERIC_READ, 0, OPEN_EXISTING);
  TryOpen("open a folder for writing", "\\probe\\Sub", GENERIC_WRITE, 0, OPEN_EXISTING);
  Read("\\probe\\alpha.txt");

  // sharing
  HANDLE held = Open("\\probe\\Alpha.txt", GENERIC_READ, 0, OPEN_EXISTING);
  // This handle shares nothing and stays open over the next three steps, which show what it keeps
  // others from doing.
  Say("open without sharing", held != INVALID_HANDLE_VALUE);
  TryOpen("second open for reading", "\\probe\\alpha.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  // Later steps still need alpha.txt; were this delete or the rename to go through, they would
  // report a missing file instead.
  Say("delete while held", DeleteFile(Wide("\\probe\\alpha.txt")) != 0);
  Say("rename while held", MoveFile(Wide("\\probe\\alpha.txt"), Wide("\\probe\\held.txt")) != 0);
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  // This time reading is shared and writing is not, so the second reader and the writer can get
  // different answers.
  HANDLE shared = Open("\\probe\\Alpha.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  TryOpen("second reader beside a sharing reader", "\\probe\\alpha.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  TryOpen("writer beside a sharing reader", "\\probe\\alpha.txt", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
  if (shared != INVALID_HANDLE_VALUE) CloseHandle(shared);

  // read-only
  Make("\\probe\\Fixed.txt", "fixed");
  Say("read-only", SetFileAttributes(Wide("\\probe\\fixed.txt"), FILE_ATTRIBUTE_READONLY) != 0);
  // The steps up to the rename use fixed.txt again, so they say something about the attribute only
  // while this delete and the replacing open are refused.
  Say("delete read-only", DeleteFile(Wide("\\probe\\fixed.txt")) != 0);
  TryOpen("open read-only for writing", "\\probe\\fixed.txt", GENERIC_WRITE, 0, OPEN_EXISTING);
  TryOpen("replace read-only", "\\probe\\fixed.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
  TryOpen("open read-only for reading", "\\probe\\fixed.txt", GENERIC_READ, 0, OPEN_EXISTING);
  Say("rename read-only", MoveFile(Wide("\\probe\\fixed.txt"), Wide("\\probe\\Moved.txt")) != 0);
  Say("copy read-only", CopyFileEx(Wide("\\probe\\moved.txt"), Wide("\\probe\\Copy.txt"), nullptr, nullptr,
                                   nullptr, 0) != 0);
  // Shows whether the copy took the read-only attribute along: if it did, writing over it is
  // refused.
  Say("copy onto a read-only copy", CopyFileEx(Wide("\\probe\\alpha.txt"), Wide("\\probe\\copy.txt"), nullptr,
                                               nullptr, nullptr, 0) != 0);
  Say("attributes of a missing file", SetFileAttributes(Wide("\\probe\\none.txt"), FILE_ATTRIBUTE_NORMAL) != 0);

  // rename, copy, remove
  Make("\\probe\\Beta.txt", "beta");
  Say("rename onto an existing file", MoveFile(Wide("\\probe\\beta.txt"), Wide("\\probe\\ALPHA.txt")) != 0);
  Say("rename a missing file", MoveFile(Wide("\\probe\\gone.txt"), Wide("\\probe\\new.txt")) != 0);
  Say("rename into a missing folder", MoveFile(Wide("\\probe\\beta.txt"), Wide("\\nothere\\beta.txt")) != 0);
  // From here on the folder goes by Sub2, in the searches and in the clean-up too.
  Say("rename a folder", MoveFile(Wide("\\probe\\Sub"), Wide("\\probe\\Sub2")) != 0);
  Say("copy, failing if it exists", CopyFileEx(Wide("\\probe\\alpha.txt"), Wide("\\probe\\BETA.txt"), nullptr,
                                               nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS) != 0);
  // The same copy without the flag; if it replaces the file, the read below shows "alpha" where
  // "beta" was.
  Say("copy over an existing file", CopyFileEx(Wide("\\probe\\alpha.txt"), Wide("\\probe\\beta.txt"), nullptr,
                                               nullptr, nullptr, 0) != 0);
  Say("copy a missing file", CopyFileEx(Wide("\\probe\\gone.txt"), Wide("\\probe\\x.txt"), nullptr, nullptr,
                                        nullptr, 0) != 0);
  Say("copy a folder", CopyFileEx(Wide("\\probe\\Sub2"), Wide("\\probe\\x.txt"), nullptr, nullptr, nullptr, 0) != 0);
  Read("\\probe\\beta.txt");
  Say("remove a folder that is not empty", RemoveDirectory(Wide("\\probe")) != 0);
  Say("remove a file as a folder", RemoveDirectory(Wide("\\probe\\alpha.txt")) != 0);
  Say("remove a missing folder", RemoveDirectory(Wide("\\probe\\none")) != 0);
  Say("delete a folder as a file", DeleteFile(Wide("\\probe\\Sub2")) != 0);
  Say("delete a missing file", DeleteFile(Wide("\\probe\\none.txt")) != 0);
  Say("delete in a missing folder", DeleteFile(Wide("\\nothere\\none.txt")) != 0);

  // searches
  List("\\probe\\*");
  List("\\probe\\*.*");
  // One '?' stands for one character, so Beta.txt fits and Alpha.txt does not.
  List("\\probe\\?eta.txt");
  List("\\probe\\*.none");
  List("\\nothere\\*");
  List("\\probe\\Sub2\\*");
  // No wildcard and another case: the search is for the folder itself, not for what it holds.
  List("\\probe\\sub2");
  List("\\*");
  // Wine keeps a name's case through a rename that changes nothing else (README).
  Make("\\probe\\Gamma.txt", "gamma");
  Say("rename to another case", MoveFile(Wide("\\probe\\gamma.txt"), Wide("\\probe\\GAMMA.txt")) != 0);
  List("\\probe\\g*");

  DeleteFile(Wide("\\probe\\gamma.txt"));  // its case is Wine's own from here on

  // names: what FAT refuses, the dots and spaces Win32 drops from a name's end, case beyond ASCII
  // Wine takes ':' (README): what it made goes again, unseen.
  Make("\\probe\\a:b.txt", "x");
  Make("\\probe\\a<b.txt", "x");
  Make("\\probe\\a>b.txt", "x");
  Make("\\probe\\a\"b.txt", "x");
  Make("\\probe\\a|b.txt", "x");
  Make("\\probe\\a*b.txt", "x");
  Make("\\probe\\a?b.txt", "x");
  // The literal is split because a hex escape takes all hex digits that follow: "\x01b" would be
  // one character, 0x1B. TryOpen carries a readable label, where Make would print the raw control
  // character.
  TryOpen("make \\probe\\a(0x01)b.txt", "\\probe\\a\x01" "b.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
  TryOpen("make \\probe\\a(0x1F)b.txt", "\\probe\\a\x1F" "b.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
  Say("folder \\probe\\d|x", CreateDirectory(Wide("\\probe\\d|x"), nullptr) != 0);
  Say("rename to \\probe\\a?b", MoveFile(Wide("\\probe\\beta.txt"), Wide("\\probe\\a?b")) != 0);
  Say("copy to \\probe\\a:b", CopyFileEx(Wide("\\probe\\beta.txt"), Wide("\\probe\\a:b"), nullptr, nullptr,
                                      nullptr, 0) != 0);
  DeleteFile(Wide("\\probe\\a:b.txt"));
  DeleteFile(Wide("\\probe\\a:b"));
  Make("\\probe\\Dot.", "dot");
  Make("\\probe\\Space ", "space");
  Make("\\probe\\Both. .", "both");
  Say("folder \\probe\\Dir.", CreateDirectory(Wide("\\probe\\Dir."), nullptr) != 0);
  // Made as "Dot.", "Space " and "Both. .", read back under other endings and another case: a read
  // succeeds only where both names come down to the same one.
  Read("\\probe\\dot");
  Read("\\probe\\dot...");
  Read("\\probe\\space  ");
  Read("\\probe\\both");
  Say("copy to \\probe\\Dir\\Copy.", CopyFileEx(Wide("\\probe\\dot"), Wide("\\probe\\Dir\\Copy."), nullptr,
                                               nullptr, nullptr, 0) != 0);
  // Takes the file out of \probe, which is why the clean-up names dir\moved and no "space".
  Say("rename to \\probe\\Dir\\Moved ", MoveFile(Wide("\\probe\\space"), Wide("\\probe\\Dir\\Moved ")) != 0);
  TryOpen("make \\probe\\ . (dots and spaces only)", "\\probe\\ . ", GENERIC_WRITE, 0, CREATE_ALWAYS);
  // Five spellings of the folder part with the same file behind it, to show which dots and spaces
  // are dropped in the middle of a path.
  Read("\\probe\\dir.\\copy");
  Read("\\probe\\dir \\copy");
  Read("\\probe\\dir..\\copy");
  Read("\\probe\\dir. \\copy");
  Read("\\probe\\dir .\\copy");
  Say("folder \\probe\\Dir2 \\", CreateDirectory(Wide("\\probe\\Dir2 \\"), nullptr) != 0);
  // If the space was dropped when the folder was made, this removes it and the next step finds
  // nothing; if the space was kept, it is the other way round.
  Say("remove \\probe\\dir2", RemoveDirectory(Wide("\\probe\\dir2")) != 0);
  Say("remove \\probe\\dir2 \\", RemoveDirectory(Wide("\\probe\\dir2 \\")) != 0);
  List("\\probe\\b*");
  List("\\probe\\d*");
  List("\\probe\\s*");
  List("\\probe\\dir\\*");
  // Each pair below makes a file under one letter and reads it under its other case, so a read
  // that fails shows a letter the system does not fold.
  Make("\\probe\\\xC3\x84pfel.txt", "apfel");                   // U+00C4
  Read("\\probe\\\xC3\xA4PFEL.TXT");                               // U+00E4
  Make("\\probe\\\xD0\x96.txt", "zhe");                          // U+0416
  Read("\\probe\\\xD0\xB6.txt");                                   // U+0436
  // Outside the 16-bit range: a table that folds single units sees only surrogates here.
  Make("\\probe\\\xF0\x90\x90\x80.txt", "deseret");              // U+10400
  Read("\\probe\\\xF0\x90\x90\xA8.txt");                         // U+10428
  // U+017F has S as its capital, and U+212A below has k as its small letter, so these two pairs
  // tell folding to capitals from folding to small letters.
  Make("\\probe\\long\xC5\xBF.txt", "long s");                   // U+017F
  Read("\\probe\\LONGS.txt");
  Make("\\probe\\\xE2\x84\xAA.txt", "kelvin");                    // U+212A
  Read("\\probe\\k.txt");
  Make("\\probe\\\xEF\xBD\x81.txt", "fullwidth");                 // U+FF41
  Read("\\probe\\\xEF\xBC\xA1.txt");                              // U+FF21
  List("\\probe\\*.txt");

  // clean up, so a second run starts the same
  SetFileAttributes(Wide("\\probe\\moved.txt"), FILE_ATTRIBUTE_NORMAL);
  // Read-only files refuse deletion, so the attribute goes first.
  SetFileAttributes(Wide("\\probe\\copy.txt"), FILE_ATTRIBUTE_NORMAL);
  // Results are ignored, since which of these exist depends on the answers above; both letters of
  // a pair are listed where each may have become a file of its own.
  for (const char* f : {"alpha.txt", "beta.txt", "moved.txt", "copy.txt", "gamma.txt", "dot", "both", "dir\\copy",
                        "dir\\moved", "\xC3\x84pfel.txt", "\xD0\x96.txt", "\xF0\x90\x90\x80.txt",
                        "\xF0\x90\x90\xA8.txt", "long\xC5\xBF.txt", "\xE2\x84\xAA.txt", "k.txt",
                        "\xEF\xBD\x81.txt", "\xEF\xBC\xA1.txt"}) {
    char path[100];
    std::snprintf(path, sizeof path, "\\probe\\%s", f);
    DeleteFile(Wide(path));
  }
  // The folders come after their files, and \probe last, because RemoveDirectory takes only an
  // empty folder.
  Say("remove \\probe\\Sub2", RemoveDirectory(Wide("\\probe\\sub2")) != 0);
  Say("remove \\probe\\Dir", RemoveDirectory(Wide("\\probe\\dir")) != 0);
  Say("remove \\probe", RemoveDirectory(Wide("\\probe")) != 0);
}
