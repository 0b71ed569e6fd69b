/*
 * Checks that a ring buffer gives back stored objects intact and oldest first, and that its space
 * accounting holds at the limits. A push returns the handle that later reads need, and each object
 * costs its size plus an 8-byte tag.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kelvo/prng.h"
#include "kelvo/ring_buffer.h"
#include "kelvo/util/pointer.h"

class T_RingBuffer : public ::testing::Test {
 protected:
  static const size_t kSize;

  void SetUp() { ring = new RingBuffer(kSize); }
  void TearDown() { ring.Destroy(); }

  UniquePtr<RingBuffer> ring;
};

const size_t T_RingBuffer::kSize = 997;

TEST_F(T_RingBuffer, Basics) {
  unsigned char buf[kSize];
  memset(buf, 0, kSize);
  EXPECT_EQ(RingBuffer::kInvalidObjectHandle, ring->PushFront(buf, kSize));
  EXPECT_EQ(kSize, ring->free_space());
  // 989 bytes plus the tag fill the 997 exactly; the full-size push above left no room for the
  // tag.
  EXPECT_EQ(0U, ring->PushFront(buf, kSize - 8));
  EXPECT_EQ(0U, ring->free_space());
  EXPECT_FALSE(ring->HasSpaceFor(0));
  EXPECT_EQ(0U, ring->RemoveBack());
  EXPECT_EQ(kSize, ring->free_space());

  RingBuffer::ObjectHandle_t handle = ring->PushFront(NULL, 0);
  EXPECT_NE(RingBuffer::kInvalidObjectHandle, handle);
  EXPECT_EQ(0U, ring->GetObjectSize(handle));
  EXPECT_EQ(kSize - 8, ring->free_space());

  // A size so large that size + tag wraps around must not pass the check
  EXPECT_FALSE(ring->HasSpaceFor(size_t(-4)));
  // With the 8-byte tag added, the size wraps to 4, which would seem to fit.
  EXPECT_EQ(RingBuffer::kInvalidObjectHandle,
            ring->PushFront(buf, size_t(-4)));
  EXPECT_EQ(kSize - 8, ring->free_space());
}

TEST_F(T_RingBuffer, Wrap) {
  unsigned int obj[kSize / 3 / sizeof(unsigned int)];
  const unsigned n = sizeof(obj) / sizeof(obj[0]);
  ASSERT_EQ(83U, n);
  for (unsigned i = 0; i < n; ++i) obj[i] = i;

  RingBuffer::ObjectHandle_t objects[2];
  objects[0] = ring->PushFront(obj, sizeof(obj));
  obj[0] = 1;
  objects[1] = ring->PushFront(obj, sizeof(obj));
  // Each object takes 332 + 8 = 340 bytes; two of them leave 317, too few for a third.
  EXPECT_FALSE(ring->HasSpaceFor(sizeof(obj)));

  Prng prng;
  prng.InitSeed(137);
  unsigned int scratch[n];
  for (unsigned i = 2; i < 1000; ++i) {
    const unsigned k = i % 2;
    EXPECT_EQ(sizeof(obj), ring->GetObjectSize(objects[k]));
    ring->CopyObject(objects[k], scratch);
    // Word 0 holds the number of the push, which here equals i - 2: for i = 5 it is 3.
    EXPECT_EQ(2 * ((i - 2) / 2) + k, scratch[0]);
    for (unsigned j = 0; j < 100; ++j) {
      const unsigned begin = prng.Next(n);
      // This bound keeps begin + size within the n words of the object.
      const unsigned size = prng.Next(n + 1 - begin);
      ring->CopySlice(objects[k], size * sizeof(unsigned int),
                      begin * sizeof(unsigned int), scratch);
      for (unsigned l = begin; l < begin + size; ++l) {
        // Word 0 changes with each push and was checked above.
        if (l == 0) continue;
        EXPECT_EQ(l, scratch[l - begin]);
      }
    }
    // Slot k holds the oldest object, which must go first to make room for the next push.
    EXPECT_EQ(objects[k], ring->RemoveBack());
    obj[0] = i;
    objects[k] = ring->PushFront(obj, sizeof(obj));
  }
}
