#ifndef TEST_COMMON_CRYPTO_HELPER_H_
#define TEST_COMMON_CRYPTO_HELPER_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/util/single_copy.h"

namespace signature {
class SignatureManager;
}

// Keys, certificate authorities and signed envelopes made while the tests
// run, so that no key material lives in the tree.
namespace test_crypto {

// A private key with its certificate, as PEM texts.
struct Credential {
  std::string key_pem;
  std::string certificate_pem;
};

// A new RSA key with a self-signed certificate authority certificate.
class TestCa : SingleCopy {
 public:
  explicit TestCa(const std::string &common_name);
  ~TestCa();

  std::string certificate_pem() const;
  // The file name under which a certificate directory holds the authority
  // ("<subject hash>.0").
  std::string hashed_name() const;
  // A new key and a certificate for it signed by this authority; a
  // non-empty uri becomes the certificate's alternative name.
  Credential Issue(const std::string &common_name,
                   const std::string &uri) const;

 private:
  EVP_PKEY *key_;
  X509 *certificate_;
};

// Points the trust store of the signature checks at nothing (X509_CERT_DIR
// names a missing directory, no X509_CERT_BUNDLE) until a test trusts a
// bundle or a directory; the previous settings come back on destruction.
class TrustStoreGuard : SingleCopy {
 public:
  explicit TrustStoreGuard(const std::string &scratch_dir);
  ~TrustStoreGuard();

  // Writes the PEM text to scratch_dir/trusted.pem and makes it the bundle.
  bool TrustBundle(const std::string &pem);
  void TrustDirectory(const std::string &directory);
  void TrustNothing();

 private:
  struct Saved {
    bool was_set;
    std::string value;
  };
  static Saved Save(const char *name);
  static void Restore(const char *name, const Saved &saved);

  const std::string scratch_dir_;
  const Saved cert_dir_;
  const Saved cert_bundle_;
};

// PKCS#7 signed data (DER) that embeds the content and carries the
// signer's certificate.
std::string MakePkcs7(const Credential &signer, const std::string &content);

// The signed form of a manifest or whitelist: the body, "--", the text of
// the body's hash and the signature of that text, made with the manager's
// private key or (by_master_key) its master key.  A failed signing leaves
// the signature empty.
std::string SignLetter(const std::string &body, const bool by_master_key,
                       const shash::Algorithms algorithm,
                       signature::SignatureManager *manager);

}  // namespace test_crypto

#endif  // TEST_COMMON_CRYPTO_HELPER_H_
