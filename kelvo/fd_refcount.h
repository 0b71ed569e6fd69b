#ifndef KELVO_FD_REFCOUNT_H_
#define KELVO_FD_REFCOUNT_H_

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <cstring>
#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/smallhash.h"
#include "kelvo/util/single_copy.h"

// Keeps at most one open descriptor per cached object: opening an object
// whose descriptor is open hands out the same descriptor again and counts
// one more reference; the last Close closes it.
//
// Many threads open and close objects at once, so the tables are split into
// shards by object id, each behind its own lock.  A descriptor finds its
// shard through a routing table that is read without a lock.
class FdRefcountMgr : SingleCopy {
 public:
  struct FdRefcountInfo {
    FdRefcountInfo() : refcount(0) {}
    int refcount;
    shash::Any id;
  };

  FdRefcountMgr();
  // Starts from copies of the given tables (see Clone).
  FdRefcountMgr(const SmallHashDynamic<int, FdRefcountInfo> &map_refcount,
                const SmallHashDynamic<shash::Any, int> &map_fd);
  // Closes no descriptor.
  ~FdRefcountMgr();

  // The descriptor or -1 with errno set.
  int Open(const shash::Any &id, const std::string &path) {
    return Open(id, path.c_str());
  }
  int Open(const shash::Any &id, const char *path);
  int Dup(int fd);
  int Close(int fd);

  // The descriptors are shared with the clone, not duplicated.
  FdRefcountMgr *Clone();
  void AssignFrom(FdRefcountMgr *other);

  // Copies of all shards' tables taken at the call, for inspection; valid
  // until the next call.
  SmallHashDynamic<shash::Any, int> *GetFdMapPtr();
  SmallHashDynamic<int, FdRefcountInfo> *GetRefcountMapPtr();

 private:
  static const unsigned kShardBits = 4;
  static const unsigned kNumShards = 1u << kShardBits;
  // Descriptors below this, nearly all of them, are routed through a plain
  // array, the others through a locked table.
  static const unsigned kNumRoutedFds = 16384;
  // The array is laid out so that neighbouring descriptors, which threads
  // open and close at the same time, have their routes on different cache
  // lines.
  static const unsigned kRouteLineSize = 64;
  static const unsigned kNumRouteLines = kNumRoutedFds / kRouteLineSize;
  struct alignas(kRouteLineSize) RouteLine {
    std::atomic<uint8_t> routes[kRouteLineSize];
  };

  // Open counts the open objects per bucket of ids, so that it can skip
  // looking for a descriptor to share when there can be none, as for most
  // objects.
  static const unsigned kNumOpenHints = 4096;

  // The descriptors of the objects whose id falls into the shard.  Aligned
  // so that neighbouring locks do not share a cache line.
  struct alignas(64) Shard {
    pthread_mutex_t lock;
    SmallHashDynamic<int, FdRefcountInfo> map_refcount;
    SmallHashDynamic<shash::Any, int> map_fd;
  };

  static uint32_t HashFd(const int &fd);
  static uint32_t HashId(const shash::Any &id);
  static unsigned ShardIndex(const shash::Any &id);
  // Changed with the lock of the id's shard held, read without it.
  std::atomic<uint32_t> *OpenHintOf(const shash::Any &id) {
    uint32_t bits;
    memcpy(&bits, id.digest + 8, sizeof(bits));
    return &open_hints_[bits % kNumOpenHints];
  }
  // With the shard's lock held (or before the manager is shared): map_fd
  // gains an id that it does not hold yet, or loses one.
  void AddToMapFd(Shard *shard, const shash::Any &id, int fd);
  void EraseFromMapFd(Shard *shard, const shash::Any &id);
  static void InitMaps(SmallHashDynamic<int, FdRefcountInfo> *map_refcount,
                       SmallHashDynamic<shash::Any, int> *map_fd);
  void Init();
  // Spreads the entries of the two tables over the shards; with every
  // shard lock held or before the manager is shared.
  void Fill(const SmallHashDynamic<int, FdRefcountInfo> &map_refcount,
            const SmallHashDynamic<shash::Any, int> &map_fd);
  // Empties every shard and its routes; with every shard lock held.
  void Clear();
  void LockAll();
  void UnlockAll();

  // The shard that counts fd, or -1.  Without a lock: whoever holds a
  // reference to fd sees a stable result; others check it under the
  // shard's lock.
  int GetRoute(int fd);
  // With the lock of the shard that gains or loses fd.
  void SetRoute(int fd, int shard);
  // The route of a descriptor below kNumRoutedFds.
  std::atomic<uint8_t> *RouteOf(int fd) {
    return &route_lines_[fd % kNumRouteLines].routes[fd / kNumRouteLines];
  }

  // With the shard's lock held: if the object has an open descriptor,
  // counts one more reference to it and stores it in *fd.
  static bool ShareUnlocked(Shard *shard, const shash::Any &id, int *fd);
  // Locks the shard that counts fd, copies its count to *info and returns
  // the shard, or NULL if no shard counts fd.
  Shard *LockShardOfFd(int fd, FdRefcountInfo *info);

  Shard shards_[kNumShards];
  // Per bucket of ids, how many of its objects have an open descriptor.
  std::atomic<uint32_t> *open_hints_;
  // Shard index plus one per descriptor; 0 is none.
  RouteLine *route_lines_;
  pthread_mutex_t lock_routes_large_;
  SmallHashDynamic<int, uint8_t> routes_large_;

  SmallHashDynamic<shash::Any, int> snapshot_fd_;
  SmallHashDynamic<int, FdRefcountInfo> snapshot_refcount_;
};

#endif  // KELVO_FD_REFCOUNT_H_
