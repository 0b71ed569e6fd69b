#ifndef KELVO_PATHSPEC_PATHSPEC_H_
#define KELVO_PATHSPEC_PATHSPEC_H_

#include <regex.h>

#include <string>
#include <vector>

#include "kelvo/pathspec/pathspec_pattern.h"

// A glob-like pattern over slash-separated paths, such as "/usr/*" or
// "*.exe". '*' matches a run of characters, '?' exactly one, and a backslash
// makes a following '*', '?' or backslash literal. Matching goes through
// POSIX extended regular expressions that are compiled on first use and kept.
//
// The caches are filled by const operations without a lock: one object must
// not be matched from several threads at once unless its caches are filled.
class Pathspec {
 public:
  static const char kSeparator = '/';
  static const char kEscaper = '\\';
  static const char kWildcard = '*';
  static const char kPlaceholder = '?';

  typedef std::vector<std::string> GlobStringSequence;

  explicit Pathspec(const std::string &spec);
  Pathspec(const Pathspec &other);
  Pathspec &operator=(const Pathspec &other);
  ~Pathspec();

  // The whole path against the whole pattern; a wildcard stays inside one
  // path element, one trailing slash of the path is accepted.
  bool IsMatching(const std::string &query_path) const;
  // The path equals the pattern or lies below it; absolute patterns only.
  bool IsPrefixMatching(const std::string &query_path) const;
  // As IsMatching, but a wildcard may cross slashes and a relative pattern
  // is not kept off absolute paths.
  bool IsMatchingRelaxed(const std::string &query_path) const;

  bool IsValid() const { return valid_; }
  bool IsAbsolute() const { return absolute_; }

  const GlobStringSequence &GetGlobStringSequence() const;
  const std::string &GetGlobString() const;

  bool operator==(const Pathspec &other) const;
  bool operator!=(const Pathspec &other) const { return !(*this == other); }

  static bool IsSpecialChar(const char chr) {
    return (chr == kWildcard || chr == kPlaceholder);
  }

 private:
  typedef std::vector<PathspecElementPattern> ElementPatterns;

  void Parse(const std::string &spec);
  void ParsePathElement(const std::string::const_iterator &end,
                        std::string::const_iterator *itr);

  bool ApplyRegularExpression(const std::string &query_path,
                              regex_t *regex) const;
  regex_t *GetRegularExpression() const;
  regex_t *GetPrefixRegularExpression() const;
  regex_t *GetRelaxedRegularExpression() const;
  std::string GenerateRegularExpression(const bool is_relaxed,
                                        const bool is_prefix) const;
  regex_t *CompileRegularExpression(const std::string &regex) const;

  void PrintRegularExpressionError(const int error_code,
                                   const regex_t *regex) const;
  void GenerateGlobStringSequence() const;
  void GenerateGlobString() const;
  void DestroyRegularExpressions();

  ElementPatterns patterns_;

  mutable regex_t *regex_;
  mutable regex_t *relaxed_regex_;
  mutable regex_t *prefix_regex_;

  mutable std::string glob_string_;
  mutable GlobStringSequence glob_string_sequence_;

  mutable bool regex_compiled_;
  mutable bool relaxed_regex_compiled_;
  mutable bool prefix_regex_compiled_;
  mutable bool glob_string_compiled_;
  mutable bool glob_string_sequence_compiled_;

  bool valid_;
  bool absolute_;
};

#endif  // KELVO_PATHSPEC_PATHSPEC_H_
