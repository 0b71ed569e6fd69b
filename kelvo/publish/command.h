#ifndef KELVO_PUBLISH_COMMAND_H_
#define KELVO_PUBLISH_COMMAND_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "kelvo/util/single_copy.h"

namespace publish {

// One verb of the publisher's command line. A command describes its
// parameters; ParseOptions turns an argument vector into Options, where
// word 0 is the program name, word 1 the command name and options and plain
// arguments start at word 2. Every invocation error is an EPublish of the
// kind kFailInvocation whose text begins with the command name.
class Command {
 public:
  class Parameter {
   public:
    // A lookup probe: only the key counts when parameters are compared.
    explicit Parameter(const std::string &key);
    Parameter(const std::string &key, char short_key,
              const std::string &arg_name, const std::string &description,
              bool is_switch, bool is_optional);

    static Parameter Mandatory(const std::string &key, char short_key,
                               const std::string &arg_name,
                               const std::string &description);
    static Parameter Optional(const std::string &key, char short_key,
                              const std::string &arg_name,
                              const std::string &description);
    static Parameter Switch(const std::string &key, char short_key,
                            const std::string &description);

    bool operator==(const Parameter &other) const { return key == other.key; }
    bool operator!=(const Parameter &other) const { return key != other.key; }
    bool operator<(const Parameter &other) const { return key < other.key; }

    std::string key;
    char short_key;
    std::string arg_name;
    std::string description;
    bool is_switch;
    bool is_optional;
  };
  typedef std::vector<Parameter> ParameterList;

  struct Argument {
    Argument() : value_int(0) {}
    explicit Argument(const std::string &text);

    std::string value_str;
    // The leading decimal integer of the text; 0 for a switch.
    int64_t value_int;
  };

  class Options {
   public:
    Options() {}

    bool Has(const std::string &key) const;
    bool HasNot(const std::string &key) const { return !Has(key); }
    // Get, GetString and GetInt need an option that Has reports.
    Argument Get(const std::string &key) const;
    std::string GetString(const std::string &key) const;
    int GetInt(const std::string &key) const;
    std::string GetStringDefault(const std::string &key,
                                 const std::string &default_value) const;
    unsigned GetSize() const { return map_.size(); }
    const std::vector<Argument> &plain_args() const { return plain_args_; }

    // A later value of the same option replaces the earlier one.
    void Set(const Parameter &parameter, const Argument &argument);
    void AppendPlain(const Argument &argument);

   private:
    std::map<Parameter, Argument> map_;
    std::vector<Argument> plain_args_;
  };

  virtual ~Command() {}
  virtual std::string GetName() const = 0;
  virtual std::string GetBrief() const = 0;
  virtual std::string GetDescription() const { return GetBrief(); }
  virtual ParameterList GetParams() const = 0;
  virtual std::string GetUsage() const { return "[options]"; }
  virtual unsigned int GetMinPlainArgs() const { return 0; }
  virtual bool IsHidden() const { return false; }
  virtual int Main(const Options &options) = 0;

  // One line per example: program name, command name, example.
  std::string GetExamples() const;
  Options ParseOptions(int argc, char **argv);
  std::string progname() const { return progname_; }

 protected:
  virtual std::vector<std::string> DoGetExamples() const {
    return std::vector<std::string>();
  }

 private:
  // help shows another command under its own program name.
  friend class CmdHelp;

  std::string progname_;
};


// The registered commands; owns them.
class CommandList : SingleCopy {
 public:
  CommandList() {}
  ~CommandList();

  // Two commands of one name are a programming error.
  void TakeCommand(Command *command);
  // The first command of that name, or NULL.
  Command *Find(const std::string &name);
  const std::vector<Command *> &commands() const { return commands_; }

 private:
  std::vector<Command *> commands_;
};

}  // namespace publish

#endif  // KELVO_PUBLISH_COMMAND_H_
