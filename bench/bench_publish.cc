// Throughput of publishing a tree: the benchmark tree (about 1 GiB, the
// generator and seed of the ingestion benchmark) is put in the scratch area
// of a new local repository (SHA-1, zlib) under the overlay union, then
// Transaction, Sync and Publish are timed. The peer is "ostree commit
// --tree=dir=" of the same tree into a new archive-mode repository (fsync
// off) on the same file system. Three runs each, who goes first
// alternating, medians; further rows for SHAKE-128 (the settings' default)
// and for one core. ostree commits on one thread, so the all-core ratio
// measures our parallelism; the one-core row, both on one core, is the
// like-for-like figure.
// Processor seconds of both are printed too: on a busy machine the shared
// first core favours the side with more threads (ours), the processor time
// does not.
//   scripts/bench publish [one-core]
// With "one-core" only the one-core row is measured (for profiling).
// Everything lives below KELVO_TEST_SCRATCH (or /tmp) and is removed at the
// end. Exits 1 if ours is not at least 1.5 times ostree's MiB/s on all
// cores, or 1.5 times on one core each.

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_tree.h"
#include "kelvo/diff_listener.h"
#include "kelvo/manifest.h"
#include "kelvo/publish/repository.h"
#include "kelvo/publish/settings.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"

namespace {

const double kGoal = 1.5;
const double kGoalOneCore = 1.5;
const unsigned kRuns = 3;

// Counts the regular files a diff adds and checks that their objects are
// in the storage.
class AddedFiles : public publish::DiffListener {
 public:
  explicit AddedFiles(const std::string &storage_dir)
      : storage_dir_(storage_dir), files(0), bytes(0), faults(0) {}
  virtual void OnInit(const history::History::Tag &,
                      const history::History::Tag &) {}
  virtual void OnStats(const catalog::DeltaCounters &) {}
  virtual void OnAdd(const std::string &,
                     const catalog::DirectoryEntry &entry) {
    if (!entry.IsRegular()) return;
    ++files;
    bytes += entry.size();
    if (!entry.IsChunkedFile() &&
        !FileExists(storage_dir_ + "/data/" + entry.checksum().MakePath())) {
      ++faults;
    }
  }
  virtual void OnRemove(const std::string &,
                        const catalog::DirectoryEntry &) {
    ++faults;
  }
  virtual void OnModify(const std::string &, const catalog::DirectoryEntry &,
                        const catalog::DirectoryEntry &) {
    ++faults;
  }

 private:
  std::string storage_dir_;

 public:
  unsigned files;
  uint64_t bytes;
  unsigned faults;
};

// Opens the published repository afresh (which verifies the signed
// manifest) and compares the new revision with the tree.
bool Check(const bench::PublishedRepository &repository,
           const std::string &initial_root, unsigned expected_files,
           uint64_t expected_bytes, const std::string &tmp_dir) {
  try {
    publish::SettingsRepository settings(repository.fqrn);
    settings.SetUrl(repository.url);
    settings.SetTmpDir(tmp_dir);
    settings.GetKeychain()->SetKeychainDir(GetParentPath(
        repository.public_key));
    publish::Repository opened(settings, true);
    if (opened.manifest()->catalog_hash().ToString() !=
        repository.root_hash) {
      fprintf(stderr, "the published root is not the manifest's\n");
      return false;
    }
    AddedFiles added(repository.storage_dir);
    opened.Diff("@" + initial_root, "@" + repository.root_hash, &added);
    if ((added.files != expected_files) || (added.bytes != expected_bytes) ||
        (added.faults != 0)) {
      fprintf(stderr,
              "published %u files of %llu bytes (expected %u of %llu), "
              "%u missing or unexpected\n",
              added.files, static_cast<unsigned long long>(added.bytes),
              expected_files, static_cast<unsigned long long>(expected_bytes),
              added.faults);
      return false;
    }
  } catch (const std::runtime_error &e) {
    fprintf(stderr, "cannot open the published repository: %s\n", e.what());
    return false;
  }
  return true;
}

struct Tree {
  std::string path;
  unsigned files;
  uint64_t bytes;
};

// One publication into a new repository; false on failure. check opens
// the result afresh and compares it with the tree.
bool RunOurs(const std::string &root, const Tree &tree,
             const std::string &hash_algorithm, bool check,
             bench::PublishTimes *times) {
  const std::string dir = root + "/ours";
  RemoveTree(dir);
  bench::PublishOptions options;
  options.hash_algorithm = hash_algorithm;
  bool ok;
  {
    bench::RepositoryBuilder builder(dir, options);
    ok = builder.Create();
    const std::string initial_root = builder.repository().root_hash;
    ok = ok && builder.Publish(tree.path, times);
    if (ok && check) {
      ok = Check(builder.repository(), initial_root, tree.files, tree.bytes,
                 dir + "/spool/tmp");
    }
  }
  RemoveTree(dir);
  return ok;
}

struct Row {
  std::string name;
  double seconds;
  double peer_seconds;  // 0: no peer row
  double peer_cpu;
  bench::PublishTimes steps;
};

// One ostree commit of the tree, its time appended to seconds.
bool RunOstree(const std::string &root, const Tree &tree,
               const std::string &name, unsigned run,
               std::vector<double> *seconds, std::vector<double> *cpu) {
  double cpu_seconds = 0;
  const double t =
      bench::TimeOstreeCommit(root + "/ostree", tree.path, &cpu_seconds);
  if (t < 0) {
    fprintf(stderr, "%s: ostree run %u failed\n", name.c_str(), run + 1);
    return false;
  }
  seconds->push_back(t);
  cpu->push_back(cpu_seconds);
  return true;
}

// Medians of kRuns runs of ours (and of ostree with peer), interleaved so
// that both see the same machine, who goes first alternating.
bool Measure(const std::string &root, const Tree &tree,
             const std::string &name, const std::string &hash_algorithm,
             bool peer, Row *row) {
  std::vector<double> ours, ostree, transaction, sync, publish, cpu,
      ostree_cpu;
  for (unsigned i = 0; i < kRuns; ++i) {
    // Who goes first alternates.
    const bool peer_first = peer && ((i % 2) == 1);
    if (peer_first && !RunOstree(root, tree, name, i, &ostree, &ostree_cpu))
      return false;
    bench::PublishTimes times;
    if (!RunOurs(root, tree, hash_algorithm, i == 0, &times)) {
      fprintf(stderr, "%s: run %u failed\n", name.c_str(), i + 1);
      return false;
    }
    ours.push_back(times.Total());
    transaction.push_back(times.transaction);
    sync.push_back(times.sync);
    publish.push_back(times.publish);
    cpu.push_back(times.cpu);
    if (peer && !peer_first &&
        !RunOstree(root, tree, name, i, &ostree, &ostree_cpu))
      return false;
  }
  row->name = name;
  row->seconds = bench::Median(ours);
  row->peer_seconds = peer ? bench::Median(ostree) : 0;
  row->peer_cpu = peer ? bench::Median(ostree_cpu) : 0;
  row->steps.transaction = bench::Median(transaction);
  row->steps.sync = bench::Median(sync);
  row->steps.publish = bench::Median(publish);
  row->steps.cpu = bench::Median(cpu);
  return true;
}

}  // anonymous namespace


int main(int argc, char **argv) {
  const bool only_one_core =
      (argc > 1) && (std::string(argv[1]) == "one-core");
  setvbuf(stdout, NULL, _IOLBF, 0);
  bench::PrintLoad("at start");
  // Keeps the publisher's progress reports out of the table; its failures
  // arrive as exceptions.
  SetLogVerbosity(kLogLevel0);
  const std::string root = bench::ScratchRoot("publish");
  Tree tree;
  tree.path = root + "/tree";
  if (!MkdirDeep(root, 0755) || !bench::GenerateTree(root, tree.path)) {
    fprintf(stderr, "cannot generate the tree below %s\n", root.c_str());
    RemoveTree(root);
    return 2;
  }
  std::vector<std::string> files;
  tree.bytes = 0;
  bench::ListFiles(tree.path, &files, &tree.bytes);
  tree.files = files.size();
  bench::ReadOnce(files);
  const double mbytes = tree.bytes / (1024.0 * 1024.0);
  printf("tree: %u files, %.0f MiB\n", tree.files, mbytes);

  const unsigned ncpus = sysconf(_SC_NPROCESSORS_ONLN);
  std::vector<Row> rows;
  bool ok = true;
  if (!only_one_core) {
    rows.resize(2);
    ok = Measure(root, tree, "SHA-1, all cores", "sha1", true, &rows[0]) &&
         Measure(root, tree, "SHAKE-128, all cores", "shake128", false,
                 &rows[1]);
  }
  if (ok) {
    rows.push_back(Row());
    ok = bench::SetCores(1) &&
         Measure(root, tree, "SHA-1, one core", "sha1", true, &rows.back());
    bench::SetCores(ncpus);
  }
  RemoveTree(root);
  if (!ok) return 2;

  printf("%-22s %10s %8s %12s %8s %6s   %s\n", "case", "ours MiB/s",
         "seconds", "ostree MiB/s", "seconds", "ratio",
         "transaction/sync/publish s");
  for (unsigned i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    char peer[64] = "";
    if (r.peer_seconds > 0) {
      snprintf(peer, sizeof(peer), "%12.1f %8.2f %6.2f",
               mbytes / r.peer_seconds, r.peer_seconds,
               r.peer_seconds / r.seconds);
    } else {
      snprintf(peer, sizeof(peer), "%12s %8s %6s", "-", "-", "-");
    }
    printf("%-22s %10.1f %8.2f %s   %.2f/%.2f/%.2f\n", r.name.c_str(),
           mbytes / r.seconds, r.seconds, peer, r.steps.transaction,
           r.steps.sync, r.steps.publish);
  }
  // Processor seconds do not depend on what else runs on the machine (both
  // sides share the first core with it); shown for reading, no goal.
  printf("processor seconds:");
  for (unsigned i = 0; i < rows.size(); ++i) {
    if (rows[i].peer_seconds <= 0) continue;
    printf("  %s ours %.2f ostree %.2f (ratio %.2f)", rows[i].name.c_str(),
           rows[i].steps.cpu, rows[i].peer_cpu,
           rows[i].peer_cpu / rows[i].steps.cpu);
  }
  printf("\n");
  bool met = true;
  if (!only_one_core) {
    bench::Report("all cores (our parallelism)", mbytes / rows[0].seconds,
                  mbytes / rows[0].peer_seconds, "MiB/s", kGoal, &met);
  }
  bench::Report("one core each (like for like)", mbytes / rows.back().seconds,
                mbytes / rows.back().peer_seconds, "MiB/s", kGoalOneCore,
                &met);
  bench::PrintLoad("at end");
  return met ? 0 : 1;
}
