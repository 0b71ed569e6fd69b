/*
 * Merges a publisher's commit into a repository with the receiver's merge tool and checks that
 * sound commits go in and unfit ones are refused. A CatalogTestTool stores a series of directory
 * trees as catalog revisions; the root hashes of two of them describe the change, and a manifest
 * names the repository it goes into. Merge() hands these to the tool with a lease path, and the
 * manifest carries the state from one merge to the next. Many tests damage a stored catalog with
 * SQL, expect the manifest to stay as it was, then merge the sound commit. Trees are picked by
 * history index, so the order of Apply() calls matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelvo/catalog_mgr_ro.h"
#include "kelvo/catalog_mgr_rw.h"
#include "kelvo/manifest.h"
#include "kelvo/receiver/catalog_merge_tool.h"
#include "kelvo/receiver/params.h"
#include "kelvo/server_tool.h"
#include "kelvo/statistics.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/directory_entry_factory.h"
#include "test/common/log_capture.h"
#include "test/common/process_state_check.h"

namespace {

typedef receiver::CatalogMergeTool<catalog::WritableCatalogManager,
                                   catalog::SimpleCatalogManager>
    MergeTool;

// Four different strings of 40 hex digits, the length of a SHA-1 digest. Files that get different
// entries differ in content hash, so a merge that mixes up two files shows in the compared trees.
const char *kHashes[] = {"b026324c6904b2a9cb4b88d6d61c81d100000000",
                         "26ab0db90d72e28ad0ba1e22ee51051000000000",
                         "6d7fce9fee471194aa8b5b6e47267f0300000000",
                         "48a24b70a0b376535542b996af51739800000000"};

// Builds the starting tree: /dir/file1, /dir/dir/file2 and /file3. A parent has to be added before
// what lies in it, and the second "dir" is a directory inside the first. The checks are EXPECT_
// and not ASSERT_ because gtest's ASSERT_ macros return without a value and so don't compile in a
// function that returns one.
DirSpec MakeBaseSpec() {
  DirSpec spec;
  EXPECT_TRUE(spec.AddDirectory("dir", "", 4096));
  EXPECT_TRUE(spec.AddFile("file1", "dir", kHashes[0], 4096));
  EXPECT_TRUE(spec.AddDirectory("dir", "dir", 4096));
  EXPECT_TRUE(spec.AddFile("file2", "dir/dir", kHashes[1], 4096));
  EXPECT_TRUE(spec.AddFile("file3", "", kHashes[2], 4096));
  return spec;
}

receiver::Params MakeMergeToolParams(const std::string &name) {
  const std::string repo = GetCurrentWorkingDirectory() + "/" + name;
  receiver::Params params;
  params.stratum0 = "file://" + repo;
  params.spooler_configuration = "local," + repo + "/data/txn," + repo;
  params.hash_alg = shash::kSha1;
  params.compression_alg = zlib::kZlibDefault;
  params.generate_legacy_bulk_chunks = false;
  params.use_file_chunking = true;
  // The three chunk sizes are 4, 8 and 16 MiB, in ascending order. The files in these tests are
  // far smaller, at most 8192 bytes by their catalog entries; chunked files come from SQL edits
  // instead.
  params.min_chunk_size = 4194304;
  params.avg_chunk_size = 8388608;
  params.max_chunk_size = 16777216;
  params.enforce_limits = false;
  params.nested_kcatalog_limit = 0;
  params.root_kcatalog_limit = 0;
  params.file_mbyte_limit = 0;
  params.use_autocatalogs = false;
  params.max_weight = 0;
  params.min_weight = 0;
  return params;
}

// The SQL that adds a chunk row to the file named name.
std::string ChunkRowSql(const std::string &name, unsigned offset,
                        unsigned size) {
  // INSERT with SELECT takes the path key from the file's own catalog row, which ties the chunk to
  // the file without computing the key here. It adds one row for each catalog entry of that name,
  // so the name should occur once in the edited catalog, and adds nothing if there is none. The
  // chunk hash is 20 random bytes, so no stored object stands behind it. The name goes into the
  // statement unquoted and must hold no single quote.
  return "INSERT INTO chunks (md5path_1, md5path_2, offset, size, hash) "
         "SELECT md5path_1, md5path_2, " +
         StringifyUint(offset) + ", " + StringifyUint(size) +
         ", randomblob(20) FROM catalog WHERE name = '" + name + "';";
}

// A regular file of the tree descriptions with a link count.
void AddHardlinkedFile(DirSpec *spec, const std::string &name,
                       const std::string &parent, uint32_t linkcount) {
  // The entry is built from metadata because the link count has to be set freely. The count is
  // only a claim of the entry: the tests add a single name with count 2 or 3 and no second name
  // for the same file.
  catalog::DirectoryEntryTestFactory::Metadata metadata;
  metadata.name = name;
  metadata.mode = S_IFREG | 0644;
  metadata.size = 4096;
  metadata.linkcount = linkcount;
  metadata.checksum =
      shash::MkFromHexPtr(shash::HexPtr(std::string(kHashes[3])));
  const catalog::DirectoryEntry entry =
      catalog::DirectoryEntryTestFactory::Make(metadata);
  EXPECT_TRUE(spec->AddDirectoryEntry(entry, XattrList(), parent));
}

}  // anonymous namespace

// The fixture holds no data members. Each test makes its own CatalogTestTool with a repository
// name of its own, and what passes between merges is the manifest the test hands in.
class T_CatalogMergeTool : public ::testing::Test {
 protected:
  // Merges the difference of history entries 1 and 2 into first_manifest;
  // the merged tree goes into *output.
  struct MergeResult {
    // run_ok starts as false and the manifest path as empty, so a merge that stops early reads as
    // failed. The tests for refused commits rely on the path staying empty.
    MergeResult() : run_ok(false), revision(0) {}
    bool run_ok;
    std::string manifest_path;
    shash::Any root_hash;
    uint64_t revision;
  };

  // The new revision is history entry 2 unless new_root is given, the old
  // one entry 1 unless old_root is.
  MergeResult Merge(CatalogTestTool *tester, const std::string &name,
                    manifest::Manifest *first_manifest,
                    const std::string &lease_path, perf::Statistics *stats,
                    const shash::Any &new_root = shash::Any(),
                    const shash::Any &old_root = shash::Any()) {
    // Each call sets up a new download manager and a new merge tool, so successive merges share
    // nothing in memory but the manifest. After a successful run the caller can pass the same
    // manifest again to build the next commit on top, as the test with two commits does.
    MergeResult result;
    ServerTool server_tool;
    EXPECT_TRUE(server_tool.InitDownloadManager(true, ""));
    const receiver::Params params = MakeMergeToolParams(name);
    // Entry 0 is in the history before the first Apply(), so the first applied tree is entry 1 and
    // the second entry 2. The conditional below indexes the history only where no root was given.
    const CatalogTestTool::History history = tester->history();
    // A null root hash means "not given" and selects the history entry. EditCatalog() also yields
    // a null hash when it fails, so a caller who passed that on would merge the undamaged tree
    // without noticing. This is why the tests assert that edited roots are not null before they
    // call Merge().
    MergeTool merge_tool(params.stratum0,
                         old_root.IsNull() ? history[1].second : old_root,
                         new_root.IsNull() ? history[2].second : new_root,
                         PathString(lease_path),
                         GetCurrentWorkingDirectory() + "/merge_tool",
                         server_tool.download_manager(), first_manifest, stats,
                         "");
    EXPECT_TRUE(merge_tool.Init());
    result.run_ok = merge_tool.Run(params, &result.manifest_path,
                                   &result.root_hash, &result.revision);
    return result;
  }

  // The tree of the manifest that the merge wrote.
  void ExpectMergedTree(CatalogTestTool *tester, const MergeResult &result,
                        DirSpec *output) {
    // An ASSERT_ that fails here leaves this helper only, not the test that called it. The caller
    // goes on with its output tree as it was, and the comparisons that follow then fail as well.
    ASSERT_TRUE(result.run_ok);
    // The manifest is read back from the file the merge wrote, so the root hash is checked in two
    // places: as Run() reported it and as it was stored. LoadFile() returns a pointer that the
    // UniquePtr owns and deletes.
    UniquePtr<manifest::Manifest> merged(
        manifest::Manifest::LoadFile(result.manifest_path));
    ASSERT_TRUE(merged.IsValid());
    EXPECT_EQ(result.root_hash, merged->catalog_hash());
    EXPECT_TRUE(tester->DirSpecAtRootHash(merged->catalog_hash(), output));
  }
};

TEST_F(T_CatalogMergeTool, CRUD) {
  const DirSpec spec1 = MakeBaseSpec();
  CatalogTestTool tester("test");
  ASSERT_TRUE(tester.Init());
  ASSERT_TRUE(tester.Apply("first", spec1));
  // The manifest is copied before the second Apply(), because the tester's own manifest moves on
  // to the newer tree. The copy is the repository as it stood before the commit.
  manifest::Manifest first_manifest = *tester.manifest();

  DirSpec spec2 = spec1;
  EXPECT_TRUE(spec2.AddDirectory("new_dir", "dir", 4096));
  EXPECT_TRUE(spec2.AddFile("new_file.txt", "dir/new_dir", kHashes[3], 1024));
  const DirSpecItem *old_item = spec2.Item("dir/file1");
  ASSERT_TRUE(old_item != NULL);
  // The changed entry keeps name, checksum, extended attributes and parent and doubles the size, 2
  // * 4096 = 8192. The merge therefore has to notice a change that the content hash doesn't show.
  const DirSpecItem changed(
      catalog::DirectoryEntryTestFactory::RegularFile(
          old_item->entry_base().name().ToString(),
          2 * old_item->entry_base().size(),
          old_item->entry_base().checksum()),
      old_item->xattrs(), old_item->parent());
  spec2.SetItem(changed, "dir/file1");
  // This takes away the directory and file2 in it, which gives the statistics below one removed
  // directory and one removed file.
  spec2.RemoveItemRec("dir/dir");
  EXPECT_TRUE(tester.Apply("second", spec2));

  perf::Statistics stats;
  const MergeResult result =
      Merge(&tester, "test", &first_manifest, "", &stats);
  EXPECT_EQ(2U, result.revision);
  DirSpec output;
  ExpectMergedTree(&tester, result, &output);
  // The trees are compared in their text form, so a mismatch prints both trees. The checks after
  // it look at single entries, which tells apart a wrong merge from a wrong comparison.
  std::string expected, actual;
  spec2.ToString(&expected);
  output.ToString(&actual);
  EXPECT_STREQ(expected.c_str(), actual.c_str());

  const DirSpecItem *file1 = output.Item("dir/file1");
  ASSERT_TRUE(file1 != NULL);
  EXPECT_EQ(8192U, file1->entry_base().size());
  const DirSpecItem *new_file = output.Item("dir/new_dir/new_file.txt");
  ASSERT_TRUE(new_file != NULL);
  EXPECT_EQ(1024U, new_file->entry_base().size());
  EXPECT_TRUE(output.Item("dir/dir") == NULL);

  // Each counter is 1: new_file.txt is added, file2 removed, file1 changed, new_dir added and
  // dir/dir removed. A removal that took the directory without counting its contents would show
  // here.
  EXPECT_EQ(1, stats.Lookup("publish.n_files_added")->Get());
  EXPECT_EQ(1, stats.Lookup("publish.n_files_removed")->Get());
  EXPECT_EQ(1, stats.Lookup("publish.n_files_changed")->Get());
  EXPECT_EQ(1, stats.Lookup("publish.n_directories_added")->Get());
  EXPECT_EQ(1, stats.Lookup("publish.n_directories_removed")->Get());
}

TEST_F(T_CatalogMergeTool, Symlink) {
  DirSpec base;
  EXPECT_TRUE(base.AddDirectory("foo", "", 4096));
  EXPECT_TRUE(base.AddDirectory("bar", "", 4096));
  EXPECT_TRUE(base.AddDirectory("baz", "bar", 4096));
  // The directory to be replaced is a nested catalog of its own, so the merge has to drop a
  // catalog and put a link at the place where it was mounted.
  EXPECT_TRUE(base.AddNestedCatalog("bar/baz"));
  CatalogTestTool tester("test_symlink");
  ASSERT_TRUE(tester.Init());
  ASSERT_TRUE(tester.Apply("base", base));
  manifest::Manifest first_manifest = *tester.manifest();

  DirSpec update = base;
  update.RemoveItemRec("bar/baz");
  // The size of a symbolic link is the length of its target, 4 for "/foo".
  EXPECT_TRUE(update.LinkFile("baz", "bar", "/foo", 4));
  EXPECT_TRUE(tester.Apply("second", update));

  perf::Statistics stats;
  const MergeResult result =
      Merge(&tester, "test_symlink", &first_manifest, "", &stats);
  EXPECT_EQ(2U, result.revision);
  DirSpec output;
  ExpectMergedTree(&tester, result, &output);
  EXPECT_TRUE(tester.DirSpecAtRootHash(result.root_hash, &output));
  std::string expected, actual;
  update.ToString(&expected);
  output.ToString(&actual);
  EXPECT_STREQ(expected.c_str(), actual.c_str());
}

TEST_F(T_CatalogMergeTool, LeasePathLimitsTheChanges) {
  const DirSpec spec1 = MakeBaseSpec();
  CatalogTestTool tester("test_lease");
  ASSERT_TRUE(tester.Init());
  ASSERT_TRUE(tester.Apply("first", spec1));
  manifest::Manifest first_manifest = *tester.manifest();

  DirSpec spec2 = spec1;
  EXPECT_TRUE(spec2.AddFile("new_file", "dir", kHashes[3], 100));
  // An entry of the root directory is addressed as "/file3", with a leading slash because its
  // parent path is empty. Deeper entries such as "dir/file1" have none.
  const DirSpecItem *file3 = spec2.Item("/file3");
  ASSERT_TRUE(file3 != NULL);
  // file3 grows from 4096 to 8192 bytes in the publisher's tree, but it lies in the root directory
  // and so outside the lease "dir". The merge must leave this change out although the new root
  // catalog contains it.
  spec2.SetItem(DirSpecItem(catalog::DirectoryEntryTestFactory::RegularFile(
                                "file3", 8192, file3->entry_base().checksum()),
                            file3->xattrs(), file3->parent()),
                "/file3");
  spec2.RemoveItemRec("dir/dir");
  EXPECT_TRUE(tester.Apply("second", spec2));

  perf::Statistics stats;
  const MergeResult result =
      Merge(&tester, "test_lease", &first_manifest, "dir", &stats);
  DirSpec output;
  ExpectMergedTree(&tester, result, &output);

  // outside the lease: as before
  const DirSpecItem *merged_file3 = output.Item("/file3");
  ASSERT_TRUE(merged_file3 != NULL);
  EXPECT_EQ(4096U, merged_file3->entry_base().size());
  // inside: as published
  EXPECT_TRUE(output.Item("dir/new_file") != NULL);
  // The removal lies inside the lease and must arrive. Both the directory and the file in it are
  // looked up, since an entry left behind without its parent would be an error of its own.
  EXPECT_TRUE(output.Item("dir/dir") == NULL);
  EXPECT_TRUE(output.Item("dir/dir/file2") == NULL);
  EXPECT_TRUE(output.Item("dir/file1") != NULL);
  // file3 is the one file that changed rather than being added or removed, and it is outside the
  // lease. A count of 1 would mean the walk had left the lease.
  EXPECT_EQ(0, stats.Lookup("publish.n_files_changed")->Get());
}

TEST_F(T_CatalogMergeTool, RemovedHardlinkFailsTheMerge) {
  DirSpec spec1 = MakeBaseSpec();
  // A link count of 2 says that another name shares the file. This entry is already in the old
  // tree, so the commit below removes it instead of adding it.
  AddHardlinkedFile(&spec1, "linked", "dir", 2);
  CatalogTestTool tester("test_hardlink_removal");
  ASSERT_TRUE(tester.Init());
  ASSERT_TRUE(tester.Apply("first", spec1));
  manifest::Manifest first_manifest = *tester.manifest();
  // Hash and revision are noted before the merge because the merge tool works on this manifest
  // object through a pointer. Comparing afterwards shows whether a failed run changed it.
  const shash::Any first_root = first_manifest.catalog_hash();
  const uint64_t first_revision = first_manifest.revision();

  DirSpec spec2 = spec1;
  spec2.RemoveItemRec("dir/linked");
  // A harmless addition goes along with the refused removal. The merge has to drop both, since a
  // commit goes in as a whole or not at all.
  EXPECT_TRUE(spec2.AddFile("after", "dir", kHashes[3], 100));
  EXPECT_TRUE(tester.Apply("second", spec2));

  // The capture has to exist before the merge runs in order to see its messages.
  LogCapture log;
  perf::Statistics stats;
  const MergeResult result =
      Merge(&tester, "test_hardlink_removal", &first_manifest, "", &stats);
  EXPECT_FALSE(result.run_ok);
  EXPECT_TRUE(log.Contains(kLogReceiver, "Removal of file linked with "
                                         "linkcount > 1 is not supported"));
  // nothing committed, no manifest written
  EXPECT_EQ(first_root, first_manifest.catalog_hash());
  EXPECT_EQ(first_revision, first_manifest.revision());
  // The root hash is reported even though the run failed, and it is the unchanged one of the
  // repository. The empty manifest path is what shows that nothing was written.
  EXPECT_EQ(first_root, result.root_hash);
  EXPECT_TRUE(result.manifest_path.empty());
}

TEST_F(T_CatalogMergeTool, AddedHardlinkIsSplit) {
  const DirSpec spec1 = MakeBaseSpec();
  CatalogTestTool tester("test_hardlink_split");
  ASSERT_TRUE(tester.Init());
  ASSERT_TRUE(tester.Apply("first", spec1));
  manifest::Manifest first_manifest = *tester.manifest();

  DirSpec spec2 = spec1;
  AddHardlinkedFile(&spec2, "linked", "dir", 3);
  EXPECT_TRUE(tester.Apply("second", spec2));
  // The publisher's catalog is read first to make sure that it really holds a link count of 3.
  // Without this, a count of 1 after the merge could come from the setup and would prove nothing.
  catalog::DirectoryEntry published;
  ASSERT_TRUE(
      tester.FindEntry(tester.history()[2].second, "/dir/linked", &published));
  ASSERT_EQ(3U, published.linkcount());

  LogCapture log;
  perf::Statistics stats;
  const MergeResult result =
      Merge(&tester, "test_hardlink_split", &first_manifest, "", &stats);
  // Unlike the removal of a hardlink, adding one doesn't fail the merge. It leaves a log message,
  // and the entry is stored as a file of its own.
  ASSERT_TRUE(result.run_ok);
  EXPECT_TRUE(log.Contains(kLogReceiver, "Hardlink found: linked. Hardlinks "
                                         "are not supported"));
  catalog::DirectoryEntry merged;
  ASSERT_TRUE(tester.FindEntry(result.root_hash, "/dir/linked", &merged));
  // The count drops from 3 to 1 and the hardlink group is 0, so the merged entry no longer claims
  // to share its content with another name.
  EXPECT_EQ(1U, merged.linkcount());
  EXPECT_EQ(0U, merged.hardlink_group());
}

// Entries of a publisher's catalogs that the output catalogs cannot store
// (they would stop the program there) are refused: the merge fails and
// nothing is committed.
TEST_F(T_CatalogMergeTool, UnstorableEntriesFailTheMerge) {
  // Each case damages one entry of the new tree by SQL and names the message that the merge must
  // log. The flag values are combined with OR, so the entry keeps its other flags: 64 marks a
  // chunked file, 128 an external one, and 1792 (256 + 512 + 1024) leaves the hash with no known
  // algorithm. In the chunk cases new_file has 100 bytes, so chunks of 60 and 39 bytes end at 99
  // and fall one byte short.
  const struct {
    const char *name;
    // A std::string and not a char pointer, because some of the statements are put together with
    // ChunkRowSql() and must live as long as the table.
    std::string sql;
    const char *message;
  } cases[] = {
      {"file hash of no known algorithm",
       "UPDATE catalog SET flags = flags | 1792 WHERE name = 'new_file';",
       "entry dir/new_file cannot be stored (unknown hash algorithm)"},
      {"directory hash of no known algorithm",
       "UPDATE catalog SET flags = flags | 1792, hash = randomblob(20) "
       "WHERE name = 'new_dir';",
       "entry dir/new_dir cannot be stored (unknown hash algorithm)"},
      {"file without content hash",
       "UPDATE catalog SET hash = NULL WHERE name = 'new_file';",
       "entry dir/new_file cannot be stored (no content hash)"},
      {"external symbolic link",
       "UPDATE catalog SET flags = flags | 128 WHERE name = 'new_link';",
       "entry dir/new_link cannot be stored (external flag on a non-regular "
       "file)"},
      // Chunks carry the content; the flags name no algorithm to read them
      // with.
      {"chunked file without usable hash",
       "UPDATE catalog SET flags = flags | 64 | 1792, hash = NULL "
       "WHERE name = 'new_file'; INSERT INTO chunks (md5path_1, md5path_2, "
       "offset, size, hash) SELECT md5path_1, md5path_2, 0, 100, "
       "randomblob(20) FROM catalog WHERE name = 'new_file';",
       "entry dir/new_file cannot be stored (unknown hash algorithm)"},
      {"chunked file without chunks",
       "UPDATE catalog SET flags = flags | 64 WHERE name = 'new_file';",
       "entry dir/new_file cannot be stored (chunked file without chunks)"},
      {"chunks short of the file's size",
       "UPDATE catalog SET flags = flags | 64 WHERE name = 'new_file'; "
       "INSERT INTO chunks (md5path_1, md5path_2, offset, size, hash) "
       "SELECT md5path_1, md5path_2, 0, 60, randomblob(20) FROM catalog "
       "WHERE name = 'new_file';",
       "entry dir/new_file cannot be stored (chunks that do not cover its "
       "size)"},
      // The last byte lies in no chunk.
      {"chunks ending one byte short of the file's size",
       "UPDATE catalog SET flags = flags | 64 WHERE name = 'new_file'; " +
           ChunkRowSql("new_file", 0, 60) + ChunkRowSql("new_file", 60, 39),
       "entry dir/new_file cannot be stored (chunks that do not cover its "
       "size)"},
      // Ten bytes in chunks at 0 and 6 of 5 bytes each: their sizes add up
      // to the file's, but byte 5 lies in none and the second runs past the
      // end.
      {"chunks with a gap, their sizes adding up",
       "UPDATE catalog SET flags = flags | 64, size = 10 "
       "WHERE name = 'new_file'; " +
           ChunkRowSql("new_file", 0, 5) + ChunkRowSql("new_file", 6, 5),
       "entry dir/new_file cannot be stored (chunks that do not cover its "
       "size)"},
      // Names that don't name the entry's path: the walk refuses them.
      {"file without name",
       "UPDATE catalog SET name = '' WHERE name = 'new_file';",
       "Entry '' of /dir in new catalog has a name that is no path component"},
      {"directory named .",
       "UPDATE catalog SET name = '.' WHERE name = 'new_dir';",
       "Entry '.' of /dir in new catalog has a name that is no path component"},
      {"link named ..",
       "UPDATE catalog SET name = '..' WHERE name = 'new_link';",
       "Entry '..' of /dir in new catalog has a name that is no path "
       "component"},
      {"file named with a slash",
       "UPDATE catalog SET name = 'new_dir/x' WHERE name = 'new_file';",
       "Entry 'new_dir/x' of /dir in new catalog has a name that is no path "
       "component"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Each case gets a repository of its own, numbered by its index, so a merged or damaged tree
    // of one case can't influence the next.
    const std::string name = "test_unstorable" + StringifyInt(i);
    const DirSpec spec1 = MakeBaseSpec();
    CatalogTestTool tester(name);
    ASSERT_TRUE(tester.Init());
    ASSERT_TRUE(tester.Apply("first", spec1));
    manifest::Manifest first_manifest = *tester.manifest();
    const shash::Any first_root = first_manifest.catalog_hash();

    DirSpec spec2 = spec1;
    // These three entries are the ones the SQL of the cases addresses by name. The size of 100 is
    // part of the chunk cases, and the link's size of 8 is the length of "new_file".
    EXPECT_TRUE(spec2.AddFile("new_file", "dir", kHashes[3], 100));
    EXPECT_TRUE(spec2.AddDirectory("new_dir", "dir", 4096));
    EXPECT_TRUE(spec2.LinkFile("new_link", "dir", "new_file", 8));
    ASSERT_TRUE(tester.Apply("second", spec2));
    // EditCatalog() stores the changed catalog under a new hash and returns it. The undamaged
    // catalog stays in the storage as history entry 2, which lets the sound merge at the end of
    // the loop still find it.
    const shash::Any broken =
        tester.EditCatalog(tester.history()[2].second, cases[i].sql);
    ASSERT_FALSE(broken.IsNull());

    LogCapture log;
    perf::Statistics stats;
    const MergeResult result =
        Merge(&tester, name, &first_manifest, "dir", &stats, broken);
    EXPECT_FALSE(result.run_ok);
    // The search isn't limited to one log source, because the messages differ in origin: the walk
    // reports a bad name under kLogKelvo, while entries that cannot be stored are reported under
    // kLogReceiver.
    EXPECT_TRUE(log.Contains(cases[i].message));
    EXPECT_EQ(first_root, first_manifest.catalog_hash());
    EXPECT_TRUE(result.manifest_path.empty());
    // The sound tree of the same lease merges right after.
    perf::Statistics sound_stats;
    // With no roots given, this merges history entry 1 to entry 2, the undamaged commit, into the
    // same manifest. It succeeds only if the refused run left the repository usable, and it also
    // shows that the damage alone caused the refusal.
    EXPECT_TRUE(
        Merge(&tester, name, &first_manifest, "dir", &sound_stats).run_ok);
  }
}

// The lease lies below a nested catalog whose new version is missing from
// the storage: the read-only manager's failure to fetch it fails the merge.
TEST_F(T_CatalogMergeTool, MissingNestedCatalogFailsTheMerge) {
  // /dir/sub is a nested catalog and the directory x lies in it. A lease on dir/sub/x can
  // therefore be walked only after the catalog of /dir/sub has been loaded.
  DirSpec spec1;
  EXPECT_TRUE(spec1.AddDirectory("dir", "", 4096));
  EXPECT_TRUE(spec1.AddDirectory("sub", "dir", 4096));
  EXPECT_TRUE(spec1.AddDirectory("x", "dir/sub", 4096));
  EXPECT_TRUE(spec1.AddNestedCatalog("dir/sub"));
  CatalogTestTool tester("test_missing_nested");
  ASSERT_TRUE(tester.Init());
  ASSERT_TRUE(tester.Apply("first", spec1));
  manifest::Manifest first_manifest = *tester.manifest();
  const shash::Any first_root = first_manifest.catalog_hash();

  DirSpec spec2 = spec1;
  // The new file changes the catalog of /dir/sub, so the new tree refers to a catalog object that
  // the old tree doesn't use. Removing that object leaves the old tree readable.
  EXPECT_TRUE(spec2.AddFile("file", "dir/sub/x", kHashes[0], 100));
  ASSERT_TRUE(tester.Apply("second", spec2));
  // The lookup allocates the hex string and leaves it to the caller, who has to release it with
  // free(). It is copied into a std::string before that.
  char *nested_hex = NULL;
  ASSERT_TRUE(tester.LookupNestedCatalogHash(tester.history()[2].second,
                                             "/dir/sub", &nested_hex));
  // The hash is built with the catalog suffix so that MakePath() leads to the stored catalog
  // object. The assertion on unlink() makes sure the object was there and is now gone; otherwise
  // the merge would succeed for a reason unrelated to the test.
  const shash::Any nested = shash::MkFromHexPtr(
      shash::HexPtr(std::string(nested_hex)), shash::kSuffixCatalog);
  free(nested_hex);
  ASSERT_EQ(0, unlink((tester.repo_name() + "/data/" + nested.MakePath())
                          .c_str()));

  LogCapture log;
  perf::Statistics stats;
  const MergeResult result = Merge(&tester, "test_missing_nested",
                                   &first_manifest, "dir/sub/x", &stats);
  EXPECT_FALSE(result.run_ok);
  // Two messages are expected: the reason from the catalog code, and the receiver's own message
  // naming the lease whose changes were given up.
  EXPECT_TRUE(log.Contains(kLogKelvo, "failed to load"));
  EXPECT_TRUE(
      log.Contains(kLogReceiver, "Could not merge the changes of dir/sub/x"));
  EXPECT_EQ(first_root, first_manifest.catalog_hash());
  EXPECT_TRUE(result.manifest_path.empty());
}

namespace {

// Returns a null hash if the tree below root has no nested catalog at the path, so callers must
// check the result before they edit or compare with it. The path is absolute, as in "/a/l/n". The
// looked-up string belongs to this function and is freed once the hash has been made from it.
shash::Any NestedCatalogHash(CatalogTestTool *tester, const shash::Any &root,
                             const std::string &path) {
  char *hex = NULL;
  if (!tester->LookupNestedCatalogHash(root, path, &hex)) return shash::Any();
  const shash::Any hash = shash::MkFromHexPtr(shash::HexPtr(std::string(hex)),
                                              shash::kSuffixCatalog);
  free(hex);
  return hash;
}

// The catalog of child, edited by the SQL statements, put in place of the
// old one in the catalog of parent, which is stored anew too.
shash::Any EditNested(CatalogTestTool *tester, const shash::Any &parent,
                      const std::string &child_path, const shash::Any &child,
                      const std::string &sql) {
  // The child comes first because the parent names it by hash: a changed child has a new hash, and
  // the parent's row has to be updated to it. The result is the hash of the new parent. This
  // covers one level, so the child must be listed directly in the given parent. A null hash from
  // either edit is passed on.
  const shash::Any edited = tester->EditCatalog(child, sql);
  if (edited.IsNull()) return shash::Any();
  return tester->EditCatalog(parent, "UPDATE nested_catalogs SET sha1 = '" +
                                         edited.ToString() +
                                         "' WHERE path = '" + child_path +
                                         "';");
}

// The root catalog root with the nested catalog at mountpoints[0] edited by
// the SQL statements, and each catalog above it (at the other mountpoints,
// then the root) stored anew, listing the edited one below it.
shash::Any EditAlongPath(CatalogTestTool *tester, const shash::Any &root,
                         const std::vector<std::string> &mountpoints,
                         const std::string &sql) {
  // The mountpoints run from the innermost to the outermost, and there must be at least one. With
  // {"/n/y", "/n"} the catalog of /n/y is edited first, then its new hash is written into the
  // catalog of /n, and last the new hash of /n into the root.
  shash::Any edited = tester->EditCatalog(
      NestedCatalogHash(tester, root, mountpoints[0]), sql);
  // The loop runs one step past the last mountpoint, and that step updates the root catalog. The
  // parents are looked up in the unedited root; this works because each of them is edited exactly
  // once, after the catalog below it.
  for (unsigned i = 1; i <= mountpoints.size(); ++i) {
    if (edited.IsNull()) return edited;
    const shash::Any parent = (i < mountpoints.size())
                                  ? NestedCatalogHash(tester, root,
                                                      mountpoints[i])
                                  : root;
    edited = tester->EditCatalog(parent, "UPDATE nested_catalogs SET sha1 = '" +
                                             edited.ToString() +
                                             "' WHERE path = '" +
                                             mountpoints[i - 1] + "';");
  }
  return edited;
}

// The root catalog of the new tree with the nested catalog of /a/l/n (in
// the catalog of /a) replaced by catalog.
shash::Any PutAtALN(CatalogTestTool *tester, const shash::Any &new_root,
                    const shash::Any &new_a, const shash::Any &catalog) {
  // A failed edit by the caller arrives here as a null hash. It is passed on instead of being
  // written into the row, so the case is caught by the test's check for null roots. Otherwise two
  // catalogs change: /a gets the new row for /a/l/n, and the root gets the new hash of /a.
  if (catalog.IsNull()) return shash::Any();
  return EditNested(tester, new_root, "/a", new_a,
                    "UPDATE nested_catalogs SET sha1 = '" +
                        catalog.ToString() + "' WHERE path = '/a/l/n';");
}

// The SQL that moves the root entry of a catalog to root_prefix, as its
// properties name it.
std::string MoveRootEntrySql(const std::string &root_name,
                             const std::string &root_prefix) {
  // A catalog row is keyed by the MD5 of its path, split into two 64-bit integers. The casts to
  // int64_t are needed because SQLite integers are signed: a half with its top bit set has to be
  // written as a negative number. Property and row are moved together, so the catalog agrees with
  // itself and is wrong only for the mountpoint it gets.
  const std::pair<uint64_t, uint64_t> md5 =
      shash::Md5(shash::AsciiPtr(root_prefix)).ToIntPair();
  return "UPDATE properties SET value = '" + root_prefix +
         "' WHERE key = 'root_prefix'; UPDATE catalog SET md5path_1 = " +
         StringifyInt(static_cast<int64_t>(md5.first)) +
         ", md5path_2 = " + StringifyInt(static_cast<int64_t>(md5.second)) +
         " WHERE name = '" + root_name + "';";
}

}  // anonymous namespace

// A nested catalog the publisher added or changed inside its lease goes into
// the output tree as it is; a broken one, or one that does not fit its
// mountpoint, fails the merge.
TEST_F(T_CatalogMergeTool, NestedCatalogsOfTheLease) {
  // /a is a nested catalog, the lease /a/l a directory in it, and /a/l/n a
  // nested catalog there; the new revision adds /dir/n and changes /a/l/n.
  DirSpec spec1 = MakeBaseSpec();
  EXPECT_TRUE(spec1.AddDirectory("a", "", 4096));
  EXPECT_TRUE(spec1.AddDirectory("l", "a", 4096));
  EXPECT_TRUE(spec1.AddDirectory("n", "a/l", 4096));
  EXPECT_TRUE(spec1.AddFile("f", "a/l/n", kHashes[0], 10));
  EXPECT_TRUE(spec1.AddNestedCatalog("a"));
  EXPECT_TRUE(spec1.AddNestedCatalog("a/l/n"));
  DirSpec spec2 = spec1;
  EXPECT_TRUE(spec2.AddDirectory("n", "dir", 4096));
  EXPECT_TRUE(spec2.AddFile("inner", "dir/n", kHashes[3], 100));
  EXPECT_TRUE(spec2.AddNestedCatalog("dir/n"));
  EXPECT_TRUE(spec2.AddDirectory("s", "a/l/n", 4096));

  CatalogTestTool tester("test_nested_lease");
  ASSERT_TRUE(tester.Init());
  ASSERT_TRUE(tester.Apply("first", spec1));
  // The manifest is taken between the two Apply() calls and is const, so that each case below can
  // start from its own copy of the first revision.
  const manifest::Manifest first_manifest = *tester.manifest();
  ASSERT_TRUE(tester.Apply("second", spec2));
  const shash::Any new_root = tester.history()[2].second;
  const shash::Any new_a = NestedCatalogHash(&tester, new_root, "/a");
  const shash::Any new_n = NestedCatalogHash(&tester, new_root, "/a/l/n");
  const shash::Any new_dir_n = NestedCatalogHash(&tester, new_root, "/dir/n");
  // The hashes are used by the table below, whose initialisers edit these catalogs. All the edits
  // run before the first case is merged.
  ASSERT_FALSE(new_a.IsNull() || new_n.IsNull() || new_dir_n.IsNull());

  // For a refused case, new_root is a damaged variant of the second tree; the two cases without a
  // message use the tree as published. The mode 33188 is octal 100644, a regular file, and that
  // case sets flags to 4 outright instead of combining them, so that nothing marks the entry as a
  // directory any more.
  const struct {
    const char *lease;
    shash::Any new_root;
    const char *message;  // NULL: the merge succeeds
  } cases[] = {
      {"dir", new_root, NULL},
      {"a/l", new_root, NULL},
      {"dir",
       EditNested(&tester, new_root, "/dir/n", new_dir_n,
                  "UPDATE catalog SET flags = flags | 1792, "
                  "hash = randomblob(20) WHERE name = 'n';"),
       "entry dir/n cannot be stored (unknown hash algorithm)"},
      {"dir",
       EditNested(&tester, new_root, "/dir/n", new_dir_n,
                  "UPDATE catalog SET hardlinks = 0 WHERE name = 'n';"),
       "entry dir/n cannot be stored (link count 0)"},
      // Without its row, /a/l/n would be taken for the catalog of /a
      {"a/l",
       EditNested(&tester, new_root, "/a", new_a,
                  "DELETE FROM nested_catalogs WHERE path = '/a/l/n';"),
       "nested catalog a/l/n not found"},
      // The mountpoint's entry is listed in /a/l, outside the lease: a
      // catalog whose root entry has another name would rename it.
      {"a/l/n",
       PutAtALN(&tester, new_root, new_a,
                tester.EditCatalog(new_n, "UPDATE catalog SET name = 'x' "
                                          "WHERE name = 'n';")),
       "the root entry 'x' of nested catalog a/l/n is no visible directory"},
      {"dir",
       EditNested(&tester, new_root, "/dir/n", new_dir_n,
                  "UPDATE catalog SET name = 'zz' WHERE name = 'n';"),
       "the root entry 'zz' of nested catalog dir/n is no visible directory"},
      {"dir",
       EditNested(&tester, new_root, "/dir/n", new_dir_n,
                  "UPDATE catalog SET flags = flags | 32768 WHERE name = 'n';"),
       "the root entry 'n' of nested catalog dir/n is no visible directory"},
      // A catalog of its root entry alone, a file: a mountpoint that is no
      // directory.
      {"dir",
       EditNested(&tester, new_root, "/dir/n", new_dir_n,
                  "DELETE FROM catalog WHERE name <> 'n'; "
                  "UPDATE catalog SET mode = 33188, flags = 4, "
                  "hash = randomblob(20), hardlinks = 1 WHERE name = 'n';"),
       "the root entry 'n' of nested catalog dir/n is no visible directory"},
      // The output catalogs can't store it
      {"a/l/n",
       PutAtALN(&tester, new_root, new_a,
                tester.EditCatalog(new_n, "UPDATE catalog SET hardlinks = 0 "
                                          "WHERE name = 'n';")),
       "entry a/l/n cannot be stored (link count 0)"},
      // Catalogs rooted elsewhere: they would show another part of the tree
      // at /a/l/n, or nothing of what they hold.
      {"a/l/n", PutAtALN(&tester, new_root, new_a, new_dir_n),
       "nested catalog a/l/n is rooted at '/dir/n'"},
      {"a/l/n", PutAtALN(&tester, new_root, new_a, new_root),
       "nested catalog a/l/n is rooted at ''"},
      {"a/l/n",
       PutAtALN(&tester, new_root, new_a,
                tester.EditCatalog(new_n, MoveRootEntrySql("n", "/a/l/n/"))),
       "nested catalog a/l/n is rooted at '/a/l/n/'"},
      {"a/l/n",
       PutAtALN(&tester, new_root, new_a,
                tester.EditCatalog(new_n, MoveRootEntrySql("n", "x"))),
       "nested catalog a/l/n is rooted at 'x'"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // The cases have no names, so a failure is traced by the index in the table.
    SCOPED_TRACE(i);
    // Merge() would take a null hash as "use history entry 2", which is the sound tree. This check
    // keeps a failed edit from turning into a merge of the wrong commit.
    ASSERT_FALSE(cases[i].new_root.IsNull());
    manifest::Manifest manifest = first_manifest;
    LogCapture log;
    perf::Statistics stats;
    const MergeResult result = Merge(&tester, "test_nested_lease", &manifest,
                                     cases[i].lease, &stats, cases[i].new_root);
    if (cases[i].message != NULL) {
      EXPECT_FALSE(result.run_ok);
      EXPECT_TRUE(log.Contains(kLogReceiver, cases[i].message));
      EXPECT_EQ(first_manifest.catalog_hash(), manifest.catalog_hash());
      // The sound tree of the same lease merges right after.
      perf::Statistics sound_stats;
      // The manifest was just found unchanged, so it can be used again. Passing new_root without
      // damage shows that the lease and the rest of the commit are fine.
      EXPECT_TRUE(Merge(&tester, "test_nested_lease", &manifest,
                        cases[i].lease, &sound_stats, new_root)
                      .run_ok);
      continue;
    }
    ASSERT_TRUE(result.run_ok);
    catalog::DirectoryEntry entry;
    // The two successful cases end in different files: lease "dir" has to show /dir/n/inner from
    // the added catalog, and lease "a/l" the directory /a/l/n/s that the changed catalog brought.
    const std::string path =
        std::string("/") + cases[i].lease +
        (std::string(cases[i].lease) == "dir" ? "/n/inner" : "/n/s");
    EXPECT_TRUE(tester.FindEntry(result.root_hash, path, &entry)) << path;
    const std::string mountpoint =
        std::string("/") + cases[i].lease + "/n";
    // Equal hashes mean that the publisher's catalog was taken over bit for bit and not written
    // again by the receiver.
    EXPECT_EQ((std::string(cases[i].lease) == "dir" ? new_dir_n : new_n)
                  .ToString(),
              NestedCatalogHash(&tester, result.root_hash, mountpoint)
                  .ToString());
  }
}

namespace {

// The repository's manifest with another root catalog.
manifest::Manifest WithRoot(const manifest::Manifest &manifest,
                            const shash::Any &root) {
  // Only the root hash is replaced; revision and the other fields stay those of the given
  // manifest. A null hash from a failed edit is stored as well, which is why the test checks the
  // manifest's hash before it merges.
  manifest::Manifest result = manifest;
  result.set_catalog_hash(root);
  return result;
}

}  // anonymous namespace

// The change goes into the repository's catalogs, which the publisher's old
// tree only describes and which the receiver did not all write. Where they
// disagree with that tree on a nested catalog, or hold what the output
// manager cannot use (a nested row without hash, a directory whose link
// count cannot take one sub-directory less or more, a root catalog rooted
// elsewhere), the merge fails and nothing is committed; the same change
// merges into a repository that fits it.
TEST_F(T_CatalogMergeTool, RepositoryThatDoesNotFitFailsTheMerge) {
  // The trees come in pairs that differ in one respect. plain and nested show the same
  // directories, with dir/x a plain directory in one and a nested catalog in the other; removed
  // has no dir/x at all. The tree_ variants start from tree: tree_y changes the nested catalog
  // /n/y, tree_rm takes a sub-directory from /n/d, tree_add adds one there, and tree_graft adds
  // one that is a nested catalog.
  DirSpec plain = MakeBaseSpec();
  EXPECT_TRUE(plain.AddDirectory("x", "dir", 4096));
  EXPECT_TRUE(plain.AddFile("f", "dir/x", kHashes[3], 10));
  DirSpec nested = plain;
  EXPECT_TRUE(nested.AddNestedCatalog("dir/x"));
  DirSpec removed = plain;
  removed.RemoveItemRec("dir/x");
  DirSpec tree = plain;
  EXPECT_TRUE(tree.AddDirectory("a", "", 4096));
  EXPECT_TRUE(AddNestedCatalogTree(kHashes[0], &tree));
  DirSpec tree_y = tree;
  EXPECT_TRUE(tree_y.AddFile("g", "n/y", kHashes[1], 10));
  DirSpec tree_rm = tree;
  tree_rm.RemoveItemRec("n/d/sub");
  DirSpec tree_add = tree;
  EXPECT_TRUE(tree_add.AddDirectory("sub2", "n/d", 4096));
  DirSpec tree_graft = tree;
  EXPECT_TRUE(tree_graft.AddDirectory("g", "n/d", 4096));
  EXPECT_TRUE(tree_graft.AddFile("h", "n/d/g", kHashes[2], 10));
  EXPECT_TRUE(tree_graft.AddNestedCatalog("n/d/g"));

  CatalogTestTool tester("test_repository_fit");
  ASSERT_TRUE(tester.Init());
  // The order of these calls fixes the history indexes used below: plain is 1, nested 2, removed
  // 3, tree 4, tree_y 5, tree_rm 6, tree_add 7 and tree_graft 8. A tree inserted in between shifts
  // the later ones.
  ASSERT_TRUE(tester.Apply("plain", plain));
  const manifest::Manifest plain_manifest = *tester.manifest();
  ASSERT_TRUE(tester.Apply("nested", nested));
  const manifest::Manifest nested_manifest = *tester.manifest();
  ASSERT_TRUE(tester.Apply("removed", removed));
  ASSERT_TRUE(tester.Apply("tree", tree));
  const manifest::Manifest tree_manifest = *tester.manifest();
  ASSERT_TRUE(tester.Apply("tree_y", tree_y));
  ASSERT_TRUE(tester.Apply("tree_rm", tree_rm));
  ASSERT_TRUE(tester.Apply("tree_add", tree_add));
  ASSERT_TRUE(tester.Apply("tree_graft", tree_graft));
  const CatalogTestTool::History &history = tester.history();
  const shash::Any plain_root = history[1].second;
  const shash::Any nested_root = history[2].second;
  const shash::Any removed_root = history[3].second;
  const shash::Any tree_root = history[4].second;
  const shash::Any tree_n = NestedCatalogHash(&tester, tree_root, "/n");
  ASSERT_FALSE(tree_n.IsNull());

  // Each of the next manifests is the repository at revision "tree" with one property broken. The
  // publisher's old tree stays the sound one, so the merge tool sees the disagreement only when it
  // looks into the repository.
  const manifest::Manifest null_row = WithRoot(
      tree_manifest,
      EditNested(&tester, tree_root, "/n", tree_n,
                 "UPDATE nested_catalogs SET sha1 = '' WHERE path = '/n/y';"));
  // /n/d has a sub-directory, and its link count is set to 1. Removing that sub-directory would
  // have to lower the count to 0, which no entry may have.
  const manifest::Manifest link_one = WithRoot(
      tree_manifest, EditNested(&tester, tree_root, "/n", tree_n,
                                "UPDATE catalog SET hardlinks = 1 "
                                "WHERE name = 'd';"));
  // 4294967295 is 2^32 - 1, the largest value of an unsigned 32-bit count. One sub-directory more
  // would wrap it around to 0.
  const manifest::Manifest link_max = WithRoot(
      tree_manifest, EditNested(&tester, tree_root, "/n", tree_n,
                                "UPDATE catalog SET hardlinks = 4294967295 "
                                "WHERE name = 'd';"));
  // /a is the root's entry, /dir has no row at /a/dir
  const manifest::Manifest prefixed = WithRoot(
      tree_manifest,
      tester.EditCatalog(tree_root, "INSERT INTO properties (key, value) "
                                    "VALUES ('root_prefix', '/a');"));
  // A commit that changes nothing but the modification time of /dir, by one minute. It gives the
  // case with the root prefix a change to apply inside the lease "dir".
  const shash::Any dir_touched = tester.EditCatalog(
      tree_root, "UPDATE catalog SET mtime = mtime + 60 WHERE name = 'dir';");

  // In each case the change from old_root to new_root is merged twice: into repository, where it
  // must fail with message, and into fitting, where it must succeed. The second merge shows that
  // the commit itself is in order and that the repository caused the refusal.
  const struct {
    const char *name;
    const manifest::Manifest *repository;
    const char *lease;
    shash::Any old_root;
    shash::Any new_root;
    const manifest::Manifest *fitting;
    const char *message;
  } cases[] = {
      {"removed", &plain_manifest, "dir", nested_root, removed_root,
       &nested_manifest, "dir/x is no nested catalog in the repository"},
      {"merged into its parent", &plain_manifest, "dir", nested_root,
       plain_root, &nested_manifest,
       "dir/x is no nested catalog in the repository"},
      {"created", &nested_manifest, "dir", plain_root, nested_root,
       &plain_manifest, "dir/x is already a nested catalog in the repository"},
      {"nested row without hash", &null_row, "n/y", tree_root, history[5].second,
       &tree_manifest,
       "failed to swap nested catalog '/n/y': its row in the parent has no "
       "hash"},
      {"link count 1, a sub-directory removed", &link_one, "n/d", tree_root,
       history[6].second, &tree_manifest,
       "the link count of directory '/n/d' (1) cannot take one sub-directory "
       "less"},
      {"largest link count, a directory added", &link_max, "n/d", tree_root,
       history[7].second, &tree_manifest,
       "the link count of directory '/n/d' (4294967295) cannot take one "
       "sub-directory more"},
      {"largest link count, a nested catalog grafted", &link_max, "n/d",
       tree_root, history[8].second, &tree_manifest,
       "the link count of directory '/n/d' (4294967295) cannot take one "
       "sub-directory more"},
      {"root catalog with a root prefix", &prefixed, "dir", tree_root,
       dir_touched, &tree_manifest,
       "the catalog mounted at '/' is rooted at '/a'"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].name);
    // A null hash here would come from a failed edit inside WithRoot(). The merge would then fail
    // for a different reason than the one the case is about.
    ASSERT_FALSE(cases[i].repository->catalog_hash().IsNull());
    ASSERT_FALSE(cases[i].new_root.IsNull());
    manifest::Manifest manifest = *cases[i].repository;
    LogCapture log;
    perf::Statistics stats;
    const MergeResult result =
        Merge(&tester, "test_repository_fit", &manifest, cases[i].lease,
              &stats, cases[i].new_root, cases[i].old_root);
    EXPECT_FALSE(result.run_ok);
    EXPECT_TRUE(log.Contains(kLogReceiver, cases[i].message));
    // The comparison is with the case's own repository, not with a common manifest, since the
    // cases start from different revisions.
    EXPECT_EQ(cases[i].repository->catalog_hash(), manifest.catalog_hash());
    EXPECT_TRUE(result.manifest_path.empty());

    manifest::Manifest fitting = *cases[i].fitting;
    perf::Statistics fitting_stats;
    EXPECT_TRUE(Merge(&tester, "test_repository_fit", &fitting, cases[i].lease,
                      &fitting_stats, cases[i].new_root, cases[i].old_root)
                    .run_ok);
  }
}

namespace {

// Adds /q like the /n of AddNestedCatalogTree, with the file /q/d/g: the
// nested catalogs /q and /q/y.
bool AddGraftTree(DirSpec *spec) {
  // The conditions are joined so that the first failed step ends the setup and returns false.
  // Directories come before their contents, and the nested catalogs are marked last, the outer /q
  // before /q/y.
  return spec->AddDirectory("q", "", 4096) &&
         spec->AddDirectory("y", "q", 4096) &&
         spec->AddFile("f", "q/y", kHashes[0], 10) &&
         spec->AddDirectory("d", "q", 4096) &&
         spec->AddDirectory("sub", "q/d", 4096) &&
         spec->AddFile("g", "q/d", kHashes[1], 10) &&
         spec->AddNestedCatalog("q") && spec->AddNestedCatalog("q/y");
}

// The SQL that copies the row named source under another key, named name.
std::string CopyRowSql(const std::string &source, const std::string &name) {
  // The path key has to differ from that of the source row, and flipping all bits of its first
  // half does that for any value. The parent key stays, so the copy appears in the same directory.
  // The new key isn't the hash of the copy's path: with another name this gives an entry stored
  // under a wrong key, with the same name a duplicate in the listing.
  return "INSERT INTO catalog (md5path_1, md5path_2, parent_1, parent_2, "
         "hardlinks, hash, size, mode, mtime, flags, name, symlink, uid, gid) "
         "SELECT ~md5path_1, md5path_2, parent_1, parent_2, hardlinks, hash, "
         "size, mode, mtime, flags, '" +
         name + "', symlink, uid, gid FROM catalog WHERE name = '" + source +
         "';";
}

}  // anonymous namespace

// A nested catalog of the lease that the merge swaps in (lease n, /n a
// nested catalog of the repository) or grafts (lease '', a new nested
// catalog /q) goes into the repository whole. One that holds what no
// publisher writes fails the merge, and so does a changed nested catalog
// below it that does; the sound catalog of the same lease merges right
// after, by hash.
TEST_F(T_CatalogMergeTool, NestedCatalogsAreCheckedEntryByEntry) {
  DirSpec tree = MakeBaseSpec();
  EXPECT_TRUE(AddNestedCatalogTree(kHashes[0], &tree));
  // The two commits reach the check by different routes. This one changes a file in the existing
  // catalog /n, so the catalog is swapped; the other adds /q, which has to be grafted. Both trees
  // have a file d/g of 10 bytes, a directory d/sub and a nested catalog y, so one SQL statement
  // can damage either of them.
  DirSpec swap = tree;
  EXPECT_TRUE(swap.AddFile("g", "n/d", kHashes[1], 10));
  DirSpec graft = tree;
  EXPECT_TRUE(AddGraftTree(&graft));

  CatalogTestTool tester("test_nested_entries");
  ASSERT_TRUE(tester.Init());
  ASSERT_TRUE(tester.Apply("tree", tree));
  const manifest::Manifest tree_manifest = *tester.manifest();
  ASSERT_TRUE(tester.Apply("swap", swap));
  ASSERT_TRUE(tester.Apply("graft", graft));
  const CatalogTestTool::History &history = tester.history();
  const shash::Any tree_root = history[1].second;
  const shash::Any swap_root = history[2].second;
  const shash::Any graft_root = history[3].second;
  const shash::Any tree_y = NestedCatalogHash(&tester, tree_root, "/n/y");
  const shash::Any tree_n = NestedCatalogHash(&tester, tree_root, "/n");
  const shash::Any swap_n = NestedCatalogHash(&tester, swap_root, "/n");
  const shash::Any graft_q = NestedCatalogHash(&tester, graft_root, "/q");
  const shash::Any graft_y = NestedCatalogHash(&tester, graft_root, "/q/y");
  ASSERT_FALSE(tree_y.IsNull() || tree_n.IsNull() || swap_n.IsNull() ||
               graft_q.IsNull() || graft_y.IsNull());

  // f is the file inside /n/y and inside /q/y. Catalogs damaged here are put below /n or /q later,
  // so that the catalog being swapped in or grafted is itself sound.
  const std::string odd_f = "UPDATE catalog SET name = '' WHERE name = 'f';";
  // The damaged variants are stored first, on their own. Nothing refers to them until a row in the
  // catalog above is pointed at their hash.
  const shash::Any odd_y = tester.EditCatalog(tree_y, odd_f);
  const shash::Any odd_graft_y = tester.EditCatalog(graft_y, odd_f);
  ASSERT_FALSE(odd_y.IsNull() || odd_graft_y.IsNull());
  const std::string to_odd_y = "UPDATE nested_catalogs SET sha1 = '" +
                               odd_y.ToString() + "' WHERE path = '/n/y';";
  // /n/y/f and /q/y/f as the walk refuses them in a listed directory.
  const std::string no_hash_f =
      "UPDATE catalog SET hash = NULL WHERE name = 'f';";
  const std::string unchunked_f =
      "UPDATE catalog SET flags = flags | 64 WHERE name = 'f';";
  const shash::Any no_hash_y = tester.EditCatalog(tree_y, no_hash_f);
  const shash::Any unchunked_y = tester.EditCatalog(tree_y, unchunked_f);
  const shash::Any no_hash_graft_y = tester.EditCatalog(graft_y, no_hash_f);
  const shash::Any unchunked_graft_y = tester.EditCatalog(graft_y, unchunked_f);
  ASSERT_FALSE(no_hash_y.IsNull() || unchunked_y.IsNull() ||
               no_hash_graft_y.IsNull() || unchunked_graft_y.IsNull());
  // The publisher's old tree holds the damaged /n/y too, the repository
  // does not: the commit changes it there.
  const shash::Any old_with_odd_y =
      EditNested(&tester, tree_root, "/n", tree_n, to_odd_y);

  // What the catalog holds, for the swap into /n and for the graft at /q.
  const struct {
    // The table is written once for both mountpoints. In sql, a quoted '@' stands for the name of
    // the catalog's root entry; in message, each @ stands for the mountpoint. The numbers for the
    // chunk cases refer to d/g with its 10 bytes: a chunk of 6 is too short, 5 + 4 ends at 9, and
    // chunks at 0 and 6 leave out byte 5 whether the second has 4 or 5 bytes.
    const char *name;
    std::string sql;
    const char *message;  // after "nested catalog n" or "q"
  } damage[] = {
      {"empty name", "UPDATE catalog SET name = '' WHERE name = 'g';",
       ": entry '' has a name that is no path component"},
      {"name ..", "UPDATE catalog SET name = '..' WHERE name = 'g';",
       ": entry '..' has a name that is no path component"},
      {"name a/b", "UPDATE catalog SET name = 'a/b' WHERE name = 'g';",
       ": entry 'a/b' has a name that is no path component"},
      {"a name twice", CopyRowSql("g", "g"), ": 'g' is listed twice in /@/d"},
      {"link count 0", "UPDATE catalog SET hardlinks = 0 WHERE name = 'g';",
       ": entry 'g' has link count 0"},
      {"link count 1, a sub-directory",
       "UPDATE catalog SET hardlinks = 1 WHERE name = 'd';",
       ": directory /@/d has link count 1 for 1 sub-directories"},
      {"nested row without hash", "UPDATE nested_catalogs SET sha1 = '';",
       ": its nested catalog row /@/y has no hash"},
      {"nested row of a catalog rooted elsewhere",
       "UPDATE nested_catalogs SET sha1 = '" + tree_root.ToString() + "';",
       "/y is rooted at ''"},
      {"a row outside the root", CopyRowSql("@", "m"),
       ": entry 'm' lies outside its tree at /@"},
      {"entry key of another path", CopyRowSql("g", "h"),
       ": entry /@/d/h is not stored at its path"},
      {"nested row naming no mountpoint",
       "UPDATE nested_catalogs SET path = path || 'x';",
       ": its nested catalog row /@/yx names no mountpoint of it"},
      {"mountpoint without nested row", "DELETE FROM nested_catalogs;",
       ": its mountpoint /@/y has no nested catalog row"},
      // With its nested row, a content hash, and the link count of its
      // parent fitting a file: only its kind is wrong.
      {"mountpoint that is a regular file",
       "UPDATE catalog SET mode = 33188, hash = randomblob(20) "
       "WHERE name = 'y'; "
       "UPDATE catalog SET hardlinks = hardlinks - 1 WHERE name = '@';",
       ": the mountpoint /@/y is no directory"},
      // A bind mountpoint has no nested row to miss: only its kind is
      // wrong.
      {"bind mountpoint that is a regular file",
       "UPDATE catalog SET flags = flags | 16384 WHERE name = 'g';",
       ": the mountpoint /@/d/g is no directory"},
      // What the walk refuses in a listed directory, with its message.
      {"file without content hash",
       "UPDATE catalog SET hash = NULL WHERE name = 'g';",
       ": entry @/d/g cannot be stored (no content hash)"},
      {"hash of no known algorithm",
       "UPDATE catalog SET flags = flags | 1792 WHERE name = 'g';",
       ": entry @/d/g cannot be stored (unknown hash algorithm)"},
      {"external directory",
       "UPDATE catalog SET flags = flags | 128 WHERE name = 'sub';",
       ": entry @/d/sub cannot be stored (external flag on a non-regular "
       "file)"},
      {"chunked file without chunks",
       "UPDATE catalog SET flags = flags | 64 WHERE name = 'g';",
       ": entry @/d/g cannot be stored (chunked file without chunks)"},
      {"chunks short of the file's size",
       "UPDATE catalog SET flags = flags | 64 WHERE name = 'g'; " +
           ChunkRowSql("g", 0, 6),
       ": entry @/d/g cannot be stored (chunks that do not cover its size)"},
      {"chunks ending one byte short of the file's size",
       "UPDATE catalog SET flags = flags | 64 WHERE name = 'g'; " +
           ChunkRowSql("g", 0, 5) + ChunkRowSql("g", 5, 4),
       ": entry @/d/g cannot be stored (chunks that do not cover its size)"},
      // The last chunk ends at the size, the sizes don't sum up to it.
      {"chunks with a gap",
       "UPDATE catalog SET flags = flags | 64 WHERE name = 'g'; " +
           ChunkRowSql("g", 0, 5) + ChunkRowSql("g", 6, 4),
       ": entry @/d/g cannot be stored (chunks that do not cover its size)"},
      // The sizes add up to the file's 10 bytes, the offsets leave byte 5
      // out and the second chunk ends past the file.
      {"chunks with a gap, their sizes adding up",
       "UPDATE catalog SET flags = flags | 64 WHERE name = 'g'; " +
           ChunkRowSql("g", 0, 5) + ChunkRowSql("g", 6, 5),
       ": entry @/d/g cannot be stored (chunks that do not cover its size)"},
  };

  // The strings are held by value because names and messages are put together in the loop below
  // and would not outlive it as pointers.
  struct Case {
    std::string name;
    const char *lease;
    shash::Any old_root;
    shash::Any new_root;
    std::string message;
  };
  std::vector<Case> cases;
  // Each kind of damage becomes two cases, first for the swap at n and then for the graft at q.
  for (unsigned i = 0; i < sizeof(damage) / sizeof(damage[0]); ++i) {
    const char *mountpoints[] = {"n", "q"};
    for (unsigned m = 0; m < 2; ++m) {
      const std::string mp = mountpoints[m];
      Case c;
      c.name = damage[i].name + std::string(m == 0 ? ", swapped" : ", grafted");
      // The swap has the lease "n", the catalog's own mountpoint. The graft has the empty lease,
      // the whole repository, because /q is a new entry of the root directory.
      c.lease = (m == 0) ? "n" : "";
      c.old_root = tree_root;
      // The replacement looks for '@' with its quotes, so other text in the statement isn't
      // touched. For q, CopyRowSql("@", "m") becomes a copy of the row named 'q', the root entry
      // of the grafted catalog.
      c.new_root = EditNested(&tester, (m == 0) ? swap_root : graft_root,
                              "/" + mp, (m == 0) ? swap_n : graft_q,
                              ReplaceAll(damage[i].sql, "'@'", "'" + mp + "'"));
      // For q, the message ": its nested catalog row /@/y has no hash" becomes "nested catalog q:
      // its nested catalog row /q/y has no hash".
      c.message = "nested catalog " + mp +
                  ReplaceAll(damage[i].message, "@", mp);
      cases.push_back(c);
    }
  }
  // Changed nested catalogs below are checked like the one swapped in or
  // grafted.
  const Case below[] = {
      {"damaged nested catalog below, swapped", "n", tree_root,
       EditNested(&tester, swap_root, "/n", swap_n, to_odd_y),
       "nested catalog n/y: entry '' has a name that is no path component"},
      {"damaged nested catalog below, grafted", "", tree_root,
       EditNested(&tester, graft_root, "/q", graft_q,
                  "UPDATE nested_catalogs SET sha1 = '" +
                      odd_graft_y.ToString() + "';"),
       "nested catalog q/y: entry '' has a name that is no path component"},
      {"damaged nested catalog below, unchanged in the old tree", "n",
       old_with_odd_y, EditNested(&tester, swap_root, "/n", swap_n, to_odd_y),
       "nested catalog n/y: entry '' has a name that is no path component"},
      {"file without content hash below, swapped", "n", tree_root,
       EditNested(&tester, swap_root, "/n", swap_n,
                  "UPDATE nested_catalogs SET sha1 = '" +
                      no_hash_y.ToString() + "' WHERE path = '/n/y';"),
       "nested catalog n/y: entry n/y/f cannot be stored (no content hash)"},
      {"chunked file without chunks below, swapped", "n", tree_root,
       EditNested(&tester, swap_root, "/n", swap_n,
                  "UPDATE nested_catalogs SET sha1 = '" +
                      unchunked_y.ToString() + "' WHERE path = '/n/y';"),
       "nested catalog n/y: entry n/y/f cannot be stored (chunked file "
       "without chunks)"},
      {"file without content hash below, grafted", "", tree_root,
       EditNested(&tester, graft_root, "/q", graft_q,
                  "UPDATE nested_catalogs SET sha1 = '" +
                      no_hash_graft_y.ToString() + "';"),
       "nested catalog q/y: entry q/y/f cannot be stored (no content hash)"},
      {"chunked file without chunks below, grafted", "", tree_root,
       EditNested(&tester, graft_root, "/q", graft_q,
                  "UPDATE nested_catalogs SET sha1 = '" +
                      unchunked_graft_y.ToString() + "';"),
       "nested catalog q/y: entry q/y/f cannot be stored (chunked file "
       "without chunks)"},
  };
  cases.insert(cases.end(), below, below + sizeof(below) / sizeof(below[0]));

  for (unsigned i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Both roots are checked because Merge() replaces either one by a history entry if it is null,
    // and a case could then pass or fail with the wrong trees.
    ASSERT_FALSE(cases[i].new_root.IsNull());
    ASSERT_FALSE(cases[i].old_root.IsNull());
    const bool swapped = (std::string(cases[i].lease) == "n");
    // All cases start from the repository as "tree" left it, with /n and /n/y but without /q.
    manifest::Manifest manifest = tree_manifest;
    LogCapture log;
    perf::Statistics stats;
    const MergeResult result =
        Merge(&tester, "test_nested_entries", &manifest, cases[i].lease,
              &stats, cases[i].new_root, cases[i].old_root);
    EXPECT_FALSE(result.run_ok);
    EXPECT_TRUE(log.Contains(kLogReceiver, cases[i].message))
        << cases[i].message;
    EXPECT_EQ(tree_manifest.catalog_hash(), manifest.catalog_hash());
    EXPECT_TRUE(result.manifest_path.empty());

    // The sound catalog of the same lease goes in as it is.
    perf::Statistics sound_stats;
    // The old root is always the sound one here, also for the case whose publisher had a damaged
    // old tree. The manifest is the one the refused merge was given.
    const MergeResult sound =
        Merge(&tester, "test_nested_entries", &manifest, cases[i].lease,
              &sound_stats, swapped ? swap_root : graft_root, tree_root);
    EXPECT_TRUE(sound.run_ok);
    // Going on to the next case instead of ending the test keeps one failure from hiding the
    // results of the remaining cases.
    if (!sound.run_ok) continue;
    // The hash of the catalog in the merged tree has to be the publisher's. Had the receiver
    // rebuilt the catalog entry by entry, the hash would be expected to differ.
    EXPECT_EQ((swapped ? swap_n : graft_q).ToString(),
              NestedCatalogHash(&tester, sound.root_hash, swapped ? "/n" : "/q")
                  .ToString());
    catalog::DirectoryEntry entry;
    EXPECT_TRUE(tester.FindEntry(sound.root_hash,
                                 swapped ? "/n/d/g" : "/q/d/g", &entry));
  }

  // A nested catalog below that the repository holds already, damaged
  // before the receiver checked them, is not the commit's to answer for.
  manifest::Manifest damaged_below = WithRoot(tree_manifest, old_with_odd_y);
  // The damaged /n/y has the same hash in the publisher's old tree, in the new tree and in the
  // repository. The commit changes /n around it but not /n/y itself, so the merge has to succeed
  // although the same catalog is refused when the commit brings it in.
  const shash::Any keeps_odd_y =
      EditNested(&tester, swap_root, "/n", swap_n, to_odd_y);
  perf::Statistics stats;
  const MergeResult result =
      Merge(&tester, "test_nested_entries", &damaged_below, "n", &stats,
            keeps_odd_y, old_with_odd_y);
  ASSERT_TRUE(result.run_ok);
  // /n has to be the publisher's catalog, including its row for the damaged /n/y. The merge
  // neither repairs nor drops what the commit didn't change.
  EXPECT_EQ(NestedCatalogHash(&tester, keeps_odd_y, "/n").ToString(),
            NestedCatalogHash(&tester, result.root_hash, "/n").ToString());

  // Since the publisher's old tree, another lease changed a catalog above
  // the one swapped in (/n, through /n/y) or the one between it and the
  // damaged catalog (/n/d/c/e: the repository's differs from the old tree's
  // there, though no gateway gives such a lease beside n/d). The commit of
  // lease n/d swaps in /n/d/c, whose changed grandchild /n/d/c/e/f holds a
  // file without content hash.
  DirSpec deep = tree;
  // This gives a chain of nested catalogs: /n, /n/d/c, /n/d/c/e and /n/d/c/e/f. The lease n/d lies
  // inside /n, so the topmost catalog below the lease is /n/d/c.
  EXPECT_TRUE(deep.AddDirectory("c", "n/d", 4096));
  EXPECT_TRUE(deep.AddDirectory("e", "n/d/c", 4096));
  EXPECT_TRUE(deep.AddDirectory("f", "n/d/c/e", 4096));
  EXPECT_TRUE(deep.AddFile("h", "n/d/c/e/f", kHashes[2], 10));
  EXPECT_TRUE(deep.AddNestedCatalog("n/d/c"));
  EXPECT_TRUE(deep.AddNestedCatalog("n/d/c/e"));
  EXPECT_TRUE(deep.AddNestedCatalog("n/d/c/e/f"));
  DirSpec commit = deep;
  // A file added in the innermost catalog changes its hash, and with it the row and the hash of
  // each catalog above, up to the root.
  EXPECT_TRUE(commit.AddFile("g", "n/d/c/e/f", kHashes[1], 10));
  ASSERT_TRUE(tester.Apply("deep", deep));
  ASSERT_TRUE(tester.Apply("commit", commit));
  // Three trees were applied before these two, so deep is entry 4 and commit entry 5.
  const shash::Any deep_root = tester.history()[4].second;
  const shash::Any commit_root = tester.history()[5].second;
  // Stands for the work of another lease. In /n/y the name f is a file, in /n/d/c/e it is the
  // mountpoint of the next catalog; in both the later modification time is enough to give the
  // catalog a new hash.
  const std::string touch_f =
      "UPDATE catalog SET mtime = mtime + 60 WHERE name = 'f';";
  // The damage is a file without content hash in the innermost catalog, and the catalogs above
  // only carry the new hashes upwards. To find it, the check must follow the changed rows two
  // levels down from /n/d/c.
  const shash::Any damaged_grandchild =
      EditAlongPath(&tester, commit_root,
                    {"/n/d/c/e/f", "/n/d/c/e", "/n/d/c", "/n"},
                    "UPDATE catalog SET hash = NULL WHERE name = 'h';");
  ASSERT_FALSE(damaged_grandchild.IsNull());

  // The two cases place the other lease's change above the swapped catalog and between it and the
  // damaged one. Both make the repository differ from the publisher's old tree, and neither may
  // keep the check from reaching the damaged catalog.
  const struct {
    const char *name;
    shash::Any repository;
    // NULL in the second case, because /n/d/c is swapped in whole and brings the publisher's
    // /n/d/c/e with it. The other lease's change to that catalog is then replaced, so there is
    // nothing to compare.
    const char *changed;  // by the other lease, kept by the sound commit
  } others[] = {
      {"/n/y, above",
       EditAlongPath(&tester, deep_root, {"/n/y", "/n"}, touch_f), "/n/y"},
      {"/n/d/c/e, between",
       EditAlongPath(&tester, deep_root, {"/n/d/c/e", "/n/d/c", "/n"},
                     touch_f),
       NULL},
  };
  for (unsigned i = 0; i < sizeof(others) / sizeof(others[0]); ++i) {
    SCOPED_TRACE(std::string("another lease changed ") + others[i].name);
    ASSERT_FALSE(others[i].repository.IsNull());
    manifest::Manifest repository =
        WithRoot(tree_manifest, others[i].repository);
    LogCapture log;
    perf::Statistics damaged_stats;
    // The old root is the publisher's view, deep, while the manifest already contains the other
    // lease's change.
    const MergeResult damaged =
        Merge(&tester, "test_nested_entries", &repository, "n/d",
              &damaged_stats, damaged_grandchild, deep_root);
    EXPECT_FALSE(damaged.run_ok);
    EXPECT_TRUE(log.Contains(kLogReceiver,
                             "nested catalog n/d/c/e/f: entry n/d/c/e/f/h "
                             "cannot be stored (no content hash)"));
    EXPECT_EQ(others[i].repository, repository.catalog_hash());
    EXPECT_TRUE(damaged.manifest_path.empty());

    perf::Statistics sound_stats;
    const MergeResult sound =
        Merge(&tester, "test_nested_entries", &repository, "n/d",
              &sound_stats, commit_root, deep_root);
    ASSERT_TRUE(sound.run_ok);
    catalog::DirectoryEntry entry;
    EXPECT_TRUE(tester.FindEntry(sound.root_hash, "/n/d/c/e/f/g", &entry));
    // /n/y lies outside the lease n/d. Its hash must still be the one the other lease produced,
    // not the older one from the publisher's tree.
    if (others[i].changed != NULL) {
      EXPECT_EQ(NestedCatalogHash(&tester, others[i].repository,
                                  others[i].changed).ToString(),
                NestedCatalogHash(&tester, sound.root_hash, others[i].changed)
                    .ToString());
    }
  }
}

namespace {

// Makes a list of one or two attributes. The second pair is used only if key2 is given, and then
// value2 has to be given too.
XattrList MakeXattrs(const char *key1, const char *value1,
                     const char *key2 = NULL, const char *value2 = NULL) {
  XattrList xattrs;
  EXPECT_TRUE(xattrs.Set(key1, value1));
  if (key2 != NULL) {
    EXPECT_TRUE(xattrs.Set(key2, value2));
  }
  return xattrs;
}

// A regular file of 10 bytes with the hidden flag set. The size is fixed so that a visible file of
// the same size and hash differs from it in nothing but the flag.
catalog::DirectoryEntry HiddenFile(const std::string &name,
                                   const char *hash) {
  catalog::DirectoryEntry entry =
      catalog::DirectoryEntryTestFactory::RegularFile(
          name, 10, shash::MkFromHexPtr(shash::HexPtr(std::string(hash))));
  entry.set_is_hidden(true);
  return entry;
}

// The directory path with a sub-directory (and a file in it) below.
void AddDirectoryWithSubdirectory(DirSpec *spec, const std::string &parent,
                                  const std::string &name) {
  // An empty parent means the root directory, where the path is the bare name; otherwise "t/u/v"
  // and "w" give "t/u/v/w". The sub-directory and its file make sure that replacing the directory
  // has something to remove two levels down.
  const std::string path = parent.empty() ? name : parent + "/" + name;
  EXPECT_TRUE(spec->AddDirectory(name, parent, 4096));
  EXPECT_TRUE(spec->AddDirectory("sub", path, 4096));
  EXPECT_TRUE(spec->AddFile("f", path + "/sub", kHashes[1], 10));
}

}  // anonymous namespace

// Commits of the publisher's own catalog code go into the repository as the
// publisher wrote them: a variant link unexpanded, whatever the receiver's
// environment; a directory with sub-directories replaced by a file or a
// link; extended attributes changed alone; a hidden entry replaced by a
// visible one or removed. Commit 0 goes in under the whole repository,
// commit 1 under the lease; each time the repository then equals the
// publisher's tree.
TEST_F(T_CatalogMergeTool, CommitsAreMergedAsThePublisherWroteThem) {
  // The receiver's environment, which must not reach the catalogs. The
  // variable's text is as long as the text that names it, so that a link
  // changed from one to the other keeps its size.
  ProcessStateGuard process_state;
  const std::string variant_text = "/gateway/secret/value";
  // Both texts have 21 characters. If the lengths differed, the merge could notice the changed
  // link by its size alone, and the case that compares the link texts would test nothing.
  ASSERT_EQ(std::string("$(KELVO_TEST_VARIANT)").length(),
            variant_text.length());
  // The variable is set in the process that runs the merge. Any place that expands link targets
  // would therefore write the value into a catalog or compare with it.
  ASSERT_EQ(0, setenv("KELVO_TEST_VARIANT", variant_text.c_str(), 1));
  // The other two variables are unset, so both links of the second row would expand to nothing and
  // look the same. The merge sees the change only if it compares the texts as written.
  ASSERT_EQ(0, unsetenv("KELVO_TEST_VARIANT_A"));
  ASSERT_EQ(0, unsetenv("KELVO_TEST_VARIANT_B"));

  // The repository starts with the base tree, then takes the change from base to commit0, and then
  // the one from commit0 to commit1. The last of these is what the row is about.
  struct Row {
    std::string name;
    DirSpec commit0;
    DirSpec commit1;
    std::string lease;
    std::string expected;  // a line of the repository after commit 1
  };
  std::vector<Row> rows;
  const DirSpec base = MakeBaseSpec();
  // One object is filled again for each row and copied into the vector. Every block has to set all
  // five fields, since a field left out would keep the value of the row before.
  Row row;

  row.name = "variant link added";
  row.commit0 = base;
  row.commit1 = base;
  EXPECT_TRUE(row.commit1.LinkFile("v", "dir", "$(KELVO_TEST_VARIANT)", 21));
  row.lease = "dir";
  // The mode is octal, 120777 for a symbolic link. The space at the end closes the number, so a
  // size of 210 would not match.
  row.expected = "/dir/v mode=120777 size=21 ";
  rows.push_back(row);

  // Both expand to the same empty text
  row.name = "variant link changed to another variable";
  row.commit0 = base;
  // The link texts have 23 characters each, so the entries agree in size and differ only in the
  // last letter of the variable's name.
  EXPECT_TRUE(row.commit0.LinkFile("v", "dir", "$(KELVO_TEST_VARIANT_A)", 23));
  row.commit1 = base;
  EXPECT_TRUE(row.commit1.LinkFile("v", "dir", "$(KELVO_TEST_VARIANT_B)", 23));
  row.lease = "dir";
  row.expected = " -> $(KELVO_TEST_VARIANT_B)\n";
  rows.push_back(row);

  // Expanded here, the old link would read as the new one
  row.name = "variant link changed to the text its variable holds";
  row.commit0 = base;
  EXPECT_TRUE(row.commit0.LinkFile("v", "dir", "$(KELVO_TEST_VARIANT)", 21));
  row.commit1 = base;
  EXPECT_TRUE(row.commit1.LinkFile("v", "dir", variant_text, 21));
  row.lease = "dir";
  row.expected = " -> " + variant_text + "\n";
  rows.push_back(row);

  // The rows vary where the lease lies relative to the replaced directory /dir/x: above it, at the
  // directory itself, or the whole repository. They also vary where a nested catalog has to go
  // away: at x, below it, or nowhere.
  const struct {
    const char *name;
    const char *lease;
    bool nested_below;  // /dir/x/sub a nested catalog
    bool nested;        // /dir/x a nested catalog
    bool link;          // replaced by a link, not by a file
  } replaced[] = {
      {"directory with a sub-directory replaced by a file", "dir", false,
       false, false},
      {"directory with a sub-directory replaced by a link", "dir/x", false,
       false, true},
      {"directory with a nested catalog below replaced by a file", "", true,
       false, false},
      {"directory with a nested catalog below replaced by a link", "dir",
       true, false, true},
      {"nested catalog with a sub-directory replaced by a file", "dir", false,
       true, false},
  };
  for (unsigned i = 0; i < sizeof(replaced) / sizeof(replaced[0]); ++i) {
    row.name = replaced[i].name;
    row.commit0 = base;
    AddDirectoryWithSubdirectory(&row.commit0, "dir", "x");
    if (replaced[i].nested_below) {
      EXPECT_TRUE(row.commit0.AddNestedCatalog("dir/x/sub"));
    }
    if (replaced[i].nested) {
      EXPECT_TRUE(row.commit0.AddNestedCatalog("dir/x"));
    }
    // commit1 starts as a copy that still has the directory. It is removed with all it holds
    // before the file or link of the same name is added.
    row.commit1 = row.commit0;
    row.commit1.RemoveItemRec("dir/x");
    if (replaced[i].link) {
      // The size of 5 is the length of "file1". Mode and size in the expected line tell the link
      // from the file of the other branch, which has mode 100644 and size 10.
      EXPECT_TRUE(row.commit1.LinkFile("x", "dir", "file1", 5));
      row.expected = "/dir/x mode=120777 size=5 ";
    } else {
      EXPECT_TRUE(row.commit1.AddFile("x", "dir", kHashes[2], 10));
      row.expected = "/dir/x mode=100644 size=10 ";
    }
    row.lease = replaced[i].lease;
    rows.push_back(row);
  }

  // /t/u/v/w, with a sub-directory below, three levels deep in the lease
  row.name = "directory three levels deep replaced by a link";
  row.commit0 = base;
  EXPECT_TRUE(row.commit0.AddDirectory("t", "", 4096));
  EXPECT_TRUE(row.commit0.AddDirectory("u", "t", 4096));
  EXPECT_TRUE(row.commit0.AddDirectory("v", "t/u", 4096));
  AddDirectoryWithSubdirectory(&row.commit0, "t/u/v", "w");
  row.commit1 = row.commit0;
  row.commit1.RemoveItemRec("t/u/v/w");
  // The target "../../.." has 8 characters, which is the size given here and expected below.
  EXPECT_TRUE(row.commit1.LinkFile("w", "t/u/v", "../../..", 8));
  row.lease = "t";
  row.expected = "/t/u/v/w mode=120777 size=8 ";
  rows.push_back(row);

  row.name = "extended attributes of a file changed alone";
  row.commit0 = base;
  // Hash and size are the same in both commits, so the attributes are the one thing that can
  // reveal the change. commit1 starts from base again and adds the file with another list.
  EXPECT_TRUE(row.commit0.AddFile("a", "dir", kHashes[3], 10,
                                  MakeXattrs("user.k1", "1", "user.z", "2")));
  row.commit1 = base;
  EXPECT_TRUE(row.commit1.AddFile("a", "dir", kHashes[3], 10,
                                  MakeXattrs("user.f1", "1")));
  row.lease = "dir";
  // This line only shows that the file is in the publisher's tree. The attributes are covered by
  // the comparison of the whole trees at the end of the loop.
  row.expected = "/dir/a mode=100644 size=10 ";
  rows.push_back(row);

  // The old set is a part of the new one
  row.name = "extended attribute added alone to a file that has one";
  row.commit0 = base;
  EXPECT_TRUE(row.commit0.AddFile("a", "dir", kHashes[3], 10,
                                  MakeXattrs("user.k1", "1")));
  row.commit1 = base;
  EXPECT_TRUE(row.commit1.AddFile("a", "dir", kHashes[3], 10,
                                  MakeXattrs("user.k1", "1", "user.k2", "2")));
  row.lease = "dir";
  // Both attributes are expected at the end of the line. A comparison that only asked whether the
  // old attributes are still there would see no change and lose user.k2.
  row.expected = " user.k1=1 user.k2=2\n";
  rows.push_back(row);

  // Another set of the same size
  row.name = "extended attributes of a directory changed alone";
  row.commit0 = base;
  EXPECT_TRUE(row.commit0.AddDirectoryEntry(
      catalog::DirectoryEntryTestFactory::Directory("e", 4096),
      MakeXattrs("user.k1", "1"), "dir"));
  row.commit1 = base;
  EXPECT_TRUE(row.commit1.AddDirectoryEntry(
      catalog::DirectoryEntryTestFactory::Directory("e", 4096),
      MakeXattrs("user.k1", "2"), "dir"));
  // The lease is the changed directory itself, not its parent. The entry of the lease path has to
  // be compared too, not only what is listed in it.
  row.lease = "dir/e";
  row.expected = " user.k1=2\n";
  rows.push_back(row);

  row.name = "hidden file replaced by a visible one";
  row.commit0 = base;
  EXPECT_TRUE(
      row.commit0.AddDirectoryEntry(HiddenFile("h", kHashes[0]), XattrList(),
                                    "dir"));
  row.commit1 = base;
  EXPECT_TRUE(row.commit1.AddFile("h", "dir", kHashes[3], 10));
  row.lease = "dir";
  row.expected = "/dir/h mode=100644 size=10 ";
  rows.push_back(row);

  // Grafted with commit 0
  row.name = "hidden file of a nested catalog replaced by a visible one";
  row.commit0 = base;
  EXPECT_TRUE(row.commit0.AddDirectory("d", "", 4096));
  EXPECT_TRUE(row.commit0.AddDirectory("c", "d", 4096));
  EXPECT_TRUE(row.commit0.AddDirectoryEntry(HiddenFile("a", kHashes[0]),
                                            XattrList(), "d/c"));
  EXPECT_TRUE(row.commit0.AddNestedCatalog("d"));
  row.commit1 = row.commit0;
  row.commit1.RemoveItemRec("d/c/a");
  // Name, size and hash are those of the hidden file before, so the hidden flag is the one
  // difference the merge can go by. The lease d/c lies inside the nested catalog /d.
  EXPECT_TRUE(row.commit1.AddFile("a", "d/c", kHashes[0], 10));
  row.lease = "d/c";
  row.expected = "/d/c/a mode=100644 size=10 ";
  rows.push_back(row);

  row.name = "hidden file removed";
  row.commit0 = base;
  EXPECT_TRUE(
      row.commit0.AddDirectoryEntry(HiddenFile("h", kHashes[0]), XattrList(),
                                    "dir/dir"));
  row.commit1 = base;
  row.lease = "dir/dir";
  // The removal can't be shown by a line, so the row looks for the neighbour that must remain.
  // That the hidden file is gone follows from comparing the whole trees.
  row.expected = "/dir/dir/file2 ";
  rows.push_back(row);

  for (unsigned i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const std::string name = "test_as_written_" + StringifyInt(i);
    CatalogTestTool tester(name);
    ASSERT_TRUE(tester.Init());
    ASSERT_TRUE(tester.Apply("base", base));
    // The copy is taken after the base tree alone. The two commits go into the repository only
    // through the merges below, although the tester has already stored both trees.
    manifest::Manifest repository = *tester.manifest();
    ASSERT_TRUE(tester.Apply("commit0", rows[i].commit0));
    ASSERT_TRUE(tester.Apply("commit1", rows[i].commit1));
    const CatalogTestTool::History &history = tester.history();
    const shash::Any base_root = history[1].second;
    const shash::Any commit0_root = history[2].second;
    const shash::Any commit1_root = history[3].second;

    perf::Statistics stats0;
    // The manifest goes into this merge at the base tree and comes out at commit 0. The second
    // merge needs it that way, because its old root is commit 0.
    const MergeResult merged0 = Merge(&tester, name, &repository, "", &stats0,
                                      commit0_root, base_root);
    // The test stops here on failure, since the second commit would have no repository to fit
    // into.
    ASSERT_TRUE(merged0.run_ok);
    EXPECT_EQ(tester.RawTreeAtRootHash(commit0_root),
              tester.RawTreeAtRootHash(merged0.root_hash));

    // Created after the first merge, so that the messages printed on failure are those of the
    // second.
    LogCapture log;
    perf::Statistics stats1;
    const MergeResult merged1 = Merge(&tester, name, &repository,
                                      rows[i].lease, &stats1, commit1_root,
                                      commit0_root);
    const std::vector<std::string> messages = log.Messages(kLogReceiver);
    EXPECT_TRUE(merged1.run_ok) << JoinStrings(messages, "\n");
    if (!merged1.run_ok) continue;
    const std::string publisher_tree = tester.RawTreeAtRootHash(commit1_root);
    // First the publisher's own tree is searched for the expected text. If the test tool had
    // already lost the detail, both trees would be equal without it and the comparison below would
    // pass for nothing.
    EXPECT_NE(std::string::npos, publisher_tree.find(rows[i].expected))
        << publisher_tree;
    EXPECT_EQ(publisher_tree, tester.RawTreeAtRootHash(merged1.root_hash));
  }
}

// Chunks that lie end to end up to the file's last byte hold the whole file:
// a listed file and one of a nested catalog swapped in whole are merged,
// chunked as published.
TEST_F(T_CatalogMergeTool, ChunksEndingAtTheFileSizeAreMerged) {
  DirSpec tree = MakeBaseSpec();
  EXPECT_TRUE(AddNestedCatalogTree(kHashes[0], &tree));
  DirSpec changed = tree;
  // The two files share the name g but lie in different catalogs, the root catalog and that of /n.
  // The SQL below picks rows by name in a single catalog and so reaches exactly one of them.
  EXPECT_TRUE(changed.AddFile("g", "dir", kHashes[3], 10));
  EXPECT_TRUE(changed.AddFile("g", "n/d", kHashes[1], 10));

  CatalogTestTool tester("test_chunks_at_size");
  ASSERT_TRUE(tester.Init());
  ASSERT_TRUE(tester.Apply("tree", tree));
  const manifest::Manifest tree_manifest = *tester.manifest();
  ASSERT_TRUE(tester.Apply("changed", changed));
  const shash::Any tree_root = tester.history()[1].second;
  const shash::Any changed_root = tester.history()[2].second;
  const shash::Any changed_n = NestedCatalogHash(&tester, changed_root, "/n");
  ASSERT_FALSE(changed_n.IsNull());

  // The flag 64 turns g into a chunked file; the chunk rows are added to the same statement text.
  // Without rows, the entry would be refused as a chunked file without chunks.
  const std::string chunked = "UPDATE catalog SET flags = flags | 64 "
                              "WHERE name = 'g'; ";
  // g has 10 bytes, and the chunks add up to that without a gap: 10 alone, 5 at 0 and 5 at 5, or 9
  // at 0 and 1 at 9. The last one also covers a final chunk of a single byte.
  const struct {
    const char *name;
    const char *path;
    shash::Any new_root;
  } cases[] = {
      {"one chunk, listed", "/dir/g",
       tester.EditCatalog(changed_root, chunked + ChunkRowSql("g", 0, 10))},
      {"two chunks, listed", "/dir/g",
       tester.EditCatalog(changed_root, chunked + ChunkRowSql("g", 0, 5) +
                                            ChunkRowSql("g", 5, 5))},
      {"two chunks, in a nested catalog swapped in", "/n/d/g",
       EditNested(&tester, changed_root, "/n", changed_n,
                  chunked + ChunkRowSql("g", 0, 9) + ChunkRowSql("g", 9, 1))},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(cases[i].new_root.IsNull());
    manifest::Manifest manifest = tree_manifest;
    LogCapture log;
    perf::Statistics stats;
    // The empty lease takes in both changed files, so the whole merged tree can be compared with
    // the edited one.
    const MergeResult result =
        Merge(&tester, "test_chunks_at_size", &manifest, "", &stats,
              cases[i].new_root, tree_root);
    const std::vector<std::string> messages = log.Messages(kLogReceiver);
    EXPECT_TRUE(result.run_ok) << JoinStrings(messages, "\n");
    if (!result.run_ok) continue;
    catalog::DirectoryEntry entry;
    ASSERT_TRUE(tester.FindEntry(result.root_hash, cases[i].path, &entry));
    // Flag and size are checked on the entry itself: the file has to stay chunked and must not be
    // stored as a plain file of the same size.
    EXPECT_TRUE(entry.IsChunkedFile());
    EXPECT_EQ(10U, entry.size());
    EXPECT_EQ(tester.RawTreeAtRootHash(cases[i].new_root),
              tester.RawTreeAtRootHash(result.root_hash));
  }
}

// Below a directory that the commit replaces by a file, the old tree is
// walked for the removals of what the directory held. Where it can't be
// read (the directory's nested catalog is no catalog, or holds an entry the
// walk refuses), what lies below would stay in the repository without a
// parent: the merge fails and nothing is committed. The sound old tree
// merges right after.
TEST_F(T_CatalogMergeTool, UnreadableReplacedDirectoryFailsTheMerge) {
  DirSpec old_tree = MakeBaseSpec();
  // The directory x holds a sub-directory with a file and is a nested catalog. What it held can
  // only be learned by loading that catalog from the old tree.
  AddDirectoryWithSubdirectory(&old_tree, "dir", "x");
  EXPECT_TRUE(old_tree.AddNestedCatalog("dir/x"));
  DirSpec new_tree = old_tree;
  new_tree.RemoveItemRec("dir/x");
  EXPECT_TRUE(new_tree.AddFile("x", "dir", kHashes[2], 10));

  CatalogTestTool tester("test_replaced_unreadable");
  ASSERT_TRUE(tester.Init());
  ASSERT_TRUE(tester.Apply("old", old_tree));
  // The repository itself stays sound in all cases. What gets damaged is the publisher's old tree,
  // which the merge tool reads to find out what to remove.
  const manifest::Manifest repository = *tester.manifest();
  ASSERT_TRUE(tester.Apply("new", new_tree));
  const shash::Any old_root = tester.history()[1].second;
  const shash::Any new_root = tester.history()[2].second;
  const shash::Any old_x = NestedCatalogHash(&tester, old_root, "/dir/x");
  ASSERT_FALSE(old_x.IsNull());
  // The garbage is stored as a proper object with the catalog suffix. It can be fetched by its
  // hash, so the failure comes from opening it as a catalog and not from a missing object.
  const std::string garbage = tester.temp_dir() + "/garbage";
  ASSERT_TRUE(SafeWriteToFile("this is no catalog\n", garbage, 0600));
  const shash::Any garbage_hash =
      tester.CompressAndStore(garbage, shash::kSuffixCatalog);
  ASSERT_FALSE(garbage_hash.IsNull());

  const struct {
    const char *name;
    // The damaged old tree is the varied part, while the new root is the same for all cases. The
    // three damages make the walk fail at different points: at opening the catalog, at a link
    // count of 0, and at an entry without a name.
    shash::Any old_root;
    const char *message;
  } cases[] = {
      {"nested catalog that is no catalog",
       tester.EditCatalog(old_root, "UPDATE nested_catalogs SET sha1 = '" +
                                        garbage_hash.ToString() +
                                        "' WHERE path = '/dir/x';"),
       "Could not list /dir/x in old catalog"},
      {"entry of link count 0 in the nested catalog",
       EditNested(&tester, old_root, "/dir/x", old_x,
                  "UPDATE catalog SET hardlinks = 0 WHERE name = 'sub';"),
       "Entry sub in old catalog has linkcount 0"},
      {"entry without name in the nested catalog",
       EditNested(&tester, old_root, "/dir/x", old_x,
                  "UPDATE catalog SET name = '' WHERE name = 'sub';"),
       "Entry '' of /dir/x in old catalog has a name that is no path "
       "component"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(cases[i].old_root.IsNull());
    manifest::Manifest manifest = repository;
    LogCapture log;
    perf::Statistics stats;
    const MergeResult result =
        Merge(&tester, "test_replaced_unreadable", &manifest, "dir", &stats,
              new_root, cases[i].old_root);
    EXPECT_FALSE(result.run_ok);
    // The walk logs the cause under kLogKelvo. On failure all messages from that source are
    // printed, because the wording shows how far the walk got.
    EXPECT_TRUE(log.Contains(kLogKelvo, cases[i].message))
        << JoinStrings(log.Messages(kLogKelvo), "\n");
    EXPECT_TRUE(
        log.Contains(kLogReceiver, "Could not merge the changes of dir"));
    EXPECT_EQ(repository.catalog_hash(), manifest.catalog_hash());
    // The revision is compared as well as the hash: a commit that was given up must not use up a
    // revision number.
    EXPECT_EQ(repository.revision(), manifest.revision());
    EXPECT_TRUE(result.manifest_path.empty());

    perf::Statistics sound_stats;
    const MergeResult sound =
        Merge(&tester, "test_replaced_unreadable", &manifest, "dir",
              &sound_stats, new_root, old_root);
    EXPECT_TRUE(sound.run_ok);
    if (!sound.run_ok) continue;
    // The merged tree equals the publisher's new one, so the file stands at /dir/x and neither sub
    // nor f is left below it.
    EXPECT_EQ(tester.RawTreeAtRootHash(new_root),
              tester.RawTreeAtRootHash(sound.root_hash));
  }
}
