// An authorization helper for the authorization tests, run by the client
// over its standard input and output. It answers the handshake, grants the
// membership "m" (any other one is refused) and hands out as bearer token
// the environment it was started with, entries separated by ";".

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kelvo/json_document.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"

extern char **environ;

namespace {

bool ReadFrame(std::string *msg) {
  uint32_t header[2];
  if (SafeRead(0, header, sizeof(header)) != sizeof(header)) return false;
  if (header[0] != 1 || header[1] > 64 * 1024) return false;
  msg->resize(header[1]);
  if (header[1] == 0) return true;
  return SafeRead(0, &(*msg)[0], header[1]) ==
         static_cast<ssize_t>(header[1]);
}

bool WriteFrame(const std::string &msg) {
  uint32_t header[2] = {1, static_cast<uint32_t>(msg.size())};
  return SafeWrite(1, header, sizeof(header)) &&
         SafeWrite(1, msg.data(), msg.size());
}

std::string Environment() {
  std::string result;
  for (char **e = environ; *e != NULL; ++e) {
    if (!result.empty()) result += ";";
    result += *e;
  }
  return result;
}

}  // anonymous namespace

int main() {
  std::string msg;
  while (ReadFrame(&msg)) {
    UniquePtr<JsonDocument> json(JsonDocument::Create(msg));
    if (!json.IsValid()) return 2;
    JSON *inner = JsonDocument::SearchInObject(json->root(), "kelvo_authz_v1",
                                               JSON_OBJECT);
    int msgid = -1;
    if (inner == NULL || !JsonDocument::GetFromJSON<int>(inner, "msgid", &msgid))
      return 2;
    switch (msgid) {
      case 0:
        if (!WriteFrame("{\"kelvo_authz_v1\":{\"msgid\":1,\"revision\":0}}"))
          return 3;
        break;
      case 2: {
        std::string membership_b64, membership;
        if (!JsonDocument::GetFromJSON<std::string>(inner, "membership",
                                                    &membership_b64) ||
            !Debase64(membership_b64, &membership)) {
          return 2;
        }
        const int status = (membership == "m") ? 0 : 3;
        const std::string reply =
            "{\"kelvo_authz_v1\":{\"msgid\":3,\"revision\":0,\"status\":" +
            StringifyInt(status) + ",\"ttl\":60,\"bearer_token\":\"" +
            JsonDocument::EscapeString(Environment()) + "\"}}";
        if (!WriteFrame(reply)) return 3;
        break;
      }
      case 4:
        return 0;
      default:
        return 2;
    }
  }
  return 0;
}
