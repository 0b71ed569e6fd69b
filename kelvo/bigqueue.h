#ifndef KELVO_BIGQUEUE_H_
#define KELVO_BIGQUEUE_H_

// A first-in first-out queue in one mapped buffer.  Popping only advances
// the head; the buffer grows by 1.9 when its tail is full and compacts when
// it drains below half.  Not thread-safe.

#include <stdint.h>

#include <algorithm>
#include <cassert>
#include <new>

#include "kelvo/util/smalloc.h"

template <class Item>
class BigQueue {
 public:
  BigQueue() {
    Alloc(kNumInit);
    size_ = 0;
  }

  explicit BigQueue(const size_t num_items) {
    const size_t min_items = kNumInit;
    Alloc(std::max(num_items, min_items));
    size_ = 0;
  }

  BigQueue(const BigQueue<Item> &other) { CopyFrom(other); }

  BigQueue<Item> &operator=(const BigQueue<Item> &other) {
    if (&other == this) return *this;
    Dealloc();
    CopyFrom(other);
    return *this;
  }

  ~BigQueue() { Dealloc(); }

  void PushBack(const Item &item) {
    if (GetAvailableSpace() == 0) {
      Migrate(static_cast<size_t>(1.9 * static_cast<float>(capacity_)));
      assert(GetAvailableSpace() > 0);
    }
    new (head_ + size_) Item(item);
    size_++;
  }

  // The popped element stays constructed until the next migration.
  void PopFront() {
    assert(!IsEmpty());
    head_++;
    size_--;
    if ((size_ > kCompactThreshold) && (size_ < (capacity_ / 2)))
      Migrate(static_cast<int>(static_cast<float>(capacity_ * .6)));
  }

  // The pointer is valid until the next migrating PushBack or PopFront.
  bool Peek(Item **item) {
    if (IsEmpty()) return false;
    *item = head_;
    return true;
  }

  void Clear() {
    Dealloc();
    Alloc(kNumInit);
  }

  bool IsEmpty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  static const size_t kNumInit = 64;
  static const size_t kCompactThreshold = 64;

 private:
  size_t GetHeadOffset() const { return head_ - buffer_; }
  size_t GetAvailableSpace() const {
    return capacity_ - (GetHeadOffset() + size_);
  }

  void Alloc(const size_t num_elements) {
    size_t num_bytes = sizeof(Item) * num_elements;
    buffer_ = static_cast<Item *>(smmap(num_bytes));
    capacity_ = num_elements;
    head_ = buffer_;
  }

  // Popped elements before the head are destroyed here too.
  void FreeBuffer(Item *buf, const size_t nitems) {
    for (size_t i = 0; i < nitems; ++i) buf[i].~Item();
    if (buf) smunmap(buf);
  }

  void Dealloc() {
    FreeBuffer(buffer_, GetHeadOffset() + size_);
    buffer_ = NULL;
    head_ = NULL;
    capacity_ = 0;
    size_ = 0;
  }

  void Migrate(size_t new_capacity) {
    assert(new_capacity > 0);
    assert(new_capacity >= size_);

    const size_t head_offset = GetHeadOffset();
    Item *old_buffer = buffer_;
    Item *old_head = head_;

    Alloc(new_capacity);
    for (size_t i = 0; i < size_; ++i) new (buffer_ + i) Item(old_head[i]);
    FreeBuffer(old_buffer, head_offset + size_);
  }

  void CopyFrom(const BigQueue<Item> &other) {
    const size_t min_items = kNumInit;
    Alloc(std::max(other.size_, min_items));
    for (size_t i = 0; i < other.size_; ++i)
      new (buffer_ + i) Item(other.head_[i]);
    size_ = other.size_;
  }

  Item *buffer_;
  Item *head_;
  size_t size_;
  size_t capacity_;
};

#endif  // KELVO_BIGQUEUE_H_
