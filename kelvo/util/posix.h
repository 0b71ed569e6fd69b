#ifndef KELVO_UTIL_POSIX_H_
#define KELVO_UTIL_POSIX_H_

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Path strings; none of these touches the file system but the ones that
// say so.
// The text before the last "/" (empty without one); the text after it.
std::string GetParentPath(const std::string &path);
std::string GetFileName(const std::string &path);
// Splits at the last "/": "b" gives "." and "b", "/a" gives "" and "a".
void SplitPath(const std::string &path, std::string *dirname,
               std::string *filename);
bool IsAbsolutePath(const std::string &path);
// Removes one trailing "/".
std::string MakeCanonicalPath(const std::string &path);
// Anchors a relative path at the working directory.
std::string GetAbsolutePath(const std::string &path);
// The working directory, empty when it can't be read.
std::string GetCurrentWorkingDirectory();
// An absolute path without ".", ".." or symbolic links. Missing parts are
// kept as written and a dangling link resolves to its target; "" is "/".
std::string ResolvePath(const std::string &path);
// The stored target of a symbolic link; empty when path is no link.
std::string ReadSymlink(const std::string &path);

// Queries; a missing path is simply false.
bool FileExists(const std::string &path);
bool DirectoryExists(const std::string &path);
bool SymlinkExists(const std::string &path);
// "" and "/" count as mount points.
bool IsMountPoint(const std::string &path);
// The mount points this process sees, from /proc/self/mountinfo; false when
// that cannot be read.
bool ReadMountPoints(std::vector<std::string> *mount_points);
// Size in bytes, -1 on error.
int64_t GetFileSize(const std::string &path);

// The statfs magic numbers of the file systems we treat specially.
enum EFileSystemTypes {
  kFsTypeUnknown = 0,
  kFsTypeNFS = 0x6969,
  kFsTypeProc = 0x9fa0,
  kFsTypeTmpfs = 0x01021994,
  kFsTypeBeeGFS = 0x19830326,
};

struct FileSystemInfo {
  FileSystemInfo() : type(kFsTypeUnknown), is_rdonly(false) {}
  EFileSystemTypes type;
  bool is_rdonly;
};
FileSystemInfo GetFileSystemInfo(const std::string &path);

// Listings, sorted by name in byte order. The Find functions return full
// paths (dir + "/" + name) and an empty vector for a missing directory.
// By suffix and prefix every entry counts, "." and ".." included.
std::vector<std::string> FindFilesBySuffix(const std::string &dir,
                                           const std::string &suffix);
std::vector<std::string> FindFilesByPrefix(const std::string &dir,
                                           const std::string &prefix);
// Subdirectories and symbolic links to directories.
std::vector<std::string> FindDirectories(const std::string &parent_dir);
// Bare names without "." and "..", with each entry's own mode (links are
// not followed); false when the directory can't be read.
bool ListDirectory(const std::string &directory,
                   std::vector<std::string> *names,
                   std::vector<mode_t> *modes);
// A bare name is looked up on PATH; a path is checked as it is. Empty when
// nothing executable is found.
std::string FindExecutable(const std::string &exe);

// Tree edits
// Creates the directory and its missing parents with the mode. An existing
// directory is fine; with verify_writable it must also be writable to us.
bool MkdirDeep(const std::string &path, const mode_t mode,
               bool verify_writable = true);
// The 256 object directories "00" to "ff", "txn" and "quarantaine".
bool MakeCacheDirectories(const std::string &path, const mode_t mode);
// Removes a directory tree (or a single entry); true when nothing is left,
// also when nothing was there.
bool RemoveTree(const std::string &path);
// Creates the link, replacing an entry that is already there (not a
// directory).
bool SymlinkForced(const std::string &src, const std::string &dest);
// Same names, types, sizes and link targets at every level. Symbolic links
// are compared, never followed.
bool DiffTree(const std::string &path_a, const std::string &path_b);

// File creation
// Creates (or truncates) the file. A failure panics unless ignore_failure.
void CreateFile(const std::string &path, const int mode,
                const bool ignore_failure = false);
// The new file path_prefix + a unique ending, opened with open_flags (as
// for fopen); null on failure, and nothing is left behind.
FILE *CreateTempFile(const std::string &path_prefix, const int mode,
                     const char *open_flags, std::string *final_path);
// A new unique empty file; the empty string on failure.
std::string CreateTempPath(const std::string &path_prefix, const int mode);
// A new unique directory named path_prefix followed by a random ending;
// the empty string on failure (errno tells why).
std::string CreateTempDir(const std::string &path_prefix);
// Truncates and rewrites the file in place (watchers see a modification of
// the same file). Callers that need an atomic replacement write a temporary
// file and rename it.
bool SafeWriteToFile(const std::string &content, const std::string &path,
                     int mode);

void SafeSleepMs(const unsigned ms);

#endif  // KELVO_UTIL_POSIX_H_
