#ifndef KELVO_RECEIVER_CATALOG_MERGE_TOOL_H_
#define KELVO_RECEIVER_CATALOG_MERGE_TOOL_H_

#include <stdint.h>

#include <string>

#include "kelvo/catalog_diff_tool.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/directory_entry.h"
#include "kelvo/file_chunk.h"
#include "kelvo/receiver/params.h"
#include "kelvo/shortstring.h"
#include "kelvo/statistics.h"
#include "kelvo/util/pointer.h"
#include "kelvo/xattr.h"

namespace download {
class DownloadManager;
}
namespace manifest {
class Manifest;
}

namespace receiver {

// Applies the changes a publisher made inside its lease (the difference
// between its old and new root catalog) to the repository's current
// catalogs, which other leases may have changed meanwhile.
template <typename RwCatalogMgr, typename RoCatalogMgr>
class CatalogMergeTool : public CatalogDiffTool<RoCatalogMgr> {
 public:
  CatalogMergeTool(const std::string &repo_path,
                   const shash::Any &old_root_hash,
                   const shash::Any &new_root_hash,
                   const PathString &lease_path,
                   const std::string &temp_dir_prefix,
                   download::DownloadManager *download_manager,
                   manifest::Manifest *manifest, perf::Statistics *statistics,
                   const std::string &cache_dir = "")
      : CatalogDiffTool<RoCatalogMgr>(repo_path, old_root_hash, new_root_hash,
                                      temp_dir_prefix, download_manager,
                                      cache_dir),
        repo_path_(repo_path),
        cache_dir_(cache_dir),
        lease_path_(lease_path),
        temp_dir_prefix_(temp_dir_prefix),
        download_manager_(download_manager),
        manifest_(manifest),
        statistics_(statistics),
        needs_setup_(true),
        merge_failed_(false) {
    // What the walk reports is stored for every client to read.
    this->set_exact_walk(true);
  }

  virtual ~CatalogMergeTool() {}

  // Merges and commits into the manifest, which is updated in place; the
  // path of the exported (unsigned) manifest, the new root hash and its
  // revision are returned. False when the merge or the commit failed; then
  // nothing is committed.
  bool Run(const Params &params, std::string *new_manifest_path,
           shash::Any *new_root_hash, uint64_t *final_rev);

 protected:
  virtual bool IsIgnoredPath(const PathString &path);
  virtual bool IsReportablePath(const PathString &path);

  virtual bool ReportAddition(const PathString &path,
                              const catalog::DirectoryEntry &entry,
                              const XattrList &xattrs,
                              const FileChunkList &chunks);
  virtual void ReportRemoval(const PathString &path,
                             const catalog::DirectoryEntry &entry);
  virtual bool ReportModification(const PathString &path,
                                  const catalog::DirectoryEntry &old_entry,
                                  const catalog::DirectoryEntry &new_entry,
                                  const XattrList &xattrs,
                                  const FileChunkList &chunks);

 private:
  bool CreateNewManifest(std::string *new_manifest_path);
  // The nested catalog mounted at path in the new tree, with its hash and
  // size; NULL (and the merge failed) when there is none, when it does not
  // fit the place (rooted elsewhere, or a root entry that is no directory of
  // the mountpoint's name) or when its root entry can't be stored.
  const typename RoCatalogMgr::catalog_t *LookupNewNestedCatalog(
      const std::string &path, shash::Any *hash, uint64_t *size);
  // LookupNewNestedCatalog, then every entry of the catalog (it goes into
  // the repository whole, unlisted), then the same for each nested catalog
  // below it that differs from what current, the repository's catalog at
  // path (NULL: none), holds there. False, and the merge failed, at the
  // first that doesn't pass.
  bool CheckNewNestedCatalog(const std::string &path,
                             const catalog::Catalog *current, shash::Any *hash,
                             uint64_t *size);
  // A catalog to read for the repository's nested catalog at path: the old
  // tree's, where it is the same by hash; NULL when there is none.
  const catalog::Catalog *FindRepositoryCatalog(const std::string &path);
  // Whether catalog_mgr has a nested catalog of its own at mountpoint, with
  // its hash and size; *catalog is the attached one (NULL if none is).
  bool AttachedCatalogAt(RoCatalogMgr *catalog_mgr,
                         const PathString &mountpoint, shash::Any *hash,
                         uint64_t *size,
                         const typename RoCatalogMgr::catalog_t **catalog);
  void AddFileEntry(const catalog::DirectoryEntry &entry,
                    const XattrList &xattrs, const std::string &parent,
                    const FileChunkList &chunks);
  void SplitHardlink(catalog::DirectoryEntry *entry);
  // The output catalogs stop the program on an entry they can't store: a
  // checksum of no known algorithm, a regular file without content hash, an
  // external flag on what isn't a regular file, a link count of 0. Such an
  // entry of the publisher's catalogs is refused: false, and the merge
  // fails.
  bool CheckStorable(const std::string &path,
                     const catalog::DirectoryEntry &entry);
  // The publisher's old tree and the repository must agree on whether path
  // is a nested catalog before one is removed (the output manager stops the
  // program otherwise) or created (it would attach a second one there):
  // false, and the merge fails, when they don't.
  bool CheckOutputNested(const std::string &path, bool expected);
  // A hard-linked file can't be removed or replaced through a lease: false,
  // and the merge fails.
  bool CheckNotHardlinked(const catalog::DirectoryEntry &entry);

  std::string repo_path_;
  std::string cache_dir_;
  PathString lease_path_;
  std::string temp_dir_prefix_;
  download::DownloadManager *download_manager_;
  manifest::Manifest *manifest_;
  perf::Statistics *statistics_;
  UniquePtr<RwCatalogMgr> output_catalog_mgr_;
  bool needs_setup_;
  UniquePtr<perf::FsCounters> counters_;
  // Set by the first change that can't be applied: everything after it is
  // skipped and nothing is committed.
  bool merge_failed_;
};

}  // namespace receiver

#include "kelvo/receiver/catalog_merge_tool_impl.h"

#endif  // KELVO_RECEIVER_CATALOG_MERGE_TOOL_H_
