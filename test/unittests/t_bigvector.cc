/*
 * Tests BigVector for growth by doubling, shrinking, copying, bounds checks and the handover of
 * its raw buffer. Fill stores the index as the value, so ExpectIdentity can check the content
 * after a buffer has been moved or copied. The small and big sizes differ because a buffer comes
 * from the heap or from a memory mapping depending on its size, and the two are released in
 * different ways.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>

#include "kelvo/bigvector.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/smalloc.h"

class T_BigVector : public ::testing::Test {
 protected:
  static constexpr unsigned kNumSmall = 1000;
  static constexpr unsigned kNumBig = 10000000;

  void SetUp() {
    vec_ = new BigVector<unsigned int>();
    EXPECT_EQ(0U, vec_->size());
    EXPECT_GE(vec_->capacity(), vec_->size());
    // owned_ frees the vector at the end of the test, while vec_ is a plain alias. After
    // owned_.reset() vec_ must not be used.
    owned_.reset(vec_);
  }

  void Fill(unsigned n) {
    for (unsigned i = 0; i < n; ++i) vec_->PushBack(i);
  }

  // Only the first failing index is reported, not millions of them.
  static void ExpectIdentity(const BigVector<unsigned int> &v, unsigned n,
                             unsigned factor = 1) {
    for (unsigned i = 0; i < n; ++i) {
      if (v.At(i) != factor * i) {
        ADD_FAILURE() << "element " << i << " is " << v.At(i);
        return;
      }
    }
  }

  BigVector<unsigned int> *vec_;
  std::unique_ptr<BigVector<unsigned int> > owned_;
};

TEST_F(T_BigVector, SmallCycle) {
  Fill(kNumSmall);
  EXPECT_EQ(kNumSmall, vec_->size());
  EXPECT_GE(vec_->capacity(), vec_->size());
  ExpectIdentity(*vec_, kNumSmall);
  vec_->Clear();
  EXPECT_EQ(0U, vec_->size());
  EXPECT_LT(vec_->capacity(), 100U);
}

TEST_F(T_BigVector, BigCycle) {
  Fill(kNumBig);
  EXPECT_EQ(kNumBig, vec_->size());
  // Doubling from 16 gives 8388608, too small for ten million elements, and then 16777216.
  EXPECT_EQ(16777216U, vec_->capacity());
  ExpectIdentity(*vec_, kNumBig);
  vec_->Clear();
  EXPECT_EQ(0U, vec_->size());
  EXPECT_LT(vec_->capacity(), 100U);
}

TEST_F(T_BigVector, ShareBuffer) {
  Fill(kNumBig);
  EXPECT_EQ(kNumBig, vec_->size());
  EXPECT_GE(vec_->capacity(), vec_->size());
  unsigned int *buffer;
  bool large_alloc;
  vec_->ShareBuffer(&buffer, &large_alloc);
  // The buffer outlives the vector: after ShareBuffer the destructor leaves it alone and the test
  // has to release it.
  owned_.reset();
  for (unsigned i = 0; i < kNumBig; ++i) {
    if (buffer[i] != i) {
      ADD_FAILURE() << "element " << i << " is " << buffer[i];
      break;
    }
  }
  EXPECT_TRUE(large_alloc);
  // The flag decides the release call, since mapped memory must not go to free nor heap memory to
  // smunmap.
  if (large_alloc)
    smunmap(buffer);
  else
    free(buffer);
}

TEST_F(T_BigVector, Copy) {
  Fill(kNumBig);
  EXPECT_EQ(kNumBig, vec_->size());
  EXPECT_GE(vec_->capacity(), vec_->size());
  BigVector<unsigned int> copy(*vec_);
  EXPECT_EQ(vec_->size(), copy.size());
  EXPECT_EQ(vec_->capacity(), copy.capacity());
  ExpectIdentity(copy, kNumBig);

  // Changing the copy must not reach the source. The assignment then replaces the whole content,
  // so the 42 is gone again.
  copy.Replace(0, 42);
  EXPECT_EQ(0U, vec_->At(0));
  copy = *vec_;
  ExpectIdentity(copy, kNumBig);
  EXPECT_EQ(vec_->capacity(), copy.capacity());
}

TEST_F(T_BigVector, Replace) {
  Fill(kNumSmall);
  for (unsigned i = 0; i < kNumSmall; ++i) vec_->Replace(i, 2 * i);
  EXPECT_EQ(kNumSmall, vec_->size());
  EXPECT_GE(vec_->capacity(), vec_->size());
  ExpectIdentity(*vec_, kNumSmall, 2);
}

TEST_F(T_BigVector, GrowShrink) {
  Fill(kNumBig);
  const size_t old_capacity = vec_->capacity();
  // 9999999 elements still fill more than half of the 16777216 slots, so the buffer is kept.
  vec_->SetSize(kNumBig - 1);
  vec_->ShrinkIfOversized();
  EXPECT_EQ(old_capacity, vec_->capacity());
  vec_->SetSize(100);
  vec_->ShrinkIfOversized();
  EXPECT_LT(vec_->capacity(), old_capacity);
  // One call halves the buffer once, however small the size
  EXPECT_EQ(old_capacity / 2, vec_->capacity());
  // The remaining elements must survive the move to the smaller buffer.
  ExpectIdentity(*vec_, 100);
}

// Buffers below 128 KiB stay on the heap: 16384 4-byte elements are 64 KiB,
// the doubling to 32768 elements is exactly 128 KiB and is mapped.
TEST_F(T_BigVector, HeapToMapSwitch) {
  // Sits on both sides of each limit: 16 and 16384 elements fill their buffer exactly, and one
  // more element doubles it.
  const struct {
    unsigned fill;
    size_t capacity;
    bool large_alloc;
  } cases[] = {
    {16, 16, false}, {17, 32, false}, {16384, 16384, false},
    {16385, 32768, true},
  };
  for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
    BigVector<unsigned int> *v = new BigVector<unsigned int>();
    for (unsigned i = 0; i < cases[c].fill; ++i) v->PushBack(i);
    EXPECT_EQ(cases[c].capacity, v->capacity()) << cases[c].fill;
    unsigned int *buffer;
    bool large_alloc;
    v->ShareBuffer(&buffer, &large_alloc);
    delete v;
    EXPECT_EQ(cases[c].large_alloc, large_alloc) << cases[c].fill;
    // Read after the vector is deleted, so it also shows that the last element, pushed after any
    // doubling, is in the buffer handed over.
    EXPECT_EQ(cases[c].fill - 1, buffer[cases[c].fill - 1]);
    if (large_alloc)
      smunmap(buffer);
    else
      free(buffer);
  }
}

TEST_F(T_BigVector, ElementsAreCopyConstructed) {
  BigVector<std::string> v;
  for (unsigned i = 0; i < 100; ++i)
    v.PushBack(std::string(40, static_cast<char>('a' + i % 26)));
  BigVector<std::string> copy(v);
  v.Replace(3, "changed");
  // Index 3 was filled with 'a' + 3, which is 'd'. The copy keeps it although the source was
  // changed.
  EXPECT_EQ(std::string(40, 'd'), copy.At(3));
  EXPECT_EQ("changed", *v.AtPtr(3));
  v.Clear();
  // 99 % 26 is 21, hence 'v'. Clearing the source destroys its own strings, not those of the copy.
  EXPECT_EQ(std::string(40, 'v'), copy.At(99));
}

TEST_F(T_BigVector, OutOfRange) {
  Fill(3);
  // Index 3 lies within the allocated capacity but is the first one past the size, and the size is
  // what counts. SetSize is limited by the capacity instead, as it does not enlarge the buffer.
  // The death checks run in child processes, so vec_ stays usable between them.
  EXPECT_DEATH(vec_->At(3), "index < size_");
  EXPECT_DEATH(vec_->Replace(3, 1), "index < size_");
  EXPECT_DEATH(vec_->SetSize(vec_->capacity() + 1), "new_size <= capacity_");
}
