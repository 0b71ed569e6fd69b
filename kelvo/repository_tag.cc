/*
 * Recognises names that begin with "generic-" and builds such names from the current UTC time.
 */
#include "kelvo/repository_tag.h"

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <cassert>
#include <string>

#include "kelvo/util/string.h"

namespace {
const char *kGenericPrefix = "generic-";
}  // anonymous namespace

bool RepositoryTag::HasGenericName() const {
  return HasPrefix(name_, kGenericPrefix, false);
}

// The new name has the prefix as well, so HasGenericName stays true afterwards.
void RepositoryTag::SetGenericName() {
  struct timespec now;
  const int retval = clock_gettime(CLOCK_REALTIME, &now);
  assert(retval == 0);
  (void)retval;
  // For example, 1577934245678000000 ns splits into 1577934245 s and 678 ms, giving
  // "generic-2020-01-02T03:04:05" and then ".678Z".
  const uint64_t nanoseconds =
      static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + now.tv_nsec;
  const time_t seconds = static_cast<time_t>(nanoseconds / 1000000000ULL);
  const int milliseconds = static_cast<int>((nanoseconds / 1000000ULL) % 1000);

  struct tm timestamp;
  gmtime_r(&seconds, &timestamp);
  char seconds_part[32];
  strftime(seconds_part, sizeof(seconds_part), "generic-%Y-%m-%dT%H:%M:%S",
           &timestamp);
  char full_name[48];
  snprintf(full_name, sizeof(full_name), "%s.%03dZ", seconds_part,
           milliseconds);
  name_ = full_name;
}
