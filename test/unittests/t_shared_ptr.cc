/*
 * Checks the reference counting of SharedPtr: copies share one count and one object, the last
 * holder to let go deletes the object, and a pointer that holds nothing reports -1. Small helper
 * types report through outside counters when they are created or destroyed, which lets the tests
 * see deletions without touching freed memory. One part releases copies from several threads at
 * the same moment.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <vector>

#include "kelvo/util/atomic.h"
#include "kelvo/util/shared_ptr.h"

namespace {

// Keeps the counter one higher for as long as it lives; the counter has to outlive it.
class TestData {
 public:
  explicit TestData(int32_t *val) : val_(val) { ++(*val_); }
  ~TestData() { --(*val_); }

 private:
  int32_t *val_;
};

// Holds a SharedPtr as a member. A copy counts as one more object in the counter but shares the
// int, so the two counts are checked separately.
class ClassSharedMember {
 public:
  ClassSharedMember(int32_t *counter, int value)
      : counter_(counter), value_(new int(value)) {
    ++(*counter_);
  }
  ClassSharedMember(const ClassSharedMember &other)
      : counter_(other.counter_), value_(other.value_) {
    ++(*counter_);
  }
  ~ClassSharedMember() { --(*counter_); }

  int64_t value_use_count() const { return value_.UseCount(); }

 private:
  ClassSharedMember &operator=(const ClassSharedMember &other);

  int32_t *counter_;
  SharedPtr<int> value_;
};

// Counts its destructions atomically: copies die on several threads.
class AtomicTestData {
 public:
  explicit AtomicTestData(atomic_int32 *destroyed) : destroyed_(destroyed) {}
  ~AtomicTestData() { atomic_inc32(destroyed_); }

 private:
  atomic_int32 *destroyed_;
};

// One thread's share of the vector, from begin up to but not including end. The ranges do not
// overlap, so the threads touch different SharedPtr objects and meet only in the common count.
struct ReleaseJob {
  std::vector<SharedPtr<AtomicTestData> > *copies;
  size_t begin;
  size_t end;
  atomic_int32 *start;
};

void *DropCopies(void *data) {
  ReleaseJob *job = static_cast<ReleaseJob *>(data);
  // Spins until the main thread raises the flag; otherwise the first thread could be done before
  // the last one starts.
  while (atomic_read32(job->start) == 0) {
  }
  for (size_t i = job->begin; i < job->end; ++i) (*job->copies)[i].Reset();
  return NULL;
}

}  // anonymous namespace

class T_SharedPtr : public ::testing::Test {
 protected:
  void SetUp() {
    counter1_ = 0;
    counter2_ = 0;
  }
  void TearDown() {
    // A leaked object would leave its counter above zero here.
    ASSERT_EQ(0, counter1_);
    ASSERT_EQ(0, counter2_);
  }

  int32_t counter1_;
  int32_t counter2_;
};

TEST_F(T_SharedPtr, SharedPtr) {
  SharedPtr<TestData> shared_data1(new TestData(&counter1_));
  EXPECT_EQ(1, counter1_);
  EXPECT_TRUE(shared_data1.Unique());
  EXPECT_EQ(1, shared_data1.UseCount());
  {
    SharedPtr<TestData> shared_data2(shared_data1);
    EXPECT_EQ(1, counter1_);
    EXPECT_FALSE(shared_data1.Unique());
    EXPECT_EQ(2, shared_data1.UseCount());
    EXPECT_EQ(2, shared_data2.UseCount());
    EXPECT_EQ(shared_data1.GetCountPtr(), shared_data2.GetCountPtr());
    EXPECT_EQ(shared_data1.Get(), shared_data2.Get());
  }
  EXPECT_TRUE(shared_data1.Unique());
  EXPECT_EQ(1, counter1_);

  // Holders on several threads let go at once: exactly one of them deletes.
  const unsigned kThreads = 4;
  const unsigned kCopiesPerThread = 2000;
  const unsigned kRounds = 20;
  for (unsigned round = 0; round < kRounds; ++round) {
    atomic_int32 destroyed;
    atomic_init32(&destroyed);
    atomic_int32 start;
    atomic_init32(&start);
    std::vector<SharedPtr<AtomicTestData> > copies;
    {
      // origin dies at the end of this block, which leaves only the vector's 4 * 2000 = 8000
      // references.
      SharedPtr<AtomicTestData> origin(new AtomicTestData(&destroyed));
      copies.assign(kThreads * kCopiesPerThread, origin);
    }
    ASSERT_EQ(static_cast<int64_t>(kThreads * kCopiesPerThread),
              copies[0].UseCount());

    pthread_t threads[kThreads];
    ReleaseJob jobs[kThreads];
    for (unsigned t = 0; t < kThreads; ++t) {
      jobs[t].copies = &copies;
      jobs[t].begin = t * kCopiesPerThread;
      jobs[t].end = (t + 1) * kCopiesPerThread;
      jobs[t].start = &start;
      ASSERT_EQ(0, pthread_create(&threads[t], NULL, DropCopies, &jobs[t]));
    }
    atomic_write32(&start, 1);
    for (unsigned t = 0; t < kThreads; ++t) pthread_join(threads[t], NULL);
    // 0 would be a leak, 2 or more a repeated deletion.
    ASSERT_EQ(1, atomic_read32(&destroyed));
  }
}

TEST_F(T_SharedPtr, SharedPtrMembers) {
  ClassSharedMember data1(&counter1_, 1234);
  EXPECT_EQ(1, counter1_);
  {
    ClassSharedMember data2(data1);
    EXPECT_EQ(2, counter1_);
    EXPECT_EQ(2, data1.value_use_count());
  }
  EXPECT_EQ(1, counter1_);
  EXPECT_EQ(1, data1.value_use_count());
}

TEST_F(T_SharedPtr, Resetting) {
  SharedPtr<TestData> shared_data1(new TestData(&counter1_));
  EXPECT_EQ(1, counter1_);
  EXPECT_TRUE(shared_data1.Unique());

  SharedPtr<TestData> shared_data2(shared_data1);
  EXPECT_EQ(1, counter1_);
  EXPECT_FALSE(shared_data1.Unique());
  EXPECT_EQ(2, shared_data1.UseCount());

  shared_data1.Reset();
  EXPECT_EQ(1, counter1_);
  EXPECT_TRUE(shared_data2.Unique());
  EXPECT_EQ(1, shared_data2.UseCount());
  // A reset pointer is not unique either: its count reads -1, not 0.
  EXPECT_FALSE(shared_data1.Unique());
  EXPECT_EQ(-1, shared_data1.UseCount());
  EXPECT_EQ(NULL, shared_data1.Get());

  shared_data1 = shared_data2;
  EXPECT_EQ(1, counter1_);
  EXPECT_FALSE(shared_data1.Unique());
  EXPECT_EQ(2, shared_data1.UseCount());

  // Self-assignment must neither drop nor add a reference.
  shared_data1 = shared_data1;
  EXPECT_EQ(2, shared_data1.UseCount());

  // Leaves the first object to shared_data1 alone, 2 - 1 = 1, and takes ownership of a new one.
  shared_data2.Reset(new TestData(&counter2_));
  EXPECT_EQ(1, counter1_);
  EXPECT_EQ(1, counter2_);
  EXPECT_TRUE(shared_data1.Unique());
  EXPECT_EQ(1, shared_data1.UseCount());
  EXPECT_TRUE(shared_data2.Unique());
  EXPECT_EQ(1, shared_data2.UseCount());

  // Assigning over the last reference deletes the object it held.
  shared_data1 = shared_data2;
  EXPECT_EQ(0, counter1_);
  EXPECT_EQ(2, shared_data2.UseCount());

  SharedPtr<TestData> empty;
  EXPECT_EQ(-1, empty.UseCount());
  EXPECT_FALSE(empty.Unique());
  EXPECT_EQ(NULL, empty.Get());
  // There is no count object behind an empty pointer, so copying or resetting it has nothing to
  // change.
  EXPECT_EQ(NULL, empty.GetCountPtr());
  SharedPtr<TestData> empty_copy(empty);
  EXPECT_EQ(-1, empty_copy.UseCount());
  empty.Reset();
  EXPECT_EQ(-1, empty.UseCount());
}
