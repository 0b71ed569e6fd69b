/*
 * Parses JSON in one pass over a writable buffer and builds a tree of linked nodes. json_parse
 * takes each node from the caller's block_allocator and hangs it under the innermost open
 * container, while atoi, atof and hatoui convert the digits. Names and strings stay in the text
 * buffer, so the tree can be used as long as both the buffer and the allocator last. Nodes made
 * before an error are released with the allocator, not one by one.
 */
#include "kelvo/json.h"

#include <cstdlib>
#include <cstring>

#include "kelvo/util/smalloc.h"

block_allocator::block_allocator(size_t blocksize)
    : m_head(NULL), m_blocksize(blocksize) {}

block_allocator::~block_allocator() { free(); }

// Memory handed out earlier stays where it is but now belongs to the other allocator, which
// decides when it is released.
void block_allocator::swap(block_allocator &rhs) {
  block *head = m_head;
  m_head = rhs.m_head;
  rhs.m_head = head;
  size_t blocksize = m_blocksize;
  m_blocksize = rhs.m_blocksize;
  rhs.m_blocksize = blocksize;
}

// Bump allocation: a block starts with its own header, and requests are cut off behind it. With
// 8-byte pointers the header takes 32 bytes and a json_value 56, so a block of 2048 bytes holds 36
// nodes and the next one opens a new block. Sizes are not rounded, so alignment relies on requests
// being multiples of the pointer size, as json_value is.
void *block_allocator::malloc(size_t size) {
  if ((m_head == NULL) || (m_head->used + size > m_head->size)) {
    // The rest of the current block is abandoned.
    size_t alloc_size = sizeof(block) + size;
    // A request larger than the block size gets a block of its own, just large enough.
    if (alloc_size < m_blocksize) alloc_size = m_blocksize;
    char *buffer = static_cast<char *>(smalloc(alloc_size));
    block *b = reinterpret_cast<block *>(buffer);
    b->size = alloc_size;
    b->used = sizeof(block);
    b->buffer = buffer;
    b->next = m_head;
    m_head = b;
  }
  void *ptr = m_head->buffer + m_head->used;
  m_head->used += size;
  return ptr;
}

void block_allocator::free() {
  while (m_head != NULL) {
    // The header lies inside the buffer that is about to be released, so the link has to be read
    // first.
    block *next = m_head->next;
    ::free(m_head->buffer);
    m_head = next;
  }
  // With block size 0 the allocator still works, but each later node gets a block of its own.
  m_blocksize = 0;
}

json_value *json_alloc(block_allocator *allocator) {
  json_value *value =
      static_cast<json_value *>(allocator->malloc(sizeof(json_value)));
  // Zeroing makes all links and the name NULL and the type JSON_NULL, so callers set just the
  // fields that differ.
  memset(value, 0, sizeof(json_value));
  return value;
}

// Keeps the children in text order; last_child makes appending independent of their number. rhs
// must come without siblings, as it does from json_alloc.
void json_append(json_value *lhs, json_value *rhs) {
  rhs->parent = lhs;
  if (lhs->last_child != NULL) {
    lhs->last_child->next_sibling = rhs;
    lhs->last_child = rhs;
  } else {
    lhs->first_child = lhs->last_child = rhs;
  }
}

char *atoi(char *first, char *last, int *out) {
  int sign = 1;
  if (first != last) {
    if (*first == '-') {
      sign = -1;
      ++first;
    } else if (*first == '+') {
      ++first;
    }
  }
  // Unsigned arithmetic: overflow wraps instead of being undefined.
  unsigned result = 0;
  for (; first != last && *first >= '0' && *first <= '9'; ++first)
    result = 10 * result + static_cast<unsigned>(*first - '0');
  // Negation is done in unsigned too: for -5 the digits give 5, and 0 - 5 wraps to the bit pattern
  // of -5.
  if (sign < 0) result = 0u - result;
  *out = static_cast<int>(result);
  return first;
}

// Has no limit on the number of digits; the caller bounds it through last. For 20AC the result
// goes 2, 32, 522, 8364.
char *hatoui(char *first, char *last, unsigned int *out) {
  unsigned int result = 0;
  for (; first != last; ++first) {
    int digit;
    if (*first >= '0' && *first <= '9') {
      digit = *first - '0';
    } else if (*first >= 'a' && *first <= 'f') {
      digit = *first - 'a' + 10;
    } else if (*first >= 'A' && *first <= 'F') {
      digit = *first - 'A' + 10;
    } else {
      break;
    }
    result = 16 * result + static_cast<unsigned>(digit);
  }
  *out = result;
  return first;
}

// Works in three steps: 2.5e2 gives 2 from the integer digits, about 2.5 with the fraction, and
// about 250 after scaling by the power of ten.
char *atof(char *first, char *last, float *out) {
  float sign = 1;
  if (first != last) {
    if (*first == '-') {
      sign = -1;
      ++first;
    } else if (*first == '+') {
      ++first;
    }
  }

  float result = 0;
  for (; first != last && *first >= '0' && *first <= '9'; ++first)
    result = 10 * result + static_cast<float>(*first - '0');

  if (first != last && *first == '.') {
    ++first;
    float inv_base = 0.1f;
    for (; first != last && *first >= '0' && *first <= '9'; ++first) {
      result += static_cast<float>(*first - '0') * inv_base;
      inv_base *= 0.1f;
    }
  }
  result *= sign;

  if (first != last && (*first == 'e' || *first == 'E')) {
    ++first;
    bool negative = false;
    if (first != last && *first == '-') {
      negative = true;
      ++first;
    } else if (first != last && *first == '+') {
      ++first;
    }
    // Beyond 10^38 the float power of ten is infinite, so larger exponents
    // saturate: a hostile "1e9999999999" neither overflows the counter nor
    // costs one multiplication per unit.
    const int kSaturatedExponent = 64;
    int exponent = 0;
    for (; first != last && *first >= '0' && *first <= '9'; ++first) {
      if (exponent < kSaturatedExponent)
        exponent = 10 * exponent + (*first - '0');
    }
    // The last digit accepted can overshoot: for e400 the counter goes 4, 40, 400 and is cut to 64
    // here.
    if (exponent > kSaturatedExponent) exponent = kSaturatedExponent;
    // Zero is left alone because 0 times an infinite power would be NaN. Exponent 0 has to be
    // skipped because power_of_ten starts at 10, not at 1.
    if (exponent != 0 && result != 0) {
      float power_of_ten = 10;
      for (; exponent > 1; --exponent) power_of_ten *= 10;
      if (negative)
        result /= power_of_ten;
      else
        result *= power_of_ten;
    }
  }

  *out = result;
  return first;
}

namespace {

inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

json_value *NewNode(json_type type, char *name, block_allocator *allocator) {
  json_value *node = json_alloc(allocator);
  node->type = type;
  node->name = name;
  return node;
}

}  // anonymous namespace

// Nesting is tracked through parent links instead of recursion: top is the innermost open
// container, and name holds a key that waits for its value. For {"a":[1]} the brace becomes root
// and top, "a" goes into name, the bracket takes that name and becomes top, 1 is appended to it,
// and the two closing characters move top back to the object and then to NULL.
json_value *json_parse(char *source, char **error_pos,
                       const char **error_desc, int *error_line,
                       block_allocator *allocator) {
  json_value *root = NULL;
  json_value *top = NULL;
  char *name = NULL;
  int escaped_newlines = 0;
  char *it = source;

// The line is counted in the original text: decoded line feed escapes are
// real line feeds in the rewritten text and must not count.
#define JSON_ERROR(pos, desc)                         \
  do {                                                \
    *error_pos = (pos);                               \
    *error_desc = (desc);                             \
    *error_line = 1 - escaped_newlines;               \
    for (char *c = source + 1; c <= *error_pos; ++c) { \
      if (*c == '\n') ++*error_line;                  \
    }                                                 \
    return NULL;                                      \
  } while (0)

  while (*it) {
    switch (*it) {
      case '{':
      case '[': {
        json_value *object =
            NewNode((*it == '{') ? JSON_OBJECT : JSON_ARRAY, name, allocator);
        name = NULL;
        ++it;
        // Without an open container the new one can only be the root, and a root that already
        // exists makes it an error.
        if (top != NULL) {
          json_append(top, object);
        } else if (root == NULL) {
          root = object;
        } else {
          JSON_ERROR(it, "Second root. Only one root allowed");
        }
        top = object;
        break;
      }

      case '}':
      case ']': {
        if ((top == NULL) ||
            (top->type != ((*it == '}') ? JSON_OBJECT : JSON_ARRAY))) {
          JSON_ERROR(it, "Mismatch closing brace/bracket");
        }
        ++it;
        top = top->parent;
        break;
      }

      // Colons and commas build nothing and their position is hardly checked: [1 2] gives the same
      // tree as [1,2].
      case ':':
        if ((top == NULL) || (top->type != JSON_OBJECT))
          JSON_ERROR(it, "Unexpected character");
        ++it;
        break;

      case ',':
        if (top == NULL) JSON_ERROR(it, "Unexpected character");
        ++it;
        break;

      case '"': {
        if (top == NULL) JSON_ERROR(it, "Unexpected character");
        ++it;
        // Decoding in place: it reads and last writes. An escape takes two or six characters and
        // yields at most one or three bytes, so last cannot overtake it.
        char *first = it;
        char *last = it;
        while (*it) {
          // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and
          // be taken for control characters.
          if (static_cast<unsigned char>(*it) < '\x20')
            JSON_ERROR(first, "Control characters not allowed in strings");
          if (*it == '\\') {
            switch (it[1]) {
              case '"':
                *last = '"';
                break;
              case '\\':
                *last = '\\';
                break;
              case '/':
                *last = '/';
                break;
              case 'b':
                *last = '\b';
                break;
              case 'f':
                *last = '\f';
                break;
              case 'n':
                *last = '\n';
                ++escaped_newlines;
                break;
              case 'r':
                *last = '\r';
                break;
              case 't':
                *last = '\t';
                break;
              case 'u': {
                unsigned int codepoint;
                // hatoui stops at the terminating NUL, so this never reads
                // beyond the end of the text.
                if (hatoui(it + 2, it + 6, &codepoint) != it + 6)
                  JSON_ERROR(it, "Bad unicode codepoint");
                // Encodes the code point as UTF-8 in one, two or three bytes; four hex digits
                // cannot ask for more. 20AC becomes E2 82 AC.
                if (codepoint <= 0x7F) {
                  *last = static_cast<char>(codepoint);
                } else if (codepoint <= 0x7FF) {
                  *last++ = static_cast<char>(0xC0 | (codepoint >> 6));
                  *last = static_cast<char>(0x80 | (codepoint & 0x3F));
                } else {
                  *last++ = static_cast<char>(0xE0 | (codepoint >> 12));
                  *last++ =
                      static_cast<char>(0x80 | ((codepoint >> 6) & 0x3F));
                  *last = static_cast<char>(0x80 | (codepoint & 0x3F));
                }
                it += 4;
                break;
              }
              default:
                JSON_ERROR(first, "Unrecognized escape sequence");
            }
            // Each case leaves last on the final byte it wrote. The step of 2 covers the backslash
            // and the letter; the four digits of a code point were skipped above.
            ++last;
            it += 2;
          } else if (*it == '"') {
            *last = 0;
            ++it;
            break;
          } else {
            *last++ = *it++;
          }
        }
        // A string cut off by the end of the text ends there.
        if (*it == 0) *last = 0;

        // In an object the first string is kept as the key and the next one becomes its value. In
        // an array there are no keys, so a string is a value at once.
        if ((name != NULL) || (top->type != JSON_OBJECT)) {
          json_value *object = NewNode(JSON_STRING, name, allocator);
          object->string_value = first;
          name = NULL;
          json_append(top, object);
        } else {
          name = first;
        }
        break;
      }

      case 'n':
      case 't':
      case 'f': {
        if (top == NULL) JSON_ERROR(it, "Unexpected character");
        json_value *object;
        // strncmp stops at the terminating NUL, so a word cut off by the end of the text is not
        // read past it.
        if (strncmp(it, "null", 4) == 0) {
          object = NewNode(JSON_NULL, name, allocator);
          it += 4;
        } else if (strncmp(it, "true", 4) == 0) {
          object = NewNode(JSON_BOOL, name, allocator);
          object->int_value = 1;
          it += 4;
        } else if (strncmp(it, "false", 5) == 0) {
          object = NewNode(JSON_BOOL, name, allocator);
          object->int_value = 0;
          it += 5;
        } else {
          JSON_ERROR(it, "Unknown identifier");
        }
        name = NULL;
        json_append(top, object);
        break;
      }

      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        if (top == NULL) JSON_ERROR(it, "Unexpected character");
        char *first = it;
        bool is_float = false;
        // Finds the end of the token first; the conversion must then use up all of it, which
        // rejects input such as 12x.
        while (*it && !IsBlank(*it) && *it != ',' && *it != ']' &&
               *it != '}') {
          if (*it == '.' || *it == 'e' || *it == 'E') is_float = true;
          ++it;
        }
        json_value *object;
        if (is_float) {
          object = NewNode(JSON_FLOAT, name, allocator);
          if (atof(first, it, &object->float_value) != it)
            JSON_ERROR(first, "Bad float number");
        } else {
          object = NewNode(JSON_INT, name, allocator);
          if (atoi(first, it, &object->int_value) != it)
            JSON_ERROR(first, "Bad integer number");
        }
        name = NULL;
        json_append(top, object);
        break;
      }

      default:
        JSON_ERROR(it, "Unexpected character");
    }

    while (IsBlank(*it)) ++it;
  }

  if (top != NULL)
    JSON_ERROR(it, "Not all objects/arrays have been properly closed");

#undef JSON_ERROR
  return root;
}
