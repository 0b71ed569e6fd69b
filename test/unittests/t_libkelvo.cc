#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/libkelvo.h"
#include "kelvo/libkelvo_list.h"
#include "kelvo/xattr.h"

namespace {

// The value of key in opts, "(null)" when unset.
std::string GetOption(kelvo_option_map *opts, const char *key) {
  char *value = kelvo_options_get(opts, key);
  if (value == NULL) return "(null)";
  const std::string result = value;
  kelvo_options_free(value);
  return result;
}

std::string Dump(kelvo_option_map *opts) {
  char *dump = kelvo_options_dump(opts);
  const std::string result = dump;
  kelvo_options_free(dump);
  return result;
}

}  // anonymous namespace

class T_Libkelvo : public ::testing::Test {};

// Global option strings: each row is a string and what it must give, or
// "(invalid)" when the string is to be refused.
TEST_F(T_Libkelvo, LegacyGlobalOptions) {
  struct Case {
    const char *options;
    const char *key;
    const char *expected;
  } cases[] = {
    {"cache_directory=/a\\,b", "KELVO_CACHE_DIR", "/a,b"},
    {"cache_directory=/a\\\\b", "KELVO_CACHE_DIR", "/a\\b"},
    {"cache_directory=/abc\\", "KELVO_CACHE_DIR", "/abc"},
    {"cache_directory=/a=b", "KELVO_CACHE_DIR", "/a=b"},
    {"cache_dir\\=ectory=/x", "KELVO_CACHE_DIR", "(invalid)"},
    {",,cache_directory=/x,,", "KELVO_CACHE_DIR", "/x"},
    {"", "KELVO_CACHE_DIR", ""},
    {"cachedir=/c", "KELVO_CACHE_DIR", "/c"},
    {"cache_directory=/c,cachedir=", "KELVO_CACHE_DIR", "/c"},
    {"cache_directory=/c,cachedir=/c", "KELVO_CACHE_DIR", "/c"},
    {"cache_directory=/c,cachedir=/abc", "KELVO_CACHE_DIR", "(invalid)"},
    {"bad option", "KELVO_CACHE_DIR", "(invalid)"},
    {"alien_cache=1", "KELVO_ALIEN_CACHE", "(invalid)"},
    {"cache_directory=/c,alien_cache", "KELVO_ALIEN_CACHE", "/c"},
    {"cache_directory=/c,alien_cache,alien_cachedir=/al", "KELVO_ALIEN_CACHE",
     "/al"},
    {"cache_directory=/c", "KELVO_ALIEN_CACHE", "(null)"},
    {"lock_directory=/l", "KELVO_WORKSPACE", "/l"},
    {"cache_directory=/c", "KELVO_WORKSPACE", "(null)"},
    {"syslog_level=2", "KELVO_SYSLOG_LEVEL", "2"},
    {"log_syslog_level=1", "KELVO_SYSLOG_LEVEL", "1"},
    {"", "KELVO_SYSLOG_LEVEL", "3"},
    {"syslog_level=0,log_syslog_level=1", "KELVO_SYSLOG_LEVEL", "(invalid)"},
    {"syslog_level=x", "KELVO_SYSLOG_LEVEL", "(invalid)"},
    {"log_prefix=pre", "KELVO_SYSLOG_PREFIX", "pre"},
    {"log_file=abc", "KELVO_DEBUGLOG", "abc"},
    {"logfile=efg", "KELVO_DEBUGLOG", "efg"},
    {"log_file=abc,logfile=efg", "KELVO_DEBUGLOG", "(invalid)"},
    {"max_open_files=500", "KELVO_NFILES", "500"},
    {"nofiles=600", "KELVO_NFILES", "600"},
    {"nofiles=7,max_open_files=7", "KELVO_NFILES", "7"},
    {"nofiles=999,max_open_files=888", "KELVO_NFILES", "(invalid)"},
    {"max_open_files=0", "KELVO_NFILES", "(null)"},
    {"max_open_files=12a", "KELVO_NFILES", "(invalid)"},
    {"quota_limit=abc", "KELVO_CACHE_DIR", "(invalid)"},
    {"quota_limit=100,quota_threshold=50,rebuild_cachedb,"
     "change_to_cache_directory", "KELVO_CACHE_DIR", ""},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].options);
    kelvo_option_map *opts = kelvo_options_init_legacy(cases[i].options);
    if (std::string(cases[i].expected) == "(invalid)") {
      EXPECT_EQ(NULL, opts);
      kelvo_options_fini(opts);
      continue;
    }
    ASSERT_TRUE(opts != NULL);
    EXPECT_EQ(cases[i].expected, GetOption(opts, cases[i].key));
    EXPECT_EQ("/kelvo", GetOption(opts, "KELVO_MOUNT_DIR"));
    kelvo_options_fini(opts);
  }
}

TEST_F(T_Libkelvo, LegacyRepoOptions) {
  kelvo_option_map *base = kelvo_options_init();

  EXPECT_EQ(NULL, kelvo_options_clone_legacy(base, "repo_name=r.org"));
  EXPECT_EQ(NULL, kelvo_options_clone_legacy(base, "repo_name=r.org,url="));
  EXPECT_EQ(NULL, kelvo_options_clone_legacy(base, "url=x,timeout=2x"));
  EXPECT_EQ(NULL, kelvo_options_clone_legacy(base, "url=x,timeout=-"));
  EXPECT_EQ(NULL, kelvo_options_clone_legacy(base, "url=x,allow_unsigned=1"));
  EXPECT_EQ(NULL, kelvo_options_clone_legacy(base, "url=x,no_such=1"));

  kelvo_option_map *opts = kelvo_options_clone_legacy(
      base, "repo_name=r.org,url=http://a\\,b;http://c,timeout=5,"
            "fallback_proxies=http://fb,blacklist=/bl,allow_unsigned,"
            "deep_mount=/d,tracefile=/t,mountpoint=/m");
  ASSERT_TRUE(opts != NULL);
  EXPECT_EQ("r.org", GetOption(opts, "KELVO_FQRN"));
  EXPECT_EQ("http://a,b;http://c", GetOption(opts, "KELVO_SERVER_URL"));
  EXPECT_EQ("5", GetOption(opts, "KELVO_TIMEOUT"));
  EXPECT_EQ("2", GetOption(opts, "KELVO_TIMEOUT_DIRECT"));
  EXPECT_EQ("DIRECT", GetOption(opts, "KELVO_HTTP_PROXY"));
  EXPECT_EQ("http://fb", GetOption(opts, "KELVO_FALLBACK_PROXY"));
  EXPECT_EQ("/bl", GetOption(opts, "KELVO_BLACKLIST"));
  EXPECT_NE("(null)", GetOption(opts, "KELVO_PUBLIC_KEY"));
  kelvo_options_fini(opts);

  // The base handle's proxy stays unless the string names one.
  kelvo_options_set(base, "KELVO_HTTP_PROXY", "http://base:3128");
  kelvo_options_set(base, "KELVO_CACHE_DIR", "/var/@org@/@fqrn@");
  opts = kelvo_options_clone_legacy(base, "repo_name=test.repo.org,url=u");
  ASSERT_TRUE(opts != NULL);
  EXPECT_EQ("http://base:3128", GetOption(opts, "KELVO_HTTP_PROXY"));
  EXPECT_EQ("/var/test/test.repo.org", GetOption(opts, "KELVO_CACHE_DIR"));
  EXPECT_EQ("", GetOption(opts, "KELVO_FALLBACK_PROXY"));
  EXPECT_EQ("(null)", GetOption(opts, "KELVO_BLACKLIST"));
  kelvo_options_fini(opts);
  opts = kelvo_options_clone_legacy(base, "url=u,proxies=http://p:1|http://q:2");
  ASSERT_TRUE(opts != NULL);
  EXPECT_EQ("http://p:1|http://q:2", GetOption(opts, "KELVO_HTTP_PROXY"));
  kelvo_options_fini(opts);

  // The base handle is not touched by the conversion.
  EXPECT_EQ("(null)", GetOption(base, "KELVO_SERVER_URL"));
  EXPECT_EQ("/var/@org@/@fqrn@", GetOption(base, "KELVO_CACHE_DIR"));
  kelvo_options_fini(base);
}

TEST_F(T_Libkelvo, OptionsHandles) {
  kelvo_option_map *opts = kelvo_options_init();
  EXPECT_EQ("/kelvo", GetOption(opts, "KELVO_MOUNT_DIR"));
  EXPECT_EQ("(null)", GetOption(opts, "KELVO_NO_SUCH_KEY"));
  kelvo_options_set(opts, "KELVO_A", "1");
  EXPECT_EQ("1", GetOption(opts, "KELVO_A"));
  EXPECT_NE(std::string::npos, Dump(opts).find("KELVO_A=1"));
  kelvo_options_unset(opts, "KELVO_A");
  EXPECT_EQ("(null)", GetOption(opts, "KELVO_A"));

  // A clone and its source are independent both ways.
  kelvo_options_set(opts, "KELVO_B", "b");
  kelvo_option_map *clone = kelvo_options_clone(opts);
  kelvo_options_set(opts, "KELVO_B", "changed");
  kelvo_options_set(clone, "KELVO_C", "only-clone");
  EXPECT_EQ("b", GetOption(clone, "KELVO_B"));
  EXPECT_EQ("(null)", GetOption(opts, "KELVO_C"));
  kelvo_option_map *clone2 = kelvo_options_clone(clone);
  kelvo_options_fini(clone);
  EXPECT_EQ("b", GetOption(clone2, "KELVO_B"));
  EXPECT_EQ("only-clone", GetOption(clone2, "KELVO_C"));
  kelvo_options_fini(clone2);
  kelvo_options_fini(opts);
  kelvo_options_fini(NULL);
}

TEST_F(T_Libkelvo, OptionsTaintEnvironment) {
  unsetenv("KELVO_MOUNT_DIR");
  unsetenv("KELVO_T_TAINT");
  kelvo_option_map *quiet = kelvo_options_init_v2(0);
  kelvo_options_set(quiet, "KELVO_T_TAINT", "no");
  EXPECT_EQ(NULL, getenv("KELVO_MOUNT_DIR"));
  EXPECT_EQ(NULL, getenv("KELVO_T_TAINT"));
  kelvo_options_fini(quiet);

  kelvo_option_map *tainting = kelvo_options_init_v2(1);
  ASSERT_TRUE(getenv("KELVO_MOUNT_DIR") != NULL);
  EXPECT_STREQ("/kelvo", getenv("KELVO_MOUNT_DIR"));
  kelvo_options_set(tainting, "KELVO_T_TAINT", "yes");
  ASSERT_TRUE(getenv("KELVO_T_TAINT") != NULL);
  EXPECT_STREQ("yes", getenv("KELVO_T_TAINT"));
  // A clone keeps tainting.
  kelvo_option_map *clone = kelvo_options_clone(tainting);
  kelvo_options_set(clone, "KELVO_T_TAINT", "clone");
  EXPECT_STREQ("clone", getenv("KELVO_T_TAINT"));
  kelvo_options_unset(clone, "KELVO_T_TAINT");
  EXPECT_EQ(NULL, getenv("KELVO_T_TAINT"));
  kelvo_options_fini(clone);
  kelvo_options_fini(tainting);
  unsetenv("KELVO_MOUNT_DIR");
}

TEST_F(T_Libkelvo, OptionsParse) {
  kelvo_option_map *opts = kelvo_options_init();
  kelvo_options_set(opts, "KELVO_KEEP", "kept");
  const std::string before = Dump(opts);
  EXPECT_EQ(-1, kelvo_options_parse(opts, "no_such_dir/kelvo.conf"));
  EXPECT_EQ(before, Dump(opts));

  FILE *f = fopen("libkelvo_options.conf", "w");
  ASSERT_TRUE(f != NULL);
  fprintf(f, "KELVO_FROM_FILE=yes\nKELVO_KEEP=replaced\n");
  fclose(f);
  EXPECT_EQ(0, kelvo_options_parse(opts, "libkelvo_options.conf"));
  EXPECT_EQ("yes", GetOption(opts, "KELVO_FROM_FILE"));
  EXPECT_EQ("replaced", GetOption(opts, "KELVO_KEEP"));
  unlink("libkelvo_options.conf");
  kelvo_options_fini(opts);
}

TEST_F(T_Libkelvo, StringList) {
  char **list = NULL;
  size_t listlen = 0;
  size_t buflen = 0;
  AppendStringToList(NULL, &list, &listlen, &buflen);
  ASSERT_TRUE(list != NULL);
  EXPECT_EQ(5U, buflen);
  EXPECT_EQ(0U, listlen);
  EXPECT_EQ(NULL, list[0]);

  // Growth to length * 2 + 5 once the next string and the terminator
  // would no longer fit.
  const size_t expected_buflen[] = {5, 5, 5, 5, 13, 13, 13, 13, 13, 13, 13,
                                    13, 29};
  for (unsigned i = 0; i < sizeof(expected_buflen) / sizeof(size_t); ++i) {
    const std::string name = "entry" + std::to_string(i);
    AppendStringToList(name.c_str(), &list, &listlen, &buflen);
    EXPECT_EQ(i + 1, listlen);
    EXPECT_EQ(expected_buflen[i], buflen) << i;
    EXPECT_EQ(NULL, list[listlen]);
  }
  for (unsigned i = 0; i < listlen; ++i)
    EXPECT_EQ("entry" + std::to_string(i), list[i]);
  kelvo_list_free(list);
  kelvo_list_free(NULL);
}

TEST_F(T_Libkelvo, StatList) {
  kelvo_stat_t *list = NULL;
  size_t listlen = 0;
  size_t buflen = 0;
  for (unsigned i = 0; i < 6; ++i) {
    kelvo_stat_t st;
    memset(&st, 0, sizeof(st));
    st.name = strdup(("n" + std::to_string(i)).c_str());
    st.info.st_size = i;
    AppendStatToList(st, &list, &listlen, &buflen);
  }
  EXPECT_EQ(6U, listlen);
  EXPECT_EQ(13U, buflen);
  for (unsigned i = 0; i < listlen; ++i) {
    EXPECT_EQ("n" + std::to_string(i), list[i].name);
    EXPECT_EQ(static_cast<off_t>(i), list[i].info.st_size);
    free(list[i].name);
  }
  free(list);
}

TEST_F(T_Libkelvo, Records) {
  struct kelvo_attr *attr = kelvo_attr_init();
  EXPECT_EQ(1U, attr->version);
  EXPECT_EQ(128U, attr->size);
  EXPECT_EQ(0U, attr->st_ino);
  EXPECT_EQ(0, attr->dtro_nchunks);
  EXPECT_EQ(NULL, attr->dtro_checksum);
  EXPECT_EQ(NULL, attr->dtro_xattrs);
  // Everything filled in is released with the record (the sanitizer build
  // reports what would be left).
  attr->dtro_checksum = strdup("abc");
  attr->dtro_symlink = strdup("");
  attr->dtro_name = strdup("name");
  attr->dtro_parent = strdup("/parent");
  XattrList *xattrs = new XattrList();
  xattrs->Set("user.a", "b");
  attr->dtro_xattrs = xattrs;
  kelvo_attr_free(attr);
  kelvo_attr_free(NULL);

  struct kelvo_nc_attr *nc_attr = kelvo_nc_attr_init();
  EXPECT_EQ(NULL, nc_attr->mountpoint);
  EXPECT_EQ(0U, nc_attr->ctr_external_file_size);
  nc_attr->mountpoint = strdup("");
  nc_attr->hash = strdup("0123");
  kelvo_nc_attr_free(nc_attr);
  kelvo_nc_attr_free(NULL);
}
