#include "test/common/env.h"

#include <errno.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelvo/util/posix.h"

const char *KelvoEnvironment::kSandboxEnvVariable = "KELVO_UT_SANDBOX";

KelvoEnvironment::KelvoEnvironment(const int argc, char **argv)
    : is_death_test_execution_(IsDeathTestExecution(argc, argv)) {}

bool KelvoEnvironment::IsDeathTestExecution(const int argc, char **argv) {
  static const char kDeathTestFlag[] = "--gtest_internal_run_death_test";
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], kDeathTestFlag, sizeof(kDeathTestFlag) - 1) == 0)
      return true;
  }
  return false;
}

void KelvoEnvironment::SetUp() {
  assert(sandbox_.empty());
  if (is_death_test_execution_) {
    AdoptSandboxFromParent();
  } else {
    CreateSandbox();
  }
  assert(!sandbox_.empty());
  ChangeDirectoryToSandbox();
}

void KelvoEnvironment::TearDown() {
  if (is_death_test_execution_) return;
  RemoveSandbox();
}

void KelvoEnvironment::CreateSandbox() {
  const char *scratch_env = getenv("KELVO_TEST_SCRATCH");
  const std::string scratch = (scratch_env != NULL) ? scratch_env : "/tmp";
  const std::string sandbox = CreateTempDir(scratch + "/kelvo_ut_sandbox");
  if (sandbox.empty()) {
    fprintf(stderr,
            "Unittest Setup: Failed to create sandbox directory in %s "
            "(errno %d)\n", scratch.c_str(), errno);
    abort();
  }
  sandbox_ = sandbox;
  unsetenv(kSandboxEnvVariable);
  if (setenv(kSandboxEnvVariable, sandbox_.c_str(), 1) != 0) {
    fprintf(stderr,
            "Unittest Setup: Failed to append sandbox path to environment "
            "'%s' (errno: %d)\n", kSandboxEnvVariable, errno);
    abort();
  }
}

void KelvoEnvironment::AdoptSandboxFromParent() {
  const char *sandbox = getenv(kSandboxEnvVariable);
  if (sandbox == NULL) {
    fprintf(stderr,
            "Unittest Setup: Failed to read sandbox path from environment "
            "'%s' (errno: %d)\n", kSandboxEnvVariable, errno);
    abort();
  }
  if (!DirectoryExists(sandbox)) {
    fprintf(stderr,
            "Unittest Setup: Failed to find sandbox directory '%s' pointed "
            "to by '%s'\n", sandbox, kSandboxEnvVariable);
    abort();
  }
  sandbox_ = sandbox;
}

void KelvoEnvironment::ChangeDirectoryToSandbox() const {
  if (chdir(sandbox_.c_str()) != 0) {
    fprintf(stderr,
            "Unittest Setup: Failed to chdir() into sandbox directory '%s' "
            "(errno: %d)\n", sandbox_.c_str(), errno);
    abort();
  }
}

void KelvoEnvironment::RemoveSandbox() {
  assert(!sandbox_.empty());
  unsetenv(kSandboxEnvVariable);
  RemoveTree(sandbox_);
  sandbox_.clear();
}
