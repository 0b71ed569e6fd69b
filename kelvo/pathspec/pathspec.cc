/*
 * Splits a path pattern at its slashes into element patterns and matches paths by joining the
 * elements' regular expressions into one. Three variants exist, exact, prefix and relaxed; each is
 * compiled by its getter on first use and kept with a flag saying that it is there. The glob
 * strings are cached in the same way. Assignment has to drop the compiled expressions, because
 * they describe the old elements.
 */
#include "kelvo/pathspec/pathspec.h"

#include <cassert>

#include "kelvo/util/logging.h"

Pathspec::Pathspec(const std::string &spec)
    : regex_(NULL),
      relaxed_regex_(NULL),
      prefix_regex_(NULL),
      regex_compiled_(false),
      relaxed_regex_compiled_(false),
      prefix_regex_compiled_(false),
      glob_string_compiled_(false),
      glob_string_sequence_compiled_(false),
      valid_(true),
      absolute_(false) {
  Parse(spec);
  // Both "" and "/" yield no elements, so the bare root is not a valid pattern.
  if (patterns_.empty()) valid_ = false;
  for (ElementPatterns::const_iterator i = patterns_.begin();
       i != patterns_.end(); ++i) {
    if (!i->IsValid()) valid_ = false;
  }
}

// The compiled expressions are owned through raw pointers, so the copy starts without them and
// compiles its own when needed. The glob strings are plain values and travel together with their
// flags.
Pathspec::Pathspec(const Pathspec &other)
    : patterns_(other.patterns_),
      regex_(NULL),
      relaxed_regex_(NULL),
      prefix_regex_(NULL),
      glob_string_(other.glob_string_),
      glob_string_sequence_(other.glob_string_sequence_),
      regex_compiled_(false),
      relaxed_regex_compiled_(false),
      prefix_regex_compiled_(false),
      glob_string_compiled_(other.glob_string_compiled_),
      glob_string_sequence_compiled_(other.glob_string_sequence_compiled_),
      valid_(other.valid_),
      absolute_(other.absolute_) {}

Pathspec &Pathspec::operator=(const Pathspec &other) {
  if (this != &other) {
    // Must come before the new patterns are used: a kept expression would go on answering for the
    // old ones. It also resets the flags, so the next match compiles afresh.
    DestroyRegularExpressions();
    patterns_ = other.patterns_;
    glob_string_ = other.glob_string_;
    glob_string_sequence_ = other.glob_string_sequence_;
    glob_string_compiled_ = other.glob_string_compiled_;
    glob_string_sequence_compiled_ = other.glob_string_sequence_compiled_;
    valid_ = other.valid_;
    absolute_ = other.absolute_;
  }
  return *this;
}

Pathspec::~Pathspec() { DestroyRegularExpressions(); }

void Pathspec::Parse(const std::string &spec) {
  std::string::const_iterator itr = spec.begin();
  const std::string::const_iterator end = spec.end();
  absolute_ = (itr != end && *itr == kSeparator);
  while (itr != end) {
    // Runs of slashes and a trailing slash add no element: "/usr//bin/" parses like "/usr/bin".
    if (*itr == kSeparator) {
      ++itr;
      continue;
    }
    ParsePathElement(end, &itr);
  }
}

// Entered on a character other than a slash, so the element has at least one character. The
// iterator is left on the slash or at the end for Parse to go on from. Backslashes are not looked
// at here, hence an escaped slash still splits.
void Pathspec::ParsePathElement(const std::string::const_iterator &end,
                                std::string::const_iterator *itr) {
  const std::string::const_iterator begin_element = *itr;
  while (*itr != end && **itr != kSeparator) ++(*itr);
  patterns_.push_back(PathspecElementPattern(begin_element, *itr));
}

bool Pathspec::IsMatching(const std::string &query_path) const {
  assert(IsValid());
  if (query_path.empty()) return false;
  const bool query_is_absolute = (query_path[0] == kSeparator);
  return (!query_is_absolute || IsAbsolute()) &&
         ApplyRegularExpression(query_path, GetRegularExpression());
}

bool Pathspec::IsPrefixMatching(const std::string &query_path) const {
  assert(IsValid());
  assert(IsAbsolute());
  if (query_path.empty()) return false;
  const bool query_is_absolute = (query_path[0] == kSeparator);
  // A relative path is turned away before any expression is compiled for it.
  return query_is_absolute &&
         ApplyRegularExpression(query_path, GetPrefixRegularExpression());
}

bool Pathspec::IsMatchingRelaxed(const std::string &query_path) const {
  assert(IsValid());
  if (query_path.empty()) return false;
  // No check for a leading slash here: relaxed, "*.exe" becomes "^.*\.exe/?$", which also finds
  // "/a/b.exe".
  return ApplyRegularExpression(query_path, GetRelaxedRegularExpression());
}

bool Pathspec::ApplyRegularExpression(const std::string &query_path,
                                      regex_t *regex) const {
  const int retval = regexec(regex, query_path.c_str(), 0, NULL, 0);
  // A failure other than a plain mismatch is logged and then counts as no match.
  if (retval != 0 && retval != REG_NOMATCH) {
    PrintRegularExpressionError(retval, regex);
  }
  return retval == 0;
}

regex_t *Pathspec::GetRegularExpression() const {
  if (!regex_compiled_) {
    regex_ = CompileRegularExpression(GenerateRegularExpression(false, false));
    regex_compiled_ = true;
  }
  return regex_;
}

regex_t *Pathspec::GetPrefixRegularExpression() const {
  if (!prefix_regex_compiled_) {
    prefix_regex_ =
        CompileRegularExpression(GenerateRegularExpression(false, true));
    prefix_regex_compiled_ = true;
  }
  return prefix_regex_;
}

regex_t *Pathspec::GetRelaxedRegularExpression() const {
  if (!relaxed_regex_compiled_) {
    relaxed_regex_ =
        CompileRegularExpression(GenerateRegularExpression(true, false));
    relaxed_regex_compiled_ = true;
  }
  return relaxed_regex_;
}

std::string Pathspec::GenerateRegularExpression(const bool is_relaxed,
                                                const bool is_prefix) const {
  // Prefix matching stays element-wise, so it uses the exact elements.
  const bool relaxed_elements = is_relaxed && !is_prefix;
  std::string regex = "^";
  if (IsAbsolute()) regex += kSeparator;
  for (ElementPatterns::const_iterator i = patterns_.begin();
       i != patterns_.end(); ++i) {
    if (i != patterns_.begin()) regex += kSeparator;
    regex += i->GenerateRegularExpression(relaxed_elements);
  }
  if (is_prefix) {
    regex += std::string("($|") + kSeparator + ".*$)";
  } else {
    regex += std::string() + kSeparator + "?$";
  }
  return regex;
}

// The result is allocated here and belongs to the cache slot of the calling getter;
// DestroyRegularExpressions frees it.
regex_t *Pathspec::CompileRegularExpression(const std::string &regex) const {
  regex_t *result = new regex_t;
  const int flags = REG_EXTENDED | REG_NOSUB | REG_NEWLINE;
  const int retval = regcomp(result, regex.c_str(), flags);
  if (retval != 0) {
    PrintRegularExpressionError(retval, result);
    assert(false && "failed to compile regex");
  }
  return result;
}

void Pathspec::PrintRegularExpressionError(const int error_code,
                                           const regex_t *regex) const {
  const size_t buffer_size = 1024;
  char error[buffer_size];
  regerror(error_code, regex, error, buffer_size);
  LogKelvo(kLogPathspec, kLogStderr, "RegEx Error: %d - %s", error_code,
           error);
}

const Pathspec::GlobStringSequence &Pathspec::GetGlobStringSequence() const {
  if (!glob_string_sequence_compiled_) {
    GenerateGlobStringSequence();
    glob_string_sequence_compiled_ = true;
  }
  return glob_string_sequence_;
}

void Pathspec::GenerateGlobStringSequence() const {
  // Elements are appended, so a second run would double the sequence; the flag in the getter
  // prevents that.
  assert(glob_string_sequence_.empty());
  for (ElementPatterns::const_iterator i = patterns_.begin();
       i != patterns_.end(); ++i) {
    glob_string_sequence_.push_back(i->GenerateGlobString());
  }
}

const std::string &Pathspec::GetGlobString() const {
  if (!glob_string_compiled_) {
    GenerateGlobString();
    glob_string_compiled_ = true;
  }
  return glob_string_;
}

void Pathspec::GenerateGlobString() const {
  glob_string_.clear();
  if (IsAbsolute()) glob_string_ += kSeparator;
  // Goes through the getter so that the sequence is built first if nobody has asked for it yet.
  const GlobStringSequence &sequence = GetGlobStringSequence();
  for (GlobStringSequence::const_iterator i = sequence.begin();
       i != sequence.end(); ++i) {
    if (i != sequence.begin()) glob_string_ += kSeparator;
    glob_string_ += *i;
  }
}

// The flag, not the pointer, tells whether there is something to free. regfree releases what
// regcomp allocated inside the structure, delete the structure itself, so both are needed in this
// order.
void Pathspec::DestroyRegularExpressions() {
  if (regex_compiled_) {
    assert(regex_ != NULL);
    regfree(regex_);
    delete regex_;
    regex_ = NULL;
    regex_compiled_ = false;
  }
  if (relaxed_regex_compiled_) {
    assert(relaxed_regex_ != NULL);
    regfree(relaxed_regex_);
    delete relaxed_regex_;
    relaxed_regex_ = NULL;
    relaxed_regex_compiled_ = false;
  }
  if (prefix_regex_compiled_) {
    assert(prefix_regex_ != NULL);
    regfree(prefix_regex_);
    delete prefix_regex_;
    prefix_regex_ = NULL;
    prefix_regex_compiled_ = false;
  }
}

// Compares parsed elements, not spelling: "/a//b" equals "/a/b", while "a" and "/a" differ by the
// absolute flag alone. The caches play no part.
bool Pathspec::operator==(const Pathspec &other) const {
  if (patterns_.size() != other.patterns_.size() ||
      IsValid() != other.IsValid() || IsAbsolute() != other.IsAbsolute()) {
    return false;
  }
  for (size_t i = 0; i < patterns_.size(); ++i) {
    if (patterns_[i] != other.patterns_[i]) return false;
  }
  return true;
}
