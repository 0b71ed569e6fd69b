/*
 * Measures what a call costs by running it in a forked child with a cap on its address space and a
 * time bound. The child reports through a pipe: one byte for a normal return, the memory growth,
 * the length of the result and the result itself. The parent collects these bytes until the pipe
 * ends or time runs out, reaps the child and only then decodes them. A separate function reads the
 * heap usage of the current process.
 */
#include "test/common/resource_probe.h"

#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kelvo/util/posix_pipe.h"

#if defined(__SANITIZE_ADDRESS__)
#define KELVO_PROBE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVO_PROBE_ASAN 1
#endif
#endif

#ifdef KELVO_PROBE_ASAN
// From the sanitizer runtime (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// A monotonic clock keeps the time bound right when the system time is set. 2 s and 345678901 ns
// give 2345.
uint64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Size and resident part of this process's address space, in bytes.
bool ReadStatm(uint64_t *size, uint64_t *resident) {
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == NULL) return false;
  unsigned long long pages_size = 0, pages_resident = 0;
  // The file counts in pages, with the total size first and the resident part second. Both outputs
  // are written even when parsing fails, so the return value has to be checked.
  const bool ok = fscanf(f, "%llu %llu", &pages_size, &pages_resident) == 2;
  fclose(f);
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  *size = pages_size * page;
  *resident = pages_resident * page;
  return ok;
}

// The child's part: run the call, then send whether it returned, the peak
// growth and the result.
void RunAsChild(const std::function<std::string()> &call,
                uint64_t address_space_bytes, int fd_result) {
  uint64_t size = 0, resident = 0;
  if (ReadStatm(&size, &resident)) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0) {
      // The child inherits the mappings of the test program, so the allowance is added to the
      // present size. A soft limit above the hard limit would be rejected, hence the minimum.
      limit.rlim_cur = std::min<uint64_t>(size + address_space_bytes,
                                          limit.rlim_max);
      setrlimit(RLIMIT_AS, &limit);
    }
  }
  std::string result;
  char returned = 0;
  // An exception, such as a failed allocation under the limit, leaves returned at 0, and the
  // report is still sent.
  try {
    result = call();
    returned = 1;
  } catch (...) {
  }
  struct rusage self, children;
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  // Linux gives ru_maxrss in KiB. The larger of the two peaks counts, not their sum: 50000 for the
  // child and 20000 for its own children, with 30000 KiB resident at the start, yield a growth of
  // 20000 KiB.
  const uint64_t peak =
      static_cast<uint64_t>(std::max(self.ru_maxrss, children.ru_maxrss)) *
      1024;
  const uint64_t growth = (peak > resident) ? peak - resident : 0;
  const uint64_t length = result.size();
  const bool sent = SafeWrite(fd_result, &returned, 1) &&
                    SafeWrite(fd_result, &growth, sizeof(growth)) &&
                    SafeWrite(fd_result, &length, sizeof(length)) &&
                    SafeWrite(fd_result, result.data(), result.size());
  // Skips the exit handlers and stdio buffers copied from the test program, which would otherwise
  // run or be written twice.
  _exit(sent ? 0 : 1);
}

}  // anonymous namespace

uint64_t HeapBytesInUse() {
#ifdef KELVO_PROBE_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  // Blocks from the arena and blocks that malloc mapped separately are counted in different
  // fields.
  return info.uordblks + info.hblkhd;
#endif
}

BoundedRun RunBoundedInChild(const std::function<std::string()> &call,
                             unsigned timeout_ms,
                             uint64_t address_space_bytes) {
  BoundedRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  const uint64_t start = NowMs();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return run;
  }
  if (pid == 0) {
    close(fds[0]);
    // Does not return, so the child never reaches the parent's code below.
    RunAsChild(call, address_space_bytes, fds[1]);
  }
  // The read below reports the end of the pipe only when no write end is open, the parent's own
  // copy included.
  close(fds[1]);

  std::string received;
  bool timed_out = false;
  while (true) {
    // Recomputed in each round, so interrupted waits do not extend the bound: with 1000 ms allowed
    // and 300 ms gone, poll waits at most 700 ms.
    const uint64_t elapsed = NowMs() - start;
    if (elapsed >= timeout_ms) {
      timed_out = true;
      break;
    }
    struct pollfd pfd = {fds[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(timeout_ms - elapsed));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t nbytes = read(fds[0], buf, sizeof(buf));
    if (nbytes < 0 && errno == EINTR) continue;
    if (nbytes <= 0) break;
    received.append(buf, nbytes);
  }
  close(fds[0]);
  // Has to precede waitpid, which would otherwise block for as long as the call keeps running.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.wall_ms = NowMs() - start;
  run.finished = !timed_out;

  const size_t header = 1 + 2 * sizeof(uint64_t);
  if (run.finished && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      received.size() >= header) {
    uint64_t length = 0;
    memcpy(&run.peak_growth_bytes, received.data() + 1, sizeof(uint64_t));
    memcpy(&length, received.data() + 1 + sizeof(uint64_t), sizeof(length));
    // Rejects a report cut short. The header takes 17 bytes, so a result of 5 bytes must arrive as
    // 22. The growth is already filled in, also for a call that threw.
    if (received.size() == header + length) {
      run.exited_ok = (received[0] == 1);
      run.result = received.substr(header);
    }
  }
  return run;
}
