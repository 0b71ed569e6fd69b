/*
 * Declares static builders that return directory entries by value, with default arguments so that
 * a test names just what it cares about. Metadata with Make is the route for entries whose owner,
 * times, link count or hidden flag matter.
 */
#ifndef TEST_COMMON_DIRECTORY_ENTRY_FACTORY_H_
#define TEST_COMMON_DIRECTORY_ENTRY_FACTORY_H_

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/directory_entry.h"

namespace catalog {

// Entries of every kind with fixed modes, for the tests.
class DirectoryEntryTestFactory {
 public:
  struct Metadata {
    // A test can set a few fields and leave the rest. The link count starts at 1, as for a file
    // with a single name, while the mode starts at 0 and so carries no file type.
    Metadata()
        : mode(0), uid(0), gid(0), size(0), mtime(0), linkcount(1),
          has_xattrs(false), is_hidden(false) {}
    std::string name;
    // Needs the file type bits as well as the permissions, for example 0100644 and not 0644.
    unsigned int mode;
    uid_t uid;
    gid_t gid;
    uint64_t size;
    time_t mtime;
    std::string symlink;
    uint32_t linkcount;
    bool has_xattrs;
    bool is_hidden;
    shash::Any checksum;
  };

  static DirectoryEntry RegularFile(const std::string &name = "",
                                    unsigned size = 0,
                                    shash::Any hash = shash::Any());
  static DirectoryEntry Directory(const std::string &name = "",
                                  unsigned size = 4096,
                                  shash::Any hash = shash::Any(),
                                  bool is_nested_catalog_mountpoint = false);
  static DirectoryEntry Symlink(const std::string &name = "",
                                unsigned size = 0,
                                const std::string &symlink = "");
  static DirectoryEntry ChunkedFile(shash::Any content_hash = shash::Any());
  static DirectoryEntry ExternalFile();
  static DirectoryEntry SpecialFile();
  static DirectoryEntry Make(const Metadata &metadata);
};

}  // namespace catalog

#endif  // TEST_COMMON_DIRECTORY_ENTRY_FACTORY_H_
