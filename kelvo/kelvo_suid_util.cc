/*
 * Path helpers: existence, resolution, and the conversion of a mount point into its systemd unit
 * name.
 */
#include "kelvo/kelvo_suid_util.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cassert>
#include <cstdio>

#include "kelvo/sanitizer.h"
#include "kelvo/util/string.h"

namespace kelvo_suid {

// stat follows links, so a dangling link counts as absent.
bool PathExists(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

std::string ResolvePath(const std::string &path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == NULL) return "";
  return resolved;
}

// "/mnt/a-b/" becomes "mnt-a\x2db.mount": the outer slashes vanish, the inner one turns into a
// dash, and a real dash is escaped to keep the two apart.
std::string EscapeSystemdUnit(const std::string &path) {
  assert(!path.empty());
  std::string normed_path = path;
  std::string::size_type pos;
  while ((pos = normed_path.find("//")) != std::string::npos)
    normed_path.replace(pos, 2, "/");
  if (normed_path == "/") return "-.mount";

  const sanitizer::InputSanitizer plain_chars("az AZ 09 _");
  const std::string::size_type n = normed_path.size();
  std::string result;
  for (std::string::size_type i = 0; i < n; ++i) {
    const char c = normed_path[i];
    if (c == '/') {
      if (i != 0 && i != n - 1) result.push_back('-');
    } else if (c == '.' && i != 0) {
      result.push_back('.');
    } else if (plain_chars.IsValid(std::string(1, c))) {
      result.push_back(c);
    } else {
      // Room for the backslash, the x, two digits and the terminator. The cast keeps bytes from
      // 0x80 up from being sign-extended into more digits.
      char escaped[5];
      snprintf(escaped, sizeof(escaped), "\\x%02x",
               static_cast<unsigned char>(c));
      result += escaped;
    }
  }
  return result + ".mount";
}

}  // namespace kelvo_suid
