// The tree operations over random small trees: up to eight files and folders under \s (names
// of any case and length, contents, read-only, hidden and system files), sometimes older copies
// of the files already in \d, any enumeration order. Then GetTreeSize, CopyExeFile (once or
// twice), CheckExeFile, a change to one copied file and CheckExeFile again, and DeleteAllFile of
// both trees. Besides the sanitizers, each result is held against a plain reading of the tree:
// the size is the sum of the files a path can reach, a copy succeeds exactly when every path
// fits, a copy that succeeded holds the same bytes and attributes and is proven by the check,
// a changed file fails the check, the progress count is the bytes copied, and both trees end
// empty. Names that are no names (empty, "." or ".." for a file, or holding "\", "/" or ":", as
// a hand-written flash disk may hold them) stand in the tree too, files or empty folders: no
// walk counts, copies or enters them, every walk leaves them where they are, and a file beside
// the two trees, which such a name could reach, keeps its bytes. Nothing may be left open or
// allocated after each operation.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "appupdate/appupdate.h"
#include "fuzz_device.h"
#include "fuzz_input.h"

namespace {

using fuzz_support::FuzzDevice;

constexpr size_t kMaxEntries = 8;
constexpr size_t kMaxDepth = 4;
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

struct Node {
  int parent = -1;  // index of the folder holding it; -1 for the tree's top
  bool folder = false;
  std::u16string name;
  std::string content;
  DWORD attributes = 0;       // of a file: kKeptAttributes bits
  bool older = false;         // a file with an older copy in \d before the copy
  bool odd = false;           // its name is no plain name: only a search finds it
  std::u16string rel;         // path below the tree's top, "\" between the parts
  std::string hostRel;        // the same on the host: UTF-8, "/" between the parts
  size_t depth = 0;
};

struct Tree {
  std::vector<Node> nodes;
  bool fits = true;     // every path the operations form fits MAX_PATH
  uint64_t bytes = 0;   // all files
};

// A name the device's file system would hold but for "\", "/" or ":", or none at all, or the
// dots as a file's name: it joined to its folder's path would lead elsewhere.
bool OddName(const std::u16string& name, bool folder) {
  if (name.size() > 255 || (folder && (name == u"." || name == u".."))) return false;
  if (name.empty() || name == u"." || name == u"..") return true;
  bool separator = false;
  std::u16string rest;
  for (const char16_t c : name) {
    const bool sep = c == u'\\' || c == u'/' || c == u':';
    separator = separator || sep;
    rest += sep ? u'x' : c;
  }
  return separator && fuzz_support::DeviceName(rest);
}

// Paths as the operations form them under a top of three units ("\s\", "\d\"): a search
// "<folder>\*.*", a file "<folder>\name", a folder "<folder>\name\".
constexpr size_t kTop = 3;
size_t FolderLen(const Tree& t, int folder) { return folder < 0 ? kTop : kTop + t.nodes[size_t(folder)].rel.size() + 1; }
bool SearchFits(const Tree& t, int folder) { return FolderLen(t, folder) + 3 < MAX_PATH; }
bool EntryFits(const Tree& t, const Node& n) {
  return FolderLen(t, n.parent) + n.name.size() + (n.folder ? 1 : 0) < MAX_PATH;
}

// What GetTreeSize can reach: a folder whose search does not fit counts 0, an entry whose path
// does not fit is left out.
uint64_t Reachable(const Tree& t, int folder) {
  if (!SearchFits(t, folder)) return 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < t.nodes.size(); ++i) {
    const Node& n = t.nodes[i];
    if (n.parent != folder || n.odd || !EntryFits(t, n)) continue;
    sum += n.folder ? Reachable(t, int(i)) : n.content.size();
  }
  return sum;
}

Tree Read(fuzz_support::InputReader& in, unsigned count) {
  Tree t;
  t.nodes.reserve(count);
  for (unsigned i = 0; i < count && !in.empty(); ++i) {
    const uint8_t kind = in.Byte();
    Node n;
    n.folder = (kind & 1) != 0;
    int folders[kMaxEntries + 1] = {-1};
    size_t nFolders = 1;
    for (size_t k = 0; k < t.nodes.size(); ++k)
      if (t.nodes[k].folder && !t.nodes[k].odd && t.nodes[k].depth < kMaxDepth) folders[nFolders++] = int(k);
    n.parent = folders[((kind >> 1) & 7) % nFolders];
    n.name = fuzz_support::WideFromBytes(in.Text(fuzz_support::kTreeNameMax));
    if (kind & 0x10) n.name.append(size_t(60 + in.Below(60)), u'n');  // long: deep paths may not fit
    if (!n.folder) {
      n.content = in.Text(fuzz_support::kTreeContentMax);
      if (kind & 0x20) n.attributes |= FILE_ATTRIBUTE_READONLY;
      if (kind & 0x40) n.attributes |= FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
      n.older = (kind & 0x80) != 0;
    }
    n.odd = !fuzz_support::DeviceName(n.name);
    if (n.odd && !OddName(n.name, n.folder)) continue;
    if (n.odd) n.attributes = 0, n.older = false;
    const std::string utf8 = sim::ToUtf8(n.name);
    if (utf8.size() > 255) continue;
    bool taken = false;  // the device ignores case
    for (const Node& o : t.nodes) taken = taken || (o.parent == n.parent && fuzz_support::SameName(o.name, n.name));
    if (taken) continue;
    if (n.parent < 0) {
      n.depth = 1;
      n.rel = n.name;
      n.hostRel = utf8;
    } else {
      const Node& p = t.nodes[size_t(n.parent)];
      n.depth = p.depth + 1;
      n.rel.reserve(p.rel.size() + 1 + n.name.size());
      n.rel.append(p.rel).append(1, u'\\').append(n.name);
      n.hostRel.reserve(p.hostRel.size() + 1 + utf8.size());
      n.hostRel.append(p.hostRel).append(1, '/').append(utf8);
    }
    t.nodes.push_back(std::move(n));
  }
  for (const Node& n : t.nodes) {
    if (n.odd) continue;
    if (!n.folder) t.bytes += n.content.size();
    if (!EntryFits(t, n) || (n.folder && !SearchFits(t, int(&n - t.nodes.data())))) t.fits = false;
  }
  return t;
}

[[noreturn]] void Wrong(const char* what, const Tree& t) {
  std::fprintf(stderr, "fuzz_tree: %s; the tree under \\s:\n", what);
  for (const Node& n : t.nodes)
    std::fprintf(stderr, "  %s%s (%zu bytes, attributes 0x%X%s%s)\n", sim::ToUtf8(n.rel).c_str(), n.folder ? "\\" : "",
                 n.content.size(), unsigned(n.attributes), n.older ? ", older copy in \\d" : "",
                 n.odd ? ", no plain name" : "");
  std::abort();
}

// Only an empty folder can be removed; it is made again for the next run.
bool Empty(sim::Device& d, const std::string& p) { return d.RemoveHostFolder(p) && d.MakeHostFolder(p); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::InputReader in(data, size);
  const uint8_t options = in.Byte();
  const bool copyTwice = (options & 1) != 0;
  const unsigned change = (options >> 1) & 3;  // 0 none, 1 a byte changed, 2 a byte added, 3 deleted
  const auto order = sim::Order((options >> 3) & 3);
  const bool olderCopies = (options & 0x20) != 0;
  const uint32_t seed = in.Byte();
  const unsigned changed = in.Byte();
  const Tree t = Read(in, in.Below(kMaxEntries + 1));

  auto& fd = FuzzDevice::Get({"s", "d"});
  fd.BeginRun();
  static const std::string src = (fd.root() / "s").string(), dst = (fd.root() / "d").string();
  static const std::string srcHost = src + "/", dstHost = dst + "/";
  // Beside the trees, where a name such as "..\\keep" would lead.
  static const std::string keep = (fd.root() / "keep").string();
  static const std::string kKept = "beside the trees";
  fd.WriteHost(keep, reinterpret_cast<const uint8_t*>(kKept.data()), kKept.size());
  // Each into a text that keeps its room; one use at a time.
  auto host = [&](const std::string& top, const Node& n) -> const std::string& {
    thread_local std::string p;
    return p.assign(top).append(n.hostRel);
  };
  auto device = [&](const char16_t* top, const Node& n) -> const std::u16string& {
    thread_local std::u16string p;
    return p.assign(top).append(n.rel);
  };
  // Attributes go through the platform, as the simulator keeps them; only where a path fits.
  std::vector<size_t> files;
  bool odd = false;
  for (size_t i = 0; i < t.nodes.size(); ++i) {
    const Node& n = t.nodes[i];
    if (n.odd) {
      const std::string folder = n.parent < 0 ? src : host(srcHost, t.nodes[size_t(n.parent)]);
      if (!fd.dev().PlaceOddEntry(folder, sim::ToUtf8(n.name), n.folder, n.content)) Wrong("cannot place an odd name", t);
      odd = true;
      continue;
    }
    if (n.folder) {
      fd.dev().MakeHostFolder(host(srcHost, n));
      if (t.fits && olderCopies) fd.dev().MakeHostFolder(host(dstHost, n));
      continue;
    }
    files.push_back(i);
    fd.WriteHost(host(srcHost, n), reinterpret_cast<const uint8_t*>(n.content.data()), n.content.size());
    if (t.fits && n.attributes != 0 && !SetFileAttributes(device(u"\\s\\", n).c_str(), n.attributes))
      Wrong("cannot set a source file's attributes", t);
    if (t.fits && olderCopies && n.older) {
      const std::string old = n.content + "old";
      fd.WriteHost(host(dstHost, n), reinterpret_cast<const uint8_t*>(old.data()), old.size());
      if (!SetFileAttributes(device(u"\\d\\", n).c_str(), FILE_ATTRIBUTE_READONLY)) Wrong("cannot set an old copy read-only", t);
    }
  }
  fd.dev().SetOrder(order, seed);

  const float fSize = GetTreeSize(u"\\s\\");
  fd.CheckBalance("GetTreeSize");
  if (fSize != float(Reachable(t, -1))) Wrong("GetTreeSize is not the sum of the reachable files", t);

  g_State.g_qwTotalBytes = static_cast<ULONGLONG>(fSize);
  const BOOL copied = CopyExeFile(u"\\s\\", u"\\d\\");
  fd.CheckBalance("CopyExeFile");
  if ((copied == 1) != t.fits) Wrong(copied ? "CopyExeFile copied a tree with a path too long" : "CopyExeFile failed", t);
  if (copied) {
    if (g_State.g_qwCopiedBytes != t.bytes) Wrong("the progress count is not the bytes copied", t);
    for (const size_t i : files) {
      const Node& n = t.nodes[i];
      std::string bytes;
      if (!fd.dev().ReadHostFile(host(dstHost, n), &bytes) || bytes != n.content) Wrong("a copy is not its source", t);
      if (n.attributes != 0) {
        WIN32_FIND_DATA found;
        HANDLE h = FindFirstFile(device(u"\\d\\", n).c_str(), &found);
        if (h == INVALID_HANDLE_VALUE) Wrong("cannot find a copy", t);
        FindClose(h);
        if ((found.dwFileAttributes & kKeptAttributes) != n.attributes) Wrong("a copy lost its attributes", t);
      }
    }
    if (!CheckExeFile(u"\\s\\", u"\\d\\")) Wrong("CheckExeFile refused a tree CopyExeFile copied", t);
    fd.CheckBalance("CheckExeFile");
    if (copyTwice) {
      if (!CopyExeFile(u"\\s\\", u"\\d\\")) Wrong("a second CopyExeFile over the copy failed", t);
      if (!CheckExeFile(u"\\s\\", u"\\d\\")) Wrong("CheckExeFile refused the second copy", t);
      fd.CheckBalance("second CopyExeFile");
    }
    if (change != 0 && !files.empty()) {
      const Node& n = t.nodes[files[changed % files.size()]];
      const std::string p = host(dstHost, n);
      std::string s = n.content;
      if (change == 1 && !s.empty()) s[changed % s.size()] = char(~s[changed % s.size()]);
      else if (change != 3) s += char(changed);
      if (change == 3) {  // through the platform, which keeps the attributes
        const std::u16string copy = device(u"\\d\\", n);
        if (!SetFileAttributes(copy.c_str(), FILE_ATTRIBUTE_NORMAL) || !DeleteFile(copy.c_str())) Wrong("cannot delete a copy", t);
      } else {
        fd.WriteHost(p, reinterpret_cast<const uint8_t*>(s.data()), s.size());
      }
      if (CheckExeFile(u"\\s\\", u"\\d\\")) Wrong("CheckExeFile proved a tree with a changed file", t);
      fd.CheckBalance("CheckExeFile of a changed tree");
    }
  }

  const BOOL dstGone = DeleteAllFile(u"\\d");
  fd.CheckBalance("DeleteAllFile");
  const BOOL srcGone = DeleteAllFile(u"\\s");
  fd.CheckBalance("DeleteAllFile");
  std::string left;
  if (!fd.dev().ReadHostFile(keep, &left) || left != kKept) Wrong("a file beside the trees changed", t);
  for (const Node& n : t.nodes) {
    if (!n.odd) continue;
    const std::string folder = n.parent < 0 ? src : host(srcHost, t.nodes[size_t(n.parent)]);
    const std::vector<std::string> names = fd.dev().ListHostFolder(folder);
    if (std::find(names.begin(), names.end(), sim::ToUtf8(n.name)) == names.end()) Wrong("an odd name was removed", t);
  }
  if (t.fits && !odd) {
    if (!dstGone || !Empty(fd.dev(), dst)) Wrong("DeleteAllFile did not empty the copy", t);
    if (!srcGone || !Empty(fd.dev(), src)) Wrong("DeleteAllFile did not empty the source", t);
  } else if (t.fits) {  // what holds an odd name stays, with that name
    if (!dstGone || !Empty(fd.dev(), dst)) Wrong("DeleteAllFile did not empty the copy", t);
    if (!srcGone) Wrong("DeleteAllFile failed on the source", t);
    if (!fd.dev().ClearHostFolder(src)) Wrong("the host cannot clear a tree", t);
  } else {
    // Paths the platform cannot name: the host clears what is left (no attributes were set).
    for (const auto& top : {src, dst})
      if (!fd.dev().ClearHostFolder(top)) Wrong("the host cannot clear a tree", t);
  }
  fd.dev().SetOrder(sim::Order::AsStored);
  fd.EndRun("the tree operations");
  return 0;
}
