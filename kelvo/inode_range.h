#ifndef KELVO_INODE_RANGE_H_
#define KELVO_INODE_RANGE_H_

#include <stdint.h>

#include "kelvo/directory_entry.h"

namespace catalog {

// The block of inodes a manager gives to one attached catalog. A range of
// size 0 is a dummy: its catalog hands out no inodes.
struct InodeRange {
  uint64_t offset;
  uint64_t size;

  InodeRange() : offset(0), size(0) {}
  bool ContainsInode(const inode_t inode) const {
    return (inode > offset) && (inode <= size + offset);
  }
  void MakeDummy() { offset = 1; }
  bool IsInitialized() const { return offset > 0; }
  bool IsDummy() const { return IsInitialized() && size == 0; }
};

}  // namespace catalog

#endif  // KELVO_INODE_RANGE_H_
