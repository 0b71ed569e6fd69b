#ifndef KELVO_GARBAGE_COLLECTION_HASH_FILTER_H_
#define KELVO_GARBAGE_COLLECTION_HASH_FILTER_H_

#include <stdint.h>

#include <set>

#include "kelvo/crypto/hash.h"
#include "kelvo/smallhash.h"

// A set of content hashes that is filled in one phase, then frozen and
// queried.  Members compare by algorithm and digest; the suffix does not
// count.  Not thread-safe.
class AbstractHashFilter {
 public:
  virtual ~AbstractHashFilter() {}

  virtual void Fill(const shash::Any &hash) = 0;
  virtual bool Contains(const shash::Any &hash) const = 0;
  // Forbids further Fill calls.
  virtual void Freeze() = 0;
  // Number of distinct hashes held.
  virtual size_t Count() const = 0;
};

class SimpleHashFilter : public AbstractHashFilter {
 public:
  SimpleHashFilter() : frozen_(false) {}

  void Fill(const shash::Any &hash);
  bool Contains(const shash::Any &hash) const;
  void Freeze();
  size_t Count() const;

 private:
  std::set<shash::Any> hashes_;
  bool frozen_;
};

// Keeps the hashes in one pre-sized open-addressing table instead of one
// set node per hash.
class SmallhashFilter : public AbstractHashFilter {
 public:
  SmallhashFilter();

  void Fill(const shash::Any &hash);
  bool Contains(const shash::Any &hash) const;
  void Freeze();
  size_t Count() const;

  static uint32_t hasher(const shash::Any &key);

 private:
  SmallHashDynamic<shash::Any, bool> hashmap_;
  bool frozen_;
  // The table reserves one MD5 value for its empty slots; should that value
  // ever be filled, it is remembered here instead.
  bool has_empty_key_;
};

#endif  // KELVO_GARBAGE_COLLECTION_HASH_FILTER_H_
