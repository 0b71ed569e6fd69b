/*
 * These table-driven tests pin down when receiver::IsSubPath accepts a path as lying at or below a
 * lease. Each test lists rows of lease, path and expected answer and hands them to one shared
 * helper.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/receiver/lease_path_util.h"
#include "kelvo/shortstring.h"

namespace {

struct SubPathCase {
  std::string lease;
  std::string path;
  bool expected;
};

void ExpectSubPaths(const SubPathCase *cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // A mismatch ends the helper at that row, so later rows go unchecked; the message names the
    // failing pair.
    ASSERT_EQ(cases[i].expected,
              receiver::IsSubPath(PathString(cases[i].lease),
                                  PathString(cases[i].path)))
        << "lease '" << cases[i].lease << "', path '" << cases[i].path << "'";
  }
}

}  // anonymous namespace

TEST(T_LeasePathUtil, RootLease) {
  // An empty lease covers the whole tree, but a ".." component is still refused.
  const SubPathCase cases[] = {
      {"", "", true},
      {"", "a", true},
      {"", "b", true},
      {"", "a/b/c", true},
      {"", "..", false},
      {"", "a/../../b", false},
  };
  ExpectSubPaths(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(T_LeasePathUtil, Identical) {
  const SubPathCase cases[] = {
      {"lease-dir", "lease-dir", true},
      {"lease-dir", "lease-dir/", true},
      {"lease-dir/", "lease-dir/", true},
  };
  ExpectSubPaths(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(T_LeasePathUtil, SubPathLease) {
  // A match has to end at a component border: "sub/path_with_same_prefix" starts with the lease's
  // characters but goes on with "_" instead of "/". Names such as "..." and ".hidden" are ordinary
  // components.
  const SubPathCase cases[] = {
      {"sub/path", "sub/path/subdir", true},
      {"sub/path", "sub/path_with_same_prefix", false},
      {"sub/path", "sub_path_with_similar_prefix", false},
      {"sub/path", "", false},
      {"sub/path", "sub", false},
      {"sub/path/", "sub/path/subdir", true},
      {"sub/path", "sub/path/...", true},
      {"sub/path", "sub/path/.hidden", true},
      // no way out of the lease through the path's own components
      {"sub/path", "sub/path/../other", false},
      {"sub/path", "sub/path/..", false},
      {"sub/path", "sub/path/./x", false},
      {"sub/path", "sub/path//x", false},
      {"sub/path", "sub/path/x/../../../etc", false},
      // nor through the lease's
      {"sub/../path", "sub/../path/x", false},
      {"sub//path", "sub//path/x", false},
      {".", "./x", false},
  };
  ExpectSubPaths(cases, sizeof(cases) / sizeof(cases[0]));
}
