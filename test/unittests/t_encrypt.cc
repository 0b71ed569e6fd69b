/*
 * Unit tests for key handling, key lookup and envelope encryption. Keys are created at random,
 * from a string or from a file, and then passed to a concrete cipher's Encrypt, while decryption
 * goes through the static Cipher::Decrypt, which learns the algorithm from the envelope itself.
 * Creation reports failure through an invalid pointer, so the tests use ASSERT_TRUE on IsValid
 * where a later line dereferences the key, and EXPECT where the test can go on. Each test builds
 * its own keys and shares no state with the others.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "kelvo/crypto/encrypt.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace cipher {

TEST(T_Encrypt, Entropy) {
  // Each key is released at the end of its pass, so just one of the 100000 is alive at a time.
  for (unsigned i = 0; i < 100000; ++i) {
    UniquePtr<Key> k(Key::CreateRandomly(32));
    ASSERT_TRUE(k.IsValid());
  }
  UniquePtr<Key> k1(Key::CreateRandomly(1));
  ASSERT_TRUE(k1.IsValid());
  EXPECT_EQ(1U, k1->size());
  UniquePtr<Key> a(Key::CreateRandomly(32));
  UniquePtr<Key> b(Key::CreateRandomly(32));
  ASSERT_TRUE(a.IsValid() && b.IsValid());
  // Two independent 32-byte keys match with a chance of 1 in 2^256, so equality here means the
  // random source is broken.
  EXPECT_NE(0, memcmp(a->data(), b->data(), 32));
  // Valid sizes run from 1 to Key::kMaxSize inclusive; both neighbours of that range must give an
  // invalid pointer.
  EXPECT_FALSE(UniquePtr<Key>(Key::CreateRandomly(0)).IsValid());
  EXPECT_FALSE(UniquePtr<Key>(Key::CreateRandomly(Key::kMaxSize + 1)).IsValid());
}

TEST(T_Encrypt, KeyFiles) {
  UniquePtr<Key> k(Key::CreateRandomly(32));
  ASSERT_TRUE(k.IsValid());
  std::string tmp_path;
  FILE *f = CreateTempFile("./key", 0600, "w+", &tmp_path);
  ASSERT_TRUE(f != NULL);
  // Only the path is needed from here on, because SaveToFile and CreateFromFile open the file by
  // name.
  fclose(f);

  // The parent directory does not exist, so the file cannot be created and the error has to come
  // back as false.
  EXPECT_FALSE(k->SaveToFile("/no/such/file"));
  EXPECT_TRUE(k->SaveToFile(tmp_path));
  UniquePtr<Key> k_restore1(Key::CreateFromFile(tmp_path));
  ASSERT_TRUE(k_restore1.IsValid());
  EXPECT_EQ(k->size(), k_restore1->size());
  // The size check above does not stop the test, so the shorter length keeps memcmp inside both
  // buffers if the sizes differ.
  EXPECT_EQ(0, memcmp(k->data(), k_restore1->data(),
                      std::min(k->size(), k_restore1->size())));

  // An empty file must be rejected just like an empty key string.
  EXPECT_EQ(0, truncate(tmp_path.c_str(), 0));
  UniquePtr<Key> k_restore2(Key::CreateFromFile(tmp_path));
  EXPECT_FALSE(k_restore2.IsValid());

  // Too long to be a key
  ASSERT_TRUE(SafeWriteToFile(std::string(Key::kMaxSize + 1, 'k'), tmp_path,
                              0600));
  EXPECT_FALSE(UniquePtr<Key>(Key::CreateFromFile(tmp_path)).IsValid());

  // Removing the file serves two checks: loading from a missing path must fail, and the later
  // SaveToFile has to create the file itself. Otherwise the mode check would see the permissions
  // set by CreateTempFile.
  unlink(tmp_path.c_str());
  UniquePtr<Key> k_restore3(Key::CreateFromFile(tmp_path));
  EXPECT_FALSE(k_restore3.IsValid());

  // A new key file is readable by its owner only
  ASSERT_TRUE(k->SaveToFile(tmp_path));
  struct stat info;
  ASSERT_EQ(0, stat(tmp_path.c_str(), &info));
  // The mask drops the file type bits from st_mode and leaves the nine permission bits.
  EXPECT_EQ(0600U, info.st_mode & 0777);
  unlink(tmp_path.c_str());
}

TEST(T_Encrypt, KeyStrings) {
  UniquePtr<Key> k_invalid_small(Key::CreateFromString(""));
  EXPECT_FALSE(k_invalid_small.IsValid());
  UniquePtr<Key> k_invalid_big(
      Key::CreateFromString(std::string(Key::kMaxSize + 1, 'X')));
  EXPECT_FALSE(k_invalid_big.IsValid());
  UniquePtr<Key> k_max_size(
      Key::CreateFromString(std::string(Key::kMaxSize, 'X')));
  EXPECT_TRUE(k_max_size.IsValid());

  const std::string secret = "Some key for use";
  UniquePtr<Key> k(Key::CreateFromString(secret));
  ASSERT_TRUE(k.IsValid());
  EXPECT_EQ(Base64(secret), k->ToBase64());
  // Bytes are kept as they are, zero bytes included
  const std::string binary("a\0b\xff", 4);
  // The explicit length of 4 covers 'a', the zero byte, 'b' and 0xff; without it the string would
  // end after 'a'.
  UniquePtr<Key> k_binary(Key::CreateFromString(binary));
  ASSERT_TRUE(k_binary.IsValid());
  EXPECT_EQ(binary, std::string(reinterpret_cast<const char *>(
                                    k_binary->data()),
                                k_binary->size()));
}

TEST(T_Encrypt, MemoryKeyDatabase) {
  MemoryKeyDatabase database;
  UniquePtr<Key> k(Key::CreateRandomly(32));
  std::string id;
  EXPECT_TRUE(database.StoreNew(k.weak_ref(), &id));
  const std::string first_id = id;
  // Storing the same key twice is refused, and id must still hold the first identifier afterwards.
  EXPECT_FALSE(database.StoreNew(k.weak_ref(), &id));
  EXPECT_EQ(first_id, id);
  EXPECT_EQ(NULL, database.Find("not available"));
  const Key *found = database.Find(id);
  // Find returns the very pointer that was stored, not a copy of the key.
  EXPECT_EQ(k.weak_ref(), found);

  UniquePtr<Key> k2(Key::CreateRandomly(32));
  std::string id2;
  EXPECT_TRUE(database.StoreNew(k2.weak_ref(), &id2));
  EXPECT_NE(id, id2);
  EXPECT_EQ(k2.weak_ref(), database.Find(id2));
  EXPECT_EQ(k.weak_ref(), database.Find(id));
}

TEST(T_Encrypt, DecryptWrongEnvelope) {
  UniquePtr<Key> k(Key::CreateRandomly(32));
  ASSERT_TRUE(k.IsValid());
  // One byte is a valid Key but fits no cipher used here, which lets the table reach the key size
  // check.
  UniquePtr<Key> k_bad(Key::CreateRandomly(1));
  ASSERT_TRUE(k_bad.IsValid());

  struct Case {
    std::string envelope;
    const Key *key;
    bool result;
  };
  // The first byte of an envelope holds the algorithm in its upper four bits and the version in
  // its lower four. For example, 0x10 is algorithm 1 with version 0, and 0xF0 is algorithm 15 with
  // version 0.
  const Case cases[] = {
      {"", k.weak_ref(), false},
      {"\xF0", k.weak_ref(), false},  // unknown algorithm
      {"\x0F", k.weak_ref(), false},  // unknown envelope version
      {"\x10", k_bad.weak_ref(), false},  // key of the wrong size
      {"\x10", k.weak_ref(), true},  // empty plain envelope
      {"\x00", k.weak_ref(), false},  // AES without IV
  };
  for (const Case &c : cases) {
    // The preset text shows that Decrypt clears its output even when it fails.
    std::string plaintext = "stale";
    EXPECT_EQ(c.result, Cipher::Decrypt(c.envelope, *c.key, &plaintext))
        << "envelope of " << c.envelope.length() << " bytes";
    EXPECT_EQ("", plaintext);
  }
}

TEST(T_Encrypt, None) {
  CipherNone cipher;
  UniquePtr<Key> k(Key::CreateRandomly(32));
  ASSERT_TRUE(k.IsValid());
  const std::string empty;
  const std::string dummy = "Hello, World!";
  std::string ciphertext;
  std::string plaintext;

  EXPECT_TRUE(cipher.Encrypt(empty, *k, &ciphertext));
  EXPECT_TRUE(Cipher::Decrypt(ciphertext, *k, &plaintext));
  EXPECT_EQ(empty, plaintext);

  EXPECT_TRUE(cipher.Encrypt(dummy, *k, &ciphertext));
  // The plain cipher adds just the header byte, so 13 characters become 14.
  EXPECT_EQ(1 + dummy.length(), ciphertext.length());
  EXPECT_TRUE(Cipher::Decrypt(ciphertext, *k, &plaintext));
  EXPECT_EQ(dummy, plaintext);
}

TEST(T_Encrypt, Aes_256_Cbc) {
  CipherAes256Cbc cipher;
  UniquePtr<Key> k(Key::CreateRandomly(32));
  ASSERT_TRUE(k.IsValid());
  const std::string empty;
  const std::string dummy = "Hello, World!";
  // The Base64 form of 32 bytes has 44 characters, so this text spans several 16-byte AES blocks,
  // while dummy fits into one.
  const std::string dummy2 = k->ToBase64();
  std::string ciphertext;
  std::string ciphertext_two;
  std::string plaintext;

  EXPECT_TRUE(cipher.Encrypt(empty, *k, &ciphertext));
  EXPECT_TRUE(Cipher::Decrypt(ciphertext, *k, &plaintext));
  EXPECT_EQ(empty, plaintext);

  EXPECT_TRUE(cipher.Encrypt(dummy, *k, &ciphertext));
  EXPECT_TRUE(cipher.Encrypt(dummy, *k, &ciphertext_two));
  // Same key and same text must still differ, because each Encrypt call uses a fresh IV.
  EXPECT_NE(ciphertext, ciphertext_two);
  EXPECT_EQ(std::string::npos, ciphertext.find(dummy));
  EXPECT_TRUE(Cipher::Decrypt(ciphertext, *k, &plaintext));
  EXPECT_EQ(dummy, plaintext);

  EXPECT_TRUE(cipher.Encrypt(dummy2, *k, &ciphertext));
  EXPECT_TRUE(Cipher::Decrypt(ciphertext, *k, &plaintext));
  EXPECT_EQ(dummy2, plaintext);

  // A truncated envelope never yields partial plaintext
  const size_t lengths[] = {1, 17, ciphertext.length() - 1};
  // With a 1-byte header and a 16-byte IV, length 1 has no IV, length 17 has an IV but no data,
  // and the last one cuts the final block short. plaintext still holds dummy2 at first, so the
  // check for an empty string also covers clearing.
  for (size_t length : lengths) {
    EXPECT_FALSE(Cipher::Decrypt(ciphertext.substr(0, length), *k, &plaintext))
        << length;
    EXPECT_EQ("", plaintext);
  }

  // Another key of the right size does not give the plaintext back
  UniquePtr<Key> other(Key::CreateRandomly(32));
  ASSERT_TRUE(other.IsValid());
  std::string wrong;
  // Both outcomes are accepted: garbage from a wrong key can by chance end in valid padding, so
  // Decrypt may return true, but the text must then differ.
  if (Cipher::Decrypt(ciphertext, *other, &wrong)) {
    EXPECT_NE(dummy2, wrong);
  }

  // Encryption refuses keys of the wrong size
  UniquePtr<Key> short_key(Key::CreateRandomly(16));
  // 16 bytes would suit AES-128, but this cipher takes 32-byte keys only.
  EXPECT_FALSE(cipher.Encrypt(dummy, *short_key, &ciphertext));

  // Created by algorithm, the same envelope
  UniquePtr<Cipher> created(Cipher::Create(kAes256Cbc));
  EXPECT_EQ(kAes256Cbc, created->algorithm());
  EXPECT_TRUE(created->Encrypt(dummy, *k, &ciphertext));
  EXPECT_TRUE(Cipher::Decrypt(ciphertext, *k, &plaintext));
  EXPECT_EQ(dummy, plaintext);
}

TEST(T_Encrypt, Aes_256_Cbc_Iv) {
  CipherAes256Cbc cipher;
  UniquePtr<Key> key(Key::CreateRandomly(cipher.key_size()));
  ASSERT_TRUE(key.IsValid());
  shash::Md5 md5;
  for (unsigned i = 0; i < 100000; ++i) {
    shash::Md5 next_iv = cipher.GenerateIv(*key);
    // Each IV is compared with its direct predecessor, and the first one with a
    // default-constructed Md5. ASSERT ends the loop at the first repeat instead of reporting it
    // many times.
    ASSERT_NE(md5, next_iv);
    md5 = next_iv;
  }
}

}  // namespace cipher
