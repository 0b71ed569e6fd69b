/*
 * Parses a text into a document, looks up typed values in its objects and prints the tree back as
 * text. Create is the way in and yields a parsed document or NULL. Printing is recursive:
 * PrintValue writes an optional name and a value, and passes containers on to PrintContainer,
 * which calls PrintValue for each child. The lookup functions are static and need just a node, not
 * the document.
 */
#include "kelvo/json_document.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelvo/util/exception.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

JsonDocument *JsonDocument::Create(const std::string &text) {
  UniquePtr<JsonDocument> json(new JsonDocument());
  // On failure the UniquePtr deletes the document, and its destructor frees the text copy that
  // Parse has already stored.
  if (!json->Parse(text)) return NULL;
  return json.Release();
}

JsonDocument::JsonDocument()
    : allocator_(kDefaultBlockSize), root_(NULL), raw_text_(NULL) {}

// The nodes are released afterwards by the destructor of allocator_. They have no destructors of
// their own, so their pointers into the freed text are not followed.
JsonDocument::~JsonDocument() { free(raw_text_); }

bool JsonDocument::Parse(const std::string &text) {
  assert(root_ == NULL);

  // The parser writes into its input and needs a final NUL, so it works on a copy and leaves the
  // caller's string unchanged.
  raw_text_ = static_cast<char *>(smalloc(text.length() + 1));
  memcpy(raw_text_, text.data(), text.length());
  raw_text_[text.length()] = '\0';

  char *error_pos = NULL;
  const char *error_desc = NULL;
  int error_line = 0;
  JSON *root =
      json_parse(raw_text_, &error_pos, &error_desc, &error_line, &allocator_);
  // NULL covers an empty text as well as a syntax error; both count as failure.
  if (root == NULL) return false;
  root_ = root;
  return true;
}

// Puts a backslash before each backslash and double quote and copies other bytes as they are, so
// a"b grows from three characters to four.
std::string JsonDocument::EscapeString(const std::string &input) {
  std::string escaped;
  escaped.reserve(input.length());
  for (unsigned i = 0; i < input.length(); ++i) {
    if (input[i] == '\\' || input[i] == '"') escaped.push_back('\\');
    escaped.push_back(input[i]);
  }
  return escaped;
}

std::string JsonDocument::PrintCanonical() {
  if (root_ == NULL) return "";
  return PrintObject(root_->first_child, PrintOptions());
}

std::string JsonDocument::PrintPretty() {
  if (root_ == NULL) return "";
  PrintOptions print_options;
  print_options.with_whitespace = true;
  return PrintObject(root_->first_child, print_options);
}

std::string JsonDocument::PrintValue(JSON *value, PrintOptions print_options) {
  assert(value != NULL);

  std::string result;
  // The indent is 0 in compact form, so this loop adds nothing there.
  for (unsigned i = 0; i < print_options.num_indent; ++i) result.push_back(' ');
  if (value->name != NULL) {
    result += "\"" + EscapeString(value->name) + "\":";
    if (print_options.with_whitespace) result += " ";
  }
  switch (value->type) {
    case JSON_NULL:
      result += "null";
      break;
    case JSON_OBJECT:
      result += PrintObject(value->first_child, print_options);
      break;
    case JSON_ARRAY:
      result += PrintArray(value->first_child, print_options);
      break;
    case JSON_STRING:
      result += "\"" + EscapeString(value->string_value) + "\"";
      break;
    case JSON_INT:
      result += StringifyInt(value->int_value);
      break;
    case JSON_FLOAT:
      result += StringifyDouble(value->float_value);
      break;
    case JSON_BOOL:
      result += value->int_value ? "true" : "false";
      break;
    default:
      PANIC(kLogKelvo, static_cast<const char *>(NULL));
  }
  return result;
}

// Children are indented two deeper than the line that opened the container, and the closing
// character returns to the indent of that line. In pretty form {"a":[1]} puts "a" at indent 2, the
// 1 at 4, the bracket at 2 and the brace at 0.
std::string JsonDocument::PrintContainer(const char open, const char close,
                                         JSON *first_child,
                                         PrintOptions print_options) {
  std::string result(1, open);
  PrintOptions child_options = print_options;
  if (print_options.with_whitespace) {
    result += "\n";
    child_options.num_indent += 2;
  }
  for (JSON *child = first_child; child != NULL; child = child->next_sibling) {
    result += PrintValue(child, child_options);
    if (child->next_sibling != NULL)
      result += print_options.with_whitespace ? ",\n" : ",";
  }
  if (print_options.with_whitespace) {
    result += "\n";
    result += std::string(print_options.num_indent, ' ');
  }
  result.push_back(close);
  return result;
}

std::string JsonDocument::PrintArray(JSON *first_child,
                                     PrintOptions print_options) {
  return PrintContainer('[', ']', first_child, print_options);
}

std::string JsonDocument::PrintObject(JSON *first_child,
                                      PrintOptions print_options) {
  return PrintContainer('{', '}', first_child, print_options);
}

JSON *JsonDocument::SearchInObject(const JSON *json_object,
                                   const std::string &name,
                                   const json_type type) {
  if ((json_object == NULL) || (json_object->type != JSON_OBJECT))
    return NULL;
  for (JSON *walker = json_object->first_child; walker != NULL;
       walker = walker->next_sibling) {
    // The parser can leave a value in an object without a name, hence the NULL test. The first
    // entry with the name decides, even if its type is wrong: in {"a":1,"a":"x"} a search for a
    // string "a" finds nothing.
    if ((walker->name != NULL) && (name == walker->name))
      return (walker->type == type) ? walker : NULL;
  }
  return NULL;
}

template <>
bool JsonDocument::GetFromJSON<std::string>(const JSON *object,
                                            const std::string &name,
                                            std::string *value) {
  const JSON *o = SearchInObject(object, name, JSON_STRING);
  if (o == NULL) return false;
  // A NULL value is allowed here and turns the call into a test for presence; the int and float
  // versions return false for it.
  if (value != NULL) *value = o->string_value;
  return true;
}

template <>
bool JsonDocument::GetFromJSON<int>(const JSON *object,
                                    const std::string &name, int *value) {
  const JSON *o = SearchInObject(object, name, JSON_INT);
  if ((o == NULL) || (value == NULL)) return false;
  *value = o->int_value;
  return true;
}

template <>
bool JsonDocument::GetFromJSON<float>(const JSON *object,
                                      const std::string &name, float *value) {
  // The type must match exactly: 1 is parsed as JSON_INT and is not found here, while 1.0 is.
  const JSON *o = SearchInObject(object, name, JSON_FLOAT);
  if ((o == NULL) || (value == NULL)) return false;
  *value = o->float_value;
  return true;
}
