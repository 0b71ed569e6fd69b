#ifndef KELVO_CATALOG_MGR_TYPES_H_
#define KELVO_CATALOG_MGR_TYPES_H_

#include <stdint.h>

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/directory_entry.h"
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
  kLoadNumEntries
};

enum RootCatalogLocation {
  kCtlgNoLocationNeeded = 0,
  kCtlgLocationMounted,
  kCtlgLocationServer,
  kCtlgLocationBreadcrumb
};

typedef uint32_t LookupOptions;
const LookupOptions kLookupDefault = 0b1;
const LookupOptions kLookupRawSymlink = 0b10;

const int kSqliteMemPerThread = 1024 * 1024;

// The block of inodes given to one attached catalog. A range of size 0 is a
// dummy: its catalog hands out no inodes.
struct InodeRange {
  uint64_t offset;
  uint64_t size;

  InodeRange() : offset(0), size(0) {}
  bool ContainsInode(const inode_t inode) const {
    return (inode > offset) && (inode <= size + offset);
  }
  void MakeDummy() { offset = 1; }
  bool IsInitialized() const { return offset > 0; }
  bool IsDummy() const { return IsInitialized() && size == 0; }
};

// One catalog on its way from a hash to an open file.
class CatalogContext {
 public:
  CatalogContext()
      : hash_(shash::Any()),
        mountpoint_(PathString("invalid", 7)),
        root_ctlg_revision_(-1ul),
        root_ctlg_location_(kCtlgNoLocationNeeded) {}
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
  manifest::ManifestEnsemble *manifest_ensemble() const {
    return manifest_ensemble_.weak_ref();
  }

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

// The counters every catalog manager registers.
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

  explicit Statistics(perf::Statistics *statistics);
};

// Keeps inode numbers of different catalog generations apart.
class InodeAnnotation {
 public:
  virtual ~InodeAnnotation() {}
  virtual inode_t Annotate(const inode_t raw_inode) = 0;
  virtual void IncGeneration(const uint64_t by) = 0;
  virtual uint64_t GetGeneration() = 0;
  virtual bool ValidInode(const uint64_t inode) = 0;
  virtual inode_t Strip(const inode_t annotated_inode) = 0;
};

class InodeGenerationAnnotation : public InodeAnnotation {
 public:
  InodeGenerationAnnotation() : inode_offset_(0) {}
  virtual ~InodeGenerationAnnotation() {}
  virtual inode_t Annotate(const inode_t raw_inode) {
    return raw_inode + inode_offset_;
  }
  virtual void IncGeneration(const uint64_t by) { inode_offset_ += by; }
  virtual uint64_t GetGeneration() { return inode_offset_; }
  virtual bool ValidInode(const uint64_t inode) {
    return inode >= inode_offset_;
  }
  virtual inode_t Strip(const inode_t annotated_inode) {
    return annotated_inode - inode_offset_;
  }

 private:
  uint64_t inode_offset_;
};

// NFS exports need the root inode to stay fixed across generations.
class InodeNfsGenerationAnnotation : public InodeAnnotation {
 public:
  static const uint64_t kRootInode = 256;

  InodeNfsGenerationAnnotation() : inode_offset_(0) {}
  virtual ~InodeNfsGenerationAnnotation() {}
  virtual inode_t Annotate(const inode_t raw_inode) {
    if (raw_inode <= kRootInode) return kRootInode;
    return raw_inode + inode_offset_;
  }
  virtual void IncGeneration(const uint64_t by) { inode_offset_ += by; }
  virtual uint64_t GetGeneration() { return inode_offset_; }
  virtual bool ValidInode(const uint64_t inode) {
    return (inode >= inode_offset_) || (inode == kRootInode);
  }
  virtual inode_t Strip(const inode_t annotated_inode) {
    if (annotated_inode == kRootInode) return annotated_inode;
    return annotated_inode - inode_offset_;
  }

 private:
  uint64_t inode_offset_;
};

}  // namespace catalog

#endif  // KELVO_CATALOG_MGR_TYPES_H_
