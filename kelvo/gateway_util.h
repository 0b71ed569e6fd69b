#ifndef KELVO_GATEWAY_UTIL_H_
#define KELVO_GATEWAY_UTIL_H_

#include <string>

namespace gateway {

// The key with which a publisher signs its requests to the gateway.
class GatewayKey {
 public:
  GatewayKey() : id_(), secret_(), valid_(false) {}
  GatewayKey(const std::string &id, const std::string &secret)
      : id_(id), secret_(secret), valid_(true) {}

  bool IsValid() const { return valid_; }
  const std::string &id() const { return id_; }
  const std::string &secret() const { return secret_; }

 private:
  std::string id_;
  std::string secret_;
  bool valid_;
};

// Version of the gateway API that we speak.
int APIVersion();

// The key of a key file; an invalid key when the file cannot be read.
GatewayKey ReadGatewayKey(const std::string &key_file_name);

bool ReadKeys(const std::string &key_file_name, std::string *key_id,
              std::string *secret);

// Parses the first line of a key file: "plain_text", the key id and the
// secret, separated by blanks or tabs. Leaves the outputs alone on failure.
bool ParseKey(const std::string &body, std::string *key_id,
              std::string *secret);

}  // namespace gateway

#endif  // KELVO_GATEWAY_UTIL_H_
