/*
 * Builds and checks update package files, writes them to the host, predicts which image the shell
 * would pick from a folder, and reads an OS image back out of NAND. Images grow in a Bytes buffer
 * as header, records, terminating record and trailer; ScanBin walks the same layout in reverse and
 * collects what is wrong. Host files go through a temporary beside the target and a rename. The
 * prediction mirrors a host folder into an in-memory tree and runs the shell's own search on it.
 * That search and the extraction both work on the global g_State.
 */
#include "tools/package.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "common/common.h"
#include "osupdate/osupdate.h"
#include "sim/host_files.h"
#include "sim/sim.h"
#include "teskshell_config.h"
#include "tools/commands.h"
#include "tools/interrupt.h"
#include "toc/toc.h"

namespace tesk {

namespace {

std::string Hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

// Put together byte by byte, so neither the alignment of `p` nor the host's byte order matters;
// the caller makes sure that four bytes are there.
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Each unit is cut to one char, so the result is right only for ASCII text such as the tags.
std::string Narrow(const char16_t* s) {
  std::string out;
  for (; *s != 0; ++s) out += char(*s);
  return out;
}

// The blank (0x20) fails as well as control characters. Bytes of 0x80 and above fail whether char
// is signed or not, and an empty string passes.
bool Printable(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

template <size_t N>
void PutField(char (&field)[N], const std::string& text) {
  // Shorter text is padded with zeros; text of exactly N characters fills the field and leaves no
  // terminating zero, which GetField allows for.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

template <size_t N>
std::string GetField(const char (&field)[N]) {
  // The bound N ends the scan in a full field, which has no zero to stop at.
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::string(field, n);
}

}  // namespace

// ---- BIN writing -------------------------------------------------------------------------

void AppendLe32(Bytes& out, uint32_t v) {
  // Lowest byte first: 0x12345678 is appended as 78 56 34 12.
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

void AppendBinHeader(Bytes& out, uint32_t start, uint32_t length) {
  out.insert(out.end(), std::begin(BIN_SIGNATURE), std::end(BIN_SIGNATURE));
  AppendLe32(out, start);
  AppendLe32(out, length);
}

void AppendBinRecord(Bytes& out, uint32_t address, const uint8_t* data, uint32_t size,
                     std::optional<uint32_t> checksum) {
  AppendLe32(out, address);
  AppendLe32(out, size);
  // A given checksum is stored as it is, even when it does not match the data; without one it is
  // computed.
  AppendLe32(out, checksum.value_or(RecordChecksum(data, size)));
  out.insert(out.end(), data, data + size);
}

void AppendBinEnd(Bytes& out, uint32_t launch) {
  // Address 0 and checksum 0 together mark the end, and the length field carries the launch
  // address instead; ScanBin recognises the end by the same pair.
  AppendLe32(out, 0);
  AppendLe32(out, launch);
  AppendLe32(out, 0);
}

Bytes BuildBin(const Bytes& raw, const BinLayout& layout) {
  const uint32_t size = static_cast<uint32_t>(raw.size());
  // A record size of 0 would never advance the loop below, so it counts as 1.
  const uint32_t step = std::max<uint32_t>(layout.record_size, 1);
  Bytes out;
  // The 2 extra record headers cover a shorter last record and the terminating one, so the buffer
  // need not grow while it is filled.
  out.reserve(raw.size() + BIN_HEADER_SIZE + (raw.size() / step + 2) * sizeof(BinRecord));
  AppendBinHeader(out, layout.start, size);
  // The last step is cut to what remains, so offset lands exactly on size and cannot wrap. With
  // size 10 and step 4 the records start at 0, 4 and 8 and hold 4, 4 and 2 bytes.
  for (uint32_t offset = 0; offset < size; offset += std::min(step, size - offset))
    AppendBinRecord(out, layout.start + offset, raw.data() + offset, std::min(step, size - offset));
  AppendBinEnd(out, layout.launch);
  return out;
}

// ---- signature trailer -------------------------------------------------------------------

TrailerFields BuildTags(const std::string& version) {
  return {Narrow(TESK_COMPANY_TAG), Narrow(TESK_PRODUCT_TAG), version, kDefaultLanguage};
}

std::string CheckTrailerFields(const TrailerFields& f) {
  ImageSignature sig;
  // The upper limits are the whole field sizes, since a full field needs no terminating zero.
  // Company and product must not be empty; version and language may be.
  const struct {
    const char* name;
    const std::string& text;
    size_t min, max;
  } fields[] = {{"company tag", f.company, 1, sizeof(sig.Company)},
                {"product tag", f.product, 1, sizeof(sig.Product)},
                {"version", f.version, 0, sizeof(sig.Version)},
                {"language", f.language, 0, sizeof(sig.Language)}};
  for (const auto& x : fields) {
    if (x.text.size() < x.min || x.text.size() > x.max)
      return std::string(x.name) + " \"" + x.text + "\" must have " + std::to_string(x.min) + " to " +
             std::to_string(x.max) + " characters";
    if (!Printable(x.text)) return std::string(x.name) + " \"" + x.text + "\" must be printable ASCII without blanks";
  }
  return {};
}

std::array<uint8_t, SIGNATURE_TRAILER_SIZE> BuildTrailer(const TrailerFields& f) {
  ImageSignature sig;
  // Cleared first so that no stray stack bytes reach the file; the separators are set afterwards
  // because clearing would wipe them.
  std::memset(&sig, 0, sizeof sig);
  PutField(sig.Company, f.company);
  PutField(sig.Product, f.product);
  PutField(sig.Version, f.version);
  PutField(sig.Language, f.language);
  sig.Separator1 = sig.Separator2 = sig.Separator3 = '-';
  std::array<uint8_t, SIGNATURE_TRAILER_SIZE> out{};
  std::memcpy(out.data(), &sig, sizeof sig);
  return out;
}

TrailerFields ReadTrailer(const uint8_t* trailer) {
  ImageSignature sig;
  // Copied into a local structure because the trailer may start at any offset in a file, without
  // the alignment a direct cast would need.
  std::memcpy(&sig, trailer, sizeof sig);
  return {GetField(sig.Company), GetField(sig.Product), GetField(sig.Version), GetField(sig.Language)};
}

Bytes BuildOsImageFile(const Bytes& raw, const BinLayout& layout, const TrailerFields& tags) {
  Bytes out = BuildBin(raw, layout);
  const auto trailer = BuildTrailer(tags);
  // The trailer comes after the terminating record, outside the BIN layout itself; ScanBin counts
  // it as bytes_after_end.
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// ---- boot loader check value -------------------------------------------------------------

uint32_t ChainedCheckValue(const uint8_t* data, size_t size) {
  uint32_t v = 0;
  for (size_t offset = 0; offset < size; offset += CRC_PIECE_SIZE) {
    const size_t n = std::min<size_t>(CRC_PIECE_SIZE, size - offset);
    // The value of one piece is the start value of the next, so the pieces must be taken in file
    // order. Empty data gives 0.
    v = CalcCRC32(data + offset, static_cast<DWORD>(n), v);
  }
  return v;
}

std::array<uint8_t, 4> BuildCrcCompanion(const uint8_t* data, size_t size) {
  const uint32_t v = ChainedCheckValue(data, size);
  // Stored lowest byte first, like the numbers in a BIN file.
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// ---- names -------------------------------------------------------------------------------

std::string CheckVersionKey(const std::string& key) {
  if (key.empty() || key.size() > VERSION_KEY_LEN)
    return "version key \"" + key + "\" must have 1 to " + std::to_string(VERSION_KEY_LEN) +
           " characters (the device orders files by those after the first '_')";
  // Neither '.' nor '/' gets through, so a name built from the key stays one file name and keeps
  // its own extension.
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_'))
      return "version key \"" + key + "\" may hold only letters, digits, '-' and '_'";
  return {};
}

std::string OsImageFileName(const std::string& key) { return "R7nk_" + key + ".bin"; }
std::string BootImageFileName(const std::string& key) { return "R7boot_" + key + ".nb0"; }
std::string CrcCompanionName(const std::string& imageName) { return imageName + ".crc"; }

// ---- BIN scan ----------------------------------------------------------------------------

BinScan ScanBin(const Bytes& file) {
  // Findings are collected rather than stopping at the first: a bad length or checksum is recorded
  // and the walk goes on. It ends early only on a wrong signature or where the file runs out.
  // `problems` takes the faults, `notes` what is merely worth knowing.
  BinScan s;
  const uint64_t size = file.size();
  if (size < sizeof(BIN_SIGNATURE) || std::memcmp(file.data(), BIN_SIGNATURE, sizeof(BIN_SIGNATURE)) != 0) {
    s.problems.push_back("not a BIN file: it does not start with \"B000FF\" and a line feed");
    return s;
  }
  s.signature_ok = true;
  if (size < BIN_HEADER_SIZE) {
    s.problems.push_back("the file ends inside the header (image start and length)");
    s.truncated = true;
    s.ends = "inside its header";
    return s;
  }
  s.header_complete = true;
  // The two numbers follow the 7 signature bytes directly: start at 7, length at 11.
  s.start = Le32(file.data() + 7);
  s.length = Le32(file.data() + 11);
  if (s.length == 0)
    s.problems.push_back("image length 0: the device refuses an image with nothing to write");
  else if (s.length > IMAGE_BUFFER_SIZE)
    s.problems.push_back("image length " + Hex(s.length) + " is larger than the update buffer (" +
                         Hex(IMAGE_BUFFER_SIZE) + " bytes)");

  // Sums are made in 64 bits so that they cannot wrap: address 0xFFFFFFF0 with length 0x20 gives
  // 0x100000010 and fails the range test, where 32 bits would give 0x10.
  const uint64_t bufferEnd = uint64_t{IMAGE_RAM_BASE} + IMAGE_BUFFER_SIZE;
  uint64_t pos = BIN_HEADER_SIZE;
  for (uint32_t number = 1;; ++number) {
    // pos never passes size, since each record advances it by at most what is left. This test
    // makes the three Le32 reads below stay inside the file.
    if (pos + sizeof(BinRecord) > size) {
      s.problems.push_back(pos == size ? "the file ends without a terminating record"
                                       : "the file ends inside the header of record " + std::to_string(number));
      s.truncated = true;
      s.ends = pos == size ? "before its terminating record" : "inside the header of record " + std::to_string(number);
      return s;
    }
    BinRecordInfo r;
    r.number = number;
    r.offset = pos;
    r.address = Le32(file.data() + pos);
    r.length = Le32(file.data() + pos + 4);
    r.checksum = Le32(file.data() + pos + 8);
    pos += sizeof(BinRecord);
    // Both fields must be 0. A record with address 0 but another checksum is treated as data and
    // reported as lying outside the buffer.
    if (r.address == 0 && r.checksum == 0) {
      s.terminated = true;
      s.launch = r.length;
      s.bytes_after_end = size - pos;
      if (s.bytes_after_end != SIGNATURE_TRAILER_SIZE)
        s.notes.push_back(std::to_string(s.bytes_after_end) +
                          " bytes follow the terminating record; the signature trailer has 30");
      return s;
    }
    // The stored length is not to be relied on: only the bytes the file really has are summed, so
    // `computed` is filled in even for a record cut short.
    const uint64_t present = std::min<uint64_t>(r.length, size - pos);
    r.computed = RecordChecksum(file.data() + pos, static_cast<DWORD>(present));
    const std::string where = "record " + std::to_string(number) + " at " + Hex(r.address) + " (" +
                              Hex(r.length) + " bytes): ";
    // The first test that applies names the problem. Checksums are compared only once all the data
    // is known to be present, as a cut record would fail that test anyway.
    if (r.address < IMAGE_RAM_BASE || uint64_t{r.address} + r.length > bufferEnd)
      r.problem = "lies outside the update buffer " + Hex(IMAGE_RAM_BASE) + "-" + Hex(bufferEnd);
    else if (present < r.length)
      r.problem = "the file ends inside its data (" + std::to_string(present) + " of " +
                  std::to_string(r.length) + " bytes)";
    else if (r.computed != r.checksum)
      r.problem = "checksum " + Hex(r.checksum) + " stored, " + Hex(r.computed) + " computed";
    else if (uint64_t{r.address} + r.length > uint64_t{IMAGE_RAM_BASE} + s.length)
      s.notes.push_back(where + "reaches past the image length; that part is not written to flash");
    // Worked out before the record is moved into the list.
    const bool truncated = present < r.length;
    if (!r.problem.empty()) s.problems.push_back(where + r.problem);
    s.records.push_back(std::move(r));
    if (truncated) {
      s.problems.push_back("the file ends without a terminating record");
      s.truncated = true;
      s.ends = "inside record " + std::to_string(number);
      return s;
    }
    // Here `present` equals the record's length. A record of length 0 still moved pos past its
    // header, so the walk always comes to an end.
    pos += present;
  }
}

// ---- host files --------------------------------------------------------------------------

bool ReadHostFile(const std::filesystem::path& file, Bytes& out, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    error = file.string() + (std::filesystem::exists(file, ec) ? " is not a file" : " does not exist");
    return false;
  }
  // An error here is tested together with the stream below, before the size is used for the
  // buffer.
  const uintmax_t size = std::filesystem::file_size(file, ec);
  std::ifstream in(file, std::ios::binary);
  if (ec || !in) {
    error = "cannot read " + file.string();
    return false;
  }
  out.resize(size_t(size));
  // A file that became shorter since its size was taken fails here instead of giving a tail of
  // zeros; an empty file reads zero bytes and succeeds.
  if (!in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()))) {
    error = "cannot read " + file.string();
    return false;
  }
  return true;
}

namespace {

// A new file beside `file`, named so that no device pattern takes it for an update.
bool WriteBeside(const std::filesystem::path& file, const uint8_t* data, size_t size, std::filesystem::path& tmp,
                 Temporary& guard, std::string& error) {
  // The temporary must be in the target's own folder: rename replaces a file in one step only
  // within one file system.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  // The six X are filled in by mkstemp: "R7nk_A1.bin" gets a temporary like
  // ".R7nk_A1.bin.tesk-XXXXXX", whose start and end differ from an image's name.
  std::string templ = (folder / ("." + file.filename().string() + ".tesk-XXXXXX")).string();
  int fd = -1;
  {
    const SignalsHeld held;  // made and registered as one step
    fd = ::mkstemp(templ.data());
    if (fd >= 0) guard = Temporary(templ);
  }
  if (fd < 0) {
    error = "cannot write " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  tmp = templ;
  int why = 0;
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    // A signal that interrupts before anything is written is no failure; the same write is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so a full disk is reported in its place.
      why = n < 0 ? errno : ENOSPC;
      break;
    }
    // A write may take fewer bytes than asked; the loop goes on from where it stopped.
    done += size_t(n);
  }
  // mkstemp makes the file private; the file it replaces was made under the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The umask can only be read by setting it, hence the two calls above. With a umask of 022 the
  // file gets 0666 & ~022 = 0644.
  if (why == 0 && ::fchmod(fd, 0666 & ~mask) != 0) why = errno;
  // Some file systems report a failed write only at close, so its result counts too; an earlier
  // reason is kept, being the first cause.
  if (::close(fd) != 0 && why == 0) why = errno;
  if (why != 0) {
    std::error_code ec;
    // The caller adds a temporary to its list only on success, so a failed one has to be removed
    // here.
    std::filesystem::remove(tmp, ec);
    error = "cannot write " + file.string() + ": " + std::strerror(why);
    return false;
  }
  return true;
}

}  // namespace

// Works in two passes: every temporary is complete before the first rename, so a failed write
// leaves all targets as they were. A failed rename does not undo the ones before it, so the order
// of `files` decides which targets are already new.
bool WriteHostFiles(const std::vector<HostFile>& files, std::string& error) {
  std::vector<std::filesystem::path> tmps;
  std::vector<Temporary> guards(files.size());
  auto dropAll = [&tmps] {
    std::error_code ec;
    for (const auto& t : tmps) std::filesystem::remove(t, ec);
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const HostFile& f = files[i];
    std::filesystem::path tmp;
    if (!WriteBeside(f.path, f.data, f.size, tmp, guards[i], error)) {
      dropAll();
      return false;
    }
    tmps.push_back(tmp);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    std::error_code ec;
    std::filesystem::rename(tmps[i], files[i].path, ec);
    // After the rename the temporary's name is gone, so there is nothing left to remove on a
    // signal.
    if (!ec) guards[i].Drop();
    if (ec) {
      error = "cannot write " + files[i].path.string() + ": " + ec.message();
      // The first i temporaries have become their targets and are taken off the list. If the
      // second of three renames fails, i is 1 and the last two temporaries are removed.
      tmps.erase(tmps.begin(), tmps.begin() + std::ptrdiff_t(i));
      dropAll();
      return false;
    }
  }
  return true;
}

namespace {

const char* KindName(std::filesystem::file_type t) {
  using std::filesystem::file_type;
  switch (t) {
    case file_type::directory: return "a folder";
    case file_type::symlink: return "a symbolic link";
    case file_type::block: return "a block device";
    case file_type::character: return "a character device";
    case file_type::fifo: return "a fifo";
    case file_type::socket: return "a socket";
    default: return "not a regular file";
  }
}

}  // namespace

void CheckOutputFile(const std::filesystem::path& file, bool force, const std::string& option) {
  std::error_code ec;
  // The link itself is looked at, not what it leads to. A symbolic link is therefore refused even
  // with --force; a rename would replace the link and leave its target untouched.
  const std::filesystem::file_status st = std::filesystem::symlink_status(file, ec);
  const std::string name = (option.empty() ? "" : option + ": ") + file.string();
  if (!std::filesystem::exists(st)) return;
  if (std::filesystem::is_directory(st))
    throw Failure{name + " is a folder, not a file; give the path of a file to write"};
  if (!std::filesystem::is_regular_file(st))
    throw Failure{name + " is " + KindName(st.type()) +
                  ", not a regular file; tesk writes only a new file or, with --force, over a regular one"};
  if (!force) throw Failure{name + " exists; give --force to replace it", kExitBadUsage};
}

bool WriteHostFile(const std::filesystem::path& file, const uint8_t* data, size_t size, std::string& error) {
  return WriteHostFiles({{file, data, size}}, error);
}

// ---- a host folder as the simulated device sees it ---------------------------------------

namespace {

namespace fs = std::filesystem;

// Compares whole path components: "/a/b" holds "/a/b/c" and itself, but not "/a/bc". It does not
// look at the disk, so both paths must already be resolved.
bool Inside(const fs::path& root, const fs::path& p) {
  auto [a, b] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  (void)b;
  return a == root.end();
}

size_t Chars(const std::string& utf8) { return sim::FromUtf8(utf8).size(); }

// Walks a host folder recursively and rebuilds it in `tree_`, gathering folders and notes in
// `out_`. Folder hands each child to Entry, which sorts it into Folder, Link, File or a
// placeholder; Link may lead back into Folder. The tree and the rules are held by reference and
// must outlive the object. Result moves the findings out, so it is called once, after the walk.
class Mirror {
 public:
  Mirror(sim::HostFiles& tree, const MirrorRules& rules) : tree_(tree), rules_(rules) {
    std::error_code ec;
    // Resolved because Link compares it with resolved targets; an unresolved root reached through
    // a link would make inner links look as if they led outside.
    root_ = fs::weakly_canonical(rules.root, ec);
    if (ec) root_ = rules.root;
  }

  // rel: from the mirrored folder, "" for the top; `to` its path in the tree.
  void Folder(const fs::path& from, const std::string& to, const std::string& rel) {
    if (tree_.Mkdir(to.c_str(), 0755) != 0 && errno != EEXIST)
      throw Failure{"cannot hold the device's view of " + ShownPath(rel) + ": " + std::strerror(errno)};
    // Listed before the length test, so a folder too deep to search still appears, without its
    // contents. In that test 4 is the length of "\*.*": with deviceChars 23 and rel "a/b" the sum
    // is 23 + 1 + 3 + 4 = 31.
    out_.folders.push_back(rel);
    // A folder the device cannot search (its path and "\*.*" over the device's limit) shows
    // nothing of what it holds, however deep the host's tree goes.
    if (rules_.deviceChars + (rel.empty() ? 0 : 1 + Chars(rel)) + 4 > MAX_PATH - 1) return;
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(from, ec);
    // Holds only the folders now being walked, as each is popped when done. A link to a sibling
    // folder is thus followed, while one to an enclosing folder is caught in Link.
    chain_.push_back(real);
    std::vector<fs::path> children;
    auto it = fs::directory_iterator(from, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) children.push_back(it->path());
    if (ec) Note(rel, "cannot be read (" + ec.message() + "): the device sees it as an empty folder");
    // The host lists a folder in no fixed order; sorting keeps the notes and the result the same
    // from run to run.
    std::sort(children.begin(), children.end());
    for (const fs::path& child : children) {
      const std::string name = child.filename().string();
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      // Without an include rule everything is taken. A folder the rule refuses is not entered, so
      // nothing below it is asked about.
      if (!rules_.include || rules_.include(childRel)) Entry(child, to + "/" + name, childRel);
    }
    chain_.pop_back();
  }

  Mirrored Result() { return std::move(out_); }

 private:
  void Entry(const fs::path& from, const std::string& to, const std::string& rel) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(from, ec);
    if (fs::is_symlink(st)) {
      Link(from, to, rel);
    } else if (fs::is_directory(st)) {
      Folder(from, to, rel);
    } else if (fs::is_regular_file(st)) {
      File(from, to, rel);
    } else {
      Note(rel, "a special file (device, pipe or socket): the device's file system has none, this check "
                "takes it for an empty file");
      Place(to, {}, rel);
    }
  }

  // As the simulator resolves a link: out of the file system it is not there; to nothing it is
  // listed but cannot be opened; else it stands for what it leads to.
  void Link(const fs::path& from, const std::string& to, const std::string& rel) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(from, ec);
    const fs::path resolved = fs::weakly_canonical(from, ec);
    const std::string shown = ShownPath(target);
    // The test is on the end of the whole chain of links: one that passes outside but ends inside
    // counts as inside. A target that cannot be resolved is treated as outside.
    if (ec || !Inside(root_, resolved)) {
      Note(rel, "a symbolic link leading out of the device's file system (to " + shown +
                    "): the device does not see it");
      return;
    }
    if (!fs::exists(from, ec)) {
      Note(rel, "a symbolic link to nothing (" + shown + "): the device lists it but cannot open it");
      sim::PlacedFile nothing;
      nothing.dangling = true;
      Place(to, nothing, rel);
      return;
    }
    // Without this test the walk would come back to the same folder and recurse until the path
    // limit ended it.
    if (std::find(chain_.begin(), chain_.end(), resolved) != chain_.end()) {
      Note(rel, "a symbolic link to a folder that holds it (" + shown +
                    "): the device's walk through it goes on until its paths are too long; this check "
                    "takes it for an empty folder");
      if (tree_.Mkdir(to.c_str(), 0755) != 0 && errno != EEXIST)
        throw Failure{"cannot hold the device's view of " + ShownPath(rel) + ": " + std::strerror(errno)};
      return;
    }
    Note(rel, "a symbolic link to " + shown +
                  ", which the simulated device follows; a flash disk holds no links, put the " +
                  (fs::is_directory(resolved, ec) ? "folder" : "file") + " itself there");
    // The resolved path is walked so that `chain_` can recognise it again, while `to` and `rel`
    // keep the link's own name, under which the contents then appear.
    if (fs::is_directory(resolved, ec))
      Folder(resolved, to, rel);
    else
      File(resolved, to, rel);
  }

  // The file stays where it is: the device's reads of it read it there.
  void File(const fs::path& from, const std::string& to, const std::string& rel) {
    std::error_code ec;
    sim::PlacedFile f;
    f.size = fs::file_size(from, ec);
    if (ec) f.size = 0;
    // Opened only to learn whether it can be read, and closed at once. O_NONBLOCK keeps the open
    // from waiting if the path has meanwhile become a pipe.
    const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      f.refuse = errno;
      Note(rel, std::string("cannot be read (") + std::strerror(f.refuse) + "): the device cannot open it either");
    } else {
      ::close(fd);
      // The host path is recorded only for files the rules ask for; the others are placed with
      // their size alone.
      if (rules_.keepBytes && rules_.keepBytes(rel)) f.host = from.string();
    }
    Place(to, f, rel);
  }

  void Place(const std::string& to, const sim::PlacedFile& f, const std::string& rel) {
    if (!sim::PlaceFile(tree_, to.c_str(), f))
      throw Failure{"cannot hold the device's view of " + ShownPath(rel) + ": " + std::strerror(errno)};
  }

  static std::string ShownPath(const fs::path& p) {
    std::string out;
    for (const char c : p.string()) {
      // Control characters are written out, so a line feed in a name becomes the four characters
      // \x0A and the message stays on one line.
      if (static_cast<unsigned char>(c) < 0x20) {
        char b[8];
        std::snprintf(b, sizeof b, "\\x%02X", static_cast<unsigned char>(c));
        out += b;
      } else {
        out += c;
      }
    }
    return out;
  }

  void Note(const std::string& rel, const std::string& why) {
    out_.notes.push_back({ShownPath(rel.empty() ? "." : rel), why});
  }

  sim::HostFiles& tree_;
  const MirrorRules& rules_;
  fs::path root_;
  std::vector<fs::path> chain_;  // the folders being mirrored, outermost first
  Mirrored out_;
};

}  // namespace

Mirrored MirrorAsDeviceSees(const fs::path& from, sim::HostFiles& tree, const std::string& to,
                            const MirrorRules& rules) {
  Mirror m(tree, rules);
  m.Folder(from, to, "");
  return m.Result();
}

// Returns the images the shell would choose ahead of `written`, in its order of choice; the list
// is empty when `written` comes first. Files are taken away only from the in-memory tree, so the
// host folder is not changed.
std::vector<std::string> ImagesTakenBefore(const fs::path& folder, bool os, const std::string& written) {
  constexpr char kRoot[] = "/tesk-pack";
  const std::string update = std::string(kRoot) + "/flashdisk/R718C-Update";
  std::unique_ptr<sim::HostFiles> owned = sim::MakeMemoryHostFiles(kRoot);
  // The reference is taken before ownership moves to the device below, because the loop still
  // needs the tree to take files away.
  sim::HostFiles& tree = *owned;
  (void)tree.MakeFolders(std::string(kRoot) + "/flashdisk");
  MirrorRules rules;
  rules.root = folder;
  // Only names directly in the folder pass; a subfolder is mirrored, but appears empty.
  rules.include = [](const std::string& rel) { return rel.find('/') == std::string::npos; };
  rules.deviceChars = std::char_traits<char16_t>::length(u"\\flashdisk\\R718C-Update");
  (void)MirrorAsDeviceSees(folder, tree, update, rules);
  sim::DeviceConfig config;
  config.nand.blocks = 16;  // no flash is touched
  config.files_in_memory = true;
  sim::Device dev(config, kRoot);
  dev.UseHostFiles(std::move(owned));
  sim::ScopedInstall installed(dev);
  // The search below resets and overwrites the shell's global state, so the caller's is kept and
  // put back after the loop.
  const ShellState kept = g_State;
  // The shell's own choice, again and again with the chosen one taken away, until it takes ours.
  std::vector<std::string> ahead;
  for (;;) {
    ResetShellState();
    WCHAR(&path)[MAX_PATH] = g_State.g_szImagePath;  // the search FindLatestImage makes
    if (!FindUpdateFolder(g_State.g_szImageDir) ||
        !BuildImagePattern(path, g_State.g_szImageDir, os ? NK_IMAGE_PATTERN : EBOOT_IMAGE_PATTERN))
      break;
    // The same buffer carries the search pattern in and the chosen path out; it is empty when
    // nothing matches.
    FindLatestImage(path, g_State.g_szImageDir);
    const std::u16string chosen = path;
    if (chosen.empty()) break;
    const std::string name = sim::ToUtf8(chosen.substr(chosen.find_last_of(u'\\') + 1));
    // Letter case is ignored when comparing the names. A file that cannot be removed must end the
    // loop, as it would be chosen again forever; otherwise each round leaves one file fewer.
    if (::strcasecmp(name.c_str(), written.c_str()) == 0 || tree.Unlink(sim::HostPath(dev, chosen).c_str()) != 0) break;
    ahead.push_back(name);
  }
  g_State = kept;
  return ahead;
}

// ---- OS image extraction -----------------------------------------------------------------

bool ExtractOsImage(HANDLE hFlash, Bytes& out, std::string& error) {
  // On a failure further down, `out` may hold the part read so far, so it is of use only when true
  // is returned.
  out.clear();
  if (!TOC_Read(hFlash)) {
    error = "NAND holds no valid TOC (page 320)";
    return false;
  }
  // Refers into the global state that TOC_Read has just filled, not to a copy; a reset of that
  // state would change it.
  const ImageDescriptor& nk = g_State.g_TOC.id[NK_SLOT];
  if (!IsValidImageSignature(&nk)) {
    error = "TOC slot 3 holds no image (signature " + Hex(nk.dwSignature) + ")";
    return false;
  }
  // No update can store more than its buffer; a larger count is not an image of ours.
  const uint64_t maxPages = (uint64_t{IMAGE_BUFFER_SIZE} + PAGE_SIZE - 1) / PAGE_SIZE;
  // The limit is rounded up to whole pages. Tested before the reserve below, it also keeps a
  // damaged count from asking for a huge amount of memory.
  if (nk.dwTtlSectors > maxPages) {
    error = "TOC slot 3 records " + std::to_string(nk.dwTtlSectors) + " pages, more than an update can write (" +
            std::to_string(maxPages) + ")";
    return false;
  }
  uint32_t pages = nk.dwTtlSectors;
  out.reserve(size_t(pages) * PAGE_SIZE);
  Bytes block(BLOCK_SIZE);
  bool first = true;
  for (DWORD b = NK_FIRST_BLOCK; pages > 0; ++b) {
    if (b >= NAND_BLOCK_LIMIT) {
      error = "no blocks left for the image";
      return false;
    }
    DWORD status = 0;  // unreadable status: used, as the writer does
    (void)NandGetBlockStatus(hFlash, b, &status);
    // A skipped block does not lower `pages`, so the image simply continues in the next usable
    // one.
    if ((status & (BLOCK_STATUS_BAD | BLOCK_STATUS_RESERVED)) != 0) continue;
    if (!NandReadBlock(hFlash, b, block.data(), nullptr)) {
      error = "cannot read block " + std::to_string(b) + " (" + std::to_string(pages) +
              " pages of the image still to come)";
      return false;
    }
    // Page 0 of the first usable block is not part of the image. With 64 pages to a block, an
    // image of 100 pages takes 63 from the first block and 37 from the second.
    const uint32_t from = first ? 1 : 0;
    const uint32_t take = std::min(pages, PAGES_PER_BLOCK - from);
    out.insert(out.end(), block.begin() + from * PAGE_SIZE, block.begin() + (from + take) * PAGE_SIZE);
    pages -= take;
    first = false;
  }
  // The result is whole pages, so any padding in the last page is included. A count of 0 pages
  // ends here too, with `out` empty.
  return true;
}

}  // namespace tesk
