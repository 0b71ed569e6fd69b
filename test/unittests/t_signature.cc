#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kelvo/crypto/signature.h"
#include "kelvo/util/posix.h"

namespace signature {

class T_Signature : public ::testing::Test {
 protected:
  virtual void SetUp() { sign_mgr_.Init(); }
  virtual void TearDown() { sign_mgr_.Fini(); }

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
      EXPECT_EQ(NULL, signature);
      return false;
    }
    bool verified =
        master_key
            ? sign_mgr_.VerifyRsa(buffer, 3, signature, signature_size)
            : sign_mgr_.Verify(buffer, 3, signature, signature_size);
    // Neither other data nor a changed signature may pass
    const unsigned char *other = reinterpret_cast<const unsigned char *>("abd");
    const bool other_ok =
        master_key ? sign_mgr_.VerifyRsa(other, 3, signature, signature_size)
                   : sign_mgr_.Verify(other, 3, signature, signature_size);
    signature[signature_size / 2] ^= 0x01;
    const bool changed_ok =
        master_key ? sign_mgr_.VerifyRsa(buffer, 3, signature, signature_size)
                   : sign_mgr_.Verify(buffer, 3, signature, signature_size);
    free(signature);
    EXPECT_FALSE(other_ok);
    EXPECT_FALSE(changed_ok);
    return verified;
  }

  SignatureManager sign_mgr_;
};

const char kCommonName[] = "signer.kelvo.test";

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
  other.Fini();
  EXPECT_TRUE(sign_mgr_.LoadCertificateMem(
      reinterpret_cast<const unsigned char *>(other_cert.data()),
      other_cert.length()));
  EXPECT_FALSE(sign_mgr_.KeysMatch());
  EXPECT_FALSE(SignAndVerify(false));
}

TEST_F(T_Signature, Export) {
  sign_mgr_.GenerateCertificate(kCommonName);
  EXPECT_TRUE(sign_mgr_.KeysMatch());
  const std::string cert = sign_mgr_.GetCertificate();
  const std::string privkey = sign_mgr_.GetPrivateKey();
  EXPECT_TRUE(sign_mgr_.LoadCertificateMem(
      reinterpret_cast<const unsigned char *>(cert.data()), cert.length()));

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

  sign_mgr_.GenerateMasterKeyPair();
  EXPECT_FALSE(sign_mgr_.VerifyRsa(buffer, 3, signature, signature_size));
  free(signature);
}

}  // namespace signature
