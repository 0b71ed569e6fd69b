/*
 * Mirrors the tags of the history as bind mountpoints in a hidden nested catalog, or takes that
 * tree away again. Generate acts on the bit mask that ParseActions builds. To update snapshots,
 * the tree is created if missing, one tag list is read from the history and one from the virtual
 * catalog, and a merge of both turns each difference into an insertion or a removal. No state is
 * kept between runs: the catalog itself records what was inserted before.
 */
#include "kelvo/catalog_virtual.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cassert>

#include "kelvo/catalog_mgr_rw.h"
#include "kelvo/compression/compression.h"
#include "kelvo/history.h"
#include "kelvo/sync_parameters.h"
#include "kelvo/upload.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/zidevezori_command.h"

namespace catalog {

const char *VirtualCatalog::kVirtualPath = ".kelvo";
const char *VirtualCatalog::kSnapshotDirectory = "snapshots";
const int VirtualCatalog::kActionNone;
const int VirtualCatalog::kActionGenerateSnapshots;
const int VirtualCatalog::kActionRemove;

namespace {

// No write bit is set for anyone. The decimal values are the sums 16384 + 365 and 32768 + 292.
const unsigned kDirMode = S_IFDIR | 0555;   // 16749
const unsigned kFileMode = S_IFREG | 0444;  // 33060
const uint64_t kDirSize = 97;

}  // anonymous namespace

DirectoryEntryBase VirtualCatalog::MakeEntry(const std::string &name,
                                             unsigned mode, uint64_t size) {
  DirectoryEntryBase entry;
  entry.name_ = NameString(name);
  entry.mode_ = mode;
  entry.mtime_ = time(NULL);
  entry.size_ = size;
  entry.uid_ = 0;
  entry.gid_ = 0;
  return entry;
}

// Name order is what the merge in GenerateSnapshots relies on; the hash only breaks ties between
// equal names.
bool VirtualCatalog::TagId::operator<(const TagId &other) const {
  if (name != other.name) return name < other.name;
  // Comparing the algorithm first ensures that memcmp sees two digests of the same length.
  if (hash.algorithm != other.hash.algorithm)
    return hash.algorithm < other.hash.algorithm;
  return memcmp(hash.digest, other.hash.digest,
                shash::kDigestSizes[hash.algorithm]) < 0;
}

// Combines the words into a mask: "snapshots,remove" gives 0x01 | 0x02 = 0x03. An empty
// description succeeds with kActionNone. On false, bits of words before the unknown one remain in
// *actions, so use it only after true.
bool VirtualCatalog::ParseActions(const std::string &action_desc,
                                  int *actions) {
  *actions = kActionNone;
  if (action_desc.empty()) return true;

  const std::vector<std::string> action_tokens = SplitString(action_desc, ',');
  for (unsigned i = 0; i < action_tokens.size(); ++i) {
    if (action_tokens[i] == "snapshots") {
      *actions |= kActionGenerateSnapshots;
    } else if (action_tokens[i] == "remove") {
      *actions |= kActionRemove;
    } else {
      return false;
    }
  }
  return true;
}

// The catalog manager is borrowed: it is not deleted here and must outlive this object.
VirtualCatalog::VirtualCatalog(manifest::Manifest *m,
                               download::DownloadManager *d,
                               WritableCatalogManager *c, SyncParameters *p)
    : catalog_mgr_(c), assistant_(d, m, p->stratum0, p->dir_temp) {}

// Removal runs last, so a mask of 0x03 updates the snapshots and then deletes the whole tree.
void VirtualCatalog::Generate(int actions) {
  if (actions & kActionGenerateSnapshots) GenerateSnapshots();
  if (actions & kActionRemove) Remove();
}

// Hashes the compressed form of zero bytes, not the empty input, using the algorithm of the
// manager's spooler.
shash::Any VirtualCatalog::CompressedEmptyHash() const {
  void *compressed = NULL;
  uint64_t compressed_size = 0;
  const bool retval =
      zlib::CompressMem2Mem(NULL, 0, &compressed, &compressed_size);
  assert(retval);
  (void)retval;
  shash::Any hash(catalog_mgr_->spooler()->GetHashAlgorithm());
  shash::HashMem(static_cast<unsigned char *>(compressed), compressed_size,
                 &hash);
  free(compressed);
  return hash;
}

// The order of creation matters: the marker and the snapshots directory belong in the nested
// catalog, which has to exist first. If .kelvo is found, the other two parts are taken as present.
void VirtualCatalog::EnsurePresence() {
  DirectoryEntry e;
  const bool found =
      catalog_mgr_->LookupPath("/" + std::string(kVirtualPath), kLookupDefault,
                               &e);
  if (!found) {
    CreateBaseDirectory();
    CreateNestedCatalogMarker();
    CreateSnapshotDirectory();
  }
  // Later steps take the catalog hosting .kelvo for the virtual one. Were .kelvo a plain
  // directory, they would get the surrounding catalog and mistake its nested catalogs for tags to
  // remove.
  const bool is_transition_point =
      catalog_mgr_->IsTransitionPoint(kVirtualPath);
  assert(is_transition_point);
  (void)is_transition_point;
}

void VirtualCatalog::CreateBaseDirectory() {
  catalog_mgr_->AddDirectory(MakeEntry(kVirtualPath, kDirMode, kDirSize),
                             XattrList(), "");

  // This has to be fetched before the split, because afterwards the same path resolves to the new
  // nested catalog.
  WritableCatalog *parent_catalog =
      catalog_mgr_->GetHostingCatalog(kVirtualPath);
  catalog_mgr_->CreateNestedCatalog(kVirtualPath);
  WritableCatalog *virtual_catalog =
      catalog_mgr_->GetHostingCatalog(kVirtualPath);
  assert(parent_catalog != virtual_catalog);

  // Both the mountpoint and the nested root are hidden.
  const std::string path = "/" + std::string(kVirtualPath);
  const PathString ps_path(path);
  DirectoryEntry entry;
  bool retval = parent_catalog->LookupPath(ps_path, &entry);
  assert(retval);
  entry.set_is_hidden(true);
  parent_catalog->UpdateEntry(entry, path);

  // Each catalog has its own record for this path, so the entry is read again instead of writing
  // the parent's record into the nested root.
  retval = virtual_catalog->LookupPath(ps_path, &entry);
  assert(retval);
  entry.set_is_hidden(true);
  virtual_catalog->UpdateEntry(entry, path);
  (void)retval;
}

// This is the one regular file that RemoveRecursively accepts below .kelvo; adding another kind
// there means changing that method too.
void VirtualCatalog::CreateNestedCatalogMarker() {
  DirectoryEntryBase entry_marker = MakeEntry(".kelvocatalog", kFileMode, 0);
  entry_marker.checksum_ = CompressedEmptyHash();
  catalog_mgr_->AddFile(entry_marker, XattrList(), kVirtualPath);
}

void VirtualCatalog::CreateSnapshotDirectory() {
  catalog_mgr_->AddDirectory(
      MakeEntry(kSnapshotDirectory, kDirMode, kDirSize), XattrList(),
      kVirtualPath);
}

// Brings the catalog in line with the history in one pass over two lists sorted by name. Tags with
// an unchanged hash cause no edit.
void VirtualCatalog::GenerateSnapshots() {
  LogKelvo(kLogKelvo, kLogStdout, "Creating virtual snapshots");
  EnsurePresence();

  std::vector<TagId> tags_history;
  std::vector<TagId> tags_catalog;
  GetSortedTagsFromHistory(&tags_history);
  GetSortedTagsFromCatalog(&tags_catalog);

  // Sentinels after the greatest name let the merge below stop in time.
  std::string tag_name_end = "";
  if (!tags_history.empty()) tag_name_end = tags_history.back().name;
  if (!tags_catalog.empty())
    tag_name_end = std::max(tag_name_end, tags_catalog.back().name);
  // A longer string sorts after its own prefix, so "v2" as the greatest name gives the sentinel
  // "v2X". If both lists are empty, the sentinel is "X" and the loop does not run.
  tag_name_end += "X";
  tags_history.push_back(TagId(tag_name_end, shash::Any()));
  tags_catalog.push_back(TagId(tag_name_end, shash::Any()));

  unsigned i_history = 0, i_catalog = 0;
  const unsigned last_history = tags_history.size() - 1;
  const unsigned last_catalog = tags_catalog.size() - 1;
  // Example: the history has a:1 and b:2, the catalog b:3 and c:4, so the sentinel is "cX". The
  // loop inserts a, replaces b as the hashes differ, and removes c because "c" sorts before "cX".
  // An exhausted list stays on its sentinel while the other one drains.
  while ((i_history < last_history) || (i_catalog < last_catalog)) {
    const TagId t_history = tags_history[i_history];
    const TagId t_catalog = tags_catalog[i_catalog];

    if (t_history.name == t_catalog.name) {
      if (t_history.hash != t_catalog.hash) {
        // The old directory goes first because the new one takes the same path.
        RemoveSnapshot(t_catalog);
        InsertSnapshot(t_history);
      }
      i_history++;
      i_catalog++;
    } else if (t_history.name < t_catalog.name) {
      InsertSnapshot(t_history);
      i_history++;
    } else {
      RemoveSnapshot(t_catalog);
      i_catalog++;
    }
  }
}

void VirtualCatalog::GetSortedTagsFromHistory(std::vector<TagId> *tags) {
  UniquePtr<history::History> history(
      assistant_.GetHistory(zidevezori::Assistant::kOpenReadOnly));
  // A history that cannot be read must not pass for an empty one, or the merge would remove every
  // snapshot.
  if (!history.IsValid()) {
    PANIC(kLogKelvo, kLogStderr,
          "cannot create virtual snapshots: the history database cannot be "
          "fetched or opened");
  }
  std::vector<history::History::Tag> tags_history;
  const bool retval = history->List(&tags_history);
  assert(retval);
  (void)retval;
  for (unsigned i = 0, l = tags_history.size(); i < l; ++i) {
    // Tags left out here get no directory, and the merge removes one that the catalog holds under
    // such a name.
    if ((tags_history[i].name == zidevezori::kHeadTag) ||
        (tags_history[i].name == zidevezori::kPreviousHeadTag)) {
      continue;
    }
    tags->push_back(TagId(tags_history[i].name, tags_history[i].root_hash));
  }
  std::sort(tags->begin(), tags->end());
}

// Reads back what InsertSnapshot registered. The last path component is the tag name, so
// "/.kelvo/snapshots/v1" yields "v1".
void VirtualCatalog::GetSortedTagsFromCatalog(std::vector<TagId> *tags) {
  WritableCatalog *virtual_catalog =
      catalog_mgr_->GetHostingCatalog(kVirtualPath);
  assert(virtual_catalog != NULL);
  const Catalog::NestedCatalogList nested_catalogs =
      virtual_catalog->ListNestedCatalogs();
  for (unsigned i = 0, l = nested_catalogs.size(); i < l; ++i) {
    tags->push_back(TagId(GetFileName(nested_catalogs[i].mountpoint).ToString(),
                          nested_catalogs[i].hash));
  }
  std::sort(tags->begin(), tags->end());
}

// Links the tagged root catalog into the tree without copying its contents. The catalog is opened
// only for its root entry and its file size.
void VirtualCatalog::InsertSnapshot(const TagId &tag) {
  LogKelvo(kLogKelvo, kLogStdout, "Add snapshot %s (%s) to virtual catalog",
           tag.name.c_str(), tag.hash.ToString().c_str());
  UniquePtr<Catalog> catalog(
      assistant_.GetCatalog(tag.hash, zidevezori::Assistant::kOpenReadOnly));
  assert(catalog.IsValid());
  assert(catalog->root_prefix().IsEmpty());

  DirectoryEntry entry_root;
  bool retval = catalog->LookupPath(PathString("", 0), &entry_root);
  assert(retval);
  (void)retval;

  // The snapshot directory keeps the attributes of the tagged root directory; just the name
  // changes to that of the tag.
  entry_root.name_ = NameString(tag.name);
  const std::string snapshot_dir =
      std::string(kVirtualPath) + "/" + kSnapshotDirectory;
  catalog_mgr_->AddDirectory(entry_root, XattrList(), snapshot_dir);

  WritableCatalog *virtual_catalog =
      catalog_mgr_->GetHostingCatalog(kVirtualPath);
  assert(virtual_catalog != NULL);
  const std::string mountpoint = "/" + snapshot_dir + "/" + tag.name;
  // Copying through the base class takes over the common attributes only, so the bind flag is set
  // on an otherwise fresh DirectoryEntry.
  DirectoryEntry entry_bind_mountpoint(
      static_cast<const DirectoryEntryBase &>(entry_root));
  entry_bind_mountpoint.set_is_bind_mountpoint(true);
  virtual_catalog->UpdateEntry(entry_bind_mountpoint, mountpoint);

  const int64_t catalog_size = GetFileSize(catalog->database_path());
  assert(catalog_size > 0);
  virtual_catalog->InsertBindMountpoint(mountpoint, tag.hash, catalog_size);
}

// Takes back both records of InsertSnapshot, the directory and the bind mountpoint. If the latter
// stayed, the next run would still read the tag from the catalog.
void VirtualCatalog::RemoveSnapshot(const TagId &tag) {
  LogKelvo(kLogKelvo, kLogStdout,
           "Remove snapshot %s (%s) from virtual catalog", tag.name.c_str(),
           tag.hash.ToString().c_str());
  const std::string tag_dir =
      std::string(kVirtualPath) + "/" + kSnapshotDirectory + "/" + tag.name;
  catalog_mgr_->RemoveDirectory(tag_dir);

  WritableCatalog *virtual_catalog =
      catalog_mgr_->GetHostingCatalog(kVirtualPath);
  assert(virtual_catalog != NULL);
  virtual_catalog->RemoveBindMountpoint("/" + tag_dir);
}

void VirtualCatalog::Remove() {
  LogKelvo(kLogKelvo, kLogStdout, "Removing .kelvo virtual catalog");

  // Nothing to remove when the hidden directory was never made.
  DirectoryEntry entry_virtual;
  if (!catalog_mgr_->LookupPath("/" + std::string(kVirtualPath),
                                kLookupDefault, &entry_virtual)) {
    return;
  }

  WritableCatalog *virtual_catalog =
      catalog_mgr_->GetHostingCatalog(kVirtualPath);
  // The mountpoint is in the root catalog; its own catalog may not load.
  if (virtual_catalog == NULL) {
    PANIC(kLogKelvo, kLogStderr, "cannot load the catalog of /%s",
          kVirtualPath);
  }
  assert(!virtual_catalog->IsRoot());
  assert(entry_virtual.IsHidden());

  // The contents go first, while the nested catalog still hosts them. Then the nested catalog is
  // dissolved, and last the emptied directory is removed.
  RemoveRecursively(kVirtualPath);
  catalog_mgr_->RemoveNestedCatalog(kVirtualPath);
  catalog_mgr_->RemoveDirectory(kVirtualPath);
}

// Deletes children before their parents and leaves the given directory itself to the caller.
void VirtualCatalog::RemoveRecursively(const std::string &directory) {
  DirectoryEntryList listing;
  const bool retval =
      catalog_mgr_->Listing(PathString("/" + directory), &listing);
  assert(retval);
  (void)retval;
  for (unsigned i = 0; i < listing.size(); ++i) {
    const std::string path = directory + "/" + listing[i].name().ToString();
    if (listing[i].IsDirectory()) {
      // What lies below a bind mountpoint belongs to the snapshot's own catalog, so only the
      // mountpoint directory is removed.
      if (!listing[i].IsBindMountpoint()) RemoveRecursively(path);
      catalog_mgr_->RemoveDirectory(path);
    } else if (listing[i].IsRegular()) {
      assert(listing[i].name().ToString() == ".kelvocatalog");
      catalog_mgr_->RemoveFile(path);
    } else {
      abort();
    }
  }
}

}  // namespace catalog
