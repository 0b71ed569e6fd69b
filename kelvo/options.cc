/*
 * Builds one table of configuration parameters, each with its value and the place it came from,
 * out of a sequence of files in which later ones override earlier ones. ParseDefault fixes that
 * sequence and calls ParsePath for each file; the bash variant lets a shell evaluate the file,
 * while the simple parser takes the text as it stands. Both use ParseConfigLine to find the
 * parameter names and PopulateParameter to store the values. The latter refuses changes to
 * protected parameters, expands @name@ references and, while taint_environment_ is set, copies the
 * value to the process environment.
 */
#include "kelvo/options.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelvo/sanitizer.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace {

const char *kSourceInternal = "@INTERNAL@";
const char *kSourceTalk = "kelvo_talk";

// Repository names end up in file paths: beyond what the sanitizer allows,
// ".." must not climb out of the configuration directories.
bool IsValidRepositoryName(const std::string &name) {
  sanitizer::RepositorySanitizer repository_sanitizer;
  return !name.empty() && repository_sanitizer.IsValid(name) &&
         (name.find("..") == std::string::npos);
}

// Writes all of data; false when the reader is gone. SIGPIPE is held back
// for this thread, so a shell that exited early cannot kill the process.
bool WriteAll(const int fd, const std::string &data) {
  sigset_t sigpipe_set, old_set, pending;
  sigemptyset(&sigpipe_set);
  sigaddset(&sigpipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe_set, &old_set);
  sigpending(&pending);
  // Looked up after SIGPIPE is blocked and before the first write: a signal that is already
  // pending was not caused here and must be left in place.
  const bool was_pending = sigismember(&pending, SIGPIPE);

  bool result = true;
  size_t written = 0;
  while (written < data.length()) {
    const ssize_t n = write(fd, data.data() + written, data.length() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = false;
      break;
    }
    written += n;
  }

  // A write to a closed pipe leaves SIGPIPE pending on this thread. It has to be taken out before
  // the old mask comes back, or it would be delivered at that moment. With a timeout of zero the
  // call returns at once when another error ended the loop and nothing is pending.
  if (!result && !was_pending) {
    const struct timespec no_wait = {0, 0};
    sigtimedwait(&sigpipe_set, NULL, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, NULL);
  return result;
}

// Starts /bin/sh with its input and output connected to pipes. Its error
// output goes nowhere: nobody reads it, and a full pipe would block it.
bool StartShell(int *fd_stdin, int *fd_stdout, pid_t *pid) {
  int pipe_stdin[2], pipe_stdout[2];
  // Close-on-exec keeps the shell from inheriting the parent's ends. With a copy of the write end
  // of its own input, the shell would not see end of file when the parent closes that pipe.
  if (pipe2(pipe_stdin, O_CLOEXEC) != 0) return false;
  if (pipe2(pipe_stdout, O_CLOEXEC) != 0) {
    close(pipe_stdin[0]);
    close(pipe_stdin[1]);
    return false;
  }
  const pid_t child = fork();
  if (child < 0) {
    close(pipe_stdin[0]);
    close(pipe_stdin[1]);
    close(pipe_stdout[0]);
    close(pipe_stdout[1]);
    return false;
  }
  if (child == 0) {
    // dup2 clears close-on-exec on the copies.
    const int fd_null = open("/dev/null", O_WRONLY);
    if ((fd_null < 0) || (dup2(pipe_stdin[0], 0) < 0) ||
        (dup2(pipe_stdout[1], 1) < 0) || (dup2(fd_null, 2) < 0)) {
      _exit(127);
    }
    execl("/bin/sh", "sh", static_cast<char *>(NULL));
    _exit(127);
  }
  // The shell has its own copies of these ends. Kept open here, they would hide its death: reading
  // its output would block instead of ending, and writing to its input would not fail.
  close(pipe_stdin[0]);
  close(pipe_stdout[1]);
  *fd_stdin = pipe_stdin[1];
  *fd_stdout = pipe_stdout[0];
  *pid = child;
  return true;
}

void WaitChild(const pid_t pid) {
  int status;
  while ((waitpid(pid, &status, 0) < 0) && (errno == EINTR)) {
  }
}

}  // anonymous namespace

const char *DefaultOptionsTemplateManager::kTemplateIdentFqrn = "fqrn";
const char *DefaultOptionsTemplateManager::kTemplateIdentOrg = "org";

void OptionsTemplateManager::SetTemplate(const std::string &name,
                                         const std::string &val) {
  templates_[name] = val;
}

// An unknown name comes back as it was written, delimiters included, so ParseString leaves such
// text unchanged.
std::string OptionsTemplateManager::GetTemplate(const std::string &name) const {
  std::map<std::string, std::string>::const_iterator i = templates_.find(name);
  if (i == templates_.end()) return "@" + name + "@";
  return i->second;
}

bool OptionsTemplateManager::HasTemplate(const std::string &name) const {
  return templates_.count(name) > 0;
}

// Copies the text and switches at each '@' between plain text and a name. With fqrn set to a.b,
// /x/@fqrn@/y becomes /x/a.b/y. The result tells whether a closed reference was seen, even one
// with an unknown name, because another template manager may know it later.
bool OptionsTemplateManager::ParseString(std::string *input) const {
  std::string result;
  std::string name;
  bool in_reference = false;
  bool has_vars = false;
  for (unsigned i = 0; i < input->length(); ++i) {
    const char c = (*input)[i];
    if (c == '@') {
      if (in_reference) {
        result += GetTemplate(name);
        name.clear();
        has_vars = true;
      }
      in_reference = !in_reference;
    } else if (in_reference) {
      name.push_back(c);
    } else {
      result.push_back(c);
    }
  }
  // An '@' without a partner is no reference: user@host comes out unchanged and counts as having
  // no variables.
  if (in_reference) result += "@" + name;
  *input = result;
  return has_vars;
}

DefaultOptionsTemplateManager::DefaultOptionsTemplateManager(
    const std::string &fqrn) {
  SetTemplate(kTemplateIdentFqrn, fqrn);
  SetTemplate(kTemplateIdentOrg, SplitString(fqrn, '.')[0]);
}

// Takes ownership of the template manager. Null is replaced by an empty one, so the other methods
// use the pointer without a test.
OptionsManager::OptionsManager(OptionsTemplateManager *opt_templ_mgr_param)
    : opt_templ_mgr_(opt_templ_mgr_param), taint_environment_(true) {
  if (opt_templ_mgr_ == NULL) opt_templ_mgr_ = new OptionsTemplateManager();
}

// Each OptionsManager deletes its template manager, so the copy needs one of its own; sharing the
// pointer would delete it twice.
OptionsManager::OptionsManager(const OptionsManager &opt_mgr)
    : config_(opt_mgr.config_),
      protected_parameters_(opt_mgr.protected_parameters_),
      templatable_values_(opt_mgr.templatable_values_),
      opt_templ_mgr_(new OptionsTemplateManager(*opt_mgr.opt_templ_mgr_)),
      taint_environment_(opt_mgr.taint_environment_) {}

OptionsManager::~OptionsManager() { delete opt_templ_mgr_; }

// Must not be given the manager already in use, which is deleted first. The values that held
// references are then expanded again from their raw text, as the expanded text in config_ no
// longer shows where the references were.
void OptionsManager::SwitchTemplateManager(
    OptionsTemplateManager *opt_templ_mgr_param) {
  delete opt_templ_mgr_;
  opt_templ_mgr_ = (opt_templ_mgr_param != NULL) ? opt_templ_mgr_param
                                                 : new OptionsTemplateManager();
  for (std::map<std::string, std::string>::const_iterator
           i = templatable_values_.begin(),
           i_end = templatable_values_.end();
       i != i_end; ++i) {
    ConfigValue &config_value = config_[i->first];
    config_value.value = i->second;
    opt_templ_mgr_->ParseString(&config_value.value);
    UpdateEnvironment(i->first, config_value);
  }
}

void OptionsManager::UpdateEnvironment(const std::string &param,
                                       ConfigValue val) {
  if (!taint_environment_) return;
  int retval = setenv(param.c_str(), val.value.c_str(), 1);
  if (retval != 0) {
    PANIC(kLogKelvo, kLogStderr, "failed to set environment variable %s",
          param.c_str());
  }
}

// Repeating the protected value is allowed; a different one is logged and dropped, and the caller
// is not told.
void OptionsManager::PopulateParameter(const std::string &param,
                                       ConfigValue val) {
  std::map<std::string, std::string>::const_iterator protected_param =
      protected_parameters_.find(param);
  if ((protected_param != protected_parameters_.end()) &&
      (protected_param->second != val.value)) {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr,
             "error in kelvo configuration: attempt to change protected %s "
             "from %s to %s",
             param.c_str(), protected_param->second.c_str(),
             val.value.c_str());
    return;
  }
  // ParseString overwrites the value in place, so the raw text is saved first for
  // SwitchTemplateManager.
  const std::string raw_value = val.value;
  if (opt_templ_mgr_->ParseString(&val.value))
    templatable_values_[param] = raw_value;
  config_[param] = val;
  UpdateEnvironment(param, val);
}

// Finds the parameter that a line assigns to; false for lines that are blank, comments or no
// assignment. tokens holds all parts split at '=', beginning with the unstripped name, so a caller
// that wants the value drops the first and joins the rest.
bool OptionsManager::ParseConfigLine(const std::string &line,
                                     std::string *parameter,
                                     std::vector<std::string> *tokens) {
  std::string text = line;
  const std::string::size_type comment_idx = text.find("#");
  if (comment_idx != std::string::npos) text = text.substr(0, comment_idx);
  text = Trim(text);
  if (text.empty()) return false;
  *tokens = SplitString(text, '=');
  if (tokens->size() < 2) return false;

  std::string name = Trim((*tokens)[0]);
  if (HasPrefix(name, "readonly ", false)) {
    name = name.substr(9);
  } else if (HasPrefix(name, "export ", false)) {
    name = name.substr(7);
  } else if (HasPrefix(name, "eval ", false)) {
    name = name.substr(5);
  }
  name = Trim(name);
  // A blank inside the name marks shell code rather than an assignment: the line if [ $A = b ];
  // then is split at '=' and leaves the name if [ $A.
  if (name.empty() || name.find(' ') != std::string::npos) return false;
  *parameter = name;
  return true;
}

// Reads assignments without a shell, so $NAME in a value stays literal text. False means that the
// file could not be opened; lines that are no assignments are skipped.
bool SimpleOptionsParser::TryParsePath(const std::string &config_file) {
  FILE *fconfig = fopen(config_file.c_str(), "r");
  if (fconfig == NULL) return false;

  std::string line;
  while (GetLineFile(fconfig, &line)) {
    std::string parameter;
    std::vector<std::string> tokens;
    if (!ParseConfigLine(line, &parameter, &tokens)) continue;
    // A damaged or binary file can hold a NUL in a key: no environment
    // variable can carry that name.
    if (parameter.find('\0') != std::string::npos) {
      LogKelvo(kLogKelvo, kLogDebug | kLogSyslogWarn,
               "ignoring a parameter of %s: not a variable name",
               config_file.c_str());
      continue;
    }

    // The first token is the name. Joining the others restores the '=' signs within the value:
    // OPTS=a=b was split into OPTS, a and b, and gives a=b.
    tokens.erase(tokens.begin());
    std::string value = Trim(JoinStrings(tokens, "="));
    // Strip one pair of surrounding quotes; nothing is unescaped.
    if (value.length() > 2 && (value[0] == '"' || value[0] == '\'') &&
        value[value.length() - 1] == value[0]) {
      value = value.substr(1, value.length() - 2);
    }
    ConfigValue config_value;
    config_value.source = config_file;
    config_value.value = value;
    PopulateParameter(parameter, config_value);
  }
  fclose(fconfig);
  return true;
}

// Feeds the whole file to a shell first and then asks for one parameter at a time, so each gets
// the value it has at the end of the file: after A=1 and a later A=2, both lines yield 2. The
// shell inherits the environment and so also knows what PopulateParameter exported from earlier
// files.
void BashOptionsManager::ParsePath(const std::string &config_file,
                                   const bool external) {
  int pipe_open[2];
  int pipe_quit[2];
  pid_t pid_child = 0;
  if (external) {
    // A process outside our process group holds the file open until we have
    // opened it too (an automounter may then keep the repository mounted).
    if (pipe(pipe_open) != 0) PANIC(kLogKelvo, kLogStderr, "cannot make pipe");
    if (pipe(pipe_quit) != 0) {
      close(pipe_open[0]);
      close(pipe_open[1]);
      PANIC(kLogKelvo, kLogStderr, "cannot make pipe");
    }
    pid_child = fork();
    if (pid_child < 0) {
      close(pipe_open[0]);
      close(pipe_open[1]);
      close(pipe_quit[0]);
      close(pipe_quit[1]);
      PANIC(kLogKelvo, static_cast<const char *>(NULL));
    }
    if (pid_child == 0) {
      close(pipe_open[0]);
      close(pipe_quit[1]);
      if (getpgrp() != getpid()) {
        if (setsid() == (pid_t)-1) _exit(2);
      }
      const int fd = open(config_file.c_str(), O_RDONLY);
      (void)fd;
      char ready = 'R';
      if (write(pipe_open[1], &ready, 1) != 1) _exit(2);
      char quit;
      const ssize_t retval = read(pipe_quit[0], &quit, 1);
      _exit(static_cast<int>(retval));
    }
    // With the parent's copy closed, a helper that dies before it answers ends the read below with
    // 0 bytes instead of blocking it.
    close(pipe_open[1]);
    close(pipe_quit[0]);
    char ready = 0;
    ssize_t nbytes;
    do {
      nbytes = read(pipe_open[0], &ready, 1);
    } while (nbytes < 0 && errno == EINTR);
    close(pipe_open[0]);
    if (nbytes != 1 || ready != 'R') {
      close(pipe_quit[1]);
      WaitChild(pid_child);
      PANIC(kLogKelvo, kLogStderr, "configuration file helper did not answer");
    }
  }

  const std::string config_path = GetParentPath(config_file);
  FILE *fconfig = fopen(config_file.c_str(), "r");
  // The helper waits for this byte, so it is released whether or not the file could be opened.
  if (pid_child > 0) {
    const char quit = 'C';
    if (write(pipe_quit[1], &quit, 1) != 1) {
      // The helper is gone already; waiting below reaps it.
    }
    WaitChild(pid_child);
    close(pipe_quit[1]);
  }
  // A file that cannot be opened is skipped silently. Only when the directory of an external file
  // is missing is there a message, and the process ends if the files read so far have switched
  // KELVO_CONFIG_REPO_REQUIRED on.
  if (fconfig == NULL) {
    if (external && !DirectoryExists(config_path)) {
      std::string repo_required;
      if (GetValue("KELVO_CONFIG_REPO_REQUIRED", &repo_required) &&
          IsOn(repo_required)) {
        LogKelvo(kLogKelvo, kLogStderr | kLogSyslogErr,
                 "required configuration repository directory does not "
                 "exist: %s",
                 config_path.c_str());
        exit(1);
      }
      LogKelvo(kLogKelvo, kLogDebug | kLogSyslogWarn,
               "configuration repository directory does not exist: %s",
               config_path.c_str());
    }
    return;
  }

  int fd_stdin, fd_stdout;
  pid_t pid_shell;
  if (!StartShell(&fd_stdin, &fd_stdout, &pid_shell)) {
    fclose(fconfig);
    PANIC(kLogKelvo, kLogStderr, "failed to start a shell");
  }

  // Paths are quoted as single shell words: no character of them can run a
  // command.
  std::string script =
      "cd " + ShellQuote(config_path.empty() ? "/" : config_path) + "\n";
  std::string line;
  while (GetLineFile(fconfig, &line)) script += line + "\n";
  bool shell_alive = WriteAll(fd_stdin, script);

  rewind(fconfig);
  while (shell_alive && GetLineFile(fconfig, &line)) {
    std::string parameter;
    std::vector<std::string> tokens;
    if (!ParseConfigLine(line, &parameter, &tokens)) continue;
    // The name is about to be pasted behind echo $, where a name like A;ls would run as a command.
    if (!IsShellIdentifier(parameter)) {
      LogKelvo(kLogKelvo, kLogDebug | kLogSyslogWarn,
               "ignoring parameter %s of %s: not a shell variable name",
               parameter.c_str(), config_file.c_str());
      continue;
    }

    std::string value;
    // One question, one line of answer, read before the next question is sent: this pairs values
    // with names. It relies on the file's own commands printing nothing to standard output.
    if (!WriteAll(fd_stdin, "echo $" + parameter + "\n") ||
        !GetLineFd(fd_stdout, &value)) {
      // The shell has ended (the file may call exit): nothing more to read.
      LogKelvo(kLogKelvo, kLogDebug | kLogSyslogWarn,
               "shell ended early while reading %s", config_file.c_str());
      shell_alive = false;
      break;
    }
    ConfigValue config_value;
    config_value.source = config_file;
    config_value.value = value;
    PopulateParameter(parameter, config_value);
  }

  // Closing its input lets the shell reach end of file and exit, so this has to come before the
  // wait.
  close(fd_stdout);
  close(fd_stdin);
  WaitChild(pid_shell);
  fclose(fconfig);
}

// Gives a directory with a trailing slash, to which callers append file names: /kelvo and
// config.example.org yield /kelvo/config.example.org/etc/kelvo/. *config_path is untouched when
// the result is false.
bool OptionsManager::HasConfigRepository(const std::string &fqrn,
                                         std::string *config_path) {
  std::string kelvo_mount_dir;
  if (!GetValue("KELVO_MOUNT_DIR", &kelvo_mount_dir)) {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr, "KELVO_MOUNT_DIR missing");
    return false;
  }

  std::string config_repository;
  if (GetValue("KELVO_CONFIG_REPOSITORY", &config_repository)) {
    if (config_repository.empty() || (config_repository == fqrn)) return false;
    if (!IsValidRepositoryName(config_repository)) {
      LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr,
               "invalid KELVO_CONFIG_REPOSITORY: %s",
               config_repository.c_str());
      return false;
    }
    *config_path = kelvo_mount_dir + "/" + config_repository + "/etc/kelvo/";
    return true;
  }
  return false;
}

// Reads from general to specific: defaults, domain, repository. For domain and repository the file
// of the configuration repository comes first, then .conf, then .local, so the .local file
// overrides the others. An empty name stops after the defaults.
void OptionsManager::ParseDefault(const std::string &fqrn) {
  if (taint_environment_) {
    int retval = setenv("KELVO_FQRN", fqrn.c_str(), 1);
    if (retval != 0)
      PANIC(kLogKelvo, kLogStderr, "failed to set KELVO_FQRN");
  }

  // A value protected by an earlier call would otherwise block a changed KELVO_CONFIG_REPOSITORY
  // in the files read next.
  protected_parameters_.clear();
  ParsePath("/etc/kelvo/default.conf", false);
  std::vector<std::string> dist_defaults =
      FindFilesBySuffix("/etc/kelvo/default.d", ".conf");
  for (unsigned i = 0; i < dist_defaults.size(); ++i)
    ParsePath(dist_defaults[i], false);
  // Fixed before the configuration repository is read, so that neither its files nor later ones
  // can point to another repository.
  ProtectParameter("KELVO_CONFIG_REPOSITORY");

  std::string external_config_path;
  if ((fqrn != "") && HasConfigRepository(fqrn, &external_config_path))
    ParsePath(external_config_path + "default.conf", true);
  ParsePath("/etc/kelvo/default.local", false);

  if (fqrn == "") return;
  // The name becomes part of file paths that the shell evaluates.
  if (!IsValidRepositoryName(fqrn)) {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr,
             "invalid repository name, not reading its configuration: %s",
             fqrn.c_str());
    return;
  }

  // The domain is the name without its first part: for atlas.example.org it is example.org. A name
  // without a dot has no domain step.
  std::vector<std::string> tokens = SplitString(fqrn, '.');
  if (tokens.size() > 1) {
    tokens.erase(tokens.begin());
    const std::string domain = JoinStrings(tokens, ".");
    // Asked again, since files read in between, such as default.local, may have changed
    // KELVO_MOUNT_DIR.
    if (HasConfigRepository(fqrn, &external_config_path))
      ParsePath(external_config_path + "domain.d/" + domain + ".conf", true);
    ParsePath("/etc/kelvo/domain.d/" + domain + ".conf", false);
    ParsePath("/etc/kelvo/domain.d/" + domain + ".local", false);
  }

  if (HasConfigRepository(fqrn, &external_config_path))
    ParsePath(external_config_path + "config.d/" + fqrn + ".conf", true);
  ParsePath("/etc/kelvo/config.d/" + fqrn + ".conf", false);
  ParsePath("/etc/kelvo/config.d/" + fqrn + ".local", false);
}

void OptionsManager::ClearConfig() { config_.clear(); }

bool OptionsManager::IsDefined(const std::string &key) {
  return config_.find(key) != config_.end();
}

// Empties *value when the key is missing; only the result tells a missing key from an empty value.
bool OptionsManager::GetValue(const std::string &key,
                              std::string *value) const {
  std::map<std::string, ConfigValue>::const_iterator iter = config_.find(key);
  if (iter != config_.end()) {
    *value = iter->second.value;
    return true;
  }
  *value = "";
  return false;
}

std::string OptionsManager::GetValueOrDie(const std::string &key) {
  std::string value;
  if (!GetValue(key, &value)) {
    PANIC(kLogKelvo, kLogDebug | kLogStderr,
          "%s configuration parameter missing", key.c_str());
  }
  return value;
}

bool OptionsManager::GetSource(const std::string &key, std::string *value) {
  std::map<std::string, ConfigValue>::const_iterator iter = config_.find(key);
  if (iter != config_.end()) {
    *value = iter->second.source;
    return true;
  }
  *value = "";
  return false;
}

// Case does not matter. IsOn and IsOff are not opposites: for text in neither list, such as maybe,
// both are false.
bool OptionsManager::IsOn(const std::string &param_value) const {
  const std::string uppercase = ToUpper(param_value);
  return (uppercase == "YES") || (uppercase == "ON") || (uppercase == "1") ||
         (uppercase == "TRUE");
}

bool OptionsManager::IsOff(const std::string &param_value) const {
  const std::string uppercase = ToUpper(param_value);
  return (uppercase == "NO") || (uppercase == "OFF") || (uppercase == "0") ||
         (uppercase == "FALSE");
}

std::vector<std::string> OptionsManager::GetAllKeys() {
  std::vector<std::string> result;
  for (std::map<std::string, ConfigValue>::const_iterator i = config_.begin(),
                                                          i_end = config_.end();
       i != i_end; ++i) {
    result.push_back(i->first);
  }
  return result;
}

// Gives KEY=value strings in the order of the keys. With the prefix KELVO_ stripped, KELVO_USER
// with the value x becomes USER=x.
std::vector<std::string> OptionsManager::GetEnvironmentSubset(
    const std::string &key_prefix, bool strip_prefix) {
  std::vector<std::string> result;
  for (std::map<std::string, ConfigValue>::const_iterator i = config_.begin(),
                                                          i_end = config_.end();
       i != i_end; ++i) {
    if (!HasPrefix(i->first, key_prefix, false)) continue;
    const std::string output_key =
        strip_prefix ? i->first.substr(key_prefix.length()) : i->first;
    result.push_back(output_key + "=" + i->second.value);
  }
  return result;
}

std::string OptionsManager::Dump() {
  std::string result;
  for (std::map<std::string, ConfigValue>::const_iterator i = config_.begin(),
                                                          i_end = config_.end();
       i != i_end; ++i) {
    const std::string &value = i->second.value;
    // Values made up of letters, digits and a few punctuation marks are printed bare, and so is an
    // empty one; others are put in single quotes, so a b is printed as 'a b'.
    bool plain = true;
    for (unsigned j = 0; j < value.length(); ++j) {
      const char c = value[j];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            (c >= '0' && c <= '9') || c == ',' || c == '-' || c == '.' ||
            c == '/' || c == ':' || c == '_')) {
        plain = false;
        break;
      }
    }
    std::string printed = value;
    if (!plain) {
      printed = "'";
      for (unsigned j = 0; j < value.length(); ++j) {
        if (value[j] == '\'') printed += "\\";
        printed.push_back(value[j]);
      }
      printed += "'";
    }
    result += i->first + "=" + printed + "    # from " + i->second.source +
              "\n";
  }
  return result;
}

void OptionsManager::ProtectParameter(const std::string &param) {
  std::string value;
  // An undefined parameter is protected as the empty string.
  GetValue(param, &value);
  protected_parameters_[param] = value;
}

// Takes the same way as a value from a file: a protected parameter keeps its value, and the
// refusal is only logged.
void OptionsManager::SetValue(const std::string &key,
                              const std::string &value) {
  ConfigValue config_value;
  config_value.source = kSourceInternal;
  config_value.value = value;
  PopulateParameter(key, config_value);
}

void OptionsManager::SetValueFromTalk(const std::string &key,
                                      const std::string &value) {
  ConfigValue config_value;
  config_value.source = kSourceTalk;
  config_value.value = value;
  PopulateParameter(key, config_value);
}

// Lifts the protection as well, so the parameter can be set to another value afterwards.
void OptionsManager::UnsetValue(const std::string &key) {
  protected_parameters_.erase(key);
  config_.erase(key);
  if (taint_environment_) unsetenv(key.c_str());
}
