#include "kelvo/fd_refcount.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kelvo/murmur.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/smalloc.h"

namespace {

// The lock guards a few table operations only: spinning a little before
// sleeping spares concurrent openers the futex round trip.
pthread_mutex_t *NewMutex() {
  pthread_mutex_t *lock =
      reinterpret_cast<pthread_mutex_t *>(smalloc(sizeof(pthread_mutex_t)));
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  const int retval = pthread_mutex_init(lock, &attr);
  assert(retval == 0);
  (void)retval;
  pthread_mutexattr_destroy(&attr);
  return lock;
}

const unsigned kInitialMapSize = 21;

}  // anonymous namespace

uint32_t FdRefcountMgr::HashFd(const int &fd) {
  return MurmurHash2(&fd, sizeof(fd), 0x07387a4f);
}

uint32_t FdRefcountMgr::HashId(const shash::Any &id) {
  uint32_t result;
  memcpy(&result, id.digest + 4, sizeof(result));
  return result;
}

void FdRefcountMgr::InitMaps() {
  map_refcount_.Init(kInitialMapSize, -1, HashFd);
  map_fd_.Init(kInitialMapSize, shash::Any(), HashId);
}

FdRefcountMgr::FdRefcountMgr() : lock_cache_refcount_(NewMutex()) {
  InitMaps();
}

FdRefcountMgr::FdRefcountMgr(
    const SmallHashDynamic<int, FdRefcountInfo> &map_refcount,
    const SmallHashDynamic<shash::Any, int> &map_fd)
    : lock_cache_refcount_(NewMutex()) {
  InitMaps();
  map_refcount_.CopyFrom(map_refcount);
  map_fd_.CopyFrom(map_fd);
}

FdRefcountMgr::~FdRefcountMgr() {
  pthread_mutex_destroy(lock_cache_refcount_);
  free(lock_cache_refcount_);
}

FdRefcountMgr *FdRefcountMgr::Clone() {
  MutexLockGuard guard(lock_cache_refcount_);
  return new FdRefcountMgr(map_refcount_, map_fd_);
}

void FdRefcountMgr::AssignFrom(FdRefcountMgr *other) {
  if (other == this) return;
  MutexLockGuard guard_other(other->lock_cache_refcount_);
  MutexLockGuard guard(lock_cache_refcount_);
  map_refcount_.Clear();
  map_refcount_.CopyFrom(other->map_refcount_);
  map_fd_.Clear();
  map_fd_.CopyFrom(other->map_fd_);
}

bool FdRefcountMgr::ShareUnlocked(const shash::Any &id, int *fd) {
  if (!map_fd_.Lookup(id, fd)) return false;
  FdRefcountInfo info;
  const bool retval = map_refcount_.Lookup(*fd, &info);
  assert(retval);
  (void)retval;
  info.refcount++;
  map_refcount_.Insert(*fd, info);
  return true;
}

// The open and close calls run outside the lock: they are by far the
// slowest part, and under the lock they would serialise all threads.
int FdRefcountMgr::Open(const shash::Any &id, const std::string &path) {
  {
    MutexLockGuard guard(lock_cache_refcount_);
    int fd;
    if (ShareUnlocked(id, &fd)) return fd;
  }
  const int fd_new = open(path.c_str(), O_RDONLY);
  if (fd_new < 0) return fd_new;

  MutexLockGuard guard(lock_cache_refcount_);
  int fd;
  if (ShareUnlocked(id, &fd)) {
    // Another thread opened the object in the meantime: use its descriptor.
    close(fd_new);
    return fd;
  }
  FdRefcountInfo info;
  info.refcount = 1;
  info.id = id;
  map_fd_.Insert(id, fd_new);
  map_refcount_.Insert(fd_new, info);
  return fd_new;
}

int FdRefcountMgr::Dup(int fd) {
  MutexLockGuard guard(lock_cache_refcount_);
  FdRefcountInfo info;
  if (!map_refcount_.Lookup(fd, &info)) return dup(fd);
  info.refcount++;
  map_refcount_.Insert(fd, info);
  return fd;
}

int FdRefcountMgr::Close(int fd) {
  {
    MutexLockGuard guard(lock_cache_refcount_);
    FdRefcountInfo info;
    if (map_refcount_.Lookup(fd, &info)) {
      if (info.refcount > 1) {
        info.refcount--;
        map_refcount_.Insert(fd, info);
        return 0;
      }
      // Out of the tables before it is closed: the number may be reused
      // by the next open at once.
      map_fd_.Erase(info.id);
      map_refcount_.Erase(fd);
    }
  }
  return close(fd);
}
