#ifndef KELVO_UTIL_PROCESS_H_
#define KELVO_UTIL_PROCESS_H_

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

// Starting programs. ManagedExec runs command_line[0] with the arguments
// that follow, keeping the descriptors in preserve_fildes and moving each
// key of map_fildes onto its value (which is kept as well); every other
// descriptor is closed. drop_credentials runs the program with our real
// uid and gid, clear_env with an empty environment, double_fork detaches
// it from us. child_pid (may be NULL) receives the pid of the program.
bool ManagedExec(const std::vector<std::string> &command_line,
                 const std::set<int> &preserve_fildes,
                 const std::map<int, int> &map_fildes,
                 const bool drop_credentials, const bool clear_env,
                 const bool double_fork, pid_t *child_pid);
// The program with pipes to its standard input (write to *fd_stdin) and
// from its standard output and error. argv holds only the arguments.
bool ExecuteBinary(int *fd_stdin, int *fd_stdout, int *fd_stderr,
                   const std::string &binary_path,
                   const std::vector<std::string> &argv,
                   const bool double_fork, pid_t *child_pid = NULL);
// Runs command_line detached from us and from our session (double fork,
// setsid) with standard input, output and error on /dev/null; the
// descriptors in preserve_fildes stay open, the working directory is kept.
bool ExecAsDaemon(const std::vector<std::string> &command_line,
                  const std::set<int> &preserve_fildes, pid_t *child_pid);
// A /bin/sh child with pipes as in ExecuteBinary.
bool Shell(int *fd_stdin, int *fd_stdout, int *fd_stderr);

// Detaches the process from its session (double fork); standard input,
// output and error go to /dev/null, other descriptors stay open.
void Daemonize();
// Closes every descriptor not in preserve_fildes.
bool CloseAllFildes(const std::set<int> &preserve_fildes);

// Pid 0 or less is a bug and ends the process. A process owned by someone
// else exists, too.
bool ProcessExists(pid_t pid);
// An invalid signal number ends the process.
void BlockSignal(int signum);
// Waits until signum, which must be blocked, is delivered.
void WaitForSignal(int signum);
// The child's exit code; -1 when a signal ended it, unless that signal is
// in sig_ok (then 0). Pid 0 ends the process, a pid that is not our child
// panics.
int WaitForChild(pid_t pid, const std::vector<int> &sig_ok = std::vector<int>());

// Switches the effective (temporarily) or all (permanently) user and group
// ids. Root rights that were only set aside are taken back first.
bool SwitchCredentials(const uid_t uid, const gid_t gid,
                       const bool temporarily);

// Open-file limits. SetLimitNoFile sets the soft limit (raising the hard
// limit along when needed); 0 on success, -1 when the system refuses.
bool GetLimitNoFile(unsigned *soft_limit, unsigned *hard_limit);
int SetLimitNoFile(unsigned limit_nofile);

// User, group and host queries; empty strings or false when unknown.
std::string GetUserName();
std::string GetShell();
bool GetUserNameOf(uid_t uid, std::string *username);
bool GetUidOf(const std::string &username, uid_t *uid, gid_t *main_gid);
bool GetGidOf(const std::string &groupname, gid_t *gid);
std::string GetHomeDirectory();
std::string GetArch();
std::string GetHostname();
mode_t GetUmask();
// Online processor cores; 1 when the system cannot tell.
unsigned GetNumberOfCpuCores();

// A process that holds a path open, or has it as working directory.
struct LsofEntry {
  LsofEntry() : pid(0), owner(0), read_only(false) {}
  pid_t pid;
  uid_t owner;
  bool read_only;
  std::string executable;
  std::string path;
};
// Every path at or below path held by any process we can inspect.
std::vector<LsofEntry> Lsof(const std::string &path);

#endif  // KELVO_UTIL_PROCESS_H_
