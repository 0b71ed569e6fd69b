#ifndef KELVO_SHRINKWRAP_FS_TRAVERSAL_H_
#define KELVO_SHRINKWRAP_FS_TRAVERSAL_H_

#include <stdint.h>

#include "kelvo/shrinkwrap/fs_traversal_interface.h"

namespace perf {
class Statistics;
}

// The export driver: makes a destination back end hold the tree of a source
// back end, restricted to what the export specification selects. All
// functions run on the caller's thread; SyncInit starts and stops the copy
// workers itself.
namespace shrinkwrap {

// src and dest are initialised tables (their context_ set); base is the
// tree path to start at ("" for the root), spec the path of a
// specification file or null (everything is selected then). 0 when the
// whole tree was synchronised and every file copied, else 1.
int SyncInit(struct fs_traversal *src, struct fs_traversal *dest,
             const char *base, const char *spec, uint64_t parallel,
             uint64_t stat_period);

// Synchronises every pending directory, the root when none is pending.
// last_print_time is the monotonic second of the last statistics print.
bool SyncFull(struct fs_traversal *src, struct fs_traversal *dest,
              perf::Statistics *pstats, uint64_t last_print_time);

// Merges one directory of the source into the destination; with recursive
// set, the subdirectories to visit are pushed for SyncFull.
bool Sync(const char *dir, struct fs_traversal *src, struct fs_traversal *dest,
          bool recursive, perf::Statistics *pstats);

// Runs the table's garbage collector on its context; the collector's
// result, 0 for a back end without one.
int GarbageCollect(struct fs_traversal *fs);

// A new set of the driver's counters; the caller owns it.
perf::Statistics *GetSyncStatTemplate();

// A new table of the back end called type ("posix", "kelvo"), or null.
struct fs_traversal *FindInterface(const char *type);

}  // namespace shrinkwrap

#endif  // KELVO_SHRINKWRAP_FS_TRAVERSAL_H_
