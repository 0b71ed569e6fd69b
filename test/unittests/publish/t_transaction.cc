#include <gtest/gtest.h>

#include <string>

#include "kelvo/publish/except.h"
#include "kelvo/publish/settings.h"

namespace publish {

class T_Transaction : public ::testing::Test {};

TEST_F(T_Transaction, TemplateSettings) {
  SettingsTransaction settings("sample.repo.test");
  EXPECT_FALSE(settings.HasTemplate());

  try {
    settings.SetTemplate("", "/foo");
    ADD_FAILURE() << "empty source accepted";
  } catch (const EPublish &e) {
    EXPECT_EQ("template transaction's 'from' path must not be empty", e.msg());
  }
  try {
    settings.SetTemplate("/foo", "");
    ADD_FAILURE() << "empty destination accepted";
  } catch (const EPublish &e) {
    EXPECT_EQ("template transaction's 'to' path must not be empty", e.msg());
  }
  // Both empty: the source is checked first.
  try {
    settings.SetTemplate("", "");
    ADD_FAILURE() << "empty paths accepted";
  } catch (const EPublish &e) {
    EXPECT_EQ("template transaction's 'from' path must not be empty", e.msg());
  }
  EXPECT_FALSE(settings.HasTemplate());

  settings.SetTemplate("/foo", "/bar");
  EXPECT_TRUE(settings.HasTemplate());
  EXPECT_EQ("foo", settings.template_from());
  EXPECT_EQ("bar", settings.template_to());

  // One leading slash goes, nothing else changes.
  settings.SetTemplate("//a/b/", "c");
  EXPECT_EQ("/a/b/", settings.template_from());
  EXPECT_EQ("c", settings.template_to());
}

}  // namespace publish
