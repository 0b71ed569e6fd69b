#ifndef KELVO_SQLITEMEM_H_
#define KELVO_SQLITEMEM_H_

#include <pthread.h>
#include <sqlite3.h>
#include <stdint.h>

#include <cassert>
#include <vector>

class MallocArena;

// Test cases that look at the arenas directly.
class T_Sqlitemem_LookasideBuffer_Test;
class T_Sqlitemem_Malloc_Test;
class T_Sqlitemem_Realloc_Test;
class T_Sqlitemem_ReallocStress_Test;
class T_Sqlitemem_OversizedRequest_Test;
class T_Sqlitemem_ReadOnlyConnection_Test;
class T_Sqlitemem_GlobalArenas_Test;

// The process-wide allocator handed to SQLite: a fixed page cache, one
// lookaside buffer per read-only connection and SQLite's general allocator,
// all of it in a few large memory mappings instead of the C heap. At most one
// exists; it must outlive every connection and every use of its hooks.
class SqliteMemoryManager {
  friend class T_Sqlitemem_LookasideBuffer_Test;
  friend class T_Sqlitemem_Malloc_Test;
  friend class T_Sqlitemem_Realloc_Test;
  friend class T_Sqlitemem_ReallocStress_Test;
  friend class T_Sqlitemem_OversizedRequest_Test;
  friend class T_Sqlitemem_ReadOnlyConnection_Test;
  friend class T_Sqlitemem_GlobalArenas_Test;

 public:
  static const unsigned kPageCacheSlotSize = 1300;
  static const unsigned kPageCacheNoSlots = 4000;
  static const unsigned kPageCacheSize = kPageCacheSlotSize * kPageCacheNoSlots;
  static const unsigned kLookasideSlotSize = 32;
  static const unsigned kLookasideSlotsPerDb = 128;
  static const unsigned kArenaSize = 8 * 1024 * 1024;

  // 128 lookaside buffers of 4 KiB in one 512 KiB mapping, with a bitmap of
  // the free ones.
  class LookasideBufferArena {
   public:
    static const unsigned kBufferSize = 4096;
    static const unsigned kBuffersPerArena = 128;
    static const unsigned kArenaSize = kBuffersPerArena * kBufferSize;
    static const unsigned kNoBitmaps = kBuffersPerArena / 32;

    LookasideBufferArena();
    ~LookasideBufferArena();

    // The free buffer of the lowest index, or NULL when all are taken.
    void *GetBuffer();
    void PutBuffer(void *buffer);
    // True when no buffer is handed out.
    bool IsEmpty() const;
    bool Contains(void *buffer) const;

   private:
    LookasideBufferArena(const LookasideBufferArena &other);
    LookasideBufferArena &operator=(const LookasideBufferArena &other);

    void *arena_;
    // A set bit marks a free buffer.
    uint32_t freemap_[kNoBitmaps];
  };

  static SqliteMemoryManager *GetInstance() {
    if (instance_ == NULL) instance_ = new SqliteMemoryManager();
    return instance_;
  }
  static bool HasInstance() { return instance_ != NULL; }
  // Restores SQLite's own allocator when the arenas were installed.
  static void CleanupInstance() {
    delete instance_;
    instance_ = NULL;
  }

  ~SqliteMemoryManager();

  // Installs page cache and allocator in SQLite, which must not be
  // initialised at that moment. Later calls on the same manager do nothing.
  void AssignGlobalArenas();

  bool assigned() const { return assigned_; }
  // Whether a block of the allocator or a lookaside buffer is handed out.
  bool HoldsMemory();

  void *AssignLookasideBuffer(sqlite3 *db);
  void ReleaseLookasideBuffer(void *buffer);

  // SQLite's sqlite3_mem_methods; they work on the singleton.
  static void *xMalloc(int size) { return instance_->GetMemory(size); }
  static void xFree(void *ptr) { instance_->PutMemory(ptr); }
  static void *xRealloc(void *ptr, int new_size);
  static int xSize(void *ptr) { return instance_->GetMemorySize(ptr); }
  static int xRoundup(int size) { return (size + 7) & ~7; }
  static int xInit(void *) { return SQLITE_OK; }
  static void xShutdown(void *) {}

 private:
  SqliteMemoryManager();
  SqliteMemoryManager(const SqliteMemoryManager &other);
  SqliteMemoryManager &operator=(const SqliteMemoryManager &other);

  void *GetLookasideBuffer();
  void PutLookasideBuffer(void *buffer);

  // NULL only for a request that not even an empty arena can hold.
  void *GetMemory(int size);
  void PutMemory(void *ptr);
  int GetMemorySize(void *ptr);

  static SqliteMemoryManager *instance_;

  pthread_mutex_t lock_;
  bool assigned_;
  sqlite3_mem_methods sqlite3_mem_vanilla_;
  sqlite3_mem_methods mem_methods_;
  void *page_cache_memory_;
  std::vector<LookasideBufferArena *> lookaside_buffer_arenas_;
  std::vector<MallocArena *> malloc_arenas_;
  uint32_t idx_last_arena_;
};

#endif  // KELVO_SQLITEMEM_H_
