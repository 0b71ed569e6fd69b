#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"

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

  // Runs the helper and returns its wait status; its output in *output.
  int RunHelper(const std::vector<std::string> &args, std::string *output) {
    int fd_stdin, fd_stdout, fd_stderr;
    pid_t pid;
    if (!ExecuteBinary(&fd_stdin, &fd_stdout, &fd_stderr, helper_, args,
                       false, &pid)) {
      return -1;
    }
    close(fd_stdin);
    std::string out;
    SafeReadToString(fd_stdout, &out);
    close(fd_stdout);
    close(fd_stderr);
    if (output != NULL) *output = out;
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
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
  std::string output;
  const int status = RunHelper(args, &output);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));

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
  bool gone = false;
  for (unsigned i = 0; i < 100 && !gone; ++i) {
    gone = !IsRunning(watchdog_pid);
    if (!gone) SafeSleepMs(100);
  }
  EXPECT_TRUE(gone);
}

// Signals meant for the whole process group must not take the watchdog
// down with them; each is logged with its sender.
TEST_F(T_Watchdog, IgnoresSignals) {
  const std::string log = scratch_ + "/log";
  std::vector<std::string> args;
  args.push_back("signals");
  args.push_back(log);
  std::string output;
  int fd_stdin, fd_stdout, fd_stderr;
  pid_t pid;
  ASSERT_TRUE(ExecuteBinary(&fd_stdin, &fd_stdout, &fd_stderr, helper_, args,
                            false, &pid));
  close(fd_stdin);
  SafeReadToString(fd_stdout, &output);
  close(fd_stdout);
  close(fd_stderr);
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
  const std::string state = Trim(output, true);
  EXPECT_TRUE(state == "S" || state == "R") << output;

  std::vector<std::string> lines;
  lines.push_back(SignalLine(SIGTERM, pid) + "\n");
  lines.push_back(SignalLine(SIGINT, pid) + "\n");
  const std::string content = WaitForLog(log, lines, 30);
  for (unsigned i = 0; i < lines.size(); ++i)
    EXPECT_NE(std::string::npos, content.find(lines[i])) << content;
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
  int fd_stdin, fd_stdout, fd_stderr;
  pid_t pid;
  ASSERT_TRUE(ExecuteBinary(&fd_stdin, &fd_stdout, &fd_stderr, helper_, args,
                            false, &pid));
  close(fd_stdin);
  // Open until the end: a crash report of a sanitizer must not meet a
  // closed pipe and turn the crash into a SIGPIPE
  Block2Nonblock(fd_stdout);

  // Whatever happens below, none of them outlives the test
  struct Reaper {
    ~Reaper() {
      for (unsigned i = 0; i < 3; ++i) {
        if (pids[i] > 0 && IsRunning(pids[i])) kill(pids[i], SIGKILL);
      }
      if (pids[0] > 0) {
        int status;
        waitpid(pids[0], &status, 0);
      }
    }
    pid_t pids[3];  // helper, watchdog, signalling process
  } reaper = {{pid, 0, 0}};

  const std::string logged_report = " Crash logged also on file: stacktrace\n";
  std::string output, logged;
  int status = -1;
  bool helper_done = false;
  // Far less than the minute that the signals go on: the report must not
  // wait for them to end.
  for (unsigned i = 0; i < 40 * 50; ++i) {
    char buf[4096];
    ssize_t n = -1;
    while (!helper_done && (n = read(fd_stdout, buf, sizeof(buf))) != 0) {
      if (n < 0) break;
      output.append(buf, n);
    }
    if (!helper_done && n == 0) {
      helper_done = true;
      close(fd_stdout);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaper.pids[0] = 0;
    }
    if (reaper.pids[1] == 0 && output.find('\n') != std::string::npos) {
      const std::vector<std::string> pids = SplitString(Trim(output, true), ' ');
      if (pids.size() == 2) {
        reaper.pids[1] = String2Int64(pids[0]);
        reaper.pids[2] = String2Int64(pids[1]);
      }
    }
    n = read(fd_log, buf, sizeof(buf));
    if (n > 0) logged.append(buf, n);
    if (helper_done && reaper.pids[1] > 0 && !IsRunning(reaper.pids[1]) &&
        logged.find(logged_report) != std::string::npos) {
      break;
    }
    SafeSleepMs(20);
  }
  close(fd_log);
  if (!helper_done) close(fd_stdout);
  close(fd_stderr);

  ASSERT_GT(reaper.pids[1], 0) << output;
  ASSERT_GT(reaper.pids[2], 0) << output;
  EXPECT_TRUE(helper_done);
  EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL))
      << status;
  const std::string report = WaitForReport(dump, 1);
  EXPECT_EQ(0U, report.find("--\nSignal: 11, errno: ")) << report;
  EXPECT_EQ(1U, CountOf(report, "\nTimestamp: ")) << report;
  EXPECT_FALSE(IsRunning(reaper.pids[1]));
  EXPECT_NE(std::string::npos, logged.find(logged_report));
  EXPECT_NE(std::string::npos,
            logged.find(SignalLine(SIGUSR1, reaper.pids[2]) + "\n"));
}

TEST_F(T_Watchdog, CrashReport) {
  const std::string dump = scratch_ + "/stacktrace";
  std::vector<std::string> args;
  args.push_back("crash");
  args.push_back(dump);
  const int status = RunHelper(args, NULL);
  // The watchdog kills the crashed process once it has the traces.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGKILL, WTERMSIG(status));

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
  const int status = RunHelper(args, NULL);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGKILL, WTERMSIG(status));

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
  const int status = RunHelper(args, NULL);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGABRT, WTERMSIG(status));
}
