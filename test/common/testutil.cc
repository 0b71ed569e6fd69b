/*
 * Collects helpers that are largely independent of each other. One overwrites a page of an SQLite
 * table, several inspect processes and open descriptors through /proc, and others build dates,
 * hashes and a spooler definition. The process lookups share one parser for the status file, and
 * the mock uploader's paths all derive from a sandbox path that is fixed on first use.
 */
#include "test/common/testutil.h"

#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kelvo/fs_traversal.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace {

// The rest of the first line of /proc/<pid>/status that starts with label.
bool ReadStatusField(const pid_t pid, const char *label, std::string *value) {
  const std::string path = "/proc/" + StringifyInt(pid) + "/status";
  FILE *file = fopen(path.c_str(), "r");
  if (file == NULL) return false;
  char *line = NULL;
  size_t capacity = 0;
  bool found = false;
  const size_t label_len = strlen(label);
  // getline allocates and enlarges the buffer as needed, so a single free after the loop is
  // enough, also when no line matched. The value keeps the blanks and the line end: "PPid:\t42\n"
  // yields "\t42\n".
  while (getline(&line, &capacity, file) != -1) {
    if (strncmp(line, label, label_len) == 0) {
      *value = line + label_len;
      found = true;
      break;
    }
  }
  free(line);
  fclose(file);
  return found;
}

}  // anonymous namespace

// SQLite is used only to find the page size and the root page of the table. The handle is closed
// before the file is changed directly, and the page at the right-hand end of the table's tree is
// filled with 0xff.
bool DamageLastTablePage(const std::string &path, const std::string &table) {
  sqlite3 *db = NULL;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, NULL) !=
      SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails, and it must be closed as well.
    sqlite3_close(db);
    return false;
  }
  sqlite3_int64 page_size = 0;
  sqlite3_int64 page = 0;
  sqlite3_stmt *stmt = NULL;
  if (sqlite3_prepare_v2(db, "PRAGMA page_size;", -1, &stmt, NULL) ==
          SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    page_size = sqlite3_column_int64(stmt, 0);
  }
  // Finalizing a NULL statement does nothing, so this also covers a failed prepare.
  sqlite3_finalize(stmt);
  stmt = NULL;
  if (sqlite3_prepare_v2(db,
                         "SELECT rootpage FROM sqlite_master "
                         "WHERE type = 'table' AND name = ?;",
                         -1, &stmt, NULL) == SQLITE_OK &&
      sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT) ==
          SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    page = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // Page 1 belongs to the schema table, so an ordinary table has its root further on; 0 means that
  // no root page was found.
  if (page_size <= 0 || page <= 1) return false;

  const int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  // Down the right-most pointers of the interior pages (type 5) to the last
  // leaf; a root that is a leaf already means a single page.
  std::vector<unsigned char> buffer(page_size);
  unsigned depth = 0;
  while (true) {
    // Pages are numbered from 1: with 4096 bytes per page, page 3 starts at offset 8192. A short
    // read counts as failure.
    if (pread(fd, &buffer[0], page_size, (page - 1) * page_size) !=
        page_size) {
      close(fd);
      return false;
    }
    // The depth bound ends the walk if the page pointers form a cycle.
    if (buffer[0] != 5 || depth > 32) break;
    // The pointer is stored with the highest byte first, so the bytes 0, 0, 1, 2 lead to page 258.
    page = (static_cast<sqlite3_int64>(buffer[8]) << 24) |
           (static_cast<sqlite3_int64>(buffer[9]) << 16) |
           (static_cast<sqlite3_int64>(buffer[10]) << 8) |
           static_cast<sqlite3_int64>(buffer[11]);
    ++depth;
  }
  const std::vector<unsigned char> garbage(page_size, 0xff);
  // At depth 0 the root is the only page, and the table is left untouched with false as the
  // result.
  const bool damaged =
      (depth > 0) &&
      (pwrite(fd, &garbage[0], page_size, (page - 1) * page_size) == page_size);
  close(fd);
  return damaged;
}

class ShowOpenFilesHelper {
 public:
  void ShowSymlink(const std::string &path, const std::string &name) {
    const std::string link = path + "/" + name;
    char buffer[1024];
    // readlink adds no terminating zero, so the string is built from the returned length. Targets
    // longer than 1023 bytes are cut.
    const ssize_t len = readlink(link.c_str(), buffer, sizeof(buffer) - 1);
    if (len >= 0) {
      file_list += std::string(buffer, len) + "\n";
    } else {
      file_list += "failed to read fd " + name + "\n";
    }
  }
  std::string file_list;
};

class CountOpenFilesHelper {
 public:
  CountOpenFilesHelper() : count(0) {}
  void CountSymlink(const std::string & /* path */,
                    const std::string & /* name */) {
    ++count;
  }
  unsigned count;
};

std::string ShowOpenFiles() {
  ShowOpenFilesHelper helper;
  // Relative to the empty directory, so the callbacks get absolute paths.
  FileSystemTraversal<ShowOpenFilesHelper> traversal(&helper, "", false);
  // The entries of this directory are symbolic links, so this is the one callback needed.
  traversal.fn_new_symlink = &ShowOpenFilesHelper::ShowSymlink;
  traversal.Recurse("/proc/self/fd");
  return helper.file_list;
}

// Reading the directory takes a descriptor itself, which can be part of the count. Compare the
// numbers of two calls instead of relying on a single one.
unsigned GetNoUsedFds() {
  // The syslog connection would otherwise count as ours.
  closelog();
  CountOpenFilesHelper helper;
  FileSystemTraversal<CountOpenFilesHelper> traversal(&helper, "", false);
  traversal.fn_new_symlink = &CountOpenFilesHelper::CountSymlink;
  traversal.Recurse("/proc/self/fd");
  return helper.count;
}

// Returns 0 if the process does not exist or its status cannot be parsed. Process 1 also reports 0
// as its parent.
pid_t GetParentPid(const pid_t pid) {
  std::string value;
  if (!ReadStatusField(pid, "PPid:", &value)) return 0;
  std::string::size_type pos = 0;
  while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t'))
    ++pos;
  int parent = 0;
  if (sscanf(value.c_str() + pos, "%d", &parent) != 1) return 0;
  return (parent < 0) ? 0 : parent;
}

// The kernel keeps at most 15 characters of the name in this field, so longer program names come
// back shortened.
std::string GetProcessname(const pid_t pid) {
  std::string value;
  if (!ReadStatusField(pid, "Name:", &value)) return "NO VALID PROCESSNAME";
  // Drop the line end before trimming the blanks around the name.
  if (!value.empty() && value[value.size() - 1] == '\n')
    value.erase(value.size() - 1);
  return Trim(value);
}

std::string GetExecutablePath(const std::string &exe_name) {
  // A name with a slash would be a path of its own and not a subject for the PATH search.
  if (exe_name.empty() || exe_name.find('/') != std::string::npos) return "";
  const char *path_env = getenv("PATH");
  if (path_env == NULL) return "";
  const std::vector<std::string> dirs = SplitString(path_env, ':');
  for (unsigned i = 0; i < dirs.size(); ++i) {
    const std::string candidate = dirs[i] + "/" + exe_name;
    char resolved[PATH_MAX];
    // Follows symbolic links, so the result can end in another name than exe_name. A missing
    // candidate moves the search to the next directory.
    if (realpath(candidate.c_str(), resolved) == NULL) continue;
    struct stat info;
    if (stat(resolved, &info) != 0) continue;
    // Something other than a regular file, such as a directory, ends the whole search, whereas a
    // file without execute permission is only passed over.
    if (!S_ISREG(info.st_mode)) return "";
    // Any one of the three bits is enough; whether the current user may run the file is not
    // tested.
    if (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return resolved;
  }
  return "";
}

// Takes day and month counted from 1 and the full year: t(3, 2, 2015) sets tm_mon to 1 and tm_year
// to 115. mktime reads the fields as local midnight, so the result depends on the time zone.
time_t t(const int day, const int month, const int year) {
  struct tm time_descriptor;
  memset(&time_descriptor, 0, sizeof(time_descriptor));
  time_descriptor.tm_mday = day;
  time_descriptor.tm_mon = month - 1;
  time_descriptor.tm_year = year - 1900;
  // Declares the time as standard time, so for a date within daylight saving the result is one
  // hour later than local midnight.
  time_descriptor.tm_isdst = 0;
  const time_t result = mktime(&time_descriptor);
  // mktime reports failure as -1, so dates before 1970 are refused along with errors.
  assert(result >= 0);
  return result;
}

shash::Any h(const std::string &hash, const shash::Suffix suffix) {
  return shash::Any(shash::kSha1, shash::HexPtr(hash), suffix);
}


// Evaluated at the first call and constant afterwards. If the variable is unset, the working
// directory at that moment decides.
const std::string &MockUploaderSandboxPath() {
  // The environment exports the sandbox and changes into it before the
  // first test; a test that changed directory does not move the mock.
  static const std::string path =
      ((getenv("KELVO_UT_SANDBOX") != NULL) ? std::string(getenv(
                                                  "KELVO_UT_SANDBOX"))
                                            : GetCurrentWorkingDirectory()) +
      "/kelvo_mockuploader";
  return path;
}

const std::string &MockUploaderSandboxTmpDir() {
  static const std::string path = MockUploaderSandboxPath() + "/tmp";
  return path;
}

upload::SpoolerDefinition MockSpoolerDefinition(
    bool generate_legacy_bulk_chunks) {
  const size_t min_chunk_size = 512000;
  // The sizes scale with the minimum: 512000, 1024000 and 2048000 bytes.
  const size_t avg_chunk_size = 2 * min_chunk_size;
  const size_t max_chunk_size = 4 * min_chunk_size;
  return upload::SpoolerDefinition(
      "mock," + MockUploaderSandboxPath() + "," + MockUploaderSandboxTmpDir(),
      shash::kSha1, zlib::kZlibDefault, generate_legacy_bulk_chunks, true,
      min_chunk_size, avg_chunk_size, max_chunk_size, "", "");
}

// Delivers at most max_read_ bytes per call, so a reader has to cope with short reads. Ten bytes
// with max_read_ 4 and requests of 8 arrive as 4, 4 and 2, then 0 marks the end. Because n is
// bounded by what remains, pos_ does not move past the data.
ssize_t ShortReadIngestionSource::Read(void *buffer, size_t nbyte) {
  size_t n = data_.size() - pos_;
  if (n > nbyte) n = nbyte;
  if (n > max_read_) n = max_read_;
  memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}
