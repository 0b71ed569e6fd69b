#ifndef KELVO_PATH_FILTERS_DIRTAB_H_
#define KELVO_PATH_FILTERS_DIRTAB_H_

#include <cstdio>
#include <string>
#include <vector>

#include "kelvo/pathspec/pathspec.h"

namespace catalog {

// A rule file that selects paths: one path specification per line, a
// leading '!' makes a rule an exception, '#' starts a comment. A path is
// selected when a positive rule matches it and no negative rule does.
// Malformed rule sets are reported through IsValid, never by failing.
class Dirtab {
 public:
  struct Rule {
    Rule(const Pathspec &pathspec, const bool is_negation)
        : pathspec(pathspec), is_negation(is_negation) {}
    Pathspec pathspec;
    bool is_negation;
  };
  typedef std::vector<Rule> Rules;

  static const char kCommentMarker = '#';
  static const char kNegationMarker = '!';

  // A new table read from the file at dirtab_path; the caller owns it. A
  // missing, unreadable or malformed file shows in its IsValid.
  static Dirtab *Create(const std::string &dirtab_path);

  Dirtab();
  virtual ~Dirtab() {}

  // Rules are appended to those already present; the result is IsValid.
  virtual bool Parse(const std::string &dirtab);
  virtual bool Parse(FILE *dirtab_file);

  // Some positive rule matches the path exactly and it is not opposed.
  virtual bool IsMatching(const std::string &path) const;
  // Some negative rule matches the path relaxed.
  virtual bool IsOpposing(const std::string &path) const;

  bool IsValid() const { return valid_; }
  const Rules &positive_rules() const { return positive_rules_; }
  const Rules &negative_rules() const { return negative_rules_; }
  size_t RuleCount() const { return PositiveRuleCount() + NegativeRuleCount(); }
  size_t PositiveRuleCount() const { return positive_rules_.size(); }
  size_t NegativeRuleCount() const { return negative_rules_.size(); }

  // Reads the table from a file; logs and leaves the table invalid when the
  // file is missing or unreadable.
  bool Open(const std::string &dirtab_path);

 protected:
  bool ParseLine(const std::string &line);
  virtual bool ParsePathspec(const std::string &pathspec_str,
                             bool negation);
  void AddRule(const Rule &rule);
  bool CheckRuleValidity() const;

 private:
  bool valid_;
  Rules positive_rules_;
  Rules negative_rules_;
};

}  // namespace catalog

#endif  // KELVO_PATH_FILTERS_DIRTAB_H_
