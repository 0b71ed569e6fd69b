#ifndef KELVO_RECEIVER_CATALOG_ENTRY_CHECK_H_
#define KELVO_RECEIVER_CATALOG_ENTRY_CHECK_H_

#include <stdint.h>

#include <string>

#include "kelvo/catalog.h"
#include "kelvo/directory_entry.h"
#include "kelvo/file_chunk.h"

namespace receiver {

// A publisher's nested catalog goes into the repository whole, by hash, and
// nobody lists it on the way: its rows are checked here, in one read of its
// entry table and one of its nested rows. It must hold a tree below its root
// prefix: every row reached from the root entry through its parent
// directories, stored at the key of that path, named by a path component, no
// name twice in a directory, no link count of 0, each directory's link count
// 2 plus its sub-directories (not for mountpoints, whose sub-directories are
// the nested catalog's), exactly one nested row with a hash for each
// mountpoint, and nothing the merge refuses in a listed directory (an entry
// UnstorableReason names, a chunked file whose chunk rows
// UnstorableChunksReason refuses). The caller checks the root prefix and
// the root entry itself.
// True when all of this holds, with the nested rows in *nested (mountpoint
// and hash; the size is not read); otherwise false and the first fault in
// *error.
bool CheckCatalogEntries(const catalog::Catalog &catalog,
                         catalog::Catalog::NestedCatalogList *nested,
                         std::string *error);

// The output catalogs stop the program on an entry they can't store: a
// checksum of no known algorithm, a regular file without content hash, an
// external flag on what isn't a regular file, a link count of 0. Which of
// these the entry is, or NULL.
const char *UnstorableReason(const catalog::DirectoryEntry &entry);

// The chunks, in offset order, of a chunked file of size bytes must lie end
// to end from offset 0 to its size: readers find its content nowhere else.
// Why they don't, or NULL.
const char *UnstorableChunksReason(uint64_t size, const FileChunkList &chunks);

// The refusal of the entry at path (relative to the repository root) for
// one of the reasons above, alike for a listed entry and for one of a
// catalog taken whole.
std::string UnstorableMessage(const std::string &path, const char *reason);

}  // namespace receiver

#endif  // KELVO_RECEIVER_CATALOG_ENTRY_CHECK_H_
