/*
 * Runs SigningTool on a small repository in the local file system and checks what a run leaves
 * behind: the published manifest, the reflog, its checksum file and the unsigned manifest. A test
 * stores an empty reflog if it needs one, writes an unsigned manifest that may name the reflog's
 * hash, and calls Sign(). ExpectSignedAndRecorded() then fetches the published manifest as a
 * client would and compares it with the files on disk. Failing runs are judged by result code, log
 * message and files that must stay as they were.
 */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kelvo/crypto/signature.h"
#include "kelvo/manifest.h"
#include "kelvo/manifest_ensemble.h"
#include "kelvo/manifest_fetch.h"
#include "kelvo/reflog.h"
#include "kelvo/server_tool.h"
#include "kelvo/signing_tool.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/log_capture.h"

namespace {

// Reads a whole file by path and returns false if it cannot be opened or read. The inner call
// needs the leading ::, because a plain lookup would stop at this function, which takes no
// descriptor.
bool SafeReadToString(const std::string &path, std::string *content) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool ok = ::SafeReadToString(fd, content);
  close(fd);
  return ok;
}

}  // anonymous namespace

class T_SigningTool : public ::testing::Test {
 protected:
  virtual void SetUp() {
    tester_ = new CatalogTestTool("signing_tool");
    ASSERT_TRUE(tester_->Init());
    repo_ = tester_->repo_name();
    tmp_dir_ = repo_ + "/sign_tmp";
    ASSERT_TRUE(MkdirDeep(tmp_dir_, 0755));
    manifest_path_ = repo_ + "/unsigned_manifest";
    checksum_path_ = repo_ + "/reflog.chksum";
    // Sign() hands this hash to the run as an additional reflog entry. The fixed seed makes it the
    // same in each test.
    extra_catalog_ = shash::Any(shash::kSha1, shash::kSuffixCatalog);
    extra_catalog_.Randomize(42);
  }

  // Stores an empty reflog as the repository's and returns its hash.
  shash::Any StoreEmptyReflog() {
    ServerTool tool;
    UniquePtr<manifest::Reflog> reflog(
        tool.CreateEmptyReflog(tmp_dir_, CatalogTestTool::kRepoName));
    EXPECT_TRUE(reflog.IsValid());
    // ASSERT_TRUE cannot be used in a function that returns a value, so the expectation records
    // the failure and a null hash goes back.
    if (!reflog.IsValid()) return shash::Any();
    const std::string path = reflog->database_file();
    // The order matters: ownership is given up so that the file outlasts the object, and the
    // object is destroyed before the copy is taken.
    reflog->DropDatabaseFileOwnership();
    reflog.Destroy();
    EXPECT_TRUE(CopyPath2Path(path, repo_ + "/.kelvoreflog"));
    unlink(path.c_str());
    shash::Any hash(shash::kSha1);
    EXPECT_TRUE(manifest::Reflog::HashDatabase(repo_ + "/.kelvoreflog", &hash));
    return hash;
  }

  // Works on a copy, so the tester's manifest stays available for comparison. The certificate is
  // cleared, so one found in the published manifest must come from the signing run. A null
  // reflog_hash leaves the reflog unnamed.
  void WriteManifest(const shash::Any &reflog_hash) {
    manifest::Manifest manifest(*tester_->manifest());
    manifest.set_reflog_hash(reflog_hash);
    manifest.set_certificate(shash::Any());
    ASSERT_TRUE(manifest.Export(manifest_path_));
  }

  // An empty key or temp_dir selects the fixture's default, while an empty checksum_path is passed
  // on as it is. given_tool replaces the local ServerTool and stays owned by the caller.
  SigningTool::Result Sign(const std::string &checksum_path,
                           const bool return_early = false,
                           const std::string &key = "",
                           const std::string &temp_dir = "",
                           ServerTool *given_tool = NULL) {
    ServerTool own_tool;
    ServerTool *server_tool = (given_tool != NULL) ? given_tool : &own_tool;
    SigningTool signing_tool(server_tool);
    std::vector<shash::Any> reflog_catalogs;
    reflog_catalogs.push_back(extra_catalog_);
    return signing_tool.Run(
        manifest_path_, "file://" + repo_,
        "local," + tester_->temp_dir() + "," + repo_,
        temp_dir.empty() ? tmp_dir_ : temp_dir, repo_ + "/testrepo.crt",
        key.empty() ? repo_ + "/testrepo.key" : key,
        CatalogTestTool::kRepoName, "", "", checksum_path, "", true, false,
        return_early, reflog_catalogs);
  }

  // The published manifest, verified as a client would.
  manifest::Manifest *FetchPublished() {
    // A fresh ServerTool with just the public key, so no state of the signing run can help the
    // verification. Returns NULL on failure; otherwise the caller owns the result, a copy, since
    // the ensemble goes out of scope here.
    ServerTool verifier;
    EXPECT_TRUE(verifier.InitDownloadManager(false, "", 1));
    EXPECT_TRUE(verifier.InitSignatureManager(tester_->public_key()));
    manifest::ManifestEnsemble ensemble;
    const manifest::Failures retval = verifier.FetchRemoteManifestEnsemble(
        "file://" + repo_, CatalogTestTool::kRepoName, &ensemble);
    EXPECT_EQ(manifest::kFailOk, retval);
    if (retval != manifest::kFailOk) return NULL;
    return new manifest::Manifest(*ensemble.manifest);
  }

  // A fatal assertion in here ends this function but not the calling test, so both callers have it
  // as their last statement.
  void ExpectSignedAndRecorded(const bool with_checksum) {
    UniquePtr<manifest::Manifest> published(FetchPublished());
    ASSERT_TRUE(published.IsValid());
    EXPECT_FALSE(published->certificate().IsNull());
    EXPECT_EQ(tester_->manifest()->history(), published->history());
    EXPECT_EQ(tester_->manifest()->catalog_hash(), published->catalog_hash());
    EXPECT_TRUE(published->garbage_collectable());
    ASSERT_FALSE(published->reflog_hash().IsNull());

    shash::Any stored_hash(shash::kSha1);
    ASSERT_TRUE(
        manifest::Reflog::HashDatabase(repo_ + "/.kelvoreflog", &stored_hash));
    // The run adds entries to the reflog, so the hash taken before signing is out of date. The
    // manifest, and the checksum file if one is used, must match the file as it is now.
    EXPECT_EQ(stored_hash, published->reflog_hash());
    if (with_checksum) {
      shash::Any checksum;
      ASSERT_TRUE(manifest::Reflog::ReadChecksum(checksum_path_, &checksum));
      EXPECT_EQ(stored_hash, checksum);
    }

    // Opens a copy, which leaves the stored reflog alone. The inner block closes the database
    // before the copy is removed.
    const std::string reflog_copy = tmp_dir_ + "/reflog_copy";
    ASSERT_TRUE(CopyPath2Path(repo_ + "/.kelvoreflog", reflog_copy));
    {
      UniquePtr<manifest::Reflog> reflog(manifest::Reflog::Open(reflog_copy));
      ASSERT_TRUE(reflog.IsValid());
      EXPECT_TRUE(reflog->ContainsCatalog(published->catalog_hash()));
      EXPECT_TRUE(reflog->ContainsCertificate(published->certificate()));
      EXPECT_TRUE(reflog->ContainsHistory(published->history()));
      EXPECT_TRUE(reflog->ContainsCatalog(extra_catalog_));
    }
    unlink(reflog_copy.c_str());

    // The signature is the last thing in the file.
    std::string signed_text;
    ASSERT_TRUE(SafeReadToString(repo_ + "/.kelvopublished", &signed_text));
    const size_t separator = signed_text.find("\n--\n");
    ASSERT_NE(std::string::npos, separator);
    // The separator has four characters: found at 100, it puts the hash text at 104. The text runs
    // to the next newline, and the rest of the file is the signature.
    const size_t hash_begin = separator + 4;
    const size_t hash_end = signed_text.find('\n', hash_begin);
    ASSERT_NE(std::string::npos, hash_end);
    const std::string hash_text =
        signed_text.substr(hash_begin, hash_end - hash_begin);
    signature::SignatureManager signer;
    signer.Init();
    ASSERT_TRUE(signer.LoadCertificatePath(repo_ + "/testrepo.crt"));
    ASSERT_TRUE(signer.LoadPrivateKeyPath(repo_ + "/testrepo.key", ""));
    unsigned char *sig = NULL;
    unsigned sig_size = 0;
    // Signs the same hash text with the same key and compares the bytes. This relies on a
    // signature scheme that gives equal output for equal input; a randomised one would need
    // Verify() here.
    ASSERT_TRUE(signer.Sign(
        reinterpret_cast<const unsigned char *>(hash_text.data()),
        hash_text.length(), &sig, &sig_size));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sig), sig_size),
              signed_text.substr(hash_end + 1));
    free(sig);
    signer.Fini();

    EXPECT_FALSE(FileExists(manifest_path_));
  }

  UniquePtr<CatalogTestTool> tester_;
  std::string repo_;
  std::string tmp_dir_;
  std::string manifest_path_;
  std::string checksum_path_;
  shash::Any extra_catalog_;
};


// No checksum path is given, so the run has to take the reflog hash from the manifest.
TEST_F(T_SigningTool, ReflogHashInManifest) {
  WriteManifest(StoreEmptyReflog());
  LogCapture log;
  EXPECT_EQ(SigningTool::kSuccess, Sign(""));
  ExpectSignedAndRecorded(false);
}

TEST_F(T_SigningTool, ReflogHashInChecksumFile) {
  const shash::Any reflog_hash = StoreEmptyReflog();
  ASSERT_TRUE(manifest::Reflog::WriteChecksum(checksum_path_, reflog_hash));
  WriteManifest(shash::Any());
  LogCapture log;
  EXPECT_EQ(SigningTool::kSuccess, Sign(checksum_path_));
  ExpectSignedAndRecorded(true);
}

// No reflog stored and none named is a valid state: signing goes ahead, creates no reflog and
// publishes a null reflog hash.
TEST_F(T_SigningTool, NoReflogAtAll) {
  WriteManifest(shash::Any());
  {
    LogCapture log;
    EXPECT_EQ(SigningTool::kSuccess, Sign(""));
  }
  EXPECT_FALSE(FileExists(repo_ + "/.kelvoreflog"));
  UniquePtr<manifest::Manifest> published(FetchPublished());
  ASSERT_TRUE(published.IsValid());
  EXPECT_TRUE(published->reflog_hash().IsNull());
  EXPECT_FALSE(published->certificate().IsNull());
}

// With return_early the run updates the reflog and its checksum file but signs nothing, so both
// manifests must stay the same byte for byte.
TEST_F(T_SigningTool, ReturnEarly) {
  const shash::Any reflog_hash = StoreEmptyReflog();
  ASSERT_TRUE(manifest::Reflog::WriteChecksum(checksum_path_, reflog_hash));
  WriteManifest(shash::Any());
  std::string unsigned_text;
  ASSERT_TRUE(SafeReadToString(manifest_path_, &unsigned_text));
  std::string published_before;
  ASSERT_TRUE(SafeReadToString(repo_ + "/.kelvopublished", &published_before));
  {
    LogCapture log;
    EXPECT_EQ(SigningTool::kSuccess, Sign(checksum_path_, true));
  }
  std::string after;
  ASSERT_TRUE(SafeReadToString(manifest_path_, &after));
  EXPECT_EQ(unsigned_text, after);
  ASSERT_TRUE(SafeReadToString(repo_ + "/.kelvopublished", &after));
  EXPECT_EQ(published_before, after);
  shash::Any checksum;
  ASSERT_TRUE(manifest::Reflog::ReadChecksum(checksum_path_, &checksum));
  // The run recorded entries in the reflog, so the checksum must have moved on from the initial
  // hash.
  EXPECT_NE(reflog_hash, checksum);
  shash::Any stored(shash::kSha1);
  ASSERT_TRUE(manifest::Reflog::HashDatabase(repo_ + "/.kelvoreflog", &stored));
  EXPECT_EQ(stored, checksum);
}

TEST_F(T_SigningTool, Failures) {
  // A key pair that does not belong to the repository's certificate.
  const std::string other_key = tmp_dir_ + "/other.key";
  {
    signature::SignatureManager other;
    other.Init();
    other.GenerateMasterKeyPair();
    other.GenerateCertificate("other.test.io");
    ASSERT_TRUE(SafeWriteToFile(other.GetPrivateKey(), other_key, 0600));
    other.Fini();
  }

  enum Setup { kNothing, kStoredUnnamed, kUnknownHash, kNamedInManifest };
  // Empty key and temp_dir fields select the defaults in Sign(). In the first row the manifest
  // names a valid hash and the run still fails: a given checksum path is binding, with no fallback
  // to the manifest.
  const struct {
    const char *what;
    Setup setup;
    std::string checksum_path;
    std::string key;
    std::string temp_dir;
    SigningTool::Result result;
    const char *message;
  } rows[] = {
      {"unreadable checksum", kNamedInManifest, repo_ + "/no/such.chksum", "",
       "", SigningTool::kReflogChecksumMissing,
       "Could not read reflog checksum"},
      {"unnamed reflog", kStoredUnnamed, "", "", "", SigningTool::kError,
       "no reflog hash specified but reflog is present"},
      {"unknown reflog hash", kUnknownHash, "", "", "",
       SigningTool::kReflogMissing, "reflog missing"},
      {"missing temp dir", kNamedInManifest, "", "", repo_ + "/no_such_dir",
       SigningTool::kError, "/no_such_dir does not exist"},
      {"mismatched key", kNamedInManifest, "", other_key, "",
       SigningTool::kInitError, "failed to init repo connection"},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(rows[i].what);
    // Removes the reflog an earlier row stored, since the unknown hash row needs it to be absent.
    // On the first pass there may be nothing to remove.
    unlink((repo_ + "/.kelvoreflog").c_str());
    shash::Any named;
    if (rows[i].setup == kStoredUnnamed || rows[i].setup == kNamedInManifest) {
      const shash::Any stored = StoreEmptyReflog();
      if (rows[i].setup == kNamedInManifest) named = stored;
    } else if (rows[i].setup == kUnknownHash) {
      named = shash::Any(shash::kSha1);
      named.Randomize(7);
    }
    WriteManifest(named);
    std::string published_before;
    ASSERT_TRUE(
        SafeReadToString(repo_ + "/.kelvopublished", &published_before));

    LogCapture log;
    EXPECT_EQ(rows[i].result, Sign(rows[i].checksum_path, false, rows[i].key,
                                   rows[i].temp_dir));
    // The message tells apart rows that share a result code, such as the two that expect kError.
    EXPECT_TRUE(log.Contains(kLogKelvo, rows[i].message)) << rows[i].message;
    std::string published_after;
    ASSERT_TRUE(
        SafeReadToString(repo_ + "/.kelvopublished", &published_after));
    EXPECT_EQ(published_before, published_after);
  }
}

// A server tool whose signature manager was set up for verifying only has
// no key to sign with: an error, not a crash.
TEST_F(T_SigningTool, NoSigningKey) {
  WriteManifest(StoreEmptyReflog());
  std::string published_before;
  ASSERT_TRUE(SafeReadToString(repo_ + "/.kelvopublished", &published_before));
  ServerTool verifier;
  ASSERT_TRUE(verifier.InitSignatureManager(tester_->public_key()));
  LogCapture log;
  // Passing the tool in makes the run use this signature manager, which was given a public key and
  // no private one.
  EXPECT_EQ(SigningTool::kError, Sign("", false, "", "", &verifier));
  EXPECT_TRUE(log.Contains(kLogKelvo, "Failed to sign manifest"));
  std::string published_after;
  ASSERT_TRUE(SafeReadToString(repo_ + "/.kelvopublished", &published_after));
  EXPECT_EQ(published_before, published_after);
}

// The new reflog checksum cannot be stored: the run fails.  A helper
// thread (and the threads it starts) sees the checksum's directory read-only
// in a mount namespace of its own and ends there: unshare() also gives it a
// working directory of its own, and going back with setns() would leave that
// at "/", so this thread never changes its namespace.
TEST_F(T_SigningTool, ChecksumNotWritable) {
  // The checksum gets a directory of its own, so it can be made read-only without blocking writes
  // to the reflog in repo_.
  const std::string checksum_dir = repo_ + "/chksum";
  ASSERT_TRUE(MkdirDeep(checksum_dir, 0755));
  const std::string checksum_path = checksum_dir + "/reflog.chksum";
  ASSERT_TRUE(manifest::Reflog::WriteChecksum(checksum_path,
                                              StoreEmptyReflog()));
  WriteManifest(shash::Any());

  // The helper fills these in and they are read after join(), so no lock is needed. result starts
  // as kSuccess, so a run that did not happen could not pass the kError check at the end.
  int unshare_errno = 0;
  bool read_only = false;
  bool logged = false;
  SigningTool::Result result = SigningTool::kSuccess;
  std::thread helper([&]() {
    if (unshare(CLONE_NEWNS) != 0) {
      unshare_errno = errno;
      return;
    }
    // The chain stops at the first failure. Private propagation keeps the mounts from spreading to
    // other namespaces, binding the directory onto itself makes it a mount point, and a separate
    // remount sets it read-only because the initial bind ignores that flag.
    read_only =
        mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0 &&
        mount(checksum_dir.c_str(), checksum_dir.c_str(), NULL, MS_BIND,
              NULL) == 0 &&
        mount(NULL, checksum_dir.c_str(), NULL,
              MS_BIND | MS_REMOUNT | MS_RDONLY, NULL) == 0;
    if (!read_only) return;
    LogCapture log;
    result = Sign(checksum_path);
    logged = log.Contains(kLogKelvo, "Failed to write reflog checksum");
  });
  helper.join();
  if (unshare_errno != 0)
    GTEST_SKIP() << "no mount namespace (" << unshare_errno << ")";
  ASSERT_TRUE(read_only) << "read-only bind mount failed";
  EXPECT_TRUE(logged);

  EXPECT_EQ(SigningTool::kError, result);
  // Nothing was signed.
  EXPECT_TRUE(FileExists(manifest_path_));
  // Outside the helper's namespace the directory is writable.
  EXPECT_TRUE(manifest::Reflog::WriteChecksum(checksum_path, shash::Any()));
}
