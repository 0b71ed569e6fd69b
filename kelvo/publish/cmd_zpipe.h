#ifndef KELVO_PUBLISH_CMD_ZPIPE_H_
#define KELVO_PUBLISH_CMD_ZPIPE_H_

#include <string>

#include "kelvo/publish/command.h"

namespace publish {

// Deflates standard input to standard output, or inflates it with -d.
class CmdZpipe : public Command {
 public:
  virtual std::string GetName() const { return "zpipe"; }
  virtual std::string GetBrief() const {
    return "Compress and decompress data with zlib";
  }
  virtual std::string GetDescription() const {
    return "Compresses or decompresses a file using the DEFLATE algorithm.\n"
           "Input comes on stdin, output goes to stdout.";
  }
  virtual ParameterList GetParams() const;
  virtual bool IsHidden() const { return true; }

  // 0, or the zlib status of the failure (reported on standard error).
  virtual int Main(const Options &options);
};

}  // namespace publish

#endif  // KELVO_PUBLISH_CMD_ZPIPE_H_
