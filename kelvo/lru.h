#ifndef KELVO_LRU_H_
#define KELVO_LRU_H_

// A thread-safe map of fixed capacity that evicts the least recently used
// entry when a new key arrives and the cache is full.  All memory is taken
// at construction: list nodes come from a bitmap slot allocator over one
// array, the index is a fixed-capacity hash table.
//
// A cache read by many threads at once can be split into shards by key
// hash, each with its own slots, list, index and lock (see the constructor).
// Eviction is then least recently used within a shard, and a hit on an
// entry that is among the most recently used of its shard leaves the order
// alone, so that such hits share the shard's lock instead of taking it
// exclusively.  A cache of one shard keeps the strict order.

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <new>
#include <string>
#include <vector>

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

  // The stamp lives here rather than in the list node so that a hit that
  // keeps the order reads only the index's memory.
  struct CacheEntry {
    ListEntryContent<Key> *list_entry;
    // The shard's clock when the entry last moved to the back.
    uint64_t stamp;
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

    // The arrays and the capacity are fixed once the index is set up, so
    // this needs no lock.
    void Prefetch(const Key &key) const {
      const uint32_t bucket = this->ScaleHash(key);
      __builtin_prefetch(this->keys_ + bucket);
      // Every cache line the entry touches, also when it straddles one more
      const uintptr_t begin =
          reinterpret_cast<uintptr_t>(this->values_ + bucket) & ~uintptr_t(63);
      const uintptr_t end =
          reinterpret_cast<uintptr_t>(this->values_ + bucket + 1);
      for (uintptr_t line = begin; line < end; line += 64)
        __builtin_prefetch(reinterpret_cast<const void *>(line));
    }
  };

  // An independently locked part of the cache.  Aligned so that the locks
  // of neighbouring shards do not share a cache line.
  struct alignas(64) Shard : SingleCopy {
    Shard(const unsigned slots, const Key &empty_key,
          uint32_t (*hasher)(const Key &), const bool relaxed)
        : capacity(slots),
          gauge(0),
          clock(0),
          // Hits on the newest eighth of the shard keep their place
          recent_window(relaxed ? slots / 8 : 0),
          allocator(slots),
          lru_list(&allocator) {
      index.Init(capacity, empty_key, hasher);
      // Writers first: a steady stream of readers must not hold off the
      // inserts.
      InitWriterPreferringRwlock(&lock);
    }
    ~Shard() { pthread_rwlock_destroy(&lock); }

    uint64_t bytes_allocated() const {
      return allocator.bytes_allocated() + index.bytes_allocated();
    }

    // Whether a hit may skip the move to the back.  Needs the lock, shared
    // is enough.
    bool IsRecent(const CacheEntry &entry) const {
      if (lru_list.prev == entry.list_entry) return true;
      return clock - entry.stamp < recent_window;
    }

    const unsigned capacity;
    // Written under the exclusive lock, read without a lock by IsFull and
    // IsEmpty.
    std::atomic<unsigned> gauge;
    // Counts the moves to the back; stamps the moved entry.
    uint64_t clock;
    const uint64_t recent_window;
    MemoryAllocator<ListEntryContent<Key> > allocator;
    ListEntryHead<Key> lru_list;
    Index index;
    pthread_rwlock_t lock;
  };

 public:
  // With num_shards above 1 the slots are split over that many shards (a
  // power of two), as far as each shard still gets at least 128 slots in
  // multiples of 64; a size that cannot be split stays in one shard.
  LruCache(const unsigned cache_size, const Key &empty_key,
           uint32_t (*hasher)(const Key &),
           perf::StatisticsTemplate statistics, unsigned num_shards = 1)
      : counters_(statistics),
        pause_(false),
        cache_size_(cache_size),
        hasher_(hasher),
        shard_bits_(0),
        filter_shard_(0),
        filter_entry_(NULL) {
    assert(cache_size > 0);

    const unsigned kBlock = 64;
    unsigned max_shards = 1;
    if (cache_size % kBlock == 0) max_shards = cache_size / (2 * kBlock);
    while ((2u << shard_bits_) <= std::min(num_shards, max_shards))
      ++shard_bits_;
    const unsigned count = 1u << shard_bits_;
    const bool relaxed = count > 1;
    // Whole blocks of 64 slots, the remainder to the first shards
    const unsigned blocks = cache_size / kBlock;
    uint64_t bytes = 0;
    for (unsigned i = 0; i < count; ++i) {
      const unsigned slots =
          (count == 1) ? cache_size
                       : kBlock * (blocks / count + (i < blocks % count));
      shards_.push_back(new Shard(slots, empty_key, hasher, relaxed));
      bytes += shards_.back()->bytes_allocated();
    }

    counters_.sz_size->Set(cache_size_);
    counters_.sz_allocated->Set(bytes);
  }

  virtual ~LruCache() {
    for (unsigned i = 0; i < shards_.size(); ++i) delete shards_[i];
  }

  // True only when a new entry was created; a present key gets the new
  // value and becomes the most recently used.
  virtual bool Insert(const Key &key, const Value &value) {
    Shard *shard = ShardOf(key);
    WriteLockGuard guard(&shard->lock);
    if (pause_) return false;

    CacheEntry *entry = shard->index.Find(key);
    if (entry != NULL) {
      counters_.n_update->Inc();
      entry->value = value;
      Touch(shard, entry);
      return false;
    }

    counters_.n_insert->Inc();
    // Eviction first, so that the slot allocator never runs out
    if (shard->gauge.load(std::memory_order_relaxed) >= shard->capacity)
      DeleteOldest(shard);

    CacheEntry new_entry;
    new_entry.list_entry = shard->lru_list.PushBack(key);
    new_entry.stamp = ++shard->clock;
    new_entry.value = value;
    shard->index.Insert(key, new_entry);
    shard->gauge.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // The key must be present and the cache running.
  virtual void Update(const Key &key) {
    Shard *shard = ShardOf(key);
    WriteLockGuard guard(&shard->lock);
    assert(!pause_);
    CacheEntry *entry = shard->index.Find(key);
    assert(entry != NULL);
    counters_.n_update->Inc();
    Touch(shard, entry);
  }

  // Replaces the value without changing the recency.
  virtual bool UpdateValue(const Key &key, const Value &value) {
    Shard *shard = ShardOf(key);
    WriteLockGuard guard(&shard->lock);
    if (pause_) return false;

    CacheEntry *entry = shard->index.Find(key);
    if (entry == NULL) return false;
    counters_.n_update_value->Inc();
    entry->value = value;
    return true;
  }

  virtual bool Lookup(const Key &key, Value *value, bool update_lru = true) {
    Shard *shard = ShardOf(key);
    if (!update_lru || (shard->recent_window > 0)) {
      // Misses and hits that keep the order share the lock
      ReadLockGuard guard(&shard->lock);
      if (pause_) return false;
      const CacheEntry *entry = shard->index.Find(key);
      if (entry == NULL) {
        counters_.n_miss->Inc();
        return false;
      }
      if (!update_lru || shard->IsRecent(*entry)) {
        counters_.n_hit->Inc();
        *value = entry->value;
        return true;
      }
    }

    // The entry moves to the back; it may have gone in the meantime
    WriteLockGuard guard(&shard->lock);
    if (pause_) return false;
    CacheEntry *entry = shard->index.Find(key);
    if (entry == NULL) {
      counters_.n_miss->Inc();
      return false;
    }
    counters_.n_hit->Inc();
    Touch(shard, entry);
    *value = entry->value;
    return true;
  }

  // Starts loading the memory that a lookup of key reads first, for a
  // caller with other work to do before the lookup.  Takes no lock and
  // changes nothing.
  void Prefetch(const Key &key) const { ShardOf(key)->index.Prefetch(key); }

  virtual bool Forget(const Key &key) {
    Shard *shard = ShardOf(key);
    WriteLockGuard guard(&shard->lock);
    if (pause_) return false;

    CacheEntry *entry = shard->index.Find(key);
    if (entry == NULL) return false;
    counters_.n_forget->Inc();
    ListEntryContent<Key> *node = entry->list_entry;
    node->RemoveFromList();
    shard->allocator.Destruct(node);
    shard->index.Erase(key);
    shard->gauge.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  // Empties the cache, also while it is paused.
  virtual void Drop() {
    LockAll();
    uint64_t bytes = 0;
    for (unsigned i = 0; i < shards_.size(); ++i) {
      Shard *shard = shards_[i];
      shard->gauge.store(0, std::memory_order_relaxed);
      shard->lru_list.clear();
      shard->index.Clear();
      bytes += shard->bytes_allocated();
    }
    counters_.n_drop->Inc();
    counters_.sz_allocated->Set(0);
    counters_.sz_allocated->Xadd(bytes);
    UnlockAll();
  }

  void Pause() {
    LockAll();
    pause_ = true;
    UnlockAll();
  }

  void Resume() {
    LockAll();
    pause_ = false;
    UnlockAll();
  }

  bool IsFull() const { return NumEntries() >= cache_size_; }
  bool IsEmpty() const { return NumEntries() == 0; }

  Counters counters() { return counters_; }

  // A locked walk from the least to the most recently used entry, shard by
  // shard: FilterBegin, then FilterNext and while it is true FilterGet and
  // FilterDelete, finally FilterEnd.  Every shard stays locked from
  // FilterBegin to FilterEnd.
  virtual void FilterBegin() {
    LockAll();
    assert(!filter_entry_);
    filter_shard_ = 0;
    filter_entry_ = &shards_[0]->lru_list;
  }

  virtual void FilterGet(Key *key, Value *value) {
    assert(filter_entry_);
    assert(!filter_entry_->IsListHead());
    *key = static_cast<ListEntryContent<Key> *>(filter_entry_)->content();
    CacheEntry *entry = shards_[filter_shard_]->index.Find(*key);
    assert(entry != NULL);
    *value = entry->value;
  }

  // After the last entry the cursor goes back to the start.
  virtual bool FilterNext() {
    assert(filter_entry_);
    filter_entry_ = filter_entry_->next;
    while (filter_entry_->IsListHead()) {
      if (filter_shard_ + 1 == shards_.size()) {
        filter_shard_ = 0;
        filter_entry_ = &shards_[0]->lru_list;
        return false;
      }
      ++filter_shard_;
      filter_entry_ = shards_[filter_shard_]->lru_list.next;
    }
    return true;
  }

  // The next FilterNext continues with the deleted entry's successor.
  virtual void FilterDelete() {
    assert(filter_entry_);
    assert(!filter_entry_->IsListHead());
    Shard *shard = shards_[filter_shard_];
    ListEntry<Key> *new_current = filter_entry_->prev;
    counters_.n_forget->Inc();
    ListEntryContent<Key> *node =
        static_cast<ListEntryContent<Key> *>(filter_entry_);
    const Key key = node->content();
    node->RemoveFromList();
    shard->allocator.Destruct(node);
    shard->index.Erase(key);
    shard->gauge.fetch_sub(1, std::memory_order_relaxed);
    filter_entry_ = new_current;
  }

  virtual void FilterEnd() {
    assert(filter_entry_);
    filter_entry_ = NULL;
    UnlockAll();
  }

  unsigned num_shards() const { return shards_.size(); }

 protected:
  Counters counters_;

 private:
  Shard *ShardOf(const Key &key) const {
    if (shard_bits_ == 0) return shards_[0];
    // The index places keys by the high bits of the hash: spread the
    // shards over all of its bits so that each shard's index is used whole.
    const uint32_t mixed = hasher_(key) * 0x9E3779B1u;
    return shards_[mixed >> (32 - shard_bits_)];
  }

  // Always in ascending order, so that two threads never wait on each other.
  void LockAll() {
    for (unsigned i = 0; i < shards_.size(); ++i) {
      const int retval = pthread_rwlock_wrlock(&shards_[i]->lock);
      assert(retval == 0);
      (void)retval;
    }
  }

  void UnlockAll() {
    for (unsigned i = shards_.size(); i > 0; --i) {
      const int retval = pthread_rwlock_unlock(&shards_[i - 1]->lock);
      assert(retval == 0);
      (void)retval;
    }
  }

  unsigned NumEntries() const {
    unsigned result = 0;
    for (unsigned i = 0; i < shards_.size(); ++i)
      result += shards_[i]->gauge.load(std::memory_order_relaxed);
    return result;
  }

  // With the shard's exclusive lock.
  void Touch(Shard *shard, CacheEntry *entry) {
    shard->lru_list.MoveToBack(entry->list_entry);
    entry->stamp = ++shard->clock;
  }

  void DeleteOldest(Shard *shard) {
    assert(shard->gauge.load(std::memory_order_relaxed) > 0);
    counters_.n_replace->Inc();
    const Key delete_me = shard->lru_list.PopFront();
    shard->index.Erase(delete_me);
    shard->gauge.fetch_sub(1, std::memory_order_relaxed);
  }

  // Written under every shard's exclusive lock, read under one shard's lock.
  bool pause_;
  const unsigned int cache_size_;
  uint32_t (*hasher_)(const Key &);
  unsigned shard_bits_;
  std::vector<Shard *> shards_;
  unsigned filter_shard_;
  ListEntry<Key> *filter_entry_;
};

}  // namespace lru

#endif  // KELVO_LRU_H_
