/*
 * Handles symmetric keys and encrypts strings with them. Encrypt gets the body from the concrete
 * cipher and puts one header byte in front that records algorithm and envelope version. Decrypt
 * reads this byte, creates the matching cipher itself and passes it the rest. For AES-256-CBC the
 * body is the IV followed by the padded blocks. Keys are made from random bytes, a file or a
 * string, and can be looked up by random ids in a map guarded by a mutex.
 */
#include "kelvo/crypto/encrypt.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/smalloc.h"

namespace cipher {

namespace {

const unsigned char kEnvelopeVersion = 0;

// The algorithm takes the high four bits and the version the low four: algorithm 1 with version 0
// gives 0x10. Decrypt splits the byte the same way, so both numbers must stay below 16.
unsigned char EnvelopeHeader(const Algorithms algorithm) {
  return static_cast<unsigned char>((algorithm << 4) | kEnvelopeVersion);
}

// write may take fewer bytes than asked or be interrupted before it takes any, so the loop resumes
// behind the part already written.
bool WriteAll(const int fd, const unsigned char *buf, size_t nbytes) {
  while (nbytes > 0) {
    const ssize_t written = write(fd, buf, nbytes);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += written;
    nbytes -= written;
  }
  return true;
}

// Ties the OpenSSL context to a scope, so that the early returns in DoEncrypt and DoDecrypt
// release it too.
class EvpCipherContext : SingleCopy {
 public:
  EvpCipherContext() : ctx_(EVP_CIPHER_CTX_new()) { assert(ctx_ != NULL); }
  ~EvpCipherContext() { EVP_CIPHER_CTX_free(ctx_); }
  EVP_CIPHER_CTX *get() { return ctx_; }

 private:
  EVP_CIPHER_CTX *ctx_;
};

}  // anonymous namespace

//------------------------------------------------------------------------------

Key *Key::CreateRandomly(const unsigned size) {
  if ((size == 0) || (size > kMaxSize)) return NULL;
  Key *result = new Key();
  result->data_ = static_cast<unsigned char *>(smalloc(size));
  result->size_ = size;
  if (RAND_bytes(result->data_, size) != 1) {
    delete result;
    return NULL;
  }
  return result;
}

Key *Key::CreateFromFile(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  // One byte more than a key may have tells an oversized file.
  unsigned char buffer[kMaxSize + 1];
  size_t total = 0;
  bool ok = true;
  while (total < sizeof(buffer)) {
    const ssize_t nbytes = read(fd, buffer + total, sizeof(buffer) - total);
    if (nbytes == 0) break;
    if (nbytes < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    total += nbytes;
  }
  close(fd);
  Key *result = NULL;
  if (ok && (total > 0) && (total <= kMaxSize)) {
    result = CreateFromString(
        std::string(reinterpret_cast<const char *>(buffer), total));
  }
  // Runs after failures as well, since a read that broke off may have left key bytes on the stack.
  OPENSSL_cleanse(buffer, sizeof(buffer));
  return result;
}

Key *Key::CreateFromString(const std::string &key) {
  const unsigned size = key.length();
  // Tests the full length and not size, which is narrower: a length of 2^32 + 5 would shrink to 5
  // and pass.
  if ((key.length() == 0) || (key.length() > kMaxSize)) return NULL;
  Key *result = new Key();
  result->data_ = static_cast<unsigned char *>(smalloc(size));
  result->size_ = size;
  memcpy(result->data_, key.data(), size);
  return result;
}

Key::~Key() {
  if (data_ != NULL) {
    OPENSSL_cleanse(data_, size_);
    free(data_);
  }
}

bool Key::SaveToFile(const std::string &path) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, data_, size_);
  const bool closed = (close(fd) == 0);
  if (!written || !closed) {
    // CreateFromFile takes any length from 1 to kMaxSize, so a partly written key would later load
    // as a different, shorter one.
    unlink(path.c_str());
    return false;
  }
  return true;
}

std::string Key::ToBase64() const {
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes give 4 * 11 = 44. The
  // NUL that EVP_EncodeBlock appends falls on the string's own terminator.
  std::string result(4 * ((size_ + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(
      reinterpret_cast<unsigned char *>(&result[0]), data_, size_);
  assert(length == static_cast<int>(result.length()));
  (void)length;
  return result;
}

//------------------------------------------------------------------------------

MemoryKeyDatabase::MemoryKeyDatabase() {
  int retval = pthread_mutex_init(&lock_, NULL);
  assert(retval == 0);
  (void)retval;
}

// Frees no keys: the map holds plain pointers, so whoever stored a key still has to manage its
// lifetime.
MemoryKeyDatabase::~MemoryKeyDatabase() { pthread_mutex_destroy(&lock_); }

bool MemoryKeyDatabase::StoreNew(const Key *key, std::string *id) {
  MutexLockGuard guard(&lock_);
  for (std::map<std::string, const Key *>::const_iterator i =
           database_.begin();
       i != database_.end(); ++i) {
    // Compares pointers, not key bytes: the same object cannot be stored twice, but two objects
    // with equal content get separate ids.
    if (i->second == key) return false;
  }
  unsigned char random_id[16];
  if (RAND_bytes(random_id, sizeof(random_id)) != 1) return false;
  // The hash type serves to turn 16 random bytes, the length of an MD5 digest, into a printable
  // id.
  const shash::Any id_digest(shash::kMd5, random_id);
  const std::string new_id = id_digest.ToString();
  if (database_.find(new_id) != database_.end()) return false;
  database_[new_id] = key;
  *id = new_id;
  return true;
}

// The lock covers the lookup only; the caller uses the returned key without it, so the key has to
// stay alive.
const Key *MemoryKeyDatabase::Find(const std::string &id) {
  MutexLockGuard guard(&lock_);
  std::map<std::string, const Key *>::const_iterator i = database_.find(id);
  return (i == database_.end()) ? NULL : i->second;
}

//------------------------------------------------------------------------------

Cipher *Cipher::Create(const Algorithms a) {
  switch (a) {
    case kAes256Cbc:
      return new CipherAes256Cbc();
    case kNone:
      return new CipherNone();
    default:
      PANIC(kLogKelvo, "unknown cipher algorithm");
  }
}

bool Cipher::Encrypt(const std::string &plaintext, const Key &key,
                     std::string *ciphertext) {
  // Cleared before plaintext is read, so the two must not be the same string.
  ciphertext->clear();
  if (key.size() != key_size()) return false;
  std::string body;
  if (!DoEncrypt(plaintext, key, &body)) return false;
  ciphertext->reserve(1 + body.length());
  ciphertext->push_back(static_cast<char>(EnvelopeHeader(algorithm())));
  ciphertext->append(body);
  return true;
}

// Follows the algorithm named in the header, not the one of the object it is called on. As in
// Encrypt, the output is cleared first and must not be the input string.
bool Cipher::Decrypt(const std::string &ciphertext, const Key &key,
                     std::string *plaintext) {
  plaintext->clear();
  if (ciphertext.empty()) return false;
  const unsigned char header = ciphertext[0];
  const unsigned char version = header & 0x0F;
  const unsigned char algorithm = header >> 4;
  if (version != kEnvelopeVersion) return false;

  Cipher *cipher = NULL;
  switch (algorithm) {
    case kAes256Cbc:
      cipher = new CipherAes256Cbc();
      break;
    case kNone:
      cipher = new CipherNone();
      break;
    default:
      return false;
  }
  bool result = false;
  // The required key length depends on the cipher from the header, so it can be checked only now.
  if (key.size() == cipher->key_size()) {
    result = cipher->DoDecrypt(ciphertext.substr(1), key, plaintext);
  }
  delete cipher;
  if (!result) plaintext->clear();
  return result;
}

//------------------------------------------------------------------------------

shash::Md5 CipherAes256Cbc::GenerateIv(const Key & /* key */) {
  // CBC needs an IV that an attacker cannot predict; random bytes are that.
  shash::Md5 iv;
  if (RAND_bytes(iv.digest, shash::kDigestSizes[shash::kMd5]) != 1)
    PANIC(kLogKelvo, "cannot generate an initialisation vector");
  return iv;
}

bool CipherAes256Cbc::DoEncrypt(const std::string &plaintext, const Key &key,
                                std::string *ciphertext) {
  const shash::Md5 iv = GenerateIv(key);
  EvpCipherContext ctx;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), NULL, key.data(),
                         iv.digest) != 1) {
    return false;
  }
  // PKCS#7 padding adds up to one block
  std::string blocks(plaintext.length() + block_size(), '\0');
  unsigned char *out = reinterpret_cast<unsigned char *>(&blocks[0]);
  int length = 0;
  if (EVP_EncryptUpdate(
          ctx.get(), out, &length,
          reinterpret_cast<const unsigned char *>(plaintext.data()),
          static_cast<int>(plaintext.length())) != 1) {
    return false;
  }
  int final_length = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out + length, &final_length) != 1)
    return false;
  // Padding is always added: 20 bytes of plaintext give 16 from the update and 16 from the final
  // call, and 16 bytes give 32 as well. With the 16 byte IV in front, the body is 48 bytes.
  blocks.resize(length + final_length);

  ciphertext->assign(reinterpret_cast<const char *>(iv.digest), iv_size());
  ciphertext->append(blocks);
  return true;
}

bool CipherAes256Cbc::DoDecrypt(const std::string &ciphertext, const Key &key,
                                std::string *plaintext) {
  // The IV and at least the padding block
  if (ciphertext.length() < iv_size() + block_size()) return false;
  // CBC output consists of whole blocks, so any other length is damaged or cut off.
  if ((ciphertext.length() - iv_size()) % block_size() != 0) return false;
  const unsigned char *iv =
      reinterpret_cast<const unsigned char *>(ciphertext.data());
  const unsigned char *in = iv + iv_size();
  const int in_length = static_cast<int>(ciphertext.length() - iv_size());

  EvpCipherContext ctx;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), NULL, key.data(), iv) !=
      1) {
    return false;
  }
  // OpenSSL asks for one block of room beyond the input length for the update call.
  std::string result(in_length + block_size(), '\0');
  unsigned char *out = reinterpret_cast<unsigned char *>(&result[0]);
  int length = 0;
  if (EVP_DecryptUpdate(ctx.get(), out, &length, in, in_length) != 1) {
    OPENSSL_cleanse(&result[0], result.length());
    return false;
  }
  int final_length = 0;
  // The update call holds back the last block, and this call strips its padding. For 32 bytes of
  // blocks the update yields 16 and this call 0 to 15; malformed padding makes it fail.
  if (EVP_DecryptFinal_ex(ctx.get(), out + length, &final_length) != 1) {
    // The update call has already written decrypted blocks here, so they are wiped before the
    // string is released.
    OPENSSL_cleanse(&result[0], result.length());
    return false;
  }
  result.resize(length + final_length);
  plaintext->swap(result);
  return true;
}

//------------------------------------------------------------------------------

bool CipherNone::DoEncrypt(const std::string &plaintext, const Key & /* key */,
                           std::string *ciphertext) {
  *ciphertext = plaintext;
  // The body is the plaintext itself; Encrypt still checks the key size and adds the header.
  return true;
}

bool CipherNone::DoDecrypt(const std::string &ciphertext, const Key & /* key */,
                           std::string *plaintext) {
  *plaintext = ciphertext;
  return true;
}

}  // namespace cipher
