#ifndef KELVO_SHORTSTRING_H_
#define KELVO_SHORTSTRING_H_

#include <stdint.h>

#include <cassert>
#include <cstring>
#include <string>

// A string that lives inside the object while it fits StackSize characters
// and on the heap beyond. Paths and names are held by the million in
// catalogs and caches, and most of them are short. Type only makes
// otherwise equal instances distinct types.
template <unsigned char StackSize, char Type>
class ShortString {
 public:
  ShortString() : long_string_(NULL), length_(0) {}
  ShortString(const ShortString &other) : long_string_(NULL) {
    Assign(other);
  }
  ShortString(const char *chars, const unsigned length)
      : long_string_(NULL) {
    Assign(chars, length);
  }
  explicit ShortString(const std::string &std_string) : long_string_(NULL) {
    Assign(std_string.data(), std_string.length());
  }

  ShortString &operator=(const ShortString &other) {
    if (this != &other) Assign(other);
    return *this;
  }

  ~ShortString() { delete long_string_; }

  void Assign(const char *chars, const unsigned length) {
    delete long_string_;
    long_string_ = NULL;
    if (length <= StackSize) {
      if (length > 0) memcpy(stack_, chars, length);
      length_ = length;
    } else {
      long_string_ = new std::string(chars, length);
    }
  }

  void Assign(const ShortString &other) {
    Assign(other.GetChars(), other.GetLength());
  }

  void Append(const char *chars, const unsigned length) {
    if (long_string_) {
      long_string_->append(chars, length);
      return;
    }
    const unsigned new_length = this->length_ + length;
    if (new_length <= StackSize) {
      if (length > 0) memcpy(stack_ + this->length_, chars, length);
      this->length_ = new_length;
      return;
    }
    long_string_ = new std::string();
    long_string_->reserve(new_length);
    long_string_->assign(stack_, this->length_);
    long_string_->append(chars, length);
  }

  // The heap string stays on the heap, however short it gets.
  void Truncate(unsigned new_length) {
    assert(new_length <= this->GetLength());
    if (long_string_) {
      long_string_->erase(new_length);
      return;
    }
    this->length_ = new_length;
  }

  void Clear() {
    delete long_string_;
    long_string_ = NULL;
    length_ = 0;
  }

  const char *GetChars() const {
    if (long_string_) return long_string_->data();
    return stack_;
  }

  unsigned GetLength() const {
    if (long_string_) return long_string_->length();
    return length_;
  }

  bool IsEmpty() const { return GetLength() == 0; }

  std::string ToString() const { return std::string(GetChars(), GetLength()); }

  // Writes the terminating zero into the spare byte of an inline string.
  const char *c_str() const {
    if (long_string_) return long_string_->c_str();
    char *c = const_cast<char *>(stack_) + length_;
    *c = '\0';
    return stack_;
  }

  bool operator==(const ShortString &other) const {
    const unsigned this_length = this->GetLength();
    if (this_length != other.GetLength()) return false;
    if (this_length == 0) return true;
    return memcmp(this->GetChars(), other.GetChars(), this_length) == 0;
  }

  bool operator!=(const ShortString &other) const { return !(*this == other); }

  // Shorter first; then the first differing byte as a signed char.
  bool operator<(const ShortString &other) const {
    const unsigned this_length = this->GetLength();
    const unsigned other_length = other.GetLength();
    if (this_length != other_length) return this_length < other_length;
    const signed char *a =
        reinterpret_cast<const signed char *>(this->GetChars());
    const signed char *b =
        reinterpret_cast<const signed char *>(other.GetChars());
    for (unsigned i = 0; i < this_length; ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
  }

  bool StartsWith(const ShortString &other) const {
    const unsigned this_length = this->GetLength();
    const unsigned other_length = other.GetLength();
    if (this_length < other_length) return false;
    if (other_length == 0) return true;
    return memcmp(this->GetChars(), other.GetChars(), other_length) == 0;
  }

  ShortString Suffix(const unsigned start_at) const {
    const unsigned length = this->GetLength();
    if (start_at >= length) return ShortString("", 0);
    return ShortString(this->GetChars() + start_at, length - start_at);
  }

  // Declared for symmetry with other containers; not maintained.
  static uint64_t num_instances() { return 0; }
  static uint64_t num_overflows() { return 0; }

 private:
  std::string *long_string_;
  char stack_[StackSize + 1];
  unsigned char length_;
};

typedef ShortString<200, 0> PathString;
typedef ShortString<25, 1> NameString;
typedef ShortString<25, 2> LinkString;

// Before the last "/"; the whole path when it holds none.
PathString GetParentPath(const PathString &path);
// After the last "/"; the whole path when it holds none.
NameString GetFileName(const PathString &path);

#endif  // KELVO_SHORTSTRING_H_
