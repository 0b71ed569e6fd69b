#include <gtest/gtest.h>

#include <cassert>
#include <string>

#include "kelvo/publish/settings.h"
#include "kelvo/util/posix.h"
#include "test/common/env.h"
#include "test/common/process_state_check.h"

namespace {

// Points the publisher's default locations, its helper program and the
// enter-session marker into the sandbox, so that no test touches the
// machine's own spool area, keys or root directory. Runs after the sandbox
// became the working directory.
class SandboxedSystemPaths : public ::testing::Environment {
 public:
  virtual void SetUp() {
    const std::string sandbox = GetCurrentWorkingDirectory();
    assert(!sandbox.empty());
    const std::string root = sandbox + "/system";
    publish::SystemPaths *paths = publish::GetSystemPaths();
    paths->spool_root = root + "/var/spool/kelvo";
    paths->storage_root = root + "/srv/kelvo";
    paths->keychain_dir = root + "/etc/kelvo/keys";
    paths->union_root = root + "/kelvo";
    paths->suid_helper = root + "/usr/bin/kelvo_suid_helper";
    paths->enter_marker = root + "/.kelvoenter";
    paths->config_dir = root + "/etc/kelvo/repositories.d";
    paths->server_local = root + "/etc/kelvo/server.local";
  }
};

}  // anonymous namespace

int main(int argc, char **argv) {
  // The environment looks at argv before googletest takes its options out.
  KelvoEnvironment *env = new KelvoEnvironment(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  ::testing::AddGlobalTestEnvironment(env);
  ProcessStateCheck::Install();
  ::testing::AddGlobalTestEnvironment(new SandboxedSystemPaths());
  return RUN_ALL_TESTS();
}
