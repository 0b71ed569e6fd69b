/*
 * Tests BigQueue for first-in first-out order, for growing and shrinking of its buffer, and for
 * copies that are independent of their source. Fill pushes ascending numbers from 0 and Drain pops
 * them while checking the sequence, so a lost, doubled or reordered element shows up as a
 * mismatch.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/bigqueue.h"

class T_BigQueue : public ::testing::Test {
 protected:
  static constexpr unsigned kNumSmall = 1000;
  static constexpr unsigned kNumBig = 10000000;

  void SetUp() {
    queue_ = new BigQueue<unsigned int>();
    EXPECT_EQ(0U, queue_->size());
    EXPECT_GE(queue_->capacity(), queue_->size());
  }

  void TearDown() { delete queue_; }

  void Fill(unsigned n) {
    for (unsigned i = 0; i < n; ++i) queue_->PushBack(i);
  }

  // Pops n elements that must be first, first + 1, ...; returns false at
  // the first mismatch.
  static bool Drain(BigQueue<unsigned int> *q, unsigned n, unsigned first) {
    for (unsigned i = 0; i < n; ++i) {
      // Peek yields a pointer to the element, so the value is read before PopFront, which may
      // shrink the buffer.
      unsigned int *head;
      if (!q->Peek(&head)) {
        ADD_FAILURE() << "empty at " << i;
        return false;
      }
      if (*head != first + i) {
        ADD_FAILURE() << "element " << i << " is " << *head;
        return false;
      }
      q->PopFront();
    }
    return true;
  }

  BigQueue<unsigned int> *queue_;
};

TEST_F(T_BigQueue, SmallCycle) {
  Fill(kNumSmall);
  EXPECT_EQ(kNumSmall, queue_->size());
  EXPECT_GE(queue_->capacity(), queue_->size());
  // The number fits growth by a factor of 1.9 from 64, rounded down at each step: 64, 121, 229,
  // 435, 826, 1569.
  EXPECT_EQ(1569U, queue_->capacity());
  ASSERT_TRUE(Drain(queue_, kNumSmall, 0));
  unsigned int *head;
  EXPECT_FALSE(queue_->Peek(&head));
  EXPECT_EQ(0U, queue_->size());
  EXPECT_LT(queue_->capacity(), 200U);
  // Popping shrinks the buffer again but ends one step above the initial 64.
  EXPECT_EQ(121U, queue_->capacity());
}

TEST_F(T_BigQueue, BigCycle) {
  Fill(kNumBig);
  EXPECT_EQ(kNumBig, queue_->size());
  ASSERT_TRUE(Drain(queue_, kNumBig, 0));
  unsigned int *head;
  EXPECT_FALSE(queue_->Peek(&head));
  EXPECT_EQ(0U, queue_->size());
  EXPECT_LT(queue_->capacity(), 200U);
}

TEST_F(T_BigQueue, JigSaw) {
  const unsigned N = kNumSmall;
  Fill(N / 2);
  EXPECT_EQ(N / 2, queue_->size());
  ASSERT_TRUE(Drain(queue_, N / 4, 0));
  // The second Fill starts at 0 again. The queue now holds 250 to 499 followed by 0 to 499, which
  // is 750 elements, and the two drains below follow that order.
  Fill(N / 2);
  EXPECT_EQ(N - N / 4, queue_->size());
  ASSERT_TRUE(Drain(queue_, N / 4, N / 4));
  ASSERT_TRUE(Drain(queue_, N / 2, 0));
  EXPECT_EQ(0U, queue_->size());
}

TEST_F(T_BigQueue, Copy) {
  const unsigned N = kNumBig;
  Fill(N);
  EXPECT_EQ(N, queue_->size());
  EXPECT_GE(queue_->capacity(), queue_->size());
  ASSERT_TRUE(Drain(queue_, N / 2, 0));
  EXPECT_EQ(N / 2, queue_->size());

  BigQueue<unsigned int> new_queue(*queue_);
  EXPECT_EQ(queue_->size(), new_queue.size());
  // A large copy is allocated to fit exactly and does not take over the spare room of its source.
  EXPECT_EQ(queue_->size(), new_queue.capacity());
  ASSERT_TRUE(Drain(&new_queue, N / 2, N / 2));
  unsigned int *head;
  EXPECT_FALSE(new_queue.Peek(&head));
  EXPECT_EQ(0U, new_queue.size());
  // The source is untouched by draining the copy
  EXPECT_EQ(N / 2, queue_->size());
  ASSERT_TRUE(queue_->Peek(&head));
  EXPECT_EQ(N / 2, *head);
}

TEST_F(T_BigQueue, SmallCopyKeepsInitialCapacity) {
  Fill(10);
  ASSERT_TRUE(Drain(queue_, 4, 0));
  BigQueue<unsigned int> copy(*queue_);
  EXPECT_EQ(6U, copy.size());
  // Six elements would fit in less, but a copy does not go below the initial capacity.
  EXPECT_EQ(64U, copy.capacity());
  ASSERT_TRUE(Drain(&copy, 6, 4));
}

// Elements are copy-constructed on every migration, never moved bytewise.
TEST_F(T_BigQueue, NonTrivialElements) {
  BigQueue<std::string> q;
  // Strings of 32 characters usually keep their text on the heap, so a bytewise move or a missed
  // copy would show as damaged text. 5000 of them force several migrations.
  for (unsigned i = 0; i < 5000; ++i) q.PushBack(std::string(32, 'a' + i % 26));
  for (unsigned i = 0; i < 5000; ++i) {
    std::string *head;
    ASSERT_TRUE(q.Peek(&head));
    ASSERT_EQ(std::string(32, 'a' + i % 26), *head) << i;
    q.PopFront();
  }
  EXPECT_DEATH(q.PopFront(), "!IsEmpty()");
}
