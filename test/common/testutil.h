#ifndef TEST_COMMON_TESTUTIL_H_
#define TEST_COMMON_TESTUTIL_H_

#include <sys/types.h>
#include <time.h>

#include <string>

#include "kelvo/crypto/hash.h"

// Answers from /proc; 0 or "NO VALID PROCESSNAME" when the process is gone.
pid_t GetParentPid(const pid_t pid);
std::string GetProcessname(const pid_t pid);

// One line per open descriptor of this process (the link target), and
// their number; both walk /proc/self/fd.
std::string ShowOpenFiles();
unsigned GetNoUsedFds();

// Absolute path of the first executable of that name on PATH, or empty.
std::string GetExecutablePath(const std::string &exe_name);

// Local time stamp of midnight of the given day (month 1-12).
time_t t(const int day, const int month, const int year);

// A SHA-1 digest from unchecked lower-case hex, with the given suffix.
shash::Any h(const std::string &hash,
             const shash::Suffix suffix = shash::kSuffixNone);

#endif  // TEST_COMMON_TESTUTIL_H_
