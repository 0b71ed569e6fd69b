#ifndef KELVO_CHUNK_TABLES_H_
#define KELVO_CHUNK_TABLES_H_

#include <pthread.h>
#include <stdint.h>

#include <vector>

#include "kelvo/bigvector.h"
#include "kelvo/file_chunk.h"
#include "kelvo/murmur.h"
#include "kelvo/smallhash.h"

static inline uint32_t hasher_uint64t(const uint64_t &value) {
  return MurmurHash2(&value, sizeof(value), 0x07387a4f);
}

// The open chunk of a chunked-file handle.
struct ChunkFd {
  ChunkFd() : fd(-1), chunk_idx(0) {}
  int fd;
  uint32_t chunk_idx;
};

// Bookkeeping of the file system for open chunked files: chunk lists per
// inode and the open chunk per handle. Copies carry the maps and the handle
// counter but get locks of their own; chunk lists are shared, not copied.
struct ChunkTables {
  static const int kVersion = 4;
  static const unsigned kNumHandleLocks = 128;

  ChunkTables();
  ~ChunkTables();
  ChunkTables(const ChunkTables &other);
  ChunkTables &operator=(const ChunkTables &other);
  void CopyFrom(const ChunkTables &other);
  pthread_mutex_t *Handle2Lock(const uint64_t handle) const;

  int version;
  SmallHashDynamic<uint64_t, uint64_t> handle2uniqino;
  SmallHashDynamic<uint64_t, ChunkFd> handle2fd;
  BigVector<pthread_mutex_t *> handle_locks;
  SmallHashDynamic<uint64_t, FileChunkReflist> inode2chunks;
  SmallHashDynamic<uint64_t, uint32_t> inode2references;
  uint64_t next_handle;
  pthread_mutex_t *lock;

 private:
  static const unsigned kNumExpectedEntries = 16;
  void InitLocks();
  void InitHashmaps();
};

// Descriptor-indexed table of open chunked files for the client library.
// Owns the chunk list and the ChunkFd of every used slot.
class SimpleChunkTables {
 public:
  struct OpenChunks {
    OpenChunks() : chunk_fd(NULL) {}
    ChunkFd *chunk_fd;
    FileChunkReflist chunk_reflist;
  };

  SimpleChunkTables();
  ~SimpleChunkTables();
  int Add(FileChunkReflist chunks);
  OpenChunks Get(int fd);
  void Release(int fd);

 private:
  SimpleChunkTables(const SimpleChunkTables &);
  SimpleChunkTables &operator=(const SimpleChunkTables &);
  void Lock();
  void Unlock();

  std::vector<OpenChunks> fd_table_;
  pthread_mutex_t *lock_;
};

#endif  // KELVO_CHUNK_TABLES_H_
