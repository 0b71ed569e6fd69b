/*
 * Declares a JSON document that is created by parsing and then read through its root node, the
 * static lookups or the two print methods. The constructor and Parse are private, so Create is the
 * path to a new document. Tree and text are released together with it.
 */
#ifndef KELVO_JSON_DOCUMENT_H_
#define KELVO_JSON_DOCUMENT_H_

#include <string>

#include "kelvo/json.h"
#include "kelvo/util/single_copy.h"

// Owns a private copy of a JSON text and the tree parsed from it.
class JsonDocument : SingleCopy {
 public:
  // Returns NULL if the text cannot be parsed; otherwise the caller owns the result and must
  // delete it.
  static JsonDocument *Create(const std::string &text);
  ~JsonDocument();

  static std::string EscapeString(const std::string &input);
  static JSON *SearchInObject(const JSON *json_object, const std::string &name,
                              const json_type type);
  // For std::string, int and float results.
  template <typename T>
  static bool GetFromJSON(const JSON *object, const std::string &name,
                          T *value);

  std::string PrintCanonical();
  std::string PrintPretty();

  // The nodes belong to the document and must not be used after it is deleted.
  JSON *root() const { return root_; }
  bool IsValid() const { return root_ != NULL; }

 private:
  static const unsigned kDefaultBlockSize = 2048;

  struct PrintOptions {
    PrintOptions() : with_whitespace(false), num_indent(0) {}
    bool with_whitespace;
    unsigned num_indent;
  };

  JsonDocument();
  bool Parse(const std::string &text);

  std::string PrintValue(JSON *value, PrintOptions print_options);
  std::string PrintContainer(const char open, const char close,
                             JSON *first_child, PrintOptions print_options);
  std::string PrintArray(JSON *first_child, PrintOptions print_options);
  std::string PrintObject(JSON *first_child, PrintOptions print_options);

  block_allocator allocator_;
  JSON *root_;
  char *raw_text_;
};

// A specialization has to be declared before its first use, so these declarations belong in the
// header while the bodies are in the source file.
template <>
bool JsonDocument::GetFromJSON<std::string>(const JSON *object,
                                            const std::string &name,
                                            std::string *value);
template <>
bool JsonDocument::GetFromJSON<int>(const JSON *object,
                                    const std::string &name, int *value);
template <>
bool JsonDocument::GetFromJSON<float>(const JSON *object,
                                      const std::string &name, float *value);

#endif  // KELVO_JSON_DOCUMENT_H_
