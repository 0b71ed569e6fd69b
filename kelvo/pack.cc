#include "kelvo/pack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <map>

#include "kelvo/util/mutex.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

namespace {

const int kPackVersion = 2;

char TypeLetter(const ObjectPack::BucketContentType type) {
  switch (type) {
    case ObjectPack::kCas:
      return 'C';
    case ObjectPack::kNamed:
      return 'N';
    default:
      assert(false && "unknown object type");
      return '?';
  }
}

// a + b without wrapping around; false when it would.
bool AddChecked(const uint64_t a, const uint64_t b, uint64_t *sum) {
  if (a > UINT64_MAX - b) return false;
  *sum = a + b;
  return true;
}

}  // anonymous namespace


ObjectPack::Bucket::Bucket()
    : content(reinterpret_cast<unsigned char *>(smalloc(kInitialSize))),
      size(0),
      capacity(kInitialSize),
      content_type(kEmpty) {}

ObjectPack::Bucket::~Bucket() { free(content); }

void ObjectPack::Bucket::Add(const void *buf, const uint64_t buf_size) {
  if (buf_size == 0) return;
  while (size + buf_size > capacity) {
    capacity *= 2;
    content = reinterpret_cast<unsigned char *>(srealloc(content, capacity));
  }
  memcpy(content + size, buf, buf_size);
  size += buf_size;
}


ObjectPack::ObjectPack(const uint64_t limit) : limit_(limit), size_(0) {
  InitLock();
}

ObjectPack::~ObjectPack() {
  for (std::set<BucketHandle>::const_iterator i = open_buckets_.begin();
       i != open_buckets_.end(); ++i) {
    delete *i;
  }
  for (size_t i = 0; i < buckets_.size(); ++i) delete buckets_[i];
  pthread_mutex_destroy(lock_.weak_ref());
}

void ObjectPack::InitLock() {
  lock_ = new pthread_mutex_t;
  const int retval = pthread_mutex_init(lock_.weak_ref(), NULL);
  assert(retval == 0);
  (void)retval;
}

void ObjectPack::AddToBucket(const void *buf, const uint64_t size,
                             const BucketHandle handle) {
  handle->Add(buf, size);
}

ObjectPack::BucketHandle ObjectPack::NewBucket() {
  BucketHandle handle = new Bucket();
  MutexLockGuard guard(lock_.weak_ref());
  open_buckets_.insert(handle);
  return handle;
}

bool ObjectPack::CommitBucket(const BucketContentType type,
                              const shash::Any &id, const BucketHandle handle,
                              const std::string &name) {
  handle->id = id;
  handle->content_type = type;
  if (type == kNamed) handle->name = name;

  MutexLockGuard guard(lock_.weak_ref());
  if (buckets_.size() >= kMaxObjects) return false;
  if (handle->size > limit_ || size_ > limit_ - handle->size) return false;
  const std::set<BucketHandle>::iterator iter = open_buckets_.find(handle);
  assert(iter != open_buckets_.end());
  open_buckets_.erase(iter);
  buckets_.push_back(handle);
  size_ += handle->size;
  return true;
}

void ObjectPack::DiscardBucket(const BucketHandle handle) {
  MutexLockGuard guard(lock_.weak_ref());
  const std::set<BucketHandle>::iterator iter = open_buckets_.find(handle);
  assert(iter != open_buckets_.end());
  open_buckets_.erase(iter);
  delete handle;
}

void ObjectPack::TransferBucket(const BucketHandle handle, ObjectPack *other) {
  MutexLockGuard guard(lock_.weak_ref());
  const std::set<BucketHandle>::iterator iter = open_buckets_.find(handle);
  assert(iter != open_buckets_.end());
  open_buckets_.erase(iter);
  other->open_buckets_.insert(handle);
}

unsigned char *ObjectPack::BucketContent(size_t idx) const {
  assert(idx < buckets_.size());
  return buckets_[idx]->content;
}

uint64_t ObjectPack::BucketSize(size_t idx) const {
  assert(idx < buckets_.size());
  return buckets_[idx]->size;
}

const shash::Any &ObjectPack::BucketId(size_t idx) const {
  assert(idx < buckets_.size());
  return buckets_[idx]->id;
}

ObjectPack::BucketContentType ObjectPack::BucketType(size_t idx) const {
  assert(idx < buckets_.size());
  return buckets_[idx]->content_type;
}

const std::string &ObjectPack::BucketName(size_t idx) const {
  assert(idx < buckets_.size());
  return buckets_[idx]->name;
}

uint64_t ObjectPack::GetNoObjects() const { return buckets_.size(); }


ObjectPackProducer::ObjectPackProducer(ObjectPack *pack)
    : pack_(pack), big_file_(NULL), pos_(0), idx_(0), pos_in_bucket_(0) {
  const uint64_t no_objects = pack->GetNoObjects();
  header_.reserve(no_objects * 45 + 30);
  InitializeHeader(kPackVersion, no_objects, pack->size());
  // A named object keeps its name on the wire: the receiver stores it
  // under that name instead of its content address.
  for (uint64_t i = 0; i < no_objects; ++i) {
    AppendItemToHeader(pack->BucketType(i), pack->BucketId(i).ToString(true),
                       pack->BucketSize(i), pack->BucketName(i));
  }
}

ObjectPackProducer::ObjectPackProducer(const shash::Any &id, FILE *big_file,
                                       const std::string &file_name)
    : pack_(NULL), big_file_(big_file), pos_(0), idx_(0), pos_in_bucket_(0) {
  const int fd = fileno(big_file_);
  assert(fd >= 0);
  struct stat info;
  const int retval = fstat(fd, &info);
  assert(retval == 0);
  (void)retval;
  rewind(big_file_);

  InitializeHeader(kPackVersion, 1, info.st_size);
  AppendItemToHeader(ObjectPack::kNamed, id.ToString(true), info.st_size,
                     file_name);
}

void ObjectPackProducer::InitializeHeader(const int version,
                                          const uint64_t num_objects,
                                          const uint64_t size) {
  header_ = "V" + StringifyInt(version) + "\n";
  header_ += "S" + StringifyUint(size) + "\n";
  header_ += "N" + StringifyUint(num_objects) + "\n";
  header_ += "--\n";
}

void ObjectPackProducer::AppendItemToHeader(
    ObjectPack::BucketContentType object_type, const std::string &hash_str,
    const uint64_t size, const std::string &object_name) {
  std::string line_prefix = std::string(1, TypeLetter(object_type)) + " ";
  std::string line_suffix;
  if (object_type == ObjectPack::kNamed) {
    assert(!object_name.empty());
    line_suffix = " " + Base64Url(object_name);
  }
  header_ += line_prefix + hash_str + " " + StringifyUint(size) +
             line_suffix + "\n";
}

unsigned ObjectPackProducer::ProduceNext(const unsigned buf_size,
                                         unsigned char *buf) {
  const unsigned remaining_in_header =
      (pos_ < header_.size()) ? (header_.size() - pos_) : 0;
  const unsigned nbytes_header = std::min(remaining_in_header, buf_size);
  if (nbytes_header) {
    memcpy(buf, header_.data() + pos_, nbytes_header);
    pos_ += nbytes_header;
  }

  unsigned remaining_in_buf = buf_size - nbytes_header;
  if (remaining_in_buf == 0) return nbytes_header;
  unsigned nbytes_payload = 0;

  if (big_file_) {
    const size_t nbytes =
        fread(buf + nbytes_header, 1, remaining_in_buf, big_file_);
    nbytes_payload = nbytes;
    pos_ += nbytes_payload;
  } else if (idx_ < pack_->GetNoObjects()) {
    while (remaining_in_buf > 0 && idx_ < pack_->GetNoObjects()) {
      const uint64_t remaining_in_bucket =
          pack_->BucketSize(idx_) - pos_in_bucket_;
      const unsigned nbytes = static_cast<unsigned>(
          std::min(static_cast<uint64_t>(remaining_in_buf),
                   remaining_in_bucket));
      if (nbytes > 0) {
        memcpy(buf + nbytes_header + nbytes_payload,
               pack_->BucketContent(idx_) + pos_in_bucket_, nbytes);
      }
      nbytes_payload += nbytes;
      remaining_in_buf -= nbytes;
      if (nbytes < remaining_in_bucket) {
        pos_in_bucket_ += nbytes;
      } else {
        ++idx_;
        pos_in_bucket_ = 0;
      }
    }
  }
  return nbytes_header + nbytes_payload;
}

void ObjectPackProducer::GetDigest(shash::Any *hash) {
  assert(hash);
  shash::HashString(header_, hash);
}


ObjectPackConsumer::ObjectPackConsumer(const shash::Any &expected_digest,
                                       const unsigned expected_header_size)
    : expected_digest_(expected_digest),
      expected_header_size_(expected_header_size),
      pos_(0),
      idx_(0),
      pos_in_object_(0),
      pos_in_accu_(0),
      state_(ObjectPackBuild::kStateContinue),
      size_(0) {
  // Reserving would let a peer make us allocate whatever it announces.
  if (expected_header_size > kMaxHeaderSize) {
    state_ = ObjectPackBuild::kStateHeaderTooBig;
  }
}

ObjectPackBuild::State ObjectPackConsumer::ConsumeNext(
    const unsigned buf_size, const unsigned char *buf) {
  if (buf_size == 0) return state_;
  if (state_ == ObjectPackBuild::kStateDone) {
    state_ = ObjectPackBuild::kStateTrailingBytes;
    return state_;
  }
  if (state_ != ObjectPackBuild::kStateContinue) return state_;

  const uint64_t remaining_in_header =
      (pos_ < expected_header_size_) ? (expected_header_size_ - pos_) : 0;
  const unsigned nbytes_header = static_cast<unsigned>(
      std::min(remaining_in_header, static_cast<uint64_t>(buf_size)));
  if (nbytes_header) {
    raw_header_ += std::string(reinterpret_cast<const char *>(buf),
                               nbytes_header);
    pos_ += nbytes_header;
  }

  if (pos_ < expected_header_size_) return ObjectPackBuild::kStateContinue;

  // This call completed the header: check and parse it first.
  if (nbytes_header > 0) {
    shash::Any digest(expected_digest_.algorithm);
    shash::HashString(raw_header_, &digest);
    if (digest != expected_digest_) {
      state_ = ObjectPackBuild::kStateCorrupt;
      return state_;
    }
    if (!ParseHeader()) {
      state_ = ObjectPackBuild::kStateBadFormat;
      return state_;
    }
    raw_header_.clear();
    if (nbytes_header == buf_size && index_.empty()) {
      state_ = ObjectPackBuild::kStateDone;
      return state_;
    }
  }

  state_ = ConsumePayload(buf_size - nbytes_header, buf + nbytes_header);
  return state_;
}

bool ObjectPackConsumer::ParseHeader() {
  std::map<char, std::string> header;
  const unsigned char *data =
      reinterpret_cast<const unsigned char *>(raw_header_.data());
  ParseKeyvalMem(data, raw_header_.size(), &header);
  if (header.find('V') == header.end()) return false;
  if (header['V'] != "2") return false;
  size_ = String2Uint64(header['S']);
  const uint64_t nobjects = String2Uint64(header['N']);
  if (nobjects == 0) return true;

  // Index lines follow the separator.
  const size_t separator = raw_header_.find("--\n");
  if (separator == std::string::npos) return false;
  size_t pos = separator + 3;
  if (pos >= raw_header_.size()) return false;

  uint64_t sum_size = 0;
  while (pos < raw_header_.size()) {
    const std::string line =
        GetLineMem(raw_header_.data() + pos,
                   static_cast<int>(raw_header_.size() - pos));
    if (line.empty()) break;
    IndexEntry entry;
    if (!ParseItem(line, &entry)) break;
    if (!AddChecked(sum_size, entry.size, &sum_size)) return false;
    index_.push_back(entry);
    pos += line.size() + 1;
  }

  return (index_.size() == nobjects) && (sum_size == size_);
}

bool ObjectPackConsumer::ParseItem(const std::string &line,
                                   IndexEntry *entry) {
  if (line.size() < 3) return false;
  const char type = line[0];
  if (type != 'C' && type != 'N') return false;

  const size_t separator = line.find(' ', 2);
  if (separator == std::string::npos || separator == line.size() - 1)
    return false;
  const std::string hash_text = line.substr(2, separator - 2);

  uint64_t size;
  std::string name;
  if (type == 'C') {
    if (!String2Uint64Parse(line.substr(separator + 1), &size)) return false;
    entry->entry_type = ObjectPack::kCas;
  } else {
    const size_t separator_name = line.find(' ', separator + 1);
    if (separator_name == std::string::npos ||
        separator_name == line.size() - 1) {
      return false;
    }
    if (!String2Uint64Parse(line.substr(separator + 1,
                                  separator_name - separator - 1), &size)) {
      return false;
    }
    if (!Debase64(line.substr(separator_name + 1), &name)) return false;
    entry->entry_type = ObjectPack::kNamed;
  }

  entry->id = shash::MkFromSuffixedHexPtr(shash::HexPtr(hash_text));
  entry->size = size;
  entry->entry_name = name;
  return true;
}

void ObjectPackConsumer::Announce(const unsigned buf_size, const void *buf) {
  const IndexEntry &entry = index_[idx_];
  const ObjectPackBuild::Event event(entry.id, entry.size, buf_size, buf,
                                     entry.entry_type, entry.entry_name);
  NotifyListeners(event);
}

ObjectPackBuild::State ObjectPackConsumer::ConsumePayload(
    const uint64_t buf_size, const unsigned char *buf) {
  uint64_t pos_in_buf = 0;
  while (idx_ < index_.size()) {
    const uint64_t remaining_in_object = index_[idx_].size - pos_in_object_;
    const uint64_t remaining_in_buf = buf_size - pos_in_buf;
    // Empty objects are still announced once the input is used up.
    if (remaining_in_buf == 0 && remaining_in_object > 0) break;
    uint64_t nbytes = std::min(remaining_in_object, remaining_in_buf);

    if (pos_in_accu_ > 0 || (remaining_in_buf < remaining_in_object &&
                             remaining_in_buf < kAccuSize)) {
      const uint64_t free_in_accu = kAccuSize - pos_in_accu_;
      nbytes = std::min(nbytes, free_in_accu);
      memcpy(accumulator_ + pos_in_accu_, buf + pos_in_buf, nbytes);
      pos_in_accu_ += nbytes;
      if (pos_in_accu_ == kAccuSize ||
          pos_in_object_ + nbytes == index_[idx_].size) {
        Announce(pos_in_accu_, accumulator_);
        pos_in_accu_ = 0;
      }
    } else {
      Announce(static_cast<unsigned>(nbytes), buf + pos_in_buf);
    }

    pos_in_object_ += nbytes;
    pos_in_buf += nbytes;
    if (pos_in_object_ == index_[idx_].size) {
      ++idx_;
      pos_in_object_ = 0;
    }
  }

  pos_ += buf_size;

  if (idx_ == index_.size()) {
    return (pos_in_buf == buf_size) ? ObjectPackBuild::kStateDone
                                    : ObjectPackBuild::kStateTrailingBytes;
  }
  return ObjectPackBuild::kStateContinue;
}
