#ifndef KELVO_PRNG_H_
#define KELVO_PRNG_H_

#include <stdint.h>
#include <sys/time.h>

#include <cassert>
#include <cmath>

// Knuth's MMIX linear congruential generator: fast and reproducible from a
// seed, for spreading load and shuffling, never for secrets.
class Prng {
 public:
  Prng() : state_(0) {}

  void InitSeed(const uint64_t seed) { state_ = seed; }

  void InitLocaltime() {
    struct timeval tv_now;
    int retval = gettimeofday(&tv_now, NULL);
    assert(retval == 0);
    (void)retval;
    state_ = tv_now.tv_usec;
  }

  // A number in [0, boundary); boundary must not be 0.
  uint32_t Next(const uint64_t boundary) {
    assert(boundary > 0);
    Advance();
    const double scaled = static_cast<double>(state_) *
                          static_cast<double>(boundary) * kTwoPowMinus64;
    return static_cast<uint32_t>(static_cast<uint64_t>(scaled) % boundary);
  }

  double NextDouble() {
    Advance();
    return static_cast<double>(state_) * kTwoPowMinus64;
  }

  // Box-Muller, cosine branch only: one standard normal value per call.
  double NextNormal() {
    const double u1 = NextDouble();
    const double u2 = NextDouble();
    return sqrt(-2.0 * log(u1)) * cos(2.0 * M_PI * u2);
  }

 private:
  static constexpr uint64_t a = 0x5851F42D4C957F2DLLU;
  static constexpr uint64_t c = 0x14057B7EF767814FLLU;
  static constexpr double kTwoPowMinus64 = 1.0 / 18446744073709551616.0;

  void Advance() { state_ = a * state_ + c; }

  uint64_t state_;
};

#endif  // KELVO_PRNG_H_
