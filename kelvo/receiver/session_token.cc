/*
 * Makes and checks session tokens that carry a lease path and an expiry time. Generation draws a
 * random secret, derives an encryption key and an authentication key from it, encrypts path and
 * expiry, appends a tag and wraps the result together with a readable id in Base64-coded JSON.
 * Checking goes through the same layers inwards and compares the tag before it decrypts anything.
 * Nothing is stored between the calls: the token and its separately returned secret hold all that
 * a check needs besides the clock.
 */
#include "kelvo/receiver/session_token.h"

#include <openssl/crypto.h>

#include "kelvo/crypto/encrypt.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/json_document.h"
#include "kelvo/json_document_write.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/string.h"

namespace receiver {

namespace {

// Length of the random secret in bytes; CheckToken refuses a secret that decodes to any other
// length.
const unsigned kKeySize = 32;
const unsigned kTagSize = 32;  // HMAC-SHA-256

// Labels of the two subkeys derived from the token secret: one key must
// never serve both to encrypt and to authenticate.
const char *kEncryptionLabel = "kelvo session token encryption key";
// Generation and checking must use the same labels: after a change here, tokens already handed out
// fail the tag comparison.
const char *kAuthenticationLabel = "kelvo session token authentication key";

// Escapes the value but not the key, so keys must be plain literals, as they are in this code.
std::string MakeMember(const std::string &key, const std::string &value) {
  return "\"" + key + "\" : \"" + JsonStringGenerator::Escape(value) + "\"";
}

std::string MakeObject(const std::string &key1, const std::string &value1,
                       const std::string &key2, const std::string &value2) {
  return "{" + MakeMember(key1, value1) + ", " + MakeMember(key2, value2) +
         "}";
}

// The tag covers the public id and the ciphertext; the id's length comes
// first so that no byte can move from one to the other.
std::string ComputeTag(const std::string &auth_key,
                       const std::string &public_id,
                       const std::string &ciphertext) {
  // Without the length, the id "ab" with ciphertext "cX" and the id "abc" with "X" would give the
  // same message; with it they are "2:abcX" and "3:abcX".
  const std::string message =
      StringifyUint(public_id.size()) + ":" + public_id + ciphertext;
  return shash::Hmac256(auth_key, message, true);
}

// The first lookup may have filled token_id when the second one fails. Callers therefore pass
// local strings and leave their own outputs alone on failure.
bool ReadOuterToken(const std::string &token, std::string *token_id,
                    std::string *blob) {
  std::string outer;
  if (!Debase64(token, &outer)) return false;
  UniquePtr<JsonDocument> json(JsonDocument::Create(outer));
  if (!json.IsValid() || json->root() == NULL ||
      json->root()->type != JSON_OBJECT) {
    return false;
  }
  return JsonDocument::GetFromJSON(json->root(), "token_id", token_id) &&
         JsonDocument::GetFromJSON(json->root(), "blob", blob);
}

}  // anonymous namespace

bool GenerateSessionToken(const std::string &key_id, const std::string &path,
                          uint64_t max_lease_time, std::string *session_token,
                          std::string *public_token_id,
                          std::string *token_secret) {
  if (session_token == NULL || public_token_id == NULL ||
      token_secret == NULL) {
    return false;
  }
  if (key_id.empty() && path.empty()) return false;

  UniquePtr<cipher::Key> secret(cipher::Key::CreateRandomly(kKeySize));
  if (!secret.IsValid()) return false;
  const std::string secret_bytes(
      reinterpret_cast<const char *>(secret->data()), secret->size());
  UniquePtr<cipher::Key> encryption_key(cipher::Key::CreateFromString(
      shash::Hmac256(secret_bytes, kEncryptionLabel, true)));
  const std::string auth_key =
      shash::Hmac256(secret_bytes, kAuthenticationLabel, true);
  UniquePtr<cipher::Cipher> cipher(cipher::Cipher::Create(cipher::kAes256Cbc));
  if (!encryption_key.IsValid() || !cipher.IsValid()) return false;

  // The id stays readable in the token. The path that CheckToken returns comes from the encrypted
  // body, not from here.
  const std::string public_id = key_id + path;

  const uint64_t now = platform_monotonic_time();
  // Keeps the sum below from wrapping around to a time in the past. The lease time must be in the
  // unit of the clock: 1000 plus 7200 expires at 8200.
  if (max_lease_time > UINT64_MAX - now) return false;
  const uint64_t expiry = now + max_lease_time;

  // The expiry is written as a string, so the full uint64_t range survives the JSON; CheckToken
  // parses it back.
  const std::string body =
      MakeObject("path", path, "expiry", StringifyUint(expiry));
  std::string ciphertext;
  if (!cipher->Encrypt(body, *encryption_key, &ciphertext)) return false;
  const std::string tag = ComputeTag(auth_key, public_id, ciphertext);

  // The tag has a fixed size and comes last, so the blob needs no length field to be split again.
  const std::string outer =
      MakeObject("token_id", public_id, "blob", Base64(ciphertext + tag));

  *session_token = Base64(outer);
  *public_token_id = public_id;
  *token_secret = secret->ToBase64();
  return true;
}

bool GetTokenPublicId(const std::string &token, std::string *public_id) {
  if (public_id == NULL) return false;
  std::string token_id;
  std::string blob;
  if (!ReadOuterToken(token, &token_id, &blob)) return false;
  *public_id = token_id;
  return true;
}

TokenCheckResult CheckToken(const std::string &token,
                            const std::string &secret,
                            std::string *lease_path) {
  if (lease_path == NULL) return kInvalid;

  std::string token_id;
  std::string blob;
  if (!ReadOuterToken(token, &token_id, &blob)) return kInvalid;

  std::string secret_bytes;
  if (!Debase64(secret, &secret_bytes) || secret_bytes.size() != kKeySize)
    return kInvalid;
  UniquePtr<cipher::Key> encryption_key(cipher::Key::CreateFromString(
      shash::Hmac256(secret_bytes, kEncryptionLabel, true)));
  const std::string auth_key =
      shash::Hmac256(secret_bytes, kAuthenticationLabel, true);
  if (!encryption_key.IsValid()) return kInvalid;

  std::string sealed;
  // At least one byte must remain in front of the tag, because the header byte is read from
  // ciphertext[0] below.
  if (!Debase64(blob, &sealed) || sealed.size() <= kTagSize) return kInvalid;
  const std::string ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  const std::string tag = sealed.substr(sealed.size() - kTagSize);
  const std::string expected_tag = ComputeTag(auth_key, token_id, ciphertext);
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
  // reveal how much of a tag was right.
  if (CRYPTO_memcmp(tag.data(), expected_tag.data(), kTagSize) != 0)
    return kInvalid;

  // Only our own kind of envelope: the header's high nibble names the
  // algorithm, and a plaintext envelope would bypass the encryption.
  const unsigned char header = static_cast<unsigned char>(ciphertext[0]);
  if ((header >> 4) != cipher::kAes256Cbc) return kInvalid;

  std::string body;
  if (!cipher::Cipher::Decrypt(ciphertext, *encryption_key, &body))
    return kInvalid;

  UniquePtr<JsonDocument> json(JsonDocument::Create(body));
  if (!json.IsValid() || json->root() == NULL ||
      json->root()->type != JSON_OBJECT) {
    return kInvalid;
  }
  std::string path;
  std::string expiry_text;
  if (!JsonDocument::GetFromJSON(json->root(), "path", &path) ||
      !JsonDocument::GetFromJSON(json->root(), "expiry", &expiry_text)) {
    return kInvalid;
  }
  uint64_t expiry;
  if (!String2Uint64Parse(expiry_text, &expiry)) return kInvalid;

  // Reached after all other checks, so kExpired means a genuine token that is too old. The expiry
  // itself still counts as valid: with 8200, the token expires at 8201.
  if (expiry < platform_monotonic_time()) return kExpired;
  *lease_path = path;
  return kValid;
}

}  // namespace receiver
