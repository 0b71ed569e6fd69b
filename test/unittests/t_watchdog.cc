#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"
#include "test/common/wait.h"

namespace {

// A helper process with pipes to its standard streams. Its output and its
// error output are read as they come, so that a helper that writes much (a
// sanitizer's report) never blocks on a full pipe and a test can show what
// went wrong. Whatever a test does, the helper does not outlive it.
class HelperProcess {
 public:
  HelperProcess() : pid_(-1), fd_stdin_(-1), fd_stdout_(-1), fd_stderr_(-1) {}
  ~HelperProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  bool Start(const std::string &path, const std::vector<std::string> &args) {
    if (!ExecuteBinary(&fd_stdin_, &fd_stdout_, &fd_stderr_, path, args,
                       false, &pid_)) {
      pid_ = -1;
      return false;
    }
    Block2Nonblock(fd_stdout_);
    Block2Nonblock(fd_stderr_);
    return true;
  }

  // Collects what arrives within timeout_ms (-1: waits for the next
  // output); false once both streams have ended.
  bool Read(int timeout_ms) {
    struct pollfd fds[2];
    nfds_t nfds = 0;
    if (fd_stdout_ >= 0) fds[nfds++] = MakePollFd(fd_stdout_);
    if (fd_stderr_ >= 0) fds[nfds++] = MakePollFd(fd_stderr_);
    if (nfds == 0) return false;
    if (poll(fds, nfds, timeout_ms) < 0 && errno != EINTR) return false;
    Drain(&fd_stdout_, &out_);
    Drain(&fd_stderr_, &err_);
    return (fd_stdout_ >= 0) || (fd_stderr_ >= 0);
  }

  // Waits up to timeout_ms for a whole line of output.
  bool ReadLine(unsigned timeout_ms) {
    for (unsigned waited = 0; out_.find('\n') == std::string::npos;
         waited += 50) {
      if (waited >= timeout_ms || !Read(50)) break;
    }
    return out_.find('\n') != std::string::npos;
  }

  // Ends the helper's input, collects its output to the end and returns its
  // wait status.
  int Wait() {
    if (fd_stdin_ >= 0) close(fd_stdin_);
    fd_stdin_ = -1;
    while (Read(-1)) {
    }
    int status = -1;
    if (pid_ > 0) {
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    return status;
  }

  // For failure messages: a wait status and the error output.
  std::string Describe(int status) const {
    return "wait status " + StringifyInt(status) + ", standard error:\n" +
           err_;
  }

  pid_t pid() const { return pid_; }
  const std::string &out() const { return out_; }
  const std::string &err() const { return err_; }

 private:
  static struct pollfd MakePollFd(int fd) {
    struct pollfd result;
    result.fd = fd;
    result.events = POLLIN;
    result.revents = 0;
    return result;
  }

  // Reads what is there; closes the descriptor at the end of its stream.
  static void Drain(int *fd, std::string *dst) {
    if (*fd < 0) return;
    char buf[4096];
    while (true) {
      const ssize_t n = read(*fd, buf, sizeof(buf));
      if (n > 0) {
        dst->append(buf, n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        close(*fd);
        *fd = -1;
      }
      return;
    }
  }

  pid_t pid_;
  int fd_stdin_;
  int fd_stdout_;
  int fd_stderr_;
  std::string out_;
  std::string err_;
};

// The two phases in which the watchdog waits for its supervisee.
struct Phase {
  const char *name;
  bool armed;
};
const Phase kPhases[] = {{"waiting to be armed", false},
                         {"supervising", true}};
const unsigned kNumPhases = sizeof(kPhases) / sizeof(kPhases[0]);

}  // anonymous namespace

class T_Watchdog : public ::testing::Test {
 protected:
  virtual void SetUp() {
    scratch_ = CreateTempDir(GetCurrentWorkingDirectory() +
                             "/kelvo_ut_watchdog");
    ASSERT_FALSE(scratch_.empty());
    helper_ = GetParentPath(platform_getexepath()) + "/watchdog_helper";
    ASSERT_TRUE(FileExists(helper_)) << helper_;
  }

  virtual void TearDown() { RemoveTree(scratch_); }

  // Starts the helper in its "signals" mode, logging into log, with the
  // watchdog armed or not; the watchdog's pid once it is in that phase, -1
  // if it never got there.
  pid_t StartSignalsHelper(bool armed, const std::string &log,
                           HelperProcess *helper) {
    std::vector<std::string> args;
    args.push_back("signals");
    args.push_back(log);
    if (armed) args.push_back(scratch_ + "/stacktrace");
    if (!helper->Start(helper_, args)) return -1;
    // The helper names the watchdog once it is in the phase, then waits
    // for its input to end.
    if (!helper->ReadLine(150 * 1000)) return -1;
    const pid_t watchdog_pid = String2Int64(Trim(helper->out(), true));
    return (watchdog_pid > 0) ? watchdog_pid : -1;
  }

  // Runs the helper to its end and returns its wait status.
  int RunHelper(const std::vector<std::string> &args, HelperProcess *helper) {
    if (!helper->Start(helper_, args)) return -1;
    return helper->Wait();
  }

  // The dump is written after the crashed process was killed; wait for the
  // time stamp that ends a report.
  std::string WaitForReport(const std::string &path, unsigned timeout_s) {
    std::string content;
    for (unsigned i = 0; i < timeout_s * 10; ++i) {
      FILE *f = fopen(path.c_str(), "r");
      if (f != NULL) {
        content.clear();
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) content.append(buf, n);
        fclose(f);
        if (content.find("\nTimestamp: ") != std::string::npos) break;
      }
      SafeSleepMs(100);
    }
    return content;
  }

  // A process that ended but waits for its new parent to reap it counts as
  // gone: not every container's init reaps orphans promptly.
  static bool IsRunning(pid_t pid) {
    if (!ProcessExists(pid)) return false;
    FILE *f = fopen(("/proc/" + StringifyInt(pid) + "/stat").c_str(), "r");
    if (f == NULL) return false;
    std::string line;
    const bool has_line = GetLineFile(f, &line);
    fclose(f);
    const size_t pos = line.rfind(')');
    if (!has_line || pos == std::string::npos || pos + 2 >= line.size())
      return false;
    return line[pos + 2] != 'Z';
  }

  static std::string ReadLog(const std::string &path) {
    std::string content;
    FILE *f = fopen(path.c_str(), "r");
    if (f == NULL) return content;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) content.append(buf, n);
    fclose(f);
    return content;
  }

  // Waits up to timeout_s for the log to hold every one of the texts.
  static std::string WaitForLog(const std::string &path,
                                const std::vector<std::string> &texts,
                                unsigned timeout_s) {
    std::string content;
    for (unsigned i = 0; i <= timeout_s * 10; ++i) {
      content = ReadLog(path);
      bool complete = true;
      for (unsigned j = 0; j < texts.size(); ++j)
        complete = complete && (content.find(texts[j]) != std::string::npos);
      if (complete) break;
      SafeSleepMs(100);
    }
    return content;
  }

  // User and system time that a process has used, in clock ticks; -1 when
  // unknown.
  static int64_t CpuTicks(pid_t pid) {
    FILE *f = fopen(("/proc/" + StringifyInt(pid) + "/stat").c_str(), "r");
    if (f == NULL) return -1;
    std::string line;
    const bool has_line = GetLineFile(f, &line);
    fclose(f);
    const size_t pos = line.rfind(')');
    if (!has_line || pos == std::string::npos || pos + 2 >= line.size())
      return -1;
    // From the state (third field) on; utime and stime are fields 14 and 15
    const std::vector<std::string> fields =
        SplitString(line.substr(pos + 2), ' ');
    if (fields.size() < 13) return -1;
    return String2Int64(fields[11]) + String2Int64(fields[12]);
  }

  static std::string SignalLine(int sig, pid_t pid) {
    return "watchdog: received unexpected signal " + StringifyInt(sig) +
           " from PID " + StringifyInt(pid) + " / UID " +
           StringifyInt(geteuid());
  }

  static unsigned CountOf(const std::string &haystack,
                          const std::string &needle) {
    unsigned count = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + 1)) {
      ++count;
    }
    return count;
  }

  std::string scratch_;
  std::string helper_;
};

TEST_F(T_Watchdog, CreateAndQuit) {
  std::vector<std::string> args;
  args.push_back("quit");
  HelperProcess helper;
  const int status = RunHelper(args, &helper);
  ASSERT_TRUE(WIFEXITED(status)) << helper.Describe(status);
  EXPECT_EQ(0, WEXITSTATUS(status)) << helper.Describe(status);

  const std::string output = helper.out();
  const std::vector<std::string> lines = SplitString(Trim(output, true), '\n');
  ASSERT_EQ(2U, lines.size()) << output;
  const std::vector<std::string> pids = SplitString(lines[0], ' ');
  ASSERT_EQ(2U, pids.size()) << output;
  const pid_t watchdog_pid = String2Int64(pids[0]);
  const pid_t helper_pid = String2Int64(pids[1]);
  EXPECT_GT(watchdog_pid, 0);
  EXPECT_NE(watchdog_pid, helper_pid);
  // Without a watchdog, GetPid falls back to the caller.
  EXPECT_EQ(helper_pid, String2Int64(lines[1]));

  // The watchdog process reads the quit message and goes away.
  EXPECT_TRUE(test_wait::WaitUntil(
      [watchdog_pid] { return !IsRunning(watchdog_pid); },
      test_wait::kMustHappenMs, 100));
}

// Signals meant for the whole process group must not take the watchdog
// down with them; each is logged with its sender at once, while the
// watchdog waits for its supervisee (before and after arming), and the
// waiting costs no CPU time.
TEST_F(T_Watchdog, IgnoresSignals) {
  for (unsigned i = 0; i < kNumPhases; ++i) {
    SCOPED_TRACE(kPhases[i].name);
    const std::string log = scratch_ + "/log" + StringifyInt(i);
    HelperProcess helper;
    const pid_t watchdog_pid =
        StartSignalsHelper(kPhases[i].armed, log, &helper);
    ASSERT_GT(watchdog_pid, 0) << helper.out() << helper.err();

    ASSERT_EQ(0, kill(watchdog_pid, SIGTERM));
    ASSERT_EQ(0, kill(watchdog_pid, SIGINT));
    std::vector<std::string> lines;
    lines.push_back(SignalLine(SIGTERM, getpid()) + "\n");
    lines.push_back(SignalLine(SIGINT, getpid()) + "\n");
    const std::string content =
        WaitForLog(log, lines, test_wait::kMustHappenMs / 1000);
    for (unsigned j = 0; j < lines.size(); ++j)
      EXPECT_NE(std::string::npos, content.find(lines[j])) << content;
    EXPECT_TRUE(IsRunning(watchdog_pid));

    // Over a second, a watchdog that sleeps in its wait uses next to no
    // CPU time, one that polls in a loop nearly all of it.
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int64_t ticks_start = CpuTicks(watchdog_pid);
    SafeSleepMs(1000);
    const int64_t ticks_end = CpuTicks(watchdog_pid);
    clock_gettime(CLOCK_MONOTONIC, &end);
    ASSERT_GE(ticks_start, 0);
    ASSERT_GE(ticks_end, ticks_start);
    const double elapsed_s = static_cast<double>(end.tv_sec - start.tv_sec) +
                             (end.tv_nsec - start.tv_nsec) / 1e9;
    const double cpu_s = static_cast<double>(ticks_end - ticks_start) /
                         sysconf(_SC_CLK_TCK);
    EXPECT_LT(cpu_s, elapsed_s / 4) << cpu_s << " s of CPU time in "
                                    << elapsed_s << " s";

    const int status = helper.Wait();
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0))
        << helper.Describe(status);
  }
}

// Signals that keep arriving while the watchdog builds and logs a crash
// report neither stop it nor lose the report: the watchdog logs them,
// writes the report, kills the crashed process and ends.  The log is a FIFO
// that is read slowly, so that the watchdog's writes to it block for a while,
// as they may on a busy system log, and the signals arrive during them.
TEST_F(T_Watchdog, SignalsDuringCrashReport) {
  const std::string dump = scratch_ + "/stacktrace";
  const std::string log = scratch_ + "/log";
  ASSERT_EQ(0, mkfifo(log.c_str(), 0600));
  const int fd_log = open(log.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd_log, 0);
  std::vector<std::string> args;
  args.push_back("storm");
  args.push_back(dump);
  args.push_back(log);
  HelperProcess helper;
  ASSERT_TRUE(helper.Start(helper_, args));

  // Whatever happens below, neither outlives the test
  struct Reaper {
    ~Reaper() {
      for (unsigned i = 0; i < 2; ++i) {
        if (pids[i] > 0 && IsRunning(pids[i])) kill(pids[i], SIGKILL);
      }
    }
    pid_t pids[2];  // watchdog, signalling process
  } reaper = {{0, 0}};

  const std::string logged_report = " Crash logged also on file: stacktrace\n";
  std::string logged;
  int status = -1;
  bool helper_done = false;
  // Far less than the minutes that the signals go on: the report must not
  // wait for them to end. The report runs gdb, which a loaded machine can
  // take long to start.
  const test_wait::Deadline deadline(test_wait::kProgramStartMs);
  while (!deadline.Passed()) {
    // Up to 20 ms for the helper's output, or a pause once it has ended
    if (!helper_done && !helper.Read(20)) {
      helper_done = true;
      status = helper.Wait();
    } else if (helper_done) {
      SafeSleepMs(20);
    }
    const std::string &output = helper.out();
    if (reaper.pids[0] == 0 && output.find('\n') != std::string::npos) {
      const std::vector<std::string> pids = SplitString(Trim(output, true), ' ');
      if (pids.size() == 2) {
        reaper.pids[0] = String2Int64(pids[0]);
        reaper.pids[1] = String2Int64(pids[1]);
      }
    }
    char buf[4096];
    const ssize_t n = read(fd_log, buf, sizeof(buf));
    if (n > 0) logged.append(buf, n);
    if (helper_done && reaper.pids[0] > 0 && !IsRunning(reaper.pids[0]) &&
        logged.find(logged_report) != std::string::npos) {
      break;
    }
  }
  close(fd_log);

  ASSERT_GT(reaper.pids[0], 0) << helper.out() << helper.Describe(status);
  ASSERT_GT(reaper.pids[1], 0) << helper.out() << helper.Describe(status);
  EXPECT_TRUE(helper_done);
  EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL))
      << helper.Describe(status);
  const std::string report =
      WaitForReport(dump, test_wait::kMustHappenMs / 1000);
  EXPECT_EQ(0U, report.find("--\nSignal: 11, errno: ")) << report;
  EXPECT_EQ(1U, CountOf(report, "\nTimestamp: ")) << report;
  EXPECT_FALSE(IsRunning(reaper.pids[0]));
  EXPECT_NE(std::string::npos, logged.find(logged_report));
  EXPECT_NE(std::string::npos,
            logged.find(SignalLine(SIGUSR1, reaper.pids[1]) + "\n"));
}

TEST_F(T_Watchdog, CrashReport) {
  const std::string dump = scratch_ + "/stacktrace";
  std::vector<std::string> args;
  args.push_back("crash");
  args.push_back(dump);
  HelperProcess helper;
  const int status = RunHelper(args, &helper);
  // The watchdog kills the crashed process once it has the traces.
  ASSERT_TRUE(WIFSIGNALED(status)) << helper.Describe(status);
  EXPECT_EQ(SIGKILL, WTERMSIG(status)) << helper.Describe(status);

  const std::string report = WaitForReport(dump, 60);
  EXPECT_EQ(0U, report.find("--\nSignal: 11, errno: ")) << report;
  EXPECT_NE(std::string::npos,
            report.find("Executable path: " + ResolvePath(helper_) + "\n"))
      << report;
  // gdb's per-thread backtraces, down to the crashing function.
  EXPECT_NE(std::string::npos, report.find("Thread ")) << report;
  EXPECT_NE(std::string::npos, report.find("#0 ")) << report;
  EXPECT_NE(std::string::npos, report.find("Crash")) << report;
  EXPECT_EQ(1U, CountOf(report, "\nTimestamp: ")) << report;
}

TEST_F(T_Watchdog, CrashInTwoThreads) {
  const std::string dump = scratch_ + "/stacktrace";
  std::vector<std::string> args;
  args.push_back("crash2");
  args.push_back(dump);
  HelperProcess helper;
  const int status = RunHelper(args, &helper);
  ASSERT_TRUE(WIFSIGNALED(status)) << helper.Describe(status);
  EXPECT_EQ(SIGKILL, WTERMSIG(status)) << helper.Describe(status);

  const std::string report = WaitForReport(dump, 60);
  EXPECT_EQ(1U, CountOf(report, "Signal: ")) << report;
  EXPECT_EQ(1U, CountOf(report, "\nTimestamp: ")) << report;
}

// A watchdog that can't enter the dump directory quits; the supervisee
// notices and stops instead of running on unprotected.
TEST_F(T_Watchdog, MissingDumpDirectory) {
  std::vector<std::string> args;
  args.push_back("wait");
  args.push_back(scratch_ + "/no/such/dir/stacktrace");
  HelperProcess helper;
  const int status = RunHelper(args, &helper);
  ASSERT_TRUE(WIFSIGNALED(status)) << helper.Describe(status);
  EXPECT_EQ(SIGABRT, WTERMSIG(status)) << helper.Describe(status);
}

// A crashed process whose watchdog never reports (here: it is stopped) ends
// itself after its wait and says so in its log file, after what the file
// held, not over its start.
TEST_F(T_Watchdog, GiveUpLineAppended) {
  const std::string log = scratch_ + "/log";
  const std::string first_line = "first line, written before the crash\n";
  ASSERT_TRUE(SafeWriteToFile(first_line, log, 0600));
  std::vector<std::string> args;
  args.push_back("giveup");
  args.push_back(scratch_ + "/stacktrace");
  args.push_back(log);
  HelperProcess helper;
  ASSERT_TRUE(helper.Start(helper_, args));
  const bool named = helper.ReadLine(150 * 1000);
  const int status = helper.Wait();
  const pid_t watchdog_pid = String2Int64(Trim(helper.out(), true));
  if (named && watchdog_pid > 0) {
    kill(watchdog_pid, SIGKILL);
  }
  ASSERT_TRUE(named) << helper.Describe(status);
  ASSERT_GT(watchdog_pid, 0) << helper.out();
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 1))
      << helper.Describe(status);

  const std::string give_up = "stack trace generation failed\n";
  const std::string content = ReadLog(log);
  EXPECT_EQ(0U, content.find(first_line)) << content;
  ASSERT_GE(content.size(), first_line.size() + give_up.size()) << content;
  EXPECT_EQ(give_up, content.substr(content.size() - give_up.size()))
      << content;
}

// A supervisee killed without a word (SIGKILL: no quit message, no crash
// report) leaves no watchdog behind, whether it had armed the watchdog or
// not; an armed one notes the unexpected end.
TEST_F(T_Watchdog, SuperviseeKilled) {
  for (unsigned i = 0; i < kNumPhases; ++i) {
    SCOPED_TRACE(kPhases[i].name);
    const std::string log = scratch_ + "/log" + StringifyInt(i);
    HelperProcess helper;
    const pid_t watchdog_pid =
        StartSignalsHelper(kPhases[i].armed, log, &helper);
    ASSERT_GT(watchdog_pid, 0) << helper.out() << helper.err();

    ASSERT_EQ(0, kill(helper.pid(), SIGKILL));
    const int status = helper.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL))
        << helper.Describe(status);
    const bool gone = test_wait::WaitUntil(
        [watchdog_pid] { return !IsRunning(watchdog_pid); },
        test_wait::kMustHappenMs, 100);
    EXPECT_TRUE(gone) << "watchdog still running "
                      << test_wait::kMustHappenMs / 1000
                      << " s after its supervisee";
    if (!gone) kill(watchdog_pid, SIGKILL);
    if (kPhases[i].armed) {
      const std::string line = "watchdog: unexpected termination (3)";
      const std::string content =
          WaitForLog(log, std::vector<std::string>(1, line),
                     test_wait::kMustHappenMs / 1000);
      EXPECT_NE(std::string::npos, content.find(line)) << content;
    }
  }
}
