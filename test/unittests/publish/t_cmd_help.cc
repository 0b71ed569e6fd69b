/*
 * Checks the pages that the help command prints, byte for byte where the described command is
 * small and by structure for mkfs with its many options. The fixture registers the commands in one
 * list, and RunHelp passes a made-up command line through ParseOptions and Main while the output
 * is captured. Two local commands cover the extremes: one leaves out whatever it can, the other
 * supplies every section of a page.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/publish/cmd_help.h"
#include "kelvo/publish/cmd_mkfs.h"
#include "kelvo/publish/cmd_zpipe.h"
#include "kelvo/publish/command.h"
#include "kelvo/util/string.h"
#include "test/unittests/publish/output_capture.h"

namespace publish {

namespace {

// Overrides neither description, usage nor examples, so its page shows the defaults: the brief
// text as description and "[options]" as usage.
class CmdPlain : public Command {
 public:
  virtual std::string GetName() const { return "plain"; }
  virtual std::string GetBrief() const { return "A command without options"; }
  virtual ParameterList GetParams() const { return ParameterList(); }
  virtual int Main(const Options & /* options */) { return 0; }
};

// Has one parameter of each kind, a description that differs from the brief text, and two
// examples, so each part of the page can be told apart in the output.
class CmdRich : public Command {
 public:
  virtual std::string GetName() const { return "rich"; }
  virtual std::string GetBrief() const { return "brief"; }
  virtual std::string GetDescription() const { return "Line one\nline two"; }
  virtual std::string GetUsage() const { return "<x> <y>"; }
  virtual ParameterList GetParams() const {
    ParameterList result;
    result.push_back(Parameter::Mandatory("target", 't', "dir", "Where to"));
    result.push_back(Parameter::Switch("quiet", 'q', "Less output"));
    result.push_back(Parameter::Optional("level", 'l', "n", "How much"));
    return result;
  }
  virtual int Main(const Options & /* options */) { return 0; }

 protected:
  virtual std::vector<std::string> DoGetExamples() const {
    std::vector<std::string> examples;
    examples.push_back("-t /a x y");
    examples.push_back("-q -t /b x y");
    return examples;
  }
};

}  // anonymous namespace

class T_CmdHelp : public ::testing::Test {
 protected:
  virtual void SetUp() {
    // The help command keeps the address of the list, so it also finds the commands that are added
    // after it.
    help_ = new CmdHelp(&commands_);
    commands_.TakeCommand(help_);
    commands_.TakeCommand(new CmdZpipe());
    commands_.TakeCommand(new CmdPlain());
    commands_.TakeCommand(new CmdRich());
    commands_.TakeCommand(new CmdMkfs());
  }

  // Runs "progname help <name>"; stdout and stderr go to *out and *err.
  int RunHelp(const std::string &name, std::string *out, std::string *err) {
    std::vector<std::string> words;
    words.push_back("progname");
    words.push_back("help");
    words.push_back(name);
    std::vector<char *> argv;
    // The pointers lead into the strings of words, which therefore must not change or go away
    // before Main is done. The NULL added below ends the array and is not part of the count 3.
    for (unsigned i = 0; i < words.size(); ++i) argv.push_back(&words[i][0]);
    argv.push_back(NULL);
    // Lives until the function returns, so both texts are fetched first. The callers' expectations
    // run afterwards, and their failure messages reach the real output.
    OutputCapture capture;
    const int result = help_->Main(help_->ParseOptions(3, &argv[0]));
    *out = capture.Stdout();
    *err = capture.Stderr();
    return result;
  }

  CommandList commands_;
  CmdHelp *help_;
};

TEST_F(T_CmdHelp, Page) {
  std::string out, err;
  EXPECT_EQ(0, RunHelp("zpipe", &out, &err));
  EXPECT_EQ("", err);
  EXPECT_EQ(
      "\nHelp for 'zpipe'\n"
      "================\n"
      "Compresses or decompresses a file using the DEFLATE algorithm.\n"
      "Input comes on stdin, output goes to stdout.\n\n"
      "Usage:\n"
      "------\n"
      "  progname zpipe [options]\n\n"
      "Options:\n"
      "--------\n"
      "  -d, --decompress      Decompress input data (default is compression)\n"
      "  -i, --input <file>    Path to input file\n"
      "\n",
      out);
  // The described command shows the program name of the help command.
  EXPECT_EQ("progname", commands_.Find("zpipe")->progname());
}

TEST_F(T_CmdHelp, Mkfs) {
  std::string out, err;
  EXPECT_EQ(0, RunHelp("mkfs", &out, &err));
  const std::string head =
      "\nHelp for 'mkfs'\n"
      "===============\n"
      "Create a new, empty repository\n\n"
      "Usage:\n"
      "------\n"
      "  progname mkfs [options] <fully qualified repository name>\n\n"
      "Options:\n"
      "--------\n";
  // Has to stop the test on failure, because the option lines are cut out below by the length of
  // head.
  ASSERT_TRUE(HasPrefix(out, head, false)) << out;
  EXPECT_EQ(std::string::npos, out.find("Examples:"));
  EXPECT_EQ(std::string::npos, out.find("[mandatory]"));
  ASSERT_TRUE(HasSuffix(out, "\n\n", false));

  // One line per option, the descriptions in one column.
  const Command::ParameterList params = CmdMkfs().GetParams();
  // The last two characters are the line break of the last option and the blank line that ends the
  // page. Without removing them the split would yield empty extra lines and the count would not
  // match the parameters.
  std::vector<std::string> lines =
      SplitString(out.substr(head.size(), out.size() - head.size() - 2), '\n');
  ASSERT_EQ(params.size(), lines.size()) << out;
  size_t column = 0;
  for (unsigned i = 0; i < params.size(); ++i) {
    // Rebuilds the left part of the line from the parameter itself, so a new mkfs option needs no
    // change here. A switch shows no argument name.
    const std::string start = std::string("  -") + params[i].short_key +
                              ", --" + params[i].key +
                              (params[i].is_switch
                                   ? std::string()
                                   : " <" + params[i].arg_name + ">");
    EXPECT_TRUE(HasPrefix(lines[i], start, false)) << lines[i];
    EXPECT_TRUE(HasSuffix(lines[i], "    " + params[i].description, false))
        << lines[i];
    // The description ends the line, so its start is the line length minus its own length. The
    // first line sets the column and the others must agree with it.
    const size_t position = lines[i].size() - params[i].description.size();
    if (i == 0) column = position;
    EXPECT_EQ(column, position) << lines[i];
    // Nothing but blanks between the option and its description.
    EXPECT_EQ(std::string(position - start.size(), ' '),
              lines[i].substr(start.size(), position - start.size()));
  }
  // The widest options leave exactly four blanks.
  EXPECT_NE(std::string::npos,
            out.find("  -k, --import-keychain <directory>    Use existing"));
}

// Examples are numbered from 1 and get the program and command name in front. The mark
// "[mandatory]" follows the description of the one parameter that needs it. Here "  -t, --target
// <dir>" is the widest with 20 characters, so "  -q, --quiet" with 13 is padded by 11 blanks.
TEST_F(T_CmdHelp, ExamplesAndMandatory) {
  std::string out, err;
  EXPECT_EQ(0, RunHelp("rich", &out, &err));
  EXPECT_EQ(
      "\nHelp for 'rich'\n"
      "===============\n"
      "Line one\nline two\n\n"
      "Usage:\n"
      "------\n"
      "  progname rich <x> <y>\n\n"
      "Examples:\n"
      "---------\n"
      "  [1] progname rich -t /a x y\n"
      "  [2] progname rich -q -t /b x y\n"
      "\n"
      "Options:\n"
      "--------\n"
      "  -t, --target <dir>    Where to [mandatory]\n"
      "  -q, --quiet           Less output\n"
      "  -l, --level <n>       How much\n"
      "\n",
      out);
}

// An empty parameter list drops the whole options section, heading included, though the default
// usage line still says "[options]".
TEST_F(T_CmdHelp, NoOptions) {
  std::string out, err;
  EXPECT_EQ(0, RunHelp("plain", &out, &err));
  EXPECT_EQ(
      "\nHelp for 'plain'\n"
      "================\n"
      "A command without options\n\n"
      "Usage:\n"
      "------\n"
      "  progname plain [options]\n\n",
      out);
  EXPECT_EQ(std::string::npos, out.find("Options:"));

  // The help command is in the list too and can describe itself. Its own usage text replaces the
  // default.
  EXPECT_EQ(0, RunHelp("help", &out, &err));
  EXPECT_TRUE(HasPrefix(out, "\nHelp for 'help'\n===============\n", false))
      << out;
  EXPECT_NE(std::string::npos, out.find("  progname help <command>\n"));
  EXPECT_EQ(std::string::npos, out.find("Options:"));
}

// An unknown name gives exit code 1 and a message on stderr alone, so stdout stays empty.
TEST_F(T_CmdHelp, UnknownCommand) {
  std::string out, err;
  EXPECT_EQ(1, RunHelp("x", &out, &err));
  EXPECT_EQ("", out);
  EXPECT_EQ("No help for 'x'\n", err);
}

}  // namespace publish
