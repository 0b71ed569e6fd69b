/*
 * Tests a queue of item pointers and the group that spreads items over several such queues. The
 * items belong to the test, and removal hands back the same pointers that were put in. Blocking
 * calls run in a helper thread, which sets a flag once its call has returned; the test looks at
 * the flag before and after it makes the call possible. A group has to receive its tubes first,
 * then be activated, and only then accepts items.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include "kelvo/util/atomic.h"
#include "kelvo/util/tube.h"

namespace {

class DummyItem {
 public:
  DummyItem() : tag_(-1) {}
  int64_t tag() const { return tag_; }
  int64_t tag_;
};

struct Producer {
  Tube<DummyItem> *tube;
  DummyItem *item;
  // Atomic because the test reads it while the helper thread may be writing it.
  atomic_int32 done;
};

void *EnqueueOne(void *data) {
  Producer *p = static_cast<Producer *>(data);
  p->tube->EnqueueBack(p->item);
  atomic_write32(&p->done, 1);
  return NULL;
}

void *WaitEmpty(void *data) {
  Producer *p = static_cast<Producer *>(data);
  p->tube->Wait();
  atomic_write32(&p->done, 1);
  return NULL;
}

}  // anonymous namespace

class T_Tube : public ::testing::Test {
 protected:
  Tube<DummyItem> tube_;
};

TEST_F(T_Tube, Fifo) {
  DummyItem a, b, c;
  EXPECT_EQ(0u, tube_.size());
  EXPECT_TRUE(tube_.IsEmpty());

  Tube<DummyItem>::Link *l1 = tube_.EnqueueBack(&a);
  EXPECT_EQ(&a, l1->item());
  EXPECT_EQ(1u, tube_.size());
  EXPECT_FALSE(tube_.IsEmpty());
  Tube<DummyItem>::Link *l2 = tube_.EnqueueBack(&b);
  EXPECT_NE(l1, l2);
  tube_.EnqueueBack(&c);
  EXPECT_EQ(3u, tube_.size());

  // The link from EnqueueBack() removes an item from the middle; a and c keep their order.
  DummyItem *x = tube_.Slice(l2);
  EXPECT_EQ(2u, tube_.size());
  EXPECT_EQ(&b, x);
  x = tube_.PopFront();
  EXPECT_EQ(1u, tube_.size());
  EXPECT_EQ(&a, x);
  x = tube_.PopFront();
  EXPECT_EQ(&c, x);
  EXPECT_TRUE(tube_.IsEmpty());

  EXPECT_EQ(NULL, tube_.TryPopFront());
  tube_.EnqueueBack(&a);
  EXPECT_EQ(&a, tube_.TryPopFront());

  // The death test runs in a child process, so the tube here stays unchanged.
  EXPECT_DEATH(tube_.EnqueueBack(NULL), "item != NULL");

  // A bounded tube holds a producer back until a consumer makes room, and
  // Wait returns once the last item is gone.
  Tube<DummyItem> bounded(1);
  bounded.EnqueueBack(&a);
  Producer p = {&bounded, &b, 0};
  pthread_t producer;
  ASSERT_EQ(0, pthread_create(&producer, NULL, EnqueueOne, &p));
  // Gives the thread time to reach the blocking call; the flag must still be unset afterwards.
  usleep(100000);
  EXPECT_EQ(0, atomic_read32(&p.done));
  EXPECT_EQ(1u, bounded.size());
  EXPECT_EQ(&a, bounded.PopFront());
  pthread_join(producer, NULL);
  EXPECT_EQ(1, atomic_read32(&p.done));

  Producer w = {&bounded, NULL, 0};
  pthread_t waiter;
  ASSERT_EQ(0, pthread_create(&waiter, NULL, WaitEmpty, &w));
  usleep(100000);
  EXPECT_EQ(0, atomic_read32(&w.done));
  EXPECT_EQ(&b, bounded.PopBack());
  pthread_join(waiter, NULL);
  EXPECT_EQ(1, atomic_read32(&w.done));
  // On an empty tube Wait() returns at once.
  bounded.Wait();
}

TEST_F(T_Tube, Group) {
  DummyItem a1, a2, b, c;
  a1.tag_ = 0;
  a2.tag_ = 0;
  b.tag_ = 1;
  c.tag_ = 2;

  TubeGroup<DummyItem> group1;
  Tube<DummyItem> *t1 = new Tube<DummyItem>();
  // From here on the test uses t1 but never deletes it.
  group1.TakeTube(t1);
  EXPECT_DEATH(group1.Dispatch(&a1), "is_active_");
  group1.Activate();
  group1.Dispatch(&a1);
  group1.Dispatch(&b);
  EXPECT_EQ(2u, t1->size());
  EXPECT_EQ(&a1, t1->PopFront());
  EXPECT_EQ(&b, t1->PopFront());
  EXPECT_DEATH(group1.TakeTube(new Tube<DummyItem>()), "!is_active_");
  EXPECT_DEATH(group1.Activate(), "!is_active_");

  TubeGroup<DummyItem> group2;
  EXPECT_DEATH(group2.Activate(), "!tubes_.empty()");
  Tube<DummyItem> *t2 = new Tube<DummyItem>();
  Tube<DummyItem> *t3 = new Tube<DummyItem>();
  group2.TakeTube(t2);
  group2.TakeTube(t3);
  group2.Activate();
  group2.Dispatch(&a1);
  group2.Dispatch(&b);
  group2.Dispatch(&a2);
  group2.Dispatch(&c);
  // The placement follows the tag modulo the number of tubes: tags 0, 0 and 2 go to t2, tag 1 goes
  // to t3. Equal tags thus share a tube and stay in order.
  EXPECT_EQ(3u, t2->size());
  EXPECT_EQ(1u, t3->size());
  EXPECT_EQ(&a1, t2->PopFront());
  EXPECT_EQ(&a2, t2->PopFront());
  EXPECT_EQ(&c, t2->PopFront());
  EXPECT_EQ(&b, t3->PopFront());

  // Without regard to the tag, the tubes take turns.
  for (unsigned i = 0; i < 4; ++i) group2.DispatchAny(&a1);
  // Four dispatches of the same item, and so of the same tag, still split evenly.
  EXPECT_EQ(2u, t2->size());
  EXPECT_EQ(2u, t3->size());
}
