// What several benchmarks share: the generated test tree, timing and
// process helpers, the ostree peer, and a builder that publishes a tree into
// a new local repository the way a publisher node does.

#ifndef BENCH_BENCH_TREE_H_
#define BENCH_BENCH_TREE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "bench/bench_util.h"

namespace publish {
class SettingsPublisher;
}

namespace bench {

// Generates the benchmark tree (about 1 GiB: 256 directories of 16000 files
// of 1 to 64 KiB and four files of 128 MiB, half random, half repetitive
// text; fixed seed) in tree, unless root/complete says it is there already.
bool GenerateTree(const std::string &root, const std::string &tree);

// The regular files below dir and the sum of their sizes.
void ListFiles(const std::string &dir, std::vector<std::string> *files,
               uint64_t *bytes);
// Reads every file once, so that all runs start from the page cache.
void ReadOnce(const std::vector<std::string> &files);

// Restricts the process (and what it starts from now on) to the first
// ncores processors.
bool SetCores(unsigned ncores);

// Processor seconds (user and system, all threads) used so far by this
// process, or by its children that have been waited for.
double CpuSeconds();
double ChildCpuSeconds();

// Seconds of "ostree commit --tree=dir=<tree>" into a new archive-mode
// repository at repo (fsync off); the repository is removed afterwards.
// Negative on failure. cpu, if given, receives the commit's processor
// seconds.
double TimeOstreeCommit(const std::string &repo, const std::string &tree,
                        double *cpu = NULL);


// How the builder makes its repository.
struct PublishOptions {
  PublishOptions()
      : fqrn("bench.kelvo.test"), hash_algorithm("sha1"), compression("zlib") {}
  std::string fqrn;
  std::string hash_algorithm;  // "sha1", "rmd160", "shake128"
  std::string compression;     // "zlib", "none"
};

// What a file:// client needs to mount the published repository.
struct PublishedRepository {
  PublishedRepository() : revision(0) {}
  std::string fqrn;
  std::string dir;          // everything of the repository lies below
  std::string storage_dir;  // the local storage, served at url
  std::string url;          // "file://" + storage_dir
  std::string public_key;   // path of the master public key
  std::string root_hash;    // root catalog hash, without suffix
  unsigned revision;
};

// Seconds spent in each publisher step, and the processor seconds of all
// three.
struct PublishTimes {
  PublishTimes() : transaction(0), sync(0), publish(0), cpu(0) {}
  double Total() const { return transaction + sync + publish; }
  double transaction;
  double sync;
  double publish;
  double cpu;
};

// A new local repository in dir whose publisher is not managed: the builder
// mounts the overlay union itself (lower = the spool area's read-only
// directory, upper = its scratch area), which needs CAP_SYS_ADMIN in a
// private mount namespace (scripts/bench provides one). Failures are
// reported on stderr.
class RepositoryBuilder {
 public:
  RepositoryBuilder(const std::string &dir, const PublishOptions &options);
  // Unmounts the union; the files of dir stay.
  ~RepositoryBuilder();

  // Creates the repository (dir must not hold one) and mounts the union.
  bool Create();
  // Opens a transaction, copies tree into the union (not timed, flushed to
  // disk before the clock runs again), syncs and publishes.
  bool Publish(const std::string &tree, PublishTimes *times);

  const PublishedRepository &repository() const { return repository_; }

 private:
  RepositoryBuilder(const RepositoryBuilder &);
  RepositoryBuilder &operator=(const RepositoryBuilder &);

  bool Mount();
  void Unmount();

  PublishOptions options_;
  PublishedRepository repository_;
  publish::SettingsPublisher *settings_;
  bool mounted_;
};

// The builder in one call: a new repository in dir holding tree.
bool PublishTree(const std::string &dir, const std::string &tree,
                 const PublishOptions &options,
                 PublishedRepository *repository);

}  // namespace bench

#endif  // BENCH_BENCH_TREE_H_
