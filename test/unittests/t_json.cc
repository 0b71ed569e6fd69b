/*
 * Pins down how JSON text is parsed, looked up, printed and generated, down to exact output and
 * error positions. Most tests hand a string to JsonDocument::Create, hold the result in a
 * UniquePtr and assert that it is valid before they use root() or a printer, because rejected text
 * yields an invalid pointer. ParseErrors also calls json_parse directly, as it needs the
 * description, position and line of the error. The generator is checked against literal text and,
 * in one test, by parsing its output again. The tests share no state, so each can run alone.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <string>
#include <vector>

#include "kelvo/json.h"
#include "kelvo/json_document.h"
#include "kelvo/json_document_write.h"
#include "kelvo/util/pointer.h"

TEST(T_Json, Empty) {
  UniquePtr<JsonDocument> json(JsonDocument::Create("{}"));
  ASSERT_TRUE(json.IsValid());
  EXPECT_EQ("{}", json->PrintCanonical());
  UniquePtr<JsonDocument> json2(JsonDocument::Create(""));
  EXPECT_FALSE(json2.IsValid());
}

TEST(T_Json, Complex) {
  const std::string input =
      "{\"string\": \"a string with spaces\",\n"
      " \"number\": 42,\n"
      " \"float\": 0.1,\n"
      " \"switch\": true,\n"
      " \"void\": null,\n"
      " \"vector\": [true, false, null, 0.0, 7, \"foo\", {1, 2}, {}, []],\n"
      " \"compound\": {\"a\": 2, \"b\": [1, 2, 3], \"c\": {}}}";
  UniquePtr<JsonDocument> json(JsonDocument::Create(input));
  ASSERT_TRUE(json.IsValid());
  // Canonical output drops the whitespace between tokens, keeps integers as they are and gives
  // floats three decimals, so 0.1 becomes 0.100 and 0.0 becomes 0.000. The members of {1, 2} have
  // no names and are printed without any.
  EXPECT_EQ(
      "{\"string\":\"a string with spaces\",\"number\":42,\"float\":0.100,"
      "\"switch\":true,\"void\":null,\"vector\":[true,false,null,0.000,7,"
      "\"foo\",{1,2},{},[]],\"compound\":{\"a\":2,\"b\":[1,2,3],\"c\":{}}}",
      json->PrintCanonical());
}

TEST(T_Json, StringEscape) {
  UniquePtr<JsonDocument> json(
      JsonDocument::Create("{\"string\": \"a \\\"string\\\" with special chars\"}"));
  ASSERT_TRUE(json.IsValid());
  // The parser decodes \" to a bare quote and the printer has to escape it again; without that
  // second step the printed text would end the string early.
  EXPECT_EQ("{\"string\":\"a \\\"string\\\" with special chars\"}",
            json->PrintCanonical());
}

TEST(T_Json, SearchInObject) {
  UniquePtr<JsonDocument> json(
      JsonDocument::Create("{\"string\": \"a \\\"string\\\" with special chars\"}"));
  ASSERT_TRUE(json.IsValid());
  EXPECT_TRUE(JsonDocument::SearchInObject(json->root(), "string",
                                           JSON_STRING) != NULL);
  // A matching name is not enough: the member is a string, so asking for an integer finds nothing.
  EXPECT_TRUE(JsonDocument::SearchInObject(json->root(), "string", JSON_INT) ==
              NULL);
  EXPECT_TRUE(JsonDocument::SearchInObject(json->root(), "xyz", JSON_INT) ==
              NULL);
  EXPECT_TRUE(JsonDocument::SearchInObject(NULL, "string", JSON_STRING) ==
              NULL);
  // The first child is itself the member called "string", but the search looks among the children
  // of the node it is given, and a string value has none.
  EXPECT_TRUE(JsonDocument::SearchInObject(json->root()->first_child,
                                           "string", JSON_STRING) == NULL);
}

TEST(T_Json, GenerateValidJsonString) {
  JsonStringGenerator json_gen;
  json_gen.Add("f1", "v1");
  json_gen.Add("f2", "v2");
  json_gen.Add("f3", "v3");
  json_gen.Add("f4", "v\n4");
  json_gen.Add("integer", static_cast<int64_t>(12));
  const std::string output = json_gen.GenerateString();
  ASSERT_EQ(
      "{\"f1\":\"v1\",\"f2\":\"v2\",\"f3\":\"v3\",\"f4\":\"v\\n4\","
      "\"integer\":12}",
      output);
  // Parsing the output again shows that the escaping is reversible: the line feed in f4 leaves as
  // a backslash and an n, and comes back as one character.
  UniquePtr<JsonDocument> json(JsonDocument::Create(output));
  ASSERT_TRUE(json.IsValid());
  std::string f4;
  EXPECT_TRUE(JsonDocument::GetFromJSON(json->root(), "f4", &f4));
  EXPECT_EQ("v\n4", f4);
}

TEST(T_Json, ParseErrors) {
  struct Case {
    const char *text;
    const char *desc;
    // Counted from 0 in bytes, whereas line counts from 1. Unclosed input is reported at the
    // terminator: {"a": 1 has seven characters, hence offset 7. Bad numbers are reported at their
    // first character and bad strings at the first character after the opening quote, so x\q gives
    // 7, where the x stands, and not the place of the escape.
    int offset;  // of the error position
    int line;
  };
  const Case cases[] = {
      {" {}", "Unexpected character", 0, 1},
      {"{}{}", "Second root. Only one root allowed", 3, 1},
      {"{\"a\": [1}", "Mismatch closing brace/bracket", 8, 1},
      {"{\"a\": 1", "Not all objects/arrays have been properly closed", 7, 1},
      {"{\"a\": \"open", "Not all objects/arrays have been properly closed",
       11, 1},
      {"{\n\"a\":\n 12-3}", "Bad integer number", 8, 3},
      {"{\"a\": 1.2.3}", "Bad float number", 6, 1},
      {"{\"a\": nope}", "Unknown identifier", 6, 1},
      {"{\"a\": +1}", "Unexpected character", 6, 1},
      {"[1]:", "Unexpected character", 3, 1},
      {"{\"a\": \"x\\q\"}", "Unrecognized escape sequence", 7, 1},
      {"{\"a\": \"\\u12\"}", "Bad unicode codepoint", 7, 1},
      {"{\"a\": \"\\u12", "Bad unicode codepoint", 7, 1},
      {"{\"a\": \"x\ty\"}", "Control characters not allowed in strings", 7, 1},
      // Decoded line feed escapes do not count as lines of the text.
      {"{\"a\": \"x\\ny\",\n \"b\": -x}", "Bad integer number", 20, 2},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    std::string text(cases[i].text);
    // json_parse takes a writable, null-terminated buffer, so each case gets its own copy. The
    // error position points into that copy, which must stay alive until the offset is computed;
    // text remains untouched for Create below.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    char *error_pos = NULL;
    const char *error_desc = NULL;
    int error_line = 0;
    block_allocator allocator(2048);
    EXPECT_TRUE(json_parse(&buffer[0], &error_pos, &error_desc, &error_line,
                           &allocator) == NULL)
        << cases[i].text;
    ASSERT_TRUE(error_desc != NULL) << cases[i].text;
    EXPECT_STREQ(cases[i].desc, error_desc) << cases[i].text;
    EXPECT_EQ(cases[i].offset, error_pos - &buffer[0]) << cases[i].text;
    EXPECT_EQ(cases[i].line, error_line) << cases[i].text;
    UniquePtr<JsonDocument> json(JsonDocument::Create(text));
    EXPECT_FALSE(json.IsValid()) << cases[i].text;
  }
}

TEST(T_Json, LenientValues) {
  struct Case {
    const char *text;
    const char *canonical;
  };
  const Case cases[] = {
      {"{\"a\" 1}", "{\"a\":1}"},
      {"{\"a\": -}", "{\"a\":0}"},
      {"{\"a\": 1e5, \"b\": 25E-2, \"c\": -1.5}",
       "{\"a\":100000.000,\"b\":0.250,\"c\":-1.500}"},
      {"{\"a\": 2147483648}", "{\"a\":-2147483648}"},
      {"[1, \"x\"]", "{1,\"x\"}"},
      {"{\"u\": \"\\u0041\\u00e9\\u20ac\\/\"}",
       "{\"u\":\"A\xc3\xa9\xe2\x82\xac/\"}"},
      {"{\"a\\\"b\": \"c\\\\d\"}", "{\"a\\\"b\":\"c\\\\d\"}"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    UniquePtr<JsonDocument> json(JsonDocument::Create(cases[i].text));
    ASSERT_TRUE(json.IsValid()) << cases[i].text;
    EXPECT_EQ(cases[i].canonical, json->PrintCanonical()) << cases[i].text;
  }
}

namespace {
double MonotonicSeconds() {
  struct timespec ts;
  // The monotonic clock keeps the measured time unaffected by changes to the system's wall clock.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}
}  // anonymous namespace

// Exponents far beyond the range of a float saturate, cheaply: a peer must
// not be able to stall a thread with a few long numbers.
TEST(T_Json, HugeExponents) {
  const float kInf = INFINITY;
  struct Case {
    const char *number;
    float expected;
  };
  // The exponents cover several limits: 2000000000 still fits a signed 32-bit integer, 8888888888
  // does not, and the twenty nines exceed 64 bits. 1e39 is just above the largest float, about
  // 3.4e38. A zero mantissa must stay 0, since multiplying it by an infinite power of ten would
  // give NaN, which fails the comparison.
  const Case cases[] = {
      {"1e8888888888", kInf},  {"1e2000000000", kInf},
      {"-1e2000000000", -kInf}, {"1e-2000000000", 0.0f},
      {"0e2000000000", 0.0f},  {"1e39", kInf},
      {"2.5e+99999999999999999999", kInf},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // A few hundred of them in one document, as a hostile reply would have.
    std::string text = "[";
    for (unsigned j = 0; j < 300; ++j) {
      if (j > 0) text += ",";
      text += cases[i].number;
    }
    text += "]";
    const double start = MonotonicSeconds();
    UniquePtr<JsonDocument> json(JsonDocument::Create(text));
    const double elapsed = MonotonicSeconds() - start;
    ASSERT_TRUE(json.IsValid()) << cases[i].number;
    // The limit is for the whole document of 300 numbers, about 0.33 ms each. Scaling by ten once
    // per unit of the exponent would need two billion steps for a single number.
    EXPECT_LT(elapsed, 0.1) << cases[i].number;
    const JSON *first = json->root()->first_child;
    ASSERT_TRUE(first != NULL);
    ASSERT_EQ(JSON_FLOAT, first->type) << cases[i].number;
    EXPECT_EQ(cases[i].expected, first->float_value) << cases[i].number;
  }
  // The largest exponent that still gives a finite power of ten.
  UniquePtr<JsonDocument> json(JsonDocument::Create("[1e38]"));
  ASSERT_TRUE(json.IsValid());
  EXPECT_TRUE(std::isfinite(json->root()->first_child->float_value));
  // A lower bound instead of equality leaves room for rounding while the power of ten is built up.
  EXPECT_GT(json->root()->first_child->float_value, 9.9e37f);
}

TEST(T_Json, PrintPretty) {
  UniquePtr<JsonDocument> json(
      JsonDocument::Create("{\"a\": 2, \"b\": [1, {}], \"c\": null}"));
  ASSERT_TRUE(json.IsValid());
  // Each level indents by two spaces, and an empty object still spans lines, with a blank one
  // between its braces.
  EXPECT_EQ(
      "{\n"
      "  \"a\": 2,\n"
      "  \"b\": [\n"
      "    1,\n"
      "    {\n"
      "\n"
      "    }\n"
      "  ],\n"
      "  \"c\": null\n"
      "}",
      json->PrintPretty());
}

TEST(T_Json, GetFromJSON) {
  UniquePtr<JsonDocument> json(JsonDocument::Create(
      "{\"s\": \"text\", \"i\": 7, \"f\": 3.5, \"i\": \"later\"}"));
  ASSERT_TRUE(json.IsValid());
  const JSON *root = json->root();

  std::string s;
  int i = 0;
  float f = 0;
  EXPECT_TRUE(JsonDocument::GetFromJSON(root, "s", &s));
  EXPECT_EQ("text", s);
  EXPECT_TRUE(JsonDocument::GetFromJSON<std::string>(root, "s", NULL));
  EXPECT_TRUE(JsonDocument::GetFromJSON(root, "i", &i));
  EXPECT_EQ(7, i);
  // A null destination is treated differently by type: the string lookup above still succeeds,
  // which makes it a pure presence check, while the integer lookup fails.
  EXPECT_FALSE(JsonDocument::GetFromJSON<int>(root, "i", NULL));
  EXPECT_TRUE(JsonDocument::GetFromJSON(root, "f", &f));
  EXPECT_FLOAT_EQ(3.5f, f);
  // Only the first member of a name counts, and the type must match.
  EXPECT_FALSE(JsonDocument::GetFromJSON(root, "i", &s));
  // Numbers are not converted: 3.5 is stored as a float and cannot be read as an int.
  EXPECT_FALSE(JsonDocument::GetFromJSON(root, "f", &i));
  EXPECT_FALSE(JsonDocument::GetFromJSON(root, "missing", &s));
}

TEST(T_Json, GeneratorVariants) {
  JsonStringGenerator json_gen;
  EXPECT_EQ("{}", json_gen.GenerateString());
  json_gen.Add("k\"ey", "\b\t\n\f\r\"\\/\x01\xc3\xa9");
  json_gen.Add("n", -3);
  json_gen.Add("f", 0.5f);
  json_gen.AddJsonObject("o", "{\"x\":1}");
  // Names are escaped like values, while the slash and the UTF-8 bytes pass through unchanged. The
  // text given to AddJsonObject is inserted without quotes, so it has to be JSON already.
  EXPECT_EQ(
      "{\"k\\\"ey\":\"\\b\\t\\n\\f\\r\\\"\\\\/\x01\xc3\xa9\",\"n\":-3,"
      "\"f\":0.500,\"o\":{\"x\":1}}",
      json_gen.GenerateString());
  // Clear drops the collected members, so the same generator can start a new object.
  json_gen.Clear();
  EXPECT_EQ("{}", json_gen.GenerateString());
}

TEST(T_Json, BlockAllocator) {
  block_allocator allocator(64);
  // Requests larger than a block get a block of their own.
  char *big = static_cast<char *>(allocator.malloc(1000));
  memset(big, 'x', 1000);
  char *a = static_cast<char *>(allocator.malloc(8));
  char *b = static_cast<char *>(allocator.malloc(8));
  // Small requests are carved from a block back to back, with no header or gap between two 8-byte
  // pieces.
  EXPECT_EQ(a + 8, b);
  block_allocator other(64);
  other.swap(allocator);
  char *c = static_cast<char *>(other.malloc(8));
  // The swap hands over the fill position along with the blocks, so other continues right behind
  // b.
  EXPECT_EQ(b + 8, c);
  other.free();
}
