#ifndef KELVO_PUBLISH_CMD_HELP_H_
#define KELVO_PUBLISH_CMD_HELP_H_

#include <string>

#include "kelvo/publish/command.h"

namespace publish {

// Prints the help page of another registered command.
class CmdHelp : public Command {
 public:
  // The list is not owned.
  explicit CmdHelp(CommandList *commands) : commands_(commands) {}
  virtual std::string GetName() const { return "help"; }
  virtual std::string GetBrief() const {
    return "Print information about a command";
  }
  virtual std::string GetUsage() const { return "<command>"; }
  virtual ParameterList GetParams() const { return ParameterList(); }
  virtual unsigned int GetMinPlainArgs() const { return 1; }

  // 1 when no command of that name is registered.
  virtual int Main(const Options &options);

 private:
  CommandList *commands_;
};

}  // namespace publish

#endif  // KELVO_PUBLISH_CMD_HELP_H_
