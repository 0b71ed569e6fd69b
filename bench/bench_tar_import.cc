// Imports one tar archive (10,000 files of 1-64 KiB and one of 256 MiB)
// into a local repository through the tar engine and the sync mediator, and
// compares the time with extracting the archive by GNU tar and then
// compressing (zlib), hashing (SHA-1) and storing every extracted file in
// this process, the big file in pieces of our chunks' size. The peer gets as
// many threads as our pipeline has compressing and hashing workers on this
// machine, so that both spread the per-byte work over the same number of
// cores.
// Three rounds, alternating who goes first, medians. Goal: at most twice
// the peer's time; exits 1 when missed, 2 when the benchmark could not run.

#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_tree.h"
#include "kelvo/compression/compression.h"
#include "kelvo/ingestion/pipeline.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/statistics.h"
#include "kelvo/sync_mediator.h"
#include "kelvo/sync_parameters.h"
#include "kelvo/sync_union_tarball.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/process.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/tar_util.h"

using bench::Now;

namespace {

const unsigned kNumFiles = 10000;
const unsigned kNumDirs = 100;
const size_t kBigFileSize = 256 * 1024 * 1024;
const double kGoal = 2.0;
const unsigned kRounds = 3;
// The peer's piece of a large file: the average size of our chunks.
const uint64_t kPeerPieceSize = 8 * 1024 * 1024;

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

// A piece of an extracted file the peer compresses and hashes on its own;
// large files are cut in pieces of about the size of our chunks, so that
// both sides can spread one big file over all cores.
struct Piece {
  std::string path;
  uint64_t offset;
  uint64_t size;
};

struct PeerWork {
  const std::vector<Piece> *pieces;
  std::string store;
  atomic_int64 next;
  atomic_int32 failures;
};

// Reads, compresses (zlib, default level), hashes (SHA-1 of the compressed
// bytes) and stores every piece it takes from the shared list, as a
// content-addressed store does.
void *CompressPieces(void *data) {
  PeerWork *work = static_cast<PeerWork *>(data);
  std::vector<unsigned char> buffer;
  while (true) {
    const int64_t i = atomic_xadd64(&work->next, 1);
    if (i >= static_cast<int64_t>(work->pieces->size())) break;
    const Piece &piece = (*work->pieces)[i];
    buffer.resize(piece.size);
    const int fd = open(piece.path.c_str(), O_RDONLY);
    bool ok = (fd >= 0) &&
              (pread(fd, buffer.data(), piece.size, piece.offset) ==
               static_cast<ssize_t>(piece.size));
    if (fd >= 0) close(fd);
    void *zbuf = NULL;
    uint64_t zsize = 0;
    ok = ok && zlib::CompressMem2Mem(buffer.data(), piece.size, &zbuf, &zsize);
    if (ok) {
      shash::Any hash(shash::kSha1);
      shash::HashMem(static_cast<unsigned char *>(zbuf), zsize, &hash);
      ok = CopyMem2Path(static_cast<unsigned char *>(zbuf), zsize,
                        work->store + "/" + hash.ToString());
    }
    free(zbuf);
    if (!ok) atomic_inc32(&work->failures);
  }
  return NULL;
}

// GNU tar extracts the archive into out, then as many threads as there are
// cores compress, hash and store the extracted files; seconds or negative.
// Our pipeline's compressing and hashing workers: a multiple of the
// per-stage counts, one on machines below 16 cores, else a core in eight.
unsigned PeerThreads() {
  const unsigned cores = GetNumberOfCpuCores();
  const unsigned factor = (cores < 16) ? 1 : cores / 8;
  return factor *
         (IngestionPipeline::kNforkCompress + IngestionPipeline::kNforkHash);
}

double RunPeer(const std::string &tarball, const std::string &out,
               const std::string &store) {
  std::vector<std::string> argv;
  argv.push_back("tar");
  argv.push_back("-xf");
  argv.push_back(tarball);
  argv.push_back("-C");
  argv.push_back(out);
  const double start = Now();
  if (!RunProgram(argv)) return -1;
  std::vector<std::string> files;
  uint64_t bytes = 0;
  bench::ListFiles(out, &files, &bytes);
  std::vector<Piece> pieces;
  for (unsigned i = 0; i < files.size(); ++i) {
    const uint64_t size = GetFileSize(files[i]);
    uint64_t offset = 0;
    do {
      const Piece piece = {files[i], offset,
                           std::min<uint64_t>(kPeerPieceSize, size - offset)};
      pieces.push_back(piece);
      offset += kPeerPieceSize;
    } while (offset < size);
  }
  PeerWork work;
  work.pieces = &pieces;
  work.store = store;
  atomic_init64(&work.next);
  atomic_init32(&work.failures);
  std::vector<PeerWork *> jobs(PeerThreads(), &work);
  std::vector<pthread_t> threads(jobs.size());
  for (unsigned i = 0; i < threads.size(); ++i)
    pthread_create(&threads[i], NULL, CompressPieces, jobs[i]);
  for (unsigned i = 0; i < threads.size(); ++i)
    pthread_join(threads[i], NULL);
  const double elapsed = Now() - start;
  if ((atomic_read32(&work.failures) > 0) || (files.size() != kNumFiles + 1)) {
    fprintf(stderr, "bench_tar_import: the peer failed on %d pieces of %zu "
            "files\n", atomic_read32(&work.failures), files.size());
    return -1;
  }
  return elapsed;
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
  bench::PrintLoad("at start");
  printf("peer threads: %u, as many as our compressing and hashing workers\n",
         PeerThreads());
  const char *scratch_env = getenv("KELVO_TEST_SCRATCH");
  const std::string scratch = (scratch_env != NULL) ? scratch_env : "/tmp";
  const std::string work = CreateTempDir(scratch + "/bench_tar_import");
  if (work.empty()) {
    fprintf(stderr, "bench_tar_import: no scratch directory\n");
    return 2;
  }
  // The catalog test tool builds below the working directory.
  if (chdir(work.c_str()) != 0) return 2;

  int status = 2;
  std::vector<std::string> names;
  const std::string tarball = work + "/archive.tar";
  if (!MakeSource(work + "/src", &names) ||
      !MakeTarball(work + "/src", names, tarball,
                   std::vector<std::string>(1, "--format=gnu"))) {
    fprintf(stderr, "bench_tar_import: cannot make the archive\n");
    RemoveTree(work);
    return 2;
  }
  RemoveTree(work + "/src");
  // Rounds alternate who goes first; medians.
  std::vector<double> ours, peer;
  bool failed = false;
  for (unsigned round = 0; round < kRounds && !failed; ++round) {
    for (unsigned turn = 0; turn < 2 && !failed; ++turn) {
      if (((round + turn) % 2) == 0) {
        const std::string run = work + "/ours" + StringifyUint(round);
        const double t = RunOurs(run, tarball);
        RemoveTree(run);
        if (t <= 0) failed = true;
        ours.push_back(t);
      } else {
        const std::string out = work + "/peer";
        const std::string store = work + "/peer_store";
        MkdirDeep(out, 0755, true);
        MkdirDeep(store, 0755, true);
        const double t = RunPeer(tarball, out, store);
        RemoveTree(out);
        RemoveTree(store);
        if (t <= 0) failed = true;
        peer.push_back(t);
      }
    }
    if (!failed) {
      printf("round %u: ours %.2f s, peer %.2f s\n", round, ours.back(),
             peer.back());
    }
  }
  if (failed) {
    fprintf(stderr, "bench_tar_import: a run failed\n");
  } else {
    const double t_ours = bench::Median(ours);
    const double t_peer = bench::Median(peer);
    const double ratio = t_ours / t_peer;
    printf("tar import of %u files + 256 MiB, medians of %u: ours %.2f s, "
           "peer %.2f s, ours/peer time %.2f (goal <= %.1f) %s\n",
           kNumFiles, kRounds, t_ours, t_peer, ratio, kGoal,
           (ratio <= kGoal) ? "ok" : "MISSED");
    status = (ratio <= kGoal) ? 0 : 1;
  }
  bench::PrintLoad("at end");
  RemoveTree(work);
  return status;
}
