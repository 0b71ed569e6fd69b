#ifndef KELVO_UTIL_SHARED_PTR_H_
#define KELVO_UTIL_SHARED_PTR_H_

#include <cstdlib>

#include "kelvo/util/atomic.h"

// Reference-counted pointer; the holder whose decrement reaches zero deletes.
template <typename T>
class SharedPtr {
 public:
  typedef T element_type;

  SharedPtr() : value_(NULL), count_(NULL) {}
  explicit SharedPtr(T *value) : value_(value), count_(new atomic_int64) {
    atomic_init64(count_);
    atomic_inc64(count_);
  }
  SharedPtr(const SharedPtr &other) : value_(other.value_),
                                      count_(other.count_) {
    if (count_ != NULL) atomic_inc64(count_);
  }
  ~SharedPtr() { Drop(); }

  SharedPtr &operator=(const SharedPtr &other) {
    if (this == &other) return *this;
    Drop();
    value_ = other.value_;
    count_ = other.count_;
    if (count_ != NULL) atomic_inc64(count_);
    return *this;
  }

  void Reset() {
    Drop();
    value_ = NULL;
    count_ = NULL;
  }
  void Reset(T *value) {
    Drop();
    value_ = value;
    count_ = new atomic_int64;
    atomic_init64(count_);
    atomic_inc64(count_);
  }

  T *Get() const { return value_; }
  T *operator->() const { return value_; }
  T &operator*() const { return *value_; }
  atomic_int64 *GetCountPtr() const { return count_; }
  int64_t UseCount() const {
    return (count_ == NULL) ? -1 : atomic_read64(count_);
  }
  bool Unique() const { return (count_ != NULL) && (atomic_read64(count_) == 1); }
  operator bool() const { return value_ != NULL; }

 private:
  void Drop() {
    if (count_ == NULL) return;
    if (atomic_xadd64(count_, -1) == 1) {
      delete value_;
      delete count_;
    }
  }

  T *value_;
  atomic_int64 *count_;
};

#endif  // KELVO_UTIL_SHARED_PTR_H_
