#ifndef KELVO_JSON_DOCUMENT_WRITE_H_
#define KELVO_JSON_DOCUMENT_WRITE_H_

#include <stdint.h>

#include <string>
#include <vector>

// Builds one flat JSON object, compact, in the order the entries are added.
class JsonStringGenerator {
 public:
  enum JsonVariant {
    kString = 0,
    kInteger,
    kFloat,
    kJsonObject,
  };

  struct JsonEntry {
    JsonEntry() : variant(kString), int_val(0), float_val(0) {}
    std::string Format() const;

    JsonVariant variant;
    std::string key_escaped;
    std::string str_val_escaped;
    int64_t int_val;
    float float_val;
  };

  void Add(const std::string &key, const std::string &val);
  void Add(const std::string &key, const int val);
  void Add(const std::string &key, const int64_t val);
  void Add(const std::string &key, const float val);
  // The JSON text is stored as it is, neither escaped nor checked.
  void AddJsonObject(const std::string &key, const std::string &json);

  void Clear() { entries.clear(); }
  std::string GenerateString() const;

  static std::string Escape(const std::string &input);

 private:
  std::vector<JsonEntry> entries;
};

#endif  // KELVO_JSON_DOCUMENT_WRITE_H_
