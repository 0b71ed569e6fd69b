#ifndef TEST_COMMON_ENV_H_
#define TEST_COMMON_ENV_H_

#include <gtest/gtest.h>

#include <string>

// Gives the whole run one private sandbox directory: created before the
// first test, the working directory of every test, inherited by death-test
// children through KELVO_UT_SANDBOX and removed after the last test.
class KelvoEnvironment : public ::testing::Environment {
 public:
  static const char *kSandboxEnvVariable;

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
};

#endif  // TEST_COMMON_ENV_H_
