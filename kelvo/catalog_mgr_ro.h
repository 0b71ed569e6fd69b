#ifndef KELVO_CATALOG_MGR_RO_H_
#define KELVO_CATALOG_MGR_RO_H_

#include <string>

#include "kelvo/catalog.h"
#include "kelvo/catalog_mgr.h"
#include "kelvo/crypto/hash.h"

namespace download {
class DownloadManager;
}
namespace perf {
class Statistics;
}

namespace catalog {

// The catalog manager of the server-side tools: catalogs come from the
// object store of a repository (through the download manager), optionally
// through a local cache directory. It never sees a manifest; the root is
// always base_hash_.
class SimpleCatalogManager : public AbstractCatalogManager<Catalog> {
 public:
  SimpleCatalogManager(const shash::Any &base_hash,
                       const std::string &stratum0,
                       const std::string &dir_temp,
                       download::DownloadManager *download_manager,
                       perf::Statistics *statistics,
                       const bool manage_catalog_files = false,
                       const std::string &dir_cache = "",
                       const bool copy_to_tmp_dir = false);
  virtual ~SimpleCatalogManager() {}

  shash::Any base_hash() const { return base_hash_; }
  void set_base_hash(const shash::Any &hash) { base_hash_ = hash; }
  std::string dir_temp() const { return dir_temp_; }
  bool UseLocalCache() const { return !dir_cache_.empty(); }

 protected:
  virtual LoadReturn GetNewRootCatalogContext(CatalogContext *result);
  virtual LoadReturn LoadCatalogByHash(CatalogContext *ctx);
  virtual Catalog *CreateCatalog(const PathString &mountpoint,
                                 const shash::Any &catalog_hash,
                                 Catalog *parent_catalog);
  // Hands the catalog its database file when the manager made that file in
  // dir_temp_; a file of the cache directory is never given away, since
  // other managers may share it.
  virtual void ActivateCatalog(Catalog *catalog);

  static std::string MakeRelativePath(const std::string &relative_path) {
    return (relative_path == "") ? "" : "/" + relative_path;
  }
  bool IsCacheFile(const std::string &path) const;

  std::string dir_cache_;
  bool copy_to_tmp_dir_;

 private:
  std::string CopyCatalogToTempFile(const std::string &cache_path);

  shash::Any base_hash_;
  std::string stratum0_;
  std::string dir_temp_;
  download::DownloadManager *download_manager_;
  const bool manage_catalog_files_;
};

}  // namespace catalog

#endif  // KELVO_CATALOG_MGR_RO_H_
