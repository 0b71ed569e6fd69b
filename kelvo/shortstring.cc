/*
 * Splits a path at its last slash by scanning backwards: "/a/b" gives "/a" and "b", "/a" has an
 * empty parent, "a/" has an empty name.
 */
#include "kelvo/shortstring.h"

PathString GetParentPath(const PathString &path) {
  const char *chars = path.GetChars();
  for (int i = static_cast<int>(path.GetLength()) - 1; i >= 0; --i) {
    if (chars[i] == '/') return PathString(chars, i);
  }
  return path;
}

NameString GetFileName(const PathString &path) {
  const char *chars = path.GetChars();
  const int length = static_cast<int>(path.GetLength());
  for (int i = length - 1; i >= 0; --i) {
    if (chars[i] == '/') return NameString(chars + i + 1, length - i - 1);
  }
  return NameString(chars, length);
}
