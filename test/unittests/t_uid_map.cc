#include <gtest/gtest.h>

#include <errno.h>

#include <cstdio>
#include <string>

#include "kelvo/uid_map.h"
#include "kelvo/util/posix.h"

template <typename MapT>
class T_UidMap : public ::testing::Test {
 protected:
  static const std::string sandbox;

  typedef typename MapT::key_type key_type;
  typedef typename MapT::value_type value_type;

  virtual void SetUp() {
    const bool retval = MkdirDeep(sandbox, 0700, true);
    ASSERT_TRUE(retval) << "failed to create sandbox";
  }

  virtual void TearDown() {
    const bool retval = RemoveTree(sandbox);
    ASSERT_TRUE(retval) << "failed to remove sandbox";
  }

  void WriteFile(const std::string &path, const std::string &content) {
    FILE *f = fopen(path.c_str(), "w+");
    ASSERT_TRUE(f != NULL) << "failed to open. errno: " << errno;
    const size_t bytes_written = fwrite(content.data(), 1, content.length(), f);
    ASSERT_EQ(bytes_written, content.length())
        << "failed to write. errno: " << errno;
    const int retval = fclose(f);
    ASSERT_EQ(0, retval) << "failed to close. errno: " << errno;
  }

  std::string GetFile(const std::string &prefix, const std::string &content) {
    const std::string path = CreateTempPath(sandbox + "/" + prefix, 0600);
    WriteFile(path, content);
    return path;
  }

  std::string GetValidFile() {
    return GetFile("valid", "# comment\n42 3\n1  2\n\n# comment\n*   1337\n");
  }
  std::string GetInvalidFile1() {
    return GetFile("invalid", "# comment\n42 3\n1 *\n\n# comment\n*   1337\n");
  }
  std::string GetInvalidFile2() {
    return GetFile("invalid", "# comment\n12 4\n1\n");
  }
  std::string GetInvalidFile3() {
    return GetFile("invalid", "# empty file\nfoo 14");
  }

  key_type k(const int k) const { return key_type(k); }
  value_type v(const int v) const { return value_type(v); }
};

template <typename MapT>
const std::string T_UidMap<MapT>::sandbox = "./kelvo_ut_uid_map";

typedef ::testing::Types<IntegerMap<unsigned int>, IntegerMap<unsigned int> >
    UidMapTypes;
TYPED_TEST_SUITE(T_UidMap, UidMapTypes);

TYPED_TEST(T_UidMap, Initialize) {
  TypeParam map;
  EXPECT_TRUE(map.IsValid());
  EXPECT_FALSE(map.HasDefault());
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_FALSE(map.HasEffect());
}

TYPED_TEST(T_UidMap, Insert) {
  TypeParam map;
  map.Set(TestFixture::k(0), TestFixture::v(1));
  map.Set(TestFixture::k(1), TestFixture::v(2));
  EXPECT_TRUE(map.IsValid());
  EXPECT_FALSE(map.HasDefault());
  EXPECT_EQ(2u, map.RuleCount());
  EXPECT_FALSE(map.IsEmpty());
  EXPECT_TRUE(map.HasEffect());
  // a second rule for a key replaces the first
  map.Set(TestFixture::k(1), TestFixture::v(5));
  EXPECT_EQ(2u, map.RuleCount());
  EXPECT_EQ(TestFixture::v(5), map.Map(TestFixture::k(1)));
}

TYPED_TEST(T_UidMap, SetDefault) {
  TypeParam map;
  map.SetDefault(TestFixture::v(42));
  EXPECT_EQ(0u, map.RuleCount());
  EXPECT_TRUE(map.IsValid());
  EXPECT_TRUE(map.HasDefault());
  EXPECT_EQ(TestFixture::v(42), map.GetDefault());
}

TYPED_TEST(T_UidMap, Contains) {
  TypeParam map;
  map.Set(TestFixture::k(0), TestFixture::v(1));
  map.Set(TestFixture::k(1), TestFixture::v(2));
  EXPECT_TRUE(map.Contains(TestFixture::k(0)));
  EXPECT_TRUE(map.Contains(TestFixture::k(1)));
  EXPECT_FALSE(map.Contains(TestFixture::k(2)));
  map.SetDefault(TestFixture::v(42));
  EXPECT_FALSE(map.Contains(TestFixture::k(2)));
}

TYPED_TEST(T_UidMap, Empty) {
  TypeParam map;
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_FALSE(map.HasEffect());
  map.SetDefault(TestFixture::v(42));
  EXPECT_TRUE(map.IsEmpty());
  EXPECT_TRUE(map.HasEffect());
}

TYPED_TEST(T_UidMap, MapWithoutDefault) {
  TypeParam map;
  map.Set(TestFixture::k(0), TestFixture::v(1));
  map.Set(TestFixture::k(1), TestFixture::v(2));
  EXPECT_EQ(TestFixture::v(1), map.Map(TestFixture::k(0)));
  EXPECT_EQ(TestFixture::v(2), map.Map(TestFixture::k(1)));
  EXPECT_EQ(TestFixture::v(3), map.Map(TestFixture::k(3)));
}

TYPED_TEST(T_UidMap, MapWithDefault) {
  TypeParam map;
  map.Set(TestFixture::k(0), TestFixture::v(1));
  map.Set(TestFixture::k(1), TestFixture::v(2));
  map.SetDefault(TestFixture::v(42));
  EXPECT_EQ(TestFixture::v(1), map.Map(TestFixture::k(0)));
  EXPECT_EQ(TestFixture::v(2), map.Map(TestFixture::k(1)));
  EXPECT_EQ(TestFixture::v(42), map.Map(TestFixture::k(3)));
}

TYPED_TEST(T_UidMap, ReadFromFile) {
  TypeParam map;
  const std::string path = TestFixture::GetValidFile();
  ASSERT_TRUE(map.Read(path));
  EXPECT_TRUE(map.IsValid());
  EXPECT_EQ(2u, map.RuleCount());
  EXPECT_TRUE(map.HasDefault());
  EXPECT_EQ(TestFixture::v(1337), map.GetDefault());
  EXPECT_TRUE(map.Contains(TestFixture::k(42)));
  EXPECT_TRUE(map.Contains(TestFixture::k(1)));
  EXPECT_FALSE(map.Contains(TestFixture::k(2)));
  EXPECT_FALSE(map.Contains(TestFixture::k(1337)));
  EXPECT_EQ(TestFixture::v(3), map.Map(TestFixture::k(42)));
  EXPECT_EQ(TestFixture::v(2), map.Map(TestFixture::k(1)));
  EXPECT_EQ(TestFixture::v(1337), map.Map(TestFixture::k(3)));
  EXPECT_EQ(TestFixture::v(1337), map.Map(TestFixture::k(4)));
  EXPECT_EQ(TestFixture::v(1337), map.Map(TestFixture::k(0)));
}

TYPED_TEST(T_UidMap, ReadFromCorruptFiles) {
  TypeParam map1;
  TypeParam map2;
  TypeParam map3;
  const std::string path1 = TestFixture::GetInvalidFile1();
  const std::string path2 = TestFixture::GetInvalidFile2();
  const std::string path3 = TestFixture::GetInvalidFile3();
  ASSERT_FALSE(map1.Read(path1));
  EXPECT_FALSE(map1.IsValid());
  // the rule before the bad line was read, the default after it was not
  EXPECT_EQ(1u, map1.RuleCount());
  EXPECT_FALSE(map1.HasDefault());
  ASSERT_FALSE(map2.Read(path2));
  EXPECT_FALSE(map2.IsValid());
  ASSERT_FALSE(map3.Read(path3));
  EXPECT_FALSE(map3.IsValid());

  TypeParam missing;
  EXPECT_FALSE(missing.Read(TestFixture::sandbox + "/no_such_file"));
  EXPECT_FALSE(missing.IsValid());
}
