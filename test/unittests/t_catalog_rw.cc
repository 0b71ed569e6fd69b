/*
 * Drives writable catalogs against real database files in a temporary directory and reads the
 * results back through the same object, a second reader or direct SQL statements. The fixture
 * first creates a file that holds just the root entry, then attaches a catalog to it, optionally
 * below a parent. Changes make a catalog dirty until Commit(), and counter changes can be watched
 * in its delta counters meanwhile. Tests with several catalogs hold raw parent and child pointers
 * between them, so parents are declared before their children and outlive them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/catalog.h"
#include "kelvo/catalog_mgr_types.h"
#include "kelvo/catalog_rw.h"
#include "kelvo/catalog_sql.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/directory_entry.h"
#include "kelvo/file_chunk.h"
#include "kelvo/shortstring.h"
#include "kelvo/uid_map.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/xattr.h"
#include "test/common/directory_entry_factory.h"

namespace catalog {

namespace {

// Names no algorithm in the call; callers pass 40 hex digits, the length of a SHA-1 digest, which
// fits the shash::kSha1 used when chunk lists are read.
shash::Any Sha1(const char *hex) {
  return shash::MkFromHexPtr(shash::HexPtr(std::string(hex)));
}

// ReadingSettings relies on the mode 0700 given here: it expects to see it widened to 0755.
DirectoryEntry Dir(const std::string &name) {
  DirectoryEntryTestFactory::Metadata m;
  m.name = name;
  m.mode = S_IFDIR | 0700;
  m.size = 4096;
  return DirectoryEntryTestFactory::Make(m);
}

// ReadingSettings reads back uid 1000, gid 2000 and mode 0600 literally, and the chunk of
// TouchKeepsFlagsAndLinks spans the size of 10, so these values can't be changed here alone.
// Without hex digits the checksum stays as the metadata default has it.
DirectoryEntry File(const std::string &name, const char *hex = NULL,
                    const uint32_t group = 0, const uint32_t linkcount = 1) {
  DirectoryEntryTestFactory::Metadata m;
  m.name = name;
  m.mode = S_IFREG | 0600;
  m.size = 10;
  m.uid = 1000;
  m.gid = 2000;
  m.linkcount = linkcount;
  if (hex != NULL) m.checksum = Sha1(hex);
  DirectoryEntry entry = DirectoryEntryTestFactory::Make(m);
  entry.set_hardlink_group(group);
  return entry;
}

// Restores the process-wide reading settings whatever a test changed.
class GlobalSettingsGuard {
 public:
  // The copies are taken at construction and written back by the destructor, so the settings
  // return even when a failed ASSERT leaves the test early. The guard has to be created before the
  // first change.
  GlobalSettingsGuard()
      : claim_(g_claim_ownership), uid_(g_uid), gid_(g_gid),
        world_(g_world_readable), raw_(g_raw_symlinks) {}
  ~GlobalSettingsGuard() {
    g_claim_ownership = claim_;
    g_uid = uid_;
    g_gid = gid_;
    g_world_readable = world_;
    g_raw_symlinks = raw_;
  }

 private:
  bool claim_;
  uid_t uid_;
  gid_t gid_;
  bool world_;
  bool raw_;
};

}  // anonymous namespace

class T_WritableCatalog : public ::testing::Test {
 protected:
  virtual void SetUp() {
    sandbox_ = CreateTempDir("./kelvo_ut_catalog_rw");
    // A fatal failure here keeps the test body from running without a directory to work in.
    ASSERT_FALSE(sandbox_.empty());
  }
  // Runs after the locals of the test body are gone, so the catalogs have been destroyed before
  // their files are deleted.
  virtual void TearDown() { RemoveTree(sandbox_); }

  // A new catalog file whose root directory entry exists.
  std::string NewCatalogFile(const std::string &root_path,
                             const std::string &name = "catalog") {
    // Catalogs used together in one test need different names, otherwise both would end up on the
    // same file.
    const std::string path = sandbox_ + "/" + name;
    // The database object is destroyed on return; the caller gets only the path and opens the file
    // anew.
    UniquePtr<CatalogDatabase> db(CatalogDatabase::Create(path));
    EXPECT_TRUE(db.IsValid());
    // ASSERT macros work only in functions returning void, so the failure is recorded by EXPECT
    // and the early return avoids using the invalid pointer.
    if (!db.IsValid()) return path;
    // The root entry is named after the last path component: for "/dir/sub" it is "sub".
    DirectoryEntry root = Dir(GetFileName(PathString(root_path)).ToString());
    EXPECT_TRUE(db->InsertInitialValues(root_path, false, "", root));
    return path;
  }

  // The caller owns the result, which is NULL if the file can't be opened as a catalog. A parent
  // is only pointed to, not owned, and must be detached with RemoveChild() or outlive the child.
  WritableCatalog *Attach(const std::string &root_path, const std::string &file,
                          Catalog *parent = NULL) {
    return WritableCatalog::AttachFreely(root_path, file,
                                         shash::Any(shash::kSha1), parent,
                                         parent != NULL);
  }

  std::string sandbox_;
};

TEST_F(T_WritableCatalog, TransactionsAndDirtyFlag) {
  UniquePtr<WritableCatalog> catalog(Attach("", NewCatalogFile("")));
  ASSERT_TRUE(catalog.IsValid());
  EXPECT_TRUE(catalog->IsWritable());
  EXPECT_FALSE(catalog->IsDirty());
  // No explicit begin is needed: the first change opens the transaction and turns the dirty flag
  // on.
  catalog->AddEntry(Dir("a"), XattrList(), "/a", "");
  EXPECT_TRUE(catalog->IsDirty());
  // A second begin inside the open transaction would panic.
  catalog->AddEntry(File("f"), XattrList(), "/a/f", "/a");
  catalog->Commit();
  EXPECT_FALSE(catalog->IsDirty());

  // Committed rows are visible to a second reader of the file.
  UniquePtr<Catalog> reader(
      Catalog::AttachFreely("", catalog->database_path(), shash::Any()));
  ASSERT_TRUE(reader.IsValid());
  // The three entries are the root, /a and /a/f.
  EXPECT_EQ(3u, reader->GetNumEntries());
  // A NULL entry asks only whether the path exists.
  EXPECT_TRUE(reader->LookupPath(PathString("/a/f"), NULL));

  // Adding an existing path is refused loudly, and the catalog goes on.
  EXPECT_THROW(catalog->AddEntry(Dir("a"), XattrList(), "/a", ""),
               std::runtime_error);
  catalog->AddEntry(File("g"), XattrList(), "/a/g", "/a");
  EXPECT_TRUE(catalog->LookupPath(PathString("/a/g"), NULL));
  // Removing an unknown path throws; it isn't taken as already done.
  EXPECT_THROW(catalog->RemoveEntry("/missing"), std::runtime_error);
}

TEST_F(T_WritableCatalog, ExtendedAttributes) {
  UniquePtr<WritableCatalog> catalog(Attach("", NewCatalogFile("")));
  ASSERT_TRUE(catalog.IsValid());

  DirectoryEntry claims = File("claims");
  // The entry claims attributes but comes with an empty list. The list decides what is stored, so
  // the flag is expected to be false when the entry is read back.
  claims.set_has_xattrs(true);
  catalog->AddEntry(claims, XattrList(), "/claims", "");
  XattrList xattrs;
  ASSERT_TRUE(xattrs.Set("user.foo", "bar"));
  catalog->AddEntry(File("has"), xattrs, "/has", "");
  // Only /has counts, as the claim of /claims was not believed.
  EXPECT_EQ(1, catalog->delta_counters()->self.xattrs);

  DirectoryEntry entry;
  ASSERT_TRUE(catalog->LookupPath(PathString("/claims"), &entry));
  EXPECT_FALSE(entry.HasXattrs());
  XattrList read;
  // Success means that the path was found, not that it has attributes, so an entry without any
  // yields true and an empty list.
  EXPECT_TRUE(catalog->LookupXattrsPath(PathString("/claims"), &read));
  EXPECT_TRUE(read.IsEmpty());
  ASSERT_TRUE(catalog->LookupPath(PathString("/has"), &entry));
  EXPECT_TRUE(entry.HasXattrs());
  EXPECT_TRUE(catalog->LookupXattrsPath(PathString("/has"), &read));
  std::string value;
  EXPECT_TRUE(read.Get("user.foo", &value));
  EXPECT_EQ("bar", value);

  // Touching counts attributes gained and lost, once each.
  struct {
    bool with_xattrs;
    // This is the running total of the catalog, not the step of one touch. /has contributes 1
    // throughout; /claims lifts it to 2 on the first touch, a repeat leaves it at 2, losing the
    // attributes brings it back to 1, and a second loss must not lower it to 0.
    int64_t expected_delta;
  } touches[] = {{true, 2}, {true, 2}, {false, 1}, {false, 1}};
  // Carries a checksum that the stored entry lacks, so that the check after the loop shows
  // touching replaces content data as well as attributes.
  DirectoryEntry touched = File("claims", "1e12aecf3c6b0e9208cf5a22e3d5dec7edbd577e");
  for (unsigned i = 0; i < sizeof(touches) / sizeof(touches[0]); ++i) {
    catalog->TouchEntry(touched, touches[i].with_xattrs ? xattrs : XattrList(),
                        "/claims");
    EXPECT_EQ(touches[i].expected_delta, catalog->delta_counters()->self.xattrs)
        << i;
  }
  ASSERT_TRUE(catalog->LookupPath(PathString("/claims"), &entry));
  EXPECT_EQ(touched.checksum(), entry.checksum());

  // Attributes the packed form cannot hold refuse the entry, not drop them.
  XattrList too_long;
  // Set() itself accepts the value of 256 characters; the refusal comes only from AddEntry(),
  // which must leave no row behind.
  ASSERT_TRUE(too_long.Set("user.big", std::string(256, 'x')));
  EXPECT_THROW(catalog->AddEntry(File("big"), too_long, "/big", ""),
               std::runtime_error);
  EXPECT_FALSE(catalog->LookupPath(PathString("/big"), NULL));
  catalog->AddEntry(File("after"), XattrList(), "/after", "");
  EXPECT_TRUE(catalog->LookupPath(PathString("/after"), NULL));
}

TEST_F(T_WritableCatalog, TouchKeepsFlagsAndLinks) {
  UniquePtr<WritableCatalog> catalog(Attach("", NewCatalogFile("")));
  ASSERT_TRUE(catalog.IsValid());
  DirectoryEntry chunked =
      File("c", "988881adc9fc3655077dc2d4d757d480b5ea0e11", 3, 2);
  chunked.set_is_chunked_file(true);
  catalog->AddEntry(chunked, XattrList(), "/c", "");
  // One chunk at offset 0 with length 10 covers the whole file.
  const FileChunk chunk(Sha1("448fa8e3d2b1a80d4f38727cd9a85eb2c0faf433"), 0, 10);
  catalog->AddFileChunk("/c", chunk);

  // Built with the defaults of group 0 and link count 1, without the chunk mark, and cut down to
  // the base type. The stored row must nevertheless keep group 3, link count 2 and its chunked
  // flag, since a touch changes a file's content and metadata but not its place among hard links.
  DirectoryEntryBase base = File("c", "1e12aecf3c6b0e9208cf5a22e3d5dec7edbd577e");
  catalog->TouchEntry(base, XattrList(), "/c");
  DirectoryEntry entry;
  ASSERT_TRUE(catalog->LookupPath(PathString("/c"), &entry));
  EXPECT_TRUE(entry.IsChunkedFile());
  EXPECT_EQ(3u, entry.hardlink_group());
  EXPECT_EQ(2u, entry.linkcount());
  EXPECT_EQ(base.checksum(), entry.checksum());

  FileChunkList chunks;
  EXPECT_TRUE(
      catalog->ListPathChunks(PathString("/c"), shash::kSha1, &chunks));
  ASSERT_EQ(1u, chunks.size());
  EXPECT_EQ(chunk.content_hash(), chunks.At(0).content_hash());

  EXPECT_EQ(1, catalog->delta_counters()->self.file_chunks);
  catalog->RemoveEntry("/c");
  // Removing the file takes its chunk rows along: one added and one removed gives 0.
  EXPECT_EQ(0, catalog->delta_counters()->self.file_chunks);
  EXPECT_EQ(0, catalog->delta_counters()->self.regular_files);
  EXPECT_FALSE(catalog->LookupPath(PathString("/c"), NULL));
}

TEST_F(T_WritableCatalog, HardLinks) {
  UniquePtr<WritableCatalog> catalog(Attach("", NewCatalogFile("")));
  ASSERT_TRUE(catalog.IsValid());
  // Without any hardlink group the largest id is 0.
  EXPECT_EQ(0u, catalog->GetMaxLinkId());

  for (const char *name : {"l1", "l2", "l3"})
    catalog->AddEntry(File(name, NULL, 5, 3), XattrList(),
                      std::string("/") + name, "");
  catalog->AddEntry(File("other", NULL, 2, 1), XattrList(), "/other", "");
  // The result is the largest group number and not the latest one: group 2 was added after group
  // 5.
  EXPECT_EQ(5u, catalog->GetMaxLinkId());

  // One name is enough to reach the whole group: the count drops from 3 to 2 for l1, l2 and l3,
  // while /other in group 2 keeps its 1.
  catalog->IncLinkcount("/l2", -1);
  // Inodes: every name of a group shows the first one decoded.
  InodeRange range;
  // An inode is the range offset plus the row id. The root has row 1, so /l1 in row 2 gets 100 + 2
  // = 102 and /other in row 5 gets 105.
  range.offset = 100;
  range.size = 1000;
  catalog->set_inode_range(range);
  DirectoryEntry first;
  // The order of lookups matters. /l2 sits in row 3 and would give 103 by itself, but /l1 was
  // decoded first and lends its 102 to the group.
  ASSERT_TRUE(catalog->LookupPath(PathString("/l1"), &first));
  EXPECT_EQ(102u, first.inode());  // row 1 is the root
  for (const char *name : {"/l1", "/l2", "/l3"}) {
    DirectoryEntry entry;
    ASSERT_TRUE(catalog->LookupPath(PathString(name), &entry));
    EXPECT_EQ(2u, entry.linkcount()) << name;
    EXPECT_EQ(first.inode(), entry.inode()) << name;
  }
  DirectoryEntry other;
  ASSERT_TRUE(catalog->LookupPath(PathString("/other"), &other));
  EXPECT_EQ(1u, other.linkcount());
  EXPECT_EQ(105u, other.inode());

  InodeGenerationAnnotation annotation;
  annotation.IncGeneration(1000);
  catalog->SetInodeAnnotation(&annotation);
  ASSERT_TRUE(catalog->LookupPath(PathString("/other"), &other));
  // The annotation is applied on top of the range: 105 + 1000 = 1105.
  EXPECT_EQ(1105u, other.inode());
}

TEST_F(T_WritableCatalog, ReadingSettings) {
  // Declared first and therefore destroyed last, after the catalog that was read under the changed
  // settings.
  GlobalSettingsGuard guard;
  UniquePtr<WritableCatalog> catalog(Attach("", NewCatalogFile("")));
  ASSERT_TRUE(catalog.IsValid());
  catalog->AddEntry(Dir("d"), XattrList(), "/d", "");
  catalog->AddEntry(File("f"), XattrList(), "/d/f", "/d");
  DirectoryEntry link = DirectoryEntryTestFactory::Symlink(
      "l", 0, "$(KELVO_UT_ARCH:-generic)/lib");
  catalog->AddEntry(link, XattrList(), "/d/l", "/d");
  // With the variable unset the default behind ":-" is taken, so the result doesn't depend on the
  // environment the test runs in.
  unsetenv("KELVO_UT_ARCH");

  DirectoryEntry entry;
  ASSERT_TRUE(catalog->LookupPath(PathString("/d/f"), &entry));
  EXPECT_EQ(1000u, entry.uid());
  EXPECT_EQ(2000u, entry.gid());
  EXPECT_EQ(static_cast<unsigned>(S_IFREG | 0600), entry.mode());
  EXPECT_EQ(-1, entry.mtime_ns());
  EXPECT_EQ(DirectoryEntry::kInvalidInode, entry.inode());  // dummy range

  OwnerMap uid_map;
  uid_map.Set(1000, 42);
  // An owner map without entries leaves ids as they are, so gid 2000 stays while uid 1000 becomes
  // 42.
  OwnerMap no_effect;
  catalog->SetOwnerMaps(&uid_map, &no_effect);
  ASSERT_TRUE(catalog->LookupPath(PathString("/d/f"), &entry));
  EXPECT_EQ(42u, entry.uid());
  EXPECT_EQ(2000u, entry.gid());

  // These settings act on reading, so the stored rows don't change. Claimed ownership wins over
  // the owner map, giving uid 7 instead of 42. World readability adds read bits to files, 0600 to
  // 0644, and read and search bits to directories, 0700 to 0755.
  g_claim_ownership = true;
  g_uid = 7;
  g_gid = 8;
  g_world_readable = true;
  ASSERT_TRUE(catalog->LookupPath(PathString("/d/f"), &entry));
  EXPECT_EQ(7u, entry.uid());
  EXPECT_EQ(8u, entry.gid());
  EXPECT_EQ(static_cast<unsigned>(S_IFREG | 0644), entry.mode());
  ASSERT_TRUE(catalog->LookupPath(PathString("/d"), &entry));
  EXPECT_EQ(static_cast<unsigned>(S_IFDIR | 0755), entry.mode());

  ASSERT_TRUE(catalog->LookupPath(PathString("/d/l"), &entry));
  EXPECT_EQ("generic/lib", entry.symlink().ToString());
  LinkString raw;
  // Bypasses the expansion and returns the stored text; the global switch below makes the ordinary
  // lookup do the same.
  ASSERT_TRUE(catalog->LookupRawSymlink(PathString("/d/l"), &raw));
  EXPECT_EQ("$(KELVO_UT_ARCH:-generic)/lib", raw.ToString());
  g_raw_symlinks = true;
  ASSERT_TRUE(catalog->LookupPath(PathString("/d/l"), &entry));
  EXPECT_EQ("$(KELVO_UT_ARCH:-generic)/lib", entry.symlink().ToString());
}

// A nested catalog below a nested catalog: the middle catalog only answers
// for paths that lie below its own mountpoint as a whole component.
TEST_F(T_WritableCatalog, FindSubtreeRespectsMountpoint) {
  UniquePtr<WritableCatalog> root(Attach("", NewCatalogFile("")));
  ASSERT_TRUE(root.IsValid());
  UniquePtr<WritableCatalog> dir(
      Attach("/dir", NewCatalogFile("/dir", "dir"), root.weak_ref()));
  ASSERT_TRUE(dir.IsValid());
  UniquePtr<WritableCatalog> sub(
      Attach("/dir/sub", NewCatalogFile("/dir/sub", "sub"), dir.weak_ref()));
  ASSERT_TRUE(sub.IsValid());

  struct {
    const char *path;
    // A search goes down one level only: for "/dir/sub/f" the root answers with dir, and dir must
    // be asked in turn to reach sub.
    Catalog *from_root;
    // A catalog doesn't return itself, so asking dir for "/dir" gives NULL although the root
    // returns dir for it.
    Catalog *from_dir;
  } cases[] = {
    {"/dir/sub/f", dir.weak_ref(), sub.weak_ref()},
    {"/dir/f", dir.weak_ref(), NULL},
    {"/dir", dir.weak_ref(), NULL},
    {"/dirX/f", NULL, NULL},
    {"/dirXsub/f", NULL, NULL},  // starts with "/dir", then "sub/"
    {"/xyz/sub/f", NULL, NULL},  // as long as "/dir", then "/sub/"
    {"/di", NULL, NULL},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].from_root, root->FindSubtree(PathString(cases[i].path)))
        << cases[i].path;
    EXPECT_EQ(cases[i].from_dir, dir->FindSubtree(PathString(cases[i].path)))
        << cases[i].path;
  }
  // Detached from the deepest level upwards, while both ends of each link still exist.
  dir->RemoveChild(sub.weak_ref());
  root->RemoveChild(dir.weak_ref());
}

TEST_F(T_WritableCatalog, TreeAndProperties) {
  UniquePtr<WritableCatalog> root(Attach("", NewCatalogFile("")));
  ASSERT_TRUE(root.IsValid());
  root->AddEntry(Dir("a"), XattrList(), "/a", "");
  root->AddEntry(Dir("b"), XattrList(), "/a/b", "/a");
  // Shares the prefix "/a/b" with the later mountpoint but is a sibling, so searching for it must
  // not lead into the child catalog.
  root->AddEntry(Dir("bc"), XattrList(), "/a/bc", "/a");
  root->Commit();
  UniquePtr<WritableCatalog> child(
      Attach("/a/b", NewCatalogFile("/a/b", "child"), root.weak_ref()));
  ASSERT_TRUE(child.IsValid());
  EXPECT_EQ(root.weak_ref(), child->parent());
  EXPECT_EQ(child.weak_ref(), root->FindChild(PathString("/a/b")));

  EXPECT_EQ(NULL, root->FindSubtree(PathString("/a/bc")));
  EXPECT_EQ(child.weak_ref(), root->FindSubtree(PathString("/a/b/c")));
  EXPECT_EQ(child.weak_ref(), root->FindSubtree(PathString("/a/b")));
  EXPECT_EQ(NULL, child->FindSubtree(PathString("/a/b")));
  EXPECT_EQ(1u, root->GetChildren().size());

  // A nested root answers with the inode its parent shows for the mountpoint.
  InodeRange root_range;
  // The two ranges don't overlap, which makes it visible from which catalog an inode was taken.
  root_range.offset = 10;
  root_range.size = 100;
  root->set_inode_range(root_range);
  InodeRange child_range;
  child_range.offset = 500;
  child_range.size = 100;
  child->set_inode_range(child_range);
  DirectoryEntry nested_root;
  // This lookup comes before the transition is marked; the one after it must not repeat its
  // answer.
  ASSERT_TRUE(child->LookupPath(PathString("/a/b"), &nested_root));
  // A transition has two ends: the directory in the parent is marked as mountpoint and the root
  // entry of the child as nested root. Both are needed for the inodes to agree.
  root->MakeTransitionPoint("/a/b");
  child->MakeNestedRoot();
  DirectoryEntry in_parent;
  ASSERT_TRUE(root->LookupPath(PathString("/a/b"), &in_parent));
  ASSERT_TRUE(child->LookupPath(PathString("/a/b"), &nested_root));
  EXPECT_TRUE(nested_root.IsNestedCatalogRoot());
  // /a/b is row 3 of the root catalog, so both sides show 10 + 3 = 13 and not the 501 of the
  // child's own range.
  EXPECT_EQ(in_parent.inode(), nested_root.inode());
  root->Commit();
  child->Commit();

  // Clears both directions of the link, the child's parent pointer as well as the parent's entry
  // for the mountpoint.
  root->RemoveChild(child.weak_ref());
  EXPECT_EQ(NULL, child->parent());
  EXPECT_EQ(NULL, root->FindChild(PathString("/a/b")));

  // A null hash is stored as an empty text and reads back as no hash.
  root->InsertNestedCatalog("/a/bc", NULL, shash::Any(shash::kSha1), 0);
  shash::Any hash;
  uint64_t size = 1;
  EXPECT_TRUE(root->FindNested(PathString("/a/bc"), &hash, &size));
  EXPECT_TRUE(hash.IsNull());
  EXPECT_EQ(1, root->delta_counters()->self.nested_catalogs);
  EXPECT_EQ(1u, root->ListNestedCatalogs().size());
  root->RemoveNestedCatalog("/a/bc", NULL);
  EXPECT_EQ(0u, root->ListNestedCatalogs().size());

  // With NULL the call only tells whether a value is set.
  EXPECT_FALSE(root->GetVOMSAuthz(NULL));
  // GetTTL() falls back to the default when nothing is stored, so its result alone can't tell a
  // default from an explicit setting.
  EXPECT_FALSE(root->HasExplicitTTL());
  EXPECT_EQ(Catalog::kDefaultTTL, root->GetTTL());
  root->SetTTL(60);
  root->SetRevision(41);
  // Builds on the stored revision: 41 becomes 42.
  root->IncrementRevision();
  const shash::Any previous = Sha1("5fd3e9d6dd96ffb23228fa0be88356b7347e815e");
  root->SetPreviousRevision(previous);
  EXPECT_TRUE(root->SetVOMSAuthz("/voms"));
  EXPECT_TRUE(root->HasExplicitTTL());
  EXPECT_EQ(60u, root->GetTTL());
  EXPECT_EQ(42u, root->GetRevision());
  EXPECT_EQ(previous, root->GetPreviousRevision());
  // The hash was made from plain hex digits; the catalog suffix is present when it is read back.
  EXPECT_EQ(shash::kSuffixCatalog, root->GetPreviousRevision().suffix);

  // No Commit() stands between SetVOMSAuthz() and this second open, so the value is expected in
  // the file as soon as the setter returns.
  UniquePtr<Catalog> reader(
      Catalog::AttachFreely("", root->database_path(), shash::Any()));
  ASSERT_TRUE(reader.IsValid());
  EXPECT_TRUE(reader->GetVOMSAuthz(NULL));
  std::string authz;
  EXPECT_TRUE(reader->GetVOMSAuthz(&authz));
  EXPECT_EQ("/voms", authz);
}

TEST_F(T_WritableCatalog, PartitionAndMerge) {
  UniquePtr<WritableCatalog> root(Attach("", NewCatalogFile("")));
  ASSERT_TRUE(root.IsValid());
  root->AddEntry(Dir("top"), XattrList(), "/top", "");
  root->AddEntry(File("t1", NULL, 1, 1), XattrList(), "/top/t1", "/top");
  root->AddEntry(Dir("sub"), XattrList(), "/sub", "");
  // Uses group 1 just like /top/t1, so that the numbers clash when the subtree comes back by the
  // merge.
  root->AddEntry(File("h1", NULL, 1, 2), XattrList(), "/sub/h1", "/sub");
  root->AddEntry(File("h2", NULL, 1, 2), XattrList(), "/sub/h2", "/sub");
  XattrList xattrs;
  ASSERT_TRUE(xattrs.Set("user.k", "v"));
  // Has both an attribute and a chunk, data that must move along with the directory row when the
  // subtree is split off.
  DirectoryEntry chunked = File("big", "988881adc9fc3655077dc2d4d757d480b5ea0e11");
  chunked.set_is_chunked_file(true);
  root->AddEntry(chunked, xattrs, "/sub/big", "/sub");
  root->AddFileChunk("/sub/big",
                     FileChunk(Sha1("448fa8e3d2b1a80d4f38727cd9a85eb2c0faf433"),
                               0, 5));
  root->AddEntry(Dir("deep"), XattrList(), "/sub/deep", "/sub");
  root->Commit();

  // A grand child already nested below /sub/deep.
  UniquePtr<WritableCatalog> grand(Attach(
      "/sub/deep", NewCatalogFile("/sub/deep", "grand"), root.weak_ref()));
  ASSERT_TRUE(grand.IsValid());
  // Nesting by hand takes three steps: mark the directory in the parent, mark the root of the
  // nested catalog, and register the mountpoint in the parent's list.
  root->MakeTransitionPoint("/sub/deep");
  grand->MakeNestedRoot();
  root->InsertNestedCatalog("/sub/deep", NULL, shash::Any(shash::kSha1), 0);
  root->Commit();
  grand->Commit();

  // The new nested catalog's file name needs quoting in SQL.
  UniquePtr<WritableCatalog> sub(Attach(
      "/sub", NewCatalogFile("/sub", "it's nested"), root.weak_ref()));
  ASSERT_TRUE(sub.IsValid());
  // Registered before the split, but without MakeTransitionPoint() as was done for /sub/deep. The
  // mountpoint flag checked further down must come out of these two calls.
  root->InsertNestedCatalog("/sub", NULL, shash::Any(shash::kSha1), 0);
  root->Partition(sub.weak_ref());
  // Rows have left one file and entered another, so both catalogs have to be committed.
  root->Commit();
  sub->Commit();

  EXPECT_FALSE(root->LookupPath(PathString("/sub/h1"), NULL));
  EXPECT_TRUE(sub->LookupPath(PathString("/sub/h1"), NULL));
  XattrList moved;
  EXPECT_TRUE(sub->LookupXattrsPath(PathString("/sub/big"), &moved));
  EXPECT_TRUE(moved.Has("user.k"));
  FileChunkList chunks;
  EXPECT_TRUE(
      sub->ListPathChunks(PathString("/sub/big"), shash::kSha1, &chunks));
  EXPECT_EQ(1u, chunks.size());
  // The registration of the deeper catalog follows its mountpoint from root to sub, and grand gets
  // sub as its new parent.
  EXPECT_FALSE(root->FindNested(PathString("/sub/deep"), NULL, NULL));
  EXPECT_TRUE(sub->FindNested(PathString("/sub/deep"), NULL, NULL));
  EXPECT_EQ(sub.weak_ref(), grand->parent());
  // The split stops at a nested mountpoint, so nothing is moved into or out of grand.
  EXPECT_EQ(1u, grand->GetNumEntries());  // its own root only
  DirectoryEntry mountpoint;
  ASSERT_TRUE(root->LookupPath(PathString("/sub"), &mountpoint));
  EXPECT_TRUE(mountpoint.IsNestedCatalogMountpoint());

  // Merge back: groups are raised above the parent's largest one.
  sub->MergeIntoParent();
  // Only the parent is committed here, as it is the one that took over the rows.
  root->Commit();
  DirectoryEntry t1, h1, h2;
  ASSERT_TRUE(root->LookupPath(PathString("/top/t1"), &t1));
  ASSERT_TRUE(root->LookupPath(PathString("/sub/h1"), &h1));
  ASSERT_TRUE(root->LookupPath(PathString("/sub/h2"), &h2));
  EXPECT_EQ(1u, t1.hardlink_group());
  // The parent's largest group after the split is 1, so the group of h1 and h2 must end above 1.
  // Both are raised by the same amount, which keeps them together.
  EXPECT_NE(t1.hardlink_group(), h1.hardlink_group());
  EXPECT_EQ(h1.hardlink_group(), h2.hardlink_group());
  EXPECT_EQ(2u, h1.linkcount());
  ASSERT_TRUE(root->LookupPath(PathString("/sub"), &mountpoint));
  EXPECT_FALSE(mountpoint.IsNestedCatalogMountpoint());
  EXPECT_FALSE(root->FindNested(PathString("/sub"), NULL, NULL));
  EXPECT_TRUE(root->FindNested(PathString("/sub/deep"), NULL, NULL));
  // The merge undoes the handover: the registration of /sub/deep and the parent link of grand
  // return to root.
  EXPECT_EQ(root.weak_ref(), grand->parent());
  // ListPathChunks() aborts on a list that isn't empty, so the earlier result must be cleared
  // before reuse.
  chunks.Clear();
  EXPECT_TRUE(
      root->ListPathChunks(PathString("/sub/big"), shash::kSha1, &chunks));
  EXPECT_EQ(1u, chunks.size());
}

TEST_F(T_WritableCatalog, CountersAtCommit) {
  const std::string file = NewCatalogFile("");
  {
    // The block ends the life of the writing catalog, so the reader below sees only what reached
    // the file.
    UniquePtr<WritableCatalog> catalog(Attach("", file));
    ASSERT_TRUE(catalog.IsValid());
    catalog->AddEntry(Dir("d"), XattrList(), "/d", "");
    catalog->AddEntry(File("f"), XattrList(), "/d/f", "/d");
    // Counters and timestamp are written before Commit() so that they are stored together with the
    // entries they describe. Vacuuming comes after it because SQLite refuses VACUUM inside an open
    // transaction.
    catalog->UpdateCounters();
    catalog->UpdateLastModified();
    catalog->Commit();
    catalog->VacuumDatabaseIfNecessary();
    // The root directory counts too, hence 2 with /d.
    EXPECT_EQ(2u, catalog->GetCounters().self.directories);
    EXPECT_EQ(1u, catalog->GetCounters().self.regular_files);
  }
  UniquePtr<Catalog> reader(Catalog::AttachFreely("", file, shash::Any()));
  ASSERT_TRUE(reader.IsValid());
  EXPECT_EQ(1u, reader->GetCounters().self.regular_files);
  // /d/f has no chunk rows and still counts as one chunk.
  EXPECT_EQ(1u, reader->GetNumChunks());
  EXPECT_FLOAT_EQ(2.5f, reader->schema());
  EXPECT_EQ(7u, reader->database().schema_revision());
  EXPECT_NE(0u, reader->GetLastModified());
}

TEST_F(T_WritableCatalog, LookupStatements) {
  UniquePtr<WritableCatalog> catalog(Attach("", NewCatalogFile("")));
  ASSERT_TRUE(catalog.IsValid());
  catalog->AddEntry(Dir("m"), XattrList(), "/m", "");
  catalog->AddEntry(Dir("n"), XattrList(), "/n", "");
  // Both directories become mountpoints without a nested catalog behind them. Such a mountpoint is
  // dangling if entries below it remain in the same catalog, which is the case for /m after the
  // next insertion but not for /n.
  catalog->MakeTransitionPoint("/m");
  catalog->MakeTransitionPoint("/n");
  // Only /m keeps a child below its mountpoint.
  catalog->AddEntry(File("x"), XattrList(), "/m/x", "/m");
  catalog->Commit();

  SqlLookupDanglingMountpoints dangling(catalog->database());
  std::vector<std::string> names;
  while (dangling.FetchRow())
    names.push_back(dangling.GetDirent(catalog.weak_ref()).name().ToString());
  dangling.Reset();
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ("m", names[0]);

  // Row 4 is /m/x: the root entry came first.
  SqlLookupInode by_row(catalog->database());
  ASSERT_TRUE(by_row.BindRowId(4));
  ASSERT_TRUE(by_row.FetchRow());
  const DirectoryEntry x = by_row.GetDirent(catalog.weak_ref());
  EXPECT_EQ("x", x.name().ToString());
  // Rows are keyed by the MD5 of the full path, not of the name, and hold the parent's path hash
  // beside it.
  EXPECT_EQ(shash::Md5(shash::AsciiPtr("/m/x")), by_row.GetPathHash());
  EXPECT_EQ(shash::Md5(shash::AsciiPtr("/m")), by_row.GetParentPathHash());
  // SQLite accepts new bindings only after a reset, so this must come before the next BindRowId().
  by_row.Reset();
  ASSERT_TRUE(by_row.BindRowId(99));
  // Binding an unknown row id succeeds; the miss shows only when no row can be fetched.
  EXPECT_FALSE(by_row.FetchRow());

  SqlListing listing(catalog->database());
  ASSERT_TRUE(listing.BindPathHash(shash::Md5(shash::AsciiPtr(""))));
  unsigned children = 0;
  while (listing.FetchRow()) {
    const DirectoryEntry entry = listing.GetDirent(catalog.weak_ref());
    EXPECT_TRUE(entry.IsNestedCatalogMountpoint()) << entry.name().c_str();
    ++children;
  }
  // A listing selects by the parent's path hash and isn't recursive: /m and /n match, while /m/x
  // hangs below /m.
  EXPECT_EQ(2u, children);
}

TEST_F(T_WritableCatalog, VacuumAfterRemovals) {
  UniquePtr<WritableCatalog> catalog(Attach("", NewCatalogFile("")));
  ASSERT_TRUE(catalog.IsValid());
  // Together with the root this fills row ids 1 to 11 without a gap.
  for (unsigned i = 0; i < 10; ++i) {
    const std::string name = "f" + StringifyInt(i);
    catalog->AddEntry(File(name), XattrList(), "/" + name, "");
  }
  catalog->Commit();
  // Nothing wasted yet.
  EXPECT_DOUBLE_EQ(0.0, catalog->database().GetRowIdWasteRatio());
  catalog->VacuumDatabaseIfNecessary();

  // The lower ids are removed on purpose of the ratio: the last file keeps row 11, so 5 rows
  // remain in a range of 11 and 6 ids are unused, well above a quarter. Removing the last files
  // instead would lower the largest id and leave no gap.
  for (unsigned i = 0; i < 6; ++i)
    catalog->RemoveEntry("/f" + StringifyInt(i));
  catalog->Commit();
  EXPECT_GT(catalog->database().GetRowIdWasteRatio(), 0.25);
  catalog->VacuumDatabaseIfNecessary();
  // Vacuuming has closed the gaps by numbering the rows anew, so row ids, and inodes derived from
  // them, may not be kept across this call.
  EXPECT_DOUBLE_EQ(0.0, catalog->database().GetRowIdWasteRatio());
  EXPECT_EQ(5u, catalog->GetNumEntries());
  for (unsigned i = 6; i < 10; ++i)
    EXPECT_TRUE(catalog->LookupPath(PathString("/f" + StringifyInt(i)), NULL));
}

TEST_F(T_WritableCatalog, OpenFailsWithoutCounters) {
  const std::string broken = NewCatalogFile("", "broken");
  {
    // The block closes this connection before a catalog opens the damaged file.
    UniquePtr<CatalogDatabase> db(
        CatalogDatabase::Open(broken, CatalogDatabase::kOpenReadWrite));
    ASSERT_TRUE(db.IsValid());
    // Opening a catalog loads its counters, so a file without this table is rejected although its
    // entries are intact.
    sqlite::Sql drop(db->sqlite_db(), "DROP TABLE statistics;");
    ASSERT_TRUE(drop.Execute());
  }
  EXPECT_EQ(NULL, Attach("", broken));

  // The same object opens a sound file after the failed attempt.
  UniquePtr<WritableCatalog> catalog(
      new WritableCatalog("", shash::Any(), NULL));
  // Constructed directly, since AttachFreely() gives back no object on failure. A failed open must
  // leave the catalog uninitialized for the second attempt to work.
  EXPECT_FALSE(catalog->OpenDatabase(broken));
  EXPECT_FALSE(catalog->IsInitialized());
  EXPECT_TRUE(catalog->OpenDatabase(NewCatalogFile("", "sound")));
  catalog->AddEntry(Dir("d"), XattrList(), "/d", "");
  catalog->Commit();
  EXPECT_EQ(2u, catalog->GetNumEntries());
}

TEST_F(T_WritableCatalog, ChunkListMustStartEmpty) {
  UniquePtr<WritableCatalog> catalog(Attach("", NewCatalogFile("")));
  ASSERT_TRUE(catalog.IsValid());
  FileChunkList chunks;
  // A single default chunk is enough to make the list non-empty.
  chunks.PushBack(FileChunk());
  // The statement runs in a child process, so the abort doesn't end the test program, and the
  // pattern accepts whatever message is printed.
  EXPECT_DEATH(
      catalog->ListPathChunks(PathString("/x"), shash::kSha1, &chunks), ".*");
}

}  // namespace catalog
