/*
 * Hands out block memory from a growing list of equally sized arenas under one lock. Allocation
 * tries the arena that served last, then all of them, and finally adds a new one; freeing drops an
 * arena once it is empty, unless it is the only one. The static counter sums the arena sizes of
 * all allocators, not the bytes in use.
 */
#include "kelvo/ingestion/item_mem.h"

#include <cassert>

#include "kelvo/util/exception.h"
#include "kelvo/util/mutex.h"

atomic_int64 ItemAllocator::total_allocated_ = 0;

ItemAllocator::ItemAllocator() : idx_last_arena_(0) {
  int retval = pthread_mutex_init(&lock_, NULL);
  assert(retval == 0);
  (void)retval;
  malloc_arenas_.push_back(new MallocArena(kArenaSize));
  atomic_xadd64(&total_allocated_, kArenaSize);
}

ItemAllocator::~ItemAllocator() {
  for (unsigned i = 0; i < malloc_arenas_.size(); ++i) {
    atomic_xadd64(&total_allocated_, -static_cast<int64_t>(kArenaSize));
    delete malloc_arenas_[i];
  }
  pthread_mutex_destroy(&lock_);
}

void *ItemAllocator::Malloc(unsigned size) {
  MutexLockGuard guard(lock_);

  void *p = malloc_arenas_[idx_last_arena_]->Malloc(size);
  if (p != NULL) return p;
  const unsigned N = malloc_arenas_.size();
  for (unsigned i = 0; i < N; ++i) {
    p = malloc_arenas_[i]->Malloc(size);
    if (p != NULL) {
      idx_last_arena_ = i;
      return p;
    }
  }
  // N is the index the new arena receives from push_back below.
  idx_last_arena_ = N;
  MallocArena *M = new MallocArena(kArenaSize);
  atomic_xadd64(&total_allocated_, kArenaSize);
  malloc_arenas_.push_back(M);
  p = M->Malloc(size);
  // A request must fit into an empty arena; larger ones are not split.
  assert(p != NULL);
  return p;
}

void ItemAllocator::Free(void *ptr) {
  MutexLockGuard guard(lock_);

  // The arena is derived from the pointer and the arena size, without a search.
  MallocArena *M = MallocArena::GetMallocArena(ptr, kArenaSize);
  M->Free(ptr);
  const unsigned N = malloc_arenas_.size();
  if ((N > 1) && M->IsEmpty()) {
    for (unsigned i = 0; i < N; ++i) {
      if (malloc_arenas_[i] == M) {
        delete malloc_arenas_[i];
        atomic_xadd64(&total_allocated_, -static_cast<int64_t>(kArenaSize));
        malloc_arenas_.erase(malloc_arenas_.begin() + i);
        // Erasing shifts the later arenas down. With three arenas and index 2, removing one would
        // leave the index past the end; 0 stays valid because N was above 1.
        idx_last_arena_ = 0;
        return;
      }
    }
    PANIC(kLogKelvo, kLogStderr, "cannot find malloc arena");
  }
}

unsigned ItemAllocator::GetNumArenas() {
  MutexLockGuard guard(lock_);
  return malloc_arenas_.size();
}
