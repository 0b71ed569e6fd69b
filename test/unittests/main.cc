#include <gtest/gtest.h>

#include <cassert>

#include "kelvo/crypto/crypto_util.h"
#include "kelvo/watchdog.h"
#include "test/common/env.h"

int main(int argc, char **argv) {
  Watchdog *watchdog = Watchdog::Create(NULL);
  assert(watchdog != NULL);

  // The environment looks at argv before googletest takes its options out.
  KelvoEnvironment *env = new KelvoEnvironment(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  ::testing::AddGlobalTestEnvironment(env);
  crypto::InitRng();
  const int result = RUN_ALL_TESTS();
  delete watchdog;
  return result;
}
