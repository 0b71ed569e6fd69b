#ifndef KELVO_SUPERVISOR_H_
#define KELVO_SUPERVISOR_H_

#include <stdint.h>

// Runs a task until it succeeds; gives up when it fails more than
// max_retries times within one interval of seconds.
class Supervisor {
 public:
  Supervisor(uint64_t max_retries, uint64_t interval_sec);
  virtual ~Supervisor();
  bool Run();
  virtual bool Task() = 0;

 private:
  uint64_t max_retries_;
  uint64_t interval_;
};

#endif  // KELVO_SUPERVISOR_H_
