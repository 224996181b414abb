// tesk pack: update files as the device reads them. `pack os` writes the BIN records with the
// signature trailer, `pack boot` the boot loader with its ".crc" companion, `pack app` the
// application package APP_DATA from a host tree.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tools/app_package.h"
#include "tools/commands.h"
#include "tools/device_lock.h"
#include "tools/interrupt.h"
#include "tools/package.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;

// Failures for input the caller can correct carry this code; those thrown with a message alone
// leave the code to Failure's own default.
constexpr int kBadUsage = kExitBadUsage;

// Shared by `pack os` and `pack boot`; boot binds only raw, outdir, version, force and wait. An
// empty start, launch or recordSize means the default, while the optional fields tell an option
// left out from one given as empty text.
struct PackOptions {
  std::string raw, outdir;
  std::optional<std::string> version;
  std::string start, launch, recordSize;
  std::optional<std::string> company, product, language;
  bool force = false;
  bool wait = false;
};

// Takes 64 bits because callers print end addresses, which can lie one past the 32-bit range.
// "0x", 16 digits and the terminator need 19 of the 24 bytes.
std::string Hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

// Decimal or 0x-hex, the whole text, within 32 bits.
uint32_t ParseNumber(const std::string& text, const char* what) {
  // A bare "0x" does not count as hex: it is read as decimal, stops at the "x" and is refused
  // below.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  uint64_t v = 0;
  // from_chars accepts no prefix, sign or leading space for an unsigned value, hence the prefix
  // skipped by hand; "-1" and " 5" are refused.
  const auto r = std::from_chars(first, last, v, hex ? 16 : 10);
  // "12k" stops before last, so the pointer test refuses it. 0x100000000 fits the 64-bit v and
  // falls to the range test, and a number past 64 bits sets r.ec.
  if (text.empty() || r.ec != std::errc() || r.ptr != last || v > 0xFFFFFFFFull)
    throw Failure{std::string(what) + " \"" + text + "\" is not a 32-bit number (decimal or 0x hex)", kBadUsage};
  return uint32_t(v);
}

// Local time, not UTC. The text is six digits and a terminator, seven of the eight bytes.
std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char b[8];
  std::strftime(b, sizeof b, "%y%m%d", &local);
  return b;
}

// Today's date only when no key is given: "--key ''" is a mistake, not a wish for today.
std::string VersionKey(const std::optional<std::string>& given) {
  // CheckVersionKey answers with the reason for a refusal, and empty text means the key is good.
  // Today's date takes the same check as a given key.
  const std::string key = given ? *given : Today();
  if (const std::string why = CheckVersionKey(key); !why.empty()) throw Failure{"--key: " + why, kBadUsage};
  return key;
}

// The device's file system ignores case: a file whose name differs from one of ours only by case
// is the same name there, and the device would see only one of the two.
void WarnAboutCaseTwins(const fs::path& folder, const std::vector<std::string>& names) {
  std::error_code ec;
  // A folder that cannot be listed ends the loop quietly, since this is only a warning: increment
  // sets the iterator to the end when it fails.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string other = it->path().filename().string();
    for (const std::string& name : names)
      if (other != name && Fold(other) == Fold(name))
        Warn((folder / other).string() + " and " + name +
             " differ only by case: the device, whose file system ignores case, would hold only one of them; "
             "remove the one you do not mean");
  }
}

// Other images beside the one just written that the device takes in its place (greater version
// keys).
void WarnIfPassedOver(const fs::path& folder, const std::string& written, bool os) {
  // `written` is a bare file name, and so are the names that come back, which are joined to the
  // folder for the message. Their order matters: the text tells the user that the device takes the
  // first of them. They are joined as "a", "a and b" or "a, b and c".
  const std::vector<std::string> ahead = ImagesTakenBefore(folder, os, written);
  if (ahead.empty()) return;
  std::string names;
  for (size_t i = 0; i < ahead.size(); ++i)
    names += (i == 0 ? "" : i + 1 == ahead.size() ? " and " : ", ") + (folder / ahead[i]).string();
  const bool one = ahead.size() == 1;
  Warn(names + (one ? " has a greater version key than " : " have greater version keys than ") + written +
       ": the device takes " + (one ? "it" : "the first of them") + " instead; remove " + (one ? "it" : "them") +
       " to have " + written + " taken");
}

// Refuses a file over `limit` bytes before reading it.
Bytes ReadRaw(const std::string& path, uint64_t limit, const char* what) {
  // A size that cannot be read is no refusal here: the code goes on to ReadHostFile, whose error
  // text says what is wrong. `what` ends the message about a file that is too large, so callers
  // pass a phrase that states the limit.
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > limit)
    throw Failure{path + " holds " + std::to_string(size) + " bytes; " + what, kBadUsage};
  Bytes raw;
  std::string error;
  if (!ReadHostFile(path, raw, error)) throw Failure{error};
  return raw;
}

// The result of create_directories is not looked at; what counts is that a folder is there
// afterwards. One that already existed passes, and a plain file of that name is refused.
fs::path OutputFolder(const std::string& outdir) {
  std::error_code ec;
  fs::create_directories(outdir, ec);
  if (!fs::is_directory(outdir, ec)) throw Failure{outdir + " is not a folder and cannot be made"};
  return outdir;
}

void Write(const fs::path& file, const uint8_t* data, size_t size) {
  std::string error;
  if (!WriteHostFile(file, data, size, error)) throw Failure{error};
}

// Options, image size and address range are checked and the whole file is built in memory before
// the lock is taken or the output folder made, so refused input leaves nothing behind.
void PackOs(const PackOptions& o) {
  const std::string key = VersionKey(o.version);
  BinLayout layout;
  if (!o.start.empty()) layout.start = ParseNumber(o.start, "--start");
  // Must follow the parsing of --start: a launch address not given takes the start chosen there,
  // not the default one.
  layout.launch = o.launch.empty() ? layout.start : ParseNumber(o.launch, "--launch");
  if (!o.recordSize.empty()) layout.record_size = ParseNumber(o.recordSize, "--record-size");
  // Zero has to be refused here, because the record count printed at the end divides by this size.
  if (layout.record_size == 0 || layout.record_size > IMAGE_BUFFER_SIZE)
    throw Failure{"--record-size must be 1 to " + std::to_string(IMAGE_BUFFER_SIZE), kBadUsage};

  // The tags begin as this build's own for the key, and options given replace single fields. The
  // check comes after the replacing, so it covers the user's text as well.
  TrailerFields tags = BuildTags(key);
  if (o.company) tags.company = *o.company;
  if (o.product) tags.product = *o.product;
  if (o.language) tags.language = *o.language;
  if (const std::string why = CheckTrailerFields(tags); !why.empty()) throw Failure{why, kBadUsage};
  // The tags are built a second time to have this build's values to compare with. A different
  // company or product only warns and the file is still written; a different language passes
  // without a word.
  if (const TrailerFields own = BuildTags(key); tags.company != own.company || tags.product != own.product)
    Warn("company " + tags.company + ", product " + tags.product + ": this build's device takes only company " +
         own.company + ", product " + own.product + ", and refuses this image (it plays \\windows\\firmware.wav)");

  const std::string sizes = "an OS image has 1 to " + std::to_string(IMAGE_BUFFER_SIZE) + " (the device's update buffer)";
  const Bytes raw = ReadRaw(o.raw, IMAGE_BUFFER_SIZE, sizes.c_str());
  if (raw.empty()) throw Failure{o.raw + " holds 0 bytes; " + sizes, kBadUsage};
  // Computed in 64 bits so that a buffer ending at the top of the 32-bit address space does not
  // wrap to a small number.
  const uint64_t bufferEnd = uint64_t{IMAGE_RAM_BASE} + IMAGE_BUFFER_SIZE;
  // The image has to fit from its own start, not just be small enough: a start 0x1000 above
  // IMAGE_RAM_BASE leaves room for IMAGE_BUFFER_SIZE - 0x1000 bytes. An image that ends exactly at
  // bufferEnd is accepted.
  if (layout.start < IMAGE_RAM_BASE || layout.start + raw.size() > bufferEnd)
    throw Failure{"records from " + Hex(layout.start) + " to " + Hex(layout.start + raw.size()) +
                      " do not lie in the device's update buffer " + Hex(IMAGE_RAM_BASE) + "-" + Hex(bufferEnd),
                  kBadUsage};
  if (layout.start != IMAGE_RAM_BASE)
    std::fprintf(stderr,
                 "tesk: note: the device stores the image from address %s on; with --start %s its first %s "
                 "bytes in flash are not this image\n",
                 Hex(IMAGE_RAM_BASE).c_str(), Hex(layout.start).c_str(), Hex(layout.start - IMAGE_RAM_BASE).c_str());

  const Bytes file = BuildOsImageFile(raw, layout, tags);
  // The lock comes before the output folder is made or looked into, so the checks, the write and
  // the warnings that follow happen under one lock.
  const DeviceLock lock = LockDevice(DeviceHolding(o.outdir), LockKind::Exclusive, o.wait);
  const fs::path folder = OutputFolder(o.outdir);
  const fs::path out = folder / OsImageFileName(key);
  CheckOutputFile(out, o.force);
  WarnAboutCaseTwins(folder, {OsImageFileName(key)});
  Write(out, file.data(), file.size());
  // Runs after the write, so that the folder is judged as the device will find it, with the new
  // image in it.
  WarnIfPassedOver(folder, out.filename().string(), true);
  const uint32_t length = uint32_t(raw.size());
  // Rounded up, so a short last record counts: 200000 bytes in records of 65536 make 4, the last
  // one holding 3392.
  const uint64_t records = (raw.size() + layout.record_size - 1) / layout.record_size;
  std::printf("wrote %s: %zu bytes\n", out.string().c_str(), file.size());
  std::printf("  image start %s, length %s (%u bytes), launch %s, %llu records of up to %u bytes\n",
              Hex(layout.start).c_str(), Hex(length).c_str(), length, Hex(layout.launch).c_str(),
              static_cast<unsigned long long>(records), layout.record_size);
  std::printf("  trailer: company %s, product %s, version %s, language %s\n", tags.company.c_str(),
              tags.product.c_str(), tags.version.c_str(), tags.language.c_str());
  // A part page counts as a whole one. The first block is counted apart from those
  // NKFollowingBlocks gives for the length.
  std::printf("  on the device: %u pages, %u blocks from block %u on (more when some are bad)\n",
              length / PAGE_SIZE + (length % PAGE_SIZE != 0 ? 1 : 0), 1 + NKFollowingBlocks(length), NK_FIRST_BLOCK);
}

// Two files come out of one image: the raw bytes unchanged, and a check value computed from those
// same bytes. Either both are replaced or neither is.
void PackBoot(const PackOptions& o) {
  const std::string key = VersionKey(o.version);
  const Bytes raw = ReadRaw(o.raw, 0xFFFFFFFFull, "the device takes a 32-bit file size");
  if (raw.size() < CRC_MIN_IMAGE_SIZE)
    throw Failure{o.raw + " holds " + std::to_string(raw.size()) + " bytes; the device refuses a boot loader of " +
                      std::to_string(CRC_MIN_IMAGE_SIZE - 1) + " bytes or fewer",
                  kBadUsage};
  const DeviceLock lock = LockDevice(DeviceHolding(o.outdir), LockKind::Exclusive, o.wait);
  const fs::path folder = OutputFolder(o.outdir);
  const std::string name = BootImageFileName(key);
  // Both names are checked before anything is written, so an existing companion alone is enough to
  // stop the command when --force is absent.
  CheckOutputFile(folder / name, o.force);
  CheckOutputFile(folder / CrcCompanionName(name), o.force);
  const auto companion = BuildCrcCompanion(raw.data(), raw.size());
  WarnAboutCaseTwins(folder, {name, CrcCompanionName(name)});
  // Both or neither: a new image beside an old check value is refused by the device.
  std::string error;
  if (!WriteHostFiles({{folder / name, raw.data(), raw.size()},
                       {folder / CrcCompanionName(name), companion.data(), companion.size()}},
                      error))
    throw Failure{error};
  WarnIfPassedOver(folder, name, false);
  std::printf("wrote %s: %zu bytes\n", (folder / name).string().c_str(), raw.size());
  std::printf("wrote %s: check value %s\n", (folder / CrcCompanionName(name)).string().c_str(),
              CheckValueText(ChainedCheckValue(raw.data(), raw.size())).c_str());
  // The file keeps its full length, and its check value covers all of it; the note only tells how
  // much of it reaches flash.
  if (raw.size() > EBOOT_IMAGE_BYTES)
    std::printf("  note: only the first %u bytes go to flash (blocks 0-4)\n", EBOOT_IMAGE_BYTES);
}

// ---- pack app ----------------------------------------------------------------------------

struct PackAppOptions {
  std::string src, updatedir;
  bool force = false;
  bool wait = false;
};

// Absolute, links resolved as far as the path exists, no trailing separator.
fs::path Canonical(const fs::path& p) {
  // "a/b/" ends in an empty file name, which the last step drops to give "a/b". Inside compares
  // paths part by part, and the empty part would make an outer folder fail to match what lies
  // below it.
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (c.has_parent_path() && c.filename().empty()) c = c.parent_path();
  return c;
}

// inner is outer or lies below it.
bool Inside(const fs::path& inner, const fs::path& outer) {
  // Whole path parts are compared, not characters: /a/b holds /a/b/c because outer runs out first,
  // while /a/bc differs at the second name and is outside. Equal paths count as inside. Both
  // arguments should come from Canonical, as links and ".." are not resolved here.
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  (void)i;
  return o == outer.end();
}

// A folder of our own inside UPDATEDIR, removed with all it holds unless kept.
class WorkFolder {
 public:
  // It lies inside UPDATEDIR so that the finished package can be renamed into place, which works
  // only within one file system. mkdtemp fills in the X characters of templ itself, so path_ is
  // taken from it afterwards.
  explicit WorkFolder(const fs::path& in) {
    std::string templ = (in / ".tesk-pack-XXXXXX").string();
    const SignalsHeld held;  // made and registered as one step
    if (::mkdtemp(templ.data()) == nullptr) throw Failure{"cannot make a folder in " + in.string()};
    path_ = templ;
    guard_ = Temporary(path_);
  }
  // The error code form does not throw on a file system error, which matters because this also
  // runs while a Failure is on its way up.
  ~WorkFolder() {
    std::error_code ec;
    if (!kept_) fs::remove_all(path_, ec);
  }
  // A copy would be a second owner that removes the same folder.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }
  // Both removers must be turned off: kept_ stops the destructor, and dropping the guard ends its
  // hold on the folder. Used when an old package could not be moved back and this folder holds it.
  void Keep() {
    kept_ = true;
    guard_.Drop();
  }

 private:
  fs::path path_;
  bool kept_ = false;
  Temporary guard_;
};

// One file, by our own loop: a failure names the side that failed, the source read or the copy
// written (a full disk is the copy's, not the source's).
void CopyOne(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw Failure{"cannot read " + from.string() + ": " + std::strerror(errno) + "; nothing written"};
  struct stat st{};
  ::fstat(in, &st);
  // O_EXCL refuses a target that already exists. The source's mode can be given at once, even a
  // read-only one: it governs later opens, and this descriptor stays writable. The umask still
  // applies.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    // Saved first, since close may change errno.
    const int why = errno;
    ::close(in);
    throw Failure{"cannot write " + to.string() + ": " + std::strerror(why) + "; nothing written"};
  }
  // Errors are gathered here rather than thrown inside the loop, so that both descriptors are
  // closed on every way out of it.
  std::string failure;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = "cannot read " + from.string() + ": " + std::strerror(errno);
    if (n <= 0) break;
    // write may take less than it was offered: if 40000 of 65536 bytes go, the next turn offers
    // the other 25536.
    for (ssize_t done = 0; done < n && failure.empty();) {
      const ssize_t w = ::write(out, buf.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write that returns 0 sets no errno, so it is reported as a full disk; taken as progress,
      // it would loop for ever.
      if (w <= 0) failure = "cannot write " + to.string() + ": " + std::strerror(w < 0 ? errno : ENOSPC);
      else done += w;
    }
    if (!failure.empty()) break;
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts too, unless an
  // earlier failure already explains more.
  if (::close(out) != 0 && failure.empty()) failure = "cannot write " + to.string() + ": " + std::strerror(errno);
  if (!failure.empty()) throw Failure{failure + "; nothing written"};
}

// Needs the scan to list a folder before what lies in it, because each step makes only the last
// part of its path. `from` must be the root that was scanned.
void CopyTree(const AppScan& scan, const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directory(to, ec);
  if (ec) throw Failure{"cannot make " + to.string() + ": " + ec.message()};
  for (const AppEntry& e : scan.entries) {
    // The path below the source root is kept: with root /s, /s/apps/x.exe goes to apps/x.exe under
    // `to`.
    const fs::path target = to / e.host.lexically_relative(from);
    if (e.folder) {
      fs::create_directory(target, ec);
    } else {
      CopyOne(e.host, target);
      // The package was judged by the scan, so a file that has grown or shrunk since then is
      // refused. If the size cannot be read, ec is set and the test below reports it.
      if (fs::file_size(target, ec) != e.size && !ec)
        throw Failure{e.host.string() + " changed while it was copied; nothing written"};
    }
    if (ec) throw Failure{"cannot copy " + e.host.string() + ": " + ec.message() + "; nothing written"};
  }
}

// The package's read-only files marked so in the attributes the simulator keeps for `device`,
// where Wine sees their mode; the marks of the packages it replaced (`replaced`, in any case) go.
// Returns how many there are.
size_t MarkPackageReadOnly(const AppScan& scan, const fs::path& src, const fs::path& device, const fs::path& target,
                           const std::vector<fs::path>& replaced) {
  const size_t count = size_t(std::count_if(scan.entries.begin(), scan.entries.end(),
                                            [](const AppEntry& e) { return e.read_only; }));
  if (device.empty()) return count;  // no attributes to keep them in
  // The attributes are kept by path below the device's fs folder, so the paths are made relative
  // to it. That is done on the text alone, which is why this root is made canonical like the
  // target.
  const fs::path fsRoot = Canonical(device / "fs");
  const std::string package = target.lexically_relative(fsRoot).generic_string();
  // Besides the replaced packages, the new package's own path is among the folders, so marks left
  // from an earlier package at the same path go as well.
  std::vector<std::string> folders = {package}, marks;
  for (const fs::path& old : replaced) folders.push_back(old.lexically_relative(fsRoot).generic_string());
  for (const AppEntry& e : scan.entries)
    if (e.read_only) marks.push_back(package + "/" + e.host.lexically_relative(src).generic_string());
  std::string error;
  // By now the new package has been renamed into place and is not taken back, so the message says
  // both that it is there and what is lacking.
  if (!sim::MarkReadOnly(fsRoot, folders, marks, &error))
    throw Failure{error + "; " + target.string() + " is in place, but the simulator takes its files for writable"};
  return count;
}

// Works in stages: refuse bad paths, scan the source, copy it into a work folder inside UPDATEDIR,
// move any old package aside, rename the new one into place, then record the read-only files.
// Until the renames begin an existing package is untouched, and a failure during them tries to put
// it back. Bad paths throw a Failure, while a tree the scan refuses is listed and returns a
// status.
int PackApp(const PackAppOptions& o) {
  std::error_code ec;
  if (!fs::is_directory(o.src, ec))
    throw Failure{o.src + (fs::exists(o.src, ec) ? " is not a folder" : " does not exist")};
  if (fs::exists(o.updatedir, ec) && !fs::is_directory(o.updatedir, ec)) throw Failure{o.updatedir + " is not a folder"};
  // The nesting tests below need both paths canonical, or a link or ".." could hide that one
  // folder lies in the other.
  const fs::path src = Canonical(o.src), update = Canonical(o.updatedir);
  const fs::path device = DeviceHolding(update);
  const DeviceLock lock = LockDevice(device, LockKind::Exclusive, o.wait);
  // Inside holds for equal paths too, so SRCDIR and UPDATEDIR being the same folder is refused
  // here.
  if (Inside(update, src))
    throw Failure{"UPDATEDIR " + o.updatedir + " lies inside SRCDIR " + o.src + ": the package would hold itself",
                  kBadUsage};
  // The device sees APP_DATA in any case, so every such entry is the package.
  const std::vector<fs::path> existing =
      fs::is_directory(update, ec) ? FindWithoutCase(update, "APP_DATA") : std::vector<fs::path>{};
  // Comes before the wider test of SRCDIR against UPDATEDIR, which would also catch most such
  // sources but with a less exact message. The entry is resolved first, so a source reached
  // through an APP_DATA link is found as well.
  for (const fs::path& e : existing)
    if (Inside(src, Canonical(e)))
      throw Failure{"SRCDIR " + o.src + " lies inside " + (fs::path(o.updatedir) / e.filename()).string() +
                        ", which the package replaces",
                    kBadUsage};
  if (Inside(src, update))
    throw Failure{"SRCDIR " + o.src + " lies inside UPDATEDIR " + o.updatedir +
                      ": the device would find the source tree in its update folder beside APP_DATA; keep it "
                      "outside",
                  kBadUsage};
  // symlink_status looks at the entry itself, so a link to a folder is refused like a plain file.
  for (const fs::path& e : existing)
    if (!fs::is_directory(fs::symlink_status(e, ec)))
      throw Failure{(fs::path(o.updatedir) / e.filename()).string() +
                    " is not a folder; pack app replaces only an APP_DATA folder, so move it away first"};
  if (!existing.empty() && !o.force)
    throw Failure{(fs::path(o.updatedir) / existing.front().filename()).string() +
                      " exists; give --force to replace it",
                  kBadUsage};

  const AppScan scan = ScanAppPackage(src);
  if (!scan.problems.empty()) {
    std::fprintf(stderr, "tesk: %s cannot be packed, nothing written: the device could not take %zu of its entries\n",
                 o.src.c_str(), scan.problems.size());
    for (const AppProblem& p : scan.problems) std::fprintf(stderr, "  %s: %s\n", p.where.c_str(), p.why.c_str());
    return kBadUsage;  // an input pack does not build from, like a raw image the device refuses
  }

  // An UPDATEDIR made here goes again when a signal stops the command before the package is in it.
  Temporary made;
  if (!fs::exists(fs::symlink_status(update, ec))) {
    if (update.has_parent_path()) fs::create_directories(update.parent_path(), ec);
    const SignalsHeld held;  // made and registered as one step
    // create_directory returns true only if it made the folder; one that was already there is not
    // ours to remove and is not registered.
    if (fs::create_directory(update, ec)) made = Temporary(update);
  }
  if (!fs::is_directory(update, ec)) throw Failure{o.updatedir + " is not a folder and cannot be made"};
  WorkFolder work(update);
  CopyTree(scan, src, work.path() / "APP_DATA");
  // From here the old package lies in the work folder until the new one is in place: a signal
  // then would remove it with the work folder.
  const SignalsHeld held;
  // The old package goes aside only now that the new one is complete, and comes back when the new
  // one cannot take its place.
  std::vector<std::pair<fs::path, fs::path>> moved;
  // A package that cannot go back stays where it was set aside, and the message says where.
  auto restore = [&]() -> std::string {
    std::string stuck;
    // Each pair holds the original path first and the set-aside path second, so the rename runs
    // from second to first. One that fails does not stop the others from going back.
    for (const auto& [from, to] : moved) {
      fs::rename(to, from, ec);
      if (ec) stuck += "; " + from.string() + " is left as " + to.string();
    }
    // Without this the work folder's destructor would delete the old package that could not be
    // moved back.
    if (!stuck.empty()) work.Keep();
    return stuck.empty() ? "; nothing changed" : stuck;
  };
  // There can be more than one: on a host that tells case apart, APP_DATA and app_data may both
  // exist. The numbers keep them from colliding in the work folder.
  for (size_t i = 0; i < existing.size(); ++i) {
    const fs::path aside = work.path() / ("replaced-" + std::to_string(i));
    fs::rename(existing[i], aside, ec);
    if (ec) {
      // The text is taken before restore runs, because restore uses the same ec and overwrites it.
      const std::string why = ec.message();
      throw Failure{"cannot move " + existing[i].string() + " aside: " + why + restore()};
    }
    // Recorded only after its rename succeeded, so restore moves back just what was really moved.
    moved.emplace_back(existing[i], aside);
  }
  const fs::path target = update / "APP_DATA";
  fs::rename(work.path() / "APP_DATA", target, ec);
  if (ec) {
    const std::string why = ec.message();
    throw Failure{"cannot put the package in place as " + target.string() + ": " + why + restore()};
  }
  // The paths in `existing` no longer hold the old packages; they serve only as names whose marks
  // are to go.
  const size_t readOnly = MarkPackageReadOnly(scan, src, device, target, existing);

  std::printf("wrote %s: %s in %s, %s%s\n", (fs::path(o.updatedir) / "APP_DATA").string().c_str(),
              Count(scan.files, "file").c_str(), Count(scan.folders, "folder").c_str(), Count(scan.bytes, "byte").c_str(),
              moved.empty() ? "" : " (the earlier APP_DATA removed)");
  std::printf("  the device will see flag %s\n", AppFlagText(scan.flag).c_str());
  std::printf("  longest device path: %zu of %zu characters\n", scan.longest, kDevicePathLimit);
  if (readOnly > 0 && !device.empty())
    std::printf("  read-only: %s, kept so for the simulator in %s\n", Count(readOnly, "file").c_str(),
                (device / "fs" / ".teskshell-attributes").string().c_str());
  else if (readOnly > 0)
    std::printf("  read-only: %s, by their mode only (no device's fs/ holds UPDATEDIR, whose attributes would "
                "keep it for the simulator)\n", Count(readOnly, "file").c_str());
  return kExitDone;
}

// `example`: two names of the command's own kind that differ only by case.
std::string CaseNote(const std::string& example) {
  return "The device's file system ignores case, so an existing file whose name differs from the one written "
         "only by case (" + example + ") is reported with a warning: the device would keep only one of them. "
         "An existing file of the same name is replaced only with --force, and only a regular file. A raw "
         "image the device would refuse gives exit status 2, an unreadable one 3.";
}

// The option structs are held by shared_ptr because the parser fills them, and the callbacks read
// them, after this function has returned. The callbacks keep them alive.
const Command kPack(30, [](CLI::App& app, int* status) {
  CLI::App* pack = app.add_subcommand("pack", "Build update files for the flash disk's update folder.");
  // Exactly one of os, boot and app must follow; `tesk pack` alone is a usage error.
  pack->require_subcommand(1);

  auto os = std::make_shared<PackOptions>();
  CLI::App* cmdOs = pack->add_subcommand(
      "os", "Write R7nk_<KEY>.bin from a raw OS image: BIN header, records, terminating record and the "
            "30-byte signature trailer with this build's tags (or the ones given).");
  cmdOs->add_option("RAW", os->raw, "raw OS image, 1 byte to the update buffer's size")
      ->required()
      ->check(NonEmptyPath("file", "give the raw image"));
  cmdOs->add_option("OUTDIR", os->outdir, "folder to write into (made when missing)")
      ->required()
      ->check(NonEmptyPath("folder", "give the update folder to write into"));
  // Bound to an optional, which stays unset when neither spelling is given; only then does
  // VersionKey use today's date.
  cmdOs->add_option("--key,--version", os->version,
                    "version key in the file name, 1-6 letters, digits, '-' or '_' (default: today, yymmdd); "
                    "--version is its older name");
  cmdOs->footer(CaseNote("R7nk_abc.bin beside R7nk_ABC.bin"));
  cmdOs->add_flag("--force", os->force, "replace an existing R7nk_<KEY>.bin (a regular file only)");
  cmdOs->add_flag("--wait", os->wait, kWaitHelp);
  cmdOs->add_option("--start", os->start, "image start address (default 0x80020000)");
  cmdOs->add_option("--launch", os->launch, "launch address (default: the start)");
  cmdOs->add_option("--record-size", os->recordSize, "data bytes per record (default 65536)");
  cmdOs->add_option("--company", os->company, "company tag of the trailer, 1-4 characters");
  cmdOs->add_option("--product", os->product, "product tag of the trailer, 1-10 characters");
  cmdOs->add_option("--language", os->language, "language of the trailer, up to 4 characters (default ENU)");
  // The status is set only after PackOs returns; a Failure passes through and leaves it untouched.
  cmdOs->callback([os, status] {
    PackOs(*os);
    *status = kExitDone;
  });

  // A struct of its own, so that the options of `os` and `boot` never mix although the type is the
  // same.
  auto boot = std::make_shared<PackOptions>();
  CLI::App* cmdBoot = pack->add_subcommand(
      "boot", "Write R7boot_<KEY>.nb0 (the raw boot loader image) and its .nb0.crc companion holding the check "
              "value the device computes.");
  cmdBoot->add_option("RAW", boot->raw, "raw boot loader image, more than 4 bytes")
      ->required()
      ->check(NonEmptyPath("file", "give the raw image"));
  cmdBoot->add_option("OUTDIR", boot->outdir, "folder to write into (made when missing)")
      ->required()
      ->check(NonEmptyPath("folder", "give the update folder to write into"));
  cmdBoot->add_option("--key,--version", boot->version,
                      "version key in the file name, 1-6 letters, digits, '-' or '_' (default: today, yymmdd); "
                      "--version is its older name");
  cmdBoot->add_flag("--force", boot->force, "replace an existing R7boot_<KEY>.nb0 and its .crc (regular files only)");
  cmdBoot->add_flag("--wait", boot->wait, kWaitHelp);
  cmdBoot->footer(CaseNote("R7boot_abc.nb0 beside R7boot_ABC.nb0") +
                  " The image and its companion are written together: a failed write changes neither.");
  cmdBoot->callback([boot, status] {
    PackBoot(*boot);
    *status = kExitDone;
  });

  auto appOpts = std::make_shared<PackAppOptions>();
  CLI::App* cmdApp = pack->add_subcommand(
      "app", "Copy a host tree into UPDATEDIR/APP_DATA, the application package the device installs into "
             "\\NAND\\ (its apps, lumhelp, manual and sound folders set the flag bits 1, 2, 4, 8).");
  cmdApp->footer(
      "Before anything is written the whole tree is walked, and it is refused, every offending path "
      "listed, when the device could not hold or install it: names with : < > \" | * ? \\ or control "
      "characters, that end in a dot or a space, or that are not UTF-8, names in one folder that differ "
      "only by case (the device folds case across Unicode), links and special "
      "files, device paths (\\flashdisk\\R718C-Update\\APP_DATA\\...) over 259 characters, a content "
      "folder that is a file, an apps folder without LumTask.exe, files of 4 GiB or more under apps. "
      "The tree is built in a folder .tesk-pack-* inside UPDATEDIR and renamed into place; nothing "
      "outside UPDATEDIR is written. An existing APP_DATA (any case) is replaced whole with --force, and "
      "removed only once the new one is complete. A refused tree, an APP_DATA that exists without --force "
      "and SRCDIR and UPDATEDIR inside one another give exit status 2; a missing SRCDIR gives 3. A file "
      "no one may write stays so; when UPDATEDIR lies in a device's fs/, it is also marked read-only in "
      "the attributes the simulator keeps there (fs/.teskshell-attributes), so that the install keeps it "
      "read-only on the simulator as under Wine.");
  cmdApp->add_option("SRCDIR", appOpts->src, "host folder whose content becomes APP_DATA")
      ->required()
      ->check(NonEmptyPath("folder", "give the folder to pack"));
  cmdApp->add_option("UPDATEDIR", appOpts->updatedir, "the update folder to write APP_DATA into (made when missing)")
      ->required()
      ->check(NonEmptyPath("folder", "give the update folder to write into"));
  cmdApp->add_flag("--force", appOpts->force, "replace an existing UPDATEDIR/APP_DATA");
  cmdApp->add_flag("--wait", appOpts->wait, kWaitHelp);
  // Unlike os and boot, the status comes from the call, because a refused tree is reported by
  // PackApp's return value and not by a Failure.
  cmdApp->callback([appOpts, status] { *status = PackApp(*appOpts); });
});

}  // namespace
}  // namespace tesk
