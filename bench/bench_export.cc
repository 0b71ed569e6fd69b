// Export of a published repository, read through the client library from
// file:// with a cold cache, into a fresh POSIX export directory, with 1 and
// 8 copy workers; measured against "rsync -a" of the same tree into a fresh
// directory on the same file system. The export's time includes creating its
// data store. Both also get a second run without changes. Three runs, the
// three cases in rotating order, medians; the first tree of each case is
// compared with the source. Goal: the cold export with 8 workers is at
// least as fast as rsync in MiB/s; exits 1 when missed, 2 on a failed run.

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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
const double kGoal = 1.0;  // 8-worker cold export / rsync -a, in MiB/s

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

// True when dest holds exactly the regular files of src (besides extra, a
// name relative to dest), each with the same bytes.
bool SameTree(const std::string &src, const std::string &dest,
              const std::string &extra) {
  std::vector<std::string> src_files, dest_files;
  uint64_t src_bytes = 0, dest_bytes = 0;
  bench::ListFiles(src, &src_files, &src_bytes);
  bench::ListFiles(dest, &dest_files, &dest_bytes);
  const bool has_extra = !extra.empty() && FileExists(dest + "/" + extra);
  const uint64_t extra_bytes = has_extra ? GetFileSize(dest + "/" + extra) : 0;
  if ((dest_files.size() != src_files.size() + (has_extra ? 1 : 0)) ||
      (dest_bytes != src_bytes + extra_bytes)) {
    fprintf(stderr, "%s: %zu files of %llu bytes, the source %zu of %llu\n",
            dest.c_str(), dest_files.size(),
            static_cast<unsigned long long>(dest_bytes),  // NOLINT
            src_files.size(),
            static_cast<unsigned long long>(src_bytes));  // NOLINT
    return false;
  }
  std::vector<char> a(1 << 20), b(1 << 20);
  for (unsigned i = 0; i < src_files.size(); ++i) {
    const std::string other = dest + src_files[i].substr(src.length());
    const int fd_a = open(src_files[i].c_str(), O_RDONLY);
    const int fd_b = open(other.c_str(), O_RDONLY);
    bool same = (fd_a >= 0) && (fd_b >= 0);
    while (same) {
      const ssize_t n_a = read(fd_a, &a[0], a.size());
      const ssize_t n_b = read(fd_b, &b[0], b.size());
      same = (n_a == n_b) && (n_a >= 0) && (memcmp(&a[0], &b[0], n_a) == 0);
      if (n_a <= 0) break;
    }
    if (fd_a >= 0) close(fd_a);
    if (fd_b >= 0) close(fd_b);
    if (!same) {
      fprintf(stderr, "%s differs from %s\n", other.c_str(),
              src_files[i].c_str());
      return false;
    }
  }
  return true;
}

struct ExportTimes {
  ExportTimes() : store(0), cold(0), again(0) {}
  double store;  // creating the empty export directory and its data store
  double cold;   // attach with an empty cache and export everything
  double again;  // a second export into the same tree, nothing changed
};

// One export of the repository into a new export directory below root; with
// a tree to check against, the exported tree is compared with it.
bool TimeExport(const std::string &root, const std::string &options_path,
                const std::string &base_options, unsigned workers,
                const std::string &check_tree, ExportTimes *times) {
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
  if (ok && !check_tree.empty()) {
    ok = SameTree(check_tree, base + "tree",
                  "DO_NOT_MODIFY_THIS_IS_AN_AUTOGENERATED_DIRECTORY");
  }
  return ok;
}

double MiBps(uint64_t bytes, double seconds) {
  return bytes / seconds / (1024.0 * 1024.0);
}

}  // anonymous namespace

int main() {
  std::vector<std::string> log;
  g_log = &log;
  bench::PrintLoad("at start");

  const std::string root = bench::ScratchRoot("export");
  const std::string tree = root + "/tree";
  if (!bench::GenerateTree(root, tree)) {
    fprintf(stderr, "cannot generate the tree in %s\n", tree.c_str());
    return 2;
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
    return 2;
  }
  std::string base_options;
  {
    FILE *f = fopen(options_path.c_str(), "r");
    if (f == NULL) return 2;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) base_options.append(buf, n);
    fclose(f);
  }
  // Both sides read their source from the page cache.
  bench::ReadOnce(files);

  // Each run measures rsync and the exports with 1 and 8 workers, in an
  // order that rotates from run to run; the first run of each also compares
  // the tree it made with the source.
  const unsigned kWorkers[] = {1, 8};
  const unsigned kNumCases = 3;  // rsync, then the worker counts
  std::vector<double> rsync_cold, rsync_again;
  std::vector<double> store[2], cold[2], again[2];
  for (unsigned run = 0; run < kRuns; ++run) {
    for (unsigned i = 0; i < kNumCases; ++i) {
      const unsigned which = (run + i) % kNumCases;
      if (which == 0) {
        const std::string dest = root + "/rsync";
        RemoveTree(dest);
        if (!MkdirDeep(dest, 0755)) return 2;
        const double t_cold = TimeRsync(tree, dest);
        const double t_again = TimeRsync(tree, dest);
        if (t_cold < 0 || t_again < 0) {
          fprintf(stderr, "rsync failed\n");
          return 2;
        }
        if ((run == 0) && !SameTree(tree, dest, "")) return 2;
        rsync_cold.push_back(t_cold);
        rsync_again.push_back(t_again);
        RemoveTree(dest);
        continue;
      }
      const unsigned w = which - 1;
      ExportTimes times;
      if (!TimeExport(root, options_path, base_options, kWorkers[w],
                      (run == 0) ? tree : "", &times)) {
        fprintf(stderr, "the export with %u workers failed\n", kWorkers[w]);
        return 2;
      }
      store[w].push_back(times.store);
      // The data store's set-up is part of what an export costs.
      cold[w].push_back(times.store + times.cold);
      again[w].push_back(times.again);
    }
  }
  RemoveTree(root + "/export");
  RemoveTree(root + "/cache");
  const double peer_cold = bench::Median(rsync_cold);
  const double peer_again = bench::Median(rsync_again);

  bool ok = true;
  printf("\n");
  for (unsigned w = 0; w < sizeof(kWorkers) / sizeof(kWorkers[0]); ++w) {
    const std::string workers = StringifyUint(kWorkers[w]) + " workers";
    // Only the cold export with 8 workers has a goal.
    bench::Report(workers + ", cold export", MiBps(bytes, bench::Median(cold[w])),
                  MiBps(bytes, peer_cold), "MiB/s",
                  (kWorkers[w] == 8) ? kGoal : 0, &ok);
    bench::Report(workers + ", no change",
                  files.size() / bench::Median(again[w]),
                  files.size() / peer_again, "files/s", 0, &ok);
    printf("%-34s %.2f s (counted in the cold export)\n",
           ("  " + workers + ", data store set-up").c_str(),
           bench::Median(store[w]));
  }
  unlink((options_path + ".run").c_str());

  printf("\n");
  bench::PrintLoad("at end");
  return ok ? 0 : 1;
}
