#ifndef KELVO_LRU_H_
#define KELVO_LRU_H_

// A thread-safe map of fixed capacity that evicts the least recently used
// entry when a new key arrives and the cache is full.  All memory is taken
// at construction: list nodes come from a bitmap slot allocator over one
// array, the index is a fixed-capacity hash table.

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include <cassert>
#include <new>
#include <string>

#include "kelvo/smallhash.h"
#include "kelvo/statistics.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/single_copy.h"
#include "kelvo/util/smalloc.h"

namespace lru {

// The counters every cache keeps, registered under the template's prefix.
struct Counters {
  perf::Counter *sz_size;
  perf::Counter *n_hit;
  perf::Counter *n_miss;
  perf::Counter *n_insert;
  perf::Counter *n_insert_negative;
  uint64_t num_collisions;
  uint32_t max_collisions;
  perf::Counter *n_update;
  perf::Counter *n_update_value;
  perf::Counter *n_replace;
  perf::Counter *n_forget;
  perf::Counter *n_drop;
  perf::Counter *sz_allocated;

  explicit Counters(perf::StatisticsTemplate statistics)
      : num_collisions(0), max_collisions(0) {
    sz_size = statistics.RegisterTemplated("sz_size", "Total size");
    n_hit = statistics.RegisterTemplated("n_hit", "Number of hits");
    n_miss = statistics.RegisterTemplated("n_miss", "Number of misses");
    n_insert = statistics.RegisterTemplated("n_insert", "Number of inserts");
    n_insert_negative = statistics.RegisterTemplated(
        "n_insert_negative", "Number of negative inserts");
    n_update = statistics.RegisterTemplated("n_update", "Number of updates");
    n_update_value = statistics.RegisterTemplated(
        "n_update_value", "Number of value changes");
    n_replace = statistics.RegisterTemplated("n_replace",
                                             "Number of replaces");
    n_forget = statistics.RegisterTemplated("n_forget", "Number of forgets");
    n_drop = statistics.RegisterTemplated("n_drop", "Number of drops");
    sz_allocated = statistics.RegisterTemplated(
        "sz_allocated", "Number of allocated bytes ");
  }
};

template <class Key, class Value>
class LruCache : SingleCopy {
 private:
  template <class T>
  class ListEntryHead;
  template <class T>
  class ListEntryContent;

  // Hands out slots of one array, tracked by a bitmap (1 = in use).  The
  // most recently released slot is reused first.
  template <class T>
  class MemoryAllocator : SingleCopy {
   public:
    explicit MemoryAllocator(const unsigned int num_slots) {
      bits_per_block_ = 8 * sizeof(bitmap_[0]);
      assert((num_slots % bits_per_block_) == 0);
      assert(num_slots >= 2 * bits_per_block_);

      const unsigned bytes_bitmap = num_slots / 8;
      bitmap_ = static_cast<uint64_t *>(scalloc(1, bytes_bitmap));
      memory_ = static_cast<T *>(scalloc(num_slots, sizeof(T)));

      num_slots_ = num_slots;
      num_free_slots_ = num_slots;
      next_free_slot_ = 0;
      bytes_allocated_ = bytes_bitmap + static_cast<uint64_t>(num_slots) *
                                            sizeof(T);
    }

    virtual ~MemoryAllocator() {
      free(bitmap_);
      free(memory_);
    }

    bool IsFull() const { return num_free_slots_ == 0; }

    T *Construct(const T object) {
      T *mem = Allocate();
      if (mem != NULL) new (static_cast<void *>(mem)) T(object);
      return mem;
    }

    void Destruct(T *object) {
      object->~T();
      Deallocate(object);
    }

    T *Allocate() {
      if (IsFull()) return NULL;

      const unsigned int slot = next_free_slot_;
      SetBit(slot);
      num_free_slots_--;
      T *slot_ptr = memory_ + slot;

      if (num_free_slots_ > 0) {
        const unsigned num_blocks = num_slots_ / bits_per_block_;
        unsigned block = slot / bits_per_block_;
        while (~bitmap_[block] == 0) block = (block + 1) % num_blocks;
        next_free_slot_ =
            block * bits_per_block_ + __builtin_ctzll(~bitmap_[block]);
      }
      return slot_ptr;
    }

    void Deallocate(T *slot) {
      assert((slot >= memory_) && (slot <= memory_ + num_slots_));
      const unsigned int position = slot - memory_;
      assert(this->GetBit(position));
      UnsetBit(position);
      next_free_slot_ = position;
      num_free_slots_++;
    }

    uint64_t bytes_allocated() const { return bytes_allocated_; }

   private:
    bool GetBit(const unsigned position) const {
      assert(position < num_slots_);
      return (bitmap_[position / bits_per_block_] &
              (uint64_t(1) << (position % bits_per_block_))) != 0;
    }
    void SetBit(const unsigned position) {
      assert(position < num_slots_);
      bitmap_[position / bits_per_block_] |=
          uint64_t(1) << (position % bits_per_block_);
    }
    void UnsetBit(const unsigned position) {
      assert(position < num_slots_);
      bitmap_[position / bits_per_block_] &=
          ~(uint64_t(1) << (position % bits_per_block_));
    }

    unsigned int num_slots_;
    unsigned int num_free_slots_;
    unsigned int next_free_slot_;
    uint64_t bytes_allocated_;
    uint64_t *bitmap_;
    unsigned int bits_per_block_;
    T *memory_;
  };

  // Node of the circular recency list; a lonely node points to itself.
  template <class T>
  class ListEntry {
    friend class LruCache;

   public:
    ListEntry() {
      this->next = this;
      this->prev = this;
    }

    // A link of the source to itself becomes a link to the copy.
    ListEntry(const ListEntry<T> &other) {
      next = (other.next == &other) ? this : other.next;
      prev = (other.prev == &other) ? this : other.prev;
    }

    virtual ~ListEntry() {}

    virtual bool IsListHead() const = 0;
    virtual void RemoveFromList() = 0;

    bool IsLonely() const {
      return (this->next == this && this->prev == this);
    }

    ListEntry<T> *next;
    ListEntry<T> *prev;

   protected:
    void InsertAsPredecessor(ListEntryContent<T> *entry) {
      assert(entry->IsLonely());
      assert(!entry->IsListHead());

      entry->next = this;
      entry->prev = this->prev;

      this->prev->next = entry;
      this->prev = entry;

      assert(!entry->IsLonely());
    }
  };

  template <class T>
  class ListEntryContent : public ListEntry<T> {
   public:
    explicit ListEntryContent(T content) { content_ = content; }

    inline bool IsListHead() const { return false; }
    inline T content() const { return content_; }

    void RemoveFromList() {
      assert(!this->IsLonely());

      this->prev->next = this->next;
      this->next->prev = this->prev;

      this->next = this;
      this->prev = this;
    }

   private:
    T content_;
  };

  // The sentinel: next is the least, prev the most recently used entry.
  template <class T>
  class ListEntryHead : public ListEntry<T> {
   public:
    explicit ListEntryHead(MemoryAllocator<ListEntryContent<T> > *allocator)
        : allocator_(allocator) {}

    virtual ~ListEntryHead() { this->clear(); }

    // Destroys every node without unlinking them one by one.
    void clear() {
      ListEntry<T> *entry = this->next;
      ListEntry<T> *delete_me;
      while (!entry->IsListHead()) {
        delete_me = entry;
        entry = entry->next;
        allocator_->Destruct(static_cast<ListEntryContent<T> *>(delete_me));
      }
      this->next = this;
      this->prev = this;
    }

    inline bool IsListHead() const { return true; }
    inline bool IsEmpty() const { return this->IsLonely(); }

    ListEntryContent<T> *PushBack(T content) {
      ListEntryContent<T> *new_entry =
          allocator_->Construct(ListEntryContent<T>(content));
      this->InsertAsPredecessor(new_entry);
      return new_entry;
    }

    T PopFront() {
      assert(!this->IsEmpty());
      ListEntry<T> *popped = this->next;
      assert(!popped->IsListHead());
      ListEntryContent<T> *content =
          static_cast<ListEntryContent<T> *>(popped);
      content->RemoveFromList();
      const T result = content->content();
      allocator_->Destruct(content);
      return result;
    }

    void MoveToBack(ListEntryContent<T> *entry) {
      assert(!entry->IsLonely());
      // Hot keys are often the most recent already: spare the relinking
      if (this->prev == entry) return;
      entry->RemoveFromList();
      this->InsertAsPredecessor(entry);
    }

   private:
    void RemoveFromList() { assert(false); }

    MemoryAllocator<ListEntryContent<T> > *allocator_;
  };

  struct CacheEntry {
    ListEntryContent<Key> *list_entry;
    Value value;
  };

  // The index, with an in-place lookup so that a hit copies the value only
  // once, into the caller's variable.
  class Index : public SmallHashFixed<Key, CacheEntry> {
   public:
    CacheEntry *Find(const Key &key) {
      uint32_t bucket;
      uint32_t collisions;
      if (!this->DoLookup(key, &bucket, &collisions)) return NULL;
      return &this->values_[bucket];
    }
  };

 public:
  LruCache(const unsigned cache_size, const Key &empty_key,
           uint32_t (*hasher)(const Key &),
           perf::StatisticsTemplate statistics)
      : counters_(statistics),
        pause_(false),
        cache_gauge_(0),
        cache_size_(cache_size),
        allocator_(cache_size),
        lru_list_(&allocator_),
        filter_entry_(NULL) {
    assert(cache_size > 0);

    counters_.sz_size->Set(cache_size_);
    cache_.Init(cache_size_, empty_key, hasher);
    counters_.sz_allocated->Set(allocator_.bytes_allocated() +
                                cache_.bytes_allocated());

    // Every look-up takes the lock for a short while only: spinning a little
    // before sleeping spares threads that read at once the futex round trip.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    int retval = pthread_mutex_init(&lock_, &attr);
    assert(retval == 0);
    (void)retval;
    pthread_mutexattr_destroy(&attr);
  }

  virtual ~LruCache() { pthread_mutex_destroy(&lock_); }

  // True only when a new entry was created; a present key gets the new
  // value and becomes the most recently used.
  virtual bool Insert(const Key &key, const Value &value) {
    MutexLockGuard guard(&lock_);
    if (pause_) return false;

    CacheEntry *entry = cache_.Find(key);
    if (entry != NULL) {
      counters_.n_update->Inc();
      entry->value = value;
      Touch(*entry);
      return false;
    }

    counters_.n_insert->Inc();
    // Eviction first, so that the slot allocator never runs out
    if (cache_gauge_ >= cache_size_) DeleteOldest();

    CacheEntry new_entry;
    new_entry.list_entry = lru_list_.PushBack(key);
    new_entry.value = value;
    cache_.Insert(key, new_entry);
    cache_gauge_++;
    return true;
  }

  // The key must be present and the cache running.
  virtual void Update(const Key &key) {
    MutexLockGuard guard(&lock_);
    assert(!pause_);
    CacheEntry *entry = cache_.Find(key);
    assert(entry != NULL);
    counters_.n_update->Inc();
    Touch(*entry);
  }

  // Replaces the value without changing the recency.
  virtual bool UpdateValue(const Key &key, const Value &value) {
    MutexLockGuard guard(&lock_);
    if (pause_) return false;

    CacheEntry *entry = cache_.Find(key);
    if (entry == NULL) return false;
    counters_.n_update_value->Inc();
    entry->value = value;
    return true;
  }

  virtual bool Lookup(const Key &key, Value *value, bool update_lru = true) {
    MutexLockGuard guard(&lock_);
    if (pause_) return false;

    CacheEntry *entry = cache_.Find(key);
    if (entry == NULL) {
      counters_.n_miss->Inc();
      return false;
    }
    counters_.n_hit->Inc();
    if (update_lru) Touch(*entry);
    *value = entry->value;
    return true;
  }

  virtual bool Forget(const Key &key) {
    MutexLockGuard guard(&lock_);
    if (pause_) return false;

    CacheEntry *entry = cache_.Find(key);
    if (entry == NULL) return false;
    counters_.n_forget->Inc();
    ListEntryContent<Key> *node = entry->list_entry;
    node->RemoveFromList();
    allocator_.Destruct(node);
    cache_.Erase(key);
    --cache_gauge_;
    return true;
  }

  // Empties the cache, also while it is paused.
  virtual void Drop() {
    MutexLockGuard guard(&lock_);

    cache_gauge_ = 0;
    lru_list_.clear();
    cache_.Clear();
    counters_.n_drop->Inc();
    counters_.sz_allocated->Set(0);
    counters_.sz_allocated->Xadd(allocator_.bytes_allocated() +
                                 cache_.bytes_allocated());
  }

  void Pause() {
    MutexLockGuard guard(&lock_);
    pause_ = true;
  }

  void Resume() {
    MutexLockGuard guard(&lock_);
    pause_ = false;
  }

  bool IsFull() const { return cache_gauge_ >= cache_size_; }
  bool IsEmpty() const { return cache_gauge_ == 0; }

  Counters counters() { return counters_; }

  // A locked walk from the least to the most recently used entry:
  // FilterBegin, then FilterNext and while it is true FilterGet and
  // FilterDelete, finally FilterEnd.  The lock is held from FilterBegin to
  // FilterEnd.
  virtual void FilterBegin() {
    int retval = pthread_mutex_lock(&lock_);
    assert(retval == 0);
    (void)retval;
    assert(!filter_entry_);
    filter_entry_ = &lru_list_;
  }

  virtual void FilterGet(Key *key, Value *value) {
    assert(filter_entry_);
    assert(!filter_entry_->IsListHead());
    *key = static_cast<ListEntryContent<Key> *>(filter_entry_)->content();
    CacheEntry *entry = cache_.Find(*key);
    assert(entry != NULL);
    *value = entry->value;
  }

  virtual bool FilterNext() {
    assert(filter_entry_);
    filter_entry_ = filter_entry_->next;
    return !filter_entry_->IsListHead();
  }

  // The next FilterNext continues with the deleted entry's successor.
  virtual void FilterDelete() {
    assert(filter_entry_);
    assert(!filter_entry_->IsListHead());
    ListEntry<Key> *new_current = filter_entry_->prev;
    counters_.n_forget->Inc();
    ListEntryContent<Key> *node =
        static_cast<ListEntryContent<Key> *>(filter_entry_);
    const Key key = node->content();
    node->RemoveFromList();
    allocator_.Destruct(node);
    cache_.Erase(key);
    --cache_gauge_;
    filter_entry_ = new_current;
  }

  virtual void FilterEnd() {
    assert(filter_entry_);
    filter_entry_ = NULL;
    int retval = pthread_mutex_unlock(&lock_);
    assert(retval == 0);
    (void)retval;
  }

 protected:
  Counters counters_;

 private:
  void Touch(const CacheEntry &entry) {
    lru_list_.MoveToBack(entry.list_entry);
  }

  void DeleteOldest() {
    assert(!this->IsEmpty());
    counters_.n_replace->Inc();
    const Key delete_me = lru_list_.PopFront();
    cache_.Erase(delete_me);
    --cache_gauge_;
  }

  bool pause_;
  unsigned int cache_gauge_;
  const unsigned int cache_size_;
  MemoryAllocator<ListEntryContent<Key> > allocator_;
  ListEntryHead<Key> lru_list_;
  Index cache_;
  ListEntry<Key> *filter_entry_;
  pthread_mutex_t lock_;
};

}  // namespace lru

#endif  // KELVO_LRU_H_
