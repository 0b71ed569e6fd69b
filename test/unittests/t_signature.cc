/*
 * Exercises SignatureManager from raw signatures up to trust decisions: master key and certificate
 * signatures, key export and import, signed letters, fingerprints, the blacklist, the CA chain and
 * PKCS#7 envelopes. Every test gets a fresh sign_mgr_, initialised in SetUp() and closed in
 * TearDown(), so the test body has to generate or load keys and certificates before it uses them.
 * Two test authorities are shared by the whole suite: one plays the trusted root, the other issues
 * credentials that must be refused. Signatures come back through out pointers and are released by
 * the caller with free().
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/crypto/signature.h"
#include "kelvo/util/posix.h"
#include "test/common/crypto_helper.h"

namespace signature {

class T_Signature : public ::testing::Test {
 protected:
  // Runs once before the first test. Both authorities must stay usable for later tests, in
  // whatever order these run.
  static void SetUpTestSuite() {
    trusted_ca_ = new test_crypto::TestCa("Trusted Test CA");
    other_ca_ = new test_crypto::TestCa("Other Test CA");
  }
  static void TearDownTestSuite() {
    delete trusted_ca_;
    delete other_ca_;
    trusted_ca_ = NULL;
    other_ca_ = NULL;
  }

  // trust_ takes sandbox_, which works because sandbox_ is declared first and members are
  // initialised in declaration order. The directory itself is created in SetUp().
  T_Signature()
      : sandbox_(GetCurrentWorkingDirectory() + "/kelvo_ut_signature"),
        trust_(sandbox_) {}

  // If the sandbox cannot be created, the fatal assertion skips the test body but TearDown() still
  // runs, so Init() comes first to keep it paired with Fini().
  virtual void SetUp() {
    sign_mgr_.Init();
    ASSERT_TRUE(MkdirDeep(sandbox_, 0700));
  }
  virtual void TearDown() {
    sign_mgr_.Fini();
    EXPECT_TRUE(RemoveTree(sandbox_));
  }

  bool LoadCertificate(const std::string &pem) {
    return sign_mgr_.LoadCertificateMem(
        reinterpret_cast<const unsigned char *>(pem.data()), pem.length());
  }

  // sign_mgr_ itself signs the letter, so the key must be in place: the master key with by_rsa,
  // the certificate's private key without it.
  std::string MakeLetter(const std::string &body, const bool by_rsa,
                         const shash::Algorithms algorithm) {
    return test_crypto::SignLetter(body, by_rsa, algorithm, &sign_mgr_);
  }

  // The signature part is binary and may hold NUL bytes, so the length comes from the string and
  // not from strlen().
  bool VerifyLetter(const std::string &letter, const bool by_rsa) {
    return sign_mgr_.VerifyLetter(
        reinterpret_cast<const unsigned char *>(letter.data()),
        letter.length(), by_rsa);
  }

  static test_crypto::TestCa *trusted_ca_;
  static test_crypto::TestCa *other_ca_;
  const std::string sandbox_;
  test_crypto::TrustStoreGuard trust_;

  // Signs "abc" with one kind of key and verifies it with the other half;
  // a failed signing leaves nothing to verify or free.
  bool SignAndVerify(const bool master_key) {
    const unsigned char *buffer =
        reinterpret_cast<const unsigned char *>("abc");
    unsigned char *signature = NULL;
    unsigned signature_size = 0;
    const bool signed_ok =
        master_key ? sign_mgr_.SignRsa(buffer, 3, &signature, &signature_size)
                   : sign_mgr_.Sign(buffer, 3, &signature, &signature_size);
    if (!signed_ok) {
      // The out pointer was NULL before the call, so this checks that a failed signing hands out
      // no buffer, which the early return would leak.
      EXPECT_EQ(NULL, signature);
      return false;
    }
    bool verified =
        master_key
            ? sign_mgr_.VerifyRsa(buffer, 3, signature, signature_size)
            : sign_mgr_.Verify(buffer, 3, signature, signature_size);
    // Neither other data nor a changed signature may pass
    const unsigned char *other = reinterpret_cast<const unsigned char *>("abd");
    // "abd" has the same length as "abc" and differs in the last byte, so a length check alone
    // could not refuse it.
    const bool other_ok =
        master_key ? sign_mgr_.VerifyRsa(other, 3, signature, signature_size)
                   : sign_mgr_.Verify(other, 3, signature, signature_size);
    // Flips the lowest bit of the middle byte, byte 128 if the signature has 256 bytes. This
    // alters the buffer in place, so the checks that need the intact signature come earlier.
    signature[signature_size / 2] ^= 0x01;
    const bool changed_ok =
        master_key ? sign_mgr_.VerifyRsa(buffer, 3, signature, signature_size)
                   : sign_mgr_.Verify(buffer, 3, signature, signature_size);
    free(signature);
    EXPECT_FALSE(other_ok);
    EXPECT_FALSE(changed_ok);
    // Tells whether the intact signature verified; a wrongly accepted variant shows up as a test
    // failure instead.
    return verified;
  }

  SignatureManager sign_mgr_;
};

test_crypto::TestCa *T_Signature::trusted_ca_ = NULL;
test_crypto::TestCa *T_Signature::other_ca_ = NULL;

const char kCommonName[] = "signer.kelvo.test";

// A master key is a precondition of SignRsa(): the same call fails before GenerateMasterKeyPair()
// and succeeds after it.
TEST_F(T_Signature, Rsa) {
  const unsigned char *buffer = reinterpret_cast<const unsigned char *>("abc");
  unsigned char *signature = NULL;
  unsigned signature_size = 0;
  // Nothing to sign with yet
  EXPECT_FALSE(sign_mgr_.SignRsa(buffer, 3, &signature, &signature_size));
  EXPECT_EQ(NULL, signature);

  sign_mgr_.GenerateMasterKeyPair();
  ASSERT_TRUE(sign_mgr_.SignRsa(buffer, 3, &signature, &signature_size));
  EXPECT_TRUE(sign_mgr_.VerifyRsa(buffer, 3, signature, signature_size));
  free(signature);
  EXPECT_TRUE(SignAndVerify(true));
}

// The recovered data must be the expected bytes exactly: a signature over
// the expected bytes plus a tail, or over a strict prefix of them, is refused.
TEST_F(T_Signature, RsaRecoveredLengthMustMatch) {
  sign_mgr_.GenerateMasterKeyPair();
  // One buffer serves all cases: with a verified size of 3 the manager is given "abc", while the
  // next byte in memory is 'd'. A comparison that ran past the given size would find that 'd' and
  // accept the first case.
  const unsigned char *expected =
      reinterpret_cast<const unsigned char *>("abcd");
  struct {
    const char *signed_text;
    unsigned verified_size;
  } cases[] = {
    {"abcd", 3},  // recovered data has an extra byte after "abc"
    {"ab", 3},    // recovered data is a strict prefix of "abc"
    {"abc", 3},   // exact match
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    unsigned char *signature = NULL;
    unsigned signature_size = 0;
    ASSERT_TRUE(sign_mgr_.SignRsa(
        reinterpret_cast<const unsigned char *>(cases[i].signed_text),
        strlen(cases[i].signed_text), &signature, &signature_size));
    // The signed texts are all prefixes of "abcd", so the length alone decides: 4 and 2 differ
    // from 3 and must fail, "abc" has length 3 and must pass.
    const bool exact = strlen(cases[i].signed_text) == cases[i].verified_size;
    EXPECT_EQ(exact, sign_mgr_.VerifyRsa(expected, cases[i].verified_size,
                                         signature, signature_size))
        << cases[i].signed_text;
    free(signature);
  }
}

TEST_F(T_Signature, Certificate) {
  const unsigned char *buffer = reinterpret_cast<const unsigned char *>("abc");
  unsigned char *signature = NULL;
  unsigned signature_size = 0;
  EXPECT_FALSE(sign_mgr_.KeysMatch());

  sign_mgr_.GenerateCertificate(kCommonName);
  ASSERT_TRUE(sign_mgr_.Sign(buffer, 3, &signature, &signature_size));
  EXPECT_TRUE(sign_mgr_.Verify(buffer, 3, signature, signature_size));
  free(signature);
  EXPECT_TRUE(SignAndVerify(false));

  const std::string cert = sign_mgr_.GetCertificate();
  EXPECT_FALSE(cert.empty());
  EXPECT_TRUE(sign_mgr_.LoadCertificateMem(
      reinterpret_cast<const unsigned char *>(cert.data()), cert.length()));
  EXPECT_TRUE(sign_mgr_.KeysMatch());

  // Garbage is no certificate, and the loaded one stays
  const std::string garbage = "-----BEGIN CERTIFICATE-----\nnope\n";
  EXPECT_FALSE(sign_mgr_.LoadCertificateMem(
      reinterpret_cast<const unsigned char *>(garbage.data()),
      garbage.length()));
  EXPECT_TRUE(sign_mgr_.KeysMatch());

  // A certificate of another key does not match our private key
  SignatureManager other;
  other.Init();
  other.GenerateCertificate(kCommonName);
  const std::string other_cert = other.GetCertificate();
  // The certificate text was copied out, so the manager can be closed. Its private key is left
  // behind and sign_mgr_ gets the certificate alone.
  other.Fini();
  EXPECT_TRUE(sign_mgr_.LoadCertificateMem(
      reinterpret_cast<const unsigned char *>(other_cert.data()),
      other_cert.length()));
  EXPECT_FALSE(sign_mgr_.KeysMatch());
  // The helper returns false when signing is refused and also when the signature does not verify
  // under the foreign certificate; either outcome is accepted here.
  EXPECT_FALSE(SignAndVerify(false));
}

// The file names are relative, so the key files land in the working directory and not in the
// sandbox; TearDown() does not remove them and the test has to unlink them itself.
TEST_F(T_Signature, Export) {
  sign_mgr_.GenerateCertificate(kCommonName);
  EXPECT_TRUE(sign_mgr_.KeysMatch());
  const std::string cert = sign_mgr_.GetCertificate();
  const std::string privkey = sign_mgr_.GetPrivateKey();
  EXPECT_TRUE(sign_mgr_.LoadCertificateMem(
      reinterpret_cast<const unsigned char *>(cert.data()), cert.length()));

  // Despite its ending this file holds the private key; the certificate was loaded from memory
  // above.
  SafeWriteToFile(privkey, "test.crt", 0600);
  EXPECT_TRUE(sign_mgr_.LoadPrivateKeyPath("test.crt", ""));
  unlink("test.crt");
  EXPECT_TRUE(sign_mgr_.KeysMatch());
  EXPECT_FALSE(sign_mgr_.LoadPrivateKeyPath("test.crt", ""));

  sign_mgr_.GenerateMasterKeyPair();
  const std::string pubkeys = sign_mgr_.GetActivePubkeys();
  const std::string master_key = sign_mgr_.GetPrivateMasterKey();
  SafeWriteToFile(pubkeys, "key.pub", 0600);
  SafeWriteToFile(master_key, "masterkey.pem", 0600);
  EXPECT_TRUE(sign_mgr_.LoadPublicRsaKeys("key.pub"));
  EXPECT_TRUE(sign_mgr_.LoadPrivateMasterKeyPath("masterkey.pem"));

  // A list with a missing file loads nothing, so the old keys stay
  EXPECT_FALSE(sign_mgr_.LoadPublicRsaKeys("key.pub:no_such_key.pub"));
  // A private key is no public key
  EXPECT_FALSE(sign_mgr_.LoadPublicRsaKeys("masterkey.pem"));
  unlink("key.pub");
  unlink("masterkey.pem");

  const unsigned char *buffer = reinterpret_cast<const unsigned char *>("abc");
  unsigned char *signature = NULL;
  unsigned signature_size = 0;
  // Comes after the two refused loads: signing and verifying still fit together, so neither
  // refusal dropped or replaced the loaded keys.
  ASSERT_TRUE(sign_mgr_.SignRsa(buffer, 3, &signature, &signature_size));
  EXPECT_TRUE(sign_mgr_.VerifyRsa(buffer, 3, signature, signature_size));
  free(signature);
}

TEST_F(T_Signature, GetSetKeys) {
  sign_mgr_.GenerateMasterKeyPair();
  sign_mgr_.GenerateCertificate(kCommonName);
  EXPECT_TRUE(sign_mgr_.KeysMatch());
  EXPECT_TRUE(SignAndVerify(true));
  EXPECT_TRUE(SignAndVerify(false));

  // Feeds the manager its own exported private keys. The public halves are not reloaded, so the
  // checks below pass only if the keys that come back are the same ones.
  EXPECT_TRUE(sign_mgr_.LoadPrivateMasterKeyMem(sign_mgr_.GetPrivateMasterKey()));
  EXPECT_TRUE(sign_mgr_.LoadPrivateKeyMem(sign_mgr_.GetPrivateKey()));
  EXPECT_TRUE(SignAndVerify(true));
  EXPECT_TRUE(SignAndVerify(false));

  EXPECT_FALSE(sign_mgr_.LoadPrivateKeyMem("not a key"));
  EXPECT_TRUE(sign_mgr_.KeysMatch());
}

TEST_F(T_Signature, MasterKeysAreSeparate) {
  // A signature of one master key does not verify under another one
  SignatureManager other;
  other.Init();
  other.GenerateMasterKeyPair();
  const unsigned char *buffer = reinterpret_cast<const unsigned char *>("abc");
  unsigned char *signature = NULL;
  unsigned signature_size = 0;
  ASSERT_TRUE(other.SignRsa(buffer, 3, &signature, &signature_size));
  other.Fini();

  // Without a key pair here the check below could fail for lack of a key and would prove nothing
  // about separation.
  sign_mgr_.GenerateMasterKeyPair();
  EXPECT_FALSE(sign_mgr_.VerifyRsa(buffer, 3, signature, signature_size));
  free(signature);
}

// A letter is the body, a line "--", a line with the hash text and then the raw signature. The
// altered copies start from a letter that was shown to verify, so a refusal can be traced to the
// damaged part.
TEST_F(T_Signature, VerifyLetter) {
  sign_mgr_.GenerateMasterKeyPair();
  sign_mgr_.GenerateCertificate(kCommonName);
  const std::string body = "Cabc\nNtest.kelvo.example\n";
  const std::string by_cert = MakeLetter(body, false, shash::kSha1);
  const std::string by_master = MakeLetter(body, true, shash::kShake128);
  EXPECT_TRUE(VerifyLetter(by_cert, false));
  EXPECT_TRUE(VerifyLetter(by_master, true));
  // An empty body is a body too
  EXPECT_TRUE(VerifyLetter(MakeLetter("", false, shash::kRmd160), false));

  // The search matches the newline in front of the dashes, hence the + 1. If that newline is at
  // index 24, dash is 25 and the hash text starts at dash + 3 = 28.
  const size_t dash = by_cert.find("\n--\n") + 1;
  const size_t sig_pos = by_cert.find('\n', dash + 3) + 1;
  std::string body_changed = by_cert;
  body_changed[1] = 'x';
  // A valid hash text of other content, with the original signature
  std::string hash_changed = by_cert;
  // Puts in a different digit that is still valid hex: '0' becomes '1', anything else becomes '0'.
  hash_changed[dash + 3] = (hash_changed[dash + 3] == '0') ? '1' : '0';
  std::string sig_changed = by_cert;
  sig_changed[sig_pos + 5] ^= 0x20;
  std::string no_dashes = by_cert;
  // The length stays the same, so the other parts keep their offsets and the broken separator is
  // the sole difference.
  no_dashes.replace(dash, 2, "-+");
  // The hash is right, but stands on a line of its own only with "--"
  std::string no_line_end = by_cert.substr(0, sig_pos - 1);

  // letter refers to the strings above and is no copy. All rows expect a refusal; the last two use
  // undamaged letters and fail because the wrong kind of key is asked for.
  const struct {
    const char *what;
    const std::string &letter;
    bool by_rsa;
    bool verifies;
  } cases[] = {
    {"body changed", body_changed, false, false},
    {"hash line changed", hash_changed, false, false},
    {"signature changed", sig_changed, false, false},
    {"no -- line", no_dashes, false, false},
    {"no signature", no_line_end, false, false},
    {"certificate letter checked by master key", by_cert, true, false},
    {"master key letter checked by certificate", by_master, false, false},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].verifies, VerifyLetter(cases[i].letter,
                                              cases[i].by_rsa))
        << cases[i].what;
  }
  EXPECT_FALSE(sign_mgr_.VerifyLetter(NULL, 0, false));

  // Only the first "--" line ends the body: a later one belongs to the
  // signature and a line "---" is body
  const std::string dashes_inside = MakeLetter("a\n---\nb\n", false,
                                               shash::kSha1);
  // The separator is newline, two dashes, newline. In the body's "---" line a third dash stands
  // where that newline would have to be, so it does not match.
  EXPECT_TRUE(VerifyLetter(dashes_inside, false));
}

TEST_F(T_Signature, Fingerprint) {
  EXPECT_TRUE(sign_mgr_.HashCertificate(shash::kSha1).IsNull());
  EXPECT_EQ("", sign_mgr_.FingerprintCertificate(shash::kSha1));

  sign_mgr_.GenerateCertificate(kCommonName);
  const shash::Algorithms algorithms[] = {shash::kMd5, shash::kSha1,
                                          shash::kRmd160, shash::kShake128};
  for (unsigned i = 0; i < 4; ++i) {
    const shash::Any hash = sign_mgr_.HashCertificate(algorithms[i]);
    EXPECT_FALSE(hash.IsNull());
    EXPECT_EQ(algorithms[i], hash.algorithm);
    const std::string fingerprint =
        sign_mgr_.FingerprintCertificate(algorithms[i]);
    // n bytes print as 2n digits and n - 1 colons, together 3n - 1: 59 characters for the 20 bytes
    // of SHA-1, 47 for the 16 bytes of MD5. The algorithm identifier adds its own length.
    EXPECT_EQ(3 * hash.GetDigestSize() - 1 +
                  shash::kAlgorithmIdSizes[algorithms[i]],
              fingerprint.length());
    EXPECT_EQ(hash, SignatureManager::MkFromFingerprint(fingerprint))
        << fingerprint;
    // Lower case and a comment after a blank read the same
    std::string lower = fingerprint;
    // Lowers an algorithm identifier along with the hex digits, so both have to be read without
    // regard to case.
    for (unsigned j = 0; j < lower.length(); ++j) lower[j] = tolower(lower[j]);
    EXPECT_EQ(hash, SignatureManager::MkFromFingerprint(lower + " # signer"));
    EXPECT_EQ(hash, SignatureManager::MkFromFingerprint(fingerprint + "\tx"));
  }
  // The fingerprint is the digest of the DER form, not of the PEM text
  const std::string pem = sign_mgr_.GetCertificate();
  // Uses the same algorithm as the comparison below, so a difference can only come from the hashed
  // bytes.
  shash::Any pem_hash(shash::kSha1);
  shash::HashString(pem, &pem_hash);
  EXPECT_NE(pem_hash, sign_mgr_.HashCertificate(shash::kSha1));

  const std::string sha1 = sign_mgr_.FingerprintCertificate(shash::kSha1);
  const char *bad[] = {
    "",
    " ",
    "AB",
    "AB:CD:EF",
    "not a fingerprint",
  };
  for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); ++i) {
    EXPECT_TRUE(SignatureManager::MkFromFingerprint(bad[i]).IsNull()) << bad[i];
  }
  const std::string changed[] = {
    sha1 + ":",                                 // trailing colon
    ":" + sha1,                                 // leading colon
    sha1.substr(0, 2) + sha1.substr(3),         // a colon missing
    sha1.substr(0, 2) + "::" + sha1.substr(3),  // a colon too many
    "G" + sha1.substr(1),                       // no hex digit
    sha1 + "-SHA1",                             // no such identifier
    sha1 + "-RMD160",                           // identifier of 20 bytes...
  };
  // The - 1 leaves out the last of the seven entries, which must parse. New malformed entries go
  // in front of it, and the index 6 used below has to move along.
  for (unsigned i = 0; i < sizeof(changed) / sizeof(changed[0]) - 1; ++i) {
    EXPECT_TRUE(SignatureManager::MkFromFingerprint(changed[i]).IsNull())
        << changed[i];
  }
  // ...reads as that algorithm, which another certificate digest is
  EXPECT_EQ(shash::kRmd160,
            SignatureManager::MkFromFingerprint(changed[6]).algorithm);
}

TEST_F(T_Signature, Blacklist) {
  const std::string first = sandbox_ + "/blacklist1";
  const std::string second = sandbox_ + "/blacklist2";
  // Blanks around an entry, empty and whitespace-only lines, a CRLF line end and, in the second
  // file, no line end at all: just the three fingerprints may come through.
  ASSERT_TRUE(SafeWriteToFile("  AA:BB  \n\n\t\nCC:DD\r\n", first, 0600));
  ASSERT_TRUE(SafeWriteToFile("EE:FF", second, 0600));

  EXPECT_TRUE(sign_mgr_.GetBlacklist().empty());
  // The second argument selects appending: false replaces the list, true adds the file's entries
  // behind the existing ones.
  ASSERT_TRUE(sign_mgr_.LoadBlacklist(first, false));
  std::vector<std::string> expected;
  expected.push_back("AA:BB");
  expected.push_back("CC:DD");
  EXPECT_EQ(expected, sign_mgr_.GetBlacklist());

  ASSERT_TRUE(sign_mgr_.LoadBlacklist(second, true));
  expected.push_back("EE:FF");
  EXPECT_EQ(expected, sign_mgr_.GetBlacklist());

  // A missing file changes nothing
  EXPECT_FALSE(sign_mgr_.LoadBlacklist(sandbox_ + "/missing", false));
  // The list survives although the call asked for replacement, so a failed load must not clear the
  // old entries.
  EXPECT_EQ(expected, sign_mgr_.GetBlacklist());

  ASSERT_TRUE(sign_mgr_.LoadBlacklist(second, false));
  EXPECT_EQ(std::vector<std::string>(1, "EE:FF"), sign_mgr_.GetBlacklist());
}

TEST_F(T_Signature, VerifyCaChain) {
  const test_crypto::Credential trusted =
      trusted_ca_->Issue("trusted.kelvo.test", "");
  const test_crypto::Credential untrusted =
      other_ca_->Issue("other.kelvo.test", "");
  EXPECT_FALSE(sign_mgr_.VerifyCaChain());  // no certificate loaded

  // No readable store: nothing chains
  ASSERT_TRUE(LoadCertificate(trusted.certificate_pem));
  EXPECT_FALSE(sign_mgr_.VerifyCaChain());
  setenv("X509_CERT_BUNDLE", (sandbox_ + "/missing.pem").c_str(), 1);
  EXPECT_FALSE(sign_mgr_.VerifyCaChain());

  ASSERT_TRUE(trust_.TrustBundle(trusted_ca_->certificate_pem()));
  // The certificate was not reloaded since the failures above. What changed is the store, so it
  // has to be consulted anew on this call.
  EXPECT_TRUE(sign_mgr_.VerifyCaChain());
  ASSERT_TRUE(LoadCertificate(untrusted.certificate_pem));
  EXPECT_FALSE(sign_mgr_.VerifyCaChain());
  sign_mgr_.GenerateCertificate(kCommonName);  // self-signed
  EXPECT_FALSE(sign_mgr_.VerifyCaChain());

  // The same authority found through the directory instead of the bundle
  trust_.TrustNothing();
  const std::string ca_dir = sandbox_ + "/ca";
  ASSERT_TRUE(MkdirDeep(ca_dir, 0700));
  // Needed because GenerateCertificate() above replaced the loaded certificate by a self-signed
  // one.
  ASSERT_TRUE(LoadCertificate(trusted.certificate_pem));
  // A directory store is searched by file name, so the authority's certificate has to be saved
  // under hashed_name().
  ASSERT_TRUE(SafeWriteToFile(trusted_ca_->certificate_pem(),
                              ca_dir + "/" + trusted_ca_->hashed_name(),
                              0600));
  trust_.TrustDirectory(ca_dir);
  EXPECT_TRUE(sign_mgr_.VerifyCaChain());
}

TEST_F(T_Signature, VerifyPkcs7) {
  const std::string content = std::string("20261219000000\nE2027\0\x01", 20);
  const test_crypto::Credential signer =
      trusted_ca_->Issue("signer.kelvo.test", "kelvo:test.kelvo.example");
  // Has the same name and URI as signer, so the issuing authority is what sets the foreign
  // envelope apart.
  const test_crypto::Credential stranger =
      other_ca_->Issue("signer.kelvo.test", "kelvo:test.kelvo.example");
  const std::string envelope = test_crypto::MakePkcs7(signer, content);
  const std::string foreign = test_crypto::MakePkcs7(stranger, content);

  unsigned char *out = NULL;
  unsigned out_size = 0;
  std::vector<std::string> uris;
  const unsigned char *p =
      reinterpret_cast<const unsigned char *>(envelope.data());
  // Without a store even a good envelope fails
  EXPECT_FALSE(sign_mgr_.VerifyPkcs7(p, envelope.length(), &out, &out_size,
                                     &uris));
  EXPECT_TRUE(out == NULL);

  ASSERT_TRUE(trust_.TrustBundle(trusted_ca_->certificate_pem()));
  ASSERT_TRUE(sign_mgr_.VerifyPkcs7(p, envelope.length(), &out, &out_size,
                                    &uris));
  ASSERT_TRUE(out != NULL);
  EXPECT_EQ(content, std::string(reinterpret_cast<char *>(out), out_size));
  free(out);
  EXPECT_EQ(std::vector<std::string>(1, "kelvo:test.kelvo.example"), uris);

  // A signer of an untrusted authority, a changed and a cut envelope
  std::string changed = envelope;
  // The content stands in the envelope as plain bytes, so it can be found and patched. One letter
  // changes and the length stays, which keeps the encoding well formed and leaves it to the
  // signature check to refuse it.
  changed[changed.find("E2027")] = 'F';
  const std::string *refused[] = {&foreign, &changed};
  for (unsigned i = 0; i < 2; ++i) {
    // Without this reset out would still hold the pointer freed above, and the NULL check would
    // say nothing about the refused call.
    out = NULL;
    EXPECT_FALSE(sign_mgr_.VerifyPkcs7(
        reinterpret_cast<const unsigned char *>(refused[i]->data()),
        refused[i]->length(), &out, &out_size, &uris)) << i;
    EXPECT_TRUE(out == NULL);
  }
  EXPECT_FALSE(sign_mgr_.VerifyPkcs7(p, envelope.length() / 2, &out,
                                     &out_size, &uris));
  EXPECT_FALSE(sign_mgr_.VerifyPkcs7(p, 0, &out, &out_size, &uris));
}

}  // namespace signature
