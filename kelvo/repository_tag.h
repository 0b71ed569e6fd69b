#ifndef KELVO_REPOSITORY_TAG_H_
#define KELVO_REPOSITORY_TAG_H_

#include <string>

// The name and description under which a publication is recorded in the
// history. A generic name is replaced by one made from the current time.
class RepositoryTag {
 public:
  RepositoryTag() {}
  RepositoryTag(const std::string &name, const std::string &description)
      : name_(name), description_(description) {}

  void SetName(const std::string &name) { name_ = name; }
  void SetDescription(const std::string &description) {
    description_ = description;
  }

  bool HasGenericName() const;
  // "generic-" followed by the UTC time with milliseconds,
  // e.g. generic-2020-01-02T03:04:05.678Z.
  void SetGenericName();

  std::string name() const { return name_; }
  std::string description() const { return description_; }

 private:
  std::string name_;
  std::string description_;
};

#endif  // KELVO_REPOSITORY_TAG_H_
