#ifndef TEST_COMMON_ENV_H_
#define TEST_COMMON_ENV_H_

#include <gtest/gtest.h>

#include <string>

// Gives the whole run one private sandbox directory: created before the
// first test, the working directory of every test, inherited by death-test
// children through KELVO_UT_SANDBOX and removed after the last test. It lies
// below KELVO_TEST_SCRATCH, else below the build tree's scratch directory,
// on its disk; there the run holds a lock on its sandbox, and each new run
// removes the sandboxes whose runs were killed.
class KelvoEnvironment : public ::testing::Environment {
 public:
  static const char *kSandboxEnvVariable;
  // Read by the harness's tests only: holds a new run after making its
  // sandbox and after locking it (env.cc).
  static const char *kPauseEnvVariable;
  // Where sandboxes go when KELVO_TEST_SCRATCH is not set.
  static const char *kDefaultScratch;
  // Read by the harness's tests only: a directory that serves as the
  // default place, its lock and its sweep with it (env.cc).
  static const char *kPlaceEnvVariable;

  KelvoEnvironment(const int argc, char **argv);
  virtual ~KelvoEnvironment() {}
  virtual void SetUp();
  virtual void TearDown();

 private:
  static bool IsDeathTestExecution(const int argc, char **argv);
  void CreateSandbox();
  void AdoptSandboxFromParent();
  void ChangeDirectoryToSandbox() const;
  void RemoveSandbox();

  const bool is_death_test_execution_;
  std::string sandbox_;
  // Held while the sandbox is in use; -1 outside the default place.
  int sandbox_lock_;
};

#endif  // TEST_COMMON_ENV_H_
