#ifndef KELVO_BACKOFF_H_
#define KELVO_BACKOFF_H_

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "kelvo/prng.h"
#include "kelvo/util/single_copy.h"

// A randomised delay between retries that doubles while the retries come
// close together, up to a maximum. Shared by threads: the state changes
// under the lock, the sleep happens outside of it.
class BackoffThrottle : SingleCopy {
 public:
  static constexpr unsigned kDefaultInitDelay = 32;  // ms
  static constexpr unsigned kDefaultMaxDelay = 2000;  // ms
  static constexpr unsigned kDefaultResetAfter = 10000;  // ms

  BackoffThrottle();
  BackoffThrottle(const unsigned init_delay_ms, const unsigned max_delay_ms,
                  const unsigned reset_after_ms);
  ~BackoffThrottle();

  void Throttle();
  // The delay Throttle would sleep, in ms, with the same bookkeeping; for
  // callers that wait on something else meanwhile.
  unsigned NextDelay();
  void Reset();

 private:
  void Init(const unsigned init_delay_ms, const unsigned max_delay_ms,
            const unsigned reset_after_ms);

  // Upper bound of the next random delay in ms; 0 when not started.
  unsigned delay_range_;
  unsigned init_delay_ms_;
  unsigned max_delay_ms_;
  unsigned reset_after_ms_;
  // Time of the previous call in seconds, 0 for none.
  time_t last_throttle_;
  Prng prng_;
  pthread_mutex_t *lock_;
};

#endif  // KELVO_BACKOFF_H_
