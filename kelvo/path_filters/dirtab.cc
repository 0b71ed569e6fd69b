/*
 * Sorts rule lines into a positive and a negative list and answers path queries from them. Text
 * and file input both pass line by line through ParseLine, ParsePathspec and AddRule; after the
 * last line the two lists are checked against each other. A bad line marks the table invalid but
 * does not stop the reading, so good rules around it still take effect.
 */
#include "kelvo/path_filters/dirtab.h"

#include <cerrno>

#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace catalog {

Dirtab *Dirtab::Create(const std::string &dirtab_path) {
  Dirtab *dirtab = new Dirtab();
  dirtab->Open(dirtab_path);
  return dirtab;
}

Dirtab::Dirtab() : valid_(true) {}

bool Dirtab::Open(const std::string &dirtab_path) {
  if (!FileExists(dirtab_path)) {
    LogKelvo(kLogCatalog, kLogStderr, "Cannot find dirtab at '%s'",
             dirtab_path.c_str());
    valid_ = false;
    return false;
  }

  FILE *dirtab_file = fopen(dirtab_path.c_str(), "r");
  if (dirtab_file == NULL) {
    LogKelvo(kLogCatalog, kLogStderr,
             "Cannot open dirtab for reading at '%s' (errno: %d)",
             dirtab_path.c_str(), errno);
    valid_ = false;
    return false;
  }

  // Virtual call: a derived filter runs its own Parse here and may rewind the file to read it
  // twice.
  Parse(dirtab_file);
  fclose(dirtab_file);
  return valid_;
}

bool Dirtab::Parse(const std::string &dirtab) {
  valid_ = true;
  size_t pos = 0;
  while (pos < dirtab.size()) {
    const std::string line =
        GetLineMem(dirtab.data() + pos, static_cast<int>(dirtab.size() - pos));
    if (!ParseLine(line)) valid_ = false;
    // Steps over the line and its newline: for "/a\n/b" pos goes 0, 3, 6.
    pos += line.size() + 1;
  }
  // Checked after all lines because a rule and its contradicting exception may come in either
  // order; rules from earlier calls are included.
  valid_ = CheckRuleValidity() && valid_;
  return valid_;
}

bool Dirtab::Parse(FILE *dirtab_file) {
  valid_ = true;
  std::string line;
  while (GetLineFile(dirtab_file, &line)) {
    if (!ParseLine(line)) valid_ = false;
  }
  valid_ = CheckRuleValidity() && valid_;
  return valid_;
}

bool Dirtab::ParseLine(const std::string &line) {
  std::string::const_iterator itr = line.begin();
  const std::string::const_iterator iend = line.end();
  while (itr != iend && *itr == ' ') ++itr;
  if (itr == iend) return true;

  if (*itr == kCommentMarker) return true;

  bool negation = false;
  if (*itr == kNegationMarker) {
    negation = true;
    ++itr;
    while (itr != iend && *itr == ' ') ++itr;
  }

  const std::string pathspec_str = Trim(std::string(itr, iend));
  return ParsePathspec(pathspec_str, negation);
}

bool Dirtab::ParsePathspec(const std::string &pathspec_str, bool negation) {
  if (pathspec_str.empty()) return true;

  const Pathspec pathspec(pathspec_str);
  // Positive rules select from the repository root, so they must be
  // absolute; exceptions may name a pattern at any depth.
  if (!pathspec.IsValid() || (!negation && !pathspec.IsAbsolute())) {
    return false;
  }

  // Matching asserts a valid pathspec, so invalid ones must not enter the lists.
  AddRule(Rule(pathspec, negation));
  return true;
}

void Dirtab::AddRule(const Rule &rule) {
  if (rule.is_negation) {
    negative_rules_.push_back(rule);
  } else {
    positive_rules_.push_back(rule);
  }
}

bool Dirtab::CheckRuleValidity() const {
  for (Rules::const_iterator p = positive_rules_.begin();
       p != positive_rules_.end(); ++p) {
    for (Rules::const_iterator n = negative_rules_.begin();
         n != negative_rules_.end(); ++n) {
      if (p->pathspec == n->pathspec) return false;
    }
  }
  return true;
}

bool Dirtab::IsMatching(const std::string &path) const {
  for (Rules::const_iterator i = positive_rules_.begin();
       i != positive_rules_.end(); ++i) {
    if (i->pathspec.IsMatching(path)) return !IsOpposing(path);
  }
  return false;
}

bool Dirtab::IsOpposing(const std::string &path) const {
  for (Rules::const_iterator i = negative_rules_.begin();
       i != negative_rules_.end(); ++i) {
    if (i->pathspec.IsMatchingRelaxed(path)) return true;
  }
  return false;
}

}  // namespace catalog
