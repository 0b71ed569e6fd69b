/*
 * Converts an Activity to and from its JSON text. ToJSONString builds the text by hand, escaping
 * strings through JsonString and wrapping the manifest in Base64; FromJSONString parses the text,
 * checks the type and reads the members one after another, undoing the Base64 at the end. Each
 * failure is logged and ends the parse with false.
 */
#include "kelvo/notify/messages.h"

#include <cassert>
#include <cstdio>

#include "kelvo/json_document.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/string.h"

namespace notify {
namespace msg {

namespace {

// A JSON string value: quotes, backslashes and control characters escaped,
// so that no repository name or time stamp can break out of its member.
std::string JsonString(const std::string &value) {
  std::string result = "\"";
  for (unsigned i = 0; i < value.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and get caught
    // by the test against 0x20.
    const unsigned char c = value[i];
    if (c == '"' || c == '\\') {
      result.push_back('\\');
      result.push_back(c);
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      result += escaped;
    } else {
      result.push_back(c);
    }
  }
  return result + "\"";
}

const int kErrorMask = kLogSyslogErr | kLogStderr;

}  // anonymous namespace

Activity::Activity() : version_(0) {}

Activity::~Activity() {}

bool Activity::operator==(const Activity &other) const {
  return (version_ == other.version_) && (timestamp_ == other.timestamp_) &&
         (repository_ == other.repository_) && (manifest_ == other.manifest_);
}

void Activity::ToJSONString(std::string *s) {
  assert(s);
  *s = "{ \"version\" : " + StringifyInt(version_) +
       ", \"timestamp\" : " + JsonString(timestamp_) +
       ", \"type\" : \"activity\"" +
       ", \"repository\" : " + JsonString(repository_) +
       ", \"manifest\" : " + JsonString(Base64(manifest_)) + "}";
}

bool Activity::FromJSONString(const std::string &s) {
  const UniquePtr<JsonDocument> m(JsonDocument::Create(s));
  if (!m.IsValid()) {
    LogKelvo(kLogKelvo, kErrorMask, "Could not create JSON document.");
    return false;
  }

  std::string message_type;
  if (!JsonDocument::GetFromJSON(m->root(), "type", &message_type)) {
    LogKelvo(kLogKelvo, kErrorMask, "Could not read message type.");
    return false;
  }
  // Checked before any member is written, so a message of another type leaves this object
  // unchanged.
  if (message_type != "activity") {
    LogKelvo(kLogKelvo, kErrorMask, "Invalid message type: %s.",
             message_type.c_str());
    return false;
  }
  // From here on members are overwritten directly. If the repository is missing, version_ and
  // timestamp_ already hold the new values, so the object should not be relied on after false.
  if (!JsonDocument::GetFromJSON(m->root(), "version", &version_)) {
    LogKelvo(kLogKelvo, kErrorMask, "Could not read version.");
    return false;
  }
  if (!JsonDocument::GetFromJSON(m->root(), "timestamp", &timestamp_)) {
    LogKelvo(kLogKelvo, kErrorMask, "Could not read timestamp.");
    return false;
  }
  if (!JsonDocument::GetFromJSON(m->root(), "repository", &repository_)) {
    LogKelvo(kLogKelvo, kErrorMask, "Could not read repository.");
    return false;
  }
  std::string manifest_b64;
  if (!JsonDocument::GetFromJSON(m->root(), "manifest", &manifest_b64)) {
    LogKelvo(kLogKelvo, kErrorMask, "Could not read manifest.");
    return false;
  }
  if (!Debase64(manifest_b64, &manifest_)) {
    LogKelvo(kLogKelvo, kErrorMask, "Could not debase64 manifest.");
    return false;
  }
  return true;
}

}  // namespace msg
}  // namespace notify
