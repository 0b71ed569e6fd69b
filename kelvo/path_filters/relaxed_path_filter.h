#ifndef KELVO_PATH_FILTERS_RELAXED_PATH_FILTER_H_
#define KELVO_PATH_FILTERS_RELAXED_PATH_FILTER_H_

#include <cstdio>
#include <string>

#include "kelvo/path_filters/dirtab.h"

namespace catalog {

// Selects whole subtrees together with the way down to them: a path is
// selected when it is a positive rule, an ancestor or a descendant of one,
// unless a negative rule matches the path or one of its ancestors.
//
// The inherited table holds every positive rule together with its ancestor
// paths; exact_dirtab_ holds the rules as written.
class RelaxedPathFilter : public Dirtab {
 public:
  // A new filter read from the file at dirtab_path; the caller owns it. A
  // missing, unreadable or malformed file shows in its IsValid.
  static RelaxedPathFilter *Create(const std::string &dirtab_path);

  RelaxedPathFilter() {}
  virtual ~RelaxedPathFilter() {}

  virtual bool Parse(const std::string &dirtab);
  virtual bool Parse(FILE *dirtab_file);

  virtual bool IsMatching(const std::string &path) const;
  virtual bool IsOpposing(const std::string &path) const;

 protected:
  virtual bool ParsePathspec(const std::string &pathspec_str, bool negation);

 private:
  Dirtab exact_dirtab_;
};

}  // namespace catalog

#endif  // KELVO_PATH_FILTERS_RELAXED_PATH_FILTER_H_
