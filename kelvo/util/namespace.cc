#include "kelvo/util/namespace.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"

namespace {

enum WriteResult { kWriteOk, kWriteOpen, kWriteWrite };

WriteResult WriteProcFile(const std::string &path, const std::string &text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return kWriteOpen;
  const bool ok = SafeWrite(fd, text.data(), text.size());
  close(fd);
  return ok ? kWriteOk : kWriteWrite;
}

std::string IdMap(unsigned inner, unsigned outer) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%u %u 1\n", inner, outer);
  return buf;
}

// The ns entries are magic links, no regular files.
bool HasNamespaceKind(const char *kind) {
  struct stat info;
  return stat((std::string("/proc/self/ns/") + kind).c_str(), &info) == 0;
}

}  // anonymous namespace

int CheckNamespaceFeatures() {
  int result = 0;
  if (HasNamespaceKind("user")) result |= kNsFeatureUserAvailable;
  // The kernel configuration, sysctls, seccomp filters and container
  // limits all have a say; trying in a throw-away child is the one
  // reliable answer.
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    int bits = 0;
    if (unshare(CLONE_NEWUSER) == 0) bits |= kNsFeatureUserEnabled;
    if (unshare(CLONE_NEWNS) == 0) bits |= kNsFeatureMount;
    if (unshare(CLONE_NEWPID) == 0) bits |= kNsFeaturePid;
    _exit(bits);
  }
  int status;
  pid_t retval;
  do {
    retval = waitpid(pid, &status, 0);
  } while (retval < 0 && errno == EINTR);
  if (retval == pid && WIFEXITED(status)) result |= WEXITSTATUS(status);
  if (!(result & kNsFeatureUserAvailable)) result &= ~kNsFeatureUserEnabled;
  return result;
}

NamespaceFailures CreateUserNamespace(uid_t map_uid_to, gid_t map_gid_to) {
  if (!HasNamespaceKind("user")) return kFailNsUnsuppored;
  const uid_t outer_uid = geteuid();
  const gid_t outer_gid = getegid();
  if (unshare(CLONE_NEWUSER) != 0) return kFailNsUnshare;

  WriteResult retval =
      WriteProcFile("/proc/self/uid_map", IdMap(map_uid_to, outer_uid));
  if (retval == kWriteOpen) return kFailNsMapUidOpen;
  if (retval == kWriteWrite) return kFailNsMapUidWrite;
  // Without denying setgroups an unprivileged process can't map its gid.
  retval = WriteProcFile("/proc/self/setgroups", "deny");
  if (retval == kWriteOpen) return kFailNsSetgroupsOpen;
  if (retval == kWriteWrite) return kFailNsSetgroupsWrite;
  retval = WriteProcFile("/proc/self/gid_map", IdMap(map_gid_to, outer_gid));
  if (retval == kWriteOpen) return kFailNsMapGidOpen;
  if (retval == kWriteWrite) return kFailNsMapGidWrite;
  return kFailNsOk;
}

bool CreateMountNamespace() {
  const std::string cwd = GetCurrentWorkingDirectory();
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Our mounts must not leak into the namespace we came from.
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return false;
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) return false;
  return true;
}

bool CreatePidNamespace(int *fd_parent) {
  if (fd_parent == NULL) return false;
  if (unshare(CLONE_NEWPID) != 0) return false;
  int pipe_pids[2];
  if (pipe2(pipe_pids, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    ClosePipe(pipe_pids);
    return false;
  }
  if (pid > 0) {
    // The anchor: reports the two pids, then mirrors the end of process 1.
    // Process 1 may be gone before it reads them: the anchor must not die of
    // the broken pipe instead of passing on the end of process 1. It never
    // returns to the caller, so the disposition is its own.
    signal(SIGPIPE, SIG_IGN);
    close(pipe_pids[0]);
    const pid_t pids[2] = {getpid(), pid};
    SafeWrite(pipe_pids[1], &pids[0], sizeof(pids[0]));
    SafeWrite(pipe_pids[1], &pids[1], sizeof(pids[1]));
    close(pipe_pids[1]);
    int status;
    pid_t retval;
    do {
      retval = waitpid(pid, &status, 0);
    } while (retval < 0 && errno == EINTR);
    if (retval == pid && WIFEXITED(status)) _exit(WEXITSTATUS(status));
    if (retval == pid && WIFSIGNALED(status)) {
      signal(WTERMSIG(status), SIG_DFL);
      kill(getpid(), WTERMSIG(status));
    }
    _exit(1);
  }
  close(pipe_pids[1]);
  // A /proc that shows the new pid namespace.
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            NULL) != 0) {
    close(pipe_pids[0]);
    return false;
  }
  *fd_parent = pipe_pids[0];
  return true;
}

bool BindMount(const std::string &from, const std::string &to) {
  return mount(from.c_str(), to.c_str(), NULL, MS_BIND | MS_REC, NULL) == 0;
}
