#ifndef KELVO_UTIL_MUTEX_H_
#define KELVO_UTIL_MUTEX_H_

#include <pthread.h>

#include <cassert>

#include "kelvo/util/single_copy.h"

// A read/write lock that lets a waiting writer in before new readers: a
// steady stream of readers must not hold a writer off.
inline void InitWriterPreferringRwlock(pthread_rwlock_t *lock) {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr,
                                PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int retval = pthread_rwlock_init(lock, &attr);
  assert(retval == 0);
  (void)retval;
  pthread_rwlockattr_destroy(&attr);
}

struct RAII_Polymorphism {
  enum T {
    None = 0,
    ReadLock = 1,
    WriteLock = 2,
  };
};

// Scope guard over a lock: the constructor enters, the destructor leaves.
template <typename T, RAII_Polymorphism::T P = RAII_Polymorphism::None>
class RAII : SingleCopy {
 public:
  inline explicit RAII(T &object) : ref_(object) { Enter(); }
  inline explicit RAII(T *object) : ref_(*object) { Enter(); }
  inline ~RAII() { Leave(); }

 protected:
  inline void Enter() { ref_.Lock(); }
  inline void Leave() { ref_.Unlock(); }

 private:
  T &ref_;
};

template <>
inline void RAII<pthread_mutex_t>::Enter() { pthread_mutex_lock(&ref_); }
template <>
inline void RAII<pthread_mutex_t>::Leave() { pthread_mutex_unlock(&ref_); }
template <>
inline void RAII<pthread_rwlock_t, RAII_Polymorphism::ReadLock>::Enter() {
  pthread_rwlock_rdlock(&ref_);
}
template <>
inline void RAII<pthread_rwlock_t, RAII_Polymorphism::ReadLock>::Leave() {
  pthread_rwlock_unlock(&ref_);
}
template <>
inline void RAII<pthread_rwlock_t, RAII_Polymorphism::WriteLock>::Enter() {
  pthread_rwlock_wrlock(&ref_);
}
template <>
inline void RAII<pthread_rwlock_t, RAII_Polymorphism::WriteLock>::Leave() {
  pthread_rwlock_unlock(&ref_);
}

typedef RAII<pthread_mutex_t> MutexLockGuard;
typedef RAII<pthread_rwlock_t, RAII_Polymorphism::ReadLock> ReadLockGuard;
typedef RAII<pthread_rwlock_t, RAII_Polymorphism::WriteLock> WriteLockGuard;

// Guard over any class that offers Lock() and Unlock().
template <class LockableT>
class LockGuard : public RAII<LockableT> {
 public:
  inline explicit LockGuard(LockableT *object) : RAII<LockableT>(object) {}
};

#endif  // KELVO_UTIL_MUTEX_H_
