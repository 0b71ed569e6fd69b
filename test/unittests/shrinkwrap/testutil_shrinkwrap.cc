/*
 * Supplies helpers for export tests: sample attributes and records, checks on listings, fast
 * removal of large trees and parsing of logged counters. Tree removal makes up most of the code.
 * It lists a directory completely, then deletes the entries relative to the open directory
 * descriptor, descending where a subdirectory is not empty. Large top levels are divided among
 * threads, each of which then recurses on its own. A failure is remembered but does not stop the
 * remaining deletions.
 */
#include "test/unittests/shrinkwrap/testutil_shrinkwrap.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/libkelvo.h"

#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/xattr.h"

void FreeList(char **list, size_t length) {
  for (size_t i = 0; i < length; ++i) free(list[i]);
  free(list);
}

void ExpectListHas(const char *query, char **dir_list, bool has_not) {
  // The loop reads the first entry at once, so dir_list must not be null. A null query matches
  // nothing.
  for (char **entry = dir_list; *entry != NULL; ++entry) {
    if (query != NULL && strcmp(query, *entry) == 0) return;
  }
  EXPECT_TRUE(has_not) << "Could not find element "
                       << (query ? query : "(null)") << " in list";
}

XattrList *CreateSampleXattrlist(std::string var) {
  XattrList *result = new XattrList();
  result->Set("user.foo", var);
  result->Set("user.bar", std::string(255, 'a'));
  return result;
}

bool SupportsXattrs(const std::string &directory) {
  const std::string path = directory + "/testxattr";
  CreateFile(path, 0600, false);
  // Support depends on the file system, so an actual write decides. If the probe file could not be
  // created, this fails too and the answer is false.
  const bool supported =
      setxattr(path.c_str(), "user.foo", "bar", 3, 0) == 0;
  unlink(path.c_str());
  return supported;
}

struct kelvo_attr *CreateSampleStat(const char *name, ino_t st_ino,
                                    mode_t st_mode, off_t st_size,
                                    XattrList *xattrs,
                                    shash::Any *content_hash,
                                    const char *slnk) {
  struct kelvo_attr *result = kelvo_attr_init();
  result->st_ino = st_ino;
  result->st_mode = st_mode;
  result->st_nlink = 1;
  result->st_uid = getuid();
  result->st_gid = getgid();
  result->st_size = st_size;
  result->mtime = time(NULL);
  // With a null argument the optional fields keep what kelvo_attr_init gave them.
  if (content_hash != NULL)
    result->dtro_checksum = strdup(content_hash->ToString().c_str());
  if (slnk != NULL) result->dtro_symlink = strdup(slnk);
  result->dtro_name = strdup(name);
  result->dtro_parent = strdup("/");
  result->dtro_xattrs = xattrs;
  return result;
}

namespace {

bool ListDirectory(int dir_fd, std::vector<std::string> *names,
                   std::vector<bool> *is_dir) {
  // closedir also closes the descriptor it was given, so it gets a duplicate and dir_fd stays
  // usable for the deletions. Both share one read position, hence a descriptor should be listed
  // only once.
  const int list_fd = dup(dir_fd);
  if (list_fd < 0) return false;
  DIR *dir = fdopendir(list_fd);
  if (dir == NULL) {
    close(list_fd);
    return false;
  }
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool dir_entry = (entry->d_type == DT_DIR);
    // Some file systems do not fill in the type. If the lookup fails as well, the entry counts as
    // a non-directory.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info;
      dir_entry = (fstatat(dir_fd, entry->d_name, &info,
                           AT_SYMLINK_NOFOLLOW) == 0) &&
                  S_ISDIR(info.st_mode);
    }
    names->push_back(name);
    is_dir->push_back(dir_entry);
  }
  closedir(dir);
  return true;
}

bool RemoveEntry(int dir_fd, const std::string &name, bool is_dir);

// Collects all names before deleting any, because removing entries while readdir is running can
// affect what it returns. One descriptor stays open per nesting level.
bool RemoveEntriesAt(int dir_fd) {
  std::vector<std::string> names;
  std::vector<bool> is_dir;
  if (!ListDirectory(dir_fd, &names, &is_dir)) return false;
  bool ok = true;
  // RemoveEntry stands before ok in the condition so that it still runs after an earlier failure.
  for (size_t i = 0; i < names.size(); ++i)
    ok = RemoveEntry(dir_fd, names[i], is_dir[i]) && ok;
  return ok;
}

bool RemoveEntry(int dir_fd, const std::string &name, bool is_dir) {
  if (!is_dir) return unlinkat(dir_fd, name.c_str(), 0) == 0;
  // Most directories of a store are empty: removing them outright spares
  // opening and listing them.
  if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0) return true;
  // POSIX allows either code for a directory that is not empty; any other error means that
  // emptying it would not help.
  if (errno != ENOTEMPTY && errno != EEXIST) return false;
  // O_NOFOLLOW makes the open fail on a symbolic link, so the removal cannot leave the tree.
  const int sub_fd = openat(dir_fd, name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub_fd < 0) return false;
  const bool ok = RemoveEntriesAt(sub_fd);
  close(sub_fd);
  return (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0) && ok;
}

}  // anonymous namespace

bool RemoveTreeParallel(const std::string &path) {
  struct stat info;
  // lstat makes a symbolic link given as path count as a non-directory: the link is unlinked and
  // its target stays.
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return unlink(path.c_str()) == 0;
  const int dir_fd =
      open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return false;
  std::vector<std::string> names;
  std::vector<bool> is_dir;
  if (!ListDirectory(dir_fd, &names, &is_dir)) {
    close(dir_fd);
    return false;
  }
  const unsigned kNumThreads = 8;
  // Several workers may clear the flag at once, so it has to be atomic.
  std::atomic<bool> ok(true);
  if (names.size() < kNumThreads) {
    // Too few entries to share out (a sandbox holding a store): the
    // subdirectories share out their own entries.
    close(dir_fd);
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string entry = path + "/" + names[i];
      if (!RemoveTreeParallel(entry)) ok = false;
    }
    return (rmdir(path.c_str()) == 0) && ok;
  }
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < kNumThreads; ++t) {
    // t is captured by value because the loop goes on changing it. With 20 entries and 8 threads,
    // worker 3 takes 3, 11 and 19, and no entry is taken twice.
    workers.push_back(std::thread([&, t]() {
      for (size_t i = t; i < names.size(); i += kNumThreads) {
        if (!RemoveEntry(dir_fd, names[i], is_dir[i])) ok = false;
      }
    }));
  }
  // The workers use dir_fd and the vectors by reference, so all must finish before the descriptor
  // is closed.
  for (unsigned t = 0; t < kNumThreads; ++t) workers[t].join();
  close(dir_fd);
  return (rmdir(path.c_str()) == 0) && ok;
}

std::map<std::string, int64_t> SyncCounters(
    const std::vector<std::string> &log) {
  std::map<std::string, int64_t> result;
  for (unsigned i = 0; i < log.size(); ++i) {
    // Messages without the table header at their start are skipped. If several tables were logged,
    // later values overwrite earlier ones, which leaves the final counters.
    if (!HasPrefix(log[i], "Name|Value|Description\n", false)) continue;
    const std::vector<std::string> lines = SplitString(log[i], '\n');
    for (unsigned j = 1; j < lines.size(); ++j) {
      const std::vector<std::string> fields = SplitString(lines[j], '|');
      // A row such as "x|5|text" sets x to 5; rows with another number of fields, such as an empty
      // last line, are ignored.
      if (fields.size() == 3) result[fields[0]] = String2Int64(fields[1]);
    }
  }
  return result;
}
