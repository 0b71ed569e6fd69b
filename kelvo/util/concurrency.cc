/*
 * Sets up and destroys the mutex behind Lockable; by default, an InterruptCue reports no
 * cancellation.
 */
#include "kelvo/util/concurrency.h"

Lockable::Lockable() {
  const int retval = pthread_mutex_init(&mutex_, NULL);
  assert(retval == 0);
  (void)retval;
}

Lockable::~Lockable() { pthread_mutex_destroy(&mutex_); }


InterruptCue::~InterruptCue() {}

bool InterruptCue::IsCanceled() { return false; }
