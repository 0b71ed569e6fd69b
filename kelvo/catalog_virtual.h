#ifndef KELVO_CATALOG_VIRTUAL_H_
#define KELVO_CATALOG_VIRTUAL_H_

#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/directory_entry.h"
#include "kelvo/zidevezori_assistant.h"

struct SyncParameters;
namespace download {
class DownloadManager;
}
namespace manifest {
class Manifest;
}

namespace catalog {

class WritableCatalogManager;

// Keeps the hidden directory .kelvo/snapshots with one bind mountpoint per
// tag of the repository's history. All edits go through the writable
// catalog manager and are published with its next commit.
class VirtualCatalog {
 public:
  static const char *kVirtualPath;  // ".kelvo"
  static const char *kSnapshotDirectory;  // "snapshots"
  static const int kActionNone = 0x00;
  static const int kActionGenerateSnapshots = 0x01;
  static const int kActionRemove = 0x02;

  // "snapshots" and "remove", separated by commas; false for any other word.
  static bool ParseActions(const std::string &action_desc, int *actions);

  VirtualCatalog(manifest::Manifest *m, download::DownloadManager *d,
                 WritableCatalogManager *c, SyncParameters *p);

  void Generate(int actions);

 private:
  struct TagId {
    TagId() {}
    TagId(const std::string &n, const shash::Any &h) : name(n), hash(h) {}
    bool operator<(const TagId &other) const;
    std::string name;
    shash::Any hash;
  };

  void EnsurePresence();
  void CreateBaseDirectory();
  void CreateNestedCatalogMarker();
  void CreateSnapshotDirectory();
  void GenerateSnapshots();
  void GetSortedTagsFromHistory(std::vector<TagId> *tags);
  void GetSortedTagsFromCatalog(std::vector<TagId> *tags);
  void InsertSnapshot(const TagId &tag);
  void RemoveSnapshot(const TagId &tag);
  void Remove();
  void RemoveRecursively(const std::string &directory);
  shash::Any CompressedEmptyHash() const;
  // Owned by root, modified now.
  static DirectoryEntryBase MakeEntry(const std::string &name, unsigned mode,
                                      uint64_t size);

  WritableCatalogManager *catalog_mgr_;
  zidevezori::Assistant assistant_;
};

}  // namespace catalog

#endif  // KELVO_CATALOG_VIRTUAL_H_
