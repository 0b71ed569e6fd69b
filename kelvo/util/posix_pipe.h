#ifndef KELVO_UTIL_POSIX_PIPE_H_
#define KELVO_UTIL_POSIX_PIPE_H_

#include <sys/types.h>
#include <sys/uio.h>

#include <string>

// Whole-record pipe transfers. A bad descriptor is a programming error and
// ends the process; a short transfer panics.
void MakePipe(int pipe_fd[2]);
void WritePipe(int fd, const void *buf, size_t nbyte);
void ReadPipe(int fd, void *buf, size_t nbyte);
// Like ReadPipe but gives up when no data arrive within timeout_ms
// (0: wait without limit). Once data started to arrive the record is read
// to its end, so a time-out never loses bytes.
bool ReadHalfPipe(int fd, void *buf, size_t nbyte, unsigned timeout_ms);
void ClosePipe(int pipe_fd[2]);
void Block2Nonblock(int filedes);
void Nonblock2Block(int filedes);

// Loss-free descriptor I/O that goes on after partial transfers.
bool SafeWrite(int fd, const void *buf, size_t nbyte);
bool SafeWriteV(int fd, struct iovec *iov, unsigned iovcnt);
// Bytes read (fewer only at end of file) or -1.
ssize_t SafeRead(int fd, void *buf, size_t nbyte);
// Reads to the end of file.
bool SafeReadToString(int fd, std::string *final_result);

#endif  // KELVO_UTIL_POSIX_PIPE_H_
