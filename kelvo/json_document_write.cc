/*
 * Collects key and value pairs and writes them out as one JSON object. The Add methods escape keys
 * and string values on entry, so GenerateString has just to join what each entry's Format returns.
 * Generating changes nothing, so it can be repeated or followed by more entries until Clear starts
 * anew.
 */
#include "kelvo/json_document_write.h"

#include <cstdio>

#include "kelvo/util/exception.h"
#include "kelvo/util/string.h"

void JsonStringGenerator::Add(const std::string &key, const std::string &val) {
  JsonEntry entry;
  entry.variant = kString;
  entry.key_escaped = Escape(key);
  entry.str_val_escaped = Escape(val);
  entries.push_back(entry);
}

// Without this overload a plain int would be ambiguous, as it converts equally well to int64_t and
// to float. The cast selects the int64_t version.
void JsonStringGenerator::Add(const std::string &key, const int val) {
  Add(key, static_cast<int64_t>(val));
}

void JsonStringGenerator::Add(const std::string &key, const int64_t val) {
  JsonEntry entry;
  entry.variant = kInteger;
  entry.key_escaped = Escape(key);
  entry.int_val = val;
  entries.push_back(entry);
}

void JsonStringGenerator::Add(const std::string &key, const float val) {
  JsonEntry entry;
  entry.variant = kFloat;
  entry.key_escaped = Escape(key);
  entry.float_val = val;
  entries.push_back(entry);
}

void JsonStringGenerator::AddJsonObject(const std::string &key,
                                        const std::string &json) {
  JsonEntry entry;
  entry.variant = kJsonObject;
  entry.key_escaped = Escape(key);
  // Shares the field of the string values, but Format writes it without quotes, so the text
  // becomes a nested value.
  entry.str_val_escaped = json;
  entries.push_back(entry);
}

std::string JsonStringGenerator::GenerateString() const {
  std::string output = "{";
  // The comma goes before each entry except the first, so no entries give {}. Equal keys are not
  // merged; both are written.
  for (unsigned i = 0; i < entries.size(); ++i) {
    if (i > 0) output += ",";
    output += entries[i].Format();
  }
  output += "}";
  return output;
}

// The variant decides which value field is read; the others keep their defaults. Key n with
// integer 5 gives "n":5, with string 5 it gives "n":"5".
std::string JsonStringGenerator::JsonEntry::Format() const {
  switch (variant) {
    case kString:
      return "\"" + key_escaped + "\":\"" + str_val_escaped + "\"";
    case kInteger:
      return "\"" + key_escaped + "\":" + StringifyInt(int_val);
    case kFloat:
      return "\"" + key_escaped + "\":" + StringifyDouble(float_val);
    case kJsonObject:
      return "\"" + key_escaped + "\":" + str_val_escaped;
    default:
      PANIC(kLogKelvo, kLogStdout | kLogStderr, "JSON creation failed");
  }
}

// Reads the input once and writes to a separate string, so backslashes added here are not escaped
// again. A line feed becomes two characters, a backslash and an n.
std::string JsonStringGenerator::Escape(const std::string &input) {
  std::string escaped;
  escaped.reserve(input.length());
  for (unsigned i = 0; i < input.length(); ++i) {
    switch (input[i]) {
      case '\b':
        escaped += "\\b";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\f':
        escaped += "\\f";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      default:
        escaped.push_back(input[i]);
    }
  }
  return escaped;
}
