#include "test/unittests/shrinkwrap/testutil_shrinkwrap.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "kelvo/util/posix.h"
#include "kelvo/xattr.h"

void FreeList(char **list, size_t length) {
  for (size_t i = 0; i < length; ++i) free(list[i]);
  free(list);
}

void ExpectListHas(const char *query, char **dir_list, bool has_not) {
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
  const bool supported =
      setxattr(path.c_str(), "user.foo", "bar", 3, 0) == 0;
  unlink(path.c_str());
  return supported;
}
