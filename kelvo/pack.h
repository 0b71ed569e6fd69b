#ifndef KELVO_PACK_H_
#define KELVO_PACK_H_

#include <gtest/gtest_prod.h>
#include <pthread.h>
#include <stdint.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/single_copy.h"

// Many repository objects sent to the gateway in one request. Objects are
// filled into buckets, one writer per bucket, and committed into the pack
// up to a byte and an object limit.
class ObjectPack : SingleCopy {
  FRIEND_TEST(T_Pack, ObjectPack);
  FRIEND_TEST(T_Pack, ObjectPackOverflow);
  FRIEND_TEST(T_Pack, ObjectPackTransfer);

 public:
  static constexpr uint64_t kDefaultLimit = 200 * 1024 * 1024;
  static constexpr uint64_t kMaxObjects = 100000;

  enum BucketContentType {
    kEmpty = 0,
    kNamed,
    kCas,
  };

  struct Bucket : SingleCopy {
    Bucket();
    ~Bucket();
    void Add(const void *buf, const uint64_t buf_size);

    unsigned char *content;
    uint64_t size;
    uint64_t capacity;
    shash::Any id;
    BucketContentType content_type;
    std::string name;

    static constexpr uint64_t kInitialSize = 128;
  };
  typedef Bucket *BucketHandle;

  explicit ObjectPack(const uint64_t limit = kDefaultLimit);
  ~ObjectPack();

  static void AddToBucket(const void *buf, const uint64_t size,
                          const BucketHandle handle);

  BucketHandle NewBucket();
  // False when the pack is full; the bucket then stays open.
  bool CommitBucket(const BucketContentType type, const shash::Any &id,
                    const BucketHandle handle, const std::string &name = "");
  void DiscardBucket(const BucketHandle handle);
  // Only this pack is locked: the other one must not be in use elsewhere.
  void TransferBucket(const BucketHandle handle, ObjectPack *other);

  unsigned char *BucketContent(size_t idx) const;
  uint64_t BucketSize(size_t idx) const;
  const shash::Any &BucketId(size_t idx) const;
  BucketContentType BucketType(size_t idx) const;
  const std::string &BucketName(size_t idx) const;

  uint64_t size() const { return size_; }
  uint64_t limit() const { return limit_; }
  uint64_t GetNoObjects() const;

 private:
  void InitLock();

  UniquePtr<pthread_mutex_t> lock_;
  uint64_t limit_;
  uint64_t size_;
  std::set<BucketHandle> open_buckets_;
  std::vector<BucketHandle> buckets_;
};

// Serialises the committed buckets of a pack, or one large file as a named
// object, into the wire form: a text header followed by the object bodies.
class ObjectPackProducer {
 public:
  explicit ObjectPackProducer(ObjectPack *pack);
  ObjectPackProducer(const shash::Any &id, FILE *big_file,
                     const std::string &file_name);

  // Fills the buffer with the next bytes; fewer only at the end, 0 when
  // the wire form is complete.
  unsigned ProduceNext(const unsigned buf_size, unsigned char *buf);
  // Digest of the header text with the algorithm preset in hash.
  void GetDigest(shash::Any *hash);
  unsigned GetHeaderSize() const { return header_.size(); }

 private:
  void InitializeHeader(const int version, const uint64_t num_objects,
                        const uint64_t size);
  void AppendItemToHeader(ObjectPack::BucketContentType object_type,
                          const std::string &hash_str, const uint64_t size,
                          const std::string &object_name);

  ObjectPack *pack_;
  FILE *big_file_;
  uint64_t pos_;
  size_t idx_;
  uint64_t pos_in_bucket_;
  std::string header_;
};

namespace ObjectPackBuild {

enum State {
  kStateContinue = 0,
  kStateDone,
  kStateCorrupt,
  kStateBadFormat,
  kStateHeaderTooBig,
  kStateTrailingBytes,
};

// One piece of an object; buf is valid only during the notification.
struct Event {
  Event(const shash::Any &id, uint64_t size, unsigned buf_size,
        const void *buf, ObjectPack::BucketContentType object_type,
        const std::string &object_name)
      : id(id),
        size(size),
        buf_size(buf_size),
        buf(buf),
        object_type(object_type),
        object_name(object_name) {}

  shash::Any id;
  uint64_t size;
  unsigned buf_size;
  const void *buf;
  ObjectPack::BucketContentType object_type;
  std::string object_name;
};

}  // namespace ObjectPackBuild

// Reads the wire form in pieces of any size and announces every object's
// bytes to the listeners.
class ObjectPackConsumer : public Observable<ObjectPackBuild::Event> {
 public:
  static constexpr unsigned kMaxHeaderSize = 10 * 1000 * 1000;

  ObjectPackConsumer(const shash::Any &expected_digest,
                     const unsigned expected_header_size);
  ObjectPackBuild::State ConsumeNext(const unsigned buf_size,
                                     const unsigned char *buf);

 private:
  static constexpr unsigned kAccuSize = 128 * 1024;

  struct IndexEntry {
    IndexEntry() : size(0), entry_type(ObjectPack::kCas) {}
    IndexEntry(const shash::Any &id, const uint64_t size,
               ObjectPack::BucketContentType entry_type,
               const std::string &entry_name)
        : id(id), size(size), entry_type(entry_type), entry_name(entry_name) {}
    shash::Any id;
    uint64_t size;
    ObjectPack::BucketContentType entry_type;
    std::string entry_name;
  };

  bool ParseHeader();
  bool ParseItem(const std::string &line, IndexEntry *entry);
  ObjectPackBuild::State ConsumePayload(const uint64_t buf_size,
                                        const unsigned char *buf);
  void Announce(const unsigned buf_size, const void *buf);

  shash::Any expected_digest_;
  unsigned expected_header_size_;
  uint64_t pos_;
  size_t idx_;
  // 64 bits: objects may be larger than 4 GiB
  uint64_t pos_in_object_;
  unsigned char accumulator_[kAccuSize];
  unsigned pos_in_accu_;
  ObjectPackBuild::State state_;
  std::string raw_header_;
  uint64_t size_;
  std::vector<IndexEntry> index_;
};

#endif  // KELVO_PACK_H_
