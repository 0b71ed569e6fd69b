#ifndef TEST_UNITTESTS_SHRINKWRAP_TESTUTIL_DIR_SOURCE_H_
#define TEST_UNITTESTS_SHRINKWRAP_TESTUTIL_DIR_SOURCE_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvo/shrinkwrap/fs_traversal_interface.h"

// Failures a directory source produces on request, keyed by tree path.
// Change them only while no export runs.
struct DirSourceFaults {
  DirSourceFaults() : fault_delay_ms(0) {}
  std::set<std::string> stat;        // get_stat fails with EIO
  std::set<std::string> list;        // list_dir hands out no list
  std::set<std::string> read;        // do_fread fails with EIO
  std::set<std::string> short_read;  // the data ends after half of it
  // How long a faulted read waits before it fails or ends.
  unsigned fault_delay_ms;
  // Names listed in a directory beyond what it holds.
  std::map<std::string, std::vector<std::string> > extra_names;
};

// A source back end over a plain directory (the repo given to initialize):
// get_stat supplies a regular file's SHA-1 when asked, a file's identifier
// is its tree path and its handles read the file. A directory that cannot
// be read gives no list at all. The operations that change a tree are
// null: the back end is only ever a source.
struct fs_traversal *dir_source_get_interface();

DirSourceFaults *DirSourceFaultsOf(struct fs_traversal_context *ctx);

#endif  // TEST_UNITTESTS_SHRINKWRAP_TESTUTIL_DIR_SOURCE_H_
