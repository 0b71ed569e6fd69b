#ifndef KELVO_SMALLHASH_H_
#define KELVO_SMALLHASH_H_

// Open-addressing hash tables for small fixed-size keys: two parallel arrays
// of mapped memory, linear probing, a caller-chosen key that marks empty
// slots and a caller-supplied hash function.  Tables have no lock of their
// own; MultiHash shards keys over several tables behind one mutex each.

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <cassert>
#include <new>

#include "kelvo/murmur.h"
#include "kelvo/util/smalloc.h"

// The shuffle generator of the dynamic tables.  It is shared by every table
// of one key/value type, and such tables may resize on different threads at
// once, so the state is one atomic word.  Draws follow the sequence of the
// plain generator of kelvo/prng.h as long as a single thread draws.
class SmallHashShufflePrng {
 public:
  SmallHashShufflePrng() : state_(0) {}

  uint32_t Next(const uint64_t boundary) {
    assert(boundary > 0);
    uint64_t old_state = state_.load(std::memory_order_relaxed);
    uint64_t new_state;
    do {
      new_state = kA * old_state + kC;
    } while (!state_.compare_exchange_weak(old_state, new_state,
                                           std::memory_order_relaxed));
    const double scaled = static_cast<double>(new_state) *
                          static_cast<double>(boundary) * kTwoPowMinus64;
    return static_cast<uint32_t>(static_cast<uint64_t>(scaled) % boundary);
  }

  void InitSeed(const uint64_t seed) { state_.store(seed); }

 private:
  static constexpr uint64_t kA = 0x5851F42D4C957F2DLLU;
  static constexpr uint64_t kC = 0x14057B7EF767814FLLU;
  static constexpr double kTwoPowMinus64 = 1.0 / 18446744073709551616.0;

  std::atomic<uint64_t> state_;
};

template <class Key, class Value, class Derived>
class SmallHashBase {
 public:
  static const double kLoadFactor;  // 0.75

  SmallHashBase()
      : keys_(NULL),
        values_(NULL),
        capacity_(0),
        initial_capacity_(0),
        size_(0),
        hasher_(NULL),
        bytes_allocated_(0),
        num_collisions_(0),
        max_collisions_(0),
        empty_key_() {}

  ~SmallHashBase() { DeallocMemory(keys_, values_, capacity_); }

  void Init(uint32_t expected_size, Key empty,
            uint32_t (*hasher)(const Key &key)) {
    hasher_ = hasher;
    empty_key_ = empty;
    capacity_ = static_cast<uint32_t>(static_cast<double>(expected_size) /
                                      kLoadFactor);
    initial_capacity_ = capacity_;
    static_cast<Derived *>(this)->SetThresholds();
    AllocMemory();
    this->DoClear(false);
  }

  bool Lookup(const Key &key, Value *value) const {
    uint32_t bucket;
    uint32_t collisions;
    const bool found = DoLookup(key, &bucket, &collisions);
    if (found) *value = values_[bucket];
    return found;
  }

  // Also hands back the stored key, for key types that compare only some of
  // their bits.
  bool LookupEx(Key *key, Value *value) const {
    uint32_t bucket;
    uint32_t collisions;
    const bool found = DoLookup(*key, &bucket, &collisions);
    if (found) {
      *key = keys_[bucket];
      *value = values_[bucket];
    }
    return found;
  }

  bool Contains(const Key &key) const {
    uint32_t bucket;
    uint32_t collisions;
    return DoLookup(key, &bucket, &collisions);
  }

  void Insert(const Key &key, const Value &value) {
    static_cast<Derived *>(this)->Grow();
    const bool overwritten = DoInsert(key, value, true);
    size_ += !overwritten;
  }

  bool Erase(const Key &key) {
    uint32_t bucket;
    uint32_t collisions;
    const bool found = DoLookup(key, &bucket, &collisions);
    if (found) {
      keys_[bucket] = empty_key_;
      size_--;
      // No tombstones: re-place the rest of the probe chain
      bucket = NextBucket(bucket);
      while (!(keys_[bucket] == empty_key_)) {
        Key rehash = keys_[bucket];
        keys_[bucket] = empty_key_;
        DoInsert(rehash, values_[bucket], false);
        bucket = NextBucket(bucket);
      }
      static_cast<Derived *>(this)->Shrink();
    }
    return found;
  }

  void Clear() { DoClear(true); }

  uint64_t bytes_allocated() const { return bytes_allocated_; }
  static double GetEntrySize() {
    const double unit = sizeof(Key) + sizeof(Value);
    return unit / kLoadFactor;
  }

  void GetCollisionStats(uint64_t *num_collisions,
                         uint32_t *max_collisions) const {
    *num_collisions = num_collisions_;
    *max_collisions = max_collisions_;
  }

  // Callers iterate over slots 0 .. capacity - 1 and skip the empty key.
  Key *keys() const { return keys_; }
  Value *values() const { return values_; }
  uint32_t capacity() const { return capacity_; }
  const Key &empty_key() const { return empty_key_; }

  void SetHasher(uint32_t (*hasher)(const Key &key)) { hasher_ = hasher; }

 protected:
  uint32_t ScaleHash(const Key &key) const {
    const double bucket = (static_cast<double>(hasher_(key)) *
                           static_cast<double>(capacity_)) /
                          static_cast<double>(static_cast<uint32_t>(-1));
    const uint32_t result = static_cast<uint32_t>(bucket);
    // Only a hash of 2^32 - 1 lands on capacity_ itself; this avoids an
    // integer division on every lookup.
    return (result < capacity_) ? result : result % capacity_;
  }

  uint32_t NextBucket(const uint32_t bucket) const {
    return (bucket + 1 == capacity_) ? 0 : bucket + 1;
  }

  void AllocMemory() {
    keys_ = static_cast<Key *>(smmap(capacity_ * sizeof(Key)));
    values_ = static_cast<Value *>(smmap(capacity_ * sizeof(Value)));
    for (uint32_t i = 0; i < capacity_; ++i) {
      new (keys_ + i) Key();
      new (values_ + i) Value();
    }
    bytes_allocated_ =
        static_cast<uint64_t>(capacity_) * (sizeof(Key) + sizeof(Value));
  }

  void DeallocMemory(Key *k, Value *v, uint32_t c) {
    for (uint32_t i = 0; i < c; ++i) {
      k[i].~Key();
      v[i].~Value();
    }
    if (k) smunmap(k);
    if (v) smunmap(v);
  }

  // Returns whether the key was already present.
  bool DoInsert(const Key &key, const Value &value,
                const bool count_collisions) {
    uint32_t bucket;
    uint32_t collisions;
    const bool overwritten = DoLookup(key, &bucket, &collisions);
    if (count_collisions) {
      num_collisions_ += collisions;
      if (collisions > max_collisions_) max_collisions_ = collisions;
    }
    keys_[bucket] = key;
    values_[bucket] = value;
    return overwritten;
  }

  // Ends at the key or at the empty slot that proves its absence; the table
  // always keeps at least one empty slot.
  bool DoLookup(const Key &key, uint32_t *bucket,
                uint32_t *collisions) const {
    uint32_t b = ScaleHash(key);
    // Keys and values live in separate arrays: fetch the value's cache line
    // while the keys are compared, instead of missing twice in a row.
    __builtin_prefetch(values_ + b);
    uint32_t c = 0;
    while (true) {
      if (keys_[b] == empty_key_) {
        *bucket = b;
        *collisions = c;
        return false;
      }
      if (keys_[b] == key) {
        *bucket = b;
        *collisions = c;
        return true;
      }
      ++b;
      if (b == capacity_) b = 0;
      ++c;
    }
  }

  void DoClear(const bool reset_capacity) {
    if (reset_capacity) static_cast<Derived *>(this)->ResetCapacity();
    for (uint32_t i = 0; i < capacity_; ++i) keys_[i] = empty_key_;
    size_ = 0;
  }

  Key *keys_;
  Value *values_;
  uint32_t capacity_;
  uint32_t initial_capacity_;
  uint32_t size_;
  uint32_t (*hasher_)(const Key &key);
  uint64_t bytes_allocated_;
  uint64_t num_collisions_;
  uint32_t max_collisions_;
  Key empty_key_;
};

template <class Key, class Value, class Derived>
const double SmallHashBase<Key, Value, Derived>::kLoadFactor = 0.75;

// Capacity never changes; owners keep it below capacity themselves.
template <class Key, class Value>
class SmallHashFixed
    : public SmallHashBase<Key, Value, SmallHashFixed<Key, Value> > {
  friend class SmallHashBase<Key, Value, SmallHashFixed<Key, Value> >;

 protected:
  void SetThresholds() {}
  void Grow() {}
  void Shrink() {}
  void ResetCapacity() {}
};

template <class Key, class Value>
class SmallHashDynamic
    : public SmallHashBase<Key, Value, SmallHashDynamic<Key, Value> > {
  friend class SmallHashBase<Key, Value, SmallHashDynamic<Key, Value> >;
  typedef SmallHashBase<Key, Value, SmallHashDynamic<Key, Value> > Base;

 public:
  SmallHashDynamic() : Base(), num_migrates_(0),
                       threshold_grow_(0), threshold_shrink_(0) {}

  explicit SmallHashDynamic(const SmallHashDynamic<Key, Value> &other)
      : Base(), num_migrates_(0), threshold_grow_(0), threshold_shrink_(0) {
    Base::Init(1, other.empty_key_, other.hasher_);
    CopyFrom(other);
  }

  SmallHashDynamic<Key, Value> &operator=(
      const SmallHashDynamic<Key, Value> &other) {
    if (&other == this) return *this;
    CopyFrom(other);
    return *this;
  }

  uint32_t capacity() const { return Base::capacity_; }
  uint32_t size() const { return Base::size_; }
  uint32_t num_migrates() const { return num_migrates_; }

  // Inserts the other table's entries in a shuffled order; this table must
  // be initialised with a compatible empty key and hasher.
  void CopyFrom(const SmallHashDynamic<Key, Value> &other) {
    uint32_t *shuffled = ShuffleIndices(other.capacity_);
    for (uint32_t i = 0; i < other.capacity_; ++i) {
      const uint32_t idx = shuffled[i];
      if (other.keys_[idx] == other.empty_key_) continue;
      this->Insert(other.keys_[idx], other.values_[idx]);
    }
    smunmap(shuffled);
  }

  static SmallHashShufflePrng g_prng;

 protected:
  void SetThresholds() {
    threshold_grow_ = static_cast<uint32_t>(0.75 * Base::capacity_);
    threshold_shrink_ = static_cast<uint32_t>(0.25 * Base::capacity_);
  }

  void Grow() {
    if (Base::size_ > threshold_grow_) Migrate(Base::capacity_ * 2);
  }

  void Shrink() {
    if (Base::size_ < threshold_shrink_) {
      const uint32_t target = Base::capacity_ / 2;
      if (target >= Base::initial_capacity_) Migrate(target);
    }
  }

  void ResetCapacity() {
    Base::DeallocMemory(Base::keys_, Base::values_, Base::capacity_);
    Base::capacity_ = Base::initial_capacity_;
    Base::AllocMemory();
    SetThresholds();
  }

 private:
  // A mapped array holding a random permutation of 0 .. n - 1; the caller
  // unmaps it.
  uint32_t *ShuffleIndices(const uint32_t n) {
    uint32_t *shuffled =
        static_cast<uint32_t *>(smmap((n > 0 ? n : 1) * sizeof(uint32_t)));
    for (uint32_t i = 0; i < n; ++i) shuffled[i] = i;
    for (uint32_t i = 0; i + 1 < n; ++i) {
      const uint32_t swap_idx = i + g_prng.Next(n - i);
      const uint32_t tmp = shuffled[i];
      shuffled[i] = shuffled[swap_idx];
      shuffled[swap_idx] = tmp;
    }
    return shuffled;
  }

  void Migrate(const uint32_t new_capacity) {
    Key *old_keys = Base::keys_;
    Value *old_values = Base::values_;
    const uint32_t old_capacity = Base::capacity_;
    const uint32_t old_size = Base::size_;

    Base::capacity_ = new_capacity;
    SetThresholds();
    Base::AllocMemory();
    Base::DoClear(false);
    if (new_capacity < old_capacity) {
      // Shrinking re-inserts in random order so that the probe chains of
      // the smaller table do not inherit the clustering of the old order.
      uint32_t *shuffled = ShuffleIndices(old_capacity);
      for (uint32_t i = 0; i < old_capacity; ++i) {
        const uint32_t idx = shuffled[i];
        if (!(old_keys[idx] == Base::empty_key_))
          this->Insert(old_keys[idx], old_values[idx]);
      }
      smunmap(shuffled);
    } else {
      for (uint32_t i = 0; i < old_capacity; ++i) {
        if (!(old_keys[i] == Base::empty_key_))
          this->Insert(old_keys[i], old_values[i]);
      }
    }
    assert(size() == old_size);
    (void)old_size;

    Base::DeallocMemory(old_keys, old_values, old_capacity);
    num_migrates_++;
  }

  uint32_t num_migrates_;
  uint32_t threshold_grow_;
  uint32_t threshold_shrink_;
};

template <class Key, class Value>
SmallHashShufflePrng SmallHashDynamic<Key, Value>::g_prng;

// Keys spread over several dynamic tables, each behind its own mutex, so
// that threads working on different tables do not contend.
template <class Key, class Value>
class MultiHash {
 public:
  MultiHash() : num_hashmaps_(0), hashmaps_(NULL), locks_(NULL) {}

  ~MultiHash() {
    for (uint8_t i = 0; i < num_hashmaps_; ++i)
      pthread_mutex_destroy(&locks_[i]);
    free(locks_);
    delete[] hashmaps_;
  }

  void Init(const uint8_t num_hashmaps, const Key &empty_key,
            uint32_t (*hasher)(const Key &key)) {
    assert(num_hashmaps > 0);
    const uint8_t N = num_hashmaps;
    num_hashmaps_ = N;
    hashmaps_ = new SmallHashDynamic<Key, Value>[N]();
    locks_ = static_cast<pthread_mutex_t *>(
        smalloc(N * sizeof(pthread_mutex_t)));
    for (uint8_t i = 0; i < N; ++i) {
      int retval = pthread_mutex_init(&locks_[i], NULL);
      assert(retval == 0);
      (void)retval;
      hashmaps_[i].Init(128, empty_key, hasher);
    }
  }

  bool Lookup(const Key &key, Value *value) {
    const uint8_t target = SelectHashmap(key);
    Lock(target);
    const bool result = hashmaps_[target].Lookup(key, value);
    Unlock(target);
    return result;
  }

  void Insert(const Key &key, const Value &value) {
    const uint8_t target = SelectHashmap(key);
    Lock(target);
    hashmaps_[target].Insert(key, value);
    Unlock(target);
  }

  void Erase(const Key &key) {
    const uint8_t target = SelectHashmap(key);
    Lock(target);
    hashmaps_[target].Erase(key);
    Unlock(target);
  }

  // Locks in ascending index order: the only lock order there is.
  void Clear() {
    for (uint8_t i = 0; i < num_hashmaps_; ++i) Lock(i);
    for (uint8_t i = 0; i < num_hashmaps_; ++i) hashmaps_[i].Clear();
    for (uint8_t i = 0; i < num_hashmaps_; ++i) Unlock(i);
  }

  uint8_t num_hashmaps() const { return num_hashmaps_; }

  // sizes must hold num_hashmaps() elements.
  void GetSizes(uint32_t *sizes) {
    for (uint8_t i = 0; i < num_hashmaps_; ++i) {
      Lock(i);
      sizes[i] = hashmaps_[i].size();
      Unlock(i);
    }
  }

  // Sum of the collision counts and the largest probe length of any table.
  void GetCollisionStats(uint64_t *num_collisions, uint32_t *max_collisions) {
    *num_collisions = 0;
    *max_collisions = 0;
    for (uint8_t i = 0; i < num_hashmaps_; ++i) {
      uint64_t this_collisions;
      uint32_t this_max;
      Lock(i);
      hashmaps_[i].GetCollisionStats(&this_collisions, &this_max);
      Unlock(i);
      *num_collisions += this_collisions;
      if (this_max > *max_collisions) *max_collisions = this_max;
    }
  }

 private:
  uint8_t SelectHashmap(const Key &key) const {
    const uint32_t hash = MurmurHash2(&key, sizeof(key), 0x37);
    const double bucket =
        static_cast<double>(hash) * static_cast<double>(num_hashmaps_) /
        static_cast<double>(static_cast<uint32_t>(-1));
    return static_cast<uint32_t>(bucket) % num_hashmaps_;
  }

  void Lock(const uint8_t target) {
    int retval = pthread_mutex_lock(&locks_[target]);
    assert(retval == 0);
    (void)retval;
  }

  void Unlock(const uint8_t target) {
    int retval = pthread_mutex_unlock(&locks_[target]);
    assert(retval == 0);
    (void)retval;
  }

  uint8_t num_hashmaps_;
  SmallHashDynamic<Key, Value> *hashmaps_;
  pthread_mutex_t *locks_;
};

#endif  // KELVO_SMALLHASH_H_
