// A boot on a host that cannot go on (its disk full, an I/O error, a permission the host user
// lacks, no descriptors left): the simulator stops the boot
// as a power cut at that call, nothing more is written, and a boot on a sound host goes on from
// there as after a cut.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "sim/host_files.h"
#include "startup/startup.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

// The real host, but from its n-th call that takes room on (a new file, a write, a copy, a
// folder) every such call fails with `error`; the calls that change anything after that are
// counted.
class FailingHost final : public sim::HostFiles {
 public:
  FailingHost(uint64_t n, int error) : inner_(sim::MakeRealHostFiles()), n_(n), error_(error) {}

  bool fired() const { return fired_; }
  uint64_t changes_after() const { return changesAfter_; }

  int Lstat(const char* p, struct stat* st) override { return inner_->Lstat(p, st); }
  int Stat(const char* p, struct stat* st) override { return inner_->Stat(p, st); }
  int Open(const char* p, int flags, mode_t mode) override {
    if ((flags & O_CREAT) != 0 && Takes()) return -1;
    if ((flags & O_TRUNC) != 0) Changes();
    return inner_->Open(p, flags, mode);
  }
  int Close(int fd) override { return inner_->Close(fd); }
  ssize_t ReadNames(int fd, void* buf, size_t size) override { return inner_->ReadNames(fd, buf, size); }
  int FstatAt(int dir, const char* name, struct stat* st, int flags) override {
    return inner_->FstatAt(dir, name, st, flags);
  }
  ssize_t Pread(int fd, void* buf, size_t n, off_t at) override { return inner_->Pread(fd, buf, n, at); }
  ssize_t Pwrite(int fd, const void* buf, size_t n, off_t at) override {
    return Takes() ? -1 : inner_->Pwrite(fd, buf, n, at);
  }
  int Fstat(int fd, struct stat* st) override { return inner_->Fstat(fd, st); }
  int Futimens(int fd, const timespec times[2]) override {
    Changes();
    return inner_->Futimens(fd, times);
  }
  ssize_t CopyFileRange(int in, off_t* from, int out, off_t* to, size_t n, unsigned flags) override {
    return Takes() ? -1 : inner_->CopyFileRange(in, from, out, to, n, flags);
  }
  int Mkdir(const char* p, mode_t mode) override { return Takes() ? -1 : inner_->Mkdir(p, mode); }
  int Rmdir(const char* p) override {
    Changes();
    return inner_->Rmdir(p);
  }
  int Unlink(const char* p) override {
    Changes();
    return inner_->Unlink(p);
  }
  int Rename(const char* from, const char* to) override {
    Changes();
    return inner_->Rename(from, to);
  }

 private:
  bool Takes() {
    Changes();
    if (++calls_ < n_) return false;
    fired_ = true;
    errno = error_;
    return true;
  }
  void Changes() {
    if (fired_) ++changesAfter_;
  }

  std::unique_ptr<sim::HostFiles> inner_;
  const uint64_t n_;
  const int error_;
  uint64_t calls_ = 0;
  bool fired_ = false;
  uint64_t changesAfter_ = 0;
};

// Every entry below `root`: folders as "/", files with their bytes.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    if (e.is_directory()) {
      out[rel] = "/";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

class HostFailureTest : public testing_support::DeviceTest {
 protected:
  // Installed applications and a package that replaces them, copied a few bytes at a time.
  void Arrange() {
    fs::remove_all(root());
    fs::create_directories(root());
    Reset(Config());
    MakeDir(u"\\windows");
    WriteFile(u"\\NAND\\apps\\LumTask.exe", "old");
    WriteFile(u"\\NAND\\apps\\old.dll", "old library");
    WriteFile(u"\\flashdisk\\R718C-Update\\APP_DATA\\apps\\LumTask.exe", std::string(500, 'n'));
    WriteFile(u"\\flashdisk\\R718C-Update\\APP_DATA\\apps\\lib\\x.dll", std::string(300, 'x'));
    WriteFile(u"\\flashdisk\\R718C-Update\\APP_DATA\\sound\\beep.wav", std::string(200, 'w'));
  }
  sim::DeviceConfig Config() const {
    sim::DeviceConfig c = DefaultConfig();
    c.order = sim::Order::Sorted;
    c.copy_chunk = 128;
    return c;
  }
  // One boot on the device as it stands, on `host` when given.
  void Boot(std::unique_ptr<sim::HostFiles> host = nullptr) {
    Reset(Config());
    if (host) dev().UseHostFiles(std::move(host));
    (void)TeskShellMain();
  }
};

TEST_F(HostFailureTest, Boot_HostCallFailsForTheHostsReason_StopsThereAsAPowerCutNamingTheReason) {
  struct Case {
    int error;
    bool host;  // the host's own failure, not an answer of the device's file system
  };
  // The device's own refusals (read-only files, sharing) are the simulator's; the host's
  // permissions and descriptors are the host's.
  for (const Case c : {Case{ENOSPC, true}, Case{EDQUOT, true}, Case{EIO, true}, Case{EROFS, true}, Case{EFBIG, true},
                       Case{EACCES, true}, Case{EPERM, true}, Case{EMFILE, true}, Case{ENFILE, true},
                       Case{ENAMETOOLONG, false}}) {
    SCOPED_TRACE(std::strerror(c.error));
    Arrange();
    auto owned = std::make_unique<FailingHost>(3, c.error);
    FailingHost& host = *owned;
    Boot(std::move(owned));
    ASSERT_TRUE(host.fired());
    EXPECT_EQ(dev().power_is_cut(), c.host);
    if (!c.host) {
      EXPECT_EQ(dev().host_failure(), "");
      continue;
    }
    EXPECT_NE(dev().host_failure().find(std::strerror(c.error)), std::string::npos) << dev().host_failure();
    EXPECT_EQ(host.changes_after(), 0u);
    ASSERT_FALSE(dev().journal().empty());
    const sim::Event& last = dev().journal().back();
    EXPECT_EQ(last.kind, sim::EventKind::PowerCut);
    EXPECT_NE(last.note.find("the host failed operation " + std::to_string(dev().operations())), std::string::npos)
        << last.note;
    EXPECT_TRUE(dev().balance().clean()) << dev().balance().Describe();
  }
}

// At each call that takes room in turn, until a boot needs no more: the folder holds a state the
// next boot on a sound host finishes as a boot that never failed does.
TEST_F(HostFailureTest, Boot_DiskFullAtEachCallOfAnInstall_NextBootEndsAsACleanBoot) {
  Arrange();
  Boot();
  ASSERT_FALSE(dev().power_is_cut());
  const auto clean = Snapshot(root());
  ASSERT_EQ(clean.at("NAND/apps/LumTask.exe"), std::string(500, 'n'));
  uint64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("the disk is full from call " + std::to_string(n) + " on");
    Arrange();
    auto owned = std::make_unique<FailingHost>(n, ENOSPC);
    FailingHost& host = *owned;
    Boot(std::move(owned));
    if (!host.fired()) break;
    EXPECT_TRUE(dev().power_is_cut());
    EXPECT_EQ(host.changes_after(), 0u);
    Boot();
    EXPECT_FALSE(dev().power_is_cut());
    EXPECT_EQ(Snapshot(root()), clean);
  }
  EXPECT_GT(n, 10u) << "the install took room at so few calls";
}

}  // namespace
