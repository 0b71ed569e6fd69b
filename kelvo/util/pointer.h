#ifndef KELVO_UTIL_POINTER_H_
#define KELVO_UTIL_POINTER_H_

#include <cstdlib>

#include "kelvo/util/single_copy.h"

// Owning pointer. UniquePtr<void> and UniquePtr<unsigned char> hold malloc'd
// memory and release it with free; every other type is deleted.
template <typename T, class Derived>
class UniquePtrBase : SingleCopy {
 public:
  inline UniquePtrBase() : ref_(NULL) {}
  inline explicit UniquePtrBase(T *ref) : ref_(ref) {}
  inline ~UniquePtrBase() { Derived::Free(ref_); }

  inline operator bool() const { return IsValid(); }
  inline T *operator->() const { return ref_; }
  inline Derived &operator=(T *ref) {
    if (ref_ != ref) {
      Derived::Free(ref_);
      ref_ = ref;
    }
    return *static_cast<Derived *>(this);
  }
  inline T *weak_ref() const { return ref_; }
  inline bool IsValid() const { return ref_ != NULL; }
  inline T *Release() {
    T *r = ref_;
    ref_ = NULL;
    return r;
  }
  inline void Destroy() {
    Derived::Free(ref_);
    ref_ = NULL;
  }

 private:
  T *ref_;
};

template <typename T>
class UniquePtr : public UniquePtrBase<T, UniquePtr<T> > {
  friend class UniquePtrBase<T, UniquePtr<T> >;
  typedef UniquePtrBase<T, UniquePtr<T> > Base;

 public:
  inline UniquePtr() : Base() {}
  inline explicit UniquePtr(T *ref) : Base(ref) {}
  inline UniquePtr &operator=(T *ref) { return Base::operator=(ref); }
  inline T &operator*() const { return *Base::weak_ref(); }

 private:
  static inline void Free(T *ref) { delete ref; }
};

template <>
class UniquePtr<void> : public UniquePtrBase<void, UniquePtr<void> > {
  friend class UniquePtrBase<void, UniquePtr<void> >;
  typedef UniquePtrBase<void, UniquePtr<void> > Base;

 public:
  inline UniquePtr() : Base() {}
  inline explicit UniquePtr(void *ref) : Base(ref) {}
  inline UniquePtr &operator=(void *ref) { return Base::operator=(ref); }

 private:
  static inline void Free(void *ref) { free(ref); }
};

template <>
class UniquePtr<unsigned char>
    : public UniquePtrBase<unsigned char, UniquePtr<unsigned char> > {
  friend class UniquePtrBase<unsigned char, UniquePtr<unsigned char> >;
  typedef UniquePtrBase<unsigned char, UniquePtr<unsigned char> > Base;

 public:
  inline UniquePtr() : Base() {}
  inline explicit UniquePtr(unsigned char *ref) : Base(ref) {}
  inline UniquePtr &operator=(unsigned char *ref) {
    return Base::operator=(ref);
  }
  inline unsigned char &operator*() const { return *Base::weak_ref(); }

 private:
  static inline void Free(unsigned char *ref) { free(ref); }
};

#endif  // KELVO_UTIL_POINTER_H_
