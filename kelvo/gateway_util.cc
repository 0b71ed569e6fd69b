/*
 * Reads a gateway key from a text file. ReadGatewayKey() wraps ReadKeys(), which loads the file
 * and passes its content to ParseKey(). A failure at any of these stages, be it opening, reading
 * or parsing, ends as false or, from ReadGatewayKey(), as an invalid key.
 */
#include "kelvo/gateway_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"

namespace gateway {

int APIVersion() { return 2; }

GatewayKey ReadGatewayKey(const std::string &key_file_name) {
  std::string id;
  std::string secret;
  if (ReadKeys(key_file_name, &id, &secret)) return GatewayKey(id, secret);
  return GatewayKey();
}

bool ReadKeys(const std::string &key_file_name, std::string *key_id,
              std::string *secret) {
  if (key_id == NULL || secret == NULL) return false;

  const int key_file_fd = open(key_file_name.c_str(), O_RDONLY);
  if (key_file_fd < 0) return false;

  std::string body;
  const bool read_ok = SafeReadToString(key_file_fd, &body);
  // Closed before the result is checked, so that a failed read does not leak the descriptor.
  close(key_file_fd);
  if (!read_ok) return false;

  return ParseKey(body, key_id, secret);
}

bool ParseKey(const std::string &body, std::string *key_id,
              std::string *secret) {
  std::string line = GetLineMem(body.data(), static_cast<int>(body.size()));
  line = Trim(ReplaceAll(line, "\t", " "));

  // Shrinks runs of blanks to one, since an extra blank could yield an empty token and spoil the
  // count of three. "plain_text", two tabs, "id", a blank and "key" become "plain_text id key".
  std::string collapsed;
  collapsed.reserve(line.size());
  for (std::string::const_iterator i = line.begin(); i != line.end(); ++i) {
    const bool after_blank =
        !collapsed.empty() && collapsed[collapsed.size() - 1] == ' ';
    if (*i == ' ' && after_blank) continue;
    collapsed.push_back(*i);
  }

  // Exactly type, id and secret: a line without a secret is refused too.
  const std::vector<std::string> tokens = SplitString(collapsed, ' ');
  if (tokens.size() != 3) return false;
  if (tokens[0] != "plain_text") return false;

  *key_id = tokens[1];
  *secret = tokens[2];
  return true;
}

}  // namespace gateway
