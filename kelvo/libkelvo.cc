// The exported functions of the client library.

#include "kelvo/libkelvo.h"

#include <cassert>
#include <cstdlib>

#include "kelvo/xattr.h"

static_assert(sizeof(struct kelvo_attr) == 128,
              "the attribute record's layout is part of the interface");

extern "C" {

struct kelvo_attr *kelvo_attr_init() {
  struct kelvo_attr *attr =
      static_cast<struct kelvo_attr *>(calloc(1, sizeof(struct kelvo_attr)));
  assert(attr != NULL);
  attr->version = 1;
  attr->size = sizeof(struct kelvo_attr);
  return attr;
}

void kelvo_attr_free(struct kelvo_attr *attr) {
  if (attr == NULL) return;
  free(attr->dtro_checksum);
  free(attr->dtro_symlink);
  free(attr->dtro_name);
  free(attr->dtro_parent);
  delete static_cast<XattrList *>(attr->dtro_xattrs);
  free(attr);
}

struct kelvo_nc_attr *kelvo_nc_attr_init() {
  struct kelvo_nc_attr *nc_attr = static_cast<struct kelvo_nc_attr *>(
      calloc(1, sizeof(struct kelvo_nc_attr)));
  assert(nc_attr != NULL);
  return nc_attr;
}

void kelvo_nc_attr_free(struct kelvo_nc_attr *nc_attr) {
  if (nc_attr == NULL) return;
  free(nc_attr->mountpoint);
  free(nc_attr->hash);
  free(nc_attr);
}

void kelvo_list_free(char **buf) {
  if (buf == NULL) return;
  for (char **entry = buf; *entry != NULL; ++entry) free(*entry);
  free(buf);
}

}  // extern "C"
