/*
 * Checks the helpers the shrinkwrap tests share for building and searching NULL-terminated string
 * lists and for sample extended attributes, and then which binary the client entry points resolve
 * to. The tests keep no common state. Failures that ExpectListHas should report are caught with
 * gtest-spi, so a helper that accepts everything would be noticed.
 */
#include <dlfcn.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/libkelvo.h"
#include "kelvo/libkelvo_list.h"
#include "kelvo/xattr.h"
#include "test/unittests/shrinkwrap/testutil_shrinkwrap.h"

TEST(T_ShrinkwrapUtil, AppendStringToListGrowsAndStaysTerminated) {
  size_t len = 0;
  size_t capacity = 4;
  char **list = static_cast<char **>(malloc(capacity * sizeof(char *)));
  // malloc leaves the slots uninitialised, so reading list[0] below relies on this call writing
  // the terminator.
  AppendStringToList(NULL, &list, &len, &capacity);
  EXPECT_EQ(0U, len);
  EXPECT_EQ(NULL, list[0]);

  // 3 names and the terminator fit into 4 slots; the fourth name grows the
  // list to 2 * 3 + 5 slots.
  const char *names[] = {"a", "bb", "ccc", "dddd", "eeeee"};
  const size_t capacity_after[] = {4, 4, 4, 11, 11};
  for (unsigned i = 0; i < 5; ++i) {
    AppendStringToList(names[i], &list, &len, &capacity);
    EXPECT_EQ(i + 1, len);
    EXPECT_EQ(capacity_after[i], capacity) << names[i];
    EXPECT_EQ(NULL, list[len]);
    EXPECT_NE(names[i], list[i]);  // a copy
  }
  // Compared again after the loop because growing at the fourth name must carry the first three
  // over.
  for (unsigned i = 0; i < 5; ++i) EXPECT_STREQ(names[i], list[i]);
  AppendStringToList(NULL, &list, &len, &capacity);
  EXPECT_EQ(5U, len);
  EXPECT_EQ(NULL, list[5]);
  FreeList(list, len);
}

TEST(T_ShrinkwrapUtil, ExpectListHas) {
  char *empty[] = {NULL};
  EXPECT_NONFATAL_FAILURE(ExpectListHas("a", empty, false),
                          "Could not find element a in list");
  // With true as the last argument the check is inverted: absence passes.
  ExpectListHas("a", empty, true);
  // A NULL name must not match the list's own terminator.
  EXPECT_NONFATAL_FAILURE(ExpectListHas(NULL, empty, false),
                          "Could not find element (null) in list");

  char a[] = "a", b[] = "b";
  char *two[] = {a, b, NULL};
  ExpectListHas("b", two, false);
  // Elements are compared whole, so "ab" matches neither "a" nor "b".
  EXPECT_NONFATAL_FAILURE(ExpectListHas("ab", two, false), "ab");
}

TEST(T_ShrinkwrapUtil, SampleXattrlist) {
  XattrList *xattrs = CreateSampleXattrlist("value");
  EXPECT_EQ(2U, xattrs->ListKeys().size());
  std::string value;
  EXPECT_TRUE(xattrs->Get("user.foo", &value));
  EXPECT_EQ("value", value);
  EXPECT_TRUE(xattrs->Get("user.bar", &value));
  EXPECT_EQ(std::string(255, 'a'), value);
  delete xattrs;
}

// The program links libkelvo_client.so ahead of the archives: the client
// entry points must resolve there, not to copies pulled from kelvo_product.
TEST(T_ShrinkwrapUtil, ClientEntryPointsComeFromTheSharedLibrary) {
  struct {
    const char *name;
    void *address;
  } entry_points[] = {
      {"kelvo_init_v2", reinterpret_cast<void *>(&kelvo_init_v2)},
      {"kelvo_attr_free", reinterpret_cast<void *>(&kelvo_attr_free)},
  };
  for (unsigned i = 0; i < sizeof(entry_points) / sizeof(entry_points[0]);
       ++i) {
    Dl_info info;
    memset(&info, 0, sizeof(info));
    // dladdr returns 0 on failure, unlike most calls.
    ASSERT_NE(0, dladdr(entry_points[i].address, &info))
        << entry_points[i].name;
    ASSERT_TRUE(info.dli_fname != NULL) << entry_points[i].name;
    const std::string object = info.dli_fname;
    const std::string library = "libkelvo_client.so";
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    const std::string base = object.substr(object.rfind('/') + 1);
    // Only the prefix is compared, so a version suffix such as ".so.1" also passes.
    EXPECT_EQ(0U, base.compare(0, library.length(), library))
        << entry_points[i].name << " lies in " << object;
  }
}
