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
