/*
 * Checks a counter that threads can change together and on which they can wait for zero, first
 * through its return values in one thread, then with real threads. The fixture starts the threads,
 * gives each a progress mark and joins them, while the main thread drives the counter and compares
 * the marks with the phase it expects. In the stepping tests a zero releases the threads, which
 * push the counter away again and wait for the next zero. JoinThreads has to come before Clear,
 * because running threads use the arrays that Clear deletes.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include "kelvo/util/atomic.h"
#include "kelvo/util/concurrency.h"
#include "test/common/wait.h"

class T_SynchronizingCounter : public ::testing::Test {
 protected:
  typedef SynchronizingCounter<long> Counter;

  // state is the progress mark, or for counting threads the number of
  // operations; marks are read while the threads run, hence atomic.
  struct thread_args {
    atomic_int32 state;
    Counter *counter;
    thread_args *all;  // the marks of every thread started with it
    unsigned n_all;
  };

  T_SynchronizingCounter() : threads_(NULL), states_(NULL), n_threads_(0) {}
  ~T_SynchronizingCounter() { Clear(); }

  // Starts n threads on fn, each with its own entry of states_. A failed ASSERT leaves only this
  // method, so n_threads_ counts the threads really created, and the loops over it touch no unset
  // pthread_t.
  void StartThreads(unsigned n, Counter *counter, void *(*fn)(void *)) {
    n_threads_ = 0;
    threads_ = new pthread_t[n];
    states_ = new thread_args[n];
    // Every entry is filled before the first thread starts, since a started thread may read the
    // marks of all the others.
    for (unsigned i = 0; i < n; ++i) {
      atomic_init32(&states_[i].state);
      states_[i].counter = counter;
      states_[i].all = states_;
      states_[i].n_all = n;
    }
    for (unsigned i = 0; i < n; ++i) {
      const int retval = pthread_create(&threads_[i], NULL, fn, &states_[i]);
      ASSERT_EQ(0, retval) << "Failed to spawn thread";
      ++n_threads_;
    }
  }

  // Whether every thread got to mark (marks only grow) before the bound.
  static bool AllReached(thread_args *all, unsigned n, int mark) {
    // A thread already past the mark counts as having reached it: AllReached(2) also holds for a
    // thread at 3.
    return test_wait::WaitUntil([all, n, mark] {
      for (unsigned i = 0; i < n; ++i) {
        if (atomic_read32(&all[i].state) < mark) return false;
      }
      return true;
    });
  }
  bool AllReached(int mark) { return AllReached(states_, n_threads_, mark); }

  // Compares for equality, unlike AllReached, so a thread that ran ahead fails here just like one
  // that lags.
  void CheckStateValues(int expected, const char *message) {
    for (unsigned i = 0; i < n_threads_; ++i)
      EXPECT_EQ(expected, atomic_read32(&states_[i].state)) << message;
  }

  // Blocks until the threads return, so the counter must already have been given the last zero
  // they wait for.
  void JoinThreads() {
    for (unsigned i = 0; i < n_threads_; ++i) pthread_join(threads_[i], NULL);
  }

  // The pointers are reset because the destructor calls this again after a test has done so;
  // deleting NULL has no effect.
  void Clear() {
    delete[] threads_;
    delete[] states_;
    threads_ = NULL;
    states_ = NULL;
  }

  // Mark 1 means started and about to wait, mark 2 means released.
  static void *thread_wait_for_assignment(void *data) {
    thread_args *args = static_cast<thread_args *>(data);
    atomic_write32(&args->state, 1);
    args->counter->WaitForZero();
    atomic_write32(&args->state, 2);
    return NULL;
  }

  // Each released thread moves the counter away from zero again, one step
  // up or down, and waits until the main thread brings it back. Zero passes:
  // a thread steps only once every thread has seen it, or a late one would
  // wait on.
  static void WaitForZeroAndStep(thread_args *args, bool increment) {
    atomic_write32(&args->state, 1);
    args->counter->WaitForZero();
    atomic_write32(&args->state, 2);
    // Two rounds, ending in marks 3 and 4. Five incrementing threads take the counter from 0 to 5,
    // and each sets its next mark only after the counter has come back to zero.
    for (int mark = 3; mark <= 4; ++mark) {
      AllReached(args->all, args->n_all, mark - 1);
      if (increment)
        args->counter->Increment();
      else
        args->counter->Decrement();
      args->counter->WaitForZero();
      atomic_write32(&args->state, mark);
    }
  }
  static void *thread_wait_for_decrement(void *data) {
    WaitForZeroAndStep(static_cast<thread_args *>(data), true);
    return NULL;
  }
  static void *thread_wait_for_increment(void *data) {
    WaitForZeroAndStep(static_cast<thread_args *>(data), false);
    return NULL;
  }

  static void *concurrent_increment(void *data) {
    thread_args *args = static_cast<thread_args *>(data);
    // Here state is the number of operations, read once before the loop.
    const int n = atomic_read32(&args->state);
    for (int i = 0; i < n; ++i) args->counter->Increment();
    return NULL;
  }
  static void *concurrent_decrement(void *data) {
    thread_args *args = static_cast<thread_args *>(data);
    const int n = atomic_read32(&args->state);
    for (int i = 0; i < n; ++i) args->counter->Decrement();
    return NULL;
  }

  pthread_t *threads_;
  thread_args *states_;
  unsigned int n_threads_;
};

#define EXPECT_FRESH(counter)                 \
  do {                                        \
    EXPECT_EQ(0, (counter).Get());            \
    EXPECT_FALSE((counter).HasMaximalValue()); \
  } while (0)

TEST_F(T_SynchronizingCounter, Initialize) {
  Counter counter;
  EXPECT_FRESH(counter);
}

TEST_F(T_SynchronizingCounter, Increment) {
  Counter counter;
  EXPECT_FRESH(counter);
  int value;
  counter++;
  EXPECT_EQ(1, counter.Get());
  // The postfix form yields the old value and the prefix form the new one: from 1, counter++ gives
  // 1 and leaves 2, then ++counter gives 3.
  value = counter++;
  EXPECT_EQ(1, value);
  EXPECT_EQ(2, counter.Get());
  value = ++counter;
  EXPECT_EQ(3, value);
  EXPECT_EQ(3, counter.Get());
  counter.Increment();
  EXPECT_EQ(4, counter.Get());
  value = counter.Increment();
  EXPECT_EQ(5, value);
  EXPECT_EQ(5, counter.Get());
}

TEST_F(T_SynchronizingCounter, Assign) {
  Counter counter;
  EXPECT_FRESH(counter);
  counter = 100;
  EXPECT_EQ(100, counter.Get());
  counter = 0;
  EXPECT_EQ(0, counter.Get());
}

TEST_F(T_SynchronizingCounter, Decrement) {
  Counter counter;
  EXPECT_FRESH(counter);
  int value;
  counter = 100;
  EXPECT_EQ(100, counter.Get());
  counter--;
  EXPECT_EQ(99, counter.Get());
  // From 99, counter-- yields 99 and leaves 98, then --counter yields 97. Decrement() returns the
  // new value like the prefix form.
  value = counter--;
  EXPECT_EQ(99, value);
  EXPECT_EQ(98, counter.Get());
  value = --counter;
  EXPECT_EQ(97, value);
  EXPECT_EQ(97, counter.Get());
  counter.Decrement();
  EXPECT_EQ(96, counter.Get());
  value = counter.Decrement();
  EXPECT_EQ(95, value);
  EXPECT_EQ(95, counter.Get());

  // Without a maximum the value may go below zero.
  counter = 0;
  EXPECT_EQ(-1, counter.Decrement());
}

TEST_F(T_SynchronizingCounter, WaitForAssignment) {
  const unsigned n_threads = 5;
  Counter counter;
  EXPECT_FRESH(counter);
  // Must be off zero before the threads start, or WaitForZero would have nothing to wait for.
  counter = 1;
  StartThreads(n_threads, &counter, thread_wait_for_assignment);
  // There is no need to wait for mark 1 first: the counter stays at zero, so a thread that gets to
  // WaitForZero late passes too.
  counter = 0;
  JoinThreads();
  CheckStateValues(2, "Thread didn't continue properly");
  Clear();
}

TEST_F(T_SynchronizingCounter, WaitForDecrementSlow) {
  const int n_threads = 5;
  Counter counter;
  EXPECT_FRESH(counter);
  counter = 1;
  StartThreads(n_threads, &counter, thread_wait_for_decrement);
  // What must happen is waited for, what must not is given a window.
  EXPECT_TRUE(AllReached(1));
  CheckStateValues(1, "Thread didn't start properly");
  EXPECT_EQ(1, counter.Get());

  counter--;
  // A count of 5 also proves that the marks stand at 2, because no thread steps before it has seen
  // all of them there.
  EXPECT_TRUE(test_wait::WaitUntil(
      [&counter] { return counter.Get() >= n_threads; }));
  CheckStateValues(2, "Thread didn't continue properly on post-decrement");
  EXPECT_EQ(n_threads, counter.Get());

  // Four of the five steps needed: the counter goes from 5 to 1, which must release nobody.
  for (int i = 0; i < n_threads - 1; ++i) --counter;
  sleep(2);
  CheckStateValues(2, "Threads prematurely continued!");

  --counter;
  EXPECT_TRUE(AllReached(3));
  EXPECT_TRUE(test_wait::WaitUntil(
      [&counter] { return counter.Get() >= n_threads; }));
  CheckStateValues(3, "Threads didn't continue properly on pre-decrement");
  EXPECT_EQ(n_threads, counter.Get());

  // Jumps from 5 to 1 without touching zero, so the threads stay at mark 3 until the Decrement()
  // below.
  counter = 1;
  sleep(1);
  CheckStateValues(3, "Threads prematurely continued on assignment!");

  counter.Decrement();
  EXPECT_TRUE(AllReached(4));
  CheckStateValues(4, "Threads didn't continue properly on Decrement()");

  JoinThreads();
  Clear();
}

TEST_F(T_SynchronizingCounter, WaitForIncrementSlow) {
  // Signed on purpose of the comparisons below: -n_threads has to be -5, which an unsigned value
  // would wrap to a huge number.
  const int n_threads = 5;
  Counter counter;
  EXPECT_FRESH(counter);
  counter = -1;
  StartThreads(n_threads, &counter, thread_wait_for_increment);
  // What must happen is waited for, what must not is given a window.
  EXPECT_TRUE(AllReached(1));
  CheckStateValues(1, "Thread didn't start properly");
  EXPECT_EQ(-1, counter.Get());

  counter++;
  EXPECT_TRUE(test_wait::WaitUntil(
      [&counter] { return counter.Get() <= -n_threads; }));
  CheckStateValues(2, "Thread didn't continue properly on post-increment");
  EXPECT_EQ(-n_threads, counter.Get());

  // The mirror image of the decrement test: -5 goes up to -1, still one step short of zero.
  for (int i = 0; i < n_threads - 1; ++i) ++counter;
  sleep(2);
  CheckStateValues(2, "Threads prematurely continued!");

  ++counter;
  EXPECT_TRUE(AllReached(3));
  EXPECT_TRUE(test_wait::WaitUntil(
      [&counter] { return counter.Get() <= -n_threads; }));
  CheckStateValues(3, "Threads didn't continue properly on pre-increment");
  EXPECT_EQ(-n_threads, counter.Get());

  counter = -1;
  sleep(1);
  CheckStateValues(3, "Threads prematurely continued on assignment!");

  counter.Increment();
  EXPECT_TRUE(AllReached(4));
  CheckStateValues(4, "Threads didn't continue properly on Increment()");

  JoinThreads();
  Clear();
}

TEST_F(T_SynchronizingCounter, MultiThreadCountingSlow) {
  const unsigned thread_count = 10;
  const int operations = 14452394;
  // With an even count, five threads add and five subtract the same number of times, so the sum
  // can only be zero if no update was lost.
  ASSERT_EQ(0u, thread_count % 2);

  Counter counter;
  EXPECT_FRESH(counter);
  pthread_t threads[thread_count];
  thread_args args[thread_count];
  for (unsigned i = 0; i < thread_count; ++i) {
    args[i].counter = &counter;
    atomic_init32(&args[i].state);
    // The operation count has to be in place before the thread is created, as the thread reads it
    // at its start.
    atomic_write32(&args[i].state, operations);
    ASSERT_EQ(0, pthread_create(&threads[i], NULL,
                                (i % 2 == 0) ? concurrent_increment
                                             : concurrent_decrement,
                                &args[i]));
  }
  for (unsigned i = 0; i < thread_count; ++i) pthread_join(threads[i], NULL);
  EXPECT_EQ(0, counter.Get());
}
