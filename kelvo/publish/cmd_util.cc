#include "kelvo/publish/cmd_util.h"

#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"

namespace publish {

int CallServerHook(const std::string &func, const std::string &fqrn,
                   const std::string &path_hooks) {
  // The name is pasted into the script as it is.
  if (!IsShellIdentifier(func)) return -127;
  if (!FileExists(path_hooks)) return 0;

  int pipe_stdin[2];
  MakePipe(pipe_stdin);
  std::vector<std::string> command_line;
  command_line.push_back("/bin/sh");
  std::set<int> preserve_fildes;
  preserve_fildes.insert(0);
  preserve_fildes.insert(1);
  preserve_fildes.insert(2);
  std::map<int, int> map_fildes;
  map_fildes[pipe_stdin[0]] = 0;
  pid_t pid_shell;
  const bool started =
      ManagedExec(command_line, preserve_fildes, map_fildes,
                  false /* drop_credentials */, false /* clear_env */,
                  false /* double_fork */, &pid_shell);
  if (!started) {
    ClosePipe(pipe_stdin);
    return -127;
  }
  close(pipe_stdin[0]);

  // "." looks a name without a slash up in PATH, not where we found it.
  const std::string hooks_file =
      (path_hooks.find('/') == std::string::npos) ? "./" + path_hooks
                                                  : path_hooks;
  // The placeholder lets a hooks file leave out any hook; an empty function
  // body is a syntax error.
  const std::string script = func + "() { :; }\n" + ". " +
                             ShellQuote(hooks_file) + "\n" + func + " " +
                             ShellQuote(fqrn) + "\n";
  WritePipe(pipe_stdin[1], script.data(), script.length());
  close(pipe_stdin[1]);

  return WaitForChild(pid_shell);
}

}  // namespace publish
