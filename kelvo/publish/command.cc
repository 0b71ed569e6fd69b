/*
 * Turns a command's argument vector into checked options and keeps the set of registered commands.
 * ParseOptions asks the concrete command for its parameter list, builds the getopt_long tables
 * from it, collects option values and plain words in an Options object and throws EPublish if
 * something required is missing. Options are stored by key alone, so a lookup needs just a probe
 * parameter made from the key. The scan runs through process-wide variables (optind, opterr,
 * optarg), so two parses must not run at the same time.
 */
#include "kelvo/publish/command.h"

#include <getopt.h>

#include <cassert>
#include <string>
#include <vector>

#include "kelvo/publish/except.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/string.h"

namespace publish {

namespace {

Command::ParameterList::const_iterator FindByShortKey(
    const Command::ParameterList &params, const int short_key) {
  // If two parameters share a short key, the earlier one in the list gets the value.
  for (Command::ParameterList::const_iterator i = params.begin();
       i != params.end(); ++i) {
    if (i->short_key == short_key) return i;
  }
  return params.end();
}

}  // anonymous namespace

Command::Parameter::Parameter(const std::string &key)
    : key(key),
      short_key('?'),
      arg_name(""),
      description(""),
      is_switch(false),
      is_optional(false) {}

Command::Parameter::Parameter(const std::string &key, char short_key,
                              const std::string &arg_name,
                              const std::string &description, bool is_switch,
                              bool is_optional)
    : key(key),
      short_key(short_key),
      arg_name(arg_name),
      description(description),
      is_switch(is_switch),
      is_optional(is_optional) {
  assert(!key.empty());
  // A switch is simply absent when not given, so it cannot be mandatory, and a mandatory parameter
  // has to name its argument.
  assert(!is_switch || is_optional);
  assert(is_optional || !arg_name.empty());
}

Command::Parameter Command::Parameter::Mandatory(
    const std::string &key, char short_key, const std::string &arg_name,
    const std::string &description) {
  return Parameter(key, short_key, arg_name, description, false, false);
}

Command::Parameter Command::Parameter::Optional(
    const std::string &key, char short_key, const std::string &arg_name,
    const std::string &description) {
  return Parameter(key, short_key, arg_name, description, false, true);
}

Command::Parameter Command::Parameter::Switch(const std::string &key,
                                              char short_key,
                                              const std::string &description) {
  return Parameter(key, short_key, "", description, true, true);
}


Command::Argument::Argument(const std::string &text)
    : value_str(text), value_int(String2Int64(text)) {}


bool Command::Options::Has(const std::string &key) const {
  return map_.find(Parameter(key)) != map_.end();
}

Command::Argument Command::Options::Get(const std::string &key) const {
  const std::map<Parameter, Argument>::const_iterator iter =
      map_.find(Parameter(key));
  assert(iter != map_.end());
  return iter->second;
}

std::string Command::Options::GetString(const std::string &key) const {
  return Get(key).value_str;
}

// Narrows the 64-bit value, so only numbers that fit an int come back unchanged.
int Command::Options::GetInt(const std::string &key) const {
  return static_cast<int>(Get(key).value_int);
}

std::string Command::Options::GetStringDefault(
    const std::string &key, const std::string &default_value) const {
  if (!Has(key)) return default_value;
  return GetString(key);
}

void Command::Options::Set(const Parameter &parameter,
                           const Argument &argument) {
  // For a key that is present already, the map keeps the old Parameter and replaces just the
  // argument.
  map_[parameter] = argument;
}

void Command::Options::AppendPlain(const Argument &argument) {
  plain_args_.push_back(argument);
}


std::string Command::GetExamples() const {
  const std::vector<std::string> examples = DoGetExamples();
  std::string result;
  for (unsigned i = 0; i < examples.size(); ++i)
    result += progname_ + " " + GetName() + " " + examples[i] + "\n";
  return result;
}

Command::Options Command::ParseOptions(int argc, char **argv) {
  progname_ = (argc > 0) ? std::string(argv[0]) : std::string();
  const ParameterList params = GetParams();

  std::string short_opts;
  std::vector<struct option> long_opts;
  for (unsigned i = 0; i < params.size(); ++i) {
    short_opts.push_back(params[i].short_key);
    // The colon tells getopt that a value follows: an option 'r' with a value and a switch 'd'
    // give "r:d".
    if (!params[i].is_switch) short_opts.push_back(':');
    struct option row;
    // params outlives the scan, so its keys can serve as the names
    row.name = params[i].key.c_str();
    row.has_arg = params[i].is_switch ? no_argument : required_argument;
    // With a NULL flag getopt_long returns val, so the long and the short form both arrive as the
    // short key.
    row.flag = NULL;
    row.val = params[i].short_key;
    long_opts.push_back(row);
  }
  // getopt_long gets no table length and stops at this zero row, which also keeps &long_opts[0]
  // valid for a command without parameters.
  struct option last_row = {NULL, 0, NULL, 0};
  long_opts.push_back(last_row);

  // The scanner keeps state between calls (a half-read group of short
  // options, the permutation bounds) and glibc forgets it only when optind
  // is 0, which in turn starts the scan at index 1. So the scan runs over
  // the vector from the command name on, and every parse starts afresh.
  char **sub_argv = argv + 1;
  const int sub_argc = (argc > 1) ? argc - 1 : 0;
  Options options;
  int next_word = 2;
  if (sub_argc > 0) {
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long(sub_argc, sub_argv, short_opts.c_str(),
                            &long_opts[0], NULL)) != -1) {
      // getopt answers '?' for an unknown option and for a missing value, so it is not looked up
      // as a short key.
      const ParameterList::const_iterator param =
          (c == '?') ? params.end() : FindByShortKey(params, c);
      if (param == params.end()) {
        throw EPublish(GetName() + ": unrecognized parameter '" +
                           std::string(sub_argv[optind - 1]) + "'",
                       EPublish::kFailInvocation);
      }
      options.Set(*param, param->is_switch ? Argument() : Argument(optarg));
    }
    // optind counts in sub_argv, one behind argv. For "prog zpipe -d file" the scan ends with
    // optind 2, so next_word is 3 and "file" becomes the first plain argument.
    next_word = optind + 1;
  }

  for (unsigned i = 0; i < params.size(); ++i) {
    if (!params[i].is_optional && !options.Has(params[i].key)) {
      throw EPublish(GetName() + ": missing mandatory parameter '" +
                         params[i].key + "'",
                     EPublish::kFailInvocation);
    }
  }

  for (int i = next_word; i < argc; ++i) options.AppendPlain(Argument(argv[i]));

  if (options.plain_args().size() < GetMinPlainArgs()) {
    LogKelvo(kLogKelvo, kLogStderr, "Usage: %s %s %s", progname_.c_str(),
             GetName().c_str(), GetUsage().c_str());
    throw EPublish(GetName() + ": missing argument",
                   EPublish::kFailInvocation);
  }
  return options;
}


CommandList::~CommandList() {
  for (unsigned i = 0; i < commands_.size(); ++i) delete commands_[i];
}

// Ownership passes to the list, whose destructor deletes the command, so the caller must not.
void CommandList::TakeCommand(Command *command) {
  assert(Find(command->GetName()) == NULL);
  commands_.push_back(command);
}

Command *CommandList::Find(const std::string &name) {
  for (unsigned i = 0; i < commands_.size(); ++i) {
    if (commands_[i]->GetName() == name) return commands_[i];
  }
  return NULL;
}

}  // namespace publish
