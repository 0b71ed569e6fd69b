#include "kelvo/util/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"

namespace {

// Descriptors currently open, from /proc; the fallback walks the limit.
std::vector<int> OpenFildes() {
  std::vector<int> result;
  DIR *dirp = opendir("/proc/self/fd");
  if (dirp != NULL) {
    const int own = dirfd(dirp);
    struct dirent *d;
    while ((d = readdir(dirp)) != NULL) {
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      const int fd = atoi(d->d_name);
      if (fd != own) result.push_back(fd);
    }
    closedir(dirp);
    return result;
  }
  long max_fd = sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
  for (int fd = 0; fd < max_fd; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) result.push_back(fd);
  }
  return result;
}

void ResetSignalsForExec() {
  sigset_t empty;
  sigemptyset(&empty);
  pthread_sigmask(SIG_SETMASK, &empty, NULL);
  // Ignored signals would stay ignored across exec.
  signal(SIGPIPE, SIG_DFL);
}

// Child side of ManagedExec; never returns.
[[noreturn]] void ExecChild(char *const *argv,
                            const std::set<int> &preserve_fildes,
                            const std::map<int, int> &map_fildes,
                            const bool drop_credentials, const bool clear_env,
                            const bool double_fork, int fd_report) {
  ResetSignalsForExec();
  if (double_fork) {
    setsid();
    const pid_t pid = fork();
    if (pid < 0) _exit(1);
    if (pid > 0) _exit(0);
  }
  if (clear_env) clearenv();

  // Move sources out of the way first, so that a source that is also
  // another entry's target is not overwritten before it is copied.
  std::set<int> keep(preserve_fildes);
  keep.insert(fd_report);
  int min_tmp = fd_report + 1;
  for (std::map<int, int>::const_iterator i = map_fildes.begin();
       i != map_fildes.end(); ++i) {
    if (i->second >= min_tmp) min_tmp = i->second + 1;
  }
  std::map<int, int> moved;
  for (std::map<int, int>::const_iterator i = map_fildes.begin();
       i != map_fildes.end(); ++i) {
    const int tmp = fcntl(i->first, F_DUPFD_CLOEXEC, min_tmp);
    if (tmp < 0) _exit(1);
    moved[tmp] = i->second;
  }
  for (std::map<int, int>::const_iterator i = moved.begin(); i != moved.end();
       ++i) {
    if (dup2(i->first, i->second) < 0) _exit(1);
    keep.insert(i->second);
  }
  CloseAllFildes(keep);

  if (drop_credentials) {
    if (setgid(getgid()) != 0 || setuid(getuid()) != 0) {
      const int err = errno;
      const pid_t none = 0;
      SafeWrite(fd_report, &none, sizeof(none));
      SafeWrite(fd_report, &err, sizeof(err));
      _exit(1);
    }
  }

  const pid_t me = getpid();
  SafeWrite(fd_report, &me, sizeof(me));
  execvp(argv[0], argv);
  const int err = errno;
  SafeWrite(fd_report, &err, sizeof(err));
  _exit(1);
}

bool MakeCloexecPipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

bool GetPasswd(uid_t uid, struct passwd *pwd, std::vector<char> *buf) {
  struct passwd *result = NULL;
  buf->resize(16384);
  while (true) {
    const int retval = getpwuid_r(uid, pwd, buf->data(), buf->size(), &result);
    if (retval == ERANGE && buf->size() < (1 << 22)) {
      buf->resize(buf->size() * 2);
      continue;
    }
    return retval == 0 && result != NULL;
  }
}

bool IsAtOrBelow(const std::string &candidate, const std::string &path) {
  if (candidate == path) return true;
  if (path == "/") return !candidate.empty() && candidate[0] == '/';
  return candidate.size() > path.size() &&
         candidate.compare(0, path.size(), path) == 0 &&
         candidate[path.size()] == '/';
}

// The access mode of an open descriptor of another process.
bool IsReadOnlyFd(const std::string &proc_dir, const std::string &fd) {
  FILE *f = fopen((proc_dir + "/fdinfo/" + fd).c_str(), "r");
  if (f == NULL) return false;
  std::string line;
  bool read_only = false;
  while (GetLineFile(f, &line)) {
    if (line.compare(0, 6, "flags:") == 0) {
      const unsigned long flags = strtoul(line.c_str() + 6, NULL, 8);
      read_only = (flags & O_ACCMODE) == O_RDONLY;
      break;
    }
  }
  fclose(f);
  return read_only;
}

}  // anonymous namespace

bool ManagedExec(const std::vector<std::string> &command_line,
                 const std::set<int> &preserve_fildes,
                 const std::map<int, int> &map_fildes,
                 const bool drop_credentials, const bool clear_env,
                 const bool double_fork, pid_t *child_pid) {
  if (command_line.empty()) return false;
  // Everything the child needs is prepared before the fork.
  std::vector<char *> argv;
  for (unsigned i = 0; i < command_line.size(); ++i)
    argv.push_back(const_cast<char *>(command_line[i].c_str()));
  argv.push_back(NULL);

  int pipe_report[2];
  if (!MakeCloexecPipe(pipe_report)) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    ClosePipe(pipe_report);
    return false;
  }
  if (pid == 0) {
    close(pipe_report[0]);
    ExecChild(argv.data(), preserve_fildes, map_fildes, drop_credentials,
              clear_env, double_fork, pipe_report[1]);
  }
  close(pipe_report[1]);
  if (double_fork) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // The program's pid arrives first; anything after it is the errno of a
  // failed exec, end of file means the exec happened.
  pid_t program_pid = 0;
  int exec_errno = 0;
  const bool got_pid = SafeRead(pipe_report[0], &program_pid,
                                sizeof(program_pid)) == sizeof(program_pid);
  const ssize_t nerr = SafeRead(pipe_report[0], &exec_errno,
                                sizeof(exec_errno));
  close(pipe_report[0]);
  if (!got_pid || program_pid <= 0 || nerr != 0) {
    if (!double_fork) {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    LogKelvo(kLogUtility, kLogSyslogErr, "failed to start %s (errno %d)",
             command_line[0].c_str(), exec_errno);
    return false;
  }
  if (child_pid != NULL) *child_pid = program_pid;
  return true;
}

bool ExecAsDaemon(const std::vector<std::string> &command_line,
                  const std::set<int> &preserve_fildes, pid_t *child_pid) {
  int null_fds[3];
  for (unsigned i = 0; i < 3; ++i) {
    null_fds[i] = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fds[i] < 0) {
      for (unsigned j = 0; j < i; ++j) close(null_fds[j]);
      return false;
    }
  }
  std::set<int> keep;
  for (std::set<int>::const_iterator i = preserve_fildes.begin();
       i != preserve_fildes.end(); ++i) {
    if (*i > 2) keep.insert(*i);
  }
  std::map<int, int> map_fildes;
  for (int i = 0; i < 3; ++i) map_fildes[null_fds[i]] = i;
  const bool retval = ManagedExec(command_line, keep, map_fildes, false, false,
                                  true, child_pid);
  for (unsigned i = 0; i < 3; ++i) close(null_fds[i]);
  return retval;
}

bool ExecuteBinary(int *fd_stdin, int *fd_stdout, int *fd_stderr,
                   const std::string &binary_path,
                   const std::vector<std::string> &argv,
                   const bool double_fork, pid_t *child_pid) {
  int pipe_stdin[2], pipe_stdout[2], pipe_stderr[2];
  if (!MakeCloexecPipe(pipe_stdin)) return false;
  if (!MakeCloexecPipe(pipe_stdout)) {
    ClosePipe(pipe_stdin);
    return false;
  }
  if (!MakeCloexecPipe(pipe_stderr)) {
    ClosePipe(pipe_stdin);
    ClosePipe(pipe_stdout);
    return false;
  }
  std::vector<std::string> command_line;
  command_line.push_back(binary_path);
  command_line.insert(command_line.end(), argv.begin(), argv.end());
  std::map<int, int> map_fildes;
  map_fildes[pipe_stdin[0]] = 0;
  map_fildes[pipe_stdout[1]] = 1;
  map_fildes[pipe_stderr[1]] = 2;
  const bool retval =
      ManagedExec(command_line, std::set<int>(), map_fildes, false, false,
                  double_fork, child_pid);
  close(pipe_stdin[0]);
  close(pipe_stdout[1]);
  close(pipe_stderr[1]);
  if (!retval) {
    close(pipe_stdin[1]);
    close(pipe_stdout[0]);
    close(pipe_stderr[0]);
    return false;
  }
  *fd_stdin = pipe_stdin[1];
  *fd_stdout = pipe_stdout[0];
  *fd_stderr = pipe_stderr[0];
  return true;
}

bool Shell(int *fd_stdin, int *fd_stdout, int *fd_stderr) {
  return ExecuteBinary(fd_stdin, fd_stdout, fd_stderr, "/bin/sh",
                       std::vector<std::string>(), false, NULL);
}

void Daemonize() {
  pid_t pid = fork();
  if (pid < 0) PANIC(kLogUtility, kLogSyslogErr, "daemonize: fork failed");
  if (pid > 0) _exit(0);
  setsid();
  pid = fork();
  if (pid < 0) _exit(1);
  if (pid > 0) _exit(0);
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (null_fd > 2) close(null_fd);
  }
}

bool CloseAllFildes(const std::set<int> &preserve_fildes) {
  const std::vector<int> fds = OpenFildes();
  for (unsigned i = 0; i < fds.size(); ++i) {
    if (preserve_fildes.count(fds[i]) == 0) close(fds[i]);
  }
  return true;
}

bool ProcessExists(pid_t pid) {
  assert(pid > 0);
  if (kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

void BlockSignal(int signum) {
  sigset_t sigset;
  int retval = sigemptyset(&sigset);
  assert(retval == 0);
  retval = sigaddset(&sigset, signum);
  assert(retval == 0);
  retval = pthread_sigmask(SIG_BLOCK, &sigset, NULL);
  assert(retval == 0);
}

void WaitForSignal(int signum) {
  sigset_t sigset;
  int retval = sigemptyset(&sigset);
  assert(retval == 0);
  retval = sigaddset(&sigset, signum);
  assert(retval == 0);
  int result;
  do {
    retval = sigwait(&sigset, &result);
  } while ((retval != 0 && retval == EINTR) ||
           (retval == 0 && result != signum));
  assert(retval == 0);
}

int WaitForChild(pid_t pid, const std::vector<int> &sig_ok) {
  assert(pid > 0);
  int status;
  pid_t retval;
  do {
    retval = waitpid(pid, &status, 0);
  } while (retval < 0 && errno == EINTR);
  if (retval < 0) {
    PANIC(kLogUtility, kLogSyslogErr, "waiting for child %d failed (errno %d)",
          static_cast<int>(pid), errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    for (unsigned i = 0; i < sig_ok.size(); ++i) {
      if (WTERMSIG(status) == sig_ok[i]) return 0;
    }
  }
  return -1;
}

bool SwitchCredentials(const uid_t uid, const gid_t gid,
                       const bool temporarily) {
  uid_t ruid, euid, suid;
  if (getresuid(&ruid, &euid, &suid) == 0 && euid != 0 &&
      (ruid == 0 || suid == 0)) {
    if (seteuid(0) != 0) return false;
  }
  if (temporarily) {
    if (setegid(gid) != 0) return false;
    return seteuid(uid) == 0;
  }
  // A permanent switch must not keep root's supplementary groups.
  if (geteuid() == 0) {
    gid_t groups[1] = {gid};
    if (setgroups(1, groups) != 0) return false;
  }
  if (setgid(gid) != 0) return false;
  return setuid(uid) == 0;
}

bool GetLimitNoFile(unsigned *soft_limit, unsigned *hard_limit) {
  struct rlimit rpl;
  if (getrlimit(RLIMIT_NOFILE, &rpl) != 0) return false;
  const rlim_t kMax = static_cast<unsigned>(-1);
  *soft_limit = (rpl.rlim_cur > kMax) ? kMax : rpl.rlim_cur;
  *hard_limit = (rpl.rlim_max > kMax) ? kMax : rpl.rlim_max;
  return true;
}

int SetLimitNoFile(unsigned limit_nofile) {
  struct rlimit rpl;
  if (getrlimit(RLIMIT_NOFILE, &rpl) != 0) return -1;
  rpl.rlim_cur = limit_nofile;
  if (rpl.rlim_max < limit_nofile) rpl.rlim_max = limit_nofile;
  return (setrlimit(RLIMIT_NOFILE, &rpl) == 0) ? 0 : -1;
}

std::string GetUserName() {
  struct passwd pwd;
  std::vector<char> buf;
  if (!GetPasswd(geteuid(), &pwd, &buf)) return "";
  return pwd.pw_name;
}

std::string GetShell() {
  struct passwd pwd;
  std::vector<char> buf;
  if (!GetPasswd(geteuid(), &pwd, &buf)) return "";
  return pwd.pw_shell;
}

bool GetUserNameOf(uid_t uid, std::string *username) {
  struct passwd pwd;
  std::vector<char> buf;
  if (!GetPasswd(uid, &pwd, &buf)) return false;
  *username = pwd.pw_name;
  return true;
}

bool GetUidOf(const std::string &username, uid_t *uid, gid_t *main_gid) {
  struct passwd pwd;
  struct passwd *result = NULL;
  std::vector<char> buf(16384);
  if (getpwnam_r(username.c_str(), &pwd, buf.data(), buf.size(), &result) !=
          0 ||
      result == NULL) {
    return false;
  }
  *uid = pwd.pw_uid;
  *main_gid = pwd.pw_gid;
  return true;
}

bool GetGidOf(const std::string &groupname, gid_t *gid) {
  struct group grp;
  struct group *result = NULL;
  std::vector<char> buf(16384);
  while (true) {
    const int retval = getgrnam_r(groupname.c_str(), &grp, buf.data(),
                                  buf.size(), &result);
    if (retval == ERANGE && buf.size() < (1 << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (retval != 0 || result == NULL) return false;
    *gid = grp.gr_gid;
    return true;
  }
}

std::string GetHomeDirectory() {
  struct passwd pwd;
  std::vector<char> buf;
  if (!GetPasswd(geteuid(), &pwd, &buf)) return "";
  return pwd.pw_dir;
}

std::string GetArch() {
  struct utsname info;
  if (uname(&info) != 0) return "";
  return info.machine;
}

std::string GetHostname() {
  char name[HOST_NAME_MAX + 1];
  if (gethostname(name, sizeof(name)) != 0) return "";
  name[HOST_NAME_MAX] = '\0';
  return name;
}

unsigned GetNumberOfCpuCores() {
  const long ncpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (ncpus < 1) return 1;
  return static_cast<unsigned>(ncpus);
}

mode_t GetUmask() {
  // /proc tells without the set-and-restore dance, which races with other
  // threads creating files.
  FILE *f = fopen("/proc/self/status", "r");
  if (f != NULL) {
    std::string line;
    while (GetLineFile(f, &line)) {
      if (line.compare(0, 6, "Umask:") == 0) {
        fclose(f);
        return static_cast<mode_t>(strtoul(line.c_str() + 6, NULL, 8));
      }
    }
    fclose(f);
  }
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

std::vector<LsofEntry> Lsof(const std::string &path) {
  std::vector<LsofEntry> result;
  std::string base = path;
  while (base.size() > 1 && base[base.size() - 1] == '/')
    base.resize(base.size() - 1);

  DIR *proc = opendir("/proc");
  if (proc == NULL) return result;
  struct dirent *d;
  while ((d = readdir(proc)) != NULL) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    const std::string proc_dir = std::string("/proc/") + d->d_name;
    struct stat info;
    if (stat(proc_dir.c_str(), &info) != 0) continue;
    LsofEntry entry;
    entry.pid = atoi(d->d_name);
    entry.owner = info.st_uid;
    entry.executable = ReadSymlink(proc_dir + "/exe");

    const std::string cwd = ReadSymlink(proc_dir + "/cwd");
    if (!cwd.empty() && IsAtOrBelow(cwd, base)) {
      entry.path = cwd;
      entry.read_only = true;
      result.push_back(entry);
    }

    DIR *fds = opendir((proc_dir + "/fd").c_str());
    if (fds == NULL) continue;
    struct dirent *f;
    while ((f = readdir(fds)) != NULL) {
      if (f->d_name[0] < '0' || f->d_name[0] > '9') continue;
      const std::string target =
          ReadSymlink(proc_dir + "/fd/" + f->d_name);
      if (target.empty() || !IsAtOrBelow(target, base)) continue;
      entry.path = target;
      entry.read_only = IsReadOnlyFd(proc_dir, f->d_name);
      result.push_back(entry);
    }
    closedir(fds);
  }
  closedir(proc);
  return result;
}
