#ifndef TEST_UNITTESTS_SHRINKWRAP_TESTUTIL_SHRINKWRAP_H_
#define TEST_UNITTESTS_SHRINKWRAP_TESTUTIL_SHRINKWRAP_H_

#include <cstddef>
#include <string>

class XattrList;

// Frees the first length names of a listing and the array itself.
void FreeList(char **list, size_t length);

// Records a non-fatal failure unless the null-terminated listing holds
// query; with has_not nothing is ever recorded.
void ExpectListHas(const char *query, char **dir_list, bool has_not = false);

// "user.foo" with the given value and "user.bar" with 255 times 'a'.
XattrList *CreateSampleXattrlist(std::string var);

// Whether user extended attributes can be stored in directory.
bool SupportsXattrs(const std::string &directory);

#endif  // TEST_UNITTESTS_SHRINKWRAP_TESTUTIL_SHRINKWRAP_H_
