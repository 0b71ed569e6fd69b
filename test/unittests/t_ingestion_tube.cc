/*
 * Checks the order in which a Tube hands back its items when they are added and removed at either
 * end. Opposite ends give a queue, the same end gives a stack, and one test takes an item out of
 * the middle. Each test drains the tube and ends by confirming that it is empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/util/tube.h"

// The tube deals in pointers, and the strings belong to the fixture. Tests compare addresses, so
// they verify that the very same object comes back, not an equal one.
class T_Ingestion_Tube : public ::testing::Test {
 protected:
  void SetUp() {
    s1 = "s1";
    s2 = "s2";
    s3 = "s3";
    s4 = "s4";
  }

  Tube<std::string> tube_;
  std::string s1, s2, s3, s4;
};

// The second &s2 goes in while the first is still queued, so the same pointer may be held twice
// and counts twice in size().
TEST_F(T_Ingestion_Tube, Queue) {
  tube_.EnqueueBack(&s1);
  tube_.EnqueueBack(&s2);
  EXPECT_EQ(&s1, tube_.PopFront());
  tube_.EnqueueBack(&s3);
  tube_.EnqueueBack(&s2);
  EXPECT_EQ(3u, tube_.size());
  EXPECT_EQ(&s2, tube_.PopFront());
  EXPECT_EQ(&s3, tube_.PopFront());
  EXPECT_EQ(&s2, tube_.PopFront());
  EXPECT_TRUE(tube_.IsEmpty());
  tube_.EnqueueBack(&s4);
  tube_.EnqueueBack(&s1);
  EXPECT_EQ(&s4, tube_.PopFront());
  EXPECT_EQ(&s1, tube_.PopFront());
  EXPECT_TRUE(tube_.IsEmpty());
}

// Mirror image of Queue: in at the front, out at the back, with the same expected order.
TEST_F(T_Ingestion_Tube, InvertedQueue) {
  tube_.EnqueueFront(&s1);
  tube_.EnqueueFront(&s2);
  EXPECT_EQ(&s1, tube_.PopBack());
  tube_.EnqueueFront(&s3);
  tube_.EnqueueFront(&s2);
  EXPECT_EQ(3u, tube_.size());
  EXPECT_EQ(&s2, tube_.PopBack());
  EXPECT_EQ(&s3, tube_.PopBack());
  EXPECT_EQ(&s2, tube_.PopBack());
  EXPECT_TRUE(tube_.IsEmpty());
  tube_.EnqueueFront(&s4);
  tube_.EnqueueFront(&s1);
  EXPECT_EQ(&s4, tube_.PopBack());
  EXPECT_EQ(&s1, tube_.PopBack());
  EXPECT_TRUE(tube_.IsEmpty());
}

// Pushes again after a pop, so the late s1 must come out before the older s2 and s3.
TEST_F(T_Ingestion_Tube, Stack) {
  tube_.EnqueueFront(&s1);
  tube_.EnqueueFront(&s2);
  EXPECT_EQ(&s2, tube_.PopFront());
  EXPECT_EQ(&s1, tube_.PopFront());
  EXPECT_TRUE(tube_.IsEmpty());
  tube_.EnqueueFront(&s3);
  tube_.EnqueueFront(&s2);
  tube_.EnqueueFront(&s4);
  EXPECT_EQ(&s4, tube_.PopFront());
  tube_.EnqueueFront(&s1);
  EXPECT_EQ(3u, tube_.size());
  EXPECT_EQ(&s1, tube_.PopFront());
  EXPECT_EQ(&s2, tube_.PopFront());
  EXPECT_EQ(&s3, tube_.PopFront());
  EXPECT_TRUE(tube_.IsEmpty());
}

// Same sequence as Stack, but working at the back end.
TEST_F(T_Ingestion_Tube, InvertedStack) {
  tube_.EnqueueBack(&s1);
  tube_.EnqueueBack(&s2);
  EXPECT_EQ(&s2, tube_.PopBack());
  EXPECT_EQ(&s1, tube_.PopBack());
  EXPECT_TRUE(tube_.IsEmpty());
  tube_.EnqueueBack(&s3);
  tube_.EnqueueBack(&s2);
  tube_.EnqueueBack(&s4);
  EXPECT_EQ(&s4, tube_.PopBack());
  tube_.EnqueueBack(&s1);
  EXPECT_EQ(3u, tube_.size());
  EXPECT_EQ(&s1, tube_.PopBack());
  EXPECT_EQ(&s2, tube_.PopBack());
  EXPECT_EQ(&s3, tube_.PopBack());
  EXPECT_TRUE(tube_.IsEmpty());
}

// After the five insertions the tube reads s1, s2, s3, s2, s1 from front to back. Popping from
// both ends then has to meet in the middle without losing an item.
TEST_F(T_Ingestion_Tube, Deque) {
  tube_.EnqueueBack(&s3);
  tube_.EnqueueBack(&s2);
  tube_.EnqueueFront(&s2);
  tube_.EnqueueBack(&s1);
  tube_.EnqueueFront(&s1);
  EXPECT_EQ(5u, tube_.size());
  EXPECT_EQ(&s1, tube_.PopFront());
  EXPECT_EQ(&s2, tube_.PopFront());
  EXPECT_EQ(&s1, tube_.PopBack());
  EXPECT_EQ(&s3, tube_.PopFront());
  EXPECT_EQ(&s2, tube_.PopFront());
  EXPECT_TRUE(tube_.IsEmpty());
}

TEST_F(T_Ingestion_Tube, QueueDeferItem) {
  tube_.EnqueueBack(&s1);
  tube_.EnqueueBack(&s2);
  // The link returned on insertion is kept because Slice needs it to find the item later.
  Tube<std::string>::Link *link_s3 = tube_.EnqueueBack(&s3);
  tube_.EnqueueBack(&s4);
  EXPECT_EQ(&s1, tube_.PopFront());
  // Slice removes s3 from between s2 and s4. Adding it again at the back puts it behind s4, so the
  // remaining order is s2, s4, s3.
  EXPECT_EQ(&s3, tube_.Slice(link_s3));
  tube_.EnqueueBack(&s3);
  EXPECT_EQ(&s2, tube_.PopFront());
  EXPECT_EQ(&s4, tube_.PopFront());
  EXPECT_EQ(&s3, tube_.PopFront());
  EXPECT_TRUE(tube_.IsEmpty());
}
