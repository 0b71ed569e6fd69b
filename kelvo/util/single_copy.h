#ifndef KELVO_UTIL_SINGLE_COPY_H_
#define KELVO_UTIL_SINGLE_COPY_H_

// Deriving from SingleCopy makes a class non-copyable.
class SingleCopy {
 protected:
  SingleCopy() {}
  ~SingleCopy() {}

 private:
  SingleCopy(const SingleCopy &other);
  SingleCopy &operator=(const SingleCopy &other);
};

#endif  // KELVO_UTIL_SINGLE_COPY_H_
