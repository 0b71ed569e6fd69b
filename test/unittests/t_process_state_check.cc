/*
 * Checks that ProcessStateCheck reports changes of process-wide state and that ProcessStateGuard
 * undoes them. The tests take a snapshot, change something and compare with a second snapshot; an
 * empty result of Compare() means no difference. Since the changes hit the running test program
 * itself, each test also puts them back.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kelvo/util/posix.h"
#include "test/common/process_state_check.h"

namespace {

void IgnoreSignal(int) {}

// The text in what must appear in the first difference that Compare() reports. undo has to restore
// the state fully, as a second comparison expects no difference.
struct Change {
  const char *what;
  void (*make)();
  void (*undo)();
};

// Saved values live in globals because only lambdas without captures convert to the function
// pointers of Change.
std::string g_cwd;
mode_t g_umask;
struct rlimit g_nofile;

void BlockSigusr2(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, NULL);
}

}  // anonymous namespace

// Every kind of process-wide state is seen when it changes, and no
// difference remains once it is put back.
TEST(T_ProcessStateCheck, SeesEachKindOfChange) {
  g_cwd = GetCurrentWorkingDirectory();
  // umask() can only be read by setting it, so the value is put back at once.
  g_umask = umask(022);
  umask(g_umask);
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &g_nofile));
  ASSERT_GT(g_nofile.rlim_cur, 64U);
  const Change changes[] = {
      {"working directory", [] { ASSERT_EQ(0, chdir("/")); },
       [] { ASSERT_EQ(0, chdir(g_cwd.c_str())); }},
      {"umask", [] { umask(g_umask ^ 077); }, [] { umask(g_umask); }},
      {"blocked signal", [] { BlockSigusr2(true); },
       [] { BlockSigusr2(false); }},
      {"signal", [] { signal(SIGUSR2, IgnoreSignal); },
       [] { signal(SIGUSR2, SIG_DFL); }},
      {"environment", [] { setenv("KELVO_UT_PROBE", "1", 1); },
       [] { unsetenv("KELVO_UT_PROBE"); }},
      {"limit",
       [] {
         struct rlimit lower = g_nofile;
         // Lowers the soft limit only; the hard limit stays, so undo may raise the soft one again
         // without privileges.
         lower.rlim_cur = 64;
         ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lower));
       },
       [] { ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &g_nofile)); }},
  };
  for (unsigned i = 0; i < sizeof(changes) / sizeof(changes[0]); ++i) {
    SCOPED_TRACE(changes[i].what);
    const ProcessStateCheck::Snapshot before = ProcessStateCheck::Take();
    changes[i].make();
    const std::vector<std::string> seen =
        ProcessStateCheck::Compare(before, ProcessStateCheck::Take());
    // Comes before the assertions, so that a failing one does not leave the process changed.
    changes[i].undo();
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(std::string::npos, seen[0].find(changes[i].what)) << seen[0];
    EXPECT_TRUE(
        ProcessStateCheck::Compare(before, ProcessStateCheck::Take()).empty());
  }
}

// Setting the default disposition again only adds the C library's own flag:
// no change.
TEST(T_ProcessStateCheck, DefaultDispositionSetAgain) {
  struct sigaction current;
  ASSERT_EQ(0, sigaction(SIGXFSZ, NULL, &current));
  ASSERT_TRUE(current.sa_handler == SIG_DFL);
  const ProcessStateCheck::Snapshot before = ProcessStateCheck::Take();
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_TRUE(
      ProcessStateCheck::Compare(before, ProcessStateCheck::Take()).empty());
}

TEST(T_ProcessStateCheck, GuardRestores) {
  setenv("KELVO_UT_PROBE_KEPT", "old", 1);
  setenv("KELVO_UT_PROBE_GONE", "here", 1);
  const ProcessStateCheck::Snapshot before = ProcessStateCheck::Take();
  {
    // Its destructor at the end of this block puts back changed, removed and added variables and
    // the signal handlers.
    ProcessStateGuard guard;
    setenv("KELVO_UT_PROBE_KEPT", "new", 1);
    unsetenv("KELVO_UT_PROBE_GONE");
    setenv("KELVO_UT_PROBE_ADDED", "1", 1);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGUSR2, IgnoreSignal);
  }
  EXPECT_TRUE(
      ProcessStateCheck::Compare(before, ProcessStateCheck::Take()).empty());
  EXPECT_STREQ("old", getenv("KELVO_UT_PROBE_KEPT"));
  EXPECT_STREQ("here", getenv("KELVO_UT_PROBE_GONE"));
  EXPECT_EQ(NULL, getenv("KELVO_UT_PROBE_ADDED"));
  unsetenv("KELVO_UT_PROBE_KEPT");
  unsetenv("KELVO_UT_PROBE_GONE");
}
