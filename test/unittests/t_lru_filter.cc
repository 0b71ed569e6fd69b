/*
 * Checks the filter passes of lru::LruCache, which walk the entries from oldest to newest, along
 * with its counters and its use by several threads. Because a pass follows the eviction order,
 * lru_test::FilterPassKeys serves to compare recency after a series of calls. Counters are
 * registered under "lru_filter" and read through CounterValue, which passes that name on.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "kelvo/lru.h"
#include "kelvo/murmur.h"
#include "kelvo/statistics.h"
#include "kelvo/util/string.h"
#include "test/common/lru_test_util.h"

namespace {

uint32_t hasher_int(const int &key) { return static_cast<uint32_t>(key); }
uint32_t hasher_murmur(const int &key) {
  return MurmurHash2(&key, sizeof(key), 0x07387a4f);
}

typedef lru::LruCache<int, std::string> Cache;

int64_t CounterValue(const perf::Statistics &statistics, const char *name) {
  return lru_test::CounterValue(statistics, "lru_filter", name);
}

}  // anonymous namespace

// Deleting during a pass continues with the successor of the deleted entry,
// also at both ends of the list; freed slots and cells are reused.
TEST(T_LruFilter, DeleteDuringPass) {
  perf::Statistics statistics;
  Cache cache(128, -1, hasher_int,
              perf::StatisticsTemplate("lru_filter", &statistics));
  for (int k = 1; k <= 128; ++k) cache.Insert(k, StringifyInt(k));
  EXPECT_TRUE(cache.IsFull());

  cache.FilterBegin();
  unsigned visited = 0;
  while (cache.FilterNext()) {
    int key;
    std::string value;
    cache.FilterGet(&key, &value);
    ++visited;
    // Deletes 1, 4 and so on up to 127, which is 43 keys, and also 128, so both the oldest and the
    // newest entry go. The pass must still visit all 128 entries, and 128 minus 44 leaves 84.
    if ((key % 3 == 1) || (key == 128)) cache.FilterDelete();
  }
  cache.FilterEnd();
  EXPECT_EQ(128U, visited);
  EXPECT_EQ(44, CounterValue(statistics, "n_forget"));

  std::vector<int> order = lru_test::FilterPassKeys(&cache);
  ASSERT_EQ(84U, order.size());
  for (unsigned i = 0; i < order.size(); ++i) {
    EXPECT_NE(1, order[i] % 3);
    if (i > 0) {
      EXPECT_LT(order[i - 1], order[i]);
    }
  }
  EXPECT_EQ(2, order.front());
  EXPECT_EQ(126, order.back());

  // The cache fills up again to its full capacity without evicting
  for (int k = 1000; !cache.IsFull(); ++k) EXPECT_TRUE(cache.Insert(k, "x"));
  // The loop needs 44 inserts, one for each deleted entry, and none of them may push out an older
  // key.
  EXPECT_EQ(0, CounterValue(statistics, "n_replace"));
  std::string v;
  EXPECT_TRUE(cache.Lookup(2, &v));
  EXPECT_FALSE(cache.Lookup(4, &v));
}

TEST(T_LruFilter, RecencyAndCounters) {
  perf::Statistics statistics;
  Cache cache(128, -1, hasher_int,
              perf::StatisticsTemplate("lru_filter", &statistics));
  EXPECT_EQ(128, CounterValue(statistics, "sz_size"));
  const int64_t allocated = CounterValue(statistics, "sz_allocated");
  EXPECT_LT(128 * static_cast<int64_t>(sizeof(int) + sizeof(std::string)),
            allocated);
  EXPECT_EQ("Number of allocated bytes ",
            statistics.LookupDesc("lru_filter.sz_allocated"));

  for (int k = 1; k <= 5; ++k) cache.Insert(k, StringifyInt(k));
  std::string v;
  cache.Lookup(2, &v);          // 2 becomes the most recent
  cache.Lookup(3, &v, false);   // 3 keeps its place
  cache.Insert(1, "1");         // re-insert refreshes
  cache.UpdateValue(4, "4");    // no refresh
  cache.Update(5);
  cache.Lookup(77, &v);
  // Order step by step, oldest first: 1 2 3 4 5, after Lookup(2) 1 3 4 5 2, after Insert(1) 3 4 5
  // 2 1, after Update(5) 3 4 2 1 5.
  const int expected[] = {3, 4, 2, 1, 5};
  EXPECT_EQ(std::vector<int>(expected, expected + 5), lru_test::FilterPassKeys(&cache));

  EXPECT_EQ(5, CounterValue(statistics, "n_insert"));
  // Inserting the known key 1 counts as an update, not as an insert; Update(5) is the other one.
  EXPECT_EQ(2, CounterValue(statistics, "n_update"));
  EXPECT_EQ(1, CounterValue(statistics, "n_update_value"));
  EXPECT_EQ(2, CounterValue(statistics, "n_hit"));
  EXPECT_EQ(1, CounterValue(statistics, "n_miss"));
  EXPECT_EQ(0, CounterValue(statistics, "n_insert_negative"));

  // Paused operations count nothing
  cache.Pause();
  cache.Lookup(2, &v);
  cache.Insert(9, "9");
  cache.Forget(1);
  EXPECT_EQ(2, CounterValue(statistics, "n_hit"));
  EXPECT_EQ(5, CounterValue(statistics, "n_insert"));
  EXPECT_EQ(0, CounterValue(statistics, "n_forget"));
  // Unlike the calls above, Drop takes effect and is counted during a pause. It empties the cache
  // but keeps the memory allocated.
  cache.Drop();
  EXPECT_EQ(1, CounterValue(statistics, "n_drop"));
  EXPECT_EQ(allocated, CounterValue(statistics, "sz_allocated"));
  cache.Resume();
  EXPECT_TRUE(lru_test::FilterPassKeys(&cache).empty());
  EXPECT_TRUE(cache.Insert(1, "1"));
}

// Threads hammering one cache must keep its structures consistent.
TEST(T_LruFilter, Concurrent) {
  perf::Statistics statistics;
  Cache cache(256, -1, hasher_murmur,
              perf::StatisticsTemplate("lru_filter", &statistics));
  struct Worker {
    static void *Run(void *data) {
      Cache *c = static_cast<Cache *>(data);
      std::string v;
      for (int i = 0; i < 20000; ++i) {
        // 7919 shares no factor with 1000, so 1000 consecutive values of i visit each key from 0
        // to 999 once. With only 256 places this forces evictions. The largest product, 19999
        // times 7919, still fits into a 32-bit int.
        const int k = (i * 7919) % 1000;
        if (!c->Lookup(k, &v)) {
          c->Insert(k, StringifyInt(k));
        } else if (v != StringifyInt(k)) {
          // The value follows from the key, so a hit with another text means a damaged cache. The
          // non-NULL return value reports it to the main thread.
          return data;
        }
        if (i % 17 == 0) c->Forget((k + 1) % 1000);
      }
      return NULL;
    }
  };
  pthread_t threads[4];
  for (unsigned i = 0; i < 4; ++i)
    ASSERT_EQ(0, pthread_create(&threads[i], NULL, Worker::Run, &cache));
  for (unsigned i = 0; i < 4; ++i) {
    void *result;
    // The cache is a local variable, so the threads have to end before the test returns.
    pthread_join(threads[i], &result);
    EXPECT_EQ(NULL, result);
  }
  EXPECT_LE(lru_test::FilterPassKeys(&cache).size(), 256U);
}
