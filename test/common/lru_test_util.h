#ifndef TEST_COMMON_LRU_TEST_UTIL_H_
#define TEST_COMMON_LRU_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "kelvo/lru.h"
#include "kelvo/statistics.h"
#include "kelvo/util/string.h"

// What the LRU cache tests read back from a cache of ints whose values are
// their keys as text.
namespace lru_test {

typedef lru::LruCache<int, std::string> IntCache;

// The counter "<prefix>.<name>"; -1 (and a failure) when it is missing.
inline int64_t CounterValue(const perf::Statistics &statistics,
                            const std::string &prefix, const char *name) {
  perf::Counter *counter = statistics.Lookup(prefix + "." + name);
  EXPECT_TRUE(counter != NULL) << name;
  return counter ? counter->Get() : -1;
}

// The keys in the order a filter pass visits them; every value must be its
// key as text.
inline std::vector<int> FilterPassKeys(IntCache *cache) {
  std::vector<int> result;
  cache->FilterBegin();
  while (cache->FilterNext()) {
    int key;
    std::string value;
    cache->FilterGet(&key, &value);
    EXPECT_EQ(StringifyInt(key), value);
    result.push_back(key);
  }
  cache->FilterEnd();
  return result;
}

}  // namespace lru_test

#endif  // TEST_COMMON_LRU_TEST_UTIL_H_
