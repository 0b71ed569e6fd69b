#ifndef KELVO_MALLOC_HEAP_H_
#define KELVO_MALLOC_HEAP_H_

#include <stdint.h>

#include "kelvo/util/async.h"
#include "kelvo/util/single_copy.h"

// An append-only heap of size-tagged blocks in one mapping.  Freed blocks
// are only marked; Compact slides the live blocks down over the holes and
// reports every move through the callback, so that the owner can update its
// references.  Not thread-safe.
class MallocHeap : SingleCopy {
 public:
  struct BlockPtr {
    explicit BlockPtr(void *p) : pointer(p) {}
    void *pointer;
  };
  typedef Callbackable<BlockPtr>::CallbackTN *CallbackPtr;

  static const uint64_t kMinCapacity = 1024;

  // The callback stays owned by the caller.
  MallocHeap(uint64_t capacity, CallbackPtr callback_ptr);
  ~MallocHeap();

  // The first header_size bytes of the block are copied from header; they
  // let the relocation callback recognise a moved block.  NULL if the block
  // does not fit behind the last one.
  void *Allocate(uint64_t size, void *header, unsigned header_size);
  // A new block of new_size holding the old contents; the old block is
  // freed only if that worked.
  void *Expand(void *block, uint64_t new_size);
  void MarkFree(void *block);
  uint64_t GetSize(void *block);
  void Compact();
  bool HasSpaceFor(uint64_t nbytes) {
    if (nbytes > capacity_) return false;
    return RoundUp8(gauge_ + nbytes + sizeof(Tag)) <= capacity_;
  }

  uint64_t num_blocks() { return num_blocks_; }
  uint64_t used_bytes() { return gauge_; }
  uint64_t stored_bytes() { return stored_; }
  // The gauge a compaction would leave.
  uint64_t compacted_bytes() { return stored_ + num_blocks_ * sizeof(Tag); }
  uint64_t capacity() { return capacity_; }
  double utilization() {
    return static_cast<double>(stored_) / static_cast<double>(gauge_);
  }

 private:
  // Positive size: a live block, negated: a freed one.  The payload follows.
  struct Tag {
    Tag() : size(0) {}
    explicit Tag(int64_t s) : size(s) {}
    inline bool IsFree() { return size < 0; }
    inline uint64_t GetSize() { return (size < 0) ? -size : size; }
    inline unsigned char *GetBlock() {
      return reinterpret_cast<unsigned char *>(this) + sizeof(Tag);
    }
    inline Tag *JumpToNext() {
      return reinterpret_cast<Tag *>(GetBlock() + GetSize());
    }
    int64_t size;
  };

  static inline uint64_t RoundUp8(const uint64_t size) {
    return (size + 7) & ~static_cast<uint64_t>(7);
  }

  CallbackPtr callback_ptr_;
  uint64_t capacity_;
  uint64_t gauge_;
  uint64_t stored_;
  uint64_t num_blocks_;
  unsigned char *heap_;
};

#endif  // KELVO_MALLOC_HEAP_H_
