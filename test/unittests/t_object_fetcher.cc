/*
 * Runs one set of fetch tests against three object fetchers: a mock, one that reads a local
 * directory and one that downloads. For the last two the fixture builds a small signed repository
 * on disk, for the mock it registers objects in memory; either way the resulting hashes land in
 * static members that the tests compare with. Objects are stored before the manifest is written,
 * because the manifest names their hashes. Tests also count the files in the temporary directory,
 * which shows whether a fetched object owns its file and whether a failed fetch leaves one behind.
 * The closing tests cover catalogs held in memory and the point where they spill to a file.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelvo/catalog.h"
#include "kelvo/catalog_sql.h"
#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/crypto/signature.h"
#include "kelvo/directory_entry.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/manifest.h"
#include "kelvo/network/download.h"
#include "kelvo/object_fetcher.h"
#include "kelvo/reflog.h"
#include "kelvo/statistics.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/catalog_mocks.h"
#include "test/common/crypto_helper.h"
#include "test/common/file_sandbox.h"
#include "test/common/resource_probe.h"
#include "test/common/testutil.h"
#include "test/unittests/c_http_server.h"

namespace {

// The fetcher types also serve as tags: the fixture picks its overloads by them.
typedef LocalObjectFetcher<catalog::Catalog, history::SqliteHistory,
                           manifest::Reflog>
    LocalFetcher;
typedef HttpObjectFetcher<catalog::Catalog, history::SqliteHistory,
                          manifest::Reflog>
    HttpFetcher;

// One name goes into the certificate, manifest, whitelist, reflog and histories and is handed to
// the HTTP fetcher, so that they agree with each other.
const char kFqrn[] = "fetcher.kelvo.example";

// One keychain for the whole program: making RSA keys is slow.
struct Keychain {
  // Written to public_key_path, from where signature_manager_ loads it to verify what the HTTP
  // fetcher downloads.
  std::string master_public;
  // Signs the whitelist, while private_key signs the manifest.
  std::string master_private;
  std::string private_key;
  std::string certificate;
};

// The first call generates the keys, and later calls return the same object through the static
// pointer. It is not deleted, so the reference stays valid until the program ends.
const Keychain &GetKeychain() {
  static Keychain *keychain = NULL;
  if (keychain == NULL) {
    signature::SignatureManager manager;
    manager.Init();
    manager.GenerateMasterKeyPair();
    manager.GenerateCertificate(kFqrn);
    keychain = new Keychain();
    // The keys are copied into strings before Fini(), so the keychain does not depend on the local
    // manager.
    keychain->master_public = manager.GetActivePubkeys();
    keychain->master_private = manager.GetPrivateMasterKey();
    keychain->private_key = manager.GetPrivateKey();
    keychain->certificate = manager.GetCertificate();
    manager.Fini();
  }
  return *keychain;
}

}  // anonymous namespace

// Fixture for the typed tests. googletest makes a new fixture object for each test, but the static
// hashes belong to the class, one set per fetcher type, and therefore have to be reset in
// TearDown().
template <class ObjectFetcherT>
class T_ObjectFetcher : public ::testing::Test {
 protected:
  // Empty tag that carries a fetcher type into an overloaded function. The choice is made at
  // compile time, which lets the GetObjectFetcher() overloads have different return types.
  template <class T>
  struct type {};
  typedef std::vector<std::string> DirectoryListing;

  // CreateCatalog() stores this number in the catalog, and the tests read it back from the fetched
  // one.
  static constexpr unsigned catalog_revision = 1;
  // Fixed names for the two broken objects; being constant, they are left alone by TearDown().
  static const shash::Any broken_history_hash;
  static const shash::Any broken_catalog_hash;
  // This and the next four are filled by InitializeSandbox() and hold good until TearDown() resets
  // them.
  static shash::Any root_hash;
  static shash::Any history_hash;
  // The older of two histories. history_hash names it as its previous revision, and it has no
  // previous revision itself.
  static shash::Any previous_history_hash;
  static shash::Any certificate_hash;
  static shash::Any reflog_hash;

  // Members are initialised in the order of their declaration, not of this list. sandbox, fqrn and
  // backend_storage must stay declared ahead of the paths built from them, and statistics_ ahead
  // of the download manager that gets its address.
  T_ObjectFetcher()
      : sandbox(GetCurrentWorkingDirectory() + "/kelvo_ut_object_fetcher"),
        fqrn(kFqrn),
        backend_storage(sandbox + "/backend"),
        backend_storage_dir(sandbox + "/backend/data"),
        manifest_path(backend_storage + "/.kelvopublished"),
        whitelist_path(backend_storage + "/.kelvowhitelist"),
        reflog_path(backend_storage + "/.kelvoreflog"),
        temp_directory(sandbox + "/tmp"),
        public_key_path(sandbox + "/" + fqrn + ".pub"),
        private_key_path(sandbox + "/" + fqrn + ".key"),
        certificate_path(sandbox + "/" + fqrn + ".crt"),
        master_key_path(sandbox + "/" + fqrn + ".masterkey"),
        download_manager_(1, perf::StatisticsTemplate("test", &statistics_),
                          "standard") {}

  // Makes the directories first, since InitializeSandbox() moves objects into them. Parents come
  // before children, and MakeCacheDirectories() adds the two-digit subdirectories of the object
  // store. The mock needs none of this.
  virtual void SetUp() {
    if (NeedsFilesystemSandbox()) {
      const bool created =
          MkdirDeep(sandbox, 0700) && MkdirDeep(backend_storage, 0700) &&
          MkdirDeep(backend_storage_dir, 0700) &&
          MkdirDeep(temp_directory, 0700) &&
          MakeCacheDirectories(backend_storage_dir, 0700);
      // A failure here returns at once, before anything is created. googletest then skips the test
      // body but still calls TearDown().
      ASSERT_TRUE(created) << "failed to create sandbox";
    }
    InitializeSandbox();
  }

  // Undoes SetUp(). The mock storages are reset for the other fetchers too, because
  // CreateBrokenDatabases() registers its hashes there whatever the type.
  virtual void TearDown() {
    if (NeedsFilesystemSandbox()) {
      ASSERT_TRUE(RemoveTree(sandbox)) << "failed to remove sandbox";
      signature_manager_.Fini();
    }
    MockObjectStorage<MockHistory>::Reset();
    MockObjectStorage<MockCatalog>::Reset();
    MockObjectStorage<MockReflog>::Reset();
    // Static members outlive the fixture object, so without this the next test of the same type
    // would start with the hashes of the last one.
    root_hash = shash::Any();
    history_hash = shash::Any();
    previous_history_hash = shash::Any();
    certificate_hash = shash::Any();
    reflog_hash = shash::Any();
  }

  // The order matters. The older history comes first because the newer one refers to it.
  // WriteKeychain() sets certificate_hash and writes the key files, so it precedes the manifest,
  // the whitelist and the loading of the public key. A failed ASSERT in one of these helpers ends
  // that helper alone and the next ones still run, but the test body is then skipped.
  void InitializeSandbox() {
    CreateReflog(&reflog_hash);
    CreateHistory(&previous_history_hash, shash::Any());
    CreateHistory(&history_hash, previous_history_hash);
    CreateCatalog(&root_hash, "");
    CreateBrokenDatabases();
    if (NeedsFilesystemSandbox()) {
      WriteKeychain();
      WriteManifest();
      WriteWhitelist();
      InitializeExternalManagers();
    }
  }

  // The caller owns the returned fetcher; the tests put it into a UniquePtr.
  ObjectFetcherT *GetObjectFetcher() {
    return GetObjectFetcher(type<ObjectFetcherT>(), temp_directory);
  }
  // One whose temporary files go to temp_dir.
  ObjectFetcherT *GetObjectFetcher(const std::string &temp_dir) {
    return GetObjectFetcher(type<ObjectFetcherT>(), temp_dir);
  }
  bool NeedsFilesystemSandbox() {
    return NeedsFilesystemSandbox(type<ObjectFetcherT>());
  }
  bool IsMockObjectFetcher() { return !NeedsFilesystemSandbox(); }
  bool IsHttpObjectFetcher() {
    return IsHttpObjectFetcher(type<ObjectFetcherT>());
  }
  // Local is what remains when mock and HTTP are ruled out. Another fetcher type that uses files
  // would count as local here until it gets an overload of its own.
  bool IsLocalObjectFetcher() {
    return NeedsFilesystemSandbox() && !IsHttpObjectFetcher();
  }

  // Files in the fetchers' temporary directory; none exist for the mock.
  size_t CountTemporaryFiles() {
    if (!NeedsFilesystemSandbox()) return 0;
    DirectoryListing listing;
    // If the directory cannot be opened, the listing stays empty and the result is 0, but the
    // ASSERT in ListDirectory() has already marked the test as failed.
    ListDirectory(temp_directory, &listing);
    return listing.size();
  }

  // Appends to the listing without clearing it first. The names come back through a pointer
  // because ASSERT macros need a function that returns void.
  void ListDirectory(const std::string &path, DirectoryListing *listing) {
    DIR *dir = opendir(path.c_str());
    ASSERT_TRUE(dir != NULL);
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
      const std::string name = entry->d_name;
      if ((name != ".") && (name != "..")) listing->push_back(name);
    }
    closedir(dir);
  }

 private:
  LocalFetcher *GetObjectFetcher(const type<LocalFetcher> /* tag */,
                                 const std::string &temp_dir) {
    // Reads the backend directory directly, so neither the download manager nor the signature
    // manager is involved.
    return new LocalFetcher(backend_storage, temp_dir);
  }
  HttpFetcher *GetObjectFetcher(const type<HttpFetcher> /* tag */,
                                const std::string &temp_dir) {
    return new HttpFetcher(fqrn, "file://" + backend_storage, temp_dir,
                           &download_manager_, &signature_manager_);
  }
  MockObjectFetcher *GetObjectFetcher(const type<MockObjectFetcher> /* tag */,
                                      const std::string & /* temp_dir */) {
    return new MockObjectFetcher();
  }

  // The template answers for any fetcher type, and the plain overload below wins for the mock
  // because a non-template function is preferred when both match exactly. IsHttpObjectFetcher()
  // works the same way.
  template <class T>
  bool NeedsFilesystemSandbox(const type<T> /* tag */) {
    return true;
  }
  bool NeedsFilesystemSandbox(const type<MockObjectFetcher> /* tag */) {
    return false;
  }
  template <class T>
  bool IsHttpObjectFetcher(const type<T> /* tag */) {
    return false;
  }
  bool IsHttpObjectFetcher(const type<HttpFetcher> /* tag */) {
    return true;
  }

  // Unlike the other databases, the reflog stays uncompressed under its own file name beside
  // data/. Its hash is taken from that file, and it is not among the objects that InitializeSlow
  // counts.
  void CreateReflog(shash::Any *content_hash) {
    if (IsMockObjectFetcher()) {
      MockReflog::Create(GetFileName(reflog_path), fqrn);
      *content_hash = shash::Any(shash::kSha1);
      shash::HashString("", content_hash);
      return;
    }
    manifest::Reflog *reflog = manifest::Reflog::Create(reflog_path, fqrn);
    ASSERT_TRUE(reflog != NULL);
    *content_hash = shash::Any(shash::kSha1);
    EXPECT_TRUE(manifest::Reflog::HashDatabase(reflog_path, content_hash));
    delete reflog;
  }

  // Creates one history and returns its hash. A null previous_revision makes it the first of the
  // chain; otherwise it refers back to the given hash. InitializeSandbox() calls this twice to
  // build a chain of two.
  void CreateHistory(shash::Any *content_hash,
                     const shash::Any &previous_revision) {
    if (IsMockObjectFetcher()) {
      MockHistory *history = new MockHistory(true, fqrn);
      if (previous_revision.IsNull()) {
        *content_hash =
            h("0000000000000000000000000000000000000000", shash::kSuffixHistory);
        // A random hash keeps the first history apart from MockHistory::root_hash, under which the
        // second one is registered.
        content_hash->Randomize();
      } else {
        *content_hash = MockHistory::root_hash;
        history->SetPreviousRevision(previous_revision);
      }
      MockObjectStorage<MockHistory>::RegisterObject(*content_hash, history);
      return;
    }
    const std::string tmp = CreateTempPath(sandbox + "/history", 0700);
    ASSERT_FALSE(tmp.empty()) << "failed to create tmp in: " << sandbox;
    history::SqliteHistory *history = history::SqliteHistory::Create(tmp, fqrn);
    ASSERT_TRUE(history != NULL)
        << "failed to create new history database in: " << tmp;
    history->SetPreviousRevision(previous_revision);
    // Closes the database before the file is compressed, so that the stored object is made from
    // the finished file.
    delete history;
    *content_hash =
        h("0000000000000000000000000000000000000000", shash::kSuffixHistory);
    CommitIntoStorage(tmp, content_hash);
  }

  // Creates a catalog for the given mountpoint, where the empty path stands for the root catalog.
  // The tests check both the mountpoint and the revision after a fetch.
  void CreateCatalog(shash::Any *content_hash, const std::string &root_path) {
    if (IsMockObjectFetcher()) {
      *content_hash = MockCatalog::root_hash;
      MockCatalog *catalog =
          new MockCatalog(root_path, *content_hash, 1024, catalog_revision,
                          t(27, 11, 1987), true, NULL, NULL);
      MockObjectStorage<MockCatalog>::RegisterObject(*content_hash, catalog);
      return;
    }
    const std::string tmp = CreateTempPath(sandbox + "/catalog", 0700);
    ASSERT_FALSE(tmp.empty()) << "failed to create tmp in: " << sandbox;
    catalog::CatalogDatabase *db = catalog::CatalogDatabase::Create(tmp);
    ASSERT_TRUE(db != NULL)
        << "failed to create new catalog database in: " << tmp;
    const bool success =
        db->InsertInitialValues(root_path, false, "",
                                catalog::DirectoryEntry()) &&
        db->SetProperty("revision", catalog_revision);
    // The database is closed before the result is checked, so a failed initialisation does not
    // leak it.
    delete db;
    ASSERT_TRUE(success) << "failed to initialise catalog in: " << tmp;
    *content_hash =
        h("0000000000000000000000000000000000000000", shash::kSuffixCatalog);
    CommitIntoStorage(tmp, content_hash);
  }

  // Empty files where compressed databases belong; for the mock, hashes
  // registered without an object.
  void CreateBrokenDatabases() {
    MockObjectStorage<MockHistory>::RegisterObject(broken_history_hash, NULL);
    MockObjectStorage<MockCatalog>::RegisterObject(broken_catalog_hash, NULL);
    if (IsMockObjectFetcher()) return;
    const std::string history = CreateTempPath(sandbox + "/history", 0700);
    ASSERT_FALSE(history.empty()) << "failed to create tmp in: " << sandbox;
    // The empty file is moved into the store as it is. Going through CommitIntoStorage() would
    // turn it into a valid compressed stream, and the fetch would then fail for another reason.
    InsertIntoStorage(history, broken_history_hash);
    const std::string catalog = CreateTempPath(sandbox + "/catalog", 0700);
    ASSERT_FALSE(catalog.empty()) << "failed to create tmp in: " << sandbox;
    InsertIntoStorage(catalog, broken_catalog_hash);
  }

  // Compresses the file into the object store; the hash (its suffix set by
  // the caller) becomes that of the compressed bytes.
  void CommitIntoStorage(const std::string &tmp_path,
                         shash::Any *content_hash) {
    // The compressed file is made in the fetchers' temporary directory, but InsertIntoStorage()
    // moves it out again, so the tests start from a count of zero. The uncompressed source stays
    // in the sandbox until TearDown().
    const std::string txn = CreateTempPath(temp_directory + "/blob", 0600);
    ASSERT_TRUE(zlib::CompressPath2Path(tmp_path, txn, content_hash))
        << "failed to compress file " << tmp_path << " to " << txn;
    InsertIntoStorage(txn, *content_hash);
  }

  // Moves the file instead of copying it. rename() works within one filesystem, which holds as
  // both paths lie below the sandbox, and the subdirectory taken from the hash must already exist.
  void InsertIntoStorage(const std::string &txn_path,
                         const shash::Any &content_hash) {
    const std::string target =
        backend_storage + "/data/" + content_hash.MakePath();
    ASSERT_EQ(0, rename(txn_path.c_str(), target.c_str()))
        << "failed to rename() compressed file " << txn_path << " to "
        << target << " with content hash " << content_hash.ToString()
        << " (errno: " << errno << ")";
  }

  // Writes the keys to files because the signers load them by path. The certificate is needed
  // twice: as a file for the signers, and as a stored object that the manifest refers to by hash.
  void WriteKeychain() {
    const Keychain &keychain = GetKeychain();
    ASSERT_TRUE(SafeWriteToFile(keychain.master_public, public_key_path, 0600));
    ASSERT_TRUE(SafeWriteToFile(keychain.private_key, private_key_path, 0600));
    ASSERT_TRUE(
        SafeWriteToFile(keychain.master_private, master_key_path, 0600));
    ASSERT_TRUE(SafeWriteToFile(keychain.certificate, certificate_path, 0600));
    certificate_hash =
        h("0000000000000000000000000000000000000000", shash::kSuffixCertificate);
    CommitIntoStorage(certificate_path, &certificate_hash);
  }

  // Needs root_hash, history_hash and certificate_hash, so it runs once those objects are stored.
  // Signing uses a manager of its own, while the fixture's signature_manager_ is given just the
  // public key.
  void WriteManifest() {
    manifest::Manifest manifest(root_hash, 0, "");
    manifest.set_history(history_hash);
    manifest.set_certificate(certificate_hash);
    manifest.set_repository_name(fqrn);

    signature::SignatureManager signer;
    signer.Init();
    ASSERT_TRUE(signer.LoadCertificatePath(certificate_path));
    ASSERT_TRUE(signer.LoadPrivateKeyPath(private_key_path, ""));
    // The false goes with the repository's private key loaded above; WriteWhitelist() loads the
    // master key and passes true.
    const std::string text = test_crypto::SignLetter(
        manifest.ExportString(), false, shash::kSha1, &signer);
    signer.Fini();
    ASSERT_TRUE(SafeWriteToFile(text, manifest_path, 0600));
  }

  // Signs a whitelist for the test certificate with the master key. The text has one entry per
  // line: the time of issue, the expiry after an E, the repository name after an N, and the
  // certificate's fingerprint. The expiry lies 2592000 seconds ahead, which is 30 days of 86400
  // seconds, so it is counted from the moment the test runs.
  void WriteWhitelist() {
    signature::SignatureManager signer;
    signer.Init();
    ASSERT_TRUE(signer.LoadCertificatePath(certificate_path));
    ASSERT_TRUE(signer.LoadPrivateMasterKeyPath(master_key_path));
    const time_t now = time(NULL);
    const std::string text =
        WhitelistTimestamp(now) + "\n" + "E" +
        WhitelistTimestamp(now + 2592000) + "\n" + "N" + fqrn + "\n" +
        signer.FingerprintCertificate(shash::kSha1) + "\n";
    const std::string signed_text =
        test_crypto::SignLetter(text, true, shash::kSha1, &signer);
    signer.Fini();
    ASSERT_TRUE(SafeWriteToFile(signed_text, whitelist_path, 0600));
  }

  // Loads the public key file that WriteKeychain() wrote. The matching Fini() is in TearDown().
  void InitializeExternalManagers() {
    signature_manager_.Init();
    ASSERT_TRUE(signature_manager_.LoadPublicRsaKeys(public_key_path));
  }

 protected:
  // The order of these declarations is the order of initialisation, and later paths are built from
  // earlier ones.
  const std::string sandbox;
  const std::string fqrn;
  const std::string backend_storage;
  const std::string backend_storage_dir;
  const std::string manifest_path;
  const std::string whitelist_path;
  const std::string reflog_path;
  const std::string temp_directory;
  const std::string public_key_path;
  const std::string private_key_path;
  const std::string certificate_path;
  const std::string master_key_path;

  // Declared before download_manager_, whose construction takes the address of this object. It is
  // also destroyed after it.
  perf::Statistics statistics_;
  download::DownloadManager download_manager_;
  signature::SignatureManager signature_manager_;
};

template <class ObjectFetcherT>
const shash::Any T_ObjectFetcher<ObjectFetcherT>::broken_history_hash =
    h("b904b56ffd47ba89f26d5a887063b4a1fbfb9307", shash::kSuffixHistory);
template <class ObjectFetcherT>
const shash::Any T_ObjectFetcher<ObjectFetcherT>::broken_catalog_hash =
    h("c4818243550ae6a46f55602043eb23f8c4f97910", shash::kSuffixCatalog);
// The hashes start out default-constructed, which is the state that TearDown() restores.
template <class ObjectFetcherT>
shash::Any T_ObjectFetcher<ObjectFetcherT>::root_hash;
template <class ObjectFetcherT>
shash::Any T_ObjectFetcher<ObjectFetcherT>::history_hash;
template <class ObjectFetcherT>
shash::Any T_ObjectFetcher<ObjectFetcherT>::previous_history_hash;
template <class ObjectFetcherT>
shash::Any T_ObjectFetcher<ObjectFetcherT>::certificate_hash;
template <class ObjectFetcherT>
shash::Any T_ObjectFetcher<ObjectFetcherT>::reflog_hash;

typedef ::testing::Types<MockObjectFetcher, LocalFetcher, HttpFetcher>
    ObjectFetcherTypes;
// Runs each TYPED_TEST of this suite three times, once per fetcher type, with TypeParam as that
// type.
TYPED_TEST_SUITE(T_ObjectFetcher, ObjectFetcherTypes);

TYPED_TEST(T_ObjectFetcher, InitializeSlow) {
  UniquePtr<TypeParam> object_fetcher(TestFixture::GetObjectFetcher());
  EXPECT_TRUE(object_fetcher.IsValid());
  EXPECT_EQ(0u, TestFixture::CountTemporaryFiles());

  // The sandbox holds exactly the six stored objects
  if (TestFixture::NeedsFilesystemSandbox()) {
    unsigned objects = 0;
    for (unsigned i = 0; i < 256; ++i) {
      // Two hex digits and the terminating zero, from "00" to "ff".
      char dir[3];
      snprintf(dir, sizeof(dir), "%02x", i);
      typename TestFixture::DirectoryListing listing;
      TestFixture::ListDirectory(TestFixture::backend_storage_dir + "/" + dir,
                                 &listing);
      objects += listing.size();
    }
    // Two histories, one catalog, one certificate and the two broken objects. The reflog, manifest
    // and whitelist lie outside data/.
    EXPECT_EQ(6u, objects);
  }
}

// Fetches twice, because the call accepts a plain pointer, which the caller must delete, as well
// as a UniquePtr.
TYPED_TEST(T_ObjectFetcher, FetchManifestSlow) {
  UniquePtr<TypeParam> object_fetcher(TestFixture::GetObjectFetcher());
  ASSERT_TRUE(object_fetcher.IsValid());

  manifest::Manifest *manifest = NULL;
  typename TypeParam::Failures retval = object_fetcher->FetchManifest(&manifest);
  EXPECT_EQ(TypeParam::kFailOk, retval) << Code2Ascii(retval);
  ASSERT_TRUE(manifest != NULL);
  EXPECT_EQ(TestFixture::root_hash, manifest->catalog_hash());
  EXPECT_EQ(TestFixture::history_hash, manifest->history());
  delete manifest;

  UniquePtr<manifest::Manifest> manifest_ptr;
  typename TypeParam::Failures retval2 =
      object_fetcher->FetchManifest(&manifest_ptr);
  EXPECT_EQ(TypeParam::kFailOk, retval2);
  ASSERT_TRUE(manifest_ptr.IsValid());
  EXPECT_EQ(TestFixture::root_hash, manifest_ptr->catalog_hash());
  EXPECT_EQ(TestFixture::history_hash, manifest_ptr->history());
  // manifest_ptr is still alive here, so a fetched manifest keeps no temporary file, unlike a
  // catalog or a history.
  EXPECT_EQ(0u, TestFixture::CountTemporaryFiles());
}

// Without a hash argument the fetcher returns the history named by the manifest. That is the newer
// of the two, which its previous revision proves.
TYPED_TEST(T_ObjectFetcher, FetchHistorySlow) {
  UniquePtr<TypeParam> object_fetcher(TestFixture::GetObjectFetcher());
  ASSERT_TRUE(object_fetcher.IsValid());
  EXPECT_TRUE(object_fetcher->HasHistory());

  typename TypeParam::HistoryTN *history = NULL;
  typename TypeParam::Failures retval = object_fetcher->FetchHistory(&history);
  EXPECT_EQ(TypeParam::kFailOk, retval) << Code2Ascii(retval);
  ASSERT_TRUE(history != NULL);
  EXPECT_EQ(TestFixture::previous_history_hash, history->previous_revision());
  delete history;
  // Deleting the history must also remove the file it was opened from.
  EXPECT_EQ(0u, TestFixture::CountTemporaryFiles());

  UniquePtr<typename TypeParam::HistoryTN> history_ptr;
  typename TypeParam::Failures retval2 =
      object_fetcher->FetchHistory(&history_ptr);
  EXPECT_EQ(TypeParam::kFailOk, retval2);
  ASSERT_TRUE(history_ptr.IsValid());
  if (TestFixture::NeedsFilesystemSandbox()) {
    // A lower bound, so the check does not depend on how many files an open database keeps.
    EXPECT_LE(1u, TestFixture::CountTemporaryFiles());
  }
}

// Asks for a history by hash instead of through the manifest, and so reaches the older one. Its
// previous revision is null because CreateHistory() was given a null hash for it.
TYPED_TEST(T_ObjectFetcher, FetchLegacyHistorySlow) {
  UniquePtr<TypeParam> object_fetcher(TestFixture::GetObjectFetcher());
  ASSERT_TRUE(object_fetcher.IsValid());

  typename TypeParam::HistoryTN *history = NULL;
  typename TypeParam::Failures retval = object_fetcher->FetchHistory(
      &history, TestFixture::previous_history_hash);
  EXPECT_EQ(TypeParam::kFailOk, retval) << Code2Ascii(retval);
  ASSERT_TRUE(history != NULL)
      << "didn't find: " << TestFixture::previous_history_hash.ToString(true);
  EXPECT_TRUE(history->previous_revision().IsNull());
  if (TestFixture::NeedsFilesystemSandbox()) {
    EXPECT_LE(1u, TestFixture::CountTemporaryFiles());
  }
  delete history;
  EXPECT_EQ(0u, TestFixture::CountTemporaryFiles());

  UniquePtr<typename TypeParam::HistoryTN> history_ptr;
  typename TypeParam::Failures retval2 = object_fetcher->FetchHistory(
      &history_ptr, TestFixture::previous_history_hash);
  EXPECT_EQ(TypeParam::kFailOk, retval2);
  ASSERT_TRUE(history_ptr.IsValid());
  EXPECT_TRUE(history_ptr->previous_revision().IsNull());
  if (TestFixture::NeedsFilesystemSandbox()) {
    EXPECT_LE(1u, TestFixture::CountTemporaryFiles());
  }
}

TYPED_TEST(T_ObjectFetcher, FetchInvalidHistorySlow) {
  UniquePtr<TypeParam> object_fetcher(TestFixture::GetObjectFetcher());
  ASSERT_TRUE(object_fetcher.IsValid());

  // Nothing is stored under this hash, so the three fetchers must agree on "not found" and leave
  // no file.
  const shash::Any invalid =
      h("400d35465f179a4acacb5fe749e6ce20a0bbdb84", shash::kSuffixHistory);
  UniquePtr<typename TypeParam::HistoryTN> history;
  typename TypeParam::Failures retval =
      object_fetcher->FetchHistory(&history, invalid);
  EXPECT_FALSE(history.IsValid());
  // Also through "file://", where curl reports a failed read
  EXPECT_EQ(TypeParam::kFailNotFound, retval) << "code: " << Code2Ascii(retval);
  EXPECT_EQ(0u, TestFixture::CountTemporaryFiles());
}

// The fetched catalog owns its temporary file: at least one file exists while it is open and none
// once it is deleted. The mock passes the zero checks without files.
TYPED_TEST(T_ObjectFetcher, FetchCatalogSlow) {
  UniquePtr<TypeParam> object_fetcher(TestFixture::GetObjectFetcher());
  ASSERT_TRUE(object_fetcher.IsValid());

  typename TypeParam::CatalogTN *catalog = NULL;
  typename TypeParam::Failures retval =
      object_fetcher->FetchCatalog(TestFixture::root_hash, "", &catalog);
  EXPECT_EQ(TypeParam::kFailOk, retval) << Code2Ascii(retval);
  ASSERT_TRUE(catalog != NULL);
  EXPECT_EQ("", catalog->mountpoint().ToString());
  EXPECT_EQ(TestFixture::catalog_revision, catalog->revision());
  if (TestFixture::NeedsFilesystemSandbox()) {
    EXPECT_LE(1u, TestFixture::CountTemporaryFiles());
  }
  delete catalog;
  EXPECT_EQ(0u, TestFixture::CountTemporaryFiles());

  UniquePtr<typename TypeParam::CatalogTN> catalog_ptr;
  typename TypeParam::Failures retval2 =
      object_fetcher->FetchCatalog(TestFixture::root_hash, "", &catalog_ptr);
  EXPECT_EQ(TypeParam::kFailOk, retval2);
  ASSERT_TRUE(catalog_ptr.IsValid());
  EXPECT_EQ("", catalog_ptr->mountpoint().ToString());
  EXPECT_EQ(TestFixture::catalog_revision, catalog_ptr->revision());
  if (TestFixture::NeedsFilesystemSandbox()) {
    EXPECT_LE(1u, TestFixture::CountTemporaryFiles());
  }
}

TYPED_TEST(T_ObjectFetcher, FetchReflogSlow) {
  UniquePtr<TypeParam> object_fetcher(TestFixture::GetObjectFetcher());
  ASSERT_TRUE(object_fetcher.IsValid());

  typename TypeParam::ReflogTN *reflog = NULL;
  typename TypeParam::Failures retval =
      object_fetcher->FetchReflog(TestFixture::reflog_hash, &reflog);
  EXPECT_EQ(TypeParam::kFailOk, retval) << Code2Ascii(retval);
  ASSERT_TRUE(reflog != NULL);
  if (TestFixture::NeedsFilesystemSandbox()) {
    EXPECT_LE(1u, TestFixture::CountTemporaryFiles());
  }
  delete reflog;
  EXPECT_EQ(0u, TestFixture::CountTemporaryFiles());

  UniquePtr<typename TypeParam::ReflogTN> reflog_ptr;
  typename TypeParam::Failures retval2 =
      object_fetcher->FetchReflog(TestFixture::reflog_hash, &reflog_ptr);
  EXPECT_EQ(TypeParam::kFailOk, retval2);
  ASSERT_TRUE(reflog_ptr.IsValid());
  // Closed here so that the count at the end of the test covers just the refused reflog.
  reflog_ptr.Destroy();

  // Found, but not the reflog asked for: refused and not kept
  shash::Any random_hash(shash::kSha1);
  // A reflog is looked up by its fixed name, not by its hash, so the request finds the file. The
  // hash is compared afterwards, which is why the expected failure is bad data and not "not
  // found".
  random_hash.Randomize();
  reflog = NULL;
  retval = object_fetcher->FetchReflog(random_hash, &reflog);
  EXPECT_EQ(TypeParam::kFailBadData, retval) << Code2Ascii(retval);
  EXPECT_TRUE(reflog == NULL);
  EXPECT_EQ(0u, TestFixture::CountTemporaryFiles());
}

TYPED_TEST(T_ObjectFetcher, FetchInvalidCatalogSlow) {
  UniquePtr<TypeParam> object_fetcher(TestFixture::GetObjectFetcher());
  ASSERT_TRUE(object_fetcher.IsValid());

  const shash::Any invalid =
      h("5739dc30f42525a261b2f4b383b220df3e36f04d", shash::kSuffixCatalog);
  const typename TypeParam::Failures expected_failure =
      TypeParam::kFailNotFound;

  // Starts as NULL, so the check below shows that a failed fetch hands out no catalog. The second
  // half repeats this with a UniquePtr.
  typename TypeParam::CatalogTN *catalog = NULL;
  typename TypeParam::Failures retval =
      object_fetcher->FetchCatalog(invalid, "", &catalog);
  EXPECT_EQ(expected_failure, retval) << "code: " << Code2Ascii(retval);
  ASSERT_TRUE(catalog == NULL);
  EXPECT_EQ(0u, TestFixture::CountTemporaryFiles());

  UniquePtr<typename TypeParam::CatalogTN> catalog_ptr;
  typename TypeParam::Failures retval2 =
      object_fetcher->FetchCatalog(invalid, "", &catalog_ptr);
  EXPECT_EQ(expected_failure, retval2) << "code: " << Code2Ascii(retval2);
  EXPECT_FALSE(catalog_ptr.IsValid());
  EXPECT_EQ(0u, TestFixture::CountTemporaryFiles());
}

TYPED_TEST(T_ObjectFetcher, AutoCleanupFetchedFilesSlow) {
  if (TestFixture::IsMockObjectFetcher())
    GTEST_SKIP() << "the mock fetcher keeps its objects in memory, no files";

  // Holds the count from the previous step. Comparing with it, instead of with fixed numbers, lets
  // an open database have more than one file.
  uint64_t files = 0;
  EXPECT_EQ(files, TestFixture::CountTemporaryFiles());
  UniquePtr<TypeParam> object_fetcher(TestFixture::GetObjectFetcher());
  ASSERT_TRUE(object_fetcher.IsValid());
  UniquePtr<manifest::Manifest> manifest;
  UniquePtr<typename TypeParam::CatalogTN> catalog;
  UniquePtr<typename TypeParam::HistoryTN> history;

  EXPECT_EQ(TypeParam::kFailOk, object_fetcher->FetchManifest(&manifest));
  ASSERT_TRUE(manifest.IsValid());
  EXPECT_EQ(files, TestFixture::CountTemporaryFiles());

  EXPECT_EQ(TypeParam::kFailOk,
            object_fetcher->FetchCatalog(TestFixture::root_hash, "", &catalog));
  ASSERT_TRUE(catalog.IsValid());
  // The count has grown: an open catalog keeps a file, and the history adds to that below.
  EXPECT_LT(files, TestFixture::CountTemporaryFiles());
  files = TestFixture::CountTemporaryFiles();

  EXPECT_EQ(TypeParam::kFailOk, object_fetcher->FetchHistory(&history));
  ASSERT_TRUE(history.IsValid());
  EXPECT_LT(files, TestFixture::CountTemporaryFiles());
  files = TestFixture::CountTemporaryFiles();

  // The objects own their files, not the fetcher
  object_fetcher.Destroy();
  EXPECT_EQ(files, TestFixture::CountTemporaryFiles());
  // Destroyed one at a time, so that each drop in the count belongs to one object.
  history.Destroy();
  EXPECT_GT(files, TestFixture::CountTemporaryFiles());
  files = TestFixture::CountTemporaryFiles();
  catalog.Destroy();
  EXPECT_GT(files, TestFixture::CountTemporaryFiles());
  EXPECT_EQ(0u, TestFixture::CountTemporaryFiles());
}

TYPED_TEST(T_ObjectFetcher, LoadBrokenDatabaseObjectsSlow) {
  UniquePtr<TypeParam> object_fetcher(TestFixture::GetObjectFetcher());
  ASSERT_TRUE(object_fetcher.IsValid());

  // The empty files fail to inflate locally and fail the hash check over
  // "file://"; the mock knows the hashes without objects
  typename TypeParam::Failures expected_error = TypeParam::kFailUnknown;
  if (TestFixture::IsHttpObjectFetcher()) {
    expected_error = TypeParam::kFailNetwork;
  } else if (TestFixture::IsLocalObjectFetcher()) {
    expected_error = TypeParam::kFailDecompression;
  } else if (TestFixture::IsMockObjectFetcher()) {
    expected_error = TypeParam::kFailLocalIO;
  }

  UniquePtr<typename TypeParam::CatalogTN> catalog;
  UniquePtr<typename TypeParam::HistoryTN> history;
  typename TypeParam::Failures retval = object_fetcher->FetchCatalog(
      TestFixture::broken_catalog_hash, "", &catalog);
  EXPECT_EQ(expected_error, retval)
      << "expected: " << Code2Ascii(expected_error) << std::endl
      << "actual:   " << Code2Ascii(retval);
  EXPECT_FALSE(catalog.IsValid());
  // A fetch that fails after the object was found must still remove what it had begun to write.
  EXPECT_EQ(0u, TestFixture::CountTemporaryFiles());

  retval = object_fetcher->FetchHistory(&history,
                                        TestFixture::broken_history_hash);
  EXPECT_EQ(expected_error, retval)
      << "expected: " << Code2Ascii(expected_error) << std::endl
      << "actual:   " << Code2Ascii(retval);
  EXPECT_FALSE(history.IsValid());
  EXPECT_EQ(0u, TestFixture::CountTemporaryFiles());
}

// The HTTP fetcher against a real server on the loopback interface, which
// answers a missing object with 404.
class T_ObjectFetcherServer : public T_ObjectFetcher<HttpFetcher> {
 protected:
  // The port must be free while the test runs. The server and the fetcher's address both use this
  // constant.
  static const int kPort = 8085;
};

TEST_F(T_ObjectFetcherServer, MockFileServerSlow) {
  MockFileServer server(kPort, backend_storage);
  HttpFetcher fetcher(fqrn, "http://127.0.0.1:" + StringifyInt(kPort),
                      temp_directory, &download_manager_, &signature_manager_);

  UniquePtr<manifest::Manifest> manifest;
  HttpFetcher::Failures retval = fetcher.FetchManifest(&manifest);
  EXPECT_EQ(HttpFetcher::kFailOk, retval) << Code2Ascii(retval);
  ASSERT_TRUE(manifest.IsValid());
  EXPECT_EQ(root_hash, manifest->catalog_hash());

  UniquePtr<catalog::Catalog> catalog;
  // The hash comes from the manifest just fetched, so this follows the path from manifest to
  // catalog over HTTP.
  retval = fetcher.FetchCatalog(manifest->catalog_hash(), "", &catalog);
  EXPECT_EQ(HttpFetcher::kFailOk, retval) << Code2Ascii(retval);
  ASSERT_TRUE(catalog.IsValid());
  EXPECT_EQ(catalog_revision, catalog->revision());

  const shash::Any missing =
      h("5739dc30f42525a261b2f4b383b220df3e36f04d", shash::kSuffixCatalog);
  UniquePtr<catalog::Catalog> missing_catalog;
  retval = fetcher.FetchCatalog(missing, "", &missing_catalog);
  EXPECT_EQ(HttpFetcher::kFailNotFound, retval) << Code2Ascii(retval);
  EXPECT_FALSE(missing_catalog.IsValid());
  // The open catalog owns a temporary file and must go before the count.
  catalog.Destroy();
  EXPECT_EQ(0u, CountTemporaryFiles());
  // One request for the manifest and one for each of the two catalogs make three; verifying the
  // manifest needs at least one more.
  EXPECT_LE(4, server.num_processed_requests());
}

// A catalog fetched for reading alone comes from memory where the fetcher
// can: no file at any time, the same content, and for every broken object
// the failure that fetching it into a file gives.
TYPED_TEST(T_ObjectFetcher, FetchCatalogImageSlow) {
  UniquePtr<TypeParam> object_fetcher(TestFixture::GetObjectFetcher());
  ASSERT_TRUE(object_fetcher.IsValid());
  // The mock hands out its catalog without an image, so the checks on the image apply to the other
  // two fetchers.
  const bool in_memory = !TestFixture::IsMockObjectFetcher();

  typename TypeParam::CatalogTN *catalog = NULL;
  sqlite::DatabaseImage image;
  typename TypeParam::Failures retval = object_fetcher->FetchCatalogImage(
      TestFixture::root_hash, "", &catalog, &image);
  EXPECT_EQ(TypeParam::kFailOk, retval) << Code2Ascii(retval);
  ASSERT_TRUE(catalog != NULL);
  EXPECT_EQ(TestFixture::catalog_revision, catalog->revision());
  // Counted while the catalog is open, which is when a fetch into a file would show one.
  EXPECT_EQ(0u, TestFixture::CountTemporaryFiles());
  EXPECT_EQ(in_memory, static_cast<bool>(image));
  // An empty path marks a catalog without a file; BigCatalogImageFileFailsSlow tells the cases
  // apart by it.
  EXPECT_EQ("", catalog->database_path());
  if (in_memory) {
    // The same catalog fetched into a file gives the reference: the image must have the size of
    // the uncompressed database. from_file goes at the end of the block, so the next count is zero
    // again.
    UniquePtr<typename TypeParam::CatalogTN> from_file;
    ASSERT_EQ(TypeParam::kFailOk, object_fetcher->FetchCatalog(
                                      TestFixture::root_hash, "", &from_file));
    EXPECT_EQ(GetFileSize(from_file->database_path()),
              static_cast<int64_t>(image->size()));
  }
  delete catalog;
  EXPECT_EQ(0u, TestFixture::CountTemporaryFiles());

  // Broken objects are stored under the hash of their bytes, so that they
  // pass the download's check; the last one is a good catalog under the
  // wrong hash.
  std::vector<std::pair<std::string, shash::Any> > objects;
  objects.push_back(std::make_pair(
      "missing", h("5739dc30f42525a261b2f4b383b220df3e36f04d",
                   shash::kSuffixCatalog)));
  objects.push_back(
      std::make_pair("empty file", TestFixture::broken_catalog_hash));
  if (in_memory) {
    // CompressMem2Mem() allocates this buffer. It is released with free() once its bytes are
    // copied into a string.
    void *compressed = NULL;
    uint64_t compressed_size = 0;
    const std::string text = "this is no catalog";
    ASSERT_TRUE(zlib::CompressMem2Mem(text.data(), text.size(), &compressed,
                                      &compressed_size));
    // The first entry is plain text and fails to inflate. The second inflates without error, but
    // to the same text, so it fails later, when it is opened as a database.
    const std::string contents[] = {
        text, std::string(static_cast<char *>(compressed), compressed_size)};
    free(compressed);
    const char *names[] = {"no zlib stream", "no database"};
    for (unsigned i = 0; i < 2; ++i) {
      shash::Any hash(shash::kSha1, shash::kSuffixCatalog);
      // The hash covers the bytes as stored, so for the second entry it is that of the compressed
      // form.
      shash::HashString(contents[i], &hash);
      ASSERT_TRUE(SafeWriteToFile(
          contents[i],
          TestFixture::backend_storage_dir + "/" + hash.MakePath(), 0600));
      objects.push_back(std::make_pair(names[i], hash));
    }
    shash::Any wrong_hash(shash::kSha1, shash::kSuffixCatalog);
    wrong_hash.Randomize(7);
    ASSERT_TRUE(CopyPath2Path(TestFixture::backend_storage_dir + "/" +
                                  TestFixture::root_hash.MakePath(),
                              TestFixture::backend_storage_dir + "/" +
                                  wrong_hash.MakePath()));
    objects.push_back(std::make_pair("wrong hash", wrong_hash));
  }
  for (unsigned i = 0; i < objects.size(); ++i) {
    SCOPED_TRACE(objects[i].first);
    UniquePtr<typename TypeParam::CatalogTN> from_file;
    // The ordinary fetch sets the expected result, so the test holds for a fetcher whatever code
    // it gives for this object.
    const typename TypeParam::Failures expected =
        object_fetcher->FetchCatalog(objects[i].second, "", &from_file);
    // Closed here so that the count below concerns the image fetch alone.
    from_file.Destroy();
    // Reset because the pointer still holds the deleted catalog of the fetch before, and a failing
    // fetch is expected to leave NULL.
    catalog = NULL;
    retval = object_fetcher->FetchCatalogImage(objects[i].second, "",
                                               &catalog, &image);
    EXPECT_EQ(expected, retval) << Code2Ascii(expected) << " / "
                                << Code2Ascii(retval);
    if (retval == TypeParam::kFailOk) {
      delete catalog;
    } else {
      EXPECT_TRUE(catalog == NULL);
      // In the first round image still holds the good catalog from above, so a failing fetch has
      // to clear it and not merely leave it alone.
      EXPECT_FALSE(image);
    }
    EXPECT_EQ(0u, TestFixture::CountTemporaryFiles());
    // Only the local fetcher trusts the hash
    if (objects[i].first == "wrong hash") {
      EXPECT_EQ(TestFixture::IsLocalObjectFetcher(),
                retval == TypeParam::kFailOk);
    } else {
      EXPECT_NE(TypeParam::kFailOk, retval);
    }
    if (objects[i].first == "no database") {
      // The bytes match their hash and inflate, so the failure comes from opening the result as a
      // database.
      EXPECT_EQ(TypeParam::kFailLocalIO, retval);
    }
    if (objects[i].first == "no zlib stream" &&
        TestFixture::IsLocalObjectFetcher()) {
      // Pinned for the local fetcher; over HTTP the check above just asks for the same code as the
      // fetch into a file.
      EXPECT_EQ(TypeParam::kFailDecompression, retval);
    }
  }
}

// A catalog too big for memory goes to a temporary file on the way.  When
// that file cannot be made or written, the failure is local I/O, not a
// broken object, and the file goes.  Each case runs in a child process, so
// that the file size limit it sets and the ignored SIGXFSZ end with it.
TYPED_TEST(T_ObjectFetcher, BigCatalogImageFileFailsSlow) {
  if (TestFixture::IsMockObjectFetcher())
    GTEST_SKIP() << "the mock fetcher keeps its objects in memory, no files";
  // The size up to which the fetcher may hold a catalog in memory. The test derives its database
  // and one of its limits from it.
  const size_t kBound = TypeParam::kMaxImageSize;
  const std::string db_path = TestFixture::sandbox + "/big_catalog";
  {
    // Builds a valid catalog that is larger than the bound by adding a table with one blob of
    // kBound bytes. The zeros compress to a small object, so the size shows only when it is
    // inflated. The block closes the database before it is compressed.
    UniquePtr<catalog::CatalogDatabase> db(
        catalog::CatalogDatabase::Create(db_path));
    ASSERT_TRUE(db.IsValid());
    ASSERT_TRUE(db->InsertInitialValues("", false, "",
                                        catalog::DirectoryEntry()));
    ASSERT_TRUE(sqlite::Sql(db->sqlite_db(),
                            "CREATE TABLE padding (data BLOB);").Execute());
    sqlite::Sql insert(db->sqlite_db(),
                       "INSERT INTO padding VALUES (zeroblob(:size));");
    ASSERT_TRUE(insert.BindInt64(1, kBound) && insert.Execute());
  }
  ASSERT_LT(static_cast<int64_t>(kBound), GetFileSize(db_path));
  shash::Any hash(shash::kSha1, shash::kSuffixCatalog);
  const std::string compressed = db_path + ".z";
  ASSERT_TRUE(zlib::CompressPath2Path(db_path, compressed, &hash));
  // The fixture's InsertIntoStorage() is private, so the test moves the object into place itself.
  ASSERT_EQ(0, rename(compressed.c_str(),
                      (TestFixture::backend_storage_dir + "/" +
                       hash.MakePath()).c_str()));
  ASSERT_EQ(0, unlink(db_path.c_str()));
  // A temporary directory below a regular file cannot hold the file
  const std::string regular_file = TestFixture::sandbox + "/regular_file";
  ASSERT_TRUE(SafeWriteToFile("", regular_file, 0600));

  // The database is larger than kBound, so both size limits are reached. The limit of 1 MiB is
  // aimed at the bytes first held in memory, and three quarters of the bound at those that follow:
  // a bound of 64 MiB would give a limit of 48 MiB.
  const struct {
    const char *name;
    std::string temp_dir;
    rlim_t file_size_limit;  // 0: none
    typename TypeParam::Failures failure;
  } cases[] = {
      {"written whole", TestFixture::temp_directory, 0, TypeParam::kFailOk},
      {"no temporary directory", regular_file + "/tmp", 0,
       TypeParam::kFailLocalIO},
      {"memory bytes not written", TestFixture::temp_directory, 1024 * 1024,
       TypeParam::kFailLocalIO},
      {"later bytes not written", TestFixture::temp_directory, kBound * 3 / 4,
       TypeParam::kFailLocalIO},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The failure code, then where the catalog came from and how many
    // temporary files are left once it is closed
    const BoundedRun run = RunBoundedInChild(
        [&]() -> std::string {
          if (c.file_size_limit > 0) {
            // Writing past the limit raises SIGXFSZ, which ends the process by default. With the
            // signal ignored, write() fails with EFBIG instead, and the fetcher can report it.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit;
            if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return "no limit";
            // Lowers the soft limit, which is the one that is enforced, and keeps the hard limit
            // as it was.
            limit.rlim_cur = c.file_size_limit;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "no limit";
          }
          UniquePtr<TypeParam> fetcher(
              TestFixture::GetObjectFetcher(c.temp_dir));
          typename TypeParam::CatalogTN *catalog = NULL;
          sqlite::DatabaseImage image;
          const typename TypeParam::Failures result =
              fetcher->FetchCatalogImage(hash, "", &catalog, &image);
          std::string from = "nothing";
          if (catalog != NULL) {
            from = image ? "memory" : catalog->database_path().empty()
                                          ? "no file"
                                          : "file";
            // Deleted before the files are counted, so the count shows whether the temporary file
            // went with the catalog.
            delete catalog;
          }
          // Checks made in the child would not reach the parent's test result, so the outcome
          // travels back as text and is compared there. "no limit" matches no expected text and
          // makes the case fail.
          return std::string(Code2Ascii(result)) + ", " + from + ", " +
                 StringifyInt(TestFixture::CountTemporaryFiles());
        },
        60 * 1000, 1024ul * 1024 * 1024);
    ASSERT_TRUE(run.finished && run.exited_ok);
    // A catalog this big must come from a file when the fetch succeeds; "memory" would mean that
    // the bound was ignored.
    const std::string from =
        (c.failure == TypeParam::kFailOk) ? "file" : "nothing";
    EXPECT_EQ(std::string(Code2Ascii(c.failure)) + ", " + from + ", 0",
              run.result);
  }
}

// While the sink's buffer grows, the old and the new buffer exist together:
// the two stay within the bound, what does not fit goes to a file, and at
// least half the bound is held in memory.
TEST(T_ObjectFetcherImage, GrowthStaysWithinBound) {
  // A directory of its own, since this plain TEST has no fixture to make or remove one.
  const std::string sandbox =
      GetCurrentWorkingDirectory() + "/kelvo_ut_object_fetcher_image";
  ASSERT_TRUE(MkdirDeep(sandbox, 0700));
  // Well above the first buffer, so that the buffer grows several times
  const size_t kBound = 1024 * 1024;
  // The capacity of an empty string is space inside the string object itself. Capacities up to
  // this size are counted as no buffer at all below.
  const size_t in_place = std::string().capacity();
  std::string data;
  std::string expected;
  std::string path;
  size_t most_in_memory = 0;
  {
    object_fetcher::ImageSink sink(&data, kBound, sandbox, "name");
    size_t buffer = 0;
    // Writes pieces of 4096 bytes until the total exceeds the bound: 256 pieces make exactly 1
    // MiB, so the 257th is the last. The letter changes from piece to piece, so a lost or swapped
    // piece would show in the final comparison.
    for (unsigned i = 0; expected.size() <= kBound; ++i) {
      const std::string piece(4096, static_cast<char>('a' + i % 26));
      ASSERT_EQ(static_cast<int64_t>(piece.size()),
                sink.Write(piece.data(), piece.size()));
      expected += piece;
      // Taken after each write, because data is emptied once the sink moves to a file.
      most_in_memory = std::max(most_in_memory, data.size());
      const size_t capacity =
          (data.capacity() > in_place) ? data.capacity() : 0;
      if (capacity > buffer) {
        // While the bytes are moved, both buffers exist. Growing from 256 to 512 KiB needs 768 KiB
        // and fits into 1 MiB; growing from 512 KiB to 1 MiB would need 1.5 MiB and must not
        // happen.
        EXPECT_GE(kBound, buffer + capacity) << buffer << " -> " << capacity;
      }
      buffer = capacity;
    }
    // What was in memory has moved to the file, and the string no longer holds any of it.
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(sink.Finish());
    // Takes the file over before the sink is destroyed at the end of the block. The file must
    // still exist after that, and the test removes it.
    path = sink.TakeFile();
  }
  // With the bound of 1 MiB, at least 512 KiB must have been in memory at some point, so a sink
  // that goes to a file too early fails here.
  EXPECT_LE(kBound / 2, most_in_memory);
  EXPECT_EQ(expected, FileSandbox::GetFileContents(path));
  EXPECT_EQ(0, unlink(path.c_str()));
  EXPECT_TRUE(RemoveTree(sandbox));
}
