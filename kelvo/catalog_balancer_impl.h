/*
 * Reads one catalog into a tree of weighted nodes and splits off its heaviest subdirectories until
 * the rest is light enough. A file, an empty directory or a nested catalog weighs one; other
 * directories weigh one plus their children. Balance lists the whole tree first, then
 * PartitionOptimally works through it from the bottom up. The tree isn't listed again after a
 * split, so the node weights are corrected by hand.
 */
#ifndef KELVO_CATALOG_BALANCER_IMPL_H_
#define KELVO_CATALOG_BALANCER_IMPL_H_

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelvo/catalog_balancer.h"
#include "kelvo/catalog_mgr_types.h"
#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/shortstring.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/xattr.h"

namespace catalog {

namespace balancer_detail {

// The entry fields are protected; a derived record may set them.
class MarkerEntry : public DirectoryEntryBase {
 public:
  // Adds no fields of its own, so nothing is lost when MakeEmptyDirectoryEntryBase returns it
  // sliced to the base type.
  MarkerEntry(const std::string &name, uid_t uid, gid_t gid,
              const shash::Any &checksum) {
    name_.Assign(name.data(), name.length());
    mode_ = 33152;  // regular file, 0600
    uid_ = uid;
    gid_ = gid;
    size_ = 0;
    mtime_ = time(NULL);
    checksum_ = checksum;
  }
};

}  // namespace balancer_detail

template <class CatalogMgrT>
void CatalogBalancer<CatalogMgrT>::Balance(catalog_t *catalog) {
  if (catalog == NULL) {
    // Every catalog is mounted after its parent: reversed, children go first
    std::vector<catalog_t *> catalogs = catalog_mgr_->GetCatalogs();
    std::reverse(catalogs.begin(), catalogs.end());
    // The list is a local copy, so catalogs created by these calls aren't visited. They don't need
    // it: a directory is partitioned before its parent can split it off.
    for (unsigned i = 0; i < catalogs.size(); ++i) Balance(catalogs[i]);
    return;
  }
  VirtualNode root_node(catalog->mountpoint().ToString(), catalog_mgr_);
  root_node.ExtractChildren(catalog_mgr_);
  PartitionOptimally(&root_node);
}

template <class CatalogMgrT>
void CatalogBalancer<CatalogMgrT>::PartitionOptimally(
    VirtualNode *virtual_node) {
  // Children come first, so that a directory is measured after its subdirectories have shrunk.
  for (unsigned i = 0; i < virtual_node->children.size(); ++i) {
    VirtualNode *child = &virtual_node->children[i];
    if (child->IsDirectory() && !child->IsCatalog()) PartitionOptimally(child);
  }
  virtual_node->FixWeight();
  // A weight equal to the limit is accepted. Each pass turns one child into a catalog, which
  // MaxChild then skips, so there is at most one pass per child.
  while (virtual_node->weight > catalog_mgr_->balance_weight()) {
    VirtualNode *heaviest_node = MaxChild(virtual_node);
    if ((heaviest_node == NULL) ||
        (heaviest_node->weight < catalog_mgr_->min_weight())) {
      LogKelvo(kLogPublish, kLogStdout,
               "Couldn't create a new nested catalog in any subdirectory of "
               "'%s' even though currently it is overflowed",
               virtual_node->path.c_str());
      break;
    }
    // Must be read before AddCatalog resets the child's weight to 1.
    const unsigned max_weight = heaviest_node->weight;
    AddCatalog(heaviest_node);
    // The split-off child still counts as one entry. With a balance weight of 100 and
    // subdirectories of 70, 40 and 20, the node weighs 131; splitting off the 70 leaves 131 - 69 =
    // 62 and the loop stops.
    virtual_node->weight -= (max_weight - 1);
  }
}

template <class CatalogMgrT>
typename CatalogBalancer<CatalogMgrT>::VirtualNode *
CatalogBalancer<CatalogMgrT>::MaxChild(VirtualNode *virtual_node) {
  if (!virtual_node->IsDirectory() || virtual_node->IsCatalog()) return NULL;
  VirtualNode *max_child = NULL;
  for (unsigned i = 0; i < virtual_node->children.size(); ++i) {
    VirtualNode *child = &virtual_node->children[i];
    if (!child->IsDirectory() || child->IsCatalog()) continue;
    if ((max_child == NULL) || (child->weight > max_child->weight))
      max_child = child;
  }
  return max_child;
}

template <class CatalogMgrT>
void CatalogBalancer<CatalogMgrT>::AddCatalog(VirtualNode *child_node) {
  AddCatalogMarker(child_node->path);
  // A child path is its parent's path plus a slash and a name, so there is a character to cut off.
  // The empty path of a root would make substr throw.
  catalog_mgr_->CreateNestedCatalog(child_node->path.substr(1));
  child_node->weight = 1;
  child_node->is_new_nested_catalog = true;
  LogKelvo(kLogPublish, kLogStdout, "Automatic creation of nested catalog in '%s'",
           child_node->path.c_str());
}

template <class CatalogMgrT>
void CatalogBalancer<CatalogMgrT>::AddCatalogMarker(const std::string &path) {
  DirectoryEntry directory;
  const bool found = catalog_mgr_->LookupPath(path, kLookupDefault, &directory);
  if (!found) PANIC(kLogPublish, kLogStderr, "directory '%s' not found", path.c_str());

  const DirectoryEntryBase marker = MakeEmptyDirectoryEntryBase(
      ".kelvocatalog", directory.uid(), directory.gid());
  const DirectoryEntryBase auto_marker = MakeEmptyDirectoryEntryBase(
      ".kelvoautocatalog", directory.uid(), directory.gid());
  const XattrList xattrs;
  const std::string relative_path = path.substr(1);
  catalog_mgr_->AddFile(marker, xattrs, relative_path);
  catalog_mgr_->AddFile(auto_marker, xattrs, relative_path);
}

template <class CatalogMgrT>
DirectoryEntryBase CatalogBalancer<CatalogMgrT>::MakeEmptyDirectoryEntryBase(
    const std::string &name, uid_t uid, gid_t gid) {
  // The markers are empty files stored compressed, like any other file
  void *compressed = NULL;
  uint64_t compressed_size = 0;
  const bool retval = zlib::CompressMem2Mem(NULL, 0, &compressed,
                                            &compressed_size);
  if (!retval) PANIC(kLogPublish, kLogStderr, "could not compress an empty marker file");
  // The hash needs the spooler's algorithm before HashMem fills it, and it covers the compressed
  // bytes, not the empty input.
  shash::Any hash(catalog_mgr_->spooler()->GetHashAlgorithm());
  shash::HashMem(static_cast<const unsigned char *>(compressed),
                 static_cast<unsigned>(compressed_size), &hash);
  free(compressed);
  return balancer_detail::MarkerEntry(name, uid, gid, hash);
}

// Lists no children; Balance does that with a separate ExtractChildren call.
template <class CatalogMgrT>
CatalogBalancer<CatalogMgrT>::VirtualNode::VirtualNode(
    const std::string &path, CatalogMgrT *catalog_mgr)
    : weight(1), path(path), is_new_nested_catalog(false) {
  // The root of a catalog that is not found simply weighs as a leaf
  catalog_mgr->LookupPath(path, kLookupDefault, &dirent);
}

template <class CatalogMgrT>
CatalogBalancer<CatalogMgrT>::VirtualNode::VirtualNode(
    const std::string &path, const DirectoryEntry &dirent,
    CatalogMgrT *catalog_mgr)
    : weight(1), dirent(dirent), path(path), is_new_nested_catalog(false) {
  // The recursion through ExtractChildren ends at files and nested catalog mountpoints, which keep
  // weight 1 and have no child nodes.
  if (IsDirectory() && !IsCatalog()) ExtractChildren(catalog_mgr);
}

template <class CatalogMgrT>
void CatalogBalancer<CatalogMgrT>::VirtualNode::ExtractChildren(
    CatalogMgrT *catalog_mgr) {
  DirectoryEntryList listing;
  PathString path_string;
  path_string.Assign(path.data(), path.length());
  catalog_mgr->Listing(path_string, &listing, true);
  for (unsigned i = 0; i < listing.size(); ++i) {
    const std::string child_path = path + "/" + listing[i].name().ToString();
    // The child's constructor has read its whole subtree by now, so its weight is complete.
    // Growing the vector may move nodes, so pointers to them may be taken only once the tree is
    // finished.
    children.push_back(VirtualNode(child_path, listing[i], catalog_mgr));
    weight += children.back().weight;
  }
}

// Looks only at the direct children, whose weights must be up to date. Three files and one
// split-off subdirectory give 1 + 3 + 1 = 5.
template <class CatalogMgrT>
void CatalogBalancer<CatalogMgrT>::VirtualNode::FixWeight() {
  weight = 1;
  if (!IsDirectory() || IsCatalog()) return;
  for (unsigned i = 0; i < children.size(); ++i) weight += children[i].weight;
}

}  // namespace catalog

#endif  // KELVO_CATALOG_BALANCER_IMPL_H_
