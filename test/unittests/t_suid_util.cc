/*
 * Checks how a mount path becomes a systemd unit name, and how the existence test and path
 * resolution treat missing or untidy paths.
 */
#include <gtest/gtest.h>

#include "kelvo/kelvo_suid_util.h"

namespace kelvo_suid {

TEST(T_SuidUtil, EscapeSystemdUnit) {
  EXPECT_DEATH(EscapeSystemdUnit(""), ".*");
  // Slashes become '-', so a real '-' must be escaped: '/a-b' gives 'a\x2db', distinct from
  // '/a/b'. Only the leading dot is escaped, not the one before 'b'.
  const char *cases[][2] = {
    {"/", "-.mount"},
    {"//", "-.mount"},
    {"///", "-.mount"},
    {"////", "-.mount"},
    {"/a/b/c", "a-b-c.mount"},
    {"/a/b//c", "a-b-c.mount"},
    {"/a/b/c/", "a-b-c.mount"},
    {".a_/.b/c@", "\\x2ea_-.b-c\\x40.mount"},
    {"/a-b", "a\\x2db.mount"},
    {"/a/b", "a-b.mount"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(cases[i][1], EscapeSystemdUnit(cases[i][0])) << cases[i][0];
}

TEST(T_SuidUtil, PathExists) {
  EXPECT_TRUE(PathExists("."));
  EXPECT_FALSE(PathExists("/no/such/path"));
}

TEST(T_SuidUtil, ResolvePath) {
  EXPECT_EQ("/usr", ResolvePath("/usr"));
  EXPECT_EQ("/usr", ResolvePath("/usr/"));
  EXPECT_EQ("/usr", ResolvePath("/usr/../usr/./"));
  EXPECT_EQ("", ResolvePath("/no/such/path"));
}

}  // namespace kelvo_suid
