#include <gtest/gtest.h>

#include "kelvo/supervisor.h"
#include "kelvo/util/posix.h"

namespace {

const int kMaxRuns = 3;
const unsigned kDelay = 2;

// Counts its runs; after kMaxRuns counted runs it succeeds by itself.
class TestSupervisor : public Supervisor {
 public:
  TestSupervisor(int num_retries, uint64_t interval_sec)
      : Supervisor(num_retries, interval_sec),
        delay_(false),
        result_(false),
        runs_(0) {}
  virtual ~TestSupervisor() {}

  virtual bool Task() {
    if (runs_ >= kMaxRuns) return true;
    if (delay_) SafeSleepMs(kDelay * 1000);
    ++runs_;
    return result_;
  }

  bool delay_;
  bool result_;
  int runs_;
};

}  // anonymous namespace

class T_Supervisor : public ::testing::Test {};

TEST_F(T_Supervisor, kNoRetryForSuccess) {
  TestSupervisor r(2, 1);
  r.result_ = true;
  EXPECT_TRUE(r.Run());
  ASSERT_EQ(1, r.runs_);
}

TEST_F(T_Supervisor, kMaxRetriesGiveUp) {
  // Two retries after the first failure, then the supervisor gives up: a
  // further call of the task would have succeeded.
  TestSupervisor r(2, 1);
  EXPECT_FALSE(r.Run());
  ASSERT_EQ(3, r.runs_);
}

TEST_F(T_Supervisor, kCooldownSlow) {
  TestSupervisor r(2, 1);
  r.delay_ = true;
  EXPECT_TRUE(r.Run());
  ASSERT_EQ(kMaxRuns, r.runs_);
}
