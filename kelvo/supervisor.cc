#include "kelvo/supervisor.h"

#include "kelvo/util/platform_linux.h"

Supervisor::Supervisor(uint64_t max_retries, uint64_t interval_sec)
    : max_retries_(max_retries), interval_(interval_sec) {}

Supervisor::~Supervisor() {}

bool Supervisor::Run() {
  uint64_t window_start = platform_monotonic_time();
  uint64_t failures = 0;
  while (true) {
    const bool result = Task();
    const uint64_t now = platform_monotonic_time();
    if (now - window_start >= interval_) {
      if (result) return true;
      // A new window; the failure that closed the old one does not count.
      window_start = now;
      failures = 0;
      continue;
    }
    if (result) return true;
    if (++failures > max_retries_) return false;
  }
}
