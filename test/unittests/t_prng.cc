/*
 * Checks the random generator for a fixed sequence, full use of its range, repeatability and the
 * shape of its double and normal output. Every test starts with a fresh, unseeded Prng from
 * SetUp(); those that call InitLocaltime() may get other numbers on each run, so they test bounds
 * and not values.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include "kelvo/prng.h"

class T_Prng : public ::testing::Test {
 protected:
  virtual void SetUp() {
    for (unsigned i = 0; i < buf_size; ++i) buffer[i] = -1;
    for (unsigned i = 0; i < rnd_range; ++i) validation[i] = 0;
    prng_ = new Prng();
  }

  virtual void TearDown() { delete prng_; }

  static constexpr uint32_t buf_size = 100000;
  static constexpr uint32_t rnd_range = 100;
  int32_t buffer[buf_size];
  int32_t validation[rnd_range];
  Prng *prng_;
};

// Pins the exact output of an unseeded generator, so a change of algorithm or start state shows up
// here.
TEST_F(T_Prng, KnownSequence) {
  const uint32_t expected[] = {7, 10, 60, 40, 38};
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(expected[i], prng_->Next(100));
  // the first step from state 0 lands on the increment
  Prng stepped;
  stepped.NextDouble();
  Prng seeded;
  seeded.InitSeed(0x14057B7EF767814FULL);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(seeded.Next(1000000), stepped.Next(1000000));
  }
}

TEST_F(T_Prng, FullRange) {
  for (unsigned i = 0; i < buf_size; ++i) {
    const uint32_t value = prng_->Next(rnd_range);
    ASSERT_LT(value, rnd_range);
    validation[value] = 1;
  }
  // Each value seen has left a 1, so the sum reaches 100 only if none of the 100 is missing. With
  // 100000 draws a value comes up about 1000 times.
  int sum = 0;
  for (unsigned i = 0; i < rnd_range; ++i) sum += validation[i];
  EXPECT_EQ(static_cast<int>(rnd_range), sum);
}

TEST_F(T_Prng, FullRangeTimeseed) {
  prng_->InitLocaltime();
  for (unsigned i = 0; i < buf_size; ++i) {
    const uint32_t value = prng_->Next(rnd_range);
    ASSERT_LT(value, rnd_range);
    validation[value] = 1;
  }
  int sum = 0;
  for (unsigned i = 0; i < rnd_range; ++i) sum += validation[i];
  EXPECT_EQ(static_cast<int>(rnd_range), sum);
}

TEST_F(T_Prng, Deterministic) {
  const uint64_t bound = 268435455;
  prng_->InitSeed(7);
  for (unsigned i = 0; i < buf_size; ++i) buffer[i] = prng_->Next(bound);
  prng_->InitSeed(7);
  for (unsigned i = 0; i < buf_size; ++i) {
    // The bound lies below 2^31, so the detour through the signed buffer loses nothing.
    ASSERT_EQ(static_cast<uint32_t>(buffer[i]), prng_->Next(bound)) << i;
  }
}

TEST_F(T_Prng, NextDouble) {
  prng_->InitLocaltime();
  for (unsigned i = 0; i < 1000; ++i) {
    const double value = prng_->NextDouble();
    EXPECT_LE(0.0, value);
    EXPECT_GE(1.0, value);
  }
}

TEST_F(T_Prng, NormalDistribution) {
  prng_->InitLocaltime();
  double values[buf_size];
  for (unsigned i = 0; i < buf_size; ++i) values[i] = prng_->NextNormal();
  double sum = 0.0;
  for (unsigned i = 0; i < buf_size; ++i) sum += values[i];
  const double mean = sum / buf_size;
  // For 100000 draws the mean scatters by about 1/sqrt(100000) = 0.003, so 0.05 leaves wide room
  // for a random seed.
  EXPECT_LT(-0.05, mean);
  EXPECT_GT(0.05, mean);
  double squares = 0.0;
  for (unsigned i = 0; i < buf_size; ++i) {
    squares += (values[i] - mean) * (values[i] - mean);
  }
  const double variance = squares / (buf_size - 1);
  EXPECT_LT(0.95, variance);
  EXPECT_GT(1.05, variance);
}
