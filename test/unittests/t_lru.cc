/*
 * Tests lru::LruCache with int keys and string values, mostly with the words for one to nine and,
 * where eviction matters, filled to its capacity of 1024. A test builds its own cache and
 * statistics; the statistics object is declared first, so it is destroyed after the cache that
 * counts into it. Small helpers check the fill state between steps, telling empty, partly filled
 * and full apart.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "kelvo/lru.h"
#include "kelvo/statistics.h"
#include "kelvo/util/string.h"

namespace {

uint32_t hasher_int(const int &key) { return static_cast<uint32_t>(key); }

const unsigned cache_size = 1024;
const char *name = "lru_cache";

typedef lru::LruCache<int, std::string> Cache;

// The index is the key, and slot 0 only fills the gap because the keys start at 1.
const char *kGerman[] = {"", "eins", "zwei", "drei", "vier", "f\xc3\xbcnf",
                         "sechs", "sieben", "acht", "neun"};
const char *kEnglish[] = {"", "one", "two", "three", "four", "five",
                          "six", "seven", "eight", "nine"};
// Visits each key from 1 to 9 at least once, out of order and with repeats.
const int kLookupSequence[] = {5, 4, 7, 3, 5, 9, 6, 8, 1, 4, 2, 5, 9, 6, 4,
                               5, 9, 6};

void ExpectEmpty(const Cache &cache) {
  EXPECT_TRUE(cache.IsEmpty());
  EXPECT_FALSE(cache.IsFull());
}
void ExpectFilled(const Cache &cache) {
  EXPECT_FALSE(cache.IsEmpty());
  EXPECT_FALSE(cache.IsFull());
}
void ExpectFull(const Cache &cache) {
  EXPECT_FALSE(cache.IsEmpty());
  EXPECT_TRUE(cache.IsFull());
}

void InsertGerman(Cache *cache) {
  for (int k = 1; k <= 9; ++k) cache->Insert(k, kGerman[k]);
}

}  // anonymous namespace

TEST(T_LruCache, Initialize) {
  perf::Statistics statistics;
  Cache cache(cache_size, -1, hasher_int,
              perf::StatisticsTemplate(name, &statistics));
  ExpectEmpty(cache);
}

TEST(T_LruCache, Insert) {
  perf::Statistics statistics;
  Cache cache(cache_size, -1, hasher_int,
              perf::StatisticsTemplate(name, &statistics));
  ExpectEmpty(cache);
  InsertGerman(&cache);
  ExpectFilled(cache);
}

TEST(T_LruCache, UpdateValue) {
  perf::Statistics statistics;
  Cache cache(cache_size, -1, hasher_int,
              perf::StatisticsTemplate(name, &statistics));
  EXPECT_TRUE(cache.Insert(1, "one"));
  EXPECT_TRUE(cache.Insert(2, "two"));
  EXPECT_FALSE(cache.IsFull());
  // Continues after keys 1 and 2 and stops with k at 1025, so keys 1 to 1024 are stored.
  int k = 3;
  while (!cache.IsFull()) cache.Insert(k++, "");
  EXPECT_EQ(1025, k);
  perf::Counter *n_replace = statistics.Lookup(std::string(name) +
                                               ".n_replace");
  ASSERT_TRUE(n_replace != NULL);
  EXPECT_EQ(0, n_replace->Get());

  EXPECT_FALSE(cache.UpdateValue(1025, "BIGNUMBER"));
  EXPECT_TRUE(cache.UpdateValue(1, "ONE"));
  std::string value;
  EXPECT_TRUE(cache.Lookup(1, &value));
  EXPECT_EQ("ONE", value);
  // UpdateValue changes the value without refreshing the entry. Key 1 was refreshed by the Lookup
  // above, so key 2 is now the oldest and the insert of 1025 evicts it, although its value was
  // just changed.
  EXPECT_TRUE(cache.UpdateValue(2, "TWO"));
  cache.Insert(1025, "");
  EXPECT_EQ(1, n_replace->Get());
  EXPECT_FALSE(cache.Lookup(2, &value));
}

TEST(T_LruCache, UpdateOnly) {
  perf::Statistics statistics;
  Cache cache(cache_size, -1, hasher_int,
              perf::StatisticsTemplate(name, &statistics));
  EXPECT_TRUE(cache.Insert(1, "one"));
  EXPECT_TRUE(cache.Insert(2, "two"));
  int key;
  std::string value;

  // A filter pass starts at the oldest entry, so the first FilterNext shows which key would be
  // evicted next.
  cache.FilterBegin();
  EXPECT_TRUE(cache.FilterNext());
  cache.FilterGet(&key, &value);
  EXPECT_EQ(1, key);
  cache.FilterEnd();

  // Moves key 1 to the newest end, which leaves 2 as the oldest.
  cache.Update(1);

  cache.FilterBegin();
  EXPECT_TRUE(cache.FilterNext());
  cache.FilterGet(&key, &value);
  EXPECT_EQ(2, key);
  cache.FilterEnd();

  // Update insists on a stored key and a running cache. Key 1 is stored, so the second death comes
  // from Pause alone.
  EXPECT_DEATH(cache.Update(3), ".*");
  cache.Pause();
  EXPECT_DEATH(cache.Update(1), ".*");
}

TEST(T_LruCache, Drop) {
  perf::Statistics statistics;
  Cache cache(cache_size, -1, hasher_int,
              perf::StatisticsTemplate(name, &statistics));
  ExpectEmpty(cache);
  InsertGerman(&cache);
  ExpectFilled(cache);
  cache.Drop();
  ExpectEmpty(cache);
  std::string v = "notfound";
  for (unsigned i = 0; i < sizeof(kLookupSequence) / sizeof(int); ++i) {
    const int k = kLookupSequence[i];
    EXPECT_FALSE(cache.Lookup(k, &v));
    EXPECT_NE(kGerman[k], v);
  }
  ExpectEmpty(cache);
}

TEST(T_LruCache, Lookup) {
  perf::Statistics statistics;
  Cache cache(cache_size, -1, hasher_int,
              perf::StatisticsTemplate(name, &statistics));
  ExpectEmpty(cache);
  InsertGerman(&cache);
  ExpectFilled(cache);
  std::string v;
  for (unsigned i = 0; i < sizeof(kLookupSequence) / sizeof(int); ++i) {
    const int k = kLookupSequence[i];
    EXPECT_TRUE(cache.Lookup(k, &v));
    EXPECT_EQ(kGerman[k], v);
  }
  ExpectFilled(cache);

  const std::string neg = "notfound";
  // The last hit left a word in v; the marker makes visible that a miss leaves the output
  // untouched.
  v = neg;
  const int absent[] = {0, -1, 11, 123, 14232, 10, 23, 41, 0, 16, 93};
  for (unsigned i = 0; i < sizeof(absent) / sizeof(int); ++i) {
    EXPECT_FALSE(cache.Lookup(absent[i], &v)) << absent[i];
    EXPECT_EQ(neg, v);
  }
  ExpectFilled(cache);
}

TEST(T_LruCache, Update) {
  perf::Statistics statistics;
  Cache cache(cache_size, -1, hasher_int,
              perf::StatisticsTemplate(name, &statistics));
  ExpectEmpty(cache);
  for (int k = 1; k <= 9; ++k) EXPECT_TRUE(cache.Insert(k, kGerman[k]));
  ExpectFilled(cache);
  std::string v;
  for (int k = 1; k <= 9; ++k) {
    EXPECT_TRUE(cache.Lookup(k, &v));
    EXPECT_EQ(kGerman[k], v);
  }
  ExpectFilled(cache);
  // Insert returns true only for a new key. For a known key it returns false but still replaces
  // the value, so false does not mean that nothing was stored.
  for (int k = 1; k <= 9; ++k) EXPECT_FALSE(cache.Insert(k, kEnglish[k]));
  ExpectFilled(cache);
  for (int k = 1; k <= 9; ++k) {
    EXPECT_TRUE(cache.Lookup(k, &v));
    EXPECT_EQ(kEnglish[k], v);
  }
  ExpectFilled(cache);
}

TEST(T_LruCache, Forget) {
  perf::Statistics statistics;
  Cache cache(cache_size, -1, hasher_int,
              perf::StatisticsTemplate(name, &statistics));
  ExpectEmpty(cache);
  InsertGerman(&cache);
  ExpectFilled(cache);

  const std::string neg = "notfound";
  std::string v = neg;
  EXPECT_TRUE(cache.Forget(3));
  EXPECT_TRUE(cache.Forget(8));
  EXPECT_TRUE(cache.Forget(1));
  ExpectFilled(cache);
  // The last three were removed just above; forgetting a key a second time reports false.
  const int absent[] = {-1, 0, 10, 2000, 8, 3, 1};
  for (unsigned i = 0; i < sizeof(absent) / sizeof(int); ++i)
    EXPECT_FALSE(cache.Forget(absent[i])) << absent[i];
  ExpectFilled(cache);
  const int forgotten[] = {8, 3, 1};
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_FALSE(cache.Lookup(forgotten[i], &v));
    EXPECT_EQ(neg, v);
  }
  const int kept[] = {2, 4, 5, 6, 7, 9};
  for (unsigned i = 0; i < 6; ++i) {
    EXPECT_TRUE(cache.Lookup(kept[i], &v));
    EXPECT_EQ(kGerman[kept[i]], v);
  }
  ExpectFilled(cache);
  for (unsigned i = 0; i < 6; ++i) EXPECT_TRUE(cache.Forget(kept[i]));
  ExpectEmpty(cache);
}

TEST(T_LruCache, FillCompletely) {
  perf::Statistics statistics;
  Cache cache(cache_size, -1, hasher_int,
              perf::StatisticsTemplate(name, &statistics));
  ExpectEmpty(cache);
  for (unsigned k = 1; k <= cache_size; ++k) {
    EXPECT_FALSE(cache.IsFull());
    cache.Insert(k, StringifyInt(k));
  }
  ExpectFull(cache);
  std::string v;
  for (unsigned k = 1; k <= cache_size; ++k) {
    EXPECT_TRUE(cache.IsFull());
    EXPECT_TRUE(cache.Lookup(k, &v));
    EXPECT_EQ(StringifyInt(k), v);
  }
  ExpectFull(cache);
}

TEST(T_LruCache, LeastRecentlyUsedReplacementSlow) {
  perf::Statistics statistics;
  Cache cache(cache_size, -1, hasher_int,
              perf::StatisticsTemplate(name, &statistics));
  ExpectEmpty(cache);
  for (unsigned k = 1; k <= cache_size; ++k) {
    EXPECT_FALSE(cache.IsFull());
    cache.Insert(k, StringifyInt(k));
  }
  ExpectFull(cache);

  std::string v;
  const int refreshed[] = {2, 4, 5, 6, 7};
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_TRUE(cache.Lookup(refreshed[i], &v));
    EXPECT_EQ(StringifyInt(refreshed[i]), v);
  }
  // With false as its last argument a lookup does not refresh, so 9 keeps its old place and is
  // evicted below.
  EXPECT_TRUE(cache.Lookup(9, &v, false));
  EXPECT_EQ("9", v);
  ExpectFull(cache);

  // Inserts keys 1025 to 2042, which makes 1018 new entries and as many evictions. Of the first
  // 1024 keys, 1019 were not refreshed, so all of those go except 1024, the newest. That one, the
  // 5 refreshed keys and the 1018 new ones add up to 1024. Had the lookup of 9 refreshed it, 9
  // would have stayed and 1024 would have gone.
  for (unsigned k = cache_size + 1; k <= 2 * cache_size - 6; ++k)
    cache.Insert(k, StringifyInt(k));
  ExpectFull(cache);
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_TRUE(cache.Lookup(refreshed[i], &v));
    EXPECT_EQ(StringifyInt(refreshed[i]), v);
  }
  EXPECT_FALSE(cache.Lookup(9, &v));

  const std::string neg = "notfound";
  v = neg;
  const int evicted[] = {8, 3, 1};
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_FALSE(cache.Lookup(evicted[i], &v));
    EXPECT_EQ(neg, v);
  }
  ExpectFull(cache);
  for (unsigned k = cache_size + 1; k <= 2 * cache_size - 6; ++k) {
    EXPECT_TRUE(cache.IsFull());
    EXPECT_TRUE(cache.Lookup(k, &v));
    EXPECT_EQ(StringifyInt(k), v);
  }
  ExpectFull(cache);
}

TEST(T_LruCache, PauseAndResume) {
  perf::Statistics statistics;
  Cache cache(cache_size, -1, hasher_int,
              perf::StatisticsTemplate(name, &statistics));
  ExpectEmpty(cache);
  for (int k = 1; k <= 5; ++k) EXPECT_TRUE(cache.Insert(k, kGerman[k]));
  cache.Pause();
  // Inserts during a pause are dropped, not queued, so 6 and 7 stay absent after Resume. Here
  // false means that nothing was stored, unlike for a known key in a running cache.
  EXPECT_FALSE(cache.Insert(6, "sechs"));
  EXPECT_FALSE(cache.Insert(7, "sieben"));
  cache.Resume();
  EXPECT_TRUE(cache.Insert(8, "acht"));
  EXPECT_TRUE(cache.Insert(9, "neun"));
  ExpectFilled(cache);

  const int sequence[] = {5, 4, 7, 3, 5, 9, 6, 8, 1, 4, 2};
  std::string v;
  for (unsigned i = 0; i < sizeof(sequence) / sizeof(int); ++i) {
    const int k = sequence[i];
    const bool stored = (k != 6) && (k != 7);
    EXPECT_EQ(stored, cache.Lookup(k, &v)) << k;
    if (stored) {
      EXPECT_EQ(kGerman[k], v);
    } else {
      // On a miss v still holds the word of the previous hit: 7 comes after 4, so v is "vier" and
      // not "sieben".
      EXPECT_NE(kGerman[k], v);
    }
  }
  ExpectFilled(cache);

  const std::string neg = "notfound";
  cache.Pause();
  v = neg;
  for (unsigned i = 0; i < sizeof(sequence) / sizeof(int); ++i) {
    // While the cache is paused even stored keys miss, and v keeps the marker.
    EXPECT_FALSE(cache.Lookup(sequence[i], &v));
    EXPECT_NE(kGerman[sequence[i]], v);
  }
  cache.Resume();
  ExpectFilled(cache);

  EXPECT_TRUE(cache.Forget(1));
  EXPECT_TRUE(cache.Forget(8));
  ExpectFilled(cache);
  cache.Pause();
  // Refused because of the pause: 9 and 2 are stored and must still be found after Resume.
  EXPECT_FALSE(cache.Forget(9));
  EXPECT_FALSE(cache.Forget(2));
  cache.Resume();

  for (int k = 1; k <= 9; ++k) {
    const bool stored = (k >= 2 && k <= 5) || (k == 9);
    EXPECT_EQ(stored, cache.Lookup(k, &v)) << k;
    if (stored) {
      EXPECT_EQ(kGerman[k], v);
    } else {
      EXPECT_NE(kGerman[k], v);
    }
  }
  ExpectFilled(cache);

  cache.Pause();
  ExpectFilled(cache);
  v = neg;
  for (int k = 1; k <= 9; ++k) {
    EXPECT_FALSE(cache.Lookup(k, &v));
    EXPECT_NE(kGerman[k], v);
  }
  ExpectFilled(cache);
  // Pausing twice in a row is allowed, and Drop works on a paused cache, unlike Insert and Forget.
  cache.Pause();
  cache.Drop();
  ExpectEmpty(cache);
}
