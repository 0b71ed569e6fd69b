#ifndef KELVO_ZIDEVEZORI_COMMAND_H_
#define KELVO_ZIDEVEZORI_COMMAND_H_

#include <cassert>
#include <map>
#include <string>
#include <vector>

#include "kelvo/server_tool.h"
#include "kelvo/util/shared_ptr.h"

namespace zidevezori {

// Names of the tags that follow the head of the default branch; the tag
// commands maintain them and the snapshot directory leaves them out.
extern const char *const kHeadTag;          // "trunk"
extern const char *const kPreviousHeadTag;  // "trunk-previous"

// One single-letter option of a server command.
class Parameter {
 public:
  static Parameter Mandatory(const char key, const std::string &desc) {
    return Parameter(key, desc, false, false);
  }
  static Parameter Optional(const char key, const std::string &desc) {
    return Parameter(key, desc, true, false);
  }
  static Parameter Switch(const char key, const std::string &desc) {
    return Parameter(key, desc, true, true);
  }

  Parameter(const char key, const std::string &desc, const bool opt,
            const bool switch_only)
      : key_(key), description_(desc), optional_(opt),
        switch_only_(switch_only) {
    assert(!switch_only_ || optional_);
  }

  char key() const { return key_; }
  const std::string &description() const { return description_; }
  bool optional() const { return optional_; }
  bool mandatory() const { return !optional_; }
  bool switch_only() const { return switch_only_; }

 private:
  char key_;
  std::string description_;
  bool optional_;
  bool switch_only_;
};

typedef std::vector<Parameter> ParameterList;
// A switch is present with an empty value.
typedef std::map<char, SharedPtr<std::string> > ArgumentList;

// A repository maintenance command: a name, a one-line description, its
// options and a Main over the parsed arguments (0 for success).
class Command : public ServerTool {
 public:
  Command() {}
  virtual ~Command() {}
  virtual std::string GetName() const = 0;
  virtual std::string GetDescription() const = 0;
  virtual ParameterList GetParams() const = 0;
  virtual int Main(const ArgumentList &args) = 0;
};

}  // namespace zidevezori

#endif  // KELVO_ZIDEVEZORI_COMMAND_H_
