/*
 * Keeps a wake-up in a flag under a mutex, so that it isn't lost when Wakeup runs before Wait.
 */
#include "kelvo/util/wait_signal.h"

#include <cassert>

#include "kelvo/util/mutex.h"

Signal::Signal() : fired_(false) {
  int retval = pthread_mutex_init(&lock_, NULL);
  assert(retval == 0);
  retval = pthread_cond_init(&signal_, NULL);
  assert(retval == 0);
}

Signal::~Signal() {
  pthread_cond_destroy(&signal_);
  pthread_mutex_destroy(&lock_);
}

void Signal::Wait() {
  MutexLockGuard guard(&lock_);
  while (!fired_) {
    const int retval = pthread_cond_wait(&signal_, &lock_);
    assert(retval == 0);
  }
  // Consumes the wake-up, so the next Wait blocks again; two Wakeup calls before one Wait count as
  // one.
  fired_ = false;
}

void Signal::Wakeup() {
  MutexLockGuard guard(&lock_);
  fired_ = true;
  const int retval = pthread_cond_broadcast(&signal_);
  assert(retval == 0);
}

bool Signal::IsSleeping() {
  MutexLockGuard guard(&lock_);
  return !fired_;
}
