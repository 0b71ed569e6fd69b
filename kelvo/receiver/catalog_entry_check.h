#ifndef KELVO_RECEIVER_CATALOG_ENTRY_CHECK_H_
#define KELVO_RECEIVER_CATALOG_ENTRY_CHECK_H_

#include <string>

#include "kelvo/catalog.h"

namespace receiver {

// A publisher's nested catalog goes into the repository whole, by hash, and
// nobody lists it on the way: its rows are checked here, in one read of its
// entry table and one of its nested rows. It must hold a tree below its root
// prefix: every row reached from the root entry through its parent
// directories, stored at the key of that path, named by a path component, no
// name twice in a directory, no link count of 0, each directory's link count
// 2 plus its sub-directories (not for mountpoints, whose sub-directories are
// the nested catalog's), and exactly one nested row with a hash for each
// mountpoint. The caller checks the root prefix and the root entry itself.
// True when all of this holds, with the nested rows in *nested (mountpoint
// and hash; the size is not read); otherwise false and the first fault in
// *error.
bool CheckCatalogEntries(const catalog::Catalog &catalog,
                         catalog::Catalog::NestedCatalogList *nested,
                         std::string *error);

}  // namespace receiver

#endif  // KELVO_RECEIVER_CATALOG_ENTRY_CHECK_H_
