/*
 * Checks how catalogs stored in database files are opened, searched and listed. Before each test
 * the fixture writes a root catalog and one nested catalog into a temporary directory, closes
 * them, and keeps just their paths; a test then attaches them read-only. The expected names and
 * counts in the tests come straight from the entries added during that setup, so the two have to
 * change together. Further tests cover the translation of paths under a mount point, property
 * reads next to listings on several threads, and databases in two older schemas unpacked from
 * embedded data.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <string>

#include "kelvo/catalog.h"
#include "kelvo/catalog_mgr_types.h"
#include "kelvo/catalog_rw.h"
#include "kelvo/catalog_sql.h"
#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/directory_entry.h"
#include "kelvo/file_chunk.h"
#include "kelvo/shortstring.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "kelvo/xattr.h"
#include "test/common/directory_entry_factory.h"

namespace catalog {

// Holds the catalog files and the objects attached to them. Tests store what they attach in
// catalog and nested, and TearDown deletes both, so a test must not delete either without setting
// the pointer back to NULL or to a new object.
class T_Catalog : public ::testing::Test {
 protected:
  virtual void SetUp() {
    // Cleared before the first assertion: TearDown also runs after a failed SetUp and deletes both
    // pointers, and deleting NULL does nothing.
    catalog = NULL;
    nested = NULL;
    sandbox = CreateTempDir("./kelvo_ut_catalog");
    ASSERT_FALSE(sandbox.empty());

    const FileChunk chunk;
    catalog_db_root = CreateCatalogDB("");
    WritableCatalog *root = WritableCatalog::AttachFreely(
        "", catalog_db_root, shash::Any(shash::kSha1), NULL, false);
    ASSERT_TRUE(root != NULL);
    // /foo is flagged as chunked and gets one default-constructed chunk below, so Listing expects
    // a chunk of size 0 at offset 0.
    AddEntry(root, "foo", "", 0x8000,
             "988881adc9fc3655077dc2d4d757d480b5ea0e11", "", true, false);
    root->AddFileChunk("/foo", chunk);
    AddEntry(root, "hidden", "", 0x4000, "", "", false, true);
    AddEntry(root, "dir", "", 0x4000, "", "", false, false);
    AddEntry(root, "dir", "/dir", 0x4000, "", "", false, false);
    // This directory becomes the mount point of the nested catalog, so the root catalog holds an
    // entry for it while the files below it go into the other database.
    AddEntry(root, "folder", "/dir", 0x4000, "", "", false, false);
    AddEntry(root, "bar", "/dir/dir", 0x8000,
             "448fa8e3d2b1a80d4f38727cd9a85eb2c0faf433", "", false, false);
    AddEntry(root, "bar2", "/dir/dir", 0x8000,
             "1e12aecf3c6b0e9208cf5a22e3d5dec7edbd577e", "", false, false);
    AddEntry(root, "link", "/dir/dir", 0xa000, "", "/foo", false, false);

    nested_path = "/dir/folder";
    catalog_db_nested = CreateCatalogDB(nested_path);
    // Used twice: first as the hash given to the attach call, later as the place where HashFile
    // puts the digest of the finished file.
    shash::Any nested_hash(shash::kSha1);
    WritableCatalog *nested_rw = WritableCatalog::AttachFreely(
        nested_path, catalog_db_nested, nested_hash, root, true);
    // A failing ASSERT_TRUE returns from SetUp at once, so root has to be released before it.
    if (nested_rw == NULL) delete root;
    ASSERT_TRUE(nested_rw != NULL);
    AddEntry(nested_rw, "file1", nested_path, 0x8000,
             "38be7d1b981f2fb6a4a0a052453f887373dc1fe8", "", false, false);
    AddEntry(nested_rw, "file2", nested_path, 0x8000,
             "639daad06642a8eb86821ff7649e86f5f59c6139", "", false, false);
    // The commit has to come before HashFile and GetFileSize below; a later write would leave the
    // root catalog with a hash and size that no longer match the file.
    nested_rw->Commit();
    // The test catalog stays a child of the writable root only until here.
    root->RemoveChild(nested_rw);
    delete nested_rw;

    const bool hashed = shash::HashFile(catalog_db_nested, &nested_hash);
    // Same pattern as above: clean up first, because the assertion may leave the function.
    if (!hashed) delete root;
    ASSERT_TRUE(hashed);
    const uint64_t nested_size = GetFileSize(catalog_db_nested);

    // Records just the reference, with path, hash and size; NULL is passed in place of an attached
    // catalog object. FindNested and ListNestedCatalogs read this record in the tests.
    root->InsertNestedCatalog(nested_path, NULL, nested_hash, nested_size);
    root->Commit();
    delete root;
  }

  virtual void TearDown() {
    // The catalog objects go first, since the database files they were opened from lie in the
    // sandbox that is removed last.
    delete catalog;
    delete nested;
    RemoveTree(sandbox);
  }

  // Creates an empty catalog database and returns its path. Failures are reported with EXPECT,
  // because the ASSERT macros need a function that returns void; callers therefore get a path even
  // then and notice the problem when they attach it.
  std::string CreateCatalogDB(const std::string &root_path) {
    const std::string db_path = CreateTempPath(sandbox + "/catalog", 0666);
    EXPECT_FALSE(db_path.empty());
    // The UniquePtr destroys this database object on return, before the caller opens the same file
    // again through AttachFreely.
    UniquePtr<CatalogDatabase> db(CatalogDatabase::Create(db_path));
    EXPECT_TRUE(db.IsValid());
    if (!db.IsValid()) return db_path;
    EXPECT_TRUE(db->InsertInitialValues(root_path, false, "",
                                        DirectoryEntry(kDirentNegative)));
    return db_path;
  }

  // Adds one entry and derives its path as parent_path + "/" + name. The root is written as an
  // empty parent: "" and "foo" give "/foo", while a parent of "/" would give "//foo".
  void AddEntry(WritableCatalog *writable_catalog, const std::string &name,
                const std::string &parent_path, const unsigned int mode,
                const std::string &checksum, const std::string &symlink,
                const bool is_chunked_file, const bool is_hidden) {
    DirectoryEntryTestFactory::Metadata metadata;
    metadata.name = name;
    // The OR keeps the type bits that the caller passed: 0x8000 becomes 0x81c0, and 0x4000 becomes
    // 0x41c0.
    metadata.mode = mode | 0x1c0;
    // Owner and group are those of the running process, and Lookup compares the stored values with
    // getuid() and getgid() again.
    metadata.uid = getuid();
    metadata.gid = getgid();
    metadata.size = 4096;
    metadata.mtime = IsoTimestamp2UtcTime("2015-06-19T09:10:18Z");
    metadata.symlink = symlink;
    metadata.linkcount = 1;
    metadata.has_xattrs = false;
    metadata.is_hidden = is_hidden;
    metadata.checksum = shash::MkFromHexPtr(shash::HexPtr(checksum));
    const std::string path = parent_path + "/" + name;
    DirectoryEntry entry = DirectoryEntryTestFactory::Make(metadata);
    entry.set_is_chunked_file(is_chunked_file);
    writable_catalog->AddEntry(entry, XattrList(), path, parent_path);
    writable_catalog->UpdateLastModified();
  }

  // Opens the root catalog through Catalog and not WritableCatalog, so tests read what SetUp
  // committed. It overwrites the catalog pointer, hence an object already held there must be
  // deleted first.
  void AttachRoot() {
    catalog = Catalog::AttachFreely("", catalog_db_root, shash::Any());
    ASSERT_TRUE(catalog != NULL);
  }

  Catalog *catalog;
  Catalog *nested;
  std::string sandbox;
  std::string nested_path;
  std::string catalog_db_root;
  std::string catalog_db_nested;
};

// NormalizePath yields the MD5 of the translated path, NormalizePath2 the translated path itself,
// so each case is checked in both forms. No database is opened; the mount point and root_prefix_
// are enough.
TEST_F(T_Catalog, NormalizePath) {
  Catalog c1(PathString(""), shash::Any(), NULL);
  Catalog c2(PathString("/.kelvo"), shash::Any(), NULL);
  Catalog c3(PathString("/.kelvo/nested"), shash::Any(), NULL);
  const PathString empty;

  EXPECT_TRUE(c1.is_regular_mountpoint_);
  EXPECT_EQ(shash::Md5("", 0), c1.NormalizePath(empty));
  EXPECT_EQ(empty, c1.NormalizePath2(empty));
  EXPECT_EQ(shash::Md5(shash::AsciiPtr("/foo/bar")),
            c1.NormalizePath(PathString("/foo/bar")));
  EXPECT_EQ(PathString("/foo/bar"), c1.NormalizePath2(PathString("/foo/bar")));

  // The mount point is cut off the front: "/.kelvo/foo/bar" turns into "/foo/bar", and the mount
  // point itself into the empty path.
  EXPECT_FALSE(c2.is_regular_mountpoint_);
  EXPECT_EQ(empty, c2.root_prefix_);
  EXPECT_EQ(shash::Md5("", 0), c2.NormalizePath(PathString("/.kelvo")));
  EXPECT_EQ(empty, c2.NormalizePath2(PathString("/.kelvo")));
  EXPECT_EQ(shash::Md5(shash::AsciiPtr("/foo/bar")),
            c2.NormalizePath(PathString("/.kelvo/foo/bar")));
  EXPECT_EQ(PathString("/foo/bar"),
            c2.NormalizePath2(PathString("/.kelvo/foo/bar")));

  EXPECT_FALSE(c3.is_regular_mountpoint_);
  // Set by hand, since no database is attached here. The mount point is now replaced by this
  // prefix: "/.kelvo/nested/foo/bar" loses "/.kelvo/nested" and gains "/nested", giving
  // "/nested/foo/bar".
  c3.root_prefix_ = PathString("/nested");
  EXPECT_EQ(shash::Md5(shash::AsciiPtr("/nested")),
            c3.NormalizePath(PathString("/.kelvo/nested")));
  EXPECT_EQ(PathString("/nested"),
            c3.NormalizePath2(PathString("/.kelvo/nested")));
  EXPECT_EQ(shash::Md5(shash::AsciiPtr("/nested/foo/bar")),
            c3.NormalizePath(PathString("/.kelvo/nested/foo/bar")));
  EXPECT_EQ(PathString("/nested/foo/bar"),
            c3.NormalizePath2(PathString("/.kelvo/nested/foo/bar")));
}

// The opposite direction of NormalizePath2: takes a path as stored in the catalog and returns it
// as seen below the mount point.
TEST_F(T_Catalog, PlantPath) {
  Catalog c1(PathString(""), shash::Any(), NULL);
  Catalog c2(PathString("/.kelvo"), shash::Any(), NULL);
  Catalog c3(PathString("/.kelvo/nested"), shash::Any(), NULL);
  const PathString empty;

  EXPECT_TRUE(c1.is_regular_mountpoint_);
  EXPECT_EQ(empty, c1.PlantPath(empty));
  EXPECT_EQ(PathString("/foo/bar"), c1.PlantPath(PathString("/foo/bar")));

  EXPECT_EQ(empty, c2.root_prefix_);
  EXPECT_FALSE(c2.is_regular_mountpoint_);
  EXPECT_EQ(PathString("/.kelvo"), c2.PlantPath(empty));
  EXPECT_EQ(PathString("/.kelvo/nested"), c2.PlantPath(PathString("/nested")));

  EXPECT_FALSE(c3.is_regular_mountpoint_);
  // The prefix is removed before the mount point is put in front. "/nested/foo/bar" becomes
  // "/foo/bar" and then "/.kelvo/nested/foo/bar"; without the removal, "nested" would appear
  // twice.
  c3.root_prefix_ = PathString("/nested");
  EXPECT_EQ(PathString("/.kelvo/nested"), c3.PlantPath(PathString("/nested")));
  EXPECT_EQ(PathString("/.kelvo/nested/foo/bar"),
            c3.PlantPath(PathString("/nested/foo/bar")));
}

TEST_F(T_Catalog, Attach) {
  catalog = Catalog::AttachFreely("", catalog_db_root, shash::Any(), NULL,
                                  false);
  EXPECT_TRUE(catalog != NULL);
  if (catalog != NULL) {
    EXPECT_TRUE(catalog->IsInitialized());
    EXPECT_TRUE(catalog->IsRoot());
    EXPECT_FALSE(catalog->IsWritable());
    EXPECT_FALSE(catalog->HasParent());
    EXPECT_EQ(NULL, catalog->parent());
    EXPECT_EQ(0u, catalog->revision());
    EXPECT_FALSE(catalog->volatile_flag());
    EXPECT_EQ(shash::Any(), catalog->hash());
    EXPECT_EQ(shash::Any(), catalog->GetPreviousRevision());
    EXPECT_EQ(catalog_db_root, catalog->database_path());
    EXPECT_NE(0u, catalog->GetTTL());
    // Matches the eight AddEntry calls on the root catalog in SetUp. The files of the nested
    // catalog are not included.
    EXPECT_EQ(8u, catalog->GetNumEntries());
    EXPECT_EQ(8u, catalog->max_row_id());

    // Ownership of the file is a flag that can be switched both ways; a freshly attached catalog
    // does not have it.
    EXPECT_FALSE(catalog->OwnsDatabaseFile());
    catalog->TakeDatabaseFileOwnership();
    EXPECT_TRUE(catalog->OwnsDatabaseFile());
    catalog->DropDatabaseFileOwnership();
    EXPECT_FALSE(catalog->OwnsDatabaseFile());

    const Catalog::HashVector hash_vector = catalog->GetReferencedObjects();
    EXPECT_FALSE(hash_vector.empty());
    // The EXPECT above does not stop the test, so the guard keeps hash_vector[0] from reading an
    // empty vector.
    if (!hash_vector.empty()) {
      EXPECT_EQ(shash::kSha1, hash_vector[0].algorithm);
    }

    shash::Any hash;
    uint64_t size = 0;
    // The nested catalog is known from the record in the root database, before it has been
    // attached.
    EXPECT_TRUE(catalog->FindNested(PathString(nested_path), &hash, &size));

    // Passing catalog as the parent is what makes HasParent() true and IsRoot() false below.
    nested = Catalog::AttachFreely(nested_path, catalog_db_nested,
                                   shash::Any(), catalog, true);
    EXPECT_TRUE(nested != NULL);
    if (nested != NULL) {
      EXPECT_TRUE(nested->IsInitialized());
      EXPECT_FALSE(nested->IsRoot());
      EXPECT_FALSE(nested->IsWritable());
      EXPECT_TRUE(nested->HasParent());
      EXPECT_EQ(catalog, nested->parent());
      // Just file1 and file2; the mount point /dir/folder is counted in the root catalog.
      EXPECT_EQ(2u, nested->GetNumEntries());
    }
  }
  // A missing file has to give NULL, so there is no object to release.
  EXPECT_EQ(NULL, Catalog::AttachFreely("", "/random/path", shash::Any()));
}

TEST_F(T_Catalog, OpenDatabase) {
  catalog = new Catalog(PathString(""), shash::Any(), NULL);
  // A failed open must leave the object usable, because the same catalog opens the real file a few
  // lines later.
  EXPECT_FALSE(catalog->OpenDatabase("/fake/path/to/db"));
  EXPECT_FALSE(catalog->OwnsDatabaseFile());
  // Taken before the successful open, to show that opening a database does not reset the ownership
  // flag.
  catalog->TakeDatabaseFileOwnership();
  EXPECT_TRUE(catalog->OpenDatabase(catalog_db_root));
  EXPECT_TRUE(catalog->OwnsDatabaseFile());
  EXPECT_EQ(catalog_db_root, catalog->database_path());
  EXPECT_NE(0u, catalog->GetLastModified());
}

TEST_F(T_Catalog, Lookup) {
  const PathString fake_path("/fakepath/fakefile");
  const PathString path("/dir/dir");
  const PathString hidden_path("/hidden");
  const PathString link_path("/dir/dir/link");
  DirectoryEntry dirent;
  XattrList xattr_list;
  LinkString file;

  catalog = new Catalog(PathString(""), shash::Any(), NULL);
  // This catalog has no open database, so a lookup must abort. EXPECT_DEATH runs the statement in
  // a child process, which leaves the catalog in this process untouched; ".*" accepts any message.
  EXPECT_DEATH(catalog->LookupPath(fake_path, NULL), ".*");
  EXPECT_DEATH(catalog->LookupXattrsPath(fake_path, &xattr_list), ".*");
  // AttachRoot assigns a new object to the same pointer, so the unopened one is released here.
  delete catalog;
  catalog = NULL;
  AttachRoot();

  EXPECT_FALSE(catalog->LookupPath(fake_path, &dirent));
  EXPECT_TRUE(catalog->LookupPath(path, &dirent));
  EXPECT_TRUE(dirent.IsDirectory());
  EXPECT_FALSE(dirent.IsHidden());
  EXPECT_FALSE(dirent.IsBindMountpoint());
  EXPECT_TRUE(dirent.symlink().IsEmpty());
  EXPECT_FALSE(dirent.IsChunkedFile());
  EXPECT_FALSE(dirent.IsLink());
  EXPECT_FALSE(dirent.IsNegative());
  // /dir/dir is an ordinary directory; the place where the nested catalog is mounted is its
  // sibling /dir/folder.
  EXPECT_FALSE(dirent.IsNestedCatalogMountpoint());
  EXPECT_FALSE(dirent.IsRegular());
  EXPECT_FALSE(dirent.IsNestedCatalogRoot());
  EXPECT_EQ(NameString("dir"), dirent.name());
  EXPECT_EQ(4096u, dirent.size());
  EXPECT_EQ(getuid(), dirent.uid());
  EXPECT_EQ(getgid(), dirent.gid());
  EXPECT_EQ(1u, dirent.linkcount());

  EXPECT_TRUE(catalog->LookupXattrsPath(path, &xattr_list));
  EXPECT_TRUE(xattr_list.IsEmpty());
  EXPECT_TRUE(catalog->LookupRawSymlink(link_path, &file));
  EXPECT_EQ("/foo", file.ToString());
  // A direct lookup finds a hidden entry and reports the flag. Listing shows where such entries
  // are left out.
  EXPECT_TRUE(catalog->LookupPath(hidden_path, &dirent));
  EXPECT_TRUE(dirent.IsHidden());
}

TEST_F(T_Catalog, Listing) {
  StatEntryList stat_entry_list;
  StatEntryList root_stat_entry_list;
  DirectoryEntryList dir_entry_list;
  const PathString fake_path("/fakepath/fakefile");
  const PathString path("/dir/dir");
  const PathString root_path;
  FileChunkList file_chunk_list;
  DirectoryEntry chunk_dir_entry;

  AttachRoot();
  // An unknown path is not an error: the call returns true and the list stays empty. Callers have
  // to look at the list to tell the cases apart.
  EXPECT_TRUE(catalog->ListingPathStat(fake_path, &stat_entry_list));
  EXPECT_TRUE(stat_entry_list.IsEmpty());
  EXPECT_TRUE(catalog->ListingPathStat(path, &stat_entry_list));
  ASSERT_EQ(3u, stat_entry_list.size());
  EXPECT_EQ(NameString("bar"), stat_entry_list.At(0).name);
  EXPECT_EQ(NameString("bar2"), stat_entry_list.At(1).name);
  EXPECT_EQ(NameString("link"), stat_entry_list.At(2).name);

  EXPECT_TRUE(catalog->ListingPath(fake_path, &dir_entry_list));
  EXPECT_TRUE(dir_entry_list.empty());
  EXPECT_TRUE(catalog->ListingPath(path, &dir_entry_list));
  ASSERT_EQ(3u, dir_entry_list.size());
  EXPECT_EQ(NameString("bar"), dir_entry_list.at(0).name());
  EXPECT_EQ(NameString("bar2"), dir_entry_list.at(1).name());
  EXPECT_EQ(NameString("link"), dir_entry_list.at(2).name());

  const Catalog::NestedCatalogList nc_list = catalog->ListNestedCatalogs();
  EXPECT_EQ(1u, nc_list.size());
  if (!nc_list.empty()) {
    // The one nested catalog that SetUp registered, found although it was never attached in this
    // test.
    EXPECT_EQ(PathString("/dir/folder"), nc_list.at(0).mountpoint);
  }

  EXPECT_TRUE(catalog->ListPathChunks(PathString("/foo"), shash::kSha1,
                                      &file_chunk_list));
  ASSERT_EQ(1u, file_chunk_list.size());
  ASSERT_TRUE(catalog->LookupPath(PathString("/foo"), &chunk_dir_entry));
  EXPECT_TRUE(chunk_dir_entry.IsChunkedFile());
  EXPECT_EQ(0u, file_chunk_list.At(0).size());
  EXPECT_EQ(0, file_chunk_list.At(0).offset());

  EXPECT_TRUE(catalog->ListingPath(root_path, &dir_entry_list));
  EXPECT_FALSE(dir_entry_list.empty());
  bool found_hidden = false;
  // ListingPath includes hidden entries. dir_entry_list was already used for /dir/dir, so the
  // check searches for the name and relies on neither size nor position.
  for (unsigned i = 0; i < dir_entry_list.size() && !found_hidden; ++i)
    found_hidden = (dir_entry_list[i].name() == NameString("hidden"));
  EXPECT_TRUE(found_hidden);

  // ListingPathStat, unlike ListingPath, leaves hidden entries out. A separate list keeps the
  // earlier results for /dir/dir out of this loop.
  EXPECT_TRUE(catalog->ListingPathStat(root_path, &root_stat_entry_list));
  EXPECT_FALSE(root_stat_entry_list.IsEmpty());
  for (unsigned i = 0; i < root_stat_entry_list.size(); ++i)
    EXPECT_NE(NameString("hidden"), root_stat_entry_list.At(i).name);
}

namespace {

// One catalog's database connection has no mutex of its own: every reader
// of the catalog goes through the catalog's lock, the properties that a
// remount asks for on another thread too.
struct SharedCatalogWork {
  Catalog *catalog;
  // Read once before the threads start; every later read must give the same value, as nothing
  // writes to the catalog meanwhile.
  uint64_t last_modified;
  // Atomic because several threads increment it. A round adds at most one, however many of its
  // checks fail.
  std::atomic<unsigned> wrong;
  unsigned rounds;
};

// Thread body with the signature pthread_create needs. The expected revision 0 and the missing
// explicit TTL are the state in which SetUp leaves the root catalog.
void *ReadProperties(void *data) {
  SharedCatalogWork *work = static_cast<SharedCatalogWork *>(data);
  for (unsigned i = 0; i < work->rounds; ++i) {
    if ((work->catalog->GetLastModified() != work->last_modified) ||
        (work->catalog->GetRevision() != 0) || work->catalog->HasExplicitTTL())
      ++work->wrong;
  }
  return NULL;
}

void *ListDirectories(void *data) {
  SharedCatalogWork *work = static_cast<SharedCatalogWork *>(data);
  for (unsigned i = 0; i < work->rounds; ++i) {
    // Created anew in each round, so the size check of 3 sees the entries of this one call.
    StatEntryList listing;
    DirectoryEntry dirent;
    if (!work->catalog->ListingPathStat(PathString("/dir/dir"), &listing) ||
        (listing.size() != 3) ||
        !work->catalog->LookupPath(PathString("/dir/dir/bar"), &dirent) ||
        (dirent.name() != NameString("bar")))
      ++work->wrong;
  }
  return NULL;
}

}  // anonymous namespace

TEST_F(T_Catalog, PropertiesBesideListings) {
  AttachRoot();
  SharedCatalogWork work;
  work.catalog = catalog;
  work.last_modified = catalog->GetLastModified();
  ASSERT_NE(0u, work.last_modified);
  work.wrong = 0;
  work.rounds = 20000;
  const unsigned kThreads = 4;
  pthread_t threads[kThreads];
  for (unsigned i = 0; i < kThreads; ++i) {
    // Even indexes list directories and odd ones read properties, which gives two threads of each
    // kind and 2 * 20000 = 40000 rounds per kind on the same catalog.
    ASSERT_EQ(0, pthread_create(&threads[i], NULL,
                                (i % 2) ? ReadProperties : ListDirectories,
                                &work));
  }
  // The threads use work and catalog through a pointer, so they must have ended before the count
  // is read and work goes out of scope.
  for (unsigned i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
  EXPECT_EQ(0u, work.wrong.load());
}

TEST_F(T_Catalog, Chunks) {
  AttachRoot();
  shash::Any hash;
  // Starts with a value other than the expected one, so the check in the loop fails if
  // AllChunksNext does not write it.
  zlib::Algorithms compression_alg = zlib::kNoCompression;
  unsigned counter = 0;
  // The iteration is a fixed sequence: Begin once, Next until it returns false, then End.
  EXPECT_TRUE(catalog->AllChunksBegin());
  while (catalog->AllChunksNext(&hash, &compression_alg)) {
    ++counter;
    EXPECT_EQ(zlib::kZlibDefault, compression_alg);
  }
  EXPECT_TRUE(catalog->AllChunksEnd());
  // SetUp stores three files with a content hash, /foo, bar and bar2, and one chunk for /foo.
  EXPECT_EQ(4u, counter);
}

TEST_F(T_Catalog, Statistics) {
  AttachRoot();
  EXPECT_NE("", catalog->PrintMemStatistics());
}

namespace {

#include "test/unittests/catalog_legacy_data.inc"

// Writes the decoded legacy catalog into the working directory and attaches
// it read-write; the file is gone again when this returns.
WritableCatalog *AttachLegacy(const std::string &base64) {
  std::string compressed;
  // The embedded text is unpacked in two steps, base64 first and zlib second, which restores the
  // bytes of the database file.
  EXPECT_TRUE(Debase64(base64, &compressed));
  void *buffer = NULL;
  uint64_t size = 0;
  EXPECT_TRUE(zlib::DecompressMem2Mem(compressed.data(), compressed.size(),
                                      &buffer, &size));
  // Without output there is nothing to write or free. The caller sees NULL and stops at its
  // IsValid() assertion.
  if (buffer == NULL) return NULL;

  std::string path;
  FILE *f = CreateTempFile("kelvo_ut_legacy", 0666, "w+", &path);
  EXPECT_TRUE(f != NULL);
  if (f == NULL) {
    free(buffer);
    return NULL;
  }
  // Writes to the descriptor directly, past the stdio buffer. The file is complete and closed
  // before AttachFreely opens it by name.
  EXPECT_TRUE(SafeWrite(fileno(f), buffer, size));
  free(buffer);
  fclose(f);

  WritableCatalog *result =
      WritableCatalog::AttachFreely("", path, shash::Any(), NULL, false);
  // On POSIX systems, removing the name does not take the data from a process that still has the
  // file open, so the attached catalog keeps working. This also runs if attaching failed.
  unlink(path.c_str());
  return result;
}

}  // anonymous namespace

TEST_F(T_Catalog, AttachSchema09) {
  // AttachLegacy passes the new catalog to its caller, and the UniquePtr deletes it at the end of
  // the test, also when an assertion leaves early.
  UniquePtr<WritableCatalog> legacy(AttachLegacy(kCatalogLegacySchema09));
  ASSERT_TRUE(legacy.IsValid());

  shash::Any hash;
  zlib::Algorithms compression_alg;
  int counter = 0;
  legacy->AllChunksBegin();
  while (legacy->AllChunksNext(&hash, &compression_alg)) ++counter;
  legacy->AllChunksEnd();
  EXPECT_EQ(5, counter);
  EXPECT_EQ(5u, legacy->GetReferencedObjects().size());
  // 0.9 has no exact binary form, so the comparison allows for rounding.
  EXPECT_FLOAT_EQ(0.9f, legacy->schema());
  EXPECT_EQ(0u, legacy->ListOwnNestedCatalogs().size());
  EXPECT_EQ(0u, legacy->ListNestedCatalogs().size());
  shash::Any h;
  uint64_t s;
  // This database lists no nested catalogs, so the search must fail; h and s are just output
  // arguments and are not read afterwards.
  EXPECT_FALSE(legacy->FindNested(PathString("/path"), &h, &s));
  EXPECT_TRUE(legacy->IsRoot());
  EXPECT_EQ(1297959962u, legacy->GetLastModified());
  EXPECT_EQ(shash::MkFromHexPtr(
                shash::HexPtr(std::string(
                    "5fd3e9d6dd96ffb23228fa0be88356b7347e815e"))),
            legacy->GetPreviousRevision());

  // Legacy rows: one link, no owner columns, SHA-1 content hashes.
  DirectoryEntry dirent;
  ASSERT_TRUE(legacy->LookupPath(PathString("/db/first"), &dirent));
  EXPECT_TRUE(dirent.IsRegular());
  EXPECT_EQ(1u, dirent.linkcount());
  EXPECT_EQ(0u, dirent.hardlink_group());
  // With no owner stored in the row, the entry is expected to report the global g_uid.
  EXPECT_EQ(g_uid, dirent.uid());
  EXPECT_FALSE(dirent.HasXattrs());
  // -1 means that the row has no nanosecond part for its modification time; 0 would be a valid
  // value.
  EXPECT_EQ(-1, dirent.mtime_ns());
  EXPECT_EQ(shash::MkFromHexPtr(shash::HexPtr(std::string(
                "a79c9d5cd6c93cf1bfac65a81fb36f09cbc0ceff"))),
            dirent.checksum());
  DirectoryEntryList listing;
  EXPECT_TRUE(legacy->ListingPath(PathString("/db"), &listing));
  EXPECT_EQ(17u, listing.size());
}

TEST_F(T_Catalog, AttachSchema10) {
  UniquePtr<WritableCatalog> legacy(AttachLegacy(kCatalogLegacySchema10));
  ASSERT_TRUE(legacy.IsValid());

  EXPECT_FLOAT_EQ(1.0f, legacy->schema());
  // The counterpart to the older schema above: here the database does record a nested catalog, at
  // /path, and both listing calls must report it.
  EXPECT_EQ(1u, legacy->ListOwnNestedCatalogs().size());
  EXPECT_EQ(1u, legacy->ListNestedCatalogs().size());
  shash::Any h;
  uint64_t s;
  EXPECT_TRUE(legacy->FindNested(PathString("/path"), &h, &s));
  EXPECT_EQ(shash::MkFromHexPtr(shash::HexPtr(std::string(
                "0000000000000000000000000000000000000042"))),
            h);
  DirectoryEntry root;
  // The root directory is looked up by the empty path, not by "/".
  EXPECT_TRUE(legacy->LookupPath(PathString(""), &root));
  EXPECT_TRUE(root.IsDirectory());
}

}  // namespace catalog
