// Imports one tar archive (10,000 files of 1-64 KiB and one of 256 MiB)
// into a local repository through the tar engine and the sync mediator, and
// compares the time with extracting the archive by GNU tar and compressing
// and hashing every extracted file with gzip -6 and sha1sum. Goal: at most
// twice the peer's time.

#include <stdint.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelvo/statistics.h"
#include "kelvo/sync_mediator.h"
#include "kelvo/sync_parameters.h"
#include "kelvo/sync_union_tarball.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/tar_util.h"

namespace {

const unsigned kNumFiles = 10000;
const unsigned kNumDirs = 100;
const size_t kBigFileSize = 256 * 1024 * 1024;
const double kGoal = 2.0;

double Now() {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

// Text-like bytes that compress about as well as source code.
class ContentGenerator {
 public:
  ContentGenerator() : state_(12345) {}
  std::string Make(const size_t size) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyz      \n\n{}();=+-*/0123456789_ABCDEFGH";
    std::string content(size, ' ');
    for (size_t i = 0; i < size; ++i) {
      state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
      content[i] = kAlphabet[(state_ >> 33) % (sizeof(kAlphabet) - 1)];
    }
    return content;
  }
  unsigned Next(const unsigned bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>((state_ >> 33) % bound);
  }

 private:
  uint64_t state_;
};

bool MakeSource(const std::string &src, std::vector<std::string> *names) {
  ContentGenerator generator;
  char name[64];
  for (unsigned d = 0; d < kNumDirs; ++d) {
    snprintf(name, sizeof(name), "dir%03u", d);
    if (!MkdirDeep(src + "/" + name, 0755, true)) return false;
    names->push_back(name);
  }
  for (unsigned i = 0; i < kNumFiles; ++i) {
    snprintf(name, sizeof(name), "dir%03u/file%05u", i % kNumDirs, i);
    const size_t size = 1024 + generator.Next(63 * 1024 + 1);
    if (!SafeWriteToFile(generator.Make(size), src + "/" + name, 0644))
      return false;
    names->push_back(name);
  }
  // The big file, written in pieces.
  FILE *f = fopen((src + "/big").c_str(), "w");
  if (f == NULL) return false;
  const size_t kPiece = 16 * 1024 * 1024;
  for (size_t written = 0; written < kBigFileSize; written += kPiece) {
    const std::string piece = generator.Make(kPiece);
    if (fwrite(piece.data(), 1, piece.size(), f) != piece.size()) {
      fclose(f);
      return false;
    }
  }
  fclose(f);
  names->push_back("big");
  return true;
}

double RunPeer(const std::string &tarball, const std::string &out) {
  const std::string script =
      "set -e; tar -xf \"$1\" -C \"$2\"; "
      "find \"$2\" -type f | while IFS= read -r f; do "
      "gzip -6 -c \"$f\" | sha1sum > /dev/null; done";
  std::vector<std::string> argv;
  argv.push_back("bash");
  argv.push_back("-c");
  argv.push_back(script);
  argv.push_back("peer");
  argv.push_back(tarball);
  argv.push_back(out);
  const double start = Now();
  if (!RunProgram(argv)) return -1;
  return Now() - start;
}

double RunOurs(const std::string &work, const std::string &tarball) {
  CatalogTestTool tool(work.substr(work.rfind('/') + 1) + "/repo");
  if (!tool.Init() || !tool.Apply("empty", DirSpec())) return -1;
  const std::string rdonly = work + "/rdonly";
  if (!MkdirDeep(rdonly, 0755, true)) return -1;

  SyncParameters params;
  params.spooler = tool.spooler();
  params.dir_temp = tool.temp_dir();
  perf::Statistics statistics;
  const double start = Now();
  bool committed;
  {
    publish::SyncMediator mediator(
        tool.catalog_mgr(), &params,
        perf::StatisticsTemplate("publish", &statistics));
    publish::SyncUnionTarball engine(&mediator, rdonly, tarball, "/", -1, -1,
                                     "", false, ":");
    if (!engine.Initialize()) return -1;
    engine.Traverse();
    committed = mediator.Commit(tool.manifest());
  }
  const double elapsed = Now() - start;
  if (!committed) return -1;
  const int64_t added = statistics.Lookup("publish.n_files_added")->Get();
  if (added != kNumFiles + 1) {
    fprintf(stderr, "bench_tar_import: %ld files added, not %u\n",
            static_cast<long>(added), kNumFiles + 1);  // NOLINT
    return -1;
  }
  return elapsed;
}

}  // anonymous namespace

int main() {
  const char *scratch_env = getenv("KELVO_TEST_SCRATCH");
  const std::string scratch = (scratch_env != NULL) ? scratch_env : "/tmp";
  const std::string work = CreateTempDir(scratch + "/bench_tar_import");
  if (work.empty()) {
    fprintf(stderr, "bench_tar_import: no scratch directory\n");
    return 1;
  }
  // The catalog test tool builds below the working directory.
  if (chdir(scratch.c_str()) != 0) return 1;

  int status = 1;
  std::vector<std::string> names;
  const std::string tarball = work + "/archive.tar";
  if (!MakeSource(work + "/src", &names) ||
      !MakeTarball(work + "/src", names, tarball,
                   std::vector<std::string>(1, "--format=gnu"))) {
    fprintf(stderr, "bench_tar_import: cannot make the archive\n");
  } else {
    RemoveTree(work + "/src");
    const std::string peer_out = work + "/peer";
    MkdirDeep(peer_out, 0755, true);
    const double peer = RunPeer(tarball, peer_out);
    RemoveTree(peer_out);
    const double ours = RunOurs(work, tarball);
    if ((peer <= 0) || (ours <= 0)) {
      fprintf(stderr, "bench_tar_import: a run failed (ours %.2f, peer %.2f)\n",
              ours, peer);
    } else {
      const double ratio = ours / peer;
      printf("tar import of %u files + 256 MiB: ours %.2f s, peer %.2f s, "
             "ours/peer %.2f (goal <= %.1f)\n",
             kNumFiles, ours, peer, ratio, kGoal);
      status = (ratio <= kGoal) ? 0 : 1;
    }
  }
  RemoveTree(work);
  return status;
}
