#include <gtest/gtest.h>

#include <sys/time.h>

#include "kelvo/backoff.h"

namespace {

uint64_t NowMs() {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

}  // anonymous namespace

TEST(T_Backoff, ShortResetNeverSleeps) {
  // a reset interval below one second rounds to 0 s: no call is "recent"
  BackoffThrottle throttle(1000, 1000, 999);
  const uint64_t start = NowMs();
  for (unsigned i = 0; i < 5; ++i) throttle.Throttle();
  EXPECT_GT(500U, NowMs() - start);
}

TEST(T_Backoff, DelaysGrowAndStayBounded) {
  // first call only records the time; the following ones sleep at most the
  // maximum each
  BackoffThrottle throttle(1, 10, 100000);
  const uint64_t start = NowMs();
  throttle.Throttle();
  EXPECT_GT(50U, NowMs() - start);
  for (unsigned i = 0; i < 10; ++i) throttle.Throttle();
  const uint64_t elapsed = NowMs() - start;
  EXPECT_LE(10U, elapsed);
  EXPECT_GT(10U * 10 + 2000, elapsed);
  // Reset starts over: the next call returns at once
  throttle.Reset();
  const uint64_t after_reset = NowMs();
  throttle.Throttle();
  EXPECT_GT(50U, NowMs() - after_reset);
}
