/*
 * Tests the 32-bit and 64-bit atomic integers, first from one thread, then with many threads on
 * one shared integer. Each test starts from the two zeroed members of the fixture. The concurrent
 * tests pass a static worker function and the address of one member to RunThreads, which joins the
 * threads before it returns, so that the final value can be compared with a number known in
 * advance.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include "kelvo/util/atomic.h"

class T_Atomic : public ::testing::Test {
 protected:
  static const int concurrent_writer_cycles = 1000000;
  // 800000 increments minus 200000 decrements per writer thread.
  static const int concurrent_writer_result = 600000;

  void SetUp() {
    atomic_init32(&atomic32_);
    atomic_init64(&atomic64_);
    ASSERT_EQ(0, atomic32_);
    ASSERT_EQ(0, atomic64_);
  }

  // Every fifth step, beginning with i = 0, decrements, so both operations contend for the
  // integer. The sum does not depend on how the threads interleave, provided that no update gets
  // lost.
  static void *concurrent_writer32(void *data) {
    atomic_int32 *a = static_cast<atomic_int32 *>(data);
    for (int i = 0; i < concurrent_writer_cycles; ++i) {
      if (i % 5 == 0)
        atomic_dec32(a);
      else
        atomic_inc32(a);
    }
    return data;
  }
  static void *concurrent_writer64(void *data) {
    atomic_int64 *a = static_cast<atomic_int64 *>(data);
    for (int i = 0; i < concurrent_writer_cycles; ++i) {
      if (i % 5 == 0)
        atomic_dec64(a);
      else
        atomic_inc64(a);
    }
    return data;
  }
  // The last value a thread stores is 999999, whatever the other threads write in between.
  static void *concurrent_assigner32(void *data) {
    atomic_int32 *a = static_cast<atomic_int32 *>(data);
    for (int i = 0; i < concurrent_writer_cycles; ++i) atomic_write32(a, i);
    return data;
  }
  static void *concurrent_assigner64(void *data) {
    atomic_int64 *a = static_cast<atomic_int64 *>(data);
    for (int i = 0; i < concurrent_writer_cycles; ++i) atomic_write64(a, i);
    return data;
  }

  // Starts n threads on the integer and joins them in order.
  void RunThreads(unsigned n, void *(*fn)(void *), void *integer) {
    std::vector<pthread_t> threads(n);
    unsigned started = 0;
    for (; started < n; ++started) {
      if (pthread_create(&threads[started], NULL, fn, integer) != 0) break;
    }
    // Join the threads that did start before reporting a failure, since they still write to a
    // member of the fixture.
    for (unsigned i = 0; i < started; ++i) pthread_join(threads[i], NULL);
    // A fatal assertion leaves only this helper, so the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(n, started) << "failed to start all threads";
  }

  atomic_int32 atomic32_;
  atomic_int64 atomic64_;
};

TEST_F(T_Atomic, InitialReadAtomicInts) {
  EXPECT_EQ(0, atomic_read32(&atomic32_));
  EXPECT_EQ(0, atomic_read64(&atomic64_));
}

TEST_F(T_Atomic, IncrementAtomicInts) {
  for (int i = 1; i < 100; ++i) {
    atomic_inc32(&atomic32_);
    atomic_inc64(&atomic64_);
    EXPECT_EQ(i, atomic_read32(&atomic32_));
    EXPECT_EQ(i, atomic_read64(&atomic64_));
  }
}

TEST_F(T_Atomic, AddToAtomicInts) {
  const int32_t off1 = 1337;
  const int64_t off2 = 42;
  // The return value is the one from before the addition, here 0.
  EXPECT_EQ(0, atomic_xadd32(&atomic32_, off1));
  EXPECT_EQ(0, atomic_xadd64(&atomic64_, off2));
  EXPECT_EQ(off1, atomic_read32(&atomic32_));
  EXPECT_EQ(off2, atomic_read64(&atomic64_));
}

TEST_F(T_Atomic, SubtractFromAtomicInts) {
  const int32_t off1 = 1337;
  const int64_t off2 = 42;
  atomic_xadd32(&atomic32_, off1);
  atomic_xadd64(&atomic64_, off2);
  // The earlier value comes back also for a negative offset.
  EXPECT_EQ(off1, atomic_xadd32(&atomic32_, -off2));
  EXPECT_EQ(off2, atomic_xadd64(&atomic64_, -off1));
  // 1337 - 42 = 1295 and 42 - 1337 = -1295, so the 64-bit integer ends below zero.
  EXPECT_EQ(off1 - off2, atomic_read32(&atomic32_));
  EXPECT_EQ(off2 - off1, atomic_read64(&atomic64_));
}

TEST_F(T_Atomic, DecrementAtomicInts) {
  // Start one above the loop counter: the first decrement gives 100.
  atomic_xadd32(&atomic32_, 101);
  atomic_xadd64(&atomic64_, 101);
  for (int i = 100; i > 0; --i) {
    atomic_dec32(&atomic32_);
    atomic_dec64(&atomic64_);
    EXPECT_EQ(i, atomic_read32(&atomic32_));
    EXPECT_EQ(i, atomic_read64(&atomic64_));
  }
}

TEST_F(T_Atomic, CompareAndSetAtomicInts) {
  const int32_t off1 = 31415;
  const int32_t off2 = 2;
  const int32_t off3 = 217;
  atomic_xadd32(&atomic32_, off1);
  EXPECT_TRUE(atomic_cas32(&atomic32_, off1, off2));
  EXPECT_EQ(off2, atomic_read32(&atomic32_));
  EXPECT_TRUE(atomic_cas32(&atomic32_, off2, off3));
  EXPECT_EQ(off3, atomic_read32(&atomic32_));
  // The integer holds 217 and not the expected 2, so nothing must be stored.
  EXPECT_FALSE(atomic_cas32(&atomic32_, off2, off1));
  EXPECT_EQ(off3, atomic_read32(&atomic32_));

  // 2^40 has its only set bit in the upper half; a swap limited to 32 bits would read back as 0.
  const int64_t big = int64_t(1) << 40;
  EXPECT_FALSE(atomic_cas64(&atomic64_, 1, big));
  EXPECT_EQ(0, atomic_read64(&atomic64_));
  EXPECT_TRUE(atomic_cas64(&atomic64_, 0, big));
  EXPECT_EQ(big, atomic_read64(&atomic64_));
}

TEST_F(T_Atomic, TransactionalAssignment) {
  const int32_t values32[] = {1337, 42, 128};
  for (unsigned i = 0; i < 3; ++i) {
    atomic_write32(&atomic32_, values32[i]);
    EXPECT_EQ(values32[i], atomic_read32(&atomic32_));
  }
  // The last one must keep all 64 bits: 2^32 - 1, not -1.
  const int64_t values64[] = {1247623, 53847432, 4294967295LL};
  for (unsigned i = 0; i < 3; ++i) {
    atomic_write64(&atomic64_, values64[i]);
    EXPECT_EQ(values64[i], atomic_read64(&atomic64_));
  }
}

TEST_F(T_Atomic, ConcurrentTransactionalAssignmentsSlow) {
  ASSERT_NO_FATAL_FAILURE(RunThreads(20, concurrent_assigner32, &atomic32_));
  // Whichever thread writes last, its own final store is 999999.
  EXPECT_EQ(concurrent_writer_cycles - 1, atomic_read32(&atomic32_));
  ASSERT_NO_FATAL_FAILURE(RunThreads(20, concurrent_assigner64, &atomic64_));
  EXPECT_EQ(concurrent_writer_cycles - 1, atomic_read64(&atomic64_));
}

TEST_F(T_Atomic, ConcurrentWriteOfAtomicIntsSlow) {
  ASSERT_NO_FATAL_FAILURE(RunThreads(100, concurrent_writer32, &atomic32_));
  // 600000 * 100 = 60000000, which still fits into 32 bits.
  EXPECT_EQ(concurrent_writer_result * 100, atomic_read32(&atomic32_));
  ASSERT_NO_FATAL_FAILURE(RunThreads(100, concurrent_writer64, &atomic64_));
  EXPECT_EQ(concurrent_writer_result * 100, atomic_read64(&atomic64_));
}
