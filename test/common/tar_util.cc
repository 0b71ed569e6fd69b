/*
 * Creates test files and packs them by running tar as a child process. No shell is involved, so
 * arguments need no quoting.
 */
#include "test/common/tar_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "kelvo/util/posix.h"

bool RunProgram(const std::vector<std::string> &argv) {
  if (argv.empty()) return false;
  // The pointers refer to the strings in argv, which stay alive until the call returns. execvp
  // needs the closing NULL.
  std::vector<char *> args;
  for (unsigned i = 0; i < argv.size(); ++i)
    args.push_back(const_cast<char *>(argv[i].c_str()));
  args.push_back(NULL);

  // The program writes straight to the shared descriptors; without the flush, earlier test output
  // could appear after it.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execvp(args[0], &args[0]);
    // Reached only if execvp failed. 127 is the shell's code for a command not found, and the
    // caller sees false.
    _exit(127);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && (WEXITSTATUS(status) == 0);
}

bool MakeTarball(const std::string &dir, const std::vector<std::string> &names,
                 const std::string &tarball,
                 const std::vector<std::string> &extra_options) {
  std::string list;
  // One name per line, as tar reads them from the list, so a name cannot contain a line end.
  for (unsigned i = 0; i < names.size(); ++i) list += names[i] + "\n";
  const std::string list_path = tarball + ".list";
  if (!SafeWriteToFile(list, list_path, 0600)) return false;

  std::vector<std::string> argv;
  argv.push_back("tar");
  argv.push_back("--format=ustar");
  argv.push_back("--no-recursion");
  argv.push_back("--owner=1000");
  argv.push_back("--group=1000");
  argv.insert(argv.end(), extra_options.begin(), extra_options.end());
  argv.push_back("-C");
  argv.push_back(dir);
  argv.push_back("-cf");
  argv.push_back(tarball);
  argv.push_back("-T");
  argv.push_back(list_path);
  const bool retval = RunProgram(argv);
  unlink(list_path.c_str());
  return retval;
}

bool WriteTestFile(const std::string &path, const std::string &content) {
  const std::string parent = GetParentPath(path);
  // A path without a parent part needs no directory.
  if (!parent.empty() && !MkdirDeep(parent, 0755, true)) return false;
  return SafeWriteToFile(content, path, 0644);
}
