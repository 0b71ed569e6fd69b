/*
 * Counts values in power-of-two bins that several threads may fill at once, and supplies the clock
 * behind the scope timer. The readers take no lock: they read the bins atomically but one after
 * the other, so a report made while values arrive is approximate. Quantile and text output both
 * start from the total of N().
 */
#include "kelvo/util/algorithm.h"

#include <time.h>

#include <cstdio>

Log2Histogram::Log2Histogram(unsigned int nbins) {
  // boundaries up to 2^31 fit the 32-bit bounds
  assert(nbins > 0);
  // 1u << 32 would be undefined, so 31 bins are the limit.
  assert(nbins < 32);
  this->bins_.assign(nbins + 1, 0);
  this->boundary_values_.assign(nbins + 1, 0);
  for (unsigned int i = 1; i <= nbins; ++i) {
    this->boundary_values_[i] = (1u << i);
  }
}

Log2Histogram::~Log2Histogram() {
  bins_.clear();
  boundary_values_.clear();
}

uint64_t Log2Histogram::N() {
  uint64_t n = 0;
  for (unsigned int i = 0; i < this->bins_.size(); ++i) {
    // The cast keeps a counter that has passed 2^31 - 1 from being added as a negative number.
    n += static_cast<uint32_t>(atomic_read32(&(this->bins_[i])));
  }
  return n;
}

unsigned int Log2Histogram::GetQuantile(float n) {
  const unsigned int nbins = this->bins_.size() - 1;
  const uint64_t total = this->N();
  // The overflow bin counts as the last one: it lies above all others.
  const double cutoff = static_cast<double>(total) * n;
  uint64_t cumulative = 0;
  for (unsigned int i = 1; i <= nbins; ++i) {
    const uint64_t count =
        static_cast<uint32_t>(atomic_read32(&(this->bins_[i])));
    // Example: 2 values in bin 3, 4 in bin 4 [8, 16) and n = 0.5 give cutoff 3; bin 3 reaches 2,
    // bin 4 reaches 6, so the fraction is (3 - 2) / 4 and the result 8 + 8 * 0.25 = 10. Skipping
    // empty bins also avoids a division by zero.
    if (count > 0 && static_cast<double>(cumulative + count) >= cutoff) {
      const double lower = (i == 1) ? 0.0 : this->boundary_values_[i - 1];
      const double upper = this->boundary_values_[i];
      double fraction = (cutoff - static_cast<double>(cumulative)) / count;
      if (fraction < 0.0) fraction = 0.0;
      return static_cast<unsigned int>(lower + (upper - lower) * fraction);
    }
    cumulative += count;
  }
  // Also the answer for an empty histogram, where no bin has a count.
  return this->boundary_values_[nbins];
}

std::string Log2Histogram::ToString() {
  const unsigned int nbins = this->bins_.size() - 1;
  const uint64_t total = this->N();
  std::string result;
  char line[128];
  for (unsigned int i = 1; i <= nbins + 1; ++i) {
    // the overflow bin is printed last
    const unsigned int bin = (i <= nbins) ? i : 0;
    const uint32_t count = atomic_read32(&(this->bins_[bin]));
    const unsigned int lower =
        (bin == 1) ? 0 : this->boundary_values_[bin == 0 ? nbins : bin - 1];
    const double percent =
        (total == 0) ? 0.0 : 100.0 * count / static_cast<double>(total);
    if (bin == 0) {
      snprintf(line, sizeof(line), "%10u -          inf : %10u (%6.2f%%)\n",
               lower, count, percent);
    } else {
      snprintf(line, sizeof(line), "%10u - %12u : %10u (%6.2f%%)\n", lower,
               this->boundary_values_[bin] - 1, count, percent);
    }
    result += line;
  }
  snprintf(line, sizeof(line), "total: %llu\n",
           static_cast<unsigned long long>(total));
  result += line;
  return result;
}

void Log2Histogram::PrintLog2Histogram() { printf("%s", ToString().c_str()); }

std::vector<atomic_int32> UTLog2Histogram::GetBins(const Log2Histogram &h) {
  return h.bins_;
}

// A timer built while this is off keeps start 0 and records nothing, even if the switch goes on
// before its scope ends.
bool HighPrecisionTimer::g_is_enabled = false;

uint64_t HighPrecisionTimer::NowNs() {
  struct timespec now;
  // Monotonic, so setting the wall clock cannot make a duration negative.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + now.tv_nsec;
}
