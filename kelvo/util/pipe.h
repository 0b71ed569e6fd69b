#ifndef KELVO_UTIL_PIPE_H_
#define KELVO_UTIL_PIPE_H_

// A pipe between exactly two parties whose failures are fatal. The type
// parameter only keeps pipes of different uses apart.

#include <errno.h>
#include <unistd.h>

#include <cstddef>

#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/single_copy.h"

enum PipeType {
  kPipeThreadTerminator = 0,
  kPipeWatchdog,
  kPipeWatchdogSupervisor,
  kPipeWatchdogPid,
  kPipeDetachedChild,
  kPipeTest,
  kPipeDownloadJobs,
  kPipeDownloadJobsResults,
};

template <PipeType pipeType>
class Pipe : public SingleCopy {
 public:
  Pipe() {
    int pipe_fd[2];
    MakePipe(pipe_fd);
    fd_read_ = pipe_fd[0];
    fd_write_ = pipe_fd[1];
  }
  // Adopts two open descriptors.
  Pipe(const int fd_read, const int fd_write)
      : fd_read_(fd_read), fd_write_(fd_write) {}
  ~Pipe() { Close(); }

  void Close() {
    CloseReadFd();
    CloseWriteFd();
  }
  void CloseReadFd() {
    if (fd_read_ >= 0) {
      close(fd_read_);
      fd_read_ = -1;
    }
  }
  void CloseWriteFd() {
    if (fd_write_ >= 0) {
      close(fd_write_);
      fd_write_ = -1;
    }
  }

  // The raw bytes of the value, written in one piece.
  template <typename T>
  bool Write(const T &data) {
    WritePipe(fd_write_, &data, sizeof(T));
    return true;
  }
  bool Write(const void *buf, size_t nbyte) {
    WritePipe(fd_write_, buf, nbyte);
    return true;
  }

  // False on a short read or end of file.
  template <typename T>
  bool TryRead(T *data) {
    ssize_t num_bytes;
    do {
      num_bytes = read(fd_read_, data, sizeof(T));
    } while ((num_bytes < 0) && (errno == EINTR));
    return (num_bytes >= 0) && (static_cast<size_t>(num_bytes) == sizeof(T));
  }

  template <typename T>
  bool Read(T *data) {
    ReadPipe(fd_read_, data, sizeof(T));
    return true;
  }
  bool Read(void *buf, size_t nbyte) {
    ReadPipe(fd_read_, buf, nbyte);
    return true;
  }

  int GetReadFd() const { return fd_read_; }
  int GetWriteFd() const { return fd_write_; }

 private:
  static void MakePipe(int pipe_fd[2]) {
    if (pipe(pipe_fd) < 0) {
      PANIC(kLogKelvo, kLogDebug | kLogSyslogErr,
            "MakePipe failed with errno %d", errno);
    }
  }

  static void WritePipe(int fd, const void *buf, size_t nbyte) {
    ssize_t num_bytes;
    do {
      num_bytes = write(fd, buf, nbyte);
    } while ((num_bytes < 0) && (errno == EINTR));
    if ((num_bytes < 0) || (static_cast<size_t>(num_bytes) != nbyte)) {
      PANIC(kLogKelvo, kLogDebug | kLogSyslogErr,
            "WritePipe failed: expected write size %lu, "
            "actually written %lu, errno %d, fd %d",
            nbyte, static_cast<unsigned long>(num_bytes), errno, fd);
    }
  }

  static void ReadPipe(int fd, void *buf, size_t nbyte) {
    ssize_t num_bytes;
    do {
      num_bytes = read(fd, buf, nbyte);
    } while ((num_bytes < 0) && (errno == EINTR));
    if ((num_bytes < 0) || (static_cast<size_t>(num_bytes) != nbyte)) {
      PANIC(kLogKelvo, kLogDebug | kLogSyslogErr,
            "ReadPipe failed: expected read size %lu, "
            "actually read %lu, errno %d, fd %d",
            nbyte, static_cast<unsigned long>(num_bytes), errno, fd);
    }
  }

  int fd_read_;
  int fd_write_;
};

#endif  // KELVO_UTIL_PIPE_H_
