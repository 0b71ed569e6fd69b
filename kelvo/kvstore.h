#ifndef KELVO_KVSTORE_H_
#define KELVO_KVSTORE_H_

#include <pthread.h>
#include <stdint.h>
#include <unistd.h>

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/lru.h"
#include "kelvo/malloc_heap.h"
#include "kelvo/statistics.h"
#include "kelvo/util/async.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/single_copy.h"

namespace kvstore {
class T_MemoryKvStore;
}

// One stored object.  The address is null for an empty object.
struct MemoryBuffer {
  MemoryBuffer() : address(NULL), size(0), refcount(0), object_flags(0) {}
  void *address;
  size_t size;
  unsigned int refcount;
  int object_flags;
  shash::Any id;
};

// Whole objects in memory, keyed by content hash, with a reference count
// per object and least-recently-used order.  Referenced objects are never
// dropped; ShrinkTo evicts the unreferenced ones, oldest first.  Memory comes
// from the C library or from one compacting MallocHeap.
class MemoryKvStore : SingleCopy, public Callbackable<MallocHeap::BlockPtr> {
  friend class kvstore::T_MemoryKvStore;

 public:
  enum MemoryAllocator {
    kMallocLibc,
    kMallocHeap,
  };

  struct Counters {
    perf::Counter *sz_size;
    perf::Counter *n_getsize;
    perf::Counter *n_getrefcount;
    perf::Counter *n_incref;
    perf::Counter *n_unref;
    perf::Counter *n_read;
    perf::Counter *n_commit;
    perf::Counter *n_delete;
    perf::Counter *n_shrinkto;
    perf::Counter *sz_read;
    perf::Counter *sz_committed;
    perf::Counter *sz_deleted;
    perf::Counter *sz_shrunk;

    explicit Counters(perf::StatisticsTemplate statistics);
  };

  // alloc_size is the heap's size and used only by kMallocHeap
  MemoryKvStore(unsigned int cache_entries, MemoryAllocator alloc,
                unsigned alloc_size, perf::StatisticsTemplate statistics);
  ~MemoryKvStore();

  // No recency update
  bool Contains(const shash::Any &id);
  int64_t GetSize(const shash::Any &id);
  int64_t GetRefcount(const shash::Any &id);
  bool IncRef(const shash::Any &id);
  bool Unref(const shash::Any &id);
  int64_t Read(const shash::Any &id, void *buf, size_t size, size_t offset);
  // Stores a copy of buf's bytes; an id already stored keeps its reference
  // count.  If the copy cannot be made, a stored entry stays as it was.
  int Commit(const MemoryBuffer &buf);
  // False for an absent or a referenced entry
  bool Delete(const shash::Any &id);
  // Evicts unreferenced entries, least recently used first, until at most
  // size bytes are used; false if that cannot be reached.
  bool ShrinkTo(size_t size);
  size_t GetUsed() { return used_bytes_; }

 private:
  static const double kCompactThreshold;
  // Reserved in front of every object kept in the heap
  static constexpr unsigned kHeaderSize = 32;
  // From this size on, objects from the C library are page-aligned
  static constexpr size_t kPageAlignedSize = 64 * 1024;

  struct AllocHeader {
    AllocHeader() : version(0) {}
    uint8_t version;
    shash::Any id;
  };

  static uint32_t HashId(const shash::Any &id);
  int DoMalloc(MemoryBuffer *buf);
  void DoFree(MemoryBuffer *buf);
  int DoCommit(const MemoryBuffer &buf);
  bool DoDelete(const shash::Any &id);
  bool CompactMemory();
  void OnBlockMove(const MallocHeap::BlockPtr &ptr);

  MemoryAllocator allocator_;
  size_t used_bytes_;
  unsigned int entry_count_;
  unsigned int max_entries_;
  lru::LruCache<shash::Any, MemoryBuffer> entries_;
  // Owned by the store, used by the heap
  UniquePtr<CallbackTN> move_callback_;
  UniquePtr<MallocHeap> heap_;
  pthread_rwlock_t rwlock_;
  Counters counters_;
};

#endif  // KELVO_KVSTORE_H_
