/*
 * Swaps descriptors 1 and 2 for in-memory files and puts the saved originals back on destruction.
 * Flushing stdio before each switch keeps buffered text on the side where it was written.
 */
#include "test/unittests/publish/output_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <string>

#include "kelvo/util/posix_pipe.h"

namespace publish {

OutputCapture::OutputCapture() {
  fflush(stdout);
  fflush(stderr);
  for (int i = 0; i < 2; ++i) {
    // In memory: a child that dropped its rights can capture, too.
    capture_fds_[i] = memfd_create("output_capture", 0);
    assert(capture_fds_[i] >= 0);
    saved_fds_[i] = dup(i + 1);
    assert(saved_fds_[i] >= 0);
    const int retval = dup2(capture_fds_[i], i + 1);
    assert(retval == i + 1);
  }
}

OutputCapture::~OutputCapture() {
  fflush(stdout);
  fflush(stderr);
  for (int i = 0; i < 2; ++i) {
    dup2(saved_fds_[i], i + 1);
    close(saved_fds_[i]);
    close(capture_fds_[i]);
  }
}

std::string OutputCapture::ReadBack(int fd) {
  fflush(stdout);
  fflush(stderr);
  std::string content;
  const int fd_read = dup(fd);
  assert(fd_read >= 0);
  // The duplicate shares its offset with descriptor 1 or 2, so this rewinds the writer too.
  // Reading through to the end moves it back, and later output follows the earlier.
  lseek(fd_read, 0, SEEK_SET);
  const bool retval = SafeReadToString(fd_read, &content);
  assert(retval);
  close(fd_read);
  return content;
}

std::string OutputCapture::Stdout() { return ReadBack(capture_fds_[0]); }
std::string OutputCapture::Stderr() { return ReadBack(capture_fds_[1]); }

}  // namespace publish
