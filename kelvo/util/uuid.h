#ifndef KELVO_UTIL_UUID_H_
#define KELVO_UTIL_UUID_H_

#include <string>

namespace kelvo {

// A random (version 4) UUID, optionally kept in a file so that a process
// finds its identity again on the next start.
class Uuid {
 public:
  // With an empty path a new UUID that is stored nowhere. Otherwise the
  // UUID from the file's first line, or, when the file does not exist, a
  // new one written into it. Null when the file holds no UUID or can't be
  // written.
  static Uuid *Create(const std::string &store_path);
  static std::string CreateOneTime();

  std::string uuid() const;
  const unsigned char *data() const { return uuid_; }
  unsigned int size() const { return sizeof(uuid_); }

 private:
  Uuid();
  void MakeRandom();
  bool Parse(const std::string &text);

  unsigned char uuid_[16];
};

}  // namespace kelvo

#endif  // KELVO_UTIL_UUID_H_
