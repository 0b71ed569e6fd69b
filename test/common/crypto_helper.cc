/*
 * Builds throwaway X.509 credentials, trust settings and signed messages on top of OpenSSL.
 * MakeCertificate serves both the self-signed authority in TestCa and the certificates from
 * TestCa::Issue, which leave as PEM text in a Credential; MakePkcs7 parses such a Credential back
 * into OpenSSL objects and signs with it. TrustStoreGuard works through two process-wide
 * environment variables, so guards that overlap must be destroyed in reverse order of creation.
 * Failures while building a certificate are caught by assert, not returned to the caller.
 */
#include "test/common/crypto_helper.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "kelvo/crypto/signature.h"
#include "kelvo/util/posix.h"

namespace test_crypto {

namespace {

const int kRsaBits = 2048;
// 2,592,000 seconds; the L suffix makes the product a long, the type X509_gmtime_adj takes as its
// offset.
const long kValiditySeconds = 30L * 24 * 3600;  // NOLINT

std::string MemBioToString(BIO *bio) {
  char *data = NULL;
  const long length = BIO_get_mem_data(bio, &data);  // NOLINT
  // The data pointer still belongs to the BIO, so the bytes are copied here before the callers
  // free it.
  return (length > 0) ? std::string(data, length) : std::string();
}

std::string CertificateToPem(X509 *cert) {
  BIO *bio = BIO_new(BIO_s_mem());
  assert(bio != NULL);
  const int written = PEM_write_bio_X509(bio, cert);
  assert(written == 1);
  (void)written;
  const std::string result = MemBioToString(bio);
  BIO_free(bio);
  return result;
}

std::string KeyToPem(EVP_PKEY *key) {
  BIO *bio = BIO_new(BIO_s_mem());
  assert(bio != NULL);
  // With no cipher and no passphrase the key is written unencrypted, which lets MakePkcs7 read it
  // back without one.
  const int written =
      PEM_write_bio_PrivateKey(bio, key, NULL, NULL, 0, NULL, NULL);
  assert(written == 1);
  (void)written;
  const std::string result = MemBioToString(bio);
  BIO_free(bio);
  return result;
}

// OpenSSL parses value in its configuration syntax. Some values are computed from the
// certificates: "hash" needs the public key of cert to be set, and "keyid:always" needs a subject
// key identifier in issuer.
void AddExtension(X509 *cert, X509 *issuer, const int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, NULL, NULL, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(NULL, &ctx, nid, value);
  assert(ext != NULL);
  const int added = X509_add_ext(cert, ext, -1);
  assert(added == 1);
  (void)added;
  // X509_add_ext stores a copy, so the original is released here.
  X509_EXTENSION_free(ext);
}

// A certificate for key; self-signed when issuer is null.
X509 *MakeCertificate(EVP_PKEY *key, const std::string &common_name,
                      X509 *issuer, EVP_PKEY *issuer_key, const bool is_ca,
                      const std::string &uri) {
  X509 *cert = X509_new();
  assert(cert != NULL);
  // Versions count from zero: 2 stands for X.509 v3, the version that allows extensions.
  bool ok = X509_set_version(cert, 2) == 1;
  BIGNUM *serial = BN_new();
  ok = ok && (serial != NULL) &&
       (BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1) &&
       (BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != NULL);
  BN_free(serial);
  // Starting an hour back keeps the certificate valid for a reader whose clock runs slightly
  // behind.
  ok = ok && (X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != NULL);
  ok = ok && (X509_gmtime_adj(X509_getm_notAfter(cert), kValiditySeconds) !=
              NULL);
  ok = ok && (X509_set_pubkey(cert, key) == 1);
  // The name is owned by cert, so adding an entry edits the subject in place and nothing has to be
  // freed.
  X509_NAME *name = X509_get_subject_name(cert);
  ok = ok && (X509_NAME_add_entry_by_txt(
                  name, "CN", MBSTRING_UTF8,
                  reinterpret_cast<const unsigned char *>(common_name.c_str()),
                  -1, -1, 0) == 1);
  // A self-signed certificate is its own signer. Its subject must be complete by now, because the
  // issuer name is copied from it.
  X509 *signer = (issuer == NULL) ? cert : issuer;
  ok = ok && (X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1);
  assert(ok);

  AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    AddExtension(cert, signer, NID_key_usage, "digitalSignature");
  }
  if (!uri.empty())
    AddExtension(cert, signer, NID_subject_alt_name, ("URI:" + uri).c_str());

  // Signing comes last because the signature covers the extensions and the fields set above. The
  // result is the signature size, 256 bytes for a 2048-bit RSA key, or 0 on failure.
  const int signed_size =
      X509_sign(cert, (issuer_key == NULL) ? key : issuer_key, EVP_sha256());
  assert(signed_size > 0);
  (void)signed_size;
  return cert;
}

}  // anonymous namespace

TestCa::TestCa(const std::string &common_name)
    : key_(EVP_RSA_gen(kRsaBits)), certificate_(NULL) {
  assert(key_ != NULL);
  certificate_ = MakeCertificate(key_, common_name, NULL, NULL, true, "");
}

TestCa::~TestCa() {
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

std::string TestCa::certificate_pem() const {
  return CertificateToPem(certificate_);
}

std::string TestCa::hashed_name() const {
  // A hash of 0x1a2b gives "00001a2b.0". The subject holds nothing but the common name, so two
  // authorities with the same common name share this file name.
  char name[32];
  snprintf(name, sizeof(name), "%08lx.0",
           X509_subject_name_hash(certificate_));
  return name;
}

Credential TestCa::Issue(const std::string &common_name,
                         const std::string &uri) const {
  EVP_PKEY *key = EVP_RSA_gen(kRsaBits);
  assert(key != NULL);
  X509 *cert =
      MakeCertificate(key, common_name, certificate_, key_, false, uri);
  Credential result;
  result.key_pem = KeyToPem(key);
  result.certificate_pem = CertificateToPem(cert);
  X509_free(cert);
  EVP_PKEY_free(key);
  return result;
}

// The initialisers save both variables before TrustNothing overwrites them.
TrustStoreGuard::TrustStoreGuard(const std::string &scratch_dir)
    : scratch_dir_(scratch_dir),
      cert_dir_(Save("X509_CERT_DIR")),
      cert_bundle_(Save("X509_CERT_BUNDLE")) {
  TrustNothing();
}

TrustStoreGuard::~TrustStoreGuard() {
  Restore("X509_CERT_DIR", cert_dir_);
  Restore("X509_CERT_BUNDLE", cert_bundle_);
}

TrustStoreGuard::Saved TrustStoreGuard::Save(const char *name) {
  Saved saved;
  const char *value = getenv(name);
  // An unset variable and one set to an empty string are kept apart, so that Restore can bring
  // back either state.
  saved.was_set = (value != NULL);
  if (saved.was_set) saved.value = value;
  return saved;
}

void TrustStoreGuard::Restore(const char *name, const Saved &saved) {
  if (saved.was_set) {
    setenv(name, saved.value.c_str(), 1);
  } else {
    unsetenv(name);
  }
}

void TrustStoreGuard::TrustNothing() {
  setenv("X509_CERT_DIR", (scratch_dir_ + "/no_trusted_dir").c_str(), 1);
  unsetenv("X509_CERT_BUNDLE");
}

// A failed write returns false with the environment unchanged. On success X509_CERT_DIR keeps its
// current value.
bool TrustStoreGuard::TrustBundle(const std::string &pem) {
  const std::string path = scratch_dir_ + "/trusted.pem";
  if (!SafeWriteToFile(pem, path, 0600)) return false;
  setenv("X509_CERT_BUNDLE", path.c_str(), 1);
  return true;
}

// X509_CERT_BUNDLE is not touched, so a bundle set earlier stays in force; call TrustNothing first
// to trust the directory alone.
void TrustStoreGuard::TrustDirectory(const std::string &directory) {
  setenv("X509_CERT_DIR", directory.c_str(), 1);
}

std::string MakePkcs7(const Credential &signer, const std::string &content) {
  // The memory BIOs read straight from the strings of signer without copying them.
  BIO *key_bio =
      BIO_new_mem_buf(signer.key_pem.data(), signer.key_pem.length());
  EVP_PKEY *key = PEM_read_bio_PrivateKey(key_bio, NULL, NULL, NULL);
  BIO_free(key_bio);
  BIO *cert_bio = BIO_new_mem_buf(signer.certificate_pem.data(),
                                  signer.certificate_pem.length());
  X509 *cert = PEM_read_bio_X509(cert_bio, NULL, NULL, NULL);
  BIO_free(cert_bio);
  assert((key != NULL) && (cert != NULL));

  BIO *data = BIO_new_mem_buf(content.data(), content.length());
  // PKCS7_BINARY keeps the content byte for byte; without it line ends would be converted to the
  // MIME form.
  PKCS7 *p7 = PKCS7_sign(cert, key, NULL, data, PKCS7_BINARY);
  assert(p7 != NULL);
  BIO_free(data);

  // A null der makes i2d_PKCS7 allocate the buffer itself, which OPENSSL_free must then release.
  unsigned char *der = NULL;
  const int length = i2d_PKCS7(p7, &der);
  assert(length > 0);
  const std::string result(reinterpret_cast<char *>(der), length);
  OPENSSL_free(der);
  PKCS7_free(p7);
  X509_free(cert);
  EVP_PKEY_free(key);
  return result;
}

std::string SignLetter(const std::string &body, const bool by_master_key,
                       const shash::Algorithms algorithm,
                       signature::SignatureManager *manager) {
  shash::Any hash(algorithm);
  shash::HashString(body, &hash);
  const std::string hash_text = hash.ToString();
  const unsigned char *buffer =
      reinterpret_cast<const unsigned char *>(hash_text.data());
  unsigned char *sig = NULL;
  unsigned sig_size = 0;
  if (by_master_key) {
    manager->SignRsa(buffer, hash_text.length(), &sig, &sig_size);
  } else {
    manager->Sign(buffer, hash_text.length(), &sig, &sig_size);
  }
  // A body "A\n" gives "A\n--\n", the hash text, a newline and the raw signature bytes. The
  // separator gets a line of its own only if body ends with a newline.
  const std::string letter = body + "--\n" + hash_text + "\n" +
                             std::string(reinterpret_cast<char *>(sig),
                                         sig_size);
  free(sig);
  return letter;
}

}  // namespace test_crypto
