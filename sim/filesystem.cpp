// The device's file system, rooted in a host folder: case-blind names, "\" paths from the root,
// attributes and sharing kept by the simulator, nothing reachable outside the root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>

#include "sim/internal.h"

namespace sim {

namespace {

DWORD FromErrno(int e, DWORD fallback) {
  switch (e) {
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC: return kErrorDiskFull;
    default: return fallback;
  }
}

bool BadChar(char16_t c, bool pattern) {
  if (c < 0x20) return true;  // NUL and the other control characters
  switch (c) {
    case u':': case u'<': case u'>': case u'"': case u'|': return true;
    case u'*': case u'?': return !pattern;
    default: return false;
  }
}

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

// Splits a device path into its parts, folding "." and ".." without leaving the root.
DWORD SplitPath(std::u16string_view path, bool pattern_last, std::vector<std::u16string>* parts,
                bool* trailing) {
  if (path.size() > MAX_PATH - 1) return ERROR_FILENAME_EXCED_RANGE;
  *trailing = !path.empty() && IsSep(path.back());
  std::vector<std::u16string> raw;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSep(path[i])) ++i;
    size_t j = i;
    while (j < path.size() && !IsSep(path[j])) ++j;
    if (j > i) raw.emplace_back(path.substr(i, j - i));
    i = j;
  }
  for (size_t k = 0; k < raw.size(); ++k) {
    const std::u16string& part = raw[k];
    const bool last = k + 1 == raw.size();
    if (part.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
    for (const char16_t c : part)
      if (BadChar(c, pattern_last && last)) return ERROR_INVALID_NAME;
    if (part == u".") continue;
    if (part == u"..") {
      if (parts->empty()) return ERROR_PATH_NOT_FOUND;  // above the root
      parts->pop_back();
      continue;
    }
    parts->push_back(part);
  }
  return 0;
}

// The host name in `dir` that matches `name` without regard to case; "" when none.
std::string Lookup(const fs::path& dir, const std::string& name, bool at_root) {
  // The exact name wins anyway: one stat spares the scan of the folder in the common case.
  struct stat st {};
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
      !(at_root && name == kAttributeFile) && ::fstatat(AT_FDCWD, (dir / name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return name;
  const std::string folded = FoldAscii(name);
  std::string best;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (at_root && n == kAttributeFile) continue;
    if (n == name) return n;
    if (FoldAscii(n) == folded && (best.empty() || n < best)) best = std::move(n);
  }
  return best;
}

bool InsideRoot(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  const fs::path c = fs::weakly_canonical(p, ec);
  if (ec) return false;
  auto [a, b] = std::mismatch(root.begin(), root.end(), c.begin(), c.end());
  (void)b;
  return a == root.end();
}

bool IsLink(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

bool FoldedEqual(const std::string& a, const std::string& b) { return FoldAscii(a) == FoldAscii(b); }

bool IsAttributeFile(const Resolved& r) { return r.parent_rel.empty() && FoldedEqual(r.given, kAttributeFile); }

std::u16string FoldW(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return s;
}

// "*" and "?" over whole names, iterative with one backtrack point.
bool Glob(std::u16string_view p, std::u16string_view s) {
  size_t pi = 0, si = 0, star = std::u16string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == u'?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == u'*') {
      star = pi++;
      mark = si;
    } else if (star != std::u16string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == u'*') ++pi;
  return pi == p.size();
}

// Names match as on the device: without regard to case, and "x.*" also takes "x" (so "*.*"
// takes every name).
bool Match(const std::u16string& pattern, const std::u16string& name) {
  const std::u16string p = FoldW(pattern), s = FoldW(name);
  if (Glob(p, s)) return true;
  if (p.size() >= 2 && p.compare(p.size() - 2, 2, u".*") == 0 && s.find(u'.') == std::u16string::npos)
    return Glob(std::u16string_view(p).substr(0, p.size() - 2), s);
  return false;
}

FILETIME ToFileTime(const timespec& t) {
  const uint64_t v = (uint64_t(t.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(t.tv_nsec) / 100;
  return FILETIME{DWORD(v), DWORD(v >> 32)};
}

void SetName(WIN32_FIND_DATA* fd, const std::u16string& name) {
  const size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
  std::copy_n(name.begin(), n, fd->cFileName);
  fd->cFileName[n] = 0;
}

WIN32_FIND_DATA Entry(const Device::Impl& I, const fs::path& host, const std::string& rel,
                      const std::u16string& name) {
  WIN32_FIND_DATA fd{};
  struct stat st {};
  const bool ok = ::stat(host.c_str(), &st) == 0;
  const bool dir = ok && S_ISDIR(st.st_mode);
  fd.dwFileAttributes = I.Attributes(rel, dir);
  if (ok) {
    fd.ftCreationTime = ToFileTime(st.st_ctim);
    fd.ftLastAccessTime = ToFileTime(st.st_atim);
    fd.ftLastWriteTime = ToFileTime(st.st_mtim);
    if (!dir) {
      const auto size = uint64_t(st.st_size);
      fd.nFileSizeHigh = DWORD(size >> 32);
      fd.nFileSizeLow = DWORD(size);
    }
  }
  SetName(&fd, name);
  return fd;
}

uint64_t HostSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Opens a host file for a device handle; 0 or the error.
DWORD OpenHostFile(Device::Impl& I, const Resolved& r, const std::u16string& shown, DWORD access,
                   DWORD share, DWORD disposition, DWORD flags, HANDLE* out) {
  if (r.error != 0) return r.error;
  if (r.trailing_separator && !r.is_root && !r.is_dir) return r.exists ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME;
  if (r.is_root || (r.exists && r.is_dir)) return ERROR_ACCESS_DENIED;
  if (!r.exists && IsAttributeFile(r)) return ERROR_ACCESS_DENIED;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return ERROR_INVALID_PARAMETER;
  if (disposition == TRUNCATE_EXISTING && (access & GENERIC_WRITE) == 0) return ERROR_INVALID_PARAMETER;
  if (r.exists && disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
  if (!r.exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) return ERROR_FILE_NOT_FOUND;
  const bool truncate = r.exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
  if (r.exists && (I.Attributes(r.rel, false) & FILE_ATTRIBUTE_READONLY) != 0 &&
      ((access & GENERIC_WRITE) != 0 || truncate))
    return ERROR_ACCESS_DENIED;
  const std::string key = r.host.string();
  if (r.exists && I.ShareConflict(key, access, share)) return ERROR_SHARING_VIOLATION;

  int oflags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (!r.exists) oflags |= O_CREAT | O_EXCL;
  if (truncate) oflags |= O_TRUNC;
  // A link inside the root was checked when the path resolved; open what it points at.
  if (r.exists && IsLink(r.host)) oflags &= ~O_NOFOLLOW;
  int fd = ::open(r.host.c_str(), oflags, 0644);
  if (fd < 0 && errno == EACCES && (access & GENERIC_WRITE) == 0 && !truncate && r.exists)
    fd = ::open(r.host.c_str(), O_RDONLY | O_CLOEXEC, 0644);
  if (fd < 0) return FromErrno(errno, ERROR_GEN_FAILURE);

  if (!r.exists || disposition == CREATE_ALWAYS) I.SetStored(r.rel, flags & kStoredAttributes);
  auto o = std::make_unique<Object>();
  o->kind = ObjKind::File;
  o->name = "file " + ToUtf8(shown);
  o->fd = fd;
  o->share_key = key;
  o->rel = r.rel;
  o->access = access;
  o->share = share;
  *out = I.Add(std::move(o));
  return 0;
}

// One chunk of a file copy at `offset`: in the kernel where the host allows it (as fast as the
// host's own cp), else through `buf`. 0 or the error the copy fails with.
DWORD CopyChunk(int in, int out, uint64_t offset, size_t want, std::vector<uint8_t>& buf, bool* kernelCopy) {
  size_t done = 0;
  while (*kernelCopy && done < want) {
    off_t from = off_t(offset + done), to = from;
    const ssize_t n = ::copy_file_range(in, &from, out, &to, want - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      *kernelCopy = false;  // not between these files: copy through the buffer from here on
      break;
    }
    if (n < 0) return errno == ENOSPC ? kErrorDiskFull : ERROR_WRITE_FAULT;
    if (n == 0) return ERROR_READ_FAULT;  // the source ended early
    done += size_t(n);
  }
  while (done < want) {
    const size_t piece = std::min(buf.size(), want - done);
    size_t got = 0;
    while (got < piece) {
      const ssize_t n = ::pread(in, buf.data() + got, piece - got, off_t(offset + done + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ERROR_READ_FAULT;
      got += size_t(n);
    }
    size_t put = 0;
    while (put < got) {
      const ssize_t n = ::pwrite(out, buf.data() + put, got - put, off_t(offset + done + put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return errno == ENOSPC ? kErrorDiskFull : ERROR_WRITE_FAULT;
      put += size_t(n);
    }
    done += got;
  }
  return 0;
}

}  // namespace

// ---- Impl helpers --------------------------------------------------------------------------

Resolved Device::Impl::Resolve(std::u16string_view path, bool pattern) const {
  Resolved r;
  std::vector<std::u16string> parts;
  r.error = SplitPath(path, pattern, &parts, &r.trailing_separator);
  if (r.error != 0) return r;
  fs::path cur = root;
  std::string rel;
  if (parts.empty()) {
    r.is_root = r.exists = r.is_dir = true;
    r.host = r.parent = root;
    return r;
  }
  std::error_code ec;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name = Lookup(cur, ToUtf8(parts[i]), rel.empty());
    if (name.empty()) {
      r.error = ERROR_PATH_NOT_FOUND;
      return r;
    }
    const fs::path p = cur / name;
    if (IsLink(p) && !InsideRoot(root, p)) {
      r.error = ERROR_ACCESS_DENIED;
      return r;
    }
    if (!fs::is_directory(p, ec)) {
      r.error = ERROR_PATH_NOT_FOUND;
      return r;
    }
    cur = p;
    rel = Join(rel, name);
  }
  r.parent = cur;
  r.parent_rel = rel;
  r.last = parts.back();
  r.given = ToUtf8(r.last);
  if (pattern) {
    r.host = cur / r.given;
    return r;
  }
  const std::string name = Lookup(cur, r.given, rel.empty());
  if (name.empty()) {
    r.host = cur / r.given;
    r.rel = Join(rel, r.given);
    return r;
  }
  r.host = cur / name;
  r.rel = Join(rel, name);
  if (IsLink(r.host) && !InsideRoot(root, r.host)) {
    r.error = ERROR_ACCESS_DENIED;
    return r;
  }
  r.exists = true;
  r.is_dir = fs::is_directory(r.host, ec);
  return r;
}

DWORD Device::Impl::Attributes(const std::string& rel, bool is_dir) const {
  DWORD a = is_dir ? FILE_ATTRIBUTE_DIRECTORY : 0;
  auto it = attrs.find(rel);
  if (it != attrs.end()) a |= it->second;
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

void Device::Impl::SetStored(const std::string& rel, DWORD bits) {
  bits &= kStoredAttributes;
  auto it = attrs.find(rel);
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
  bool changed = false;
  for (auto it = attrs.begin(); it != attrs.end();) {
    if (it->first == rel || it->first.rfind(rel + "/", 0) == 0) {
      it = attrs.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) SaveAttrs();
}

void Device::Impl::MoveAttrs(const std::string& from, const std::string& to) {
  std::map<std::string, DWORD> moved;
  for (auto it = attrs.begin(); it != attrs.end();) {
    if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = attrs.erase(it);
    } else {
      ++it;
    }
  }
  if (moved.empty()) return;
  for (auto& [k, v] : moved) attrs[k] = v;
  SaveAttrs();
}

void Device::Impl::LoadAttrs() {
  attrs.clear();
  std::ifstream in(root / kAttributeFile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 10 || line[8] != ' ') continue;
    const DWORD bits = DWORD(std::strtoul(line.substr(0, 8).c_str(), nullptr, 16)) & kStoredAttributes;
    if (bits != 0) attrs[line.substr(9)] = bits;
  }
}

void Device::Impl::SaveAttrs() const {
  const fs::path file = root / kAttributeFile;
  std::error_code ec;
  if (attrs.empty()) {
    fs::remove(file, ec);
    return;
  }
  std::ofstream out(file, std::ios::trunc);
  char b[16];
  for (const auto& [k, v] : attrs) {
    std::snprintf(b, sizeof b, "%08X ", v);
    out << b << k << '\n';
  }
}

bool Device::Impl::ShareConflict(const std::string& key, DWORD access, DWORD share) const {
  for (const auto& [h, o] : handles) {
    if (o->kind != ObjKind::File || o->share_key != key) continue;
    if (o->share == 0) return true;
    if ((access & GENERIC_READ) && !(o->share & FILE_SHARE_READ)) return true;
    if ((access & GENERIC_WRITE) && !(o->share & FILE_SHARE_WRITE)) return true;
    if ((o->access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return true;
    if ((o->access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return true;
  }
  return false;
}

bool Device::Impl::IsOpen(const std::string& key) const {
  for (const auto& [h, o] : handles)
    if (o->kind == ObjKind::File && o->share_key == key) return true;
  return false;
}

bool Device::Impl::AnyOpenBelow(const std::string& key) const {
  const std::string prefix = key + "/";
  for (const auto& [h, o] : handles)
    if (o->kind == ObjKind::File && o->share_key.rfind(prefix, 0) == 0) return true;
  return false;
}

std::filesystem::path HostPath(const Device& d, const std::u16string& device_path) {
  std::vector<std::u16string> parts;
  bool trailing = false;
  if (SplitPath(device_path, false, &parts, &trailing) != 0) return {};
  const fs::path& root = d.fs_root();
  fs::path cur = root;
  bool walking = true;  // still inside what exists
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string given = ToUtf8(parts[i]);
    std::string name;
    if (walking) name = Lookup(cur, given, i == 0);
    if (name.empty()) {
      walking = false;
      if (i == 0 && FoldedEqual(given, kAttributeFile)) return {};
      cur /= given;
      continue;
    }
    cur /= name;
    if (IsLink(cur) && !InsideRoot(root, cur)) return {};
  }
  return cur;
}

}  // namespace sim

using sim::Device;
using sim::ObjKind;
using sim::Object;
using sim::Resolved;

namespace {

HANDLE OpenDriver(Device::Impl& I, const std::u16string& name, DWORD access, DWORD share, DWORD disposition,
                  DWORD flags) {
  const std::string dev = sim::UpperAscii(sim::ToUtf8(name));
  sim::Event e = sim::NewEvent(sim::EventKind::DriverOpen);
  e.device = dev;
  // The open's arguments, so a test can tell how the shell opened the driver.
  e.note = "access=" + sim::Hex32(access) + " share=" + sim::Hex32(share) +
           " disposition=" + std::to_string(disposition) + " flags=" + sim::Hex32(flags);
  if (I.Faulted(sim::Fault::DriverOpen, [&] { return "CreateFile " + dev; })) {
    e.ok = false;
    e.note += " (fault plan)";
    I.self.Record(std::move(e));
    I.Fail(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  auto it = I.drivers.find(dev);
  if (it == I.drivers.end() || I.absent.count(dev) != 0) {
    e.ok = false;
    e.note += it == I.drivers.end() ? " (no such device)" : " (absent)";
    I.self.Record(std::move(e));
    I.Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto o = std::make_unique<Object>();
  o->kind = ObjKind::Driver;
  o->name = "driver " + dev;
  o->device = dev;
  o->driver = it->second;
  I.self.Record(std::move(e));
  I.last_error = ERROR_SUCCESS;
  return I.Add(std::move(o));
}

}  // namespace

HANDLE CreateFile(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPVOID,
                  DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
  Device::Impl* I = sim::LiveOp([&] { return "CreateFile " + sim::ToUtf8(sim::W(lpFileName)); });
  if (I == nullptr) return INVALID_HANDLE_VALUE;
  if (lpFileName == nullptr) {
    I->Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::u16string path(lpFileName);
  if (sim::IsDeviceName(path))
    return OpenDriver(*I, path, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
  if (path.empty()) {
    I->Fail(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (I->Faulted(sim::Fault::FileOpen, [&] { return "CreateFile " + sim::ToUtf8(path); })) {
    I->Fail(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  const Resolved r = I->Resolve(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  const DWORD err = sim::OpenHostFile(*I, r, path, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                                      dwFlagsAndAttributes, &h);
  if (err != 0) {
    I->Fail(err);
    return INVALID_HANDLE_VALUE;
  }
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
  const Object* o = sim::Installed()->impl().FindAny(h);
  return o != nullptr ? o->name : "(no such handle)";
}
}  // namespace

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead, LPVOID) {
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  Device::Impl* I = sim::LiveOp([&] { return "ReadFile " + HandleName(hFile); });
  if (I == nullptr) return FALSE;
  Object* o = TransferTarget(I, hFile, GENERIC_READ, lpBuffer, nNumberOfBytesToRead, sim::Fault::FileRead,
                             ERROR_READ_FAULT);
  if (o == nullptr) return FALSE;
  const DWORD want = I->Faulted(sim::Fault::FileShortRead, [&] { return "ReadFile " + o->name; })
                         ? nNumberOfBytesToRead / 2
                         : nNumberOfBytesToRead;
  auto* p = static_cast<uint8_t*>(lpBuffer);
  DWORD got = 0;
  while (got < want) {
    const ssize_t n = ::pread(o->fd, p + got, want - got, off_t(o->pos + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      I->Fail(ERROR_READ_FAULT);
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
    const ssize_t n = ::pwrite(o->fd, p + put, nNumberOfBytesToWrite - put, off_t(o->pos + put));
    if (n < 0) {
      if (errno == EINTR) continue;
      I->Fail(errno == ENOSPC ? sim::kErrorDiskFull : ERROR_WRITE_FAULT);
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
  const int64_t distance = lpDistanceToMoveHigh != nullptr
                               ? int64_t((uint64_t(uint32_t(*lpDistanceToMoveHigh)) << 32) | uint32_t(lDistanceToMove))
                               : int64_t(lDistanceToMove);
  int64_t base = 0;
  switch (dwMoveMethod) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = int64_t(o->pos); break;
    case FILE_END: base = int64_t(sim::HostSize(o->fd)); break;
    default: I->Fail(ERROR_INVALID_PARAMETER); return INVALID_SET_FILE_POINTER;
  }
  const int64_t np = base + distance;
  if (np < 0 || (lpDistanceToMoveHigh == nullptr && np > int64_t(0xFFFFFFFF))) {
    I->Fail(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  o->pos = uint64_t(np);
  if (lpDistanceToMoveHigh != nullptr) *lpDistanceToMoveHigh = LONG(uint64_t(np) >> 32);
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
  const uint64_t size = sim::HostSize(o->fd);
  if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = DWORD(size >> 32);
  if (DWORD(size) == INVALID_FILE_SIZE) I->last_error = ERROR_SUCCESS;
  return DWORD(size);
}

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
  const std::u16string path(lpFileName);
  const Resolved r = I->Resolve(path, true);
  if (r.error != 0) {
    I->Fail(r.error);
    return INVALID_HANDLE_VALUE;
  }
  if (r.is_root || r.trailing_separator) {
    I->Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool at_root = r.parent_rel.empty();
  std::vector<WIN32_FIND_DATA> found;
  std::error_code ec;
  for (auto it = sim::fs::directory_iterator(r.parent, ec); !ec && it != sim::fs::directory_iterator();
       it.increment(ec)) {
    const std::string host = it->path().filename().string();
    if (at_root && host == sim::kAttributeFile) continue;
    if (sim::IsLink(it->path()) && !sim::InsideRoot(I->root, it->path())) continue;  // leads outside
    const std::u16string name = sim::FromUtf8(host);
    if (!sim::Match(r.last, name)) continue;
    found.push_back(sim::Entry(*I, it->path(), sim::Join(r.parent_rel, host), name));
  }
  auto key = [](const WIN32_FIND_DATA& f) { return sim::FoldW(std::u16string(f.cFileName)); };
  auto less = [&](const WIN32_FIND_DATA& a, const WIN32_FIND_DATA& b) {
    const auto ka = key(a), kb = key(b);
    return ka != kb ? ka < kb : std::u16string(a.cFileName) < std::u16string(b.cFileName);
  };
  switch (I->order) {
    case sim::Order::AsStored: break;
    case sim::Order::Sorted: std::sort(found.begin(), found.end(), less); break;
    case sim::Order::Reversed:
      std::sort(found.begin(), found.end(), less);
      std::reverse(found.begin(), found.end());
      break;
    case sim::Order::Shuffled: {
      std::sort(found.begin(), found.end(), less);
      uint32_t h = I->seed ^ 2166136261u;  // a different order per folder, the same every run
      for (const char c : r.parent_rel) h = (h ^ uint8_t(c)) * 16777619u;
      std::mt19937 rng(h);
      std::shuffle(found.begin(), found.end(), rng);
      break;
    }
  }
  std::vector<WIN32_FIND_DATA> entries;
  if (!at_root) {
    for (const char16_t* dot : {u".", u".."}) {
      if (!sim::Match(r.last, dot)) continue;
      WIN32_FIND_DATA fd{};
      fd.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
      sim::SetName(&fd, dot);
      entries.push_back(fd);
    }
  }
  entries.insert(entries.end(), found.begin(), found.end());
  if (entries.empty()) {
    I->Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto o = std::make_unique<Object>();
  o->kind = ObjKind::Find;
  o->name = "find " + sim::ToUtf8(path);
  o->entries = std::move(entries);
  *lpFindFileData = o->entries[0];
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
  if (o->next >= o->entries.size()) {
    I->Fail(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *lpFindFileData = o->entries[o->next++];
  return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
  Device::Impl* I = sim::LiveForRelease();
  if (I == nullptr) return FALSE;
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
  if (!I.Faulted(kind, [&] { return std::string(call) + " " + sim::ToUtf8(sim::W(path)); })) return false;
  I.Fail(ERROR_ACCESS_DENIED);
  return true;
}
}  // namespace

BOOL CreateDirectory(LPCWSTR lpPathName, LPVOID) {
  Device::Impl* I = sim::LiveOp([&] { return "CreateDirectory " + sim::ToUtf8(sim::W(lpPathName)); });
  if (I == nullptr || Refused(*I, sim::Fault::Folder, "CreateDirectory", lpPathName)) return FALSE;
  const Resolved r = I->Resolve(sim::W(lpPathName));
  DWORD err = r.error;
  if (err == 0 && (r.is_root || r.exists)) err = ERROR_ALREADY_EXISTS;
  if (err == 0 && sim::IsAttributeFile(r)) err = ERROR_ACCESS_DENIED;
  std::error_code ec;
  if (err == 0 && !sim::fs::create_directory(r.host, ec)) err = sim::FromErrno(ec.value(), ERROR_ACCESS_DENIED);
  if (err != 0) {
    I->Fail(err);
    return FALSE;
  }
  I->ForgetAttrs(r.rel);
  return TRUE;
}

BOOL RemoveDirectory(LPCWSTR lpPathName) {
  Device::Impl* I = sim::LiveOp([&] { return "RemoveDirectory " + sim::ToUtf8(sim::W(lpPathName)); });
  if (I == nullptr || Refused(*I, sim::Fault::Folder, "RemoveDirectory", lpPathName)) return FALSE;
  const Resolved r = I->Resolve(sim::W(lpPathName));
  DWORD err = r.error;
  std::error_code ec;
  if (err == 0 && !r.exists) err = ERROR_FILE_NOT_FOUND;
  if (err == 0 && r.is_root) err = ERROR_ACCESS_DENIED;
  if (err == 0 && !r.is_dir) err = sim::kErrorDirectory;
  if (err == 0 && (I->Attributes(r.rel, true) & FILE_ATTRIBUTE_READONLY) != 0) err = ERROR_ACCESS_DENIED;
  if (err == 0 && !sim::fs::is_empty(r.host, ec)) err = ERROR_DIR_NOT_EMPTY;
  if (err == 0 && !sim::fs::remove(r.host, ec)) err = sim::FromErrno(ec.value(), ERROR_ACCESS_DENIED);
  if (err != 0) {
    I->Fail(err);
    return FALSE;
  }
  I->ForgetAttrs(r.rel);
  return TRUE;
}

BOOL DeleteFile(LPCWSTR lpFileName) {
  Device::Impl* I = sim::LiveOp([&] { return "DeleteFile " + sim::ToUtf8(sim::W(lpFileName)); });
  if (I == nullptr || Refused(*I, sim::Fault::Delete, "DeleteFile", lpFileName)) return FALSE;
  const Resolved r = I->Resolve(sim::W(lpFileName));
  DWORD err = r.error;
  std::error_code ec;
  if (err == 0 && !r.exists) err = ERROR_FILE_NOT_FOUND;
  if (err == 0 && r.is_dir) err = ERROR_ACCESS_DENIED;
  if (err == 0 && (I->Attributes(r.rel, false) & FILE_ATTRIBUTE_READONLY) != 0) err = ERROR_ACCESS_DENIED;
  if (err == 0 && I->IsOpen(r.host.string())) err = ERROR_SHARING_VIOLATION;
  if (err == 0 && !sim::fs::remove(r.host, ec)) err = sim::FromErrno(ec.value(), ERROR_ACCESS_DENIED);
  if (err != 0) {
    I->Fail(err);
    return FALSE;
  }
  I->ForgetAttrs(r.rel);
  return TRUE;
}

BOOL MoveFile(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  Device::Impl* I = sim::LiveOp([&] { return "MoveFile " + sim::ToUtf8(sim::W(lpExistingFileName)); });
  if (I == nullptr || Refused(*I, sim::Fault::Rename, "MoveFile", lpExistingFileName)) return FALSE;
  const Resolved a = I->Resolve(sim::W(lpExistingFileName));
  const Resolved b = I->Resolve(sim::W(lpNewFileName));
  DWORD err = a.error;
  if (err == 0 && !a.exists) err = ERROR_FILE_NOT_FOUND;
  if (err == 0 && a.is_root) err = ERROR_ACCESS_DENIED;
  if (err == 0) err = b.error;
  const bool same = err == 0 && b.exists && sim::FoldedEqual(a.rel, b.rel);  // a change of case
  if (err == 0 && (b.is_root || (b.exists && !same))) err = ERROR_ALREADY_EXISTS;
  if (err == 0 && sim::IsAttributeFile(b)) err = ERROR_ACCESS_DENIED;
  const std::string to = err == 0 ? sim::Join(b.parent_rel, b.given) : std::string();
  if (err == 0 && a.is_dir && sim::FoldAscii(to).rfind(sim::FoldAscii(a.rel) + "/", 0) == 0)
    err = ERROR_ACCESS_DENIED;  // into itself
  if (err == 0 && (I->IsOpen(a.host.string()) || I->AnyOpenBelow(a.host.string()))) err = ERROR_SHARING_VIOLATION;
  std::error_code ec;
  if (err == 0) {
    sim::fs::rename(a.host, b.parent / b.given, ec);
    if (ec) err = sim::FromErrno(ec.value(), ERROR_ACCESS_DENIED);
  }
  if (err != 0) {
    I->Fail(err);
    return FALSE;
  }
  I->MoveAttrs(a.rel, to);
  return TRUE;
}

BOOL SetFileAttributes(LPCWSTR lpFileName, DWORD dwFileAttributes) {
  Device::Impl* I = sim::LiveOp([&] { return "SetFileAttributes " + sim::ToUtf8(sim::W(lpFileName)); });
  if (I == nullptr || Refused(*I, sim::Fault::Attributes, "SetFileAttributes", lpFileName)) return FALSE;
  const Resolved r = I->Resolve(sim::W(lpFileName));
  DWORD err = r.error;
  if (err == 0 && !r.exists) err = ERROR_FILE_NOT_FOUND;
  if (err == 0 && r.is_root) err = ERROR_ACCESS_DENIED;
  if (err != 0) {
    I->Fail(err);
    return FALSE;
  }
  I->SetStored(r.rel, dwFileAttributes);
  return TRUE;
}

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
  const std::u16string src(lpExistingFileName), dst(lpNewFileName);
  const Resolved rs = I->Resolve(src);
  const Resolved rd = I->Resolve(dst);
  DWORD err = rs.error;
  if (err == 0 && !rs.exists) err = ERROR_FILE_NOT_FOUND;
  if (err == 0 && rs.is_dir) err = ERROR_ACCESS_DENIED;
  if (err == 0) err = rd.error;
  if (err == 0 && (rd.is_root || (rd.exists && rd.is_dir))) err = ERROR_ACCESS_DENIED;
  if (err == 0 && rd.exists && rd.host == rs.host) err = ERROR_SHARING_VIOLATION;
  if (err == 0 && rd.exists && (dwCopyFlags & COPY_FILE_FAIL_IF_EXISTS) != 0) err = ERROR_FILE_EXISTS;
  HANDLE hs = INVALID_HANDLE_VALUE, hd = INVALID_HANDLE_VALUE;
  if (err == 0) err = sim::OpenHostFile(*I, rs, src, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, &hs);
  if (err == 0) {
    err = sim::OpenHostFile(*I, rd, dst, GENERIC_WRITE, 0, CREATE_ALWAYS, 0, &hd);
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
  const std::string target_rel = d->rel;
  const sim::fs::path target_host = d->share_key;
  const uint64_t total = sim::HostSize(s->fd);
  bool quiet = lpProgressRoutine == nullptr;
  enum class End { Done, Cancel, Stop, Fail, Cut } end = End::Done;
  DWORD fail = 0;
  auto report = [&](uint64_t done, DWORD reason) {
    if (quiet) return;
    const DWORD r = lpProgressRoutine(LONGLONG(total), LONGLONG(done), LONGLONG(total), LONGLONG(done), 1, reason,
                                      hs, hd, lpData);
    if (r == PROGRESS_CANCEL) end = End::Cancel;
    else if (r == PROGRESS_STOP) end = End::Stop;
    else if (r == PROGRESS_QUIET) quiet = true;
    if (I->power_cut) end = End::Cut;  // inside the progress routine
  };
  if (I->config.copy_reports_start) report(0, CALLBACK_STREAM_SWITCH);
  std::vector<uint8_t> buf(std::min<uint64_t>(I->copy_chunk, std::max<uint64_t>(total, 1)));
  uint64_t done = 0;
  bool kernelCopy = true;
  while (end == End::Done && done < total) {
    if (pbCancel != nullptr && *pbCancel) {
      end = End::Cancel;
      break;
    }
    if (done > 0 && !I->Operation([&] { return "CopyFileEx " + sim::ToUtf8(src) + " at byte " + std::to_string(done); })) {
      end = End::Cut;
      break;
    }
    const size_t want = size_t(std::min<uint64_t>(buf.size(), total - done));
    if (const DWORD chunkError = sim::CopyChunk(s->fd, d->fd, done, want, buf, &kernelCopy); chunkError != 0) {
      end = End::Fail;
      fail = chunkError;
      break;
    }
    done += want;
    report(done, CALLBACK_CHUNK_FINISHED);
  }
  if (end == End::Done && pbCancel != nullptr && *pbCancel) end = End::Cancel;
  const std::string source_rel = s->rel;
  const sim::fs::path source_host = s->share_key;
  I->Remove(hs);
  I->Remove(hd);
  if (end == End::Cut) return FALSE;  // the target stays as far as it got
  std::error_code ec;
  if (end == End::Done) {
    I->SetStored(target_rel, I->Attributes(source_rel, false));
    sim::fs::last_write_time(target_host, sim::fs::last_write_time(source_host, ec), ec);
    I->last_error = ERROR_SUCCESS;
    return TRUE;
  }
  if (end != End::Stop) {  // a stopped copy may be restarted; the rest leave no partial target
    sim::fs::remove(target_host, ec);
    I->ForgetAttrs(target_rel);
  }
  I->Fail(end == End::Fail ? fail : sim::kErrorRequestAborted);
  return FALSE;
}
