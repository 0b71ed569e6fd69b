/*
 * Builds whitelist texts and checks what parsing, loading and certificate verification make of
 * them. A text is a timestamp line, an E line with the expiry, an N line with the repository name,
 * optional V and W markers, and certificate fingerprints; it is signed with the master key or
 * accompanied by a PKCS#7 envelope. Loading judges the text and its signature, and a separate call
 * then judges the certificate held by the signature manager. That manager is shared state: it
 * holds one current certificate, so fingerprints must be taken before another certificate is
 * loaded, and the one to be judged must be loaded last.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/crypto/signature.h"
#include "kelvo/network/download.h"
#include "kelvo/statistics.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/whitelist.h"
#include "test/common/crypto_helper.h"

namespace whitelist {

// Gives each test a whitelist pointer that starts as NULL and is deleted at the end. Tests that
// work with local objects leave it NULL, which delete accepts.
class T_Whitelist : public ::testing::Test {
 protected:
  virtual void SetUp() { wl_ = NULL; }
  virtual void TearDown() { delete wl_; }

  // Owned by the fixture. A test that puts a second object here has to delete the first one
  // itself, as TearDown sees only the last.
  Whitelist *wl_;
};

namespace {

const char kFqrn[] = "test.kelvo.example";

// Signs a text written by hand, which lets a test choose its markers and fingerprints freely. The
// manager must have its master key pair before this is called.
std::string SignWithMasterKey(const std::string &text,
                              signature::SignatureManager *manager) {
  return test_crypto::SignLetter(text, true, shash::kSha1, manager);
}

}  // anonymous namespace

TEST_F(T_Whitelist, ParseWhitelist) {
  auto Parse = [](Whitelist *wl, const std::string &text) {
    return wl->ParseWhitelist(
        reinterpret_cast<const unsigned char *>(text.data()), text.length());
  };
  wl_ = new Whitelist();
  // The default constructor is given no name, so the name that the N line is compared with is set
  // directly.
  wl_->fqrn_ = "abc";

  std::string text;
  EXPECT_EQ(kFailMalformed, Parse(wl_, text));
  // The second line has a date of the right length but lacks the leading E, so it is malformed
  // rather than expired.
  text = "XXXXXXXXXXXXXX\n19840403000000";
  EXPECT_EQ(kFailMalformed, Parse(wl_, text));
  text = "XXXXXXXXXXXXXX\nE19840403000000";
  // The expiry is judged before the name: this text has no N line at all and still counts as
  // expired.
  EXPECT_EQ(kFailExpired, Parse(wl_, text));

  const std::string earlier = WhitelistTimestamp(time(NULL) - 7200);
  text = "XXXXXXXXXXXXXX\nE" + earlier;
  EXPECT_EQ(kFailExpired, Parse(wl_, text));

  // Expiring within the current hour is expired already
  text = "XXXXXXXXXXXXXX\nE" + WhitelistTimestamp(time(NULL)) + "\nNabc";
  EXPECT_EQ(kFailExpired, Parse(wl_, text));

  // Two hours ahead stays in a later hour even if the clock passes a full hour during the test. At
  // 12:59:59 it gives 14:59:59, still valid at 13:00; one hour ahead would give hour 13 and expire
  // at that moment.
  const std::string later = WhitelistTimestamp(time(NULL) + 7200);
  text = "XXXXXXXXXXXXXX\nE" + later;
  // A missing N line is reported as a name mismatch, not as a malformed text.
  EXPECT_EQ(kFailNameMismatch, Parse(wl_, text));
  text += "\nNabc";
  EXPECT_EQ(kFailOk, Parse(wl_, text));

  // Texts that end early or have the wrong line lengths never read past
  // their end
  const std::string cut[] = {
    "XXXXXXXXXXXXXX",
    "XXXXXXXXXXXXXX\n",
    "XXXXXXXXXXXXX\nE" + later,
    "XXXXXXXXXXXXXXX\nE" + later,
    "XXXXXXXXXXXXXX\nE" + later.substr(0, 13),
    "XXXXXXXXXXXXXX\nE" + later + "0",
  };
  // A timestamp has 14 digits. Two texts stop before the expiry line, two have a first line of 13
  // or 15 characters, and two have an expiry of 13 or 15 digits.
  for (unsigned i = 0; i < sizeof(cut) / sizeof(cut[0]); ++i) {
    const std::string &t = cut[i];
    // A copy of exactly the text's bytes, so that reading beyond shows
    unsigned char *exact = static_cast<unsigned char *>(malloc(t.size() + 1));
    memcpy(exact, t.data(), t.size());
    EXPECT_EQ(kFailMalformed, wl_->ParseWhitelist(exact, t.size())) << i;
    free(exact);
  }

  // Markers and fingerprints: a bad fingerprint line is skipped, the list
  // ends at "--"
  const std::string fp = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:"
                         "EF:01";
  delete wl_;
  // A new object, so that the flags and fingerprints checked below come from this one parse.
  wl_ = new Whitelist();
  wl_->fqrn_ = "abc";
  text = "XXXXXXXXXXXXXX\nE" + later + "\nNabc\nVpkcs7\nWcachain\n" + fp +
         "\nnot a fingerprint\n" + fp + "-RMD160 comment\n--\n" + fp + "\n";
  EXPECT_EQ(kFailOk, Parse(wl_, text));
  // The whole value is compared, so the markers also have to keep the master key flag out.
  EXPECT_EQ(Whitelist::kFlagVerifyPkcs7 | Whitelist::kFlagVerifyCaChain,
            wl_->verification_flags_);
  // The fingerprint stands in the text three times; the one after "--" does not count, which
  // leaves two.
  ASSERT_EQ(2u, wl_->fingerprints_.size());
  // Without a suffix the digest is SHA-1. Both digests are 20 bytes long, so only the suffix can
  // tell them apart.
  EXPECT_EQ(shash::kSha1, wl_->fingerprints_[0].algorithm);
  EXPECT_EQ(shash::kRmd160, wl_->fingerprints_[1].algorithm);

  // Without markers the master key signs; the name check needs a name
  delete wl_;
  // This time no name is set, and so "Nanything" is accepted.
  wl_ = new Whitelist();
  text = "XXXXXXXXXXXXXX\nE" + later + "\nNanything\n" + fp;
  EXPECT_EQ(kFailOk, Parse(wl_, text));
  EXPECT_EQ(Whitelist::kFlagVerifyRsa, wl_->verification_flags_);
  EXPECT_EQ(1u, wl_->fingerprints_.size());
}

// A whitelist is valid only while now lies strictly before its expiry hour:
// expiring within the current hour counts as expired.
TEST_F(T_Whitelist, ExpiryBoundary) {
  // 2026-06-15 12:30:00 UTC
  struct tm t_now;
  memset(&t_now, 0, sizeof(t_now));
  // The fields follow struct tm: years count from 1900, so 126 is 2026, and months from 0, so 5 is
  // June. The table below uses the same counting.
  t_now.tm_year = 126;
  t_now.tm_mon = 5;
  t_now.tm_mday = 15;
  t_now.tm_hour = 12;
  t_now.tm_min = 30;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  const time_t now = timegm(&t_now);
  struct {
    int year, mon, mday, hour;
    bool valid;
  } cases[] = {
    {126, 5, 15, 12, false},  // the current hour
    {126, 5, 15, 11, false},  // the hour before
    {126, 5, 15, 13, true},   // the next hour
    {126, 5, 16, 0, true},    // next day, earlier hour of the day
    {126, 5, 14, 23, false},  // day before, later hour of the day
    {126, 6, 1, 0, true},     // next month, earlier day
    {126, 4, 30, 23, false},  // month before, later day
    {127, 0, 1, 0, true},     // next year, earlier month
    {125, 11, 31, 23, false}, // year before, later month
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    struct tm expiry;
    // Minutes and seconds stay zero, as the table goes down to the hour only.
    memset(&expiry, 0, sizeof(expiry));
    expiry.tm_year = cases[i].year;
    expiry.tm_mon = cases[i].mon;
    expiry.tm_mday = cases[i].mday;
    expiry.tm_hour = cases[i].hour;
    // In many rows a lower field points the other way than a higher one, so the highest differing
    // field has to decide. For 1 July at hour 0, day 1 is less than 15 and hour 0 less than 12,
    // but month 6 is greater than 5: valid.
    EXPECT_EQ(cases[i].valid, Whitelist::IsBefore(now, expiry)) << i;
  }
}

TEST_F(T_Whitelist, Create) {
  signature::SignatureManager signature_manager;
  signature_manager.Init();
  signature_manager.GenerateMasterKeyPair();
  signature_manager.GenerateCertificate(kFqrn);

  const std::string whitelist_valid = Whitelist::CreateString(
      kFqrn, 1, shash::kShake128, &signature_manager);
  // Signed with the same master key as the valid one, so that only the name can make it fail.
  const std::string whitelist_err_fqrn = Whitelist::CreateString(
      "other.kelvo.example", 1, shash::kShake128, &signature_manager);
  const std::string whitelist_err_expired = Whitelist::CreateString(
      kFqrn, -1, shash::kShake128, &signature_manager);

  // No download manager is needed, since this object is loaded from memory only.
  wl_ = new Whitelist(kFqrn, NULL, &signature_manager);
  EXPECT_EQ(kFailOk, wl_->LoadMem(whitelist_valid));
  EXPECT_EQ(whitelist_valid, wl_->ExportString());
  EXPECT_EQ(kFailOk, wl_->LoadMem(wl_->ExportString()));
  EXPECT_EQ(Whitelist::kStAvailable, wl_->status());
  EXPECT_FALSE(wl_->IsExpired());
  EXPECT_GT(wl_->expires(), time(NULL));
  // CreateString listed the certificate that the manager held then, and it is still the current
  // one.
  EXPECT_EQ(kFailOk, wl_->VerifyLoadedCertificate());

  // Copies carry their own buffers
  Whitelist copy(*wl_);
  // Starts without a name and managers, so that what it holds afterwards comes from the
  // assignment.
  Whitelist assigned("", NULL, NULL);
  assigned = copy;
  unsigned plain_size = 0;
  // Starts at 1 so that the 0 expected below shows that the call has written it.
  unsigned pkcs7_size = 1;
  unsigned char *plain = NULL;
  unsigned char *pkcs7 = NULL;
  assigned.CopyBuffers(&plain_size, &plain, &pkcs7_size, &pkcs7);
  ASSERT_TRUE(plain != NULL);
  EXPECT_EQ(whitelist_valid,
            std::string(reinterpret_cast<char *>(plain), plain_size));
  EXPECT_TRUE(pkcs7 == NULL);
  EXPECT_EQ(0u, pkcs7_size);
  // The buffer handed out by CopyBuffers belongs to the caller.
  free(plain);

  EXPECT_EQ(kFailNameMismatch, wl_->LoadMem(whitelist_err_fqrn));
  EXPECT_EQ(kFailExpired, wl_->LoadMem(whitelist_err_expired));
  // A failed load also takes away the status of the earlier successful one, while the copy made
  // before keeps its own.
  EXPECT_EQ(Whitelist::kStNone, wl_->status());
  EXPECT_EQ(Whitelist::kStAvailable, copy.status());

  // A text asking for PKCS#7 cannot verify from memory
  const std::string pkcs7_text =
      WhitelistTimestamp(time(NULL)) + "\nE" + WhitelistTimestamp(time(NULL) + 7200) + "\nN" +
      kFqrn + "\nVpkcs7\n" +
      signature_manager.FingerprintCertificate(shash::kSha1) + "\n";
  EXPECT_EQ(kFailLoadPkcs7,
            wl_->LoadMem(SignWithMasterKey(pkcs7_text, &signature_manager)));
  signature_manager.Fini();
}

// Which certificate the whitelist lists and which one signs, with the
// blacklist and the certificate-authority check.
TEST_F(T_Whitelist, VerifyLoadedCertificate) {
  const std::string sandbox = GetCurrentWorkingDirectory() + "/kelvo_ut_whitelist";
  ASSERT_TRUE(MkdirDeep(sandbox, 0700));
  test_crypto::TrustStoreGuard trust(sandbox);
  test_crypto::TestCa ca("Whitelist Test CA");
  ASSERT_TRUE(trust.TrustBundle(ca.certificate_pem()));

  signature::SignatureManager manager;
  manager.Init();
  manager.GenerateMasterKeyPair();
  manager.GenerateCertificate(kFqrn);
  // Generating the next certificate replaces the current one, so each is kept as a string and
  // loaded again when its turn comes.
  const std::string self_signed = manager.GetCertificate();
  manager.GenerateCertificate("stranger.kelvo.example");
  const std::string stranger = manager.GetCertificate();
  const std::string ca_issued = ca.Issue(kFqrn, "").certificate_pem;

  // Which entry the blacklist of a row gets. The whitelist lists by SHA-1, so kListedRmd160 checks
  // that a certificate is also found under a digest other than the whitelist's.
  enum Blacklist { kNone, kListedSha1, kListedRmd160, kOther };
  const struct {
    const char *what;
    // These refer to the certificate strings above instead of copying them; the strings have to
    // outlive the table.
    const std::string &listed;
    const std::string &presented;
    bool cachain;
    Blacklist blacklist;
    Failures expected;
  } cases[] = {
    {"listed", self_signed, self_signed, false, kNone, kFailOk},
    {"not listed", self_signed, stranger, false, kNone, kFailNotListed},
    {"listed, another one blacklisted", self_signed, self_signed, false,
     kOther, kFailOk},
    {"listed and blacklisted", self_signed, self_signed, false, kListedSha1,
     kFailBlacklisted},
    {"blacklisted by another digest", self_signed, self_signed, false,
     kListedRmd160, kFailBlacklisted},
    {"CA chain, trusted authority", ca_issued, ca_issued, true, kNone,
     kFailOk},
    {"CA chain, self-signed", self_signed, self_signed, true, kNone,
     kFailBadCaChain},
  };

  const std::string later = WhitelistTimestamp(time(NULL) + 7200);
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    ASSERT_TRUE(manager.LoadCertificateMem(
        reinterpret_cast<const unsigned char *>(cases[i].listed.data()),
        cases[i].listed.length()));
    // Taken while the listed certificate is current. The kOther case below loads another one,
    // which must not change what the whitelist lists.
    const std::string fingerprint = manager.FingerprintCertificate(shash::kSha1);
    std::string blacklist = "# revoked\n";
    if (cases[i].blacklist == kListedSha1) blacklist += fingerprint + "\n";
    if (cases[i].blacklist == kListedRmd160)
      blacklist += manager.FingerprintCertificate(shash::kRmd160) + "\n";
    if (cases[i].blacklist == kOther) {
      ASSERT_TRUE(manager.LoadCertificateMem(
          reinterpret_cast<const unsigned char *>(stranger.data()),
          stranger.length()));
      blacklist += manager.FingerprintCertificate(shash::kSha1) + "\n";
    }
    ASSERT_TRUE(SafeWriteToFile(blacklist, sandbox + "/blacklist", 0600));
    ASSERT_TRUE(manager.LoadBlacklist(sandbox + "/blacklist", false));

    const std::string text = SignWithMasterKey(
        WhitelistTimestamp(time(NULL)) + "\nE" + later + "\nN" + kFqrn + "\n" +
            (cases[i].cachain ? "Wcachain\n" : "") + fingerprint + "\n",
        &manager);
    Whitelist wl(kFqrn, NULL, &manager);
    // Loading succeeds in every row, also for a blacklisted or unlisted certificate; the verdict
    // on the certificate comes only from VerifyLoadedCertificate.
    ASSERT_EQ(kFailOk, wl.LoadMem(text)) << cases[i].what;

    // Must come after the last fingerprint is taken and before the verification, which looks at
    // the manager's current certificate.
    ASSERT_TRUE(manager.LoadCertificateMem(
        reinterpret_cast<const unsigned char *>(cases[i].presented.data()),
        cases[i].presented.length()));
    EXPECT_EQ(cases[i].expected, wl.VerifyLoadedCertificate())
        << cases[i].what << ": " << Code2Ascii(wl.VerifyLoadedCertificate());

    // A fingerprint changed after signing breaks the signature
    std::string forged = text;
    const size_t fp_pos = forged.find(fingerprint);
    // Swaps one hex digit for another, so "3F:" becomes "AF:" and "A0:" becomes "B0:". The text
    // stays well formed and only the signature can fail.
    forged[fp_pos] = (forged[fp_pos] == 'A') ? 'B' : 'A';
    EXPECT_EQ(kFailBadSignature, wl.LoadMem(forged)) << cases[i].what;
  }
  manager.Fini();
  EXPECT_TRUE(RemoveTree(sandbox));
}

// The PKCS#7 variant: the plain text asks for the envelope beside it,
// whose signer must chain to a trusted authority and name the repository.
TEST_F(T_Whitelist, LoadUrlPkcs7) {
  const std::string sandbox =
      GetCurrentWorkingDirectory() + "/kelvo_ut_whitelist_pkcs7";
  ASSERT_TRUE(MkdirDeep(sandbox, 0700));
  test_crypto::TrustStoreGuard trust(sandbox);
  test_crypto::TestCa trusted_ca("Trusted Whitelist CA");
  test_crypto::TestCa other_ca("Other Whitelist CA");
  ASSERT_TRUE(trust.TrustBundle(trusted_ca.certificate_pem()));
  const std::string signer_uri = std::string("kelvo:") + kFqrn;
  const test_crypto::Credential trusted =
      trusted_ca.Issue("whitelist signer", signer_uri);
  // Carries the same URI as the trusted signer, so only the issuing authority differs. The next
  // one has the trusted authority and differs only in the repository named.
  const test_crypto::Credential untrusted =
      other_ca.Issue("whitelist signer", signer_uri);
  const test_crypto::Credential other_repo =
      trusted_ca.Issue("whitelist signer", "kelvo:other.kelvo.example");

  signature::SignatureManager manager;
  manager.Init();
  // No master key pair exists yet: the PKCS#7 cases have to pass without one, and the manager only
  // supplies the listed certificate.
  manager.GenerateCertificate(kFqrn);
  const time_t now = time(NULL);
  const std::string text =
      WhitelistTimestamp(now) + "\nE" + WhitelistTimestamp(now + 86400) +
      "\nN" + kFqrn + "\nVpkcs7\n" +
      manager.FingerprintCertificate(shash::kSha1) + "\n";

  // Declared before the download manager, which is given a pointer to it, and therefore destroyed
  // after it.
  perf::Statistics statistics;
  download::DownloadManager download_manager(
      1, perf::StatisticsTemplate("test", &statistics), "standard");
  const struct {
    const char *what;
    const test_crypto::Credential *signer;
    Failures expected;
  } cases[] = {
    {"trusted signer of the repository", &trusted, kFailOk},
    {"untrusted signer", &untrusted, kFailBadPkcs7},
    {"signer of another repository", &other_repo, kFailBadSignaturePkcs7},
    {"no envelope", NULL, kFailLoadPkcs7},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // A directory for each row, so that the row without an envelope cannot find one left by an
    // earlier row.
    const std::string repo = sandbox + "/repo" + StringifyInt(i);
    ASSERT_TRUE(MkdirDeep(repo, 0700));
    ASSERT_TRUE(SafeWriteToFile(text, repo + "/.kelvowhitelist", 0600));
    if (cases[i].signer != NULL) {
      ASSERT_TRUE(SafeWriteToFile(
          test_crypto::MakePkcs7(*cases[i].signer, text),
          repo + "/.kelvowhitelist.pkcs7", 0600));
    }
    Whitelist wl(kFqrn, &download_manager, &manager);
    // A file URL takes the path through the download manager without needing a server.
    EXPECT_EQ(cases[i].expected, wl.LoadUrl("file://" + repo))
        << cases[i].what;
    if (cases[i].expected != kFailOk) continue;
    // Only what was parsed from the envelope is kept
    EXPECT_EQ(kFailOk, wl.VerifyLoadedCertificate());
    EXPECT_EQ("", wl.ExportString());
  }

  // The plain variant through the same road, and an empty download
  manager.GenerateMasterKeyPair();
  const std::string repo = sandbox + "/plain";
  ASSERT_TRUE(MkdirDeep(repo, 0700));
  ASSERT_TRUE(SafeWriteToFile(
      Whitelist::CreateString(kFqrn, 1, shash::kSha1, &manager),
      repo + "/.kelvowhitelist", 0600));
  Whitelist wl(kFqrn, &download_manager, &manager);
  EXPECT_EQ(kFailOk, wl.LoadUrl("file://" + repo));
  EXPECT_EQ(kFailOk, wl.VerifyLoadedCertificate());
  // Empties the file that was just loaded successfully. An empty download has its own error,
  // distinct from the failed download of a missing path below.
  ASSERT_TRUE(SafeWriteToFile("", repo + "/.kelvowhitelist", 0600));
  EXPECT_EQ(kFailEmpty, wl.LoadUrl("file://" + repo));
  EXPECT_EQ(kFailLoad, wl.LoadUrl("file://" + sandbox + "/missing"));
  manager.Fini();
  EXPECT_TRUE(RemoveTree(sandbox));
}

}  // namespace whitelist
