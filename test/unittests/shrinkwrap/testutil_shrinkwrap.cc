#include "test/unittests/shrinkwrap/testutil_shrinkwrap.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kelvo/crypto/hash.h"
#include "kelvo/libkelvo.h"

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
  if (content_hash != NULL)
    result->dtro_checksum = strdup(content_hash->ToString().c_str());
  if (slnk != NULL) result->dtro_symlink = strdup(slnk);
  result->dtro_name = strdup(name);
  result->dtro_parent = strdup("/");
  result->dtro_xattrs = xattrs;
  return result;
}
