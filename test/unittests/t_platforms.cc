#include <gtest/gtest.h>

#include "kelvo/util/platform_linux.h"

class T_Platform : public ::testing::Test {};

// Not recursive: the holder's own second try fails at once instead of spinning.
TEST_F(T_Platform, Spinlock) {
  platform_spinlock lock;
  ASSERT_EQ(0, platform_spinlock_init(&lock, 0));
  ASSERT_EQ(0, platform_spinlock_trylock(&lock));
  ASSERT_NE(0, platform_spinlock_trylock(&lock));
  platform_spinlock_unlock(&lock);
  ASSERT_EQ(0, platform_spinlock_trylock(&lock));
}

TEST_F(T_Platform, MonotonicClocks) {
  const uint64_t ns1 = platform_monotonic_time_ns();
  const uint64_t ns2 = platform_monotonic_time_ns();
  EXPECT_LE(ns1, ns2);
  // The coarse clock rounds to the nearest second, so it may lead the fine
  // one by at most one second.
  const uint64_t s = platform_monotonic_time();
  EXPECT_LE(s, platform_monotonic_time_ns() / 1000000000 + 1);
  EXPECT_GE(s + 1, ns1 / 1000000000);
}

TEST_F(T_Platform, ExePathAndMemsize) {
  const std::string exe = platform_getexepath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ('/', exe[0]);
  platform_stat64 info;
  EXPECT_EQ(0, platform_stat(exe.c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(-1, platform_stat("/proc/self/exe/none", &info));
  EXPECT_GT(platform_memsize(), 0U);
}
