/*
 * Breaks one path element into a list of plaintext, wildcard and placeholder pieces and turns that
 * list back into a regular expression or a glob string by joining what each piece generates. Parse
 * hands a shared iterator to the two piece parsers, which move it past what they consume. The
 * pieces are heap objects owned by the element, so copying clones them and clearing deletes them.
 */
#include "kelvo/pathspec/pathspec_pattern.h"

#include <cassert>

#include "kelvo/pathspec/pathspec.h"

PathspecElementPattern::PathspecElementPattern(
    const std::string::const_iterator begin,
    const std::string::const_iterator &end)
    : valid_(true) {
  Parse(begin, end);
}

PathspecElementPattern::PathspecElementPattern(
    const PathspecElementPattern &other)
    : valid_(other.valid_) {
  subpatterns_.reserve(other.subpatterns_.size());
  for (SubPatterns::const_iterator i = other.subpatterns_.begin();
       i != other.subpatterns_.end(); ++i) {
    // Cloned rather than shared, because each element deletes its own pieces.
    subpatterns_.push_back((*i)->Clone());
  }
}

PathspecElementPattern &PathspecElementPattern::operator=(
    const PathspecElementPattern &other) {
  if (this != &other) {
    // Clone first so that a failing allocation leaves this object intact.
    SubPatterns clones;
    clones.reserve(other.subpatterns_.size());
    for (SubPatterns::const_iterator i = other.subpatterns_.begin();
         i != other.subpatterns_.end(); ++i) {
      clones.push_back((*i)->Clone());
    }
    // The old pieces are deleted before the swap; afterwards clones holds only the emptied list,
    // and its destructor has no pointers to lose.
    ClearSubPatterns();
    subpatterns_.swap(clones);
    valid_ = other.valid_;
  }
  return *this;
}

PathspecElementPattern::~PathspecElementPattern() { ClearSubPatterns(); }

void PathspecElementPattern::ClearSubPatterns() {
  for (SubPatterns::iterator i = subpatterns_.begin(); i != subpatterns_.end();
       ++i) {
    delete *i;
  }
  subpatterns_.clear();
}

void PathspecElementPattern::Parse(const std::string::const_iterator &begin,
                                   const std::string::const_iterator &end) {
  std::string::const_iterator i = begin;
  while (i != end) {
    // Each parser consumes at least one character, so the loop ends. "lib*.so" gives three pieces:
    // "lib", a wildcard and ".so".
    SubPattern *next = Pathspec::IsSpecialChar(*i) ? ParseSpecialChar(end, &i)
                                                   : ParsePlaintext(end, &i);
    if (next->IsEmpty()) {
      // Only a lone trailing escape character leaves nothing collected.
      valid_ = false;
      delete next;
    } else {
      subpatterns_.push_back(next);
    }
  }
}

// Collects characters up to the next unescaped special one and stores them without their escapes:
// "a\*b" becomes the single piece "a*b". The caller owns the returned piece.
PathspecElementPattern::SubPattern *PathspecElementPattern::ParsePlaintext(
    const std::string::const_iterator &end, std::string::const_iterator *i) {
  PlaintextSubPattern *pattern = new PlaintextSubPattern();
  bool escaped = false;
  for (; *i != end; ++(*i)) {
    const char chr = **i;
    // Left in place so that Parse sees it next and hands it to ParseSpecialChar.
    if (!escaped && Pathspec::IsSpecialChar(chr)) break;  // not consumed

    if (escaped) {
      if (Pathspec::IsSpecialChar(chr) || chr == Pathspec::kEscaper) {
        pattern->AddChar(chr);
        escaped = false;
      } else {
        // Escaping an ordinary character is a malformed pattern.
        valid_ = false;
      }
      continue;
    }

    if (chr == Pathspec::kEscaper) {
      escaped = true;
      continue;
    }

    pattern->AddChar(chr);
  }
  return pattern;
}

PathspecElementPattern::SubPattern *PathspecElementPattern::ParseSpecialChar(
    const std::string::const_iterator &end, std::string::const_iterator *i) {
  assert(*i != end);
  const char chr = **i;
  ++(*i);
  if (chr == Pathspec::kWildcard) return new WildcardSubPattern();
  assert(chr == Pathspec::kPlaceholder);
  return new PlaceholderSubPattern();
}

std::string PathspecElementPattern::GenerateRegularExpression(
    const bool is_relaxed) const {
  std::string result;
  for (SubPatterns::const_iterator i = subpatterns_.begin();
       i != subpatterns_.end(); ++i) {
    result += (*i)->GenerateRegularExpression(is_relaxed);
  }
  return result;
}

std::string PathspecElementPattern::GenerateGlobString() const {
  std::string result;
  for (SubPatterns::const_iterator i = subpatterns_.begin();
       i != subpatterns_.end(); ++i) {
    result += (*i)->GenerateGlobString();
  }
  return result;
}

// Compares piece by piece, so patterns that match the same paths can still differ: "**" has two
// pieces and is not equal to "*".
bool PathspecElementPattern::operator==(
    const PathspecElementPattern &other) const {
  if (subpatterns_.size() != other.subpatterns_.size() ||
      valid_ != other.valid_) {
    return false;
  }
  for (size_t i = 0; i < subpatterns_.size(); ++i) {
    if (!subpatterns_[i]->Compare(other.subpatterns_[i])) return false;
  }
  return true;
}


bool PathspecElementPattern::PlaintextSubPattern::Compare(
    const SubPattern *other) const {
  // The type has to be checked first, as the cast below does no checking of its own.
  if (!other->IsPlaintext()) return false;
  const PlaintextSubPattern *pt =
      static_cast<const PlaintextSubPattern *>(other);
  return chars_ == pt->chars_;
}

// Every character that has a meaning in an extended regular expression
// outside a bracket expression. The vertical bar is among them: unescaped it
// would split the whole expression into alternatives.
bool PathspecElementPattern::PlaintextSubPattern::IsSpecialRegexCharacter(
    const char chr) {
  switch (chr) {
    case '$':
    case '(':
    case ')':
    case '*':
    case '+':
    case '.':
    case '?':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

std::string
PathspecElementPattern::PlaintextSubPattern::GenerateRegularExpression(
    const bool /* is_relaxed */) const {
  std::string result;
  // Room for the worst case, in which every character needs a backslash.
  result.reserve(chars_.size() * 2);
  for (std::string::const_iterator i = chars_.begin(); i != chars_.end();
       ++i) {
    // Literal text must stay literal: ".so" becomes "\.so", as a bare dot would also accept "xso".
    if (IsSpecialRegexCharacter(*i)) result.push_back('\\');
    result.push_back(*i);
  }
  return result;
}

std::string PathspecElementPattern::PlaintextSubPattern::GenerateGlobString()
    const {
  std::string result;
  result.reserve(chars_.size() * 2);
  for (std::string::const_iterator i = chars_.begin(); i != chars_.end();
       ++i) {
    // Puts back the escape that parsing removed. Without it, the literal star of "a\*b" would read
    // as a wildcard in the glob string.
    if (Pathspec::IsSpecialChar(*i)) result.push_back('\\');
    result.push_back(*i);
  }
  return result;
}

std::string
PathspecElementPattern::WildcardSubPattern::GenerateRegularExpression(
    const bool is_relaxed) const {
  if (is_relaxed) return ".*";
  return std::string("[^") + Pathspec::kSeparator + "]*";
}

std::string PathspecElementPattern::WildcardSubPattern::GenerateGlobString()
    const {
  return "*";
}

std::string
PathspecElementPattern::PlaceholderSubPattern::GenerateRegularExpression(
    const bool /* is_relaxed */) const {
  // Ignores the relaxed flag: even then "a?c" does not match "a/c". With no repetition after the
  // bracket, exactly one character is required.
  return std::string("[^") + Pathspec::kSeparator + "]";
}

std::string PathspecElementPattern::PlaceholderSubPattern::GenerateGlobString()
    const {
  return "?";
}
