#ifndef KELVO_PUBLISH_CMD_MKFS_H_
#define KELVO_PUBLISH_CMD_MKFS_H_

#include <string>

#include "kelvo/publish/command.h"

namespace publish {

// Creates a new, empty repository and prints its keys and manifest.
class CmdMkfs : public Command {
 public:
  virtual std::string GetName() const { return "mkfs"; }
  virtual std::string GetBrief() const {
    return "Create a new, empty repository";
  }
  virtual std::string GetUsage() const {
    return "[options] <fully qualified repository name>";
  }
  virtual ParameterList GetParams() const;
  virtual unsigned int GetMinPlainArgs() const { return 1; }

  // 0 once the repository exists; every refusal throws an EPublish.
  virtual int Main(const Options &options);
};

}  // namespace publish

#endif  // KELVO_PUBLISH_CMD_MKFS_H_
