#include "kelvo/util/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include "kelvo/util/posix_pipe.h"

namespace {

int OpenLockFile(const std::string &path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

// Takes the lock on an open descriptor: 0, -1 on error, -2 when held.
int Flock(int fd, bool wait) {
  int retval;
  do {
    retval = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (retval != 0 && errno == EINTR);
  if (retval == 0) return 0;
  return (errno == EWOULDBLOCK) ? -2 : -1;
}

int LockPath(const std::string &path, bool wait) {
  const int fd = OpenLockFile(path);
  if (fd < 0) return -1;
  const int retval = Flock(fd, wait);
  if (retval != 0) {
    close(fd);
    return retval;
  }
  return fd;
}

}  // anonymous namespace

int TryLockFile(const std::string &path) { return LockPath(path, false); }

int LockFile(const std::string &path) { return LockPath(path, true); }

int WritePidFile(const std::string &path) {
  const int fd = LockPath(path, false);
  if (fd < 0) return fd;
  // Only the lock holder may rewrite the file.
  char buf[32];
  const int len = snprintf(buf, sizeof(buf), "%d\n", getpid());
  if (ftruncate(fd, 0) != 0 || pwrite(fd, buf, len, 0) != len) {
    UnlockFile(fd);
    return -1;
  }
  return fd;
}

void UnlockFile(const int filedes) {
  flock(filedes, LOCK_UN);
  close(filedes);
}
