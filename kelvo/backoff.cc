/*
 * Computes the pause before a retry: calls that follow each other within the reset period get a
 * random delay from a doubling range, while a first or late call gets none. Throttle sleeps for
 * what NextDelay returns, after the lock is released. Both constructors go through Init, which has
 * to create the lock before Reset takes it.
 */
#include "kelvo/backoff.h"

#include <cassert>
#include <cstdlib>

#include "kelvo/util/exception.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/smalloc.h"

BackoffThrottle::BackoffThrottle() : lock_(NULL) {
  Init(kDefaultInitDelay, kDefaultMaxDelay, kDefaultResetAfter);
}

BackoffThrottle::BackoffThrottle(const unsigned init_delay_ms,
                                 const unsigned max_delay_ms,
                                 const unsigned reset_after_ms)
    : lock_(NULL) {
  Init(init_delay_ms, max_delay_ms, reset_after_ms);
}

void BackoffThrottle::Init(const unsigned init_delay_ms,
                           const unsigned max_delay_ms,
                           const unsigned reset_after_ms) {
  assert(init_delay_ms >= 1);
  assert(max_delay_ms >= 1);
  init_delay_ms_ = init_delay_ms;
  max_delay_ms_ = max_delay_ms;
  reset_after_ms_ = reset_after_ms;
  prng_.InitLocaltime();

  lock_ = static_cast<pthread_mutex_t *>(smalloc(sizeof(pthread_mutex_t)));
  const int retval = pthread_mutex_init(lock_, NULL);
  if (retval != 0) {
    PANIC(kLogKelvo, kLogStderr, "failed to create back-off lock (%d)",
          retval);
  }
  Reset();
}

BackoffThrottle::~BackoffThrottle() {
  pthread_mutex_destroy(lock_);
  free(lock_);
}

void BackoffThrottle::Reset() {
  MutexLockGuard lock_guard(lock_);
  delay_range_ = 0;
  last_throttle_ = 0;
}

void BackoffThrottle::Throttle() {
  const unsigned delay = NextDelay();
  if (delay > 0) SafeSleepMs(delay);
}

unsigned BackoffThrottle::NextDelay() {
  const time_t now = time(NULL);

  MutexLockGuard lock_guard(lock_);
  unsigned delay = 0;
  // With last_throttle_ at 0 the difference is the whole time since the epoch, so a first call
  // isn't delayed. A clock set back slightly wraps to a huge value, with the same effect.
  if (static_cast<uint32_t>(now - last_throttle_) < reset_after_ms_ / 1000) {
    if (delay_range_ < max_delay_ms_) {
      if (delay_range_ == 0)
        delay_range_ = init_delay_ms_;
      else
        delay_range_ *= 2;
    }
    delay = prng_.Next(delay_range_) + 1;
    // Doubling can overshoot the maximum: with the defaults the range goes from 1024 to 2048, past
    // the limit of 2000.
    if (delay > max_delay_ms_) delay = max_delay_ms_;
  }
  // The time of the call, as Throttle records it before sleeping
  last_throttle_ = now;
  return delay;
}
