#ifndef KELVO_CATALOG_DIFF_TOOL_H_
#define KELVO_CATALOG_DIFF_TOOL_H_

#include <string>

#include "kelvo/catalog_mgr_ro.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/directory_entry.h"
#include "kelvo/file_chunk.h"
#include "kelvo/shortstring.h"
#include "kelvo/statistics.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/raii_temp_dir.h"
#include "kelvo/xattr.h"

namespace download {
class DownloadManager;
}

// Walks two revisions of a repository side by side and reports every entry
// that was added, removed or changed through the hooks below.
template <typename RoCatalogMgr>
class CatalogDiffTool {
 public:
  CatalogDiffTool(const std::string &repo_path,
                  const shash::Any &old_root_hash,
                  const shash::Any &new_root_hash,
                  const std::string &temp_dir_prefix,
                  download::DownloadManager *download_manager,
                  const std::string &cache_dir = "")
      : repo_path_(repo_path),
        old_root_hash_(old_root_hash),
        new_root_hash_(new_root_hash),
        temp_dir_prefix_(temp_dir_prefix),
        download_manager_(download_manager),
        cache_dir_(cache_dir),
        old_catalog_mgr_(NULL),
        new_catalog_mgr_(NULL),
        needs_setup_(true),
        exact_walk_(false) {}

  // The managers stay the caller's.
  CatalogDiffTool(RoCatalogMgr *old_catalog_mgr, RoCatalogMgr *new_catalog_mgr)
      : download_manager_(NULL),
        old_catalog_mgr_(old_catalog_mgr),
        new_catalog_mgr_(new_catalog_mgr),
        needs_setup_(false),
        exact_walk_(false) {}

  virtual ~CatalogDiffTool() {}

  bool Init();
  // False when the walk stopped on catalogs it can't compare; the reports
  // made until then stand.
  bool Run(const PathString &path) { return DiffRec(path); }

  RoCatalogMgr *GetOldCatalogMgr() { return old_catalog_mgr_; }
  RoCatalogMgr *GetNewCatalogMgr() { return new_catalog_mgr_; }
  catalog::Catalog *GetOldCatalog() const {
    return old_catalog_mgr_->GetRootCatalog();
  }
  catalog::Catalog *GetNewCatalog() const {
    return new_catalog_mgr_->GetRootCatalog();
  }

 protected:
  // An ignored path is not listed; it must not be reportable either.
  virtual bool IsIgnoredPath(const PathString & /*path*/) { return false; }
  // An unreportable path is still walked.
  virtual bool IsReportablePath(const PathString & /*path*/) { return true; }
  // For a directory, false stops the walk below it.
  virtual bool ReportAddition(const PathString &path,
                              const catalog::DirectoryEntry &entry,
                              const XattrList &xattrs,
                              const FileChunkList &chunks) = 0;
  virtual void ReportRemoval(const PathString &path,
                             const catalog::DirectoryEntry &entry) = 0;
  // False stops the walk below the path.
  virtual bool ReportModification(const PathString &path,
                                  const catalog::DirectoryEntry &old_entry,
                                  const catalog::DirectoryEntry &new_entry,
                                  const XattrList &xattrs,
                                  const FileChunkList &chunks) = 0;

  RoCatalogMgr *OpenCatalogManager(const std::string &repo_path,
                                   const std::string &temp_dir,
                                   const shash::Any &root_hash,
                                   download::DownloadManager *download_manager,
                                   perf::Statistics *stats,
                                   const std::string &cache_dir);
  bool DiffRec(const PathString &path);

  // For a tool whose reports rebuild the new tree elsewhere, as the merge
  // into a repository does; set before the walk. The entries are then
  // reported as the catalogs store them: symbolic links unexpanded (each
  // client expands them with its own environment), hidden entries like any
  // other, a change of the extended attributes alone as a difference, and,
  // below a directory that became something else, the removals of what it
  // held before that change, so that nothing is reported below a path that
  // is no directory any more. Otherwise the walk shows the trees as a
  // client sees them.
  void set_exact_walk(bool value) { exact_walk_ = value; }

 private:
  // Takes the entries out of the sorted listing of path whose names are no
  // path component; false, and logged, when one of them is, or lies in,
  // what is reported. Elsewhere nothing is reported, and walking such an
  // entry would walk the wrong path.
  bool DropOddNames(const PathString &path, const char *which,
                    catalog::DirectoryEntryList *listing);

  std::string repo_path_;
  shash::Any old_root_hash_;
  shash::Any new_root_hash_;
  std::string temp_dir_prefix_;
  download::DownloadManager *download_manager_;
  const std::string cache_dir_;

  // Declared so that the managers close (and delete their files) before the
  // temporary directories go, and both before the registries.
  perf::Statistics stats_old_;
  perf::Statistics stats_new_;
  UniquePtr<RaiiTempDir> old_raii_temp_dir_;
  UniquePtr<RaiiTempDir> new_raii_temp_dir_;
  UniquePtr<RoCatalogMgr> owned_old_catalog_mgr_;
  UniquePtr<RoCatalogMgr> owned_new_catalog_mgr_;
  RoCatalogMgr *old_catalog_mgr_;
  RoCatalogMgr *new_catalog_mgr_;
  const bool needs_setup_;
  bool exact_walk_;
};

#include "kelvo/catalog_diff_tool_impl.h"

#endif  // KELVO_CATALOG_DIFF_TOOL_H_
