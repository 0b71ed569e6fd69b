#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/lru.h"
#include "kelvo/lru_md.h"
#include "kelvo/murmur.h"
#include "kelvo/statistics.h"
#include "kelvo/util/string.h"
#include "test/common/lru_test_util.h"
#include "test/common/directory_entry_factory.h"
#include "test/common/reader_relay.h"

using catalog::DirectoryEntry;
using catalog::DirectoryEntryTestFactory;

namespace {

uint32_t hasher_murmur(const int &key) {
  return MurmurHash2(&key, sizeof(key), 0x07387a4f);
}

// The cache mixes a key's hash by 0x9E3779B1 and takes the shard from the
// top bits; this hash undoes the mixing, so that keys 0 to 2^31 - 1 all land
// in the first shard of a two-shard cache.
uint32_t hasher_first_shard(const int &key) {
  return static_cast<uint32_t>(key) * 0x0E8B2F51u;
}

typedef lru::LruCache<int, std::string> Cache;

int64_t CounterValue(const perf::Statistics &statistics, const char *name) {
  return lru_test::CounterValue(statistics, "shards", name);
}

}  // anonymous namespace

// A sharded cache holds at most its capacity, evicts the oldest entries of
// a shard first, moves an old entry on a hit, and walks, pauses and drops
// all shards at once.
TEST(T_LruShards, SplitCache) {
  // Sizes that cannot give every shard 128 slots in blocks of 64 get fewer
  // shards, down to one.
  const struct {
    unsigned size;
    unsigned requested;
    unsigned shards;
  } splits[] = {{128, 16, 1}, {192, 4, 1},   {256, 16, 2},  {640, 16, 4},
                {1024, 4, 4}, {32000, 16, 16}, {1024, 1, 1}, {1024, 3, 2}};
  for (unsigned i = 0; i < sizeof(splits) / sizeof(splits[0]); ++i) {
    perf::Statistics statistics;
    Cache cache(splits[i].size, -1, hasher_murmur,
                perf::StatisticsTemplate("shards", &statistics),
                splits[i].requested);
    EXPECT_EQ(splits[i].shards, cache.num_shards()) << splits[i].size;
    EXPECT_EQ(splits[i].size, CounterValue(statistics, "sz_size"));
    // Every slot is usable: the cache fills up to its whole size
    for (int k = 0; !cache.IsFull() && k < 200000; ++k) cache.Insert(k, StringifyInt(k));
    EXPECT_TRUE(cache.IsFull()) << splits[i].size;
    EXPECT_EQ(splits[i].size, lru_test::FilterPassKeys(&cache).size());
  }

  perf::Statistics statistics;
  Cache cache(1024, -1, hasher_murmur,
              perf::StatisticsTemplate("shards", &statistics), 4);
  const int64_t allocated = CounterValue(statistics, "sz_allocated");
  const int kKeys = 3000;
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_TRUE(cache.Insert(k, StringifyInt(k)));
    if (k % 500 == 0) {
      EXPECT_GE(1024U, lru_test::FilterPassKeys(&cache).size());
    }
  }
  // Each shard received far more keys than it holds: all are full
  std::vector<int> order = lru_test::FilterPassKeys(&cache);
  EXPECT_EQ(1024U, order.size());
  EXPECT_TRUE(cache.IsFull());
  EXPECT_EQ(kKeys, CounterValue(statistics, "n_insert"));
  EXPECT_EQ(kKeys - 1024, CounterValue(statistics, "n_replace"));
  // The newest 256 keys are among the newest 256 of their shard
  std::string value;
  for (int k = kKeys - 256; k < kKeys; ++k)
    EXPECT_TRUE(cache.Lookup(k, &value, false)) << k;
  EXPECT_FALSE(cache.Lookup(0, &value));

  // The oldest entry of the first shard moves to the back on a hit
  const int oldest = order.front();
  EXPECT_TRUE(cache.Lookup(oldest, &value));
  EXPECT_EQ(StringifyInt(oldest), value);
  order = lru_test::FilterPassKeys(&cache);
  EXPECT_NE(oldest, order.front());
  EXPECT_EQ(1024U, order.size());

  // A pass deletes across the shard boundaries
  cache.FilterBegin();
  unsigned visited = 0;
  while (cache.FilterNext()) {
    if (visited++ % 2 == 0) cache.FilterDelete();
  }
  cache.FilterEnd();
  EXPECT_EQ(1024U, visited);
  const std::vector<int> left = lru_test::FilterPassKeys(&cache);
  EXPECT_EQ(512U, left.size());
  EXPECT_EQ(512, CounterValue(statistics, "n_forget"));
  EXPECT_FALSE(cache.IsFull());

  cache.Pause();
  EXPECT_FALSE(cache.Lookup(left.back(), &value));
  EXPECT_FALSE(cache.Insert(kKeys, "x"));
  cache.Resume();
  EXPECT_TRUE(cache.Lookup(left.back(), &value));
  EXPECT_FALSE(cache.Lookup(kKeys, &value));

  cache.Drop();
  EXPECT_TRUE(cache.IsEmpty());
  EXPECT_TRUE(lru_test::FilterPassKeys(&cache).empty());
  EXPECT_EQ(1, CounterValue(statistics, "n_drop"));
  EXPECT_EQ(allocated, CounterValue(statistics, "sz_allocated"));
  EXPECT_TRUE(cache.Insert(1, "1"));
}

// In a sharded cache a hit on one of the newest eighth of its shard keeps
// the order; the entry just behind that window is no longer recent and moves
// to the back.
TEST(T_LruShards, RecencyWindow) {
  // 256 slots in two shards of 128: the newest 16 of a shard are recent
  const int kKeys = 40;
  const struct {
    int newer;  // entries inserted after the one that is hit
    bool moves;
  } cases[] = {{0, false}, {1, false}, {15, false},
               {16, true}, {17, true}, {kKeys - 1, true}};
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(::testing::Message() << cases[i].newer << " newer entries");
    perf::Statistics statistics;
    Cache cache(256, -1, hasher_first_shard,
                perf::StatisticsTemplate("shards", &statistics), 2);
    ASSERT_EQ(2U, cache.num_shards());
    std::vector<int> order;
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_TRUE(cache.Insert(k, StringifyInt(k)));
      order.push_back(k);
    }
    ASSERT_EQ(order, lru_test::FilterPassKeys(&cache));

    const int hit = kKeys - 1 - cases[i].newer;
    std::string value;
    EXPECT_TRUE(cache.Lookup(hit, &value));
    EXPECT_EQ(StringifyInt(hit), value);
    if (cases[i].moves) {
      order.erase(order.begin() + hit);
      order.push_back(hit);
    }
    EXPECT_EQ(order, lru_test::FilterPassKeys(&cache));
    EXPECT_EQ(1, CounterValue(statistics, "n_hit"));
  }
}

namespace {

const unsigned kNumFiles = 600;
const unsigned kNumMissing = 100;
const unsigned kNumAbsent = 100;
const unsigned kNumChurn = 200;
const unsigned kReaderRounds = 20000;

std::string FilePath(unsigned i) { return "/dir/f" + StringifyUint(i); }
std::string MissingPath(unsigned i) { return "/missing/m" + StringifyUint(i); }
std::string AbsentPath(unsigned i) { return "/absent/a" + StringifyUint(i); }
std::string ChurnPath(unsigned i) { return "/churn/c" + StringifyUint(i); }

shash::Md5 Key(const std::string &path) {
  return shash::Md5(path.data(), path.length());
}

struct ReaderArgs {
  lru::Md5PathCache *cache;
  unsigned seed;
  uint64_t hits;
  uint64_t misses;
  unsigned wrong;
};

// Reads the shared directory on every round and a random file, missing or
// absent path on the others, and checks every answer.
void *ReadPaths(void *data) {
  ReaderArgs *args = static_cast<ReaderArgs *>(data);
  const shash::Md5 dir = Key("/dir");
  unsigned state = args->seed;
  DirectoryEntry dirent;
  for (unsigned r = 0; r < kReaderRounds; ++r) {
    if (!args->cache->Lookup(dir, &dirent) || !dirent.IsDirectory() ||
        dirent.name().ToString() != "dir") {
      args->wrong++;
    }
    args->hits++;

    state = state * 1103515245u + 12345u;
    const unsigned pick = (state >> 8) % (kNumFiles + kNumMissing + kNumAbsent);
    if (pick < kNumFiles) {
      const bool found = args->cache->Lookup(Key(FilePath(pick)), &dirent);
      if (!found || dirent.IsNegative() || (dirent.size() != pick) ||
          (dirent.name().ToString() != "f" + StringifyUint(pick))) {
        args->wrong++;
      }
      args->hits++;
    } else if (pick < kNumFiles + kNumMissing) {
      const unsigned m = pick - kNumFiles;
      if (!args->cache->Lookup(Key(MissingPath(m)), &dirent) ||
          !dirent.IsNegative()) {
        args->wrong++;
      }
      args->hits++;
    } else {
      const unsigned a = pick - kNumFiles - kNumMissing;
      if (args->cache->Lookup(Key(AbsentPath(a)), &dirent)) args->wrong++;
      args->misses++;
    }
  }
  return NULL;
}

struct WriterArgs {
  lru::Md5PathCache *cache;
  std::atomic<bool> *stop;
  uint64_t hits;
  uint64_t misses;
  unsigned wrong;
};

// Meanwhile entries of their own come and go, and the shared directory and
// the negative entries are stored again.
void *ChurnPaths(void *data) {
  WriterArgs *args = static_cast<WriterArgs *>(data);
  const DirectoryEntry dir = DirectoryEntryTestFactory::Directory("dir");
  DirectoryEntry dirent;
  for (unsigned r = 0; !*args->stop || r < 3; ++r) {
    for (unsigned c = 0; c < kNumChurn; ++c) {
      const shash::Md5 key = Key(ChurnPath(c));
      if (!args->cache->Insert(key,
                               DirectoryEntryTestFactory::RegularFile("c", c)))
        args->wrong++;
      if (args->cache->Lookup(key, &dirent) && dirent.size() == c) {
        args->hits++;
      } else {
        args->wrong++;
      }
      if (!args->cache->Forget(key)) args->wrong++;
      if (args->cache->Lookup(key, &dirent)) args->wrong++;
      args->misses++;
    }
    if (args->cache->Insert(Key("/dir"), dir)) args->wrong++;
    if (args->cache->InsertNegative(Key(MissingPath(r % kNumMissing))))
      args->wrong++;
  }
  return NULL;
}

}  // anonymous namespace

// Readers of one shared entry and of many others, present, remembered as
// missing and absent, get the right answer while other entries come and go
// in the same shards, and the counters add up to what the threads did.
TEST(T_LruShards, ConcurrentReaders) {
  perf::Statistics statistics;
  lru::Md5PathCache cache(4096, &statistics);
  ASSERT_EQ(16U, cache.num_shards());
  ASSERT_TRUE(cache.Insert(Key("/dir"),
                           DirectoryEntryTestFactory::Directory("dir")));
  for (unsigned i = 0; i < kNumFiles; ++i) {
    ASSERT_TRUE(cache.Insert(
        Key(FilePath(i)),
        DirectoryEntryTestFactory::RegularFile("f" + StringifyUint(i), i)));
  }
  for (unsigned i = 0; i < kNumMissing; ++i)
    ASSERT_TRUE(cache.InsertNegative(Key(MissingPath(i))));

  const unsigned kReaders = 8;
  ReaderArgs readers[kReaders];
  pthread_t reader_threads[kReaders];
  std::atomic<bool> stop(false);
  WriterArgs writer = {&cache, &stop, 0, 0, 0};
  pthread_t writer_thread;
  ASSERT_EQ(0, pthread_create(&writer_thread, NULL, ChurnPaths, &writer));
  for (unsigned i = 0; i < kReaders; ++i) {
    ReaderArgs args = {&cache, 17 * i + 1, 0, 0, 0};
    readers[i] = args;
    ASSERT_EQ(0,
              pthread_create(&reader_threads[i], NULL, ReadPaths, &readers[i]));
  }
  uint64_t hits = 0;
  uint64_t misses = 0;
  for (unsigned i = 0; i < kReaders; ++i) {
    pthread_join(reader_threads[i], NULL);
    EXPECT_EQ(0U, readers[i].wrong) << "reader " << i;
    hits += readers[i].hits;
    misses += readers[i].misses;
  }
  stop = true;
  pthread_join(writer_thread, NULL);
  EXPECT_EQ(0U, writer.wrong);
  hits += writer.hits;
  misses += writer.misses;

  EXPECT_EQ(static_cast<int64_t>(hits),
            statistics.Lookup("md5_path_cache.n_hit")->Get());
  EXPECT_EQ(static_cast<int64_t>(misses),
            statistics.Lookup("md5_path_cache.n_miss")->Get());
  // Nothing was evicted: every answer above came from the cache
  EXPECT_EQ(0, statistics.Lookup("md5_path_cache.n_replace")->Get());
  EXPECT_EQ(static_cast<int64_t>(kNumMissing),
            statistics.Lookup("md5_path_cache.n_insert_negative")->Get());
}

namespace {

// A value whose copy into a look-up's variable, on a relay's reader
// threads, holds in the relay under the shard's lock.
struct RelayedValue {
  RelayedValue() : number(0) {}
  explicit RelayedValue(int n) : number(n) {}
  RelayedValue(const RelayedValue &other) = default;
  RelayedValue &operator=(const RelayedValue &other) {
    number = other.number;
    ReaderRelay::Hold();
    return *this;
  }
  int number;
};

}  // anonymous namespace

// Hits that share a shard's lock come all the time; an insert into that
// shard still gets in between them.
TEST(T_LruShards, InsertBehindLookupsThatNeverPause) {
  perf::Statistics statistics;
  lru::LruCache<int, RelayedValue> cache(
      256, -1, hasher_first_shard,
      perf::StatisticsTemplate("shards", &statistics), 2);
  ASSERT_EQ(2U, cache.num_shards());
  ASSERT_TRUE(cache.Insert(1, RelayedValue(1)));
  ReaderRelay relay([&] {
    RelayedValue value;
    EXPECT_TRUE(cache.Lookup(1, &value, false));
  });
  bool inserted = false;
  EXPECT_TRUE(relay.WriterGetsIn([&] {
    inserted = cache.Insert(2, RelayedValue(2));
  })) << "the insert waited behind the look-ups";
  EXPECT_TRUE(inserted);
  RelayedValue value;
  EXPECT_TRUE(cache.Lookup(2, &value));
  EXPECT_EQ(2, value.number);
}
