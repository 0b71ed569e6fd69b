#ifndef KELVO_CRYPTO_ENCRYPT_H_
#define KELVO_CRYPTO_ENCRYPT_H_

// Symmetric keys and ciphers.  Encrypt writes a self-describing envelope:
// one header byte (algorithm in the high nibble, envelope version in the low
// one), then what the algorithm needs (for AES: the IV and the CBC blocks).

#include <pthread.h>
#include <stdint.h>

#include <map>
#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/util/single_copy.h"

namespace cipher {

enum Algorithms {
  kAes256Cbc = 0,
  kNone,
};

class Key : SingleCopy {
 public:
  static const unsigned kMaxSize = 64;

  // Null for a size of 0 or above kMaxSize.
  static Key *CreateRandomly(const unsigned size);
  // Key files hold the raw key bytes.
  static Key *CreateFromFile(const std::string &path);
  static Key *CreateFromString(const std::string &key);

  // Wipes the key bytes.
  ~Key();

  // Creates the file with mode 0600 if it does not exist.
  bool SaveToFile(const std::string &path);
  std::string ToBase64() const;

  unsigned size() const { return size_; }
  const unsigned char *data() const { return data_; }

 private:
  Key() : data_(NULL), size_(0) {}

  unsigned char *data_;
  unsigned size_;
};

// Keys by identifier.  Does not own the keys: they must outlive their entry
// or never be looked up again once freed.
class MemoryKeyDatabase : SingleCopy {
 public:
  MemoryKeyDatabase();
  ~MemoryKeyDatabase();
  // False if the key is already stored; *id receives a fresh identifier.
  bool StoreNew(const Key *key, std::string *id);
  // Null for an unknown identifier.
  const Key *Find(const std::string &id);

 private:
  pthread_mutex_t lock_;
  std::map<std::string, const Key *> database_;
};

class Cipher {
 public:
  static Cipher *Create(const Algorithms a);

  virtual ~Cipher() {}
  virtual std::string name() = 0;
  virtual Algorithms algorithm() = 0;
  virtual unsigned key_size() = 0;
  virtual unsigned iv_size() = 0;
  virtual unsigned block_size() = 0;

  bool Encrypt(const std::string &plaintext, const Key &key,
               std::string *ciphertext);
  // Reads the algorithm from the envelope.  On failure *plaintext is empty.
  static bool Decrypt(const std::string &ciphertext, const Key &key,
                      std::string *plaintext);

 protected:
  Cipher() {}
  virtual bool DoEncrypt(const std::string &plaintext, const Key &key,
                         std::string *ciphertext) = 0;
  virtual bool DoDecrypt(const std::string &ciphertext, const Key &key,
                         std::string *plaintext) = 0;
};

class CipherAes256Cbc : public Cipher {
 public:
  virtual ~CipherAes256Cbc() {}
  virtual std::string name() { return "AES-256-CBC"; }
  virtual Algorithms algorithm() { return kAes256Cbc; }
  virtual unsigned key_size() { return 32; }
  virtual unsigned iv_size() { return 16; }
  virtual unsigned block_size() { return 16; }

  // A fresh random IV for each message.
  shash::Md5 GenerateIv(const Key &key);

 protected:
  virtual bool DoEncrypt(const std::string &plaintext, const Key &key,
                         std::string *ciphertext);
  virtual bool DoDecrypt(const std::string &ciphertext, const Key &key,
                         std::string *plaintext);
};

// Carries the plaintext unchanged; for tests and trusted channels only.
class CipherNone : public Cipher {
 public:
  virtual ~CipherNone() {}
  virtual std::string name() { return "NONE"; }
  virtual Algorithms algorithm() { return kNone; }
  virtual unsigned key_size() { return 32; }
  virtual unsigned iv_size() { return 0; }
  virtual unsigned block_size() { return 1; }

 protected:
  virtual bool DoEncrypt(const std::string &plaintext, const Key &key,
                         std::string *ciphertext);
  virtual bool DoDecrypt(const std::string &ciphertext, const Key &key,
                         std::string *plaintext);
};

}  // namespace cipher

#endif  // KELVO_CRYPTO_ENCRYPT_H_
