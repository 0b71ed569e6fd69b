#include "test/common/catalog_mocks.h"

#include <sys/time.h>

#include <algorithm>

#include <string>
#include <vector>

#include "kelvo/prng.h"
#include "test/common/directory_entry_factory.h"

const std::string MockCatalog::rhs = "f9d87ae2cc46be52b324335ff05fae4c1a7c4dd4";
const shash::Any MockCatalog::root_hash =
    shash::Any(shash::kSha1, shash::HexPtr(MockCatalog::rhs),
               shash::kSuffixCatalog);
std::atomic<int32_t> MockCatalog::instances(0);

namespace {

shash::Md5 Md5Of(const std::string &text) {
  return shash::Md5(shash::AsciiPtr(text));
}

}  // anonymous namespace

MockCatalog::File::File(const shash::Any &hash, const uint64_t size,
                        const std::string &parent_path,
                        const std::string &name)
    : hash(hash), size(size), name(name), is_nested_catalog_mountpoint(false) {
  if (parent_path.empty() && name.empty()) {
    path_hash = Md5Of("");
    parent_hash = Md5Of("");
    is_nested_catalog_mountpoint = true;
  } else {
    parent_hash = Md5Of(parent_path);
    path_hash = Md5Of(parent_path + "/" + name);
  }
}

catalog::DirectoryEntry MockCatalog::File::ToDirectoryEntry() const {
  if (hash.IsNull()) {
    return catalog::DirectoryEntryTestFactory::Directory(
        name, static_cast<uint32_t>(size), hash, is_nested_catalog_mountpoint);
  }
  return catalog::DirectoryEntryTestFactory::RegularFile(
      name, static_cast<uint32_t>(size), hash);
}

MockCatalog::MockCatalog(const std::string &root_path,
                         const shash::Any &catalog_hash,
                         const uint64_t catalog_size,
                         const unsigned int revision,
                         const time_t last_modified, const bool is_root,
                         MockCatalog *parent, MockCatalog *previous)
    : initialized_(false),
      parent_(parent),
      previous_(previous),
      root_path_(root_path),
      catalog_hash_(catalog_hash),
      catalog_size_(catalog_size),
      revision_(revision),
      last_modified_(last_modified),
      is_root_(is_root),
      owns_database_file_(false),
      fail_open_(false) {
  if (catalog_hash_.IsNull()) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    Prng prng;
    prng.InitSeed(tv.tv_usec);
    catalog_hash_.Randomize(&prng);
  }
  if (parent != NULL) parent->RegisterNestedCatalog(this);

  const size_t slash = root_path.find_last_of('/');
  std::string parent_path;
  std::string name;
  if (slash != std::string::npos) {
    parent_path = root_path.substr(0, slash);
    name = root_path.substr(slash + 1);
  }
  AddFile(shash::Any(), 4096, parent_path, name);
  ++instances;
}

MockCatalog::MockCatalog(const MockCatalog &other)
    : MockObjectStorage<MockCatalog>(),
      initialized_(false),
      parent_(other.parent_),
      previous_(other.previous_),
      root_path_(other.root_path_),
      catalog_hash_(other.catalog_hash_),
      catalog_size_(other.catalog_size_),
      revision_(other.revision_),
      last_modified_(other.last_modified_),
      is_root_(other.is_root_),
      owns_database_file_(false),
      fail_open_(other.fail_open_),
      inode_range_(other.inode_range_),
      active_children_(other.active_children_),
      children_(other.children_),
      files_(other.files_),
      chunks_(other.chunks_) {
  ++instances;
}

MockCatalog::~MockCatalog() { --instances; }

MockCatalog *MockCatalog::AttachFreely(const std::string & /*root_path*/,
                                       const std::string & /*file*/,
                                       const shash::Any &catalog_hash,
                                       MockCatalog *parent,
                                       const bool is_not_root) {
  if (!Exists(catalog_hash)) return NULL;
  const MockCatalog *catalog = Get(catalog_hash);
  if (catalog == NULL) return NULL;
  assert(catalog->IsRoot() || is_not_root);
  MockCatalog *copy = new MockCatalog(*catalog);
  copy->set_parent(parent);
  return copy;
}

void MockCatalog::AddFile(const shash::Any &content_hash,
                          const uint64_t file_size,
                          const std::string &parent_path,
                          const std::string &name) {
  files_.push_back(File(content_hash, file_size, parent_path, name));
}

void MockCatalog::AddChunk(const shash::Any &chunk_content_hash,
                           const size_t chunk_size) {
  chunks_.push_back(Chunk(chunk_content_hash, chunk_size));
}

void MockCatalog::AddChild(MockCatalog *child) {
  const NestedCatalog nested = {child->mountpoint(), child->hash(), child,
                                child->catalog_size()};
  active_children_.push_back(nested);
}

void MockCatalog::RemoveChild(MockCatalog *child) {
  for (NestedCatalogList::iterator i = active_children_.begin();
       i != active_children_.end(); ++i) {
    if (i->hash == child->hash()) {
      active_children_.erase(i);
      return;
    }
  }
}

void MockCatalog::RegisterNestedCatalog(MockCatalog *child) {
  const NestedCatalog nested = {child->mountpoint(), child->hash(), child,
                                child->catalog_size()};
  children_.push_back(nested);
  File *mountpoint = FindFile(child->root_path());
  if (mountpoint != NULL) mountpoint->is_nested_catalog_mountpoint = true;
  File *own_root = child->FindFile(child->root_path());
  if (own_root != NULL) own_root->is_nested_catalog_mountpoint = true;
}

MockCatalog *MockCatalog::FindSubtree(const PathString &path) const {
  // Whole path components only: /a/b serves /a/b and /a/b/c, not /a/bc
  for (NestedCatalogList::const_iterator i = active_children_.begin();
       i != active_children_.end(); ++i) {
    if (!path.StartsWith(i->mountpoint)) continue;
    const unsigned length = i->mountpoint.GetLength();
    if ((path.GetLength() == length) || (path.GetChars()[length] == '/'))
      return i->child;
  }
  return NULL;
}

bool MockCatalog::FindNested(const PathString &mountpoint, shash::Any *hash,
                             uint64_t *size) const {
  for (NestedCatalogList::const_iterator i = children_.begin();
       i != children_.end(); ++i) {
    if (i->mountpoint == mountpoint) {
      *hash = i->hash;
      *size = i->size;
      return true;
    }
  }
  return false;
}

MockCatalog::File *MockCatalog::FindFile(const std::string &path) {
  const shash::Md5 path_hash = Md5Of(path);
  for (FileList::iterator i = files_.begin(); i != files_.end(); ++i) {
    if (i->path_hash == path_hash) return &(*i);
  }
  return NULL;
}

bool MockCatalog::LookupPath(const PathString &path,
                             catalog::DirectoryEntry *dirent) const {
  const shash::Md5 path_hash = Md5Of(path.ToString());
  for (FileList::const_iterator i = files_.begin(); i != files_.end(); ++i) {
    if (i->path_hash == path_hash) {
      *dirent = i->ToDirectoryEntry();
      return true;
    }
  }
  return false;
}

bool MockCatalog::LookupRawSymlink(const PathString & /*path*/,
                                   LinkString * /*raw_symlink*/) const {
  // The mock knows no symbolic links
  return false;
}

bool MockCatalog::LookupXattrsPath(const PathString &path,
                                   XattrList *xattrs) const {
  catalog::DirectoryEntry dirent;
  if (!LookupPath(path, &dirent)) return false;
  *xattrs = XattrList();
  return true;
}

bool MockCatalog::ListingPath(const PathString &path,
                              catalog::DirectoryEntryList *listing,
                              const bool /*expand_symlink*/) const {
  const shash::Md5 parent_hash = Md5Of(path.ToString());
  bool found = false;
  for (FileList::const_iterator i = files_.begin(); i != files_.end(); ++i) {
    if ((i->parent_hash == parent_hash) && !i->name.empty()) {
      listing->push_back(i->ToDirectoryEntry());
      found = true;
    }
  }
  return found;
}

bool MockCatalog::ListingPathStat(const PathString &path,
                                  catalog::StatEntryList *listing) const {
  catalog::DirectoryEntryList entries;
  if (!ListingPath(path, &entries)) return false;
  for (unsigned i = 0; i < entries.size(); ++i) {
    listing->PushBack(
        catalog::StatEntry(entries[i].name(), entries[i].GetStatStructure()));
  }
  return true;
}

bool MockCatalog::ListPathChunks(const PathString & /*path*/,
                                 const shash::Algorithms /*algorithm*/,
                                 FileChunkList * /*chunks*/) const {
  return false;
}

const MockCatalog::HashVector &MockCatalog::GetReferencedObjects() const {
  if (referenced_objects_.empty()) {
    for (FileList::const_iterator i = files_.begin(); i != files_.end(); ++i)
      referenced_objects_.push_back(i->hash);
    for (ChunkList::const_iterator i = chunks_.begin(); i != chunks_.end();
         ++i)
      referenced_objects_.push_back(i->hash);
  }
  return referenced_objects_;
}

bool MockCatalog::OpenDatabase(const std::string & /*db_path*/) {
  if (fail_open_) return false;
  initialized_ = true;
  if (parent_ != NULL) parent_->AddChild(this);
  return true;
}

MockCatalog::CatalogList MockCatalog::GetChildren() const {
  CatalogList result;
  for (NestedCatalogList::const_iterator i = active_children_.begin();
       i != active_children_.end(); ++i) {
    result.push_back(i->child);
  }
  return result;
}

shash::Any MockCatalog::GetPreviousRevision() const {
  return (previous_ != NULL) ? previous_->hash() : shash::Any();
}


namespace catalog {

MockCatalogManager::MockCatalogManager(perf::Statistics *statistics)
    : AbstractCatalogManager<MockCatalog>(statistics),
      spooler_(new MockSpooler()),
      max_weight_(5),
      min_weight_(1),
      balance_weight_(3),
      autogenerated_catalogs_(0),
      num_added_files_(0) {}

MockCatalogManager::~MockCatalogManager() {
  delete spooler_;
  catalog_map_.clear();
}

LoadReturn MockCatalogManager::GetNewRootCatalogContext(
    CatalogContext *result) {
  std::map<PathString, MockCatalog *>::const_iterator i =
      catalog_map_.find(PathString("", 0));
  if (i == catalog_map_.end()) return kLoadNew;
  result->SetHash(i->second->hash());
  ReadLock();
  result->SetRootCtlgRevision(GetRevisionNoLock());
  Unlock();
  result->SetRootCtlgLocation(kCtlgLocationServer);
  result->SetMountpoint(PathString("", 0));
  result->SetSqlitePath("");
  return kLoadUp2Date;
}

LoadReturn MockCatalogManager::LoadCatalogByHash(CatalogContext *ctx) {
  if ((catalog_map_.count(ctx->mountpoint()) > 0) && !ctx->hash().IsNull())
    return kLoadUp2Date;
  MockCatalog *catalog = new MockCatalog(ctx->mountpoint().ToString(),
                                         ctx->hash(), 4096, 1, 0, true, NULL,
                                         NULL);
  catalog_map_[ctx->mountpoint()] = catalog;
  return kLoadNew;
}

MockCatalog *MockCatalogManager::CreateCatalog(const PathString &mountpoint,
                                               const shash::Any &catalog_hash,
                                               MockCatalog *parent_catalog) {
  std::map<PathString, MockCatalog *>::const_iterator i =
      catalog_map_.find(mountpoint);
  if (i == catalog_map_.end()) {
    return new MockCatalog(mountpoint.ToString(), catalog_hash, 4096, 1, 0,
                           parent_catalog == NULL, parent_catalog, NULL);
  }
  MockCatalog *catalog = i->second;
  if (handed_out_.count(catalog) > 0) {
    // The manager owns what it received and may have freed it on detach
    const std::vector<MockCatalog *> &attached = GetCatalogs();
    if (std::find(attached.begin(), attached.end(), catalog) ==
        attached.end()) {
      ADD_FAILURE() << "mock catalog at '" << mountpoint.ToString()
                    << "' is requested again after the manager freed it";
      return new MockCatalog(mountpoint.ToString(), catalog_hash, 4096, 1, 0,
                             parent_catalog == NULL, parent_catalog, NULL);
    }
  }
  handed_out_.insert(catalog);
  return catalog;
}

void MockCatalogManager::RegisterNewCatalog(MockCatalog *new_catalog) {
  catalog_map_[new_catalog->mountpoint()] = new_catalog;
}

std::vector<MockCatalog *> MockCatalogManager::GetCatalogsNeverHandedOut()
    const {
  std::vector<MockCatalog *> result;
  for (std::map<PathString, MockCatalog *>::const_iterator i =
           catalog_map_.begin();
       i != catalog_map_.end(); ++i) {
    if (handed_out_.count(i->second) == 0) result.push_back(i->second);
  }
  return result;
}

void MockCatalogManager::AddFile(const DirectoryEntryBase & /*entry*/,
                                 const XattrList & /*xattrs*/,
                                 const std::string & /*parent_directory*/) {
  ++num_added_files_;
}

void MockCatalogManager::CreateNestedCatalog(
    const std::string & /*mountpoint*/) {
  ++autogenerated_catalogs_;
}

}  // namespace catalog
