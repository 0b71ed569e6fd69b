#ifndef TEST_COMMON_WAIT_H_
#define TEST_COMMON_WAIT_H_

#include <stdint.h>
#include <time.h>

#include "kelvo/util/posix.h"

// How long a test waits for something that must happen. A machine that runs
// several test programs under heavy load can hold a correct build up for
// many seconds: only a fault reaches these bounds, and a correct run ends its
// wait as soon as the condition holds.
namespace test_wait {

// A thread arriving, a child ending, a log line appearing
const unsigned kMustHappenMs = 60 * 1000;
// An outside program (node, nginx, a DNS server) starting up
const unsigned kProgramStartMs = 120 * 1000;

inline uint64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A point in time timeout_ms from its creation, on the monotonic clock.
class Deadline {
 public:
  explicit Deadline(unsigned timeout_ms)
      : end_ms_(MonotonicMs() + timeout_ms) {}
  bool Passed() const { return MonotonicMs() >= end_ms_; }
  // What is left of it, 0 once it passed
  unsigned RemainingMs() const {
    const uint64_t now = MonotonicMs();
    return (now >= end_ms_) ? 0 : static_cast<unsigned>(end_ms_ - now);
  }

 private:
  uint64_t end_ms_;
};

// Checks condition every interval_ms until it holds (true) or timeout_ms
// passed without it (false). The condition should stay true once reached.
template <typename Condition>
bool WaitUntil(Condition condition, unsigned timeout_ms = kMustHappenMs,
               unsigned interval_ms = 10) {
  const Deadline deadline(timeout_ms);
  while (!condition()) {
    if (deadline.Passed()) return condition();
    SafeSleepMs(interval_ms);
  }
  return true;
}

}  // namespace test_wait

#endif  // TEST_COMMON_WAIT_H_
