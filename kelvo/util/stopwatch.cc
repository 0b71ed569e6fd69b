#include "kelvo/util/stopwatch.h"

#include <cassert>
#include <cmath>
#include <cstring>

double DiffTimeSeconds(struct timeval start, struct timeval end) {
  // Whole seconds and microseconds apart keep small differences exact.
  const double diff = static_cast<double>(end.tv_sec - start.tv_sec) +
                      static_cast<double>(end.tv_usec - start.tv_usec) / 1e6;
  return fabs(diff);
}

StopWatch::StopWatch() : running_(false) {
  memset(&start_, 0, sizeof(start_));
  memset(&end_, 0, sizeof(end_));
}

void StopWatch::Start() {
  assert(!running_);
  gettimeofday(&start_, NULL);
  running_ = true;
}

void StopWatch::Stop() {
  assert(running_);
  gettimeofday(&end_, NULL);
  running_ = false;
}

void StopWatch::Reset() {
  memset(&start_, 0, sizeof(start_));
  memset(&end_, 0, sizeof(end_));
  running_ = false;
}

double StopWatch::GetTime() const {
  assert(!running_);
  return DiffTimeSeconds(start_, end_);
}
