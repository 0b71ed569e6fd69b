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

// The locks guard a few table operations only: spinning a little before
// sleeping spares concurrent openers the futex round trip.
void InitMutex(pthread_mutex_t *lock) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  const int retval = pthread_mutex_init(lock, &attr);
  assert(retval == 0);
  (void)retval;
  pthread_mutexattr_destroy(&attr);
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

unsigned FdRefcountMgr::ShardIndex(const shash::Any &id) {
  // The tables place keys by the high bits of the same hash: mix it, so
  // that every shard's table is used whole.
  return (HashId(id) * 0x9E3779B1u) >> (32 - kShardBits);
}

void FdRefcountMgr::InitMaps(
    SmallHashDynamic<int, FdRefcountInfo> *map_refcount,
    SmallHashDynamic<shash::Any, int> *map_fd) {
  map_refcount->Init(kInitialMapSize, -1, HashFd);
  map_fd->Init(kInitialMapSize, shash::Any(), HashId);
}

void FdRefcountMgr::Init() {
  for (unsigned i = 0; i < kNumShards; ++i) {
    InitMutex(&shards_[i].lock);
    InitMaps(&shards_[i].map_refcount, &shards_[i].map_fd);
  }
  open_hints_ = new std::atomic<uint32_t>[kNumOpenHints];
  for (unsigned i = 0; i < kNumOpenHints; ++i)
    open_hints_[i].store(0, std::memory_order_relaxed);
  route_lines_ = new RouteLine[kNumRouteLines];
  for (unsigned i = 0; i < kNumRoutedFds; ++i)
    RouteOf(i)->store(0, std::memory_order_relaxed);
  InitMutex(&lock_routes_large_);
  routes_large_.Init(kInitialMapSize, -1, HashFd);
  InitMaps(&snapshot_refcount_, &snapshot_fd_);
}

FdRefcountMgr::FdRefcountMgr() { Init(); }

FdRefcountMgr::FdRefcountMgr(
    const SmallHashDynamic<int, FdRefcountInfo> &map_refcount,
    const SmallHashDynamic<shash::Any, int> &map_fd) {
  Init();
  Fill(map_refcount, map_fd);
}

FdRefcountMgr::~FdRefcountMgr() {
  for (unsigned i = 0; i < kNumShards; ++i)
    pthread_mutex_destroy(&shards_[i].lock);
  pthread_mutex_destroy(&lock_routes_large_);
  delete[] route_lines_;
  delete[] open_hints_;
}

int FdRefcountMgr::GetRoute(int fd) {
  if (fd < 0) return -1;
  if (static_cast<unsigned>(fd) < kNumRoutedFds)
    return static_cast<int>(RouteOf(fd)->load(std::memory_order_acquire)) - 1;
  MutexLockGuard guard(&lock_routes_large_);
  uint8_t route;
  if (!routes_large_.Lookup(fd, &route)) return -1;
  return static_cast<int>(route) - 1;
}

void FdRefcountMgr::SetRoute(int fd, int shard) {
  assert(fd >= 0);
  const uint8_t route = static_cast<uint8_t>(shard + 1);
  if (static_cast<unsigned>(fd) < kNumRoutedFds) {
    RouteOf(fd)->store(route, std::memory_order_release);
    return;
  }
  MutexLockGuard guard(&lock_routes_large_);
  if (route == 0) {
    routes_large_.Erase(fd);
  } else {
    routes_large_.Insert(fd, route);
  }
}

void FdRefcountMgr::LockAll() {
  for (unsigned i = 0; i < kNumShards; ++i)
    pthread_mutex_lock(&shards_[i].lock);
}

void FdRefcountMgr::UnlockAll() {
  for (unsigned i = kNumShards; i > 0; --i)
    pthread_mutex_unlock(&shards_[i - 1].lock);
}

void FdRefcountMgr::Fill(
    const SmallHashDynamic<int, FdRefcountInfo> &map_refcount,
    const SmallHashDynamic<shash::Any, int> &map_fd) {
  const int *fds = map_refcount.keys();
  const FdRefcountInfo *infos = map_refcount.values();
  for (uint32_t i = 0; i < map_refcount.capacity(); ++i) {
    if (fds[i] == map_refcount.empty_key()) continue;
    const unsigned index = ShardIndex(infos[i].id);
    shards_[index].map_refcount.Insert(fds[i], infos[i]);
    SetRoute(fds[i], index);
  }
  const shash::Any *ids = map_fd.keys();
  const int *id_fds = map_fd.values();
  for (uint32_t i = 0; i < map_fd.capacity(); ++i) {
    if (ids[i] == map_fd.empty_key()) continue;
    AddToMapFd(&shards_[ShardIndex(ids[i])], ids[i], id_fds[i]);
  }
}

void FdRefcountMgr::AddToMapFd(Shard *shard, const shash::Any &id, int fd) {
  OpenHintOf(id)->fetch_add(1, std::memory_order_relaxed);
  shard->map_fd.Insert(id, fd);
}

void FdRefcountMgr::EraseFromMapFd(Shard *shard, const shash::Any &id) {
  if (shard->map_fd.Erase(id))
    OpenHintOf(id)->fetch_sub(1, std::memory_order_relaxed);
}

void FdRefcountMgr::Clear() {
  for (unsigned s = 0; s < kNumShards; ++s) {
    SmallHashDynamic<int, FdRefcountInfo> *map = &shards_[s].map_refcount;
    for (uint32_t i = 0; i < map->capacity(); ++i) {
      if (map->keys()[i] != map->empty_key()) SetRoute(map->keys()[i], -1);
    }
    map->Clear();
    shards_[s].map_fd.Clear();
  }
  for (unsigned i = 0; i < kNumOpenHints; ++i)
    open_hints_[i].store(0, std::memory_order_relaxed);
}

FdRefcountMgr *FdRefcountMgr::Clone() {
  FdRefcountMgr *result = new FdRefcountMgr();
  LockAll();
  for (unsigned s = 0; s < kNumShards; ++s)
    result->Fill(shards_[s].map_refcount, shards_[s].map_fd);
  UnlockAll();
  return result;
}

void FdRefcountMgr::AssignFrom(FdRefcountMgr *other) {
  if (other == this) return;
  other->LockAll();
  LockAll();
  Clear();
  for (unsigned s = 0; s < kNumShards; ++s)
    Fill(other->shards_[s].map_refcount, other->shards_[s].map_fd);
  UnlockAll();
  other->UnlockAll();
}

SmallHashDynamic<shash::Any, int> *FdRefcountMgr::GetFdMapPtr() {
  LockAll();
  snapshot_fd_.Clear();
  for (unsigned s = 0; s < kNumShards; ++s)
    snapshot_fd_.CopyFrom(shards_[s].map_fd);
  UnlockAll();
  return &snapshot_fd_;
}

SmallHashDynamic<int, FdRefcountMgr::FdRefcountInfo> *
FdRefcountMgr::GetRefcountMapPtr() {
  LockAll();
  snapshot_refcount_.Clear();
  for (unsigned s = 0; s < kNumShards; ++s)
    snapshot_refcount_.CopyFrom(shards_[s].map_refcount);
  UnlockAll();
  return &snapshot_refcount_;
}

bool FdRefcountMgr::ShareUnlocked(Shard *shard, const shash::Any &id,
                                  int *fd) {
  if (!shard->map_fd.Lookup(id, fd)) return false;
  FdRefcountInfo info;
  const bool retval = shard->map_refcount.Lookup(*fd, &info);
  assert(retval);
  (void)retval;
  info.refcount++;
  shard->map_refcount.Insert(*fd, info);
  return true;
}

// A caller that holds a reference to fd finds the route that was set
// before the descriptor was handed out, and the shard cannot drop fd while
// the reference lasts.  Anyone else is told that no shard counts fd.
FdRefcountMgr::Shard *FdRefcountMgr::LockShardOfFd(int fd,
                                                    FdRefcountInfo *info) {
  const int index = GetRoute(fd);
  if (index < 0) return NULL;
  Shard *shard = &shards_[index];
  pthread_mutex_lock(&shard->lock);
  if (shard->map_refcount.Lookup(fd, info)) return shard;
  pthread_mutex_unlock(&shard->lock);
  return NULL;
}

// The open and close calls run outside the locks: they are by far the
// slowest part, and under a lock they would serialise the threads.
int FdRefcountMgr::Open(const shash::Any &id, const char *path) {
  const unsigned index = ShardIndex(id);
  Shard *shard = &shards_[index];
  int fd;
  // Whoever got a descriptor of the object from this manager sees the
  // hint counting it; a hint read while another thread opens or closes the
  // object may lag behind, which the look under the lock below corrects.
  if (OpenHintOf(id)->load(std::memory_order_relaxed) > 0) {
    MutexLockGuard guard(&shard->lock);
    if (ShareUnlocked(shard, id, &fd)) return fd;
  }
  const int fd_new = open(path, O_RDONLY);
  if (fd_new < 0) return fd_new;

  {
    MutexLockGuard guard(&shard->lock);
    if (!ShareUnlocked(shard, id, &fd)) {
      FdRefcountInfo info;
      info.refcount = 1;
      info.id = id;
      AddToMapFd(shard, id, fd_new);
      shard->map_refcount.Insert(fd_new, info);
      SetRoute(fd_new, index);
      return fd_new;
    }
  }
  // Another thread opened the object in the meantime: use its descriptor.
  close(fd_new);
  return fd;
}

int FdRefcountMgr::Dup(int fd) {
  FdRefcountInfo info;
  Shard *shard = LockShardOfFd(fd, &info);
  if (shard == NULL) return dup(fd);
  info.refcount++;
  shard->map_refcount.Insert(fd, info);
  pthread_mutex_unlock(&shard->lock);
  return fd;
}

int FdRefcountMgr::Close(int fd) {
  FdRefcountInfo info;
  Shard *shard = LockShardOfFd(fd, &info);
  if (shard != NULL) {
    if (info.refcount > 1) {
      info.refcount--;
      shard->map_refcount.Insert(fd, info);
      pthread_mutex_unlock(&shard->lock);
      return 0;
    }
    // Out of the tables before it is closed: the number may be reused by
    // the next open at once.
    EraseFromMapFd(shard, info.id);
    shard->map_refcount.Erase(fd);
    SetRoute(fd, -1);
    pthread_mutex_unlock(&shard->lock);
  }
  return close(fd);
}
