#include "kelvo/util/posix_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <limits.h>
#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"

namespace {

// Misuse of a descriptor is a bug in the caller; a throwing Panic could be
// swallowed, so the process ends here.
[[noreturn]] void DieBadFd(const char *what, int fd) {
  fprintf(stderr, "%s: bad file descriptor %d (errno %d)\n", what, fd, errno);
  fflush(stderr);
  abort();
}

void CheckFd(const char *what, int fd) {
  if (fd < 0 || fcntl(fd, F_GETFD) < 0) DieBadFd(what, fd);
}

uint64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // anonymous namespace

void MakePipe(int pipe_fd[2]) {
  if (pipe_fd == NULL) {
    fprintf(stderr, "MakePipe: no descriptor array\n");
    abort();
  }
  if (pipe(pipe_fd) != 0) {
    fprintf(stderr, "MakePipe failed (errno %d)\n", errno);
    abort();
  }
}

void WritePipe(int fd, const void *buf, size_t nbyte) {
  ssize_t num_bytes;
  do {
    num_bytes = write(fd, buf, nbyte);
  } while ((num_bytes < 0) && (errno == EINTR));
  if (num_bytes < 0 && errno == EBADF) DieBadFd("WritePipe", fd);
  if ((num_bytes < 0) || (static_cast<size_t>(num_bytes) != nbyte)) {
    PANIC(kLogKelvo, kLogSyslogErr,
          "WritePipe failed: expected write size %lu, actually written %ld, "
          "errno %d, fd %d",
          static_cast<unsigned long>(nbyte), static_cast<long>(num_bytes),
          errno, fd);
  }
}

void ReadPipe(int fd, void *buf, size_t nbyte) {
  ssize_t num_bytes;
  do {
    num_bytes = read(fd, buf, nbyte);
  } while ((num_bytes < 0) && (errno == EINTR));
  if (num_bytes < 0 && errno == EBADF) DieBadFd("ReadPipe", fd);
  if ((num_bytes < 0) || (static_cast<size_t>(num_bytes) != nbyte)) {
    PANIC(kLogKelvo, kLogSyslogErr,
          "ReadPipe failed: expected read size %lu, actually read %ld, "
          "errno %d, fd %d",
          static_cast<unsigned long>(nbyte), static_cast<long>(num_bytes),
          errno, fd);
  }
}

bool ReadHalfPipe(int fd, void *buf, size_t nbyte, unsigned timeout_ms) {
  CheckFd("ReadHalfPipe", fd);
  char *dst = static_cast<char *>(buf);
  size_t nread = 0;
  const uint64_t deadline = NowMs() + timeout_ms;
  while (nread < nbyte) {
    // The time-out only applies until the record starts to arrive.
    int wait_ms = -1;
    if (nread == 0 && timeout_ms > 0) {
      const uint64_t now = NowMs();
      wait_ms = (now >= deadline) ? 0 : (deadline - now);
    }
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    const int retval = poll(&pfd, 1, wait_ms);
    if (retval < 0) {
      if (errno == EINTR) continue;
      PANIC(kLogKelvo, kLogSyslogErr, "ReadHalfPipe: poll failed (%d)", errno);
    }
    if (retval == 0) return false;
    if (pfd.revents & POLLNVAL) DieBadFd("ReadHalfPipe", fd);

    const ssize_t n = read(fd, dst + nread, nbyte - nread);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EBADF) DieBadFd("ReadHalfPipe", fd);
      PANIC(kLogKelvo, kLogSyslogErr,
            "ReadHalfPipe failed: read %lu of %lu bytes, errno %d, fd %d",
            static_cast<unsigned long>(nread),
            static_cast<unsigned long>(nbyte), errno, fd);
    }
    if (n == 0) {
      PANIC(kLogKelvo, kLogSyslogErr,
            "ReadHalfPipe failed: end of file after %lu of %lu bytes, fd %d",
            static_cast<unsigned long>(nread),
            static_cast<unsigned long>(nbyte), fd);
    }
    nread += n;
  }
  return true;
}

void ClosePipe(int pipe_fd[2]) {
  close(pipe_fd[0]);
  close(pipe_fd[1]);
}

void Block2Nonblock(int filedes) {
  const int flags = fcntl(filedes, F_GETFL);
  if (flags < 0) DieBadFd("Block2Nonblock", filedes);
  if (fcntl(filedes, F_SETFL, flags | O_NONBLOCK) < 0)
    DieBadFd("Block2Nonblock", filedes);
}

void Nonblock2Block(int filedes) {
  const int flags = fcntl(filedes, F_GETFL);
  if (flags < 0) DieBadFd("Nonblock2Block", filedes);
  if (fcntl(filedes, F_SETFL, flags & ~O_NONBLOCK) < 0)
    DieBadFd("Nonblock2Block", filedes);
}

bool SafeWrite(int fd, const void *buf, size_t nbyte) {
  const char *src = static_cast<const char *>(buf);
  while (nbyte > 0) {
    const ssize_t n = write(fd, src, nbyte);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    src += n;
    nbyte -= n;
  }
  return true;
}

bool SafeWriteV(int fd, struct iovec *iov, unsigned iovcnt) {
  // Work on a copy: partial writes move the entries' bases forward.
  std::vector<struct iovec> rest(iov, iov + iovcnt);
  size_t first = 0;
  while (first < rest.size() && rest[first].iov_len == 0) ++first;
  while (first < rest.size()) {
    const unsigned count =
        std::min<size_t>(rest.size() - first, static_cast<size_t>(IOV_MAX));
    ssize_t n = writev(fd, &rest[first], count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    while (n > 0) {
      const size_t step = std::min<size_t>(n, rest[first].iov_len);
      rest[first].iov_base = static_cast<char *>(rest[first].iov_base) + step;
      rest[first].iov_len -= step;
      n -= step;
      if (rest[first].iov_len == 0) ++first;
    }
    while (first < rest.size() && rest[first].iov_len == 0) ++first;
  }
  return true;
}

ssize_t SafeRead(int fd, void *buf, size_t nbyte) {
  char *dst = static_cast<char *>(buf);
  size_t total = 0;
  while (total < nbyte) {
    const ssize_t n = read(fd, dst + total, nbyte - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    total += n;
  }
  return total;
}

bool SafeReadToString(int fd, std::string *final_result) {
  if (final_result == NULL) return false;
  std::string result;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    result.append(buf, n);
  }
  final_result->swap(result);
  return true;
}
