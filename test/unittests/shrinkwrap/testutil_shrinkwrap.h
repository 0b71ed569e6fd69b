#ifndef TEST_UNITTESTS_SHRINKWRAP_TESTUTIL_SHRINKWRAP_H_
#define TEST_UNITTESTS_SHRINKWRAP_TESTUTIL_SHRINKWRAP_H_

#include <sys/types.h>

#include <stdint.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"

class XattrList;
struct kelvo_attr;

// Frees the first length names of a listing and the array itself.
void FreeList(char **list, size_t length);

// Records a non-fatal failure unless the null-terminated listing holds
// query; with has_not nothing is ever recorded.
void ExpectListHas(const char *query, char **dir_list, bool has_not = false);

// "user.foo" with the given value and "user.bar" with 255 times 'a'.
XattrList *CreateSampleXattrlist(std::string var);

// Whether user extended attributes can be stored in directory.
bool SupportsXattrs(const std::string &directory);

// A new record (freed with kelvo_attr_free) owned by the process's user and
// group, modified now, with copies of the given strings; it takes xattrs.
struct kelvo_attr *CreateSampleStat(const char *name, ino_t st_ino,
                                    mode_t st_mode, off_t st_size,
                                    XattrList *xattrs,
                                    shash::Any *content_hash = NULL,
                                    const char *slnk = NULL);

// Removes a directory tree such as a data store with its 65,536
// directories. The top-level entries are shared out to a few threads:
// removal on the sandbox file system is mostly waiting, so it parallelises
// well. Returns whether everything was removed (a missing path counts).
bool RemoveTreeParallel(const std::string &path);

// The final counters of an export, read from its log messages: the
// statistics table that follows the "Name|Value|Description" header.
std::map<std::string, int64_t> SyncCounters(
    const std::vector<std::string> &log);

#endif  // TEST_UNITTESTS_SHRINKWRAP_TESTUTIL_SHRINKWRAP_H_
