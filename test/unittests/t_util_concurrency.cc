/*
 * Exercises the thread-safe channels, lock guards, observer callbacks, one-shot wake-up signal and
 * writer-preferring read-write lock with real threads. The helper functions in the anonymous
 * namespaces are thread bodies or small recording types. A test passes them a pointer to shared
 * state, and reads plain result fields back only after pthread_join. Where a test has to see a
 * running thread's progress, it polls an atomic instead. Several tests detect a fault by hanging
 * or by a bounded wait, so the order of wake-ups, releases and joins is part of what they check.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <chrono>

#include "kelvo/util/atomic.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/wait_signal.h"
#include "test/common/wait.h"

namespace {

const int g_base_value = 5;
// Ends a consumer, so it must differ from every regular item; the producer sends only
// g_base_value.
const int g_kill_signal = -1;
// Only added to each item's checksum. One item therefore contributes 5 + 100 = 105, and a lost or
// doubled item shifts the total by that amount.
const int g_cpu_burn_cycles = 100;
const int g_insert_cycles = 1000000;

// Read by the locking thread while the test thread clears it.
atomic_int32 g_acquire_write_lock_killer = 1;
// Set by the locking thread once it holds the lock.
atomic_int32 g_acquire_write_lock_held = 0;
int g_fn_observation_result = -1;
// A null of the callback pointer type, so that ASSERT_NE can compare it directly with the handles
// returned by RegisterListener.
CallbackBase<int> *const null_clb = NULL;

// Runs 10000 transactions, ending each one with either a commit or an abort. Only even numbers are
// committed, so the channel carries 0, 2, 4, ..., 9998, which makes 5000 items. Aborted rounds
// must leave no trace in the channel.
void *MainChannelWrite(void *data) {
  Channel<int> *channel = static_cast<Channel<int> *>(data);
  for (int i = 0; i < 10000; ++i) {
    std::vector<int *> *items = channel->StartEnqueueing();
    if (i % 2 == 0) {
      items->push_back(new int(i));
      channel->CommitEnqueueing();
    } else {
      channel->AbortEnqueueing();
    }
  }
  return NULL;
}

// Pops exactly as many items as MainChannelWrite commits; one more would wait for an item that
// never comes. The i-th item must be 2 * i, which checks both the order and that aborted rounds
// added nothing. Items are allocated by the writer and freed here.
void *MainChannelRead(void *data) {
  Channel<int> *channel = static_cast<Channel<int> *>(data);
  for (int i = 0; i < 5000; ++i) {
    int *item = channel->PopFront();
    EXPECT_EQ(2 * i, *item);
    delete item;
  }
  return NULL;
}

// Argument and result of one ReadOne thread. The test polls done while the thread may still run,
// and reads value only after joining it.
struct SingleReader {
  Channel<int> *channel;
  int value;
  atomic_int32 done;
};

void *ReadOne(void *data) {
  SingleReader *reader = static_cast<SingleReader *>(data);
  int *item = reader->channel->PopFront();
  reader->value = *item;
  delete item;
  // Set last, so that a count of done readers covers only those that have taken their item and
  // stored its value.
  atomic_write32(&reader->done, 1);
  return NULL;
}

// Records whether it is locked instead of locking anything, which shows when LockGuard calls Lock
// and Unlock. The flag is mutable because both methods are const.
class DummyLocker {
 public:
  DummyLocker() : locked(false) {}
  void Lock() const { locked = true; }
  void Unlock() const { locked = false; }
  mutable bool locked;
};

class DummyLockable : public Lockable {};

// Holds the write lock from the guard's construction until the killer flag is cleared. The held
// flag is raised only after the guard exists, so whoever sees it can rely on the lock being taken.
// The guard's destructor releases the lock on return.
void *acquire_write_lock(void *data) {
  pthread_rwlock_t *rwlock = static_cast<pthread_rwlock_t *>(data);
  WriteLockGuard guard(*rwlock);
  atomic_write32(&g_acquire_write_lock_held, 1);
  while (atomic_read32(&g_acquire_write_lock_killer)) {
  }
  return NULL;
}

// Each callback stores into its own fields, so the test can tell which registration was served.
// The initial -1 is never used as a notified value.
class DummyObserver {
 public:
  DummyObserver()
      : observation_result(-1),
        observation_result_closure(-1),
        closure_value(-1) {}
  void CallbackMd(const int &value) { observation_result = value; }
  void ClosureMd(const int &value, int closure_data) {
    observation_result_closure = value;
    closure_value = closure_data;
  }
  int observation_result;
  int observation_result_closure;
  int closure_value;
};

class DummyObservable : public Observable<int> {
 public:
  void DoNotification(int value) { NotifyListeners(value); }
};

void ObserverFn(const int &value) { g_fn_observation_result = value; }

// One consumer's private tally. Each thread has its own, so checksum needs no lock; the test adds
// them up after the joins.
struct consumer_data {
  explicit consumer_data(FifoChannel<int> *channel)
      : channel(channel), checksum(0) {}
  FifoChannel<int> *channel;
  unsigned int checksum;
};

void *producer(void *data) {
  FifoChannel<int> *channel = static_cast<FifoChannel<int> *>(data);
  for (int i = 0; i < g_insert_cycles; ++i) channel->Enqueue(g_base_value);
  return NULL;
}

// Sums items until it meets one kill signal, which it takes out of the channel and does not count.
// Stopping n consumers therefore takes n signals.
void *consumer(void *data) {
  consumer_data *cd = static_cast<consumer_data *>(data);
  while (true) {
    const int value = cd->channel->Dequeue();
    if (value == g_kill_signal) break;
    cd->checksum += value + g_cpu_burn_cycles;
  }
  return NULL;
}

}  // anonymous namespace

TEST(T_UtilConcurrency, Channel) {
  Channel<int> channel;
  pthread_t writer, reader;
  ASSERT_EQ(0, pthread_create(&writer, NULL, MainChannelWrite, &channel));
  ASSERT_EQ(0, pthread_create(&reader, NULL, MainChannelRead, &channel));
  ASSERT_EQ(0, pthread_join(reader, NULL));
  ASSERT_EQ(0, pthread_join(writer, NULL));

  // One transaction of two items for two sleeping readers: both get one.
  SingleReader readers[2];
  pthread_t threads[2];
  for (unsigned i = 0; i < 2; ++i) {
    readers[i].channel = &channel;
    readers[i].value = 0;
    atomic_init32(&readers[i].done);
    ASSERT_EQ(0, pthread_create(&threads[i], NULL, ReadOne, &readers[i]));
  }
  // Gives both readers time to block in PopFront before the transaction, because the case of
  // interest is a single commit that has to wake two sleepers.
  usleep(100000);
  std::vector<int *> *items = channel.StartEnqueueing();
  items->push_back(new int(1));
  items->push_back(new int(10));
  channel.CommitEnqueueing();
  int done = 0;
  // Keeps the last count in done, so that the check and the release loop below work from the same
  // number. With only one reader served, done is 1 and one extra item is pushed.
  test_wait::WaitUntil([&] {
    done = atomic_read32(&readers[0].done) + atomic_read32(&readers[1].done);
    return done == 2;
  });
  EXPECT_EQ(2, done) << "a reader slept through a committed item";
  // Release a stuck reader so that the test ends.
  for (int i = done; i < 2; ++i) channel.PushBack(new int(0));
  for (unsigned i = 0; i < 2; ++i) ASSERT_EQ(0, pthread_join(threads[i], NULL));
  // Which reader gets which item is left open; the sum is 1 + 10 in either case.
  EXPECT_EQ(11, readers[0].value + readers[1].value);
}

TEST(T_UtilConcurrency, ArbitraryLockGurad) {
  DummyLocker locker;
  EXPECT_FALSE(locker.locked);
  {
    LockGuard<DummyLocker> guard(&locker);
    EXPECT_TRUE(locker.locked);
  }
  EXPECT_FALSE(locker.locked);
}

TEST(T_UtilConcurrency, MutexLockGuard) {
  pthread_mutex_t mutex;
  ASSERT_EQ(0, pthread_mutex_init(&mutex, NULL));
  {
    MutexLockGuard guard(mutex);
    // A second lock attempt on a held default mutex reports EBUSY even from the owning thread, so
    // no helper thread is needed here.
    EXPECT_EQ(EBUSY, pthread_mutex_trylock(&mutex))
        << "MutexLockGuard didn't lock";
  }
  // A successful trylock leaves the mutex held, hence the unlock that follows. The second block
  // repeats the check for the constructor that takes a pointer.
  EXPECT_EQ(0, pthread_mutex_trylock(&mutex)) << "MutexLockGuard didn't unlock";
  EXPECT_EQ(0, pthread_mutex_unlock(&mutex));
  {
    MutexLockGuard guard(&mutex);
    EXPECT_EQ(EBUSY, pthread_mutex_trylock(&mutex))
        << "MutexLockGuard didn't lock";
  }
  EXPECT_EQ(0, pthread_mutex_trylock(&mutex)) << "MutexLockGuard didn't unlock";
  EXPECT_EQ(0, pthread_mutex_unlock(&mutex));
  EXPECT_EQ(0, pthread_mutex_destroy(&mutex));
}

TEST(T_UtilConcurrency, ReadLockGuard) {
  pthread_rwlock_t rwlock;
  ASSERT_EQ(0, pthread_rwlock_init(&rwlock, NULL));
  {
    ReadLockGuard guard(rwlock);
    EXPECT_EQ(0, pthread_rwlock_tryrdlock(&rwlock))
        << "ReadLockGuard prevents additional read lock";
    // Gives back only the extra read lock. The guard's own one remains and is what must turn away
    // the writer on the next line.
    EXPECT_EQ(0, pthread_rwlock_unlock(&rwlock));
    EXPECT_EQ(EBUSY, pthread_rwlock_trywrlock(&rwlock))
        << "ReadLockGuard allows concurrent read and write";
  }
  EXPECT_EQ(0, pthread_rwlock_trywrlock(&rwlock)) << "ReadLockGuard didn't unlock";
  EXPECT_EQ(0, pthread_rwlock_unlock(&rwlock));
  EXPECT_EQ(0, pthread_rwlock_destroy(&rwlock));
}

TEST(T_UtilConcurrency, WriteLockGuard) {
  pthread_rwlock_t rwlock;
  ASSERT_EQ(0, pthread_rwlock_init(&rwlock, NULL));
  // Set anew for every repetition of the test.
  atomic_write32(&g_acquire_write_lock_killer, 1);
  atomic_write32(&g_acquire_write_lock_held, 0);
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, NULL, acquire_write_lock, &rwlock));
  // Without this wait the attempts below could run before the thread has the lock, and would then
  // succeed.
  EXPECT_TRUE(test_wait::WaitUntil(
      [] { return atomic_read32(&g_acquire_write_lock_held) == 1; }));

  int retval = pthread_rwlock_tryrdlock(&rwlock);
  EXPECT_EQ(EBUSY, retval) << "WriteLockGuard didn't lock - rdlock possible";
  // An unexpected success is undone at once, so that the write attempt below is not refused
  // because of this thread's own read lock.
  if (retval == 0) {
    ASSERT_EQ(0, pthread_rwlock_unlock(&rwlock));
  }
  retval = pthread_rwlock_trywrlock(&rwlock);
  EXPECT_EQ(EBUSY, retval) << "WriteLockGuard didn't lock - wrlock possible";
  if (retval == 0) {
    ASSERT_EQ(0, pthread_rwlock_unlock(&rwlock));
  }

  atomic_write32(&g_acquire_write_lock_killer, 0);
  // The join guarantees that the guard's destructor has run before the lock is probed again and
  // destroyed.
  pthread_join(thread, NULL);
  EXPECT_EQ(0, pthread_rwlock_trywrlock(&rwlock)) << "WriteLockGuard didn't unlock";
  EXPECT_EQ(0, pthread_rwlock_unlock(&rwlock));
  EXPECT_EQ(0, pthread_rwlock_destroy(&rwlock));
}

TEST(T_UtilConcurrency, Lockable) {
  DummyLockable lockable;
  {
    LockGuard<DummyLockable> guard(&lockable);
    EXPECT_EQ(EBUSY, lockable.TryLock()) << "Lockable didn't lock";
  }
  EXPECT_EQ(0, lockable.TryLock()) << "Lockable didn't unlock";
  // A mutex must not be destroyed while held.
  lockable.Unlock();
}

TEST(T_UtilConcurrency, Observable) {
  DummyObservable observable;
  DummyObserver observer;
  ASSERT_EQ(-1, observer.observation_result);
  // Set anew for every repetition of the test.
  g_fn_observation_result = -1;

  DummyObservable::CallbackPtr bound_callback =
      observable.RegisterListener(&DummyObserver::CallbackMd, &observer);
  DummyObservable::CallbackPtr closure_callback =
      observable.RegisterListener(&DummyObserver::ClosureMd, &observer, 123);
  DummyObservable::CallbackPtr static_callback =
      observable.RegisterListener(&ObserverFn);
  ASSERT_NE(null_clb, bound_callback);
  ASSERT_NE(null_clb, closure_callback);
  ASSERT_NE(null_clb, static_callback);

  // Reaches all three listeners: the two bound to the observer and the free function. The steps
  // below start from these values.
  observable.DoNotification(314);
  EXPECT_EQ(314, observer.observation_result) << "observing class not notified";
  EXPECT_EQ(314, observer.observation_result_closure)
      << "observing class not notified through closure";
  EXPECT_EQ(123, observer.closure_value) << "closure value is wrong";
  EXPECT_EQ(314, g_fn_observation_result)
      << "observing static function not notified";

  // Each row: the change of listeners, the value notified, then the four
  // observations expected afterwards.
  enum Action { kNone, kDropStatic, kDropBound, kDropClosure, kAddBound,
                kAddStatic, kAddClosure1337, kDropAll };
  // Rows build on each other and cannot be reordered, since an observation keeps its old value
  // once its listener is gone. After kDropStatic, notifying 1 changes obs and clo to 1 while fn
  // stays at 314. After kDropClosure no listener is left, so the 7 shows up nowhere.
  const struct {
    Action action;
    int notified;
    int obs, clo, val, fn;
  } steps[] = {
    {kDropStatic, 1, 1, 1, 123, 314},
    {kDropBound, 100, 1, 100, 123, 314},
    {kDropClosure, 7, 1, 100, 123, 314},
    {kAddBound, 4, 4, 100, 123, 314},
    {kAddStatic, 123457, 123457, 100, 123, 123457},
    {kAddClosure1337, 123457, 123457, 123457, 1337, 123457},
    {kDropAll, 0, 123457, 123457, 1337, 123457},
  };
  for (unsigned i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    switch (steps[i].action) {
      case kDropStatic: observable.UnregisterListener(static_callback); break;
      case kDropBound: observable.UnregisterListener(bound_callback); break;
      case kDropClosure: observable.UnregisterListener(closure_callback); break;
      case kAddBound:
        // The old handle was unregistered in an earlier step, so the new one replaces it for later
        // use.
        bound_callback =
            observable.RegisterListener(&DummyObserver::CallbackMd, &observer);
        ASSERT_NE(null_clb, bound_callback);
        break;
      case kAddStatic:
        static_callback = observable.RegisterListener(&ObserverFn);
        ASSERT_NE(null_clb, static_callback);
        break;
      case kAddClosure1337:
        closure_callback = observable.RegisterListener(
            &DummyObserver::ClosureMd, &observer, 1337);
        ASSERT_NE(null_clb, closure_callback);
        break;
      case kDropAll: observable.UnregisterListeners(); break;
      case kNone: break;
    }
    observable.DoNotification(steps[i].notified);
    EXPECT_EQ(steps[i].obs, observer.observation_result) << "step " << i;
    EXPECT_EQ(steps[i].clo, observer.observation_result_closure) << "step " << i;
    EXPECT_EQ(steps[i].val, observer.closure_value) << "step " << i;
    EXPECT_EQ(steps[i].fn, g_fn_observation_result) << "step " << i;
  }

  // A handle that is no longer registered stops the program.
  EXPECT_DEATH(observable.UnregisterListener(bound_callback),
               "was_removed > 0");
}

TEST(T_UtilConcurrency, SingleThreadedFifoChannel) {
  const size_t max_length = 100;
  FifoChannel<int> channel(max_length, 1);
  ASSERT_TRUE(channel.IsEmpty());
  EXPECT_EQ(max_length, channel.GetMaximalItemCount());

  // Stays one below the maximum of 100. This thread is both producer and consumer, so an Enqueue
  // that had to wait for room would never return.
  for (int i = 0; i < 99; ++i) channel.Enqueue(i * 10);
  EXPECT_FALSE(channel.IsEmpty());
  EXPECT_EQ(99u, channel.GetItemCount());
  for (int i = 0; i < 99; ++i) EXPECT_EQ(i * 10, channel.Dequeue());
  EXPECT_TRUE(channel.IsEmpty());

  for (int i = 0; i < 99; ++i) channel.Enqueue(1);
  // Drop empties the channel in one go and reports how many items it discarded.
  EXPECT_EQ(99u, channel.Drop());
  EXPECT_TRUE(channel.IsEmpty());
  EXPECT_EQ(0u, channel.GetItemCount());

  // The threshold must lie between 1 and the maximal length; 11 of 10 and 0 are the nearest values
  // outside, and each stops the program with its own message.
  EXPECT_DEATH(FifoChannel<int>(10, 11), "drainout_threshold <= maximal_length");
  EXPECT_DEATH(FifoChannel<int>(10, 0), "drainout_threshold > 0");
}

TEST(T_UtilConcurrency, MultiThreadedFifoChannel) {
  const unsigned kConsumers = 10;
  // Far smaller than the million items sent, so the producer depends on the consumers making room.
  FifoChannel<int> channel(300, 100);
  std::vector<consumer_data *> data;
  for (unsigned i = 0; i < kConsumers; ++i)
    data.push_back(new consumer_data(&channel));

  pthread_t producer_thread;
  pthread_t consumer_threads[kConsumers];
  ASSERT_EQ(0, pthread_create(&producer_thread, NULL, producer, &channel));
  for (unsigned i = 0; i < kConsumers; ++i) {
    ASSERT_EQ(0, pthread_create(&consumer_threads[i], NULL, consumer, data[i]));
  }
  ASSERT_EQ(0, pthread_join(producer_thread, NULL));
  // Sent only after the producer has been joined, so the signals queue up behind all regular
  // items. There is one per consumer, because each stops at its first; with fewer, a join below
  // would hang.
  for (unsigned i = 0; i < kConsumers; ++i) channel.Enqueue(g_kill_signal);
  for (unsigned i = 0; i < kConsumers; ++i)
    ASSERT_EQ(0, pthread_join(consumer_threads[i], NULL));

  EXPECT_TRUE(channel.IsEmpty());
  unsigned int sum = 0;
  for (unsigned i = 0; i < kConsumers; ++i) {
    sum += data[i]->checksum;
    delete data[i];
  }
  // 1000000 * (5 + 100) = 105000000, which fits in an unsigned int. How the items were spread over
  // the consumers does not matter.
  EXPECT_EQ(static_cast<unsigned>(g_insert_cycles) *
                (g_base_value + g_cpu_burn_cycles),
            sum);
}

namespace {

void *MainSignal(void *data) {
  static_cast<Signal *>(data)->Wakeup();
  return NULL;
}

// Shared between the test and one waiter. payload is deliberately a plain int: its visibility
// rests on the ordering that Wakeup and Wait provide. woken is atomic because the test reads it
// while the waiter may be running.
struct SignalProbe {
  SignalProbe() : payload(0), woken(0) {}
  Signal signal;
  int payload;
  std::atomic<int> woken;
};

void *MainWaitSignal(void *data) {
  SignalProbe *probe = static_cast<SignalProbe *>(data);
  probe->signal.Wait();
  // Written before the wake-up: visible after the wait
  EXPECT_EQ(42, probe->payload);
  ++probe->woken;
  return NULL;
}

}  // anonymous namespace

TEST(T_UtilConcurrency, Signal) {
  // The waiter stays blocked until the wake-up comes, and each wait takes
  // one wake-up.
  SignalProbe probe;
  pthread_t waiter;
  ASSERT_EQ(0, pthread_create(&waiter, NULL, MainWaitSignal, &probe));
  // Time for a Wait that fails to block to return and raise woken, which the next line would
  // catch.
  SafeSleepMs(100);
  EXPECT_EQ(0, probe.woken.load());
  EXPECT_TRUE(probe.signal.IsSleeping());
  probe.payload = 42;
  probe.signal.Wakeup();
  pthread_join(waiter, NULL);
  EXPECT_EQ(1, probe.woken.load());
  // True although the waiter has already finished: IsSleeping reports that no wake-up is pending,
  // not that a thread is waiting.
  EXPECT_TRUE(probe.signal.IsSleeping());

  // A wake-up that comes first is not lost; it is pending until a wait takes
  // it.
  Signal early;
  early.Wakeup();
  EXPECT_FALSE(early.IsSleeping());
  early.Wait();
  EXPECT_TRUE(early.IsSleeping());

  // Wake-ups racing with the wait are not lost either (a lost one hangs).
  for (unsigned i = 0; i < 1000; ++i) {
    Signal signal;
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, NULL, MainSignal, &signal));
    signal.Wait();
    // Wait may return while the other thread is still inside Wakeup, so the join has to come
    // before signal goes out of scope.
    pthread_join(thread, NULL);
  }
}

namespace {

// retval starts at -1 to tell a writer that never got its answer from one that obtained the lock
// with 0. It is read after the join.
struct WaitingWriter {
  explicit WaitingWriter(pthread_rwlock_t *l) : lock(l), retval(-1) {}
  pthread_rwlock_t *lock;
  int retval;
};

void *MainWrlock(void *data) {
  WaitingWriter *writer = static_cast<WaitingWriter *>(data);
  writer->retval = pthread_rwlock_wrlock(writer->lock);
  if (writer->retval == 0) pthread_rwlock_unlock(writer->lock);
  return NULL;
}

}  // anonymous namespace

// Readers share the lock, but once a writer waits for it a new reader is
// refused: the writer goes first.
TEST(T_UtilConcurrency, WriterPreferringRwlock) {
  pthread_rwlock_t rwlock;
  InitWriterPreferringRwlock(&rwlock);
  // Held until the end of the polling loop, so the writer started below has to wait.
  ASSERT_EQ(0, pthread_rwlock_rdlock(&rwlock));
  ASSERT_EQ(0, pthread_rwlock_tryrdlock(&rwlock)) << "readers do not share";
  EXPECT_EQ(0, pthread_rwlock_unlock(&rwlock));

  WaitingWriter writer(&rwlock);
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, NULL, MainWrlock, &writer));
  // Readers get in until the writer waits; a lock that prefers readers lets
  // them in for good.
  const std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int retval = 0;
  // A successful attempt only means that the writer is not waiting yet, so the lock is given back
  // and tried again. If the deadline passes, retval is still 0 and the check after the loop fails
  // instead of the test hanging.
  while (std::chrono::steady_clock::now() < deadline) {
    retval = pthread_rwlock_tryrdlock(&rwlock);
    if (retval != 0) break;
    EXPECT_EQ(0, pthread_rwlock_unlock(&rwlock));
    SafeSleepMs(1);
  }
  EXPECT_EQ(EBUSY, retval) << "new readers went before the waiting writer";

  // Drops the first read lock, the last one held, which lets the writer in. Joining before this
  // point would deadlock.
  EXPECT_EQ(0, pthread_rwlock_unlock(&rwlock));
  pthread_join(thread, NULL);
  EXPECT_EQ(0, writer.retval);
  EXPECT_EQ(0, pthread_rwlock_destroy(&rwlock));
}
