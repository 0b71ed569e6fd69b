#include "kelvo/path_filters/relaxed_path_filter.h"

namespace catalog {

namespace {

// Cuts the path before its last slash; false when there is none. The
// parent of "/a" is the empty path.
bool CutToParent(std::string *path) {
  const size_t pos = path->rfind('/');
  if (pos == std::string::npos) return false;
  path->resize(pos);
  return true;
}

}  // anonymous namespace

RelaxedPathFilter *RelaxedPathFilter::Create(const std::string &dirtab_path) {
  RelaxedPathFilter *filter = new RelaxedPathFilter();
  filter->Open(dirtab_path);
  return filter;
}

bool RelaxedPathFilter::Parse(const std::string &dirtab) {
  const bool relaxed_result = Dirtab::Parse(dirtab);
  const bool exact_result = exact_dirtab_.Parse(dirtab);
  return relaxed_result && exact_result;
}

bool RelaxedPathFilter::Parse(FILE *dirtab_file) {
  const bool relaxed_result = Dirtab::Parse(dirtab_file);
  rewind(dirtab_file);
  const bool exact_result = exact_dirtab_.Parse(dirtab_file);
  return relaxed_result && exact_result;
}

bool RelaxedPathFilter::ParsePathspec(const std::string &pathspec_str,
                                      bool negation) {
  if (negation) return Dirtab::ParsePathspec(pathspec_str, true);

  // The rule and every ancestor of it, so that the way down is selected.
  bool success = true;
  std::string current = pathspec_str;
  while (!current.empty()) {
    if (!Dirtab::ParsePathspec(current, false)) success = false;
    if (!CutToParent(&current)) break;
  }
  return success;
}

bool RelaxedPathFilter::IsOpposing(const std::string &path) const {
  std::string current = path;
  do {
    if (Dirtab::IsOpposing(current)) return true;
  } while (CutToParent(&current));
  return false;
}

bool RelaxedPathFilter::IsMatching(const std::string &path) const {
  if (!Dirtab::IsMatching(path)) {
    // Below a rule as written: some ancestor matches the exact table.
    bool below_rule = false;
    std::string current = path;
    while (CutToParent(&current)) {
      if (exact_dirtab_.IsMatching(current)) {
        below_rule = true;
        break;
      }
    }
    if (!below_rule) return false;
  }
  return !IsOpposing(path);
}

}  // namespace catalog
