#include "kelvo/wpad.h"

#include <errno.h>
#include <pacparser.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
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
#include "kelvo/util/mutex.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"

namespace download {

const char *kAutoPacLocation = "http://wpad/wpad.dat";

namespace {

// A PAC script comes from whoever serves its URL, or answers for the name
// "wpad" on the local network. It is evaluated in a child process that is
// killed after kPacTimeoutMs and whose address space may grow by
// kPacMemoryLimit at most, so that no script can hang or exhaust the client.
const unsigned kPacTimeoutMs = 3000;
const uint64_t kPacMemoryLimit = 256 * 1024 * 1024;
// Attempts for a child that never got to run the script (see RunPacOnce).
const unsigned kPacMaxAttempts = 3;

// Records the evaluating child sends back: a tag, a 32-bit length, the text.
const char kPacRecordError = 'E';     // a pacparser error message
const char kPacRecordAnswer = 'A';    // the answer for the next host
const char kPacRecordNoAnswer = 'N';  // no answer for the next host
const char kPacRecordFailed = 'F';    // init or parse failed

typedef std::vector<std::pair<char, std::string> > PacRecords;

// One evaluation at a time, as with pacparser's single global engine.
pthread_mutex_t g_pacparser_lock = PTHREAD_MUTEX_INITIALIZER;

// In the evaluating child: where the records go.
int g_pac_record_fd = -1;

bool SendPacRecord(int fd, char tag, const std::string &text) {
  const uint32_t length = static_cast<uint32_t>(text.length());
  return SafeWrite(fd, &tag, 1) && SafeWrite(fd, &length, sizeof(length)) &&
         SafeWrite(fd, text.data(), text.length());
}

// The child does not log: its messages go back to the parent, which logs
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

// The evaluating child: the answers for the hosts go to fd, then it exits.
void EvaluatePacInChild(const std::string &script,
                        const std::vector<std::string> &host_chain, int fd) {
  // Should the parent go away, the child still ends.
  signal(SIGALRM, SIG_DFL);
  alarm(kPacTimeoutMs / 1000 + 2);
  LimitAddressSpace(kPacMemoryLimit);
  g_pac_record_fd = fd;
  pacparser_set_error_printer(SendPacError);
  if (!pacparser_init() || !pacparser_parse_pac_string(script.c_str())) {
    SendPacRecord(fd, kPacRecordFailed, "");
    _exit(0);
  }
  for (unsigned i = 0; i < host_chain.size(); ++i) {
    const std::string url = host_chain[i];
    std::string hostname = dns::ExtractHost(url);
    if (hostname.empty()) hostname = "localhost";
    const std::string lookup_url = url + "/.kelvopublished";
    const char *answer =
        pacparser_find_proxy(lookup_url.c_str(), hostname.c_str());
    if (answer == NULL) {
      SendPacRecord(fd, kPacRecordNoAnswer, "");
      break;
    }
    SendPacRecord(fd, kPacRecordAnswer, answer);
  }
  pacparser_cleanup();
  _exit(0);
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

// Splits the child's records; false for a cut one.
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

enum PacRun {
  kPacRunDone,
  kPacRunFailed,     // the child could not be started or ended abnormally
  kPacRunTimedOut,   // killed at the time limit while it computed
  kPacRunStuck,      // killed at the time limit without having computed
};

// One bounded child for the script, its records in records.
PacRun RunPacOnce(const std::string &script,
                  const std::vector<std::string> &host_chain,
                  PacRecords *records) {
  int pipe_records[2];
  if (pipe(pipe_records) != 0) return kPacRunFailed;
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipe_records[0]);
    close(pipe_records[1]);
    return kPacRunFailed;
  }
  if (pid == 0) {
    close(pipe_records[0]);
    EvaluatePacInChild(script, host_chain, pipe_records[1]);
  }
  close(pipe_records[1]);

  std::string data;
  const bool in_time = ReadUntilDeadline(
      pipe_records[0], MonotonicMs() + kPacTimeoutMs, &data);
  close(pipe_records[0]);
  if (!in_time) kill(pid, SIGKILL);
  int status = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof(usage));
  pid_t waited;
  do {
    waited = wait4(pid, &status, 0, &usage);
  } while ((waited < 0) && (errno == EINTR));
  records->clear();
  const bool complete = ParsePacRecords(data, records);
  if (!in_time) {
    // A script that runs away computes all the time. A child that hardly
    // computed never got to the script: it was stuck in a lock that another
    // thread of ours held when it was forked.
    const uint64_t cpu_ms =
        (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    return ((waited == pid) && (cpu_ms < kPacTimeoutMs / 10))
               ? kPacRunStuck
               : kPacRunTimedOut;
  }
  // Where children are reaped by the system (SIGCHLD ignored) the exit
  // status is gone; the records alone tell then.
  const bool exited_ok =
      (waited < 0) || (WIFEXITED(status) && (WEXITSTATUS(status) == 0));
  return (exited_ok && complete) ? kPacRunDone : kPacRunFailed;
}

// Runs the script in a bounded child; false (with a log line) when the
// child could not run it to its end.
bool RunPac(const std::string &pac_url, const std::string &script,
            const std::vector<std::string> &host_chain, PacRecords *records) {
  PacRun result = RunPacOnce(script, host_chain, records);
  for (unsigned i = 1; (i < kPacMaxAttempts) && (result == kPacRunStuck);
       ++i) {
    LogKelvo(kLogDownload, kLogDebug,
             "evaluation of pac file %s did not start, once more",
             pac_url.c_str());
    result = RunPacOnce(script, host_chain, records);
  }
  switch (result) {
    case kPacRunDone:
      return true;
    case kPacRunTimedOut:
    case kPacRunStuck:
      LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
               "evaluation of pac file %s stopped after %u seconds",
               pac_url.c_str(), kPacTimeoutMs / 1000);
      return false;
    default:
      LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
               "evaluation of pac file %s failed (memory limit?)",
               pac_url.c_str());
      return false;
  }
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

// The proxy description of one PAC script, or "" if it cannot be
// evaluated or gives no usable proxy for the first host.
std::string EvaluatePac(const std::string &pac_url, const std::string &script,
                        const std::vector<std::string> &host_chain) {
  PacRecords records;
  bool success;
  {
    MutexLockGuard guard(&g_pacparser_lock);
    success = RunPac(pac_url, script, host_chain, &records);
  }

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
    return "";
  }
  return result;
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

  std::vector<std::string> pac_paths;
  const char *pac_env = getenv("KELVO_PAC_URLS");
  if (pac_env != NULL) pac_paths = SplitString(pac_env, ';');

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
    const std::string proxies = EvaluatePac(pac_url, script, host_chain);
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

}  // namespace download
