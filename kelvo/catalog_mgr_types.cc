/*
 * Registers the catalog managers' counters with a statistics registry and stores the pointers it
 * hands back in the record's fields, so a counter can be reached through its field without a
 * lookup by name.
 */
#include "kelvo/catalog_mgr_types.h"

namespace catalog {

Statistics::Statistics(perf::Statistics *statistics) {
  n_lookup_inode = statistics->Register("catalog_mgr.n_lookup_inode",
                                        "Number of inode lookups");
  n_lookup_path = statistics->Register("catalog_mgr.n_lookup_path",
                                       "Number of path lookups");
  n_lookup_path_negative = statistics->Register(
      "catalog_mgr.n_lookup_path_negative", "Number of negative path lookups");
  n_lookup_xattrs = statistics->Register("catalog_mgr.n_lookup_xattrs",
                                         "Number of xattrs lookups");
  n_listing =
      statistics->Register("catalog_mgr.n_listing", "Number of listings");
  n_nested_listing = statistics->Register(
      "catalog_mgr.n_nested_listing", "Number of listings of nested catalogs");
  n_detach_siblings = statistics->Register(
      "catalog_mgr.n_detach_siblings",
      "Number of times the KELVO_CATALOG_WATERMARK was hit");
  n_write_lock = statistics->Register("catalog_mgr.n_write_lock",
                                      "number of write lock calls");
  // Holds nanoseconds, not a number of calls: divided by n_write_lock it gives the mean time per
  // call.
  ns_write_lock = statistics->Register("catalog_mgr.ns_write_lock",
                                       "time spent in WriteLock() [ns]");
  // The name has no catalog_mgr prefix, unlike the ones above, so it has to be looked up as plain
  // catalog_revision.
  catalog_revision = statistics->Register(
      "catalog_revision", "Revision number of the root file catalog");
}

}  // namespace catalog
