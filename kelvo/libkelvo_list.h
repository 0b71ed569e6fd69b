#ifndef KELVO_LIBKELVO_LIST_H_
#define KELVO_LIBKELVO_LIST_H_

#include <cstddef>

#include "kelvo/libkelvo.h"

// Growable lists handed to library callers.  A string list is an array of
// heap strings behind which a null pointer always follows; listlen counts the
// strings, buflen the allocated elements.  Both grow to twice the length plus
// five whenever the next element and its terminator would not fit.

// Appends a copy of str, or only terminates the list when str is NULL.
void AppendStringToList(char const *str, char ***buf, size_t *listlen,
                        size_t *buflen);

// Stat lists carry no terminator; the element's name is taken over as is.
void AppendStatToList(const kelvo_stat_t st, kelvo_stat_t **buf,
                      size_t *listlen, size_t *buflen);

#endif  // KELVO_LIBKELVO_LIST_H_
