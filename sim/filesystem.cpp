// The device's file system, rooted in a host folder: case-blind names, "\" paths from the root,
// attributes and sharing kept by the simulator, nothing reachable outside the root. Every host
// call goes through HostFiles, so the same logic runs on the host or on a tree in memory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "sim/host_files.h"
#include "sim/internal.h"
#include "sim/names.h"

namespace sim {

namespace {

// ENOENT becomes "path not found" even for a file, because the callers here answer "file not
// found" themselves from Resolved::exists before they reach the host.
DWORD FromErrno(int e, DWORD fallback) {
  switch (e) {
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: case EISDIR: return ERROR_ACCESS_DENIED;
    case ELOOP: return ERROR_ACCESS_DENIED;  // a link, which the device has no way to follow
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC: return kErrorDiskFull;
    default: return fallback;
  }
}

// The error of a failed host call: the host's own failure cuts the power there (the call then
// fails as every call after a cut does), any other is the device's answer.
template <class Describe>
DWORD HostError(Device::Impl& I, int e, DWORD fallback, Describe&& describe) {
  if (I.HostFailed(e, describe)) return ERROR_NOT_READY;
  return FromErrno(e, fallback);
}

// A character no name holds (NUL too); "*" and "?" only in a search's pattern.
bool BadChar(char16_t c, bool pattern) {
  if (pattern && (c == u'*' || c == u'?')) return false;
  return c == 0 || FatRefusesChar(c);
}

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

std::u16string_view View(LPCWSTR s) { return s == nullptr ? std::u16string_view() : std::u16string_view(s); }

// The parts of a device path, as views into it.
struct Parts {
  // A view, so the string given to SplitPath must outlive the Parts and what is read from it.
  std::u16string_view path;
  struct Span {
    uint16_t at, len;
  } v[MAX_PATH / 2 + 1];  // a part and a separator at least; not cleared, only the first n count
  size_t n = 0;
  std::u16string_view operator[](size_t i) const { return path.substr(v[i].at, v[i].len); }
  // Needs n > 0; Resolve handles the root, which has no parts, before it calls this.
  std::u16string_view back() const { return (*this)[n - 1]; }
};

// The units of a path's part that name an entry, as Win32 takes a path before the file system
// sees it: the last part drops every dot and space that ends it ("a.txt. " is "a.txt"; a part
// of nothing else is no part), a part before a separator drops one final dot ("dir.\x" is
// "dir\x", "dir \x" keeps its space).
size_t KeptLength(std::u16string_view part, bool separator_follows) {
  size_t n = part.size();
  if (part == u"." || part == u"..") return n;
  // One dot goes and no more: "dir.." before a separator becomes "dir.", while a part made of dots
  // alone, such as "...", stays whole. This line reads part[n - 1], so the part must not be empty;
  // SplitPath stops before it would pass one.
  if (separator_follows) return part[n - 1] == u'.' && part.find_first_not_of(u'.') != part.npos ? n - 1 : n;
  while (n > 0 && (part[n - 1] == u'.' || part[n - 1] == u' ')) --n;
  return n;
}

// Splits a device path into its parts, folding "." and ".." without leaving the root.
DWORD SplitPath(std::u16string_view path, bool pattern_last, Parts* parts, bool* trailing) {
  // The limit also bounds the number of parts, which is what keeps the fixed array in Parts from
  // overflowing.
  if (path.size() > MAX_PATH - 1) return ERROR_FILENAME_EXCED_RANGE;
  *trailing = !path.empty() && IsSep(path.back());
  parts->path = path;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSep(path[i])) ++i;
    size_t j = i;
    while (j < path.size() && !IsSep(path[j])) ++j;
    if (j == i) break;
    std::u16string_view part = path.substr(i, j - i);
    // Separators after it do not stop a part from being the last: in "a\b\\" the last part is "b".
    const bool last = j >= path.size() || path.find_first_not_of(u"\\/", j) == std::u16string_view::npos;
    const size_t at = i;
    i = j;
    if (part.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
    for (const char16_t c : part)
      if (BadChar(c, pattern_last && last)) return ERROR_INVALID_NAME;
    // A search's pattern keeps its closing dots and spaces, since they take part in the match.
    if (!(pattern_last && last)) part = part.substr(0, KeptLength(part, j < path.size()));
    // A part that trims to nothing is skipped just as "." is, so "a\..." names "a".
    if (part.empty() || part == u".") continue;
    // Folded on the text alone, without asking whether the folder left behind exists: "a\..\b" is
    // "b" even when there is no "a".
    if (part == u"..") {
      if (parts->n == 0) return ERROR_PATH_NOT_FOUND;  // above the root
      --parts->n;
      continue;
    }
    // The offset points into the full path and the length is the trimmed one, so "a.txt. " is
    // stored as its first five units.
    parts->v[parts->n++] = {uint16_t(at), uint16_t(part.size())};
  }
  return 0;
}

// The test for a closing slash matters when the root is "/" itself, where adding another would
// give "//name".
void AppendPart(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

// The part AppendPart put after `base`.
std::string_view PartAfter(const std::string& path, size_t base) {
  // `base` is the length of the path before the append. With "/srv" (4) and "/srv/x" the part
  // starts at 5; with "/" (1) and "/x" no slash was added and it starts at 1.
  return std::string_view(path).substr(path[base] == '/' ? base + 1 : base);
}

// Finds `name` in the host folder `path` without regard to case and appends "/" and the host
// name to `path`, with the entry's lstat in *st. On a miss `path` is left as it was.
bool FindEntry(HostFiles& host, std::string& path, std::string_view name, bool at_root, struct stat* st) {
  // Remembered so that each miss can cut `path` back to the folder.
  const size_t base = path.size();
  // The exact name wins anyway: one lstat spares the scan of the folder in the common case.
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
      !(at_root && name == kAttributeFile)) {
    AppendPart(path, name);
    if (host.Lstat(path.c_str(), st) == 0) return true;
    // The scan below opens `path` as the folder, so the tried name has to come off first.
    path.resize(base);
  }
  std::string best;
  const int fd = host.Open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  host.ForEachName(fd, [&](const char* entry, unsigned char) {
    const std::string_view n(entry);
    // Skipped in the root under its exact name, so a device path does not resolve to it.
    if (at_root && n == kAttributeFile) return true;
    // An exact name ends the scan at once, even when a name that differs in case was found before
    // it.
    if (n == name) {
      best = n;
      return false;
    }
    // Several host names may differ in case alone. The smallest in byte order wins, so the choice
    // does not hang on the order in which the host lists them: asked for "a.txt", with "a.TXT" and
    // "A.txt" present, it takes "A.txt".
    if (SameName(n, name) && (best.empty() || n < best)) best = n;
    return true;
  });
  host.Close(fd);
  if (best.empty()) return false;
  AppendPart(path, best);
  if (host.Lstat(path.c_str(), st) == 0) return true;
  path.resize(base);  // gone since the scan
  return false;
}

// Builds the keys of the attribute map: no slash in front, one between parts. "" and "a" give "a",
// then "b" gives "a/b".
void AppendRel(std::string& rel, std::string_view part) {
  if (!rel.empty()) rel += '/';
  rel += part;
}

std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  AppendRel(out, b);
  return out;
}

char16_t FoldW(char16_t c) { return char16_t(FoldCase(c)); }

// Looks at the name as given, because FindEntry hides the file and so reports it missing. The same
// name in a folder below the root is an ordinary file.
bool IsAttributeFile(const Resolved& r) { return r.parent_rel_len == 0 && SameName(r.given, kAttributeFile); }

// "*" and "?" over whole names, iterative with one backtrack point; `p` is folded, `s` is
// folded as it is read.
bool Glob(std::u16string_view p, std::u16string_view s) {
  // `star` is the place of the latest "*" in the pattern and `mark` the place in the name up to
  // which it has taken units.
  size_t pi = 0, si = 0, star = std::u16string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == u'?' || p[pi] == FoldW(s[si]))) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == u'*') {
      star = pi++;
      mark = si;
    } else if (star != std::u16string_view::npos) {
      // On a mismatch the latest "*" takes one unit more and matching restarts behind it. For
      // "a*c" and "abcc" it takes "b", matches the first "c", finds a "c" left over, takes "bc"
      // and then matches to the end.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  // The name is used up; what is left of the pattern may be nothing but stars, which match no
  // units.
  return pi == p.size();
}

// Names match as on the device: without regard to case, and "x.*" also takes "x" (so "*.*"
// takes every name). `folded` is the pattern folded.
bool Match(std::u16string_view folded, std::u16string_view name) {
  if (Glob(folded, name)) return true;
  // For "*.*" and "readme" the ".*" is cut off and "*" matches. A name that has a dot gets no
  // second try, so "x.*" does not take "ax.b".
  if (folded.size() >= 2 && folded.substr(folded.size() - 2) == u".*" && name.find(u'.') == std::u16string_view::npos)
    return Glob(folded.substr(0, folded.size() - 2), name);
  return false;
}

// The sorted order of a search: names without regard to case, then as written.
bool NameLess(std::u16string_view a, std::u16string_view b) {
  // Two host names that differ in case alone tie in the loop and are settled by their raw units,
  // "A" before "a". Distinct names thus never compare as equal, and the sorted order is fully
  // determined.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (FoldW(a[i]) != FoldW(b[i])) return FoldW(a[i]) < FoldW(b[i]);
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

FILETIME ToFileTime(const timespec& t) {
  // A FILETIME counts units of 100 ns from the year 1601, a timespec seconds and nanoseconds from
  // 1970, hence the shift in seconds before the scaling and the division of the nanoseconds by
  // 100.
  const uint64_t v = (uint64_t(t.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(t.tv_nsec) / 100;
  return FILETIME{DWORD(v), DWORD(v >> 32)};
}

void SetName(WIN32_FIND_DATA* fd, std::u16string_view name) {
  // A longer name is cut to leave room for the closing zero, so cFileName is terminated in each
  // case.
  const size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
  std::copy_n(name.begin(), n, fd->cFileName);
  fd->cFileName[n] = 0;
}

// `name` in the open folder `dir`; a link is listed as a file of no bytes, which cannot be
// opened.
FoundEntry Entry(const Device::Impl& I, int dir, const char* name, const std::string& rel) {
  FoundEntry e;
  struct stat st {};
  // Looked up relative to the open folder, and the link itself rather than its target. If the
  // entry is gone by now it is still listed, with no size, no times and no directory bit.
  const bool ok = I.files->FstatAt(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  const bool is_dir = ok && S_ISDIR(st.st_mode);
  e.attributes = I.Attributes(rel, is_dir);
  if (ok) {
    // The host's time of status change stands as the creation time, so it moves when the host
    // changes the file's metadata.
    e.created = ToFileTime(st.st_ctim);
    e.accessed = ToFileTime(st.st_atim);
    e.written = ToFileTime(st.st_mtim);
    // Folders and links keep a size of 0; what the host reports for them says nothing about
    // contents.
    if (S_ISREG(st.st_mode)) e.size = uint64_t(st.st_size);
  }
  return e;
}

}  // namespace

// `names` must be the string the entry was added with, since the entry holds a place in it and not
// the name itself. The structure is cleared first, so fields not set here read as zero.
void FoundEntry::To(WIN32_FIND_DATA* fd, std::u16string_view names) const {
  *fd = WIN32_FIND_DATA{};
  fd->dwFileAttributes = attributes;
  fd->ftCreationTime = created;
  fd->ftLastAccessTime = accessed;
  fd->ftLastWriteTime = written;
  fd->nFileSizeHigh = DWORD(size >> 32);
  fd->nFileSizeLow = DWORD(size);
  SetName(fd, Name(names));
}

namespace {

uint64_t HostSize(HostFiles& host, int fd) {
  struct stat st {};
  // A failed fstat counts as an empty file; callers cannot tell the two apart.
  return host.Fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Opens a host file for a device handle; 0 or the error.
DWORD OpenHostFile(Device::Impl& I, const Resolved& r, std::u16string_view shown, DWORD access,
                   DWORD share, DWORD disposition, DWORD flags, HANDLE* out) {
  // Each test has its own error and the first that applies is returned, so their order decides
  // what a caller sees when several apply. The host is not touched until they have passed.
  if (r.error != 0) return r.error;
  // A name with a closing separator asks for a folder. "a.txt\" fails on the path when the file
  // exists and as a bad name when it does not.
  if (r.trailing_separator && !r.is_root && !r.is_dir) return r.exists ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME;
  if (r.is_root || (r.exists && r.is_dir)) return ERROR_ACCESS_DENIED;
  // FindEntry hides this file, so it looks like a free name; without the test the call would go on
  // to create it.
  if (!r.exists && IsAttributeFile(r)) return ERROR_ACCESS_DENIED;
  if (r.exists && r.is_link) return ERROR_ACCESS_DENIED;  // neither read nor written through
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return ERROR_INVALID_PARAMETER;
  if (disposition == TRUNCATE_EXISTING && (access & GENERIC_WRITE) == 0) return ERROR_INVALID_PARAMETER;
  if (r.exists && disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
  if (!r.exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) return ERROR_FILE_NOT_FOUND;
  // OPEN_ALWAYS is absent on purpose of meaning: it opens an existing file with its contents kept.
  const bool truncate = r.exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
  // Truncating counts as a change whatever access was asked for, so CREATE_ALWAYS on a read-only
  // file fails even with GENERIC_READ.
  if (r.exists && (I.Attributes(r.rel, false) & FILE_ATTRIBUTE_READONLY) != 0 &&
      ((access & GENERIC_WRITE) != 0 || truncate))
    return ERROR_ACCESS_DENIED;
  // Must come before the host's open, because O_TRUNC would already have emptied a file that
  // another handle holds.
  if (r.exists && I.ShareConflict(r.host, access, share)) return ERROR_SHARING_VIOLATION;

  // Opened for both directions whatever `access` says; TransferTarget enforces the access at each
  // transfer. O_NOFOLLOW and O_EXCL make the open fail if a link or a new file has taken the name
  // since Resolve looked.
  int oflags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (!r.exists) oflags |= O_CREAT | O_EXCL;
  if (truncate) oflags |= O_TRUNC;
  int fd = I.files->Open(r.host.c_str(), oflags, 0644);
  // Only reading: a file the host lets be read, or a host that is read-only, serves.
  if (fd < 0 && (errno == EACCES || errno == EROFS) && (access & GENERIC_WRITE) == 0 && !truncate && r.exists)
    fd = I.files->Open(r.host.c_str(), O_RDONLY | O_CLOEXEC, 0644);
  if (fd < 0) return HostError(I, errno, ERROR_GEN_FAILURE, [&] { return "CreateFile " + ToUtf8(std::u16string(shown)); });

  // Attributes come from `flags` when the file is new or made anew. OPEN_ALWAYS on an existing
  // file, OPEN_EXISTING and TRUNCATE_EXISTING leave the stored ones alone.
  if (!r.exists || disposition == CREATE_ALWAYS) I.SetStored(r.rel, flags & kStoredAttributes);
  // SetStored returns nothing, so a failed save shows in power_cut. No object owns the descriptor
  // yet, so it is closed by hand.
  if (I.power_cut) {  // the attributes could not be stored
    I.files->Close(fd);
    return ERROR_NOT_READY;
  }
  auto o = I.NewObject(ObjKind::File);
  o->name = "file ";
  AppendUtf8(o->name, shown);
  o->files = I.files.get();
  o->fd = fd;
  // The host path carries the names as the host spells them, so "A.TXT" and "a.txt" lead to one
  // key and ShareConflict sees both handles.
  o->share_key = r.host;
  o->rel = r.rel;
  o->access = access;
  o->share = share;
  *out = I.Add(std::move(o));
  return 0;
}

// One chunk of a file copy at `offset`: in the kernel where the host allows it (as fast as the
// host's own cp), else through `buf`. 0 or the error the copy fails with, the failing host
// call's errno in *hostErrno (0 when the source only ended early), the bytes of it that reached
// the target in *written.
DWORD CopyChunk(HostFiles& host, int in, int out, uint64_t offset, size_t want, std::vector<uint8_t>& buf,
                bool* kernelCopy, int* hostErrno, size_t* written) {
  *hostErrno = 0;
  // Counts the bytes finished by either loop. If the kernel moves 1000 of 4096 bytes and then
  // declines, the second loop carries on at offset + 1000.
  size_t done = 0;
  *written = 0;
  while (*kernelCopy && done < want) {
    // With explicit offsets the call leaves the descriptors' own positions alone; source and
    // target use the same one.
    off_t from = off_t(offset + done), to = from;
    const ssize_t n = host.CopyFileRange(in, &from, out, &to, want - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // These errors mean that this way of copying is not available here, not that the copy failed.
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      *kernelCopy = false;  // not between these files: copy through the buffer from here on
      break;
    }
    if (n < 0) {
      *hostErrno = errno;
      return errno == ENOSPC ? kErrorDiskFull : ERROR_WRITE_FAULT;
    }
    // The caller asked for bytes that were there when it took the size, so an early end is a read
    // error. *hostErrno stays 0, as no host call failed.
    if (n == 0) return ERROR_READ_FAULT;  // the source ended early
    done += size_t(n);
    *written = done;
  }
  while (done < want) {
    // `buf` must hold at least one byte, or a piece of 0 would keep this loop from advancing.
    const size_t piece = std::min(buf.size(), want - done);
    size_t got = 0;
    // Short reads are gathered until the piece is full, so nothing of a piece is written when
    // reading it fails.
    while (got < piece) {
      const ssize_t n = host.Pread(in, buf.data() + got, piece - got, off_t(offset + done + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) *hostErrno = errno;
        return ERROR_READ_FAULT;
      }
      got += size_t(n);
    }
    size_t put = 0;
    while (put < got) {
      const ssize_t n = host.Pwrite(out, buf.data() + put, got - put, off_t(offset + done + put));
      if (n < 0 && errno == EINTR) continue;
      // A write that takes nothing without an error is treated as a full disk, which also keeps
      // the loop from spinning.
      if (n <= 0) {
        *hostErrno = n < 0 ? errno : ENOSPC;
        return *hostErrno == ENOSPC ? kErrorDiskFull : ERROR_WRITE_FAULT;
      }
      // Counted after each write, not each piece, so a failure partway still tells how far the
      // target got.
      put += size_t(n);
      *written = done + put;
    }
    done += got;
  }
  return 0;
}

}  // namespace

// ---- Impl helpers --------------------------------------------------------------------------

void Device::Impl::Resolve(std::u16string_view path, bool pattern, Resolved& r) const {
  // Callers reuse one Resolved from call to call. Clearing keeps the strings' room, and each field
  // has to be reset or an early return would leave values from the previous path.
  r.host.clear();
  r.parent_len = 0;
  r.rel.clear();
  r.parent_rel_len = 0;
  r.given.clear();
  r.last.clear();
  r.exists = r.is_dir = r.is_root = r.is_link = r.trailing_separator = false;
  Parts parts;
  r.error = SplitPath(path, pattern, &parts, &r.trailing_separator);
  if (r.error != 0) return;
  r.host.reserve(root_text.size() + 3 * path.size() + 2);  // a unit takes at most 3 bytes
  r.host = root_text;
  // Reached by "\", by an empty path and by one that folds away, such as "a\..".
  if (parts.n == 0) {
    r.is_root = r.exists = r.is_dir = true;
    r.parent_len = r.host.size();
    return;
  }
  r.rel.reserve(3 * path.size() + 1);
  thread_local std::string name;  // a part at a time, its room kept from call to call
  struct stat st {};
  // Walks the parts before the last one; each has to be an existing folder.
  for (size_t i = 0; i + 1 < parts.n; ++i) {
    name.clear();
    AppendUtf8(name, parts[i]);
    const size_t base = r.host.size();
    if (!FindEntry(*files, r.host, name, i == 0, &st)) {
      r.error = ERROR_PATH_NOT_FOUND;
      return;
    }
    if (!S_ISDIR(st.st_mode)) {  // a link too: the device has no way through one
      r.error = ERROR_PATH_NOT_FOUND;
      return;
    }
    // The key takes the host's spelling of the name, not the caller's, so every spelling of a path
    // finds the same stored attributes.
    AppendRel(r.rel, PartAfter(r.host, base));
  }
  // The cut points: up to here `host` is the folder's path and `rel` its key. The last name is
  // added behind them.
  r.parent_len = r.host.size();
  r.parent_rel_len = r.rel.size();
  AppendUtf8(r.given, parts.back());
  // Whether anything matches is for the search to find out, so `exists` stays false without an
  // error.
  if (pattern) {  // the host path stays the folder's
    r.last = parts.back();
    return;
  }
  // A missing last part is no error. `host` and `rel` then say where the entry would be, in the
  // caller's spelling, and the calls that create one use them as they are.
  if (!FindEntry(*files, r.host, r.given, r.parent_rel_len == 0, &st)) {
    AppendPart(r.host, r.given);
    AppendRel(r.rel, r.given);
    return;
  }
  AppendRel(r.rel, PartAfter(r.host, r.parent_len));
  r.is_link = S_ISLNK(st.st_mode);  // there, as a file that cannot be opened
  r.exists = true;
  r.is_dir = S_ISDIR(st.st_mode);
}

// ERROR-free for entries without a key: they get the directory bit or FILE_ATTRIBUTE_NORMAL.
// NORMAL stands alone, when no other bit is set.
DWORD Device::Impl::Attributes(const std::string& rel, bool is_dir) const {
  DWORD a = is_dir ? FILE_ATTRIBUTE_DIRECTORY : 0;
  auto it = attrs.find(rel);
  if (it != attrs.end()) a |= it->second;
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

void Device::Impl::SetStored(const std::string& rel, DWORD bits) {
  // Bits that are not kept, the directory bit for one when a caller passes it along, must not
  // reach the map unless they belong to kStoredAttributes.
  bits &= kStoredAttributes;
  auto it = attrs.find(rel);
  // No bits means no key, so the map holds non-zero values. An unchanged value returns before
  // SaveAttrs, which spares a host write that could itself fail.
  if (bits == 0) {
    if (it == attrs.end()) return;
    attrs.erase(it);
  } else {
    if (it != attrs.end() && it->second == bits) return;
    attrs[rel] = bits;
  }
  SaveAttrs();
}

void Device::Impl::ForgetAttrs(const std::string& rel) {
  if (attrs.empty()) return;
  // The entry, then the keys below it: "rel/..." lie together in the map.
  bool changed = attrs.erase(rel) != 0;
  thread_local std::string below;
  // The closing slash keeps neighbours out: for "a" the keys "a/x" and "a/y/z" go, "ab" stays.
  below.assign(rel).append(1, '/');
  auto it = attrs.lower_bound(below);
  while (it != attrs.end() && it->first.compare(0, below.size(), below) == 0) {
    it = attrs.erase(it);
    changed = true;
  }
  // One save for the whole subtree, and none when there was nothing to forget.
  if (changed) SaveAttrs();
}

// Moves the key of an entry and those below it. The new keys are gathered apart and put in after
// the walk, because inserting them at once could place them in the range being walked.
void Device::Impl::MoveAttrs(const std::string& from, const std::string& to) {
  std::map<std::string, DWORD> moved;
  if (auto it = attrs.find(from); it != attrs.end()) {
    moved[to] = it->second;
    attrs.erase(it);
  }
  const std::string below = from + "/";
  auto it = attrs.lower_bound(below);
  while (it != attrs.end() && it->first.compare(0, below.size(), below) == 0) {
    // Swaps the front of the key: from "a" to "b", "a/x" becomes "b" + "/x".
    moved[to + it->first.substr(from.size())] = it->second;
    it = attrs.erase(it);
  }
  if (moved.empty()) return;
  for (auto& [k, v] : moved) attrs[k] = v;
  SaveAttrs();
}

namespace {

// The attribute file: a line "%08X path" an entry, its path from the root with host names.
void ParseAttrs(const std::string& text, std::map<std::string, DWORD>& attrs) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // Eight digits, a space and at least one character of path make ten; a line of another shape
    // is skipped. "00000001 a/b" yields the bits 1 for the key "a/b".
    if (line.size() < 10 || line[8] != ' ') continue;
    const DWORD bits = DWORD(std::strtoul(line.substr(0, 8).c_str(), nullptr, 16)) & kStoredAttributes;
    // Text that is not hexadecimal converts to 0 and is dropped here, along with values that hold
    // no stored bit.
    if (bits != 0) attrs[line.substr(9)] = bits;
  }
}

// The map is ordered, so equal attributes give equal text. ParseAttrs must be able to read what
// this writes: the path starts at column 9 and runs to the newline.
void FormatAttrs(const std::map<std::string, DWORD>& attrs, std::string& text) {
  text.clear();
  for (const auto& [k, v] : attrs) {
    char b[9];  // "%08X ", without a formatter's cost at every change
    // Takes four bits at a time from the top: the shift is 28 for the first digit and 0 for the
    // eighth.
    for (int i = 0; i < 8; ++i) b[i] = "0123456789ABCDEF"[(v >> (28 - 4 * i)) & 0xF];
    b[8] = ' ';
    text.append(b, sizeof b).append(k).append(1, '\n');
  }
}

}  // namespace

void Device::Impl::LoadAttrs() {
  // Resolve builds each host path on root_text, so this has to run after `root` and `files` are
  // set and before the first path is resolved.
  root_text = root.string();
  attrs.clear();
  std::string file = root_text, text;
  AppendPart(file, kAttributeFile);
  (void)files->ReadWhole(file.c_str(), &text);  // none: nothing stored
  ParseAttrs(text, attrs);
}

// Rewrites the whole file from the map, or deletes it when the map is empty. It returns nothing: a
// failure goes to HostFailed, and callers look at power_cut afterwards.
void Device::Impl::SaveAttrs() {
  thread_local std::string file;
  file = root_text;
  AppendPart(file, kAttributeFile);
  if (attrs.empty()) {
    if (files->Unlink(file.c_str()) != 0) (void)HostFailed(errno, [] { return "DeleteFile (stored attributes)"; });
    return;
  }
  thread_local std::string text;  // written at every change: its room is kept
  FormatAttrs(attrs, text);
  if (!files->WriteWhole(file.c_str(), text.data(), text.size()))
    (void)HostFailed(errno, [] { return "WriteFile (stored attributes)"; });
}

bool MarkReadOnly(const fs::path& fs_root, const std::vector<std::string>& folders,
                  const std::vector<std::string>& read_only, std::string* error) {
  // Works on the folder with host files of its own, without a Device; a device already running on
  // the folder keeps the map it loaded. The text goes to a second file that is renamed over the
  // first, so a failed write leaves the old one intact.
  const fs::path file = fs_root / kAttributeFile, fresh = fs_root / (std::string(kAttributeFile) + ".new");
  std::unique_ptr<HostFiles> host = MakeRealHostFiles();
  std::string text;
  // A missing attribute file is the normal start and counts as empty; another failure stops here
  // rather than replacing what could not be read.
  if (!host->ReadWhole(file.c_str(), &text) && errno != ENOENT) {
    *error = "cannot read " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  std::map<std::string, DWORD> attrs;
  ParseAttrs(text, attrs);
  for (const std::string& folder : folders) {
    // Drops what is stored for the folder and below it; the slash keeps "ab" when the folder is
    // "a".
    const std::string below = folder + "/";
    for (auto it = attrs.begin(); it != attrs.end();)
      it = it->first == folder || it->first.rfind(below, 0) == 0 ? attrs.erase(it) : std::next(it);
  }
  // Runs after the folders are cleared, so an entry in both lists ends up read-only. Outside those
  // folders the other stored bits of a key are kept. The keys must be spelled as the host spells
  // the names.
  for (const std::string& rel : read_only) attrs[rel] |= FILE_ATTRIBUTE_READONLY;
  if (attrs.empty()) {
    // With nothing to store the file should be absent, so finding it absent already is a success.
    if (host->Unlink(file.c_str()) == 0 || errno == ENOENT) return true;
    *error = "cannot remove " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  FormatAttrs(attrs, text);
  if (!host->WriteWhole(fresh.c_str(), text.data(), text.size()) || host->Rename(fresh.c_str(), file.c_str()) != 0) {
    *error = "cannot write " + file.string() + ": " + std::strerror(errno);
    // The message is built first, as this call may overwrite errno.
    host->Unlink(fresh.c_str());
    return false;
  }
  return true;
}

// Sharing must agree both ways: each open handle has to allow the new access, and the new call has
// to allow the access each handle already has. One open for reading that shares only reading
// blocks a writer, and a call that shares nothing fails against an open reader.
bool Device::Impl::ShareConflict(const std::string& key, DWORD access, DWORD share) const {
  for (const auto& [h, o] : handles) {
    if (o->kind != ObjKind::File || o->share_key != key) continue;
    // A handle that shares nothing blocks even an open that asks for no access.
    if (o->share == 0) return true;
    if ((access & GENERIC_READ) && !(o->share & FILE_SHARE_READ)) return true;
    if ((access & GENERIC_WRITE) && !(o->share & FILE_SHARE_WRITE)) return true;
    if ((o->access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return true;
    if ((o->access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return true;
  }
  return false;
}

// Searches and drivers do not count, just file handles with exactly this host path.
bool Device::Impl::IsOpen(const std::string& key) const {
  for (const auto& [h, o] : handles)
    if (o->kind == ObjKind::File && o->share_key == key) return true;
  return false;
}

bool Device::Impl::AnyOpenBelow(const std::string& key) const {
  // With the slash, "dir" does not match a file open in "dir2".
  const std::string prefix = key + "/";
  for (const auto& [h, o] : handles)
    if (o->kind == ObjKind::File && o->share_key.rfind(prefix, 0) == 0) return true;
  return false;
}

// Says where a device path lies on the host, whether or not it exists. An empty result means that
// the path is malformed, climbs above the root, meets a link or names the attribute file.
std::filesystem::path HostPath(const Device& d, const std::u16string& device_path) {
  Parts parts;
  bool trailing = false;
  if (SplitPath(device_path, false, &parts, &trailing) != 0) return {};
  const fs::path& root = d.fs_root();
  HostFiles& host = *d.impl().files;
  std::string cur = root.string();
  bool walking = true;  // still inside what exists
  std::string given;
  struct stat st {};
  for (size_t i = 0; i < parts.n; ++i) {
    given.clear();
    AppendUtf8(given, parts[i]);
    // After the first miss nothing below can exist, so the remaining parts are appended as given,
    // without asking the host.
    if (walking && FindEntry(host, cur, given, i == 0, &st)) {
      if (S_ISLNK(st.st_mode)) return {};  // no device path leads through or to a link
      continue;
    }
    walking = false;
    // FindEntry hides this file, so it arrives here as a miss.
    if (i == 0 && SameName(given, kAttributeFile)) return {};
    AppendPart(cur, given);
  }
  return cur;
}

// ---- the host folder behind the device ---------------------------------------------------

void Device::Impl::OpenFiles(const fs::path& r) {
  std::error_code ec;
  if (config.files_in_memory) {  // the path is only a name: nothing of the host is touched
    root = fs::absolute(r, ec).lexically_normal();
    // "/a/b/" normalizes with an empty last name, which parent_path removes; "/" has no relative
    // part and stays as it is.
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    files = MakeMemoryHostFiles(root.string());
  } else {
    fs::create_directories(r, ec);
    // Resolves links and dots in the root itself, so the paths built on it start from the real
    // folder. If that fails, the absolute path serves.
    root = fs::weakly_canonical(r, ec);
    if (ec) root = fs::absolute(r);
    files = MakeRealHostFiles(root.string());
  }
  // Last, since it reads through `files` and copies `root`.
  LoadAttrs();
}

void CloseHostFile(HostFiles& files, int fd) { files.Close(fd); }

// Tells trouble of the host, such as a full disk (ENOSPC), from an answer about the path, such as
// ENOENT or ENOTEMPTY, which returns false.
bool IsHostFailure(int err) {
  switch (err) {
    case ENOSPC: case EDQUOT: case EIO: case EROFS: case EFBIG: case EACCES: case EPERM: case EMFILE: case ENFILE:
      return true;
    default:
      return false;
  }
}

// The attributes are read anew because they belong to the tree behind `files`. File handles hold a
// plain pointer to the former HostFiles, so the swap belongs before any file is opened.
void Device::UseHostFiles(std::unique_ptr<HostFiles> files) {
  impl_->files = std::move(files);
  impl_->LoadAttrs();
}

// This and the functions after it take host paths and go straight to HostFiles: they check no
// attributes or sharing, consult no fault plan and set no last error.
bool Device::WriteHostFile(const std::string& host, std::span<const uint8_t> bytes) {
  return impl_->files->WriteWhole(host.c_str(), bytes.data(), bytes.size());
}

bool Device::ReadHostFile(const std::string& host, std::string* bytes) {
  return impl_->files->ReadWhole(host.c_str(), bytes);
}

// Stored attributes under the file's key stay in the map; DeleteFile is the call that forgets
// them.
bool Device::RemoveHostFile(const std::string& host) { return impl_->files->Unlink(host.c_str()) == 0; }

bool Device::MakeHostFolder(const std::string& host) { return impl_->files->MakeFolders(host); }

bool Device::RemoveHostFolder(const std::string& host) { return impl_->files->Rmdir(host.c_str()) == 0; }

std::vector<std::string> Device::ListHostFolder(const std::string& host) { return impl_->files->Names(host.c_str()); }

bool Device::ClearHostFolder(const std::string& host) { return impl_->files->Clear(host); }

bool Device::PlaceOddEntry(const std::string& host, std::string_view name, bool is_folder, std::string_view bytes) {
  return PlaceEntry(*impl_->files, host.c_str(), name, is_folder, bytes);
}

}  // namespace sim

using sim::Device;
using sim::ObjKind;
using sim::Object;
using sim::Resolved;

// Device names go to OpenDriver and other paths through Resolve and OpenHostFile. The security
// attributes and the template handle are ignored.
HANDLE CreateFile(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPVOID,
                  DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
  Device::Impl* I = sim::LiveOp([&] { return "CreateFile " + sim::ToUtf8(sim::W(lpFileName)); });
  if (I == nullptr) return INVALID_HANDLE_VALUE;
  if (lpFileName == nullptr) {
    I->Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::u16string_view path(lpFileName);
  // Comes before the fault test and Resolve, so a FileOpen fault does not touch drivers and a name
  // like "PWR1:" is not looked for on the host.
  if (sim::IsDeviceName(path))
    return sim::OpenDriver(*I, path, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
  if (path.empty()) {
    I->Fail(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (I->Faulted(sim::Fault::FileOpen, [&] { return "CreateFile " + sim::ToUtf8(std::u16string(path)); })) {
    I->Fail(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  thread_local Resolved r;
  I->Resolve(path, false, r);
  HANDLE h = INVALID_HANDLE_VALUE;
  const DWORD err = sim::OpenHostFile(*I, r, path, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                                      dwFlagsAndAttributes, &h);
  if (err != 0) {
    I->Fail(err);
    return INVALID_HANDLE_VALUE;
  }
  // A success that still sets an error code: with the two ALWAYS dispositions it tells the caller
  // that the file was there before. `r` still describes the state before the open.
  I->last_error = (r.exists && (dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS))
                      ? ERROR_ALREADY_EXISTS
                      : ERROR_SUCCESS;
  return h;
}

namespace {
// What ReadFile and WriteFile check before a transfer: a file (not a driver) opened with
// `access`, a buffer for a non-empty transfer, and the fault plan. Null when the call fails.
Object* TransferTarget(Device::Impl* I, HANDLE h, DWORD access, const void* buffer, DWORD count,
                       sim::Fault fault, DWORD faultError) {
  // The fault plan is asked last, so a call that fails for its own reasons does not reach it. A
  // search handle is invalid here, while a driver handle is valid but has no such function.
  Object* o = I->FindAny(h);
  DWORD err = ERROR_SUCCESS;
  if (o == nullptr || (o->kind != ObjKind::File && o->kind != ObjKind::Driver)) err = ERROR_INVALID_HANDLE;
  else if (o->kind == ObjKind::Driver) err = ERROR_INVALID_FUNCTION;
  else if ((o->access & access) == 0) err = ERROR_ACCESS_DENIED;
  else if (buffer == nullptr && count > 0) err = ERROR_INVALID_PARAMETER;
  else if (I->Faulted(fault, [&] { return (access == GENERIC_READ ? "ReadFile " : "WriteFile ") + o->name; }))
    err = faultError;
  if (err == ERROR_SUCCESS) return o;
  I->Fail(err);
  return nullptr;
}

// The handle's name for a power cut's note.
std::string HandleName(HANDLE h) {
  // Reads through Installed() without a test, so it may run only while a device is installed.
  const Object* o = sim::Installed()->impl().FindAny(h);
  return o != nullptr ? o->name : "(no such handle)";
}
}  // namespace

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead, LPVOID) {
  // Cleared ahead of the checks, so the count reads 0 when the call fails.
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  Device::Impl* I = sim::LiveOp([&] { return "ReadFile " + HandleName(hFile); });
  if (I == nullptr) return FALSE;
  Object* o = TransferTarget(I, hFile, GENERIC_READ, lpBuffer, nNumberOfBytesToRead, sim::Fault::FileRead,
                             ERROR_READ_FAULT);
  if (o == nullptr) return FALSE;
  // This fault makes the read succeed with half the bytes, rounded down: 5 asked for give 2.
  const DWORD want = I->Faulted(sim::Fault::FileShortRead, [&] { return "ReadFile " + o->name; })
                         ? nNumberOfBytesToRead / 2
                         : nNumberOfBytesToRead;
  auto* p = static_cast<uint8_t*>(lpBuffer);
  DWORD got = 0;
  // Repeats short host reads, so fewer bytes than wanted mean the end of the file. At the end the
  // call succeeds with a count of 0.
  while (got < want) {
    const ssize_t n = I->files->Pread(o->fd, p + got, want - got, off_t(o->pos + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!I->HostFailed(errno, [&] { return "ReadFile " + o->name; })) I->Fail(ERROR_READ_FAULT);
      // The position has not moved, so a failed read can be repeated from the same place.
      return FALSE;
    }
    if (n == 0) break;
    got += DWORD(n);
  }
  o->pos += got;
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = got;
  return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, DWORD* lpNumberOfBytesWritten, LPVOID) {
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  Device::Impl* I = sim::LiveOp([&] { return "WriteFile " + HandleName(hFile); });
  if (I == nullptr) return FALSE;
  Object* o = TransferTarget(I, hFile, GENERIC_WRITE, lpBuffer, nNumberOfBytesToWrite, sim::Fault::FileWrite,
                             ERROR_WRITE_FAULT);
  if (o == nullptr) return FALSE;
  const auto* p = static_cast<const uint8_t*>(lpBuffer);
  DWORD put = 0;
  while (put < nNumberOfBytesToWrite) {
    const ssize_t n = I->files->Pwrite(o->fd, p + put, nNumberOfBytesToWrite - put, off_t(o->pos + put));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!I->HostFailed(errno, [&] { return "WriteFile " + o->name; })) I->Fail(ERROR_WRITE_FAULT);
      // Unlike a failed read, a failed write moves the position and reports the count, because
      // those bytes are already in the file.
      o->pos += put;
      if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = put;
      return FALSE;
    }
    put += DWORD(n);
  }
  o->pos += put;
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = put;
  return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, LONG* lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  Device::Impl* I = sim::LiveOp([&] { return "SetFilePointer " + HandleName(hFile); });
  if (I == nullptr) return INVALID_SET_FILE_POINTER;
  Object* o = I->Find(hFile, ObjKind::File);
  if (o == nullptr) {
    I->Fail(ERROR_INVALID_HANDLE);
    return INVALID_SET_FILE_POINTER;
  }
  // With a high part the two halves form one signed 64-bit distance; without it the low part alone
  // is signed. A low part of -1 moves back one byte, but with a high part of 0 it means 4294967295
  // forward.
  const int64_t distance = lpDistanceToMoveHigh != nullptr
                               ? int64_t((uint64_t(uint32_t(*lpDistanceToMoveHigh)) << 32) | uint32_t(lDistanceToMove))
                               : int64_t(lDistanceToMove);
  int64_t base = 0;
  switch (dwMoveMethod) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = int64_t(o->pos); break;
    case FILE_END: base = int64_t(sim::HostSize(*I->files, o->fd)); break;
    default: I->Fail(ERROR_INVALID_PARAMETER); return INVALID_SET_FILE_POINTER;
  }
  const int64_t np = base + distance;
  // Without a high part the caller could not be told a position beyond 32 bits, so one is refused.
  // The old position is kept.
  if (np < 0 || (lpDistanceToMoveHigh == nullptr && np > int64_t(0xFFFFFFFF))) {
    I->Fail(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // Not compared with the file's size: a position past the end is allowed, and a write there
  // extends the file.
  o->pos = uint64_t(np);
  if (lpDistanceToMoveHigh != nullptr) *lpDistanceToMoveHigh = LONG(uint64_t(np) >> 32);
  // The low half of a good position can equal the failure value, as 0xFFFFFFFF does; clearing the
  // error lets the caller tell them apart.
  if (DWORD(np) == INVALID_SET_FILE_POINTER) I->last_error = ERROR_SUCCESS;
  return DWORD(np);
}

DWORD GetFileSize(HANDLE hFile, DWORD* lpFileSizeHigh) {
  Device::Impl* I = sim::LiveOp([&] { return "GetFileSize " + HandleName(hFile); });
  if (I == nullptr) return INVALID_FILE_SIZE;
  Object* o = I->Find(hFile, ObjKind::File);
  if (o == nullptr) {
    I->Fail(ERROR_INVALID_HANDLE);
    return INVALID_FILE_SIZE;
  }
  const uint64_t size = sim::HostSize(*I->files, o->fd);
  if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = DWORD(size >> 32);
  // The same ambiguity as in SetFilePointer: a size whose low half is all ones looks like a
  // failure unless the error is cleared.
  if (DWORD(size) == INVALID_FILE_SIZE) I->last_error = ERROR_SUCCESS;
  return DWORD(size);
}

// Gathers all matches at once and hands out the first. FindNextFile walks the gathered list, so
// later changes in the folder do not show in a running search.
HANDLE FindFirstFile(LPCWSTR lpFileName, WIN32_FIND_DATA* lpFindFileData) {
  Device::Impl* I = sim::LiveOp([&] { return "FindFirstFile " + sim::ToUtf8(sim::W(lpFileName)); });
  if (I == nullptr) return INVALID_HANDLE_VALUE;
  if (lpFileName == nullptr || lpFindFileData == nullptr) {
    I->Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (I->Faulted(sim::Fault::Find, [&] { return "FindFirstFile " + sim::ToUtf8(lpFileName); })) {
    I->Fail(ERROR_READ_FAULT);
    return INVALID_HANDLE_VALUE;
  }
  const std::u16string_view path(lpFileName);
  thread_local Resolved r;
  I->Resolve(path, true, r);
  if (r.error != 0) {
    I->Fail(r.error);
    return INVALID_HANDLE_VALUE;
  }
  // Without a last part there is no pattern to match: "\" and "dir\" find nothing.
  if (r.is_root || r.trailing_separator) {
    I->Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool at_root = r.parent_rel_len == 0;
  // Folded once here, as Match expects; the names are folded as they are compared.
  for (char16_t& c : r.last) c = sim::FoldW(c);
  const std::u16string_view pattern = r.last;
  // The search's object gathers the entries; it goes back unused when none matches.
  auto o = I->NewObject(ObjKind::Find);
  std::vector<sim::FoundEntry>& entries = o->entries;
  std::u16string& names = o->names;
  auto add = [&](sim::FoundEntry e, std::u16string_view name) {
    // Entries keep an offset and a length instead of a view, because `names` may move as it grows.
    e.name_at = uint32_t(names.size());
    e.name_len = uint32_t(name.size());
    names += name;
    entries.push_back(e);
  };
  // A folder below the root lists "." and ".." if the pattern takes them; the root has neither.
  if (!at_root) {
    for (const char16_t* dot : {u".", u".."}) {
      if (!sim::Match(pattern, dot)) continue;
      sim::FoundEntry e;
      e.attributes = FILE_ATTRIBUTE_DIRECTORY;
      add(e, dot);
    }
  }
  // The entries before this index are the dots, which stay in front whatever the order.
  const size_t dots = entries.size();
  const std::string& parent = r.host;
  sim::HostFiles& files = *I->files;
  const int dir = files.Open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  // A host failure ends the search. After any other failed open the list just gets no entries from
  // the folder.
  if (dir < 0 && I->HostFailed(errno, [&] { return "FindFirstFile " + sim::ToUtf8(std::u16string(path)); })) {
    I->Recycle(std::move(o));
    return INVALID_HANDLE_VALUE;
  }
  if (dir >= 0) {
    thread_local std::string rel;
    thread_local std::u16string name;
    files.ForEachName(dir, [&](const char* host, unsigned char) {
      // The attribute file belongs to the simulator and must not show in a listing of the root.
      if (at_root && std::strcmp(host, sim::kAttributeFile) == 0) return true;
      name.clear();
      sim::AppendFromUtf8(name, host);
      if (!sim::Match(pattern, name)) return true;
      rel.clear();
      if (!I->attrs.empty()) {  // no attributes stored: no key needed
        rel = r.parent_rel();
        sim::AppendRel(rel, host);
      }
      add(sim::Entry(*I, dir, host, rel), name);
      return true;
    });
    files.Close(dir);
  }
  const auto found = entries.begin() + std::ptrdiff_t(dots);
  // Reversed and Shuffled start from the sorted list too, so their result does not depend on the
  // order the host happens to list.
  if (I->order != sim::Order::AsStored)
    std::sort(found, entries.end(),
              [&](const sim::FoundEntry& a, const sim::FoundEntry& b) { return sim::NameLess(a.Name(names), b.Name(names)); });
  switch (I->order) {
    case sim::Order::AsStored: case sim::Order::Sorted: break;
    case sim::Order::Reversed: std::reverse(found, entries.end()); break;
    case sim::Order::Shuffled: {
      uint32_t h = I->seed ^ 2166136261u;  // a different order per folder, the same every run
      // Mixes the folder's key into the seed, so folders with equally many entries are not all
      // permuted alike.
      for (const char c : r.parent_rel()) h = (h ^ uint8_t(c)) * 16777619u;
      std::mt19937 rng(h);
      std::shuffle(found, entries.end(), rng);
      break;
    }
  }
  if (entries.empty()) {
    I->Recycle(std::move(o));
    I->Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  o->name = "find ";
  sim::AppendUtf8(o->name, path);
  o->entries[0].To(lpFindFileData, o->names);
  // The first entry has been handed out above, so FindNextFile starts with the second.
  o->next = 1;
  I->last_error = ERROR_SUCCESS;
  return I->Add(std::move(o));
}

BOOL FindNextFile(HANDLE hFindFile, WIN32_FIND_DATA* lpFindFileData) {
  Device::Impl* I = sim::LiveOp([&] { return "FindNextFile " + HandleName(hFindFile); });
  if (I == nullptr) return FALSE;
  Object* o = I->Find(hFindFile, ObjKind::Find);
  if (o == nullptr) {
    I->Fail(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (I->Faulted(sim::Fault::FindNext, [&] { return "FindNextFile " + o->name; })) {
    I->Fail(ERROR_READ_FAULT);
    return FALSE;
  }
  if (lpFindFileData == nullptr) {
    I->Fail(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // `next` stays put at the end, so further calls give the same answer.
  if (o->next >= o->entries.size()) {
    I->Fail(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  o->entries[o->next++].To(lpFindFileData, o->names);
  return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
  Device::Impl* I = sim::LiveForRelease();
  if (I == nullptr) return FALSE;
  // Find asks for the kind as well, so a file's handle passed here is refused and stays open.
  if (I->Find(hFindFile, ObjKind::Find) == nullptr) {
    I->Fail(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  I->Remove(hFindFile);
  return TRUE;
}

namespace {
// A call of a changing kind that the fault plan refuses, with nothing changed.
bool Refused(Device::Impl& I, sim::Fault kind, const char* call, LPCWSTR path) {
  // Runs before the path is resolved, so a refusal comes first even when the path is bad as well.
  if (!I.Faulted(kind, [&] { return std::string(call) + " " + sim::ToUtf8(sim::W(path)); })) return false;
  I.Fail(ERROR_ACCESS_DENIED);
  return true;
}
}  // namespace

BOOL CreateDirectory(LPCWSTR lpPathName, LPVOID) {
  Device::Impl* I = sim::LiveOp([&] { return "CreateDirectory " + sim::ToUtf8(sim::W(lpPathName)); });
  if (I == nullptr || Refused(*I, sim::Fault::Folder, "CreateDirectory", lpPathName)) return FALSE;
  thread_local Resolved r;
  I->Resolve(sim::View(lpPathName), false, r);
  // The tests below each run while err is still 0, so the first failure decides the code and the
  // host is reached when none failed.
  DWORD err = r.error;
  // A null name reads as an empty path, which resolves to the root, and so ends here too.
  if (err == 0 && (r.is_root || r.exists)) err = ERROR_ALREADY_EXISTS;
  if (err == 0 && sim::IsAttributeFile(r)) err = ERROR_ACCESS_DENIED;
  if (err == 0 && I->files->Mkdir(r.host.c_str(), 0777) != 0)
    err = sim::HostError(*I, errno, ERROR_ACCESS_DENIED, [&] { return "CreateDirectory " + sim::ToUtf8(sim::W(lpPathName)); });
  if (err != 0) {
    I->Fail(err);
    return FALSE;
  }
  // Drops attributes still stored under this name, so the new folder does not inherit them.
  I->ForgetAttrs(r.rel);
  // Storing the attributes is a host write of its own and may have cut the power after the folder
  // was made.
  return I->power_cut ? FALSE : TRUE;
}

BOOL RemoveDirectory(LPCWSTR lpPathName) {
  Device::Impl* I = sim::LiveOp([&] { return "RemoveDirectory " + sim::ToUtf8(sim::W(lpPathName)); });
  if (I == nullptr || Refused(*I, sim::Fault::Folder, "RemoveDirectory", lpPathName)) return FALSE;
  thread_local Resolved r;
  I->Resolve(sim::View(lpPathName), false, r);
  DWORD err = r.error;
  if (err == 0 && !r.exists) err = ERROR_FILE_NOT_FOUND;
  if (err == 0 && r.is_root) err = ERROR_ACCESS_DENIED;
  if (err == 0 && !r.is_dir) err = sim::kErrorDirectory;
  // The host knows nothing of the stored attribute, so a read-only folder has to be refused here.
  if (err == 0 && (I->Attributes(r.rel, true) & FILE_ATTRIBUTE_READONLY) != 0) err = ERROR_ACCESS_DENIED;
  auto call = [&] { return "RemoveDirectory " + sim::ToUtf8(sim::W(lpPathName)); };
  if (err == 0 && I->files->Rmdir(r.host.c_str()) != 0) {
    // A host may report a folder that is not empty as EEXIST, which FromErrno would turn into
    // "already exists"; hence the test ahead of HostError.
    err = errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : sim::HostError(*I, errno, ERROR_ACCESS_DENIED, call);
  }
  if (err != 0) {
    I->Fail(err);
    return FALSE;
  }
  I->ForgetAttrs(r.rel);
  return I->power_cut ? FALSE : TRUE;
}

BOOL DeleteFile(LPCWSTR lpFileName) {
  Device::Impl* I = sim::LiveOp([&] { return "DeleteFile " + sim::ToUtf8(sim::W(lpFileName)); });
  if (I == nullptr || Refused(*I, sim::Fault::Delete, "DeleteFile", lpFileName)) return FALSE;
  thread_local Resolved r;
  I->Resolve(sim::View(lpFileName), false, r);
  DWORD err = r.error;
  if (err == 0 && !r.exists) err = ERROR_FILE_NOT_FOUND;
  // Covers the root as well. A link counts as a file, so deleting it removes the link and leaves
  // its target.
  if (err == 0 && r.is_dir) err = ERROR_ACCESS_DENIED;
  if (err == 0 && (I->Attributes(r.rel, false) & FILE_ATTRIBUTE_READONLY) != 0) err = ERROR_ACCESS_DENIED;
  // A POSIX host would let an open file be unlinked; the device's refusal has to be made here.
  if (err == 0 && I->IsOpen(r.host)) err = ERROR_SHARING_VIOLATION;
  if (err == 0 && I->files->Unlink(r.host.c_str()) != 0)
    err = sim::HostError(*I, errno, ERROR_ACCESS_DENIED, [&] { return "DeleteFile " + sim::ToUtf8(sim::W(lpFileName)); });
  if (err != 0) {
    I->Fail(err);
    return FALSE;
  }
  I->ForgetAttrs(r.rel);
  return I->power_cut ? FALSE : TRUE;
}

BOOL MoveFile(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  Device::Impl* I = sim::LiveOp([&] { return "MoveFile " + sim::ToUtf8(sim::W(lpExistingFileName)); });
  if (I == nullptr || Refused(*I, sim::Fault::Rename, "MoveFile", lpExistingFileName)) return FALSE;
  const Resolved a = I->Resolve(sim::View(lpExistingFileName));
  const Resolved b = I->Resolve(sim::View(lpNewFileName));
  DWORD err = a.error;
  if (err == 0 && !a.exists) err = ERROR_FILE_NOT_FOUND;
  if (err == 0 && a.is_root) err = ERROR_ACCESS_DENIED;
  // Trouble with the source is reported before trouble with the target.
  if (err == 0) err = b.error;
  // "readme" to "README" finds the source itself as the target, which must not count as taken.
  const bool same = err == 0 && b.exists && sim::SameName(a.rel, b.rel);  // a change of case
  if (err == 0 && (b.is_root || (b.exists && !same))) err = ERROR_ALREADY_EXISTS;
  if (err == 0 && sim::IsAttributeFile(b)) err = ERROR_ACCESS_DENIED;
  // The new key is built from the name as given; b.rel would hold the old spelling in a change of
  // case.
  const std::string to = err == 0 ? sim::Join(b.parent_rel(), b.given) : std::string();
  // Both keys are folded and the slash is added, so moving "a" to "A\b" is refused while "a" to
  // "ab" is allowed.
  if (err == 0 && a.is_dir && sim::FoldName(std::string_view(to)).rfind(sim::FoldName(std::string_view(a.rel)) + "/", 0) == 0)
    err = ERROR_ACCESS_DENIED;  // into itself
  // Open handles keep the host path as their sharing key, and a rename of the file or of a folder
  // above it would leave that key stale.
  if (err == 0 && (I->IsOpen(a.host) || I->AnyOpenBelow(a.host))) err = ERROR_SHARING_VIOLATION;
  if (err == 0) {
    // b.host is not used, because in a change of case it ends in the existing name and the rename
    // would change nothing.
    std::string target = b.parent();
    sim::AppendPart(target, b.given);
    if (I->files->Rename(a.host.c_str(), target.c_str()) != 0)
      err = sim::HostError(*I, errno, ERROR_ACCESS_DENIED,
                           [&] { return "MoveFile " + sim::ToUtf8(sim::W(lpExistingFileName)); });
  }
  if (err != 0) {
    I->Fail(err);
    return FALSE;
  }
  // After the rename, so a failed one leaves the attributes where they were. For a folder the keys
  // below it move along.
  I->MoveAttrs(a.rel, to);
  return I->power_cut ? FALSE : TRUE;
}

BOOL SetFileAttributes(LPCWSTR lpFileName, DWORD dwFileAttributes) {
  Device::Impl* I = sim::LiveOp([&] { return "SetFileAttributes " + sim::ToUtf8(sim::W(lpFileName)); });
  if (I == nullptr || Refused(*I, sim::Fault::Attributes, "SetFileAttributes", lpFileName)) return FALSE;
  thread_local Resolved r;
  I->Resolve(sim::View(lpFileName), false, r);
  DWORD err = r.error;
  if (err == 0 && !r.exists) err = ERROR_FILE_NOT_FOUND;
  if (err == 0 && r.is_root) err = ERROR_ACCESS_DENIED;
  if (err != 0) {
    I->Fail(err);
    return FALSE;
  }
  // SetStored drops the bits that are not kept, so a value with none of them clears what was
  // stored.
  I->SetStored(r.rel, dwFileAttributes);
  return I->power_cut ? FALSE : TRUE;
}

// Opens both files as device handles, copies chunk by chunk with a report after each, then settles
// the target according to how the loop ended.
BOOL CopyFileEx(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, LPPROGRESS_ROUTINE lpProgressRoutine,
                LPVOID lpData, BOOL* pbCancel, DWORD dwCopyFlags) {
  Device::Impl* I = sim::LiveOp([&] { return "CopyFileEx " + sim::ToUtf8(sim::W(lpExistingFileName)); });
  if (I == nullptr) return FALSE;
  if (lpExistingFileName == nullptr || lpNewFileName == nullptr) {
    I->Fail(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (I->Faulted(sim::Fault::Copy, [&] { return "CopyFileEx " + sim::ToUtf8(lpExistingFileName); })) {
    I->Fail(ERROR_WRITE_FAULT);
    return FALSE;
  }
  const std::u16string_view src(lpExistingFileName), dst(lpNewFileName);
  thread_local Resolved rs, rd;
  I->Resolve(src, false, rs);
  I->Resolve(dst, false, rd);
  DWORD err = rs.error;
  if (err == 0 && !rs.exists) err = ERROR_FILE_NOT_FOUND;
  if (err == 0 && rs.is_dir) err = ERROR_ACCESS_DENIED;
  if (err == 0) err = rd.error;
  if (err == 0 && (rd.is_root || (rd.exists && rd.is_dir))) err = ERROR_ACCESS_DENIED;
  // Copying a file onto itself is refused before either is opened, and ahead of the FAIL_IF_EXISTS
  // test, so the sharing error is the one reported.
  if (err == 0 && rd.exists && rd.host == rs.host) err = ERROR_SHARING_VIOLATION;
  if (err == 0 && rd.exists && (dwCopyFlags & COPY_FILE_FAIL_IF_EXISTS) != 0) err = ERROR_FILE_EXISTS;
  HANDLE hs = INVALID_HANDLE_VALUE, hd = INVALID_HANDLE_VALUE;
  if (err == 0) err = sim::OpenHostFile(*I, rs, src, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, &hs);
  if (err == 0) {
    // The target shares nothing while the copy runs. CREATE_ALWAYS empties an existing one and is
    // refused if that is read-only or open elsewhere.
    err = sim::OpenHostFile(*I, rd, dst, GENERIC_WRITE, 0, CREATE_ALWAYS, 0, &hd);
    // The source is open by now and has to be released when the target cannot be.
    if (err != 0) I->Remove(hs);
  }
  if (err != 0) {
    I->Fail(err);
    return FALSE;
  }
  Object* s = I->Find(hs, ObjKind::File);
  Object* d = I->Find(hd, ObjKind::File);
  s->name += " (copy source)";
  d->name += " (copy target)";
  // Taken once: bytes added to the source later are not copied, and a source that shrinks makes
  // CopyChunk fail.
  const uint64_t total = sim::HostSize(*I->files, s->fd);
  bool quiet = lpProgressRoutine == nullptr;
  enum class End { Done, Cancel, Stop, Fail, Cut } end = End::Done;
  DWORD fail = 0;
  // Turns the routine's answer into `end`, which the copy loop tests before its next chunk. After
  // PROGRESS_QUIET the copy goes on without further calls.
  auto report = [&](uint64_t done, DWORD reason) {
    if (quiet) return;
    const LARGE_INTEGER all{LONGLONG(total)}, copied{LONGLONG(done)};
    const DWORD r = lpProgressRoutine(all, copied, all, copied, 1, reason, hs, hd, lpData);
    if (r == PROGRESS_CANCEL) end = End::Cancel;
    else if (r == PROGRESS_STOP) end = End::Stop;
    else if (r == PROGRESS_QUIET) quiet = true;
    // Tested last, so a power cut overrides a cancel or stop from the same call.
    if (I->power_cut) end = End::Cut;  // inside the progress routine
  };
  if (I->config.copy_reports_start) report(0, CALLBACK_STREAM_SWITCH);
  thread_local std::vector<uint8_t> buf;  // only where the kernel cannot copy
  // Its size is the chunk size even when the kernel copies. A file of 10 bytes needs no more than
  // 10, and an empty one still gets 1.
  buf.resize(size_t(std::min<uint64_t>(I->copy_chunk, std::max<uint64_t>(total, 1))));
  uint64_t done = 0;
  bool kernelCopy = true;
  while (end == End::Done && done < total) {
    if (pbCancel != nullptr && *pbCancel) {
      end = End::Cancel;
      break;
    }
    // The call itself counted as an operation at its start, so the first chunk is not counted
    // again. Each later chunk is one more point where the power can fail.
    if (done > 0 && !I->Operation([&] { return "CopyFileEx " + sim::ToUtf8(std::u16string(src)) + " at byte " + std::to_string(done); })) {
      end = End::Cut;
      break;
    }
    const size_t want = size_t(std::min<uint64_t>(buf.size(), total - done));
    int hostErrno = 0;
    size_t written = 0;
    if (const DWORD chunkError =
            sim::CopyChunk(*I->files, s->fd, d->fd, done, want, buf, &kernelCopy, &hostErrno, &written);
        chunkError != 0) {
      // `done + written` is the first byte that did not reach the target, so the note is exact
      // within a chunk.
      end = I->HostFailed(hostErrno, [&] { return "CopyFileEx " + sim::ToUtf8(std::u16string(src)) + " at byte " + std::to_string(done + written); })
                ? End::Cut
                : End::Fail;
      fail = chunkError;
      break;
    }
    done += want;
    report(done, CALLBACK_CHUNK_FINISHED);
  }
  // Catches a cancel raised during the last chunk or its report, after which the loop does not
  // test the flag again.
  if (end == End::Done && pbCancel != nullptr && *pbCancel) end = End::Cancel;
  if (end == End::Done) {  // the copy takes the source's time of last write
    struct stat st {};
    if (I->files->Fstat(s->fd, &st) == 0) {
      // UTIME_OMIT leaves the target's access time alone. This follows the last chunk because a
      // later write would set the time of last write anew.
      const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
      (void)I->files->Futimens(d->fd, times);
    }
  }
  // Settled while the handles still name both files; the target stays as far as it got when
  // the power failed, and a stopped copy may be restarted. The rest leave no partial target.
  if (end == End::Done) {
    // Replaces the empty attributes the target was created with, so a read-only source gives a
    // read-only target. Setting them at the end keeps them off an unfinished copy.
    I->SetStored(d->rel, I->Attributes(s->rel, false));
    if (I->power_cut) end = End::Cut;
  } else if (end != End::Cut && end != End::Stop) {
    I->files->Unlink(d->share_key.c_str());
    I->ForgetAttrs(d->rel);
  }
  I->Remove(hs);
  I->Remove(hd);
  // Leaves without a call to Fail, unlike the endings below.
  if (end == End::Cut) return FALSE;
  if (end == End::Done) {
    I->last_error = ERROR_SUCCESS;
    return TRUE;
  }
  // Cancel and Stop report the same error; they differ in whether the partial target is kept.
  I->Fail(end == End::Fail ? fail : sim::kErrorRequestAborted);
  return FALSE;
}
