/*
 * Hands out memory by advancing gauge_ through one mapping, with a Tag in front of each payload
 * that lets the blocks be walked from the start. Allocate and MarkFree keep stored_ and
 * num_blocks_ in step with the live tags, while only Compact lowers gauge_ again. A pointer
 * obtained before Compact may be stale after it, so the owner has to take the new address from the
 * callback.
 */
#include "kelvo/malloc_heap.h"

#include <cassert>
#include <cstring>
#include <new>

#include "kelvo/util/smalloc.h"

void *MallocHeap::Allocate(uint64_t size, void *header,
                           unsigned header_size) {
  assert(size > 0);
  assert(header_size <= size);
  // Checked first so that rounding a huge size cannot wrap around
  if (size > capacity_) return NULL;
  // Rounded payloads behind 8-byte tags keep every payload aligned to 8. A size of 13 becomes 16,
  // so gauge_ grows by 24.
  const uint64_t rounded_size = RoundUp8(size);
  if (gauge_ + rounded_size + sizeof(Tag) > capacity_) return NULL;

  unsigned char *new_block = heap_ + gauge_;
  new (new_block) Tag(rounded_size);
  new_block += sizeof(Tag);
  if (header_size > 0) memcpy(new_block, header, header_size);
  gauge_ += sizeof(Tag) + rounded_size;
  stored_ += rounded_size;
  num_blocks_++;
  return new_block;
}

void MallocHeap::Compact() {
  if (gauge_ == 0) return;

  Tag *heap_top = reinterpret_cast<Tag *>(heap_ + gauge_);
  Tag *current_tag = reinterpret_cast<Tag *>(heap_);
  Tag *next_tag = current_tag->JumpToNext();
  while (next_tag < heap_top) {
    if (current_tag->IsFree()) {
      if (next_tag->IsFree()) {
        // Two holes become one, swallowing the second tag
        current_tag->size -= next_tag->GetSize() + sizeof(Tag);
        next_tag = next_tag->JumpToNext();
      } else {
        // Slide the live block down into the hole, the hole moves up
        const int64_t free_space = current_tag->size;
        current_tag->size = next_tag->size;
        // Source and target overlap when the block is longer than the hole plus one tag, hence
        // memmove.
        memmove(current_tag->GetBlock(), next_tag->GetBlock(),
                next_tag->GetSize());
        // The moved block's tag is already in place, so GetSize works on it. The callback must not
        // call Allocate, because heap_top is fixed before the loop and gauge_ is overwritten after
        // it.
        if (callback_ptr_ != NULL)
          (*callback_ptr_)(BlockPtr(current_tag->GetBlock()));
        next_tag = current_tag->JumpToNext();
        // With a hole of 16 before a live block of 32, the tags change from -16, 32 to 32, -16.
        next_tag->size = free_space;
      }
    } else {
      current_tag = next_tag;
      next_tag = current_tag->JumpToNext();
    }
  }

  // A trailing hole is dropped
  gauge_ = reinterpret_cast<unsigned char *>(current_tag) - heap_;
  if (!current_tag->IsFree()) gauge_ += sizeof(Tag) + current_tag->GetSize();
}

void *MallocHeap::Expand(void *block, uint64_t new_size) {
  Tag *tag = reinterpret_cast<Tag *>(block) - 1;
  assert(tag->size > 0);
  const uint64_t old_size = tag->size;
  assert(old_size <= new_size);
  // The whole old payload is passed as the header. As old_size is the rounded size, a block
  // allocated with 13 bytes needs a new_size of at least 16.
  void *new_block = Allocate(new_size, block, old_size);
  if (new_block != NULL) MarkFree(block);
  return new_block;
}

uint64_t MallocHeap::GetSize(void *block) {
  Tag *tag = reinterpret_cast<Tag *>(block) - 1;
  assert(tag->size > 0);
  return tag->size;
}

void MallocHeap::MarkFree(void *block) {
  Tag *tag = reinterpret_cast<Tag *>(block) - 1;
  assert(tag->size > 0);
  // The negated size still tells Compact how far to jump. gauge_ stays, so the space is not
  // reusable before compaction.
  tag->size = -(tag->size);
  stored_ -= tag->GetSize();
  num_blocks_--;
}

MallocHeap::MallocHeap(uint64_t capacity, CallbackPtr callback_ptr)
    : callback_ptr_(callback_ptr),
      capacity_(capacity),
      gauge_(0),
      stored_(0),
      num_blocks_(0),
      heap_(NULL) {
  assert(capacity_ > kMinCapacity);
  assert((capacity_ % 8) == 0);
  heap_ = reinterpret_cast<unsigned char *>(sxmmap(capacity));
  assert(uintptr_t(heap_) % 8 == 0);
}

MallocHeap::~MallocHeap() { sxunmap(heap_, capacity_); }
