#ifndef KELVO_GLUE_BUFFER_H_
#define KELVO_GLUE_BUFFER_H_

// Bookkeeping of what a kernel mount handed to the kernel: which inodes it
// references and under which paths (InodeTracker), which negative entries
// it may cache (DentryTracker) and which files are open in its page cache
// (PageCacheTracker).  Trackers can be copied, with a version check, so
// that a reloaded instance takes over the state of a running one.

#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>

#include <cassert>
#include <cstring>
#include <string>

#include "kelvo/bigqueue.h"
#include "kelvo/bigvector.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/murmur.h"
#include "kelvo/shortstring.h"
#include "kelvo/smallhash.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/single_copy.h"

namespace glue {

// An inode number (low 60 bits) with the file type (top 4 bits) in one
// word.  Keys compare and hash by the inode number only.
class InodeEx {
 public:
  // The file-type bits of st_mode shifted right by 12.
  enum EFileType {
    kUnknownType = 0,
    kFifo = 1,
    kCharDev = 2,
    kDirectory = 4,
    kBulkDev = 6,
    kRegular = 8,
    kSymlink = 10,
    kSocket = 12,
  };

  InodeEx() : inode_ex_(0) {}
  InodeEx(uint64_t inode, EFileType type)
      : inode_ex_((inode & kInodeMask) | (static_cast<uint64_t>(type) << 60)) {}
  InodeEx(uint64_t inode, unsigned int mode)
      : inode_ex_((inode & kInodeMask) |
                  (static_cast<uint64_t>(ModeToType(mode)) << 60)) {}

  uint64_t GetInode() const { return inode_ex_ & kInodeMask; }
  EFileType GetFileType() const {
    return static_cast<EFileType>(inode_ex_ >> 60);
  }
  bool IsCompatibleFileType(unsigned int mode) const {
    return (GetFileType() == kUnknownType) ||
           (GetFileType() == ModeToType(mode));
  }

  bool operator==(const InodeEx &other) const {
    return GetInode() == other.GetInode();
  }
  bool operator!=(const InodeEx &other) const { return !(*this == other); }

 private:
  static const uint64_t kInodeMask = (uint64_t(1) << 60) - 1;
  static EFileType ModeToType(unsigned int mode) {
    return static_cast<EFileType>((mode >> 12) & 0xf);
  }

  uint64_t inode_ex_;
};

// The second 32-bit word of the digest.
static inline uint32_t hasher_md5(const shash::Md5 &key) {
  return static_cast<uint32_t>(key.digest[4]) |
         (static_cast<uint32_t>(key.digest[5]) << 8) |
         (static_cast<uint32_t>(key.digest[6]) << 16) |
         (static_cast<uint32_t>(key.digest[7]) << 24);
}

static inline uint32_t hasher_inode(const uint64_t &inode) {
  return MurmurHash2(&inode, sizeof(inode), 0x07387a4f);
}

static inline uint32_t hasher_inode_ex(const InodeEx &inode_ex) {
  return hasher_inode(inode_ex.GetInode());
}


// Points to a stored string: a 16-bit length followed by the characters.
class StringRef {
 public:
  StringRef() : length_(NULL) {}

  uint16_t length() const {
    uint16_t result;
    memcpy(&result, length_, sizeof(result));  // may be unaligned
    return result;
  }
  const char *data() const { return length_ + sizeof(uint16_t); }

  static StringRef Place(const uint16_t length, const char *str, void *addr);

 private:
  const char *length_;
};


// Append-only storage of short strings in memory-mapped bins, each twice
// the size of the one before.  Removed strings keep their bytes until the
// heap is rebuilt.
class StringHeap : SingleCopy {
 public:
  StringHeap();
  explicit StringHeap(const uint64_t minimum_size);
  ~StringHeap();

  StringRef AddString(const uint16_t length, const char *str);
  void RemoveString(const StringRef str_ref);
  // Share of the consumed bytes that stored strings still occupy.
  double GetUsage() const;
  uint64_t GetSizeAlloc() const;
  uint64_t used() const { return used_; }

 private:
  static const uint64_t kMinBinSize = 128 * 1024;

  void Init(const uint64_t minimum_size);
  void AddBin(const uint64_t size);

  uint64_t size_;
  uint64_t used_;
  uint64_t bin_size_;
  uint64_t bin_used_;
  BigVector<void *> bins_;
};


// Paths as a tree of (parent path MD5, name) records keyed by the MD5 of
// the full path.  A record lives as long as it is inserted or named as a
// parent.
class PathStore {
 public:
  struct PathInfo {
    PathInfo() : refcnt(1) {}
    shash::Md5 parent;  // null for the root
    uint32_t refcnt;
    StringRef name;
  };

  struct Cursor {
    Cursor() : idx(0) {}
    uint32_t idx;
  };

  PathStore();
  ~PathStore();
  explicit PathStore(const PathStore &other);
  PathStore &operator=(const PathStore &other);

  void Insert(const shash::Md5 &md5path, const PathString &path);
  bool Lookup(const shash::Md5 &md5path, PathString *path);
  // Drops one reference; the last one removes the record and releases its
  // parent in turn.
  void Erase(const shash::Md5 &md5path);
  void Clear();

  Cursor BeginEnumerate() { return Cursor(); }
  bool Next(Cursor *cursor, shash::Md5 *parent, StringRef *name);

  uint32_t size() const { return map_.size(); }
  const StringHeap *string_heap() const { return string_heap_; }

 private:
  void CopyFrom(const PathStore &other);
  void AppendPath(const shash::Md5 &md5path, PathString *path);

  SmallHashDynamic<shash::Md5, PathInfo> map_;
  StringHeap *string_heap_;
};


// Path MD5 to inode; holds one path-store reference per mapped path.
class PathMap {
 public:
  PathMap();

  bool LookupPath(const shash::Md5 &md5path, PathString *path) {
    return path_store_.Lookup(md5path, path);
  }
  uint64_t LookupInodeByPath(const PathString &path);
  uint64_t LookupInodeByMd5Path(const shash::Md5 &md5path);

  // An existing mapping is left unchanged.
  shash::Md5 Insert(const PathString &path, const uint64_t inode);
  void Erase(const shash::Md5 &md5path);
  // Points an existing mapping to another inode.
  void Replace(const shash::Md5 &md5path, const uint64_t new_inode);
  void Clear();

  void CopyFrom(const PathMap &other);

  SmallHashDynamic<shash::Md5, uint64_t> *map() { return &map_; }
  PathStore *path_store() { return &path_store_; }

 private:
  SmallHashDynamic<shash::Md5, uint64_t> map_;
  PathStore path_store_;
};


// Inode (with its file type) to path MD5.
class InodeExMap {
 public:
  InodeExMap();

  // Also hands back the stored key with its file type.
  bool LookupMd5Path(InodeEx *inode_ex, shash::Md5 *md5path) {
    return map_.LookupEx(inode_ex, md5path);
  }
  void Insert(const InodeEx &inode_ex, const shash::Md5 &md5path) {
    map_.Insert(inode_ex, md5path);
  }
  void Erase(const uint64_t inode) {
    map_.Erase(InodeEx(inode, InodeEx::kUnknownType));
  }
  void Clear() { map_.Clear(); }

  void CopyFrom(const InodeExMap &other);

 private:
  SmallHashDynamic<InodeEx, shash::Md5> map_;
};


// The number of kernel references per inode.
class InodeReferences {
 public:
  struct Cursor {
    Cursor() : idx(0) {}
    uint32_t idx;
  };

  InodeReferences();

  // True when the inode had no references before.
  bool Get(const uint64_t inode, const uint32_t by);
  // True when the inode lost its last reference (and is forgotten).
  bool Put(const uint64_t inode, const uint32_t by);
  // Hands the references of old_inode to new_inode.
  void Replace(const uint64_t old_inode, const uint64_t new_inode);
  void Clear() { map_.Clear(); }

  bool Next(Cursor *cursor, uint64_t *inode);

  void CopyFrom(const InodeReferences &other);

 private:
  SmallHashDynamic<uint64_t, uint32_t> map_;
};


class InodeTracker {
 public:
  struct Cursor {
    PathStore::Cursor csr_paths;
    InodeReferences::Cursor csr_inos;
  };

  struct Statistics {
    Statistics()
        : num_inserts(0),
          num_removes(0),
          num_references(0),
          num_hits_inode(0),
          num_hits_path(0),
          num_misses_path(0) {}
    std::string Print() const;
    atomic_int64 num_inserts;
    atomic_int64 num_removes;
    atomic_int64 num_references;
    atomic_int64 num_hits_inode;
    atomic_int64 num_hits_path;
    atomic_int64 num_misses_path;
  };

  // Releases kernel references while holding the tracker's lock.
  class VfsPutRaii {
   public:
    explicit VfsPutRaii(InodeTracker *t) : tracker_(t) { tracker_->Lock(); }
    ~VfsPutRaii() { tracker_->Unlock(); }
    VfsPutRaii(const VfsPutRaii &) = delete;
    VfsPutRaii &operator=(const VfsPutRaii &) = delete;
    // True when the inode lost its last reference.
    bool VfsPut(const uint64_t inode, const uint32_t by);

   private:
    InodeTracker *tracker_;
  };

  static const unsigned kVersion = 4;

  InodeTracker();
  explicit InodeTracker(const InodeTracker &other);
  InodeTracker &operator=(const InodeTracker &other);
  ~InodeTracker();

  void VfsGetBy(const InodeEx inode_ex, const uint32_t by,
                const PathString &path);
  void VfsGet(const InodeEx inode_ex, const PathString &path) {
    VfsGetBy(inode_ex, 1, path);
  }
  VfsPutRaii GetVfsPutRaii() { return VfsPutRaii(this); }

  // The inode's type is taken from the stored key.
  bool FindPath(InodeEx *inode_ex, PathString *path);
  // 0 when the path has no inode.
  uint64_t FindInode(const PathString &path);
  bool FindDentry(uint64_t ino, uint64_t *parent_ino, NameString *name);
  // Moves an inode's references and path to a new inode number.
  void ReplaceInode(uint64_t old_inode, const InodeEx &new_inode);

  // Enumeration; the caller holds the lock from Begin to End.
  void Lock() const;
  void Unlock() const;
  Cursor BeginEnumerate() { return Cursor(); }
  bool NextEntry(Cursor *cursor, uint64_t *inode_parent, NameString *name);
  bool NextInode(Cursor *cursor, uint64_t *inode) {
    return inode_references_.Next(&cursor->csr_inos, inode);
  }
  void EndEnumerate(Cursor * /* cursor */) {}

  Statistics GetStatistics() const { return statistics_; }

 private:
  void InitLock();
  void CopyFrom(const InodeTracker &other);

  unsigned version_;
  pthread_mutex_t *lock_;
  PathMap path_map_;
  InodeExMap inode_ex_map_;
  InodeReferences inode_references_;
  Statistics statistics_;
};


// Negative entries the kernel may still cache, in insertion order with the
// moment (monotonic seconds) after which the kernel has forgotten them.
class DentryTracker {
  friend class T_GlueBuffer;

 public:
  struct Entry {
    Entry() : expiry(0), inode_parent(0) {}
    Entry(uint64_t e, uint64_t p, const char *n)
        : expiry(e), inode_parent(p), name(n, strlen(n)) {}
    uint64_t expiry;
    uint64_t inode_parent;
    NameString name;
  };

  struct Statistics {
    Statistics() : num_insert(0), num_remove(0), num_prune(0) {}
    std::string Print() const;
    int64_t num_insert;
    int64_t num_remove;
    int64_t num_prune;
  };

  struct Cursor {
    explicit Cursor(Entry *h) : head(h), pos(0) {}
    Entry *head;
    size_t pos;
  };

  static const unsigned kVersion = 0;

  DentryTracker();
  DentryTracker(const DentryTracker &other);
  DentryTracker &operator=(const DentryTracker &other);
  ~DentryTracker();

  // Ignored unless active and timeout_s > 0.
  void Add(const uint64_t inode_parent, const char *name, uint64_t timeout_s);
  void Prune();
  // A new tracker (owned by the caller) with all entries; this one is
  // left empty.
  DentryTracker *Move();

  // Holds the lock from Begin to End.
  Cursor BeginEnumerate();
  bool NextEntry(Cursor *cursor, uint64_t *inode_parent, NameString *name);
  void EndEnumerate(Cursor *cursor);

  void SpawnCleaner(unsigned interval_s);
  void Disable() { is_active_ = false; }
  bool is_active() const { return is_active_; }
  Statistics GetStatistics();

 private:
  static const size_t kInitialQueueSize = 64;
  static void *MainCleaner(void *data);

  void InitLock();
  void CopyFrom(const DentryTracker &other);
  // The caller holds the lock.
  void DoPrune(uint64_t now);

  pthread_mutex_t *lock_;
  unsigned version_;
  Statistics statistics_;
  bool is_active_;
  BigQueue<Entry> *entries_;
  int pipe_terminate_[2];
  int cleaning_interval_ms_;
  pthread_t thread_cleaner_;
};


// The stat records of open inodes; an erased slot is filled with the last
// record so that indexes stay dense.
class StatStore {
 public:
  StatStore() : store_(16) {}

  int32_t Add(const struct stat &info);
  // Returns the inode of the record moved into the slot (the erased
  // record's own inode when it was the last).
  uint64_t Erase(int32_t index);
  struct stat Get(int32_t index) const { return store_.At(index); }
  size_t size() const { return store_.size(); }

 private:
  BigVector<struct stat> store_;
};


// Decides for every open of a regular file whether the kernel may keep the
// pages it cached for the inode, from the content hash of the open copies.
class PageCacheTracker {
 public:
  struct Entry {
    Entry() : nopen(0), idx_stat(-1) {}
    // > 0: opens sharing the content; < 0: opens since the cache was
    // flushed, counted downwards; 0: closed.
    int32_t nopen;
    int32_t idx_stat;
    shash::Any hash;
  };

  struct OpenDirectives {
    OpenDirectives() : keep_cache(false), direct_io(false) {}
    OpenDirectives(bool k, bool d) : keep_cache(k), direct_io(d) {}
    bool keep_cache;
    bool direct_io;
  };

  struct Statistics {
    Statistics()
        : n_insert(0),
          n_remove(0),
          n_open_direct(0),
          n_open_flush(0),
          n_open_cached(0) {}
    uint64_t n_insert;
    uint64_t n_remove;
    uint64_t n_open_direct;
    uint64_t n_open_flush;
    uint64_t n_open_cached;
  };

  // Holds the tracker's lock for a batch of evictions.
  class EvictRaii {
   public:
    explicit EvictRaii(PageCacheTracker *t);
    ~EvictRaii();
    EvictRaii(const EvictRaii &) = delete;
    EvictRaii &operator=(const EvictRaii &) = delete;
    void Evict(uint64_t inode);

   private:
    PageCacheTracker *tracker_;
  };

  static const unsigned kVersion = 0;
  static const int kBitDirectIo = 62;

  PageCacheTracker();
  explicit PageCacheTracker(const PageCacheTracker &other);
  PageCacheTracker &operator=(const PageCacheTracker &other);
  ~PageCacheTracker();

  OpenDirectives Open(uint64_t inode, const shash::Any &hash,
                      const struct stat &info);
  OpenDirectives OpenDirect();
  void Close(uint64_t inode);
  bool GetInfoIfOpen(uint64_t inode, shash::Any *hash, struct stat *info);

  EvictRaii GetEvictRaii() { return EvictRaii(this); }
  void Disable() { is_active_ = false; }
  bool is_active() const { return is_active_; }
  Statistics GetStatistics();

 private:
  void InitLock();
  void CopyFrom(const PageCacheTracker &other);

  pthread_mutex_t *lock_;
  unsigned version_;
  bool is_active_;
  Statistics statistics_;
  SmallHashDynamic<uint64_t, Entry> map_;
  StatStore stat_store_;
};

}  // namespace glue

#endif  // KELVO_GLUE_BUFFER_H_
