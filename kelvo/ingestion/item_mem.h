#ifndef KELVO_INGESTION_ITEM_MEM_H_
#define KELVO_INGESTION_ITEM_MEM_H_

#include <pthread.h>
#include <stdint.h>

#include <vector>

#include "kelvo/malloc_arena.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/single_copy.h"

// Holds the bytes of the pipeline's blocks in 128 MiB arenas. Arenas are
// added on demand and given back when they run empty, except the last.
class ItemAllocator : SingleCopy {
 public:
  static const unsigned kArenaSize = 128 * 1024 * 1024;

  ItemAllocator();
  ~ItemAllocator();

  void *Malloc(unsigned size);
  void Free(void *ptr);

  unsigned GetNumArenas();
  static int64_t total_allocated() { return atomic_read64(&total_allocated_); }

 private:
  std::vector<MallocArena *> malloc_arenas_;
  unsigned idx_last_arena_;
  pthread_mutex_t lock_;

  static atomic_int64 total_allocated_;
};

#endif  // KELVO_INGESTION_ITEM_MEM_H_
