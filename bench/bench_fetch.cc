// Cold and warm object fetches through the fetcher, over HTTPS from
// Debian's nginx, against what the same work costs without it:
//   - cold: every object of a mix fetched into a fresh POSIX cache, with the
//     download manager's I/O thread running, at 1 and 8 threads; the peer is
//     libcurl fetching the same URLs over kept-alive connections with the
//     same number of threads, in this process, doing the fetcher's work per
//     object: SHA-1 check, inflate with zlib into a temporary file of a new
//     cache folder, rename, open (goal: at least 0.8 times its throughput,
//     both mixes);
//   - warm: every object already in the cache, fetched and closed again; the
//     peer opens and closes the cache's files, in slices interleaved with
//     ours (goal: at least 0.9 times its rate over all slices);
//   - paused: one reader fetches small objects cold with a pause of 1 ms
//     after each read, as a client does that reads now and then; what
//     counts is the processor time of the whole process per read, against
//     the peer's libcurl doing the same reads with the same pauses, in
//     slices interleaved with ours (goal: at most 1.3 times its processor
//     time, median of the rounds).
// The mixes are a few thousand objects of 4 to 64 KiB and 16 objects of
// 16 MiB, zlib-compressed and stored under their content hash.
//   scripts/bench fetch [rounds [small|large]]
// Exits 1 when a goal is missed, 2 when the benchmark could not run.

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kelvo/backoff.h"
#include "kelvo/cache.h"
#include "kelvo/cache_posix.h"
#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/fetch.h"
#include "kelvo/network/download.h"
#include "kelvo/statistics.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "test/common/nginx_server.h"

using bench::Now;
using bench::Report;
using bench::RunThreads;

namespace {

const unsigned kNumSmall = 3000;
const unsigned kSmallMin = 4 * 1024;
const unsigned kSmallMax = 64 * 1024;
const unsigned kNumLarge = 16;
const unsigned kLargeSize = 16 * 1024 * 1024;
const unsigned kThreadCounts[] = {1, 8};
// Warm passes are short: each timing repeats the whole mix this often, and
// a round takes kWarmSlices such timings of ours and as many of the peer's,
// interleaved and in alternating order, so that both see the same load.
const unsigned kWarmRepeats = 20;
const unsigned kWarmSlices = 10;
const double kGoalCold = 0.8;
const double kGoalWarm = 0.9;
// Reads of the paused case, after one untimed read that opens the
// connection, and the pause after each of them.
const unsigned kPausedReads = 400;
const unsigned kPausedSlices = 8;
const unsigned kPauseUs = 1000;
const double kGoalPausedCpu = 1.3;

struct Object {
  Object() : labeled(shash::Any()) {}
  shash::Any id;
  uint64_t size;  // inflated
  std::string url;
  CacheManager::LabeledObject labeled;  // as the client asks for it
};

struct Mix {
  const char *name;
  std::vector<Object> objects;
  uint64_t total_size;
  uint64_t total_compressed;
};

// Content that compresses about as well as typical files: words from a
// small random dictionary, with a few random bytes in between.
std::string MakeContent(uint64_t size, unsigned seed) {
  static std::vector<std::string> dictionary;
  if (dictionary.empty()) {
    unsigned state = 12345;
    for (unsigned i = 0; i < 512; ++i) {
      std::string word;
      const unsigned length = 3 + (i % 13);
      for (unsigned j = 0; j < length; ++j) {
        state = state * 1103515245u + 12345u;
        word += static_cast<char>(33 + (state >> 16) % 94);
      }
      dictionary.push_back(word);
    }
  }
  std::string content;
  content.reserve(size + 32);
  unsigned state = seed * 2654435761u + 7;
  while (content.size() < size) {
    state = state * 1103515245u + 12345u;
    const unsigned pick = state >> 16;
    if ((pick & 7) == 0) {
      content += static_cast<char>(pick >> 3);
    } else {
      content += dictionary[pick % dictionary.size()];
    }
  }
  content.resize(size);
  return content;
}

// Compresses the content and stores it below docroot as data/<hash path>.
bool StoreObject(const std::string &content, const std::string &docroot,
                 const std::string &base_url, Mix *mix) {
  void *zbuf = NULL;
  uint64_t zsize = 0;
  if (!zlib::CompressMem2Mem(content.data(), content.size(), &zbuf, &zsize))
    return false;
  Object object;
  object.id = shash::Any(shash::kSha1);
  shash::HashMem(static_cast<unsigned char *>(zbuf), zsize, &object.id);
  object.size = content.size();
  const std::string path = "/data/" + object.id.MakePath();
  object.url = base_url + path;
  CacheManager::Label label;
  label.size = object.size;
  label.path = path;
  object.labeled = CacheManager::LabeledObject(object.id, label);
  const bool stored =
      MkdirDeep(GetParentPath(docroot + path), 0755, true) &&
      CopyMem2Path(static_cast<unsigned char *>(zbuf), zsize, docroot + path);
  free(zbuf);
  if (!stored) return false;
  mix->objects.push_back(object);
  mix->total_size += object.size;
  mix->total_compressed += zsize;
  return true;
}

// Our side: the objects i with i % num_threads == first, through the fetcher.
struct FetchJob {
  kelvo::Fetcher *fetcher;
  CacheManager *cache;
  const std::vector<Object> *objects;
  unsigned first;
  unsigned step;
  unsigned repeats;
  unsigned failures;
};

void *RunFetches(void *data) {
  FetchJob *job = static_cast<FetchJob *>(data);
  for (unsigned r = 0; r < job->repeats; ++r) {
    for (unsigned i = job->first; i < job->objects->size(); i += job->step) {
      const int fd = job->fetcher->Fetch((*job->objects)[i].labeled);
      if (fd < 0) {
        job->failures++;
        continue;
      }
      job->cache->Close(fd);
    }
  }
  return NULL;
}

// Processor seconds used so far by all threads of this process.
double CpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void Pause() {
  struct timespec ts = {0, static_cast<long>(kPauseUs) * 1000};  // NOLINT
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Seconds of the warm side of a round: ours fetching from the filled cache
// and the peer opening and closing the same files.
struct WarmSeconds {
  WarmSeconds() : ours(0), peer(0) {}
  double ours;
  double peer;
};

double TimeOpens(const Mix &mix, unsigned num_threads, const std::string &dir);

// Our side's stack over a cache: a spawned download manager of 16
// connections on the mix's server and a fetcher over both.
struct OurFetcher {
  OurFetcher(const Mix &mix, PosixCacheManager *cache)
      : download_mgr(16, perf::StatisticsTemplate("download", &statistics)),
        fetcher(cache, &download_mgr, &backoff,
                perf::StatisticsTemplate("fetch", &statistics)) {
    download_mgr.SetHostChain(
        mix.objects[0].url.substr(0, mix.objects[0].url.find("/data/")));
    download_mgr.Spawn();
  }
  perf::Statistics statistics;
  download::DownloadManager download_mgr;
  BackoffThrottle backoff;
  kelvo::Fetcher fetcher;
};

// Seconds for fetching the mix cold into a new cache below dir, and, if warm
// is given, adds the seconds of kWarmSlices interleaved warm timings of ours
// and of the peer to it; negative on a failed fetch or a missing cache file.
double TimeOurs(const Mix &mix, unsigned num_threads, const std::string &dir,
                WarmSeconds *warm) {
  RemoveTree(dir);
  PosixCacheManager *cache = PosixCacheManager::Create(
      dir, false, PosixCacheManager::kRenameNormal, true);
  if (cache == NULL) return -1;
  double seconds;
  unsigned failures = 0;
  {
    OurFetcher ours(mix, cache);
    kelvo::Fetcher &fetcher = ours.fetcher;
    std::vector<FetchJob> jobs(num_threads);
    for (unsigned i = 0; i < num_threads; ++i) {
      FetchJob job = {&fetcher, cache, &mix.objects, i, num_threads, 1, 0};
      jobs[i] = job;
    }
    seconds = RunThreads(&jobs, RunFetches);
    for (unsigned i = 0; i < num_threads; ++i) failures += jobs[i].failures;
    if ((failures == 0) && (warm != NULL)) {
      for (unsigned i = 0; i < num_threads; ++i) jobs[i].repeats = kWarmRepeats;
      for (unsigned s = 0; s < kWarmSlices; ++s) {
        const bool peer_first = (s % 2) == 1;
        double opens = peer_first ? TimeOpens(mix, num_threads, dir) : 0;
        warm->ours += RunThreads(&jobs, RunFetches);
        if (!peer_first) opens = TimeOpens(mix, num_threads, dir);
        if (opens < 0) {
          ++failures;
          break;
        }
        warm->peer += opens;
      }
      for (unsigned i = 0; i < num_threads; ++i) failures += jobs[i].failures;
    }
  }
  delete cache;
  if (failures > 0) {
    fprintf(stderr, "bench_fetch: %u fetches failed (%s, %u threads)\n",
            failures, mix.name, num_threads);
    return -1;
  }
  return seconds;
}

// The peer's cold side: libcurl with one kept-alive handle per thread doing
// the per-object work the fetcher does: it checks the SHA-1 of the bytes as
// they arrive, inflates them into a temporary file of its own cache folder,
// renames the file to the object's path and opens it.
struct CurlJob {
  const std::vector<Object> *objects;
  std::string ca_bundle;
  std::string cache_dir;
  unsigned first;
  unsigned step;
  unsigned failures;
  z_stream stream;
  shash::ContextPtr hash_context;
  int fd;
  uint64_t inflated;
  bool broken;
  unsigned char out[256 * 1024];
};

size_t InflateData(char *ptr, size_t size, size_t nmemb, void *data) {
  CurlJob *job = static_cast<CurlJob *>(data);
  shash::Update(reinterpret_cast<unsigned char *>(ptr),
                static_cast<unsigned>(size * nmemb), job->hash_context);
  job->stream.next_in = reinterpret_cast<unsigned char *>(ptr);
  job->stream.avail_in = static_cast<unsigned>(size * nmemb);
  while (job->stream.avail_in > 0) {
    job->stream.next_out = job->out;
    job->stream.avail_out = sizeof(job->out);
    const int retval = inflate(&job->stream, Z_NO_FLUSH);
    if ((retval != Z_OK) && (retval != Z_STREAM_END)) {
      job->broken = true;
      return 0;
    }
    const size_t have = sizeof(job->out) - job->stream.avail_out;
    if (!SafeWrite(job->fd, job->out, have)) {
      job->broken = true;
      return 0;
    }
    job->inflated += have;
    if (retval == Z_STREAM_END) break;
  }
  return size * nmemb;
}

// Fetches one object into the job's cache folder; false on any fault.
bool CurlFetchOne(CURL *curl, const Object &object, const std::string &txn,
                  CurlJob *job) {
  job->fd = open(txn.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (job->fd < 0) return false;
  inflateReset(&job->stream);
  shash::Init(job->hash_context);
  job->inflated = 0;
  job->broken = false;
  curl_easy_setopt(curl, CURLOPT_URL, object.url.c_str());
  const bool transferred = curl_easy_perform(curl) == CURLE_OK;
  const bool closed = close(job->fd) == 0;
  shash::Any digest(object.id.algorithm);
  shash::Final(job->hash_context, &digest);
  if (!transferred || !closed || job->broken ||
      (job->inflated != object.size) || (digest != object.id)) {
    unlink(txn.c_str());
    return false;
  }
  const std::string path =
      job->cache_dir + "/" + object.id.MakePathWithoutSuffix();
  if (rename(txn.c_str(), path.c_str()) != 0) return false;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void *RunCurl(void *data) {
  CurlJob *job = static_cast<CurlJob *>(data);
  CURL *curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_CAINFO, job->ca_bundle.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, InflateData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, job);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  memset(&job->stream, 0, sizeof(job->stream));
  inflateInit(&job->stream);
  std::vector<unsigned char> context_buffer(job->hash_context.size);
  job->hash_context.buffer = &context_buffer[0];
  const std::string txn =
      job->cache_dir + "/txn/fetch." + StringifyUint(job->first);
  for (unsigned i = job->first; i < job->objects->size(); i += job->step) {
    if (!CurlFetchOne(curl, (*job->objects)[i], txn, job)) job->failures++;
  }
  inflateEnd(&job->stream);
  curl_easy_cleanup(curl);
  return NULL;
}

// Seconds of the peer's cold fetches into a new cache folder cache_dir.
double TimeCurl(const Mix &mix, unsigned num_threads,
                const std::string &ca_bundle, const std::string &cache_dir) {
  RemoveTree(cache_dir);
  if (!MakeCacheDirectories(cache_dir, 0700) ||
      !MkdirDeep(cache_dir + "/txn", 0700)) {
    fprintf(stderr, "bench_fetch: cannot create %s\n", cache_dir.c_str());
    return -1;
  }
  std::vector<CurlJob> jobs(num_threads);
  for (unsigned i = 0; i < num_threads; ++i) {
    jobs[i].objects = &mix.objects;
    jobs[i].ca_bundle = ca_bundle;
    jobs[i].cache_dir = cache_dir;
    jobs[i].first = i;
    jobs[i].step = num_threads;
    jobs[i].failures = 0;
    jobs[i].hash_context = shash::ContextPtr(mix.objects[0].id.algorithm);
  }
  const double seconds = RunThreads(&jobs, RunCurl);
  RemoveTree(cache_dir);
  unsigned failures = 0;
  for (unsigned i = 0; i < num_threads; ++i) failures += jobs[i].failures;
  if (failures > 0) {
    fprintf(stderr, "bench_fetch: libcurl failed on %u objects (%s)\n",
            failures, mix.name);
    return -1;
  }
  return seconds;
}

// One round of the paused case: ours (a spawned download manager under the
// fetcher, into a new cache below dir) and the peer (libcurl doing the
// fetcher's work, into a new cache folder peer_dir) read objects 1 to
// kPausedReads of the mix, each side in kPausedSlices slices interleaved
// with the other's, who goes first alternating, so that both see the same
// load.  Adds the processor seconds of each side; false on a failure.
bool PausedRound(const Mix &mix, const std::string &ca_bundle,
                 const std::string &dir, const std::string &peer_dir,
                 unsigned round, double *ours_cpu, double *peer_cpu) {
  RemoveTree(dir);
  RemoveTree(peer_dir);
  if (!MakeCacheDirectories(peer_dir, 0700) ||
      !MkdirDeep(peer_dir + "/txn", 0700)) {
    fprintf(stderr, "bench_fetch: cannot create %s\n", peer_dir.c_str());
    return false;
  }
  PosixCacheManager *cache = PosixCacheManager::Create(
      dir, false, PosixCacheManager::kRenameNormal, true);
  if (cache == NULL) return false;
  unsigned failures = 0;
  unsigned peer_failures = 0;
  {
    OurFetcher ours(mix, cache);
    kelvo::Fetcher &fetcher = ours.fetcher;

    UniquePtr<CurlJob> job(new CurlJob());
    job->objects = &mix.objects;
    job->ca_bundle = ca_bundle;
    job->cache_dir = peer_dir;
    job->first = 0;
    job->step = 1;
    job->failures = 0;
    job->hash_context = shash::ContextPtr(mix.objects[0].id.algorithm);
    std::vector<unsigned char> context_buffer(job->hash_context.size);
    job->hash_context.buffer = &context_buffer[0];
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_CAINFO, job->ca_bundle.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, InflateData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, job.weak_ref());
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    memset(&job->stream, 0, sizeof(job->stream));
    inflateInit(&job->stream);
    const std::string txn = peer_dir + "/txn/fetch.0";

    // Slice 0, object 0 alone, opens the connections of both sides and is
    // not timed.
    const unsigned slice_reads = kPausedReads / kPausedSlices;
    for (unsigned slice = 0; slice <= kPausedSlices; ++slice) {
      const unsigned begin = (slice == 0) ? 0 : 1 + (slice - 1) * slice_reads;
      const unsigned end = (slice == 0) ? 1 : begin + slice_reads;
      const bool peer_first = ((round + slice) % 2) == 1;
      for (unsigned side = 0; side < 2; ++side) {
        const bool peer = (side == 0) == peer_first;
        const double start = CpuSeconds();
        for (unsigned i = begin; i < end; ++i) {
          if (peer) {
            if (!CurlFetchOne(curl, mix.objects[i], txn, job.weak_ref()))
              peer_failures++;
          } else {
            const int fd = fetcher.Fetch(mix.objects[i].labeled);
            if (fd < 0) {
              failures++;
            } else {
              cache->Close(fd);
            }
          }
          Pause();
        }
        if (slice > 0) *(peer ? peer_cpu : ours_cpu) += CpuSeconds() - start;
      }
    }
    inflateEnd(&job->stream);
    curl_easy_cleanup(curl);
  }
  delete cache;
  RemoveTree(peer_dir);
  if ((failures > 0) || (peer_failures > 0)) {
    fprintf(stderr, "bench_fetch: paused reads failed: %u ours, %u peer\n",
            failures, peer_failures);
    return false;
  }
  return true;
}

// The peer's warm side: open and close of the cache's files.
struct OpenJob {
  const std::vector<std::string> *paths;
  unsigned first;
  unsigned step;
  unsigned failures;
};

void *RunOpens(void *data) {
  OpenJob *job = static_cast<OpenJob *>(data);
  for (unsigned r = 0; r < kWarmRepeats; ++r) {
    for (unsigned i = job->first; i < job->paths->size(); i += job->step) {
      const int fd = open((*job->paths)[i].c_str(), O_RDONLY);
      if (fd < 0) {
        job->failures++;
        continue;
      }
      close(fd);
    }
  }
  return NULL;
}

// Times plain opens and closes of the files of the filled cache below dir.
double TimeOpens(const Mix &mix, unsigned num_threads, const std::string &dir) {
  std::vector<std::string> paths;
  for (unsigned i = 0; i < mix.objects.size(); ++i)
    paths.push_back(dir + "/" + mix.objects[i].id.MakePathWithoutSuffix());
  std::vector<OpenJob> jobs(num_threads);
  for (unsigned i = 0; i < num_threads; ++i) {
    OpenJob job = {&paths, i, num_threads, 0};
    jobs[i] = job;
  }
  const double seconds = RunThreads(&jobs, RunOpens);
  for (unsigned i = 0; i < num_threads; ++i) {
    if (jobs[i].failures > 0) {
      fprintf(stderr, "bench_fetch: cache files missing below %s\n",
              dir.c_str());
      return -1;
    }
  }
  return seconds;
}

}  // anonymous namespace

int main(int argc, char **argv) {
  const unsigned rounds = (argc > 1) ? strtoul(argv[1], NULL, 10) : 3;
  const std::string only_mix = (argc > 2) ? argv[2] : "";
  if ((rounds == 0) || (!only_mix.empty() && (only_mix != "small") &&
                        (only_mix != "large"))) {
    fprintf(stderr, "usage: bench_fetch [rounds [small|large]]\n");
    return 2;
  }
  const std::string work_dir = CreateTempDir(bench::ScratchRoot("fetch"));
  if (work_dir.empty()) {
    fprintf(stderr, "bench_fetch: cannot create a scratch directory\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  bench::PrintLoad("at start");
  int status = 0;
  {
    NginxServer nginx(work_dir + "/nginx");
    if (!nginx.Start(4)) {
      fprintf(stderr, "bench_fetch: nginx did not start\n");
      RemoveTree(work_dir);
      return 2;
    }
    setenv("X509_CERT_BUNDLE", nginx.ca_bundle().c_str(), 1);

    Mix mixes[2] = {{"small", {}, 0, 0}, {"large", {}, 0, 0}};
    bool stored = true;
    const unsigned num_small = (only_mix == "large") ? 0 : kNumSmall;
    const unsigned num_large = (only_mix == "small") ? 0 : kNumLarge;
    for (unsigned i = 0; stored && i < num_small; ++i) {
      const uint64_t size =
          kSmallMin + (i * 2654435761u) % (kSmallMax - kSmallMin + 1);
      stored = StoreObject(MakeContent(size, i), nginx.docroot(),
                           nginx.base_url(), &mixes[0]);
    }
    for (unsigned i = 0; stored && i < num_large; ++i) {
      stored = StoreObject(MakeContent(kLargeSize, 100000 + i),
                           nginx.docroot(), nginx.base_url(), &mixes[1]);
    }
    if (!stored) {
      fprintf(stderr, "bench_fetch: cannot store the objects\n");
      nginx.Stop();
      RemoveTree(work_dir);
      return 2;
    }
    for (unsigned m = 0; m < 2; ++m) {
      if (mixes[m].objects.empty()) continue;
      printf("mix %-5s: %zu objects, %.1f MiB, compressed %.1f MiB\n",
             mixes[m].name, mixes[m].objects.size(),
             mixes[m].total_size / 1048576.0,
             mixes[m].total_compressed / 1048576.0);
    }

    bool ok = true;
    bool failed = false;
    const std::string cache_dir = work_dir + "/cache";
    const std::string peer_cache_dir = work_dir + "/peer_cache";
    for (unsigned m = 0; m < 2 && !failed; ++m) {
      const Mix &mix = mixes[m];
      if (mix.objects.empty()) continue;
      const bool with_warm = (m == 0);
      for (unsigned t = 0; t < 2 && !failed; ++t) {
        const unsigned threads = kThreadCounts[t];
        double best_ours = 1e30, best_curl = 1e30;
        WarmSeconds warm;
        for (unsigned r = 0; r < rounds && !failed; ++r) {
          // Who goes first alternates: both see the same machine.
          double curl_seconds = -1;
          if (r % 2) curl_seconds = TimeCurl(mix, threads, nginx.ca_bundle(), peer_cache_dir);
          const double ours =
              TimeOurs(mix, threads, cache_dir, with_warm ? &warm : NULL);
          if (ours < 0) {
            failed = true;
            break;
          }
          if ((r % 2) == 0)
            curl_seconds = TimeCurl(mix, threads, nginx.ca_bundle(), peer_cache_dir);
          if (curl_seconds < 0) {
            failed = true;
            break;
          }
          best_ours = std::min(best_ours, ours);
          best_curl = std::min(best_curl, curl_seconds);
        }
        if (failed) break;
        const double mib = mix.total_size / 1048576.0;
        const std::string suffix = ", " + StringifyUint(threads) +
                                   (threads == 1 ? " thread" : " threads");
        Report(std::string("cold ") + mix.name + suffix, mib / best_ours,
               mib / best_curl, "MiB/s", kGoalCold, &ok);
        if (with_warm) {
          // Rates over all slices of all rounds.
          const double n = static_cast<double>(mix.objects.size()) *
                           kWarmRepeats * kWarmSlices * rounds;
          Report(std::string("warm ") + mix.name + suffix, n / warm.ours,
                 n / warm.peer, "obj/s", kGoalWarm, &ok);
        }
      }
    }
    // The paused case, on the small mix: lower is better here.
    const Mix &small = mixes[0];
    if (!failed && (small.objects.size() > kPausedReads)) {
      std::vector<double> ours_cpu, peer_cpu;
      for (unsigned r = 0; r < rounds && !failed; ++r) {
        double ours = 0, peer = 0;
        if (!PausedRound(small, nginx.ca_bundle(), cache_dir, peer_cache_dir,
                         r, &ours, &peer)) {
          failed = true;
          break;
        }
        ours_cpu.push_back(ours * 1e6 / kPausedReads);
        peer_cpu.push_back(peer * 1e6 / kPausedReads);
      }
      if (!failed) {
        const double ours = bench::Median(ours_cpu);
        const double peer = bench::Median(peer_cpu);
        const double ratio = ours / peer;
        const bool met = ratio <= kGoalPausedCpu;
        printf("%-34s ours %9.1f %-5s  peer %9.1f %-5s  ours/peer %.2f "
               "(goal <= %.2f) %s\n",
               "paused small, 1 thread, 1 ms", ours, "us/rd", peer, "us/rd",
               ratio, kGoalPausedCpu, met ? "ok" : "MISSED");
        fflush(stdout);
        if (!met) ok = false;
      }
    }
    bench::PrintLoad("at end");
    status = failed ? 2 : (ok ? 0 : 1);
    nginx.Stop();
  }
  RemoveTree(work_dir);
  curl_global_cleanup();
  return status;
}
