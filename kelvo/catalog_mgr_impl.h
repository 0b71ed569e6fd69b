/*
 * Keeps the tree of attached catalogs that answers path queries, and grows, trims and replaces it
 * at run time. A query walks down to the deepest attached catalog for its path under the read lock
 * and asks whether a nested catalog further down covers the path. If so, the read lock is dropped,
 * that catalog is staged with no tree lock held, and the walk is repeated under the write lock,
 * where missing catalogs are loaded, opened, given inodes and registered. Init and Remount take
 * the remount mutex before the tree lock. Derived managers supply the catalog files through hooks
 * such as LoadCatalogByHash and UnloadCatalog.
 */
#ifndef KELVO_CATALOG_MGR_IMPL_H_
#define KELVO_CATALOG_MGR_IMPL_H_

#include <assert.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelvo/catalog_mgr.h"
#include "kelvo/sqlite_setup.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

namespace catalog {

template <class CatalogT>
AbstractCatalogManager<CatalogT>::AbstractCatalogManager(
    perf::Statistics *statistics)
    : inode_annotation_(NULL),
      catalogs_(),
      inode_watermark_status_(0),
      inode_gauge_(kInodeOffset),
      revision_cache_(0),
      timestamp_cache_(0),
      catalog_watermark_(0),
      volatile_flag_(false),
      has_authz_cache_(false),
      incarnation_(0),
      rwlock_(NULL),
      statistics_(statistics) {
  rwlock_ =
      reinterpret_cast<pthread_rwlock_t *>(smalloc(sizeof(pthread_rwlock_t)));
  int retval = pthread_rwlock_init(rwlock_, NULL);
  assert(retval == 0);
  retval = pthread_mutex_init(&remount_mutex_, NULL);
  assert(retval == 0);
  // The key needs no destructor: a thread's value is just the manager's address, used as a flag by
  // EnforceSqliteMemLimit.
  retval = pthread_key_create(&pkey_sqlitemem_, NULL);
  assert(retval == 0);
}

template <class CatalogT>
AbstractCatalogManager<CatalogT>::~AbstractCatalogManager() {
  // Derived managers are gone by now: only the base's empty unload hook runs.
  DetachAll();
  pthread_key_delete(pkey_sqlitemem_);
  pthread_rwlock_destroy(rwlock_);
  free(rwlock_);
  pthread_mutex_destroy(&remount_mutex_);
}

// Catalogs are handed the annotation once, while they are being attached, so it can only change
// while the tree is empty. Setting the same pointer again is accepted at any time.
template <class CatalogT>
void AbstractCatalogManager<CatalogT>::SetInodeAnnotation(
    InodeAnnotation *new_annotation) {
  assert(catalogs_.empty() || (new_annotation == inode_annotation_));
  inode_annotation_ = new_annotation;
}

// The maps are copied into members, and catalogs attached later get pointers to those members
// rather than to the caller's arguments.
template <class CatalogT>
void AbstractCatalogManager<CatalogT>::SetOwnerMaps(const OwnerMap &uid_map,
                                                    const OwnerMap &gid_map) {
  uid_map_ = uid_map;
  gid_map_ = gid_map;
}

// Attaches the root catalog. Calling it again with a root already attached succeeds and leaves the
// tree alone.
template <class CatalogT>
bool AbstractCatalogManager<CatalogT>::Init() {
  const MutexLockGuard remount_guard(&remount_mutex_);
  // The root is asked for before the write lock: a derived manager may read
  // the mounted root under the read lock while it answers.
  CatalogContext ctx(shash::Any(), PathString("", 0), kCtlgLocationMounted);
  if (GetNewRootCatalogContext(&ctx) == kLoadFail) return false;
  TreeLockGuard lock(this);
  lock.Write();
  CatalogT *attached_catalog = NULL;
  // The empty path is the root's mountpoint, so this asks whether there already is a root.
  if (IsAttached(PathString("", 0), &attached_catalog)) return true;
  return MountCatalogContext(&ctx, NULL) != NULL;
}

// Asks for the newest root and throws the context away, so the tree stays as it is. It still takes
// the remount mutex, which keeps the question from running beside Init or Remount.
template <class CatalogT>
LoadReturn AbstractCatalogManager<CatalogT>::RemountDryrun() {
  const MutexLockGuard remount_guard(&remount_mutex_);
  CatalogContext ctx;
  return GetNewRootCatalogContext(&ctx);
}

// Swaps the whole tree for a new root. Nested catalogs of the old tree are not carried over; later
// queries mount them again on demand. Returns kLoadNew after a swap and kLoadUp2Date if the
// mounted root stays; any other result leaves the old tree in place.
template <class CatalogT>
LoadReturn AbstractCatalogManager<CatalogT>::Remount() {
  const MutexLockGuard remount_guard(&remount_mutex_);
  CatalogContext ctx;
  const LoadReturn load_ctx = GetNewRootCatalogContext(&ctx);
  if ((load_ctx != kLoadNew) && (load_ctx != kLoadUp2Date)) return kLoadFail;

  TreeLockGuard lock(this);
  lock.Write();
  LoadReturn result = LoadCatalogByHash(&ctx);
  // Nothing will be attached from this context, so its file is handed back here; no later
  // UnloadCatalog call would cover it.
  if (result == kLoadUp2Date) ReleaseCatalogFile(ctx);
  if (result == kLoadNew) {
    // The new root is opened before the old tree goes, so that a root that
    // cannot be attached leaves the file system as it was.
    CatalogT *new_root = CreateCatalog(ctx.mountpoint(), ctx.hash(), NULL);
    // Saved now because the gauge is reset below, while the annotation must still learn how far
    // the old tree had counted.
    const uint64_t old_gauge = inode_gauge_;
    bool usable =
        (new_root != NULL) && new_root->OpenDatabase(ctx.sqlite_path());
    // The range is set by hand instead of through AcquireInodes, because inode_gauge_ still
    // belongs to the old tree. A new root that fails here therefore has no inodes to give back.
    if (usable) {
      InodeRange range;
      range.offset = kInodeOffset;
      range.size = new_root->max_row_id();
      new_root->set_inode_range(range);
      new_root->SetInodeAnnotation(inode_annotation_);
      new_root->SetOwnerMaps(&uid_map_, &gid_map_);
      usable = new_root->IsInitialized();
    }
    if (!usable) {
      LogKelvo(kLogCatalog, kLogDebug | kLogSyslogErr,
               "cannot attach new root catalog %s, keeping the current one",
               ctx.hash().ToString().c_str());
      if (new_root != NULL) {
        UnloadCatalog(new_root);
        delete new_root;
      }
      return kLoadFail;
    }
    // The old tree must be gone before the new root is registered: RegisterAttachedCatalog
    // refreshes the cached revision, timestamp and authz data only when the catalog list is empty.
    DetachAll();
    // Numbering starts over with the new root. If it has 500 rows, its range covers 500 inodes
    // from kInodeOffset and the next nested catalog starts at kInodeOffset + 500.
    inode_gauge_ = kInodeOffset + new_root->max_row_id();
    RegisterAttachedCatalog(new_root);
    // The new tree hands out the same raw numbers as the old one, so the generation moves on by
    // the old gauge to tell the two apart.
    if (inode_annotation_) inode_annotation_->IncGeneration(old_gauge);
  }
  // Repeated after the check in RegisterAttachedCatalog, because the generation has been raised
  // since and counts towards the highest inode.
  CheckInodeWatermark();
  return result;
}

// Shrinks the tree to its root. The children are copied first, since each detached catalog removes
// itself from its parent's list.
template <class CatalogT>
void AbstractCatalogManager<CatalogT>::DetachNested() {
  TreeLockGuard lock(this);
  lock.Write();
  if (!catalogs_.empty()) {
    const CatalogList children = GetRootCatalog()->GetChildren();
    for (typename CatalogList::const_iterator i = children.begin();
         i != children.end(); ++i) {
      DetachSubtree(*i);
    }
  }
}

// Tries the deepest attached catalog first and mounts nested catalogs only on a miss, so a hit
// needs nothing but the read lock. On false, a negative entry means that the path does not exist,
// and any other entry means that a catalog could not be mounted.
template <class CatalogT>
bool AbstractCatalogManager<CatalogT>::LookupPath(const PathString &path,
                                                  const LookupOptions options,
                                                  DirectoryEntry *dirent) {
  assert(dirent);
  *dirent = DirectoryEntry();
  const DirectoryEntry dirent_negative = DirectoryEntry(kDirentNegative);

  EnforceSqliteMemLimit();
  TreeLockGuard lock(this);
  lock.Read();

  CatalogT *best_fit = FindCatalog(path);
  assert(best_fit != NULL);
  statistics_.n_lookup_path->Inc();
  bool found = best_fit->LookupPath(path, dirent);

  if (!found) {
    // With a NULL leaf this only asks whether a nested catalog covers the path and mounts nothing.
    // If none does, the miss is final.
    if (!MountSubtree(path, best_fit, false, NULL)) {
      *dirent = dirent_negative;
      goto lookup_path_notfound;
    }
    // A pthread read lock cannot be upgraded to a write lock, so it is given up here and whatever
    // was learned about the tree under it is looked up again.
    StageNestedCatalogAndUnlock(path, best_fit, false, &lock);
    lock.Write();
    // Another thread may have changed the tree in between
    best_fit = FindCatalog(path);
    assert(best_fit != NULL);
    statistics_.n_lookup_path->Inc();
    found = best_fit->LookupPath(path, dirent);
    if (!found) {
      CatalogT *nested_catalog;
      if (!MountSubtree(path, best_fit, false, &nested_catalog)) {
        // An error, told apart from a missing path by a non-negative entry
        goto lookup_path_notfound;
      }
      // Getting the same catalog back means that there was nothing deeper to mount, and this
      // catalog has already missed the path.
      if (nested_catalog == best_fit) {
        *dirent = dirent_negative;
        goto lookup_path_notfound;
      }
      statistics_.n_lookup_path->Inc();
      found = nested_catalog->LookupPath(path, dirent);
      if (!found) {
        *dirent = dirent_negative;
        goto lookup_path_notfound;
      }
      // The raw symlink below must be read from the catalog that holds the entry, not from its
      // parent.
      best_fit = nested_catalog;
    }
  }

  if (options & kLookupRawSymlink) {
    LinkString raw_symlink;
    const bool retval = best_fit->LookupRawSymlink(path, &raw_symlink);
    // The same catalog has just found the entry under a lock held ever since, so the path must
    // still be there.
    assert(retval);
    dirent->set_symlink(raw_symlink);
  }
  return true;

// Missing paths and failed mounts both end here and are both counted as negative lookups.
lookup_path_notfound:
  lock.Release();
  statistics_.n_lookup_path_negative->Inc();
  return false;
}

template <class CatalogT>
bool AbstractCatalogManager<CatalogT>::LookupXattrs(const PathString &path,
                                                    XattrList *xattrs) {
  EnforceSqliteMemLimit();
  TreeLockGuard lock(this);
  lock.Read();
  CatalogT *catalog = FindAndMountCatalog(path, path, false, &lock);
  if (catalog == NULL) return false;
  statistics_.n_lookup_xattrs->Inc();
  return catalog->LookupXattrsPath(path, xattrs);
}

// Reports the catalog responsible for path. For a path that is itself a nested mountpoint, this is
// the nested catalog and not the parent that lists it.
template <class CatalogT>
bool AbstractCatalogManager<CatalogT>::LookupNested(const PathString &path,
                                                    PathString *mountpoint,
                                                    shash::Any *hash,
                                                    uint64_t *size) {
  EnforceSqliteMemLimit();
  bool result = false;
  TreeLockGuard lock(this);
  lock.Read();

  // The marker file makes a nested mountpoint count as inside its catalog
  PathString catalog_path(path);
  // With path /a/b this looks for /a/b/.kelvocatalog, which lies below the mountpoint /a/b. The
  // length 14 counts the slash and must match the literal.
  catalog_path.Append("/.kelvocatalog", 14);
  CatalogT *catalog = FindAndMountCatalog(path, catalog_path, false, &lock);
  if (catalog == NULL) return false;

  // Named by where it is attached, which is also where its parent keeps the
  // reference: a catalog attached away from its own place (one without root
  // prefix below another, say) has a root prefix of another namespace.
  CatalogT *parent = catalog->parent();
  *mountpoint = catalog->mountpoint();
  // Hash and size come from the parent's reference, since a catalog does not record its own size.
  if (parent) {
    result = parent->FindNested(catalog->mountpoint(), hash, size);
  }
  // The root has no parent to ask, so its hash is taken from the catalog itself and the size is
  // reported as 0.
  if (!parent || !result) {
    *hash = GetRootCatalog()->hash();
    *size = 0;
  }
  return true;
}

// Appends to result_list the mountpoints from the root down to the catalog of path, then those of
// its direct nested catalogs, attached or not. With catalogs /a, /a/b and /a/b/c, the path /a/b/x
// gives the empty root path, /a, /a/b and /a/b/c.
template <class CatalogT>
bool AbstractCatalogManager<CatalogT>::ListCatalogSkein(
    const PathString &path, std::vector<PathString> *result_list) {
  EnforceSqliteMemLimit();
  TreeLockGuard lock(this);
  lock.Read();

  PathString catalog_path(path);
  catalog_path.Append("/.kelvocatalog", 14);
  CatalogT *catalog = FindAndMountCatalog(path, catalog_path, false, &lock);
  if (catalog == NULL) return false;

  // Every path of the skein is one of the attached namespace, like the
  // nested mountpoints that follow it.
  std::vector<PathString> ancestors;
  for (CatalogT *c = catalog->parent(); c != NULL; c = c->parent())
    ancestors.push_back(c->mountpoint());
  // The ancestors were gathered from the bottom up, so they go in reversed to put the root first.
  result_list->insert(result_list->end(), ancestors.rbegin(),
                      ancestors.rend());
  result_list->push_back(catalog->mountpoint());
  const typename CatalogT::NestedCatalogList children =
      catalog->ListOwnNestedCatalogs();
  for (typename CatalogT::NestedCatalogList::const_iterator i =
           children.begin();
       i != children.end(); ++i) {
    result_list->push_back(i->mountpoint);
  }
  return true;
}

// A catalog that cannot be mounted is reported through the text in subcatalog_path together with a
// null hash, because the returned counters alone would not show the failure.
template <class CatalogT>
Counters AbstractCatalogManager<CatalogT>::LookupCounters(
    const PathString &path, std::string *subcatalog_path, shash::Any *hash) {
  EnforceSqliteMemLimit();
  TreeLockGuard lock(this);
  lock.Read();

  PathString catalog_path(path);
  catalog_path.Append("/.kelvocatalog", 14);
  CatalogT *catalog = FindAndMountCatalog(path, catalog_path, false, &lock);
  if (catalog == NULL) {
    *subcatalog_path = "error: failed to load catalog!";
    *hash = shash::Any();
    return Counters();
  }

  *hash = catalog->hash();
  *subcatalog_path = catalog->mountpoint().ToString();
  return catalog->GetCounters();
}

template <class CatalogT>
bool AbstractCatalogManager<CatalogT>::Listing(const PathString &path,
                                               DirectoryEntryList *listing,
                                               const bool expand_symlink) {
  EnforceSqliteMemLimit();
  TreeLockGuard lock(this);
  lock.Read();
  // Listable is true here: the content of a directory that is a nested mountpoint is in the nested
  // catalog, while LookupPath takes the directory's own entry from the parent.
  CatalogT *catalog = FindAndMountCatalog(path, path, true, &lock);
  if (catalog == NULL) return false;
  statistics_.n_listing->Inc();
  return catalog->ListingPath(path, listing, expand_symlink);
}

template <class CatalogT>
bool AbstractCatalogManager<CatalogT>::ListingStat(const PathString &path,
                                                   StatEntryList *listing) {
  EnforceSqliteMemLimit();
  TreeLockGuard lock(this);
  lock.Read();
  CatalogT *catalog = FindAndMountCatalog(path, path, true, &lock);
  if (catalog == NULL) return false;
  statistics_.n_listing->Inc();
  return catalog->ListingPathStat(path, listing);
}

template <class CatalogT>
bool AbstractCatalogManager<CatalogT>::ListFileChunks(
    const PathString &path, const shash::Algorithms interpret_hashes_as,
    FileChunkList *chunks) {
  EnforceSqliteMemLimit();
  TreeLockGuard lock(this);
  lock.Read();
  CatalogT *catalog = FindAndMountCatalog(path, path, false, &lock);
  if (catalog == NULL) return false;
  return catalog->ListPathChunks(path, interpret_hashes_as, chunks);
}

// Returns the hash under which the parent refers to the nested catalog at mountpoint. It does not
// mount anything and takes no tree lock of its own. The root has no such reference, hence the
// assertion on an empty mountpoint.
template <class CatalogT>
shash::Any AbstractCatalogManager<CatalogT>::GetNestedCatalogHash(
    const PathString &mountpoint) {
  assert(!mountpoint.IsEmpty());
  CatalogT *catalog = FindCatalog(mountpoint);
  assert(catalog != NULL);
  // If the nested catalog is attached, FindCatalog returns that catalog, but the reference to it
  // is one level up.
  if (catalog->mountpoint() == mountpoint) {
    catalog = catalog->parent();
    assert(catalog != NULL);
  }
  shash::Any result;
  uint64_t size;
  catalog->FindNested(mountpoint, &result, &size);
  return result;
}

template <class CatalogT>
uint64_t AbstractCatalogManager<CatalogT>::GetRevision() const {
  TreeLockGuard lock(this);
  lock.Read();
  return revision_cache_;
}

template <class CatalogT>
uint64_t AbstractCatalogManager<CatalogT>::GetTimestamp() const {
  return timestamp_cache_;
}

template <class CatalogT>
bool AbstractCatalogManager<CatalogT>::GetVOMSAuthz(std::string *authz) const {
  if (authz) *authz = authz_cache_;
  return has_authz_cache_;
}

// Needs an attached root, as the value is read from the root catalog and not from a cached member.
template <class CatalogT>
uint64_t AbstractCatalogManager<CatalogT>::GetTTL() const {
  TreeLockGuard lock(this);
  lock.Read();
  return GetRootCatalog()->GetTTL();
}

template <class CatalogT>
int AbstractCatalogManager<CatalogT>::GetNumCatalogs() const {
  TreeLockGuard lock(this);
  lock.Read();
  return static_cast<int>(catalogs_.size());
}

// Runs at the start of the queries, before the tree lock is taken. The limit is offered once per
// thread, with the thread-specific value serving as the mark that this was done.
template <class CatalogT>
void AbstractCatalogManager<CatalogT>::EnforceSqliteMemLimit() {
  if (pthread_getspecific(pkey_sqlitemem_) == NULL) {
    SqliteSetup::OfferSoftHeapLimit(kSqliteMemPerThread);
    pthread_setspecific(pkey_sqlitemem_, this);
  }
}

template <class CatalogT>
void AbstractCatalogManager<CatalogT>::ReadLock() const {
  const int retval = pthread_rwlock_rdlock(rwlock_);
  assert(retval == 0);
}

template <class CatalogT>
void AbstractCatalogManager<CatalogT>::WriteLock() const {
  const uint64_t timestamp = platform_monotonic_time_ns();
  const int retval = pthread_rwlock_wrlock(rwlock_);
  assert(retval == 0);
  statistics_.n_write_lock->Inc();
  // Covers the time spent waiting for the lock, not the time it is held.
  const uint64_t duration = platform_monotonic_time_ns() - timestamp;
  statistics_.ns_write_lock->Xadd(duration);
}

template <class CatalogT>
void AbstractCatalogManager<CatalogT>::Unlock() const {
  const int retval = pthread_rwlock_unlock(rwlock_);
  assert(retval == 0);
}

// Walks from the root to the deepest attached catalog for path and never mounts one. If /a is
// attached and /a/b is not, /a/b/f gives /a. The walk ends early once a mountpoint equals path.
// The caller must hold the tree lock and the tree must not be empty.
template <class CatalogT>
CatalogT *AbstractCatalogManager<CatalogT>::FindCatalog(
    const PathString &path) const {
  assert(catalogs_.size() > 0);
  CatalogT *best_fit = GetRootCatalog();
  while (best_fit->mountpoint() != path) {
    CatalogT *next_fit = best_fit->FindSubtree(path);
    if (next_fit == NULL) break;
    best_fit = next_fit;
  }
  return best_fit;
}

template <class CatalogT>
bool AbstractCatalogManager<CatalogT>::IsAttached(
    const PathString &root_path, CatalogT **attached_catalog) const {
  // FindCatalog asserts that there is a root, so an empty tree has to be answered here.
  if (catalogs_.empty()) return false;
  CatalogT *best_fit = FindCatalog(root_path);
  if (best_fit->mountpoint() != root_path) return false;
  if (attached_catalog != NULL) *attached_catalog = best_fit;
  return true;
}

// Finds the nested catalog directly below parent that covers path, or NULL. The result points into
// the parent's own list, so it must be copied before the lock is released or the list can change.
template <class CatalogT>
const typename CatalogT::NestedCatalog *
AbstractCatalogManager<CatalogT>::FindCoveringNested(
    const PathString &path, const CatalogT *parent, bool is_listable) const {
  const typename CatalogT::NestedCatalogList &nested_catalogs =
      parent->ListNestedCatalogs();
  const unsigned parent_len = parent->mountpoint().GetLength();
  for (typename CatalogT::NestedCatalogList::const_iterator
           i = nested_catalogs.begin(),
           i_end = nested_catalogs.end();
       i != i_end; ++i) {
    if (!path.StartsWith(i->mountpoint)) continue;
    const unsigned path_len = path.GetLength();
    const unsigned mountpoint_len = i->mountpoint.GetLength();
    // Only a catalog deeper than its parent: path starts with both
    // mountpoints, so each mount goes one component further down path, and
    // no catalog content makes MountSubtree come back to where it was.
    if (mountpoint_len <= parent_len) continue;
    if (path_len == mountpoint_len) {
      // The mountpoint's own entry is the parent's to answer
      if (!is_listable) return NULL;
      return &(*i);
    }
    // A common prefix is not enough: /a/bc starts with the mountpoint /a/b but is not below it.
    // For /a/b/c the character at index 4 is a slash, so it matches.
    if (path.GetChars()[mountpoint_len] == '/') return &(*i);
  }
  return NULL;
}

// Called with the read lock in the guard. Returns the catalog that covers
// mount_path, mounting missing nested catalogs first (then the guard holds
// the write lock); NULL if a nested catalog on the way cannot be mounted.
template <class CatalogT>
CatalogT *AbstractCatalogManager<CatalogT>::FindAndMountCatalog(
    const PathString &stage_path, const PathString &mount_path,
    bool is_listable, TreeLockGuard *lock) {
  CatalogT *catalog = FindCatalog(mount_path);
  // Nothing is left to mount, so the query goes on under the read lock it already has.
  if (!MountSubtree(mount_path, catalog, is_listable, NULL)) return catalog;
  StageNestedCatalogAndUnlock(stage_path, catalog, is_listable, lock);
  lock->Write();
  // The walk starts again from the root because another thread may have mounted or detached
  // catalogs, or swapped the root, while no lock was held.
  if (!MountSubtree(mount_path, FindCatalog(mount_path), is_listable,
                    &catalog)) {
    return NULL;
  }
  return catalog;
}

// Gets the next nested catalog ready while no tree lock is held, so that other threads can use the
// tree during a slow load. Only the first level below parent is staged; deeper ones are loaded by
// MountSubtree under the write lock. The guard comes back released, and the caller must lock it
// again.
template <class CatalogT>
void AbstractCatalogManager<CatalogT>::StageNestedCatalogAndUnlock(
    const PathString &path, const CatalogT *parent, bool is_listable,
    TreeLockGuard *lock) {
  assert(parent);
  statistics_.n_nested_listing->Inc();
  const typename CatalogT::NestedCatalog *nested =
      FindCoveringNested(path, parent, is_listable);
  // Copied before the lock goes: the list belongs to the catalog
  shash::Any hash;
  PathString mountpoint;
  if (nested != NULL) {
    hash = nested->hash;
    mountpoint = nested->mountpoint;
  }
  lock->Release();
  if (nested != NULL) StageNestedCatalogByHash(hash, mountpoint);
}

// Has two modes. With leaf_catalog NULL it only tells whether a nested catalog still has to be
// mounted for path, for which the read lock is enough. Otherwise it needs the write lock, mounts
// level by level and returns false if a level fails. For /a/b/f with nested catalogs /a and /a/b,
// it mounts /a, then /a/b, and returns /a/b as the leaf.
template <class CatalogT>
bool AbstractCatalogManager<CatalogT>::MountSubtree(const PathString &path,
                                                    const CatalogT *entry_point,
                                                    bool is_listable,
                                                    CatalogT **leaf_catalog) {
  const CatalogT *parent =
      (entry_point == NULL) ? GetRootCatalog() : entry_point;
  assert(path.StartsWith(parent->mountpoint()));

  statistics_.n_nested_listing->Inc();
  const typename CatalogT::NestedCatalog *nested =
      FindCoveringNested(path, parent, is_listable);

  if (leaf_catalog == NULL) return nested != NULL;
  if (nested == NULL) {
    *leaf_catalog = const_cast<CatalogT *>(parent);
    return true;
  }
  // A reference without a hash names no catalog to load, so it counts as a failed mount.
  if (nested->hash.IsNull()) return false;

  // Copies: mounting may reload the list the record lives in
  const PathString mountpoint = nested->mountpoint;
  const shash::Any hash = nested->hash;
  CatalogT *new_nested =
      MountCatalog(mountpoint, hash, const_cast<CatalogT *>(parent));
  if (new_nested == NULL) return false;
  return MountSubtree(path, new_nested, is_listable, leaf_catalog);
}

// A catalog already attached at the mountpoint is returned as it is, whatever its hash, so no
// place in the tree gets two catalogs.
template <class CatalogT>
CatalogT *AbstractCatalogManager<CatalogT>::MountCatalog(
    const PathString &mountpoint, const shash::Any &hash,
    CatalogT *parent_catalog) {
  CatalogT *attached_catalog = NULL;
  if (IsAttached(mountpoint, &attached_catalog)) return attached_catalog;

  CatalogContext ctx(hash, mountpoint, kCtlgLocationMounted);
  return MountCatalogContext(&ctx, parent_catalog);
}

// Loads, opens and registers one catalog under the write lock. On NULL, the catalog list is as it
// was before and the failed object has been deleted. The context's hash and path are read after
// the load, which may fill them in.
template <class CatalogT>
CatalogT *AbstractCatalogManager<CatalogT>::MountCatalogContext(
    CatalogContext *ctx, CatalogT *parent_catalog) {
  const LoadReturn retval = LoadCatalogByHash(ctx);
  if ((retval == kLoadFail) || (retval == kLoadNoSpace)) return NULL;

  const PathString mountpoint = ctx->mountpoint();
  CatalogT *attached_catalog =
      CreateCatalog(mountpoint, ctx->hash(), parent_catalog);
  if (!AttachCatalog(ctx->sqlite_path(), attached_catalog)) {
    LogKelvo(kLogCatalog, kLogDebug, "failed to attach catalog '%s' (%s)",
             mountpoint.ToString().c_str(), ctx->hash().ToString().c_str());
    UnloadCatalog(attached_catalog);
    // Only an open that succeeded made the catalog its parent's child
    if ((parent_catalog != NULL) &&
        (parent_catalog->FindChild(attached_catalog->mountpoint()) ==
         attached_catalog)) {
      parent_catalog->RemoveChild(attached_catalog);
    }
    delete attached_catalog;
    return NULL;
  }

  // Trimming comes after the new catalog is registered. DetachSiblings spares the new catalog and
  // its ancestors, so the pointer returned here and the parent chain stay valid.
  if ((catalog_watermark_ > 0) && (catalogs_.size() >= catalog_watermark_)) {
    DetachSiblings(mountpoint);
  }
  return attached_catalog;
}

// Loads a catalog outside the tree: it gets no inode range and is not put on the catalog list, so
// the caller has to delete it. The catalog also takes ownership of its database file.
template <class CatalogT>
CatalogT *AbstractCatalogManager<CatalogT>::LoadFreeCatalog(
    const PathString &mountpoint, const shash::Any &hash) {
  assert(!hash.IsNull());
  CatalogContext ctx(hash, mountpoint, kCtlgNoLocationNeeded);
  if (LoadCatalogByHash(&ctx) != kLoadNew) return NULL;
  CatalogT *catalog = CatalogT::AttachFreely(
      mountpoint.ToString(), ctx.sqlite_path(), ctx.hash(), NULL, false);
  if (catalog == NULL) return NULL;
  catalog->TakeDatabaseFileOwnership();
  return catalog;
}

// Registration comes last, so a catalog that fails to open or initialize never gets onto the list.
// On false the object still belongs to the caller.
template <class CatalogT>
bool AbstractCatalogManager<CatalogT>::AttachCatalog(const std::string &db_path,
                                                     CatalogT *new_catalog) {
  if (!new_catalog->OpenDatabase(db_path)) return false;
  if (!PrepareOpenedCatalog(new_catalog)) return false;
  RegisterAttachedCatalog(new_catalog);
  return true;
}

// Reserves as many inodes as the highest row id, so that each row can have its own number.
template <class CatalogT>
bool AbstractCatalogManager<CatalogT>::PrepareOpenedCatalog(
    CatalogT *new_catalog) {
  const InodeRange range = AcquireInodes(new_catalog->max_row_id());
  new_catalog->set_inode_range(range);
  new_catalog->SetInodeAnnotation(inode_annotation_);
  new_catalog->SetOwnerMaps(&uid_map_, &gid_map_);
  if (!new_catalog->IsInitialized()) {
    ReleaseInodes(range);
    return false;
  }
  return true;
}

// Puts the catalog on the list, from where on the manager owns it and DetachCatalog deletes it. A
// catalog that meets an empty list is the root, and the cached properties of the repository are
// taken from it.
template <class CatalogT>
void AbstractCatalogManager<CatalogT>::RegisterAttachedCatalog(
    CatalogT *new_catalog) {
  CheckInodeWatermark();
  if (catalogs_.empty()) {
    revision_cache_ = new_catalog->GetRevision();
    timestamp_cache_ = new_catalog->GetLastModified();
    statistics_.catalog_revision->Set(revision_cache_);
    has_authz_cache_ = new_catalog->GetVOMSAuthz(&authz_cache_);
    volatile_flag_ = new_catalog->volatile_flag();
  }
  catalogs_.push_back(new_catalog);
  ActivateCatalog(new_catalog);
}

// Expects a catalog without attached children; DetachSubtree sees to that. The unload hook runs
// while the object still exists, and the object is deleted last.
template <class CatalogT>
void AbstractCatalogManager<CatalogT>::DetachCatalog(CatalogT *catalog) {
  if (catalog->HasParent()) catalog->parent()->RemoveChild(catalog);
  UnloadCatalog(catalog);

  typename CatalogList::iterator i =
      std::find(catalogs_.begin(), catalogs_.end(), catalog);
  if (i == catalogs_.end()) assert(false);
  catalogs_.erase(i);
  delete catalog;
}

// Detaches the children before their parent, because each child still reaches its parent to remove
// itself. The list is a copy, as the parent's own list shrinks meanwhile.
template <class CatalogT>
void AbstractCatalogManager<CatalogT>::DetachSubtree(CatalogT *catalog) {
  const CatalogList children = catalog->GetChildren();
  for (typename CatalogList::const_iterator i = children.begin();
       i != children.end(); ++i) {
    DetachSubtree(*i);
  }
  DetachCatalog(catalog);
}

// Detaches the catalogs whose mountpoint is not a prefix of current_tree. For /a/b, the root, /a
// and /a/b stay, while /c and /a/b/d go. The comparison is on plain strings, so /a also stays for
// a tree at /ab.
template <class CatalogT>
void AbstractCatalogManager<CatalogT>::DetachSiblings(
    const PathString &current_tree) {
  const std::string tree = current_tree.ToString();
  bool again;
  do {
    again = false;
    for (unsigned i = 0; i < catalogs_.size(); ++i) {
      if (!HasPrefix(tree, catalogs_[i]->mountpoint().ToString(), false)) {
        DetachSubtree(catalogs_[i]);
        // DetachSubtree may have erased several entries at positions before or after i, so the
        // scan starts over instead of going on with a stale index.
        again = true;
        break;
      }
    }
  } while (again);
  statistics_.n_detach_siblings->Inc();
}

// Hands out consecutive ranges. With the gauge at 1000, a size of 50 gives offset 1000 and moves
// the gauge to 1050. Detaching a nested catalog does not return its range, so numbers are not
// reused until Remount resets the gauge.
template <class CatalogT>
InodeRange AbstractCatalogManager<CatalogT>::AcquireInodes(uint64_t size) {
  InodeRange result;
  result.offset = inode_gauge_;
  result.size = size;
  inode_gauge_ += size;
  return result;
}

template <class CatalogT>
void AbstractCatalogManager<CatalogT>::ReleaseInodes(const InodeRange chunk) {
  // Only the newest range is ever given back
  inode_gauge_ -= chunk.size;
}

// Warns once when inode numbers, including the generation, reach 4294967296 and no longer fit into
// 32 bits. The status is raised with the first warning and silences later calls.
template <class CatalogT>
void AbstractCatalogManager<CatalogT>::CheckInodeWatermark() {
  if (inode_watermark_status_ > 0) return;
  uint64_t highest_inode = inode_gauge_;
  if (inode_annotation_) highest_inode += inode_annotation_->GetGeneration();
  const uint64_t uint32_border = 1ull << 32;
  if (highest_inode >= uint32_border) {
    LogKelvo(kLogCatalog, kLogDebug | kLogSyslogWarn, "inodes exceed 32bit");
    inode_watermark_status_++;
  }
}

}  // namespace catalog

#endif  // KELVO_CATALOG_MGR_IMPL_H_
