#ifndef KELVO_RECEIVER_LEASE_PATH_UTIL_H_
#define KELVO_RECEIVER_LEASE_PATH_UTIL_H_

#include "kelvo/shortstring.h"

namespace receiver {

// Whether path lies in the sub-tree of the lease path ("sub/path", relative
// to the repository root; empty for the whole repository). Paths with a "."
// or ".." component or an empty inner component are never inside, so that
// no path can leave its lease.
bool IsSubPath(const PathString &lease, const PathString &path);

}  // namespace receiver

#endif  // KELVO_RECEIVER_LEASE_PATH_UTIL_H_
