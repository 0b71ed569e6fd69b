// Throughput of storing a tree through the spooler (local facility, SHA-1,
// zlib, chunked large files) against "ostree commit" into an archive-mode
// repository, which also stores every file zlib-compressed under its
// content hash. Both write to the same file system, neither syncs.
//   scripts/bench ingestion
// The tree (about 1 GiB) is generated once below KELVO_TEST_SCRATCH (or
// /tmp) and kept for later runs. Exits 1 if ours is not at least 1.5 times
// ostree's MB/s with all cores.

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_tree.h"
#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/upload.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/posix.h"

using bench::ListFiles;
using bench::Now;

namespace {

const double kGoal = 1.5;
const unsigned kRuns = 3;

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

}  // anonymous namespace


int main() {
  setvbuf(stdout, NULL, _IOLBF, 0);
  const std::string root = bench::ScratchRoot("ingestion");
  const std::string tree = root + "/tree";
  if (!MkdirDeep(root, 0755) || !bench::GenerateTree(root, tree)) {
    fprintf(stderr, "cannot generate the tree below %s\n", root.c_str());
    return 2;
  }
  std::vector<std::string> files;
  uint64_t bytes = 0;
  ListFiles(tree, &files, &bytes);
  bench::ReadOnce(files);
  const double mbytes = bytes / (1024.0 * 1024.0);
  printf("tree: %u files, %.0f MiB\n", static_cast<unsigned>(files.size()),
         mbytes);

  std::vector<double> ours, peer;
  for (unsigned i = 0; i < kRuns; ++i) {
    const double t_ours = RunOurs(root, tree, files.size());
    const double t_peer = bench::TimeOstreeCommit(root + "/ostree", tree);
    if (t_ours < 0 || t_peer < 0) {
      fprintf(stderr, "a run failed (ours %.2f s, ostree %.2f s)\n", t_ours,
              t_peer);
      return 2;
    }
    ours.push_back(t_ours);
    peer.push_back(t_peer);
  }
  const double t_ours = bench::Median(ours);
  const double t_peer = bench::Median(peer);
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
    if (!bench::SetCores(n)) continue;
    const double t = RunOurs(root, tree, files.size());
    if (t > 0) {
      printf("ours on %2u core(s)      %12.0f %10.1f %8.2f\n", n,
             files.size() / t, mbytes / t, t);
    }
  }
  bench::SetCores(ncpus);

  if (ratio < kGoal) {
    printf("MISSED: ours/ostree %.2f < %.2f\n", ratio, kGoal);
    return 1;
  }
  return 0;
}
