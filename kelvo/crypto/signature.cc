/*
 * Holds an RSA private key, an X.509 certificate, a master key and a list of public keys, and
 * signs and verifies with them through OpenSSL. Sign and Verify use the private key and the
 * certificate with a SHA-1 digest, while SignRsa and VerifyRsa use the master key and the public
 * keys on the raw bytes. VerifyLetter builds on either pair; VerifyCaChain and VerifyPkcs7 check
 * against a trust store built anew for each call. Loaders replace what is held only once the new
 * input has been read, so a failed load leaves the manager as it was.
 */
#include "kelvo/crypto/signature.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <dirent.h>
#include <stdio.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kelvo/util/logging.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

namespace signature {

namespace {

// Applies to generated keys only; loaded keys may have another size. 2048 bits give signatures of
// 256 bytes.
const int kRsaBits = 2048;
const long kCertificateValiditySeconds = 365L * 24 * 3600;  // NOLINT

// Frees the BIO at scope exit, also on early returns. A null BIO is allowed, as BIO_free ignores
// it, so users test get() after construction. A guard must not be copied, because both copies
// would free the same BIO.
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
  // u is the last argument given to the PEM reader. Certificate and envelope readers pass null
  // there and so supply no password.
  const std::string *password = static_cast<const std::string *>(u);
  if ((password == NULL) || (size <= 0)) return 0;
  const int length = (static_cast<int>(password->length()) < size)
                         ? static_cast<int>(password->length())
                         : size;
  // No terminating null is written, since OpenSSL goes by the returned length.
  memcpy(buf, password->data(), length);
  return length;
}

// The memory belongs to the BIO, so the bytes are copied out and the string stays valid after the
// BIO is freed.
std::string BioToString(BIO *bio) {
  char *data = NULL;
  const long length = BIO_get_mem_data(bio, &data);  // NOLINT
  if ((length <= 0) || (data == NULL)) return "";
  return std::string(data, length);
}

// The BIO reads the caller's memory without copying it, so the data must outlive the BIO.
BIO *MemBio(const void *data, const size_t length) {
  return BIO_new_mem_buf(data, static_cast<int>(length));
}

// Accepts a null bio, so callers can pass on the result of a failed open. A key that is not RSA is
// freed and reported like an unreadable one. The caller owns the returned key.
EVP_PKEY *ReadRsaPrivateKey(BIO *bio, const std::string &password) {
  if (bio == NULL) return NULL;
  EVP_PKEY *key = PEM_read_bio_PrivateKey(
      bio, NULL, PasswordCallback, const_cast<std::string *>(&password));
  if ((key != NULL) && (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)) {
    EVP_PKEY_free(key);
    key = NULL;
  }
  // Errors from a failed parse would otherwise stay in the thread's queue and be taken for those
  // of a later call.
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
    // PEM_read_bio also fails at the end of the input, so this is the normal way out. Input
    // without any block thus returns true and adds no key, and the caller has to compare the
    // number of keys.
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) break;
    // The d2i functions advance the pointer they are given, so they get a copy; data must keep the
    // start of the buffer for OPENSSL_free.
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
    // A block with another name leaves key null and ends up here as well. Keys read before it stay
    // in the vector, and the caller has to free them.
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

// Encodes the public part as DER and parses it again. The result is an independent key without the
// private part, which the caller has to free separately.
EVP_PKEY *PublicHalf(EVP_PKEY *key) {
  unsigned char *der = NULL;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return NULL;
  const unsigned char *p = der;
  EVP_PKEY *result = d2i_PUBKEY(NULL, &p, length);
  OPENSSL_free(der);
  return result;
}

// Writes the key unencrypted, in the traditional PEM form. A null key or a failed write gives an
// empty string.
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

bool IsReadableDirectory(const std::string &path) {
  DIR *dirp = opendir(path.c_str());
  if (dirp == NULL) return false;
  closedir(dirp);
  return true;
}

bool IsReadableFile(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == NULL) return false;
  fclose(f);
  return true;
}

// The certificate authorities that HTTPS downloads trust as well: the
// directory X509_CERT_DIR (by default /etc/grid-security/certificates) and
// the bundle X509_CERT_BUNDLE.  Null when neither can be read, so that a
// missing store refuses every chain instead of trusting nothing in
// particular.
X509_STORE *LoadTrustStore() {
  // Both variables are read on each call, so a change applies from the next verification on. An
  // empty X509_CERT_DIR counts as unset and selects the default directory.
  const char *env_dir = getenv("X509_CERT_DIR");
  const char *env_bundle = getenv("X509_CERT_BUNDLE");
  const std::string ca_dir = ((env_dir != NULL) && (env_dir[0] != '\0'))
                                 ? env_dir
                                 : "/etc/grid-security/certificates";
  const std::string ca_bundle = (env_bundle != NULL) ? env_bundle : "";

  const bool use_dir = IsReadableDirectory(ca_dir);
  const bool use_bundle = !ca_bundle.empty() && IsReadableFile(ca_bundle);
  // One readable source is enough; the other is then skipped.
  if (!use_dir && !use_bundle) {
    LogKelvo(kLogSignature, kLogDebug,
             "no readable certificate authorities (directory %s, bundle %s)",
             ca_dir.c_str(), ca_bundle.c_str());
    return NULL;
  }
  X509_STORE *store = X509_STORE_new();
  if (store == NULL) return NULL;
  bool ok = true;
  // A source that can be opened but not loaded fails the whole store, so verification does not go
  // on with only part of the authorities.
  if (use_bundle) ok = X509_STORE_load_file(store, ca_bundle.c_str()) == 1;
  // This only registers the directory. OpenSSL looks up certificates there by hashed file name
  // when a chain asks for them.
  if (ok && use_dir) ok = X509_STORE_load_path(store, ca_dir.c_str()) == 1;
  ERR_clear_error();
  if (!ok) {
    LogKelvo(kLogSignature, kLogDebug,
             "failed to load certificate authorities (directory %s, "
             "bundle %s)", ca_dir.c_str(), ca_bundle.c_str());
    X509_STORE_free(store);
    return NULL;
  }
  return store;
}

// Blanks end a fingerprint; what follows is a comment.
std::string CutAtBlank(const std::string &text) {
  const size_t pos = text.find_first_of(" \t");
  return (pos == std::string::npos) ? text : text.substr(0, pos);
}

// Upper case is refused here, so MkFromFingerprint converts its text to lower case first.
bool IsHexDigit(const char c) {
  return ((c >= '0') && (c <= '9')) || ((c >= 'a') && (c <= 'f'));
}

// Finds the first line that is exactly "--" and splits the letter around
// it.  False when there is no such line or no line feed after the hash.
bool SplitLetter(const unsigned char *buffer, const unsigned buffer_size,
                 unsigned *body_size, std::string *hash_text,
                 unsigned *signature_pos) {
  const char *text = reinterpret_cast<const char *>(buffer);
  unsigned pos = 0;
  // For "abc\n--\nHASH\nSIG" the separator starts at 4, so body_size is 4 and includes the line
  // feed after abc. The hash text runs from 7 to 10 and signature_pos is 12.
  while (pos < buffer_size) {
    const char *eol = static_cast<const char *>(
        memchr(text + pos, '\n', buffer_size - pos));
    const unsigned line_end =
        (eol == NULL) ? buffer_size : static_cast<unsigned>(eol - text);
    // The length test comes first, so text[pos + 1] is read only when the line has two characters.
    // A line such as "-- " or "---" is part of the body.
    if ((line_end - pos == 2) && (text[pos] == '-') && (text[pos + 1] == '-')) {
      if (eol == NULL) return false;
      const unsigned hash_pos = line_end + 1;
      // With nothing after the separator line, hash_pos equals buffer_size; memchr then searches
      // zero bytes and the letter is refused.
      const char *hash_eol = static_cast<const char *>(
          memchr(text + hash_pos, '\n', buffer_size - hash_pos));
      if (hash_eol == NULL) return false;
      *body_size = pos;
      hash_text->assign(text + hash_pos, hash_eol - (text + hash_pos));
      *signature_pos = static_cast<unsigned>(hash_eol - text) + 1;
      return true;
    }
    if (eol == NULL) break;
    pos = line_end + 1;
  }
  return false;
}

// Reads an envelope in PEM or in DER form.
PKCS7 *ReadPkcs7(const unsigned char *buffer, const unsigned buffer_size) {
  // PEM is tried first. If that yields nothing, the same bytes are parsed as DER from the start,
  // so the caller need not know the form. The caller frees the result.
  PKCS7 *p7 = NULL;
  {
    BioGuard bio(MemBio(buffer, buffer_size));
    if (bio.get() != NULL)
      p7 = PEM_read_bio_PKCS7(bio.get(), NULL, PasswordCallback, NULL);
  }
  if (p7 == NULL) {
    const unsigned char *p = buffer;
    p7 = d2i_PKCS7(NULL, &p, buffer_size);
  }
  ERR_clear_error();
  return p7;
}

// Adds only the URI entries of the subject alternative name; names of other kinds are passed over,
// and a certificate without the extension adds nothing.
void AppendUris(X509 *cert, std::vector<std::string> *uris) {
  GENERAL_NAMES *names = static_cast<GENERAL_NAMES *>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, NULL, NULL));
  if (names == NULL) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING *uri = name->d.uniformResourceIdentifier;
    // An ASN.1 string carries its own length, so the copy uses that and keeps any null byte inside
    // the URI instead of stopping there.
    uris->push_back(std::string(
        reinterpret_cast<const char *>(ASN1_STRING_get0_data(uri)),
        ASN1_STRING_length(uri)));
  }
  GENERAL_NAMES_free(names);
}

}  // anonymous namespace

// The Unload methods free whatever these pointers hold, so they have to start out null.
SignatureManager::SignatureManager()
    : private_key_(NULL), private_master_key_(NULL), certificate_(NULL) {}

void SignatureManager::Init() {
  // OpenSSL 3 initialises itself; start from an empty manager.
  Fini();
}

// Each Unload method leaves null or an empty list behind, so this can run repeatedly and the
// manager can be loaded again afterwards.
void SignatureManager::Fini() {
  UnloadPrivateKey();
  UnloadPrivateMasterKey();
  UnloadCertificate();
  UnloadPublicRsaKeys();
  blacklist_.clear();
}

// Reports the oldest queued error and drops the rest. An empty queue gives an empty string.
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

// Both halves are ready before anything held is dropped. All earlier public keys go, so VerifyRsa
// afterwards accepts only signatures of the new master key. The private key and certificate are
// not touched.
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

// Creates a new key and a self-signed certificate for it, valid for one year from now, with cn as
// subject.
void SignatureManager::GenerateCertificate(const std::string &cn) {
  EVP_PKEY *key = EVP_RSA_gen(kRsaBits);
  assert(key != NULL);
  X509 *cert = X509_new();
  assert(cert != NULL);

  bool ok = X509_set_version(cert, 2) == 1;  // X.509 v3
  // Each certificate gets a random 64-bit serial number, which tells apart those issued under the
  // same name.
  BIGNUM *serial = BN_new();
  ok = ok && (serial != NULL) &&
       (BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1) &&
       (BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != NULL);
  BN_free(serial);
  // The offsets are in seconds from the current time: 0 for the start, 365 * 24 * 3600 = 31536000
  // for the end.
  ok = ok && (X509_gmtime_adj(X509_getm_notBefore(cert), 0) != NULL);
  ok = ok && (X509_gmtime_adj(X509_getm_notAfter(cert),
                              kCertificateValiditySeconds) != NULL);
  ok = ok && (X509_set_pubkey(cert, key) == 1);
  X509_NAME *name = X509_get_subject_name(cert);
  // The first -1 makes OpenSSL take the length of cn up to its terminating null, the second
  // appends the entry at the end of the name.
  ok = ok && (X509_NAME_add_entry_by_txt(
                  name, "CN", MBSTRING_UTF8,
                  reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                  0) == 1);
  // Issuer and subject are the same name and the certificate's own key signs it, so VerifyCaChain
  // can accept it only if the trust store knows it.
  ok = ok && (X509_set_issuer_name(cert, name) == 1);
  // Signing comes last because the signature covers the fields set above. X509_sign returns the
  // signature size, hence the test for a positive value.
  ok = ok && (X509_sign(cert, key, EVP_sha256()) > 0);
  assert(ok);
  (void)ok;

  // Key and certificate are exchanged together, so that KeysMatch holds afterwards.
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

// Joins the PEM blocks without a separator, as each ends in a line feed. Written to a file, the
// result can be read back by LoadPublicRsaKeys.
std::string SignatureManager::GetActivePubkeys() const {
  std::string result;
  const std::vector<std::string> pems = GetActivePubkeysAsVector();
  for (unsigned i = 0; i < pems.size(); ++i) result += pems[i];
  return result;
}

// A key that cannot be encoded is left out, so the result can be shorter than the list of keys.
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

// Does not compare the key with the loaded certificate; callers use KeysMatch for that once both
// are in place.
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

// Supplies an empty password, so a key encrypted with a non-empty one cannot be loaded this way.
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

// Reads the whole file into memory so that LoadCertificateMem can try both PEM and DER on the same
// bytes. An empty file is refused there by the size check.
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
    // d2i_X509 moves the pointer forward, so it gets a copy of buffer.
    const unsigned char *p = buffer;
    cert = d2i_X509(NULL, &p, buffer_size);
  }
  ERR_clear_error();
  if (cert == NULL) return false;
  // The old certificate is dropped only now that a new one has been parsed. The private key stays,
  // so the two may no longer belong together until KeysMatch says so.
  UnloadCertificate();
  certificate_ = cert;
  return true;
}

// Takes file paths joined by colons and loads all of them or none. "a.pub:b.pub" opens two files;
// a trailing colon adds an empty path, which cannot be opened and fails the whole list.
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
    // ReadPublicKeys returns true for a file without keys, so a growing count is required of each
    // file.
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
    // Keys from the files before the failing one are still owned here and have to be freed.
    for (unsigned i = 0; i < keys.size(); ++i) EVP_PKEY_free(keys[i]);
    return false;
  }
  UnloadPublicRsaKeys();
  // Only the pointers are copied. Ownership passes to public_keys_, so the local vector must not
  // free them.
  public_keys_ = keys;
  return true;
}

// Compares the public key in the certificate with the private key; a missing one of the two counts
// as no match.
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
  // The first EVP_DigestSign call has no output buffer and only reports the size needed; the
  // second one signs.
  bool ok = (EVP_DigestSignInit(ctx, NULL, EVP_sha1(), NULL, private_key_) ==
             1) &&
            (EVP_DigestSign(ctx, NULL, &length, buffer, buffer_size) == 1);
  if (ok) {
    // On success this buffer goes to the caller, who has to free it. On failure it is freed below
    // and the outputs stay null and 0.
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
  // This key is borrowed from the certificate, so it must not be freed here.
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
  // No digest is set on the context, so the input is padded as it is. The padding takes at least
  // 11 bytes, which limits the input to 245 bytes with a 2048-bit key.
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
  // One matching key is enough. A key that fails only moves on to the next, so signatures of
  // several master keys can be accepted side by side; an empty list accepts nothing.
  for (unsigned i = 0; i < public_keys_.size(); ++i) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(public_keys_[i], NULL);
    if (ctx == NULL) continue;
    size_t length = 0;
    // Without an output buffer, length becomes the upper bound for the key, such as 256 bytes for
    // 2048 bits. The second call sets it to the size actually recovered.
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
      // The lengths have to agree before memcmp, which would otherwise accept a mere prefix or
      // read past the end of buffer.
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

bool SignatureManager::LoadBlacklist(const std::string &path_blacklist,
                                     bool append) {
  FILE *f = fopen(path_blacklist.c_str(), "r");
  if (f == NULL) {
    LogKelvo(kLogSignature, kLogDebug, "failed to read blacklist %s",
             path_blacklist.c_str());
    return false;
  }
  // The lines are gathered in a separate list first; blacklist_ changes only after the file has
  // been read.
  std::vector<std::string> lines;
  std::string line;
  while (GetLineFile(f, &line)) {
    const std::string trimmed = Trim(line, true);
    if (!trimmed.empty()) lines.push_back(trimmed);
  }
  fclose(f);
  // Without append the file replaces the list, and an empty file clears it. With append, entries
  // found in both are kept twice.
  if (!append) blacklist_.clear();
  blacklist_.insert(blacklist_.end(), lines.begin(), lines.end());
  return true;
}

// Hashes the DER encoding, so the result is the same whether the certificate was loaded from PEM
// or DER. Without a certificate, or if encoding fails, a default hash is returned.
shash::Any SignatureManager::HashCertificate(
    const shash::Algorithms hash_algorithm) {
  shash::Any result;
  if (certificate_ == NULL) return result;
  unsigned char *der = NULL;
  const int length = i2d_X509(certificate_, &der);
  if (length <= 0) {
    ERR_clear_error();
    return result;
  }
  result = shash::Any(hash_algorithm);
  shash::HashMem(der, length, &result);
  OPENSSL_free(der);
  return result;
}

std::string SignatureManager::FingerprintCertificate(
    const shash::Algorithms hash_algorithm) {
  const shash::Any hash = HashCertificate(hash_algorithm);
  if (hash.IsNull()) return "";
  return hash.ToFingerprint();
}

// Reverses the printed form of a fingerprint: "AB:CD-x comment" is cut at the blank and lowered to
// "ab:cd-x", then passed on as "abcd-x". Malformed pairs give a default hash.
shash::Any SignatureManager::MkFromFingerprint(
    const std::string &fingerprint) {
  const std::string text = CutAtBlank(fingerprint);
  std::string lower;
  for (unsigned i = 0; i < text.length(); ++i)
    lower.push_back(static_cast<char>(tolower(text[i])));

  // Hex pairs joined by single colons, then an optional identifier
  const size_t dash = lower.find('-');
  const std::string pairs = lower.substr(0, dash);
  const std::string algorithm_id =
      (dash == std::string::npos) ? "" : lower.substr(dash);
  std::string hex;
  // Each step covers two digits and the colon after them. The last pair has no colon, so a valid
  // text has a length of 3 * k - 1, such as 5 for "ab:cd".
  for (unsigned i = 0; i < pairs.length(); i += 3) {
    // The length is tested first, so that a lone last digit as in "ab:c" is refused before pairs[i
    // + 1] is read.
    if ((i + 2 > pairs.length()) || !IsHexDigit(pairs[i]) ||
        !IsHexDigit(pairs[i + 1])) {
      return shash::Any();
    }
    if ((i + 2 < pairs.length()) && (pairs[i + 2] != ':'))
      return shash::Any();
    if (i + 3 == pairs.length()) return shash::Any();  // trailing colon
    hex += pairs.substr(i, 2);
  }
  return shash::MkFromHexPtr(shash::HexPtr(hex + algorithm_id));
}

// Checks a letter in two steps: the stated hash has to match the body, and the signature has to
// cover the hash text. Together they tie the signature to the body. by_rsa selects the public keys
// instead of the certificate.
bool SignatureManager::VerifyLetter(const unsigned char *buffer,
                                    const unsigned buffer_size,
                                    const bool by_rsa) {
  if (buffer == NULL) return false;
  unsigned body_size = 0;
  unsigned signature_pos = 0;
  std::string hash_text;
  if (!SplitLetter(buffer, buffer_size, &body_size, &hash_text,
                   &signature_pos)) {
    return false;
  }
  // A letter that ends right after the hash line has no signature.
  if (signature_pos >= buffer_size) return false;

  // The algorithm is taken from the letter's own hash text, so the body is hashed the way the
  // signer stated.
  const shash::Any stated = shash::MkFromHexPtr(shash::HexPtr(hash_text));
  if (stated.IsNull()) return false;
  shash::Any computed(stated.algorithm);
  shash::HashMem(buffer, body_size, &computed);
  if (computed != stated) return false;

  // The signature covers the hash as text, exactly as it stands in the letter without its line
  // feed, and not the binary digest.
  const unsigned char *hash_buffer =
      reinterpret_cast<const unsigned char *>(hash_text.data());
  const unsigned char *signature = buffer + signature_pos;
  const unsigned signature_size = buffer_size - signature_pos;
  return by_rsa ? VerifyRsa(hash_buffer, hash_text.length(), signature,
                            signature_size)
                : Verify(hash_buffer, hash_text.length(), signature,
                         signature_size);
}

// Checks the loaded certificate against the trust store. Without a certificate or a usable store
// the answer is false.
bool SignatureManager::VerifyCaChain() {
  if (certificate_ == NULL) return false;
  X509_STORE *store = LoadTrustStore();
  if (store == NULL) return false;
  X509_STORE_CTX *ctx = X509_STORE_CTX_new();
  // The last argument of X509_STORE_CTX_init is null: no extra intermediate certificates are
  // supplied, so any the chain needs have to come from the store.
  const bool result = (ctx != NULL) &&
                      (X509_STORE_CTX_init(ctx, store, certificate_, NULL) ==
                       1) &&
                      (X509_verify_cert(ctx) == 1);
  if (!result && (ctx != NULL)) {
    LogKelvo(kLogSignature, kLogDebug, "certificate chain not trusted: %s",
             X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return result;
}

bool SignatureManager::VerifyPkcs7(const unsigned char *buffer,
                                   const unsigned buffer_size,
                                   unsigned char **content,
                                   unsigned *content_size,
                                   std::vector<std::string> *alt_uris) {
  *content = NULL;
  *content_size = 0;
  // The outputs are cleared before the first check, so a caller finds no old values in them after
  // a failure.
  alt_uris->clear();
  if ((buffer == NULL) || (buffer_size == 0)) return false;
  PKCS7 *p7 = ReadPkcs7(buffer, buffer_size);
  if (p7 == NULL) return false;
  X509_STORE *store = LoadTrustStore();
  if (store == NULL) {
    PKCS7_free(p7);
    return false;
  }

  BioGuard out(BIO_new(BIO_s_mem()));
  // Verifies the signature and the signer's chain up to the store
  const bool verified = (out.get() != NULL) &&
                        (PKCS7_verify(p7, NULL, store, NULL, out.get(),
                                      PKCS7_BINARY) == 1);
  if (verified) {
    // Only the signers' certificates are searched for URIs, and only after verification. The stack
    // is new but its certificates are borrowed from p7, so sk_X509_free releases the stack alone
    // and p7 must live until then.
    STACK_OF(X509) *signers = PKCS7_get0_signers(p7, NULL, 0);
    for (int i = 0; (signers != NULL) && (i < sk_X509_num(signers)); ++i)
      AppendUris(sk_X509_value(signers, i), alt_uris);
    sk_X509_free(signers);

    char *data = NULL;
    const long length = BIO_get_mem_data(out.get(), &data);  // NOLINT
    // An envelope with empty content verifies but leaves the content pointer null, so success is
    // told by the return value. Otherwise the caller has to free the copy, which is needed because
    // the BIO owns data.
    if (length > 0) {
      *content = static_cast<unsigned char *>(smalloc(length));
      memcpy(*content, data, length);
      *content_size = length;
    }
  } else {
    LogKelvo(kLogSignature, kLogDebug, "PKCS#7 envelope failed to verify");
  }
  X509_STORE_free(store);
  PKCS7_free(p7);
  ERR_clear_error();
  return verified;
}

}  // namespace signature
