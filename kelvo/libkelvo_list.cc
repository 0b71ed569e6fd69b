/*
 * Appends to arrays that a caller holds as pointer, length and capacity, all three updated in
 * place through the arguments. The array may move, so older copies of the pointer go stale after a
 * call.
 */
#include "kelvo/libkelvo_list.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kelvo/util/smalloc.h"

void AppendStringToList(char const *str, char ***buf, size_t *listlen,
                        size_t *buflen) {
  if (*listlen + 1 >= *buflen) {
    // From an empty list the capacity goes to 5 and, once four elements are stored, to 13.
    const size_t newbuflen = (*listlen) * 2 + 5;
    *buf = static_cast<char **>(srealloc(*buf, sizeof(char *) * newbuflen));
    *buflen = newbuflen;
    assert(*listlen < *buflen);
    assert(*listlen + 1 < *buflen);
  }
  if (str) {
    (*buf)[(*listlen)] = strdup(str);
    assert((*buf)[*listlen] != NULL);
    (*listlen)++;
  }
  (*buf)[(*listlen)] = NULL;
}

void AppendStatToList(const kelvo_stat_t st, kelvo_stat_t **buf,
                      size_t *listlen, size_t *buflen) {
  if (*listlen + 1 >= *buflen) {
    const size_t newbuflen = (*listlen) * 2 + 5;
    *buf = static_cast<kelvo_stat_t *>(
        srealloc(*buf, sizeof(kelvo_stat_t) * newbuflen));
    *buflen = newbuflen;
    assert(*listlen < *buflen);
    assert(*listlen + 1 < *buflen);
  }
  (*buf)[(*listlen)] = st;
  (*listlen)++;
}
