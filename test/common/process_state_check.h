#ifndef TEST_COMMON_PROCESS_STATE_CHECK_H_
#define TEST_COMMON_PROCESS_STATE_CHECK_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

// Fails a test that leaves process-wide state changed behind it: the working
// directory, the umask, the calling thread's signal mask, the signal
// handlers, the environment or the resource limits. Later tests (and the
// tests of another shard order) rely on finding them as the run set them
// up. A suite that leaves more threads running than it found fails too:
// a stray thread takes process-directed signals and keeps working in the
// background of the next suites.
class ProcessStateCheck : public ::testing::EmptyTestEventListener {
 public:
  struct Snapshot {
    std::string cwd;
    unsigned umask_bits;
    std::vector<std::string> blocked_signals;
    std::vector<std::string> handlers;
    std::vector<std::string> environment;
    std::vector<std::string> limits;
  };

  // Appends the check to the listeners of the current program.
  static void Install();

  static Snapshot Take();
  // One line per difference; empty if there is none.
  static std::vector<std::string> Compare(const Snapshot &before,
                                          const Snapshot &after);
  static unsigned CountThreads();

  virtual void OnTestStart(const ::testing::TestInfo &test_info);
  virtual void OnTestEnd(const ::testing::TestInfo &test_info);
  virtual void OnTestSuiteStart(const ::testing::TestSuite &test_suite);
  virtual void OnTestSuiteEnd(const ::testing::TestSuite &test_suite);

 private:
  Snapshot before_test_;
  unsigned threads_before_suite_;
};

// Puts the environment and every signal's disposition back as they were when
// it was made. A fixture member for tests of components that set them for
// the whole process on purpose: the options manager exports the options it
// parses, the authorization helper's fetcher ignores SIGPIPE.
class ProcessStateGuard {
 public:
  ProcessStateGuard();
  ~ProcessStateGuard();

 private:
  std::vector<std::string> environment_;
  struct sigaction actions_[NSIG];
  bool have_action_[NSIG];
};

#endif  // TEST_COMMON_PROCESS_STATE_CHECK_H_
