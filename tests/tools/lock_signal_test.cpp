// Commands that meet on one device folder, and commands stopped by a signal: one boot of a device
// at a time, readers held off only by a writer, a killed holder leaving nothing locked; Ctrl-C or
// a kill leaving no temporary behind, and init knowing its own leftover.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "support/tool_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Slurp;
using testing_support::Put;
using testing_support::Has;
using namespace std::chrono_literals;

// What a command left once it had ended. Wait fills it in, and the tests compare its status with a
// plain exit code or with a negated signal number.
struct Ended {
  int status = -1;  // exit status, or -signal
  std::string out, err;
};

class LockSignalTest : public ::testing::Test {
 protected:
  // FAIL ends the set-up as a fatal failure, so the test body does not run. An unset variable and
  // a path that does not exist both stop here, before anything is forked.
  void SetUp() override {
    const char* tool = std::getenv("TESK_TOOL");
    tool_ = tool != nullptr ? tool : "";
    if (tool_.empty() || !fs::exists(tool_)) FAIL() << "TESK_TOOL does not name the tesk program";
  }
  // Ends what Start launched and Wait has not collected, as when an ASSERT leaves a test early.
  // SIGKILL also ends a boot that is still stopped, and the waitpid after it makes sure the
  // process is gone before tmp_ is destroyed.
  void TearDown() override {
    for (const pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  fs::path P(const std::string& name) const { return tmp_.path() / name; }

  // tesk with these arguments, in the background; its output goes to files named after it.
  pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    // A new number for each start keeps commands that run side by side apart: the first writes
    // out1 and err1, the second out2 and err2.
    const std::string n = std::to_string(++count_);
    const fs::path out = P("out" + n), err = P("err" + n);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);  // a signal the test sends goes to this process alone
      // As a terminal starts it, even when the tests run in a background job that ignores Ctrl-C.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      // putenv keeps the pointer and makes no copy. The strings belong to the caller's env, which
      // stays alive in the child until execv replaces the program.
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv{const_cast<char*>(tool_.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      ::execv(tool_.c_str(), argv.data());
      ::_exit(127);
    }
    // Only the parent gets here, since the child leaves through execv or _exit.
    started_.push_back(pid);
    outputs_[pid] = {out, err};
    return pid;
  }

  // Blocks until the process has ended, then turns its wait status and its two files into an
  // Ended. Reading the files only after the end means that nothing the command wrote is missed.
  Ended Wait(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Once collected, the pid may be given to another process, so TearDown must no longer send a
    // signal to it.
    std::erase(started_, pid);
    Ended e;
    // An exit with 3 gives 3, an end by SIGKILL gives -9, and -1000 stands for a status that is
    // neither.
    e.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1000;
    e.out = Slurp(outputs_[pid].first);
    e.err = Slurp(outputs_[pid].second);
    return e;
  }

  // Start and Wait in one, for a command that should end by itself. A boot that pauses itself
  // needs Start, Stopped and a SIGCONT instead.
  Ended Run(const std::vector<std::string>& args) { return Wait(Start(args)); }

  // True once the process has stopped itself (a boot with --pause-before-op).
  static bool Stopped(pid_t pid) {
    int st = 0;
    // WUNTRACED makes waitpid return for a stop as well; without it the call would block until the
    // process ended. A process that ends without stopping gives false.
    return ::waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st);
  }

  static bool StillRunning(pid_t pid) {
    int st = 0;
    // With WNOHANG, 0 means that the child exists and has no end to report yet.
    return ::waitpid(pid, &st, WNOHANG) == 0;
  }

  // Waits up to 60 s for the predicate.
  template <class F>
  static bool Soon(F f) {
    // The steady clock is not moved when the system time is set. The predicate is tried before the
    // first sleep and then about every millisecond, which is what lets a test catch a short-lived
    // file.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(1ms))
      if (f()) return true;
    return false;
  }

  // A small device with an update to do: an OS image and a package whose LumTask.exe is new.
  fs::path UpdateDevice(const std::string& name) {
    const fs::path dev = P(name);
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // a path does not allow.
    EXPECT_EQ(Run({"init", dev.string(), "--blocks", "32", "--serial", "1234567890"}).status, 0);
    const fs::path update = dev / "fs" / "flashdisk" / "R718C-Update";
    Put(P("raw"), std::string(300000, 'o'));
    EXPECT_EQ(Run({"pack", "os", P("raw").string(), update.string(), "--key", "2"}).status, 0);
    // These bytes mark the update: a test that reads them back through NewMain knows that the
    // package was installed.
    Put(P("pkg") / "apps" / "LumTask.exe", "MZ the new build\n");
    Put(P("pkg") / "apps" / "help.dll", std::string(5000, 'h'));
    EXPECT_EQ(Run({"pack", "app", P("pkg").string(), update.string()}).status, 0);
    return dev;
  }

  // Returns the main application as it now stands on the device, whichever build that is; the
  // comparison with the packed bytes is left to the test.
  static std::string NewMain(const fs::path& dev) { return Slurp(dev / "fs" / "NAND" / "apps" / "LumTask.exe"); }

  testing_support::TempDir tmp_;
  std::string tool_;
  // Gives a test the error file of a command that is still running, so that it can wait for a
  // message to appear.
  fs::path ErrOf(pid_t pid) { return outputs_[pid].second; }

  int count_ = 0;
  // Processes started and not yet collected by Wait; TearDown kills what remains here.
  std::vector<pid_t> started_;
  // The output file comes first and the error file second. Entries stay after Wait.
  std::map<pid_t, std::pair<fs::path, fs::path>> outputs_;
};

// ---- one command at a time on a device -------------------------------------------------------

TEST_F(LockSignalTest, Boot_AnotherBootHoldsTheDevice_ExitsThreeNamingItAndTheFirstInstallsWhole) {
  const fs::path dev = UpdateDevice("dev");
  const pid_t first = Start({"boot", dev.string(), "--virtual-sleep", "--pause-before-op", "40"});
  // The first boot is now stopped but alive, so it still holds the device. Waiting for the stop
  // fixes the order of the two boots without a guess at their timing.
  ASSERT_TRUE(Stopped(first));

  const Ended second = Run({"boot", dev.string(), "--virtual-sleep"});
  EXPECT_EQ(second.status, 3) << second.out << second.err;
  // The message must give the holder's pid and the start of its command line. The text compared
  // ends at the device path, leaving whatever follows it open.
  EXPECT_TRUE(Has(second.err, "is in use by process " + std::to_string(first) + " (tesk boot " + dev.string()))
      << second.err;
  EXPECT_TRUE(Has(second.err, "--wait")) << second.err;
  EXPECT_FALSE(Has(second.out, "TeskShell")) << "the second boot ran nothing";

  ::kill(first, SIGCONT);
  // Continued, the first boot must still install both files of the package, so the refused boot
  // has not disturbed it.
  const Ended done = Wait(first);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(NewMain(dev), "MZ the new build\n");
  EXPECT_TRUE(fs::exists(dev / "fs" / "NAND" / "apps" / "help.dll"));
}

TEST_F(LockSignalTest, Boot_Wait_RunsOnceTheHolderHasEnded) {
  const fs::path dev = UpdateDevice("dev");
  const pid_t first = Start({"boot", dev.string(), "--virtual-sleep", "--pause-before-op", "40"});
  ASSERT_TRUE(Stopped(first));
  const pid_t second = Start({"boot", dev.string(), "--virtual-sleep", "--wait"});
  // The message shows that the second boot has met the lock. Without this step, StillRunning could
  // be true merely because the process was slow to start.
  ASSERT_TRUE(Soon([&] { return Has(Slurp(ErrOf(second)), "waiting for process"); }));
  EXPECT_TRUE(StillRunning(second));

  ::kill(first, SIGCONT);
  EXPECT_EQ(Wait(first).status, 0);
  const Ended waited = Wait(second);
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_TRUE(Has(waited.err, "tesk: waiting for process " + std::to_string(first))) << waited.err;
  EXPECT_TRUE(Has(waited.out, "TeskShell")) << waited.out;
  EXPECT_EQ(NewMain(dev), "MZ the new build\n");
}

TEST_F(LockSignalTest, Boot_HolderKilled_LeavesTheDeviceFree) {
  const fs::path dev = UpdateDevice("dev");
  const pid_t first = Start({"boot", dev.string(), "--virtual-sleep", "--pause-before-op", "40"});
  ASSERT_TRUE(Stopped(first));
  ::kill(first, SIGKILL);
  // SIGKILL ends even a stopped process and cannot be caught, so the boot has no chance to release
  // anything itself. Collecting it first makes sure it is gone before the next boot tries the
  // device.
  EXPECT_EQ(Wait(first).status, -SIGKILL);
  const Ended next = Run({"boot", dev.string(), "--virtual-sleep"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(NewMain(dev), "MZ the new build\n") << "the next boot finishes the update the kill cut";
}

// Every command that reads or writes a device waits for a writer; readers share the device.
TEST_F(LockSignalTest, EveryDeviceCommand_WhileABootWritesIt_ExitsThreeAndChangesNothing) {
  const fs::path dev = UpdateDevice("dev");
  const pid_t boot = Start({"boot", dev.string(), "--virtual-sleep", "--pause-before-op", "40"});
  ASSERT_TRUE(Stopped(boot));
  const std::string update = (dev / "fs" / "flashdisk" / "R718C-Update").string();
  Put(P("boot.raw"), std::string(5000, 'b'));
  // Some commands name the device and others only its update folder; both kinds must find the same
  // holder.
  const std::vector<std::vector<std::string>> commands = {
      {"toc", dev.string()},
      {"map", dev.string()},
      {"extract", dev.string(), P("out.bin").string()},
      {"check", dev.string()},
      {"check", update},
      {"pack", "os", P("raw").string(), update, "--key", "3"},
      {"pack", "boot", P("boot.raw").string(), update, "--key", "3"},
      {"pack", "app", P("pkg").string(), update, "--force"},
      {"sweep", "faults", dev.string()},
      {"sweep", "power", dev.string()},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Ended r = Run(args);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "is in use by process " + std::to_string(boot))) << r.err;
  }
  EXPECT_FALSE(fs::exists(P("out.bin")));
  // UpdateDevice packed with key 2, so a file for key 3 could come only from a pack that should
  // have been refused.
  EXPECT_FALSE(fs::exists(fs::path(update) / "R7nk_3.bin"));
  ::kill(boot, SIGCONT);
  EXPECT_EQ(Wait(boot).status, 0);
  EXPECT_EQ(NewMain(dev), "MZ the new build\n");
}

TEST_F(LockSignalTest, Readers_WhileAnotherReads_RunAndOnlyAWriterWaits) {
  const fs::path dev = UpdateDevice("dev");
  // A flock belongs to the open file and is shared by inherited descriptors. O_CLOEXEC closes the
  // copy in each command at execv, so the lock is the test's alone and ends with its close.
  const int fd = ::open(dev.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);  // as a reading command holds it
  for (const std::vector<std::string>& reader :
       {std::vector<std::string>{"toc", dev.string()}, {"map", dev.string()}, {"check", dev.string()}}) {
    const Ended r = Run(reader);
    EXPECT_EQ(r.status, 0) << reader[0] << ": " << r.err;
  }
  const Ended boot = Run({"boot", dev.string(), "--virtual-sleep"});
  EXPECT_EQ(boot.status, 3);
  // The holder is the test process itself, so the message must name its own pid and program.
  EXPECT_TRUE(Has(boot.err, "is in use by process " + std::to_string(::getpid()) + " (test_tools")) << boot.err;
  ::close(fd);
  // With the shared lock gone, the same boot goes through.
  EXPECT_EQ(Run({"boot", dev.string(), "--virtual-sleep"}).status, 0);
}

// ---- stopped by a signal ---------------------------------------------------------------------

bool WorkName(const fs::path& p) {
  // Only the last part of the path counts, so a folder higher up cannot make a file match. For
  // example, nand.img.tmp matches by its ending.
  const std::string name = p.filename().string();
  return Has(name, ".tesk-") || Has(name, "tesk-sweep-") || Has(name, ".tmp");
}

// Names under `dir` that a command makes for its own work.
std::vector<std::string> WorkFiles(const fs::path& dir) {
  std::vector<std::string> out;
  // With an error code the walk does not throw: a folder that is absent, or an entry that vanishes
  // while a command works, ends the loop.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (WorkName(it->path())) out.push_back(it->path().string());
  return out;
}

// The same in `dir` itself, quick enough to catch a temporary that lives a tenth of a second.
bool WorkFileIn(const fs::path& dir) {
  // A folder not made yet gives false, so Soon can start polling before the command has created
  // it.
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (WorkName(it->path())) return true;
  return false;
}

TEST_F(LockSignalTest, Commands_StoppedBySignalWhileTheirTemporaryExists_LeaveNothing) {
  ASSERT_EQ(Run({"sweep", "reference", P("ref").string()}).status, 0);
  // 400 files of 256 KiB are 100 MiB to pack, which gives the signal time to arrive while the
  // temporary exists.
  for (int i = 0; i < 400; ++i) Put(P("many") / "apps" / ("f" + std::to_string(i) + ".dll"), std::string(256 << 10, 'x'));
  Put(P("many") / "apps" / "LumTask.exe", "MZ");
  fs::create_directories(P("scratch"));
  fs::create_directories(P("kept"));
  struct Case {
    const char* label;
    std::vector<std::string> args;
    fs::path watched;  // where the temporary shows
    fs::path gone;     // what must not be left
  };
  // The init case asks for 8000 blocks, an image of 8000 * 64 * 2056 bytes or about 1 GB, so that
  // writing it takes long enough to be interrupted.
  const std::vector<Case> cases = {
      {"init", {"init", P("dev").string(), "--blocks", "8000"}, P("dev"), P("dev")},
      // The UPDATEDIR it made goes with it; one that was there stays.
      {"pack app", {"pack", "app", P("many").string(), P("upd").string()}, P("upd"), P("upd")},
      {"pack app into a folder of the user's", {"pack", "app", P("many").string(), P("kept").string()}, P("kept"),
       P("kept") / "APP_DATA"},
      {"sweep", {"sweep", "power", P("ref").string(), "--jobs", "2"}, P("scratch"), P("scratch")},
  };
  for (const int sig : {SIGINT, SIGTERM}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + " " + strsignal(sig));
      // TMPDIR sends the sweep's work into scratch, where the test can watch it and where
      // WorkFiles looks afterwards.
      const pid_t pid = Start(c.args, {"TMPDIR=" + P("scratch").string()});
      ASSERT_TRUE(Soon([&] { return WorkFileIn(c.watched); })) << Slurp(ErrOf(pid));
      ::kill(pid, sig);
      const Ended e = Wait(pid);
      // The process must really die of the signal. An exit with 128 + sig would give a positive
      // status and fail here.
      EXPECT_EQ(e.status, -sig) << "ended by the signal, as without the clean-up: " << e.err;
      EXPECT_EQ(WorkFiles(tmp_.path()), std::vector<std::string>{});
      // The test made scratch itself, so that folder may stay; WorkFiles has already shown that no
      // work file is left in it.
      if (c.gone != P("scratch")) {
        EXPECT_FALSE(fs::exists(c.gone));
      }
    }
  }
  EXPECT_TRUE(fs::is_directory(P("kept")));
  EXPECT_EQ(Run({"boot", P("ref").string(), "--virtual-sleep"}).status, 0) << "the swept device is free again";
}

TEST_F(LockSignalTest, Init_OverItsOwnKilledLeftover_BootNamesItAndInitMakesItAnew) {
  const pid_t pid = Start({"init", P("dev").string(), "--blocks", "8000"});
  // The kill has to fall while the image is still being written under its temporary name.
  ASSERT_TRUE(Soon([&] { return fs::exists(P("dev") / "nand.img.tmp"); }));
  ::kill(pid, SIGKILL);  // no clean-up can run
  Wait(pid);
  // If init had finished before the kill, there would be no leftover and the rest of the test
  // would show nothing.
  ASSERT_TRUE(fs::exists(P("dev") / "nand.img.tmp"));

  const Ended boot = Run({"boot", P("dev").string()});
  EXPECT_EQ(boot.status, 3);
  EXPECT_TRUE(Has(boot.err, "nand.img.tmp beside it is what an interrupted `tesk init` left")) << boot.err;

  // Anything in the leftover that init did not make is the user's: nothing is removed.
  struct Mine {
    const char* what;
    std::function<void(const fs::path&)> add;
    const char* named;  // in the message
  };
  const std::vector<Mine> mine = {
      {"a note beside the applications", [](const fs::path& d) { Put(d / "fs" / "NAND" / "notes.txt", "mine"); },
       "fs/NAND/notes.txt"},
      {"an OS image packed into the update folder",
       [this](const fs::path& d) {
         Put(P("raw"), std::string(3000, 'o'));
         EXPECT_EQ(Run({"pack", "os", P("raw").string(), (d / "fs" / "flashdisk" / "R718C-Update").string()}).status,
                   0);
       },
       "fs/flashdisk/R718C-Update"},
      {"the main application replaced",
       [](const fs::path& d) { Put(d / "fs" / "NAND" / "APPS" / "LumTask.exe", "MZ mine"); },
       "fs/NAND/APPS/LumTask.exe"},
      {"device.toml edited", [](const fs::path& d) { Put(d / "device.toml", Slurp(d / "device.toml") + "# mine\n"); },
       "device.toml"},
  };
  for (const Mine& m : mine) {
    SCOPED_TRACE(m.what);
    // Each case spoils a new copy of the leftover, so dev itself stays as the kill left it for the
    // init further down.
    const fs::path copy = P("copy");
    fs::remove_all(copy);
    fs::copy(P("dev"), copy, fs::copy_options::recursive);
    m.add(copy);
    // Path and content of every regular file, so the comparison below shows a file that was
    // removed, changed or added.
    std::map<std::string, std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(copy))
      if (e.is_regular_file()) before[e.path().string()] = Slurp(e.path());
    const Ended refused = Run({"init", copy.string(), "--blocks", "16"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(Has(refused.err, (copy / m.named).string() + ", which tesk init did not make: nothing removed"))
        << refused.err;
    std::map<std::string, std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(copy))
      if (e.is_regular_file()) after[e.path().string()] = Slurp(e.path());
    EXPECT_EQ(after, before);
  }

  const Ended again = Run({"init", P("dev").string(), "--blocks", "16"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(Has(again.err, "tesk: warning: " + P("dev").string() + " holds what an interrupted tesk init left"))
      << again.err;
  EXPECT_FALSE(fs::exists(P("dev") / "nand.img.tmp"));
  // The new init asks for 16 blocks, not 8000: 16 * 64 * 2056 = 2105344 bytes, a size that the
  // interrupted image could not have been meant to have.
  EXPECT_EQ(fs::file_size(P("dev") / "nand.img"), 16u * 64 * 2056);
  EXPECT_EQ(Run({"boot", P("dev").string(), "--virtual-sleep"}).status, 0);

  // Anything more in the folder is not init's, and stays.
  Put(P("mine") / "nand.img.tmp", "x");
  // This note beside a file with the temporary's name is enough to make init refuse the folder.
  Put(P("mine") / "notes.txt", "mine");
  const Ended refused = Run({"init", P("mine").string()});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(Has(refused.err, "already exists")) << refused.err;
  EXPECT_EQ(Slurp(P("mine") / "notes.txt"), "mine");
}

}  // namespace
