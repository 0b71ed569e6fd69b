/*
 * Looks up the command named by the first plain argument and prints its help page to stdout:
 * heading, description and usage, then numbered examples and an option table if the command has
 * them. The texts come from the getters of the found command, so the page follows what that
 * command declares. An unknown name gives one line on stderr instead.
 */
#include "kelvo/publish/cmd_help.h"

#include <string>
#include <vector>

#include "kelvo/util/logging.h"
#include "kelvo/util/string.h"

namespace publish {

int CmdHelp::Main(const Options &options) {
  const std::string name = options.plain_args().empty()
                               ? std::string()
                               : options.plain_args()[0].value_str;
  Command *command = commands_->Find(name);
  if (command == NULL) {
    LogKelvo(kLogKelvo, kLogStderr, "No help for '%s'", name.c_str());
    return 1;
  }
  // Written into the registered command itself, and before its texts are fetched, so that a text
  // built from the program name finds it set.
  command->progname_ = progname();

  // For "mkfs" the heading has 4 + 11 = 15 characters, and as many "=" follow; the leading line
  // break is not counted.
  LogKelvo(kLogKelvo, kLogStdout, "\nHelp for '%s'",
           command->GetName().c_str());
  // As long as the heading: "Help for ''" has 11 characters.
  for (unsigned i = 0; i < command->GetName().length() + 11; ++i)
    LogKelvo(kLogKelvo, kLogStdout | kLogNoLinebreak, "=");
  LogKelvo(kLogKelvo, kLogStdout | kLogNoLinebreak, "\n");
  LogKelvo(kLogKelvo, kLogStdout, "%s\n", command->GetDescription().c_str());
  LogKelvo(kLogKelvo, kLogStdout, "Usage:");
  LogKelvo(kLogKelvo, kLogStdout, "------");
  LogKelvo(kLogKelvo, kLogStdout, "  %s %s %s\n", progname().c_str(),
           command->GetName().c_str(), command->GetUsage().c_str());

  const std::string examples = command->GetExamples();
  if (!examples.empty()) {
    LogKelvo(kLogKelvo, kLogStdout, "Examples:");
    LogKelvo(kLogKelvo, kLogStdout, "---------");
    std::vector<std::string> lines = SplitString(examples, '\n');
    // The text ends in a line break: the last piece is empty.
    lines.pop_back();
    for (unsigned i = 0; i < lines.size(); ++i)
      LogKelvo(kLogKelvo, kLogStdout, "  [%u] %s", i + 1, lines[i].c_str());
    LogKelvo(kLogKelvo, kLogStdout | kLogNoLinebreak, "\n");
  }

  // An empty list, such as the one this command returns for itself, leaves out the whole section.
  const ParameterList params = command->GetParams();
  if (!params.empty()) {
    LogKelvo(kLogKelvo, kLogStdout, "Options:");
    LogKelvo(kLogKelvo, kLogStdout, "--------");
    // First pass: the width of each option's text, and the widest as the column. The 3 extra
    // characters are the blank and the two angle brackets: "owner" with "user name" takes 5 + 9 +
    // 3 = 17, the switch "gc" takes 2.
    std::vector<unsigned> widths;
    unsigned column = 0;
    for (unsigned i = 0; i < params.size(); ++i) {
      unsigned width = params[i].key.length();
      if (!params[i].is_switch) width += params[i].arg_name.length() + 3;
      widths.push_back(width);
      if (width > column) column = width;
    }
    for (unsigned i = 0; i < params.size(); ++i) {
      const std::string arg =
          params[i].is_switch ? "" : " <" + params[i].arg_name + ">";
      LogKelvo(kLogKelvo, kLogStdout | kLogNoLinebreak, "  -%c, --%s%s",
               params[i].short_key, params[i].key.c_str(), arg.c_str());
      // Pads up to the column so that the descriptions line up: next to a widest entry of 17, one
      // of 2 gets 15 blanks. The "  -x, --" in front is equally long in every row and needs no
      // counting.
      for (unsigned j = widths[i]; j < column; ++j)
        LogKelvo(kLogKelvo, kLogStdout | kLogNoLinebreak, " ");
      LogKelvo(kLogKelvo, kLogStdout, "    %s%s",
               params[i].description.c_str(),
               params[i].is_optional ? "" : " [mandatory]");
    }
    LogKelvo(kLogKelvo, kLogStdout | kLogNoLinebreak, "\n");
  }
  return 0;
}

}  // namespace publish
