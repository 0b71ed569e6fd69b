#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "test/common/env.h"

extern char **environ;

namespace {

// Given to a run of this program that holds its sandbox: it writes the
// sandbox's path on fd kReportFd, then waits until kWaitFd reads empty.
const char kHoldVariable[] = "KELVO_UT_HOLD_SANDBOX";
const int kReportFd = 3;
const int kWaitFd = 4;
// Given to a run that pauses after making its sandbox and after locking it.
const char kPauseFds[] = "5 6";
const int kPauseReportFd = 5;
const int kPauseWaitFd = 6;

// A run of this program (its own, fresh test environment) in a child
// process. With place given, the child takes that directory for the build
// tree's scratch directory: its sandbox, and the sweep of stale ones, happen
// there and nowhere else. The build tree's own is left alone, since other
// runs of the build may be making their sandboxes in it.
class TestRun {
 public:
  TestRun()
      : pid_(-1), report_(-1), release_(-1), paused_(-1), unpause_(-1) {}
  ~TestRun() {
    Unpause();
    Release();
    if (report_ >= 0) close(report_);
    if (paused_ >= 0) close(paused_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  // env: variables to add, "NAME=value"; the test's own KELVO_TEST_SCRATCH,
  // KELVO_UT_SANDBOX and googletest variables (sharding) are not passed on.
  // Standard output goes to the file output + ".out", standard error to
  // output + ".err".
  bool Start(const std::vector<std::string> &args,
             const std::vector<std::string> &env, const std::string &place,
             const std::string &output) {
    std::vector<std::string> words(1, "/proc/self/exe");
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> vars(env);
    if (!place.empty()) {
      vars.push_back(std::string(KelvoEnvironment::kPlaceEnvVariable) + "=" +
                     place);
    }
    for (char **e = environ; *e != NULL; ++e) {
      const std::string var = *e;
      if (HasPrefix(var, "GTEST_", false) ||
          HasPrefix(var, "KELVO_TEST_SCRATCH=", false) ||
          HasPrefix(var, std::string(KelvoEnvironment::kSandboxEnvVariable) +
                             "=", false)) {
        continue;
      }
      vars.push_back(var);
    }
    std::vector<char *> argv;
    for (unsigned i = 0; i < words.size(); ++i) argv.push_back(&words[i][0]);
    argv.push_back(NULL);
    std::vector<char *> envp;
    for (unsigned i = 0; i < vars.size(); ++i) envp.push_back(&vars[i][0]);
    envp.push_back(NULL);

    int report[2], wait[2], paused[2], unpause[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    if (pipe2(wait, O_CLOEXEC) != 0) {
      close(report[0]);
      close(report[1]);
      return false;
    }
    if (pipe2(paused, O_CLOEXEC) != 0) paused[0] = paused[1] = -1;
    if (pipe2(unpause, O_CLOEXEC) != 0) unpause[0] = unpause[1] = -1;
    const int out = open((output + ".out").c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open((output + ".err").c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool ready =
        (out >= 0) && (err >= 0) && (paused[0] >= 0) && (unpause[0] >= 0);
    pid_ = ready ? fork() : -1;
    if (pid_ == 0) {
      // Only system calls from here on.
      if ((dup2(out, 1) < 0) || (dup2(err, 2) < 0) ||
          (dup2(report[1], kReportFd) < 0) || (dup2(wait[0], kWaitFd) < 0) ||
          (dup2(paused[1], kPauseReportFd) < 0) ||
          (dup2(unpause[0], kPauseWaitFd) < 0)) {
        _exit(126);
      }
      execve(argv[0], &argv[0], &envp[0]);
      _exit(127);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    close(report[1]);
    close(wait[0]);
    if (paused[1] >= 0) close(paused[1]);
    if (unpause[0] >= 0) close(unpause[0]);
    report_ = report[0];
    release_ = wait[1];
    paused_ = paused[0];
    unpause_ = unpause[1];
    return pid_ > 0;
  }

  // Whether the run, started with the pause variable, reached a pause.
  bool Paused() {
    char c;
    return SafeRead(paused_, &c, 1) == 1;
  }

  // On to the next pause.
  bool Continue() {
    const char c = 'c';
    return (unpause_ >= 0) && SafeWrite(unpause_, &c, 1);
  }

  // On without further pauses.
  void Unpause() {
    if (unpause_ < 0) return;
    close(unpause_);
    unpause_ = -1;
  }

  // Waits until the run has its sandbox to report (or ended) or stands in
  // line for a flock: whichever comes first. False after ten minutes,
  // far beyond what any load makes of a start of this program.
  bool ReportsOrWaitsForLock() {
    for (unsigned i = 0; i < 60000; ++i) {
      struct pollfd ready = {report_, POLLIN, 0};
      if (poll(&ready, 1, 10) > 0) return true;
      if (WaitsForLock()) return true;
    }
    return false;
  }

  // Whether the run stands in line for a flock.
  bool WaitsForLock() const {
    const std::vector<FileLock> locks = ReadLocks();
    for (unsigned i = 0; i < locks.size(); ++i) {
      if (locks[i].waiting && (locks[i].pid == pid_)) return true;
    }
    return false;
  }

  // The sandbox the run reports; "" when it ended without one.
  std::string Sandbox() {
    std::string line;
    char c;
    while (SafeRead(report_, &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return "";
  }

  void Release() {
    if (release_ < 0) return;
    close(release_);
    release_ = -1;
  }

  // The wait status of the ended run.
  int Wait() {
    int status = -1;
    while ((waitpid(pid_, &status, 0) < 0) && (errno == EINTR)) {}
    pid_ = -1;
    return status;
  }

  // Whether the run holds a flock on what path names.
  bool HoldsLockOn(const std::string &path) const {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    const std::vector<FileLock> locks = ReadLocks();
    for (unsigned i = 0; i < locks.size(); ++i) {
      if (!locks[i].waiting && (locks[i].pid == pid_) &&
          (locks[i].inode == info.st_ino)) {
        return true;
      }
    }
    return false;
  }

 private:
  struct FileLock {
    bool waiting;
    pid_t pid;
    ino_t inode;
  };

  // The flocks of /proc/locks: "N: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE
  // ...", a waiting one with "->" before FLOCK, its pid as this process
  // sees it.
  static std::vector<FileLock> ReadLocks() {
    std::vector<FileLock> result;
    std::string locks;
    const int fd = open("/proc/locks", O_RDONLY);
    if (fd < 0) return result;
    SafeReadToString(fd, &locks);
    close(fd);
    std::istringstream lines(locks);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string number, kind, advisory, mode, device_inode;
      FileLock lock = {false, -1, 0};
      if (!(words >> number >> kind)) continue;
      lock.waiting = (kind == "->");
      if (lock.waiting && !(words >> kind)) continue;
      if ((kind != "FLOCK") ||
          !(words >> advisory >> mode >> lock.pid >> device_inode)) {
        continue;
      }
      const size_t colon = device_inode.rfind(':');
      if (colon == std::string::npos) continue;
      lock.inode = String2Uint64(device_inode.substr(colon + 1));
      result.push_back(lock);
    }
    return result;
  }

  pid_t pid_;
  int report_;
  int release_;
  int paused_;
  int unpause_;
};

std::string ReadFile(const std::string &path) {
  std::string content;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  SafeReadToString(fd, &content);
  close(fd);
  return content;
}

// What a run wrote, for a failure message.
std::string Output(const std::string &output) {
  return ReadFile(output + ".out") + ReadFile(output + ".err");
}

// What a run that holds its sandbox is given; with pause, it also pauses as
// it makes and locks it.
std::vector<std::string> HoldEnv(const bool pause) {
  std::vector<std::string> env(1, std::string(kHoldVariable) + "=1");
  if (pause) {
    env.push_back(std::string(KelvoEnvironment::kPauseEnvVariable) + "=" +
                  kPauseFds);
  }
  return env;
}

// Lets the two runs of a test go; each ends well and removes its sandbox.
void EndRuns(TestRun *first, TestRun *second, const std::string &here) {
  first->Release();
  second->Release();
  EXPECT_EQ(0, first->Wait()) << Output(here + "/first");
  EXPECT_EQ(0, second->Wait()) << Output(here + "/second");
}

// What the two runs of a test left in its directory here.
void RemoveRunFiles(const std::string &here, const std::string &scratch) {
  EXPECT_TRUE(RemoveTree(scratch));
  const char *files[] = {"first.out", "first.err", "second.out",
                         "second.err"};
  for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); ++i)
    unlink((here + "/" + files[i]).c_str());
}

std::vector<std::string> HoldArgs() {
  std::vector<std::string> args;
  args.push_back("--gtest_filter=T_KelvoEnvironment.DISABLED_HoldSandbox");
  args.push_back("--gtest_also_run_disabled_tests");
  return args;
}

}  // anonymous namespace

// Run by the tests below only: holds its sandbox until it is let go.
TEST(T_KelvoEnvironment, DISABLED_HoldSandbox) {
  if (getenv(kHoldVariable) == NULL) GTEST_SKIP() << "run by other tests";
  const std::string sandbox = GetCurrentWorkingDirectory() + "\n";
  ASSERT_TRUE(SafeWrite(kReportFd, sandbox.data(), sandbox.size()));
  char c;
  while (SafeRead(kWaitFd, &c, 1) > 0) {}
  // Still there, and still its own to write in.
  EXPECT_TRUE(SafeWriteToFile("x", "still_here", 0600));
}

// A run that cannot make its sandbox says so in the harness's fixed line,
// naming the directory it tried, and aborts.
TEST(T_KelvoEnvironment, MissingScratchIsReported) {
  const std::string scratch = GetCurrentWorkingDirectory() + "/no_such_dir";
  const std::string output = GetCurrentWorkingDirectory() + "/missing";
  TestRun run;
  ASSERT_TRUE(run.Start(HoldArgs(),
                        std::vector<std::string>(
                            1, "KELVO_TEST_SCRATCH=" + scratch),
                        "", output));
  EXPECT_EQ("", run.Sandbox());
  const int status = run.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGABRT))
      << status;
  EXPECT_EQ("Unittest Setup: Failed to create sandbox directory in " +
                scratch + " (errno " + StringifyInt(ENOENT) + ")\n",
            ReadFile(output + ".err"));
  unlink((output + ".out").c_str());
  unlink((output + ".err").c_str());
}

// In the default place, a run removes the sandboxes that killed runs left,
// never one whose run is alive, and never into what is mounted there. Two
// runs of this program, one after the other and both alive, take a scratch
// directory below this test's sandbox for the default place.
TEST(T_KelvoEnvironment, SweepSparesLiveRunsAndMounts) {
  if ((geteuid() != 0) || (getenv("KELVO_TEST_NETNS") == NULL))
    GTEST_SKIP() << "needs root in the mount namespace of run_unit_tests";
  const std::string here = GetCurrentWorkingDirectory();
  const std::string scratch = here + "/scratch";
  const std::string precious = here + "/precious";
  const std::string stale = scratch + "/kelvo_ut_sandbox.stale";
  const std::string mounted = scratch + "/kelvo_ut_sandbox.mounted";
  ASSERT_TRUE(MkdirDeep(stale, 0700, true));
  ASSERT_TRUE(SafeWriteToFile("x", stale + "/left", 0600));
  ASSERT_TRUE(MkdirDeep(mounted + "/mnt", 0700, true));
  ASSERT_TRUE(MkdirDeep(precious, 0700, true));
  ASSERT_TRUE(SafeWriteToFile("x", precious + "/keep", 0600));
  ASSERT_EQ(0, mount(precious.c_str(), (mounted + "/mnt").c_str(), NULL,
                     MS_BIND, NULL));
  struct Unmount {
    std::string path;
    ~Unmount() {
      while (umount2(path.c_str(), MNT_DETACH) == 0) {}
    }
  } unmount = {mounted + "/mnt"};

  const std::vector<std::string> env = HoldEnv(false);
  TestRun first;
  ASSERT_TRUE(first.Start(HoldArgs(), env, scratch, here + "/first"));
  const std::string first_sandbox = first.Sandbox();
  ASSERT_NE("", first_sandbox) << Output(here + "/first");
  // The killed run's sandbox went; the one holding a mount stayed whole.
  EXPECT_FALSE(DirectoryExists(stale));
  EXPECT_TRUE(FileExists(precious + "/keep"));

  TestRun second;
  ASSERT_TRUE(second.Start(HoldArgs(), env, scratch, here + "/second"));
  const std::string second_sandbox = second.Sandbox();
  ASSERT_NE("", second_sandbox) << Output(here + "/second");
  EXPECT_NE(first_sandbox, second_sandbox);
  EXPECT_EQ(scratch, GetParentPath(first_sandbox));
  EXPECT_EQ(scratch, GetParentPath(second_sandbox));
  EXPECT_TRUE(DirectoryExists(first_sandbox));
  EXPECT_TRUE(DirectoryExists(second_sandbox));
  EXPECT_TRUE(FileExists(precious + "/keep"));
  EXPECT_TRUE(DirectoryExists(mounted + "/mnt"));

  EndRuns(&first, &second, here);
  // Each run removed its own sandbox at its end.
  EXPECT_FALSE(DirectoryExists(first_sandbox));
  EXPECT_FALSE(DirectoryExists(second_sandbox));

  while (umount2(unmount.path.c_str(), MNT_DETACH) == 0) {}
  RemoveRunFiles(here, scratch);
  EXPECT_TRUE(RemoveTree(precious));
}

// A run makes its sandbox and locks it under the scratch directory's lock:
// another run that sweeps meanwhile waits for it and then spares the
// sandbox. The first run here pauses after making its sandbox and again
// after locking it, each time still holding the scratch directory's lock.
// Both take a scratch directory below this test's sandbox for the default
// place.
TEST(T_KelvoEnvironment, SweepWaitsForARunMakingItsSandbox) {
  const std::string here = GetCurrentWorkingDirectory();
  const std::string scratch = here + "/scratch";
  ASSERT_TRUE(MkdirDeep(scratch, 0700, true));

  const std::vector<std::string> env = HoldEnv(false);
  const std::vector<std::string> paused_env = HoldEnv(true);
  TestRun first;
  ASSERT_TRUE(first.Start(HoldArgs(), paused_env, scratch, here + "/first"));
  ASSERT_TRUE(first.Paused()) << Output(here + "/first");
  std::vector<std::string> names;
  std::vector<mode_t> modes;
  ASSERT_TRUE(ListDirectory(scratch, &names, &modes));
  ASSERT_EQ(1U, names.size());
  const std::string made = scratch + "/" + names[0];
  EXPECT_TRUE(S_ISDIR(modes[0])) << made;
  EXPECT_TRUE(first.HoldsLockOn(scratch));

  TestRun second;
  ASSERT_TRUE(second.Start(HoldArgs(), env, scratch, here + "/second"));
  ASSERT_TRUE(second.ReportsOrWaitsForLock()) << Output(here + "/second");
  ASSERT_TRUE(first.Continue());
  ASSERT_TRUE(first.Paused()) << Output(here + "/first");
  EXPECT_TRUE(first.HoldsLockOn(made + ".lock"));
  EXPECT_TRUE(first.HoldsLockOn(scratch));
  first.Unpause();
  const std::string first_sandbox = first.Sandbox();
  ASSERT_NE("", first_sandbox) << Output(here + "/first");
  EXPECT_EQ(made, first_sandbox);
  const std::string second_sandbox = second.Sandbox();
  ASSERT_NE("", second_sandbox) << Output(here + "/second");
  EXPECT_NE(first_sandbox, second_sandbox);
  EXPECT_TRUE(DirectoryExists(made));

  EndRuns(&first, &second, here);
  EXPECT_FALSE(DirectoryExists(made));

  RemoveRunFiles(here, scratch);
}

// A run removes what a killed run left only after it let go of the scratch
// directory's lock, which may take minutes for a large tree: a run that
// starts meanwhile makes its sandbox at once and leaves the stale one to the
// run that took it over. The first run pauses with its sandbox made, with it
// locked, and with the scratch directory's lock let go.
TEST(T_KelvoEnvironment, SweepRemovesStaleSandboxesOutsideTheLock) {
  const std::string here = GetCurrentWorkingDirectory();
  const std::string scratch = here + "/scratch";
  const std::string stale = scratch + "/kelvo_ut_sandbox.stale";
  ASSERT_TRUE(MkdirDeep(stale, 0700, true));
  ASSERT_TRUE(SafeWriteToFile("x", stale + "/left", 0600));

  const std::vector<std::string> env = HoldEnv(false);
  const std::vector<std::string> paused_env = HoldEnv(true);
  TestRun first;
  ASSERT_TRUE(first.Start(HoldArgs(), paused_env, scratch, here + "/first"));
  ASSERT_TRUE(first.Paused()) << Output(here + "/first");
  ASSERT_TRUE(first.Continue());
  ASSERT_TRUE(first.Paused()) << Output(here + "/first");
  ASSERT_TRUE(DirectoryExists(stale))
      << "removed under the scratch directory's lock";
  EXPECT_TRUE(first.HoldsLockOn(stale + ".lock"));
  ASSERT_TRUE(first.Continue());
  ASSERT_TRUE(first.Paused()) << Output(here + "/first");
  EXPECT_FALSE(first.HoldsLockOn(scratch));
  EXPECT_TRUE(first.HoldsLockOn(stale + ".lock"));

  TestRun second;
  ASSERT_TRUE(second.Start(HoldArgs(), env, scratch, here + "/second"));
  ASSERT_TRUE(second.ReportsOrWaitsForLock()) << Output(here + "/second");
  ASSERT_FALSE(second.WaitsForLock()) << "waits for the first run's removal";
  const std::string second_sandbox = second.Sandbox();
  ASSERT_NE("", second_sandbox) << Output(here + "/second");
  EXPECT_EQ(scratch, GetParentPath(second_sandbox));
  // Taken over by the first run, which is still paused.
  EXPECT_TRUE(FileExists(stale + "/left"));

  first.Unpause();
  const std::string first_sandbox = first.Sandbox();
  ASSERT_NE("", first_sandbox) << Output(here + "/first");
  EXPECT_FALSE(DirectoryExists(stale));
  EXPECT_FALSE(FileExists(stale + ".lock"));

  EndRuns(&first, &second, here);
  EXPECT_FALSE(DirectoryExists(first_sandbox));
  EXPECT_FALSE(DirectoryExists(second_sandbox));

  RemoveRunFiles(here, scratch);
}

// A run that waits for the scratch directory's lock while the holder removes
// the directory makes it anew and its sandbox in it. The run takes a
// directory in this test's sandbox for its default place.
TEST(T_KelvoEnvironment, RunWaitingForARemovedScratchMakesItAnew) {
  const std::string here = GetCurrentWorkingDirectory();
  const std::string place = here + "/place";
  ASSERT_TRUE(MkdirDeep(place, 0700, true));
  struct Holder {
    int fd;
    ~Holder() {
      if (fd >= 0) close(fd);
    }
  } holder = {open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_LE(0, holder.fd);
  ASSERT_EQ(0, flock(holder.fd, LOCK_EX));

  const std::vector<std::string> env = HoldEnv(false);
  TestRun run;
  ASSERT_TRUE(run.Start(HoldArgs(), env, place, here + "/run"));
  ASSERT_TRUE(run.ReportsOrWaitsForLock()) << Output(here + "/run");
  EXPECT_EQ(0, rmdir(place.c_str())) << errno;
  close(holder.fd);
  holder.fd = -1;

  const std::string sandbox = run.Sandbox();
  ASSERT_NE("", sandbox) << Output(here + "/run");
  EXPECT_EQ(place, GetParentPath(sandbox));
  EXPECT_TRUE(DirectoryExists(sandbox));
  run.Release();
  EXPECT_EQ(0, run.Wait()) << Output(here + "/run");
  EXPECT_FALSE(DirectoryExists(sandbox));

  EXPECT_TRUE(RemoveTree(place));
  unlink((here + "/run.out").c_str());
  unlink((here + "/run.err").c_str());
}
