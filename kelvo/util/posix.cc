#include "kelvo/util/posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/string.h"

namespace {

// Links followed by ResolvePath before it gives up, as the kernel does.
const unsigned kMaxSymlinkDepth = 40;

// Entry names of a directory, "." and ".." included; false when it can't
// be read.
bool ReadDirectory(const std::string &dir, std::vector<std::string> *names) {
  DIR *dirp = opendir(dir.c_str());
  if (dirp == NULL) return false;
  struct dirent *d;
  while ((d = readdir(dirp)) != NULL) names->push_back(d->d_name);
  closedir(dirp);
  std::sort(names->begin(), names->end());
  return true;
}

bool IsDotEntry(const std::string &name) {
  return name == "." || name == "..";
}

std::string JoinPath(const std::string &dir, const std::string &name) {
  if (!dir.empty() && dir[dir.size() - 1] == '/') return dir + name;
  return dir + "/" + name;
}

std::string ResolvePathDepth(const std::string &path, unsigned depth) {
  if (path.empty() || path == "/") return "/";
  const std::string absolute = GetAbsolutePath(path);
  char resolved[PATH_MAX];
  if (realpath(absolute.c_str(), resolved) != NULL) return resolved;

  struct stat info;
  if (depth < kMaxSymlinkDepth && lstat(absolute.c_str(), &info) == 0 &&
      S_ISLNK(info.st_mode)) {
    std::string target = ReadSymlink(absolute);
    if (!target.empty()) {
      if (!IsAbsolutePath(target))
        target = JoinPath(GetParentPath(absolute), target);
      return ResolvePathDepth(target, depth + 1);
    }
  }

  // Does not exist (or is unreadable): resolve the parent, keep the rest.
  std::string parent = GetParentPath(absolute);
  const std::string name = GetFileName(absolute);
  parent = ResolvePathDepth(parent, depth);
  if (name.empty() || name == ".") return parent;
  if (name == "..") {
    const std::string grand_parent = GetParentPath(parent);
    return grand_parent.empty() ? "/" : grand_parent;
  }
  return JoinPath(parent, name);
}

bool RemoveEntries(const std::string &dir) {
  std::vector<std::string> names;
  if (!ReadDirectory(dir, &names)) return false;
  bool ok = true;
  for (unsigned i = 0; i < names.size(); ++i) {
    if (IsDotEntry(names[i])) continue;
    const std::string entry = dir + "/" + names[i];
    struct stat info;
    if (lstat(entry.c_str(), &info) != 0) {
      ok = (errno == ENOENT) && ok;
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      ok = RemoveEntries(entry) && ok;
      ok = (rmdir(entry.c_str()) == 0) && ok;
    } else {
      ok = (unlink(entry.c_str()) == 0) && ok;
    }
  }
  return ok;
}

bool WriteAll(int fd, const char *buf, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, buf, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += n;
    size -= n;
  }
  return true;
}

}  // anonymous namespace

// The kernel's table escapes blanks and backslashes as octal.
bool ReadMountPoints(std::vector<std::string> *mount_points) {
  FILE *f = fopen("/proc/self/mountinfo", "r");
  if (f == NULL) return false;
  std::string line;
  while (GetLineFile(f, &line)) {
    const std::vector<std::string> fields = SplitString(line, ' ');
    if (fields.size() < 5) continue;
    const std::string &escaped = fields[4];
    std::string mount_point;
    for (unsigned i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\' && i + 3 < escaped.size()) {
        mount_point.push_back(static_cast<char>(
            strtol(escaped.substr(i + 1, 3).c_str(), NULL, 8)));
        i += 3;
      } else {
        mount_point.push_back(escaped[i]);
      }
    }
    mount_points->push_back(mount_point);
  }
  fclose(f);
  return true;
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

void SplitPath(const std::string &path, std::string *dirname,
               std::string *filename) {
  const std::string::size_type idx = path.find_last_of('/');
  if (idx == std::string::npos) {
    *dirname = ".";
    *filename = path;
    return;
  }
  *dirname = path.substr(0, idx);
  *filename = path.substr(idx + 1);
}

bool IsAbsolutePath(const std::string &path) {
  return !path.empty() && path[0] == '/';
}

std::string MakeCanonicalPath(const std::string &path) {
  if (path.empty()) return path;
  if (path[path.size() - 1] == '/') return path.substr(0, path.size() - 1);
  return path;
}

std::string GetAbsolutePath(const std::string &path) {
  if (IsAbsolutePath(path)) return path;
  return GetCurrentWorkingDirectory() + "/" + path;
}

std::string GetCurrentWorkingDirectory() {
  char *cwd = getcwd(NULL, 0);
  if (cwd == NULL) return "";
  const std::string result(cwd);
  free(cwd);
  return result;
}

std::string ResolvePath(const std::string &path) {
  return ResolvePathDepth(path, 0);
}

std::string ReadSymlink(const std::string &path) {
  char buf[PATH_MAX + 1];
  const ssize_t n = readlink(path.c_str(), buf, PATH_MAX);
  if (n < 0) return "";
  return std::string(buf, n);
}

bool FileExists(const std::string &path) {
  struct stat info;
  return (lstat(path.c_str(), &info) == 0) && S_ISREG(info.st_mode);
}

bool DirectoryExists(const std::string &path) {
  struct stat info;
  return (stat(path.c_str(), &info) == 0) && S_ISDIR(info.st_mode);
}

bool SymlinkExists(const std::string &path) {
  struct stat info;
  return (lstat(path.c_str(), &info) == 0) && S_ISLNK(info.st_mode);
}

bool IsMountPoint(const std::string &path) {
  const std::string resolved = ResolvePath(path);
  if (resolved == "/") return true;
  struct stat info;
  if (stat(resolved.c_str(), &info) != 0) return false;

  std::vector<std::string> mount_points;
  if (ReadMountPoints(&mount_points)) {
    return std::find(mount_points.begin(), mount_points.end(), resolved) !=
           mount_points.end();
  }
  // Without /proc: a device change towards the parent marks a mount.
  struct stat parent_info;
  const std::string parent = GetParentPath(resolved);
  if (stat(parent.empty() ? "/" : parent.c_str(), &parent_info) != 0)
    return false;
  return info.st_dev != parent_info.st_dev;
}

int64_t GetFileSize(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;
  return info.st_size;
}

FileSystemInfo GetFileSystemInfo(const std::string &path) {
  FileSystemInfo result;
  struct statfs info;
  if (statfs(path.c_str(), &info) != 0) return result;
  switch (static_cast<uint32_t>(info.f_type)) {
    case kFsTypeNFS:
    case kFsTypeProc:
    case kFsTypeTmpfs:
    case kFsTypeBeeGFS:
      result.type = static_cast<EFileSystemTypes>(info.f_type);
      break;
    default:
      result.type = kFsTypeUnknown;
  }
  struct statvfs vfs_info;
  if (statvfs(path.c_str(), &vfs_info) == 0)
    result.is_rdonly = (vfs_info.f_flag & ST_RDONLY) != 0;
  return result;
}

std::vector<std::string> FindFilesBySuffix(const std::string &dir,
                                           const std::string &suffix) {
  std::vector<std::string> result;
  std::vector<std::string> names;
  if (!ReadDirectory(dir, &names)) return result;
  for (unsigned i = 0; i < names.size(); ++i) {
    if (HasSuffix(names[i], suffix, false)) result.push_back(dir + "/" + names[i]);
  }
  return result;
}

std::vector<std::string> FindFilesByPrefix(const std::string &dir,
                                           const std::string &prefix) {
  std::vector<std::string> result;
  std::vector<std::string> names;
  if (!ReadDirectory(dir, &names)) return result;
  for (unsigned i = 0; i < names.size(); ++i) {
    if (HasPrefix(names[i], prefix, false)) result.push_back(dir + "/" + names[i]);
  }
  return result;
}

std::vector<std::string> FindDirectories(const std::string &parent_dir) {
  std::vector<std::string> result;
  std::vector<std::string> names;
  if (!ReadDirectory(parent_dir, &names)) return result;
  for (unsigned i = 0; i < names.size(); ++i) {
    if (IsDotEntry(names[i])) continue;
    const std::string path = parent_dir + "/" + names[i];
    // stat follows links, so a link to a directory counts as one
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      result.push_back(path);
  }
  return result;
}

bool ListDirectory(const std::string &directory,
                   std::vector<std::string> *names,
                   std::vector<mode_t> *modes) {
  std::vector<std::string> entries;
  if (!ReadDirectory(directory, &entries)) return false;
  names->clear();
  modes->clear();
  for (unsigned i = 0; i < entries.size(); ++i) {
    if (IsDotEntry(entries[i])) continue;
    struct stat info;
    if (lstat((directory + "/" + entries[i]).c_str(), &info) != 0) {
      // gone since the directory was read
      continue;
    }
    names->push_back(entries[i]);
    modes->push_back(info.st_mode);
  }
  return true;
}

std::string FindExecutable(const std::string &exe) {
  if (exe.empty()) return "";
  std::vector<std::string> candidates;
  if (exe.find('/') != std::string::npos) {
    candidates.push_back(GetAbsolutePath(exe));
  } else {
    const char *path_env = getenv("PATH");
    const std::vector<std::string> dirs =
        SplitString(path_env ? path_env : "/bin:/usr/bin", ':');
    for (unsigned i = 0; i < dirs.size(); ++i) {
      // an empty PATH entry means the working directory
      const std::string dir = dirs[i].empty() ? "." : dirs[i];
      candidates.push_back(GetAbsolutePath(JoinPath(dir, exe)));
    }
  }
  for (unsigned i = 0; i < candidates.size(); ++i) {
    struct stat info;
    if (stat(candidates[i].c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidates[i].c_str(), X_OK) == 0) {
      return candidates[i];
    }
  }
  return "";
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
  const std::string parent = GetParentPath(MakeCanonicalPath(path));
  if (parent.empty()) return false;
  if (!MkdirDeep(parent, mode, verify_writable)) return false;
  if (mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST && DirectoryExists(path);
}

bool MakeCacheDirectories(const std::string &path, const mode_t mode) {
  const std::string canonical = MakeCanonicalPath(path);
  if (!MkdirDeep(canonical, mode, false)) return false;
  if (!MkdirDeep(canonical + "/txn", mode, false)) return false;
  if (!MkdirDeep(canonical + "/quarantaine", mode, false)) return false;
  for (unsigned i = 0; i <= 0xff; ++i) {
    char hex[4];
    snprintf(hex, sizeof(hex), "%02x", i);
    if (!MkdirDeep(canonical + "/" + hex, mode, false)) return false;
  }
  return true;
}

bool RemoveTree(const std::string &path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return unlink(path.c_str()) == 0;
  RemoveEntries(path);
  return rmdir(path.c_str()) == 0;
}

bool SymlinkForced(const std::string &src, const std::string &dest) {
  if (symlink(src.c_str(), dest.c_str()) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat info;
  if (lstat(dest.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
  if (unlink(dest.c_str()) != 0) return false;
  return symlink(src.c_str(), dest.c_str()) == 0;
}

bool DiffTree(const std::string &path_a, const std::string &path_b) {
  std::vector<std::string> names_a;
  std::vector<std::string> names_b;
  if (!ReadDirectory(path_a, &names_a) || !ReadDirectory(path_b, &names_b))
    return false;
  if (names_a != names_b) return false;
  for (unsigned i = 0; i < names_a.size(); ++i) {
    if (IsDotEntry(names_a[i])) continue;
    const std::string entry_a = path_a + "/" + names_a[i];
    const std::string entry_b = path_b + "/" + names_b[i];
    struct stat info_a;
    struct stat info_b;
    if (lstat(entry_a.c_str(), &info_a) != 0 ||
        lstat(entry_b.c_str(), &info_b) != 0) {
      return false;
    }
    if ((info_a.st_mode & S_IFMT) != (info_b.st_mode & S_IFMT)) return false;
    if (S_ISDIR(info_a.st_mode)) {
      // the same directory reached twice needs no second walk
      if (info_a.st_dev == info_b.st_dev && info_a.st_ino == info_b.st_ino)
        continue;
      if (!DiffTree(entry_a, entry_b)) return false;
    } else if (S_ISLNK(info_a.st_mode)) {
      if (ReadSymlink(entry_a) != ReadSymlink(entry_b)) return false;
    } else if (S_ISREG(info_a.st_mode)) {
      if (info_a.st_size != info_b.st_size) return false;
    }
  }
  return true;
}

void CreateFile(const std::string &path, const int mode,
                const bool ignore_failure) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, mode);
  if (fd >= 0) {
    close(fd);
    return;
  }
  if (ignore_failure) return;
  PANIC(kLogKelvo, kLogStderr, "Failed to create file '%s' (errno: %d)",
        path.c_str(), errno);
}

FILE *CreateTempFile(const std::string &path_prefix, const int mode,
                     const char *open_flags, std::string *final_path) {
  std::string templ = path_prefix + ".XXXXXX";
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  const int fd = mkstemp(&buffer[0]);
  if (fd < 0) {
    final_path->clear();
    return NULL;
  }
  FILE *f = NULL;
  if (fchmod(fd, mode) == 0) f = fdopen(fd, open_flags);
  if (f == NULL) {
    const int saved_errno = errno;
    close(fd);
    unlink(&buffer[0]);
    final_path->clear();
    errno = saved_errno;
    return NULL;
  }
  *final_path = &buffer[0];
  return f;
}

std::string CreateTempPath(const std::string &path_prefix, const int mode) {
  std::string final_path;
  FILE *f = CreateTempFile(path_prefix, mode, "w", &final_path);
  if (f == NULL) return "";
  fclose(f);
  return final_path;
}

std::string CreateTempDir(const std::string &path_prefix) {
  std::string templ = path_prefix + ".XXXXXX";
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (mkdtemp(&buffer[0]) == NULL) return "";
  return &buffer[0];
}

bool SafeWriteToFile(const std::string &content, const std::string &path,
                     int mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return false;
  // The requested mode also holds for a file that existed before; a file
  // of another owner keeps the mode its owner gave it.
  bool ok = (fchmod(fd, mode) == 0) || (errno == EPERM);
  ok = ok && WriteAll(fd, content.data(), content.size());
  const int saved_errno = errno;
  ok = (close(fd) == 0) && ok;
  if (!ok) errno = saved_errno;
  return ok;
}

void SafeSleepMs(const unsigned ms) {
  struct timespec wait_for;
  wait_for.tv_sec = ms / 1000;
  wait_for.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  // a signal must not cut the sleep short
  while (nanosleep(&wait_for, &wait_for) != 0 && errno == EINTR) {
  }
}
