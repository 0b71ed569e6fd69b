#ifndef KELVO_SHRINKWRAP_UTIL_H_
#define KELVO_SHRINKWRAP_UTIL_H_

#include <cstddef>

// Appends a copy of str to a null-terminated string list under construction
// and keeps the list terminated. A null str only writes the terminating null
// (start a list with 5 slots, length 0, and append null once).
void AppendStringToList(char const *str, char ***list, size_t *len,
                        size_t *buf_len);

#endif  // KELVO_SHRINKWRAP_UTIL_H_
