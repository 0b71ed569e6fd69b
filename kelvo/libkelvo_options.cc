// Options handles of the client library: a SimpleOptionsParser behind an
// opaque pointer.

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/libkelvo.h"
#include "kelvo/options.h"

namespace {

// Copies with strdup because the result leaves through the C interface and is released by
// kelvo_options_free, which calls free. The caller owns the copy, which ends at the first null
// byte.
char *StringCopy(const std::string &text) {
  char *result = strdup(text.c_str());
  assert(result != NULL);
  return result;
}

}  // anonymous namespace

extern "C" {

kelvo_option_map *kelvo_options_init() { return kelvo_options_init_v2(0); }

kelvo_option_map *kelvo_options_init_v2(int taint_environ) {
  kelvo_option_map *result = new SimpleOptionsParser();
  result->set_taint_environment(taint_environ != 0);
  result->SetValue("KELVO_MOUNT_DIR", "/kelvo");
  return result;
}

// The copy is a handle of its own and needs its own kelvo_options_fini, whatever happens to opts.
kelvo_option_map *kelvo_options_clone(kelvo_option_map *opts) {
  return new SimpleOptionsParser(*opts);
}

void kelvo_options_fini(kelvo_option_map *opts) { delete opts; }

void kelvo_options_free(char *value) { free(value); }

char *kelvo_options_dump(kelvo_option_map *opts) {
  return StringCopy(opts->Dump());
}

char *kelvo_options_get(kelvo_option_map *opts, const char *key) {
  std::string value;
  // NULL means that GetValue found nothing; a key with an empty value gives an empty string
  // instead, which still has to be freed.
  if (!opts->GetValue(key, &value)) return NULL;
  return StringCopy(value);
}

void kelvo_options_set(kelvo_option_map *opts, const char *key,
                       const char *value) {
  opts->SetValue(key, value);
}

void kelvo_options_unset(kelvo_option_map *opts, const char *key) {
  opts->UnsetValue(key);
}

int kelvo_options_parse(kelvo_option_map *opts, const char *path) {
  return opts->TryParsePath(path) ? 0 : -1;
}

void kelvo_options_parse_default(kelvo_option_map *opts, const char *fqrn) {
  opts->ParseDefault(fqrn);
}

}  // extern "C"
