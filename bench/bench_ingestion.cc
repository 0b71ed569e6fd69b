// Throughput of storing a tree through the spooler (local facility, SHA-1,
// zlib, chunked large files) against "ostree commit" into an archive-mode
// repository, which also stores every file zlib-compressed under its
// content hash. Both write to the same file system, neither syncs.
//   scripts/bench ingestion
// The tree (about 1 GiB) is generated once below KELVO_TEST_SCRATCH (or
// /tmp) and kept for later runs. Exits 1 if ours is not at least 1.5 times
// ostree's MB/s with all cores.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/prng.h"
#include "kelvo/upload.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"

extern char **environ;

namespace {

const char *kTreeVersion = "kelvo bench tree 1\n";
const unsigned kNumDirs = 256;
const unsigned kNumSmallFiles = 16000;
const unsigned kNumLargeFiles = 4;
const uint64_t kLargeFileSize = 128ull * 1024 * 1024;
const double kGoal = 1.5;
const unsigned kRuns = 3;

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

bool WriteAll(const std::string &path, const std::string &content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = SafeWrite(fd, content.data(), content.size());
  return (close(fd) == 0) && ok;
}

// Half of the files are random bytes, the other half text that repeats
// with small variations, as sources and documents do.
void FillFile(Prng *prng, unsigned index, uint64_t size, std::string *out) {
  out->clear();
  out->reserve(size);
  if (index % 2 == 0) {
    for (uint64_t i = 0; i < size; ++i)
      out->push_back(static_cast<char>(prng->Next(256)));
    return;
  }
  unsigned line = 0;
  while (out->size() < size) {
    char buf[160];
    snprintf(buf, sizeof(buf),
             "%u:%u the quick brown fox jumps over the lazy dog, value=%u\n",
             index, line++, prng->Next(1000000));
    out->append(buf);
  }
  out->resize(size);
}

bool GenerateTree(const std::string &root, const std::string &tree) {
  const std::string stamp = root + "/complete";
  std::string content;
  const int fd = open(stamp.c_str(), O_RDONLY);
  if (fd >= 0) {
    const bool read = SafeReadToString(fd, &content);
    close(fd);
    if (read && content == kTreeVersion) return true;
  }
  printf("generating the tree in %s ...\n", tree.c_str());
  fflush(stdout);
  RemoveTree(tree);
  if (!MkdirDeep(tree, 0755)) return false;
  Prng prng;
  prng.InitSeed(20261219);
  std::string data;
  for (unsigned d = 0; d < kNumDirs; ++d) {
    char name[8];
    snprintf(name, sizeof(name), "/d%02x", d);
    if (!MkdirDeep(tree + name, 0755)) return false;
  }
  for (unsigned i = 0; i < kNumSmallFiles; ++i) {
    const uint64_t size = 1024 + prng.Next(63 * 1024 + 1);
    FillFile(&prng, i, size, &data);
    char name[32];
    snprintf(name, sizeof(name), "/d%02x/f%05u", i % kNumDirs, i);
    if (!WriteAll(tree + name, data)) return false;
  }
  for (unsigned i = 0; i < kNumLargeFiles; ++i) {
    FillFile(&prng, i, kLargeFileSize, &data);
    if (!WriteAll(tree + "/large" + StringifyInt(i), data)) return false;
  }
  return WriteAll(stamp, kTreeVersion);
}

void ListFiles(const std::string &dir, std::vector<std::string> *files,
               uint64_t *bytes) {
  DIR *d = opendir(dir.c_str());
  if (d == NULL) return;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      ListFiles(path, files, bytes);
    } else if (S_ISREG(info.st_mode)) {
      files->push_back(path);
      *bytes += info.st_size;
    }
  }
  closedir(d);
}

void ReadOnce(const std::vector<std::string> &files) {
  std::vector<char> buf(1 << 20);
  for (unsigned i = 0; i < files.size(); ++i) {
    const int fd = open(files[i].c_str(), O_RDONLY);
    if (fd < 0) continue;
    while (read(fd, &buf[0], buf.size()) > 0) {
    }
    close(fd);
  }
}

int Run(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (unsigned i = 0; i < argv.size(); ++i)
    args.push_back(const_cast<char *>(argv[i].c_str()));
  args.push_back(NULL);
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int retval = posix_spawnp(&pid, args[0], &actions, NULL, &args[0], environ);
  posix_spawn_file_actions_destroy(&actions);
  if (retval != 0) return -1;
  int status;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Collector {
  Collector() { pthread_mutex_init(&lock, NULL); }
  void OnResult(const upload::SpoolerResult &result) {
    MutexLockGuard guard(lock);
    results.push_back(result);
  }
  std::vector<upload::SpoolerResult> results;
  pthread_mutex_t lock;
};

// Seconds for one run of ours, or a negative value on failure.
double RunOurs(const std::string &root, const std::string &tree,
               unsigned expected_files) {
  const std::string base = root + "/ours";
  RemoveTree(base);
  if (!MkdirDeep(base + "/tmp", 0755) || !MkdirDeep(base + "/store", 0755))
    return -1;
  const uint64_t kMiB = 1024 * 1024;
  upload::SpoolerDefinition sd(
      "local," + base + "/tmp," + base + "/store", shash::kSha1,
      zlib::kZlibDefault, false, true, 4 * kMiB, 8 * kMiB, 16 * kMiB);
  upload::Spooler *spooler = upload::Spooler::Construct(sd);
  if ((spooler == NULL) || !spooler->Create()) return -1;
  Collector collector;
  spooler->RegisterListener(&Collector::OnResult, &collector);

  const double start = Now();
  std::vector<std::string> files;
  uint64_t bytes = 0;
  ListFiles(tree, &files, &bytes);
  for (unsigned i = 0; i < files.size(); ++i)
    spooler->Process(new FileIngestionSource(files[i]), true);
  spooler->WaitForUpload();
  const double elapsed = Now() - start;
  const unsigned errors = spooler->GetNumberOfErrors();
  delete spooler;

  bool ok = (errors == 0) && (collector.results.size() == expected_files);
  for (unsigned i = 0; ok && (i < collector.results.size()); ++i) {
    const upload::SpoolerResult &r = collector.results[i];
    if (r.return_code != 0) ok = false;
    if (!r.content_hash.IsNull() &&
        !FileExists(base + "/store/data/" + r.content_hash.MakePath()))
      ok = false;
    for (unsigned j = 0; j < r.file_chunks.size(); ++j) {
      if (!FileExists(base + "/store/data/" +
                      r.file_chunks.At(j).content_hash().MakePath()))
        ok = false;
    }
  }
  RemoveTree(base);
  if (!ok) {
    fprintf(stderr, "ours: missing or failed objects\n");
    return -1;
  }
  return elapsed;
}

double RunOstree(const std::string &root, const std::string &tree) {
  const std::string repo = root + "/ostree";
  RemoveTree(repo);
  std::vector<std::string> init;
  init.push_back("ostree");
  init.push_back("init");
  init.push_back("--repo=" + repo);
  init.push_back("--mode=archive");
  if (Run(init) != 0) return -1;
  std::vector<std::string> config;
  config.push_back("ostree");
  config.push_back("config");
  config.push_back("--repo=" + repo);
  config.push_back("set");
  config.push_back("core.fsync");
  config.push_back("false");
  if (Run(config) != 0) return -1;
  std::vector<std::string> commit;
  commit.push_back("ostree");
  commit.push_back("commit");
  commit.push_back("--repo=" + repo);
  commit.push_back("--branch=bench");
  commit.push_back("--tree=dir=" + tree);
  const double start = Now();
  const int retval = Run(commit);
  const double elapsed = Now() - start;
  RemoveTree(repo);
  return (retval == 0) ? elapsed : -1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool SetCores(unsigned ncores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned i = 0; i < ncores; ++i) CPU_SET(i, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

}  // anonymous namespace


int main() {
  setvbuf(stdout, NULL, _IOLBF, 0);
  const char *scratch = getenv("KELVO_TEST_SCRATCH");
  const std::string root =
      std::string((scratch != NULL) ? scratch : "/tmp") +
      "/kelvo_bench_ingestion";
  const std::string tree = root + "/tree";
  if (!MkdirDeep(root, 0755) || !GenerateTree(root, tree)) {
    fprintf(stderr, "cannot generate the tree below %s\n", root.c_str());
    return 2;
  }
  std::vector<std::string> files;
  uint64_t bytes = 0;
  ListFiles(tree, &files, &bytes);
  ReadOnce(files);
  const double mbytes = bytes / (1024.0 * 1024.0);
  printf("tree: %u files, %.0f MiB\n", static_cast<unsigned>(files.size()),
         mbytes);

  std::vector<double> ours, peer;
  for (unsigned i = 0; i < kRuns; ++i) {
    const double t_ours = RunOurs(root, tree, files.size());
    const double t_peer = RunOstree(root, tree);
    if (t_ours < 0 || t_peer < 0) {
      fprintf(stderr, "a run failed (ours %.2f s, ostree %.2f s)\n", t_ours,
              t_peer);
      return 2;
    }
    ours.push_back(t_ours);
    peer.push_back(t_peer);
  }
  const double t_ours = Median(ours);
  const double t_peer = Median(peer);
  printf("%-22s %12s %10s %8s\n", "case", "files/s", "MiB/s", "seconds");
  printf("%-22s %12.0f %10.1f %8.2f\n", "ours (all cores)",
         files.size() / t_ours, mbytes / t_ours, t_ours);
  printf("%-22s %12.0f %10.1f %8.2f\n", "ostree commit",
         files.size() / t_peer, mbytes / t_peer, t_peer);
  const double ratio = t_peer / t_ours;
  printf("ours/ostree MiB/s: %.2f (goal %.2f)\n", ratio, kGoal);

  const unsigned ncpus = sysconf(_SC_NPROCESSORS_ONLN);
  unsigned core_counts[] = {1, 2, 4, ncpus};
  for (unsigned i = 0; i < sizeof(core_counts) / sizeof(core_counts[0]); ++i) {
    const unsigned n = std::min(core_counts[i], ncpus);
    if (!SetCores(n)) continue;
    const double t = RunOurs(root, tree, files.size());
    if (t > 0) {
      printf("ours on %2u core(s)      %12.0f %10.1f %8.2f\n", n,
             files.size() / t, mbytes / t, t);
    }
  }
  SetCores(ncpus);

  if (ratio < kGoal) {
    printf("MISSED: ours/ostree %.2f < %.2f\n", ratio, kGoal);
    return 1;
  }
  return 0;
}
