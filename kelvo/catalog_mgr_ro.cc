/*
 * Fetches catalogs by content hash for AbstractCatalogManager. GetNewRootCatalogContext picks the
 * root hash, LoadCatalogByHash turns a hash into a local database file and records its path in the
 * context, and ActivateCatalog settles who removes that file. With a cache directory, a file found
 * there is used and a downloaded one is moved there. If copy_to_tmp_dir_ is set as well, the
 * context gets a copy in dir_temp_, so a subclass can change its files without touching the cache.
 */
#include "kelvo/catalog_mgr_ro.h"

#include <stdio.h>
#include <unistd.h>

#include "kelvo/compression/compression.h"
#include "kelvo/network/download.h"
#include "kelvo/network/sink.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/posix.h"

namespace catalog {

// copy_to_tmp_dir is dropped when there is no cache directory: a download then stays in dir_temp_
// as a file of its own, so there is nothing to copy.
SimpleCatalogManager::SimpleCatalogManager(
    const shash::Any &base_hash, const std::string &stratum0,
    const std::string &dir_temp, download::DownloadManager *download_manager,
    perf::Statistics *statistics, const bool manage_catalog_files,
    const std::string &dir_cache, const bool copy_to_tmp_dir)
    : AbstractCatalogManager<Catalog>(statistics),
      dir_cache_(dir_cache),
      copy_to_tmp_dir_(dir_cache.empty() ? false : copy_to_tmp_dir),
      base_hash_(base_hash),
      stratum0_(stratum0),
      dir_temp_(dir_temp),
      download_manager_(download_manager),
      manage_catalog_files_(manage_catalog_files) {
  if (!dir_cache_.empty()) {
    if (!MakeCacheDirectories(dir_cache_, 0755)) {
      PANIC(kLogKelvo, kLogStderr,
            "Failure during creation of local cache directory for server. "
            "Local cache directory: %s",
            dir_cache_.c_str());
    }
  }
}

LoadReturn SimpleCatalogManager::GetNewRootCatalogContext(
    CatalogContext *result) {
  // A hash set by the caller wins; base_hash_ fills in for a null one. Either must carry the
  // catalog suffix, which LoadCatalogByHash asserts.
  if (result->hash().IsNull()) result->SetHash(base_hash_);
  result->SetRootCtlgLocation(kCtlgLocationServer);
  result->SetMountpoint(PathString("", 0));
  return kLoadNew;
}

// Returns the path of a new file in dir_temp_. If the copy fails, the partial file is unlinked
// before the PANIC.
std::string SimpleCatalogManager::CopyCatalogToTempFile(
    const std::string &cache_path) {
  std::string tmp_path;
  FILE *fcatalog = CreateTempFile(dir_temp_ + "/catalog", 0666, "w", &tmp_path);
  if (fcatalog == NULL) {
    PANIC(kLogKelvo, kLogStderr, "failed to create temp file when loading %s",
          cache_path.c_str());
  }
  if (!CopyPath2File(cache_path, fcatalog)) {
    fclose(fcatalog);
    unlink(tmp_path.c_str());
    PANIC(kLogKelvo, kLogStderr, "failed to read %s", cache_path.c_str());
  }
  fclose(fcatalog);
  return tmp_path;
}

LoadReturn SimpleCatalogManager::LoadCatalogByHash(CatalogContext *ctx) {
  const shash::Any effective_hash = ctx->hash();
  assert(shash::kSuffixCatalog == effective_hash.suffix);
  const std::string url =
      stratum0_ + "/data/" +
      effective_hash.MakePathExplicit(1, 2, shash::kSuffixCatalog);

  std::string cache_path;
  if (UseLocalCache()) {
    cache_path = dir_cache_ + "/" + effective_hash.MakePathWithoutSuffix();
    ctx->SetSqlitePath(cache_path);
    if (FileExists(cache_path)) {
      if (copy_to_tmp_dir_)
        ctx->SetSqlitePath(CopyCatalogToTempFile(cache_path));
      return kLoadNew;
    }
  }

  std::string tmp_path;
  FILE *fcatalog = CreateTempFile(dir_temp_ + "/catalog", 0666, "w", &tmp_path);
  if (fcatalog == NULL) {
    PANIC(kLogKelvo, kLogStderr, "failed to create temp file when loading %s",
          url.c_str());
  }
  ctx->SetSqlitePath(tmp_path);

  kelvo::FileSink filesink(fcatalog, false);
  download::JobInfo download_catalog(&url, true, false, &effective_hash,
                                     &filesink);
  const download::Failures retval = download_manager_->Fetch(&download_catalog);
  // fclose writes out what stdio still buffers, so it has to come before the file is used by path.
  // Standing ahead of the check of retval, it covers both outcomes.
  fclose(fcatalog);

  // Which catalogs exist is up to the catalogs read so far (a nested one is
  // named by a row of its parent): a missing or damaged one fails the
  // lookups that need it, not the process.
  if (retval != download::kFailOk) {
    unlink(tmp_path.c_str());
    LogKelvo(kLogKelvo, kLogStderr, "failed to load %s from Stratum 0 (%d - %s)",
             url.c_str(), retval, download::Code2Ascii(retval));
    return kLoadFail;
  }

  if (UseLocalCache()) {
    // rename() works within one file system, so dir_temp_ and dir_cache_ have to share one. The
    // finished file then appears under its hash name in one step.
    if (rename(tmp_path.c_str(), cache_path.c_str()) != 0) {
      unlink(tmp_path.c_str());
      PANIC(kLogKelvo, kLogStderr, "failed to move %s into the cache as %s",
            tmp_path.c_str(), cache_path.c_str());
    }
    ctx->SetSqlitePath(cache_path);
    if (copy_to_tmp_dir_)
      ctx->SetSqlitePath(CopyCatalogToTempFile(cache_path));
  }
  return kLoadNew;
}

Catalog *SimpleCatalogManager::CreateCatalog(const PathString &mountpoint,
                                             const shash::Any &catalog_hash,
                                             Catalog *parent_catalog) {
  return new Catalog(mountpoint, catalog_hash, parent_catalog);
}

bool SimpleCatalogManager::IsCacheFile(const std::string &path) const {
  // The added slash keeps sibling directories out: with /c/cache as dir_cache_, /c/cache/ab/12
  // matches and /c/cache2/ab does not.
  return UseLocalCache() && HasPrefix(path, dir_cache_ + "/", false);
}

void SimpleCatalogManager::ActivateCatalog(Catalog *catalog) {
  if (manage_catalog_files_ && !IsCacheFile(catalog->database_path()))
    catalog->TakeDatabaseFileOwnership();
}

}  // namespace catalog
