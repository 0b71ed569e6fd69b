/*
 * Supplies SQLite with memory from mapped arenas: a general allocator, one global page-cache
 * buffer and a lookaside buffer per connection. The allocator and page cache are installed
 * process-wide and only while SQLite is shut down, whereas lookaside buffers are lent to
 * connections at any time. Both arena lists grow on demand, release an arena once it is empty and
 * keep at least one. GetMemory and PutMemory change the shared list without locking it themselves,
 * so their calls must not overlap.
 */
#include "kelvo/sqlitemem.h"

#include <cstring>

#include "kelvo/malloc_arena.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/smalloc.h"

SqliteMemoryManager *SqliteMemoryManager::instance_ = NULL;

SqliteMemoryManager::LookasideBufferArena::LookasideBufferArena()
    : arena_(sxmmap(kArenaSize)) {
  // A set bit marks a free buffer, so everything starts out free.
  for (unsigned i = 0; i < kNoBitmaps; ++i) freemap_[i] = ~uint32_t(0);
}

SqliteMemoryManager::LookasideBufferArena::~LookasideBufferArena() {
  sxunmap(arena_, kArenaSize);
}

// Takes the first free buffer, or returns NULL if the arena is full. If the lowest set bit of word
// 1 is bit 3, the buffer is number 1 * 32 + 3 = 35. Words equal to zero are skipped also because
// __builtin_ctz is undefined for zero.
void *SqliteMemoryManager::LookasideBufferArena::GetBuffer() {
  for (unsigned i = 0; i < kNoBitmaps; ++i) {
    if (freemap_[i] == 0) continue;
    const int bit = __builtin_ctz(freemap_[i]);
    freemap_[i] &= ~(uint32_t(1) << bit);
    return static_cast<char *>(arena_) + (i * 32 + bit) * kBufferSize;
  }
  return NULL;
}

void SqliteMemoryManager::LookasideBufferArena::PutBuffer(void *buffer) {
  assert(buffer >= arena_);
  const ptrdiff_t offset =
      static_cast<char *>(buffer) - static_cast<char *>(arena_);
  // Reverses the calculation in GetBuffer: buffer 35 goes back to word 35 / 32 = 1, bit 35 % 32 =
  // 3.
  const unsigned nbuffer = static_cast<unsigned>(offset / kBufferSize);
  assert(nbuffer < kBuffersPerArena);
  freemap_[nbuffer / 32] |= uint32_t(1) << (nbuffer % 32);
}

bool SqliteMemoryManager::LookasideBufferArena::IsEmpty() const {
  for (unsigned i = 0; i < kNoBitmaps; ++i) {
    if (freemap_[i] != ~uint32_t(0)) return false;
  }
  return true;
}

bool SqliteMemoryManager::LookasideBufferArena::Contains(void *buffer) const {
  if (buffer == NULL) return false;
  const char *begin = static_cast<const char *>(arena_);
  const char *addr = static_cast<const char *>(buffer);
  return (addr >= begin) && (addr < begin + kArenaSize);
}

// Only prepares the memory and the method table; SQLite does not use them until
// AssignGlobalArenas. Until then the manager can still lend lookaside buffers.
SqliteMemoryManager::SqliteMemoryManager()
    : assigned_(false),
      page_cache_memory_(sxmmap(kPageCacheSize)),
      idx_last_arena_(0) {
  const int retval = pthread_mutex_init(&lock_, NULL);
  assert(retval == 0);

  memset(&sqlite3_mem_vanilla_, 0, sizeof(sqlite3_mem_vanilla_));
  memset(&mem_methods_, 0, sizeof(mem_methods_));
  mem_methods_.xMalloc = xMalloc;
  mem_methods_.xFree = xFree;
  mem_methods_.xRealloc = xRealloc;
  mem_methods_.xSize = xSize;
  mem_methods_.xRoundup = xRoundup;
  mem_methods_.xInit = xInit;
  mem_methods_.xShutdown = xShutdown;
  mem_methods_.pAppData = NULL;

  // Both lists start with one arena, and GetMemory relies on that when it indexes the list without
  // checking its size.
  lookaside_buffer_arenas_.push_back(new LookasideBufferArena());
  malloc_arenas_.push_back(new MallocArena(kArenaSize));
}

SqliteMemoryManager::~SqliteMemoryManager() {
  if (assigned_) {
    // SQLite may keep global state in the arenas until it is shut down, and
    // it accepts configuration only then; a second shutdown is harmless.
    sqlite3_shutdown();
    // Both settings are withdrawn before the memory is unmapped, since SQLite would otherwise
    // start again on memory that is gone. A manager that was never assigned has nothing to
    // withdraw.
    int retval = sqlite3_config(SQLITE_CONFIG_PAGECACHE, NULL, 0, 0);
    assert(retval == SQLITE_OK);
    retval = sqlite3_config(SQLITE_CONFIG_MALLOC, &sqlite3_mem_vanilla_);
    assert(retval == SQLITE_OK);
  }

  sxunmap(page_cache_memory_, kPageCacheSize);
  for (unsigned i = 0; i < lookaside_buffer_arenas_.size(); ++i)
    delete lookaside_buffer_arenas_[i];
  for (unsigned i = 0; i < malloc_arenas_.size(); ++i)
    delete malloc_arenas_[i];
  pthread_mutex_destroy(&lock_);
}

// SQLite must be shut down, or sqlite3_config refuses and the process panics. The early return
// matters: a second pass would save this manager's own methods as the original allocator.
void SqliteMemoryManager::AssignGlobalArenas() {
  if (assigned_) return;
  int retval = sqlite3_config(SQLITE_CONFIG_PAGECACHE, page_cache_memory_,
                              kPageCacheSlotSize, kPageCacheNoSlots);
  if (retval != SQLITE_OK)
    PANIC(kLogKelvo, kLogStderr | kLogSyslogErr,
          "SQLite refused the page cache (%d)", retval);
  // Must come before SQLITE_CONFIG_MALLOC, while SQLite still reports the allocator that the
  // destructor later restores.
  retval = sqlite3_config(SQLITE_CONFIG_GETMALLOC, &sqlite3_mem_vanilla_);
  if (retval != SQLITE_OK)
    PANIC(kLogKelvo, kLogStderr | kLogSyslogErr,
          "SQLite refused to report its allocator (%d)", retval);
  retval = sqlite3_config(SQLITE_CONFIG_MALLOC, &mem_methods_);
  if (retval != SQLITE_OK) {
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, NULL, 0, 0);
    PANIC(kLogKelvo, kLogStderr | kLogSyslogErr,
          "SQLite refused the allocator (%d)", retval);
  }
  assigned_ = true;
}

// Tells SqliteSetup::TearDown whether the allocator can be withdrawn. One lent lookaside buffer or
// one live allocation is enough for true; page-cache slots are not looked at.
bool SqliteMemoryManager::HoldsMemory() {
  MutexLockGuard lock_guard(&lock_);
  for (unsigned i = 0; i < lookaside_buffer_arenas_.size(); ++i) {
    if (!lookaside_buffer_arenas_[i]->IsEmpty()) return true;
  }
  for (unsigned i = 0; i < malloc_arenas_.size(); ++i) {
    if (!malloc_arenas_[i]->IsEmpty()) return true;
  }
  return false;
}

// Call it before the connection uses its lookaside memory; otherwise SQLite refuses the change and
// the process panics. The buffer must be released only after the connection is closed.
void *SqliteMemoryManager::AssignLookasideBuffer(sqlite3 *db) {
  MutexLockGuard lock_guard(&lock_);

  void *buffer = GetLookasideBuffer();
  assert(buffer != NULL);
  const int retval = sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, buffer,
                                       kLookasideSlotSize, kLookasideSlotsPerDb);
  if (retval != SQLITE_OK) {
    PutLookasideBuffer(buffer);
    PANIC(kLogKelvo, kLogStderr | kLogSyslogErr,
          "SQLite refused the lookaside buffer (%d)", retval);
  }
  return buffer;
}

void SqliteMemoryManager::ReleaseLookasideBuffer(void *buffer) {
  MutexLockGuard lock_guard(&lock_);
  PutLookasideBuffer(buffer);
}

void *SqliteMemoryManager::GetLookasideBuffer() {
  // Searches from the newest arena to the oldest. The unsigned index runs one ahead, from size
  // down to 1, so it never has to go below zero.
  for (unsigned i = lookaside_buffer_arenas_.size(); i > 0; --i) {
    void *buffer = lookaside_buffer_arenas_[i - 1]->GetBuffer();
    if (buffer != NULL) return buffer;
  }
  LookasideBufferArena *arena = new LookasideBufferArena();
  lookaside_buffer_arenas_.push_back(arena);
  return arena->GetBuffer();
}

// Finds the owning arena by address and panics if there is none. The last remaining arena is kept
// even when empty.
void SqliteMemoryManager::PutLookasideBuffer(void *buffer) {
  const unsigned num_arenas = lookaside_buffer_arenas_.size();
  for (unsigned i = 0; i < num_arenas; ++i) {
    LookasideBufferArena *arena = lookaside_buffer_arenas_[i];
    if (!arena->Contains(buffer)) continue;
    arena->PutBuffer(buffer);
    if ((num_arenas > 1) && arena->IsEmpty()) {
      delete arena;
      lookaside_buffer_arenas_.erase(lookaside_buffer_arenas_.begin() + i);
    }
    return;
  }
  PANIC(kLogKelvo, NULL);
}

// Tries the arena that served last, then all of them from the front, and only then maps a new one.
// A size of zero or less gives NULL.
void *SqliteMemoryManager::GetMemory(int size) {
  if (size <= 0) return NULL;

  void *p = malloc_arenas_[idx_last_arena_]->Malloc(size);
  if (p != NULL) return p;

  const unsigned num_arenas = malloc_arenas_.size();
  for (unsigned i = 0; i < num_arenas; ++i) {
    p = malloc_arenas_[i]->Malloc(size);
    if (p != NULL) {
      idx_last_arena_ = i;
      return p;
    }
  }

  MallocArena *arena = new MallocArena(kArenaSize);
  p = arena->Malloc(size);
  if (p == NULL) {
    // Larger than any arena: SQLite copes with a failed allocation, an empty
    // arena kept around for it would never be released.
    delete arena;
    return NULL;
  }
  // The count taken before push_back is the index of the new arena: with three arenas it becomes
  // number 3.
  idx_last_arena_ = num_arenas;
  malloc_arenas_.push_back(arena);
  return p;
}

void SqliteMemoryManager::PutMemory(void *ptr) {
  if (ptr == NULL) return;
  // The arena is derived from the pointer and the arena size, so the list is searched only when an
  // arena is to be removed.
  MallocArena *arena = MallocArena::GetMallocArena(ptr, kArenaSize);
  arena->Free(ptr);
  const unsigned num_arenas = malloc_arenas_.size();
  if ((num_arenas > 1) && arena->IsEmpty()) {
    for (unsigned i = 0; i < num_arenas; ++i) {
      if (malloc_arenas_[i] == arena) {
        delete arena;
        malloc_arenas_.erase(malloc_arenas_.begin() + i);
        // Erasing shifts the later arenas down, so the old index could be wrong or past the end.
        // Index 0 is valid because one arena remains.
        idx_last_arena_ = 0;
        return;
      }
    }
    PANIC(kLogKelvo, NULL);
  }
}

int SqliteMemoryManager::GetMemorySize(void *ptr) {
  if (ptr == NULL) return 0;
  return MallocArena::GetMallocArena(ptr, kArenaSize)->GetSize(ptr);
}

// A block of 64 bytes is returned unchanged for a request of 48; a request of 100 moves it to a
// new block. NULL acts as a plain allocation.
void *SqliteMemoryManager::xRealloc(void *ptr, int new_size) {
  if (ptr == NULL) return xMalloc(new_size);
  const int old_size = xSize(ptr);
  // Blocks never shrink.
  if (old_size >= new_size) return ptr;

  void *new_ptr = xMalloc(new_size);
  // On failure the old block stays valid, as SQLite expects.
  if (new_ptr == NULL) return NULL;
  // The new block is larger than old_size here, so the whole old block fits. The copy must precede
  // xFree, which may unmap the old arena.
  memcpy(new_ptr, ptr, old_size);
  xFree(ptr);
  return new_ptr;
}
