#ifndef TEST_COMMON_TAR_UTIL_H_
#define TEST_COMMON_TAR_UTIL_H_

#include <string>
#include <vector>

// Runs a program found on PATH with the arguments that follow it and waits
// for it; true when it exits with 0. Its output goes to the test's output.
bool RunProgram(const std::vector<std::string> &argv);

// Archives the names (relative to dir, in this order, nothing recursed)
// with GNU tar into tarball: ustar format, owner and group 1000. The extra
// options come after these, so that they can override the format.
bool MakeTarball(const std::string &dir, const std::vector<std::string> &names,
                 const std::string &tarball,
                 const std::vector<std::string> &extra_options =
                     std::vector<std::string>());

// Creates a regular file with the given content, its parents included.
bool WriteTestFile(const std::string &path, const std::string &content);

#endif  // TEST_COMMON_TAR_UTIL_H_
