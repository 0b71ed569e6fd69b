/*
 * Tests how options managers turn configuration files into parameters, including their recorded
 * sources, protection, template variables and export to the environment. The typed tests put the
 * same files through a shell-backed manager and a plain line parser, while the remaining suites
 * cover what is particular to one of them, the default search order and the template substitution.
 * A test usually writes and closes a file, parses it, then queries the manager for values and
 * sources. The environment and the log hook are shared by the whole process, so fixtures restore
 * state, and tests without a fixture turn tainting off or unset their variables by hand.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kelvo/options.h"
#include "kelvo/util/file_guard.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "test/common/process_state_check.h"

namespace {

// The tests rely on the split at the first dot: "repo" is the org template and "kelvo.test" names
// the domain files.
const char *kTestFqrn = "repo.kelvo.test";

// Points into the live LogCapture and owns nothing; NULL means that no capture is active.
std::vector<std::string> *g_log_messages = NULL;
// The log hook is a plain function without an object argument, so the message reaches the capture
// through the global pointer.
void CaptureLog(const LogSource /* source */, const int /* mask */,
                const char *msg) {
  if (g_log_messages != NULL) g_log_messages->push_back(msg);
}

// Collects log messages for its lifetime.
class LogCapture {
 public:
  // The target is set before the hook is installed, and the destructor removes the hook before it
  // clears the target. Two captures must not overlap: the second takes over the global pointer,
  // and the first one to be destroyed ends capturing for both.
  LogCapture() {
    g_log_messages = &messages;
    SetAltLogFunc(CaptureLog);
  }
  ~LogCapture() {
    SetAltLogFunc(NULL);
    g_log_messages = NULL;
  }
  // Compares whole messages, not substrings, so callers must give the exact and complete log text.
  bool Contains(const std::string &text) const {
    for (unsigned i = 0; i < messages.size(); ++i) {
      if (messages[i] == text) return true;
    }
    return false;
  }
  std::vector<std::string> messages;
};

// Truncates an existing file. The content ends at the first NUL byte because it goes through
// fputs.
bool WriteFile(const std::string &path, const std::string &content) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == NULL) return false;
  const bool ok = fputs(content.c_str(), f) >= 0;
  // fclose comes first in the expression so that the file is closed even if fputs failed. It also
  // reports errors that show up only when the buffer is flushed.
  return (fclose(f) == 0) && ok;
}

}  // anonymous namespace

// Each typed test gets a new fixture, hence a fresh manager and two fresh files. The second file
// sets a single key that the first one sets too, which lets tests observe overwriting.
template <typename OptionsT>
class T_Options : public ::testing::Test {
  // The first member, so that it restores last: the options managers and
  // fetchers of the tests export variables and ignore SIGPIPE for the whole
  // process.
  ProcessStateGuard process_state_guard_;

 protected:
  virtual void SetUp() {
    FILE *temp_file =
        CreateTempFile("./kelvo_ut_options", 0600, "w", &config_file_);
    ASSERT_TRUE(temp_file != NULL);
    unlink_guard_.Set(config_file_);
    FILE *temp_file_2 =
        CreateTempFile("./kelvo_ut_options2", 0600, "w", &config_file_2_);
    ASSERT_TRUE(temp_file_2 != NULL);
    unlink_guard_2_.Set(config_file_2_);

    // Of these 19 lines, 14 define a parameter. The other five do not count: the one without an
    // equal sign, the two with nothing but blanks before it, the empty line and the lone "#". The
    // last line has no newline, so BAR also covers a file that ends in the middle of a line.
    const std::string config_content =
        "KELVO_CACHE_BASE=/root/kelvo_testing/cache\n"
        "KELVO_RELOAD_SOCKETS=/root/kelvo_testing/cache\n"
        "KELVO_SERVER_URL=http://stratum1:3128/data\n"
        "IdontHaveAnEqual\n"
        "I=have=twoEquals\n"
        "XYZABC = and spaces\n"
        "value=\n"
        "KELVO_SHARED_CACHE=no\n"
        "KELVO_HTTP_PROXY=DIRECT\n"
        "export A=B\n"
        "=only equal sign\n"
        " =equal sign with space\n"
        "\n"
        "#\n"
        "D=E # with a comment\n"
        "F=\"G\"\n"
        "H='I' \n"
        "FOO=abc/@fqrn@/@foo@.@bar@\n"
        "BAR=someone@example.org";
    fputs(config_content.c_str(), temp_file);
    // Closing flushes the buffered text; a manager that parsed the file earlier could see it empty
    // or cut off.
    ASSERT_EQ(0, fclose(temp_file));
    fputs("KELVO_CACHE_BASE=/overwritten\n", temp_file_2);
    ASSERT_EQ(0, fclose(temp_file_2));
  }

  // An empty tag that selects an ExpectedValues overload by manager type. A manager that accepts a
  // different number of lines needs a change only in its own overload.
  template <typename T>
  class type {};
  unsigned ExpectedValues(const type<BashOptionsManager>) { return 14; }
  unsigned ExpectedValues(const type<SimpleOptionsParser>) { return 14; }
  unsigned ExpectedValues() { return ExpectedValues(type<OptionsT>()); }

  OptionsT options_manager_;
  UnlinkGuard unlink_guard_;
  UnlinkGuard unlink_guard_2_;
  std::string config_file_;
  std::string config_file_2_;
};

typedef ::testing::Types<BashOptionsManager, SimpleOptionsParser>
    OptionsManagers;
TYPED_TEST_SUITE(T_Options, OptionsManagers);

TYPED_TEST(T_Options, ParsePath) {
  OptionsManager &options_manager = TestFixture::options_manager_;
  const std::string &config_file = TestFixture::config_file_;
  const unsigned expected_number_elements = TestFixture::ExpectedValues();

  // The test hands this object over in SwitchTemplateManager and does not delete it.
  DefaultOptionsTemplateManager *opt_templ_mgr =
      new DefaultOptionsTemplateManager(kTestFqrn);
  opt_templ_mgr->SetTemplate("foo", "fourtytwo");
  // The file is parsed before the templates are switched, so FOO has to be expanded afterwards
  // from its stored text. "abc/@fqrn@/@foo@.@bar@" becomes "abc/repo.kelvo.test/fourtytwo.@bar@";
  // the unknown @bar@ stays as written.
  options_manager.ParsePath(config_file, false);
  options_manager.SwitchTemplateManager(opt_templ_mgr);
  ASSERT_EQ(expected_number_elements, options_manager.GetAllKeys().size());

  struct Row {
    const char *key;
    // A std::string, not a char pointer, because the row for FOO is concatenated at run time.
    std::string value;
    bool check_source;
  };
  const Row rows[] = {
      {"KELVO_CACHE_BASE", "/root/kelvo_testing/cache", true},
      {"KELVO_RELOAD_SOCKETS", "/root/kelvo_testing/cache", true},
      {"KELVO_SERVER_URL", "http://stratum1:3128/data", true},
      {"KELVO_SHARED_CACHE", "no", true},
      {"KELVO_HTTP_PROXY", "DIRECT", true},
      {"value", "", true},
      {"D", "E", false},
      {"F", "G", false},
      {"H", "I", false},
      {"FOO", "abc/" + std::string(kTestFqrn) + "/fourtytwo.@bar@", false},
      {"BAR", "someone@example.org", false},
      {"I", "have=twoEquals", false},
      {"A", "B", false},
  };
  std::string container;
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    EXPECT_TRUE(options_manager.GetValue(rows[i].key, &container))
        << rows[i].key;
    EXPECT_EQ(rows[i].value, container) << rows[i].key;
    if (rows[i].check_source) {
      EXPECT_TRUE(options_manager.GetSource(rows[i].key, &container));
      EXPECT_EQ(config_file, container);
    }
  }
  // Only the presence of the key is checked, because the line has blanks around its equal sign. To
  // a shell that is a command called XYZABC with arguments, not an assignment.
  EXPECT_TRUE(options_manager.IsDefined("XYZABC"));
}

TYPED_TEST(T_Options, ParsePathNoFile) {
  OptionsManager &options_manager = TestFixture::options_manager_;
  options_manager.ParsePath("somethingThatDoesntExists", false);
  // A missing file leaves the manager empty and does not end the process.
  ASSERT_EQ(0u, options_manager.GetAllKeys().size());
}

TYPED_TEST(T_Options, ProtectedParameter) {
  OptionsManager &options_manager = TestFixture::options_manager_;
  const std::string &config_file = TestFixture::config_file_;
  const std::string &config_file_2 = TestFixture::config_file_2_;
  std::string container;

  // Without protection the file parsed later wins.
  options_manager.ParsePath(config_file, false);
  options_manager.ParsePath(config_file_2, false);
  EXPECT_TRUE(options_manager.GetValue("KELVO_CACHE_BASE", &container));
  EXPECT_EQ("/overwritten", container);

  options_manager.ClearConfig();
  options_manager.ParsePath(config_file, false);
  // Protection freezes the value held at this moment, so the first file has to be parsed before
  // this call.
  options_manager.ProtectParameter("KELVO_CACHE_BASE");
  {
    // The inner scope removes the log hook as soon as the message has been checked.
    LogCapture log;
    options_manager.ParsePath(config_file_2, false);
    EXPECT_TRUE(log.Contains(
        "error in kelvo configuration: attempt to change protected "
        "KELVO_CACHE_BASE from /root/kelvo_testing/cache to /overwritten"));
  }
  EXPECT_TRUE(options_manager.GetValue("KELVO_CACHE_BASE", &container));
  EXPECT_NE("/overwritten", container);
  // A refused change leaves the source alone as well: it still names the first file, not the one
  // that tried to overwrite the value.
  EXPECT_TRUE(options_manager.GetSource("KELVO_CACHE_BASE", &container));
  EXPECT_EQ(config_file, container);

  // The same value passes and takes the new source.
  options_manager.SetValue("KELVO_CACHE_BASE", "/root/kelvo_testing/cache");
  EXPECT_TRUE(options_manager.GetSource("KELVO_CACHE_BASE", &container));
  EXPECT_EQ("@INTERNAL@", container);

  // Unsetting drops the protection too.
  options_manager.UnsetValue("KELVO_CACHE_BASE");
  options_manager.ParsePath(config_file_2, false);
  EXPECT_TRUE(options_manager.GetValue("KELVO_CACHE_BASE", &container));
  EXPECT_EQ("/overwritten", container);
}

TYPED_TEST(T_Options, GetEnvironmentSubset) {
  OptionsManager &options_manager = TestFixture::options_manager_;
  options_manager.ParsePath(TestFixture::config_file_, false);
  EXPECT_EQ(0u,
            options_manager.GetEnvironmentSubset("NO_SUCH_PREFIX", false).size());
  // The five are KELVO_CACHE_BASE, KELVO_RELOAD_SOCKETS, KELVO_SERVER_URL, KELVO_SHARED_CACHE and
  // KELVO_HTTP_PROXY.
  EXPECT_EQ(5u, options_manager.GetEnvironmentSubset("KELVO", false).size());
  std::vector<std::string> env =
      options_manager.GetEnvironmentSubset("KELVO_CACHE", false);
  ASSERT_EQ(1u, env.size());
  EXPECT_EQ("KELVO_CACHE_BASE=/root/kelvo_testing/cache", env[0]);
  // With true, the prefix is cut from the returned name: KELVO_CACHE_BASE without "KELVO_CACHE_"
  // leaves BASE.
  env = options_manager.GetEnvironmentSubset("KELVO_CACHE_", true);
  ASSERT_EQ(1u, env.size());
  EXPECT_EQ("BASE=/root/kelvo_testing/cache", env[0]);
}

TYPED_TEST(T_Options, SetValue) {
  OptionsManager &options_manager = TestFixture::options_manager_;
  std::string arg;
  options_manager.ParsePath(TestFixture::config_file_, false);
  EXPECT_TRUE(options_manager.GetValue("KELVO_CACHE_BASE", &arg));
  EXPECT_EQ("/root/kelvo_testing/cache", arg);
  options_manager.SetValue("KELVO_CACHE_BASE", "new");
  EXPECT_TRUE(options_manager.GetValue("KELVO_CACHE_BASE", &arg));
  EXPECT_EQ("new", arg);
  options_manager.SetValue("UNKNOWN_BEFORE", "information");
  EXPECT_TRUE(options_manager.GetValue("UNKNOWN_BEFORE", &arg));
  EXPECT_EQ("information", arg);
  // Changes the value like SetValue but records "kelvo_talk" as the source instead of
  // "@INTERNAL@".
  options_manager.SetValueFromTalk("UNKNOWN_BEFORE", "talk");
  EXPECT_TRUE(options_manager.GetSource("UNKNOWN_BEFORE", &arg));
  EXPECT_EQ("kelvo_talk", arg);

  EXPECT_TRUE(options_manager.IsDefined("KELVO_SERVER_URL"));
  options_manager.UnsetValue("KELVO_SERVER_URL");
  EXPECT_FALSE(options_manager.IsDefined("KELVO_SERVER_URL"));
  EXPECT_FALSE(options_manager.GetValue("KELVO_SERVER_URL", &arg));
  // The string still held "kelvo_talk" from the source lookup above, so a failed GetValue has to
  // clear its output, not just return false.
  EXPECT_EQ("", arg);
  EXPECT_FALSE(options_manager.GetSource("KELVO_SERVER_URL", &arg));
  // A missing mandatory value surfaces as an exception that the caller can catch; the process does
  // not exit.
  EXPECT_THROW(options_manager.GetValueOrDie("KELVO_SERVER_URL"),
               std::runtime_error);
  EXPECT_EQ("talk", options_manager.GetValueOrDie("UNKNOWN_BEFORE"));
}

TYPED_TEST(T_Options, TaintEnvironment) {
  OptionsManager &options_manager = TestFixture::options_manager_;
  std::string arg;
  options_manager.ParsePath(TestFixture::config_file_, false);
  EXPECT_FALSE(options_manager.GetValue("NO_SUCH_OPTION", &arg));
  options_manager.SetValue("NO_SUCH_OPTION", "xxx");
  EXPECT_TRUE(options_manager.GetValue("NO_SUCH_OPTION", &arg));
  // A fatal assertion, because the next line builds a comparison from the returned pointer and
  // must not get NULL.
  ASSERT_TRUE(getenv("NO_SUCH_OPTION") != NULL);
  EXPECT_EQ(arg, getenv("NO_SUCH_OPTION"));
  EXPECT_TRUE(getenv("KELVO_CACHE_BASE") != NULL);
  options_manager.UnsetValue("KELVO_CACHE_BASE");
  EXPECT_TRUE(getenv("KELVO_CACHE_BASE") == NULL);

  // From here on the manager and the environment diverge: unsetting removes the parameter from the
  // manager but leaves the exported "xxx", and new values are not exported. The fixture's process
  // state guard cleans up the leftover variable.
  options_manager.set_taint_environment(false);
  options_manager.UnsetValue("NO_SUCH_OPTION");
  ASSERT_TRUE(getenv("NO_SUCH_OPTION") != NULL);
  EXPECT_EQ(arg, getenv("NO_SUCH_OPTION"));
  options_manager.SetValue("NO_SUCH_OPTION_NOTAINT", "xxx");
  EXPECT_TRUE(options_manager.GetValue("NO_SUCH_OPTION_NOTAINT", &arg));
  EXPECT_TRUE(getenv("NO_SUCH_OPTION_NOTAINT") == NULL);
}

// The quoting rules of the simple parser, line by line.
TEST(T_OptionsSimple, LineForms) {
  struct Case {
    const char *line;
    const char *key;
    const char *value;  // NULL: no parameter
  };
  // A pair of quotes is removed only if it matches and encloses something, so "" and '' stay as
  // they are. The comment is cut before the quotes are looked at: X="a#b" first becomes X="a,
  // whose quote has no partner any more and remains in the value. A leading export, readonly or
  // eval is dropped, but any other blank inside the key rejects the line.
  const Case cases[] = {
      {"X=\"\"", "X", "\"\""},
      {"X=''", "X", "''"},
      {"X=\"a\"", "X", "a"},
      {"X=\"a#b\"", "X", "\"a"},
      {"X=\"a'", "X", "\"a'"},
      {"readonly X=ro", "X", "ro"},
      {"eval X=ev", "X", "ev"},
      {"  export   X = spaced  ", "X", "spaced"},
      {"X Y=1", "X Y", NULL},
      {"# X=1", "X", NULL},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    std::string path;
    FILE *f = CreateTempFile("./kelvo_ut_options_line", 0600, "w", &path);
    ASSERT_TRUE(f != NULL);
    // Lives for one round of the loop, so every case has its own file.
    UnlinkGuard guard(path);
    fprintf(f, "%s\n", cases[i].line);
    ASSERT_EQ(0, fclose(f));

    SimpleOptionsParser parser;
    // There is no process state guard in this test, so X must not reach the environment.
    parser.set_taint_environment(false);
    ASSERT_TRUE(parser.TryParsePath(path));
    std::string value;
    if (cases[i].value == NULL) {
      // Counting all keys is stricter than looking up one: it would also notice the line being
      // stored under a mangled name. The key column plays no part in these rows.
      EXPECT_EQ(0u, parser.GetAllKeys().size()) << cases[i].line;
    } else {
      EXPECT_TRUE(parser.GetValue(cases[i].key, &value)) << cases[i].line;
      EXPECT_EQ(cases[i].value, value) << cases[i].line;
    }
  }
  SimpleOptionsParser parser;
  // Unlike ParsePath, which returns nothing, TryParsePath reports the missing file to its caller.
  EXPECT_FALSE(parser.TryParsePath("./kelvo_ut_options_missing"));
}

// A key holding a NUL byte (a damaged or binary file) cannot become an
// environment variable: that line is skipped, the rest of the file is read.
TEST(T_OptionsSimple, DamagedKeySkipped) {
  // The explicit lengths, 5 and 6, keep the embedded NUL; a string built from the bare literal
  // would end there.
  const std::string lines[] = {
      std::string("\0X=1\n", 5), std::string("A\0B=2\n", 6),
  };
  for (unsigned i = 0; i < sizeof(lines) / sizeof(lines[0]); ++i) {
    std::string path;
    FILE *f = CreateTempFile("./kelvo_ut_options_damaged", 0600, "w", &path);
    ASSERT_TRUE(f != NULL);
    UnlinkGuard guard(path);
    const std::string content = "KELVO_BEFORE=b\n" + lines[i] +
                                "KELVO_AFTER_DAMAGED=yes\n";
    // fwrite takes a length and so gets past the NUL byte, where fputs would stop.
    ASSERT_EQ(content.size(), fwrite(content.data(), 1, content.size(), f));
    ASSERT_EQ(0, fclose(f));

    SimpleOptionsParser parser;  // taints the environment, as mounts do
    ASSERT_TRUE(parser.TryParsePath(path)) << i;
    std::string value;
    EXPECT_TRUE(parser.GetValue("KELVO_BEFORE", &value)) << i;
    EXPECT_TRUE(parser.GetValue("KELVO_AFTER_DAMAGED", &value)) << i;
    EXPECT_EQ("yes", value) << i;
    ASSERT_TRUE(getenv("KELVO_AFTER_DAMAGED") != NULL);
    EXPECT_STREQ("yes", getenv("KELVO_AFTER_DAMAGED"));
    // Exactly the two good keys: the damaged line must not appear under a shortened name such as
    // "A" either.
    EXPECT_EQ(2u, parser.GetAllKeys().size()) << i;
    // Done by hand because no guard restores the environment here. Otherwise the second round
    // would find the variables of the first and pass even if nothing had been exported.
    unsetenv("KELVO_BEFORE");
    unsetenv("KELVO_AFTER_DAMAGED");
  }
}

TEST(T_OptionsSimple, OnOffAndDump) {
  SimpleOptionsParser parser;
  parser.set_taint_environment(false);
  // Mixed spellings, since the check ignores case.
  const char *on[] = {"yes", "True", "1", "ON"};
  const char *off[] = {"no", "Off", "0", "FALSE"};
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_TRUE(parser.IsOn(on[i])) << on[i];
    EXPECT_FALSE(parser.IsOff(on[i])) << on[i];
    EXPECT_TRUE(parser.IsOff(off[i])) << off[i];
    EXPECT_FALSE(parser.IsOn(off[i])) << off[i];
  }
  // IsOff is not the negation of IsOn: a word that is in neither list is false for both.
  EXPECT_FALSE(parser.IsOn("enabled"));
  EXPECT_FALSE(parser.IsOff("enabled"));
  EXPECT_FALSE(parser.IsOn(""));

  // Set in the order B, A, C to show that the dump is sorted by key.
  parser.SetValue("B", "it's odd");
  parser.SetValue("A", "/a-b.c:1,2_3");
  parser.SetValue("C", "");
  // A value made of plain characters is printed bare, and so is an empty one. The blank and the
  // apostrophe in "it's odd" cause single quotes around it, with the apostrophe escaped by a
  // backslash.
  EXPECT_EQ(
      "A=/a-b.c:1,2_3    # from @INTERNAL@\n"
      "B='it\\'s odd'    # from @INTERNAL@\n"
      "C=    # from @INTERNAL@\n",
      parser.Dump());
}

TEST(T_OptionsSimple, SwitchTemplateManager) {
  SimpleOptionsParser parser;
  parser.set_taint_environment(false);
  // No template manager is set yet, so the placeholder is stored and returned literally.
  parser.SetValue("P", "x/@fqrn@");
  parser.SetValue("Q", "plain");
  std::string value;
  EXPECT_TRUE(parser.GetValue("P", &value));
  EXPECT_EQ("x/@fqrn@", value);

  parser.SwitchTemplateManager(new DefaultOptionsTemplateManager(kTestFqrn));
  EXPECT_TRUE(parser.GetValue("P", &value));
  EXPECT_EQ("x/" + std::string(kTestFqrn), value);
  // Expanding a value does not count as setting it, so the source stays the same.
  EXPECT_TRUE(parser.GetSource("P", &value));
  EXPECT_EQ("@INTERNAL@", value);

  // A templated value that was unset comes back on the next switch.
  parser.UnsetValue("P");
  DefaultOptionsTemplateManager *org_only =
      new DefaultOptionsTemplateManager("other.kelvo.test");
  // Expansion starts from the stored text "x/@fqrn@", not from the earlier result
  // "x/repo.kelvo.test", which has no placeholder left to replace.
  parser.SwitchTemplateManager(org_only);
  EXPECT_TRUE(parser.GetValue("P", &value));
  EXPECT_EQ("x/other.kelvo.test", value);
  EXPECT_TRUE(parser.GetSource("P", &value));
  // The value came back but its source did not; unsetting had dropped that record.
  EXPECT_EQ("", value);

  // A copy has its own template manager with the same variables.
  SimpleOptionsParser copy(parser);
  // Without a template manager the value falls back to its unexpanded text. The original keeps its
  // expansion, which shows that the two objects do not share the manager.
  copy.SwitchTemplateManager(NULL);
  EXPECT_TRUE(copy.GetValue("P", &value));
  EXPECT_EQ("x/@fqrn@", value);
  EXPECT_TRUE(parser.GetValue("P", &value));
  EXPECT_EQ("x/other.kelvo.test", value);
  EXPECT_TRUE(parser.GetValue("Q", &value));
  EXPECT_EQ("plain", value);
}

// Records which files ParseDefault asks for, and in which order.
class RecordingOptionsManager : public OptionsManager {
 public:
  // Opens no file, so no parameter can come from the machine's configuration. The "ext:" prefix
  // makes the external flag visible in the recorded path.
  virtual void ParsePath(const std::string &config_file, const bool external) {
    parsed.push_back((external ? "ext:" : "") + config_file);
  }
  std::vector<std::string> parsed;
};

TEST(T_OptionsDefault, SearchOrder) {
  RecordingOptionsManager options;
  options.set_taint_environment(false);
  // Both values would normally come from parsed files; since this class reads none, they must be
  // set before ParseDefault builds the paths.
  options.SetValue("KELVO_MOUNT_DIR", "/kelvo");
  options.SetValue("KELVO_CONFIG_REPOSITORY", "config.kelvo.test");
  options.ParseDefault(kTestFqrn);
  // As later files win, the order is also the precedence: default, then domain, then repository.
  // Within each group the external file comes first and the .local file last, so local settings
  // override the rest.
  const char *expected[] = {
      "/etc/kelvo/default.conf",
      "ext:/kelvo/config.kelvo.test/etc/kelvo/default.conf",
      "/etc/kelvo/default.local",
      "ext:/kelvo/config.kelvo.test/etc/kelvo/domain.d/kelvo.test.conf",
      "/etc/kelvo/domain.d/kelvo.test.conf",
      "/etc/kelvo/domain.d/kelvo.test.local",
      "ext:/kelvo/config.kelvo.test/etc/kelvo/config.d/repo.kelvo.test.conf",
      "/etc/kelvo/config.d/repo.kelvo.test.conf",
      "/etc/kelvo/config.d/repo.kelvo.test.local",
  };
  // Files of /etc/kelvo/default.d, if the machine has any, come second.
  std::vector<std::string> parsed;
  for (unsigned i = 0; i < options.parsed.size(); ++i) {
    // Only a match at position 0 is dropped, which makes the result independent of the machine.
    // External entries begin with "ext:" and are kept.
    if (options.parsed[i].find("/etc/kelvo/default.d/") != 0)
      parsed.push_back(options.parsed[i]);
  }
  // Has to be fatal, because the loop below uses the index of parsed for the expected array.
  ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), parsed.size());
  for (unsigned i = 0; i < parsed.size(); ++i)
    EXPECT_EQ(expected[i], parsed[i]);

  // The configuration repository is frozen after the default files.
  options.SetValue("KELVO_CONFIG_REPOSITORY", "evil.kelvo.test");
  std::string value;
  options.GetValue("KELVO_CONFIG_REPOSITORY", &value);
  EXPECT_EQ("config.kelvo.test", value);

  RecordingOptionsManager no_repo;
  no_repo.set_taint_environment(false);
  no_repo.ParseDefault("");
  // Guards front() and back(), which are undefined on an empty vector. Only the two ends are
  // compared, as files from default.d may lie between them.
  ASSERT_LE(2u, no_repo.parsed.size());
  EXPECT_EQ("/etc/kelvo/default.conf", no_repo.parsed.front());
  EXPECT_EQ("/etc/kelvo/default.local", no_repo.parsed.back());
}

TEST(T_OptionsDefault, UnsafeNamesBuildNoPath) {
  // Covers parent directories, slashes, doubled dots, blanks and shell characters. The last name
  // consists of ordinary letters and one dot but is 63 characters long, and it is refused too.
  const std::string names[] = {"../../tmp/evil.x", "a/b.c",
                               "a..b.c",           "bad name.x",
                               "x$(touch y).z",    std::string(61, 'a') + ".x"};
  for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
    RecordingOptionsManager options;
    options.set_taint_environment(false);
    LogCapture log;
    options.ParseDefault(names[i]);
    EXPECT_TRUE(log.Contains(
        std::string("invalid repository name, not reading its "
                    "configuration: ") + names[i]))
        << names[i];
    // A refused name does not stop the machine-wide defaults from being read. Anything else in the
    // list would be a path built from the name.
    for (unsigned j = 0; j < options.parsed.size(); ++j) {
      EXPECT_TRUE(options.parsed[j] == "/etc/kelvo/default.conf" ||
                  options.parsed[j] == "/etc/kelvo/default.local" ||
                  options.parsed[j].find("/etc/kelvo/default.d/") == 0)
          << names[i] << ": " << options.parsed[j];
    }
  }
}

TEST(T_OptionsDefault, HasConfigRepository) {
  struct Case {
    const char *mount_dir;  // NULL: undefined
    const char *config_repo;
    bool result;
    const char *path;
  };
  // A lookup needs both parameters, a non-empty repository name that contains no path parts, and a
  // repository other than the one being asked about. In the last row the path is mount directory,
  // slash, repository name and "/etc/kelvo/".
  const Case cases[] = {
      {NULL, "config.kelvo.test", false, ""},
      {"/kelvo", NULL, false, ""},
      {"/kelvo", "", false, ""},
      {"/kelvo", kTestFqrn, false, ""},
      {"/kelvo", "../etc", false, ""},
      {"/kelvo", "a/b", false, ""},
      {"/kelvo", "config.kelvo.test", true,
       "/kelvo/config.kelvo.test/etc/kelvo/"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SimpleOptionsParser options;
    options.set_taint_environment(false);
    // NULL leaves the parameter undefined, which is a different case from the empty string.
    if (cases[i].mount_dir) options.SetValue("KELVO_MOUNT_DIR", cases[i].mount_dir);
    if (cases[i].config_repo)
      options.SetValue("KELVO_CONFIG_REPOSITORY", cases[i].config_repo);
    std::string path;
    EXPECT_EQ(cases[i].result, options.HasConfigRepository(kTestFqrn, &path))
        << i;
    // The path is compared only on success; the empty strings in the other rows are not checked.
    if (cases[i].result) {
      EXPECT_EQ(cases[i].path, path);
    }
  }
}

// Gives each shell test its own directory, so that files created by evaluated configuration can be
// found and are removed together with it.
class T_OptionsBash : public ::testing::Test {
  // The first member, so that it restores last: the options managers and
  // fetchers of the tests export variables and ignore SIGPIPE for the whole
  // process.
  ProcessStateGuard process_state_guard_;

 protected:
  virtual void SetUp() {
    // Starting from the working directory makes the path absolute, which the comparison with the
    // shell's pwd output depends on.
    sandbox_ = CreateTempDir(GetCurrentWorkingDirectory() + "/kelvo_ut_bash");
    ASSERT_FALSE(sandbox_.empty());
  }
  virtual void TearDown() { RemoveTree(sandbox_); }
  std::string sandbox_;
};

// The configuration directory is handed to the shell as data, never as code.
TEST_F(T_OptionsBash, DirectoryNameIsNotEvaluated) {
  // Combines an apostrophe, double quotes, a command substitution and backticks, so neither kind
  // of quoting around the raw name would be enough to keep the shell from evaluating it.
  const std::string dir = sandbox_ + "/it's \"$(touch pwned)\" `touch pwned2`";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  ASSERT_TRUE(WriteFile(dir + "/x.conf", "HERE=$(pwd)\nY=1\n"));
  BashOptionsManager options;
  options.set_taint_environment(false);
  options.ParsePath(dir + "/x.conf", false);
  std::string value;
  EXPECT_TRUE(options.GetValue("HERE", &value));
  // Shows two things: the file is evaluated with its own directory as the working directory, and
  // the odd name arrives there unchanged.
  EXPECT_EQ(dir, value);
  EXPECT_TRUE(options.GetValue("Y", &value));
  EXPECT_EQ("1", value);
  // The marker files are looked for wherever a stray touch could have run: the configuration
  // directory, its parent and the directory of the test process.
  EXPECT_FALSE(FileExists(dir + "/pwned"));
  EXPECT_FALSE(FileExists(dir + "/pwned2"));
  EXPECT_FALSE(FileExists(sandbox_ + "/pwned"));
  EXPECT_FALSE(FileExists("pwned"));
}

TEST_F(T_OptionsBash, ShellEvaluation) {
  ASSERT_TRUE(WriteFile(sandbox_ + "/x.conf",
                        "A=1\n"
                        "B=$A$A\n"
                        "A=2\n"
                        "C=\"two words\"\n"
                        "a;touch${IFS}pwned=1\n"));
  BashOptionsManager options;
  options.set_taint_environment(false);
  options.ParsePath(sandbox_ + "/x.conf", false);
  std::string value;
  // Every assignment yields the value at the end of the file.
  EXPECT_TRUE(options.GetValue("A", &value));
  EXPECT_EQ("2", value);
  EXPECT_TRUE(options.GetValue("B", &value));
  // B was expanded while A was still 1, giving "11"; the later A=2 does not change it.
  EXPECT_EQ("11", value);
  EXPECT_TRUE(options.GetValue("C", &value));
  EXPECT_EQ("two words", value);
  // A name that is no shell variable is not read back.
  EXPECT_FALSE(options.IsDefined("a;touch${IFS}pwned"));
  // The text before the equal sign is "a;touch${IFS}pwned". Pasting it into a shell command to
  // read the value back would run touch and create this file.
  EXPECT_FALSE(FileExists(sandbox_ + "/pwned"));
}

TEST_F(T_OptionsBash, ShellThatExitsEarly) {
  // The shell is gone after the second line, so a manager that keeps talking to it meets a closed
  // pipe.
  ASSERT_TRUE(WriteFile(sandbox_ + "/x.conf", "A=1\nexit 3\nB=2\n"));
  BashOptionsManager options;
  options.set_taint_environment(false);
  // Must neither hang nor die of a broken pipe.
  options.ParsePath(sandbox_ + "/x.conf", false);
  EXPECT_FALSE(options.IsDefined("B"));
  // The manager still works afterwards.
  ASSERT_TRUE(WriteFile(sandbox_ + "/y.conf", "Z=ok\n"));
  options.ParsePath(sandbox_ + "/y.conf", false);
  std::string value;
  EXPECT_TRUE(options.GetValue("Z", &value));
  EXPECT_EQ("ok", value);
}

TEST_F(T_OptionsBash, ExternalFile) {
  ASSERT_TRUE(WriteFile(sandbox_ + "/x.conf", "EXT=yes\n"));
  BashOptionsManager options;
  options.set_taint_environment(false);
  options.ParsePath(sandbox_ + "/x.conf", true);
  std::string value;
  EXPECT_TRUE(options.GetValue("EXT", &value));
  EXPECT_EQ("yes", value);

  // A missing configuration repository is logged, or fatal if required.
  {
    LogCapture log;
    options.ParsePath(sandbox_ + "/missing/default.conf", true);
    // The message names the directory, without the file name that was passed in.
    EXPECT_TRUE(log.Contains(
        "configuration repository directory does not exist: " + sandbox_ +
        "/missing"));
  }
  // Must be set before the next call, since it decides whether the missing directory is only
  // logged or ends the process.
  options.SetValue("KELVO_CONFIG_REPO_REQUIRED", "yes");
  // The statement runs in a child process, so its exit with code 1 does not end the test program.
  // The pattern accepts any error output.
  EXPECT_EXIT(options.ParsePath(sandbox_ + "/missing/default.conf", true),
              ::testing::ExitedWithCode(1), ".*");
}

TEST(T_OptionsTemplateManager, InsertRetrieveUpdate) {
  OptionsTemplateManager opt_templ_mgr;
  opt_templ_mgr.SetTemplate("foo", "bar");
  EXPECT_TRUE(opt_templ_mgr.HasTemplate("foo"));
  EXPECT_EQ("bar", opt_templ_mgr.GetTemplate("foo"));
  EXPECT_FALSE(opt_templ_mgr.HasTemplate("fourtytwo"));
  // An unknown name is returned with its @ signs, which is why unresolved placeholders survive in
  // expanded text.
  EXPECT_EQ("@fourtytwo@", opt_templ_mgr.GetTemplate("fourtytwo"));
  opt_templ_mgr.SetTemplate("foo", "foobar");
  EXPECT_TRUE(opt_templ_mgr.HasTemplate("foo"));
  EXPECT_EQ("foobar", opt_templ_mgr.GetTemplate("foo"));
}

// Manager and input are taken by value: ParseString rewrites the copy of the string in place, and
// the caller's manager can be used for the next check.
void check_parser(OptionsTemplateManager opt_templ_mgr, std::string in,
                  std::string out, bool has_var) {
  EXPECT_EQ(has_var, opt_templ_mgr.ParseString(&in)) << in;
  EXPECT_EQ(out, in);
}

TEST(T_OptionsTemplateManager, FqrnPredefined) {
  // The assignment slices the object down to the base class. The predefined fqrn and org survive
  // it, so they must be stored in the base part.
  OptionsTemplateManager opt_templ_mgr = DefaultOptionsTemplateManager(kTestFqrn);
  opt_templ_mgr.SetTemplate("foo", "bar");
  EXPECT_TRUE(opt_templ_mgr.HasTemplate("foo"));
  EXPECT_EQ("bar", opt_templ_mgr.GetTemplate("foo"));
  EXPECT_FALSE(opt_templ_mgr.HasTemplate("fourtytwo"));
  EXPECT_EQ("@fourtytwo@", opt_templ_mgr.GetTemplate("fourtytwo"));
  opt_templ_mgr.SetTemplate("foo", "foobar");
  EXPECT_TRUE(opt_templ_mgr.HasTemplate("foo"));
  EXPECT_EQ("foobar", opt_templ_mgr.GetTemplate("foo"));
  EXPECT_TRUE(opt_templ_mgr.HasTemplate("fqrn"));
  EXPECT_EQ(kTestFqrn, opt_templ_mgr.GetTemplate("fqrn"));
  EXPECT_EQ("repo", opt_templ_mgr.GetTemplate("org"));

  // The unknown @a@ and @fourtytwo@ stay, @fqrn@ is replaced although "foo" follows it directly,
  // and @foo@ yields the updated "foobar". The last @ before "bc" has no partner and remains plain
  // text.
  check_parser(opt_templ_mgr,
               "/this/is/@a@/test/@fqrn@foo/@foo@/@fourtytwo@a@bc",
               "/this/is/@a@/test/" + std::string(kTestFqrn) +
                   "foo/foobar/@fourtytwo@a@bc",
               true);
  check_parser(opt_templ_mgr, "abc/def", "abc/def", false);
  check_parser(opt_templ_mgr, "@", "@", false);
  check_parser(opt_templ_mgr, "@fqrn@", kTestFqrn, true);
  check_parser(opt_templ_mgr, "a@b", "a@b", false);
  // The result tells whether a pair of @ signs was found, not whether the text changed: an empty
  // name between them counts as a variable and is written back as it was.
  check_parser(opt_templ_mgr, "@@", "@@", true);
}
