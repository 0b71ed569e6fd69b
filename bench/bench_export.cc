// Export of a published repository, read through the client library from
// file:// with a cold cache, into a fresh POSIX export directory, with 1 and
// 8 copy workers; measured against "rsync -a" of the same tree into a fresh
// directory on the same file system. Both also get a second run without
// changes. Three runs each, medians. Goal: the cold export with 8 workers is
// at least as fast as rsync.

#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_tree.h"
#include "bench/bench_util.h"
#include "kelvo/libkelvo.h"
#include "kelvo/shrinkwrap/fs_traversal.h"
#include "kelvo/shrinkwrap/fs_traversal_interface.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace {

const unsigned kRuns = 3;
const double kGoal = 1.0;  // 8-worker cold export / rsync -a, in MB/s

std::vector<std::string> *g_log = NULL;

// Keeps the library's and the driver's messages; they are shown only when a
// run fails.
void KeepMessage(const char *msg) {
  if (g_log != NULL) g_log->push_back(msg);
}

void ShowMessages() {
  for (unsigned i = 0; i < g_log->size(); ++i)
    fprintf(stderr, "  %s\n", (*g_log)[i].c_str());
}

// Publishes the tree in a child process, so that this process's SQLite is
// left for the client library; the child writes the client options that
// reach the repository to options_path.
bool Publish(const std::string &dir, const std::string &tree,
             const std::string &options_path) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    RemoveTree(dir);
    bench::PublishedRepository repository;
    if (!bench::PublishTree(dir, tree, bench::PublishOptions(), &repository))
      _exit(1);
    const std::string options =
        "KELVO_SERVER_URL=" + repository.url + "\n" +
        "KELVO_ROOT_HASH=" + repository.root_hash + "\n" +
        "KELVO_HTTP_PROXY=DIRECT\n" +
        "KELVO_PUBLIC_KEY=" + repository.public_key + "\n";
    _exit(SafeWriteToFile(options, options_path, 0644) ? 0 : 1);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One "rsync -a" of src into dest; seconds or negative.
double TimeRsync(const std::string &src, const std::string &dest) {
  std::vector<std::string> argv;
  argv.push_back("rsync");
  argv.push_back("-a");
  argv.push_back(src + "/");
  argv.push_back(dest + "/");
  const double start = bench::Now();
  const int retval = bench::RunQuiet(argv);
  const double elapsed = bench::Now() - start;
  return (retval == 0) ? elapsed : -1;
}

struct ExportTimes {
  ExportTimes() : store(0), cold(0), again(0) {}
  double store;  // creating the empty export directory and its data store
  double cold;   // attach with an empty cache and export everything
  double again;  // a second export into the same tree, nothing changed
};

// One export of the repository into a new export directory below root.
bool TimeExport(const std::string &root, const std::string &options_path,
                const std::string &base_options, unsigned workers,
                ExportTimes *times) {
  const std::string cache = root + "/cache";
  const std::string base = root + "/export/";
  RemoveTree(cache);
  RemoveTree(base);
  if (!MkdirDeep(cache, 0755) || !MkdirDeep(base, 0755)) return false;
  const std::string options = base_options + "KELVO_CACHE_DIR=" + cache + "\n";
  if (!SafeWriteToFile(options, options_path + ".run", 0644)) return false;

  struct fs_traversal *src = shrinkwrap::FindInterface("kelvo");
  struct fs_traversal *dest = shrinkwrap::FindInterface("posix");
  double start = bench::Now();
  dest->context_ = dest->initialize("tree", base.c_str(), NULL, NULL, 8);
  times->store = bench::Now() - start;
  bool ok = dest->context_ != NULL;

  if (ok) {
    start = bench::Now();
    src->context_ =
        src->initialize(bench::PublishOptions().fqrn.c_str(), NULL, NULL,
                        (options_path + ".run").c_str(), 0);
    ok = src->context_ != NULL;
    if (ok) {
      kelvo_set_log_fn(KeepMessage);
      ok = shrinkwrap::SyncInit(src, dest, "", NULL, workers, 0) == 0;
      times->cold = bench::Now() - start;
      start = bench::Now();
      ok = ok && shrinkwrap::SyncInit(src, dest, "", NULL, workers, 0) == 0;
      times->again = bench::Now() - start;
      src->finalize(src->context_);
    }
  }
  if (dest->context_ != NULL) dest->finalize(dest->context_);
  delete src;
  delete dest;
  kelvo_set_log_fn(NULL);
  if (!ok) ShowMessages();
  g_log->clear();
  return ok;
}

double MBps(uint64_t bytes, double seconds) {
  return bytes / seconds / (1024.0 * 1024.0);
}

}  // anonymous namespace

int main() {
  std::vector<std::string> log;
  g_log = &log;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  printf("load average at start: %.2f\n", load[0]);

  const std::string root = bench::ScratchRoot("export");
  const std::string tree = root + "/tree";
  if (!bench::GenerateTree(root, tree)) {
    fprintf(stderr, "cannot generate the tree in %s\n", tree.c_str());
    return 1;
  }
  std::vector<std::string> files;
  uint64_t bytes = 0;
  bench::ListFiles(tree, &files, &bytes);
  printf("tree: %zu files, %.0f MiB\n", files.size(), bytes / 1048576.0);

  // The repository of an earlier run is used again when it was published
  // from the tree as it is: its options file is written only once the
  // publication succeeded.
  const std::string options_path = root + "/repository.options";
  struct stat options_info, tree_info;
  const bool published =
      stat(options_path.c_str(), &options_info) == 0 &&
      stat((root + "/complete").c_str(), &tree_info) == 0 &&
      options_info.st_mtime >= tree_info.st_mtime;
  if (!published) printf("publishing the tree ...\n");
  if (!published && !Publish(root + "/repository", tree, options_path)) {
    fprintf(stderr, "cannot publish %s\n", tree.c_str());
    return 1;
  }
  std::string base_options;
  {
    FILE *f = fopen(options_path.c_str(), "r");
    if (f == NULL) return 1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) base_options.append(buf, n);
    fclose(f);
  }
  // Both sides read their source from the page cache.
  bench::ReadOnce(files);

  std::vector<double> rsync_cold, rsync_again;
  for (unsigned run = 0; run < kRuns; ++run) {
    const std::string dest = root + "/rsync";
    RemoveTree(dest);
    if (!MkdirDeep(dest, 0755)) return 1;
    const double cold = TimeRsync(tree, dest);
    const double again = TimeRsync(tree, dest);
    if (cold < 0 || again < 0) {
      fprintf(stderr, "rsync failed\n");
      return 1;
    }
    rsync_cold.push_back(cold);
    rsync_again.push_back(again);
    RemoveTree(dest);
  }
  const double peer_cold = bench::Median(rsync_cold);
  const double peer_again = bench::Median(rsync_again);

  const unsigned kWorkers[] = {1, 8};
  bool ok = true;
  printf("\n");
  for (unsigned w = 0; w < sizeof(kWorkers) / sizeof(kWorkers[0]); ++w) {
    std::vector<double> store, cold, again;
    for (unsigned run = 0; run < kRuns; ++run) {
      ExportTimes times;
      if (!TimeExport(root, options_path, base_options, kWorkers[w], &times)) {
        fprintf(stderr, "the export with %u workers failed\n", kWorkers[w]);
        return 1;
      }
      store.push_back(times.store);
      cold.push_back(times.cold);
      again.push_back(times.again);
    }
    RemoveTree(root + "/export");
    RemoveTree(root + "/cache");
    const std::string workers = StringifyUint(kWorkers[w]) + " workers";
    // Only the cold export with 8 workers has a goal.
    bench::Report(workers + ", cold export", MBps(bytes, bench::Median(cold)),
                  MBps(bytes, peer_cold), "MB/s",
                  (kWorkers[w] == 8) ? kGoal : 0, &ok);
    bench::Report(workers + ", no change", files.size() / bench::Median(again),
                  files.size() / peer_again, "files/s", 0, &ok);
    printf("%-34s %.2f s (not in the figures above)\n",
           ("  " + workers + ", data store set-up").c_str(),
           bench::Median(store));
  }
  unlink((options_path + ".run").c_str());

  getloadavg(load, 3);
  printf("\nload average at end: %.2f\n", load[0]);
  return ok ? 0 : 1;
}
