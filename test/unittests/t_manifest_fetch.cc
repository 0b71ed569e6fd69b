/*
 * Runs Fetch and Verify against small repositories built on disk, signed with generated keys and
 * reached through file URLs or a local web server. A RepoLayout says what is wrong with a
 * repository, MakeRepository writes it below the sandbox, and the test then sets the host chain
 * and compares the failure code, the current host and the ensemble. Signing and checking use
 * separate signature managers: the suite shares the one with the private keys, while each test
 * loads the public master keys into its own. A host chain is set before a fetch that depends on
 * it, and CurrentHost tells afterwards whether the fetch moved on.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/crypto/signature.h"
#include "kelvo/manifest.h"
#include "kelvo/manifest_fetch.h"
#include "kelvo/network/download.h"
#include "kelvo/statistics.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/crypto_helper.h"
#include "test/common/log_capture.h"
#include "test/unittests/c_http_server.h"

namespace manifest {

namespace {

// Both the repository asked for in the fetches and the name written into the whitelists.
const char kFqrn[] = "fetch.kelvo.example";
// The expected log text in the Fetch test spells out this number and its successor 1700000001, so
// both places change together.
const uint64_t kPublished = 1700000000;

// How one repository of a test is made.
struct RepoLayout {
  // The defaults describe a repository that Fetch accepts; a test flips one field to get one kind
  // of failure.
  RepoLayout()
      : name(kFqrn),
        with_manifest(true),
        alter_body(false),
        with_whitelist(true),
        list_signer(true),
        damaged_key(0),
        damaged_line(NULL) {}
  // Goes into the manifest alone. The whitelist keeps kFqrn, so a different name here makes the
  // manifest the one that does not match.
  std::string name;
  bool with_manifest;
  // Changed after signing, the root catalog line kept
  bool alter_body;
  bool with_whitelist;
  // Else the whitelist lists another certificate
  bool list_signer;
  // The line of this key is replaced by damaged_line (dropped when that is
  // NULL) before the manifest is signed
  char damaged_key;
  const char *damaged_line;
};

}  // anonymous namespace

// The keys are static because they are generated once for the suite. The sandbox, the download
// manager and the checking signature manager belong to a single test, so host chains and files do
// not carry over.
class T_ManifestFetch : public ::testing::Test {
 protected:
  T_ManifestFetch()
      : sandbox_(GetCurrentWorkingDirectory() + "/kelvo_ut_manifest_fetch"),
        download_manager_(1, perf::StatisticsTemplate("test", &statistics_),
                          "standard") {}

  static void SetUpTestSuite() {
    // The order matters: the manager has one current certificate, so the stranger's fingerprint is
    // saved before the second GenerateCertificate puts the repository's certificate in its place.
    // From then on FingerprintCertificate and GetCertificate refer to the one for kFqrn.
    keys_ = new signature::SignatureManager();
    keys_->Init();
    keys_->GenerateCertificate("stranger.kelvo.example");
    stranger_fingerprint_ = new std::string(
        keys_->FingerprintCertificate(shash::kSha1));
    keys_->GenerateMasterKeyPair();
    keys_->GenerateCertificate(kFqrn);
  }
  static void TearDownTestSuite() {
    keys_->Fini();
    delete keys_;
    delete stranger_fingerprint_;
  }

  virtual void SetUp() {
    // The sandbox has to exist first, since the public key travels to the checking manager through
    // a file in it.
    ASSERT_TRUE(MkdirDeep(sandbox_, 0700));
    signature_manager_.Init();
    const std::string pubkey = sandbox_ + "/master.pub";
    ASSERT_TRUE(SafeWriteToFile(keys_->GetActivePubkeys(), pubkey, 0600));
    ASSERT_TRUE(signature_manager_.LoadPublicRsaKeys(pubkey));
    // A random root hash for which no catalog object is stored. The successful cases therefore
    // also show that a fetch of the manifest does not need the catalog itself.
    root_hash_ = shash::Any(shash::kSha1, shash::kSuffixCatalog);
    root_hash_.Randomize();
  }

  virtual void TearDown() {
    signature_manager_.Fini();
    EXPECT_TRUE(RemoveTree(sandbox_));
  }

  // A repository directory below the sandbox, made as the layout says.
  std::string MakeRepository(const std::string &name, const RepoLayout &layout) {
    // The checks in this helper are EXPECT and not ASSERT, as the fatal kind needs a function
    // returning void.
    const std::string dir = sandbox_ + "/" + name;
    EXPECT_TRUE(MkdirDeep(dir, 0700));

    // The certificate, compressed under its hash
    const std::string cert_path = dir + "/cert.pem";
    EXPECT_TRUE(SafeWriteToFile(keys_->GetCertificate(), cert_path, 0600));
    shash::Any cert_hash(shash::kSha1, shash::kSuffixCertificate);
    // The object's path depends on the hash that compression yields, so the output gets a
    // temporary name first and is moved once its directory exists.
    const std::string cert_tmp = dir + "/cert.z";
    EXPECT_TRUE(zlib::CompressPath2Path(cert_path, cert_tmp, &cert_hash));
    const std::string cert_object = dir + "/data/" + cert_hash.MakePath();
    EXPECT_TRUE(MkdirDeep(GetParentPath(cert_object), 0700));
    EXPECT_EQ(0, rename(cert_tmp.c_str(), cert_object.c_str()));

    if (layout.with_manifest) {
      Manifest m(root_hash_, 0, "");
      m.set_repository_name(layout.name);
      m.set_certificate(cert_hash);
      m.set_publish_timestamp(kPublished);
      // Every line, the first one too, follows a line feed here
      std::string body = "\n" + m.ExportString();
      if (layout.damaged_key != 0) {
        // With the body "\nCab\nXcd\nS1\n" and key X, start is 4 and end is 8. The replacement
        // covers the 4 characters from position 5, "Xcd" and its line feed, so a dropped line
        // leaves no blank one behind.
        const size_t start = body.find(std::string("\n") + layout.damaged_key);
        EXPECT_NE(std::string::npos, start);
        const size_t end = body.find('\n', start + 1);
        body.replace(start + 1, end - start,
                     (layout.damaged_line == NULL)
                         ? std::string()
                         : std::string(layout.damaged_line) + "\n");
      }
      // Takes the helper line feed away again before signing. The signature thus covers the
      // damaged text, and a refusal comes from the line and not from a text changed later.
      body.erase(0, 1);
      std::string text =
          test_crypto::SignLetter(body, false, shash::kSha1, keys_);
      // Relies on the exported manifest having a line that starts with D240. The replacement has
      // the same length and comes after signing, so the text no longer fits its signature while
      // the root hash still equals root_hash_.
      if (layout.alter_body) text.replace(text.find("D240"), 4, "D999");
      EXPECT_TRUE(SafeWriteToFile(text, dir + "/.kelvopublished", 0600));
    }
    if (layout.with_whitelist) {
      // The expiry line is one day, 86400 seconds, after the current time, so the whitelist is
      // valid whenever the test runs.
      const time_t now = time(NULL);
      const std::string fingerprint =
          layout.list_signer ? keys_->FingerprintCertificate(shash::kSha1)
                           : *stranger_fingerprint_;
      const std::string text =
          WhitelistTimestamp(now) + "\nE" + WhitelistTimestamp(now + 86400) +
          "\nN" + kFqrn + "\n" + fingerprint + "\n";
      EXPECT_TRUE(SafeWriteToFile(
          test_crypto::SignLetter(text, true, shash::kSha1, keys_),
          dir + "/.kelvowhitelist", 0600));
    }
    return dir;
  }

  // Index into the host chain, counted from 0; 1 after a fetch means that it went on to the second
  // host.
  unsigned CurrentHost() {
    std::vector<std::string> chain;
    std::vector<int> rtt;
    unsigned current = 0;
    download_manager_.GetHostInfo(&chain, &rtt, &current);
    return current;
  }

  static signature::SignatureManager *keys_;
  static std::string *stranger_fingerprint_;
  const std::string sandbox_;
  // Declared before download_manager_, whose constructor receives its address: members are
  // initialised in this order and destroyed in reverse.
  perf::Statistics statistics_;
  download::DownloadManager download_manager_;
  signature::SignatureManager signature_manager_;
  shash::Any root_hash_;
};

signature::SignatureManager *T_ManifestFetch::keys_ = NULL;
std::string *T_ManifestFetch::stranger_fingerprint_ = NULL;

// Covers one deviation per case, with fresh repositories and a fresh ensemble, and compares the
// result, the log, the host in use and what the ensemble holds.
TEST_F(T_ManifestFetch, Fetch) {
  RepoLayout valid;
  RepoLayout other_name;
  other_name.name = "other.kelvo.example";
  RepoLayout altered;
  altered.alter_body = true;
  RepoLayout no_whitelist;
  no_whitelist.with_whitelist = false;
  RepoLayout not_listed;
  not_listed.list_signer = false;
  RepoLayout no_manifest;
  no_manifest.with_manifest = false;

  const struct {
    const char *what;
    // A reference, so the layouts above have to outlive the table.
    const RepoLayout &first;
    // With a second repository, the two form the host chain
    const RepoLayout *second;
    // The manifest's own URL instead of the host chain
    bool base_url;
    // The limit itself is accepted: kPublished passes in the first case, kPublished + 1 is refused
    // as outdated.
    uint64_t minimum_timestamp;
    // Passes root_hash_ as the base catalog. The altered manifest names that same root and must
    // still fail on its signature.
    bool base_catalog_is_root;
    Failures expected;
    // Tells the last two cases apart. Without a base URL a bad first host leads to host 1 and
    // success; with a base URL the load failure is final and the chain stays at host 0, although
    // the second host is good.
    unsigned host_after;
    // Said in the log, when not NULL
    const char *log;
  } cases[] = {
    {"valid", valid, NULL, true, kPublished, false, kFailOk, 0, NULL},
    {"other name", other_name, NULL, true, 0, false, kFailNameMismatch, 0,
     NULL},
    {"minimum time stamp too high", valid, NULL, true, kPublished + 1, false,
     kFailOutdated, 0,
     "refused as outdated: published at 1700000000, older than the local "
     "root catalog of 1700000001"},
    {"body altered, base catalog is the root", altered, NULL, true, 0, true,
     kFailBadSignature, 0, NULL},
    {"no whitelist", no_whitelist, NULL, true, 0, false, kFailBadWhitelist,
     0, NULL},
    {"certificate not listed", not_listed, NULL, true, 0, false,
     kFailInvalidCertificate, 0, NULL},
    {"first of two hosts with a bad signature", altered, &valid, false, 0,
     false, kFailOk, 1, NULL},
    {"first of two hosts without manifest", no_manifest, &valid, true, 0,
     false, kFailLoad, 0, NULL},
  };

  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].what);
    // The case number keeps the directories apart. A manifest left over from an earlier case would
    // spoil the one that has none.
    const std::string first =
        MakeRepository("repo" + StringifyInt(i) + "a", cases[i].first);
    std::vector<std::string> hosts(1, "file://" + first);
    if (cases[i].second != NULL) {
      hosts.push_back(
          "file://" + MakeRepository("repo" + StringifyInt(i) + "b",
                                     *cases[i].second));
    }
    download_manager_.SetHostChain(hosts);
    const std::string base_url = cases[i].base_url ? hosts[0] : "";

    ManifestEnsemble ensemble;
    LogCapture log;
    const Failures result =
        Fetch(base_url, kFqrn, cases[i].minimum_timestamp,
              cases[i].base_catalog_is_root ? &root_hash_ : NULL,
              &signature_manager_, &download_manager_, &ensemble);
    EXPECT_EQ(cases[i].expected, result) << Code2Ascii(result);
    if (cases[i].log != NULL) {
      EXPECT_TRUE(log.Contains(cases[i].log));
    }
    EXPECT_EQ(cases[i].host_after, CurrentHost());
    if (result == kFailOk) {
      ASSERT_TRUE(ensemble.manifest != NULL);
      EXPECT_EQ(root_hash_, ensemble.manifest->catalog_hash());
      EXPECT_TRUE(ensemble.raw_manifest_buf != NULL);
      EXPECT_EQ(GetFileSize(hosts.back().substr(7) + "/.kelvopublished"),
                ensemble.raw_manifest_size);
      // The repository stores the certificate compressed, so equality with the original shows that
      // the ensemble holds it unpacked.
      EXPECT_EQ(keys_->GetCertificate(),
                std::string(reinterpret_cast<char *>(ensemble.cert_buf),
                            ensemble.cert_size));
      EXPECT_TRUE(ensemble.whitelist_buf != NULL);
      EXPECT_LT(0u, ensemble.whitelist_size);
      EXPECT_TRUE(ensemble.whitelist_pkcs7_buf == NULL);
    } else {
      // After a failure the ensemble must be empty, even if some parts had been loaded before the
      // check that failed.
      EXPECT_TRUE(ensemble.manifest == NULL);
      EXPECT_TRUE(ensemble.raw_manifest_buf == NULL);
      EXPECT_TRUE(ensemble.cert_buf == NULL);
      EXPECT_TRUE(ensemble.whitelist_buf == NULL);
      EXPECT_EQ(0u, ensemble.raw_manifest_size + ensemble.cert_size +
                        ensemble.whitelist_size);
    }
  }
}

// A manifest whose certificate or root catalog line is missing or does not
// parse is refused before anything is downloaded for it, and the next host
// is asked; served from files and from a web server alike.
TEST_F(T_ManifestFetch, DamagedManifests) {
  const int kPort = 8087;
  // Serves the sandbox itself, so a repository has the same relative path under both transports.
  MockFileServer server(kPort, sandbox_);
  const std::string kHttpBase = "http://127.0.0.1:" + StringifyInt(kPort);

  const struct {
    const char *what;
    char key;
    // Has the meaning of damaged_line, NULL dropping the line. The hash cut short has 38 hex
    // digits where SHA-1 takes 40.
    const char *line;
    Failures expected;
  } damages[] = {
    {"no certificate line", 'X', NULL, kFailBadSignature},
    {"unreadable certificate line", 'X', "Xl", kFailBadSignature},
    {"certificate hash cut short", 'X',
     "X0123456789abcdef0123456789abcdef012345", kFailBadSignature},
    {"certificate hash of zeros", 'X',
     "X0000000000000000000000000000000000000000", kFailBadSignature},
    {"unreadable root catalog line", 'C', "Cl", kFailIncomplete},
  };
  const char *transports[] = {"file", "http"};

  for (unsigned t = 0; t < 2; ++t) {
    for (unsigned i = 0; i < sizeof(damages) / sizeof(damages[0]); ++i) {
      SCOPED_TRACE(std::string(transports[t]) + ": " + damages[i].what);
      RepoLayout damaged;
      damaged.damaged_key = damages[i].key;
      damaged.damaged_line = damages[i].line;
      // For the web server and the fourth damage this gives repo13, with the damaged repository in
      // repo13a and a good one in repo13b.
      const std::string name = "repo" + StringifyInt(t) + StringifyInt(i);
      MakeRepository(name + "a", damaged);
      MakeRepository(name + "b", RepoLayout());
      const std::string base =
          (t == 0) ? ("file://" + sandbox_) : kHttpBase;

      // Alone, it is refused with the ensemble left empty
      download_manager_.SetHostChain(base + "/" + name + "a");
      ManifestEnsemble alone;
      // No minimum time stamp and no base catalog are given, which leaves the damaged line as the
      // reason for a refusal.
      Failures result = Fetch("", kFqrn, 0, NULL, &signature_manager_,
                              &download_manager_, &alone);
      EXPECT_EQ(damages[i].expected, result) << Code2Ascii(result);
      EXPECT_TRUE(alone.manifest == NULL);
      EXPECT_TRUE(alone.cert_buf == NULL);
      EXPECT_TRUE(alone.whitelist_buf == NULL);

      // First of two, the second host serves the manifest
      download_manager_.SetHostChain(base + "/" + name + "a;" + base + "/" +
                                     name + "b");
      ManifestEnsemble ensemble;
      result = Fetch("", kFqrn, 0, NULL, &signature_manager_,
                     &download_manager_, &ensemble);
      EXPECT_EQ(kFailOk, result) << Code2Ascii(result);
      EXPECT_EQ(1u, CurrentHost());
      ASSERT_TRUE(ensemble.manifest != NULL);
      EXPECT_EQ(root_hash_, ensemble.manifest->catalog_hash());
      EXPECT_TRUE(ensemble.cert_buf != NULL);
    }
  }
  // Shows that the second round really went through the web server.
  EXPECT_LT(0, server.num_processed_requests());
}

// Verify gets the manifest bytes from the caller and still loads certificate and whitelist from
// the given URL.
TEST_F(T_ManifestFetch, Verify) {
  const std::string dir = MakeRepository("repo", RepoLayout());
  unsigned char *text = NULL;
  unsigned size = 0;
  // Allocates the buffer, which this test releases with free at its end.
  ASSERT_TRUE(CopyPath2Mem(dir + "/.kelvopublished", &text, &size));

  ManifestEnsemble ensemble;
  // Bytes that are no manifest stay in the ensemble, unparsed
  const unsigned char garbage[] = "no manifest\n";
  // The size leaves out the terminating zero of the literal: 13 bytes in the array, 12 handed
  // over.
  EXPECT_EQ(kFailIncomplete,
            Verify(garbage, sizeof(garbage) - 1, "file://" + dir, kFqrn, 0,
                   NULL, &signature_manager_, &download_manager_, &ensemble));
  EXPECT_TRUE(ensemble.manifest == NULL);
  EXPECT_EQ(sizeof(garbage) - 1, ensemble.raw_manifest_size);

  // The same ensemble takes a good manifest; the caller keeps its bytes
  EXPECT_EQ(kFailOk,
            Verify(text, size, "file://" + dir, kFqrn, 0, NULL,
                   &signature_manager_, &download_manager_, &ensemble));
  ASSERT_TRUE(ensemble.manifest != NULL);
  // A different address with equal content proves that the ensemble made a copy, which is why text
  // can be freed while the ensemble still exists.
  EXPECT_NE(text, ensemble.raw_manifest_buf);
  EXPECT_EQ(size, ensemble.raw_manifest_size);
  EXPECT_EQ(0, memcmp(text, ensemble.raw_manifest_buf, size));
  free(text);
}

}  // namespace manifest
