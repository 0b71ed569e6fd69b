#ifndef KELVO_FD_REFCOUNT_H_
#define KELVO_FD_REFCOUNT_H_

#include <pthread.h>

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/smallhash.h"
#include "kelvo/util/single_copy.h"

// Keeps at most one open descriptor per cached object: opening an object
// whose descriptor is open hands out the same descriptor again and counts
// one more reference; the last Close closes it.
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
  int Open(const shash::Any &id, const std::string &path);
  int Dup(int fd);
  int Close(int fd);

  // The descriptors are shared with the clone, not duplicated.
  FdRefcountMgr *Clone();
  void AssignFrom(FdRefcountMgr *other);

  SmallHashDynamic<shash::Any, int> *GetFdMapPtr() { return &map_fd_; }
  SmallHashDynamic<int, FdRefcountInfo> *GetRefcountMapPtr() {
    return &map_refcount_;
  }

 private:
  static uint32_t HashFd(const int &fd);
  static uint32_t HashId(const shash::Any &id);
  void InitMaps();

  // With the lock held: if the object has an open descriptor, counts one
  // more reference to it and stores it in *fd.
  bool ShareUnlocked(const shash::Any &id, int *fd);

  SmallHashDynamic<int, FdRefcountInfo> map_refcount_;
  SmallHashDynamic<shash::Any, int> map_fd_;
  pthread_mutex_t *lock_cache_refcount_;
};

#endif  // KELVO_FD_REFCOUNT_H_
