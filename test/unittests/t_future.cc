/*
 * Checks that a Future hands one value to several blocked threads and accepts a value a single
 * time. The reader threads raise a flag after Get returns, so the main thread can tell whether one
 * of them came back before Set.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <string>

#include "kelvo/util/atomic.h"
#include "kelvo/util/concurrency.h"

namespace {

struct Getter {
  Future<std::string> *future;
  std::string result;
  atomic_int32 done;
};

void *GetValue(void *data) {
  Getter *getter = static_cast<Getter *>(data);
  getter->result = getter->future->Get();
  atomic_write32(&getter->done, 1);
  return NULL;
}

}  // anonymous namespace

// Get blocks every waiter until another thread sets the value.
TEST(T_Future, GetWaitsForSet) {
  Future<std::string> future;
  const unsigned kWaiters = 3;
  Getter getters[kWaiters];
  pthread_t threads[kWaiters];
  for (unsigned i = 0; i < kWaiters; ++i) {
    getters[i].future = &future;
    atomic_init32(&getters[i].done);
    ASSERT_EQ(0, pthread_create(&threads[i], NULL, GetValue, &getters[i]));
  }
  // Gives the threads 100 ms to reach Get; a flag raised by then means that Get returned without a
  // value.
  usleep(100000);
  for (unsigned i = 0; i < kWaiters; ++i)
    EXPECT_EQ(0, atomic_read32(&getters[i].done));

  future.Set("content hash");
  for (unsigned i = 0; i < kWaiters; ++i) {
    pthread_join(threads[i], NULL);
    EXPECT_EQ("content hash", getters[i].result);
  }
  // Once set, waiting returns at once.
  future.Wait();
  const Future<std::string> &const_future = future;
  EXPECT_EQ("content hash", const_future.Get());
}

TEST(T_Future, SetTwice) {
  Future<int> future;
  future.Set(1);
  // The death test runs Set in a child process, so the future here still holds 1.
  EXPECT_DEATH(future.Set(2), "!object_was_set_");
  EXPECT_EQ(1, future.Get());
}
