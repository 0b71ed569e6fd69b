/*
 * Compares process-wide state around each test and the number of threads around each suite, and
 * turns differences into test failures. Take renders signals, environment and limits as lines of
 * text, so Compare can treat them as plain lists of strings and report what was lost or gained.
 * The googletest callbacks keep the earlier state in before_test_ and threads_before_suite_ until
 * the matching end callback. ProcessStateGuard works separately: it saves the environment and
 * signal dispositions when constructed and writes them back when destroyed.
 */
#include "test/common/process_state_check.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "kelvo/util/posix.h"
#include "test/common/wait.h"

extern char **environ;

namespace {

std::string Describe(int signum) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%d", signum);
  return std::string(buf) + " (" + strsignal(signum) + ")";
}

// Lines in before but not in after, and the other way round.
void AddDifferences(const std::string &what,
                    const std::vector<std::string> &before,
                    const std::vector<std::string> &after,
                    std::vector<std::string> *differences) {
  // Lines are matched by their whole text, wherever they stand in the other list. How often a line
  // occurs makes no difference.
  for (size_t i = 0; i < before.size(); ++i) {
    if (std::find(after.begin(), after.end(), before[i]) == after.end())
      differences->push_back(what + " lost: " + before[i]);
  }
  for (size_t i = 0; i < after.size(); ++i) {
    if (std::find(before.begin(), before.end(), after[i]) == before.end())
      differences->push_back(what + " gained: " + after[i]);
  }
}

}  // anonymous namespace

// To be called before the tests run. The listener list takes ownership of the new object. End
// callbacks run in reverse order of the listeners, so a failure added here is recorded before the
// default printer reports the result.
void ProcessStateCheck::Install() {
  // The thread sanitizer starts a thread of its own with the program's
  // first thread: let that happen before the first suite is counted.
  std::thread first([]() {});
  first.join();
  ::testing::UnitTest::GetInstance()->listeners().Append(
      new ProcessStateCheck());
}

ProcessStateCheck::Snapshot ProcessStateCheck::Take() {
  Snapshot result;
  result.cwd = GetCurrentWorkingDirectory();
  // The mask can only be read by setting it, so the second call puts the old one back at once. A
  // file that another thread creates between the two calls gets 022.
  const mode_t mask = umask(022);
  umask(mask);
  result.umask_bits = mask;

  sigset_t blocked;
  sigemptyset(&blocked);
  // Without a new set the first argument is ignored, and the call only reads the mask of the
  // calling thread.
  pthread_sigmask(SIG_BLOCK, NULL, &blocked);
  // Stops short of the real-time signals that programs may use. The C library can refuse sigaction
  // for numbers it reserves just below SIGRTMIN; those get no handler line.
  for (int signum = 1; signum < SIGRTMIN; ++signum) {
    if (sigismember(&blocked, signum) == 1)
      result.blocked_signals.push_back(Describe(signum));
    if (signum == SIGKILL || signum == SIGSTOP) continue;
    struct sigaction action;
    if (sigaction(signum, NULL, &action) != 0) continue;
    char buf[96];
    // SA_SIGINFO decides which of the two handler members is valid, so the flag must be looked at
    // before either is read.
    const bool siginfo = (action.sa_flags & SA_SIGINFO) != 0;
    const bool defaults = !siginfo && (action.sa_handler == SIG_DFL ||
                                       action.sa_handler == SIG_IGN);
    // The C library adds its own flag (SA_RESTORER) to every handler it
    // sets; the flags of the default and the ignore disposition don't count.
    const unsigned kLibraryFlags = 0x04000000;
    // With glibc on Linux, an ignored SIGPIPE becomes "13 (Broken pipe) handler 0x1 flags 0".
    snprintf(buf, sizeof(buf), " handler %p flags %#x",
             siginfo ? reinterpret_cast<void *>(action.sa_sigaction)
                     : reinterpret_cast<void *>(action.sa_handler),
             defaults ? 0U
                      : static_cast<unsigned>(action.sa_flags) &
                            ~kLibraryFlags);
    result.handlers.push_back(Describe(signum) + buf);
  }

  for (char **entry = environ; entry != NULL && *entry != NULL; ++entry) {
    // Set for the rest of the process by the first c-ares resolver and by
    // the first file system set up.
    if (strcmp(*entry, "HOSTALIASES=/etc/hosts") == 0) continue;
    if (strncmp(*entry, "KELVO_ARCH=", 11) == 0) continue;
    result.environment.push_back(*entry);
  }
  // AddDifferences does not depend on the order; sorting keeps the order of the reported lines
  // steady.
  std::sort(result.environment.begin(), result.environment.end());

  static const struct {
    int resource;
    const char *name;
  } kLimits[] = {
      {RLIMIT_NOFILE, "RLIMIT_NOFILE"}, {RLIMIT_CORE, "RLIMIT_CORE"},
      {RLIMIT_AS, "RLIMIT_AS"},         {RLIMIT_DATA, "RLIMIT_DATA"},
      {RLIMIT_STACK, "RLIMIT_STACK"},   {RLIMIT_FSIZE, "RLIMIT_FSIZE"},
      {RLIMIT_NPROC, "RLIMIT_NPROC"},   {RLIMIT_MEMLOCK, "RLIMIT_MEMLOCK"},
  };
  for (size_t i = 0; i < sizeof(kLimits) / sizeof(kLimits[0]); ++i) {
    struct rlimit limit;
    // A limit that cannot be read is left out. The longest line, two 20-digit numbers after
    // RLIMIT_MEMLOCK, takes 57 bytes with its terminator and fits the buffer.
    if (getrlimit(kLimits[i].resource, &limit) != 0) continue;
    char buf[96];
    snprintf(buf, sizeof(buf), "%s %llu/%llu", kLimits[i].name,
             static_cast<unsigned long long>(limit.rlim_cur),  // NOLINT
             static_cast<unsigned long long>(limit.rlim_max));  // NOLINT
    result.limits.push_back(buf);
  }
  return result;
}

std::vector<std::string> ProcessStateCheck::Compare(const Snapshot &before,
                                                    const Snapshot &after) {
  std::vector<std::string> differences;
  if (before.cwd != after.cwd) {
    differences.push_back("working directory: '" + before.cwd + "' became '" +
                          after.cwd + "'");
  }
  if (before.umask_bits != after.umask_bits) {
    char buf[64];
    snprintf(buf, sizeof(buf), "umask: %03o became %03o", before.umask_bits,
             after.umask_bits);
    differences.push_back(buf);
  }
  AddDifferences("blocked signal", before.blocked_signals,
                 after.blocked_signals, &differences);
  // A changed handler or flag gives two entries, the old line as lost and the new one as gained.
  // The same goes for a changed variable or limit.
  AddDifferences("signal", before.handlers, after.handlers, &differences);
  AddDifferences("environment", before.environment, after.environment,
                 &differences);
  AddDifferences("limit", before.limits, after.limits, &differences);
  return differences;
}

// Linux lists one entry per thread of the process in this directory, next to "." and "..". The
// result is 0 when the directory cannot be opened.
unsigned ProcessStateCheck::CountThreads() {
  unsigned count = 0;
  DIR *dir = opendir("/proc/self/task");
  if (dir == NULL) return 0;
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

void ProcessStateCheck::OnTestStart(const ::testing::TestInfo &) {
  before_test_ = Take();
}

void ProcessStateCheck::OnTestEnd(const ::testing::TestInfo &) {
  // googletest calls this after the fixture is destroyed, so a ProcessStateGuard that is a fixture
  // member has already put its part back when the second snapshot is taken.
  const std::vector<std::string> differences =
      Compare(before_test_, Take());
  for (size_t i = 0; i < differences.size(); ++i)
    ADD_FAILURE() << "the test left process state changed: " << differences[i];
}

void ProcessStateCheck::OnTestSuiteStart(const ::testing::TestSuite &) {
  // Counted before SetUpTestSuite runs and compared after TearDownTestSuite, so threads shared by
  // the whole suite are fine as long as the tear-down ends them.
  threads_before_suite_ = CountThreads();
}

void ProcessStateCheck::OnTestSuiteEnd(const ::testing::TestSuite &suite) {
  // Threads that were told to stop may take a moment to be gone.
  unsigned threads = CountThreads();
  // The condition stores its latest count in threads, which the check below uses instead of a
  // return value. Ending with fewer threads than before is accepted.
  test_wait::WaitUntil([&] {
    threads = CountThreads();
    return threads <= threads_before_suite_;
  });
  if (threads > threads_before_suite_) {
    ADD_FAILURE() << "the suite " << suite.name() << " left "
                  << (threads - threads_before_suite_)
                  << " more threads running than it found ("
                  << threads_before_suite_ << " before, " << threads
                  << " after)";
  }
}

ProcessStateGuard::ProcessStateGuard() {
  for (char **entry = environ; entry != NULL && *entry != NULL; ++entry)
    environment_.push_back(*entry);
  // Signal numbers serve as indexes, so slot 0 stays unused. Unlike Take, this loop also covers
  // the real-time signals. have_action_ marks the slots that hold a disposition, and the
  // destructor restores only those.
  for (int signum = 1; signum < NSIG; ++signum) {
    have_action_[signum] =
        signum != SIGKILL && signum != SIGSTOP &&
        sigaction(signum, NULL, &actions_[signum]) == 0;
  }
}

ProcessStateGuard::~ProcessStateGuard() {
  for (int signum = 1; signum < NSIG; ++signum) {
    if (have_action_[signum]) sigaction(signum, &actions_[signum], NULL);
  }
  // Only what changed: other threads may be reading the environment.
  std::map<std::string, std::string> before;
  for (size_t i = 0; i < environment_.size(); ++i) {
    // Only the first "=" separates: "A=b=c" is the name "A" with the value "b=c".
    const size_t separator = environment_[i].find('=');
    before[environment_[i].substr(0, separator)] =
        environment_[i].substr(separator + 1);
  }
  // Names first: unsetenv() while walking environ would skip entries.
  std::vector<std::string> added;
  for (char **entry = environ; entry != NULL && *entry != NULL; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    if (before.count(name) == 0) added.push_back(name);
  }
  for (size_t i = 0; i < added.size(); ++i) unsetenv(added[i].c_str());
  for (std::map<std::string, std::string>::const_iterator i = before.begin();
       i != before.end(); ++i) {
    const char *now = getenv(i->first.c_str());
    if (now == NULL || i->second != now)
      setenv(i->first.c_str(), i->second.c_str(), 1);
  }
}
