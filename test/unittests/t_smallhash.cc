/*
 * Loads single hash tables and a group of 42 tables with a million entries each and checks sizes,
 * lookups, erasure and capacity. Integer tests map key i to value i, while the digest tests use
 * reproducible pseudo-random keys. The fixture initializes the tables before each test and
 * publishes the group through a static pointer, which the thread functions use to insert and erase
 * disjoint key ranges in parallel. Sizes are read only after the threads are joined.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/murmur.h"
#include "kelvo/prng.h"
#include "kelvo/smallhash.h"

// The fixed seed gives a key the same hash in every run.
static uint32_t hasher_int(const int &key) {
  return MurmurHash2(&key, sizeof(key), 0x07387a4f);
}

// Uses digest bytes 4 to 7 directly, since a digest is already well spread. memcpy avoids an
// unaligned read.
static uint32_t hasher_md5(const shash::Md5 &key) {
  uint32_t hash;
  memcpy(&hash, key.digest + 4, sizeof(hash));
  return hash;
}

class T_Smallhash : public ::testing::Test {
 protected:
  // Must be divisible by kNumThreads: each thread takes 1000000 / 8 = 125000 keys, and a remainder
  // would never be inserted.
  static constexpr unsigned kNumElements = 1000000;
  static constexpr unsigned kNumHashmaps = 42;
  static constexpr unsigned kNumThreads = 8;

  void SetUp() {
    // The second argument marks an empty slot, so -1 can't be used as a key; the tests start at 0.
    smallhash_.Init(16, -1, hasher_int);
    smallhash_md5_.Init(16, shash::Md5(shash::AsciiPtr("!")), hasher_md5);
    multihash_.Init(kNumHashmaps, -1, hasher_int);
    // Must be set before any thread starts, because the static thread functions have no fixture
    // object to reach the table through.
    active_multihash = &multihash_;
    ASSERT_EQ(kNumHashmaps, multihash_.num_hashmaps());
    srand(static_cast<unsigned>(time(NULL)));
  }

  uint32_t GetMultiSize() {
    // GetSizes fills in one number per table, so the array must match the count that SetUp
    // asserts.
    uint32_t sizes[kNumHashmaps];
    multihash_.GetSizes(sizes);
    uint32_t total = 0;
    for (unsigned i = 0; i < kNumHashmaps; ++i) total += sizes[i];
    return total;
  }

  // Key i gets the digest drawn from a generator seeded with i.
  static std::vector<shash::Md5> RandomMd5Keys() {
    std::vector<shash::Md5> keys(kNumElements);
    for (unsigned i = 0; i < kNumElements; ++i) {
      Prng prng;
      prng.InitSeed(i);
      keys[i].Randomize(&prng);
    }
    return keys;
  }

  // The pointer argument carries the thread number itself, not an address. Thread 7, for example,
  // inserts keys 875000 to 999999.
  static void *tf_insert(void *data) {
    const int k = static_cast<int>(reinterpret_cast<intptr_t>(data));
    const int step = kNumElements / kNumThreads;
    for (int i = k * step; i < (k + 1) * step; ++i)
      active_multihash->Insert(i, i);
    return NULL;
  }

  static void *tf_erase(void *data) {
    const int k = static_cast<int>(reinterpret_cast<intptr_t>(data));
    const int step = kNumElements / kNumThreads;
    for (int i = k * step; i < (k + 1) * step; ++i)
      active_multihash->Erase(i);
    return NULL;
  }

  SmallHashDynamic<int, int> smallhash_;
  SmallHashDynamic<shash::Md5, int> smallhash_md5_;
  MultiHash<int, int> multihash_;
  static MultiHash<int, int> *active_multihash;
};

MultiHash<int, int> *T_Smallhash::active_multihash = NULL;

TEST_F(T_Smallhash, Insert) {
  for (unsigned i = 0; i < kNumElements; ++i) smallhash_.Insert(i, i);
  EXPECT_EQ(kNumElements, smallhash_.size());
}

TEST_F(T_Smallhash, InsertMd5) {
  const std::vector<shash::Md5> keys = RandomMd5Keys();
  for (unsigned i = 0; i < kNumElements; ++i)
    smallhash_md5_.Insert(keys[i], i);
  EXPECT_EQ(kNumElements, smallhash_md5_.size());
}

TEST_F(T_Smallhash, InsertAndCopyMd5Slow) {
  const std::vector<shash::Md5> keys = RandomMd5Keys();
  for (unsigned i = 0; i < kNumElements; ++i)
    smallhash_md5_.Insert(keys[i], i);

  const uint32_t max_collisions = 4294;
  uint64_t num_collisions;
  uint32_t seen_max;
  smallhash_md5_.GetCollisionStats(&num_collisions, &seen_max);
  EXPECT_GT(max_collisions, seen_max);

  SmallHashDynamic<shash::Md5, int> new_smallhash_md5;
  // The target gets the same empty key and hasher as the source. It starts small, so copying also
  // has to make it large enough.
  new_smallhash_md5.Init(16, shash::Md5(shash::AsciiPtr("!")), hasher_md5);
  new_smallhash_md5.CopyFrom(smallhash_md5_);
  EXPECT_EQ(kNumElements, smallhash_md5_.size());
  EXPECT_EQ(kNumElements, new_smallhash_md5.size());
  new_smallhash_md5.GetCollisionStats(&num_collisions, &seen_max);
  EXPECT_GT(max_collisions, seen_max);

  // The copy maps every key to the same value
  unsigned mismatches = 0;
  for (unsigned i = 0; i < kNumElements; ++i) {
    int value = -1;
    // Mismatches are counted and checked once, so a broken copy gives one failure instead of up to
    // a million.
    if (!new_smallhash_md5.Lookup(keys[i], &value) ||
        value != static_cast<int>(i))
      ++mismatches;
  }
  EXPECT_EQ(0U, mismatches);
}

// The table grows while filling and must be back at its initial capacity after the last erase, and
// likewise after Clear.
TEST_F(T_Smallhash, InsertAndErase) {
  const uint32_t initial_capacity = smallhash_.capacity();
  for (unsigned i = 0; i < kNumElements; ++i) smallhash_.Insert(i, i);
  EXPECT_EQ(kNumElements, smallhash_.size());
  for (unsigned i = 0; i < kNumElements; ++i) smallhash_.Erase(i);
  EXPECT_EQ(unsigned(0), smallhash_.size());
  EXPECT_EQ(initial_capacity, smallhash_.capacity());

  for (unsigned i = 0; i < kNumElements; ++i) smallhash_.Insert(i, i);
  EXPECT_EQ(kNumElements, smallhash_.size());
  smallhash_.Clear();
  EXPECT_EQ(unsigned(0), smallhash_.size());
  EXPECT_EQ(initial_capacity, smallhash_.capacity());
}

TEST_F(T_Smallhash, EraseUnknown) {
  for (unsigned i = 0; i < kNumElements; ++i) smallhash_.Insert(i, i);
  // The highest key present is kNumElements - 1, so this one is unknown and the size must not
  // change.
  EXPECT_FALSE(smallhash_.Erase(kNumElements + 1));
  EXPECT_EQ(kNumElements, smallhash_.size());
  EXPECT_TRUE(smallhash_.Erase(0));
  EXPECT_EQ(kNumElements - 1, smallhash_.size());
}

TEST_F(T_Smallhash, Lookup) {
  for (unsigned i = 0; i < kNumElements; ++i) smallhash_.Insert(i, i);
  for (unsigned i = 0; i < kNumElements; ++i) {
    int value = -1;
    const bool found = smallhash_.Lookup(i, &value);
    EXPECT_TRUE(found);
    EXPECT_EQ(i, static_cast<unsigned>(value));
  }
}

TEST_F(T_Smallhash, MultihashCycleSlow) {
  for (unsigned i = 0; i < kNumElements; ++i) multihash_.Insert(i, i);
  EXPECT_EQ(kNumElements, GetMultiSize());
  for (unsigned i = 0; i < kNumElements; ++i) {
    int value = -1;
    const bool found = multihash_.Lookup(i, &value);
    EXPECT_TRUE(found);
    EXPECT_EQ(static_cast<int>(i), value);
  }
  for (unsigned i = 0; i < kNumElements; ++i) multihash_.Erase(i);
  EXPECT_EQ(0U, GetMultiSize());
  for (unsigned i = 0; i < kNumElements; ++i) multihash_.Insert(i, i);
  EXPECT_EQ(kNumElements, GetMultiSize());
  multihash_.Clear();
  EXPECT_EQ(0U, GetMultiSize());
}

TEST_F(T_Smallhash, MultihashBalance) {
  for (unsigned i = 0; i < kNumElements; ++i) multihash_.Insert(i, i);
  EXPECT_EQ(kNumElements, GetMultiSize());
  uint32_t individual_sizes[kNumHashmaps];
  multihash_.GetSizes(individual_sizes);
  // An even spread would give about 23809 entries per table, but the test only demands that no
  // table is empty.
  for (unsigned i = 0; i < kNumHashmaps; ++i)
    ASSERT_GT(individual_sizes[i], unsigned(0)) << "table " << i;
}

TEST_F(T_Smallhash, MultihashMultithread) {
  pthread_t threads[kNumThreads];
  for (intptr_t i = 0; i < kNumThreads; ++i) {
    ASSERT_EQ(0, pthread_create(&threads[i], NULL, tf_insert,
                                reinterpret_cast<void *>(i)));
  }
  // Joining makes all inserts complete and visible before the sizes are summed and before erasing
  // begins.
  for (unsigned i = 0; i < kNumThreads; ++i) pthread_join(threads[i], NULL);
  EXPECT_EQ(kNumElements, GetMultiSize());

  for (intptr_t i = 0; i < kNumThreads; ++i) {
    ASSERT_EQ(0, pthread_create(&threads[i], NULL, tf_erase,
                                reinterpret_cast<void *>(i)));
  }
  for (unsigned i = 0; i < kNumThreads; ++i) pthread_join(threads[i], NULL);
  EXPECT_EQ(0U, GetMultiSize());
}

// Without Init the table has no capacity, and its destructor must cope with that.
TEST_F(T_Smallhash, CanDestructUninitialized) {
  SmallHashDynamic<int, int> *table = new SmallHashDynamic<int, int>();
  EXPECT_EQ(0U, table->capacity());
  delete table;
}
