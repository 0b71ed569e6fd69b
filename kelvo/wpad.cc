#include "kelvo/wpad.h"

#include <pacparser.h>
#include <pthread.h>

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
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
#include "kelvo/util/string.h"

namespace download {

const char *kAutoPacLocation = "http://wpad/wpad.dat";

namespace {

// pacparser keeps one global engine: init, parse, find and cleanup of one
// script run as one sequence.
pthread_mutex_t g_pacparser_lock = PTHREAD_MUTEX_INITIALIZER;

int PrintPacError(const char *fmt, va_list argp) {
  char *msg = NULL;
  const int retval = vasprintf(&msg, fmt, argp);
  assert(retval != -1);
  (void)retval;
  LogKelvo(kLogDownload, kLogDebug | kLogSyslogErr, "(pacparser) %s", msg);
  free(msg);
  return 0;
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

// The proxy description of one PAC script, or "" if it cannot be fetched,
// evaluated or gives no usable proxy for the first host.
std::string EvaluatePac(const std::string &pac_url, const std::string &script,
                        const std::vector<std::string> &host_chain) {
  MutexLockGuard guard(&g_pacparser_lock);
  pacparser_set_error_printer(PrintPacError);
  bool success = pacparser_init() != 0;
  if (success) success = pacparser_parse_pac_string(script.c_str()) != 0;

  std::string result;
  for (unsigned i = 0; success && (i < host_chain.size()); ++i) {
    const std::string url = host_chain[i];
    std::string hostname = dns::ExtractHost(url);
    if (hostname.empty()) hostname = "localhost";
    const std::string lookup_url = url + "/.kelvopublished";
    const char *answer =
        pacparser_find_proxy(lookup_url.c_str(), hostname.c_str());
    if (answer == NULL) {
      success = false;
      break;
    }
    if (i == 0) {
      result = PacProxy2Kelvo(answer, true);
      if (result.empty()) {
        LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
                 "no valid proxy found (%s returned from pac file)", answer);
        success = false;
      }
    } else {
      // Only the first host decides; the others are asked for the sake
      // of the script's own consistency checks.
      PacProxy2Kelvo(answer, false);
    }
  }
  pacparser_cleanup();

  if (!success) {
    LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
             "failed to parse pac file %s", pac_url.c_str());
    return "";
  }
  return result;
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
    const bool retval = SafeWriteToFile(discovered, path_fallback_cache, 0660);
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
