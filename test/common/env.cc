#include "test/common/env.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"

const char *KelvoEnvironment::kSandboxEnvVariable = "KELVO_UT_SANDBOX";
const char *KelvoEnvironment::kPauseEnvVariable =
    "KELVO_UT_PAUSE_SANDBOX_LOCK";
// The build tree's scratch directory.
const char *KelvoEnvironment::kDefaultScratch = KELVO_TEST_SCRATCH_DEFAULT;
const char *KelvoEnvironment::kPlaceEnvVariable = "KELVO_UT_SCRATCH_PLACE";

KelvoEnvironment::KelvoEnvironment(const int argc, char **argv)
    : is_death_test_execution_(IsDeathTestExecution(argc, argv)),
      sandbox_lock_(-1) {}

bool KelvoEnvironment::IsDeathTestExecution(const int argc, char **argv) {
  static const char kDeathTestFlag[] = "--gtest_internal_run_death_test";
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], kDeathTestFlag, sizeof(kDeathTestFlag) - 1) == 0)
      return true;
  }
  return false;
}

void KelvoEnvironment::SetUp() {
  assert(sandbox_.empty());
  if (is_death_test_execution_) {
    AdoptSandboxFromParent();
  } else {
    CreateSandbox();
  }
  assert(!sandbox_.empty());
  ChangeDirectoryToSandbox();
}

void KelvoEnvironment::TearDown() {
  if (is_death_test_execution_) return;
  RemoveSandbox();
}

namespace {

const char kSandboxPrefix[] = "kelvo_ut_sandbox";
const char kLockSuffix[] = ".lock";

void SetupFailed(const char *what, const std::string &path) {
  fprintf(stderr, "Unittest Setup: Failed to %s %s (errno %d)\n", what,
          path.c_str(), errno);
  abort();
}

// An exclusive flock on what open(path, flags) gives: the descriptor, else
// -1 with errno set.
int LockPath(const std::string &path, const int flags, const bool wait) {
  const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int retval;
  do {
    retval = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while ((retval != 0) && (errno == EINTR));
  if (retval == 0) return fd;
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

// A sandbox whose run ended without removing it (killed), taken over by the
// sweep: its lock is held until it is gone.
struct StaleSandbox {
  std::string path;
  std::string lock_path;
  int lock_fd;
};

// Takes over the sandboxes below scratch whose runs ended without removing
// them: no run holds their lock files ("SANDBOX.lock") any more. Runs under
// the scratch directory's lock; the removal comes after it (RemoveStale).
void ClaimStaleSandboxes(const std::string &scratch, const std::string &prefix,
                         std::vector<StaleSandbox> *claimed) {
  std::vector<std::string> names;
  std::vector<mode_t> modes;
  std::vector<std::string> mount_points;
  if (!ListDirectory(scratch, &names, &modes)) return;
  if (!ReadMountPoints(&mount_points)) return;
  for (unsigned i = 0; i < names.size(); ++i) {
    if (!HasPrefix(names[i], prefix, false)) continue;
    const std::string path = scratch + "/" + names[i];
    if (S_ISREG(modes[i]) && HasSuffix(path, kLockSuffix, false)) {
      // Left by a run killed after it removed its sandbox.
      const std::string sandbox =
          path.substr(0, path.length() - strlen(kLockSuffix));
      if (DirectoryExists(sandbox)) continue;
      const int fd = LockPath(path, O_RDWR, false);
      if (fd < 0) continue;
      unlink(path.c_str());
      close(fd);
      continue;
    }
    if (!S_ISDIR(modes[i])) continue;
    const std::string lock_path = path + kLockSuffix;
    const int fd = LockPath(lock_path, O_RDWR | O_CREAT, false);
    if (fd < 0) continue;
    // Never into what a killed run left mounted there.
    bool mounted = false;
    for (unsigned j = 0; j < mount_points.size(); ++j)
      mounted = mounted || HasPrefix(mount_points[j] + "/", path + "/", false);
    if (mounted) {
      fprintf(stderr, "Unittest Setup: %s holds mounts, left in place\n",
              path.c_str());
      close(fd);
      continue;
    }
    const StaleSandbox stale = {path, lock_path, fd};
    claimed->push_back(stale);
  }
}

// Removing a killed run's tree can take minutes on a busy disk: other runs
// make their sandboxes meanwhile, and the held locks keep their sweeps off
// these. The lock file goes last, so that a sweep that takes it anew finds
// nothing left to remove.
void RemoveStale(std::vector<StaleSandbox> *claimed) {
  for (unsigned i = 0; i < claimed->size(); ++i) {
    const StaleSandbox &stale = (*claimed)[i];
    if (RemoveTree(stale.path)) {
      unlink(stale.lock_path.c_str());
    } else {
      fprintf(stderr, "Unittest Setup: cannot remove %s\n",
              stale.path.c_str());
    }
    close(stale.lock_fd);
  }
  claimed->clear();
}

// The harness's own tests hold a run while another run sweeps:
// KELVO_UT_PAUSE_SANDBOX_LOCK="OUT IN" names two inherited descriptors. The
// run pauses with its sandbox made and not yet locked, again with it locked
// and the scratch directory's lock not yet let go, and a third time with
// that lock let go and the stale sandboxes not yet removed. At each pause it
// writes one byte on OUT and goes on once it reads one byte on IN; once IN
// reads empty, it pauses no more. Unset at once: no later run of a test
// inherits it.
class SandboxPause {
 public:
  SandboxPause() : out_(-1), in_(-1) {
    const char *pause = getenv(KelvoEnvironment::kPauseEnvVariable);
    if (pause == NULL) return;
    spec_ = pause;
    unsetenv(KelvoEnvironment::kPauseEnvVariable);
    if (sscanf(spec_.c_str(), "%d %d", &out_, &in_) != 2) out_ = in_ = -1;
  }
  ~SandboxPause() { End(); }

  void Here() {
    if (in_ < 0) return;
    const char c = 'p';
    if (!SafeWrite(out_, &c, 1)) SetupFailed("report the pause on", spec_);
    char buf;
    if (SafeRead(in_, &buf, 1) != 1) End();
  }

 private:
  void End() {
    if (in_ < 0) return;
    close(out_);
    close(in_);
    out_ = in_ = -1;
  }

  std::string spec_;
  int out_;
  int in_;
};

// The default place, unless a test of the harness names another one. Unset
// at once, like the pause.
std::string DefaultPlace() {
  const char *place = getenv(KelvoEnvironment::kPlaceEnvVariable);
  const std::string result =
      (place == NULL) ? KelvoEnvironment::kDefaultScratch : place;
  unsetenv(KelvoEnvironment::kPlaceEnvVariable);
  return result;
}

}  // anonymous namespace

void KelvoEnvironment::CreateSandbox() {
  const char *scratch_env = getenv("KELVO_TEST_SCRATCH");
  std::string scratch;
  int scratch_lock = -1;
  std::vector<StaleSandbox> stale;
  if (scratch_env != NULL) {
    scratch = scratch_env;
  } else {
    // A run killed there leaves its sandbox behind: a later run removes it
    // once its lock is free. Sweeping and creating take turns under the
    // scratch directory's lock, so that no sandbox is seen unlocked.
    // A run that locked the directory as it was removed (by hand, say)
    // holds the lock of a directory that is gone: it makes it anew.
    const std::string place = DefaultPlace();
    struct stat info;
    do {
      if (scratch_lock >= 0) close(scratch_lock);
      if (!MkdirDeep(place, 0755, false)) SetupFailed("create", place);
      scratch = ResolvePath(place);
      scratch_lock = LockPath(scratch, O_RDONLY | O_DIRECTORY, true);
      if ((scratch_lock < 0) || (fstat(scratch_lock, &info) != 0))
        SetupFailed("lock", scratch);
    } while (info.st_nlink == 0);
    ClaimStaleSandboxes(scratch, std::string(kSandboxPrefix) + ".", &stale);
  }
  sandbox_ = CreateTempDir(scratch + "/" + kSandboxPrefix);
  if (sandbox_.empty()) SetupFailed("create sandbox directory in", scratch);
  // Beside the sandbox, not in it: the tests see every descriptor below
  // their working directory.
  if (scratch_lock >= 0) {
    SandboxPause pause;
    pause.Here();
    sandbox_lock_ = LockPath(sandbox_ + kLockSuffix, O_RDWR | O_CREAT, true);
    if (sandbox_lock_ < 0) SetupFailed("lock", sandbox_);
    pause.Here();
    close(scratch_lock);
    pause.Here();
    RemoveStale(&stale);
  }
  unsetenv(kSandboxEnvVariable);
  if (setenv(kSandboxEnvVariable, sandbox_.c_str(), 1) != 0) {
    fprintf(stderr,
            "Unittest Setup: Failed to append sandbox path to environment "
            "'%s' (errno: %d)\n", kSandboxEnvVariable, errno);
    abort();
  }
}

void KelvoEnvironment::AdoptSandboxFromParent() {
  const char *sandbox = getenv(kSandboxEnvVariable);
  if (sandbox == NULL) {
    fprintf(stderr,
            "Unittest Setup: Failed to read sandbox path from environment "
            "'%s' (errno: %d)\n", kSandboxEnvVariable, errno);
    abort();
  }
  if (!DirectoryExists(sandbox)) {
    fprintf(stderr,
            "Unittest Setup: Failed to find sandbox directory '%s' pointed "
            "to by '%s'\n", sandbox, kSandboxEnvVariable);
    abort();
  }
  sandbox_ = sandbox;
}

void KelvoEnvironment::ChangeDirectoryToSandbox() const {
  if (chdir(sandbox_.c_str()) != 0) {
    fprintf(stderr,
            "Unittest Setup: Failed to chdir() into sandbox directory '%s' "
            "(errno: %d)\n", sandbox_.c_str(), errno);
    abort();
  }
}

void KelvoEnvironment::RemoveSandbox() {
  assert(!sandbox_.empty());
  unsetenv(kSandboxEnvVariable);
  const bool removed = RemoveTree(sandbox_);
  if (sandbox_lock_ >= 0) {
    // What could not be removed is left to a later run.
    if (removed) unlink((sandbox_ + kLockSuffix).c_str());
    close(sandbox_lock_);
    sandbox_lock_ = -1;
  }
  sandbox_.clear();
}
