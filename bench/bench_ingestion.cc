// Throughput of storing a tree through the spooler (local facility, SHA-1,
// zlib, chunked large files) against "ostree commit" into an archive-mode
// repository, which also stores every file zlib-compressed under its
// content hash. Both write to the same file system, neither syncs. Ours
// writes no catalogs and no manifest, ostree its directory and commit
// objects as well. ostree commits on one thread, so the all-core row
// measures our parallelism; the like-for-like row runs both on one core.
// Processor seconds of both are printed too: on a busy machine the shared
// first core favours the side with more threads (ours), the processor time
// does not.
// Three runs each, who goes first alternating, medians.
//   scripts/bench ingestion
// The tree (about 1 GiB) is generated once below KELVO_TEST_SCRATCH (or
// /tmp) and kept for later runs. Exits 1 if ours is not at least 1.5 times
// ostree's MiB/s with all cores, or 1.5 times on one core each.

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
const double kGoalOneCore = 1.5;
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

// Seconds for one run of ours, or a negative value on failure; cpu
// receives its processor seconds.
double RunOurs(const std::string &root, const std::string &tree,
               unsigned expected_files, double *cpu) {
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

  const double cpu_start = bench::CpuSeconds();
  const double start = Now();
  std::vector<std::string> files;
  uint64_t bytes = 0;
  ListFiles(tree, &files, &bytes);
  for (unsigned i = 0; i < files.size(); ++i)
    spooler->Process(new FileIngestionSource(files[i]), true);
  spooler->WaitForUpload();
  const double elapsed = Now() - start;
  *cpu = bench::CpuSeconds() - cpu_start;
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

struct Times {
  double ours, peer;          // seconds
  double ours_cpu, peer_cpu;  // processor seconds
};

// Medians of kRuns runs of ours and of ostree, who goes first alternating;
// false when a run failed.
bool Measure(const std::string &root, const std::string &tree,
             unsigned num_files, Times *times) {
  std::vector<double> ours, peer, ours_cpu, peer_cpu;
  for (unsigned i = 0; i < kRuns; ++i) {
    for (unsigned turn = 0; turn < 2; ++turn) {
      const bool ours_turn = ((i + turn) % 2) == 0;
      double cpu = 0;
      const double t =
          ours_turn ? RunOurs(root, tree, num_files, &cpu)
                    : bench::TimeOstreeCommit(root + "/ostree", tree, &cpu);
      if (t < 0) {
        fprintf(stderr, "a run of %s failed\n", ours_turn ? "ours" : "ostree");
        return false;
      }
      (ours_turn ? ours : peer).push_back(t);
      (ours_turn ? ours_cpu : peer_cpu).push_back(cpu);
    }
  }
  times->ours = bench::Median(ours);
  times->peer = bench::Median(peer);
  times->ours_cpu = bench::Median(ours_cpu);
  times->peer_cpu = bench::Median(peer_cpu);
  return true;
}

}  // anonymous namespace


int main() {
  setvbuf(stdout, NULL, _IOLBF, 0);
  bench::PrintLoad("at start");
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
  printf("ours stores the objects only (no catalogs, no manifest); ostree "
         "also writes its directory and commit objects\n");

  const unsigned ncpus = sysconf(_SC_NPROCESSORS_ONLN);
  Times all, one;
  if (!Measure(root, tree, files.size(), &all)) return 2;
  const double all_ours = all.ours, all_peer = all.peer;
  // ostree commits on one thread: on one core each, both do the same work
  // with the same means.
  if (!bench::SetCores(1)) {
    fprintf(stderr, "cannot restrict the process to one core\n");
    return 2;
  }
  const bool measured = Measure(root, tree, files.size(), &one);
  bench::SetCores(ncpus);
  if (!measured) return 2;
  const double one_ours = one.ours, one_peer = one.peer;

  printf("%-22s %12s %10s %8s\n", "case", "files/s", "MiB/s", "seconds");
  printf("%-22s %12.0f %10.1f %8.2f\n", "ours (all cores)",
         files.size() / all_ours, mbytes / all_ours, all_ours);
  printf("%-22s %12.0f %10.1f %8.2f\n", "ostree commit",
         files.size() / all_peer, mbytes / all_peer, all_peer);
  printf("%-22s %12.0f %10.1f %8.2f\n", "ours (one core)",
         files.size() / one_ours, mbytes / one_ours, one_ours);
  printf("%-22s %12.0f %10.1f %8.2f\n", "ostree (one core)",
         files.size() / one_peer, mbytes / one_peer, one_peer);
  // Processor seconds do not depend on what else runs on the machine (both
  // sides share the first core with it); shown for reading, no goal.
  printf("processor seconds on one core: ours %.2f ostree %.2f (ratio "
         "%.2f)\n",
         one.ours_cpu, one.peer_cpu, one.peer_cpu / one.ours_cpu);
  bool ok = true;
  bench::Report("all cores (our parallelism)", mbytes / all_ours,
                mbytes / all_peer, "MiB/s", kGoal, &ok);
  bench::Report("one core each (like for like)", mbytes / one_ours,
                mbytes / one_peer, "MiB/s", kGoalOneCore, &ok);

  // How ours scales, one run each; no goal.
  unsigned core_counts[] = {2, 4, ncpus};
  for (unsigned i = 0; i < sizeof(core_counts) / sizeof(core_counts[0]); ++i) {
    const unsigned n = std::min(core_counts[i], ncpus);
    if (!bench::SetCores(n)) continue;
    double cpu = 0;
    const double t = RunOurs(root, tree, files.size(), &cpu);
    if (t > 0) {
      printf("ours on %2u core(s)      %12.0f %10.1f %8.2f\n", n,
             files.size() / t, mbytes / t, t);
    }
  }
  bench::SetCores(ncpus);
  bench::PrintLoad("at end");
  return ok ? 0 : 1;
}
