#ifndef KELVO_SHRINKWRAP_POSIX_DATA_DIR_MGMT_H_
#define KELVO_SHRINKWRAP_POSIX_DATA_DIR_MGMT_H_

#include <string>

#include "kelvo/shrinkwrap/fs_traversal_interface.h"

// Creates the two levels of data directories "00" to "ff" below dir; a
// store whose last directory exists is left as it is. False, with a logged
// message naming the directory, when one cannot be created.
bool InitializeDataDirectory(struct fs_traversal_context *ctx);

// Creates the garbage directory and loads the flagged list. False, with a
// logged message naming the path, when the store is damaged.
bool InitializeGarbageCollection(struct fs_traversal_context *ctx);
// Saves the flagged list; it replaces the former one only when complete.
bool FinalizeGarbageCollection(struct fs_traversal_context *ctx);

std::string GarbageDirectory(const struct fs_traversal_context *ctx);
std::string FlaggedListPath(const struct fs_traversal_context *ctx);

#endif  // KELVO_SHRINKWRAP_POSIX_DATA_DIR_MGMT_H_
