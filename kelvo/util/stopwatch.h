#ifndef KELVO_UTIL_STOPWATCH_H_
#define KELVO_UTIL_STOPWATCH_H_

#include <sys/time.h>

// Seconds between two time values. The result is the distance, so an end
// before the start gives a positive value as well.
double DiffTimeSeconds(struct timeval start, struct timeval end);

// Wall-clock timer. Starting a running watch or stopping one that does not
// run is a bug and ends the process.
class StopWatch {
 public:
  StopWatch();
  void Start();
  void Stop();
  void Reset();
  // Seconds between Start and Stop; 0.0 after Reset.
  double GetTime() const;

 private:
  bool running_;
  struct timeval start_;
  struct timeval end_;
};

#endif  // KELVO_UTIL_STOPWATCH_H_
