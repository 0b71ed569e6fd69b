/*
 * Decides by text comparison alone whether a path lies inside a lease. IsSubPath first rejects
 * irregular paths through IsPlainPath and then compares prefixes at a component boundary.
 */
#include "kelvo/receiver/lease_path_util.h"

#include <cstring>

namespace receiver {

namespace {

// No "." or ".." component and no "//"; one slash at either end is fine.
bool IsPlainPath(const char *chars, const unsigned length) {
  unsigned begin = 0;
  // The bound is inclusive so that the empty component after a trailing slash is visited too: "a/"
  // yields "a" and "", while "a//b" fails on its inner empty component.
  while (begin <= length) {
    unsigned end = begin;
    while (end < length && chars[end] != '/') ++end;
    const unsigned component_length = end - begin;
    const bool at_edge = (begin == 0) || (end == length);
    if (component_length == 0 && !at_edge) return false;
    if (component_length == 1 && chars[begin] == '.') return false;
    if (component_length == 2 && chars[begin] == '.' &&
        chars[begin + 1] == '.') {
      return false;
    }
    begin = end + 1;
  }
  return true;
}

}  // anonymous namespace

bool IsSubPath(const PathString &lease, const PathString &path) {
  if (!IsPlainPath(lease.GetChars(), lease.GetLength()) ||
      !IsPlainPath(path.GetChars(), path.GetLength())) {
    return false;
  }

  // The empty lease is the whole repository.
  if (lease.GetLength() == 0) return true;

  if (path.GetLength() < lease.GetLength()) return false;
  if (memcmp(path.GetChars(), lease.GetChars(), lease.GetLength()) != 0)
    return false;

  if (path.GetLength() == lease.GetLength()) return true;
  // A shared prefix is not enough: for lease "sub/path", "sub/path/x" passes but "sub/path2" does
  // not.
  if (path.GetChars()[lease.GetLength()] == '/') return true;
  return lease.GetChars()[lease.GetLength() - 1] == '/';
}

}  // namespace receiver
