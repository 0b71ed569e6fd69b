#include "kelvo/malloc_arena.h"

#include <cassert>
#include <cstring>
#include <new>

#include "kelvo/util/smalloc.h"

void MallocArena::EnqueueAvailBlock(AvailBlockCtl *block) {
  // Released blocks go to the tail of the list, just before the sentinel.
  AvailBlockCtl *next = head_avail_;
  AvailBlockCtl *prev = head_avail_->GetPrevPtr(arena_);
  next->link_prev = block->ConvertToLink(arena_);
  prev->link_next = block->ConvertToLink(arena_);
  block->link_next = head_avail_->ConvertToLink(arena_);
  block->link_prev = prev->ConvertToLink(arena_);
}

// Next fit: continue after the rover and take the first block that is large
// enough.  Every free block is looked at at most once, the rover's own
// block last.
MallocArena::AvailBlockCtl *MallocArena::FindAvailBlock(
    const int32_t block_size) {
  if (block_size > max_free_bound_) return NULL;
  AvailBlockCtl *const start = rover_;
  AvailBlockCtl *p = start;
  int32_t largest = 0;
  do {
    p = p->GetNextPtr(arena_);
    if (p->size >= block_size) {
      rover_ = p->GetNextPtr(arena_);
      return p;
    }
    if (p->size > largest) largest = p->size;
  } while (p != start);
  // Every free block was looked at: until the next Free, larger requests
  // can fail without walking the list again.
  max_free_bound_ = largest;
  return NULL;
}

void MallocArena::Free(void *ptr) {
  assert(Contains(ptr));

  no_reserved_--;

  ReservedBlockCtl *block_ctl = reinterpret_cast<ReservedBlockCtl *>(
      reinterpret_cast<char *>(ptr) - sizeof(ReservedBlockCtl));
  char prior_tag = *(reinterpret_cast<char *>(block_ctl) - 1);
  assert((prior_tag == kTagAvail) || (prior_tag == kTagReserved));

  int32_t new_size = block_ctl->size();
  assert(new_size > 0);
  AvailBlockCtl *new_avail = reinterpret_cast<AvailBlockCtl *>(block_ctl);

  if (prior_tag == kTagAvail) {
    // Merge with the free block on the left
    int32_t prior_size = reinterpret_cast<AvailBlockTag *>(
                             reinterpret_cast<char *>(block_ctl) -
                             sizeof(AvailBlockTag))->size;
    assert(prior_size > 0);
    new_size += prior_size;
    new_avail = reinterpret_cast<AvailBlockCtl *>(
        reinterpret_cast<char *>(block_ctl) - prior_size);
    UnlinkAvailBlock(new_avail);
    if (rover_ == new_avail) rover_ = head_avail_;
  }

  int32_t succ_size = *reinterpret_cast<int32_t *>(
      reinterpret_cast<char *>(new_avail) + new_size);
  if (succ_size >= 0) {
    // Merge with the free block on the right
    AvailBlockCtl *succ_avail = reinterpret_cast<AvailBlockCtl *>(
        reinterpret_cast<char *>(new_avail) + new_size);
    UnlinkAvailBlock(succ_avail);
    new_size += succ_size;
    if (rover_ == succ_avail) rover_ = head_avail_;
  }

  new_avail->size = new_size;
  new (AvailBlockTag::GetTagLocation(new_avail)) AvailBlockTag(new_size);
  if (new_size > max_free_bound_) max_free_bound_ = new_size;

  EnqueueAvailBlock(new_avail);
}

uint32_t MallocArena::GetSize(void *ptr) const {
  assert(Contains(ptr));

  ReservedBlockCtl *block_ctl = reinterpret_cast<ReservedBlockCtl *>(
      reinterpret_cast<char *>(ptr) - sizeof(ReservedBlockCtl));
  int32_t size = block_ctl->size();
  assert(size > 1);
  return size - sizeof(ReservedBlockCtl) - 1;
}

void *MallocArena::Malloc(const uint32_t size) {
  assert(size > 0);

  // In 64 bits: near 2^32 the 32-bit sum would wrap into a tiny block.
  uint64_t block_size64 = (static_cast<uint64_t>(size) +
                           sizeof(ReservedBlockCtl) + 1 + 7) &
                          ~static_cast<uint64_t>(7);
  if (block_size64 < kMinBlockSize) block_size64 = kMinBlockSize;
  // No free block is larger than the arena less its 32 control bytes.
  if (block_size64 > static_cast<uint64_t>(arena_size_) - 32) return NULL;
  const int32_t block_size = static_cast<int32_t>(block_size64);

  AvailBlockCtl *p = FindAvailBlock(block_size);
  if (p == NULL) return NULL;

  no_reserved_++;
  return ReserveBlock(p, block_size);
}

MallocArena::MallocArena(unsigned arena_size)
    : arena_(NULL),
      head_avail_(NULL),
      rover_(NULL),
      no_reserved_(0),
      arena_size_(arena_size),
      max_free_bound_(0) {
  assert(arena_size_ > 0);
  assert((arena_size_ % (2 * 1024 * 1024)) == 0);
  assert(arena_size_ <= (512 * 1024 * 1024));

  arena_ = reinterpret_cast<char *>(sxmmap_align(arena_size));
  *reinterpret_cast<MallocArena **>(arena_) = this;

  head_avail_ = reinterpret_cast<AvailBlockCtl *>(arena_ + sizeof(uint64_t));
  head_avail_->size = 0;

  // A reserved tag in front of the first block stops merges to the left
  *(arena_ + sizeof(uint64_t) + sizeof(AvailBlockCtl) + 7) = kTagReserved;

  const int32_t usable_size = arena_size_ - 32;
  AvailBlockCtl *free_block = reinterpret_cast<AvailBlockCtl *>(
      arena_ + sizeof(uint64_t) + sizeof(AvailBlockCtl) + 8);
  free_block->size = usable_size;
  free_block->link_next = free_block->link_prev =
      head_avail_->ConvertToLink(arena_);
  new (AvailBlockTag::GetTagLocation(free_block)) AvailBlockTag(usable_size);

  head_avail_->link_next = head_avail_->link_prev =
      free_block->ConvertToLink(arena_);

  // ... and a negative size behind the last block stops merges to the right
  *reinterpret_cast<int32_t *>(arena_ + arena_size_ - sizeof(int32_t)) = -1;

  rover_ = head_avail_;
  max_free_bound_ = usable_size;
}

MallocArena *MallocArena::CreateInitialized(unsigned arena_size,
                                            unsigned char pattern) {
  MallocArena *result = new MallocArena(arena_size);
  AvailBlockCtl *free_block = result->head_avail_->GetNextPtr(result->arena_);
  assert(free_block != result->head_avail_);
  assert(free_block->size > 0);
  const int32_t usable_size =
      free_block->size - (sizeof(AvailBlockCtl) + sizeof(AvailBlockTag));
  assert(usable_size > 0);
  memset(reinterpret_cast<char *>(free_block) + sizeof(AvailBlockCtl),
         pattern, usable_size);
  return result;
}

MallocArena::~MallocArena() { sxunmap(arena_, arena_size_); }

// Either takes the whole block or cuts the reservation from its high end, so
// that the remaining free block keeps its place and its links.
void *MallocArena::ReserveBlock(AvailBlockCtl *block, int32_t block_size) {
  assert(block->size >= block_size);

  char *new_block;
  const int32_t remaining_size = block->size - block_size;
  if (remaining_size < kMinBlockSize) {
    block_size = block->size;
    UnlinkAvailBlock(block);
    new_block = reinterpret_cast<char *>(block);
  } else {
    block->ShrinkTo(remaining_size);
    new_block = reinterpret_cast<char *>(block) + remaining_size;
  }

  new (new_block) ReservedBlockCtl(block_size);
  return new_block + sizeof(ReservedBlockCtl);
}

void MallocArena::UnlinkAvailBlock(AvailBlockCtl *block) {
  AvailBlockCtl *next = block->GetNextPtr(arena_);
  AvailBlockCtl *prev = block->GetPrevPtr(arena_);
  prev->link_next = block->link_next;
  next->link_prev = block->link_prev;
}
