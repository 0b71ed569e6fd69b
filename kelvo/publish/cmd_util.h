#ifndef KELVO_PUBLISH_CMD_UTIL_H_
#define KELVO_PUBLISH_CMD_UTIL_H_

#include <string>

namespace publish {

// Runs the shell function func of the hooks file path_hooks with the
// repository name as its only argument. 0 when there is no hooks file (or
// it doesn't define func), -127 when func is no shell identifier or the
// shell can't be started, else the function's exit status.
int CallServerHook(const std::string &func, const std::string &fqrn,
                   const std::string &path_hooks);

}  // namespace publish

#endif  // KELVO_PUBLISH_CMD_UTIL_H_
