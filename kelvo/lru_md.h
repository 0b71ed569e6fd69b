#ifndef KELVO_LRU_MD_H_
#define KELVO_LRU_MD_H_

// Caches of file-system metadata for the client: inode to entry, inode to
// path, path digest to entry (with negative entries for missing paths).

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <cassert>
#include <cstring>

#include "kelvo/crypto/hash.h"
#include "kelvo/directory_entry.h"
#include "kelvo/fuse_notify.h"
#include "kelvo/lru.h"
#include "kelvo/murmur.h"
#include "kelvo/shortstring.h"
#include "kelvo/statistics.h"
#include "kelvo/util/mutex.h"

namespace lru {

static inline uint32_t hasher_md5(const shash::Md5 &key) {
  // The digest is well mixed already: four of its bytes suffice.
  uint32_t result;
  memcpy(&result, key.digest + 4, sizeof(result));
  return result;
}

static inline uint32_t hasher_inode(const fuse_ino_t &inode) {
  return MurmurHash2(&inode, sizeof(inode), 0x07387a4f);
}

// Every file system call of every client thread looks up these caches:
// split them so that the threads rarely meet on one lock.
const unsigned kMetadataCacheShards = 16;

// Hits always count as use: the caller's update_lru is not honoured.
class InodeCache : public LruCache<fuse_ino_t, catalog::DirectoryEntry> {
 public:
  InodeCache(const unsigned int cache_size, perf::Statistics *statistics)
      : LruCache<fuse_ino_t, catalog::DirectoryEntry>(
            cache_size, fuse_ino_t(-1), hasher_inode,
            perf::StatisticsTemplate("inode_cache", statistics),
            kMetadataCacheShards) {}

  virtual bool Insert(const fuse_ino_t &inode,
                      const catalog::DirectoryEntry &dirent) {
    return LruCache<fuse_ino_t, catalog::DirectoryEntry>::Insert(inode, dirent);
  }
  virtual bool Lookup(const fuse_ino_t &inode, catalog::DirectoryEntry *dirent,
                      bool /* update_lru */ = true) {
    return LruCache<fuse_ino_t, catalog::DirectoryEntry>::Lookup(inode, dirent,
                                                                 true);
  }
  virtual void Drop() { LruCache<fuse_ino_t, catalog::DirectoryEntry>::Drop(); }
};

class PathCache : public LruCache<fuse_ino_t, PathString> {
 public:
  PathCache(const unsigned int cache_size, perf::Statistics *statistics)
      : LruCache<fuse_ino_t, PathString>(
            cache_size, fuse_ino_t(-1), hasher_inode,
            perf::StatisticsTemplate("path_cache", statistics),
            kMetadataCacheShards) {}

  virtual bool Insert(const fuse_ino_t &inode, const PathString &path) {
    return LruCache<fuse_ino_t, PathString>::Insert(inode, path);
  }
  virtual bool Lookup(const fuse_ino_t &inode, PathString *path,
                      bool /* update_lru */ = true) {
    return LruCache<fuse_ino_t, PathString>::Lookup(inode, path, true);
  }
  virtual void Drop() { LruCache<fuse_ino_t, PathString>::Drop(); }
};

class Md5PathCache : public LruCache<shash::Md5, catalog::DirectoryEntry> {
 public:
  Md5PathCache(const unsigned int cache_size, perf::Statistics *statistics)
      : LruCache<shash::Md5, catalog::DirectoryEntry>(
            cache_size, shash::Md5(shash::AsciiPtr("!")), hasher_md5,
            perf::StatisticsTemplate("md5_path_cache", statistics),
            kMetadataCacheShards),
        dirent_negative_(catalog::kDirentNegative),
        generation_(0) {
    // Inserts come all the time: a drop must not wait for a pause in them.
    InitWriterPreferringRwlock(&drop_lock_);
  }
  virtual ~Md5PathCache() { pthread_rwlock_destroy(&drop_lock_); }

  virtual bool Insert(const shash::Md5 &hash,
                      const catalog::DirectoryEntry &dirent) {
    return LruCache<shash::Md5, catalog::DirectoryEntry>::Insert(hash, dirent);
  }
  virtual bool Lookup(const shash::Md5 &hash, catalog::DirectoryEntry *dirent,
                      bool /* update_lru */ = true) {
    return LruCache<shash::Md5, catalog::DirectoryEntry>::Lookup(hash, dirent,
                                                                 true);
  }
  virtual bool Forget(const shash::Md5 &hash) {
    return LruCache<shash::Md5, catalog::DirectoryEntry>::Forget(hash);
  }
  // Starts a new generation: inserts of an older one are refused from now on.
  virtual void Drop() {
    WriteLockGuard guard(&drop_lock_);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    LruCache<shash::Md5, catalog::DirectoryEntry>::Drop();
  }

  // Remembers that the path does not exist.
  bool InsertNegative(const shash::Md5 &hash) {
    const bool result = Insert(hash, dirent_negative_);
    if (result) counters_.n_insert_negative->Inc();
    return result;
  }

  // A look-up that answers from the catalogs reads the generation before it
  // asks them and inserts what it found with it: when the cache was dropped
  // in between (the tree it read may be gone), the entry stays out.
  uint64_t generation() const {
    return generation_.load(std::memory_order_seq_cst);
  }
  bool Insert(const shash::Md5 &hash, const catalog::DirectoryEntry &dirent,
              const uint64_t generation) {
    ReadLockGuard guard(&drop_lock_);
    if (generation != generation_.load(std::memory_order_relaxed))
      return false;
    return Insert(hash, dirent);
  }
  bool InsertNegative(const shash::Md5 &hash, const uint64_t generation) {
    ReadLockGuard guard(&drop_lock_);
    if (generation != generation_.load(std::memory_order_relaxed))
      return false;
    return InsertNegative(hash);
  }

 private:
  catalog::DirectoryEntry dirent_negative_;
  // Held shared by generation-checked inserts, exclusively by Drop.
  pthread_rwlock_t drop_lock_;
  std::atomic<uint64_t> generation_;
};

}  // namespace lru

#endif  // KELVO_LRU_MD_H_
