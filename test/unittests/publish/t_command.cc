/*
 * Checks how Command turns an argument vector into options, which errors it throws for bad
 * invocations, and how parameters and command lists behave. Small subclasses of Command supply
 * names, parameters and examples. The helpers carry a NULL-terminated word table through Words
 * into an ArgVector and on to ParseOptions; ParseError turns the exception into its text. Parsing
 * also stores the program name in the command, which the usage and example texts need, so a parse
 * has to come before GetExamples.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/publish/command.h"
#include "kelvo/publish/except.h"
#include "test/unittests/publish/output_capture.h"

namespace publish {

// Declares one parameter of each kind, and the tables below depend on these keys and letters. The
// mandatory one applies to the subclasses as well, which is why their good command lines carry -m
// too.
class CommandTest : public Command {
 public:
  virtual std::string GetName() const { return "test"; }
  virtual std::string GetBrief() const { return "unit test command"; }
  virtual ParameterList GetParams() const {
    ParameterList result;
    result.push_back(Parameter::Mandatory("mandatory", 'm', "argument", "desc"));
    result.push_back(Parameter::Optional("optional", 'o', "argument", "desc"));
    result.push_back(Parameter::Switch("switch", 's', "desc"));
    return result;
  }
  // The tests stop after parsing, so there is nothing to run.
  virtual int Main(const Options & /* options */) { return 0; }
};

namespace {

// The same as CommandTest, but it needs one plain argument and has
// examples.
class CommandWithPlainArg : public CommandTest {
 public:
  virtual std::string GetName() const { return "mkfs"; }
  virtual std::string GetUsage() const { return "[options] <name>"; }
  virtual unsigned int GetMinPlainArgs() const { return 1; }

 protected:
  // Bare arguments only: GetExamples puts the program and command name in front, so "foo" becomes
  // "progname mkfs foo".
  virtual std::vector<std::string> DoGetExamples() const {
    std::vector<std::string> examples;
    examples.push_back("foo");
    examples.push_back("bar");
    return examples;
  }
};

class NamedCommand : public CommandTest {
 public:
  explicit NamedCommand(const std::string &name) : name_(name) {}
  virtual std::string GetName() const { return name_; }

 private:
  std::string name_;
};

// An argument vector that the scanner may rearrange, as it does with the
// one of main.
class ArgVector {
 public:
  explicit ArgVector(const std::vector<std::string> &words) : words_(words) {
    // The pointers refer to the strings in the member copy, so words_ must not change after this
    // loop. A copied ArgVector would still point into the strings of its source.
    for (unsigned i = 0; i < words_.size(); ++i)
      pointers_.push_back(&words_[i][0]);
    // Like the vector of main, argv[argc] is NULL; argc() does not count this entry.
    pointers_.push_back(NULL);
  }
  int argc() const { return static_cast<int>(words_.size()); }
  char **argv() { return &pointers_[0]; }

 private:
  std::vector<std::string> words_;
  std::vector<char *> pointers_;
};

// Stops at the first NULL, so each row needs one within its fixed size. The longest rows of
// ParseOptionsTable hold seven words plus the NULL in words[8].
std::vector<std::string> Words(const char *const *words) {
  std::vector<std::string> result;
  for (unsigned i = 0; words[i] != NULL; ++i) result.push_back(words[i]);
  return result;
}

// The argument vector dies on return, so the options must not keep pointers into it: callers read
// the values afterwards.
Command::Options Parse(Command *command, const std::vector<std::string> &words) {
  ArgVector args(words);
  return command->ParseOptions(args.argc(), args.argv());
}

// The text of the invocation error, "" when the parse succeeds.
std::string ParseError(Command *command,
                       const std::vector<std::string> &words) {
  try {
    Parse(command, words);
  } catch (const EPublish &e) {
    // Checks the kind of failure here, so the callers need to compare only the text. Other
    // exception types pass through and fail the test.
    EXPECT_EQ(EPublish::kFailInvocation, e.failure()) << e.msg();
    return e.msg();
  }
  return "";
}

}  // anonymous namespace

class T_Command : public ::testing::Test {
 protected:
  virtual void SetUp() {}

  CommandTest cmd_;
};

TEST_F(T_Command, ParseOptions) {
  const char *words[] = {"progname", "test", "-s", "--mandatory", "foo", "x",
                         NULL};
  const Command::Options options = Parse(&cmd_, Words(words));
  // Counts the two options but not the plain argument "x"; the program and command name appear in
  // neither list.
  EXPECT_EQ(2U, options.GetSize());
  EXPECT_TRUE(options.Has("switch"));
  EXPECT_TRUE(options.Has("mandatory"));
  EXPECT_TRUE(options.HasNot("optional"));
  EXPECT_EQ("foo", options.Get("mandatory").value_str);
  ASSERT_EQ(1U, options.plain_args().size());
  EXPECT_EQ("x", options.plain_args()[0].value_str);
  EXPECT_EQ("progname", cmd_.progname());
}

// All in one process, one after the other: the scanner's state of one parse
// must not leak into the next.
TEST_F(T_Command, ParseOptionsTable) {
  // The rows cover repetition (the last value wins), values attached with "=" or directly, grouped
  // switches, plain arguments between options, and "--", after which "-s" is a plain argument and
  // no longer the switch.
  const struct {
    const char *words[8];
    const char *mandatory;  // expected value of "mandatory"
    const char *optional;   // expected value of "optional", NULL: absent
    bool has_switch;
    const char *plain;      // the plain arguments joined by ","
  } cases[] = {
      {{"p", "test", "-m", "a", "-m", "b", NULL}, "b", NULL, false, ""},
      {{"p", "test", "--mandatory=foo", NULL}, "foo", NULL, false, ""},
      {{"p", "test", "-mfoo", NULL}, "foo", NULL, false, ""},
      {{"p", "test", "-ss", "-m", "x", NULL}, "x", NULL, true, ""},
      {{"p", "test", "x", "-m", "v", "y", "-s", NULL}, "v", NULL, true, "x,y"},
      {{"p", "test", "-o", "1", "--optional", "2", "-m1", NULL}, "1", "2",
       false, ""},
      {{"p", "test", "-s", "--mandatory", "foo", "x", NULL}, "foo", NULL, true,
       "x"},
      {{"p", "test", "-m", "v", "--", "-s", NULL}, "v", NULL, false, "-s"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const std::vector<std::string> words = Words(cases[i].words);
    const Command::Options options = Parse(&cmd_, words);
    SCOPED_TRACE(testing::Message() << "case " << i);
    ASSERT_TRUE(options.Has("mandatory"));
    EXPECT_EQ(cases[i].mandatory, options.GetString("mandatory"));
    if (cases[i].optional == NULL) {
      EXPECT_FALSE(options.Has("optional"));
      EXPECT_EQ("dflt", options.GetStringDefault("optional", "dflt"));
    } else {
      EXPECT_EQ(cases[i].optional, options.GetString("optional"));
      EXPECT_EQ(cases[i].optional,
                options.GetStringDefault("optional", "dflt"));
    }
    EXPECT_EQ(cases[i].has_switch, options.Has("switch"));
    if (cases[i].has_switch) {
      // A switch has no value of its own and reads as empty text and 0.
      EXPECT_EQ("", options.GetString("switch"));
      EXPECT_EQ(0, options.GetInt("switch"));
    }
    std::string plain;
    for (unsigned j = 0; j < options.plain_args().size(); ++j)
      plain += (j ? "," : "") + options.plain_args()[j].value_str;
    EXPECT_EQ(cases[i].plain, plain);
    // Distinct parameters count, not occurrences: "-o 1 --optional 2 -m1" names three options but
    // gives 1 + 1 + 0 = 2.
    EXPECT_EQ(1U + (cases[i].optional ? 1 : 0) + (cases[i].has_switch ? 1 : 0),
              options.GetSize());
  }
}

TEST_F(T_Command, NumericArguments) {
  // The number is taken from the leading digits and is 0 if there are none, so "12abc" gives 12
  // and "abc" gives 0 without an error. The last value exceeds 32 bits.
  const struct {
    const char *text;
    int64_t number;
  } cases[] = {{"123", 123}, {"234.999", 234}, {"-7", -7}, {"abc", 0},
               {"12abc", 12}, {"8589934592", 8589934592LL}};
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const char *words[] = {"p", "test", "-m", cases[i].text, NULL};
    const Command::Options options = Parse(&cmd_, Words(words));
    EXPECT_EQ(cases[i].text, options.Get("mandatory").value_str);
    EXPECT_EQ(cases[i].number, options.Get("mandatory").value_int)
        << cases[i].text;
  }
  const char *words[] = {"p", "test", "-m", "123", "plain7", "42", NULL};
  const Command::Options options = Parse(&cmd_, Words(words));
  EXPECT_EQ(123, options.GetInt("mandatory"));
  ASSERT_EQ(2U, options.plain_args().size());
  // "plain7" does not start with a digit, so its number is 0 and not 7.
  EXPECT_EQ(0, options.plain_args()[0].value_int);
  EXPECT_EQ(42, options.plain_args()[1].value_int);
}

TEST_F(T_Command, InvocationErrors) {
  // An option that lacks its value at the end of the line gets the same message as an unknown one.
  // The message repeats the form used, "-m" or "--mandatory".
  const struct {
    const char *words[6];
    const char *error;
  } cases[] = {
      {{"p", "test", "-q", "-m", "x", NULL},
       "test: unrecognized parameter '-q'"},
      {{"p", "test", "-m", "x", "--nosuch", NULL},
       "test: unrecognized parameter '--nosuch'"},
      {{"p", "test", "-s", "--mandatory", NULL},
       "test: unrecognized parameter '--mandatory'"},
      {{"p", "test", "-s", "-m", NULL}, "test: unrecognized parameter '-m'"},
      {{"p", "test", "-s", "x", NULL},
       "test: missing mandatory parameter 'mandatory'"},
      {{"p", "test", NULL}, "test: missing mandatory parameter 'mandatory'"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(cases[i].error, ParseError(&cmd_, Words(cases[i].words))) << i;

  // The options come first, then the plain arguments.
  CommandWithPlainArg with_plain;
  // Both the parameter and the plain argument are missing here; the parameter is the one reported.
  const char *no_mandatory[] = {"p", "mkfs", NULL};
  EXPECT_EQ("mkfs: missing mandatory parameter 'mandatory'",
            ParseError(&with_plain, Words(no_mandatory)));

  // A good parse after the failed ones.
  const char *good[] = {"p", "test", "-m", "v", NULL};
  EXPECT_EQ("", ParseError(&cmd_, Words(good)));
}

TEST_F(T_Command, MissingPlainArgument) {
  CommandWithPlainArg command;
  const char *words[] = {"progname", "mkfs", "-m", "x", NULL};
  std::string error;
  std::string output;
  std::string errors;
  {
    // The texts are copied out before the block ends and checked after it, so messages from
    // failing checks can't mix with the captured output.
    OutputCapture capture;
    error = ParseError(&command, Words(words));
    output = capture.Stdout();
    errors = capture.Stderr();
  }
  EXPECT_EQ("mkfs: missing argument", error);
  // The parser itself prints just the usage line, to stderr; the error text travels in the
  // exception alone.
  EXPECT_EQ("Usage: progname mkfs [options] <name>\n", errors);
  EXPECT_EQ("", output);

  const char *enough[] = {"progname", "mkfs", "name", "-m", "x", NULL};
  const Command::Options options = Parse(&command, Words(enough));
  ASSERT_EQ(1U, options.plain_args().size());
  EXPECT_EQ("name", options.plain_args()[0].value_str);
}

TEST_F(T_Command, GetExamples) {
  EXPECT_EQ("", cmd_.GetExamples());
  CommandWithPlainArg command;
  const char *words[] = {"progname", "mkfs", "-m", "x", "repo", NULL};
  // Called for its side effect: it stores "progname" in the command. The words must satisfy both
  // the mandatory parameter and the plain argument, or the parse would throw.
  Parse(&command, Words(words));
  EXPECT_EQ("progname mkfs foo\nprogname mkfs bar\n", command.GetExamples());
}

TEST_F(T_Command, Defaults) {
  // CommandTest does not override GetDescription, so the brief text serves as the description.
  EXPECT_EQ("unit test command", cmd_.GetDescription());
  EXPECT_EQ("[options]", cmd_.GetUsage());
  EXPECT_EQ(0U, cmd_.GetMinPlainArgs());
  EXPECT_FALSE(cmd_.IsHidden());
}

TEST_F(T_Command, Parameters) {
  const Command::Parameter mandatory =
      Command::Parameter::Mandatory("key", 'k', "arg", "desc");
  EXPECT_FALSE(mandatory.is_switch);
  EXPECT_FALSE(mandatory.is_optional);
  const Command::Parameter optional =
      Command::Parameter::Optional("key", 'o', "arg", "other");
  EXPECT_FALSE(optional.is_switch);
  EXPECT_TRUE(optional.is_optional);
  const Command::Parameter sw = Command::Parameter::Switch("other", 's', "d");
  EXPECT_TRUE(sw.is_switch);
  EXPECT_TRUE(sw.is_optional);
  EXPECT_EQ("", sw.arg_name);

  // Only the key counts.
  EXPECT_TRUE(mandatory == optional);
  EXPECT_FALSE(mandatory != optional);
  EXPECT_TRUE(mandatory != sw);
  // The order follows the key as well: "key" sorts before "other".
  EXPECT_TRUE(mandatory < sw);
  EXPECT_FALSE(sw < mandatory);

  // The key alone is enough to build a parameter that equals the full one, although short_key and
  // the other fields differ.
  const Command::Parameter probe("key");
  EXPECT_EQ('?', probe.short_key);
  EXPECT_FALSE(probe.is_switch);
  EXPECT_FALSE(probe.is_optional);
  EXPECT_TRUE(probe == mandatory);
}

TEST_F(T_Command, ParameterInvariantsDeathTest) {
  // The patterns match the text of the failed assertions, with regex characters escaped, so
  // rewording a condition in Parameter means changing it here too.
  EXPECT_DEATH(Command::Parameter::Switch("", 's', "d"), "!key.empty\\(\\)");
  // A switch that is not optional is refused.
  EXPECT_DEATH(Command::Parameter("key", 'k', "", "d", true, false),
               "!is_switch \\|\\| is_optional");
  EXPECT_DEATH(Command::Parameter::Mandatory("key", 'k', "", "d"),
               "is_optional \\|\\| !arg_name.empty\\(\\)");
}

TEST_F(T_Command, CommandList) {
  CommandList list;
  list.TakeCommand(new NamedCommand("one"));
  list.TakeCommand(new NamedCommand("two"));
  ASSERT_EQ(2U, list.commands().size());
  EXPECT_EQ("one", list.commands()[0]->GetName());
  EXPECT_EQ("two", list.commands()[1]->GetName());
  // Find returns the very pointer that was added, and NULL for an unknown or empty name.
  EXPECT_EQ(list.commands()[1], list.Find("two"));
  EXPECT_TRUE(list.Find("three") == NULL);
  EXPECT_TRUE(list.Find("") == NULL);
  // A name may be added only once. The death test runs the statement in a child process, so the
  // list here keeps its two commands.
  EXPECT_DEATH(list.TakeCommand(new NamedCommand("one")),
               "Find\\(command->GetName\\(\\)\\) == NULL");
}

}  // namespace publish
