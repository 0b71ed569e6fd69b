#include "kelvo/xattr.h"

#include <sys/xattr.h>

#include <cassert>
#include <cstring>

#include "kelvo/util/pointer.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

namespace {

const unsigned kMaxNameListSize = 64 * 1024;
// What one byte of the packed form can express.
const unsigned kMaxPackedLength = 255;

}  // anonymous namespace

XattrList *XattrList::CreateFromFile(const std::string &path) {
  const ssize_t sz_list = llistxattr(path.c_str(), NULL, 0);
  if ((sz_list < 0) || (sz_list > static_cast<ssize_t>(kMaxNameListSize)))
    return NULL;
  if (sz_list == 0) return new XattrList();

  char list[kMaxNameListSize];
  const ssize_t sz_read = llistxattr(path.c_str(), list, sz_list);
  if (sz_read < 0) return NULL;
  if (sz_read == 0) return new XattrList();

  XattrList *result = new XattrList();
  const std::vector<std::string> keys =
      SplitString(std::string(list, sz_read), '\0');
  char value[kMaxValueLength];
  for (unsigned i = 0; i < keys.size(); ++i) {
    if (keys[i].empty()) continue;
    const ssize_t sz_value =
        lgetxattr(path.c_str(), keys[i].c_str(), value, sizeof(value));
    // Too long for a list value, or gone in the meantime.
    if (sz_value < 0) continue;
    result->Set(keys[i], std::string(value, sz_value));
  }
  return result;
}

std::vector<std::string> XattrList::ListKeys() const {
  std::vector<std::string> result;
  for (std::map<std::string, std::string>::const_iterator i = xattrs_.begin();
       i != xattrs_.end(); ++i) {
    result.push_back(i->first);
  }
  return result;
}

std::string XattrList::ListKeysPosix(const std::string &merge_with) const {
  std::string result;
  if (!merge_with.empty()) {
    const std::vector<std::string> merge_list = SplitString(merge_with, '\0');
    for (unsigned i = 0; i < merge_list.size(); ++i) {
      if (merge_list[i].empty()) continue;
      if (xattrs_.find(merge_list[i]) == xattrs_.end()) {
        result += merge_list[i];
        result.push_back('\0');
      }
    }
  }
  for (std::map<std::string, std::string>::const_iterator i = xattrs_.begin();
       i != xattrs_.end(); ++i) {
    result += i->first;
    result.push_back('\0');
  }
  return result;
}

bool XattrList::Has(const std::string &key) const {
  return xattrs_.find(key) != xattrs_.end();
}

bool XattrList::Get(const std::string &key, std::string *value) const {
  assert(value != NULL);
  std::map<std::string, std::string>::const_iterator iter = xattrs_.find(key);
  if (iter == xattrs_.end()) return false;
  *value = iter->second;
  return true;
}

bool XattrList::Set(const std::string &key, const std::string &value) {
  if (key.empty()) return false;
  if (key.length() > kMaxNameLength) return false;
  if (key.find('\0') != std::string::npos) return false;
  if (value.length() > kMaxValueLength) return false;

  std::map<std::string, std::string>::iterator iter = xattrs_.find(key);
  if (iter != xattrs_.end()) {
    iter->second = value;
    return true;
  }
  if (xattrs_.size() >= kMaxNumXattrs) return false;
  xattrs_[key] = value;
  return true;
}

bool XattrList::Remove(const std::string &key) {
  std::map<std::string, std::string>::iterator iter = xattrs_.find(key);
  if (iter == xattrs_.end()) return false;
  xattrs_.erase(iter);
  return true;
}

bool XattrList::Serialize(unsigned char **outbuf, unsigned *size,
                          const std::vector<std::string> *blacklist) const {
  *outbuf = NULL;
  *size = 0;
  if (xattrs_.empty()) return true;

  std::vector<const std::pair<const std::string, std::string> *> packed;
  for (std::map<std::string, std::string>::const_iterator i = xattrs_.begin();
       i != xattrs_.end(); ++i) {
    bool skip = false;
    if (blacklist != NULL) {
      for (unsigned j = 0; j < blacklist->size(); ++j) {
        if (HasPrefix(i->first, (*blacklist)[j], true /* ignore_case */)) {
          skip = true;
          break;
        }
      }
    }
    if (skip) continue;
    if ((i->first.length() > kMaxPackedLength) ||
        (i->second.length() > kMaxPackedLength)) {
      return false;
    }
    packed.push_back(&(*i));
  }
  if (packed.empty()) return true;
  if (packed.size() > kMaxPackedLength) return false;

  unsigned total = sizeof(XattrHeader);
  std::vector<XattrEntry> entries;
  entries.reserve(packed.size());
  for (unsigned i = 0; i < packed.size(); ++i) {
    entries.push_back(XattrEntry(packed[i]->first, packed[i]->second));
    total += entries.back().GetSize();
  }

  unsigned char *buffer = static_cast<unsigned char *>(smalloc(total));
  XattrHeader header(static_cast<uint8_t>(entries.size()));
  memcpy(buffer, &header, sizeof(header));
  unsigned pos = sizeof(header);
  for (unsigned i = 0; i < entries.size(); ++i) {
    const unsigned sz_entry = entries[i].GetSize();
    memcpy(buffer + pos, &entries[i], sz_entry);
    pos += sz_entry;
  }
  assert(pos == total);
  *outbuf = buffer;
  *size = total;
  return true;
}

XattrList *XattrList::Deserialize(const unsigned char *inbuf,
                                  const unsigned size) {
  if (inbuf == NULL) return new XattrList();

  UniquePtr<XattrList> result(new XattrList());
  if (size < sizeof(XattrHeader)) return NULL;
  XattrHeader header;
  memcpy(&header, inbuf, sizeof(header));
  if (header.version != kVersion) return NULL;

  unsigned pos = sizeof(header);
  for (unsigned i = 0; i < header.num_xattrs; ++i) {
    if (size - pos < 2) return NULL;
    const unsigned len_key = inbuf[pos];
    const unsigned len_value = inbuf[pos + 1];
    if (len_key + len_value == 0) return NULL;
    if (size - pos < 2 + len_key + len_value) return NULL;
    const char *data = reinterpret_cast<const char *>(inbuf + pos + 2);
    if (!result->Set(std::string(data, len_key),
                     std::string(data + len_key, len_value))) {
      return NULL;
    }
    pos += 2 + len_key + len_value;
  }
  return result.Release();
}

XattrList::XattrEntry::XattrEntry(const std::string &key,
                                  const std::string &value)
    : len_key(static_cast<uint8_t>(key.length())),
      len_value(static_cast<uint8_t>(value.length())) {
  assert((key.length() <= kMaxPackedLength) &&
         (value.length() <= kMaxPackedLength));
  memcpy(data, key.data(), len_key);
  memcpy(data + len_key, value.data(), len_value);
}

std::string XattrList::XattrEntry::GetKey() const {
  if (len_key == 0) return std::string();
  return std::string(data, len_key);
}

std::string XattrList::XattrEntry::GetValue() const {
  if (len_value == 0) return std::string();
  return std::string(data + len_key, len_value);
}
