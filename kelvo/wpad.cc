#include "kelvo/wpad.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pacparser.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/network/dns.h"
#include "kelvo/network/download.h"
#include "kelvo/network/jobinfo.h"
#include "kelvo/network/sink.h"
#include "kelvo/statistics.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"

namespace download {

const char *kAutoPacLocation = "http://wpad/wpad.dat";

namespace {

// A PAC script comes from whoever serves its URL, or answers for the name
// "wpad" on the local network. It is evaluated by a program of its own (the
// evaluator, kPacEvaluatorName next to the program or library that holds this
// code), started afresh for every script: it holds nothing of the client, no
// lock that another thread of ours held, no descriptor but its own. It is
// killed after kPacTimeoutMs whatever it does, and its address space may grow
// by kPacMemoryLimit at most, so that no script can hang or exhaust the client.
const char *kPacEvaluatorName = "kelvo_pac_evaluator";
const unsigned kPacTimeoutMs = 3000;
const uint64_t kPacMemoryLimit = 256 * 1024 * 1024;

// Records the evaluator sends back on its standard output: a tag, a 32-bit
// length, the text. The script comes on its standard input, the host URLs
// are its arguments.
const char kPacRecordError = 'E';     // a pacparser error message
const char kPacRecordAnswer = 'A';    // the answer for the next host
const char kPacRecordNoAnswer = 'N';  // no answer for the next host
const char kPacRecordFailed = 'F';    // init or parse failed

typedef std::vector<std::pair<char, std::string> > PacRecords;

// In the evaluator: where the records go.
int g_pac_record_fd = -1;

bool SendPacRecord(int fd, char tag, const std::string &text) {
  const uint32_t length = static_cast<uint32_t>(text.length());
  return SafeWrite(fd, &tag, 1) && SafeWrite(fd, &length, sizeof(length)) &&
         SafeWrite(fd, text.data(), text.length());
}

// The evaluator does not log: its messages go back to the client, which logs
// them as "(pacparser) ...".
int SendPacError(const char *fmt, va_list argp) {
  char *msg = NULL;
  const int retval = vasprintf(&msg, fmt, argp);
  assert(retval != -1);
  (void)retval;
  SendPacRecord(g_pac_record_fd, kPacRecordError, msg);
  free(msg);
  return 0;
}

// Keeps the address space of this process below its present size plus
// growth; where that cannot be read, only the time limit holds.
void LimitAddressSpace(uint64_t growth) {
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == NULL) return;
  unsigned long long pages = 0;
  const bool has_size = fscanf(f, "%llu", &pages) == 1;
  fclose(f);
  if (!has_size) return;
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0) return;
  const uint64_t wanted =
      pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + growth;
  if ((limit.rlim_cur != RLIM_INFINITY) && (limit.rlim_cur <= wanted)) return;
  limit.rlim_cur = wanted;
  setrlimit(RLIMIT_AS, &limit);
}

uint64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Everything fd delivers up to its end; false when deadline_ms came first.
bool ReadUntilDeadline(int fd, uint64_t deadline_ms, std::string *data) {
  while (true) {
    const uint64_t now = MonotonicMs();
    if (now >= deadline_ms) return false;
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    const int ready = poll(&pfd, 1, static_cast<int>(deadline_ms - now));
    if ((ready < 0) && (errno != EINTR)) return false;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t nbytes = read(fd, buf, sizeof(buf));
    if ((nbytes < 0) && (errno == EINTR)) continue;
    if (nbytes < 0) return false;
    if (nbytes == 0) return true;
    data->append(buf, nbytes);
  }
}

// Splits the evaluator's records; false for a cut one.
bool ParsePacRecords(const std::string &data, PacRecords *records) {
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 1 + sizeof(uint32_t)) return false;
    const char tag = data[pos];
    uint32_t length;
    memcpy(&length, data.data() + pos + 1, sizeof(length));
    pos += 1 + sizeof(length);
    if (data.size() - pos < length) return false;
    records->push_back(std::make_pair(tag, data.substr(pos, length)));
    pos += length;
  }
  return true;
}

// Where the evaluator is looked for: next to the file mapped at this address,
// or next to this code when it is NULL.
const void *g_pac_evaluator_anchor = NULL;

// The file mapped at address in this process. The kernel names it by an
// absolute path, whatever path the loader opened it by ("lib/libx.so"
// through LD_LIBRARY_PATH=lib stays relative in the loader's list, and
// means another file once the program changes its working directory). A
// file replaced since it was mapped carries " (deleted)" after its name,
// which leaves its directory as it is. "" where the mappings cannot be read.
std::string MappedFileOf(const void *address) {
  FILE *f = fopen("/proc/self/maps", "re");
  if (f == NULL) return "";
  const uintptr_t where = reinterpret_cast<uintptr_t>(address);
  std::string result;
  char *line = NULL;
  size_t size = 0;
  while (getline(&line, &size, f) > 0) {
    // start-end perms offset device inode path
    unsigned long long start = 0, end = 0;
    int path_pos = 0;
    if (sscanf(line, "%llx-%llx %*s %*s %*s %*s %n", &start, &end,
               &path_pos) < 2) {
      continue;
    }
    if ((where < start) || (where >= end)) continue;
    if (line[path_pos] == '/') {
      result = line + path_pos;
      if (!result.empty() && (result[result.size() - 1] == '\n'))
        result.erase(result.size() - 1);
    }
    break;
  }
  free(line);
  fclose(f);
  return result;
}

// The evaluator sits next to the object that holds this code: the program
// itself, or the shared library it was linked into. Without the mappings,
// the loader's name of that object has to do.
std::string PacEvaluatorPath() {
  const void *anchor = (g_pac_evaluator_anchor != NULL)
                           ? g_pac_evaluator_anchor
                           : reinterpret_cast<void *>(&PacEvaluatorPath);
  std::string object = MappedFileOf(anchor);
  if (object.empty()) {
    Dl_info info;
    struct link_map *map = NULL;
    if ((dladdr1(anchor, &info, reinterpret_cast<void **>(&map),
                 RTLD_DL_LINKMAP) != 0) &&
        (map != NULL) && (map->l_name != NULL) && (map->l_name[0] != '\0')) {
      object = map->l_name;
    } else {
      object = platform_getexepath();
    }
  }
  return GetParentPath(object) + "/" + kPacEvaluatorName;
}

// A close-on-exec duplicate of fd numbered 3 or above, so that placing the
// evaluator's descriptors at 0, 1 and 2 cannot overwrite another of them.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// Every descriptor made here is close-on-exec: a program that another thread
// starts meanwhile must not keep the record pipe open, or the client would
// wait for its end until that program ends.
bool OpenPacDescriptors(const std::string &script, int *fd_script,
                        int pipe_records[2], int *fd_null) {
  *fd_script = AboveStdio(memfd_create("kelvo-pac", MFD_CLOEXEC));
  *fd_null = AboveStdio(open("/dev/null", O_WRONLY | O_CLOEXEC));
  pipe_records[0] = pipe_records[1] = -1;
  if (pipe2(pipe_records, O_CLOEXEC) == 0) {
    pipe_records[0] = AboveStdio(pipe_records[0]);
    pipe_records[1] = AboveStdio(pipe_records[1]);
  }
  return (*fd_script >= 0) && (*fd_null >= 0) && (pipe_records[0] >= 0) &&
         (pipe_records[1] >= 0) &&
         SafeWrite(*fd_script, script.data(), script.size()) &&
         (lseek(*fd_script, 0, SEEK_SET) == 0);
}

void ClosePacDescriptor(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Starts the evaluator for the script: the script as its standard input, the
// record pipe as its standard output, /dev/null as its standard error, and
// nothing else; signals as a new program has them.
bool SpawnPacEvaluator(const std::string &evaluator, int fd_script,
                       int fd_records, int fd_null,
                       const std::vector<std::string> &host_chain,
                       pid_t *pid) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(evaluator.c_str()));
  for (unsigned i = 0; i < host_chain.size(); ++i)
    argv.push_back(const_cast<char *>(host_chain[i].c_str()));
  argv.push_back(NULL);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  int retval = posix_spawn_file_actions_adddup2(&actions, fd_script, 0);
  if (retval == 0)
    retval = posix_spawn_file_actions_adddup2(&actions, fd_records, 1);
  if (retval == 0)
    retval = posix_spawn_file_actions_adddup2(&actions, fd_null, 2);
  if (retval == 0)
    retval = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (retval == 0) {
    retval = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (retval == 0) retval = posix_spawnattr_setsigmask(&attr, &no_signals);
  if (retval == 0) retval = posix_spawnattr_setsigdefault(&attr, &all_signals);
  if (retval == 0) {
    retval = posix_spawn(pid, evaluator.c_str(), &actions, &attr, &argv[0],
                         environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (retval != 0) {
    LogKelvo(kLogDownload, kLogDebug | kLogSyslogErr,
             "failed to start the pac evaluator %s: %s; proxy "
             "auto-configuration is not possible",
             evaluator.c_str(), strerror(retval));
    return false;
  }
  return true;
}

// How the evaluation of a script ended.
enum PacOutcome {
  kPacRan,          // the evaluator ran the script to its end
  kPacGivenUp,      // the script failed, or met its time or memory bound
  kPacNotPossible,  // no evaluator could be started: no script can run
};

// Evaluates the script in the evaluator, its records in records; every
// outcome but kPacRan comes with its log line. A script that ran out of
// time is not tried again: it may be computing without end or waiting on
// name lookups, and either would take the limit once more.
PacOutcome RunPac(const std::string &pac_url, const std::string &script,
                  const std::vector<std::string> &host_chain,
                  PacRecords *records) {
  records->clear();
  int fd_script, fd_null, pipe_records[2];
  const bool opened =
      OpenPacDescriptors(script, &fd_script, pipe_records, &fd_null);
  const int open_errno = errno;
  pid_t pid = -1;
  const bool started =
      opened && SpawnPacEvaluator(PacEvaluatorPath(), fd_script,
                                  pipe_records[1], fd_null, host_chain, &pid);
  ClosePacDescriptor(&fd_script);
  ClosePacDescriptor(&fd_null);
  ClosePacDescriptor(&pipe_records[1]);
  if (!started) {
    ClosePacDescriptor(&pipe_records[0]);
    if (!opened) {
      LogKelvo(kLogDownload, kLogDebug | kLogSyslogErr,
               "failed to prepare the evaluation of pac file %s (%d)",
               pac_url.c_str(), open_errno);
    }
    return kPacNotPossible;
  }

  std::string data;
  const bool in_time = ReadUntilDeadline(
      pipe_records[0], MonotonicMs() + kPacTimeoutMs, &data);
  ClosePacDescriptor(&pipe_records[0]);
  if (!in_time) kill(pid, SIGKILL);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while ((waited < 0) && (errno == EINTR));
  if (!in_time) {
    LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
             "evaluation of pac file %s stopped after %u seconds",
             pac_url.c_str(), kPacTimeoutMs / 1000);
    // The error messages that came before still tell something.
    ParsePacRecords(data, records);
    return kPacGivenUp;
  }
  const bool complete = ParsePacRecords(data, records);
  // Where children are reaped by the system (SIGCHLD ignored) the exit
  // status is gone; the records alone tell then.
  const bool exited_ok =
      (waited < 0) || (WIFEXITED(status) && (WEXITSTATUS(status) == 0));
  if (exited_ok && complete) return kPacRan;
  LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
           "evaluation of pac file %s failed (memory limit?)",
           pac_url.c_str());
  return kPacGivenUp;
}

// Writes messages meant for standard output there, errors and warnings to
// standard error, and drops the rest.
void AltLogFunc(const LogSource /*source*/, const int mask, const char *msg) {
  FILE *fd = NULL;
  if (mask & kLogStdout) {
    fd = stdout;
  } else if ((mask & kLogStderr) || (mask & kLogSyslogWarn) ||
             (mask & kLogSyslogErr)) {
    fd = stderr;
  }
  if (fd == NULL) return;
  fprintf(fd, "%s\n", msg);
  fflush(fd);
}

// The proxy description of one PAC script in proxies, "" if it cannot be
// evaluated or gives no usable proxy for the first host. False when no
// script can be evaluated at all: that is logged, and not blamed on this one.
bool EvaluatePac(const std::string &pac_url, const std::string &script,
                 const std::vector<std::string> &host_chain,
                 std::string *proxies) {
  proxies->clear();
  PacRecords records;
  const PacOutcome outcome = RunPac(pac_url, script, host_chain, &records);
  if (outcome == kPacNotPossible) return false;
  bool success = outcome == kPacRan;

  std::string result;
  unsigned num_answers = 0;
  for (unsigned i = 0; i < records.size(); ++i) {
    const std::string &text = records[i].second;
    if (records[i].first == kPacRecordError) {
      LogKelvo(kLogDownload, kLogDebug | kLogSyslogErr, "(pacparser) %s",
               text.c_str());
      continue;
    }
    if (!success) continue;
    if (records[i].first != kPacRecordAnswer) {
      success = false;
      continue;
    }
    if (num_answers == 0) {
      result = PacProxy2Kelvo(text, true);
      if (result.empty()) {
        LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
                 "no valid proxy found (%s returned from pac file)",
                 text.c_str());
        success = false;
      }
    } else {
      // Only the first host decides; the others are asked for the sake of
      // the script's own consistency checks.
      PacProxy2Kelvo(text, false);
    }
    num_answers++;
  }
  if (num_answers < host_chain.size()) success = false;

  if (!success) {
    LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
             "failed to parse pac file %s", pac_url.c_str());
    return true;
  }
  *proxies = result;
  return true;
}

// The cache file is replaced, never rewritten in place: a reader, or a
// crash in between, sees the old content or the new one, never a cut one.
bool WriteCacheFile(const std::string &content, const std::string &path,
                    int mode) {
  std::string tmp_path;
  FILE *f = CreateTempFile(path, mode, "w", &tmp_path);
  if (f == NULL) return false;
  bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
  ok = (fflush(f) == 0) && ok;
  ok = (fsync(fileno(f)) == 0) && ok;
  ok = (fclose(f) == 0) && ok;
  ok = ok && (rename(tmp_path.c_str(), path.c_str()) == 0);
  if (!ok) unlink(tmp_path.c_str());
  return ok;
}

}  // anonymous namespace

void SetPacEvaluatorAnchor(const void *address) {
  g_pac_evaluator_anchor = address;
}

std::string PacProxy2Kelvo(const std::string &pac_proxy,
                           const bool report_errors) {
  const int log_flags =
      report_errors ? kLogDebug | kLogSyslogWarn : kLogDebug;
  if (pac_proxy == "") return "DIRECT";

  std::string kelvo_proxy;
  const std::vector<std::string> components = SplitString(pac_proxy, ';');
  for (unsigned i = 0; i < components.size(); ++i) {
    std::string next_proxy;
    for (unsigned j = 0; j < components[i].length(); ++j) {
      const char c = components[i][j];
      if ((c != ' ') && (c != '\t')) next_proxy.push_back(c);
    }

    if (HasPrefix(next_proxy, "SOCKS", false)) {
      if (report_errors) {
        LogKelvo(kLogDownload, log_flags,
                 "no support for SOCKS proxy, skipping %s",
                 next_proxy.substr(5).c_str());
      }
      continue;
    }
    if ((next_proxy != "DIRECT") && !HasPrefix(next_proxy, "PROXY", false)) {
      if (report_errors) {
        LogKelvo(kLogDownload, log_flags, "invalid proxy definition: %s",
                 next_proxy.c_str());
      }
      continue;
    }
    if (HasPrefix(next_proxy, "PROXY", false))
      next_proxy = next_proxy.substr(5);

    if (kelvo_proxy == "") {
      kelvo_proxy = next_proxy;
    } else {
      kelvo_proxy += ";" + next_proxy;
    }
  }
  return kelvo_proxy;
}

std::string AutoProxy(DownloadManager *download_manager) {
  const char *http_proxy = getenv("http_proxy");
  if (http_proxy != NULL) {
    LogKelvo(kLogDownload, kLogDebug | kLogSyslog,
             "Dastro-FS: using HTTP proxy server(s) %s from http_proxy "
             "environment",
             http_proxy);
    return std::string(http_proxy);
  }

  // Empty entries ("", "a;;b") name nothing to fetch.
  std::vector<std::string> pac_paths;
  const char *pac_env = getenv("KELVO_PAC_URLS");
  if (pac_env != NULL) {
    const std::vector<std::string> entries = SplitString(pac_env, ';');
    for (unsigned i = 0; i < entries.size(); ++i) {
      if (!entries[i].empty()) pac_paths.push_back(entries[i]);
    }
  }
  if (pac_paths.empty()) {
    LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
             "no proxy auto-configuration URL is set (they are read from "
             "KELVO_PAC_URLS)");
    return "";
  }

  std::vector<std::string> host_chain;
  std::vector<int> rtt;
  unsigned current_host;
  download_manager->GetHostInfo(&host_chain, &rtt, &current_host);

  for (unsigned i = 0; i < pac_paths.size(); ++i) {
    if (pac_paths[i] == "auto") pac_paths[i] = kAutoPacLocation;
    const std::string pac_url = pac_paths[i];

    kelvo::MemSink pac_memsink;
    download::JobInfo download_pac(&pac_url, false /* compressed */,
                                   false /* probe hosts */,
                                   NULL /* expected hash */, &pac_memsink);
    if (download_manager->Fetch(&download_pac) != download::kFailOk)
      continue;

    const std::string script(
        reinterpret_cast<const char *>(pac_memsink.data()),
        pac_memsink.pos());
    std::string proxies;
    // Without an evaluator the other scripts fare no better.
    if (!EvaluatePac(pac_url, script, host_chain, &proxies)) return "";
    if (proxies.empty()) continue;

    LogKelvo(kLogDownload, kLogDebug | kLogSyslog,
             "Dastro-FS: using HTTP proxy server(s) %s from pac file %s",
             proxies.c_str(), pac_url.c_str());
    return proxies;
  }
  return "";
}

std::string ResolveProxyDescription(const std::string &kelvo_proxies,
                                    const std::string &path_fallback_cache,
                                    DownloadManager *download_manager) {
  if ((kelvo_proxies == "") || (kelvo_proxies.find("auto") == std::string::npos))
    return kelvo_proxies;

  bool auto_failed = false;
  std::vector<std::string> lb_groups = SplitString(kelvo_proxies, ';');
  std::vector<std::string> resolved_groups;
  for (unsigned i = 0; i < lb_groups.size(); ++i) {
    if (lb_groups[i] != "auto") {
      resolved_groups.push_back(lb_groups[i]);
      continue;
    }
    const std::string group = AutoProxy(download_manager);
    if (group.empty()) {
      // An empty group in the middle would become a bogus proxy; every
      // failed group goes.
      auto_failed = true;
      continue;
    }
    resolved_groups.push_back(group);
  }
  const std::string discovered = JoinStrings(resolved_groups, ";");

  if (path_fallback_cache.empty()) return discovered;

  if (!auto_failed) {
    const bool retval = WriteCacheFile(discovered, path_fallback_cache, 0660);
    if (!retval) {
      LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
               "failed to write proxy settings into %s",
               path_fallback_cache.c_str());
    }
    return discovered;
  }

  std::string cached_proxies;
  FILE *fcache = fopen(path_fallback_cache.c_str(), "r");
  if (fcache == NULL) return discovered;
  char buf[1024];
  size_t nbytes;
  bool read_error = false;
  while ((nbytes = fread(buf, 1, sizeof(buf), fcache)) > 0)
    cached_proxies.append(buf, nbytes);
  if (ferror(fcache)) read_error = true;
  fclose(fcache);
  if (read_error) return discovered;

  LogKelvo(kLogDownload, kLogDebug | kLogSyslog,
           "using cached proxy settings from %s", path_fallback_cache.c_str());
  return cached_proxies;
}

int MainResolveProxyDescription(int argc, char **argv) {
  SetAltLogFunc(AltLogFunc);
  if (argc < 4) {
    LogKelvo(kLogDownload, kLogStderr, "arguments missing");
    SetAltLogFunc(NULL);
    return 1;
  }
  const std::string proxy_configuration = argv[2];
  const std::string host_list = argv[3];

  perf::Statistics statistics;
  UniquePtr<DownloadManager> download_manager(new DownloadManager(
      1, perf::StatisticsTemplate("pac", &statistics), "standard"));
  download_manager->SetHostChain(host_list);
  const std::string resolved = ResolveProxyDescription(
      proxy_configuration, "", download_manager.weak_ref());
  LogKelvo(kLogDownload, kLogStdout, "%s", resolved.c_str());
  download_manager.Destroy();
  SetAltLogFunc(NULL);
  return resolved.empty() ? 1 : 0;
}

int MainPacEvaluator(int argc, char **argv) {
  // Should the client go away, the evaluator still ends.
  alarm(kPacTimeoutMs / 1000 + 2);
  LimitAddressSpace(kPacMemoryLimit);
  std::string script;
  if (!SafeReadToString(0, &script)) return 1;
  g_pac_record_fd = 1;
  pacparser_set_error_printer(SendPacError);
  if (!pacparser_init() || !pacparser_parse_pac_string(script.c_str())) {
    SendPacRecord(g_pac_record_fd, kPacRecordFailed, "");
    // No clean-up for a script that never got to run: the engine's state
    // goes with the process.
    _exit(0);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string url = argv[i];
    std::string hostname = dns::ExtractHost(url);
    if (hostname.empty()) hostname = "localhost";
    const std::string lookup_url = url + "/.kelvopublished";
    const char *answer =
        pacparser_find_proxy(lookup_url.c_str(), hostname.c_str());
    if (answer == NULL) {
      SendPacRecord(g_pac_record_fd, kPacRecordNoAnswer, "");
      break;
    }
    SendPacRecord(g_pac_record_fd, kPacRecordAnswer, answer);
  }
  pacparser_cleanup();
  // Nothing is left to flush; leak checks of sanitizer builds would only
  // find what pacparser keeps of its look-ups.
  _exit(0);
}

}  // namespace download
