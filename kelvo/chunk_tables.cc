/*
 * Keeps track of open chunked files in two independent ways. ChunkTables is a set of hash maps
 * with public mutexes that its users lock themselves, whereas SimpleChunkTables locks internally
 * and hands out small integers as descriptors. A descriptor is an index into a vector, where a
 * NULL chunk list marks a free slot.
 */
#include "kelvo/chunk_tables.h"

#include <cassert>
#include <cstdlib>

ChunkTables::ChunkTables() {
  version = kVersion;
  next_handle = 2;
  InitLocks();
  InitHashmaps();
}

// Only the mutexes are released here, so none may be held or awaited any more. Chunk lists and
// open file descriptors are left alone.
ChunkTables::~ChunkTables() {
  pthread_mutex_destroy(lock);
  free(lock);
  for (unsigned i = 0; i < kNumHandleLocks; ++i) {
    pthread_mutex_destroy(handle_locks.At(i));
    free(handle_locks.At(i));
  }
}

ChunkTables::ChunkTables(const ChunkTables &other) {
  version = kVersion;
  next_handle = 2;
  InitLocks();
  InitHashmaps();
  CopyFrom(other);
}

ChunkTables &ChunkTables::operator=(const ChunkTables &other) {
  // Without this check, self-assignment would clear the maps before copying from them.
  if (&other == this) return *this;
  handle2uniqino.Clear();
  handle2fd.Clear();
  inode2chunks.Clear();
  inode2references.Clear();
  CopyFrom(other);
  return *this;
}

// Takes no lock, so the caller must keep the other table from changing meanwhile. The maps of this
// one must be initialized already.
void ChunkTables::CopyFrom(const ChunkTables &other) {
  assert(version == other.version);
  next_handle = other.next_handle;
  inode2references.CopyFrom(other.inode2references);
  inode2chunks.CopyFrom(other.inode2chunks);
  handle2fd.CopyFrom(other.handle2fd);
  handle2uniqino.CopyFrom(other.handle2uniqino);
}

void ChunkTables::InitLocks() {
  lock = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
  assert(lock != NULL);
  int retval = pthread_mutex_init(lock, NULL);
  assert(retval == 0);
  for (unsigned i = 0; i < kNumHandleLocks; ++i) {
    pthread_mutex_t *m =
        static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    assert(m != NULL);
    retval = pthread_mutex_init(m, NULL);
    assert(retval == 0);
    handle_locks.PushBack(m);
  }
}

void ChunkTables::InitHashmaps() {
  handle2uniqino.Init(kNumExpectedEntries, 0, hasher_uint64t);
  handle2fd.Init(kNumExpectedEntries, 0, hasher_uint64t);
  inode2chunks.Init(kNumExpectedEntries, 0, hasher_uint64t);
  inode2references.Init(kNumExpectedEntries, 0, hasher_uint64t);
}

// Scales the 32-bit hash to a lock index: 2^31 gives about 64.00000001 and thus lock 64. The
// greatest hash gives exactly 128, which the modulo turns into 0. Different handles can share a
// mutex, so a thread holding one handle's lock must not lock another's.
pthread_mutex_t *ChunkTables::Handle2Lock(const uint64_t handle) const {
  const uint32_t hash = hasher_uint64t(handle);
  const double bucket =
      static_cast<double>(hash) * static_cast<double>(kNumHandleLocks) /
      static_cast<double>(static_cast<uint32_t>(-1));
  return handle_locks.At(static_cast<uint32_t>(bucket) % kNumHandleLocks);
}

//------------------------------------------------------------------------------

SimpleChunkTables::SimpleChunkTables() {
  lock_ = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
  assert(lock_ != NULL);
  const int retval = pthread_mutex_init(lock_, NULL);
  assert(retval == 0);
}

SimpleChunkTables::~SimpleChunkTables() {
  for (unsigned i = 0; i < fd_table_.size(); ++i) {
    delete fd_table_[i].chunk_reflist.list;
    delete fd_table_[i].chunk_fd;
  }
  pthread_mutex_destroy(lock_);
  free(lock_);
}

void SimpleChunkTables::Lock() {
  const int retval = pthread_mutex_lock(lock_);
  assert(retval == 0);
}

void SimpleChunkTables::Unlock() {
  const int retval = pthread_mutex_unlock(lock_);
  assert(retval == 0);
}

// Takes ownership of the chunk list and returns the lowest free index. With slots 0 to 2 in use,
// releasing 1 leaves a gap that the next call fills.
int SimpleChunkTables::Add(FileChunkReflist chunks) {
  assert(chunks.list != NULL);
  OpenChunks new_entry;
  new_entry.chunk_reflist = chunks;
  new_entry.chunk_fd = new ChunkFd();
  Lock();
  unsigned i = 0;
  for (; i < fd_table_.size(); ++i) {
    if (fd_table_[i].chunk_reflist.list == NULL) {
      fd_table_[i] = new_entry;
      Unlock();
      return static_cast<int>(i);
    }
  }
  // After a full scan i equals the old table size, which is the index of the appended entry.
  fd_table_.push_back(new_entry);
  Unlock();
  return static_cast<int>(i);
}

// The copy holds the table's own pointers, valid until the descriptor is released. For a negative,
// unknown or released descriptor chunk_fd is NULL.
SimpleChunkTables::OpenChunks SimpleChunkTables::Get(int fd) {
  OpenChunks result;
  if (fd < 0) return result;
  Lock();
  if (static_cast<unsigned>(fd) < fd_table_.size()) result = fd_table_[fd];
  Unlock();
  return result;
}

// Frees the bookkeeping but does not close the file descriptor stored in chunk_fd. Releasing an
// already free slot does nothing, as both pointers are NULL.
void SimpleChunkTables::Release(int fd) {
  if (fd < 0) return;
  Lock();
  const unsigned idx = static_cast<unsigned>(fd);
  if (idx >= fd_table_.size()) {
    Unlock();
    return;
  }
  delete fd_table_[idx].chunk_reflist.list;
  fd_table_[idx].chunk_reflist.list = NULL;
  fd_table_[idx].chunk_reflist.path.Assign("", 0);
  delete fd_table_[idx].chunk_fd;
  fd_table_[idx].chunk_fd = NULL;
  // Only free slots at the end can be dropped, since removing one in the middle would shift the
  // descriptors behind it.
  while (!fd_table_.empty() && (fd_table_.back().chunk_reflist.list == NULL))
    fd_table_.pop_back();
  Unlock();
}
