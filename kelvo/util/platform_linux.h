#ifndef KELVO_UTIL_PLATFORM_LINUX_H_
#define KELVO_UTIL_PLATFORM_LINUX_H_

// Thin wrappers over Linux calls, inline so that each unit can inline them.

#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <string>

typedef pthread_spinlock_t platform_spinlock;

// pshared is PTHREAD_PROCESS_PRIVATE (0) or PTHREAD_PROCESS_SHARED.
static inline int platform_spinlock_init(platform_spinlock *lock, int pshared) {
  return pthread_spin_init(lock, pshared);
}
static inline int platform_spinlock_destroy(platform_spinlock *lock) {
  return pthread_spin_destroy(lock);
}
// 0 when taken; non-zero when held by anyone, the caller included.
static inline int platform_spinlock_trylock(platform_spinlock *lock) {
  return pthread_spin_trylock(lock);
}
static inline void platform_spinlock_unlock(platform_spinlock *lock) {
  pthread_spin_unlock(lock);
}

typedef struct stat64 platform_stat64;

// 0 on success, -1 on failure (errno set).
static inline int platform_stat(const char *path, platform_stat64 *buf) {
  return stat64(path, buf);
}

static inline timespec platform_time_with_clock(int clock) {
  struct timespec tp;
  int retval = clock_gettime(clock, &tp);
  assert(retval == 0);
  (void)retval;
  return tp;
}

// Whole seconds of the coarse monotonic clock, rounded to the nearest.
static inline uint64_t platform_monotonic_time() {
  struct timespec tp = platform_time_with_clock(CLOCK_MONOTONIC_COARSE);
  uint64_t result = tp.tv_sec;
  if (tp.tv_nsec > 499999999) ++result;
  return result;
}

static inline uint64_t platform_monotonic_time_ns() {
  struct timespec tp = platform_time_with_clock(CLOCK_MONOTONIC);
  return static_cast<uint64_t>(static_cast<double>(tp.tv_sec) * 1e9 +
                               static_cast<double>(tp.tv_nsec));
}

static inline std::string platform_getexepath() {
  char buf[4097];
  ssize_t ret = readlink("/proc/self/exe", buf, 4096);
  if (ret <= 0) return std::string();
  buf[ret] = '\0';
  return std::string(buf);
}

static inline uint64_t platform_memsize() {
  return static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
         static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

static inline bool platform_setxattr(const std::string &path,
                                     const std::string &name,
                                     const std::string &value) {
  int retval = setxattr(path.c_str(), name.c_str(), value.c_str(),
                        value.size(), 0);
  return retval == 0;
}

#endif  // KELVO_UTIL_PLATFORM_LINUX_H_
