// Download speed over HTTPS against Debian's nginx, compared with the curl
// tool in the same run:
//   - one large object, synchronous manager, written to /dev/null, against
//     "curl -o /dev/null" (goal: at least 0.9 times its rate);
//   - many small objects, spawned manager with 8 caller threads, against one
//     "curl --parallel --parallel-max 8" over the same list (goal: at least
//     its rate).
// Both sides are timed from their start (curl's exec, our manager's
// construction) to the last byte; both count the bytes they received.
// Rounds alternate who goes first; best of five. Exits 1 when a goal is
// missed.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kelvo/network/download.h"
#include "kelvo/network/sink.h"
#include "kelvo/statistics.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "test/common/nginx_server.h"

using bench::Now;
using bench::Report;

namespace {

// Writes one large and many small objects into the document root of a local nginx, then downloads
// them alternately with the curl tool and with our download manager. RunCurl and RunOursLarge
// return seconds or a negative value, and FetchSmall reports through a failure count in its job.
// Any failure ends the rounds and leads to exit status 2, so a rate is reported only when every
// transfer delivered the expected number of bytes. The best time of each side is kept over the
// rounds and turned into rates at the end.
const unsigned kNumSmall = 1000;
const unsigned kSmallSize = 4096;
const uint64_t kLargeSize = 256ull * 1024 * 1024;
const unsigned kThreads = 8;
// Best of several rounds: the machine is shared.
const unsigned kRounds = 5;

// Repeats one pseudo-random block of 1 MiB until size is reached, so the large object is 256
// copies of it and a small one just its first 4096 bytes. The seed selects the block's content.
bool WriteObject(const std::string &path, uint64_t size, unsigned seed) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == NULL) return false;
  std::vector<unsigned char> buf(1024 * 1024);
  unsigned state = seed * 2654435761u + 1;
  for (size_t i = 0; i < buf.size(); ++i) {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the byte is taken from bit
    // 16 upwards.
    buf[i] = static_cast<unsigned char>(state >> 16);
  }
  uint64_t left = size;
  while (left > 0) {
    const size_t n = std::min<uint64_t>(left, buf.size());
    if (fwrite(&buf[0], 1, n, f) != n) {
      fclose(f);
      return false;
    }
    left -= n;
  }
  // Buffered data may reach the file only in fclose, so its result decides whether the object is
  // complete.
  return fclose(f) == 0;
}

// Seconds the curl tool needs for the arguments, its start and TLS set-up
// included, or a negative value. It writes one "%{size_download}" line per
// transfer to report; their sum must be expected_bytes.
double RunCurl(const std::vector<std::string> &args, const std::string &report,
               uint64_t expected_bytes) {
  std::vector<std::string> command_line;
  command_line.push_back("curl");
  command_line.insert(command_line.end(), args.begin(), args.end());
  command_line.push_back("-w");
  command_line.push_back("%{size_download}\n");
  const double start = Now();
  const int retval = bench::RunToFile(command_line, report);
  // Taken before the report is parsed, so that only curl itself is timed.
  const double elapsed = Now() - start;
  if (retval != 0) return -1;
  FILE *f = fopen(report.c_str(), "r");
  if (f == NULL) return -1;
  uint64_t received = 0;
  unsigned long long size;  // NOLINT
  while (fscanf(f, "%llu", &size) == 1) received += size;
  fclose(f);
  // A zero exit status alone does not prove that everything arrived. For the small objects the
  // report has to add up to 1000 times 4096, which is 4096000 bytes.
  if (received != expected_bytes) {
    fprintf(stderr, "bench_download: curl received %llu bytes, not %llu\n",
            static_cast<unsigned long long>(received),  // NOLINT
            static_cast<unsigned long long>(expected_bytes));  // NOLINT
    return -1;
  }
  return elapsed;
}

// Writes the bytes to /dev/null, as curl -o /dev/null does, and counts them.
class CountingSink : public kelvo::Sink {
 public:
  CountingSink()
      : kelvo::Sink(false), fd_(open("/dev/null", O_WRONLY)), bytes_(0) {}
  virtual ~CountingSink() {
    if (fd_ >= 0) close(fd_);
  }
  // Returns the negative errno on a failed write and leaves the count as it was; a successful
  // write always counts in full.
  virtual int64_t Write(const void *buf, uint64_t sz) {
    if (!SafeWrite(fd_, buf, sz)) return -errno;
    bytes_ += sz;
    return sz;
  }
  // Clears the count, so that bytes() covers only what was written since the last reset. Purge can
  // do the same because nothing is stored.
  virtual int Reset() {
    bytes_ = 0;
    return 0;
  }
  virtual int Purge() { return Reset(); }
  virtual bool IsValid() { return fd_ >= 0; }
  virtual int Flush() { return 0; }
  virtual bool Reserve(size_t /* size */) { return true; }
  virtual bool RequiresReserve() { return false; }
  virtual std::string Describe() { return "counting sink"; }
  uint64_t bytes() const { return bytes_; }

 private:
  int fd_;
  uint64_t bytes_;
};

// Seconds of our large download, the manager's construction included, or a
// negative value.
double RunOursLarge(const std::string &url, perf::Statistics *statistics,
                    const std::string &name) {
  CountingSink sink;
  const double start = Now();
  // Constructed after the clock has started, and never spawned, so Fetch works without the
  // manager's own thread. The rounds share one statistics object, and name keeps their counters
  // apart.
  download::DownloadManager mgr(16,
                                perf::StatisticsTemplate(name, statistics));
  download::JobInfo info(&url, false, false, NULL, &sink);
  const download::Failures result = mgr.Fetch(&info);
  // Read while the manager still exists, so its destruction is not timed.
  const double elapsed = Now() - start;
  if (result != download::kFailOk) {
    fprintf(stderr, "bench_download: large object failed: %s\n",
            download::Code2Ascii(result));
    return -1;
  }
  if (sink.bytes() != kLargeSize) {
    fprintf(stderr, "bench_download: large object has %llu bytes\n",
            static_cast<unsigned long long>(sink.bytes()));  // NOLINT
    return -1;
  }
  return elapsed;
}

// One caller thread's share of the small objects. The manager and the URL list are shared by all
// threads and must outlive them; failures is written by the owning thread alone and read after the
// join, so it needs no lock.
struct SmallJob {
  download::DownloadManager *mgr;
  const std::vector<std::string> *urls;
  unsigned first;
  unsigned failures;
};

void *FetchSmall(void *data) {
  SmallJob *job = static_cast<SmallJob *>(data);
  kelvo::MemSink memsink;
  // Steps by the number of threads, so the shares are disjoint without any locking: thread 3 takes
  // 3, 11, 19 and so on, and each of the 8 threads gets 125 of the 1000 URLs.
  for (unsigned i = job->first; i < job->urls->size(); i += kThreads) {
    memsink.Reset();
    download::JobInfo info(&(*job->urls)[i], false, false, NULL, &memsink);
    // A transfer that succeeds with the wrong length counts as a failure too. The loop carries on,
    // so the total tells how many objects were affected.
    if (job->mgr->Fetch(&info) != download::kFailOk ||
        memsink.pos() != kSmallSize) {
      job->failures++;
    }
  }
  return NULL;
}

}  // anonymous namespace

int main() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char dir_template[] = "/tmp/kelvo_bench_download.XXXXXX";
  if (mkdtemp(dir_template) == NULL) {
    perror("mkdtemp");
    return 2;
  }
  const std::string work_dir = dir_template;
  bench::PrintLoad("at start");
  int status = 0;
  {
    NginxServer nginx(work_dir + "/nginx");
    if (!nginx.Start(2)) {
      fprintf(stderr, "bench_download: nginx did not start\n");
      RemoveTree(work_dir);
      return 2;
    }
    const std::string docroot = nginx.docroot();
    std::vector<std::string> small_urls;
    bool written = WriteObject(docroot + "/large", kLargeSize, 1);
    for (unsigned i = 0; written && i < kNumSmall; ++i) {
      const std::string name = "s" + StringifyUint(i);
      // Seed 1 belongs to the large object, so the small ones start at 2 and each gets its own.
      written = WriteObject(docroot + "/" + name, kSmallSize, i + 2);
      small_urls.push_back(nginx.base_url() + "/" + name);
    }
    if (!written) {
      fprintf(stderr, "bench_download: cannot write the objects\n");
      RemoveTree(work_dir);
      return 2;
    }
    // Set before the first manager is constructed and before the caller threads start, since
    // changing the environment is not thread-safe. curl is given the same bundle with --cacert.
    setenv("X509_CERT_BUNDLE", nginx.ca_bundle().c_str(), 1);
    const std::string large_url = nginx.base_url() + "/large";

    std::vector<std::string> curl_large;
    curl_large.push_back("-s");
    // Makes curl exit with an error on an HTTP error status instead of accepting the error page as
    // the object.
    curl_large.push_back("-f");
    curl_large.push_back("--cacert");
    curl_large.push_back(nginx.ca_bundle());
    curl_large.push_back("-o");
    curl_large.push_back("/dev/null");
    curl_large.push_back(large_url);

    const std::string curl_config = work_dir + "/small.curlrc";
    std::string config;
    // Each url needs an output of its own. Without one, curl would write that body to its standard
    // output, where the size lines go as well.
    for (unsigned i = 0; i < small_urls.size(); ++i)
      config += "url = \"" + small_urls[i] + "\"\noutput = \"/dev/null\"\n";
    SafeWriteToFile(config, curl_config, 0600);
    std::vector<std::string> curl_small;
    curl_small.push_back("-s");
    curl_small.push_back("--no-progress-meter");
    curl_small.push_back("-f");
    curl_small.push_back("--parallel");
    curl_small.push_back("--parallel-max");
    curl_small.push_back(StringifyUint(kThreads));
    curl_small.push_back("--cacert");
    curl_small.push_back(nginx.ca_bundle());
    curl_small.push_back("-K");
    curl_small.push_back(curl_config);

    perf::Statistics statistics;
    // Start values far above any real duration, so the first round always replaces them.
    double best_ours_large = 1e9, best_curl_large = 1e9;
    double best_ours_small = 1e9, best_curl_small = 1e9;
    const std::string curl_report = work_dir + "/curl.out";
    bool failed = false;
    for (unsigned round = 0; round < kRounds && !failed; ++round) {
      // Who goes first alternates, so that both see the same machine.
      for (unsigned turn = 0; turn < 2 && !failed; ++turn) {
        // Round 0 runs curl and then ours, round 1 ours and then curl. The curl half ends with
        // continue, so the code below it is our half.
        if (((round + turn) % 2) == 0) {
          const double t_curl_large =
              RunCurl(curl_large, curl_report, kLargeSize);
          const double t_curl_small =
              RunCurl(curl_small, curl_report,
                      static_cast<uint64_t>(kNumSmall) * kSmallSize);
          if (t_curl_large < 0 || t_curl_small < 0) {
            fprintf(stderr, "bench_download: curl failed\n");
            failed = true;
            break;
          }
          best_curl_large = std::min(best_curl_large, t_curl_large);
          best_curl_small = std::min(best_curl_small, t_curl_small);
          continue;
        }
        const double t_ours_large = RunOursLarge(
            large_url, &statistics, "large" + StringifyUint(round));
        if (t_ours_large < 0) {
          failed = true;
          break;
        }
        best_ours_large = std::min(best_ours_large, t_ours_large);

        // The manager's construction and start are timed, as curl's start.
        const double start = Now();
        download::DownloadManager mgr(
            16, perf::StatisticsTemplate("small" + StringifyUint(round),
                                         &statistics));
        // Starts the manager's own thread before the callers begin to share the manager.
        mgr.Spawn();
        SmallJob jobs[kThreads];
        pthread_t threads[kThreads];
        for (unsigned i = 0; i < kThreads; ++i) {
          jobs[i].mgr = &mgr;
          jobs[i].urls = &small_urls;
          jobs[i].first = i;
          jobs[i].failures = 0;
          pthread_create(&threads[i], NULL, FetchSmall, &jobs[i]);
        }
        unsigned failures = 0;
        // All threads are joined before failures are judged, because they use jobs and mgr, which
        // live only until the end of this turn.
        for (unsigned i = 0; i < kThreads; ++i) {
          pthread_join(threads[i], NULL);
          failures += jobs[i].failures;
        }
        // Spans construction, thread start and the last join, but not the manager's destruction.
        const double elapsed = Now() - start;
        if (failures > 0) {
          fprintf(stderr, "bench_download: %u small objects failed\n",
                  failures);
          failed = true;
          break;
        }
        best_ours_small = std::min(best_ours_small, elapsed);
      }
    }

    if (failed) {
      status = 2;
    } else {
      bool ok = true;
      const double mib = kLargeSize / (1024.0 * 1024.0);
      // Work divided by the best time gives a rate where higher is better: 256 MiB in 0.5 s is 512
      // MiB/s.
      Report("large object (256 MiB, /dev/null)", mib / best_ours_large,
             mib / best_curl_large, "MiB/s", 0.9, &ok);
      Report("small objects (1000 x 4 KiB, 8 par.)",
             kNumSmall / best_ours_small, kNumSmall / best_curl_small,
             "obj/s", 1.0, &ok);
      status = ok ? 0 : 1;
    }
    bench::PrintLoad("at end");
    // The server is stopped before the tree that holds its document root is removed.
    nginx.Stop();
  }
  RemoveTree(work_dir);
  return status;
}
