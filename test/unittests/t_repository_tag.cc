/*
 * Checks which tag names count as generic, the format SetGenericName writes, and that a name
 * generated later sorts later.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/repository_tag.h"
#include "kelvo/util/string.h"

TEST(T_RepositoryTag, HasGenericName) {
  // What decides is the exact lower-case prefix with its hyphen: "generic-" alone is enough,
  // "generic" is not.
  const struct {
    const char *name;
    bool generic;
  } cases[] = {
      {"generic-2020-01-02T03:04:05.678Z", true},
      {"generic-", true},
      {"generic-anything", true},
      {"Generic-2020-01-02T03:04:05.678Z", false},
      {"GENERIC-2020", false},
      {"generic", false},
      {"my-generic-tag", false},
      {"", false},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].generic,
              RepositoryTag(cases[i].name, "").HasGenericName())
        << cases[i].name;
  }
}

TEST(T_RepositoryTag, SetGenericName) {
  RepositoryTag tag("release", "the description");
  // The date is taken on both sides of the call, since midnight may fall in between.
  const std::string day_before = GetGMTimestamp("%Y-%m-%d");
  tag.SetGenericName();
  const std::string day_after = GetGMTimestamp("%Y-%m-%d");
  EXPECT_TRUE(tag.HasGenericName());
  EXPECT_EQ("the description", tag.description());

  // generic-YYYY-MM-DDThh:mm:ss.mmmZ
  const std::string name = tag.name();
  const std::string pattern = "generic-dddd-dd-ddTdd:dd:dd.dddZ";
  ASSERT_EQ(pattern.length(), name.length()) << name;
  for (unsigned i = 0; i < pattern.length(); ++i) {
    if (pattern[i] == 'd') {
      EXPECT_TRUE(name[i] >= '0' && name[i] <= '9') << name;
    } else {
      EXPECT_EQ(pattern[i], name[i]) << name;
    }
  }
  // The prefix "generic-" is 8 characters long, so the 10 from index 8 on are the date, such as
  // 2020-01-02.
  const std::string day = name.substr(8, 10);
  EXPECT_TRUE(day == day_before || day == day_after) << name;
}

TEST(T_RepositoryTag, GenericNamesSortInTimeOrder) {
  RepositoryTag first;
  first.SetGenericName();
  // Names resolve milliseconds; 5 ms keep the two apart, as equal names would fail the strict
  // comparison.
  struct timespec pause = {0, 5 * 1000 * 1000};
  nanosleep(&pause, NULL);
  RepositoryTag second;
  second.SetGenericName();
  EXPECT_LT(first.name(), second.name());
}
