#ifndef KELVO_FENCE_H_
#define KELVO_FENCE_H_

// An entry gate: threads Enter and Leave, Drain closes the gate and waits
// until nobody is inside. Waits poll, as entries are short and rare to block.

#include <stdint.h>

#include "kelvo/util/atomic.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/single_copy.h"

class Fence : SingleCopy {
  friend class T_Fence;

 public:
  Fence() {
    atomic_init64(&counter_);
    atomic_init32(&blocking_);
  }

  // Counts itself first and only then looks at the gate, so that a thread is
  // either seen by a concurrent Drain or stays outside until Open.
  void Enter() {
    while (true) {
      atomic_inc64(&counter_);
      if (atomic_read32(&blocking_) == 0) return;
      atomic_dec64(&counter_);
      SafeSleepMs(kBusyWaitBackoffMs);
    }
  }
  void Leave() { atomic_dec64(&counter_); }

  void Close() { atomic_cas32(&blocking_, 0, 1); }
  void Open() { atomic_cas32(&blocking_, 1, 0); }
  // Closes the gate and returns once nobody is inside; it stays closed.
  void Drain() {
    Close();
    while (atomic_read64(&counter_) > 0) SafeSleepMs(kBusyWaitBackoffMs);
  }

 private:
  static const unsigned kBusyWaitBackoffMs = 100;

  atomic_int64 counter_;
  atomic_int32 blocking_;
};


// Inside the fence for the guard's lifetime.
class FenceGuard : SingleCopy {
 public:
  explicit FenceGuard(Fence *fence) : fence_(fence) { fence_->Enter(); }
  ~FenceGuard() { fence_->Leave(); }

 private:
  Fence *fence_;
};

#endif  // KELVO_FENCE_H_
