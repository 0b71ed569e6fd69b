#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "kelvo/murmur.h"
#include "kelvo/smallhash.h"

namespace {

uint32_t hasher_int(const int &key) {
  return MurmurHash2(&key, sizeof(key), 0x07387a4f);
}
// Degenerate hashers put every key into one probe chain, at the first or at
// the last slot (so the chain wraps around the end of the arrays).
uint32_t hasher_zero(const int &) { return 0; }
uint32_t hasher_max(const int &) { return 0xFFFFFFFFu; }

// A key whose equality ignores its payload, like the inode-with-type key.
struct PartialKey {
  PartialKey() : id(0), payload(0) {}
  PartialKey(uint32_t i, uint32_t p) : id(i), payload(p) {}
  bool operator==(const PartialKey &other) const { return id == other.id; }
  uint32_t id;
  uint32_t payload;
};
uint32_t hasher_partial(const PartialKey &key) {
  return MurmurHash2(&key.id, sizeof(key.id), 0x07387a4f);
}

}  // anonymous namespace

// The SMHasher verification procedure: hashes of 0 to 255 bytes with seeds
// 256 down to 1, then the hash of those hashes.  It covers every tail length.
TEST(T_SmallhashResize, MurmurHash2Reference) {
  uint8_t key[256];
  uint32_t hashes[256];
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<uint8_t>(i);
    hashes[i] = MurmurHash2(key, i, 256 - i);
  }
  EXPECT_EQ(0x27864C1Eu, MurmurHash2(hashes, sizeof(hashes), 0));
  EXPECT_EQ(0u, MurmurHash2("", 0, 0));
  // The tail bytes count, whatever the alignment of the input
  const char buf[] = "xabcdabcd";
  EXPECT_EQ(MurmurHash2(buf + 1, 7, 1), MurmurHash2("abcdabc", 7, 1));
  EXPECT_NE(MurmurHash2("abcdabc", 7, 1), MurmurHash2("abcdabd", 7, 1));
}

TEST(T_SmallhashResize, GrowAndShrinkThresholds) {
  SmallHashDynamic<int, int> table;
  table.Init(16, -1, hasher_int);
  EXPECT_EQ(21U, table.capacity());
  for (int i = 0; i < 16; ++i) table.Insert(i, i);
  EXPECT_EQ(21U, table.capacity());
  // A present key does not count as new, even at the threshold
  table.Insert(0, 100);
  EXPECT_EQ(16U, table.size());
  table.Insert(16, 16);
  EXPECT_EQ(42U, table.capacity());
  EXPECT_EQ(1U, table.num_migrates());

  for (int i = 16; i >= 10; --i) {
    EXPECT_TRUE(table.Erase(i));
    EXPECT_EQ(42U, table.capacity()) << "size " << table.size();
  }
  EXPECT_TRUE(table.Erase(9));
  EXPECT_EQ(9U, table.size());
  EXPECT_EQ(21U, table.capacity());
  for (int i = 8; i >= 0; --i) EXPECT_TRUE(table.Erase(i));
  EXPECT_EQ(21U, table.capacity());
  EXPECT_EQ(0U, table.size());

  SmallHashDynamic<int, int> big;
  big.Init(128, -1, hasher_int);
  EXPECT_EQ(170U, big.capacity());
  EXPECT_EQ(170U * 2 * sizeof(int), big.bytes_allocated());
}

TEST(T_SmallhashResize, ReinsertReplacesValueAndKey) {
  SmallHashFixed<PartialKey, int> table;
  table.Init(16, PartialKey(0, 0), hasher_partial);
  table.Insert(PartialKey(7, 1), 70);
  table.Insert(PartialKey(7, 2), 71);
  int value = 0;
  EXPECT_TRUE(table.Lookup(PartialKey(7, 0), &value));
  EXPECT_EQ(71, value);
  PartialKey key(7, 0);
  EXPECT_TRUE(table.LookupEx(&key, &value));
  EXPECT_EQ(2U, key.payload);

  PartialKey absent(8, 5);
  value = -3;
  EXPECT_FALSE(table.LookupEx(&absent, &value));
  EXPECT_EQ(5U, absent.payload);
  EXPECT_EQ(-3, value);
}

// Erasing from a probe chain must keep every other key of the chain
// reachable, also where the chain wraps around the end.
TEST(T_SmallhashResize, EraseRepairsProbeChain) {
  uint32_t (*hashers[])(const int &) = {hasher_zero, hasher_max, hasher_int};
  for (unsigned h = 0; h < sizeof(hashers) / sizeof(hashers[0]); ++h) {
    for (int victim = 1; victim <= 10; ++victim) {
      SmallHashFixed<int, int> table;
      table.Init(16, -1, hashers[h]);
      for (int i = 1; i <= 10; ++i) table.Insert(i, 10 * i);
      EXPECT_FALSE(table.Erase(42));
      EXPECT_TRUE(table.Erase(victim));
      EXPECT_FALSE(table.Erase(victim));
      for (int i = 1; i <= 10; ++i) {
        int value = -1;
        EXPECT_EQ(i != victim, table.Lookup(i, &value))
            << "hasher " << h << " victim " << victim << " key " << i;
        if (i != victim) {
          EXPECT_EQ(10 * i, value);
        }
      }
      unsigned occupied = 0;
      for (unsigned i = 0; i < table.capacity(); ++i)
        occupied += !(table.keys()[i] == table.empty_key());
      EXPECT_EQ(9U, occupied);
    }
  }
}

TEST(T_SmallhashResize, ClearAndCollisionStats) {
  SmallHashFixed<int, int> fixed;
  fixed.Init(16, -1, hasher_zero);
  for (int i = 0; i < 4; ++i) fixed.Insert(i, i);
  uint64_t num_collisions;
  uint32_t max_collisions;
  fixed.GetCollisionStats(&num_collisions, &max_collisions);
  EXPECT_EQ(0U + 1 + 2 + 3, num_collisions);
  EXPECT_EQ(3U, max_collisions);
  fixed.Clear();
  EXPECT_EQ(21U, fixed.capacity());
  EXPECT_FALSE(fixed.Contains(0));

  SmallHashDynamic<int, int> dynamic;
  dynamic.Init(16, -1, hasher_int);
  for (int i = 0; i < 1000; ++i) dynamic.Insert(i, i);
  EXPECT_LT(21U, dynamic.capacity());
  dynamic.Clear();
  EXPECT_EQ(21U, dynamic.capacity());
  EXPECT_EQ(0U, dynamic.size());
  EXPECT_FALSE(dynamic.Contains(5));
  dynamic.Insert(5, 50);
  EXPECT_TRUE(dynamic.Contains(5));
}

TEST(T_SmallhashResize, AssignmentCopies) {
  SmallHashDynamic<int, int> source;
  source.Init(16, -1, hasher_int);
  for (int i = 0; i < 5000; ++i) source.Insert(i, -i);
  SmallHashDynamic<int, int> copy;
  copy.Init(16, -1, hasher_int);
  copy = source;
  copy = copy;
  EXPECT_EQ(5000U, copy.size());
  for (int i = 0; i < 5000; ++i) {
    int value = 1;
    EXPECT_TRUE(copy.Lookup(i, &value));
    EXPECT_EQ(-i, value);
  }
  copy.Erase(1);
  EXPECT_TRUE(source.Contains(1));
}
