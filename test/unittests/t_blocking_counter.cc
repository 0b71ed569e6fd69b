/*
 * Tests a bounded counter whose Increment must wait at the maximum and whose WaitForZero must wait
 * until the value is zero. The fixture gives each test a fresh counter at 0 with a maximum of 100.
 * In the threaded tests a worker makes the call that may wait, the test thread changes the counter
 * to let it through, and the worker's progress marker is read after the join.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include "kelvo/util/atomic.h"
#include "kelvo/util/concurrency.h"

class T_BlockingCounter : public ::testing::Test {
 protected:
  struct thread_state {
    thread_state() : counter(NULL) { atomic_init32(&state); }
    SynchronizingCounter<long> *counter;
    atomic_int32 state;
  };

  T_BlockingCounter() : max_value_(100), int_counter_(max_value_) {
    EXPECT_TRUE(int_counter_.HasMaximalValue());
    EXPECT_EQ(0, int_counter_.Get());
    EXPECT_EQ(max_value_, int_counter_.maximal_value());
  }

  // The marker is 1 before Increment and 2 after it, so a 2 read after the join proves that
  // Increment returned.
  static void *concurrent_incrementer(void *data) {
    SynchronizingCounter<long> *counter =
        static_cast<SynchronizingCounter<long> *>(data);
    atomic_write32(&concurrent_state_, 1);
    counter->Increment();
    atomic_write32(&concurrent_state_, 2);
    return NULL;
  }

  // The increment after the wait leaves a trace in the counter: BecomeZero starts at 1, goes down
  // to 0 and must end at 1 again.
  static void *concurrent_zero_waiter(void *data) {
    SynchronizingCounter<long> *counter =
        static_cast<SynchronizingCounter<long> *>(data);
    counter->WaitForZero();
    counter->Increment();
    atomic_write32(&concurrent_state_, 1);
    return NULL;
  }

  static void *concurrent_orchestrate_thread(void *data) {
    thread_state *state = static_cast<thread_state *>(data);
    atomic_write32(&state->state, 1);
    state->counter->Increment();
    atomic_write32(&state->state, 2);
    return NULL;
  }

  // Must stay declared before int_counter_: members are initialised in declaration order, and the
  // counter takes its maximum from this one.
  const int max_value_;
  SynchronizingCounter<long> int_counter_;
  // Static, and so shared between tests: a test that uses it sets it to 0 before its thread
  // starts.
  static atomic_int32 concurrent_state_;
};

atomic_int32 T_BlockingCounter::concurrent_state_ = 0;

TEST_F(T_BlockingCounter, Initialize) {
  EXPECT_EQ(0, int_counter_.Get());
  EXPECT_EQ(100, int_counter_.maximal_value());
}

TEST_F(T_BlockingCounter, Increment) {
  const long postcrement = int_counter_++;
  EXPECT_EQ(1, int_counter_.Get());
  EXPECT_EQ(0, postcrement);
  const long precrement = ++int_counter_;
  EXPECT_EQ(2, int_counter_.Get());
  EXPECT_EQ(2, precrement);
  int_counter_.Increment();
  EXPECT_EQ(3, int_counter_.Get());
}

TEST_F(T_BlockingCounter, Assignment) {
  const long val = max_value_ / 2;
  int_counter_ = val;
  EXPECT_EQ(val, int_counter_.Get());
  // A bounded counter refuses values above its maximum.
  EXPECT_DEATH(int_counter_ = max_value_ + 1, "new_value <= maximal_value_");
}

TEST_F(T_BlockingCounter, Decrement) {
  // ... and below zero.
  EXPECT_DEATH(int_counter_.Decrement(), "new_value >= T\\(0\\)");
  // The death test ran in a child process, so this counter is still 0 here.
  const long val = max_value_ / 2;
  int_counter_ = val;
  const long postcrement = int_counter_--;
  EXPECT_EQ(val - 1, int_counter_.Get());
  EXPECT_EQ(val, postcrement);
  const long precrement = --int_counter_;
  EXPECT_EQ(val - 2, int_counter_.Get());
  EXPECT_EQ(val - 2, precrement);
  int_counter_.Decrement();
  EXPECT_EQ(val - 3, int_counter_.Get());
}

TEST_F(T_BlockingCounter, IncrementAndWait) {
  int_counter_ = max_value_;
  atomic_write32(&concurrent_state_, 0);
  EXPECT_EQ(0, atomic_read32(&concurrent_state_));

  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, NULL, concurrent_incrementer,
                              &int_counter_));
  // Makes room, 100 to 99, and the worker takes it back to 100. The outcome is the same if this
  // runs before the worker's Increment.
  int_counter_.Decrement();
  pthread_join(thread, NULL);
  EXPECT_EQ(2, atomic_read32(&concurrent_state_));
  EXPECT_EQ(max_value_, int_counter_.Get());
}

TEST_F(T_BlockingCounter, BecomeZero) {
  atomic_write32(&concurrent_state_, 0);
  EXPECT_EQ(0, atomic_read32(&concurrent_state_));
  int_counter_ = 1;

  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, NULL, concurrent_zero_waiter,
                              &int_counter_));
  int_counter_.Decrement();
  pthread_join(thread, NULL);
  EXPECT_EQ(1, atomic_read32(&concurrent_state_));
  EXPECT_EQ(1, int_counter_.Get());
}

TEST_F(T_BlockingCounter, OrchestrateMultipleWaitingThreads) {
  int_counter_ = max_value_;
  EXPECT_EQ(max_value_, int_counter_.Get());

  const unsigned kThreads = 10;
  thread_state states[kThreads];
  pthread_t threads[kThreads];
  for (unsigned i = 0; i < kThreads; ++i) {
    states[i].counter = &int_counter_;
    ASSERT_EQ(0, pthread_create(&threads[i], NULL,
                                concurrent_orchestrate_thread, &states[i]));
  }
  // Ten decrements match ten increments, so the counter returns to 100 in whatever order the
  // threads get through.
  for (unsigned i = 0; i < kThreads; ++i) int_counter_.Decrement();
  for (unsigned i = 0; i < kThreads; ++i) {
    pthread_join(threads[i], NULL);
    EXPECT_EQ(2, atomic_read32(&states[i].state));
  }
  EXPECT_EQ(max_value_, int_counter_.Get());
}
