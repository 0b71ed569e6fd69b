/*
 * Carries one catalog through loading in a CatalogContext: hash and mountpoint usually come in
 * through the constructor, while the SQLite path, the root revision and the manifest ensemble are
 * filled in later. An empty mountpoint is what marks the root catalog. The inode annotations shift
 * raw inode numbers by an offset that only IncGeneration changes, so Strip undoes Annotate only
 * while the offset stays the same. ValidInode tells whether a number belongs to the current offset
 * and should be asked before Strip.
 */
#ifndef KELVO_CATALOG_MGR_TYPES_H_
#define KELVO_CATALOG_MGR_TYPES_H_

// What the catalog managers share with their callers: the record of one
// catalog on its way to being loaded, results and options of loading and
// lookups, the managers' counters and the inode annotations.

#include <stdint.h>

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/manifest_ensemble.h"
#include "kelvo/shortstring.h"
#include "kelvo/statistics.h"
#include "kelvo/util/pointer.h"

namespace catalog {

enum LoadReturn {
  kLoadNew = 0,
  kLoadUp2Date,
  kLoadNoSpace,
  kLoadFail,

  // Counts the results above, here 4, and is no result itself: new values go before it.
  kLoadNumEntries
};

enum RootCatalogLocation {
  kCtlgNoLocationNeeded = 0,
  kCtlgLocationMounted,
  kCtlgLocationServer,
  kCtlgLocationBreadcrumb,
};

typedef uint32_t LookupOptions;
// The options are single bits, so they can be combined with | (0b1 | 0b10 is 0b11) and have to be
// tested with &, not with ==.
const LookupOptions kLookupDefault = 0b1;
const LookupOptions kLookupRawSymlink = 0b10;

// The SQLite soft heap limit a manager sets once per thread.
const unsigned kSqliteMemPerThread = 1024 * 1024;

class CatalogContext {
 public:
  // The mountpoint must not be empty here: an empty one means the root catalog, and a context that
  // nobody has filled in yet would pass IsRootCatalog(). The 7 is the length of the text.
  CatalogContext()
      : mountpoint_("invalid", 7),
        root_ctlg_revision_(-1ul),
        root_ctlg_location_(kCtlgNoLocationNeeded) {}
  // Leaves the location at kCtlgNoLocationNeeded; the constructor below is for callers that know
  // where the root catalog comes from.
  CatalogContext(const shash::Any &hash, const PathString &mountpoint)
      : hash_(hash),
        mountpoint_(mountpoint),
        root_ctlg_revision_(-1ul),
        root_ctlg_location_(kCtlgNoLocationNeeded) {}
  CatalogContext(const shash::Any &hash, const PathString &mountpoint,
                 const RootCatalogLocation location)
      : hash_(hash),
        mountpoint_(mountpoint),
        root_ctlg_revision_(-1ul),
        root_ctlg_location_(location) {}

  bool IsRootCatalog() const { return mountpoint_.IsEmpty(); }

  shash::Any hash() const { return hash_; }
  PathString mountpoint() const { return mountpoint_; }
  std::string sqlite_path() const { return sqlite_path_; }
  uint64_t root_ctlg_revision() const { return root_ctlg_revision_; }
  RootCatalogLocation root_ctlg_location() const {
    return root_ctlg_location_;
  }
  // Lends the pointer only: the context keeps the ensemble, so the caller must not delete it or
  // use it after the context is gone.
  manifest::ManifestEnsemble *manifest_ensemble() const {
    return manifest_ensemble_.weak_ref();
  }

  // This and GetSqlitePathPtr() let a callee write its result straight into the context. The
  // pointers are good only as long as the context lives.
  shash::Any *GetHashPtr() { return &hash_; }
  std::string *GetSqlitePathPtr() { return &sqlite_path_; }

  void SetHash(const shash::Any &hash) { hash_ = hash; }
  void SetMountpoint(const PathString &mountpoint) { mountpoint_ = mountpoint; }
  void SetSqlitePath(const std::string &sqlite_path) {
    sqlite_path_ = sqlite_path;
  }
  void SetRootCtlgRevision(const uint64_t revision) {
    root_ctlg_revision_ = revision;
  }
  void SetRootCtlgLocation(const RootCatalogLocation location) {
    root_ctlg_location_ = location;
  }
  // The context owns the ensemble from now on.
  void TakeManifestEnsemble(manifest::ManifestEnsemble *ensemble) {
    manifest_ensemble_ = ensemble;
  }

 private:
  shash::Any hash_;
  PathString mountpoint_;
  std::string sqlite_path_;
  uint64_t root_ctlg_revision_;
  RootCatalogLocation root_ctlg_location_;
  UniquePtr<manifest::ManifestEnsemble> manifest_ensemble_;
};

// The counters of a catalog manager, owned by the registry.
struct Statistics {
  perf::Counter *n_lookup_inode;
  perf::Counter *n_lookup_path;
  perf::Counter *n_lookup_path_negative;
  perf::Counter *n_lookup_xattrs;
  perf::Counter *n_listing;
  perf::Counter *n_nested_listing;
  perf::Counter *n_detach_siblings;
  perf::Counter *n_write_lock;
  perf::Counter *ns_write_lock;
  perf::Counter *catalog_revision;

  explicit Statistics(perf::Statistics *statistics) {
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
    ns_write_lock = statistics->Register("catalog_mgr.ns_write_lock",
                                         "time spent in WriteLock() [ns]");
    catalog_revision = statistics->Register(
        "catalog_revision", "Revision number of the root file catalog");
  }
};

// Keeps inode numbers of a remounted file system apart from the ones
// handed out before.
class InodeAnnotation {
 public:
  virtual ~InodeAnnotation() {}
  virtual uint64_t Annotate(const uint64_t raw_inode) = 0;
  virtual void IncGeneration(const uint64_t by) = 0;
  virtual uint64_t GetGeneration() = 0;
  virtual bool ValidInode(const uint64_t inode) = 0;
  virtual uint64_t Strip(const uint64_t annotated_inode) = 0;
};

// Adds one offset to each inode. After IncGeneration(1000), raw inode 5 becomes 1005 and
// Strip(1005) gives 5 again, while the old number 5 fails ValidInode because it lies below 1000.
class InodeGenerationAnnotation : public InodeAnnotation {
 public:
  InodeGenerationAnnotation() : inode_offset_(0) {}
  virtual uint64_t Annotate(const uint64_t raw_inode) {
    return raw_inode + inode_offset_;
  }
  // The argument is a distance in inode numbers, not a count of generations. Old numbers all fall
  // below the new offset only if it is larger than the highest raw inode in use: with inodes up to
  // 1000, that takes at least 1001.
  virtual void IncGeneration(const uint64_t by) { inode_offset_ += by; }
  virtual uint64_t GetGeneration() { return inode_offset_; }
  virtual bool ValidInode(const uint64_t inode) {
    return inode >= inode_offset_;
  }
  virtual uint64_t Strip(const uint64_t annotated_inode) {
    // Unsigned, so a number below the offset wraps around to a huge value.
    return annotated_inode - inode_offset_;
  }

 private:
  uint64_t inode_offset_;
};

// NFS clients keep the root inode: it never moves.
class InodeNfsGenerationAnnotation : public InodeAnnotation {
 public:
  static constexpr uint64_t kRootInode = 256;

  InodeNfsGenerationAnnotation() : inode_offset_(0) {}
  virtual uint64_t Annotate(const uint64_t raw_inode) {
    // Raw inodes from 0 to 256 all become 256, so Strip cannot tell them apart and gives 256 for
    // each. Higher ones cannot collide with the root, as the offset only adds to them.
    if (raw_inode <= kRootInode) return kRootInode;
    return raw_inode + inode_offset_;
  }
  virtual void IncGeneration(const uint64_t by) { inode_offset_ += by; }
  virtual uint64_t GetGeneration() { return inode_offset_; }
  virtual bool ValidInode(const uint64_t inode) {
    // The root needs its own case: with an offset of 1000, 256 lies below it and would count as
    // outdated.
    return (inode >= inode_offset_) || (inode == kRootInode);
  }
  virtual uint64_t Strip(const uint64_t annotated_inode) {
    if (annotated_inode == kRootInode) return annotated_inode;
    return annotated_inode - inode_offset_;
  }

 private:
  uint64_t inode_offset_;
};

}  // namespace catalog

#endif  // KELVO_CATALOG_MGR_TYPES_H_
