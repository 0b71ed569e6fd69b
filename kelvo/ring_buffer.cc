/*
 * Stores objects of varying size in a mapped byte ring, each as a size tag followed by its bytes.
 * PushFront writes both parts at front_, and RemoveBack reads the tag at back_ to learn how much
 * to release. The free space is counted separately because front_ equals back_ both in an empty
 * and in a full ring.
 */
#include "kelvo/ring_buffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "kelvo/util/smalloc.h"

const RingBuffer::ObjectHandle_t RingBuffer::kInvalidObjectHandle =
    size_t(-1);

RingBuffer::RingBuffer(size_t total_size)
    : total_size_(total_size),
      free_space_(total_size),
      front_(0),
      back_(0),
      buffer_(NULL) {
  assert(total_size_ >= sizeof(size_t));
  buffer_ = reinterpret_cast<unsigned char *>(sxmmap(total_size_));
}

RingBuffer::~RingBuffer() { sxunmap(buffer_, total_size_); }

// The caller must have checked the space. With 16 bytes in total and front_ at 12, 8 bytes go to
// 12-15 and 0-3, and front_ becomes 4.
void RingBuffer::Put(const void *data, size_t size) {
  const size_t size_head = std::min(size, total_size_ - front_);
  if (size_head > 0) memcpy(buffer_ + front_, data, size_head);
  if (size_head < size) {
    const size_t size_tail = size - size_head;
    memcpy(buffer_, reinterpret_cast<const unsigned char *>(data) + size_head,
           size_tail);
  }
  front_ = (front_ + size) % total_size_;
  free_space_ -= size;
}

void RingBuffer::Get(size_t from, size_t size, void *to) const {
  // Needs from below total_size_, or the unsigned subtraction would wrap; callers reduce computed
  // offsets by modulo first.
  const size_t size_head = std::min(size, total_size_ - from);
  if (size_head > 0) memcpy(to, buffer_ + from, size_head);
  if (size_head < size) {
    const size_t size_tail = size - size_head;
    memcpy(reinterpret_cast<unsigned char *>(to) + size_head, buffer_,
           size_tail);
  }
}

void RingBuffer::Shrink(size_t by) {
  back_ = (back_ + by) % total_size_;
  free_space_ += by;
}

size_t RingBuffer::GetObjectSize(ObjectHandle_t handle) const {
  size_t size_tag;
  Get(handle, sizeof(size_tag), &size_tag);
  assert(size_tag <= total_size_);
  return size_tag;
}

RingBuffer::ObjectHandle_t RingBuffer::PushFront(const void *obj,
                                                 size_t size) {
  // Written so that a huge size cannot wrap the sum around
  if (!HasSpaceFor(size)) return kInvalidObjectHandle;
  // Taken before Put moves front_, so it points at the tag.
  const ObjectHandle_t result = front_;
  Put(&size, sizeof(size));
  Put(obj, size);
  return result;
}

RingBuffer::ObjectHandle_t RingBuffer::RemoveBack() {
  const ObjectHandle_t result = back_;
  const size_t size = GetObjectSize(result);
  Shrink(sizeof(size_t) + size);
  return result;
}

void RingBuffer::CopyObject(ObjectHandle_t handle, void *to) const {
  const size_t size = GetObjectSize(handle);
  // In a ring of 16 bytes with 8-byte tags, a tag at 12 puts the data at (12 + 8) % 16 = 4.
  Get((handle + sizeof(size_t)) % total_size_, size, to);
}

void RingBuffer::CopySlice(ObjectHandle_t handle, size_t size, size_t offset,
                           void *to) const {
  Get((handle + sizeof(size_t) + offset) % total_size_, size, to);
}
