#ifndef KELVO_RING_BUFFER_H_
#define KELVO_RING_BUFFER_H_

#include <stdint.h>
#include <unistd.h>

#include "kelvo/util/single_copy.h"

// A byte ring of fixed size holding size-tagged objects, written at the
// front and removed at the back in the order they were pushed.  An object is
// addressed by its handle, the offset of its 8-byte size tag.  Tag and bytes
// wrap around the end independently.  Not thread-safe.
class RingBuffer : SingleCopy {
 public:
  typedef size_t ObjectHandle_t;
  static const ObjectHandle_t kInvalidObjectHandle;

  explicit RingBuffer(size_t total_size);
  ~RingBuffer();

  // kInvalidObjectHandle if the object and its tag do not fit.
  ObjectHandle_t PushFront(const void *obj, size_t size);
  // The ring must not be empty.  The bytes stay readable until overwritten.
  ObjectHandle_t RemoveBack();

  size_t GetObjectSize(ObjectHandle_t handle) const;
  void CopyObject(ObjectHandle_t handle, void *to) const;
  // The slice must lie inside the object.
  void CopySlice(ObjectHandle_t handle, size_t size, size_t offset,
                 void *to) const;

  bool HasSpaceFor(size_t size) const {
    return (size <= free_space_) && (free_space_ - size >= sizeof(size_t));
  }
  size_t free_space() const { return free_space_; }

 private:
  void Put(const void *data, size_t size);
  void Get(size_t from, size_t size, void *to) const;
  void Shrink(size_t by);

  const size_t total_size_;
  size_t free_space_;
  size_t front_;
  size_t back_;
  unsigned char *buffer_;
};

#endif  // KELVO_RING_BUFFER_H_
