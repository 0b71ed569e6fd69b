/*
 * Two sets of content hashes behind one interface, a std::set and a pre-sized hash table. Both
 * take hashes through Fill() until Freeze() is called, an order that an assert checks, and
 * Contains() can be asked before and after. The table reserves one key for its empty slots and
 * tracks that key in a separate flag.
 */
#include "kelvo/garbage_collection/hash_filter.h"

#include <cassert>
#include <cstring>
#include <string>

void SimpleHashFilter::Fill(const shash::Any &hash) {
  assert(!frozen_);
  hashes_.insert(hash);
}

bool SimpleHashFilter::Contains(const shash::Any &hash) const {
  return hashes_.find(hash) != hashes_.end();
}

void SimpleHashFilter::Freeze() { frozen_ = true; }

size_t SimpleHashFilter::Count() const { return hashes_.size(); }

namespace {

const char *kEmptyKeyHex = "d61f853acc5a39e01f3906f73e31d256";

// About a million hashes fit before the table first grows.
const uint32_t kExpectedSize = 1048576;  // 1398101 slots

}  // anonymous namespace

// Builds the value from digest bytes 4 to 7, lowest first: 01 02 03 04 gives 0x04030201.
uint32_t SmallhashFilter::hasher(const shash::Any &key) {
  // Digest bytes are uniformly distributed already
  return static_cast<uint32_t>(key.digest[4]) |
         (static_cast<uint32_t>(key.digest[5]) << 8) |
         (static_cast<uint32_t>(key.digest[6]) << 16) |
         (static_cast<uint32_t>(key.digest[7]) << 24);
}

SmallhashFilter::SmallhashFilter() : frozen_(false), has_empty_key_(false) {
  const std::string empty_hex(kEmptyKeyHex);
  const shash::Any empty_key(shash::kMd5, shash::HexPtr(empty_hex));
  hashmap_.Init(kExpectedSize, empty_key, &SmallhashFilter::hasher);
}

void SmallhashFilter::Fill(const shash::Any &hash) {
  assert(!frozen_);
  // Inserted as a normal key, the reserved value would make a used slot look empty.
  if (hash == hashmap_.empty_key()) {
    has_empty_key_ = true;
    return;
  }
  hashmap_.Insert(hash, true);
}

bool SmallhashFilter::Contains(const shash::Any &hash) const {
  if (hash == hashmap_.empty_key()) return has_empty_key_;
  return hashmap_.Contains(hash);
}

void SmallhashFilter::Freeze() { frozen_ = true; }

size_t SmallhashFilter::Count() const {
  return hashmap_.size() + (has_empty_key_ ? 1 : 0);
}
