#include <gtest/gtest.h>

#include <cassert>
#include <string>

#include "kelvo/crypto/crypto_util.h"
#include "kelvo/quota_posix.h"
#include "kelvo/watchdog.h"
#include "test/common/env.h"
#include "test/common/process_state_check.h"

int main(int argc, char **argv) {
  // The shared cache manager runs as this program with its own watchdog
  if (argc > 1 && std::string(argv[1]) == "__cachemgr__")
    return PosixQuotaManager::MainCacheManager(argc, argv);

  Watchdog *watchdog = Watchdog::Create(NULL);
  assert(watchdog != NULL);

  // The environment looks at argv before googletest takes its options out.
  KelvoEnvironment *env = new KelvoEnvironment(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  ::testing::AddGlobalTestEnvironment(env);
  ProcessStateCheck::Install();
  crypto::InitRng();
  const int result = RUN_ALL_TESTS();
  delete watchdog;
  return result;
}
