#ifndef KELVO_CATALOG_MGR_CLIENT_H_
#define KELVO_CATALOG_MGR_CLIENT_H_

#include <atomic>
#include <map>
#include <string>

#include "kelvo/backoff.h"
#include "kelvo/cache.h"
#include "kelvo/catalog.h"
#include "kelvo/catalog_mgr.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/manifest_ensemble.h"
#include "kelvo/manifest_fetch.h"
#include "kelvo/shortstring.h"
#include "kelvo/statistics.h"
#include "kelvo/util/pointer.h"

namespace kelvo {
class Fetcher;
}
namespace manifest {
class Manifest;
}
namespace signature {
class SignatureManager;
}

namespace catalog {

// The catalog manager of a mounted repository: picks the newest trustworthy
// root catalog, gets catalogs through the fetcher into the cache and keeps
// them pinned while they are attached.
class ClientCatalogManager : public AbstractCatalogManager<Catalog> {
  friend class CachedManifestEnsemble;

 public:
  ClientCatalogManager(const std::string &repo_name, kelvo::Fetcher *fetcher,
                       signature::SignatureManager *signature_mgr,
                       perf::Statistics *statistics,
                       const std::string &workspace);
  virtual ~ClientCatalogManager();

  bool InitFixed(const shash::Any &root_hash, bool alternative_path);

  shash::Any GetRootHash();
  bool IsRevisionBlacklisted();
  std::string GetCatalogDescription(const PathString &mountpoint,
                                    const shash::Any &hash);

  bool offline_mode() const { return offline_mode_; }
  // How the manifest fetch of the last question for the newest root ended:
  // kFailOk when the server's manifest was read and trusted (and for a fixed
  // root, which asks no server), otherwise the fetch's failure.  A question
  // that keeps the mounted root answers kLoadUp2Date either way; this tells
  // a server that confirmed it from one that gave no usable answer.
  manifest::Failures last_manifest_failure() const {
    return last_manifest_failure_.load();
  }
  uint64_t all_inodes() const { return all_inodes_; }
  uint64_t loaded_inodes() const { return loaded_inodes_; }
  std::string repo_name() const { return repo_name_; }
  manifest::Manifest *manifest() const { return manifest_.weak_ref(); }
  int root_fd() const { return root_fd_; }

  virtual LoadReturn GetNewRootCatalogContext(CatalogContext *result);
  virtual LoadReturn LoadCatalogByHash(CatalogContext *ctx);

  // What the question for the newest root needs of the mounted root.
  struct MountedRoot {
    MountedRoot()
        : is_mounted(false),
          hash(shash::kSha1, shash::kSuffixCatalog),
          revision(0),
          last_modified(0) {}
    bool is_mounted;
    shash::Any hash;
    uint64_t revision;
    uint64_t last_modified;
  };
  // Test seam: hook, when not NULL, is called while the question for the
  // newest root holds the read lock to copy the mounted root, with the copy
  // as far as it is taken before the lock goes. Set it while no other thread
  // asks.
  typedef void (*RootReadHook)(const MountedRoot &copy, void *data);
  void SetRootReadHook(RootReadHook hook, void *data) {
    root_read_hook_ = hook;
    root_read_hook_data_ = data;
  }

 protected:
  virtual void UnloadCatalog(const Catalog *catalog);
  virtual void ReleaseCatalogFile(const CatalogContext &ctx);
  virtual void ActivateCatalog(Catalog *catalog);
  virtual void StageNestedCatalogByHash(const shash::Any &hash,
                                        const PathString &mountpoint);
  virtual Catalog *CreateCatalog(const PathString &mountpoint,
                                 const shash::Any &catalog_hash,
                                 Catalog *parent_catalog);

 private:
  // A copy taken under the read lock.
  void ReadMountedRoot(MountedRoot *mounted);
  LoadReturn FetchCatalogByHash(const shash::Any &hash,
                                const std::string &name,
                                const std::string &alt_catalog_path,
                                std::string *sqlite_path);

  std::map<PathString, shash::Any> loaded_catalogs_;
  std::map<PathString, shash::Any> mounted_catalogs_;
  UniquePtr<manifest::Manifest> manifest_;
  std::string repo_name_;
  kelvo::Fetcher *fetcher_;
  signature::SignatureManager *signature_mgr_;
  std::string workspace_;
  bool offline_mode_;
  // Written by every question for the newest root, which may run beside
  // readers of the getter.
  std::atomic<manifest::Failures> last_manifest_failure_;
  uint64_t all_inodes_;
  uint64_t loaded_inodes_;
  shash::Any fixed_root_catalog_;
  bool fixed_alt_root_catalog_;
  BackoffThrottle backoff_throttle_;
  perf::Counter *n_certificate_hits_;
  perf::Counter *n_certificate_misses_;
  int root_fd_;
  RootReadHook root_read_hook_;
  void *root_read_hook_data_;
};

// Lets the manifest verification take the certificate from the cache.
class CachedManifestEnsemble : public manifest::ManifestEnsemble {
 public:
  CachedManifestEnsemble(CacheManager *cache_mgr,
                         ClientCatalogManager *catalog_mgr)
      : cache_mgr_(cache_mgr), catalog_mgr_(catalog_mgr) {}
  virtual void FetchCertificate(const shash::Any &hash);

 private:
  CacheManager *cache_mgr_;
  ClientCatalogManager *catalog_mgr_;
};

}  // namespace catalog

#endif  // KELVO_CATALOG_MGR_CLIENT_H_
