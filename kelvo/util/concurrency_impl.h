/*
 * Implements the counter, queues, future and listener registry on pthread primitives. Each object
 * guards its state with its own lock, and conditions are signaled while that lock is held, so a
 * waiter cannot miss a change between its test and its sleep. Methods ending in Unprotected expect
 * the caller to hold the mutex. The destructors wake no blocked thread, so all users must be done
 * before an object dies.
 */
#ifndef KELVO_UTIL_CONCURRENCY_IMPL_H_
#define KELVO_UTIL_CONCURRENCY_IMPL_H_

// Template bodies of kelvo/util/concurrency.h; include that header instead.

#include <cassert>

//
// +----------------------------------------------------------------------------
// |  SynchronizingCounter
//

template <typename T>
void SynchronizingCounter<T>::Initialize() {
  const bool init_successful =
      (pthread_mutex_init(&mutex_, NULL) == 0) &&
      (pthread_cond_init(&became_zero_, NULL) == 0) &&
      (pthread_cond_init(&free_slot_, NULL) == 0);
  assert(init_successful);
  (void)init_successful;
}

template <typename T>
void SynchronizingCounter<T>::Destroy() {
  pthread_mutex_destroy(&mutex_);
  pthread_cond_destroy(&became_zero_);
  pthread_cond_destroy(&free_slot_);
}

template <typename T>
void SynchronizingCounter<T>::WaitForFreeSlotUnprotected() {
  // The wait releases the mutex while sleeping, so that Decrement can get in. Without a maximum
  // the loop is skipped.
  while (HasMaximalValue() && value_ >= maximal_value_)
    pthread_cond_wait(&free_slot_, &mutex_);
}

// Counters over unsigned types make the lower bound test trivially true.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtype-limits"
template <typename T>
void SynchronizingCounter<T>::SetValueUnprotected(const T new_value) {
  // Without a maximum nothing is checked, and a signed counter may go below zero.
  assert(!HasMaximalValue() ||
         (new_value >= T(0) && new_value <= maximal_value_));
  value_ = new_value;
  if (value_ == T(0)) pthread_cond_broadcast(&became_zero_);
  // Wakes all blocked increments: with a maximum of 2, the step from 2 to 1 lets one of them take
  // the slot, and the rest find 2 again and go back to sleep.
  if (HasMaximalValue() && value_ < maximal_value_)
    pthread_cond_broadcast(&free_slot_);
}
#pragma GCC diagnostic pop


//
// +----------------------------------------------------------------------------
// |  FifoChannel
//

template <class T>
FifoChannel<T>::FifoChannel(const size_t maximal_length,
                            const size_t drainout_threshold)
    : maximal_queue_length_(maximal_length),
      queue_drainout_threshold_(drainout_threshold) {
  assert(drainout_threshold <= maximal_length);
  // With a threshold of 0, size() < 0 would never hold and Dequeue would never wake a blocked
  // producer.
  assert(drainout_threshold > 0);
  const bool successful =
      (pthread_mutex_init(&mutex_, NULL) == 0) &&
      (pthread_cond_init(&queue_is_not_empty_, NULL) == 0) &&
      (pthread_cond_init(&queue_is_not_full_, NULL) == 0);
  assert(successful);
  (void)successful;
}

template <class T>
FifoChannel<T>::~FifoChannel() {
  pthread_cond_destroy(&queue_is_not_empty_);
  pthread_cond_destroy(&queue_is_not_full_);
  pthread_mutex_destroy(&mutex_);
}

template <class T>
void FifoChannel<T>::Enqueue(const T &data) {
  MutexLockGuard lock(mutex_);
  // Only the maximum is tested here: with maximum 10 and threshold 5, a producer arriving at 7
  // items goes straight in, while one asleep since 10 is woken once Dequeue leaves 4.
  while (this->size() >= maximal_queue_length_)
    pthread_cond_wait(&queue_is_not_full_, &mutex_);
  this->push(data);
  pthread_cond_broadcast(&queue_is_not_empty_);
}

template <class T>
const T FifoChannel<T>::Dequeue() {
  MutexLockGuard lock(mutex_);
  while (this->empty()) pthread_cond_wait(&queue_is_not_empty_, &mutex_);
  // Copied first because pop() destroys the front element.
  const T data = this->front();
  this->pop();
  if (this->size() < queue_drainout_threshold_)
    pthread_cond_broadcast(&queue_is_not_full_);
  return data;
}

template <class T>
unsigned int FifoChannel<T>::Drop() {
  MutexLockGuard lock(mutex_);
  unsigned int dropped = 0;
  while (!this->empty()) {
    this->pop();
    ++dropped;
  }
  // An empty queue is below any threshold the constructor accepts, so producers may go on.
  pthread_cond_broadcast(&queue_is_not_full_);
  return dropped;
}

template <class T>
size_t FifoChannel<T>::GetItemCount() const {
  MutexLockGuard lock(mutex_);
  return this->size();
}

template <class T>
bool FifoChannel<T>::IsEmpty() const {
  MutexLockGuard lock(mutex_);
  return this->empty();
}


//
// +----------------------------------------------------------------------------
// |  Channel
//

template <class ItemT>
Channel<ItemT>::Channel() {
  int retval = pthread_mutex_init(&lock_, NULL);
  assert(retval == 0);
  retval = pthread_cond_init(&cond_populated_, NULL);
  assert(retval == 0);
  (void)retval;
}

template <class ItemT>
Channel<ItemT>::~Channel() {
  pthread_cond_destroy(&cond_populated_);
  pthread_mutex_destroy(&lock_);
}

template <class ItemT>
void Channel<ItemT>::PushBack(ItemT *item) {
  MutexLockGuard lock(lock_);
  items_.push_back(item);
  // One new item can serve one reader, so a single wake-up is enough.
  int retval = pthread_cond_signal(&cond_populated_);
  assert(retval == 0);
  (void)retval;
}

template <class ItemT>
std::vector<ItemT *> *Channel<ItemT>::StartEnqueueing() {
  // The lock stays held past the return. PushBack or PopFront on the same thread would lock this
  // non-recursive mutex again, and the returned pointer must not be used once the transaction has
  // ended.
  int retval = pthread_mutex_lock(&lock_);
  assert(retval == 0);
  (void)retval;
  return &items_;
}

template <class ItemT>
void Channel<ItemT>::CommitEnqueueing() {
  int retval = pthread_cond_signal(&cond_populated_);
  assert(retval == 0);
  retval = pthread_mutex_unlock(&lock_);
  assert(retval == 0);
  (void)retval;
}

template <class ItemT>
void Channel<ItemT>::AbortEnqueueing() {
  // No signal and no rollback: items_ stays as the caller left it.
  int retval = pthread_mutex_unlock(&lock_);
  assert(retval == 0);
  (void)retval;
}

template <class ItemT>
ItemT *Channel<ItemT>::PopFront() {
  MutexLockGuard lock(lock_);
  while (items_.empty()) pthread_cond_wait(&cond_populated_, &lock_);
  ItemT *item = items_[0];
  items_.erase(items_.begin());
  // A transaction may have added several items for a single signal: pass
  // the wake-up on so that no other reader sleeps while items wait.
  if (!items_.empty()) {
    // Three items committed with one signal: the first reader wakes the second, the second wakes
    // the third, and the third finds the list empty and stops.
    int retval = pthread_cond_signal(&cond_populated_);
    assert(retval == 0);
    (void)retval;
  }
  return item;
}


//
// +----------------------------------------------------------------------------
// |  Future
//

template <typename T>
Future<T>::Future() : object_(), object_was_set_(false) {
  int retval = pthread_mutex_init(&mutex_, NULL);
  assert(retval == 0);
  retval = pthread_cond_init(&object_set_, NULL);
  assert(retval == 0);
  (void)retval;
}

template <typename T>
Future<T>::~Future() {
  pthread_cond_destroy(&object_set_);
  pthread_mutex_destroy(&mutex_);
}

template <typename T>
void Future<T>::Set(const T &object) {
  MutexLockGuard guard(mutex_);
  // Get() hands out references that are used without the lock, so the value must not be replaced
  // later.
  assert(!object_was_set_);
  object_ = object;
  object_was_set_ = true;
  pthread_cond_broadcast(&object_set_);
}

template <typename T>
void Future<T>::Wait() const {
  MutexLockGuard guard(mutex_);
  while (!object_was_set_) pthread_cond_wait(&object_set_, &mutex_);
}


//
// +----------------------------------------------------------------------------
// |  Observable
//

template <typename ParamT>
Observable<ParamT>::Observable() {
  const int ret = pthread_rwlock_init(&listeners_rw_lock_, NULL);
  assert(ret == 0);
  (void)ret;
}

template <typename ParamT>
Observable<ParamT>::~Observable() {
  // Takes the write lock to delete the owned callbacks, so it must run before the lock is
  // destroyed.
  UnregisterListeners();
  pthread_rwlock_destroy(&listeners_rw_lock_);
}

template <typename ParamT>
void Observable<ParamT>::RegisterListener(CallbackPtr callback_object) {
  WriteLockGuard guard(listeners_rw_lock_);
  // The set is ordered by pointer, so listeners run in address order, not in order of
  // registration; adding the same object twice keeps one entry.
  listeners_.insert(callback_object);
}

template <typename ParamT>
void Observable<ParamT>::UnregisterListener(CallbackPtr callback_object) {
  // The write lock waits for running notifications, so the callback is not deleted in mid-call,
  // and none can reach it once this returns.
  WriteLockGuard guard(listeners_rw_lock_);
  const size_t was_removed = listeners_.erase(callback_object);
  assert(was_removed > 0);
  (void)was_removed;
  delete callback_object;
}

template <typename ParamT>
void Observable<ParamT>::UnregisterListeners() {
  WriteLockGuard guard(listeners_rw_lock_);
  typename Callbacks::const_iterator i = listeners_.begin();
  typename Callbacks::const_iterator iend = listeners_.end();
  for (; i != iend; ++i) delete *i;
  listeners_.clear();
}

template <typename ParamT>
void Observable<ParamT>::NotifyListeners(const ParamT &parameter) {
  // A read lock lets several threads notify at once, so a listener may run in parallel with
  // itself.
  ReadLockGuard guard(listeners_rw_lock_);
  typename Callbacks::const_iterator i = listeners_.begin();
  typename Callbacks::const_iterator iend = listeners_.end();
  for (; i != iend; ++i) (**i)(parameter);
}

#endif  // KELVO_UTIL_CONCURRENCY_IMPL_H_
