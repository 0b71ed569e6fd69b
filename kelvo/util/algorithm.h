#ifndef KELVO_UTIL_ALGORITHM_H_
#define KELVO_UTIL_ALGORITHM_H_

#include <stdint.h>

#include <cassert>
#include <string>
#include <vector>

#include "kelvo/prng.h"
#include "kelvo/util/atomic.h"

// A shuffled copy: position i swaps with i + Next(n - i), so the result
// depends only on the generator's state.
template <typename T>
std::vector<T> Shuffle(const std::vector<T> &input, Prng *prng) {
  std::vector<T> shuffled(input);
  const unsigned n = shuffled.size();
  for (unsigned i = 0; i < n; ++i) {
    const unsigned pos = i + prng->Next(n - i);
    const T tmp = shuffled[i];
    shuffled[i] = shuffled[pos];
    shuffled[pos] = tmp;
  }
  return shuffled;
}

// Sorts tractor ascending and applies the same moves to towed. Stable
// insertion sort: the vectors are small and nearly sorted.
template <typename U, typename V>
void SortTeam(std::vector<U> *tractor, std::vector<V> *towed) {
  assert(tractor);
  assert(towed);
  assert(tractor->size() == towed->size());
  const int n = tractor->size();
  for (int i = 1; i < n; ++i) {
    const U val_tractor = (*tractor)[i];
    const V val_towed = (*towed)[i];
    int pos;
    for (pos = i - 1; (pos >= 0) && ((*tractor)[pos] > val_tractor); --pos) {
      (*tractor)[pos + 1] = (*tractor)[pos];
      (*towed)[pos + 1] = (*towed)[pos];
    }
    (*tractor)[pos + 1] = val_tractor;
    (*towed)[pos + 1] = val_towed;
  }
}

// Bits counted in the field's own width: bit 63 of a 64-bit field is its
// sign bit.
template <typename T>
void SetBit(unsigned int bit, T *field) {
  *field |= static_cast<T>(1) << bit;
}

template <typename T>
void ClearBit(unsigned int bit, T *field) {
  *field &= ~(static_cast<T>(1) << bit);
}

template <typename T>
bool TestBit(unsigned int bit, const T field) {
  return (field & (static_cast<T>(1) << bit)) != 0;
}

// Counts values in power-of-two bins: bin 1 holds 0 and 1, bin i (2 to n)
// holds [2^(i-1), 2^i), bin 0 everything from 2^n on.
class Log2Histogram {
  friend class UTLog2Histogram;

 public:
  explicit Log2Histogram(unsigned int nbins);
  ~Log2Histogram();

  // Safe from any thread.
  void Add(uint64_t value) {
    unsigned int i;
    const unsigned int n = this->bins_.size() - 1;
    for (i = 1; i <= n; ++i) {
      if (value < this->boundary_values_[i]) {
        atomic_inc32(&(this->bins_[i]));
        return;
      }
    }
    atomic_inc32(&(this->bins_[0]));
  }

  // The number of values added.
  uint64_t N();
  // The value below which the fraction n of the values lies, interpolated
  // linearly inside its bin; the top boundary when it lies in bin 0.
  unsigned int GetQuantile(float n);
  std::string ToString();
  void PrintLog2Histogram();

 private:
  std::vector<atomic_int32> bins_;
  // Upper bound of each bin; element 0 is unused.
  std::vector<unsigned int> boundary_values_;
};

// Times the scope it lives in and adds the duration in nanoseconds to the
// histogram, but only while the process-wide switch is on; otherwise it
// costs one test of the switch.
class HighPrecisionTimer {
 public:
  static bool g_is_enabled;

  explicit HighPrecisionTimer(Log2Histogram *recorder)
      : timestamp_start_(g_is_enabled ? NowNs() : 0), recorder_(recorder) {}
  ~HighPrecisionTimer() {
    if (g_is_enabled && (timestamp_start_ != 0))
      recorder_->Add(NowNs() - timestamp_start_);
  }
  HighPrecisionTimer(const HighPrecisionTimer &) = delete;
  HighPrecisionTimer &operator=(const HighPrecisionTimer &) = delete;

 private:
  static uint64_t NowNs();
  uint64_t timestamp_start_;
  Log2Histogram *recorder_;
};

// Test access to the counters.
class UTLog2Histogram {
 public:
  std::vector<atomic_int32> GetBins(const Log2Histogram &h);
};

#endif  // KELVO_UTIL_ALGORITHM_H_
