#ifndef KELVO_UTIL_CONCURRENCY_H_
#define KELVO_UTIL_CONCURRENCY_H_

// Blocking building blocks shared between threads. Every wait is a
// condition wait in a loop that re-tests the state after each wake-up.

#include <pthread.h>

#include <cassert>
#include <cstddef>
#include <queue>
#include <set>
#include <vector>

#include "kelvo/util/async.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/single_copy.h"

// Base for classes that carry their own mutex and can be used with LockGuard.
class Lockable : SingleCopy {
 public:
  virtual ~Lockable();

  void Lock() const { pthread_mutex_lock(&mutex_); }
  // 0 when taken, EBUSY when somebody holds it.
  int TryLock() const { return pthread_mutex_trylock(&mutex_); }
  void Unlock() const { pthread_mutex_unlock(&mutex_); }

 protected:
  Lockable();

 private:
  mutable pthread_mutex_t mutex_;
};


// Asked by long operations whether their caller gave up on them.
class InterruptCue {
 public:
  InterruptCue() {}
  virtual ~InterruptCue();
  virtual bool IsCanceled();
};


// A counter that can be waited on until it is zero; with a maximal value,
// increments block while the maximum is reached.
template <typename T>
class SynchronizingCounter : SingleCopy {
 public:
  SynchronizingCounter() : value_(T(0)), maximal_value_(T(0)) { Initialize(); }
  explicit SynchronizingCounter(const T maximal_value)
      : value_(T(0)), maximal_value_(maximal_value) {
    assert(maximal_value > T(0));
    Initialize();
  }
  ~SynchronizingCounter() { Destroy(); }

  T Increment() {
    MutexLockGuard l(mutex_);
    WaitForFreeSlotUnprotected();
    SetValueUnprotected(value_ + T(1));
    return value_;
  }
  T Decrement() {
    MutexLockGuard l(mutex_);
    SetValueUnprotected(value_ - T(1));
    return value_;
  }
  void WaitForZero() const {
    MutexLockGuard l(mutex_);
    while (value_ != T(0)) pthread_cond_wait(&became_zero_, &mutex_);
  }

  bool HasMaximalValue() const { return maximal_value_ != T(0); }
  T maximal_value() const { return maximal_value_; }

  T operator++() { return Increment(); }
  const T operator++(int) { return Increment() - T(1); }
  T operator--() { return Decrement(); }
  const T operator--(int) { return Decrement() + T(1); }

  T Get() const {
    MutexLockGuard l(mutex_);
    return value_;
  }
  T operator=(const T &other) {
    MutexLockGuard l(mutex_);
    SetValueUnprotected(other);
    return value_;
  }

 protected:
  void SetValueUnprotected(const T new_value);
  void WaitForFreeSlotUnprotected();

 private:
  void Initialize();
  void Destroy();

  T value_;
  const T maximal_value_;

  mutable pthread_mutex_t mutex_;
  mutable pthread_cond_t became_zero_;
  pthread_cond_t free_slot_;
};


// Bounded FIFO queue. Producers that hit the maximal length are woken only
// once consumers have brought it below the drain-out threshold.
template <class T>
class FifoChannel : protected std::queue<T> {
 public:
  FifoChannel(const size_t maximal_length, const size_t drainout_threshold);
  virtual ~FifoChannel();

  void Enqueue(const T &data);
  const T Dequeue();
  // Removes everything queued; returns how many items went.
  unsigned int Drop();

  size_t GetItemCount() const;
  bool IsEmpty() const;
  size_t GetMaximalItemCount() const { return maximal_queue_length_; }

 private:
  const size_t maximal_queue_length_;
  const size_t queue_drainout_threshold_;

  mutable pthread_mutex_t mutex_;
  pthread_cond_t queue_is_not_empty_;
  pthread_cond_t queue_is_not_full_;
};


// Unbounded channel of item pointers. A producer may add any number of items
// in one transaction between StartEnqueueing and Commit/AbortEnqueueing.
// Items left at destruction are not deleted.
template <class ItemT>
class Channel : SingleCopy {
 public:
  Channel();
  ~Channel();

  void PushBack(ItemT *item);
  // Returns with the lock held; the caller must end with Commit or Abort.
  std::vector<ItemT *> *StartEnqueueing();
  void CommitEnqueueing();
  void AbortEnqueueing();
  // Blocks until an item is there; the caller owns the result.
  ItemT *PopFront();

 private:
  std::vector<ItemT *> items_;
  pthread_mutex_t lock_;
  pthread_cond_t cond_populated_;
};


// A value that one thread sets once and others wait for.
template <typename T>
class Future : SingleCopy {
 public:
  Future();
  ~Future();

  void Set(const T &object);
  void Wait() const;
  T &Get() {
    Wait();
    return object_;
  }
  const T &Get() const {
    Wait();
    return object_;
  }

 private:
  T object_;
  mutable pthread_mutex_t mutex_;
  mutable pthread_cond_t object_set_;
  bool object_was_set_;
};


// Listener registry. Listeners run on the notifying thread while the read
// lock is held, so they must not (un)register listeners of the same
// observable. The observable owns the registered callback objects.
template <typename ParamT>
class Observable : public Callbackable<ParamT>, SingleCopy {
 public:
  typedef typename Callbackable<ParamT>::CallbackTN *CallbackPtr;

 protected:
  typedef std::set<CallbackPtr> Callbacks;

 public:
  virtual ~Observable();

  template <class DelegateT, class ClosureDataT>
  CallbackPtr RegisterListener(
      typename BoundClosure<ParamT, DelegateT, ClosureDataT>::CallbackMethod
          method,
      DelegateT *delegate, ClosureDataT data) {
    CallbackPtr callback =
        Callbackable<ParamT>::MakeClosure(method, delegate, data);
    RegisterListener(callback);
    return callback;
  }

  template <class DelegateT>
  CallbackPtr RegisterListener(
      typename BoundCallback<ParamT, DelegateT>::CallbackMethod method,
      DelegateT *delegate) {
    CallbackPtr callback = Callbackable<ParamT>::MakeCallback(method, delegate);
    RegisterListener(callback);
    return callback;
  }

  CallbackPtr RegisterListener(
      typename Callback<ParamT>::CallbackFunction fn) {
    CallbackPtr callback = Callbackable<ParamT>::MakeCallback(fn);
    RegisterListener(callback);
    return callback;
  }

  // Takes ownership of a callback object made by the caller.
  void RegisterListener(CallbackPtr callback_object);

  // Removes and deletes the callback; it must be registered.
  void UnregisterListener(CallbackPtr callback_object);
  void UnregisterListeners();

 protected:
  Observable();
  void NotifyListeners(const ParamT &parameter);

 private:
  Callbacks listeners_;
  mutable pthread_rwlock_t listeners_rw_lock_;
};

#include "kelvo/util/concurrency_impl.h"

#endif  // KELVO_UTIL_CONCURRENCY_H_
