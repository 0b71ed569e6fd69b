#ifndef KELVO_UTIL_POSIX_H_
#define KELVO_UTIL_POSIX_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>

// The text before the last "/" (empty without one); the text after it.
std::string GetParentPath(const std::string &path);
std::string GetFileName(const std::string &path);
// The working directory, empty when it can't be read.
std::string GetCurrentWorkingDirectory();

bool FileExists(const std::string &path);
bool DirectoryExists(const std::string &path);
// Size in bytes, -1 on error.
int64_t GetFileSize(const std::string &path);

// Creates the directory and, with verify_writable, checks that it is ours to
// write. Missing parents are created with the same mode.
bool MkdirDeep(const std::string &path, const mode_t mode,
               bool verify_writable = true);
// Removes a directory tree (or a single file); true when nothing is left.
bool RemoveTree(const std::string &path);

// A new unique directory named path_prefix followed by a random ending;
// the empty string on failure (errno tells why).
std::string CreateTempDir(const std::string &path_prefix);
// A new unique empty file; the empty string on failure.
std::string CreateTempPath(const std::string &path_prefix, const int mode);

void SafeSleepMs(const unsigned ms);

#endif  // KELVO_UTIL_POSIX_H_
