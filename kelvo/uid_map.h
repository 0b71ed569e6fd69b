#ifndef KELVO_UID_MAP_H_
#define KELVO_UID_MAP_H_

#include <stdint.h>

#include <cassert>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kelvo/sanitizer.h"
#include "kelvo/util/string.h"

// Translates integer ids (owners and groups) by explicit rules, then by an
// optional default, else to themselves. Rules come from Set or from a file
// of lines "<from> <to>" where "*" as <from> sets the default.
template <typename T>
class IntegerMap {
 public:
  typedef T key_type;
  typedef T value_type;
  typedef std::map<key_type, value_type> map_type;

  IntegerMap() : valid_(true), has_default_value_(false), default_value_(T()) {}

  void Set(const T k, const T v) { map_[k] = v; }
  void SetDefault(const T v) {
    has_default_value_ = true;
    default_value_ = v;
  }

  bool Read(const std::string &path) {
    valid_ = ReadFromFile(path);
    return IsValid();
  }

  bool Contains(const T k) const {
    assert(IsValid());
    return map_.find(k) != map_.end();
  }

  T Map(const T k) const {
    assert(IsValid());
    typename map_type::const_iterator i = map_.find(k);
    if (i != map_.end()) return i->second;
    return has_default_value_ ? default_value_ : k;
  }

  bool HasEffect() const { return (map_.size() != 0) || has_default_value_; }
  bool IsValid() const { return valid_; }
  bool HasDefault() const { return has_default_value_; }
  unsigned RuleCount() const { return map_.size(); }
  bool IsEmpty() const { return map_.size() == 0; }

  T GetDefault() const {
    assert(has_default_value_);
    return default_value_;
  }

  const map_type &GetRuleMap() const { return map_; }

 protected:
  // Rules read before a bad line stay in the map.
  bool ReadFromFile(const std::string &path) {
    FILE *fmap = fopen(path.c_str(), "r");
    if (fmap == NULL) return false;

    sanitizer::IntegerSanitizer int_sanitizer;
    std::string line;
    while (GetLineFile(fmap, &line)) {
      line = Trim(line);
      if (line.empty() || line[0] == '#') continue;

      std::vector<std::string> components = SplitString(line, ' ');
      FilterEmptyStrings(&components);
      if (components.size() != 2 || !int_sanitizer.IsValid(components[1]) ||
          (components[0] != "*" && !int_sanitizer.IsValid(components[0]))) {
        fclose(fmap);
        return false;
      }

      const T to = static_cast<T>(String2Uint64(components[1]));
      if (components[0] == "*") {
        SetDefault(to);
        continue;
      }
      const T from = static_cast<T>(String2Uint64(components[0]));
      Set(from, to);
    }

    fclose(fmap);
    return true;
  }

 private:
  static void FilterEmptyStrings(std::vector<std::string> *vec) {
    std::vector<std::string> result;
    for (unsigned i = 0; i < vec->size(); ++i) {
      if (!(*vec)[i].empty()) result.push_back((*vec)[i]);
    }
    vec->swap(result);
  }

  bool valid_;
  map_type map_;
  bool has_default_value_;
  T default_value_;
};

typedef IntegerMap<uint64_t> OwnerMap;

#endif  // KELVO_UID_MAP_H_
