#ifndef KELVO_KELVO_SUID_UTIL_H_
#define KELVO_KELVO_SUID_UTIL_H_

#include <string>

namespace kelvo_suid {

bool PathExists(const std::string &path);
// Canonical absolute path, or empty when it cannot be resolved.
std::string ResolvePath(const std::string &path);
// The name of the systemd mount unit of a mount point.
std::string EscapeSystemdUnit(const std::string &path);

}  // namespace kelvo_suid

#endif  // KELVO_KELVO_SUID_UTIL_H_
