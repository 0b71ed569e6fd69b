// Catalogs per second of a full-history traversal without repeats over a
// generated repository of real catalogs (serial in both orders, parallel at
// 8 workers), against a plain loop over the same objects that takes the same
// path: inflate into memory with zlib, open the image read-only in place with
// sqlite3_deserialize, read the nested-catalog rows and the previous
// revision, close. (The traversal inflates these catalogs into memory as
// well: it drops each after reading it.) The four measurements take turns in
// every round (best of three); everything is built below KELVO_TEST_SCRATCH
// (or /tmp) and removed at the end.
//   scripts/bench traversal [revisions] [nested catalogs] [entries]

#include <sqlite3.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kelvo/catalog.h"
#include "kelvo/catalog_rw.h"
#include "kelvo/catalog_sql.h"
#include "kelvo/catalog_traversal.h"
#include "kelvo/catalog_traversal_parallel.h"
#include "kelvo/compression/compression.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/object_fetcher.h"
#include "kelvo/reflog.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/xattr.h"
#include "test/common/directory_entry_factory.h"

using bench::Now;

namespace {

typedef LocalObjectFetcher<catalog::Catalog, history::SqliteHistory,
                           manifest::Reflog>
    Fetcher;
typedef zidevezori::CatalogTraversal<Fetcher> Serial;
typedef zidevezori::CatalogTraversalParallel<Fetcher> Parallel;
typedef zidevezori::CatalogTraversalData<catalog::Catalog> Data;

const unsigned kChangedPerRevision = 3;
const unsigned kRounds = 3;

bool Exec(sqlite3 *db, const std::string &sql) {
  char *error = NULL;
  if (sqlite3_exec(db, sql.c_str(), NULL, NULL, &error) != SQLITE_OK) {
    fprintf(stderr, "sqlite: %s (%s)\n", error ? error : "?", sql.c_str());
    sqlite3_free(error);
    return false;
  }
  return true;
}

class Repository {
 public:
  explicit Repository(const std::string &dir) : dir_(dir) {}

  bool Init(const unsigned entries) {
    if (!MakeCacheDirectories(dir_ + "/repo/data", 0700) ||
        !MkdirDeep(dir_ + "/tmp", 0700) || !MkdirDeep(dir_ + "/scratch", 0700))
      return false;
    // Templates: copied and changed with plain SQL, which is much faster
    // than building each catalog through the writable catalog.
    nested_template_ = dir_ + "/scratch/nested_template";
    root_template_ = dir_ + "/scratch/root_template";
    return MakeTemplate(nested_template_, "/n", entries) &&
           MakeTemplate(root_template_, "", 0);
  }

  // A nested catalog at path, made distinct by its version.
  bool MakeNested(const std::string &path, const unsigned version,
                  shash::Any *hash, uint64_t *size) {
    const std::string file = dir_ + "/scratch/work";
    if (!CopyPath2Path(nested_template_, file)) return false;
    sqlite3 *db = NULL;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
    const bool ok =
        Exec(db, "PRAGMA synchronous=OFF;") &&
        Exec(db, "UPDATE properties SET value='" + path +
                     "' WHERE key='root_prefix';") &&
        Exec(db, "INSERT OR REPLACE INTO properties (key, value) VALUES "
                 "('bench_version', '" + StringifyInt(version) + "');");
    sqlite3_close(db);
    return ok && Store(file, hash, size);
  }

  bool MakeRoot(const std::vector<std::string> &paths,
                const std::vector<shash::Any> &hashes,
                const std::vector<uint64_t> &sizes,
                const shash::Any &previous, const unsigned revision,
                shash::Any *hash) {
    const std::string file = dir_ + "/scratch/work";
    if (!CopyPath2Path(root_template_, file)) return false;
    sqlite3 *db = NULL;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
    bool ok = Exec(db, "PRAGMA synchronous=OFF;") && Exec(db, "BEGIN;");
    for (unsigned i = 0; ok && (i < paths.size()); ++i) {
      ok = Exec(db, "INSERT INTO nested_catalogs (path, sha1, size) VALUES ('" +
                        paths[i] + "', '" + hashes[i].ToString() + "', " +
                        StringifyInt(sizes[i]) + ");");
    }
    if (ok && !previous.IsNull()) {
      ok = Exec(db, "INSERT OR REPLACE INTO properties (key, value) VALUES "
                    "('previous_revision', '" + previous.ToString() + "');");
    }
    ok = ok && Exec(db, "INSERT OR REPLACE INTO properties (key, value) "
                        "VALUES ('revision', " + StringifyInt(revision) + ");");
    ok = ok && Exec(db, "COMMIT;");
    sqlite3_close(db);
    uint64_t size;
    return ok && Store(file, hash, &size);
  }

  const std::vector<shash::Any> &objects() const { return objects_; }
  std::string repo() const { return dir_ + "/repo"; }
  std::string tmp() const { return dir_ + "/tmp"; }

 private:
  bool MakeTemplate(const std::string &file, const std::string &root_path,
                    const unsigned entries) {
    {
      UniquePtr<catalog::CatalogDatabase> db(
          catalog::CatalogDatabase::Create(file));
      if (!db.IsValid()) return false;
      if (!db->InsertInitialValues(
              root_path, false, "",
              catalog::DirectoryEntry(catalog::kDirentNegative)))
        return false;
    }
    catalog::WritableCatalog *writable = catalog::WritableCatalog::AttachFreely(
        root_path, file, shash::Any(shash::kSha1), NULL, !root_path.empty());
    if (writable == NULL) return false;
    for (unsigned i = 0; i < entries; ++i) {
      const std::string name = "file" + StringifyInt(i);
      shash::Any content(shash::kSha1);
      content.Randomize(i + 1);
      writable->AddEntry(
          catalog::DirectoryEntryTestFactory::RegularFile(name, 4096, content),
          XattrList(), root_path + "/" + name, root_path);
    }
    if (writable->IsDirty()) writable->Commit();
    delete writable;
    return true;
  }

  bool Store(const std::string &file, shash::Any *hash, uint64_t *size) {
    *hash = shash::Any(shash::kSha1, shash::kSuffixCatalog);
    const std::string compressed = file + ".z";
    if (!zlib::CompressPath2Path(file, compressed, hash)) return false;
    *size = GetFileSize(file);
    const std::string target = dir_ + "/repo/data/" + hash->MakePath();
    if (rename(compressed.c_str(), target.c_str()) != 0) return false;
    objects_.push_back(*hash);
    return true;
  }

  const std::string dir_;
  std::string nested_template_;
  std::string root_template_;
  std::vector<shash::Any> objects_;
};

unsigned g_reported = 0;
void Count(const Data & /* data */) { ++g_reported; }

// Catalogs per second of one traversal, or a negative value when it failed
// or missed catalogs.
template <class TraversalT>
double RunTraversal(Fetcher *fetcher, const shash::Any &root,
                    const typename TraversalT::TraversalType type,
                    const unsigned threads, const unsigned expected) {
  typename TraversalT::Parameters params;
  params.object_fetcher = fetcher;
  params.history = uint64_t(-1);
  params.no_repeat_history = true;
  params.num_threads = threads;
  TraversalT traversal(params);
  traversal.RegisterListener(&Count);
  g_reported = 0;
  const double start = Now();
  const bool ok = traversal.Traverse(root, type);
  const double elapsed = Now() - start;
  if (!ok || g_reported != expected) {
    fprintf(stderr, "traversal failed or incomplete (%u of %u)\n",
            g_reported, expected);
    return -1;
  }
  return expected / elapsed;
}

// The zlib stream of the file at path inflated into *image.
bool Inflate(const std::string &path, std::string *image) {
  image->clear();
  FILE *f = fopen(path.c_str(), "r");
  if (f == NULL) return false;
  z_stream strm;
  strm.zalloc = Z_NULL;
  strm.zfree = Z_NULL;
  strm.opaque = Z_NULL;
  strm.avail_in = 0;
  strm.next_in = Z_NULL;
  if (inflateInit(&strm) != Z_OK) {
    fclose(f);
    return false;
  }
  unsigned char in[64 * 1024];
  unsigned char out[64 * 1024];
  int state = Z_OK;
  bool failed = false;
  size_t have;
  while (!failed && (state != Z_STREAM_END) &&
         ((have = fread(in, 1, sizeof(in), f)) > 0)) {
    strm.avail_in = static_cast<uInt>(have);
    strm.next_in = in;
    do {
      strm.avail_out = sizeof(out);
      strm.next_out = out;
      state = inflate(&strm, Z_NO_FLUSH);
      if ((state == Z_NEED_DICT) || (state == Z_DATA_ERROR) ||
          (state == Z_MEM_ERROR) || (state == Z_STREAM_ERROR)) {
        failed = true;
        break;
      }
      image->append(reinterpret_cast<char *>(out),
                    sizeof(out) - strm.avail_out);
    } while (strm.avail_out == 0);
  }
  inflateEnd(&strm);
  const bool ok = !failed && (state == Z_STREAM_END) && !ferror(f);
  fclose(f);
  return ok;
}

// What the traversal does for each catalog, written out plainly over an
// image in memory; catalogs per second of one pass.
double RunLoop(const Repository &repo) {
  const std::vector<shash::Any> &objects = repo.objects();
  unsigned rows = 0;
  const double start = Now();
  for (unsigned i = 0; i < objects.size(); ++i) {
    const std::string source = repo.repo() + "/data/" + objects[i].MakePath();
    // A fresh image per catalog, as the traversal's fetcher makes one
    std::string image;
    if (!Inflate(source, &image)) return -1;
    sqlite3 *db = NULL;
    if (sqlite3_open_v2(":memory:", &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        NULL) != SQLITE_OK) {
      sqlite3_close(db);
      return -1;
    }
    // Read in place: without the free and resize flags SQLite neither owns
    // nor grows the bytes, and read-only it never writes them.
    const sqlite3_int64 size = static_cast<sqlite3_int64>(image.size());
    if (sqlite3_deserialize(db, "main",
                            reinterpret_cast<unsigned char *>(&image[0]),
                            size, size,
                            SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
      sqlite3_close(db);
      return -1;
    }
    sqlite3_stmt *stmt = NULL;
    sqlite3_prepare_v2(db, "SELECT path, sha1, size FROM nested_catalogs;",
                       -1, &stmt, NULL);
    while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
    sqlite3_finalize(stmt);
    sqlite3_prepare_v2(
        db, "SELECT value FROM properties WHERE key='previous_revision';", -1,
        &stmt, NULL);
    if (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  const double elapsed = Now() - start;
  if (rows == 0) return -1;
  return objects.size() / elapsed;
}

}  // anonymous namespace

int main(int argc, char **argv) {
  const unsigned revisions = (argc > 1) ? atoi(argv[1]) : 50;
  const unsigned num_nested = (argc > 2) ? atoi(argv[2]) : 200;
  const unsigned entries = (argc > 3) ? atoi(argv[3]) : 100;
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);

  // A traversal's host reads no SQLite memory statistics (nothing here sets
  // a heap limit, and catalogs bring no memory manager of their own), and
  // keeping them serializes every allocation of the workers on one global
  // lock. Set before SQLite starts, so for the plain loop as well.
  if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) {
    fprintf(stderr, "SQLite refused to turn off its memory statistics\n");
    return 2;
  }
  bench::PrintLoad("at start");
  const std::string dir = CreateTempDir(bench::ScratchRoot("traversal"));
  if (dir.empty()) {
    fprintf(stderr, "cannot create a scratch directory\n");
    return 2;
  }
  Repository repo(dir);
  if (!repo.Init(entries)) {
    fprintf(stderr, "failed to create catalog templates\n");
    return 2;
  }

  std::vector<std::string> paths(num_nested);
  std::vector<shash::Any> hashes(num_nested);
  std::vector<uint64_t> sizes(num_nested);
  std::vector<unsigned> versions(num_nested, 0);
  shash::Any root;
  unsigned next_change = 0;
  for (unsigned r = 1; r <= revisions; ++r) {
    for (unsigned i = 0; i < num_nested; ++i) {
      const bool changed =
          (r == 1) || ((i >= next_change) && (i < next_change + kChangedPerRevision));
      if (!changed) continue;
      paths[i] = "/n" + StringifyInt(i);
      if (!repo.MakeNested(paths[i], ++versions[i], &hashes[i], &sizes[i])) {
        fprintf(stderr, "failed to create a nested catalog\n");
        return 2;
      }
    }
    if (r > 1) next_change = (next_change + kChangedPerRevision) % num_nested;
    shash::Any previous = root;
    if (!repo.MakeRoot(paths, hashes, sizes, previous, r, &root)) {
      fprintf(stderr, "failed to create a root catalog\n");
      return 2;
    }
  }
  const unsigned distinct = repo.objects().size();
  printf("%u revisions x %u nested catalogs x %u entries: %u distinct "
         "catalogs, %ld cores\n", revisions, num_nested, entries, distinct,
         cores);

  Fetcher fetcher(repo.repo(), repo.tmp());
  // The four measurements take turns within each round, in an order that
  // rotates from round to round, so that all of them see the same machine;
  // best of the rounds.
  enum { kLoop, kBreadth, kDepth, kParallel, kNumCases };
  double best[kNumCases] = {0, 0, 0, 0};
  bool failed = false;
  for (unsigned round = 0; round < kRounds && !failed; ++round) {
    for (unsigned i = 0; i < kNumCases && !failed; ++i) {
      const unsigned which = (round + i) % kNumCases;
      double rate = -1;
      switch (which) {
        case kLoop:
          rate = RunLoop(repo);
          break;
        case kBreadth:
          rate = RunTraversal<Serial>(&fetcher, root, Serial::kBreadthFirst,
                                      1, distinct);
          break;
        case kDepth:
          rate = RunTraversal<Serial>(&fetcher, root, Serial::kDepthFirst, 1,
                                      distinct);
          break;
        case kParallel:
          rate = RunTraversal<Parallel>(&fetcher, root,
                                        Parallel::kBreadthFirst, 8, distinct);
          break;
      }
      if (rate <= 0) failed = true;
      best[which] = std::max(best[which], rate);
    }
  }
  RemoveTree(dir);
  if (failed) return 2;
  const double loop = best[kLoop];
  const double bfs = best[kBreadth];
  const double dfs = best[kDepth];
  const double par = best[kParallel];

  printf("%-32s %10.0f catalogs/s\n", "plain loop", loop);
  printf("%-32s %10.0f catalogs/s  ours/plain %.2f (goal >= 0.5)\n",
         "serial breadth-first", bfs, bfs / loop);
  printf("%-32s %10.0f catalogs/s  ours/plain %.2f (goal >= 0.5)\n",
         "serial depth-first", dfs, dfs / loop);
  printf("%-32s %10.0f catalogs/s  ours/plain %.2f (goal >= 3 on >= 8 cores)\n",
         "parallel breadth-first, 8", par, par / loop);

  bench::PrintLoad("at end");
  bool missed = (bfs < 0.5 * loop) || (dfs < 0.5 * loop);
  if (cores >= 8) missed = missed || (par < 3 * loop);
  else printf("fewer than 8 cores: parallel goal not judged\n");
  return missed ? 1 : 0;
}
