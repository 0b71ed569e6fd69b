#ifndef KELVO_UTIL_TUBE_H_
#define KELVO_UTIL_TUBE_H_

// Blocking work queue of item pointers, optionally bounded, and a set of such
// queues among which items are spread by their tag.

#include <pthread.h>
#include <stdint.h>

#include <errno.h>
#include <unistd.h>

#include <cassert>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "kelvo/util/atomic.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/single_copy.h"

// The tube owns its links, never its items: a popped item belongs to the
// consumer, and a tube destroyed while holding items frees only the links.
// Links form a ring through a sentinel; the newest item added at the back is
// the sentinel's next, the front item is the sentinel's prev.
template <class ItemT>
class Tube : SingleCopy {
 public:
  class Link : SingleCopy {
    friend class Tube<ItemT>;

   public:
    explicit Link(ItemT *item) : item_(item), next_(NULL), prev_(NULL) {}
    ItemT *item() { return item_; }

   private:
    ItemT *item_;
    Link *next_;
    Link *prev_;
  };

  Tube() : limit_(uint64_t(-1)), size_(0) { Init(); }
  explicit Tube(uint64_t limit) : limit_(limit), size_(0) { Init(); }
  ~Tube();

  // Both block while the tube is full.
  Link *EnqueueBack(ItemT *item);
  Link *EnqueueFront(ItemT *item);

  // Both block while the tube is empty.
  ItemT *PopFront();
  ItemT *PopBack();
  // NULL at once when the tube is empty.
  ItemT *TryPopFront();

  // Removes the given link of this tube wherever it stands.
  ItemT *Slice(Link *link);
  ItemT *SliceUnlocked(Link *link);

  // Blocks until the tube is empty.
  void Wait();

  bool IsEmpty();
  uint64_t size();

 private:
  void Init();
  Link *InsertUnlocked(ItemT *item, bool at_back);

  uint64_t limit_;
  uint64_t size_;
  Link *head_;
  pthread_mutex_t lock_;
  pthread_cond_t cond_populated_;
  pthread_cond_t cond_capacious_;
  pthread_cond_t cond_empty_;
};


// Filled and activated by one thread before it is shared; Dispatch may then
// be called from many threads. ItemT must offer tag(): items with the same
// tag go to the same tube.
template <class ItemT>
class TubeGroup : SingleCopy {
 public:
  TubeGroup() : is_active_(false) { atomic_init32(&round_robin_); }
  ~TubeGroup();

  void TakeTube(Tube<ItemT> *t);
  void Activate();
  typename Tube<ItemT>::Link *Dispatch(ItemT *item);
  // Ignores the tag and takes the tubes in turn.
  typename Tube<ItemT>::Link *DispatchAny(ItemT *item);

 private:
  bool is_active_;
  std::vector<Tube<ItemT> *> tubes_;
  atomic_int32 round_robin_;
};


//
// +----------------------------------------------------------------------------
// |  Tube
//

template <class ItemT>
void Tube<ItemT>::Init() {
  head_ = new Link(NULL);
  head_->next_ = head_->prev_ = head_;
  int retval = pthread_mutex_init(&lock_, NULL);
  assert(retval == 0);
  retval = pthread_cond_init(&cond_populated_, NULL);
  assert(retval == 0);
  retval = pthread_cond_init(&cond_capacious_, NULL);
  assert(retval == 0);
  retval = pthread_cond_init(&cond_empty_, NULL);
  assert(retval == 0);
  (void)retval;
}

template <class ItemT>
Tube<ItemT>::~Tube() {
  Link *cursor = head_;
  do {
    Link *prev = cursor->prev_;
    delete cursor;
    cursor = prev;
  } while (cursor != head_);
  pthread_cond_destroy(&cond_populated_);
  pthread_cond_destroy(&cond_capacious_);
  pthread_cond_destroy(&cond_empty_);
  pthread_mutex_destroy(&lock_);
}

template <class ItemT>
typename Tube<ItemT>::Link *Tube<ItemT>::InsertUnlocked(ItemT *item,
                                                        bool at_back) {
  while (size_ == limit_) pthread_cond_wait(&cond_capacious_, &lock_);

  Link *link = new Link(item);
  if (at_back) {
    link->prev_ = head_;
    link->next_ = head_->next_;
    head_->next_->prev_ = link;
    head_->next_ = link;
  } else {
    link->next_ = head_;
    link->prev_ = head_->prev_;
    head_->prev_->next_ = link;
    head_->prev_ = link;
  }
  size_++;
  int retval = pthread_cond_signal(&cond_populated_);
  assert(retval == 0);
  (void)retval;
  return link;
}

template <class ItemT>
typename Tube<ItemT>::Link *Tube<ItemT>::EnqueueBack(ItemT *item) {
  assert(item != NULL);
  MutexLockGuard lock_guard(lock_);
  return InsertUnlocked(item, true);
}

template <class ItemT>
typename Tube<ItemT>::Link *Tube<ItemT>::EnqueueFront(ItemT *item) {
  assert(item != NULL);
  MutexLockGuard lock_guard(lock_);
  return InsertUnlocked(item, false);
}

template <class ItemT>
ItemT *Tube<ItemT>::SliceUnlocked(Link *link) {
  assert(link != head_);
  link->prev_->next_ = link->next_;
  link->next_->prev_ = link->prev_;
  ItemT *item = link->item_;
  delete link;
  size_--;
  int retval = pthread_cond_signal(&cond_capacious_);
  assert(retval == 0);
  if (size_ == 0) {
    retval = pthread_cond_broadcast(&cond_empty_);
    assert(retval == 0);
  }
  (void)retval;
  return item;
}

template <class ItemT>
ItemT *Tube<ItemT>::Slice(Link *link) {
  MutexLockGuard lock_guard(lock_);
  return SliceUnlocked(link);
}

template <class ItemT>
ItemT *Tube<ItemT>::PopFront() {
  MutexLockGuard lock_guard(lock_);
  while (size_ == 0) pthread_cond_wait(&cond_populated_, &lock_);
  return SliceUnlocked(head_->prev_);
}

template <class ItemT>
ItemT *Tube<ItemT>::PopBack() {
  MutexLockGuard lock_guard(lock_);
  while (size_ == 0) pthread_cond_wait(&cond_populated_, &lock_);
  return SliceUnlocked(head_->next_);
}

template <class ItemT>
ItemT *Tube<ItemT>::TryPopFront() {
  MutexLockGuard lock_guard(lock_);
  if (size_ == 0) return NULL;
  return SliceUnlocked(head_->prev_);
}

template <class ItemT>
void Tube<ItemT>::Wait() {
  MutexLockGuard lock_guard(lock_);
  while (size_ > 0) pthread_cond_wait(&cond_empty_, &lock_);
}

template <class ItemT>
bool Tube<ItemT>::IsEmpty() {
  MutexLockGuard lock_guard(lock_);
  return size_ == 0;
}

template <class ItemT>
uint64_t Tube<ItemT>::size() {
  MutexLockGuard lock_guard(lock_);
  return size_;
}


//
// +----------------------------------------------------------------------------
// |  TubeGroup
//

template <class ItemT>
TubeGroup<ItemT>::~TubeGroup() {
  for (unsigned i = 0; i < tubes_.size(); ++i) delete tubes_[i];
}

template <class ItemT>
void TubeGroup<ItemT>::TakeTube(Tube<ItemT> *t) {
  assert(!is_active_);
  tubes_.push_back(t);
}

template <class ItemT>
void TubeGroup<ItemT>::Activate() {
  assert(!is_active_);
  assert(!tubes_.empty());
  is_active_ = true;
}

template <class ItemT>
typename Tube<ItemT>::Link *TubeGroup<ItemT>::Dispatch(ItemT *item) {
  assert(is_active_);
  unsigned idx = 0;
  if (tubes_.size() > 1)
    idx = static_cast<uint32_t>(static_cast<uint64_t>(item->tag()) %
                                tubes_.size());
  return tubes_[idx]->EnqueueBack(item);
}

template <class ItemT>
typename Tube<ItemT>::Link *TubeGroup<ItemT>::DispatchAny(ItemT *item) {
  assert(is_active_);
  unsigned idx = 0;
  if (tubes_.size() > 1) {
    idx = static_cast<uint32_t>(atomic_xadd32(&round_robin_, 1)) %
          tubes_.size();
  }
  return tubes_[idx]->EnqueueBack(item);
}


template <class ItemT>
class TubeConsumerGroup;

// Consumes the items of one tube on a thread of its own, until it takes a
// quit beacon. ItemT provides static CreateQuitBeacon() and IsQuitBeacon().
// Process owns the item it is given.
template <class ItemT>
class TubeConsumer : SingleCopy {
  friend class TubeConsumerGroup<ItemT>;

 public:
  virtual ~TubeConsumer() {}

 protected:
  explicit TubeConsumer(Tube<ItemT> *tube) : tube_(tube) {}
  virtual void Process(ItemT *item) = 0;
  virtual void OnTerminate() {}

  Tube<ItemT> *tube_;

 private:
  static void *MainConsumer(void *data);
};


// Runs one thread per consumer. Consumers are added while the group is
// inactive; Terminate queues one quit beacon behind the pending items of
// every consumer's tube and joins the threads in order.
template <class ItemT>
class TubeConsumerGroup : SingleCopy {
 public:
  TubeConsumerGroup() : is_active_(false) {}
  ~TubeConsumerGroup();

  void TakeConsumer(TubeConsumer<ItemT> *consumer);
  void Spawn();
  void Terminate();

  bool is_active() const { return is_active_; }

 private:
  bool is_active_;
  std::vector<TubeConsumer<ItemT> *> consumers_;
  std::vector<pthread_t> threads_;
};


//
// +----------------------------------------------------------------------------
// |  TubeConsumer
//

template <class ItemT>
void *TubeConsumer<ItemT>::MainConsumer(void *data) {
  TubeConsumer<ItemT> *consumer = reinterpret_cast<TubeConsumer<ItemT> *>(data);
  // A panic on a worker has no caller to report to: it ends the program, as
  // a panic does, but with its message visible.
  try {
    while (true) {
      ItemT *item = consumer->tube_->PopFront();
      if (item->IsQuitBeacon()) {
        delete item;
        break;
      }
      consumer->Process(item);
    }
    consumer->OnTerminate();
  } catch (const std::exception &e) {
    fprintf(stderr, "%s\n", e.what());
    abort();
  }
  return NULL;
}


//
// +----------------------------------------------------------------------------
// |  TubeConsumerGroup
//

template <class ItemT>
TubeConsumerGroup<ItemT>::~TubeConsumerGroup() {
  for (unsigned i = 0; i < consumers_.size(); ++i) delete consumers_[i];
}

template <class ItemT>
void TubeConsumerGroup<ItemT>::TakeConsumer(TubeConsumer<ItemT> *consumer) {
  assert(!is_active_);
  consumers_.push_back(consumer);
}

template <class ItemT>
void TubeConsumerGroup<ItemT>::Spawn() {
  assert(!is_active_);
  const unsigned N = consumers_.size();
  threads_.resize(N);
  for (unsigned i = 0; i < N; ++i) {
    int retval = pthread_create(&threads_[i], NULL,
                                TubeConsumer<ItemT>::MainConsumer,
                                consumers_[i]);
    if (retval != 0) {
      PANIC(kLogKelvo, kLogStderr,
            "failed to create new thread (error: %d, pid: %d)", errno,
            getpid());
    }
  }
  is_active_ = true;
}

template <class ItemT>
void TubeConsumerGroup<ItemT>::Terminate() {
  assert(is_active_);
  const unsigned N = consumers_.size();
  for (unsigned i = 0; i < N; ++i)
    consumers_[i]->tube_->EnqueueBack(ItemT::CreateQuitBeacon());
  for (unsigned i = 0; i < N; ++i) {
    int retval = pthread_join(threads_[i], NULL);
    assert(retval == 0);
    (void)retval;
  }
  is_active_ = false;
}

#endif  // KELVO_UTIL_TUBE_H_
