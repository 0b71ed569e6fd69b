/*
 * Checks the short string types and the path helpers built on them, chiefly how content moves
 * between a buffer inside the object and separate storage. IsInline tells the two apart by
 * address, so the storage tests can assert where the characters live as well as what they are. The
 * remaining tests cover comparison, copying, suffixes and path splitting through observable
 * results alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/shortstring.h"

namespace {

// Inline storage points into the object itself.
template <class S>
bool IsInline(const S &s) {
  const char *chars = s.GetChars();
  const char *begin = reinterpret_cast<const char *>(&s);
  // The upper bound is exclusive, since an address equal to begin + sizeof(S) is already outside
  // the object.
  return chars >= begin && chars < begin + sizeof(S);
}

}  // anonymous namespace

// Pins both sides of each limit: 200 characters stay inline for PathString and 25 for NameString,
// while one more moves the content out.
TEST(T_ShortString, SpillThreshold) {
  const PathString path200(std::string(200, 'p'));
  const PathString path201(std::string(201, 'p'));
  EXPECT_TRUE(IsInline(path200));
  EXPECT_FALSE(IsInline(path201));
  EXPECT_EQ(201U, path201.GetLength());
  const NameString name25(std::string(25, 'n'));
  const NameString name26(std::string(26, 'n'));
  EXPECT_TRUE(IsInline(name25));
  EXPECT_FALSE(IsInline(name26));
  EXPECT_EQ(std::string(26, 'n'), name26.ToString());
  // a full inline buffer still gets its terminating zero
  EXPECT_EQ(std::string(200, 'p'), std::string(path200.c_str()));
}

TEST(T_ShortString, AppendAndTruncate) {
  std::string expected;
  for (unsigned i = 0; i < 200; ++i) expected.push_back('a' + i % 26);
  PathString path(expected);
  ASSERT_TRUE(IsInline(path));
  // The path holds exactly 200 characters here, so this single byte forces the move out of the
  // object, and the existing content must come along.
  path.Append("!", 1);
  expected.push_back('!');
  EXPECT_FALSE(IsInline(path));
  EXPECT_EQ(expected, path.ToString());
  path.Append("xyz", 3);
  EXPECT_EQ(expected + "xyz", path.ToString());

  path.Truncate(10);
  EXPECT_EQ(10U, path.GetLength());
  // Truncating does not bring the content back inline, even at 10 characters; the Assign below
  // does.
  EXPECT_FALSE(IsInline(path));
  EXPECT_EQ(expected.substr(0, 10), path.ToString());
  path.Assign("0123456789", 10);
  EXPECT_TRUE(IsInline(path));
  EXPECT_EQ("0123456789", path.ToString());

  NameString name;
  name.Append("abc", 3);
  name.Append("", 0);
  EXPECT_EQ("abc", name.ToString());
  name.Truncate(1);
  EXPECT_EQ("a", name.ToString());
  name.Clear();
  EXPECT_TRUE(name.IsEmpty());
  // The string is empty, so a new length of 1 exceeds the current one and must end the process.
  // The statement runs in a child process, and the pattern accepts any message.
  EXPECT_DEATH(name.Truncate(1), ".*");
}

TEST(T_ShortString, CompareAndCopy) {
  const std::string long_text(30, 'x');
  const NameString heap(long_text);
  NameString inline_then_heap(std::string(10, 'x'));
  // 10 + 20 gives 30 characters, crossing the limit of 25 during an append, whereas heap was built
  // at full length.
  inline_then_heap.Append(long_text.data(), 20);
  EXPECT_TRUE(heap == inline_then_heap);
  NameString copy(heap);
  EXPECT_EQ(heap, copy);
  // Self-assignment must not release the storage it is about to read from.
  copy = copy;
  EXPECT_EQ(heap, copy);
  NameString assigned;
  assigned = heap;
  EXPECT_EQ(long_text, assigned.ToString());

  // shorter first, then bytes as signed chars
  EXPECT_TRUE(NameString(std::string("b")) < NameString(std::string("aa")));
  // As a signed char, 0xe9 is -23, which sorts before 'a' at 97; an unsigned comparison would
  // reverse this.
  EXPECT_TRUE(NameString(std::string("\xe9")) < NameString(std::string("a")));
  EXPECT_FALSE(NameString(std::string("a")) < NameString(std::string("a")));
  EXPECT_TRUE(NameString(std::string("a")) != NameString(std::string("b")));
  EXPECT_TRUE(NameString() == NameString(std::string("")));
  // content may hold zero bytes
  EXPECT_FALSE(NameString("a\0b", 3) == NameString("a\0c", 3));
}

TEST(T_ShortString, SuffixAndStartsWith) {
  const PathString path(std::string("/foo/bar"));
  // The argument is a start offset, not a length: index 5 is the 'b'. Offsets at or past the
  // length of 8 give an empty string.
  EXPECT_EQ("bar", path.Suffix(5).ToString());
  EXPECT_TRUE(path.Suffix(8).IsEmpty());
  EXPECT_TRUE(path.Suffix(100).IsEmpty());
  EXPECT_TRUE(path.StartsWith(PathString()));
  EXPECT_TRUE(path.StartsWith(PathString(std::string("/foo"))));
  EXPECT_FALSE(path.StartsWith(PathString(std::string("/fob"))));
  EXPECT_FALSE(path.StartsWith(PathString(std::string("/foo/bar/"))));
}

TEST(T_ShortString, PathFunctions) {
  const char *parents[][2] = {
      {"/", ""}, {"", ""}, {"foo", "foo"}, {"/a", ""}, {"/a/b", "/a"},
      {"a/", "a"}, {"a//b", "a/"},
  };
  // The cut is at the last slash, which is dropped: "a//b" gives "a/". Without a slash the input
  // comes back unchanged.
  for (const auto &c : parents) {
    EXPECT_EQ(c[1], GetParentPath(PathString(std::string(c[0]))).ToString())
        << c[0];
  }
  const char *names[][2] = {
      {"/foo/bar", "bar"}, {"/foo/", ""}, {"foo", "foo"}, {"", ""},
  };
  for (const auto &c : names) {
    EXPECT_EQ(c[1], GetFileName(PathString(std::string(c[0]))).ToString())
        << c[0];
  }
  // At 40 characters, the name is longer than the 25 a NameString keeps inline.
  const std::string long_name(40, 'z');
  EXPECT_EQ(long_name,
            GetFileName(PathString("/dir/" + long_name)).ToString());
}
