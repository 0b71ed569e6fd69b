#ifndef KELVO_SANITIZER_H_
#define KELVO_SANITIZER_H_

#include <string>
#include <vector>

namespace sanitizer {

// One allowed range of characters, compared as signed chars, so that bytes
// above 0x7F never fall into an ASCII range.
class CharRange {
 public:
  CharRange(const char range_begin, const char range_end)
      : range_begin_(range_begin), range_end_(range_end) {}
  explicit CharRange(const char single_char)
      : range_begin_(single_char), range_end_(single_char) {}
  bool InRange(const char c) const {
    return (static_cast<signed char>(c) >=
            static_cast<signed char>(range_begin_)) &&
           (static_cast<signed char>(c) <=
            static_cast<signed char>(range_end_));
  }

 private:
  char range_begin_;
  char range_end_;
};

// Validates or filters text against a whitelist: entries separated by
// single blanks, one character or a two-character range each ("az AZ 09").
class InputSanitizer {
 public:
  explicit InputSanitizer(const std::string &whitelist);
  InputSanitizer(const std::string &whitelist, int max_length);
  virtual ~InputSanitizer() {}

  bool IsValid(const std::string &input) const;
  std::string Filter(const std::string &input) const;

 protected:
  bool Sanitize(const std::string &input, std::string *filtered_output) const {
    return Sanitize(input.begin(), input.end(), filtered_output);
  }
  // False as soon as max_length_ characters are taken and another one is
  // allowed; a character outside the whitelist is dropped and makes the
  // result false, and the walk goes on.
  virtual bool Sanitize(std::string::const_iterator begin,
                        std::string::const_iterator end,
                        std::string *filtered_output) const;
  bool CheckRanges(const char chr) const;

 private:
  void InitValidRanges(const std::string &whitelist);

  int max_length_;
  std::vector<CharRange> valid_ranges_;
};

class AlphaNumSanitizer : public InputSanitizer {
 public:
  AlphaNumSanitizer() : InputSanitizer("az AZ 09") {}
};

class UuidSanitizer : public InputSanitizer {
 public:
  UuidSanitizer() : InputSanitizer("af AF 09 -") {}
};

class CacheInstanceSanitizer : public InputSanitizer {
 public:
  CacheInstanceSanitizer() : InputSanitizer("az AZ 09 _") {}
};

class RepositorySanitizer : public InputSanitizer {
 public:
  RepositorySanitizer() : InputSanitizer("az AZ 09 - _ .", 60) {}
};

class AuthzSchemaSanitizer : public InputSanitizer {
 public:
  AuthzSchemaSanitizer() : InputSanitizer("az AZ 09 - _ .") {}
};

class Base64Sanitizer : public InputSanitizer {
 public:
  Base64Sanitizer() : InputSanitizer("az AZ 09 + / - _ =") {}
};

// Names of repository tags; no length limit.
class TagSanitizer : public InputSanitizer {
 public:
  TagSanitizer() : InputSanitizer("az AZ 09 - _ . / :") {}
};

// Digits with an optional leading minus; the empty text is invalid.
class IntegerSanitizer : public InputSanitizer {
 public:
  IntegerSanitizer() : InputSanitizer("09") {}

 protected:
  virtual bool Sanitize(std::string::const_iterator begin,
                        std::string::const_iterator end,
                        std::string *filtered_output) const;
};

// Digits only; the empty text is invalid.
class PositiveIntegerSanitizer : public IntegerSanitizer {
 public:
  PositiveIntegerSanitizer() : IntegerSanitizer() {}

 protected:
  virtual bool Sanitize(std::string::const_iterator begin,
                        std::string::const_iterator end,
                        std::string *filtered_output) const;
};

}  // namespace sanitizer

#endif  // KELVO_SANITIZER_H_
