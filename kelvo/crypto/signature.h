#ifndef KELVO_CRYPTO_SIGNATURE_H_
#define KELVO_CRYPTO_SIGNATURE_H_

// Keys, certificates and signatures of manifests and whitelists.  Two kinds
// of keys: the repository's private key with its X.509 certificate (Sign,
// Verify), and the RSA master key pair (SignRsa, VerifyRsa).

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"

namespace signature {

class SignatureManager {
 public:
  SignatureManager();
  // Releases only the containers; keys and certificate go with Fini.
  ~SignatureManager() {}

  void Init();
  void Fini();

  // The oldest queued OpenSSL error of this thread as text (and clears the
  // queue); the empty string when there is none.
  std::string GetCryptoError();
  // Forgets the private key; certificate and master keys stay.
  void UnloadPrivateKey();

  // New 2048-bit keys, usable at once.  The master key pair replaces the
  // loaded public keys by its own public half.
  void GenerateMasterKeyPair();
  // A new private key and a self-signed certificate for it.
  void GenerateCertificate(const std::string &cn);

  // PEM texts; the empty string when nothing is loaded.
  std::string GetCertificate() const;
  std::string GetPrivateKey();
  std::string GetPrivateMasterKey();
  std::string GetActivePubkeys() const;
  std::vector<std::string> GetActivePubkeysAsVector() const;

  // Encrypted keys need their password; an empty password never prompts.
  bool LoadPrivateKeyPath(const std::string &file_pem,
                          const std::string &password);
  bool LoadPrivateKeyMem(const std::string &key);
  bool LoadPrivateMasterKeyPath(const std::string &file_pem);
  bool LoadPrivateMasterKeyMem(const std::string &key);
  // PEM or DER.
  bool LoadCertificatePath(const std::string &file_pem);
  bool LoadCertificateMem(const unsigned char *buffer,
                          const unsigned buffer_size);
  // Colon-separated paths, each holding one or more PEM public keys; on
  // success they replace the loaded public keys.
  bool LoadPublicRsaKeys(const std::string &path_list);

  // True when the private key belongs to the loaded certificate.
  bool KeysMatch();

  // Fingerprints of revoked certificates: the trimmed, non-empty lines of
  // the file, replacing or (append) extending the loaded ones.  False when
  // the file cannot be read; the loaded lines then stay.
  bool LoadBlacklist(const std::string &path_blacklist, bool append);
  std::vector<std::string> GetBlacklist() const { return blacklist_; }

  // Digest of the loaded certificate's DER bytes; the null hash without a
  // certificate.
  shash::Any HashCertificate(const shash::Algorithms hash_algorithm);
  // That digest as upper-case hex pairs joined by ':', followed by the
  // algorithm's identifier where it has one ("-RMD160", "-SHAKE128").
  std::string FingerprintCertificate(const shash::Algorithms hash_algorithm);
  // The reverse, in any case, up to the first blank (the rest of a line is
  // a comment).  The null hash for anything else.
  static shash::Any MkFromFingerprint(const std::string &fingerprint);

  // A signed letter: a body, a line "--", the text of the body's hash and a
  // line feed, then the signature of that hash text.  True only when the
  // body hashes to the stated text and the signature over the text verifies
  // (against the certificate, or with by_rsa against the master keys).
  bool VerifyLetter(const unsigned char *buffer, const unsigned buffer_size,
                    const bool by_rsa);
  // The loaded certificate chains up to the trusted certificate
  // authorities.
  bool VerifyCaChain();
  // A PKCS#7 signed envelope with embedded content.  True only when the
  // signature verifies and the signer chains up to the trusted
  // authorities; then content (malloc'd, the caller frees it) holds the
  // embedded bytes and alt_uris the URIs among the signer's alternative
  // names.
  bool VerifyPkcs7(const unsigned char *buffer, const unsigned buffer_size,
                   unsigned char **content, unsigned *content_size,
                   std::vector<std::string> *alt_uris);

  // The signature is malloc'd and the caller frees it; on failure it is
  // NULL with size 0.
  bool Sign(const unsigned char *buffer, const unsigned buffer_size,
            unsigned char **signature, unsigned *signature_size);
  bool SignRsa(const unsigned char *buffer, const unsigned buffer_size,
               unsigned char **signature, unsigned *signature_size);
  // Against the loaded certificate.
  bool Verify(const unsigned char *buffer, const unsigned buffer_size,
              const unsigned char *signature, const unsigned signature_size);
  // Against any of the loaded public master keys.
  bool VerifyRsa(const unsigned char *buffer, const unsigned buffer_size,
                 const unsigned char *signature,
                 const unsigned signature_size);

 private:
  void UnloadPrivateMasterKey();
  void UnloadCertificate();
  void UnloadPublicRsaKeys();

  EVP_PKEY *private_key_;
  EVP_PKEY *private_master_key_;
  X509 *certificate_;
  std::vector<EVP_PKEY *> public_keys_;
  // Fingerprints of revoked certificates.
  std::vector<std::string> blacklist_;
};

}  // namespace signature

#endif  // KELVO_CRYPTO_SIGNATURE_H_
