/*
 * Checks Pathspec from parsing to comparison, copying and assignment. Most tests are tables of
 * patterns with expected answers, walked by the small helpers at the top, which receive the
 * matching mode as a member function pointer, so exact, relaxed and prefix matching share the same
 * loops. The later tests query an object before and after it is copied, assigned or outlived by
 * its copy, because matching and glob strings leave compiled or cached state behind that must
 * follow the pattern.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/pathspec/pathspec.h"

namespace {

// Exact, relaxed and prefix matching are all passed to ExpectMatches through this type, so the
// three methods have to keep one signature, including the const.
typedef bool (Pathspec::*MatchFn)(const std::string &) const;

// One pattern with the paths it must accept and those it must reject. Rows are brace-initialised
// by position, so the order of the members matters, and either list may be empty.
struct MatchCase {
  std::string pattern;
  std::vector<std::string> matching;
  std::vector<std::string> not_matching;
};

// The two flags are independent: "/" is expected to be invalid and still absolute.
struct ParseCase {
  std::string pattern;
  bool valid;
  bool absolute;
};

// Uses EXPECT rather than ASSERT, so one wrong row doesn't hide the rows after it; the streamed
// pattern tells which row failed.
void ExpectParsed(const std::vector<ParseCase> &cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const Pathspec spec(cases[i].pattern);
    EXPECT_EQ(cases[i].valid, spec.IsValid()) << cases[i].pattern;
    EXPECT_EQ(cases[i].absolute, spec.IsAbsolute()) << cases[i].pattern;
  }
}

// The spec comes from the caller and c.pattern serves only for the failure text, so both must stem
// from the same pattern. Passing the object in lets a test query it several times, and so see
// state left by earlier matches.
void ExpectMatches(const Pathspec &spec, MatchFn match, const MatchCase &c) {
  for (size_t i = 0; i < c.matching.size(); ++i) {
    EXPECT_TRUE((spec.*match)(c.matching[i]))
        << "pattern '" << c.pattern << "', path '" << c.matching[i] << "'";
  }
  for (size_t i = 0; i < c.not_matching.size(); ++i) {
    EXPECT_FALSE((spec.*match)(c.not_matching[i]))
        << "pattern '" << c.pattern << "', path '" << c.not_matching[i] << "'";
  }
}

// All patterns are built first, as a table of rules would be, then queried.
void ExpectMatchTable(const std::vector<MatchCase> &cases, MatchFn match) {
  // Adding to the vector copies or moves Pathspecs, also earlier ones when it grows. The queries
  // below therefore run on transferred objects, not on the ones first constructed.
  std::vector<Pathspec> specs;
  for (size_t i = 0; i < cases.size(); ++i) {
    specs.push_back(Pathspec(cases[i].pattern));
    EXPECT_TRUE(specs.back().IsValid()) << cases[i].pattern;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    // An invalid pattern was already reported in the first loop; its paths would only add failures
    // that follow from that one. Index i pairs specs with cases, so both must keep the same length
    // and order.
    if (!specs[i].IsValid()) continue;
    ExpectMatches(specs[i], match, cases[i]);
  }
}

}  // anonymous namespace


TEST(T_Pathspec, ParseSimpleRelative) {
  ExpectParsed({{"foo", true, false},
                {"foo/bar", true, false},
                {"foo/bar.baz", true, false},
                {"foo/bar/baz.foo", true, false}});
}

TEST(T_Pathspec, ParseSimpleAbsolute) {
  // Slashes alone give no element to match, so "/" and "//" are invalid, yet the leading slash
  // still makes them absolute. The empty pattern has neither an element nor a slash and fails
  // both.
  ExpectParsed({{"/", false, true},
                {"", false, false},
                {"//", false, true},
                {"/foo", true, true},
                {"/foo/bar", true, true},
                {"/foo/bar.baz", true, true},
                {"/foo/bar/baz.foo", true, true}});
}

TEST(T_Pathspec, ParsePlaceholders) {
  ExpectParsed({{"/hallo/??test/test", true, true},
                {"foo?bar", true, false},
                {"bar.???", true, false},
                {"/foo/bar/ba?", true, true},
                {"/fo?/b?r/?az", true, true}});
}

TEST(T_Pathspec, ParseWildcards) {
  ExpectParsed({{"/hallo/*/test", true, true},
                {"foo/*bar", true, false},
                {"bar.*", true, false},
                {"/foo/b*r", true, true},
                {"/foo/*/bar", true, true}});
}

TEST(T_Pathspec, ParseEscapes) {
  // The C++ literals double each backslash: "te\\*st" is the pattern te\*st. A star, a question
  // mark and a backslash may be escaped; an escaped x makes the pattern invalid. Validity doesn't
  // affect the absolute flag, which depends on the leading slash also in the rejected rows.
  ExpectParsed({{"/hallo/te\\*st/test", true, true},
                {"/foo/b\\?r/test", true, true},
                {"moep\\\\test", true, false},
                {"moep\\xtest", false, false},
                // an escape that ends an element after text is dropped
                {"/foo\\/bar", true, true},
                // an escape with nothing to escape is an empty element part
                {"/foo/\\", false, true},
                {"/foo/*\\", false, true},
                {"/foo/?\\/bar", false, true}});
}

TEST(T_Pathspec, MatchOnAbsolutePath) {
  // The leading slash has to agree in both directions: an absolute pattern rejects the relative
  // path of the same name, and a relative pattern rejects the absolute one.
  ExpectMatchTable({{"/hallo", {}, {"hallo"}}, {"bar", {}, {"/bar"}}},
                   &Pathspec::IsMatching);
}

TEST(T_Pathspec, MatchSimple) {
  // The whole path has to match, with one trailing slash allowed: "/hallo/welt/" is accepted,
  // "/hallo/welt//" is not. More elements after the pattern, as in "foo.bar/baz", or before it, as
  // in "moep/foo.bar", are a mismatch, and so is the empty path.
  ExpectMatchTable(
      {{"/hallo/welt",
        {"/hallo/welt", "/hallo/welt/"},
        {"", "/hallo/wel", "/foo/hallo/welt", "hallo/welt", "/welt/hallo",
         "/hallo/welt//"}},
       {"foo.bar",
        {"foo.bar", "foo.bar/"},
        {"", "moep/foo.bar", "moep/foo.bar/", "moep/foo.bar/baz",
         "foo.bar/baz", "bar.foo", "/foo.bar"}},
       {"foo/bar/baz.txt",
        {"foo/bar/baz.txt", "foo/bar/baz.txt/"},
        {"", "foo/bar/baz.txt/moep", "/foo/bar/baz.txt", "/foo/baz.txt",
         "/bar/foo/baz.txt"}},
       {"/foo", {"/foo", "/foo/"}, {"", "foo", "foo/bar"}}},
      &Pathspec::IsMatching);
}

TEST(T_Pathspec, MatchEscapeSequences) {
  ExpectMatchTable(
      {{"/hallo\\*/welt",
        {"/hallo*/welt", "/hallo*/welt/"},
        {"hallo*/welt", "/halloo/welt", "/hallooo/welt"}},
       {"/hallo\\\\/welt",
        {"/hallo\\/welt", "/hallo\\/welt/"},
        {"hallo\\/welt/", "hallo\\\\/welt/"}},
       {"/hallo\\?/welt",
        {"/hallo?/welt", "/hallo?/welt/"},
        {"/hallo/welt", "/hall/welt", "hallo?/welt", "hallo?/welt/"}},
       {"/foo\\?bar/welt",
        {"/foo?bar/welt", "/foo?bar/welt/"},
        {"/foobar/welt", "/fobar/welt", "foobar/welt", "foo?bar/welt",
         "fobar/welt"}}},
      &Pathspec::IsMatching);
}

TEST(T_Pathspec, MatchRegexEdgeCases) {
  // Characters with a meaning in regular expressions must stay literal. If the plus were a
  // quantifier, "/moep+test/foo" would accept "/moeppptest/foo"; if the brackets were a set,
  // t[e]st would accept "test". The pattern moep\\dtest is a backslash followed by the letter d,
  // not a digit class, hence "moep1test/foo" is rejected.
  ExpectMatchTable(
      {{"/hallo.welt",
        {"/hallo.welt", "/hallo.welt/"},
        {"/halloxwelt", "/hallo?welt", "/hallowelt"}},
       {"foo.bar\\?",
        {"foo.bar?", "foo.bar?/"},
        {"foo.barx", "foo.barx/", "foo.bar", "foo.bar/"}},
       {"foo/bar/baz.\\*",
        {"foo/bar/baz.*", "foo/bar/baz.*/"},
        {"foo/bar/baz.txt", "foo/bar/baz.x/", "foo/bar/baz.",
         "foo/bar/bazx*"}},
       {"/foo[bar]", {"/foo[bar]", "/foo[bar]/"}, {"/foorab", "/foobar"}},
       {"foo(bar)", {"foo(bar)", "foo(bar)/"}, {"foobar", "foobar/"}},
       {"/foo/bar{baz}",
        {"/foo/bar{baz}", "/foo/bar{baz}/"},
        {"/foo/barbaz", "/foo/barb/"}},
       {"foo/^bar", {"foo/^bar", "foo/^bar/"}, {"foo/bar"}},
       {"foo/bar$", {"foo/bar$", "foo/bar$/"}, {"foo/bar"}},
       {"/moep+test/foo",
        {"/moep+test/foo", "/moep+test/foo/"},
        {"/moeppptest/foo", "/moeptest/foo"}},
       {"moep\\\\dtest/foo",
        {"moep\\dtest/foo", "moep\\dtest/foo/"},
        {"moep1test/foo"}},
       {"/moep+/foo\\?/bar\\*/t[e]st/hallo.welt",
        {"/moep+/foo?/bar*/t[e]st/hallo.welt",
         "/moep+/foo?/bar*/t[e]st/hallo.welt/"},
        {"/moep/foo?/bar*/t[e]st/hallo.welt",
         "/moeppp/foo?/bar*/t[e]st/hallo.welt",
         "/moeppp/foo/bar*/t[e]st/hallo.welt",
         "/moep+/foo/bar*/t[e]st/hallo.welt",
         "/moep+/fo/bar*/t[e]st/hallo.welt",
         "/moep+/foo?/bar/t[e]st/hallo.welt",
         "/moep+/foo?/ba/t[e]st/hallo.welt",
         "/moep+/foo?/barrr/t[e]st/hallo.welt",
         "/moep+/foo?/bar*/test/hallo.welt",
         "/moep+/foo?/bar*/t[e]st/halloxwelt",
         "/moep/fo/barrr/test/hallo0welt/"}},
       // A vertical bar is a name character, not an alternative.
       {"/foo|bar", {"/foo|bar", "/foo|bar/"}, {"/foo", "bar", "/xbar"}},
       {"/a|*", {"/a|", "/a|b"}, {"/a", "/b", "/a|b/c"}}},
      &Pathspec::IsMatching);
}

TEST(T_Pathspec, MatchWithWildcard) {
  ExpectMatchTable(
      {{"/hallo/welt.*",
        {"/hallo/welt.foo", "/hallo/welt.fooo", "/hallo/welt.",
         "/hallo/welt.test", "/hallo/welt./", "/hallo/welt.moep/"},
        {"/hallo/welt.mo/ep"}},
       {"/fo*o/b*r",
        {"/foo/br", "/foo/br/", "/fo00o/bar", "/fo012o/baaar",
         "/fo00o0o/b.r"},
        {"/foo/b", "/foo/bar/test", "foo/bar", "/baz/foo/bar"}},
       {"/foo/bar.*",
        {"/foo/bar.txt", "/foo/bar.jpg", "/foo/bar.exe", "/foo/bar.png",
         "/foo/bar.*", "/foo/bar.d/"},
        {"/foo/bar", "/foo/bar/", "foo/bar.txt"}},
       {"bar/txt.*",
        {"bar/txt.jpg", "bar/txt.png", "bar/txt."},
        {"/bar/txt.meop", "bar/txt"}},
       {"/*/*",
        {"/hallo/welt", "/hallo/welt/", "/foo/bar", "/foo/"},
        {"/foo/bar/baz", "foo/bar"}},
       {"*.test",
        {"hallo.test", ".test", "1.test", "..test"},
        {"/hallo.test", "/.test", "/test", "test"}}},
      &Pathspec::IsMatching);
}

TEST(T_Pathspec, MatchWithPlaceholders) {
  ExpectMatchTable(
      {{"/hallo/welt.???",
        {"/hallo/welt.txt", "/hallo/welt.jpg", "/hallo/welt.dir/"},
        {"/hallo/welt.jpeg", "/hallo/welt.html", "/hallo/welt.so",
         "/hallo/welt."}},
       {"f?o/b?r",
        {"foo/bar", "f0o/b4r", "f?o/b?r", "f+o/b+r", "foo/bar/"},
        {"/foo/bar", "fo0oo/ba4ar", "fo/br", "fooo/br"}},
       {"/foo/?bar",
        {"/foo/1bar", "/foo/2bar", "/foo/?bar", "/foo/?bar/", "/foo/\\bar"},
        {"foo/1bar", "foo/bar", "/foo/bar", "/foo//bar"}}},
      &Pathspec::IsMatching);
}

TEST(T_Pathspec, MultiDirectoryWildcards) {
  const std::vector<MatchCase> exact = {
      {"*.exe",
       {"hallo.welt.exe", "foo.exe"},
       {"hallo/welt/foo.exe", "/foo.exe", "/usr/bin/foo.exe",
        "/usr/share/include/foo.exe.bak"}},
      {"/foo/*.h",
       {"/foo/hallo.h", "/foo/bar.h", "/foo/directory.h/"},
       {"foo.h", "foo.h.bak", "/foo/bar.h.bak", "/foo/baz/bar.h",
        "/foo/baz/directory.h/"}},
      {"/foo/??" "?/*.h",
       {"/foo/bar/hallo.h", "/foo/rab/void.h", "/foo/baz/stdio.h",
        "/foo/baz/hallo.h"},
       {"/foo/mirla/hallo.h", "foo/n/hallo.h", "foo/bar/hallo.h",
        "/foo/bar/hallo.h.welt", "fo/bar/hallo.h.welt",
        "foh/bar/hallo.h.welt", "/fo/bar/hallo.h.welt",
        "/foh/bar/hallo.h.welt", "foo/bar/foo/hallo.h.welt"}},
      {"/*.exe", {"/bar.exe"}, {"bar.exe", "/foo/bar.exe"}},
      {"/foo/ba?",
       {"/foo/ban", "/foo/bat"},
       {"/foo/ba/", "/foo/ba", "foo/ban", "foo/bat", "/foo/banary"}}};
  // In relaxed mode a star may also cross slashes, so "*.exe" now accepts "/usr/bin/foo.exe". The
  // end stays fixed: "foo.exe.bak" and "foo.exe/hallo" are still rejected. Rows 2 and 4 reuse the
  // exact expectations; the latter shows that a question mark takes no slash here either, as
  // "/foo/ba/" doesn't match "/foo/ba?".
  const std::vector<MatchCase> relaxed = {
      {"*.exe",
       {"hallo.welt.exe", "foo.exe", "hallo/welt/foo.exe", "/foo.exe",
        "/usr/bin/foo.exe"},
       {"/usr/share/include/foo.exe.bak", "foo.exe/hallo", "foo.exe.bak"}},
      {"/foo/*.h",
       {"/foo/hallo.h", "/foo/bar.h", "/foo/directory.h/", "/foo/baz/bar.h",
        "/foo/baz/directory.h/"},
       {"foo.h", "foo.h.bak", "/foo/bar.h.bak"}},
      exact[2],
      {"/*.exe", {"/bar.exe", "/foo/bar.exe"}, {"bar.exe"}},
      exact[4]};
  // Each pattern answers exact queries first, then relaxed ones, on the
  // same object: the two compiled forms must not interfere.
  for (size_t i = 0; i < exact.size(); ++i) {
    const Pathspec spec(exact[i].pattern);
    ASSERT_TRUE(spec.IsValid()) << exact[i].pattern;
    ExpectMatches(spec, &Pathspec::IsMatching, exact[i]);
    ExpectMatches(spec, &Pathspec::IsMatchingRelaxed, relaxed[i]);
    // For "*.exe", the path "/foo.exe" has to be rejected, accepted and rejected again. This third
    // pass would fail if the relaxed match had replaced the exact one.
    ExpectMatches(spec, &Pathspec::IsMatching, exact[i]);
  }
}

TEST(T_Pathspec, MatchPrefix) {
  const Pathspec p1("/hallo/welt");
  const Pathspec p2("/hallo/*/welt");
  const Pathspec p3("relative");
  EXPECT_TRUE(p1.IsValid());
  EXPECT_TRUE(p2.IsValid());
  EXPECT_TRUE(p3.IsValid());

  // The pattern must cover the first elements of the path completely. "/hallo/welt/foo" has it as
  // a prefix, but "/hallo/welten" only shares characters with it, and "/hallo" is shorter than the
  // pattern.
  ExpectMatches(p1, &Pathspec::IsPrefixMatching,
                {"/hallo/welt",
                 {"/hallo/welt", "/hallo/welt/", "/hallo/welt/foo",
                  "/hallo/welt/foo/bar"},
                 {"", "hallo/welt/foo/bar", "/hallo/foo/bar",
                  "/hallo/welT/foo/bar", "/hallo/welten", "/hallo"}});
  // The star stands for one element, which may be empty, as in "/hallo//welt/bar". In
  // "/hallo/welt/bar" it takes "welt", which leaves "bar" to compare with "welt", so the path is
  // rejected.
  ExpectMatches(p2, &Pathspec::IsPrefixMatching,
                {"/hallo/*/welt",
                 {"/hallo/foo/welt", "/hallo/foo/welt/bar",
                  "/hallo//welt/bar"},
                 {"/hallo/welt/bar", "/hallo/a/b/welt"}});
  // Prefix matching stays element-wise even after a relaxed match was made.
  EXPECT_TRUE(p2.IsMatchingRelaxed("/hallo/a/b/welt"));
  EXPECT_FALSE(p2.IsPrefixMatching("/hallo/a/b/welt/c"));

  // An absolute pattern is a precondition of prefix matching; a relative one ends the process.
  // EXPECT_DEATH runs the call in a child process, so the test program itself goes on, and ".*"
  // accepts whatever is printed.
  EXPECT_DEATH(p3.IsPrefixMatching("/a/b/c"), ".*");
}

TEST(T_Pathspec, ComparePathspecs) {
  // texts[n - 1] becomes p[n], so the 20 patterns are p[1] to p[20]. The pairs below refer to
  // these numbers; a pattern inserted in the middle shifts them, one added at the end doesn't.
  const char *texts[] = {
      "/hallo/welt",  "/hallo/welt",  "/hallo/welt/",     "/hallo/wel?",
      "/hallo/wel*",  "/hallo/welt/moep", "/hallo/*/moep", "/hallo/*/moep",
      "/hallo/tlew",  "hallo/welt",   "hallo/welt",       "hallo/*/welt",
      "hallo/*/welt", "hallo/?/welt", "hallo/?/welt",     "ha??o/*/w??t",
      "ha??o/*/w??t", "/hallo//welt", "/hallo/welt\\",    "/hallo/wel\\?"};
  std::vector<Pathspec> p;
  p.push_back(Pathspec(""));  // keeps the numbering of the rows below
  for (size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); ++i) {
    p.push_back(Pathspec(texts[i]));
  }

  // Patterns are compared by their parsed form: {2, 3} differ by a trailing slash, {1, 18} by a
  // doubled slash and {1, 19} by a dropped trailing escape, and all of them are equal.
  const int equal[][2] = {{1, 2},   {2, 3},   {3, 1},   {7, 8},  {10, 11},
                          {12, 13}, {14, 15}, {16, 17}, {1, 18}, {1, 19}};
  // What counts is the pattern, not the paths it accepts: "/hallo/wel?" matches "/hallo/welt" but
  // differs from it in {1, 4}. {4, 20} sets a wildcard against the same character escaped, and {1,
  // 10} an absolute against a relative pattern.
  const int different[][2] = {{1, 4},   {4, 5},   {6, 7},   {5, 6},
                              {9, 1},   {9, 3},   {1, 10},  {13, 14},
                              {16, 14}, {12, 16}, {4, 20},  {1, 6}};
  for (size_t i = 0; i < sizeof(equal) / sizeof(equal[0]); ++i) {
    const Pathspec &a = p[equal[i][0]];
    const Pathspec &b = p[equal[i][1]];
    // Both operators are asked, and equality in both directions, so that an operator that isn't
    // symmetric or a != that disagrees with == shows up.
    EXPECT_TRUE(a == b) << "p" << equal[i][0] << " == p" << equal[i][1];
    EXPECT_TRUE(b == a) << "p" << equal[i][1] << " == p" << equal[i][0];
    EXPECT_FALSE(a != b) << "p" << equal[i][0] << " != p" << equal[i][1];
  }
  for (size_t i = 0; i < sizeof(different) / sizeof(different[0]); ++i) {
    const Pathspec &a = p[different[i][0]];
    const Pathspec &b = p[different[i][1]];
    EXPECT_TRUE(a != b) << "p" << different[i][0] << " != p"
                        << different[i][1];
    EXPECT_TRUE(b != a) << "p" << different[i][1] << " != p"
                        << different[i][0];
    EXPECT_FALSE(a == b) << "p" << different[i][0] << " == p"
                         << different[i][1];
  }
  // Validity takes part: invalid patterns of the same shape differ from
  // valid ones.
  EXPECT_TRUE(Pathspec("/a\\x") != Pathspec("/a"));
  // The characters that made the two patterns invalid are different, yet the patterns compare
  // equal.
  EXPECT_TRUE(Pathspec("/a\\x") == Pathspec("/a\\y"));
}

TEST(T_Pathspec, GetGlobString) {
  const std::vector<std::pair<std::string, std::string> > cases = {
      {"/hallo.welt", "/hallo.welt"},
      {"foo.bar\\?", "foo.bar\\?"},
      {"foo/bar/baz.\\*", "foo/bar/baz.\\*"},
      {"/foo[bar]", "/foo[bar]"},
      {"foo(bar)", "foo(bar)"},
      {"/foo/bar{baz}", "/foo/bar{baz}"},
      {"foo/^bar", "foo/^bar"},
      {"foo/bar$", "foo/bar$"},
      {"/moep+test/foo", "/moep+test/foo"},
      {"moep\\\\atest/foo", "moep\\atest/foo"},
      {"/moep+/foo\\?/bar\\*/t[e]st/hallo.welt",
       "/moep+/foo\\?/bar\\*/t[e]st/hallo.welt"},
      {"//a/*//?b/", "/a/*/?b"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Pathspec spec(cases[i].first);
    EXPECT_TRUE(spec.IsValid()) << cases[i].first;
    EXPECT_EQ(cases[i].second, spec.GetGlobString()) << cases[i].first;
    // cached: a second call answers the same
    EXPECT_EQ(cases[i].second, spec.GetGlobString()) << cases[i].first;
  }

  const Pathspec spec("/a/b\\*c/?d*");
  const Pathspec::GlobStringSequence &sequence = spec.GetGlobStringSequence();
  // ASSERT, because the indexing below would run past the end of a shorter sequence. The strings
  // are the elements without slashes; "b\\*c" keeps its escape here too.
  ASSERT_EQ(3u, sequence.size());
  EXPECT_EQ("a", sequence[0]);
  EXPECT_EQ("b\\*c", sequence[1]);
  EXPECT_EQ("?d*", sequence[2]);
}

TEST(T_Pathspec, CopyConstructor) {
  // The original answers a match and a glob query before it is copied, so the copy is made from an
  // object that has been used, not from a fresh one.
  const Pathspec p1("/test/*.foo");
  EXPECT_TRUE(p1.IsValid());
  EXPECT_TRUE(p1.IsMatching("/test/bar.foo"));
  EXPECT_EQ("/test/*.foo", p1.GetGlobString());

  const Pathspec p2(p1);
  EXPECT_TRUE(p2.IsValid());
  // Asks the original again: copying must leave it usable.
  EXPECT_TRUE(p1.IsMatching("/test/baz.foo"));
  EXPECT_EQ("/test/*.foo", p2.GetGlobString());
  EXPECT_TRUE(p2.IsMatching("/test/baz.foo"));

  // Lives on the heap so that it can be destroyed while its copy is still in use.
  Pathspec *p3 = new Pathspec("/heap/path?spec");
  ASSERT_NE(static_cast<Pathspec *>(NULL), p3);
  EXPECT_TRUE(p3->IsValid());
  EXPECT_TRUE(p3->IsMatching("/heap/path.spec"));
  EXPECT_EQ("/heap/path?spec", p3->GetGlobString());

  const Pathspec p4(*p3);
  EXPECT_TRUE(p4.IsValid());
  EXPECT_FALSE(p4.IsMatching("/heap/pathspec"));
  EXPECT_EQ("/heap/path?spec", p4.GetGlobString());

  // From here on p4 has to stand on its own; state shared with p3 would now be dangling. The
  // relaxed match below is the first one asked of this pattern, so it has to work from what p4
  // itself holds.
  delete p3;
  EXPECT_TRUE(p4.IsValid());
  EXPECT_TRUE(p4.IsMatchingRelaxed("/heap/path!spec"));
  EXPECT_TRUE(p4.IsMatching("/heap/path+spec"));
  EXPECT_EQ("/heap/path?spec", p4.GetGlobString());

  Pathspec *p5 = new Pathspec("/another/heap/*.spec");
  ASSERT_NE(static_cast<Pathspec *>(NULL), p5);
  EXPECT_TRUE(p5->IsValid());
  EXPECT_TRUE(p5->IsMatching("/another/heap/path.spec"));

  const Pathspec p6(*p5);
  EXPECT_TRUE(p6.IsValid());
  EXPECT_FALSE(p6.IsMatchingRelaxed("/heap/path!spec"));
  // The relaxed star spans "funny/path", which the exact form would refuse. With the exact match
  // that follows, p6 has used both forms before its source is deleted.
  EXPECT_TRUE(p6.IsMatchingRelaxed("/another/heap/funny/path.spec"));
  EXPECT_TRUE(p6.IsMatching("/another/heap/funny.spec"));

  delete p5;
  EXPECT_TRUE(p6.IsValid());
  EXPECT_FALSE(p6.IsMatchingRelaxed("/does/not/match"));
  EXPECT_TRUE(p6.IsMatchingRelaxed("/another/heap/path.spec"));
  EXPECT_TRUE(p6.IsMatching("/another/heap/funny.spec"));
}

TEST(T_Pathspec, AssignmentOperator) {
  const Pathspec p1("/test/*.foo");
  EXPECT_TRUE(p1.IsValid());
  EXPECT_TRUE(p1.IsMatching("/test/bar.foo"));
  EXPECT_EQ("/test/*.foo", p1.GetGlobString());

  // The target gets a pattern and a match of its own first, so that the assignment has old state
  // to replace.
  Pathspec p2("/test/garbage");
  EXPECT_TRUE(p2.IsValid());
  EXPECT_FALSE(p2.IsMatching("foo/bar"));
  EXPECT_EQ("/test/garbage", p2.GetGlobString());

  p2 = p1;
  EXPECT_TRUE(p1.IsMatching("/test/baz.foo"));
  EXPECT_EQ("/test/*.foo", p2.GetGlobString());
  EXPECT_TRUE(p2.IsMatching("/test/baz.foo"));
  EXPECT_FALSE(p2.IsMatching("/test/garbage"));

  Pathspec *p3 = new Pathspec("/heap/path?spec");
  ASSERT_NE(static_cast<Pathspec *>(NULL), p3);
  EXPECT_TRUE(p3->IsValid());
  EXPECT_TRUE(p3->IsMatching("/heap/path.spec"));
  EXPECT_EQ("/heap/path?spec", p3->GetGlobString());

  Pathspec p4("/short/term");
  EXPECT_TRUE(p4.IsValid());
  EXPECT_FALSE(p4.IsMatching("/heap/pathspec"));
  EXPECT_EQ("/short/term", p4.GetGlobString());

  p4 = *p3;
  EXPECT_TRUE(p4.IsValid());
  // Rejected before the assignment as well, but now for another reason: the question mark needs
  // one character between "path" and "spec".
  EXPECT_FALSE(p4.IsMatching("/heap/pathspec"));
  EXPECT_EQ("/heap/path?spec", p4.GetGlobString());

  // The assigned object must not depend on its source, just like a copied one. p4 makes its first
  // relaxed match only after p3 is gone.
  delete p3;
  EXPECT_TRUE(p4.IsValid());
  EXPECT_TRUE(p4.IsMatchingRelaxed("/heap/path!spec"));
  EXPECT_TRUE(p4.IsMatching("/heap/path+spec"));
  EXPECT_EQ("/heap/path?spec", p4.GetGlobString());

  Pathspec *p5 = new Pathspec("/another/heap/*.spec");
  ASSERT_NE(static_cast<Pathspec *>(NULL), p5);
  EXPECT_TRUE(p5->IsValid());
  EXPECT_TRUE(p5->IsMatching("/another/heap/path.spec"));

  // Starts out relative and is queried in exact and relaxed mode, so both forms belong to the old
  // pattern when p5 is assigned.
  Pathspec p6("will/be/overwritten");
  EXPECT_TRUE(p6.IsValid());
  EXPECT_TRUE(p6.IsMatching("will/be/overwritten"));
  // Relaxed matching doesn't relax the leading slash: a relative pattern still rejects an absolute
  // path.
  EXPECT_FALSE(p6.IsMatchingRelaxed("/will/be/overwritten"));
  EXPECT_EQ("will/be/overwritten", p6.GetGlobString());
  // Prefix matching needs an absolute pattern; fill that cache on p5.
  EXPECT_TRUE(p5->IsPrefixMatching("/another/heap/x.spec/below"));

  // p5 has made exact and prefix matches but no relaxed one, while p6 holds a relaxed match of its
  // old pattern. That one must be dropped although the source may have nothing to put in its
  // place; otherwise the second check below would fail.
  p6 = *p5;
  EXPECT_FALSE(p6.IsMatchingRelaxed("/heap/path!spec"));
  EXPECT_TRUE(p6.IsMatchingRelaxed("/another/heap/funny/path.spec"));
  EXPECT_TRUE(p6.IsMatching("/another/heap/funny.spec"));
  EXPECT_FALSE(p6.IsMatching("will/be/overwritten"));
  EXPECT_EQ("/another/heap/*.spec", p6.GetGlobString());

  delete p5;
  EXPECT_TRUE(p6.IsValid());
  EXPECT_FALSE(p6.IsMatchingRelaxed("/does/not/match"));
  EXPECT_TRUE(p6.IsMatchingRelaxed("/another/heap/path.spec"));
  EXPECT_TRUE(p6.IsMatching("/another/heap/funny.spec"));
  // This is p6's first prefix match, made after p5 is gone. It also shows that p6 took over being
  // absolute, since a relative pattern would end the process here.
  EXPECT_TRUE(p6.IsPrefixMatching("/another/heap/x.spec/below"));

  // After a prefix match was compiled, assignment replaces it as well.
  Pathspec p7("/old/prefix");
  EXPECT_TRUE(p7.IsPrefixMatching("/old/prefix/below"));
  // The source is a temporary that is destroyed at the end of this statement, so the checks below
  // run on what p7 holds by itself.
  p7 = Pathspec("/new/prefix");
  EXPECT_FALSE(p7.IsPrefixMatching("/old/prefix/below"));
  EXPECT_TRUE(p7.IsPrefixMatching("/new/prefix/below"));

  // Self-assignment keeps the pattern and its compiled state usable.
  Pathspec &self = p7;
  // Both sides are the same object. An assignment that released its own state before reading the
  // other side would lose the pattern here.
  p7 = self;
  EXPECT_TRUE(p7.IsPrefixMatching("/new/prefix/below"));
  EXPECT_EQ("/new/prefix", p7.GetGlobString());
}
