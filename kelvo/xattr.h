#ifndef KELVO_XATTR_H_
#define KELVO_XATTR_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

// The extended attributes of one directory entry, ordered by name, and their
// packed form as stored in the catalogs.
class XattrList {
 public:
  static const uint8_t kVersion = 1;
  // Limits of a list; the packed form holds one less of each (see Serialize).
  static const unsigned kMaxNameLength = 256;
  static const unsigned kMaxValueLength = 256;
  static const unsigned kMaxNumXattrs = 256;

  XattrList() : version_(kVersion) {}

  // NULL when the attributes cannot be read.
  static XattrList *CreateFromFile(const std::string &path);
  // NULL for a malformed buffer; a NULL buffer is an empty list.
  static XattrList *Deserialize(const unsigned char *inbuf,
                                const unsigned size);

  std::vector<std::string> ListKeys() const;
  // Names each followed by a NUL byte; the names of merge_with (same layout)
  // that this list does not hold come first.
  std::string ListKeysPosix(const std::string &merge_with) const;
  bool Has(const std::string &key) const;
  bool Get(const std::string &key, std::string *value) const;
  bool Set(const std::string &key, const std::string &value);
  bool Remove(const std::string &key);
  void Clear() { xattrs_.clear(); }
  bool IsEmpty() const { return xattrs_.empty(); }

  // Packs the attributes whose names start with none of the blacklisted
  // prefixes (case ignored) into a buffer that the caller frees. Nothing left
  // to pack gives a NULL buffer of size 0. False, with a NULL buffer, when
  // the packed form cannot represent the list: one byte holds each length and
  // the count, so 256 of anything would wrap around.
  bool Serialize(unsigned char **outbuf, unsigned *size,
                 const std::vector<std::string> *blacklist = NULL) const;

  uint8_t version() const { return version_; }

 public:
  // In-memory images of the two records of the packed form.
  struct XattrHeader {
    XattrHeader() : version(kVersion), num_xattrs(0) {}
    explicit XattrHeader(const uint8_t num)
        : version(kVersion), num_xattrs(num) {}
    uint8_t version;
    uint8_t num_xattrs;
  };

  struct XattrEntry {
    XattrEntry() : len_key(0), len_value(0) {}
    XattrEntry(const std::string &key, const std::string &value);
    unsigned GetSize() const { return len_key + len_value + 2; }
    std::string GetKey() const;
    std::string GetValue() const;

    uint8_t len_key;
    uint8_t len_value;
    char data[512];
  };

 private:
  uint8_t version_;
  std::map<std::string, std::string> xattrs_;
};

#endif  // KELVO_XATTR_H_
