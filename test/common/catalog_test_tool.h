#ifndef TEST_COMMON_CATALOG_TEST_TOOL_H_
#define TEST_COMMON_CATALOG_TEST_TOOL_H_

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/catalog_mgr_rw.h"
#include "kelvo/directory_entry.h"
#include "kelvo/manifest.h"
#include "kelvo/server_tool.h"
#include "kelvo/statistics.h"
#include "kelvo/upload.h"
#include "kelvo/util/pointer.h"
#include "kelvo/xattr.h"

class OptionsManager;

// One entry of a tree description.
struct DirSpecItem {
  DirSpecItem(const catalog::DirectoryEntry &entry, const XattrList &xattrs,
              const std::string &parent)
      : entry_(entry), xattrs_(xattrs), parent_(parent) {}

  const catalog::DirectoryEntry &entry_base() const { return entry_; }
  const XattrList &xattrs() const { return xattrs_; }
  const std::string &parent() const { return parent_; }

  catalog::DirectoryEntry entry_;
  XattrList xattrs_;
  std::string parent_;
};

// A whole file tree. Paths are given without a leading "/"; the root is the
// empty path. Items are keyed by parent + "/" + name, so that entries right
// below the root have keys that begin with "/".
class DirSpec {
 public:
  typedef std::map<std::string, DirSpecItem> ItemList;

  DirSpec();

  bool AddFile(const std::string &name, const std::string &parent,
               const std::string &digest, const size_t size,
               const XattrList &xattrs = XattrList(),
               shash::Suffix suffix = 1);
  bool LinkFile(const std::string &name, const std::string &parent,
                const std::string &symlink, const size_t size,
                const XattrList &xattrs = XattrList(),
                shash::Suffix suffix = 1);
  bool AddDirectory(const std::string &name, const std::string &parent,
                    const size_t size);
  bool AddNestedCatalog(const std::string &name);
  bool AddDirectoryEntry(const catalog::DirectoryEntry &entry,
                         const XattrList &xattrs, const std::string &parent);

  const DirSpecItem *Item(const std::string &full_path) const;
  void SetItem(const DirSpecItem &item, const std::string &full_path);
  void RemoveItemRec(const std::string &full_path);

  std::vector<std::string> GetDirs() const;
  bool HasDir(const std::string &name) const;
  bool AddDir(const std::string &name, const std::string &parent);
  bool RmDir(const std::string &name, const std::string &parent);
  bool AddNC(const std::string &path) const;

  void ToString(std::string *out) const;

  const ItemList &items() const { return items_; }
  const std::vector<std::string> &nested_catalogs() const {
    return nested_catalogs_;
  }
  size_t NumItems() const { return items_.size(); }

 private:
  bool AddDir(const std::string &path);
  bool RmDir(const std::string &path);
  static std::string StripLeadingSlash(const std::string &path);

  ItemList items_;
  std::vector<std::string> nested_catalogs_;
  std::set<std::string> dirs_;
};

// Adds a small tree to spec: directories up to four levels deep and six
// files of file_size bytes whose contents are named by hashes[0] to
// hashes[4]; no nested catalogs. Tests of the writable catalog manager and of
// the client library publish it as their base revision.
bool AddSampleTree(const char *const *hashes, size_t file_size, DirSpec *spec);

// Adds /n and /n/y, both nested catalogs, the file /n/y/f whose content is
// named by hash, and the directories /n/d and /n/d/sub to spec: a tree in
// which a lease's commit swaps nested catalogs and changes link counts.
bool AddNestedCatalogTree(const std::string &hash, DirSpec *spec);

// Builds a complete signed repository below the working directory and turns
// tree descriptions into revisions of it.
class CatalogTestTool : public ServerTool {
 public:
  typedef std::vector<std::pair<std::string, shash::Any> > History;

  explicit CatalogTestTool(const std::string &name);
  virtual ~CatalogTestTool();

  bool Init();
  bool Apply(const std::string &id, const DirSpec &spec);
  bool ApplyAtRootHash(const shash::Any &root_hash, const DirSpec &spec);
  bool DirSpecAtRootHash(const shash::Any &root_hash, DirSpec *spec);
  bool FindEntry(const shash::Any &root_hash, const std::string &path,
                 catalog::DirectoryEntry *entry);
  // One line per entry of the tree, in path order, as the catalogs store
  // it: links unexpanded, hidden entries and extended attributes included;
  // a text that names the failure when the tree cannot be read.
  std::string RawTreeAtRootHash(const shash::Any &root_hash);
  // The caller frees *hash with free().
  bool LookupNestedCatalogHash(const shash::Any &root_hash,
                               const std::string &path, char **hash);
  void UpdateManifest();
  // Compresses the file into the object store; the null hash on failure.
  shash::Any CompressAndStore(const std::string &path, shash::Suffix suffix);
  // The catalog file of hash in the object store, inflated to path.
  bool InflateCatalog(const shash::Any &hash, const std::string &path);
  // Stores a copy of the catalog catalog_hash as edit leaves it, for
  // catalogs that our publisher would not write; the null hash on failure.
  // The edit opens the transaction that is committed: Transaction(), or an
  // edit that marks the catalog dirty.
  shash::Any StoreEditedCatalog(
      const shash::Any &catalog_hash,
      const std::function<void(catalog::WritableCatalog *)> &edit);
  // Stores a copy of the catalog object, changed by the SQL statements, as a
  // new object, the way a broken or hostile publisher could upload it; its
  // hash, or the null hash on failure.
  shash::Any EditCatalog(const shash::Any &catalog_hash, const std::string &sql);
  // EditCatalog for the nested catalog that the root catalog root_hash lists
  // at mountpoint; the hash of the root catalog that lists the edited copy
  // there instead, or the null hash on failure.
  shash::Any EditNestedCatalog(const shash::Any &root_hash,
                               const std::string &mountpoint,
                               const std::string &sql);

  manifest::Manifest *manifest() const { return manifest_.weak_ref(); }
  const History &history() const { return history_; }
  const std::string &public_key() const { return public_key_; }
  // The repository path; the client tests use it as the repository name.
  const std::string &repo_name() const { return stratum0_; }
  catalog::WritableCatalogManager *catalog_mgr();
  // Closes the writable catalog manager that ApplyAtRootHash left open.
  void DestroyCatalogManager();
  upload::Spooler *spooler() const { return spooler_.weak_ref(); }
  const std::string &temp_dir() const { return temp_dir_; }

  // The name in the test repository's whitelist, manifest and history.
  static const char *const kRepoName;

 private:
  catalog::WritableCatalogManager *CreateCatalogMgr(
      const shash::Any &root_hash, perf::Statistics *statistics);
  bool ExportDirSpec(const std::string &path,
                     catalog::WritableCatalogManager *mgr, DirSpec *spec);
  void CreateKeys(shash::Any *certificate_hash);
  void CreateWhitelist();
  upload::Spooler *CreateSpooler(const std::string &definition);
  manifest::Manifest *CreateRepository(upload::Spooler *spooler);
  void CreateHistory(const shash::Any &root_hash, shash::Any *history_hash);
  static void CreateManifest(const std::string &repo_path,
                             manifest::Manifest *manifest);

  const std::string name_;
  std::string stratum0_;
  std::string public_key_;
  std::string temp_dir_;
  UniquePtr<perf::Statistics> statistics_;
  UniquePtr<manifest::Manifest> manifest_;
  UniquePtr<upload::Spooler> spooler_;
  UniquePtr<catalog::WritableCatalogManager> catalog_mgr_;
  History history_;
};

// The object stores below storage, as CatalogTestTool::CompressAndStore and
// CatalogTestTool::EditCatalog do for the tool's own repository; for
// repositories that other code wrote.
shash::Any CompressAndStoreObject(const std::string &storage,
                                  const std::string &path,
                                  shash::Suffix suffix);
shash::Any EditStoredCatalog(const std::string &storage,
                             const shash::Any &catalog_hash,
                             const std::string &sql);

// A repository plus the client settings that mount it; *repo_path becomes
// the repository's absolute path.
void CreateMiniRepository(OptionsManager *options_mgr, std::string *repo_path);

#endif  // TEST_COMMON_CATALOG_TEST_TOOL_H_
