/* The library's header must stand on its own in a C program. */
#include "kelvo/libkelvo.h"

size_t header_check_attr_size(void) { return sizeof(struct kelvo_attr); }
