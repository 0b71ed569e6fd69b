#ifndef KELVO_MALLOC_ARENA_H_
#define KELVO_MALLOC_ARENA_H_

#include <inttypes.h>
#include <stdint.h>

#include <cassert>
#include <new>

// A general-purpose allocator inside one mapping that is aligned to its own
// size, so that the arena owning a pointer is found by masking the pointer.
// Blocks carry their size at both ends; free blocks sit on a circular list
// (32-bit offsets inside the arena) that is searched next-fit from a rover
// and merged with free neighbours on release.  Not thread-safe.
//
// Layout: the owner pointer (8 bytes), the free-list sentinel (12 bytes),
// 7 unused bytes, a reserved tag at offset 27, the blocks, and a final -1
// that reads as the control word of a reserved block.
class MallocArena {
 public:
  static const int kMinBlockSize = 24;

  explicit MallocArena(unsigned arena_size);
  static MallocArena *CreateInitialized(unsigned arena_size,
                                        unsigned char pattern);
  ~MallocArena();

  static inline MallocArena *GetMallocArena(void *ptr, unsigned arena_size) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(ptr);
    const uintptr_t size = arena_size;
    // A mask for the usual power-of-two sizes, a division for the others
    const uintptr_t start = ((size & (size - 1)) == 0)
                                ? (address & ~(size - 1))
                                : (address - address % size);
    return *reinterpret_cast<MallocArena **>(start);
  }

  void *Malloc(const uint32_t size);
  void Free(void *ptr);
  inline bool Contains(void *ptr) const {
    return GetMallocArena(ptr, arena_size_) == this;
  }
  uint32_t GetSize(void *ptr) const;
  bool IsEmpty() const { return no_reserved_ == 0; }

 private:
  static const char kTagAvail = 0;
  static const char kTagReserved = 1;

  // Control word and list links at the start of a free block.
  struct AvailBlockCtl {
    AvailBlockCtl *GetNextPtr(char *base) {
      return reinterpret_cast<AvailBlockCtl *>(base + link_next);
    }
    AvailBlockCtl *GetPrevPtr(char *base) {
      return reinterpret_cast<AvailBlockCtl *>(base + link_prev);
    }
    int32_t ConvertToLink(char *base) {
      return static_cast<int32_t>(reinterpret_cast<char *>(this) - base);
    }
    void ShrinkTo(int32_t smaller_size) {
      size = smaller_size;
      new (AvailBlockTag::GetTagLocation(this)) AvailBlockTag(smaller_size);
    }
    int32_t size;
    int32_t link_next;
    int32_t link_prev;
  };

  // The last 8 bytes of a free block.
  struct AvailBlockTag {
    explicit AvailBlockTag(int32_t s) : size(s), tag(kTagAvail) {}
    static void *GetTagLocation(AvailBlockCtl *block) {
      return reinterpret_cast<char *>(block) + block->size -
             sizeof(AvailBlockTag);
    }
    int32_t size;
    char padding[3];
    char tag;
  };

  // The control word of a reserved block: minus its size.
  class ReservedBlockCtl {
   public:
    explicit ReservedBlockCtl(int32_t block_size) : size_(-block_size) {
      char *base = reinterpret_cast<char *>(this);
      *(base + block_size - 1) = kTagReserved;
    }
    int32_t size() const {
      assert(size_ <= 0);
      return -size_;
    }

   private:
    int32_t size_;
  };

  void UnlinkAvailBlock(AvailBlockCtl *block);
  void EnqueueAvailBlock(AvailBlockCtl *block);
  AvailBlockCtl *FindAvailBlock(const int32_t block_size);
  void *ReserveBlock(AvailBlockCtl *block, int32_t block_size);

  char *arena_;
  AvailBlockCtl *head_avail_;
  AvailBlockCtl *rover_;
  uint32_t no_reserved_;
  unsigned arena_size_;
  // No free block is larger; lets a request that cannot be served fail
  // without a walk over the whole free list.
  int32_t max_free_bound_;
};

#endif  // KELVO_MALLOC_ARENA_H_
