/*
 * Checks how session tokens are issued, read and verified. Generating one yields three strings:
 * the token, a public id that can be read from the token alone, and a secret that the check needs
 * as well before it hands out the path. Two local helpers take a token apart and put it together
 * again, so that tests can change its id or its sealed blob and expect a refusal. The expiry tests
 * wait in real time.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kelvo/crypto/encrypt.h"
#include "kelvo/json_document.h"
#include "kelvo/receiver/session_token.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/string.h"

class T_SessionToken : public ::testing::Test {};

namespace {

// The outer JSON of a token, with token_id and blob (decoded) in the clear.
bool Open(const std::string &token, std::string *token_id,
          std::string *blob) {
  std::string outer;
  if (!Debase64(token, &outer)) return false;
  UniquePtr<JsonDocument> json(JsonDocument::Create(outer));
  if (!json.IsValid()) return false;
  std::string blob64;
  // There are two layers of Base64: the whole token, and the blob field inside its JSON. The chain
  // stops at the first failure, so the outputs only count when the result is true.
  return JsonDocument::GetFromJSON(json->root(), "token_id", token_id) &&
         JsonDocument::GetFromJSON(json->root(), "blob", &blob64) &&
         Debase64(blob64, blob);
}

// The reverse of Open(): takes the blob as raw bytes and encodes it before the outer encoding. The
// id goes in without JSON escaping, so a token that should pass the check needs an id free of
// quotes and backslashes.
std::string Seal(const std::string &token_id, const std::string &blob) {
  return Base64("{\"token_id\" : \"" + token_id + "\", \"blob\" : \"" +
                Base64(blob) + "\"}");
}

}  // anonymous namespace

TEST_F(T_SessionToken, GenerateBasic) {
  std::string session_token;
  std::string public_token_id;
  std::string token_secret;
  ASSERT_TRUE(receiver::GenerateSessionToken("some_key_id", "some_path", 10,
                                             &session_token, &public_token_id,
                                             &token_secret));
  ASSERT_FALSE(session_token.empty());
  ASSERT_FALSE(token_secret.empty());
  // The public id is key id and path joined with no separator, so two tokens for the same pair
  // share it.
  ASSERT_EQ("some_key_idsome_path", public_token_id);

  // A new secret for every token.
  std::string token2, id2, secret2;
  ASSERT_TRUE(receiver::GenerateSessionToken("some_key_id", "some_path", 10,
                                             &token2, &id2, &secret2));
  ASSERT_NE(token_secret, secret2);
  ASSERT_NE(session_token, token2);
}

TEST_F(T_SessionToken, GenerateWithInvalidParameters) {
  ASSERT_FALSE(receiver::GenerateSessionToken("key_id", "some_path", 10, NULL,
                                              NULL, NULL));
  std::string token, id, secret;
  ASSERT_FALSE(
      receiver::GenerateSessionToken("", "", 10, &token, &id, &secret));
  // an expiry beyond the clock's range
  ASSERT_FALSE(receiver::GenerateSessionToken("key_id", "some_path",
                                              UINT64_MAX, &token, &id,
                                              &secret));
}

TEST_F(T_SessionToken, GetTokenId) {
  std::string session_token, public_token_id, token_secret;
  ASSERT_TRUE(receiver::GenerateSessionToken("some_key_id", "some_path", 10,
                                             &session_token, &public_token_id,
                                             &token_secret));
  std::string recovered_token_id;
  // No secret is passed: the id is readable for anyone who holds the token, and this call says
  // nothing about whether the token is genuine.
  ASSERT_TRUE(receiver::GetTokenPublicId(session_token, &recovered_token_id));
  ASSERT_EQ(public_token_id, recovered_token_id);

  // Three ways to fail: no place for the result, a character outside the Base64 alphabet, and
  // well-formed JSON that lacks token_id.
  ASSERT_FALSE(receiver::GetTokenPublicId(session_token, NULL));
  ASSERT_FALSE(receiver::GetTokenPublicId("not*base64", &recovered_token_id));
  ASSERT_FALSE(
      receiver::GetTokenPublicId(Base64("{}"), &recovered_token_id));
}

TEST_F(T_SessionToken, CheckTokenSuccess) {
  std::string session_token, public_token_id, token_secret;
  ASSERT_TRUE(receiver::GenerateSessionToken("some_key_id", "some_path", 10,
                                             &session_token, &public_token_id,
                                             &token_secret));
  std::string path;
  ASSERT_EQ(receiver::kValid,
            receiver::CheckToken(session_token, token_secret, &path));
  ASSERT_EQ("some_path", path);
  // Without a place for the path even a good token counts as invalid.
  ASSERT_EQ(receiver::kInvalid,
            receiver::CheckToken(session_token, token_secret, NULL));
}

TEST_F(T_SessionToken, CheckExpiredTokenSlow) {
  std::string session_token, public_token_id, token_secret;
  // A lifetime of 0 puts the expiry at the moment of issue, so the token runs out as soon as the
  // clock ticks on.
  ASSERT_TRUE(receiver::GenerateSessionToken("some_key_id", "some_path", 0,
                                             &session_token, &public_token_id,
                                             &token_secret));
  // The token clock is the coarse monotonic clock in rounded seconds: one
  // second of sleep can read as no tick at all.
  sleep(2);
  std::string path;
  ASSERT_EQ(receiver::kExpired,
            receiver::CheckToken(session_token, token_secret, &path));
  ASSERT_EQ("", path);
}

// A path with quotes stays one value: it cannot add an "expiry" of its own.
TEST_F(T_SessionToken, PathWithJsonSyntax) {
  // Pasted raw between quotes, this text would end the path after "a" and start a second field;
  // its last backslash would then swallow the closing quote. Both characters need escaping for the
  // value to survive.
  const std::string hostile = "a\", \"expiry\" : \"99999999999999\\";
  std::string token, id, secret, path;
  ASSERT_TRUE(
      receiver::GenerateSessionToken("key", hostile, 0, &token, &id, &secret));
  sleep(2);
  // With lifetime 0, an expiry taken from the path would make the token look valid, so kExpired
  // shows that the real field was read.
  ASSERT_EQ(receiver::kExpired, receiver::CheckToken(token, secret, &path));

  ASSERT_TRUE(
      receiver::GenerateSessionToken("key", hostile, 10, &token, &id, &secret));
  ASSERT_EQ(receiver::kValid, receiver::CheckToken(token, secret, &path));
  ASSERT_EQ(hostile, path);
}

TEST_F(T_SessionToken, RefuseForgedTokens) {
  std::string token, id, secret;
  ASSERT_TRUE(receiver::GenerateSessionToken("key", "lease/path", 10, &token,
                                             &id, &secret));
  std::string other_token, other_id, other_secret;
  ASSERT_TRUE(receiver::GenerateSessionToken("key", "lease/path", 10,
                                             &other_token, &other_id,
                                             &other_secret));
  std::string token_id, blob;
  ASSERT_TRUE(Open(token, &token_id, &blob));
  ASSERT_EQ(id, token_id);
  // sanity: re-sealing the same parts gives a valid token
  std::string path;
  ASSERT_EQ(receiver::kValid,
            receiver::CheckToken(Seal(token_id, blob), secret, &path));

  // another token's secret
  ASSERT_EQ(receiver::kInvalid,
            receiver::CheckToken(token, other_secret, &path));
  ASSERT_EQ(receiver::kInvalid,
            receiver::CheckToken(other_token, secret, &path));

  // every single flipped byte of the sealed blob
  for (size_t i = 0; i < blob.size(); ++i) {
    std::string flipped = blob;
    flipped[i] ^= 0x01;
    ASSERT_EQ(receiver::kInvalid,
              receiver::CheckToken(Seal(token_id, flipped), secret, &path))
        << "byte " << i;
  }
  // a changed public id, also by moving a byte between id and ciphertext
  ASSERT_EQ(receiver::kInvalid,
            receiver::CheckToken(Seal("key/other", blob), secret, &path));
  // The id "keylease/path" has 13 bytes. With one byte moved over, id and blob still join to the
  // same bytes, but the length in front of them in the tag's input goes from 13 to 14.
  ASSERT_EQ(receiver::kInvalid,
            receiver::CheckToken(Seal(token_id + blob.substr(0, 1),
                                      blob.substr(1)),
                                 secret, &path));
  // cut-off tags
  ASSERT_EQ(receiver::kInvalid,
            receiver::CheckToken(Seal(token_id, blob.substr(0, 32)), secret,
                                 &path));
  ASSERT_EQ(receiver::kInvalid,
            receiver::CheckToken(Seal(token_id, ""), secret, &path));

  // A plaintext envelope is refused even when it is correctly tagged: build
  // one with the same derivation as the issuer would.
  std::string secret_bytes;
  ASSERT_TRUE(Debase64(secret, &secret_bytes));
  UniquePtr<cipher::Key> null_key(cipher::Key::CreateRandomly(32));
  ASSERT_TRUE(null_key.IsValid());
  cipher::CipherNone none;
  std::string none_envelope;
  ASSERT_TRUE(none.Encrypt("{\"path\" : \"lease/path\", \"expiry\" : "
                           "\"99999999999\"}",
                           *null_key, &none_envelope));
  // The authentication key is an HMAC of a fixed label, keyed with the decoded secret; true asks
  // for raw bytes instead of hex.
  const std::string auth_key = shash::Hmac256(
      secret_bytes, "kelvo session token authentication key", true);
  // The tag covers "13:keylease/path" followed by the envelope, and the blob is the envelope with
  // the tag behind it.
  const std::string tag = shash::Hmac256(
      auth_key, StringifyUint(token_id.size()) + ":" + token_id + none_envelope,
      true);
  ASSERT_EQ(receiver::kInvalid,
            receiver::CheckToken(Seal(token_id, none_envelope + tag), secret,
                                 &path));

  // garbage in every layer
  ASSERT_EQ(receiver::kInvalid, receiver::CheckToken("", secret, &path));
  ASSERT_EQ(receiver::kInvalid,
            receiver::CheckToken("@@not base64@@", secret, &path));
  ASSERT_EQ(receiver::kInvalid,
            receiver::CheckToken(Base64("[1, 2]"), secret, &path));
  ASSERT_EQ(receiver::kInvalid, receiver::CheckToken(token, "", &path));
  // "short" decodes properly but is only five bytes, so the secret's length matters too.
  ASSERT_EQ(receiver::kInvalid,
            receiver::CheckToken(token, Base64("short"), &path));
  ASSERT_EQ("lease/path", path);  // untouched since the valid check
}
