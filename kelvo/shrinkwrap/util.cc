/*
 * Grows a null-terminated string list kept in the caller's variables.
 */
#include "kelvo/shrinkwrap/util.h"

#include <cstdlib>
#include <cstring>

#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"

void AppendStringToList(char const *str, char ***list, size_t *len,
                        size_t *buf_len) {
  // Keeps a slot for the null: at length 4 with 5 slots, 4 + 1 >= 5 grows the list to 4 * 2 + 5 =
  // 13.
  if (*len + 1 >= *buf_len) {
    const size_t new_buf_len = *len * 2 + 5;
    char **new_list = static_cast<char **>(
        realloc(*list, new_buf_len * sizeof(char *)));
    if (new_list == NULL) {
      PANIC(kLogKelvo, kLogStderr, "Failed to grow string list to %zu slots",
            new_buf_len);
    }
    *list = new_list;
    *buf_len = new_buf_len;
  }
  if (str == NULL) {
    (*list)[*len] = NULL;
    return;
  }
  (*list)[*len] = strdup(str);
  (*len)++;
  (*list)[*len] = NULL;
}
