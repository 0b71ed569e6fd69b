/*
 * Keeps whole objects in an LRU index whose entries point at memory from the C library or from a
 * compacting heap. Commit copies an object in, Read copies bytes out, and Delete and ShrinkTo drop
 * unreferenced entries. Operations that change entries hold the write lock, which also covers
 * compaction: a commit may trigger it, and the heap then calls back about moved blocks so that the
 * index learns their new addresses. The byte total and the entry count are kept beside the index
 * and have to change together with it.
 */
#include "kelvo/kvstore.h"

#include <errno.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"

const double MemoryKvStore::kCompactThreshold = 0.8;

// sz_size is set to the current total, while the other sz_ counters add up over time. The old
// bytes of a replaced object enter neither sz_deleted nor sz_shrunk.
MemoryKvStore::Counters::Counters(perf::StatisticsTemplate statistics) {
  sz_size = statistics.RegisterTemplated("sz_size", "Total size");
  n_getsize = statistics.RegisterTemplated("n_getsize",
                                           "Number of GetSize calls");
  n_getrefcount = statistics.RegisterTemplated("n_getrefcount",
                                               "Number of GetRefcount calls");
  n_incref = statistics.RegisterTemplated("n_incref", "Number of IncRef calls");
  n_unref = statistics.RegisterTemplated("n_unref", "Number of Unref calls");
  n_read = statistics.RegisterTemplated("n_read", "Number of Read calls");
  n_commit = statistics.RegisterTemplated("n_commit", "Number of Commit calls");
  n_delete = statistics.RegisterTemplated("n_delete", "Number of Delete calls");
  n_shrinkto = statistics.RegisterTemplated("n_shrinkto",
                                            "Number of ShrinkTo calls");
  sz_read = statistics.RegisterTemplated("sz_read", "Bytes read");
  sz_committed = statistics.RegisterTemplated("sz_committed",
                                              "Bytes committed");
  sz_deleted = statistics.RegisterTemplated("sz_deleted", "Bytes deleted");
  sz_shrunk = statistics.RegisterTemplated("sz_shrunk", "Bytes shrunk");
}

// A content hash is already evenly spread, so four of its bytes serve as the table's hash; memcpy
// makes no demand on their alignment.
uint32_t MemoryKvStore::HashId(const shash::Any &id) {
  uint32_t result;
  memcpy(&result, id.digest + 4, sizeof(result));
  return result;
}

MemoryKvStore::MemoryKvStore(unsigned int cache_entries,
                             MemoryAllocator alloc, unsigned alloc_size,
                             perf::StatisticsTemplate statistics)
    : allocator_(alloc),
      used_bytes_(0),
      entry_count_(0),
      max_entries_(cache_entries),
      entries_(cache_entries, shash::Any(), HashId,
               perf::StatisticsTemplate("lru", statistics)),
      counters_(statistics) {
  static_assert(sizeof(AllocHeader) <= kHeaderSize, "heap header too large");
  const int retval = pthread_rwlock_init(&rwlock_, NULL);
  assert(retval == 0);
  (void)retval;
  if (allocator_ == kMallocHeap) {
    // The heap merely borrows the callback, so it is made first and has to outlive the heap.
    move_callback_ = MakeCallback(&MemoryKvStore::OnBlockMove, this);
    heap_ = new MallocHeap(alloc_size, move_callback_.weak_ref());
  }
}

MemoryKvStore::~MemoryKvStore() {
  // Objects from the C library are freed one by one; the heap goes whole.
  if (allocator_ == kMallocLibc) {
    entries_.FilterBegin();
    while (entries_.FilterNext()) {
      shash::Any id;
      MemoryBuffer mem;
      entries_.FilterGet(&id, &mem);
      free(mem.address);
    }
    entries_.FilterEnd();
  }
  heap_.Destroy();
  pthread_rwlock_destroy(&rwlock_);
}

// Runs inside Compact, under the write lock that Commit holds, and so takes none itself. The
// header in front of the moved bytes names the entry whose address must be corrected. The lookup
// passes false because a move is no use of the object and should not refresh it.
void MemoryKvStore::OnBlockMove(const MallocHeap::BlockPtr &ptr) {
  AllocHeader header;
  memcpy(&header, ptr.pointer, sizeof(header));
  assert(header.version == 0);
  MemoryBuffer mem;
  bool retval = entries_.Lookup(header.id, &mem, false);
  assert(retval);
  (void)retval;
  mem.address = static_cast<char *>(ptr.pointer) + kHeaderSize;
  retval = entries_.UpdateValue(header.id, mem);
  assert(retval);
}

bool MemoryKvStore::Contains(const shash::Any &id) {
  MemoryBuffer mem;
  return entries_.Lookup(id, &mem, false);
}

int64_t MemoryKvStore::GetSize(const shash::Any &id) {
  counters_.n_getsize->Inc();
  MemoryBuffer mem;
  if (!entries_.Lookup(id, &mem, false)) return -ENOENT;
  return mem.size;
}

int64_t MemoryKvStore::GetRefcount(const shash::Any &id) {
  counters_.n_getrefcount->Inc();
  MemoryBuffer mem;
  if (!entries_.Lookup(id, &mem, false)) return -ENOENT;
  return mem.refcount;
}

bool MemoryKvStore::IncRef(const shash::Any &id) {
  counters_.n_incref->Inc();
  // The entry is copied out, changed and stored back; the write lock keeps a concurrent change
  // from being lost in between.
  WriteLockGuard guard(rwlock_);
  MemoryBuffer mem;
  if (!entries_.Lookup(id, &mem)) return false;
  assert(mem.refcount < std::numeric_limits<unsigned int>::max());
  ++mem.refcount;
  entries_.Insert(id, mem);
  return true;
}

bool MemoryKvStore::Unref(const shash::Any &id) {
  counters_.n_unref->Inc();
  WriteLockGuard guard(rwlock_);
  MemoryBuffer mem;
  if (!entries_.Lookup(id, &mem)) return false;
  assert(mem.refcount > 0);
  // Reaching zero frees nothing; the entry merely becomes open to Delete and ShrinkTo.
  --mem.refcount;
  entries_.Insert(id, mem);
  return true;
}

int64_t MemoryKvStore::Read(const shash::Any &id, void *buf, size_t size,
                            size_t offset) {
  counters_.n_read->Inc();
  // Held through the copy, so that no commit, eviction or compaction frees or moves the bytes
  // meanwhile.
  ReadLockGuard guard(rwlock_);
  MemoryBuffer mem;
  if (!entries_.Lookup(id, &mem)) return -ENOENT;
  if (offset > mem.size) return 0;
  // Of a 100-byte object, a read of 50 bytes at offset 80 copies 20, and one at offset 100 copies
  // none. The check above keeps the unsigned subtraction from wrapping.
  const uint64_t copy_size = std::min(mem.size - offset, size);
  if (copy_size > 0)
    memcpy(buf, static_cast<char *>(mem.address) + offset, copy_size);
  counters_.sz_read->Xadd(copy_size);
  return copy_size;
}

int MemoryKvStore::Commit(const MemoryBuffer &buf) {
  WriteLockGuard guard(rwlock_);
  return DoCommit(buf);
}

int MemoryKvStore::DoCommit(const MemoryBuffer &buf) {
  // Compaction comes before the lookup because it can move blocks: an address fetched earlier
  // would be stale by the time the old object is freed through it.
  CompactMemory();
  counters_.n_commit->Inc();

  MemoryBuffer old_mem;
  const bool replace = entries_.Lookup(buf.id, &old_mem);
  MemoryBuffer mem;
  mem.refcount = replace ? old_mem.refcount : buf.refcount;
  mem.object_flags = buf.object_flags;
  mem.id = buf.id;
  mem.size = buf.size;
  // A replacement reuses its entry, so the limit applies to new ids alone.
  if (!replace && (entry_count_ == max_entries_)) return -ENFILE;

  // The new copy is made before the old one goes, so that a failed replace
  // leaves the stored object as it was
  if (DoMalloc(&mem) < 0) return -EIO;
  if (mem.size > 0) memcpy(mem.address, buf.address, mem.size);

  if (replace) {
    DoFree(&old_mem);
    used_bytes_ -= old_mem.size;
  } else {
    ++entry_count_;
  }
  assert(used_bytes_ + mem.size <
         static_cast<size_t>(std::numeric_limits<int64_t>::max()));
  entries_.Insert(buf.id, mem);
  used_bytes_ += mem.size;
  counters_.sz_size->Set(used_bytes_);
  counters_.sz_committed->Xadd(mem.size);
  return 0;
}

bool MemoryKvStore::Delete(const shash::Any &id) {
  counters_.n_delete->Inc();
  WriteLockGuard guard(rwlock_);
  return DoDelete(id);
}

bool MemoryKvStore::DoDelete(const shash::Any &id) {
  MemoryBuffer mem;
  if (!entries_.Lookup(id, &mem)) return false;
  if (mem.refcount > 0) return false;
  --entry_count_;
  used_bytes_ -= mem.size;
  counters_.sz_size->Set(used_bytes_);
  counters_.sz_deleted->Xadd(mem.size);
  DoFree(&mem);
  const bool retval = entries_.Forget(id);
  assert(retval);
  return true;
}

bool MemoryKvStore::ShrinkTo(size_t size) {
  counters_.n_shrinkto->Inc();
  WriteLockGuard guard(rwlock_);
  if (used_bytes_ <= size) return true;

  entries_.FilterBegin();
  // With three unreferenced objects of 100 bytes and a limit of 150, two go and 100 bytes remain.
  // Referenced objects are passed over, so the walk can end above the limit.
  while (used_bytes_ > size && entries_.FilterNext()) {
    shash::Any id;
    MemoryBuffer mem;
    entries_.FilterGet(&id, &mem);
    if (mem.refcount > 0) continue;
    entries_.FilterDelete();
    --entry_count_;
    used_bytes_ -= mem.size;
    counters_.sz_shrunk->Xadd(mem.size);
    counters_.sz_size->Set(used_bytes_);
    // mem is a copy, so the address is still at hand after the entry has left the index.
    DoFree(&mem);
  }
  entries_.FilterEnd();
  return used_bytes_ <= size;
}

int MemoryKvStore::DoMalloc(MemoryBuffer *buf) {
  buf->address = NULL;
  // An empty object gets no memory; its null address later tells DoFree to do nothing.
  if (buf->size == 0) return 0;
  switch (allocator_) {
    case kMallocLibc:
      // Large objects start on a page: copies out of them run at full
      // speed whatever the alignment of the caller's buffer
      if (buf->size >= kPageAlignedSize) {
        if (posix_memalign(&buf->address, 4096, buf->size) != 0) {
          buf->address = NULL;
          return -ENOMEM;
        }
        return 0;
      }
      buf->address = malloc(buf->size);
      if (buf->address == NULL) return -errno;
      return 0;
    case kMallocHeap: {
      // The id lets OnBlockMove find the entry after a move. The header is laid over a zeroed
      // array so that the rest of the reserved space has defined contents.
      AllocHeader header;
      header.id = buf->id;
      unsigned char header_bytes[kHeaderSize];
      memset(header_bytes, 0, sizeof(header_bytes));
      memcpy(header_bytes, &header, sizeof(header));
      void *block =
          heap_->Allocate(buf->size + kHeaderSize, header_bytes, kHeaderSize);
      if (block == NULL) return -ENOMEM;
      // The entry points past the header: an object of 100 bytes takes a block of 132, and DoFree
      // steps back the same 32 bytes.
      buf->address = static_cast<char *>(block) + kHeaderSize;
      return 0;
    }
  }
  abort();
}

void MemoryKvStore::DoFree(MemoryBuffer *buf) {
  if (buf->address == NULL) return;
  switch (allocator_) {
    case kMallocLibc:
      free(buf->address);
      break;
    case kMallocHeap:
      heap_->MarkFree(static_cast<char *>(buf->address) - kHeaderSize);
      break;
  }
  buf->address = NULL;
}

// Needs the write lock, since blocks may move. A utilization of 0.75 leads to compaction, 0.8 does
// not; the result is true if utilization rose.
bool MemoryKvStore::CompactMemory() {
  if (allocator_ != kMallocHeap) return false;
  if (heap_->used_bytes() == 0) return false;
  const double utilization = heap_->utilization();
  if (utilization >= kCompactThreshold) return false;
  heap_->Compact();
  return heap_->utilization() > utilization;
}
