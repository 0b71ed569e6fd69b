#ifndef KELVO_UTIL_WAIT_SIGNAL_H_
#define KELVO_UTIL_WAIT_SIGNAL_H_

#include <pthread.h>

#include "kelvo/util/single_copy.h"

// One-shot wake-up between two threads. Wakeup may come before Wait; Wait
// then returns at once.
class Signal : SingleCopy {
 public:
  Signal();
  ~Signal();
  void Wait();
  void Wakeup();
  // True while no wake-up is pending, that is while a waiter would block.
  bool IsSleeping();

 private:
  bool fired_;
  pthread_mutex_t lock_;
  pthread_cond_t signal_;
};

#endif  // KELVO_UTIL_WAIT_SIGNAL_H_
