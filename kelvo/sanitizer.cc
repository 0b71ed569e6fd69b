/*
 * Checks and filters text character by character against ranges parsed from a whitelist string.
 * The constructors fill the range list once; IsValid and Filter then both run the virtual Sanitize
 * walk, one for its verdict and the other for the text it lets through. The integer variants
 * override that walk to look at empty input first.
 */
#include "kelvo/sanitizer.h"

#include <cassert>

namespace sanitizer {

InputSanitizer::InputSanitizer(const std::string &whitelist)
    : max_length_(-1) {
  InitValidRanges(whitelist);
}

InputSanitizer::InputSanitizer(const std::string &whitelist, int max_length)
    : max_length_(max_length) {
  InitValidRanges(whitelist);
}

void InputSanitizer::InitValidRanges(const std::string &whitelist) {
  // A token ends at the character before a blank, so a leading blank is a
  // token of its own and allows the blank.
  const unsigned length = whitelist.length();
  unsigned pickup_pos = 0;
  for (unsigned i = 0; i < length; ++i) {
    // For "az AZ 09" the first token closes at i = 1, before the blank at 2; pickup_pos then
    // becomes 3, the start of "AZ".
    if ((i + 1 == length) || (whitelist[i + 1] == ' ')) {
      const std::string range = whitelist.substr(pickup_pos, i - pickup_pos + 1);
      switch (range.length()) {
        case 1:
          valid_ranges_.push_back(CharRange(range[0]));
          break;
        case 2:
          valid_ranges_.push_back(CharRange(range[0], range[1]));
          break;
        default:
          assert(false);
      }
      ++i;
      pickup_pos = i + 1;
    }
  }
}

bool InputSanitizer::Sanitize(std::string::const_iterator begin,
                              std::string::const_iterator end,
                              std::string *filtered_output) const {
  int pos = 0;
  bool is_sane = true;
  for (; begin != end; ++begin) {
    if (CheckRanges(*begin)) {
      // A negative limit means none. With a limit of 60, the 61st allowed character ends the walk,
      // with 60 already in the output.
      if ((max_length_ >= 0) && (pos >= max_length_)) return false;
      filtered_output->push_back(*begin);
      ++pos;
    } else {
      is_sane = false;
    }
  }
  return is_sane;
}

bool InputSanitizer::CheckRanges(const char chr) const {
  for (unsigned i = 0; i < valid_ranges_.size(); ++i) {
    if (valid_ranges_[i].InRange(chr)) return true;
  }
  return false;
}

bool InputSanitizer::IsValid(const std::string &input) const {
  std::string dummy;
  return Sanitize(input, &dummy);
}

std::string InputSanitizer::Filter(const std::string &input) const {
  std::string filtered_output;
  // The verdict is ignored, since dropped characters make it false while the rest is still wanted.
  Sanitize(input, &filtered_output);
  return filtered_output;
}

bool IntegerSanitizer::Sanitize(std::string::const_iterator begin,
                                std::string::const_iterator end,
                                std::string *filtered_output) const {
  if (begin == end) return false;
  if (*begin == '-') {
    filtered_output->push_back('-');
    ++begin;
  }
  // The qualified call avoids re-entering this override; "-12" leaves "12" for the digit check.
  return InputSanitizer::Sanitize(begin, end, filtered_output);
}

bool PositiveIntegerSanitizer::Sanitize(std::string::const_iterator begin,
                                        std::string::const_iterator end,
                                        std::string *filtered_output) const {
  if (begin == end) return false;
  // Bypasses the parent's override, so a minus is rejected like other non-digits.
  return InputSanitizer::Sanitize(begin, end, filtered_output);
}

}  // namespace sanitizer
