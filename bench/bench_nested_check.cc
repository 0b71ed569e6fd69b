// Entries per second of the check that the gateway's merge runs on a
// publisher's nested catalog before it swaps it in or grafts it
// (receiver::CheckCatalogEntries), over one catalog of 100,000 entries by
// default, against the sqlite3 program reading the same columns of that
// catalog's entry table once (a full scan, output to /dev/null). The check
// reads the table once as well; what it adds over that read is its cost.
// The two take turns in every round (median of the rounds); the catalog is
// built below KELVO_TEST_SCRATCH (or /tmp) and removed at the end.
//   scripts/bench nested_check [entries] [rounds]

#include <stdio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kelvo/catalog.h"
#include "kelvo/catalog_rw.h"
#include "kelvo/catalog_sql.h"
#include "kelvo/receiver/catalog_entry_check.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/xattr.h"
#include "test/common/directory_entry_factory.h"

using bench::Now;

namespace {

// The check reads the rows once, as the scan does, and adds an MD5 of every
// path and a sort by directory, in memory; the scan formats every row as
// text. Taking more than twice as long as the scan would mean it reads or
// copies more than it must.
const double kGoal = 0.5;
const char *kRoot = "/n";
const unsigned kFilesPerDirectory = 999;

catalog::DirectoryEntry Directory(const std::string &name,
                                  const uint32_t num_subdirs) {
  catalog::DirectoryEntryTestFactory::Metadata metadata;
  metadata.name = name;
  metadata.mode = S_IFDIR | 0755;
  metadata.size = 4096;
  metadata.linkcount = 2 + num_subdirs;
  return catalog::DirectoryEntryTestFactory::Make(metadata);
}

// A nested catalog rooted at /n: directories of 999 files each below its
// root, entries in all (the root entry not counted).
bool MakeCatalog(const std::string &file, const unsigned entries) {
  const unsigned num_dirs = (entries + kFilesPerDirectory) /
                            (kFilesPerDirectory + 1);
  {
    UniquePtr<catalog::CatalogDatabase> db(
        catalog::CatalogDatabase::Create(file));
    if (!db.IsValid()) return false;
    if (!db->InsertInitialValues(kRoot, false, "", Directory("n", num_dirs)))
      return false;
  }
  UniquePtr<catalog::WritableCatalog> writable(
      catalog::WritableCatalog::AttachFreely(kRoot, file,
                                             shash::Any(shash::kSha1), NULL,
                                             true));
  if (!writable.IsValid()) return false;
  unsigned made = 0;
  for (unsigned d = 0; (d < num_dirs) && (made < entries); ++d) {
    const std::string dir = std::string(kRoot) + "/d" + StringifyInt(d);
    writable->AddEntry(Directory("d" + StringifyInt(d), 0), XattrList(), dir,
                       kRoot);
    ++made;
    for (unsigned f = 0; (f < kFilesPerDirectory) && (made < entries); ++f) {
      const std::string name = "file" + StringifyInt(f);
      shash::Any content(shash::kSha1);
      content.Randomize(made);
      writable->AddEntry(
          catalog::DirectoryEntryTestFactory::RegularFile(name, 4096, content),
          XattrList(), dir + "/" + name, dir);
      ++made;
    }
  }
  writable->Commit();
  return true;
}

// Entries per second of one check, or a negative value when it refused the
// catalog.
double RunCheck(const catalog::Catalog &catalog, const unsigned entries) {
  catalog::Catalog::NestedCatalogList nested;
  std::string error;
  const double start = Now();
  const bool ok = receiver::CheckCatalogEntries(catalog, &nested, &error);
  const double elapsed = Now() - start;
  if (!ok) {
    fprintf(stderr, "the check refused the catalog: %s\n", error.c_str());
    return -1;
  }
  return entries / elapsed;
}

// Entries per second of the sqlite3 program's scan, or a negative value.
double RunScan(const std::string &file, const unsigned entries) {
  std::vector<std::string> argv;
  argv.push_back("sqlite3");
  argv.push_back(file);
  argv.push_back(
      "SELECT md5path_1, md5path_2, parent_1, parent_2, hardlinks, mode, "
      "flags, name FROM catalog;");
  const double start = Now();
  const int status = bench::RunQuiet(argv);
  const double elapsed = Now() - start;
  if (status != 0) {
    fprintf(stderr, "sqlite3 failed (%d)\n", status);
    return -1;
  }
  return entries / elapsed;
}

}  // anonymous namespace

int main(int argc, char **argv) {
  const unsigned entries = (argc > 1) ? atoi(argv[1]) : 100000;
  const unsigned rounds = (argc > 2) ? atoi(argv[2]) : 7;
  if ((entries == 0) || (rounds == 0)) {
    fprintf(stderr, "usage: bench_nested_check [entries] [rounds]\n");
    return 2;
  }
  bench::PrintLoad("at start");
  const std::string dir = CreateTempDir(bench::ScratchRoot("nested_check"));
  if (dir.empty()) {
    fprintf(stderr, "cannot create a scratch directory\n");
    return 2;
  }
  const std::string file = dir + "/catalog";
  if (!MakeCatalog(file, entries)) {
    fprintf(stderr, "failed to create the catalog\n");
    RemoveTree(dir);
    return 2;
  }
  UniquePtr<catalog::Catalog> catalog(catalog::Catalog::AttachFreely(
      kRoot, file, shash::Any(shash::kSha1), NULL, true));
  if (!catalog.IsValid()) {
    fprintf(stderr, "cannot open the catalog\n");
    RemoveTree(dir);
    return 2;
  }
  printf("one nested catalog of %u entries, %u rounds\n", entries, rounds);

  // A first pass of each brings the file into the page cache for both.
  bool failed = (RunCheck(*catalog, entries) <= 0) ||
                (RunScan(file, entries) <= 0);
  std::vector<double> ours, peer;
  for (unsigned round = 0; (round < rounds) && !failed; ++round) {
    for (unsigned i = 0; (i < 2) && !failed; ++i) {
      const bool check_first = ((round % 2) == 0);
      if ((i == 0) == check_first) {
        const double rate = RunCheck(*catalog, entries);
        failed = (rate <= 0);
        ours.push_back(rate);
      } else {
        const double rate = RunScan(file, entries);
        failed = (rate <= 0);
        peer.push_back(rate);
      }
    }
  }
  catalog.Destroy();
  RemoveTree(dir);
  if (failed) return 2;

  bool ok = true;
  bench::Report("check of a nested catalog", bench::Median(ours) / 1000,
                bench::Median(peer) / 1000, "k/s", kGoal, &ok);
  printf("check %.1f ms, sqlite3 scan %.1f ms (medians)\n",
         entries / bench::Median(ours) * 1000,
         entries / bench::Median(peer) * 1000);
  bench::PrintLoad("at end");
  return ok ? 0 : 1;
}
