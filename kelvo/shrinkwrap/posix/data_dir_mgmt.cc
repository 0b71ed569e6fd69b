#include "kelvo/shrinkwrap/posix/data_dir_mgmt.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "kelvo/shrinkwrap/posix/helpers.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace {

void LogDataDirectoryFailure(const std::string &path) {
  LogKelvo(kLogKelvo, kLogStderr,
           "Failed to create data directory '%s' (errno: %d)", path.c_str(),
           errno);
}

// Creates name below the open directory dir_fd; an existing directory is
// accepted. Everything goes relative to dir_fd: a store has 65,536 of them,
// and resolving each full path again would cost most of the set-up time.
bool MakeDataSubdirectory(int dir_fd, const std::string &path,
                          const char *name, mode_t mode) {
  if (mkdirat(dir_fd, name, mode) == 0) return true;
  if (errno == EEXIST) {
    struct stat info;
    if (fstatat(dir_fd, name, &info, 0) != 0) goto failed;
    if (S_ISDIR(info.st_mode)) return true;
    errno = ENOTDIR;
  }
failed:
  LogDataDirectoryFailure(path + "/" + name);
  return false;
}

bool PosixCheckDirStructure(int dir_fd, const std::string &path, mode_t mode,
                            int depth);

// Creates name below dir_fd and examines it at the given depth.
bool DescendDataDirectory(int dir_fd, const std::string &path,
                          const char *name, mode_t mode, int depth) {
  if (!MakeDataSubdirectory(dir_fd, path, name, mode)) return false;
  const std::string sub_path = path + "/" + name;
  if (depth > 2) return true;
  const int sub_fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sub_fd < 0) {
    LogDataDirectoryFailure(sub_path);
    return false;
  }
  const bool result = PosixCheckDirStructure(sub_fd, sub_path, mode, depth);
  close(sub_fd);
  return result;
}

// dir_fd is the open directory path at depth 1 (the store) or 2.
bool PosixCheckDirStructure(int dir_fd, const std::string &path, mode_t mode,
                            int depth) {
  struct stat info;
  if (fstatat(dir_fd, "ff", &info, 0) == 0 && S_ISDIR(info.st_mode)) {
    // The last directory of this level exists: the level is complete.
    return DescendDataDirectory(dir_fd, path, "ff", mode, depth + 1);
  }
  for (unsigned i = 0; i <= 0xff; ++i) {
    char name[3];
    snprintf(name, sizeof(name), "%02x", i);
    if (!DescendDataDirectory(dir_fd, path, name, mode, depth + 1))
      return false;
  }
  return true;
}

// The top-level directories "00" to "fe" of a new store, shared by the
// threads that create them; each takes the next one still to do.
struct TopLevelJobs {
  int store_fd;
  const std::string *path;
  mode_t mode;
  atomic_int32 next;    // the next top-level directory to take
  atomic_int32 failed;  // 1 once any of them could not be created
};

void *CreateTopLevelDirectories(void *data) {
  TopLevelJobs *jobs = static_cast<TopLevelJobs *>(data);
  while (atomic_read32(&jobs->failed) == 0) {
    const int i = atomic_xadd32(&jobs->next, 1);
    if (i >= 0xff) break;
    char name[3];
    snprintf(name, sizeof(name), "%02x", i);
    if (!DescendDataDirectory(jobs->store_fd, *jobs->path, name, jobs->mode,
                              2)) {
      atomic_write32(&jobs->failed, 1);
    }
  }
  return NULL;
}

// A new store: its 65,536 directories cost most of an export's set-up, and
// top-level directories can be made side by side. "ff" of a level is made
// only after all others of that level, so that a store with "ff/ff" is
// complete however the set-up was interrupted.
bool CreateDataDirectories(int store_fd, const std::string &path, mode_t mode,
                           int num_threads) {
  struct stat info;
  if (fstatat(store_fd, "ff", &info, 0) == 0 && S_ISDIR(info.st_mode))
    return PosixCheckDirStructure(store_fd, path, mode, 1);

  TopLevelJobs jobs;
  jobs.store_fd = store_fd;
  jobs.path = &path;
  jobs.mode = mode;
  atomic_init32(&jobs.next);
  atomic_init32(&jobs.failed);
  const int kMaxThreads = 16;
  std::vector<pthread_t> threads;
  for (int i = 1; i < std::min(num_threads, kMaxThreads); ++i) {
    pthread_t thread;
    // Without a thread the others, this one included, do its share.
    if (pthread_create(&thread, NULL, CreateTopLevelDirectories, &jobs) != 0)
      break;
    threads.push_back(thread);
  }
  CreateTopLevelDirectories(&jobs);
  for (unsigned i = 0; i < threads.size(); ++i)
    pthread_join(threads[i], NULL);
  if (atomic_read32(&jobs.failed) != 0) return false;
  return DescendDataDirectory(store_fd, path, "ff", mode, 2);
}

fs_traversal_posix_context *PosixContext(struct fs_traversal_context *ctx) {
  return static_cast<fs_traversal_posix_context *>(ctx->ctx);
}

}  // anonymous namespace

std::string GarbageDirectory(const struct fs_traversal_context *ctx) {
  return std::string(ctx->data) + "/.garbage";
}

std::string FlaggedListPath(const struct fs_traversal_context *ctx) {
  return GarbageDirectory(ctx) + "/flagged";
}

bool InitializeDataDirectory(struct fs_traversal_context *ctx) {
  const std::string path = ctx->data;
  const mode_t mode = 0700;
  if (!MkdirDeep(path, mode, false)) {
    LogDataDirectoryFailure(path);
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    LogDataDirectoryFailure(path);
    return false;
  }
  const bool result =
      CreateDataDirectories(fd, path, mode, PosixContext(ctx)->num_threads);
  close(fd);
  return result;
}

bool InitializeGarbageCollection(struct fs_traversal_context *ctx) {
  const std::string dir = GarbageDirectory(ctx);
  if (mkdir(dir.c_str(), 0700) != 0 &&
      !(errno == EEXIST && DirectoryExists(dir))) {
    LogKelvo(kLogKelvo, kLogStderr,
             "Failed to create garbage directory '%s' (errno: %d)",
             dir.c_str(), errno);
    return false;
  }
  const std::string path = FlaggedListPath(ctx);
  if (!FileExists(path)) return true;
  FILE *f = fopen(path.c_str(), "r");
  if (f == NULL) {
    LogKelvo(kLogKelvo, kLogStderr,
             "Failed to open flagged list '%s' (errno: %d)", path.c_str(),
             errno);
    return false;
  }
  fs_traversal_posix_context *posix_ctx = PosixContext(ctx);
  uint64_t inode;
  size_t nread;
  while ((nread = fread(&inode, 1, sizeof(inode), f)) == sizeof(inode))
    posix_ctx->gc_flagged[inode] = true;
  const bool complete = (nread == 0) && feof(f) && !ferror(f);
  fclose(f);
  if (!complete) {
    LogKelvo(kLogKelvo, kLogStderr,
             "Flagged list '%s' is damaged (not a sequence of 8-byte "
             "records)",
             path.c_str());
    return false;
  }
  return true;
}

bool FinalizeGarbageCollection(struct fs_traversal_context *ctx) {
  const std::string path = FlaggedListPath(ctx);
  std::string tmp_path;
  FILE *f = CreateTempFile(GarbageDirectory(ctx) + "/flagged.tmp", 0600,
                           "w", &tmp_path);
  if (f == NULL) {
    LogKelvo(kLogKelvo, kLogStderr,
             "Failed to save flagged list '%s' (errno: %d)", path.c_str(),
             errno);
    return false;
  }
  fs_traversal_posix_context *posix_ctx = PosixContext(ctx);
  bool ok = true;
  for (std::map<uint64_t, bool>::const_iterator i =
           posix_ctx->gc_flagged.begin();
       i != posix_ctx->gc_flagged.end(); ++i) {
    if (!i->second) continue;
    const uint64_t inode = i->first;
    if (fwrite(&inode, sizeof(inode), 1, f) != 1) {
      ok = false;
      break;
    }
  }
  if (fflush(f) != 0 || fsync(fileno(f)) != 0) ok = false;
  if (fclose(f) != 0) ok = false;
  if (ok && rename(tmp_path.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    LogKelvo(kLogKelvo, kLogStderr,
             "Failed to save flagged list '%s' (errno: %d)", path.c_str(),
             errno);
    unlink(tmp_path.c_str());
  }
  return ok;
}
