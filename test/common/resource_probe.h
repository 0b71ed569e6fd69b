#ifndef TEST_COMMON_RESOURCE_PROBE_H_
#define TEST_COMMON_RESOURCE_PROBE_H_

#include <stdint.h>

#include <functional>
#include <string>

// Bytes the program has allocated on the heap and not freed yet, as the
// allocator in use counts them (also under the address sanitizer, whose
// quarantine does not count).
uint64_t HeapBytesInUse();

// How a call run by RunBoundedInChild went.
struct BoundedRun {
  BoundedRun()
      : finished(false), exited_ok(false), wall_ms(0), peak_growth_bytes(0) {}
  bool finished;        // ended before the time bound
  bool exited_ok;       // and returned normally
  uint64_t wall_ms;     // till it ended or was killed
  // Resident memory the call added at its peak, its own child processes
  // included.
  uint64_t peak_growth_bytes;
  std::string result;   // what the call returned
};

// Runs call in a forked child process and watches it: killed after
// timeout_ms, and its address space may grow by address_space_bytes at most,
// so that a call that runs away cannot take the test program or the machine
// with it. The call must not rely on threads of the test program.
BoundedRun RunBoundedInChild(const std::function<std::string()> &call,
                             unsigned timeout_ms,
                             uint64_t address_space_bytes);

#endif  // TEST_COMMON_RESOURCE_PROBE_H_
