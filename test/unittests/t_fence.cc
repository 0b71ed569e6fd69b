#include <gtest/gtest.h>

#include <pthread.h>

#include "kelvo/fence.h"
#include "kelvo/util/posix.h"
#include "test/common/wait.h"

namespace {

struct Visitor {
  Fence *fence;
  atomic_int32 inside;
  atomic_int32 may_leave;
  atomic_int32 drained;
};

void *Visit(void *data) {
  Visitor *v = static_cast<Visitor *>(data);
  v->fence->Enter();
  atomic_write32(&v->inside, 1);
  while (atomic_read32(&v->may_leave) == 0) SafeSleepMs(1);
  atomic_write32(&v->inside, 0);
  v->fence->Leave();
  return NULL;
}

void *DrainFence(void *data) {
  Visitor *v = static_cast<Visitor *>(data);
  v->fence->Drain();
  atomic_write32(&v->drained, 1);
  return NULL;
}

}  // anonymous namespace

class T_Fence : public ::testing::Test {
 protected:
  int32_t blocking() { return atomic_read32(&fence_.blocking_); }
  int64_t counter() { return atomic_read64(&fence_.counter_); }

  Fence fence_;
};

TEST_F(T_Fence, Basics) {
  EXPECT_EQ(0, blocking());
  EXPECT_EQ(0, counter());
  fence_.Close();
  EXPECT_EQ(1, blocking());
  fence_.Open();
  EXPECT_EQ(0, blocking());

  fence_.Enter();
  EXPECT_EQ(1, counter());
  fence_.Leave();
  EXPECT_EQ(0, counter());

  fence_.Drain();
  EXPECT_EQ(1, blocking());
  // Close and Open only switch from the other state.
  fence_.Close();
  EXPECT_EQ(1, blocking());
  fence_.Open();
  EXPECT_EQ(0, blocking());
  fence_.Open();
  EXPECT_EQ(0, blocking());

  {
    FenceGuard guard(&fence_);
    EXPECT_EQ(1, counter());
  }
  EXPECT_EQ(0, counter());

  // Drain waits for the thread inside; the drained fence then holds a new
  // visitor back until it opens.
  Visitor v;
  v.fence = &fence_;
  atomic_init32(&v.inside);
  atomic_init32(&v.may_leave);
  atomic_init32(&v.drained);
  pthread_t visitor, drainer;
  ASSERT_EQ(0, pthread_create(&visitor, NULL, Visit, &v));
  while (atomic_read32(&v.inside) == 0) SafeSleepMs(1);
  ASSERT_EQ(0, pthread_create(&drainer, NULL, DrainFence, &v));
  // A window for the drain that must not end; the drainer closing the fence
  // can come later than that on a loaded machine.
  SafeSleepMs(250);
  EXPECT_TRUE(test_wait::WaitUntil([this] { return blocking() == 1; }));
  EXPECT_EQ(0, atomic_read32(&v.drained));
  atomic_write32(&v.may_leave, 1);
  pthread_join(visitor, NULL);
  pthread_join(drainer, NULL);
  EXPECT_EQ(1, atomic_read32(&v.drained));
  EXPECT_EQ(0, counter());

  atomic_write32(&v.may_leave, 0);
  ASSERT_EQ(0, pthread_create(&visitor, NULL, Visit, &v));
  SafeSleepMs(250);
  EXPECT_EQ(0, atomic_read32(&v.inside));
  fence_.Open();
  while (atomic_read32(&v.inside) == 0) SafeSleepMs(1);
  EXPECT_EQ(1, counter());
  atomic_write32(&v.may_leave, 1);
  pthread_join(visitor, NULL);
  EXPECT_EQ(0, counter());
}
