/*
 * Fetches objects over HTTP, HTTPS and file URLs through libcurl, checks them against an expected
 * hash, inflates them if asked and writes them into the job's sink. Fetch is the entry point:
 * before Spawn it runs the transfer in the caller's thread, afterwards it hands the job through a
 * pipe to one of several I/O loops and then works through the job's data tube, hashing and storing
 * the body, until a stop element arrives. Each finished attempt goes through VerifyAndFinalize,
 * which ends the job or prepares another attempt with a back-off, a no-cache request, another
 * proxy or another host. Proxy groups, host and metalink chains and timeouts are shared by the
 * transfers under lock_options_; methods ending in Unlocked expect the caller to hold it.
 * Configuration of the loops has to be finished before Spawn.
 */
#include "kelvo/network/download.h"

#include <alloca.h>
#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/sanitizer.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/process.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

namespace download {

namespace {

const char *kVersion = "2.13.0";
// Upper end of the key space of the proxy map. UpdateProxiesUnlocked puts an entry at this key
// whenever it fills the map, so a lower_bound search for any 32-bit key finds an entry.
const uint32_t kMaxKey = 0xFFFFFFFFu;
// The I/O thread polls its terminator, the new jobs and the checked jobs
// before libcurl's sockets.
const unsigned kNumPipeFds = 3;
const long kReceiveBufferSize = 128 * 1024;  // NOLINT
// How long a loop whose last transfer just ended keeps looking for the next
// job before it sleeps.  A reader that fetches one object after another
// sends its next request after storing the last one (60 to 150 us here);
// waking a sleeping loop costs the reader and the loop more than that.
// A loop lingers only while its jobs keep coming within this time: for a
// reader that pauses between reads the spin would be all cost.
const uint64_t kLingerUs = 250;

// A body whose hashing and storing costs less than two thread wake-ups;
// inflating costs more, even for a few KiB.
bool IsSmallBody(const JobInfo &info) {
  const size_t kSmallBody = 16 * 1024;
  // Looks only at the bytes still pending in the job, so the answer is meaningful only while no
  // piece of the body has gone to the data tube. A pending size of exactly 16384 bytes still
  // counts as small.
  return !info.compressed() && (info.pending_size() <= kSmallBody);
}

// Takes the first four digest bytes as a big-endian number: a digest starting with 12 34 56 78
// (hex) gives 0x12345678. A job without an expected hash gets key 0 and thus the entry with the
// smallest key in the proxy map.
uint32_t HashToKey(const shash::Any *hash) {
  if (hash == NULL) return 0;
  return (static_cast<uint32_t>(hash->digest[0]) << 24) |
         (static_cast<uint32_t>(hash->digest[1]) << 16) |
         (static_cast<uint32_t>(hash->digest[2]) << 8) |
         static_cast<uint32_t>(hash->digest[3]);
}

// Wall-clock microseconds since the epoch. Timer deadlines, submission times and linger limits are
// all kept on this scale, so they can be compared with each other directly.
uint64_t NowUs() {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Orders link entries by ascending priority. The marker "; pri=" has six characters, so the number
// starts at its position plus 6; it is compared as a number, so pri=2 comes before pri=10.
bool SortLinks(const std::string &s1, const std::string &s2) {
  const size_t pos1 = s1.find("; pri=");
  const size_t pos2 = s2.find("; pri=");
  int pri1, pri2;
  if ((pos1 != std::string::npos) && (pos2 != std::string::npos) &&
      (sscanf(s1.substr(pos1 + 6).c_str(), "%d", &pri1) == 1) &&
      (sscanf(s2.substr(pos2 + 6).c_str(), "%d", &pri2) == 1)) {
    return pri1 < pri2;
  }
  return false;
}

}  // anonymous namespace

std::string RedactUrl(const std::string &url) {
  const size_t scheme = url.find("://");
  const size_t begin = (scheme == std::string::npos) ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", begin);
  if (end == std::string::npos) end = url.size();
  // The last '@' before the path is the one that ends the credentials, hence the backward search.
  // It can also run past the start of the host part, which the next check sorts out.
  const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < begin || at >= end) return url;
  return url.substr(0, begin) + "***" + url.substr(at);
}

// Registers the counters under the names given by the caller's template. n_requests is raised once
// per finished attempt, so retries and failovers of one job add to it, while sz_transfer_time is
// kept in milliseconds.
Counters::Counters(perf::StatisticsTemplate statistics) {
  sz_transferred_bytes = statistics.RegisterTemplated(
      "sz_transferred_bytes", "Number of transferred bytes");
  sz_transfer_time = statistics.RegisterTemplated(
      "sz_transfer_time", "Transfer time (milliseconds)");
  n_requests = statistics.RegisterTemplated("n_requests", "Number of requests");
  n_retries = statistics.RegisterTemplated("n_retries", "Number of retries");
  n_metalink_failover = statistics.RegisterTemplated(
      "n_metalink_failover", "Number of metalink failovers");
  n_host_failover = statistics.RegisterTemplated("n_host_failover",
                                                 "Number of host failovers");
  n_proxy_failover = statistics.RegisterTemplated("n_proxy_failover",
                                                  "Number of proxy failovers");
}

// Tells a manager that fails over indefinitely when to give up. A job that allows failure ends at
// once; otherwise the marker file for the repository name decides, and with an empty name there is
// no marker to look for.
bool Interrupted(const std::string &fqrn, JobInfo *info) {
  if (info->allow_failure()) return true;
  if (!fqrn.empty()) {
    const std::string pause_file = "/var/run/kelvo/interrupt." + fqrn;
    if (FileExists(pause_file)) {
      LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
               "Interrupt marker found - Interrupting current download, "
               "this will EIO outstanding IO.");
      // Removing the marker makes it work once: the job that finds it ends, later ones carry on.
      // If the removal fails, this job is interrupted all the same and the marker is found again
      // by the next check.
      if (unlink(pause_file.c_str()) != 0) {
        LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
                 "Couldn't delete interrupt marker: errno=%d", errno);
      }
      return true;
    }
  }
  return false;
}

//------------------------------------------------------------------------------
// Callbacks

int DownloadManager::ParseHttpCode(const char digits[3]) {
  int result = 0;
  int factor = 100;
  for (int i = 0; i < 3; ++i) {
    if ((digits[i] < '0') || (digits[i] > '9')) return -1;
    result += (digits[i] - '0') * factor;
    factor /= 10;
  }
  return result;
}

// Called by libcurl for each header line, status line included. Returning anything but num_bytes
// makes libcurl end the transfer with CURLE_WRITE_ERROR, for which VerifyAndFinalize keeps the
// error code set here. The error code also tells later calls, and CallbackCurlData, that the
// answer is already a failure.
size_t DownloadManager::CallbackCurlHeader(void *ptr, size_t size,
                                           size_t nmemb, void *info_link) {
  const size_t num_bytes = size * nmemb;
  const std::string header_line(static_cast<const char *>(ptr), num_bytes);
  JobInfo *info = static_cast<JobInfo *>(info_link);
  // Statuses that do not clearly come from the server are blamed on the proxy if one is in use.
  // The distinction matters later: kFailProxyHttp makes VerifyAndFinalize switch the proxy,
  // kFailHostHttp the host.
  const Failures http_failure =
      (info->proxy() == "DIRECT") ? kFailHostHttp : kFailProxyHttp;

  // The status line: "HTTP/1.1 404 Not Found", over HTTP/2 "HTTP/2 404".
  if (HasPrefix(header_line, "HTTP/", false)) {
    const size_t version_end = header_line.find(' ');
    if ((version_end == std::string::npos) ||
        (header_line.length() < version_end + 2)) {
      // Too short to carry a status code: never a success.
      info->SetErrorCode(http_failure);
      return 0;
    }
    unsigned i;
    // Skips the blanks after the protocol version. In "HTTP/1.1 404 Not Found" the first blank is
    // at 8 and the code starts at 9; in "HTTP/2 404" it starts at 7.
    for (i = version_end; (i < header_line.length()) && (header_line[i] == ' ');
         ++i) {
    }
    // Ensures that three characters from i on belong to the line, as ParseHttpCode reads exactly
    // that many. Otherwise the job keeps its earlier code, which is -1 at the start of an attempt
    // and is treated as a failure below.
    if (header_line.length() > i + 2) {
      info->SetHttpCode(ParseHttpCode(&header_line[i]));
    }
    const int code = info->http_code();
    if ((code / 100) == 2) return num_bytes;
    if ((code == 301) || (code == 302) || (code == 303) || (code == 307)) {
      if (!info->follow_redirects()) {
        LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
                 "(id %" PRId64 ") redirect support not enabled: %s",
                 info->id(), header_line.c_str());
        info->SetErrorCode(kFailHostHttp);
        return 0;
      }
      // libcurl goes on to the new location by itself and this callback then sees the status line
      // of the next answer, so no error is recorded for the intermediate one.
      return num_bytes;
    }
    if ((code == 400) || (code == 404) || ((code >= 500) && (code < 600))) {
      info->SetErrorCode(kFailHostHttp);
    } else if (code == 429) {
      info->SetErrorCode(kFailHostConnection);
    } else {
      info->SetErrorCode(http_failure);
    }
    // The transfer ends at the end of the headers: a proxy says only in a
    // header that the failure was its own.
    return num_bytes;
  }

  if (info->error_code() != kFailOk) {
    // A failed status: no body is taken, only the proxy's verdict counts.
    if (HasPrefix(header_line, "X-SQUID-ERROR:", true)) {
      if (info->error_code() == kFailHostHttp)
        info->SetErrorCode(kFailProxyHttp);
    } else if (HasPrefix(header_line, "PROXY-STATUS:", true)) {
      if ((info->error_code() == kFailHostHttp) &&
          (header_line.find("error=") != std::string::npos)) {
        info->SetErrorCode(kFailProxyHttp);
      }
    } else if ((header_line == "\r\n") || (header_line == "\n")) {
      // The empty line closes the headers, so the proxy had its chance to claim the failure.
      // Returning 0 for this non-empty line aborts the transfer before an error page is received.
      return 0;
    }
    return num_bytes;
  }

  // A sink that needs its space up front learns the size from the header, before the first byte of
  // the body arrives. Such a sink may refuse the size, which ends the transfer with kFailTooBig.
  if (info->sink() != NULL && info->sink()->RequiresReserve() &&
      HasPrefix(header_line, "CONTENT-LENGTH:", true)) {
    // Receives the header name, which sscanf has to step over to reach the number. A token cannot
    // be longer than the line itself, so num_bytes plus the terminating zero is enough.
    char *tmp = static_cast<char *>(alloca(num_bytes + 1));
    uint64_t length = 0;
    sscanf(header_line.c_str(), "%s %" PRIu64, tmp, &length);
    if (length > 0) {
      if (!info->sink()->Reserve(length)) {
        LogKelvo(kLogDownload, kLogDebug | kLogSyslogErr,
                 "(id %" PRId64 ") resource %s too large to store in memory "
                 "(%" PRIu64 ")",
                 info->id(), RedactUrl(*info->url()).c_str(), length);
        info->SetErrorCode(kFailTooBig);
        return 0;
      }
    } else {
      info->sink()->Reserve(0);
    }
  } else if (HasPrefix(header_line, "LOCATION:", true)) {
    // libcurl follows the redirection itself
  } else if (HasPrefix(header_line, "LINK:", true)) {
    // An answer may carry several Link headers. They are joined with a comma, the same separator
    // that ProcessLink splits at, so that two headers with one link each end up as a list of two.
    std::string link = info->link();
    if (!link.empty()) link += ", ";
    link += Trim(header_line.substr(5), true /* trim_newline */);
    info->SetLink(link);
  } else if (HasPrefix(header_line, "X-SQUID-ERROR:", true)) {
    if (info->error_code() == kFailHostHttp) info->SetErrorCode(kFailProxyHttp);
  } else if (HasPrefix(header_line, "PROXY-STATUS:", true)) {
    if ((info->error_code() == kFailHostHttp) &&
        (header_line.find("error=") != std::string::npos)) {
      info->SetErrorCode(kFailProxyHttp);
    }
  }
  return num_bytes;
}

// Called by libcurl with each piece of the body. As with the headers, a return value other than
// num_bytes aborts the transfer with CURLE_WRITE_ERROR. With a data tube the bytes are only
// collected here, without one they are hashed and written at once.
size_t DownloadManager::CallbackCurlData(void *ptr, size_t size, size_t nmemb,
                                         void *info_link) {
  const size_t num_bytes = size * nmemb;
  JobInfo *info = static_cast<JobInfo *>(info_link);
  assert(info->sink() != NULL);
  if (num_bytes == 0) return 0;
  // The body of an error answer is never content.
  if (info->error_code() != kFailOk) return 0;

  if (info->data_in_tube()) {
    // The I/O thread only collects the bytes; the thread waiting for the
    // job hashes and stores them. A failure it found ends the transfer.
    if (info->data_failure() != kFailOk) return 0;
    info->AppendPending(ptr, num_bytes);
    // Pieces from the socket are gathered until a chunk is full, so that the fetching thread is
    // not woken for each of them. What is left at the end of the body stays pending until
    // MainDownload stores it itself or HandOverForCheck sends it along.
    if (info->pending_size() >= JobInfo::kDataTubeChunk)
      info->PushDataTube(info->TakePending());
    return num_bytes;
  }

  // The hash covers the bytes as they were transferred, before inflating. For a compressed object
  // the expected hash is therefore that of the compressed form.
  if (info->expected_hash()) {
    shash::Update(static_cast<unsigned char *>(ptr), num_bytes,
                  info->hash_context());
  }
  const Failures failure = WriteData(ptr, num_bytes, info);
  if (failure != kFailOk) {
    info->SetErrorCode(failure);
    return 0;
  }
  return num_bytes;
}

// Inflates or writes one piece of the body into the job's sink.
Failures DownloadManager::WriteData(const void *ptr, size_t num_bytes,
                                    JobInfo *info) {
  // The inflate state lives in the job's stream between calls, so a piece may end at any point of
  // the compressed data. It also means that the pieces of one attempt have to come here in order
  // and exactly once.
  if (info->compressed()) {
    const zlib::StreamStates retval = zlib::DecompressZStream2Sink(
        ptr, static_cast<int64_t>(num_bytes), info->GetZstreamPtr(),
        info->sink());
    if (retval == zlib::kStreamDataError) {
      LogKelvo(kLogDownload, kLogSyslogErr,
               "(id %" PRId64 ") failed to decompress %s", info->id(),
               RedactUrl(*info->url()).c_str());
      return kFailBadData;
    } else if (retval == zlib::kStreamIOError) {
      LogKelvo(kLogDownload, kLogSyslogErr,
               "(id %" PRId64 ") decompressing %s, local IO error",
               info->id(), RedactUrl(*info->url()).c_str());
      return kFailLocalIO;
    }
    // Remembered for VerifyAndFinalize, which rejects a compressed body that never reached the end
    // of its stream even if libcurl reports success.
    if (retval == zlib::kStreamEnd) info->SetStreamEnd(true);
    return kFailOk;
  }
  const int64_t written = info->sink()->Write(ptr, num_bytes);
  // A short write counts as a failure, for instance 4096 bytes written out of 16384. The sign is
  // tested first because a negative result would turn into a huge number in the unsigned
  // comparison.
  if (written < 0 || static_cast<uint64_t>(written) != num_bytes)
    return kFailLocalIO;
  return kFailOk;
}

// In the thread waiting in Fetch: one piece of body from the data tube.
// After a failure the rest of the attempt's body is dropped, as the I/O
// thread ends the transfer.
void DownloadManager::StoreData(JobInfo *info, const DataTubeElement &ele) {
  if (info->data_failure() != kFailOk) return;
  if (info->expected_hash()) {
    shash::Update(reinterpret_cast<unsigned char *>(ele.data), ele.size,
                  info->hash_context());
  }
  const Failures failure = WriteData(ele.data, ele.size, info);
  if (failure != kFailOk) info->SetDataFailure(failure);
}

// libcurl announces here when it next wants to be called. The relative time becomes an absolute
// deadline, e.g. a timeout of 20 ms at time 5000000 us gives 5020000, which MainDownload compares
// with the clock. A negative timeout withdraws the timer, noted as -1.
int DownloadManager::CallbackCurlTimer(CURLM * /* multi */, long timeout_ms,
                                       void *userp) {
  TransferLoop *loop = static_cast<TransferLoop *>(userp);
  loop->curl_timer_deadline_us =
      (timeout_ms < 0) ? -1
                       : static_cast<int64_t>(NowUs()) +
                             static_cast<int64_t>(timeout_ms) * 1000;
  return 0;
}

// Creates the sockets for libcurl so that connections can be ruled out per handle. With
// refuse_connect set libcurl gets no socket and reports CURLE_COULDNT_CONNECT, which
// VerifyAndFinalize translates into the handle's forced_failure.
curl_socket_t DownloadManager::CallbackOpenSocket(
    void *clientp, curlsocktype /* purpose */, struct curl_sockaddr *address) {
  const HandleState *state = static_cast<const HandleState *>(clientp);
  if (state != NULL && state->refuse_connect) return CURL_SOCKET_BAD;
  // The close-on-exec flag is set in the same call that creates the socket, so a program started
  // by another thread in between cannot inherit the connection.
  return socket(address->family, address->socktype | SOCK_CLOEXEC,
                address->protocol);
}

// Keeps the loop's poll array in step with the sockets libcurl wants watched. Runs inside
// curl_multi_socket_action and similar calls, in the loop's own thread, so the array needs no
// lock; but it can move, grow or shrink during such a call.
int DownloadManager::CallbackCurlSocket(CURL * /* easy */, curl_socket_t s,
                                        int action, void *userp,
                                        void * /* socketp */) {
  TransferLoop *loop = static_cast<TransferLoop *>(userp);
  if (action == CURL_POLL_NONE) return 0;

  unsigned index;
  for (index = 0; index < loop->watch_fds_inuse; ++index) {
    if (loop->watch_fds[index].fd == s) break;
  }
  if (index == loop->watch_fds_inuse) {
    if (action == CURL_POLL_REMOVE) return 0;
    if (loop->watch_fds_inuse == loop->watch_fds_size) {
      assert(loop->watch_fds_size > 0);
      // The array starts with room for the pipes alone and doubles when full, 3, 6, 12 and so on.
      // The reallocation may move it, which is why MainDownload goes through loop->watch_fds each
      // time instead of keeping a pointer to an entry.
      loop->watch_fds_size *= 2;
      loop->watch_fds = static_cast<struct pollfd *>(
          srealloc(loop->watch_fds,
                   loop->watch_fds_size * sizeof(struct pollfd)));
    }
    loop->watch_fds[index].fd = s;
    loop->watch_fds[index].events = 0;
    loop->watch_fds[index].revents = 0;
    loop->watch_fds_inuse++;
  }

  switch (action) {
    case CURL_POLL_IN:
      loop->watch_fds[index].events = POLLIN | POLLPRI;
      break;
    case CURL_POLL_OUT:
      loop->watch_fds[index].events = POLLOUT | POLLWRBAND;
      break;
    case CURL_POLL_INOUT:
      loop->watch_fds[index].events =
          POLLIN | POLLPRI | POLLOUT | POLLWRBAND;
      break;
    case CURL_POLL_REMOVE:
      // The last entry fills the gap so that the entries in use stay contiguous for poll. The
      // pipes at the front are not affected, since libcurl never asks to remove them.
      if (index < loop->watch_fds_inuse - 1) {
        loop->watch_fds[index] =
            loop->watch_fds[loop->watch_fds_inuse - 1];
      }
      loop->watch_fds_inuse--;
      // Halves the array only while more than watch_fds_max entries are in use and these fill less
      // than half of it. With watch_fds_max 8 and room for 24, dropping to 11 entries shrinks it
      // to 12; with 8 or fewer entries the size stays as it is.
      if ((loop->watch_fds_inuse > loop->watch_fds_max) &&
          (loop->watch_fds_inuse <
           loop->watch_fds_size / 2)) {
        loop->watch_fds_size /= 2;
        loop->watch_fds = static_cast<struct pollfd *>(
            srealloc(loop->watch_fds,
                     loop->watch_fds_size * sizeof(struct pollfd)));
      }
      break;
    default:
      break;
  }
  return 0;
}

// The I/O thread of one loop. Each round polls the pipes and libcurl's sockets, then serves
// time-outs, termination, one new job, one checked job, socket events and finished transfers, in
// this order. The curl_multi handle, the handle pool and the list of waiting jobs are used by this
// thread alone while it runs.
void *DownloadManager::MainDownload(void *data) {
  TransferLoop *loop = static_cast<TransferLoop *>(data);
  DownloadManager *download_mgr = loop->manager;
  loop->watch_fds = static_cast<struct pollfd *>(
      smalloc(kNumPipeFds * sizeof(struct pollfd)));
  loop->watch_fds_size = kNumPipeFds;
  // The three pipes keep the fixed slots 0 to 2 for the life of the loop. CallbackCurlSocket
  // appends sockets behind them, so the event loop below starts its sockets at kNumPipeFds.
  loop->watch_fds[0].fd = loop->pipe_terminate->GetReadFd();
  loop->watch_fds[0].events = POLLIN | POLLPRI;
  loop->watch_fds[0].revents = 0;
  loop->watch_fds[1].fd = loop->pipe_jobs->GetReadFd();
  loop->watch_fds[1].events = POLLIN | POLLPRI;
  loop->watch_fds[1].revents = 0;
  loop->watch_fds[2].fd = loop->pipe_checked->GetReadFd();
  loop->watch_fds[2].events = POLLIN | POLLPRI;
  loop->watch_fds[2].revents = 0;
  loop->watch_fds_inuse = kNumPipeFds;

  int still_running = 0;
  // A busy period lasts from the first job until no transfer runs; it is
  // added to the transfer time once, when it ends.
  bool busy = false;
  uint64_t timestamp_start = 0;
  // Until then the idle loop polls without sleeping (0: it sleeps).
  uint64_t linger_until_us = 0;
  while (true) {
    int timeout;
    if (still_running) {
      // Also a retry of a job whose last attempt ended the busy period.
      if (!busy) {
        busy = true;
        timestamp_start = NowUs();
      }
      // With transfers under way poll returns after 1 ms at the latest, which lets libcurl check
      // its own time-outs even when no socket has anything to report.
      timeout = 1;
      // libcurl may ask to be called back sooner, e.g. right after a
      // request was queued on a reused connection.
      if (loop->curl_timer_deadline_us >= 0 &&
          static_cast<uint64_t>(loop->curl_timer_deadline_us) <=
              NowUs()) {
        timeout = 0;
      }
    } else {
      timeout = -1;
      if (busy) {
        busy = false;
        // Transfers that overlap count once here: two running side by side for 50 ms add 50, not
        // 100, to the transfer time.
        const uint64_t delta = (NowUs() - timestamp_start) / 1000;
        download_mgr->counters_->sz_transfer_time->Xadd(delta);
      }
      if (linger_until_us > 0) {
        if (NowUs() < linger_until_us) {
          timeout = 0;
        } else {
          linger_until_us = 0;
        }
      }
    }
    const int retval =
        poll(loop->watch_fds, loop->watch_fds_inuse, timeout);
    // A failed poll, for example one interrupted by a signal, leaves nothing to evaluate; the
    // round starts again.
    if (retval < 0) continue;

    // A lingering loop has no transfer whose time-outs would be due.
    if (((retval == 0) && still_running) ||
        ((loop->curl_timer_deadline_us >= 0) &&
                          (static_cast<uint64_t>(
                               loop->curl_timer_deadline_us) <=
                           NowUs()))) {
      // Cleared before the call, because libcurl may set a new timer through CallbackCurlTimer
      // while it runs. Clearing it afterwards would lose that new deadline.
      loop->curl_timer_deadline_us = -1;
      curl_multi_socket_action(loop->curl_multi, CURL_SOCKET_TIMEOUT,
                               0, &still_running);
    }

    if (loop->watch_fds[0].revents) {
      // Taken, so that whatever the manager did before it asked the loop to
      // stop is seen to come before the loop's last steps.
      int quit;
      loop->pipe_terminate->Read<int>(&quit);
      break;
    }

    if (loop->watch_fds[1].revents) {
      loop->watch_fds[1].revents = 0;
      JobInfo *info;
      // Takes one job per round. If more are queued the pipe stays readable, so the next poll
      // returns at once and running transfers get their turn in between.
      loop->pipe_jobs->Read<JobInfo *>(&info);
      if (loop->idle_since_us > 0) {
        // The reader's pace, not how long this loop took to wake up; the
        // reader may have sent the job before the loop noted its idleness.
        const uint64_t submitted = info->submitted_us();
        // With idleness noted at 1000 us, a job submitted at 1200 came 200 us later and the loop
        // keeps lingering; one submitted at 1300 exceeds the 250 us and turns lingering off. The
        // first comparison also keeps the unsigned difference from wrapping around when the job
        // was sent before the loop noted that it was idle.
        loop->jobs_follow = (submitted <= loop->idle_since_us) ||
                            (submitted - loop->idle_since_us <= kLingerUs);
        loop->idle_since_us = 0;
      }
      if (!busy) {
        busy = true;
        timestamp_start = NowUs();
      }
      linger_until_us = 0;
      // The number of running jobs is capped by the loop's share of handles. Jobs beyond it queue
      // up in order of arrival and are started by ConcludeAttempt when another job gives its
      // handle back.
      if (loop->pool_handles_inuse.size() < loop->max_handles) {
        download_mgr->StartJob(loop, info, &still_running);
      } else {
        loop->jobs_waiting.push_back(info);
      }
    }

    if (loop->watch_fds[2].revents) {
      loop->watch_fds[2].revents = 0;
      JobInfo *info;
      loop->pipe_checked->Read<JobInfo *>(&info);
      // The fetching thread is done with the body, so the sink, hash and inflate stream belong to
      // this thread again. The result libcurl reported was stored in the handle's state when the
      // transfer ended and is picked up here for the verdict.
      HandleState *state = download_mgr->GetHandleState(info);
      state->in_check = false;
      const int curl_error = state->curl_result;
      if (download_mgr->ConcludeAttempt(loop, info, curl_error,
                                        &still_running)) {
        download_mgr->StartLinger(loop, still_running, &linger_until_us);
      }
    }

    // Goes backwards because handling one socket can make CallbackCurlSocket remove entries, and a
    // removed entry is replaced by the last one, which has been served already in this order.
    for (int64_t i = static_cast<int64_t>(loop->watch_fds_inuse) - 1;
         i >= kNumPipeFds; --i) {
      // Several sockets may vanish during one call, so the index can lie beyond the end of the
      // shortened array.
      if (i >= loop->watch_fds_inuse) continue;
      if (loop->watch_fds[i].revents) {
        int ev_bitmask = 0;
        if (loop->watch_fds[i].revents & (POLLIN | POLLPRI))
          ev_bitmask |= CURL_CSELECT_IN;
        if (loop->watch_fds[i].revents & (POLLOUT | POLLWRBAND))
          ev_bitmask |= CURL_CSELECT_OUT;
        if (loop->watch_fds[i].revents &
            (POLLERR | POLLHUP | POLLNVAL))
          ev_bitmask |= CURL_CSELECT_ERR;
        // Reset before the call, as this entry may belong to another socket, or may be gone, once
        // curl_multi_socket_action returns.
        loop->watch_fds[i].revents = 0;
        curl_multi_socket_action(loop->curl_multi,
                                 loop->watch_fds[i].fd, ev_bitmask,
                                 &still_running);
      }
    }

    CURLMsg *curl_msg;
    int msgs_in_queue;
    while ((curl_msg = curl_multi_info_read(loop->curl_multi,
                                            &msgs_in_queue))) {
      if (curl_msg->msg != CURLMSG_DONE) continue;
      download_mgr->counters_->n_requests->Inc();
      JobInfo *info;
      CURL *easy_handle = curl_msg->easy_handle;
      // The handle and the result are copied out of the message before the handle is removed:
      // libcurl's message is no longer valid after curl_multi_remove_handle.
      const int curl_error = curl_msg->data.result;
      curl_easy_getinfo(easy_handle, CURLINFO_PRIVATE, &info);
      // A finished handle stays attached to the multi handle until it is removed. It has to be
      // detached before it can be added again for a retry or be given to another job.
      curl_multi_remove_handle(loop->curl_multi, easy_handle);
      download_mgr->GetHandleState(info)->curl_result = curl_error;
      // With no piece of the body in the fetching thread's hands, the body
      // is checked here when no other transfer waits for this thread, or
      // when it is so small that handing it over and back (two wake-ups)
      // costs more than the work.
      if (!info->body_in_tube() &&
          ((still_running == 0) || IsSmallBody(*info))) {
        if (info->HasPending()) {
          DataTubeElement *piece = info->TakePending();
          StoreData(info, *piece);
          delete[] piece->data;
          delete piece;
        }
        // Closes the hash here, as the fetching thread does it only for bodies handed over for a
        // check. VerifyAndFinalize relies on the stored data hash for jobs with a data tube.
        if (info->expected_hash())
          shash::Final(info->hash_context(), info->GetDataHashPtr());
        if (download_mgr->ConcludeAttempt(loop, info, curl_error,
                                          &still_running)) {
          download_mgr->StartLinger(loop, still_running, &linger_until_us);
        }
        continue;
      }
      // The job waits until the fetching thread has checked the body.
      download_mgr->HandOverForCheck(info);
    }
  }

  // Runs before the thread ends, so the jobs still in progress are taken apart by the thread that
  // owns the curl_multi handle.
  download_mgr->CancelOpenJobs(loop);
  free(loop->watch_fds);
  loop->watch_fds = NULL;
  return NULL;
}

// Puts a job on a free handle of the loop; the caller has checked that the limit allows one more.
// The order is fixed: the handle must be stored in the job by InitializeRequest before
// SetUrlOptions can find its HandleState.
void DownloadManager::StartJob(TransferLoop *loop, JobInfo *info,
                               int *still_running) {
  CURL *handle = AcquireCurlHandle(loop);
  InitializeRequest(info, handle);
  SetUrlOptions(info);
  curl_multi_add_handle(loop->curl_multi, handle);
  // Starts the transfer right away instead of in the next round, as libcurl otherwise waits for
  // its timer to be served.
  curl_multi_socket_action(loop->curl_multi, CURL_SOCKET_TIMEOUT, 0,
                           still_running);
}

// In the I/O thread, once the fetching thread has checked an attempt's
// body: the verdict, then another attempt or the end of the job (true).
// The handle of an ended job goes to the next waiting one.
bool DownloadManager::ConcludeAttempt(TransferLoop *loop, JobInfo *info,
                                      int curl_error, int *still_running) {
  const Failures data_failure = info->data_failure();
  if (data_failure != kFailOk) {
    // As if the data callback had failed in the I/O thread.
    info->SetErrorCode(data_failure);
    // Takes the place of libcurl's own result, which may well be CURLE_OK when the last piece of a
    // complete transfer could not be stored. VerifyAndFinalize leaves the error code alone for a
    // write error.
    curl_error = CURLE_WRITE_ERROR;
  }
  CURL *handle = info->curl_handle();
  if (VerifyAndFinalize(curl_error, info)) {
    curl_multi_add_handle(loop->curl_multi, handle);
    curl_multi_socket_action(loop->curl_multi, CURL_SOCKET_TIMEOUT, 0,
                             still_running);
    return false;
  }
  // Everything that still needs the job or its handle comes before the stop element. Once that is
  // pushed, the caller may return from Fetch and destroy the job at any moment.
  ReleaseCurlHandle(loop, handle);
  // The stop element is the job's last word: the caller takes the result
  // from the job's error code and owns the job again.
  info->PushDataTube(new DataTubeElement(kActionStop));
  // Just one handle became free, so one waiting job is started; the limit on handles in use stays
  // respected.
  if (!loop->jobs_waiting.empty()) {
    JobInfo *next = loop->jobs_waiting.front();
    loop->jobs_waiting.pop_front();
    StartJob(loop, next, still_running);
  }
  return true;
}

// After a job ended: a loop left without transfers lingers for the next job
// when its jobs follow each other closely and it is the only loop of the
// manager with work, that is when one reader fetches one object after
// another.  With several readers the loops are kept busy anyway and a
// lingering one would only take a core from them.
void DownloadManager::StartLinger(TransferLoop *loop, int still_running,
                                  uint64_t *linger_until_us) {
  if (still_running) return;
  const uint64_t now = NowUs();
  // Noted even if the loop is not going to linger: MainDownload measures the gap to the next job
  // from here and can switch lingering back on when the jobs come closely together again.
  loop->idle_since_us = now;
  if (!loop->jobs_follow) return;
  // num_jobs includes jobs that were assigned to a loop but not yet read from its pipe, so work
  // that is just arriving elsewhere also prevents the lingering. The loop's own count is skipped,
  // because the caller lowers it only after it has seen the stop element.
  for (unsigned i = 0; i < loops_.size(); ++i) {
    if ((loops_[i] != loop) && (atomic_read32(&loops_[i]->num_jobs) > 0))
      return;
  }
  *linger_until_us = now + kLingerUs;
}

// The end of an attempt's body, with its last piece, goes to the fetching
// thread, which hashes and stores the rest of the body; the job comes back
// through pipe_checked.
void DownloadManager::HandOverForCheck(JobInfo *info) {
  DataTubeElement *end = info->HasPending()
                             ? info->TakePending()
                             : new DataTubeElement(kActionVerify);
  // A last piece of data carries the request for the check with it, so the fetching thread is
  // woken once instead of twice. Fetch stores the data of an element before it looks at the
  // action.
  end->action = kActionVerify;
  GetHandleState(info)->in_check = true;
  info->PushDataTube(end);
}

// When the loop stops: every job it still holds ends as canceled, so that
// no caller waits for a loop that is gone.  A job whose body a fetching
// thread is storing is taken back the usual way first, through
// pipe_checked: until then that thread owns the sink, the hash and the
// inflate stream.  The jobs that need no wait end first.
void DownloadManager::CancelOpenJobs(TransferLoop *loop) {
  // Comes first because these jobs hold no handle; otherwise callers whose jobs never started
  // would wait for the checks below.
  CancelUnstartedJobs(loop);
  // A copy, since CancelStartedJob takes handles out of pool_handles_inuse, which would invalidate
  // an iterator over the set.
  const std::vector<CURL *> handles(loop->pool_handles_inuse.begin(),
                                    loop->pool_handles_inuse.end());
  unsigned num_in_check = 0;
  for (unsigned i = 0; i < handles.size(); ++i) {
    JobInfo *info;
    curl_easy_getinfo(handles[i], CURLINFO_PRIVATE, &info);
    // A job in check was taken off the multi handle when its transfer ended. The others are still
    // attached and must be detached before their handles are released.
    if (!GetHandleState(info)->in_check) {
      curl_multi_remove_handle(loop->curl_multi, handles[i]);
      if (info->body_in_tube()) HandOverForCheck(info);
    }
    if (GetHandleState(info)->in_check) {
      num_in_check++;
      continue;
    }
    CancelStartedJob(loop, info);
  }
  // Reads as many jobs as were counted above. The order in which they come back does not matter,
  // as each one brings its own handle along.
  for (; num_in_check > 0; --num_in_check) {
    JobInfo *info;
    loop->pipe_checked->Read<JobInfo *>(&info);
    GetHandleState(info)->in_check = false;
    CancelStartedJob(loop, info);
  }
}

// Ends a job that has gone through InitializeRequest. The stop element is pushed last, since the
// waiting caller may release the job as soon as it has read it. FinalizeJob may still replace the
// cancellation by kFailLocalIO if flushing the sink fails.
void DownloadManager::CancelStartedJob(TransferLoop *loop, JobInfo *info) {
  info->SetErrorCode(kFailCanceled);
  FinalizeJob(info);
  ReleaseCurlHandle(loop, info->curl_handle());
  info->PushDataTube(new DataTubeElement(kActionStop));
}

// Jobs that never got a handle: those waiting for one and those still in
// the job pipe.  Only once the loop's thread has ended or is ending.
void DownloadManager::CancelUnstartedJobs(TransferLoop *loop) {
  while (true) {
    struct pollfd pfd;
    pfd.fd = loop->pipe_jobs->GetReadFd();
    pfd.events = POLLIN;
    pfd.revents = 0;
    // A time-out of 0 only asks whether a job is there. Reading from the empty pipe without asking
    // would block this thread.
    const int retval = poll(&pfd, 1, 0);
    if ((retval < 0) && (errno == EINTR)) continue;
    if (retval <= 0) break;
    JobInfo *info;
    loop->pipe_jobs->Read<JobInfo *>(&info);
    loop->jobs_waiting.push_back(info);
  }
  while (!loop->jobs_waiting.empty()) {
    JobInfo *info = loop->jobs_waiting.front();
    loop->jobs_waiting.pop_front();
    // No FinalizeJob here: these jobs never passed InitializeRequest, so they have no header list,
    // credentials or inflate stream to give back.
    info->SetErrorCode(kFailCanceled);
    info->PushDataTube(new DataTubeElement(kActionStop));
  }
}

//------------------------------------------------------------------------------
// Handle pool and request set-up

DownloadManager::TransferLoop::TransferLoop(DownloadManager *mgr,
                                           unsigned max_handles)
    : manager(mgr),
      max_handles(max_handles),
      curl_multi(NULL),
      watch_fds(NULL),
      watch_fds_size(0),
      watch_fds_inuse(0),
      watch_fds_max(4 * max_handles),
      curl_timer_deadline_us(-1),
      idle_since_us(0),
      jobs_follow(false) {
  // The address of this object goes to libcurl as the callback argument, so a loop has to stay
  // where it was created; loops_ holds pointers for this reason. The limit on connections equals
  // the number of handles, and up to four times as many may stay open for reuse.
  memset(&thread, 0, sizeof(thread));
  atomic_init32(&num_jobs);
  curl_multi = curl_multi_init();
  assert(curl_multi != NULL);
  curl_multi_setopt(curl_multi, CURLMOPT_SOCKETFUNCTION, CallbackCurlSocket);
  curl_multi_setopt(curl_multi, CURLMOPT_SOCKETDATA, static_cast<void *>(this));
  curl_multi_setopt(curl_multi, CURLMOPT_TIMERFUNCTION, CallbackCurlTimer);
  curl_multi_setopt(curl_multi, CURLMOPT_TIMERDATA, static_cast<void *>(this));
  curl_multi_setopt(curl_multi, CURLMOPT_MAXCONNECTS, watch_fds_max);
  curl_multi_setopt(curl_multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, max_handles);
}

// Destroys the idle handles, then the multi handle. Jobs must have returned their handles by now,
// because handles still in use are not covered here.
DownloadManager::TransferLoop::~TransferLoop() {
  for (std::set<CURL *>::iterator i = pool_handles_idle.begin(),
                                  iEnd = pool_handles_idle.end();
       i != iEnd; ++i) {
    DestroyCurlHandle(this, *i);
  }
  curl_multi_cleanup(curl_multi);
}

// One loop per two cores, at most eight.  With eight readers of small
// objects one loop was busy all the time; the throughput kept rising up to
// one loop per reader, while an idle loop costs only a sleeping thread.
unsigned DownloadManager::NumTransferLoops() {
  const unsigned cores = GetNumberOfCpuCores();
  // Rounds up, so that one core still gets a loop: 1 core gives 1, 3 give 2, 4 give 2, and from 15
  // cores on it is 8.
  return std::min(8U, (cores + 1) / 2);
}

// Before Spawn only.  The connection limit is shared out among the loops,
// so that together they hold no more handles and connections than it; a
// loop needs at least one, so there are never more loops than the limit.
void DownloadManager::CreateTransferLoops(unsigned num_loops) {
  assert(atomic_read32(&multi_threaded_) == 0);
  assert(num_loops > 0);
  for (unsigned i = 0; i < loops_.size(); ++i) delete loops_[i];
  loops_.clear();
  // A limit of 0 is raised to 1, as a manager without handles could not run anything.
  const unsigned limit = std::max(1U, pool_max_handles_);
  num_loops = std::min(num_loops, limit);
  for (unsigned i = 0; i < num_loops; ++i) {
    // The first loops take the remainder of the division: a limit of 10 over 4 loops gives shares
    // of 3, 3, 2 and 2, which add up to the limit again.
    const unsigned share =
        limit / num_loops + ((i < limit % num_loops) ? 1 : 0);
    loops_.push_back(new TransferLoop(this, share));
  }
}

// The loop with the most handles to spare for another job, so that readers
// spread over the loops in proportion to their shares of the limit.
unsigned DownloadManager::ChooseTransferLoop() {
  unsigned best = 0;
  int64_t best_load = atomic_read32(&loops_[0]->num_jobs) -
                      static_cast<int64_t>(loops_[0]->max_handles);
  for (unsigned i = 1; i < loops_.size(); ++i) {
    const int64_t load = atomic_read32(&loops_[i]->num_jobs) -
                         static_cast<int64_t>(loops_[i]->max_handles);
    if (load < best_load) {
      best = i;
      best_load = load;
    }
  }
  atomic_inc32(&loops_[best]->num_jobs);
  return best;
}

// Takes an idle handle or creates one, and marks it as in use. Options that hold for the whole
// life of a handle are set at creation, those of a single job in InitializeRequest and
// SetUrlOptions. A reused handle keeps its old options, so everything that varies between jobs
// must be set or cleared there.
CURL *DownloadManager::AcquireCurlHandle(TransferLoop *loop) {
  CURL *handle;
  if (loop->pool_handles_idle.empty()) {
    handle = curl_easy_init();
    assert(handle != NULL);
    // Keeps libcurl from using signals for its time-outs, which would not work with transfers in
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, CallbackCurlHeader);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CallbackCurlData);
    // The header callback reads HTTP/2 status lines as well, but HTTP/2
    // over TLS measured slower here than HTTP/1.1 for many small objects
    // (one multiplexed connection against one per transfer), so it is not
    // offered.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // Fewer, larger reads from the socket for the I/O thread.
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    // libcurl keeps the address of this entry for CallbackOpenSocket. That is possible because
    // entries of a std::map stay in place when others are added or erased.
    HandleState *state = &loop->handle_states[handle];
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, CallbackOpenSocket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, state);
  } else {
    handle = *(loop->pool_handles_idle.begin());
    loop->pool_handles_idle.erase(loop->pool_handles_idle.begin());
  }
  loop->pool_handles_inuse.insert(handle);
  return handle;
}

// Returns a handle after a job. Once max_handles idle ones are kept, a further one is destroyed
// instead of stored; the iterator into the in-use set stays valid in both cases until it is erased
// at the end.
void DownloadManager::ReleaseCurlHandle(TransferLoop *loop, CURL *handle) {
  std::set<CURL *>::iterator elem = loop->pool_handles_inuse.find(handle);
  assert(elem != loop->pool_handles_inuse.end());
  std::map<CURL *, HandleState>::iterator it = loop->handle_states.find(handle);
  assert(it != loop->handle_states.end());
  it->second.refuse_connect = false;
  it->second.forced_failure = kFailOk;
  if (loop->pool_handles_idle.size() >= loop->max_handles) {
    DestroyCurlHandle(loop, handle);
  } else {
    loop->pool_handles_idle.insert(*elem);
  }
  loop->pool_handles_inuse.erase(elem);
}

// Frees the pinned address list along with the handle's state. libcurl does not copy that list, so
// it has to live as long as the handle may use it.
void DownloadManager::DestroyCurlHandle(TransferLoop *loop, CURL *handle) {
  std::map<CURL *, HandleState>::iterator it = loop->handle_states.find(handle);
  if (it != loop->handle_states.end()) {
    if (it->second.resolve != NULL) curl_slist_free_all(it->second.resolve);
    loop->handle_states.erase(it);
  }
  curl_easy_cleanup(handle);
}

// Works only after InitializeRequest has given the job a handle and Fetch has set its transfer
// loop, as both are needed for the look-up. The entry exists from the creation of the handle until
// DestroyCurlHandle.
DownloadManager::HandleState *DownloadManager::GetHandleState(JobInfo *info) {
  TransferLoop *loop = LoopOf(info);
  std::map<CURL *, HandleState>::iterator it =
      loop->handle_states.find(info->curl_handle());
  assert(it != loop->handle_states.end());
  return &it->second;
}

// Prepares a job and its handle for the first attempt; retries reuse most of this and only refresh
// what VerifyAndFinalize resets. What is acquired here, the header list and the inflate stream, is
// given back by FinalizeJob, so the two calls belong together.
void DownloadManager::InitializeRequest(JobInfo *info, CURL *handle) {
  info->SetCurlHandle(handle);
  info->SetErrorCode(kFailOk);
  info->SetDataFailure(kFailOk);
  info->SetBodyInTube(false);
  info->SetHttpCode(-1);
  info->SetFollowRedirects(follow_redirects_);
  // The counters include the proxy, metalink and host of the first attempt, hence 1.
  // VerifyAndFinalize compares them with the number available: with 3 hosts and a count of 3, none
  // is left to try.
  info->SetNumUsedProxies(1);
  info->SetNumUsedMetalinks(1);
  info->SetNumUsedHosts(1);
  info->SetNumRetries(0);
  info->SetBackoffMs(0);
  {
    // The pool of header lists is shared by the jobs of all loops, so each use of it is locked.
    // The job works on its own duplicate of the default headers, and headers added to it do not
    // show up in other requests.
    MutexLockGuard h(&lock_header_lists_);
    info->SetHeaders(header_lists_->DuplicateList(default_headers_));
    if (info->info_header()) {
      header_lists_->AppendHeader(info->headers(), info->info_header());
    }
    if (enable_http_tracing_) {
      for (unsigned i = 0; i < http_tracing_headers_.size(); ++i) {
        header_lists_->AppendHeader(info->headers(),
                                    http_tracing_headers_[i].c_str());
      }
      header_lists_->AppendHeader(info->headers(), info->tracing_header_pid());
      header_lists_->AppendHeader(info->headers(), info->tracing_header_gid());
      header_lists_->AppendHeader(info->headers(), info->tracing_header_uid());
    }
  }
  if (info->force_nocache()) {
    SetNocache(info);
  } else {
    // The fresh header list has no no-cache lines, so the flag is cleared directly.
    // SetRegularCache would look for lines to cut.
    info->SetNocache(false);
  }
  if (info->compressed()) zlib::DecompressInit(info->GetZstreamPtr());
  info->SetStreamEnd(false);
  if (info->expected_hash()) {
    assert(info->hash_context().buffer != NULL);
    shash::Init(info->hash_context());
  }

  // An offset of -1 or a size of 0 asks for the whole object. The upper end of an HTTP range is
  // inclusive: offset 100 and size 50 become "100-149".
  if ((info->range_offset() != -1) && (info->range_size())) {
    char byte_range_array[100];
    const int64_t range_lower = static_cast<int64_t>(info->range_offset());
    const int64_t range_upper =
        static_cast<int64_t>(info->range_offset() + info->range_size() - 1);
    snprintf(byte_range_array, sizeof(byte_range_array),
             "%" PRId64 "-%" PRId64, range_lower, range_upper);
    curl_easy_setopt(handle, CURLOPT_RANGE, byte_range_array);
  } else {
    // Removes the range an earlier job may have left on a reused handle.
    curl_easy_setopt(handle, CURLOPT_RANGE, NULL);
  }

  // Lets MainDownload and CancelOpenJobs find the job that belongs to a handle.
  curl_easy_setopt(handle, CURLOPT_PRIVATE, static_cast<void *>(info));
  curl_easy_setopt(handle, CURLOPT_WRITEHEADER, static_cast<void *>(info));
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void *>(info));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, info->headers());
  if (info->head_request()) {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1);
  } else {
    // Setting HTTPGET also switches NOBODY off again in libcurl, which matters when the handle
    // last served a head request.
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1);
  }
  if (opt_ipv4_only_) {
    curl_easy_setopt(handle, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  }
  if (follow_redirects_) {
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 4);
  }
}

std::string DownloadManager::CurrentHostUnlocked() {
  if (opt_host_.chain == NULL) return "";
  return RedactUrl((*opt_host_.chain)[opt_host_.current]);
}

// Resolves the host of a direct request with the manager's own name server and hands the address
// to libcurl, which would otherwise ask the system's resolver. With a proxy, or without a
// configured server, nothing is pinned. Needs the final proxy decision for the job and the
// caller's hold on lock_options_.
void DownloadManager::PinHostAddressUnlocked(JobInfo *info,
                                             const std::string &url,
                                             HandleState *state) {
  // The entry of the handle's previous request is dropped first, so an address pinned for one host
  // does not linger in the options of the next.
  if (state->resolve != NULL) {
    curl_slist_free_all(state->resolve);
    state->resolve = NULL;
  }
  curl_easy_setopt(info->curl_handle(), CURLOPT_RESOLVE, NULL);
  if (opt_dns_server_.empty() || (info->proxy() != "DIRECT")) return;
  const bool http = HasPrefix(url, "http://", true);
  const bool https = HasPrefix(url, "https://", true);
  if (!http && !https) return;
  const std::string host = dns::ExtractHost(url);
  // A host in brackets is a literal IPv6 address and needs no resolution.
  if (host.empty() || host[0] == '[') return;
  std::string port = dns::ExtractPort(url);
  // libcurl matches a pinned address by host and port, so the port must be spelled out even when
  // the URL relies on the default.
  if (port.empty()) port = https ? "443" : "80";

  const dns::Host record = resolver_->Resolve(host);
  if (record.status() != dns::kFailOk) {
    LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
             "(manager '%s' - id %" PRId64 ") failed to resolve %s through "
             "%s (%d - %s)",
             name_.c_str(), info->id(), host.c_str(), opt_dns_server_.c_str(),
             record.status(), dns::Code2Ascii(record.status()));
    // Without this libcurl would resolve the name by itself and could succeed through another name
    // server. The attempt fails in CallbackOpenSocket instead and is reported as kFailHostResolve,
    // which lets VerifyAndFinalize try another host.
    state->refuse_connect = true;
    state->forced_failure = kFailHostResolve;
    return;
  }
  const std::set<std::string> &addresses =
      record.ViewBestAddresses(opt_ip_preference_);
  if (addresses.empty()) return;
  // The addresses come in a sorted set, so the same one is picked as long as the answer does not
  // change.
  std::string address = *addresses.begin();
  // A host that is itself a literal address needs no pinning.
  if (dns::StripIp(address) == host) return;
  // The format libcurl expects is host, port and address separated by colons. The list is kept in
  // the handle's state because libcurl uses it without copying.
  const std::string entry = host + ":" + port + ":" + address;
  state->resolve = curl_slist_append(NULL, entry.c_str());
  curl_easy_setopt(info->curl_handle(), CURLOPT_RESOLVE, state->resolve);
}

// Chooses proxy, host and time-outs for the next attempt from the current configuration and sets
// them on the handle. Called at the start of a job and after each switch of proxy or host, while a
// retry on the same URL keeps its options. Everything from the lock on sees one consistent state
// of the chains.
void DownloadManager::SetUrlOptions(JobInfo *info) {
  CURL *curl_handle = info->curl_handle();
  std::string url_prefix;
  time_t now = 0;
  HandleState *state = GetHandleState(info);
  // A refusal belongs to the proxy or host of the previous attempt and must not carry over to the
  // one chosen now.
  state->refuse_connect = false;
  state->forced_failure = kFailOk;

  MutexLockGuard m(lock_options_);

  if (opt_timestamp_backup_proxies_ > 0) {
    now = time(NULL);
    // Returns to the first proxy group once the delay has passed: with a switch at 1000 and a
    // delay of 300 seconds, this happens from 1301 on. The check runs when a request is set up,
    // not by a timer, so an idle manager stays on the backup group.
    if (static_cast<int64_t>(opt_timestamp_backup_proxies_ +
                             opt_proxy_groups_reset_after_) <
        static_cast<int64_t>(now)) {
      opt_proxy_groups_current_ = 0;
      opt_timestamp_backup_proxies_ = 0;
      RebalanceProxiesUnlocked("Reset proxy group from backup to primary");
    }
  }
  // The same delay brings failed proxies of the active group back into use;
  // RebalanceProxiesUnlocked clears both the timestamp and the count of burned proxies.
  if (opt_timestamp_failover_proxies_ > 0) {
    if (now == 0) now = time(NULL);
    if (static_cast<int64_t>(opt_timestamp_failover_proxies_ +
                             opt_proxy_groups_reset_after_) <
        static_cast<int64_t>(now)) {
      RebalanceProxiesUnlocked(
          "Reset load-balanced proxies within the active group");
    }
  }

  // With sharding, the expected hash determines the proxy, so that requests for the same object go
  // to the same one. Jobs without a hash share key 0.
  ProxyInfo *proxy = ChooseProxyUnlocked(info->expected_hash());
  if (!proxy || (proxy->url == "DIRECT")) {
    info->SetProxy("DIRECT");
    // The empty string also makes libcurl ignore proxies from environment variables.
    curl_easy_setopt(curl_handle, CURLOPT_PROXY, "");
  } else {
    // Copies, because ValidateProxyIpsUnlocked may rebuild the proxy group; the pointer and
    // anything it refers to would then be gone. That is also why the proxy is chosen again after a
    // change.
    const std::string purl = proxy->url;
    const dns::Host phost = proxy->host;
    const bool changed = ValidateProxyIpsUnlocked(purl, phost);
    if (changed) proxy = ChooseProxyUnlocked(info->expected_hash());
    // The real URL is recorded even if the proxy is unresolved. SwitchProxy compares it with the
    // group's entries to find the one to take out of use.
    info->SetProxy(proxy->url);
    if (proxy->host.status() == dns::kFailOk) {
      curl_easy_setopt(curl_handle, CURLOPT_PROXY, info->proxy().c_str());
    } else {
      // An unresolved proxy must fail as a proxy problem without any
      // connection: "0.0.0.0" would reach the local host.
      curl_easy_setopt(curl_handle, CURLOPT_PROXY, "0.0.0.0");
      state->refuse_connect = true;
      state->forced_failure = kFailProxyConnection;
    }
  }
  // The configured proxy is the only way out; no_proxy must not bypass it.
  curl_easy_setopt(curl_handle, CURLOPT_NOPROXY, "");

  CheckHostInfoReset("metalink", &opt_metalink_, info, &now);
  CheckHostInfoReset("host", &opt_host_, info, &now);

  // libcurl gives up when the rate stays below the limit, in bytes per second, for the low-speed
  // time. The same number of seconds limits the connection set-up. Both end as
  // CURLE_OPERATION_TIMEDOUT, which VerifyAndFinalize books on the proxy or the host.
  curl_easy_setopt(curl_handle, CURLOPT_LOW_SPEED_LIMIT, opt_low_speed_limit_);
  if (info->proxy() != "DIRECT") {
    curl_easy_setopt(curl_handle, CURLOPT_CONNECTTIMEOUT, opt_timeout_proxy_);
    curl_easy_setopt(curl_handle, CURLOPT_LOW_SPEED_TIME, opt_timeout_proxy_);
  } else {
    curl_easy_setopt(curl_handle, CURLOPT_CONNECTTIMEOUT, opt_timeout_direct_);
    curl_easy_setopt(curl_handle, CURLOPT_LOW_SPEED_TIME, opt_timeout_direct_);
  }

  // For such jobs the URL is only the part behind the host, and the prefix comes from the metalink
  // chain or, failing that, the host chain. The index stored in the job tells SwitchHostInfo later
  // which entry this attempt used.
  if (info->probe_hosts()) {
    if (CheckMetalinkChain(now)) {
      url_prefix = (*opt_metalink_.chain)[opt_metalink_.current];
      info->SetCurrentMetalinkChainIndex(opt_metalink_.current);
    } else if (opt_host_.chain) {
      url_prefix = (*opt_host_.chain)[opt_host_.current];
      info->SetCurrentHostChainIndex(opt_host_.current);
    }
  }
  std::string url = url_prefix + *(info->url());

  curl_easy_setopt(curl_handle, CURLOPT_SSL_VERIFYPEER, 1L);
  if (url.substr(0, 5) == "https") {
    const bool rvb = ssl_certificate_store_.ApplySslCertificatePath(curl_handle);
    if (!rvb) {
      LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
               "(manager %s - id %" PRId64 ") "
               "Failed to set SSL certificate path %s",
               name_.c_str(), info->id(),
               ssl_certificate_store_.GetCaPath().c_str());
    }
    if (info->pid() != -1) {
      if (credentials_attachment_ == NULL) {
        LogKelvo(kLogDownload, kLogDebug,
                 "(manager %s - id %" PRId64 ") "
                 "uses secure downloads but no credentials attachment set",
                 name_.c_str(), info->id());
      } else {
        credentials_attachment_->ConfigureCurlHandle(curl_handle, info->pid(),
                                                     info->GetCredDataPtr());
      }
      // A write to a connection closed by the other side would raise SIGPIPE, whose default action
      // ends the process. The setting applies to the whole process, not just this transfer.
      signal(SIGPIPE, SIG_IGN);
    }
  }

  // The placeholder, used by the request in GeoSortServers, is filled with a name for the client's
  // location: a forced template first, for direct access the direct template, and for a regular
  // proxy that proxy's host name.
  if (url.find("@proxy@") != std::string::npos) {
    std::string replacement;
    if (proxy_template_forced_ != "") {
      replacement = proxy_template_forced_;
    } else if (info->proxy() == "DIRECT") {
      replacement = proxy_template_direct_;
    } else if (opt_proxy_groups_current_ < opt_proxy_groups_fallback_) {
      replacement = ChooseProxyUnlocked(info->expected_hash())->host.name();
    } else {
      // With a fallback proxy group active the request goes out directly instead. The refusal set
      // for an unresolved proxy is lifted as well, since that proxy is not used for this request
      // any more.
      info->SetProxy("DIRECT");
      curl_easy_setopt(curl_handle, CURLOPT_PROXY, "");
      state->refuse_connect = false;
      state->forced_failure = kFailOk;
      replacement = proxy_template_direct_;
    }
    if (replacement.empty()) replacement = proxy_template_direct_;
    url = ReplaceAll(url, "@proxy@", replacement);
  }

  kelvo::MemSink *memsink = dynamic_cast<kelvo::MemSink *>(info->sink());
  if (memsink != NULL && memsink->RequiresReserve() && (memsink->size() == 0) &&
      HasPrefix(url, "file://", false)) {
    const int64_t file_size = GetFileSize(url.substr(7));
    info->sink()->Reserve(file_size > 0 ? file_size : 64ul * 1024ul);
  }

  // Last but one, because both the URL and the choice between proxy and direct access can still
  // change in the placeholder step above.
  if (!state->refuse_connect) PinHostAddressUnlocked(info, url, state);

  curl_easy_setopt(curl_handle, CURLOPT_URL,
                   EscapeUrl(info->id(), url).c_str());
}

// Returns a chain to its first entry once reset_after seconds have passed since it was left. The
// time is fetched at most once per request: *now stays 0 until one of the checks needs it and is
// then shared by the others.
void DownloadManager::CheckHostInfoReset(const std::string &typ,
                                         HostInfo *info, JobInfo *jobinfo,
                                         time_t *now) {
  if (info->timestamp_backup > 0) {
    if (*now == 0) *now = time(NULL);
    if (static_cast<int64_t>(*now) >
        static_cast<int64_t>(info->timestamp_backup + info->reset_after)) {
      LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
               "(manager %s - id %" PRId64 ") "
               "switching %s from %s to %s (reset %s)",
               name_.c_str(), jobinfo->id(), typ.c_str(),
               RedactUrl((*info->chain)[info->current]).c_str(),
               RedactUrl((*info->chain)[0]).c_str(), typ.c_str());
      info->current = 0;
      info->timestamp_backup = 0;
    }
  }
}

// Tells whether to ask a metalink server or to use the host chain. After ProcessLink has installed
// hosts, these are used for reset_after seconds, e.g. links received at 1000 with a delay of 1800
// are followed up to 2800; then the metalink server is asked again.
bool DownloadManager::CheckMetalinkChain(time_t now) {
  return (opt_metalink_.chain &&
          ((opt_metalink_timestamp_link_ == 0) ||
           (static_cast<int64_t>((now == 0) ? time(NULL) : now) >
            static_cast<int64_t>(opt_metalink_timestamp_link_ +
                                 opt_metalink_.reset_after))));
}

// Writes one character and returns false, or writes three and returns true. A blank (0x20) becomes
// "%20"; for '|' (0x7C) the digits are '7' and 12 + 'A' - 10 = 'C', giving "%7C". A '%' is escaped
// too, so the input must not be escaped already.
bool DownloadManager::EscapeUrlChar(unsigned char input, char output[3]) {
  if (((input >= '0') && (input <= '9')) || ((input >= 'A') && (input <= 'Z')) ||
      ((input >= 'a') && (input <= 'z')) || (input == '/') || (input == ':') ||
      (input == '.') || (input == '@') || (input == '+') || (input == '-') ||
      (input == '_') || (input == '~') || (input == '[') || (input == ']') ||
      (input == ',')) {
    output[0] = static_cast<char>(input);
    return false;
  }
  output[0] = '%';
  output[1] = static_cast<char>((input / 16) + ((input / 16 <= 9) ? '0' : 'A' - 10));
  output[2] = static_cast<char>((input % 16) + ((input % 16 <= 9) ? '0' : 'A' - 10));
  return true;
}

std::string DownloadManager::EscapeUrl(const int64_t jobinfo_id,
                                       const std::string &url) {
  std::string escaped;
  escaped.reserve(url.length());
  char escaped_char[3];
  for (unsigned i = 0, s = url.length(); i < s; ++i) {
    if (EscapeUrlChar(url[i], escaped_char)) {
      escaped.append(escaped_char, 3);
    } else {
      escaped.push_back(escaped_char[0]);
    }
  }
  (void)jobinfo_id;
  return escaped;
}

// Called twice by Fetch: without a buffer it only counts the bytes needed, with one it writes them
// and stops when the buffer is full. "a b" needs 5 bytes, as the blank takes three. No terminating
// zero is written or counted.
unsigned DownloadManager::EscapeHeader(const std::string &header,
                                       char *escaped_buf, size_t buf_size) {
  unsigned esc_pos = 0;
  char escaped_char[3];
  for (unsigned i = 0, s = header.size(); i < s; ++i) {
    if (EscapeUrlChar(header[i], escaped_char)) {
      for (unsigned j = 0; j < 3; ++j) {
        if (escaped_buf) {
          if (esc_pos >= buf_size) return esc_pos;
          escaped_buf[esc_pos] = escaped_char[j];
        }
        esc_pos++;
      }
    } else {
      if (escaped_buf) {
        if (esc_pos >= buf_size) return esc_pos;
        escaped_buf[esc_pos] = escaped_char[0];
      }
      esc_pos++;
    }
  }
  return esc_pos;
}

//------------------------------------------------------------------------------
// Verification, retries and failover

void DownloadManager::UpdateStatistics(CURL *handle) {
  curl_off_t val;
  const int retval = curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &val);
  assert(retval == CURLE_OK);
  (void)retval;
  counters_->sz_transferred_bytes->Xadd(static_cast<int64_t>(val));
}

// Decides on another attempt with the same proxy and host. That is reserved for transfer errors
// within the retry limit, and a request already repeated without caches does not qualify. With the
// default limit of 0 there are no such retries.
bool DownloadManager::CanRetry(const JobInfo *info) {
  MutexLockGuard m(lock_options_);
  const unsigned max_retries = opt_max_retries_;
  return !info->nocache() && (info->num_retries() < max_retries) &&
         (IsProxyTransferError(info->error_code()) ||
          IsHostTransferError(info->error_code()));
}

// Waits before a retry on the same URL. The first delay is drawn at random from 1 to the initial
// value and then doubles up to the maximum: with 2000 and 10000 a first draw of 1500 is followed
// by 3000, 6000 and 10000. The job counts the retry, which brings it closer to the limit in
// CanRetry.
void DownloadManager::Backoff(JobInfo *info) {
  unsigned backoff_init_ms = 0;
  unsigned backoff_max_ms = 0;
  {
    MutexLockGuard m(lock_options_);
    backoff_init_ms = opt_backoff_init_ms_;
    backoff_max_ms = opt_backoff_max_ms_;
  }
  info->SetNumRetries(info->num_retries() + 1);
  counters_->n_retries->Inc();
  if (info->backoff_ms() == 0) {
    // From 1 on: a first delay of 0 would stay 0 when doubled.
    if (backoff_init_ms > 0) {
      // The random generator is shared by all threads of the manager and keeps state, so it is
      // used under the lock. The lock is released again before the sleep, so other threads are not
      // held up by it.
      MutexLockGuard m(lock_options_);
      info->SetBackoffMs(prng_.Next(backoff_init_ms) + 1);
    }
  } else {
    info->SetBackoffMs(info->backoff_ms() * 2);
  }
  if (info->backoff_ms() > backoff_max_ms) info->SetBackoffMs(backoff_max_ms);
  LogKelvo(kLogDownload, kLogDebug,
           "(manager '%s' - id %" PRId64 ") backing off for %u ms",
           name_.c_str(), info->id(), info->backoff_ms());
  SafeSleepMs(info->backoff_ms());
}

// Asks the caches on the way to fetch the object anew, used when a body turned out to be damaged.
// The flag makes a second call do nothing, so the two lines are not added twice.
void DownloadManager::SetNocache(JobInfo *info) {
  if (info->nocache()) return;
  {
    MutexLockGuard h(&lock_header_lists_);
    header_lists_->AppendHeader(info->headers(), "Pragma: no-cache");
    header_lists_->AppendHeader(info->headers(), "Cache-Control: no-cache");
  }
  curl_easy_setopt(info->curl_handle(), CURLOPT_HTTPHEADER, info->headers());
  info->SetNocache(true);
}

void DownloadManager::SetRegularCache(JobInfo *info) {
  if (!info->nocache()) return;
  {
    MutexLockGuard h(&lock_header_lists_);
    // Receives the address of the job's list pointer, because cutting the first entry changes the
    // head of the list. The option is then set again, as libcurl works on the list itself and not
    // on a copy.
    header_lists_->CutHeader("Pragma: no-cache", info->GetHeadersPtr());
    header_lists_->CutHeader("Cache-Control: no-cache", info->GetHeadersPtr());
  }
  curl_easy_setopt(info->curl_handle(), CURLOPT_HTTPHEADER, info->headers());
  info->SetNocache(false);
}

// Hands credentials back to the attachment. Has to happen before SetUrlOptions runs again for the
// same job, because that call attaches new ones and overwrites the job's pointer. Takes
// lock_options_, so the caller must not hold it.
void DownloadManager::ReleaseCredential(JobInfo *info) {
  if (info->cred_data()) {
    assert(credentials_attachment_ != NULL);
    // Handles are configured under the same lock, by any transfer loop.
    MutexLockGuard m(lock_options_);
    credentials_attachment_->ReleaseCurlHandle(info->curl_handle(),
                                               info->cred_data());
    info->SetCredData(NULL);
  }
}

// Gives back what InitializeRequest and SetUrlOptions acquired, at the end of a job whether it
// succeeded or not. An error while flushing the sink replaces even a successful result, as the
// data may not have reached its destination.
void DownloadManager::FinalizeJob(JobInfo *info) {
  ReleaseCredential(info);
  if (info->sink() != NULL && info->sink()->Flush() != 0) {
    info->SetErrorCode(kFailLocalIO);
  }
  if (info->compressed()) zlib::DecompressFini(info->GetZstreamPtr());
  if (info->headers()) {
    MutexLockGuard h(&lock_header_lists_);
    header_lists_->PutList(info->headers());
    info->SetHeaders(NULL);
  }
}

// Turns the outcome of one attempt into an error code and decides how to go on. Returns true if
// the handle is ready for another attempt and must be run again; on false the job has been
// finalized and its error code is the result. It works in three steps: classify the error, decide
// about a further attempt under lock_options_, then prepare it.
bool DownloadManager::VerifyAndFinalize(const int curl_error, JobInfo *info) {
  UpdateStatistics(info->curl_handle());
  const HandleState *state = GetHandleState(info);

  bool was_metalink;
  std::string typ;
  if (info->current_metalink_chain_index() >= 0) {
    was_metalink = true;
    typ = "metalink";
    // Done first, whatever the outcome, because the links may replace the host chain that the rest
    // of the method and the next request rely on.
    if (!info->link().empty()) ProcessLink(info);
  } else {
    was_metalink = false;
    typ = "host";
  }

  const bool direct = (info->proxy() == "DIRECT");
  switch (curl_error) {
    case CURLE_OK:
      // A body cut short, or damaged so that inflate only waits for more,
      // may match its hash (an object stored truncated) or have none.
      if (info->compressed() && !info->head_request() && !info->stream_end()) {
        LogKelvo(kLogDownload, kLogSyslogErr,
                 "(id %" PRId64 ") failed to decompress %s: the body ends "
                 "before its compressed stream",
                 info->id(), RedactUrl(*info->url()).c_str());
        info->SetErrorCode(kFailBadData);
        break;
      }
      if (info->expected_hash()) {
        shash::Any match_hash;
        // With a data tube the hash was closed by the thread that stored the last piece. Without
        // one it is still open and is closed here; closing it twice would spoil the result.
        if (info->data_in_tube()) {
          match_hash = info->data_hash();
        } else {
          shash::Final(info->hash_context(), &match_hash);
        }
        // Compares the algorithm as well as the digest, and of the digest just the bytes that the
        // algorithm defines.
        const bool same =
            (match_hash.algorithm == info->expected_hash()->algorithm) &&
            (memcmp(match_hash.digest, info->expected_hash()->digest,
                    shash::kDigestSizes[match_hash.algorithm]) == 0);
        if (!same) {
          if (ignore_signature_failures_) {
            LogKelvo(kLogDownload, kLogDebug | kLogSyslogErr,
                     "(manager '%s' - id %" PRId64 ") "
                     "ignoring failed hash verification of %s "
                     "(expected %s, got %s)",
                     name_.c_str(), info->id(),
                     RedactUrl(*info->url()).c_str(),
                     info->expected_hash()->ToString().c_str(),
                     match_hash.ToString().c_str());
          } else {
            LogKelvo(kLogDownload, kLogDebug,
                     "(manager '%s' - id %" PRId64 ") "
                     "hash verification of %s failed (expected %s, got %s)",
                     name_.c_str(), info->id(),
                     RedactUrl(*info->url()).c_str(),
                     info->expected_hash()->ToString().c_str(),
                     match_hash.ToString().c_str());
            info->SetErrorCode(kFailBadData);
            break;
          }
        }
      }
      info->SetErrorCode(kFailOk);
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      info->SetErrorCode(kFailUnsupportedProtocol);
      break;
    case CURLE_URL_MALFORMAT:
      info->SetErrorCode(kFailBadUrl);
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      info->SetErrorCode(kFailProxyResolve);
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      info->SetErrorCode(kFailHostResolve);
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_FILE_COULDNT_READ_FILE:
      // A refused connection was provoked by SetUrlOptions or PinHostAddressUnlocked, which stored
      // the true reason: an unresolved proxy or an unresolved host. Otherwise the blame depends on
      // whether a proxy was in use.
      if (state->forced_failure != kFailOk) {
        info->SetErrorCode(state->forced_failure);
      } else {
        info->SetErrorCode(direct ? kFailHostConnection : kFailProxyConnection);
      }
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      info->SetErrorCode(direct ? kFailHostShortTransfer
                                : kFailProxyShortTransfer);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      info->SetErrorCode(direct ? kFailHostTooSlow : kFailProxyTooSlow);
      break;
    // The transfer was ended by one of the callbacks or by a failure to store the body; the
    // precise error code is in the job already and must not be overwritten.
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      info->SetErrorCode(kFailHostConnection);
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      LogKelvo(kLogDownload, kLogDebug | kLogSyslogErr,
               "(manager '%s' - id %" PRId64 ") "
               "invalid SSL certificate of remote host. "
               "X509_CERT_DIR and/or X509_CERT_BUNDLE might point to the wrong "
               "location.",
               name_.c_str(), info->id());
      info->SetErrorCode(kFailHostConnection);
      break;
    case CURLE_SSL_CACERT_BADFILE:
      LogKelvo(kLogDownload, kLogDebug | kLogSyslogErr,
               "(manager '%s' -id %" PRId64 ") "
               "Failed to load certificate bundle. "
               "X509_CERT_BUNDLE might point to the wrong location.",
               name_.c_str(), info->id());
      info->SetErrorCode(kFailHostConnection);
      break;
    default:
      LogKelvo(kLogDownload, kLogSyslogErr,
               "(manager '%s' - id %" PRId64 ") "
               "unexpected curl error (%d) while trying to fetch %s",
               name_.c_str(), info->id(), curl_error,
               RedactUrl(*info->url()).c_str());
      info->SetErrorCode(kFailOther);
      break;
  }

  // Evaluated before the lock below is taken, since CanRetry takes lock_options_ itself.
  bool same_url_retry = CanRetry(info);

  if (info->error_code() == kFailOk) {
    FinalizeJob(info);
    return false;
  }

  bool try_again = false;
  {
    MutexLockGuard m(lock_options_);
    const std::vector<std::string> *host_chain =
        was_metalink ? opt_metalink_.chain : opt_host_.chain;
    const unsigned char num_used_hosts =
        was_metalink ? info->num_used_metalinks() : info->num_used_hosts();

    // Damaged data may come from a cache on the way. The first time the request is repeated with
    // no-cache headers; if that does not help, the host is treated as faulty and, if the job may
    // probe hosts, the next one is tried.
    if (info->error_code() == kFailBadData) {
      if (!info->nocache()) {
        try_again = true;
      } else {
        LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
                 "(manager '%s' - id %" PRId64 ") "
                 "data corruption with no-cache header, try another %s",
                 name_.c_str(), info->id(), typ.c_str());
        info->SetErrorCode(kFailHostHttp);
      }
    }
    bool decided = false;
    if (!same_url_retry) {
      if (((info->error_code() == kFailHostResolve) ||
           IsHostTransferError(info->error_code()) ||
           (info->error_code() == kFailHostHttp)) &&
          info->probe_hosts() && host_chain &&
          (num_used_hosts < host_chain->size())) {
        try_again = true;
      }
      // Errors that do not concern the proxy are settled at this point, either with another host
      // or the no-cache attempt, or by giving up. Only proxy errors go on to the choice between
      // proxies.
      if (!((info->error_code() == kFailProxyResolve) ||
            (info->error_code() == kFailProxyHttp) ||
            IsProxyTransferError(info->error_code()))) {
        decided = true;
      }
    }
    if (!decided) {
      if (same_url_retry) {
        try_again = true;
      } else {
        same_url_retry = false;
        // As long as the job has used fewer proxies than are installed, the next one gets a try
        // with the same host.
        if (info->num_used_proxies() < opt_num_proxies_) {
          try_again = true;
        } else if (host_chain && info->probe_hosts() &&
                   (num_used_hosts < host_chain->size())) {
          // Every proxy has failed for this host, so the next host starts over with the first
          // proxy group and without burned proxies. Otherwise it would inherit a state that was
          // caused by the previous host.
          if (opt_proxy_groups_ &&
              ((opt_proxy_groups_current_ > 0) ||
               (opt_proxy_groups_current_burned_ > 0))) {
            opt_proxy_groups_current_ = 0;
            opt_timestamp_backup_proxies_ = 0;
            RebalanceProxiesUnlocked("reset proxies for " + typ + " failover");
          }
          info->SetNumUsedProxies(1);
          // Marks that the proxies are used up and the host is to change. The preparation below
          // switches the host for this code, whereas the original proxy error would switch the
          // proxy once more.
          info->SetErrorCode(kFailHostAfterProxy);
          try_again = true;
        } else if (failover_indefinitely_) {
          LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
                   "(manager '%s' - id %" PRId64 ") "
                   "VerifyAndFinalize() would fail the download here. "
                   "Instead switch proxy and retry download. "
                   "typ=%s info->probe_hosts=%d host_chain=%p "
                   "num_used_hosts=%d host_chain->size()=%ld "
                   "same_url_retry=%d info->num_used_proxies=%d "
                   "opt_num_proxies_=%d",
                   name_.c_str(), info->id(), typ.c_str(),
                   static_cast<int>(info->probe_hosts()),
                   static_cast<const void *>(host_chain), num_used_hosts,
                   host_chain ? static_cast<long>(host_chain->size()) : -1L,
                   0, info->num_used_proxies(), opt_num_proxies_);
          // Never ends by itself: the proxies are reactivated and the job starts counting anew. It
          // stops when the job allows failure or the interrupt marker shows up.
          info->SetNumUsedProxies(1);
          RebalanceProxiesUnlocked("download failed - failover indefinitely");
          try_again = !Interrupted(fqrn_, info);
        } else {
          try_again = false;
        }
      }
    }

  }
  if (!try_again) {
    FinalizeJob(info);
    return false;
  }

  // Drops what the failed attempt has already written, so that the next body starts at the
  // beginning. A sink that cannot be reset would mix two bodies, hence the job ends as a local
  // error.
  if (info->sink() != NULL && info->sink()->Reset() != 0) {
    info->SetErrorCode(kFailLocalIO);
    FinalizeJob(info);
    return false;
  }
  if (info->interrupt_cue() && info->interrupt_cue()->IsCanceled()) {
    info->SetErrorCode(kFailCanceled);
    FinalizeJob(info);
    return false;
  }
  if (info->expected_hash()) shash::Init(info->hash_context());
  if (info->compressed()) {
    // Inflating must restart as well; a stream left in the middle of the previous body would take
    // the new one for its continuation.
    zlib::DecompressFini(info->GetZstreamPtr());
    zlib::DecompressInit(info->GetZstreamPtr());
  }
  // The no-cache request is meant for one attempt. It is withdrawn here and, for damaged data, set
  // again below, so after a change of host the next damaged body can ask for an uncached copy once
  // more.
  SetRegularCache(info);

  const Failures code = info->error_code();
  bool switch_proxy = false;
  bool switch_host = false;
  if ((code == kFailProxyResolve) || (code == kFailProxyHttp)) {
    switch_proxy = true;
  } else if ((code == kFailHostResolve) || (code == kFailHostAfterProxy) ||
             (code == kFailHostHttp)) {
    switch_host = true;
  } else if (code == kFailBadData) {
    SetNocache(info);
  } else if (IsProxyTransferError(code)) {
    if (same_url_retry) {
      Backoff(info);
    } else {
      switch_proxy = true;
    }
  } else if (IsHostTransferError(code)) {
    if (same_url_retry) {
      Backoff(info);
    } else {
      switch_host = true;
    }
  }
  if (switch_proxy) {
    // The order matters: return the old credentials, move the shared state on, then let
    // SetUrlOptions read it and attach new credentials.
    ReleaseCredential(info);
    SwitchProxy(info);
    info->SetNumUsedProxies(info->num_used_proxies() + 1);
    SetUrlOptions(info);
  }
  if (switch_host) {
    ReleaseCredential(info);
    if (was_metalink) {
      SwitchMetalink(info);
      info->SetNumUsedMetalinks(info->num_used_metalinks() + 1);
    } else {
      // Moves on only if no other job has done so for the same host already. The job's own count
      // goes up in either case, which bounds the number of attempts.
      SwitchHost(info);
      info->SetNumUsedHosts(info->num_used_hosts() + 1);
    }
    SetUrlOptions(info);
  }

  if (failover_indefinitely_) {
    // Checked before every further attempt of such a manager, not just when the hosts and proxies
    // are used up. The job ends with the error code of the attempt that just failed.
    if (Interrupted(fqrn_, info)) {
      FinalizeJob(info);
      return false;
    }
  }
  // The next attempt starts clean: the callbacks must not see the verdict
  // on this one.
  info->SetErrorCode(kFailOk);
  info->SetDataFailure(kFailOk);
  info->SetBodyInTube(false);
  info->SetStreamEnd(false);
  info->SetHttpCode(-1);
  return true;
}

//------------------------------------------------------------------------------
// Fetch

Failures DownloadManager::Fetch(JobInfo *info) {
  assert(info != NULL);
  assert(info->url() != NULL);

  // A sink that could not be set up gets no network traffic at all.
  if (info->sink() != NULL && !info->sink()->IsValid()) {
    if (dynamic_cast<kelvo::PathSink *>(info->sink()) != NULL)
      return kFailLocalIO;
    return kFailOther;
  }

  Failures result;
  std::vector<unsigned char> hash_buffer;
  if (info->expected_hash()) {
    const shash::Algorithms algorithm = info->expected_hash()->algorithm;
    info->GetHashContextPtr()->algorithm = algorithm;
    info->GetHashContextPtr()->size = shash::GetContextSize(algorithm);
    hash_buffer.resize(info->hash_context().size);
    // The vector provides the memory for the hash state. It must stay in scope until the transfer
    // has ended, since the I/O thread may write to it too.
    info->GetHashContextPtr()->buffer = &hash_buffer[0];
  }

  info->SetLink("");
  info->SetInfoHeader(NULL);
  std::string info_header_buf;
  if (enable_info_header_ && info->extra_info()) {
    const char *header_name = "kelvo-info: ";
    const size_t header_name_len = strlen(header_name);
    // One byte is added for the terminating zero. For the extra info "a b" this is 1 + 12 + 5 =
    // 18, as the header name with colon and blank has 12 characters and the blank in the value
    // takes three.
    const unsigned header_size =
        1 + header_name_len + EscapeHeader(*(info->extra_info()), NULL, 0);
    info_header_buf.resize(header_size);
    char *info_header = &info_header_buf[0];
    memcpy(info_header, header_name, header_name_len);
    EscapeHeader(*(info->extra_info()), info_header + header_name_len,
                 header_size - header_name_len);
    info_header[header_size - 1] = '\0';
    info->SetInfoHeader(info_header);
  }

  std::string tracing_pid, tracing_gid, tracing_uid;
  if (enable_http_tracing_) {
    tracing_pid = "X-KELVO-PID: " + StringifyInt(info->pid());
    tracing_gid = "X-KELVO-GID: " + StringifyUint(info->gid());
    tracing_uid = "X-KELVO-UID: " + StringifyUint(info->uid());
    // The job only points into these strings, so they are declared outside the block to last until
    // the end of the transfer.
    info->SetTracingHeaderPid(&tracing_pid[0]);
    info->SetTracingHeaderGid(&tracing_gid[0]);
    info->SetTracingHeaderUid(&tracing_uid[0]);
  }

  if (atomic_read32(&multi_threaded_) == 1) {
    // The data tube brings the body and, with its stop element, the end
    // of the job: the result is the job's error code then.
    if (!info->IsValidDataTube()) info->CreateDataTube();
    // Set before the job goes into the pipe, as the callbacks read it to decide who hashes and
    // stores the body.
    info->SetDataInTube(true);
    const unsigned loop_index = ChooseTransferLoop();
    TransferLoop *loop = loops_[loop_index];
    info->SetTransferLoop(loop_index);
    info->SetSubmittedUs(NowUs());
    // From here on the job belongs to the loop. This thread may use the sink, hash context and
    // inflate stream only while it works on an element of the data tube.
    loop->pipe_jobs->Write<JobInfo *>(info);
    // The per-byte work of the job runs here, in the caller's thread, so
    // that the I/O thread serves many transfers at once. Between an
    // attempt's kActionVerify and the next piece of body the I/O thread
    // owns the sink, the hash context and the inflate stream.
    while (true) {
      DataTubeElement *ele = info->PopDataTube();
      const DataTubeAction action = ele->action;
      // The data comes before the action, because an element with kActionVerify can carry the last
      // piece, which has to be part of the hash.
      if (ele->data != NULL) StoreData(info, *ele);
      if (action == kActionVerify) {
        if (info->expected_hash())
          shash::Final(info->hash_context(), info->GetDataHashPtr());
        // Gives the job back to the I/O loop for the verdict. More elements follow, either the
        // body of another attempt or the stop element, so this thread keeps waiting on the tube.
        loop->pipe_checked->Write<JobInfo *>(info);
      }
      delete[] ele->data;
      delete ele;
      if (action == kActionStop) break;
    }
    // Safe to read here only because the loop pushes the stop element after its last change to the
    // error code.
    result = info->error_code();
    // The last access to the loop: the destructor waits for this count to reach 0 and then deletes
    // the loops, so nothing below may use them.
    atomic_dec32(&loop->num_jobs);
    info->SetDataInTube(false);
  } else {
    info->SetDataInTube(false);
    // Without I/O threads the first loop serves merely as a handle pool, which has no lock of its
    // own. Holding this lock for the whole transfer also means that one download runs at a time.
    MutexLockGuard l(lock_synchronous_mode_);
    // Needed by GetHandleState, which looks up the handle in the loop recorded in the job.
    info->SetTransferLoop(0);
    CURL *handle = AcquireCurlHandle(loops_[0]);
    InitializeRequest(info, handle);
    SetUrlOptions(info);
    int retval;
    do {
      retval = curl_easy_perform(handle);
      counters_->n_requests->Inc();
      double elapsed;
      if (curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &elapsed) ==
          CURLE_OK) {
        counters_->sz_transfer_time->Xadd(static_cast<int64_t>(elapsed * 1000));
      }
    } while (VerifyAndFinalize(retval, info));
    result = info->error_code();
    ReleaseCurlHandle(loops_[0], info->curl_handle());
  }

  // A failed job leaves no partial content behind in its sink.
  if ((result != kFailOk) && (info->sink() != NULL)) info->sink()->Purge();
  info->SetInfoHeader(NULL);
  info->SetTracingHeaderPid(NULL);
  info->SetTracingHeaderGid(NULL);
  info->SetTracingHeaderUid(NULL);
  if (info->expected_hash()) info->GetHashContextPtr()->buffer = NULL;
  return result;
}

//------------------------------------------------------------------------------
// Construction and configuration

DownloadManager::DownloadManager(const unsigned max_pool_handles,
                                 const perf::StatisticsTemplate &statistics,
                                 const std::string &name)
    : pool_max_handles_(max_pool_handles),
      header_lists_(NULL),
      default_headers_(NULL),
      user_agent_(NULL),
      opt_timeout_proxy_(5),
      opt_timeout_direct_(10),
      opt_low_speed_limit_(1024),
      opt_max_retries_(0),
      opt_backoff_init_ms_(0),
      opt_backoff_max_ms_(0),
      enable_info_header_(false),
      opt_ipv4_only_(false),
      follow_redirects_(false),
      ignore_signature_failures_(false),
      enable_http_tracing_(false),
      opt_metalink_timestamp_link_(0),
      opt_host_chain_rtt_(NULL),
      opt_proxy_groups_(NULL),
      opt_proxy_groups_current_(0),
      opt_proxy_groups_current_burned_(0),
      opt_proxy_groups_fallback_(0),
      opt_num_proxies_(0),
      opt_proxy_shard_(false),
      failover_indefinitely_(false),
      name_(name),
      resolver_(NULL),
      opt_ip_preference_(dns::kIpPreferSystem),
      opt_timestamp_backup_proxies_(0),
      opt_timestamp_failover_proxies_(0),
      opt_proxy_groups_reset_after_(0),
      credentials_attachment_(NULL),
      counters_(new Counters(statistics)) {
  // Stays 0 until Spawn, and Fetch transfers in the caller's thread as long as it does.
  atomic_init32(&multi_threaded_);

  lock_options_ =
      reinterpret_cast<pthread_mutex_t *>(smalloc(sizeof(pthread_mutex_t)));
  int retval = pthread_mutex_init(lock_options_, NULL);
  assert(retval == 0);
  lock_synchronous_mode_ =
      reinterpret_cast<pthread_mutex_t *>(smalloc(sizeof(pthread_mutex_t)));
  retval = pthread_mutex_init(lock_synchronous_mode_, NULL);
  assert(retval == 0);
  retval = pthread_mutex_init(&lock_header_lists_, NULL);
  assert(retval == 0);

  // Must come before the transfer loops are created below, as these already use libcurl. The
  // matching clean-up in the destructor follows the deletion of the loops.
  retval = curl_global_init(CURL_GLOBAL_ALL);
  assert(retval == CURLE_OK);
  (void)retval;

  InitHeaders();

  CreateTransferLoops(NumTransferLoops());

  prng_.InitLocaltime();

  const char *ipv4_only = getenv("KELVO_IPV4_ONLY");
  // Any non-empty value counts, "0" included. The variable is read before the resolver is created,
  // because the resolver is told about the restriction at that point.
  if ((ipv4_only != NULL) && (strlen(ipv4_only) > 0)) opt_ipv4_only_ = true;

  resolver_ = dns::NormalResolver::Create(opt_ipv4_only_, kDnsDefaultRetries,
                                          kDnsDefaultTimeoutMs);
  assert(resolver_);
}

// Stops the I/O threads, waits for the callers still inside Fetch and then releases the
// configuration. The loops must be gone before libcurl's global clean-up, and the locks are
// destroyed last because the steps before may still use them.
DownloadManager::~DownloadManager() {
  if (sharding_policy_.UseCount() > 0) sharding_policy_.Reset();
  if (health_check_.UseCount() > 0) {
    // Clones share the health check, so only the last holder stops it; the others just drop their
    // reference.
    if (health_check_.UseCount() == 1) health_check_->StopHealthcheck();
    health_check_.Reset();
  }

  if (atomic_read32(&multi_threaded_) == 1) {
    // All loops are told to stop before the first one is joined, so they wind down side by side.
    for (unsigned i = 0; i < loops_.size(); ++i)
      loops_[i]->pipe_terminate->Write<int>(1);
    for (unsigned i = 0; i < loops_.size(); ++i)
      pthread_join(loops_[i]->thread, NULL);
    // The callers of canceled jobs still touch their loop on their way out
    // of Fetch; a job sent after its loop stopped is canceled here.
    for (unsigned i = 0; i < loops_.size(); ++i) {
      // A caller counts its job before writing it to the pipe, so such a job is seen here even if
      // it arrives late. It is then canceled repeatedly until every caller has lowered the count.
      while (atomic_read32(&loops_[i]->num_jobs) > 0) {
        CancelUnstartedJobs(loops_[i]);
        SafeSleepMs(1);
      }
    }
    // The pipes are created by Spawn and go away only after the count has reached 0, when no
    // caller can write to them any more.
    for (unsigned i = 0; i < loops_.size(); ++i) {
      loops_[i]->pipe_terminate.Destroy();
      loops_[i]->pipe_jobs.Destroy();
      loops_[i]->pipe_checked.Destroy();
    }
  }
  for (unsigned i = 0; i < loops_.size(); ++i) delete loops_[i];
  loops_.clear();

  delete header_lists_;
  free(user_agent_);
  counters_.Destroy();
  delete opt_host_.chain;
  delete opt_host_chain_rtt_;
  delete opt_metalink_.chain;
  delete opt_proxy_groups_;
  opt_proxy_map_.clear();

  curl_global_cleanup();
  delete resolver_;

  pthread_mutex_destroy(lock_options_);
  pthread_mutex_destroy(lock_synchronous_mode_);
  pthread_mutex_destroy(&lock_header_lists_);
  free(lock_options_);
  free(lock_synchronous_mode_);
}

// Builds the headers common to all requests; InitializeRequest duplicates them for each job.
void DownloadManager::InitHeaders() {
  std::string agent = std::string("User-Agent: kelvo ") + "libkelvo " +
                      kVersion;
  const char *uuid = getenv("DASTRO_UUID");
  if (uuid != NULL) {
    const sanitizer::InputSanitizer sanitizer("az AZ 09 -");
    // The value comes from the environment and ends up in a header line of each request, so
    // characters outside the given set are filtered out.
    agent += " " + sanitizer.Filter(uuid);
  }
  user_agent_ = strdup(agent.c_str());
  header_lists_ = new HeaderLists();
  default_headers_ = header_lists_->GetList("Connection: Keep-Alive");
  header_lists_->AppendHeader(default_headers_, "Pragma:");
  header_lists_->AppendHeader(default_headers_, user_agent_);
}

// Switches the manager from transfers in the caller's thread to the I/O loops. Fetch and the
// destructor test the flag for exactly 1, so this may be called once per manager.
void DownloadManager::Spawn() {
  for (unsigned i = 0; i < loops_.size(); ++i) {
    TransferLoop *loop = loops_[i];
    // The pipes have to exist before the thread starts, since MainDownload puts their descriptors
    // into its poll array first of all.
    loop->pipe_terminate = new Pipe<kPipeThreadTerminator>();
    loop->pipe_jobs = new Pipe<kPipeDownloadJobs>();
    loop->pipe_checked = new Pipe<kPipeDownloadJobs>();
    const int retval = pthread_create(&loop->thread, NULL, MainDownload,
                                      static_cast<void *>(loop));
    assert(retval == 0);
    (void)retval;
  }
  // Raised after all threads have been started, so that Fetch does not hand a job to a loop
  // without one.
  atomic_inc32(&multi_threaded_);
  if (health_check_.UseCount() > 0) health_check_->StartHealthcheck();
}

// Creates a manager with the same settings but its own loops, resolver, counters and locks. The
// clone has not been spawned and works in the caller's thread until its own Spawn. The caller owns
// the returned object.
DownloadManager *DownloadManager::Clone(
    const perf::StatisticsTemplate &statistics,
    const std::string &cloned_name) {
  DownloadManager *clone =
      new DownloadManager(pool_max_handles_, statistics, cloned_name);

  clone->SetDnsParameters(resolver_->retries(), resolver_->timeout_ms());
  clone->SetDnsTtlLimits(resolver_->min_ttl(), resolver_->max_ttl());
  clone->SetMaxIpaddrPerProxy(resolver_->throttle());

  MutexLockGuard m(lock_options_);
  if (!opt_dns_server_.empty()) clone->SetDnsServer(opt_dns_server_);
  clone->enable_info_header_ = enable_info_header_;
  clone->enable_http_tracing_ = enable_http_tracing_;
  clone->follow_redirects_ = follow_redirects_;
  clone->ignore_signature_failures_ = ignore_signature_failures_;
  clone->opt_timeout_proxy_ = opt_timeout_proxy_;
  clone->opt_timeout_direct_ = opt_timeout_direct_;
  clone->opt_low_speed_limit_ = opt_low_speed_limit_;
  clone->opt_max_retries_ = opt_max_retries_;
  clone->opt_backoff_init_ms_ = opt_backoff_init_ms_;
  clone->opt_backoff_max_ms_ = opt_backoff_max_ms_;
  clone->http_tracing_headers_ = http_tracing_headers_;
  if (opt_host_.chain) {
    // The chains are copied, not shared, as each manager deletes its own in the destructor and
    // when the configuration changes.
    clone->opt_host_.chain = new std::vector<std::string>(*opt_host_.chain);
    clone->opt_host_chain_rtt_ = new std::vector<int>(*opt_host_chain_rtt_);
  }
  CloneProxyConfig(clone);
  clone->opt_ip_preference_ = opt_ip_preference_;
  clone->proxy_template_direct_ = proxy_template_direct_;
  clone->proxy_template_forced_ = proxy_template_forced_;
  clone->opt_proxy_groups_reset_after_ = opt_proxy_groups_reset_after_;
  clone->opt_metalink_.reset_after = opt_metalink_.reset_after;
  clone->opt_host_.reset_after = opt_host_.reset_after;
  // Shared with the original, not copied: neither manager deletes the attachment, so its owner
  // must keep it for as long as one of them may use it.
  clone->credentials_attachment_ = credentials_attachment_;
  clone->ssl_certificate_store_ = ssl_certificate_store_;
  clone->health_check_ = health_check_;
  clone->sharding_policy_ = sharding_policy_;
  clone->failover_indefinitely_ = failover_indefinitely_;
  clone->fqrn_ = fqrn_;
  return clone;
}

void DownloadManager::CloneProxyConfig(DownloadManager *clone) {
  clone->opt_proxy_groups_current_ = opt_proxy_groups_current_;
  clone->opt_proxy_groups_current_burned_ = opt_proxy_groups_current_burned_;
  clone->opt_proxy_groups_fallback_ = opt_proxy_groups_fallback_;
  clone->opt_num_proxies_ = opt_num_proxies_;
  clone->opt_proxy_shard_ = opt_proxy_shard_;
  clone->opt_proxy_list_ = opt_proxy_list_;
  clone->opt_proxy_fallback_list_ = opt_proxy_fallback_list_;
  if (opt_proxy_groups_ == NULL) return;
  clone->opt_proxy_groups_ =
      new std::vector<std::vector<ProxyInfo> >(*opt_proxy_groups_);
  // The proxy map holds pointers into the proxy groups. Copying it would leave the clone pointing
  // at the original's entries, so it is built anew from the clone's own groups.
  clone->UpdateProxiesUnlocked("cloned");
}

void DownloadManager::SetCredentialsAttachment(CredentialsAttachment *ca) {
  MutexLockGuard m(lock_options_);
  credentials_attachment_ = ca;
}

std::string DownloadManager::GetDnsServer() const {
  MutexLockGuard m(lock_options_);
  return opt_dns_server_;
}

bool DownloadManager::ApplyDnsServerUnlocked(const std::string &address) {
  std::vector<std::string> servers;
  servers.push_back(address);
  return resolver_->SetResolvers(servers);
}

bool DownloadManager::SetDnsServer(const std::string &address) {
  MutexLockGuard m(lock_options_);
  if (!address.empty()) {
    if (!ApplyDnsServerUnlocked(address)) {
      LogKelvo(kLogDownload, kLogDebug | kLogSyslogErr,
               "(manager '%s') refusing nameserver %s, keeping %s",
               name_.c_str(), address.c_str(),
               opt_dns_server_.empty() ? "the system's"
                                       : opt_dns_server_.c_str());
      // The failed attempt may have left the resolver with other servers, so the previous one is
      // installed again.
      if (!opt_dns_server_.empty()) ApplyDnsServerUnlocked(opt_dns_server_);
      return false;
    }
    opt_dns_server_ = address;
  }
  LogKelvo(kLogDownload, kLogSyslog, "(manager '%s') set nameserver to %s",
           name_.c_str(), address.c_str());
  return true;
}

// Retries and time-out are given to the resolver when it is created, hence a change replaces the
// whole resolver. Unchanged values keep the present one.
void DownloadManager::SetDnsParameters(const unsigned retries,
                                       const unsigned timeout_ms) {
  MutexLockGuard m(lock_options_);
  if ((resolver_->retries() == retries) &&
      (resolver_->timeout_ms() == timeout_ms)) {
    return;
  }
  delete resolver_;
  resolver_ = NULL;
  resolver_ = dns::NormalResolver::Create(opt_ipv4_only_, retries, timeout_ms);
  assert(resolver_);
  // The new resolver knows nothing of a name server set earlier.
  if (!opt_dns_server_.empty()) ApplyDnsServerUnlocked(opt_dns_server_);
}

void DownloadManager::SetDnsTtlLimits(const unsigned min_seconds,
                                      const unsigned max_seconds) {
  MutexLockGuard m(lock_options_);
  resolver_->set_min_ttl(min_seconds);
  resolver_->set_max_ttl(max_seconds);
}

void DownloadManager::SetIpPreference(dns::IpPreference preference) {
  MutexLockGuard m(lock_options_);
  opt_ip_preference_ = preference;
}

// The values are read whenever a request is set up, so transfers already running keep theirs. Each
// number serves as the limit both for connecting and for staying below the low-speed limit.
void DownloadManager::SetTimeout(const unsigned seconds_proxy,
                                 const unsigned seconds_direct) {
  MutexLockGuard m(lock_options_);
  opt_timeout_proxy_ = seconds_proxy;
  opt_timeout_direct_ = seconds_direct;
}

void DownloadManager::GetTimeout(unsigned *seconds_proxy,
                                 unsigned *seconds_direct) {
  MutexLockGuard m(lock_options_);
  *seconds_proxy = opt_timeout_proxy_;
  *seconds_direct = opt_timeout_direct_;
}

void DownloadManager::SetLowSpeedLimit(const unsigned low_speed_limit) {
  MutexLockGuard m(lock_options_);
  opt_low_speed_limit_ = low_speed_limit;
}

void DownloadManager::SetRetryParameters(const unsigned max_retries,
                                         const unsigned backoff_init_ms,
                                         const unsigned backoff_max_ms) {
  MutexLockGuard m(lock_options_);
  opt_max_retries_ = max_retries;
  opt_backoff_init_ms_ = backoff_init_ms;
  opt_backoff_max_ms_ = backoff_max_ms;
}

void DownloadManager::SetMaxIpaddrPerProxy(unsigned limit) {
  MutexLockGuard m(lock_options_);
  resolver_->set_throttle(limit);
}

// A delay of 0 turns the automatic return to the first group off. The timestamps are cleared with
// it, as SetUrlOptions acts on any that is greater than 0.
void DownloadManager::SetProxyGroupResetDelay(const unsigned seconds) {
  MutexLockGuard m(lock_options_);
  opt_proxy_groups_reset_after_ = seconds;
  if (opt_proxy_groups_reset_after_ == 0) {
    opt_timestamp_backup_proxies_ = 0;
    opt_timestamp_failover_proxies_ = 0;
  }
}

void DownloadManager::SetMetalinkResetDelay(const unsigned seconds) {
  MutexLockGuard m(lock_options_);
  opt_metalink_.reset_after = seconds;
  if (opt_metalink_.reset_after == 0) opt_metalink_.timestamp_backup = 0;
}

// With 0 the chain stays at the host it has switched to, as no return time is recorded any more.
void DownloadManager::SetHostResetDelay(const unsigned seconds) {
  MutexLockGuard m(lock_options_);
  opt_host_.reset_after = seconds;
  if (opt_host_.reset_after == 0) opt_host_.timestamp_backup = 0;
}

void DownloadManager::SetProxyTemplates(const std::string &direct,
                                        const std::string &forced) {
  MutexLockGuard m(lock_options_);
  proxy_template_direct_ = direct;
  proxy_template_forced_ = forced;
}

void DownloadManager::EnableInfoHeader() { enable_info_header_ = true; }
void DownloadManager::EnableRedirects() { follow_redirects_ = true; }
void DownloadManager::EnableIgnoreSignatureFailures() {
  ignore_signature_failures_ = true;
}
void DownloadManager::EnableHTTPTracing() { enable_http_tracing_ = true; }
void DownloadManager::AddHTTPTracingHeader(const std::string &header) {
  http_tracing_headers_.push_back(header);
}
void DownloadManager::UseSystemCertificatePath() {
  ssl_certificate_store_.UseSystemCertificatePath();
}
void DownloadManager::SetFailoverIndefinitely() {
  failover_indefinitely_ = true;
}

// Accepts no policy: whatever is asked for, the current one stays in place and the caller is told
// so by the return value.
bool DownloadManager::SetShardingPolicy(const ShardingPolicySelector type) {
  (void)type;
  LogKelvo(kLogDownload, kLogDebug | kLogSyslogErr,
           "(manager '%s') Proposed sharding policy does not exist. Falling "
           "back to default",
           name_.c_str());
  return false;
}

// Replaces the chain and starts at its first host. The round-trip times always have as many
// entries as the chain, and both are NULL for an empty list, so a chain that is not NULL has at
// least one host. The caller holds lock_options_.
void DownloadManager::SetHostChainUnlocked(
    const std::vector<std::string> &host_list) {
  opt_host_.timestamp_backup = 0;
  delete opt_host_.chain;
  delete opt_host_chain_rtt_;
  opt_host_.current = 0;
  if (host_list.empty()) {
    opt_host_.chain = NULL;
    opt_host_chain_rtt_ = NULL;
    return;
  }
  opt_host_.chain = new std::vector<std::string>(host_list);
  opt_host_chain_rtt_ =
      new std::vector<int>(opt_host_.chain->size(), kProbeUnprobed);
}

// Takes the hosts separated by semicolons. Empty parts are dropped in the overload below, so
// "a;;b" yields two hosts.
void DownloadManager::SetHostChain(const std::string &host_list) {
  SetHostChain(SplitString(host_list, ';'));
}

void DownloadManager::SetHostChain(const std::vector<std::string> &host_list) {
  std::vector<std::string> hosts;
  for (unsigned i = 0; i < host_list.size(); ++i) {
    if (!host_list[i].empty()) hosts.push_back(host_list[i]);
  }
  MutexLockGuard m(lock_options_);
  SetHostChainUnlocked(hosts);
}

// Copies the chain for use outside the lock. Each output may be NULL, and without a chain none of
// them is written, so callers have to prepare them or check the chain first.
void DownloadManager::GetHostInfo(std::vector<std::string> *host_chain,
                                  std::vector<int> *rtt,
                                  unsigned *current_host) {
  MutexLockGuard m(lock_options_);
  if (opt_host_.chain) {
    if (current_host) *current_host = opt_host_.current;
    if (host_chain) *host_chain = *opt_host_.chain;
    if (rtt) *rtt = *opt_host_chain_rtt_;
  }
}

void DownloadManager::SetMetalinkChain(const std::string &metalink_list) {
  SetMetalinkChain(SplitString(metalink_list, ';'));
}

void DownloadManager::SetMetalinkChain(
    const std::vector<std::string> &metalink_list) {
  std::vector<std::string> links;
  for (unsigned i = 0; i < metalink_list.size(); ++i) {
    if (!metalink_list[i].empty()) links.push_back(metalink_list[i]);
  }
  MutexLockGuard m(lock_options_);
  opt_metalink_.timestamp_backup = 0;
  delete opt_metalink_.chain;
  opt_metalink_.current = 0;
  opt_metalink_.chain =
      links.empty() ? NULL : new std::vector<std::string>(links);
}

void DownloadManager::GetMetalinkInfo(
    std::vector<std::string> *metalink_chain, unsigned *current_metalink) {
  MutexLockGuard m(lock_options_);
  if (opt_metalink_.chain) {
    if (current_metalink) *current_metalink = opt_metalink_.current;
    if (metalink_chain) *metalink_chain = *opt_metalink_.chain;
  }
}

unsigned DownloadManager::num_hosts() {
  MutexLockGuard m(lock_options_);
  return opt_host_.chain ? opt_host_.chain->size() : 0;
}

unsigned DownloadManager::num_metalinks() {
  MutexLockGuard m(lock_options_);
  return opt_metalink_.chain ? opt_metalink_.chain->size() : 0;
}

//------------------------------------------------------------------------------
// Host and metalink chains

void DownloadManager::SwitchHostInfo(const std::string &typ, HostInfo *info,
                                     JobInfo *jobinfo) {
  MutexLockGuard m(lock_options_);
  if (!info->chain || (info->chain->size() == 1)) return;
  if (jobinfo) {
    const int lastused = (typ == "host")
                             ? jobinfo->current_host_chain_index()
                             : jobinfo->current_metalink_chain_index();
    // Several jobs may fail on the same host at once. If two of them used entry 0, the first moves
    // the chain to 1; the second finds 0 != 1 and leaves it, as its next request will use entry 1
    // anyway. Without this check it would skip a host that nobody has tried.
    if (lastused != info->current) return;
  }
  std::string reason = "manually triggered";
  std::string info_id = "(manager " + name_;
  if (jobinfo) {
    reason = Code2Ascii(jobinfo->error_code());
    info_id += " - id " + StringifyInt(jobinfo->id());
  }
  info_id += ")";

  const std::string old_host = (*info->chain)[info->current];
  // After the last entry comes the first again: with three hosts, 2 is followed by 0.
  info->current = (info->current + 1) % static_cast<int>(info->chain->size());
  if (typ == "host") {
    counters_->n_host_failover->Inc();
  } else {
    counters_->n_metalink_failover->Inc();
  }
  LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
           "%s switching %s from %s to %s (%s)", info_id.c_str(), typ.c_str(),
           RedactUrl(old_host).c_str(),
           RedactUrl((*info->chain)[info->current]).c_str(), reason.c_str());

  // The time is taken when the first entry is left and is not renewed by further switches, so the
  // return to it is not put off again and again. Being back at entry 0 ends the backup state.
  if (info->reset_after > 0) {
    if (info->current == 0) {
      info->timestamp_backup = 0;
    } else if (info->timestamp_backup == 0) {
      info->timestamp_backup = time(NULL);
    }
  }
}

void DownloadManager::SwitchHost(JobInfo *info) {
  SwitchHostInfo("host", &opt_host_, info);
}
void DownloadManager::SwitchHost() { SwitchHostInfo("host", &opt_host_, NULL); }
void DownloadManager::SwitchMetalink(JobInfo *info) {
  SwitchHostInfo("metalink", &opt_metalink_, info);
}
void DownloadManager::SwitchMetalink() {
  SwitchHostInfo("metalink", &opt_metalink_, NULL);
}

void DownloadManager::ProcessLink(JobInfo *info) {
  std::vector<std::string> links = SplitString(info->link(), ',');
  if (info->link().find("; pri=") != std::string::npos)
    std::sort(links.begin(), links.end(), SortLinks);

  std::vector<std::string> host_list;
  for (std::vector<std::string>::const_iterator il = links.begin();
       il != links.end(); ++il) {
    const std::string &link = *il;
    if ((link.find("; rel=duplicate") == std::string::npos) &&
        (link.find("; rel=\"duplicate\"") == std::string::npos)) {
      continue;
    }
    const size_t start = link.find('<');
    if (start == std::string::npos) continue;
    if ((link.substr(start + 1, 7) != "http://") &&
        (link.substr(start + 1, 8) != "https://")) {
      continue;
    }
    size_t end = link.find('/', start + 9);
    if (end == std::string::npos) end = link.find('>', start);
    if (end == std::string::npos) continue;
    const std::string host = link.substr(start + 1, end - start - 1);
    LogKelvo(kLogDownload, kLogDebug, "adding linked host %s",
             RedactUrl(host).c_str());
    host_list.push_back(host);
  }

  if (!host_list.empty()) {
    // Takes lock_options_ itself, so it must be called before the lock below. The timestamp then
    // makes CheckMetalinkChain prefer the new hosts for a while.
    SetHostChain(host_list);
    MutexLockGuard m(lock_options_);
    opt_metalink_timestamp_link_ = time(NULL);
  }
}

//------------------------------------------------------------------------------
// Proxies

std::string DownloadManager::ProxyInfo::Print() {
  if (url == "DIRECT") return url;
  std::string result = RedactUrl(url);
  int remaining =
      static_cast<int>(host.deadline()) - static_cast<int>(time(NULL));
  std::string expinfo = (remaining >= 0) ? "+" : "";
  if (abs(remaining) >= 3600) {
    expinfo += StringifyInt(remaining / 3600) + "h";
  } else if (abs(remaining) >= 60) {
    expinfo += StringifyInt(remaining / 60) + "m";
  } else {
    expinfo += StringifyInt(remaining) + "s";
  }
  if (host.status() == dns::kFailOk) {
    result += " (" + host.name() + ", " + expinfo + ")";
  } else {
    result += " (:unresolved:, " + expinfo + ")";
  }
  return result;
}

// Removes DIRECT and empty members from a proxy list and drops groups that become empty:
// "a|DIRECT;DIRECT;b" turns into "a;b". Returns whether something was removed, which is also the
// case for an empty member.
bool DownloadManager::StripDirect(const std::string &proxy_list,
                                  std::string *cleaned_list) {
  assert(cleaned_list);
  if (proxy_list == "") {
    *cleaned_list = "";
    return false;
  }
  bool result = false;
  std::vector<std::string> proxy_groups = SplitString(proxy_list, ';');
  std::vector<std::string> cleaned_groups;
  for (unsigned i = 0; i < proxy_groups.size(); ++i) {
    std::vector<std::string> group = SplitString(proxy_groups[i], '|');
    std::vector<std::string> cleaned;
    for (unsigned j = 0; j < group.size(); ++j) {
      if ((group[j] == "DIRECT") || (group[j] == "")) {
        result = true;
      } else {
        cleaned.push_back(group[j]);
      }
    }
    if (!cleaned.empty()) cleaned_groups.push_back(JoinStrings(cleaned, "|"));
  }
  *cleaned_list = JoinStrings(cleaned_groups, ";");
  return result;
}

// Installs proxies given as groups separated by ';' with members separated by '|'. Members of a
// group share the load, later groups serve as backup, and the fallback groups come after the
// regular ones. The lists are stored as given, for GetProxyList and GetFallbackProxyList, while
// the groups are built from cleaned copies.
void DownloadManager::SetProxyChain(const std::string &proxy_list,
                                    const std::string &fallback_proxy_list,
                                    const ProxySetModes set_mode) {
  MutexLockGuard m(lock_options_);

  opt_timestamp_backup_proxies_ = 0;
  opt_timestamp_failover_proxies_ = 0;
  std::string set_proxy_list = opt_proxy_list_;
  std::string set_proxy_fallback_list = opt_proxy_fallback_list_;
  if ((set_mode == kSetProxyFallback) || (set_mode == kSetProxyBoth)) {
    opt_proxy_fallback_list_ = fallback_proxy_list;
  }
  if ((set_mode == kSetProxyRegular) || (set_mode == kSetProxyBoth)) {
    opt_proxy_list_ = proxy_list;
  }
  const bool contains_direct =
      StripDirect(opt_proxy_fallback_list_, &set_proxy_fallback_list);
  if (contains_direct) {
    LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
             "(manager '%s') fallback proxies do not support DIRECT, removing",
             name_.c_str());
  }
  if (set_proxy_fallback_list == "") {
    // Without fallback proxies DIRECT is allowed in the regular list. Otherwise it is removed
    // there, because the fallback proxies are meant to take over when the regular ones fail.
    set_proxy_list = opt_proxy_list_;
  } else {
    const bool contains_direct_regular =
        StripDirect(opt_proxy_list_, &set_proxy_list);
    if (contains_direct_regular) {
      LogKelvo(kLogDownload, kLogDebug | kLogSyslog,
               "(manager '%s') skipping DIRECT proxy to use fallback proxy",
               name_.c_str());
    }
  }

  // The map points into the groups deleted next, so it is emptied at the same time.
  opt_proxy_map_.clear();
  delete opt_proxy_groups_;
  opt_proxy_groups_ = NULL;
  opt_proxies_.clear();
  if ((set_proxy_list == "") && (set_proxy_fallback_list == "")) {
    opt_proxy_groups_current_ = 0;
    opt_proxy_groups_current_burned_ = 0;
    opt_proxy_groups_fallback_ = 0;
    opt_num_proxies_ = 0;
    return;
  }

  std::string all_proxy_list = set_proxy_list;
  if (set_proxy_list != "") {
    // The number of regular groups is also the index of the first fallback group. With "a|b;c" and
    // the fallback "d" the groups are [a,b], [c] and [d], and the value is 2.
    opt_proxy_groups_fallback_ = SplitString(set_proxy_list, ';').size();
  } else {
    opt_proxy_groups_fallback_ = 0;
  }
  if (set_proxy_fallback_list != "") {
    if (all_proxy_list != "") all_proxy_list += ";";
    all_proxy_list += set_proxy_fallback_list;
  }

  std::vector<std::string> hostnames;
  std::vector<std::string> proxy_groups = SplitString(all_proxy_list, ';');
  for (unsigned i = 0; i < proxy_groups.size(); ++i) {
    std::vector<std::string> members = SplitString(proxy_groups[i], '|');
    for (unsigned j = 0; j < members.size(); ++j) {
      // Adds a name for each member, DIRECT included. The second pass below relies on this and
      // finds the result for a member by counting members in the same order.
      hostnames.push_back(dns::ExtractHost(dns::AddDefaultScheme(members[j])));
    }
  }
  std::vector<dns::Host> hosts;
  resolver_->ResolveMany(hostnames, &hosts);

  opt_proxy_groups_ = new std::vector<std::vector<ProxyInfo> >();
  opt_num_proxies_ = 0;
  unsigned num_proxy = 0;
  for (unsigned i = 0; i < proxy_groups.size(); ++i) {
    std::vector<std::string> members = SplitString(proxy_groups[i], '|');
    std::vector<ProxyInfo> infos;
    // num_proxy is raised in the loop header so that it also advances when a member is skipped
    // with continue; otherwise later proxies would get the addresses of their predecessors.
    for (unsigned j = 0; j < members.size(); ++j, ++num_proxy) {
      const std::string this_proxy = dns::AddDefaultScheme(members[j]);
      if (this_proxy == "DIRECT") {
        infos.push_back(ProxyInfo("DIRECT"));
        continue;
      }
      if (hosts[num_proxy].status() != dns::kFailOk) {
        LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
                 "(manager '%s') failed to resolve IP addresses for %s "
                 "(%d - %s)",
                 name_.c_str(), hosts[num_proxy].name().c_str(),
                 hosts[num_proxy].status(),
                 dns::Code2Ascii(hosts[num_proxy].status()));
        // The unresolved proxy stays in its group with a deadline in the near future.
        // SetUrlOptions refuses to connect through it, and after the deadline
        // ValidateProxyIpsUnlocked tries to resolve the name again.
        const dns::Host failed_host = dns::Host::ExtendDeadline(
            hosts[num_proxy], resolver_->min_ttl());
        infos.push_back(ProxyInfo(failed_host, this_proxy));
        continue;
      }
      const std::set<std::string> &best_addresses =
          hosts[num_proxy].ViewBestAddresses(opt_ip_preference_);
      // A name with several addresses becomes several proxies, one per address, which share the
      // load and fail independently. They have the same host entry, by which
      // ValidateProxyIpsUnlocked recognizes them later.
      for (std::set<std::string>::const_iterator k = best_addresses.begin();
           k != best_addresses.end(); ++k) {
        const std::string url_ip = dns::RewriteUrl(this_proxy, *k);
        infos.push_back(ProxyInfo(hosts[num_proxy], url_ip));
      }
    }
    opt_proxy_groups_->push_back(infos);
    opt_num_proxies_ += infos.size();
  }
  LogKelvo(kLogDownload, kLogDebug,
           "(manager '%s') installed %u proxies in %lu load-balance groups",
           name_.c_str(), opt_num_proxies_, opt_proxy_groups_->size());
  opt_proxy_groups_current_ = 0;
  opt_proxy_groups_current_burned_ = 0;
  if (!opt_proxy_groups_->empty()) {
    UpdateProxiesUnlocked("set random start proxy from the first proxy group");
  }
}

void DownloadManager::GetProxyInfo(
    std::vector<std::vector<ProxyInfo> > *proxy_chain, unsigned *current_group,
    unsigned *fallback_group) {
  assert(proxy_chain != NULL);
  MutexLockGuard m(lock_options_);
  if (!opt_proxy_groups_) {
    std::vector<std::vector<ProxyInfo> > empty_chain;
    *proxy_chain = empty_chain;
    if (current_group != NULL) *current_group = 0;
    if (fallback_group != NULL) *fallback_group = 0;
    return;
  }
  *proxy_chain = *opt_proxy_groups_;
  if (current_group != NULL) *current_group = opt_proxy_groups_current_;
  if (fallback_group != NULL) *fallback_group = opt_proxy_groups_fallback_;
}

std::string DownloadManager::GetProxyList() {
  MutexLockGuard m(lock_options_);
  return opt_proxy_list_;
}

std::string DownloadManager::GetFallbackProxyList() {
  MutexLockGuard m(lock_options_);
  return opt_proxy_fallback_list_;
}

// Finds the proxy for an object on a ring of keys: the entry with the smallest key not below the
// object's. With entries at 0x40000000 (A), 0x90000000 (B) and kMaxKey (A), the key 0x50000000
// leads to B. The pointer is valid only until the groups change, so the caller must hold
// lock_options_ while using it.
DownloadManager::ProxyInfo *DownloadManager::ChooseProxyUnlocked(
    const shash::Any *hash) {
  if (!opt_proxy_groups_) return NULL;
  const uint32_t key = HashToKey(hash);
  std::map<uint32_t, ProxyInfo *>::iterator it =
      opt_proxy_map_.lower_bound(key);
  if (it == opt_proxy_map_.end()) return NULL;
  return it->second;
}

// Rebuilds the proxy map from the active group, needed after each change to the groups or to the
// number of burned proxies. Burned proxies are kept at the end of the group, so the first
// num_alive entries are those in use.
void DownloadManager::UpdateProxiesUnlocked(const std::string &reason) {
  if (!opt_proxy_groups_) return;

  // Taken before the list is cleared, to tell at the end whether the choice of proxies has really
  // changed.
  const std::string old_proxy = JoinStrings(opt_proxies_, "|");
  opt_proxy_map_.clear();
  opt_proxies_.clear();
  std::vector<ProxyInfo> *group = &((*opt_proxy_groups_)[opt_proxy_groups_current_]);
  const unsigned num_alive = group->size() - opt_proxy_groups_current_burned_;
  if (num_alive == 0) return;

  if (opt_proxy_shard_) {
    for (unsigned i = 0; i < num_alive; ++i) {
      ProxyInfo *proxy = &(*group)[i];
      shash::Any proxy_hash(shash::kSha1);
      shash::HashString(proxy->url, &proxy_hash);
      Prng prng;
      // Seeding with the proxy's own hash gives it the same points on the ring each time. When a
      // proxy drops out, only the objects it served move to others; the rest keep their proxy.
      prng.InitSeed(HashToKey(&proxy_hash));
      for (unsigned j = 0; j < kProxyMapScale; ++j) {
        // The result is below kMaxKey, which keeps the last key free for the entry that closes the
        // ring. If two proxies draw the same key, the first one keeps it.
        const uint32_t key = prng.Next(kMaxKey);
        if (opt_proxy_map_.find(key) == opt_proxy_map_.end())
          opt_proxy_map_[key] = proxy;
      }
      std::string desc = proxy->url;
      if (!proxy->host.name().empty()) desc += " (" + proxy->host.name() + ")";
      opt_proxies_.push_back(desc);
    }
    // Keys beyond the last point wrap around to the proxy with the first point.
    if (opt_proxy_map_.find(kMaxKey) == opt_proxy_map_.end())
      opt_proxy_map_[kMaxKey] = opt_proxy_map_.begin()->second;
  } else {
    // Without sharding one live proxy is picked at random and serves all keys, as it holds the
    // only entry, at the very end of the key space.
    ProxyInfo *proxy = &(*group)[prng_.Next(num_alive)];
    opt_proxy_map_[kMaxKey] = proxy;
    std::string desc = proxy->url;
    if (!proxy->host.name().empty()) desc += " (" + proxy->host.name() + ")";
    opt_proxies_.push_back(desc);
  }
  // Sorted so that the comparison below does not depend on the order within the group, which
  // SwitchProxy changes.
  std::sort(opt_proxies_.begin(), opt_proxies_.end());

  const std::string new_proxy = JoinStrings(opt_proxies_, "|");
  if (new_proxy != old_proxy) {
    std::string current_host = CurrentHostUnlocked();
    if (!current_host.empty()) current_host = "Current host: " + current_host;
    LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
             "(manager '%s') switching proxy from %s to %s. Reason: %s [%s]",
             name_.c_str(),
             (old_proxy.empty() ? "(none)" : RedactUrl(old_proxy).c_str()),
             (new_proxy.empty() ? "(none)" : RedactUrl(new_proxy).c_str()),
             reason.c_str(), current_host.c_str());
  }
}

// Brings the burned proxies of the active group back into use and chooses anew. The timestamp is
// cleared, as there is no failed proxy left to wait for.
void DownloadManager::RebalanceProxiesUnlocked(const std::string &reason) {
  if (!opt_proxy_groups_) return;
  opt_timestamp_failover_proxies_ = 0;
  opt_proxy_groups_current_burned_ = 0;
  UpdateProxiesUnlocked(reason);
}

void DownloadManager::RebalanceProxies() {
  MutexLockGuard m(lock_options_);
  RebalanceProxiesUnlocked("rebalance invoked manually");
}

void DownloadManager::SwitchProxyGroup() {
  MutexLockGuard m(lock_options_);
  if (!opt_proxy_groups_ || (opt_proxy_groups_->size() < 2)) return;
  opt_proxy_groups_current_ =
      (opt_proxy_groups_current_ + 1) % opt_proxy_groups_->size();
  opt_timestamp_backup_proxies_ = time(NULL);
  RebalanceProxiesUnlocked("switch to proxy group " +
                           StringifyUint(opt_proxy_groups_current_));
}

void DownloadManager::ShardProxies() {
  MutexLockGuard m(lock_options_);
  opt_proxy_shard_ = true;
  RebalanceProxiesUnlocked("enable sharding");
}

// Takes the proxy used by the job out of service and, when it was the last one of its group, goes
// on to the next group. If another job has reported it before, it is no longer among the live
// entries and nothing changes, so one failure does not burn two proxies.
void DownloadManager::SwitchProxy(JobInfo *info) {
  MutexLockGuard m(lock_options_);
  if (!opt_proxy_groups_ || info == NULL) return;

  std::vector<ProxyInfo> *group = &((*opt_proxy_groups_)[opt_proxy_groups_current_]);
  const unsigned group_size = group->size();
  unsigned failed = 0;
  for (unsigned i = 0; i < group_size - opt_proxy_groups_current_burned_; ++i) {
    if (info->proxy() == (*group)[i].url) {
      opt_proxy_groups_current_burned_++;
      // The failed entry trades places with the last live one: in [A,B,C] a failure of A gives
      // [C,B,A] with one burned, and C and B stay in use.
      std::swap((*group)[i],
                (*group)[group_size - opt_proxy_groups_current_burned_]);
      counters_->n_proxy_failover->Inc();
      failed++;
      --i;  // the swapped-in entry sits at i now
    }
  }
  if (failed == 0) return;

  if (opt_proxy_groups_current_burned_ == group_size) {
    // The next group starts with all its proxies alive. If there is just one group, its burned
    // proxies all come back instead, so that there is still something to choose from.
    opt_proxy_groups_current_burned_ = 0;
    if (opt_proxy_groups_->size() > 1) {
      opt_proxy_groups_current_ =
          (opt_proxy_groups_current_ + 1) % opt_proxy_groups_->size();
      if (opt_proxy_groups_reset_after_ > 0) {
        // Records when the first group was left, for the later return to it. Coming round to group
        // 0 again ends the backup state.
        if (opt_proxy_groups_current_ > 0) {
          if (opt_timestamp_backup_proxies_ == 0)
            opt_timestamp_backup_proxies_ = time(NULL);
        } else {
          opt_timestamp_backup_proxies_ = 0;
        }
        opt_timestamp_failover_proxies_ = 0;
      }
    }
  } else {
    // Only the first failure within a group sets the time, so further failures do not delay the
    // return of the burned proxies.
    if ((opt_proxy_groups_reset_after_ > 0) &&
        (opt_timestamp_failover_proxies_ == 0)) {
      opt_timestamp_failover_proxies_ = time(NULL);
    }
  }
  UpdateProxiesUnlocked("failed proxy");
}

// Renews the addresses of a proxy whose DNS entry has expired. Returns true if the active group
// was rebuilt; pointers to its entries are then invalid and the caller has to choose a proxy
// again. On false the entries stayed in place.
bool DownloadManager::ValidateProxyIpsUnlocked(const std::string &url,
                                               const dns::Host &host) {
  if (!host.IsExpired()) return false;
  LogKelvo(kLogDownload, kLogDebug, "(manager '%s') validate DNS entry for %s",
           name_.c_str(), host.name().c_str());

  const unsigned group_idx = opt_proxy_groups_current_;
  dns::Host new_host = resolver_->Resolve(host.name());

  bool update_only = true;
  if (new_host.status() != dns::kFailOk) {
    LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
             "(manager '%s') failed to resolve IP addresses for %s (%d - %s)",
             name_.c_str(), host.name().c_str(), new_host.status(),
             dns::Code2Ascii(new_host.status()));
    // If the name server does not answer, the known addresses remain in use for another minimum
    // TTL instead of giving up a proxy that may still work.
    new_host = dns::Host::ExtendDeadline(host, resolver_->min_ttl());
  } else if (!host.IsEquivalent(new_host)) {
    update_only = false;
  }

  std::vector<ProxyInfo> *group = &((*opt_proxy_groups_)[group_idx]);
  if (update_only) {
    for (unsigned i = 0; i < group->size(); ++i) {
      // The addresses are the same, so the entries merely take over the new deadline. All entries
      // made from one name share its id and are renewed together.
      if ((*group)[i].host.id() == host.id()) (*group)[i].host = new_host;
    }
    return false;
  }

  LogKelvo(kLogDownload, kLogDebug | kLogSyslog,
           "(manager '%s') DNS entries for proxy %s changed, adjusting",
           name_.c_str(), host.name().c_str());
  // The entries of this name are taken out and created again from the new addresses, behind those
  // of the other proxies.
  std::vector<ProxyInfo> kept;
  for (unsigned i = 0; i < group->size(); ++i) {
    if ((*group)[i].host.id() != host.id()) kept.push_back((*group)[i]);
  }
  *group = kept;
  // The order of the group no longer tells which entries were burned, so all count as alive again.
  opt_proxy_groups_current_burned_ = 0;
  const std::set<std::string> &best_addresses =
      new_host.ViewBestAddresses(opt_ip_preference_);
  for (std::set<std::string>::const_iterator i = best_addresses.begin();
       i != best_addresses.end(); ++i) {
    group->push_back(ProxyInfo(new_host, dns::RewriteUrl(url, *i)));
  }
  // One name may now have more or fewer addresses. VerifyAndFinalize uses the total to tell when a
  // job has tried every proxy, so it is counted afresh.
  opt_num_proxies_ = 0;
  for (unsigned i = 0; i < opt_proxy_groups_->size(); ++i)
    opt_num_proxies_ += (*opt_proxy_groups_)[i].size();
  RebalanceProxiesUnlocked("DNS entries for proxy " + host.name() +
                           " changed");
  return true;
}

//------------------------------------------------------------------------------
// Host probing and geographic ordering

void DownloadManager::ProbeHosts() {
  std::vector<std::string> host_chain;
  std::vector<int> host_rtt;
  unsigned current_host;
  GetHostInfo(&host_chain, &host_rtt, &current_host);
  // Without a chain there is nothing to order, and an empty chain must not
  // be installed.
  if (host_chain.empty()) return;

  kelvo::MemSink memsink;
  const std::string url_probe = "/.kelvopublished";
  // The second round overwrites the figures of the first, so the order rests on requests made
  // after each host has been contacted once.
  for (unsigned round = 0; round < 2; ++round) {
    for (unsigned i = 0; i < host_chain.size(); ++i) {
      const std::string url = host_chain[i] + url_probe;
      JobInfo info(&url, false, false, NULL, &memsink);
      const uint64_t start = NowUs();
      const Failures result = Fetch(&info);
      const uint64_t elapsed_ms = (NowUs() - start) / 1000;
      // The same memory sink serves all probes, so its content is dropped after each one.
      memsink.Reset();
      if (result == kFailOk) {
        // Capped below INT_MAX, which marks a host that failed. Failed hosts are thereby sorted to
        // the end but stay in the chain, and the mark is replaced by kProbeDown afterwards.
        host_rtt[i] = static_cast<int>(std::min<uint64_t>(elapsed_ms, INT_MAX - 1));
        LogKelvo(kLogDownload, kLogDebug,
                 "(manager '%s') probing host %s had %dms rtt", name_.c_str(),
                 RedactUrl(url).c_str(), host_rtt[i]);
      } else {
        LogKelvo(kLogDownload, kLogDebug,
                 "(manager '%s') error while probing host %s: %d %s",
                 name_.c_str(), RedactUrl(url).c_str(), result,
                 Code2Ascii(result));
        host_rtt[i] = INT_MAX;
      }
    }
  }

  std::vector<std::pair<int, std::string> > order;
  for (unsigned i = 0; i < host_chain.size(); ++i)
    order.push_back(std::make_pair(host_rtt[i], host_chain[i]));
  // A stable sort keeps the configured order among hosts with equal times.
  std::stable_sort(order.begin(), order.end(),
                   [](const std::pair<int, std::string> &a,
                      const std::pair<int, std::string> &b) {
                     return a.first < b.first;
                   });
  for (unsigned i = 0; i < order.size(); ++i) {
    host_rtt[i] = (order[i].first == INT_MAX) ? kProbeDown : order[i].first;
    host_chain[i] = order[i].second;
  }

  MutexLockGuard m(lock_options_);
  delete opt_host_.chain;
  delete opt_host_chain_rtt_;
  opt_host_.chain = new std::vector<std::string>(host_chain);
  opt_host_chain_rtt_ = new std::vector<int>(host_rtt);
  opt_host_.current = 0;
}

// Asks a host of the chain to order the servers by distance. With output_order the servers stay
// untouched and the indices are returned, nearest first; otherwise the servers are rearranged. On
// failure neither is changed. It downloads, so the caller must not hold lock_options_.
bool DownloadManager::GeoSortServers(std::vector<std::string> *servers,
                                     std::vector<uint64_t> *output_order) {
  if (!servers) return false;
  // A single server needs no request; its order is the index 0.
  if (servers->size() == 1) {
    if (output_order) {
      output_order->clear();
      output_order->push_back(0);
    }
    return true;
  }

  std::vector<std::string> host_chain;
  GetHostInfo(&host_chain, NULL, NULL);

  std::vector<std::string> server_dns_names;
  server_dns_names.reserve(servers->size());
  for (unsigned i = 0; i < servers->size(); ++i) {
    const std::string host = dns::ExtractHost((*servers)[i]);
    // Entries that are not URLs, such as plain host names or the separator added by ProbeGeo, go
    // into the request as they are.
    server_dns_names.push_back(host.empty() ? (*servers)[i] : host);
  }
  const std::string host_list = JoinStrings(server_dns_names, ",");

  std::vector<std::string> host_chain_shuffled;
  {
    // Shuffles a copy so that requests spread over the hosts: each position is swapped with a
    // random one from itself to the end. The lock protects the shared random generator.
    MutexLockGuard m(lock_options_);
    host_chain_shuffled = host_chain;
    for (unsigned i = 0; i < host_chain_shuffled.size(); ++i) {
      const unsigned j =
          i + prng_.Next(host_chain_shuffled.size() - i);
      std::swap(host_chain_shuffled[i], host_chain_shuffled[j]);
    }
  }

  bool success = false;
  // Asks at most three hosts, so a larger chain does not make the call last ever longer when the
  // service is unavailable.
  const unsigned max_attempts =
      std::min(host_chain_shuffled.size(), static_cast<size_t>(3));
  std::vector<uint64_t> geo_order(servers->size());
  std::string answering_host;
  for (unsigned i = 0; i < max_attempts; ++i) {
    // SetUrlOptions fills in the placeholder, so the answering host learns the proxy or site for
    // which the distances are wanted.
    const std::string url =
        host_chain_shuffled[i] + "/api/v1.0/geo/@proxy@/" + host_list;
    kelvo::MemSink memsink;
    JobInfo info(&url, false, false, NULL, &memsink);
    const Failures result = Fetch(&info);
    if (result != kFailOk) {
      LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
               "(manager '%s') GeoAPI request for %s failed with error %d [%s]",
               name_.c_str(), RedactUrl(url).c_str(), result,
               Code2Ascii(result));
      continue;
    }
    const std::string reply(reinterpret_cast<char *>(memsink.data()),
                            memsink.pos());
    if (!ValidateGeoReply(reply, servers->size(), &geo_order)) {
      LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
               "(manager '%s') retrieved invalid GeoAPI reply from %s [%s]",
               name_.c_str(), RedactUrl(url).c_str(), reply.c_str());
      continue;
    }
    answering_host = dns::ExtractHost(host_chain_shuffled[i]);
    success = true;
    break;
  }

  if (!success) {
    LogKelvo(kLogDownload, kLogDebug | kLogSyslogWarn,
             "(manager '%s') failed to retrieve geographic order from stratum "
             "1 servers",
             name_.c_str());
    return false;
  }
  LogKelvo(kLogDownload, kLogDebug | kLogSyslog,
           "(manager '%s') geographic order of servers retrieved from %s",
           name_.c_str(), answering_host.c_str());

  if (output_order) {
    output_order->swap(geo_order);
  } else {
    std::vector<std::string> sorted_servers;
    sorted_servers.reserve(geo_order.size());
    // The order lists positions in the original vector: for servers a, b, c the reply "3,1,2" was
    // turned into 2, 0, 1 and gives c, a, b.
    for (unsigned i = 0; i < geo_order.size(); ++i)
      sorted_servers.push_back((*servers)[geo_order[i]]);
    servers->swap(sorted_servers);
  }
  return true;
}

// Orders the host chain and the fallback proxy groups by distance, with a single request. Regular
// proxy groups keep their place in front. Returns true without a request if there is nothing to
// order, and false with the configuration unchanged if no valid answer came.
bool DownloadManager::ProbeGeo() {
  std::vector<std::string> host_chain;
  std::vector<int> host_rtt;
  unsigned current_host;
  std::vector<std::vector<ProxyInfo> > proxy_chain;
  unsigned fallback_group;
  GetHostInfo(&host_chain, &host_rtt, &current_host);
  GetProxyInfo(&proxy_chain, NULL, &fallback_group);
  if ((host_chain.size() < 2) &&
      ((proxy_chain.size() - fallback_group) < 2)) {
    return true;
  }

  std::vector<std::pair<std::string, std::string> > hosts;
  for (unsigned i = 0; i < host_chain.size(); ++i)
    hosts.push_back(std::make_pair(dns::ExtractHost(host_chain[i]),
                                   host_chain[i]));
  // Sorted by name so that the same set of hosts leads to the same request URL regardless of its
  // present order, which lets caches answer it.
  std::stable_sort(hosts.begin(), hosts.end(),
                   [](const std::pair<std::string, std::string> &a,
                      const std::pair<std::string, std::string> &b) {
                     return a.first < b.first;
                   });
  std::vector<std::string> host_names;
  for (unsigned i = 0; i < hosts.size(); ++i) {
    host_names.push_back(hosts[i].first);
    host_chain[i] = hosts[i].second;
  }

  std::vector<std::string> names = host_names;
  // The answer may rank the separator anywhere. Its index is neither below the number of hosts nor
  // at or above first_geo_fallback, so it matches no branch when the answer is evaluated.
  if ((fallback_group == 0) && (host_chain.size() > 1) &&
      (proxy_chain.size() > fallback_group)) {
    // A separator between the hosts and the fallback proxies
    names.push_back("+PXYSEP+");
  }
  const unsigned first_geo_fallback = names.size();
  // A group is ranked by its first proxy, and an empty group still gets a name, so that the
  // position of a name always tells the index of its group.
  for (unsigned i = fallback_group; i < proxy_chain.size(); ++i) {
    names.push_back(proxy_chain[i].empty()
                        ? std::string("")
                        : proxy_chain[i][0].host.name());
  }

  std::vector<uint64_t> geo_order;
  if (!GeoSortServers(&names, &geo_order)) return false;

  // Taken only after the answer has arrived, because the request itself needs this lock.
  MutexLockGuard m(lock_options_);
  delete opt_host_.chain;
  opt_num_proxies_ = 0;
  opt_host_.chain = new std::vector<std::string>();
  std::vector<std::vector<ProxyInfo> > *proxy_groups =
      new std::vector<std::vector<ProxyInfo> >();
  if (opt_proxy_groups_) {
    for (unsigned i = 0; i < opt_proxy_groups_fallback_ &&
                         i < opt_proxy_groups_->size(); ++i) {
      proxy_groups->push_back((*opt_proxy_groups_)[i]);
      opt_num_proxies_ += (*opt_proxy_groups_)[i].size();
    }
  }
  for (unsigned i = 0; i < geo_order.size(); ++i) {
    const uint64_t orderval = geo_order[i];
    if (orderval < host_chain.size()) {
      opt_host_.chain->push_back(host_chain[orderval]);
    } else if (orderval >= first_geo_fallback) {
      // Converts the position in the request back to a group. With two hosts, the separator and no
      // regular groups, first_geo_fallback is 3, so position 4 means group 4 - 3 + 0 = 1.
      const unsigned idx = orderval - first_geo_fallback + fallback_group;
      if (idx < proxy_chain.size()) {
        proxy_groups->push_back(proxy_chain[idx]);
        opt_num_proxies_ += proxy_chain[idx].size();
      }
    }
  }
  // Its pointers refer to the groups deleted in the next step; UpdateProxiesUnlocked fills it
  // again from the new ones.
  opt_proxy_map_.clear();
  delete opt_proxy_groups_;
  opt_proxy_groups_ = proxy_groups;
  // The new list may be shorter than the old one, and the index of the active group must stay
  // within it.
  if (opt_proxy_groups_current_ >= opt_proxy_groups_->size()) {
    opt_proxy_groups_current_ =
        opt_proxy_groups_->empty() ? 0 : opt_proxy_groups_->size() - 1;
    opt_proxy_groups_current_burned_ = 0;
  }
  // An empty list is stored as NULL, since the other methods take a non-NULL pointer to mean that
  // an active group exists.
  if (opt_proxy_groups_->empty()) {
    delete opt_proxy_groups_;
    opt_proxy_groups_ = NULL;
    opt_proxies_.clear();
  } else {
    UpdateProxiesUnlocked("geosort");
  }
  delete opt_host_chain_rtt_;
  opt_host_chain_rtt_ = NULL;
  if (opt_host_.chain->empty()) {
    delete opt_host_.chain;
    opt_host_.chain = NULL;
  } else {
    // Has one entry per host, like the chain. The special value says that the order comes from
    // geography and not from measured times.
    opt_host_chain_rtt_ =
        new std::vector<int>(opt_host_.chain->size(), kProbeGeo);
  }
  opt_host_.current = 0;
  return true;
}

// Accepts a reply only if it is a permutation of 1 to expected_size and stores it with indices
// from 0: "2,3,1" becomes 1, 2, 0. The vector must already have expected_size elements. It is
// written only after all checks, so a rejected reply leaves it as it was.
bool DownloadManager::ValidateGeoReply(const std::string &reply_geo,
                                       const unsigned expected_size,
                                       std::vector<uint64_t> *reply_vals) {
  if (reply_geo.empty()) return false;
  sanitizer::InputSanitizer sanitizer("09 , \n");
  if (!sanitizer.IsValid(reply_geo)) return false;
  sanitizer::InputSanitizer strip_newline("09 ,");
  std::vector<std::string> reply_strings =
      SplitString(strip_newline.Filter(reply_geo), ',');
  std::vector<uint64_t> tmp_vals;
  for (unsigned i = 0; i < reply_strings.size(); ++i) {
    if (reply_strings[i].empty()) return false;
    tmp_vals.push_back(String2Uint64(reply_strings[i]));
  }
  if (tmp_vals.size() != expected_size) return false;

  // The set drops duplicates, so "1,1,2" is caught by its smaller size. Distinct numbers with the
  // smallest 1 and the largest equal to their count leave no gap: "1,2,4" fails because 4 is not
  // 3.
  std::set<uint64_t> coverage(tmp_vals.begin(), tmp_vals.end());
  if (coverage.size() != tmp_vals.size()) return false;
  if ((*coverage.begin() != 1) || (*coverage.rbegin() != coverage.size()))
    return false;

  for (unsigned i = 0; i < expected_size; ++i) (*reply_vals)[i] = tmp_vals[i] - 1;
  return true;
}

}  // namespace download
