#include "kelvo/crypto/signature.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kelvo/util/logging.h"
#include "kelvo/util/smalloc.h"

namespace signature {

namespace {

const int kRsaBits = 2048;
const long kCertificateValiditySeconds = 365L * 24 * 3600;  // NOLINT

class BioGuard {
 public:
  explicit BioGuard(BIO *bio) : bio_(bio) {}
  ~BioGuard() { BIO_free(bio_); }
  BIO *get() { return bio_; }

 private:
  BIO *bio_;
};

// Never lets OpenSSL fall back to prompting on the terminal.
int PasswordCallback(char *buf, int size, int /* rwflag */, void *u) {
  const std::string *password = static_cast<const std::string *>(u);
  if ((password == NULL) || (size <= 0)) return 0;
  const int length = (static_cast<int>(password->length()) < size)
                         ? static_cast<int>(password->length())
                         : size;
  memcpy(buf, password->data(), length);
  return length;
}

std::string BioToString(BIO *bio) {
  char *data = NULL;
  const long length = BIO_get_mem_data(bio, &data);  // NOLINT
  if ((length <= 0) || (data == NULL)) return "";
  return std::string(data, length);
}

BIO *MemBio(const void *data, const size_t length) {
  return BIO_new_mem_buf(data, static_cast<int>(length));
}

EVP_PKEY *ReadRsaPrivateKey(BIO *bio, const std::string &password) {
  if (bio == NULL) return NULL;
  EVP_PKEY *key = PEM_read_bio_PrivateKey(
      bio, NULL, PasswordCallback, const_cast<std::string *>(&password));
  if ((key != NULL) && (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)) {
    EVP_PKEY_free(key);
    key = NULL;
  }
  ERR_clear_error();
  return key;
}

// Accepts "PUBLIC KEY" and "RSA PUBLIC KEY" blocks; false when a block is
// broken or is no RSA key.
bool ReadPublicKeys(BIO *bio, std::vector<EVP_PKEY *> *keys) {
  bool result = true;
  while (true) {
    char *name = NULL;
    char *header = NULL;
    unsigned char *data = NULL;
    long length = 0;  // NOLINT
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) break;
    const unsigned char *p = data;
    EVP_PKEY *key = NULL;
    if (strcmp(name, PEM_STRING_PUBLIC) == 0) {
      key = d2i_PUBKEY(NULL, &p, length);
    } else if (strcmp(name, PEM_STRING_RSA_PUBLIC) == 0) {
      key = d2i_PublicKey(EVP_PKEY_RSA, NULL, &p, length);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if ((key == NULL) || (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)) {
      EVP_PKEY_free(key);
      result = false;
      break;
    }
    keys->push_back(key);
  }
  ERR_clear_error();
  return result;
}

EVP_PKEY *PublicHalf(EVP_PKEY *key) {
  unsigned char *der = NULL;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return NULL;
  const unsigned char *p = der;
  EVP_PKEY *result = d2i_PUBKEY(NULL, &p, length);
  OPENSSL_free(der);
  return result;
}

std::string PrivateKeyToPem(EVP_PKEY *key) {
  if (key == NULL) return "";
  BioGuard bio(BIO_new(BIO_s_mem()));
  if (bio.get() == NULL) return "";
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, NULL, NULL, 0,
                                           NULL, NULL) != 1) {
    return "";
  }
  return BioToString(bio.get());
}

void ResetSignature(unsigned char **signature, unsigned *signature_size) {
  *signature = NULL;
  *signature_size = 0;
}

}  // anonymous namespace

SignatureManager::SignatureManager()
    : private_key_(NULL), private_master_key_(NULL), certificate_(NULL) {}

void SignatureManager::Init() {
  // OpenSSL 3 initialises itself; start from an empty manager.
  Fini();
}

void SignatureManager::Fini() {
  UnloadPrivateKey();
  UnloadPrivateMasterKey();
  UnloadCertificate();
  UnloadPublicRsaKeys();
  blacklist_.clear();
}

std::string SignatureManager::GetCryptoError() {
  const unsigned long error = ERR_get_error();  // NOLINT(runtime/int)
  ERR_clear_error();
  if (error == 0) return "";
  char buf[256];
  ERR_error_string_n(error, buf, sizeof(buf));
  return std::string(buf);
}

void SignatureManager::UnloadPrivateKey() {
  EVP_PKEY_free(private_key_);
  private_key_ = NULL;
}

void SignatureManager::UnloadPrivateMasterKey() {
  EVP_PKEY_free(private_master_key_);
  private_master_key_ = NULL;
}

void SignatureManager::UnloadCertificate() {
  X509_free(certificate_);
  certificate_ = NULL;
}

void SignatureManager::UnloadPublicRsaKeys() {
  for (unsigned i = 0; i < public_keys_.size(); ++i)
    EVP_PKEY_free(public_keys_[i]);
  public_keys_.clear();
}

void SignatureManager::GenerateMasterKeyPair() {
  EVP_PKEY *key = EVP_RSA_gen(kRsaBits);
  assert(key != NULL);
  EVP_PKEY *pub = PublicHalf(key);
  assert(pub != NULL);
  UnloadPrivateMasterKey();
  UnloadPublicRsaKeys();
  private_master_key_ = key;
  public_keys_.push_back(pub);
}

void SignatureManager::GenerateCertificate(const std::string &cn) {
  EVP_PKEY *key = EVP_RSA_gen(kRsaBits);
  assert(key != NULL);
  X509 *cert = X509_new();
  assert(cert != NULL);

  bool ok = X509_set_version(cert, 2) == 1;  // X.509 v3
  BIGNUM *serial = BN_new();
  ok = ok && (serial != NULL) &&
       (BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1) &&
       (BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != NULL);
  BN_free(serial);
  ok = ok && (X509_gmtime_adj(X509_getm_notBefore(cert), 0) != NULL);
  ok = ok && (X509_gmtime_adj(X509_getm_notAfter(cert),
                              kCertificateValiditySeconds) != NULL);
  ok = ok && (X509_set_pubkey(cert, key) == 1);
  X509_NAME *name = X509_get_subject_name(cert);
  ok = ok && (X509_NAME_add_entry_by_txt(
                  name, "CN", MBSTRING_UTF8,
                  reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                  0) == 1);
  ok = ok && (X509_set_issuer_name(cert, name) == 1);
  ok = ok && (X509_sign(cert, key, EVP_sha256()) > 0);
  assert(ok);
  (void)ok;

  UnloadPrivateKey();
  UnloadCertificate();
  private_key_ = key;
  certificate_ = cert;
}

std::string SignatureManager::GetCertificate() const {
  if (certificate_ == NULL) return "";
  BioGuard bio(BIO_new(BIO_s_mem()));
  if ((bio.get() == NULL) || (PEM_write_bio_X509(bio.get(), certificate_) != 1))
    return "";
  return BioToString(bio.get());
}

std::string SignatureManager::GetPrivateKey() {
  return PrivateKeyToPem(private_key_);
}

std::string SignatureManager::GetPrivateMasterKey() {
  return PrivateKeyToPem(private_master_key_);
}

std::string SignatureManager::GetActivePubkeys() const {
  std::string result;
  const std::vector<std::string> pems = GetActivePubkeysAsVector();
  for (unsigned i = 0; i < pems.size(); ++i) result += pems[i];
  return result;
}

std::vector<std::string> SignatureManager::GetActivePubkeysAsVector() const {
  std::vector<std::string> result;
  for (unsigned i = 0; i < public_keys_.size(); ++i) {
    BioGuard bio(BIO_new(BIO_s_mem()));
    if ((bio.get() == NULL) ||
        (PEM_write_bio_PUBKEY(bio.get(), public_keys_[i]) != 1)) {
      continue;
    }
    result.push_back(BioToString(bio.get()));
  }
  return result;
}

bool SignatureManager::LoadPrivateKeyPath(const std::string &file_pem,
                                          const std::string &password) {
  BioGuard bio(BIO_new_file(file_pem.c_str(), "r"));
  EVP_PKEY *key = ReadRsaPrivateKey(bio.get(), password);
  if (key == NULL) {
    LogKelvo(kLogSignature, kLogDebug, "failed to load private key %s",
             file_pem.c_str());
    return false;
  }
  UnloadPrivateKey();
  private_key_ = key;
  return true;
}

bool SignatureManager::LoadPrivateKeyMem(const std::string &key) {
  BioGuard bio(MemBio(key.data(), key.length()));
  EVP_PKEY *pkey = ReadRsaPrivateKey(bio.get(), "");
  if (pkey == NULL) return false;
  UnloadPrivateKey();
  private_key_ = pkey;
  return true;
}

bool SignatureManager::LoadPrivateMasterKeyPath(const std::string &file_pem) {
  BioGuard bio(BIO_new_file(file_pem.c_str(), "r"));
  EVP_PKEY *key = ReadRsaPrivateKey(bio.get(), "");
  if (key == NULL) {
    LogKelvo(kLogSignature, kLogDebug, "failed to load master key %s",
             file_pem.c_str());
    return false;
  }
  UnloadPrivateMasterKey();
  private_master_key_ = key;
  return true;
}

bool SignatureManager::LoadPrivateMasterKeyMem(const std::string &key) {
  BioGuard bio(MemBio(key.data(), key.length()));
  EVP_PKEY *pkey = ReadRsaPrivateKey(bio.get(), "");
  if (pkey == NULL) return false;
  UnloadPrivateMasterKey();
  private_master_key_ = pkey;
  return true;
}

bool SignatureManager::LoadCertificatePath(const std::string &file_pem) {
  BioGuard bio(BIO_new_file(file_pem.c_str(), "rb"));
  if (bio.get() == NULL) {
    ERR_clear_error();
    return false;
  }
  std::string content;
  char buf[4096];
  int nbytes;
  while ((nbytes = BIO_read(bio.get(), buf, sizeof(buf))) > 0)
    content.append(buf, nbytes);
  return LoadCertificateMem(
      reinterpret_cast<const unsigned char *>(content.data()),
      content.length());
}

bool SignatureManager::LoadCertificateMem(const unsigned char *buffer,
                                          const unsigned buffer_size) {
  if ((buffer == NULL) || (buffer_size == 0)) return false;
  X509 *cert = NULL;
  {
    BioGuard bio(MemBio(buffer, buffer_size));
    if (bio.get() != NULL)
      cert = PEM_read_bio_X509(bio.get(), NULL, PasswordCallback, NULL);
  }
  if (cert == NULL) {
    const unsigned char *p = buffer;
    cert = d2i_X509(NULL, &p, buffer_size);
  }
  ERR_clear_error();
  if (cert == NULL) return false;
  UnloadCertificate();
  certificate_ = cert;
  return true;
}

bool SignatureManager::LoadPublicRsaKeys(const std::string &path_list) {
  if (path_list.empty()) return false;
  std::vector<EVP_PKEY *> keys;
  bool ok = true;
  size_t start = 0;
  while (ok) {
    const size_t colon = path_list.find(':', start);
    const std::string path = path_list.substr(
        start, (colon == std::string::npos) ? std::string::npos
                                            : colon - start);
    BioGuard bio(BIO_new_file(path.c_str(), "r"));
    const size_t before = keys.size();
    ok = (bio.get() != NULL) && ReadPublicKeys(bio.get(), &keys) &&
         (keys.size() > before);
    if (!ok) {
      LogKelvo(kLogSignature, kLogDebug, "failed to load public key %s",
               path.c_str());
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  ERR_clear_error();
  if (!ok) {
    for (unsigned i = 0; i < keys.size(); ++i) EVP_PKEY_free(keys[i]);
    return false;
  }
  UnloadPublicRsaKeys();
  public_keys_ = keys;
  return true;
}

bool SignatureManager::KeysMatch() {
  if ((certificate_ == NULL) || (private_key_ == NULL)) return false;
  const bool result = X509_check_private_key(certificate_, private_key_) == 1;
  ERR_clear_error();
  return result;
}

// PKCS#1 v1.5 with SHA-1: the form of the signed manifests that clients
// already verify.
bool SignatureManager::Sign(const unsigned char *buffer,
                            const unsigned buffer_size,
                            unsigned char **signature,
                            unsigned *signature_size) {
  ResetSignature(signature, signature_size);
  if (private_key_ == NULL) return false;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx == NULL) return false;
  size_t length = 0;
  unsigned char *sig = NULL;
  bool ok = (EVP_DigestSignInit(ctx, NULL, EVP_sha1(), NULL, private_key_) ==
             1) &&
            (EVP_DigestSign(ctx, NULL, &length, buffer, buffer_size) == 1);
  if (ok) {
    sig = static_cast<unsigned char *>(smalloc(length));
    ok = EVP_DigestSign(ctx, sig, &length, buffer, buffer_size) == 1;
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) {
    free(sig);
    return false;
  }
  *signature = sig;
  *signature_size = length;
  return true;
}

bool SignatureManager::Verify(const unsigned char *buffer,
                              const unsigned buffer_size,
                              const unsigned char *signature,
                              const unsigned signature_size) {
  if ((certificate_ == NULL) || (signature == NULL)) return false;
  EVP_PKEY *pubkey = X509_get0_pubkey(certificate_);
  if (pubkey == NULL) return false;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx == NULL) return false;
  const bool result =
      (EVP_DigestVerifyInit(ctx, NULL, EVP_sha1(), NULL, pubkey) == 1) &&
      (EVP_DigestVerify(ctx, signature, signature_size, buffer, buffer_size) ==
       1);
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return result;
}

// Raw PKCS#1 v1.5 signature of the bytes themselves (no digest info): the
// whitelists sign a short hash text this way.
bool SignatureManager::SignRsa(const unsigned char *buffer,
                               const unsigned buffer_size,
                               unsigned char **signature,
                               unsigned *signature_size) {
  ResetSignature(signature, signature_size);
  if (private_master_key_ == NULL) return false;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(private_master_key_, NULL);
  if (ctx == NULL) return false;
  size_t length = 0;
  unsigned char *sig = NULL;
  bool ok = (EVP_PKEY_sign_init(ctx) == 1) &&
            (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
            (EVP_PKEY_sign(ctx, NULL, &length, buffer, buffer_size) == 1);
  if (ok) {
    sig = static_cast<unsigned char *>(smalloc(length));
    ok = EVP_PKEY_sign(ctx, sig, &length, buffer, buffer_size) == 1;
  }
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) {
    free(sig);
    return false;
  }
  *signature = sig;
  *signature_size = length;
  return true;
}

bool SignatureManager::VerifyRsa(const unsigned char *buffer,
                                 const unsigned buffer_size,
                                 const unsigned char *signature,
                                 const unsigned signature_size) {
  if (signature == NULL) return false;
  for (unsigned i = 0; i < public_keys_.size(); ++i) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(public_keys_[i], NULL);
    if (ctx == NULL) continue;
    size_t length = 0;
    bool ok =
        (EVP_PKEY_verify_recover_init(ctx) == 1) &&
        (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1) &&
        (EVP_PKEY_verify_recover(ctx, NULL, &length, signature,
                                 signature_size) == 1);
    bool match = false;
    if (ok) {
      unsigned char *recovered = static_cast<unsigned char *>(smalloc(length));
      ok = EVP_PKEY_verify_recover(ctx, recovered, &length, signature,
                                   signature_size) == 1;
      match = ok && (length == buffer_size) &&
              (memcmp(recovered, buffer, length) == 0);
      free(recovered);
    }
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    if (match) return true;
  }
  return false;
}

}  // namespace signature
