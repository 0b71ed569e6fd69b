/*
 * Holds one path element as a sequence of pieces behind a common interface, so that the element
 * can be turned into a regular expression or a glob string and compared with another element.
 * Parsing works on a range of characters, and the parse helpers hand back pieces as base pointers.
 * The kinds are told apart through virtual predicates, without casts. The piece types are private:
 * callers deal with the element class alone.
 */
#ifndef KELVO_PATHSPEC_PATHSPEC_PATTERN_H_
#define KELVO_PATHSPEC_PATHSPEC_PATTERN_H_

#include <string>
#include <vector>

// One element (the text between two slashes) of a path specification, split
// into runs of plain text, wildcards and placeholders.
class PathspecElementPattern {
 private:
  // The defaults describe a non-empty piece of no kind; a subclass overrides the predicate that is
  // true for it. Deleting a piece through a pointer to this base needs the virtual destructor.
  class SubPattern {
   public:
    virtual ~SubPattern() {}
    // The copy is a new heap object, and the caller has to take ownership of it.
    virtual SubPattern *Clone() const = 0;
    virtual bool IsEmpty() const { return false; }
    virtual bool Compare(const SubPattern *other) const = 0;
    virtual bool IsPlaintext() const { return false; }
    virtual bool IsWildcard() const { return false; }
    virtual bool IsPlaceholder() const { return false; }
    virtual std::string GenerateRegularExpression(const bool is_relaxed)
        const = 0;
    virtual std::string GenerateGlobString() const = 0;
  };

  class PlaintextSubPattern : public SubPattern {
   public:
    void AddChar(const char chr) { chars_.push_back(chr); }
    SubPattern *Clone() const { return new PlaintextSubPattern(*this); }
    // True for a fresh piece until the first AddChar. The other kinds keep the default false, as
    // they hold no text.
    bool IsEmpty() const { return chars_.empty(); }
    bool Compare(const SubPattern *other) const;
    bool IsPlaintext() const { return true; }
    std::string GenerateRegularExpression(const bool is_relaxed) const;
    std::string GenerateGlobString() const;

   private:
    static bool IsSpecialRegexCharacter(const char chr);
    std::string chars_;
  };

  class WildcardSubPattern : public SubPattern {
   public:
    // There is no state to carry over, so a new object is as good as a copy, and Compare can look
    // at the kind alone.
    SubPattern *Clone() const { return new WildcardSubPattern(); }
    bool Compare(const SubPattern *other) const {
      return other->IsWildcard();
    }
    bool IsWildcard() const { return true; }
    std::string GenerateRegularExpression(const bool is_relaxed) const;
    std::string GenerateGlobString() const;
  };

  class PlaceholderSubPattern : public SubPattern {
   public:
    SubPattern *Clone() const { return new PlaceholderSubPattern(); }
    bool Compare(const SubPattern *other) const {
      return other->IsPlaceholder();
    }
    bool IsPlaceholder() const { return true; }
    std::string GenerateRegularExpression(const bool is_relaxed) const;
    std::string GenerateGlobString() const;
  };

  // Plain pointers: copying the vector alone would leave two elements sharing the same pieces, so
  // independent copies need Clone.
  typedef std::vector<SubPattern *> SubPatterns;

 public:
  PathspecElementPattern(const std::string::const_iterator begin,
                         const std::string::const_iterator &end);
  PathspecElementPattern(const PathspecElementPattern &other);
  PathspecElementPattern &operator=(const PathspecElementPattern &other);
  ~PathspecElementPattern();

  std::string GenerateRegularExpression(const bool is_relaxed = false) const;
  std::string GenerateGlobString() const;

  bool IsValid() const { return valid_; }

  bool operator==(const PathspecElementPattern &other) const;
  bool operator!=(const PathspecElementPattern &other) const {
    return !(*this == other);
  }

 private:
  void Parse(const std::string::const_iterator &begin,
             const std::string::const_iterator &end);
  // The position comes by pointer, so that the helper can move the caller's iterator forward; end
  // is only read.
  SubPattern *ParsePlaintext(const std::string::const_iterator &end,
                             std::string::const_iterator *i);
  SubPattern *ParseSpecialChar(const std::string::const_iterator &end,
                               std::string::const_iterator *i);
  void ClearSubPatterns();

  bool valid_;
  SubPatterns subpatterns_;
};

#endif  // KELVO_PATHSPEC_PATHSPEC_PATTERN_H_
