#ifndef KELVO_JSON_H_
#define KELVO_JSON_H_

// A small lenient JSON parser that works in place: the text is rewritten
// (strings are decoded where they stand) and the nodes point into it.

#include <stddef.h>

enum json_type {
  JSON_NULL = 0,
  JSON_OBJECT,
  JSON_ARRAY,
  JSON_STRING,
  JSON_INT,
  JSON_FLOAT,
  JSON_BOOL,
};

struct json_value {
  json_value *parent;
  json_value *next_sibling;
  json_value *first_child;
  json_value *last_child;

  char *name;
  union {
    char *string_value;
    int int_value;
    float float_value;
  };

  json_type type;
};

typedef json_value JSON;

// Hands out memory from large blocks that are only released all at once.
class block_allocator {
 public:
  explicit block_allocator(size_t blocksize);
  ~block_allocator();

  void swap(block_allocator &rhs);
  void *malloc(size_t size);
  void free();

 private:
  struct block {
    size_t size;
    size_t used;
    char *buffer;
    block *next;
  };

  block_allocator(const block_allocator &);
  block_allocator &operator=(const block_allocator &);

  block *m_head;
  size_t m_blocksize;
};

// Parses a writable, NUL-terminated text. On error returns NULL and sets the
// three error outputs; an empty text returns NULL without setting them.
json_value *json_parse(char *source, char **error_pos,
                       const char **error_desc, int *error_line,
                       block_allocator *allocator);

json_value *json_alloc(block_allocator *allocator);
void json_append(json_value *lhs, json_value *rhs);

// Convert [first, last); return the position after the last character used.
char *atoi(char *first, char *last, int *out);
char *hatoui(char *first, char *last, unsigned int *out);
char *atof(char *first, char *last, float *out);

#endif  // KELVO_JSON_H_
