// Reading a repository through libkelvo_client, over HTTPS from Debian's
// nginx, against what the same work costs without it:
//   - cold: every file read whole into an empty cache, at 1 and 8 threads;
//     the peer is one curl process fetching the same objects over kept-alive
//     connections, as many transfers at a time as ours has readers
//     (--parallel --parallel-max 1 or 8), while this process does what a
//     client must do with each finished object, on as many threads as ours
//     uses: check its SHA-1, inflate it and write it into a cache directory
//     (goal: at least 0.8 times its throughput, small and large files);
//   - warm: the large files read in 64 KiB pieces through open handles,
//     against pread of the cached files (goal: at least 0.9 times its rate);
//     the small files opened, read and closed, against open, pread and close
//     of the cached files (goal: at least 0.9 times its rate with one
//     thread, 0.7 times with 8).
// The repository is signed and holds random files: 2000 of 4 to 64 KiB and
// 8 of 64 MiB in chunks of 8 MiB.
// A cold case counts the best of its rounds (default 5), a warm case its
// seconds over all rounds, each made of slices of ours and the peer's taken
// in turn; ours and the peer take turns at going first.
//   scripts/bench libkelvo [rounds [small|large [1|8]]]
// Exits 1 when a goal is missed, 2 when the benchmark could not run.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/libkelvo.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"
#include "kelvo/xattr.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/nginx_server.h"
#include "test/common/repo_contents.h"

using bench::Now;
using bench::Report;
using bench::RunThreads;

namespace {

const unsigned kNumSmall = 2000;
const unsigned kSmallMin = 4 * 1024;
const unsigned kSmallMax = 64 * 1024;
const unsigned kNumLarge = 8;
const size_t kLargeSize = 64 * 1024 * 1024;
const size_t kChunkSize = 8 * 1024 * 1024;
const size_t kReadSize = 64 * 1024;
const unsigned kThreadCounts[] = {1, 8};
// Warm passes are short: each timing repeats the whole set this often, and
// a round takes kWarmSlices such timings of ours and as many of the peer's,
// interleaved and in alternating order, so that both see the same load.
const unsigned kWarmSmallRepeats = 20;
const unsigned kWarmLargeRepeats = 8;
const unsigned kWarmSlices = 4;
const double kGoalCold = 0.8;
const double kGoalWarmLarge = 0.9;
const double kGoalWarmSmall = 0.9;
// With several readers the library's shared tables are contended.
const double kGoalWarmSmallShared = 0.7;

// A file of the repository and the objects behind it.
struct File {
  std::string path;  // in the repository
  uint64_t size;
};

// An object as the server has it: the peer fetches it by its URL and finds
// it in a cache by its hash.
struct Object {
  std::string url;
  std::string spool_name;  // hash with suffix
  std::string hex;         // hash without suffix
};

struct Set {
  const char *name;
  std::vector<File> files;
  std::vector<Object> objects;
  uint64_t total_size;
};

// The library's last messages, shown when something fails.
std::mutex log_mutex;
std::deque<std::string> log_lines;

void KeepLogLine(const char *msg) {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.push_back(msg);
  if (log_lines.size() > 20) log_lines.pop_front();
}

void PrintLogLines() {
  std::lock_guard<std::mutex> lock(log_mutex);
  for (unsigned i = 0; i < log_lines.size(); ++i)
    fprintf(stderr, "libkelvo: %s\n", log_lines[i].c_str());
  log_lines.clear();
}

std::string CachePath(const std::string &cache_dir, const std::string &hex) {
  return cache_dir + "/" + hex.substr(0, 2) + "/" + hex.substr(2);
}

Object MakeObject(const shash::Any &id, const std::string &repo_url) {
  Object object;
  object.hex = id.ToString();
  object.spool_name = id.ToString(true /* with_suffix */);
  object.url = repo_url + "/data/" + id.MakePath();
  return object;
}

// Fills the repository below the current directory; its objects go into
// the sets.
bool BuildRepository(const std::string &repo_url, Set *small, Set *large,
                     std::string *public_key) {
  CatalogTestTool tool(CatalogTestTool::kRepoName);
  if (!tool.Init()) return false;
  RepoContents contents(&tool);
  DirSpec spec;
  if (!spec.AddDirectory("small", "", 4096) ||
      !spec.AddDirectory("large", "", 4096)) {
    return false;
  }
  for (unsigned i = 0; i < kNumSmall; ++i) {
    const size_t size =
        kSmallMin + (i * 2654435761u) % (kSmallMax - kSmallMin + 1);
    const std::string name = "s" + StringifyUint(i);
    const shash::Any id = contents.Store(RandomContent(size, i + 1));
    if (id.IsNull() ||
        !spec.AddFile(name, "small", id.ToString(), size, XattrList(),
                      shash::kSuffixNone)) {
      return false;
    }
    File file = {"/small/" + name, size};
    small->files.push_back(file);
    small->objects.push_back(MakeObject(id, repo_url));
    small->total_size += size;
  }
  for (unsigned i = 0; i < kNumLarge; ++i) {
    const std::string name = "l" + StringifyUint(i);
    if (!contents.AddChunkedFile(name, "large",
                                 RandomContent(kLargeSize, 100000 + i),
                                 kChunkSize, false /* whole_file_hash */)) {
      return false;
    }
    File file = {"/large/" + name, kLargeSize};
    large->files.push_back(file);
    large->total_size += kLargeSize;
  }
  if (!contents.Apply(spec)) return false;
  tool.UpdateManifest();
  *public_key = tool.public_key();

  // The chunks are the only objects with their suffix.
  const std::string data = tool.repo_name() + "/data";
  for (unsigned i = 0; i < 256; ++i) {
    char dir[3];
    snprintf(dir, sizeof(dir), "%02x", i);
    const std::vector<std::string> paths = FindFilesBySuffix(
        data + "/" + dir, std::string(1, shash::kSuffixPartial));
    for (unsigned j = 0; j < paths.size(); ++j) {
      const shash::Any id = shash::MkFromSuffixedHexPtr(
          shash::HexPtr(dir + GetFileName(paths[j])));
      if (id.IsNull()) return false;
      large->objects.push_back(MakeObject(id, repo_url));
    }
  }
  return large->objects.size() ==
         kNumLarge * ((kLargeSize + kChunkSize - 1) / kChunkSize);
}

// ---- Ours: the files through the library

struct LibraryRun {
  kelvo_option_map *opts;
  kelvo_context *ctx;
};

// Initialises the library over an empty cache and attaches the repository;
// false when that fails.
bool Attach(const std::string &repo_url, const std::string &public_key,
            const std::string &cache_dir, unsigned num_threads,
            LibraryRun *run) {
  RemoveTree(cache_dir);
  run->ctx = NULL;
  run->opts = kelvo_options_init();
  kelvo_options_set(run->opts, "KELVO_SERVER_URL", repo_url.c_str());
  kelvo_options_set(run->opts, "KELVO_HTTP_PROXY", "DIRECT");
  kelvo_options_set(run->opts, "KELVO_PUBLIC_KEY", public_key.c_str());
  kelvo_options_set(run->opts, "KELVO_CACHE_DIR", cache_dir.c_str());
  if (kelvo_init_v2(run->opts) != LIBKELVO_ERR_OK) {
    fprintf(stderr, "bench_libkelvo: initialisation failed\n");
    PrintLogLines();
    kelvo_options_fini(run->opts);
    return false;
  }
  if (kelvo_attach_repo_v2(CatalogTestTool::kRepoName, run->opts,
                           &run->ctx) != LIBKELVO_ERR_OK) {
    fprintf(stderr, "bench_libkelvo: attach failed\n");
    PrintLogLines();
    kelvo_detach_repo(run->ctx);
    kelvo_fini();
    kelvo_options_fini(run->opts);
    return false;
  }
  if (num_threads > 1) kelvo_enable_threaded(run->ctx);
  return true;
}

void Detach(LibraryRun *run) {
  kelvo_detach_repo(run->ctx);
  kelvo_fini();
  kelvo_options_fini(run->opts);
  run->ctx = NULL;
}

// Reads the file behind fd, or behind the path when fd is negative, to its
// end in pieces of kReadSize; false when it does not read back whole.
bool ReadThroughLibrary(kelvo_context *ctx, const File &file, int fd,
                        char *buf) {
  const bool own_handle = fd < 0;
  if (own_handle) fd = kelvo_open(ctx, file.path.c_str());
  if (fd < 0) return false;
  uint64_t off = 0;
  ssize_t n;
  do {
    n = kelvo_pread(ctx, fd, buf, kReadSize, off);
    if (n > 0) off += n;
  } while (n > 0);
  if (own_handle && (kelvo_close(ctx, fd) != 0)) return false;
  return (n == 0) && (off == file.size);
}

struct LibraryJob {
  kelvo_context *ctx;
  const std::vector<File> *files;
  const std::vector<int> *fds;  // open handles per file, or NULL
  unsigned first;
  unsigned step;
  unsigned repeats;
  unsigned failures;
};

void *RunLibraryReads(void *data) {
  LibraryJob *job = static_cast<LibraryJob *>(data);
  std::vector<char> buf(kReadSize);
  for (unsigned r = 0; r < job->repeats; ++r) {
    for (unsigned i = job->first; i < job->files->size(); i += job->step) {
      const int fd = (job->fds == NULL) ? -1 : (*job->fds)[i];
      if (!ReadThroughLibrary(job->ctx, (*job->files)[i], fd, &buf[0]))
        job->failures++;
    }
  }
  return NULL;
}

// Seconds for reading the set repeats times with num_threads threads,
// through open handles when fds is given; negative on a failed read.
double TimeLibrary(kelvo_context *ctx, const Set &set, unsigned num_threads,
                   unsigned repeats, const std::vector<int> *fds) {
  std::vector<LibraryJob> jobs(num_threads);
  for (unsigned i = 0; i < num_threads; ++i) {
    LibraryJob job = {ctx, &set.files, fds, i, num_threads, repeats, 0};
    jobs[i] = job;
  }
  const double seconds = RunThreads(&jobs, RunLibraryReads);
  unsigned failures = 0;
  for (unsigned i = 0; i < num_threads; ++i) failures += jobs[i].failures;
  if (failures > 0) {
    fprintf(stderr, "bench_libkelvo: %u reads of %s files failed\n", failures,
            set.name);
    PrintLogLines();
    return -1;
  }
  return seconds;
}

// ---- The peer's warm side: the cached files read directly

struct PosixJob {
  const std::vector<std::string> *paths;
  const std::vector<int> *fds;  // open descriptors per path, or NULL
  unsigned first;
  unsigned step;
  unsigned repeats;
  uint64_t bytes;
  unsigned failures;
};

void *RunPosixReads(void *data) {
  PosixJob *job = static_cast<PosixJob *>(data);
  std::vector<char> buf(kReadSize);
  for (unsigned r = 0; r < job->repeats; ++r) {
    for (unsigned i = job->first; i < job->paths->size(); i += job->step) {
      int fd = (job->fds == NULL) ? open((*job->paths)[i].c_str(), O_RDONLY)
                                  : (*job->fds)[i];
      if (fd < 0) {
        job->failures++;
        continue;
      }
      off_t off = 0;
      ssize_t n;
      while ((n = pread(fd, &buf[0], kReadSize, off)) > 0) off += n;
      if (n < 0) job->failures++;
      job->bytes += off;
      if (job->fds == NULL) close(fd);
    }
  }
  return NULL;
}

// Seconds for reading every object of the set from the cache directory,
// with descriptors opened beforehand when keep_open; negative when the
// cache lacks an object.
double TimePosix(const Set &set, const std::string &cache_dir,
                 unsigned num_threads, unsigned repeats, bool keep_open) {
  std::vector<std::string> paths;
  std::vector<int> fds;
  bool ok = true;
  for (unsigned i = 0; i < set.objects.size(); ++i) {
    paths.push_back(CachePath(cache_dir, set.objects[i].hex));
    if (keep_open) {
      fds.push_back(open(paths.back().c_str(), O_RDONLY));
      ok = ok && (fds.back() >= 0);
    }
  }
  std::vector<PosixJob> jobs(num_threads);
  for (unsigned i = 0; i < num_threads; ++i) {
    PosixJob job = {&paths, keep_open ? &fds : NULL, i, num_threads, repeats,
                    0, 0};
    jobs[i] = job;
  }
  const double seconds = ok ? RunThreads(&jobs, RunPosixReads) : -1;
  for (unsigned i = 0; i < fds.size(); ++i) {
    if (fds[i] >= 0) close(fds[i]);
  }
  uint64_t bytes = 0;
  for (unsigned i = 0; i < num_threads; ++i) {
    ok = ok && (jobs[i].failures == 0);
    bytes += jobs[i].bytes;
  }
  if (!ok || (bytes != set.total_size * repeats)) {
    fprintf(stderr, "bench_libkelvo: cached %s objects missing below %s\n",
            set.name, cache_dir.c_str());
    return -1;
  }
  return seconds;
}

// ---- The peer's cold side: curl fetches, this process does the rest

// Names of the objects that curl has finished, handed to the workers.
class NameQueue {
 public:
  NameQueue() : closed_(false) {}
  void Push(const std::string &name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
    cond_.notify_one();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    cond_.notify_all();
  }
  // False once the queue is closed and empty.
  bool Pop(std::string *name) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return closed_ || !names_.empty(); });
    if (names_.empty()) return false;
    *name = names_.front();
    names_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::string> names_;
  bool closed_;
};

struct ClientWorkJob {
  NameQueue *queue;
  std::string cache_dir;
  unsigned done;
  unsigned failures;
};

// What a client does with a downloaded object: checks the hash of the
// compressed bytes against its name, inflates it into a new file of the
// cache and renames that into place.
bool ProcessObject(const std::string &spool_path, const std::string &cache_dir,
                   std::vector<unsigned char> *in,
                   std::vector<unsigned char> *out) {
  const std::string name = GetFileName(spool_path);
  const std::string hex = name.substr(0, 2 * shash::kDigestSizes[shash::kSha1]);
  const int fd_in = open(spool_path.c_str(), O_RDONLY);
  if (fd_in < 0) return false;
  struct stat info;
  bool ok = fstat(fd_in, &info) == 0;
  if (ok) {
    in->resize(info.st_size);
    ok = SafeRead(fd_in, &(*in)[0], info.st_size) ==
         static_cast<ssize_t>(info.st_size);
  }
  close(fd_in);
  if (!ok) return false;

  shash::Any id(shash::kSha1);
  shash::HashMem(&(*in)[0], in->size(), &id);
  if (id.ToString() != hex) return false;

  std::string txn_path = cache_dir + "/txn/fetchXXXXXX";
  const int fd_out = mkstemp(&txn_path[0]);
  if (fd_out < 0) return false;
  z_stream stream;
  memset(&stream, 0, sizeof(stream));
  inflateInit(&stream);
  stream.next_in = &(*in)[0];
  stream.avail_in = in->size();
  int retval;
  do {
    stream.next_out = &(*out)[0];
    stream.avail_out = out->size();
    retval = inflate(&stream, Z_NO_FLUSH);
    const size_t have = out->size() - stream.avail_out;
    if (((retval != Z_OK) && (retval != Z_STREAM_END)) ||
        !SafeWrite(fd_out, &(*out)[0], have)) {
      ok = false;
      break;
    }
  } while (retval != Z_STREAM_END);
  inflateEnd(&stream);
  ok = (close(fd_out) == 0) && ok &&
       (rename(txn_path.c_str(), CachePath(cache_dir, hex).c_str()) == 0);
  if (!ok) unlink(txn_path.c_str());
  return ok;
}

void *RunClientWork(void *data) {
  ClientWorkJob *job = static_cast<ClientWorkJob *>(data);
  std::vector<unsigned char> in;
  std::vector<unsigned char> out(256 * 1024);
  std::string path;
  while (job->queue->Pop(&path)) {
    if (ProcessObject(path, job->cache_dir, &in, &out)) {
      job->done++;
    } else {
      job->failures++;
    }
  }
  return NULL;
}

// Hands every line curl writes (the file of a finished transfer) to the
// workers and closes the queue when curl closes its output.
void ReadCurlOutput(int fd, NameQueue *queue) {
  FILE *output = fdopen(fd, "r");
  if (output == NULL) {
    close(fd);
    queue->Close();
    return;
  }
  char *line = NULL;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, output)) > 0) {
    if (line[length - 1] == '\n') line[length - 1] = '\0';
    queue->Push(line);
  }
  free(line);
  fclose(output);
  queue->Close();
}

// Seconds for fetching every object of the set with one curl process and
// processing them on num_threads workers while curl goes on; negative on a
// failure.
double TimePeerCold(const Set &set, const std::string &config,
                    const std::string &spool_dir, const std::string &cache_dir,
                    const std::string &ca_bundle, unsigned num_threads) {
  RemoveTree(spool_dir);
  RemoveTree(cache_dir);
  if (!MkdirDeep(spool_dir, 0700) || !MakeCacheDirectories(cache_dir, 0700))
    return -1;
  std::vector<std::string> args;
  args.push_back("-s");
  args.push_back("-f");
  args.push_back("--parallel");
  args.push_back("--parallel-max");
  // A reader of ours waits for each file, so it has one transfer open.
  args.push_back(StringifyUint(num_threads));
  args.push_back("--cacert");
  args.push_back(ca_bundle);
  args.push_back("--noproxy");
  args.push_back("*");
  args.push_back("-w");
  args.push_back("%{filename_effective}\\n");
  args.push_back("-K");
  args.push_back(config);

  NameQueue queue;
  std::vector<ClientWorkJob> workers(num_threads);
  for (unsigned i = 0; i < num_threads; ++i) {
    workers[i].queue = &queue;
    workers[i].cache_dir = cache_dir;
    workers[i].done = 0;
    workers[i].failures = 0;
  }
  std::vector<pthread_t> threads(num_threads);
  int fd_stdin, fd_stdout, fd_stderr;
  pid_t pid;
  const double start = Now();
  if (!ExecuteBinary(&fd_stdin, &fd_stdout, &fd_stderr, "curl", args, false,
                     &pid)) {
    fprintf(stderr, "bench_libkelvo: cannot run curl\n");
    return -1;
  }
  close(fd_stdin);
  for (unsigned i = 0; i < num_threads; ++i)
    pthread_create(&threads[i], NULL, RunClientWork, &workers[i]);
  ReadCurlOutput(fd_stdout, &queue);
  for (unsigned i = 0; i < num_threads; ++i) pthread_join(threads[i], NULL);
  const int curl_status = WaitForChild(pid);
  const double seconds = Now() - start;

  char errors[512];
  const ssize_t nerrors = read(fd_stderr, errors, sizeof(errors) - 1);
  close(fd_stderr);
  unsigned done = 0, failures = 0;
  for (unsigned i = 0; i < num_threads; ++i) {
    done += workers[i].done;
    failures += workers[i].failures;
  }
  RemoveTree(spool_dir);
  RemoveTree(cache_dir);
  if ((curl_status != 0) || (failures > 0) || (done != set.objects.size())) {
    errors[nerrors > 0 ? nerrors : 0] = '\0';
    fprintf(stderr,
            "bench_libkelvo: peer failed on %s objects (curl exit %d, %u of "
            "%zu done, %u failed) %s\n",
            set.name, curl_status, done, set.objects.size(), failures, errors);
    return -1;
  }
  return seconds;
}

bool WriteCurlConfig(const Set &set, const std::string &spool_dir,
                     const std::string &path) {
  std::string config;
  for (unsigned i = 0; i < set.objects.size(); ++i) {
    config += "url = \"" + set.objects[i].url + "\"\n";
    config += "output = \"" + spool_dir + "/" + set.objects[i].spool_name +
              "\"\n";
  }
  return SafeWriteToFile(config, path, 0600);
}

// ---- One round

// The best cold timings, and the warm seconds summed over all slices.
struct Best {
  Best() : cold_ours(1e30), cold_peer(1e30), warm_ours(0), warm_peer(0) {}
  double cold_ours, cold_peer, warm_ours, warm_peer;
};

struct Setup {
  std::string repo_url;
  std::string public_key;
  std::string ca_bundle;
  std::string work_dir;
};

// Ours for every set: cold into an empty cache, then warm from it, and the
// peer's warm side over the same cache; false on a failure.
// The peer reads first when peer_first.
bool RoundOurs(const Setup &setup, Set *sets, unsigned num_sets,
               unsigned num_threads, bool peer_first, Best *best) {
  const std::string cache_dir = setup.work_dir + "/cache";
  LibraryRun run;
  if (!Attach(setup.repo_url, setup.public_key, cache_dir, num_threads, &run))
    return false;
  bool ok = true;
  for (unsigned s = 0; ok && (s < num_sets); ++s) {
    const double cold = TimeLibrary(run.ctx, sets[s], num_threads, 1, NULL);
    ok = cold >= 0;
    if (ok) best[s].cold_ours = std::min(best[s].cold_ours, cold);
  }
  for (unsigned s = 0; ok && (s < num_sets); ++s) {
    const bool is_large = sets[s].files[0].size == kLargeSize;
    const unsigned repeats = is_large ? kWarmLargeRepeats : kWarmSmallRepeats;
    std::vector<int> fds;
    for (unsigned i = 0; is_large && (i < sets[s].files.size()); ++i) {
      fds.push_back(kelvo_open(run.ctx, sets[s].files[i].path.c_str()));
      ok = ok && (fds.back() >= 0);
    }
    for (unsigned slice = 0; ok && (slice < kWarmSlices); ++slice) {
      const bool peer_now = peer_first != ((slice % 2) == 1);
      double peer = -1;
      if (peer_now)
        peer = TimePosix(sets[s], cache_dir, num_threads, repeats, is_large);
      const double warm = TimeLibrary(run.ctx, sets[s], num_threads, repeats,
                                      is_large ? &fds : NULL);
      if (!peer_now)
        peer = TimePosix(sets[s], cache_dir, num_threads, repeats, is_large);
      ok = (warm >= 0) && (peer >= 0);
      if (ok) {
        best[s].warm_ours += warm;
        best[s].warm_peer += peer;
      }
    }
    for (unsigned i = 0; i < fds.size(); ++i) {
      if (fds[i] >= 0) kelvo_close(run.ctx, fds[i]);
    }
  }
  Detach(&run);
  RemoveTree(cache_dir);
  return ok;
}

bool RoundPeer(const Setup &setup, Set *sets, unsigned num_sets,
               unsigned num_threads, Best *best) {
  for (unsigned s = 0; s < num_sets; ++s) {
    const double seconds = TimePeerCold(
        sets[s], setup.work_dir + "/" + sets[s].name + ".curlrc",
        setup.work_dir + "/spool", setup.work_dir + "/peer_cache",
        setup.ca_bundle, num_threads);
    if (seconds < 0) return false;
    best[s].cold_peer = std::min(best[s].cold_peer, seconds);
  }
  return true;
}

}  // anonymous namespace

int main(int argc, char **argv) {
  const unsigned rounds = (argc > 1) ? strtoul(argv[1], NULL, 10) : 5;
  const std::string only_set = (argc > 2) ? argv[2] : "";
  const unsigned only_threads = (argc > 3) ? strtoul(argv[3], NULL, 10) : 0;
  if ((rounds == 0) ||
      (!only_set.empty() && (only_set != "small") && (only_set != "large")) ||
      ((argc > 3) && (only_threads != 1) && (only_threads != 8))) {
    fprintf(stderr, "usage: bench_libkelvo [rounds [small|large [1|8]]]\n");
    return 2;
  }
  const std::string work_dir =
      GetAbsolutePath(CreateTempDir(bench::ScratchRoot("libkelvo")));
  if (work_dir.empty()) {
    fprintf(stderr, "bench_libkelvo: cannot create a scratch directory\n");
    return 2;
  }
  kelvo_set_log_fn(KeepLogLine);
  int status = 2;
  {
    NginxServer nginx(work_dir + "/nginx");
    Set all_sets[2] = {{"small", {}, {}, 0}, {"large", {}, {}, 0}};
    Setup setup;
    setup.work_dir = work_dir;
    setup.ca_bundle = nginx.ca_bundle();
    setup.repo_url =
        nginx.base_url() + "/" + std::string(CatalogTestTool::kRepoName);
    const double start = Now();
    bool ready = nginx.Start(4) && (chdir(nginx.docroot().c_str()) == 0) &&
                 BuildRepository(setup.repo_url, &all_sets[0], &all_sets[1],
                                 &setup.public_key) &&
                 (chdir(work_dir.c_str()) == 0);
    // The library finds the server's certificate authority there.
    setenv("X509_CERT_BUNDLE", setup.ca_bundle.c_str(), 1);
    Set sets[2];
    unsigned num_sets = 0;
    for (unsigned s = 0; ready && (s < 2); ++s) {
      if (!only_set.empty() && (only_set != all_sets[s].name)) continue;
      sets[num_sets++] = all_sets[s];
      ready = WriteCurlConfig(all_sets[s], work_dir + "/spool",
                              work_dir + "/" + all_sets[s].name + ".curlrc");
    }
    if (!ready) {
      fprintf(stderr, "bench_libkelvo: cannot serve the repository\n");
    } else {
      printf("repository: %zu small files (%.1f MiB), %zu large files "
             "(%.1f MiB in %zu chunks); made in %.1f s\n",
             all_sets[0].files.size(), all_sets[0].total_size / 1048576.0,
             all_sets[1].files.size(), all_sets[1].total_size / 1048576.0,
             all_sets[1].objects.size(), Now() - start);
      fflush(stdout);
      bool ok = true;
      bool failed = false;
      for (unsigned t = 0; (t < 2) && !failed; ++t) {
        const unsigned threads = kThreadCounts[t];
        if ((only_threads != 0) && (threads != only_threads)) continue;
        Best best[2];
        for (unsigned r = 0; (r < rounds) && !failed; ++r) {
          // Who goes first alternates: both see the same machine.
          if (r % 2) failed = !RoundPeer(setup, sets, num_sets, threads, best);
          failed = failed ||
                   !RoundOurs(setup, sets, num_sets, threads, r % 2, best);
          if ((r % 2) == 0)
            failed = failed || !RoundPeer(setup, sets, num_sets, threads, best);
        }
        if (failed) break;
        const std::string suffix = ", " + StringifyUint(threads) +
                                   (threads == 1 ? " thread" : " threads");
        for (unsigned s = 0; s < num_sets; ++s) {
          const bool is_large = sets[s].files[0].size == kLargeSize;
          const double mib = sets[s].total_size / 1048576.0;
          Report(std::string("cold ") + sets[s].name + suffix,
                 mib / best[s].cold_ours, mib / best[s].cold_peer, "MiB/s",
                 kGoalCold, &ok);
          if (is_large) {
            // Rates over all slices of all rounds.
            const double warm_mib =
                mib * kWarmLargeRepeats * kWarmSlices * rounds;
            Report(std::string("warm large") + suffix,
                   warm_mib / best[s].warm_ours, warm_mib / best[s].warm_peer,
                   "MiB/s", kGoalWarmLarge, &ok);
          } else {
            const double n = static_cast<double>(sets[s].files.size()) *
                             kWarmSmallRepeats * kWarmSlices * rounds;
            Report(std::string("warm small") + suffix, n / best[s].warm_ours,
                   n / best[s].warm_peer, "obj/s",
                   (threads == 1) ? kGoalWarmSmall : kGoalWarmSmallShared,
                   &ok);
          }
        }
      }
      status = failed ? 2 : (ok ? 0 : 1);
    }
    nginx.Stop();
  }
  RemoveTree(work_dir);
  return status;
}
