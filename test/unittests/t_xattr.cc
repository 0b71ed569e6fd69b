/*
 * Checks XattrList as an in-memory map of attribute names to values, together with its three
 * outside forms: attributes read from a real file, a packed byte buffer, and a NUL-separated name
 * list. The fixture gives each test its own list with three entries, so tests may change it
 * freely. Serialize and Deserialize are mostly tested as a round trip, with the caller freeing the
 * buffer in between. Two sets of limits matter: the list takes up to 256 entries and 256-byte
 * strings, while the packed form stops at 255 for each.
 */
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/util/file_guard.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/xattr.h"

namespace {

// A new empty file under the prefix, opened with the given mode.
FILE *CreateScratchFile(const std::string &prefix, const int mode,
                        const char *open_flags, std::string *final_path) {
  *final_path = CreateTempPath(prefix, mode);
  // NULL can mean that no path was made or that fopen failed; in the second case final_path is
  // already filled in. The caller closes the returned stream.
  if (final_path->empty()) return NULL;
  return fopen(final_path->c_str(), open_flags);
}

}  // anonymous namespace

class T_Xattr : public ::testing::Test {
 protected:
  // Runs before each test on a freshly built fixture. The names are deliberately not inserted in
  // sorted order, so the tests that expect empty_key first also prove that the list orders its
  // names.
  virtual void SetUp() {
    default_list.Set("keya", "valuea");
    default_list.Set("keyb", "valueb");
    default_list.Set("empty_key", "");
  }

  // Counts names independently of XattrList, to have something to compare it with. Zero stands
  // both for no attributes and for a failed call.
  uint32_t CountAttributesInFile(const std::string &path) const {
    // A call with size 0 only reports how many bytes the name list needs. The l variant looks at a
    // symbolic link itself rather than at its target.
    const ssize_t sz_list = llistxattr(path.c_str(), NULL, 0);
    if (sz_list <= 0) return 0;
    std::vector<char> list(sz_list);
    const ssize_t sz_read = llistxattr(path.c_str(), &list[0], sz_list);
    if (sz_read <= 0) return 0;
    uint32_t result = 0;
    // Each name in the list ends with a NUL, so the number of NUL bytes is the number of names:
    // "user.a\0user.b\0" gives 2.
    for (ssize_t i = 0; i < sz_read; ++i) {
      if (list[i] == '\0') ++result;
    }
    return result;
  }

  XattrList default_list;
};

TEST_F(T_Xattr, CreateFromFile) {
  EXPECT_TRUE(XattrList::CreateFromFile("/no/such/file") == NULL);

  std::string tmp_path;
  FILE *f = CreateScratchFile("./kelvo_ut_xattr", 0600, "w", &tmp_path);
  ASSERT_TRUE(f != NULL);
  fclose(f);
  // The skip and the ASSERT macros below return from the test body at once, so the guard has to
  // exist before them for its destructor to cover those exits.
  UnlinkGuard unlink_guard(tmp_path);

  // Probes for support by setting an attribute. Only EOPNOTSUPP skips the test; errno is
  // meaningful here because it is read only after a failed call.
  if (!platform_setxattr(tmp_path, "user.check", "foo") &&
      (errno == EOPNOTSUPP)) {
    GTEST_SKIP() << "extended attributes are not supported on " << tmp_path;
  }
  // Taken after the probe, so the baseline includes user.check as well as whatever the system
  // attaches by itself, such as a security label. Later counts are relative to it.
  const uint32_t default_attrs = CountAttributesInFile(tmp_path);

  std::string value;
  UniquePtr<XattrList> from_file1(XattrList::CreateFromFile(tmp_path));
  ASSERT_TRUE(from_file1.IsValid());
  EXPECT_EQ(default_attrs, from_file1->ListKeys().size());

  ASSERT_TRUE(platform_setxattr(tmp_path, "user.test", "value"))
      << "failed to set user defined extended attribute (errno: " << errno
      << ")";
  UniquePtr<XattrList> from_file2(XattrList::CreateFromFile(tmp_path));
  ASSERT_TRUE(from_file2.IsValid());
  EXPECT_EQ(default_attrs + 1, from_file2->ListKeys().size());
  EXPECT_TRUE(from_file2->Get("user.test", &value));
  EXPECT_TRUE(from_file2->Has("user.test"));
  EXPECT_EQ("value", value);

  ASSERT_TRUE(platform_setxattr(tmp_path, "user.test2", "value2"));
  // 5 + 250 = 255 bytes, the longest attribute name Linux accepts. The other string has 5 + 300 =
  // 305 bytes and is therefore used only as a value.
  const std::string long_string = "user." + std::string(250, 'x');
  const std::string too_long_string = "user." + std::string(300, 'x');
  ASSERT_TRUE(platform_setxattr(tmp_path, long_string, long_string));
  ASSERT_TRUE(platform_setxattr(tmp_path, "user.test3", too_long_string));

  // The 305-byte value is left out; everything else is read.
  UniquePtr<XattrList> from_file3(XattrList::CreateFromFile(tmp_path));
  ASSERT_TRUE(from_file3.IsValid());
  // The three additions are user.test, user.test2 and the 255-byte name. An oversized value costs
  // only its own entry and does not make the whole read fail.
  EXPECT_EQ(default_attrs + 3, from_file3->ListKeys().size());
  EXPECT_FALSE(from_file3->Has("user.test3"));
  EXPECT_TRUE(from_file3->Get("user.test", &value));
  EXPECT_EQ("value", value);
  EXPECT_TRUE(from_file3->Get("user.test2", &value));
  EXPECT_EQ("value2", value);
  EXPECT_TRUE(from_file3->Get(long_string, &value));
  EXPECT_EQ(long_string, value);
}

TEST_F(T_Xattr, Deserialize) {
  unsigned char *buf;
  unsigned size;
  EXPECT_TRUE(default_list.Serialize(&buf, &size));
  ASSERT_TRUE(buf != NULL);
  // The exact stored bytes: entries in name order, lengths in one byte each.
  const std::string expected(
      "\x01\x03"
      "\x09\x00"
      "empty_key"
      "\x04\x06"
      "keyavaluea"
      "\x04\x06"
      "keybvalueb",
      37);
  // 37 bytes are 2 for the header, 2 + 9 for empty_key and 2 + 10 for each of the other two. The
  // explicit length is needed because the literal contains a NUL, and the literal is split because
  // the hex escape \x00 would otherwise swallow the "e" that follows.
  EXPECT_EQ(expected, std::string(reinterpret_cast<char *>(buf), size));

  UniquePtr<XattrList> xattr_list(XattrList::Deserialize(buf, size));
  // Freed before the list is queried, so the lookups below also require the list to hold its own
  // copies of names and values.
  free(buf);
  ASSERT_TRUE(xattr_list.IsValid());
  EXPECT_EQ(3u, xattr_list->ListKeys().size());
  std::string value;
  EXPECT_TRUE(xattr_list->Get("keya", &value));
  EXPECT_EQ("valuea", value);
  EXPECT_TRUE(xattr_list->Get("keyb", &value));
  EXPECT_EQ("valueb", value);
  EXPECT_TRUE(xattr_list->Get("empty_key", &value));
  EXPECT_EQ("", value);
}

// NULL with size 0 is what Serialize yields for an empty list, so it must read back as a valid
// empty list and not as an error.
TEST_F(T_Xattr, DeserializeNull) {
  UniquePtr<XattrList> xattr_list(XattrList::Deserialize(NULL, 0));
  ASSERT_TRUE(xattr_list.IsValid());
  EXPECT_TRUE(xattr_list->ListKeys().empty());
}

// One buffer is damaged step by step, so the order matters: each change is undone or built upon by
// the next step. Offsets used: 0 and 1 are the header, 2 and 3 the name and value lengths of the
// first entry, and its name starts at 4.
TEST_F(T_Xattr, DeserializeInvalid) {
  unsigned char *buf;
  unsigned size;
  default_list.Serialize(&buf, &size);
  ASSERT_TRUE(buf != NULL);
  ASSERT_EQ(37u, size);

  // Size 0 is accepted only with a NULL pointer; a real buffer that is too short for the header is
  // refused.
  UniquePtr<XattrList> xl1(XattrList::Deserialize(buf, 0));
  EXPECT_FALSE(xl1.IsValid());
  buf[0] = 255;
  UniquePtr<XattrList> xl2(XattrList::Deserialize(buf, size));
  EXPECT_FALSE(xl2.IsValid());
  buf[0] = 1;
  // Three bytes end in the middle of the first entry's two length bytes. Five bytes hold both
  // lengths but just one of the nine name bytes.
  UniquePtr<XattrList> xl3(XattrList::Deserialize(buf, 3));
  EXPECT_FALSE(xl3.IsValid());
  UniquePtr<XattrList> xl4(XattrList::Deserialize(buf, 5));
  EXPECT_FALSE(xl4.IsValid());
  // The last entry reaches one byte beyond the buffer.
  UniquePtr<XattrList> xl4b(XattrList::Deserialize(buf, size - 1));
  EXPECT_FALSE(xl4b.IsValid());
  const unsigned char save0 = buf[2];
  buf[2] = 0;
  buf[3] = 0;
  UniquePtr<XattrList> xl5(XattrList::Deserialize(buf, size));
  EXPECT_FALSE(xl5.IsValid());
  // An empty name with a value.
  buf[3] = 9;
  // Lengths 0 and 9 cover the same nine bytes as the original 9 and 0, so the later entries still
  // line up and the empty name is the only thing wrong.
  UniquePtr<XattrList> xl6(XattrList::Deserialize(buf, size));
  EXPECT_FALSE(xl6.IsValid());
  // A NUL byte inside a name.
  buf[2] = save0;
  buf[3] = 0;
  buf[5] = '\0';
  UniquePtr<XattrList> xl6b(XattrList::Deserialize(buf, size));
  EXPECT_FALSE(xl6b.IsValid());
  buf[5] = 'm';
  // With the original bytes back in place the buffer parses again, which shows that the refusals
  // above came from the individual changes.
  UniquePtr<XattrList> xl7(XattrList::Deserialize(buf, size));
  EXPECT_TRUE(xl7.IsValid());
  free(buf);
}

TEST_F(T_Xattr, HasAndGet) {
  EXPECT_TRUE(default_list.Has("keya"));
  EXPECT_TRUE(default_list.Has("empty_key"));
  EXPECT_FALSE(default_list.Has("not here"));

  std::string value = "untouched";
  EXPECT_TRUE(default_list.Get("keya", &value));
  EXPECT_EQ("valuea", value);
  EXPECT_TRUE(default_list.Get("empty_key", &value));
  EXPECT_EQ("", value);
  // The previous Get stored an empty string, so the marker is set again to show that a failed
  // lookup leaves the output alone.
  value = "untouched";
  EXPECT_FALSE(default_list.Get("not here", &value));
  EXPECT_EQ("untouched", value);
}

TEST_F(T_Xattr, ListKeys) {
  XattrList empty;
  EXPECT_TRUE(empty.ListKeys().empty());
  const std::vector<std::string> keys = default_list.ListKeys();
  ASSERT_EQ(3u, keys.size());
  EXPECT_EQ("empty_key", keys[0]);
  EXPECT_EQ("keya", keys[1]);
  EXPECT_EQ("keyb", keys[2]);
}

TEST_F(T_Xattr, ListKeysPosix) {
  XattrList empty;
  // The lengths are given explicitly because the strings contain NUL bytes: 7 + 7 + 5 = 19. A name
  // present on both sides appears once, at the place the list gives it: keya moves behind
  // empty_key in expect3, which makes 14 + 20 = 34 bytes.
  const std::string existing_list("user.a\0user.b\0keya\0", 19);
  const std::string expect1("user.a\0user.b\0keya\0", 19);
  const std::string expect2("empty_key\0keya\0keyb\0", 20);
  const std::string expect3("user.a\0user.b\0empty_key\0keya\0keyb\0", 34);
  EXPECT_EQ("", empty.ListKeysPosix(""));
  EXPECT_EQ(expect1, empty.ListKeysPosix(existing_list));
  EXPECT_EQ(expect2, default_list.ListKeysPosix(""));
  EXPECT_EQ(expect3, default_list.ListKeysPosix(existing_list));
}

TEST_F(T_Xattr, Set) {
  std::string value;
  EXPECT_TRUE(default_list.Set("keyc", "valuec"));
  EXPECT_TRUE(default_list.Get("keyc", &value));
  EXPECT_EQ("valuec", value);
  EXPECT_TRUE(default_list.Set("keyc", ""));
  EXPECT_TRUE(default_list.Get("keyc", &value));
  EXPECT_EQ("", value);

  // Refused pairs leave the list as it was.
  const std::string longstring(257, 'a');
  const std::string nullstring(1, '\0');
  const std::vector<std::string> keys_before = default_list.ListKeys();
  EXPECT_FALSE(default_list.Set(longstring, "value"));
  EXPECT_FALSE(default_list.Set("abc", longstring));
  EXPECT_FALSE(default_list.Set(nullstring, "value"));
  EXPECT_FALSE(default_list.Set(std::string("a\0b", 3), "value"));
  EXPECT_FALSE(default_list.Set("", "value"));
  // Here the name already exists, so a refused value must also leave the old value in place, which
  // the Get below checks.
  EXPECT_FALSE(default_list.Set("keya", longstring));
  EXPECT_EQ(keys_before, default_list.ListKeys());
  EXPECT_TRUE(default_list.Get("keya", &value));
  EXPECT_EQ("valuea", value);

  XattrList new_list;
  // Fills the list with the names "0" to "255", which is its full 256 entries; one more new name
  // is refused.
  for (unsigned i = 0; i < 256; ++i)
    EXPECT_TRUE(new_list.Set(StringifyInt(i), ""));
  EXPECT_FALSE(new_list.Set("256", ""));
  // A full list still takes new values for its names.
  EXPECT_TRUE(new_list.Set("255", "new"));
  EXPECT_TRUE(new_list.Get("255", &value));
  EXPECT_EQ("new", value);
}

TEST_F(T_Xattr, Remove) {
  std::string value;
  EXPECT_TRUE(default_list.Has("keya"));
  EXPECT_TRUE(default_list.Get("keya", &value));
  EXPECT_TRUE(default_list.Remove("keya"));
  EXPECT_FALSE(default_list.Get("keya", &value));
  EXPECT_FALSE(default_list.Has("keya"));
  EXPECT_FALSE(default_list.Remove("keya"));
}

TEST_F(T_Xattr, IsEmpty) {
  EXPECT_TRUE(XattrList().IsEmpty());
  EXPECT_FALSE(default_list.IsEmpty());
  // The names are copied out first, so removing entries does not disturb the loop.
  const std::vector<std::string> keys = default_list.ListKeys();
  for (unsigned i = 0; i < keys.size(); ++i)
    EXPECT_TRUE(default_list.Remove(keys[i]));
  EXPECT_TRUE(default_list.IsEmpty());
}

TEST_F(T_Xattr, SerializeNull) {
  XattrList empty_list;
  // Any non-null start value will do; together with size 1 it shows that Serialize really writes
  // both outputs. The pointer is not meant to be read or freed.
  unsigned char *buf = reinterpret_cast<unsigned char *>(&empty_list);
  unsigned size = 1;
  EXPECT_TRUE(empty_list.Serialize(&buf, &size));
  EXPECT_TRUE(buf == NULL);
  EXPECT_EQ(0u, size);
}

// Blacklist entries match as prefixes and without regard to case: "EMPTY" drops empty_key, so only
// keyb is left.
TEST_F(T_Xattr, SerializeBlacklist) {
  std::vector<std::string> blacklist;
  blacklist.push_back("EMPTY");
  blacklist.push_back("keya");
  unsigned char *buf;
  unsigned size;
  EXPECT_TRUE(default_list.Serialize(&buf, &size, &blacklist));
  EXPECT_GT(size, 0u);
  ASSERT_TRUE(buf != NULL);
  UniquePtr<XattrList> xattr_list(XattrList::Deserialize(buf, size));
  free(buf);
  ASSERT_TRUE(xattr_list.IsValid());
  EXPECT_EQ(1u, xattr_list->ListKeys().size());
  std::string value;
  EXPECT_TRUE(xattr_list->Get("keyb", &value));
  EXPECT_EQ("valueb", value);

  blacklist.push_back("keyb");
  // With nothing left to write, the result equals that of an empty list: success, a NULL buffer
  // and size 0.
  EXPECT_TRUE(default_list.Serialize(&buf, &size, &blacklist));
  EXPECT_EQ(0u, size);
  EXPECT_TRUE(buf == NULL);
}

TEST_F(T_Xattr, Limits) {
  XattrList large_list;
  const std::string large_value(256, 'a');
  std::vector<std::string> large_keys;
  for (unsigned i = 0; i < 256; ++i) {
    char hex[4];
    snprintf(hex, sizeof(hex), "%02x", i);
    // The two hex digits of i make each name unique at the full 256 bytes: 31 is "1f" and gives
    // 128 times "1" followed by 128 times "f".
    large_keys.push_back(std::string(128, hex[0]) + std::string(128, hex[1]));
    EXPECT_TRUE(large_list.Set(large_keys.back(), large_value));
  }
  EXPECT_EQ(256u, large_list.ListKeys().size());
  std::string value;
  for (unsigned i = 0; i < 256; ++i) {
    EXPECT_TRUE(large_list.Get(large_keys[i], &value));
    EXPECT_EQ(large_value, value);
  }
}

// One byte holds each length and the entry count of the packed form: a list
// beyond that is refused rather than packed into something that reads back
// differently.
TEST_F(T_Xattr, SerializeBeyondPackedLimits) {
  struct Case {
    const char *what;
    unsigned num_names;
    unsigned len_name;
    unsigned len_value;
    bool representable;
  };
  // Each limit is tested on both sides. In a single byte 256 would wrap to 0, so such a list
  // cannot be written faithfully.
  const Case cases[] = {
      {"255-byte name and value", 1, 255, 255, true},
      {"256-byte name", 1, 256, 0, false},
      {"256-byte value", 1, 1, 256, false},
      {"255 names", 255, 3, 1, true},
      {"256 names", 256, 3, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    XattrList list;
    for (unsigned i = 0; i < c.num_names; ++i) {
      std::string name = StringifyInt(i);
      // Pads the number to the wanted length, such as "0nn" or "10n". Three characters are enough
      // to keep names up to "255" uncut and therefore distinct.
      name.resize(c.len_name, 'n');
      // The list itself accepts these sizes, so a refusal further down can come only from
      // Serialize.
      ASSERT_TRUE(list.Set(name, std::string(c.len_value, 'v')));
    }
    unsigned char *buf = reinterpret_cast<unsigned char *>(&list);
    unsigned size = 1;
    EXPECT_EQ(c.representable, list.Serialize(&buf, &size));
    if (!c.representable) {
      EXPECT_TRUE(buf == NULL);
      EXPECT_EQ(0u, size);
      continue;
    }
    ASSERT_TRUE(buf != NULL);
    UniquePtr<XattrList> copy(XattrList::Deserialize(buf, size));
    free(buf);
    ASSERT_TRUE(copy.IsValid());
    EXPECT_EQ(list.ListKeys(), copy->ListKeys());
  }

  // Leaving the oversized name out makes the rest representable.
  XattrList list;
  // 8 + 248 = 256 bytes, one more than the packed form can hold. The blacklist entry "user.big"
  // matches it as a prefix, so the limits apply only to entries that are actually written.
  ASSERT_TRUE(list.Set("user.big" + std::string(248, 'x'), "v"));
  ASSERT_TRUE(list.Set("keep", "v"));
  std::vector<std::string> blacklist(1, "user.big");
  unsigned char *buf;
  unsigned size;
  EXPECT_FALSE(list.Serialize(&buf, &size));
  EXPECT_TRUE(list.Serialize(&buf, &size, &blacklist));
  ASSERT_TRUE(buf != NULL);
  UniquePtr<XattrList> copy(XattrList::Deserialize(buf, size));
  free(buf);
  ASSERT_TRUE(copy.IsValid());
  EXPECT_EQ(std::vector<std::string>(1, "keep"), copy->ListKeys());
}
