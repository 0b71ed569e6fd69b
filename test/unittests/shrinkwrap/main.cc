#include <gtest/gtest.h>

#include "test/common/env.h"
#include "test/common/process_state_check.h"

int main(int argc, char **argv) {
  // The environment looks at argv before googletest takes its options out,
  // so that it sees whether this is a death-test child.
  KelvoEnvironment *env = new KelvoEnvironment(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  ::testing::AddGlobalTestEnvironment(env);
  ProcessStateCheck::Install();
  return RUN_ALL_TESTS();
}
