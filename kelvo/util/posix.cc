#include "kelvo/util/posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

bool FileExists(const std::string &path) {
  struct stat info;
  return (lstat(path.c_str(), &info) == 0) && S_ISREG(info.st_mode);
}

bool DirectoryExists(const std::string &path) {
  struct stat info;
  return (stat(path.c_str(), &info) == 0) && S_ISDIR(info.st_mode);
}

int64_t GetFileSize(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;
  return info.st_size;
}

bool MkdirDeep(const std::string &path, const mode_t mode,
               bool verify_writable) {
  if (path.empty()) return false;
  if (mkdir(path.c_str(), mode) == 0) return true;
  if (errno == EEXIST) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (verify_writable && access(path.c_str(), W_OK | X_OK) != 0)
      return false;
    return true;
  }
  if (errno != ENOENT) return false;
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return false;
  if (!MkdirDeep(path.substr(0, slash), mode, verify_writable)) return false;
  if (mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST && DirectoryExists(path);
}

static bool RemoveEntries(const std::string &dir) {
  DIR *dirp = opendir(dir.c_str());
  if (dirp == NULL) return false;
  bool ok = true;
  struct dirent *d;
  while ((d = readdir(dirp)) != NULL) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    const std::string entry = dir + "/" + d->d_name;
    struct stat info;
    if (lstat(entry.c_str(), &info) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      ok = RemoveEntries(entry) && ok;
      ok = (rmdir(entry.c_str()) == 0) && ok;
    } else {
      ok = (unlink(entry.c_str()) == 0) && ok;
    }
  }
  closedir(dirp);
  return ok;
}

bool RemoveTree(const std::string &path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return unlink(path.c_str()) == 0;
  RemoveEntries(path);
  return rmdir(path.c_str()) == 0;
}

std::string CreateTempDir(const std::string &path_prefix) {
  std::string templ = path_prefix + ".XXXXXX";
  char *buffer = strdup(templ.c_str());
  std::string result;
  if (mkdtemp(buffer) != NULL) result = buffer;
  const int saved_errno = errno;
  free(buffer);
  errno = saved_errno;
  return result;
}

std::string CreateTempPath(const std::string &path_prefix, const int mode) {
  std::string templ = path_prefix + ".XXXXXX";
  char *buffer = strdup(templ.c_str());
  std::string result;
  int fd = mkstemp(buffer);
  if (fd >= 0) {
    if (fchmod(fd, mode) == 0) {
      result = buffer;
    } else {
      unlink(buffer);
    }
    close(fd);
  }
  free(buffer);
  return result;
}

void SafeSleepMs(const unsigned ms) {
  struct timeval wait_for;
  wait_for.tv_sec = ms / 1000;
  wait_for.tv_usec = (ms % 1000) * 1000;
  select(0, NULL, NULL, NULL, &wait_for);
}

std::string GetParentPath(const std::string &path) {
  const std::string::size_type idx = path.find_last_of('/');
  if (idx == std::string::npos) return "";
  return path.substr(0, idx);
}

std::string GetFileName(const std::string &path) {
  const std::string::size_type idx = path.find_last_of('/');
  if (idx == std::string::npos) return path;
  return path.substr(idx + 1);
}

std::string GetCurrentWorkingDirectory() {
  char *cwd = getcwd(NULL, 0);
  if (cwd == NULL) return "";
  const std::string result(cwd);
  free(cwd);
  return result;
}
