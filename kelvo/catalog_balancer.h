#ifndef KELVO_CATALOG_BALANCER_H_
#define KELVO_CATALOG_BALANCER_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "kelvo/directory_entry.h"

namespace catalog {

// Splits catalogs that grew too large: the heaviest subdirectories become
// automatically made nested catalogs until no directory outweighs the
// manager's balance weight.
template <class CatalogMgrT>
class CatalogBalancer {
 public:
  typedef typename CatalogMgrT::catalog_t catalog_t;

  class VirtualNode {
   public:
    std::vector<VirtualNode> children;
    unsigned weight;
    DirectoryEntry dirent;
    std::string path;
    bool is_new_nested_catalog;

    VirtualNode(const std::string &path, CatalogMgrT *catalog_mgr);
    VirtualNode(const std::string &path, const DirectoryEntry &dirent,
                CatalogMgrT *catalog_mgr);

    void ExtractChildren(CatalogMgrT *catalog_mgr);
    void FixWeight();
    bool IsDirectory() const { return dirent.IsDirectory(); }
    bool IsCatalog() const {
      return is_new_nested_catalog || dirent.IsNestedCatalogMountpoint();
    }
  };
  typedef VirtualNode virtual_node_t;

  explicit CatalogBalancer(CatalogMgrT *catalog_mgr)
      : catalog_mgr_(catalog_mgr) {}

  // A null catalog balances every mounted catalog, children first.
  void Balance(catalog_t *catalog);

 private:
  void PartitionOptimally(VirtualNode *virtual_node);
  void AddCatalogMarker(const std::string &path);
  void AddCatalog(VirtualNode *child_node);
  static VirtualNode *MaxChild(VirtualNode *virtual_node);
  DirectoryEntryBase MakeEmptyDirectoryEntryBase(const std::string &name,
                                                 uid_t uid, gid_t gid);

  CatalogMgrT *catalog_mgr_;
};

}  // namespace catalog

#include "kelvo/catalog_balancer_impl.h"

#endif  // KELVO_CATALOG_BALANCER_H_
