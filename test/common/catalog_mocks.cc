/*
 * Keeps catalogs, tag histories and reflogs in memory, so that code working on them can run
 * without real database files. The object fetcher ties them together: it reports a hash or path as
 * the "file" it fetched, and attaching or opening then uses that hash or path to find a registered
 * object and return a copy. Objects must therefore be registered in their storage before they are
 * fetched. Catalogs join the tree in two steps: construction makes a catalog known to its parent,
 * opening its database makes it an active child. The catalog manager hands out the catalogs
 * registered with it and counts the changes asked of it instead of making them.
 */
#include "test/common/catalog_mocks.h"

#include <sys/time.h>

#include <cassert>

#include <algorithm>

#include <string>
#include <vector>

#include "kelvo/prng.h"
#include "test/common/directory_entry_factory.h"

// Must stay above root_hash, which reads this string during static initialization; within one
// source file that runs in the order of definition.
const std::string MockCatalog::rhs = "f9d87ae2cc46be52b324335ff05fae4c1a7c4dd4";
const shash::Any MockCatalog::root_hash =
    shash::Any(shash::kSha1, shash::HexPtr(MockCatalog::rhs),
               shash::kSuffixCatalog);
// Both constructors add one and the destructor takes one away, so a count that does not return to
// its earlier value shows a leaked catalog.
std::atomic<int32_t> MockCatalog::instances(0);

namespace {

// Turns a path into the key for lookups and listings. Entries and queries must spell a path alike,
// since the hashes alone are compared.
shash::Md5 Md5Of(const std::string &text) {
  return shash::Md5(shash::AsciiPtr(text));
}

}  // anonymous namespace

// Builds the two keys of an entry: path_hash serves lookups, and parent_hash equals the path_hash
// of the containing directory, which is how listings find it.
MockCatalog::File::File(const shash::Any &hash, const uint64_t size,
                        const std::string &parent_path,
                        const std::string &name)
    : hash(hash), size(size), name(name), is_nested_catalog_mountpoint(false) {
  if (parent_path.empty() && name.empty()) {
    // The root of the repository has the path "", not "/", so it needs its own case; joining two
    // empty parts with a slash would give "/".
    path_hash = Md5Of("");
    parent_hash = Md5Of("");
    is_nested_catalog_mountpoint = true;
  } else {
    parent_hash = Md5Of(parent_path);
    // Paths start with a slash: parent "/dir" and name "a" give "/dir/a", and a top-level file
    // with parent "" gives "/a".
    path_hash = Md5Of(parent_path + "/" + name);
  }
}

catalog::DirectoryEntry MockCatalog::File::ToDirectoryEntry() const {
  // A null content hash is what marks an entry as a directory; there is no separate type field.
  // The size is narrowed to 32 bits here, so it must stay below 4 GiB to keep its value.
  if (hash.IsNull()) {
    return catalog::DirectoryEntryTestFactory::Directory(
        name, static_cast<uint32_t>(size), hash, is_nested_catalog_mountpoint);
  }
  return catalog::DirectoryEntryTestFactory::RegularFile(
      name, static_cast<uint32_t>(size), hash);
}

// Besides filling the fields, this announces the catalog to its parent and adds the entry for its
// own root directory, so even a new catalog has one file entry. It does not make the catalog
// active; OpenDatabase does that.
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
  // A null hash stands for "any hash will do" and is replaced by a random one.
  if (catalog_hash_.IsNull()) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    Prng prng;
    prng.InitSeed(tv.tv_usec);
    catalog_hash_.Randomize(&prng);
  }
  // Comes after the hash is settled, because the parent stores the child's hash in its own list
  // and would otherwise keep the null one.
  if (parent != NULL) parent->RegisterNestedCatalog(this);

  // Splits the mountpoint for the root entry: "/a/b" gives parent "/a" and name "b", "/a" gives ""
  // and "a". The empty path has no slash and leaves both empty, which File takes as the repository
  // root.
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

// The copy starts unopened, and its list of referenced objects is built anew on demand. The child
// lists are copied as pointers, so both catalogs refer to the same child objects.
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

// Looks up the registered catalog by hash alone and returns a new, still unopened copy, or NULL if
// the hash is unknown. The registered object stays as it is, so it can be attached repeatedly.
MockCatalog *MockCatalog::AttachFreely(const std::string & /*root_path*/,
                                       const std::string & /*file*/,
                                       const shash::Any &catalog_hash,
                                       MockCatalog *parent,
                                       const bool is_not_root) {
  if (!Exists(catalog_hash)) return NULL;
  const MockCatalog *catalog = Get(catalog_hash);
  if (catalog == NULL) return NULL;
  // A nested catalog may be attached only by a caller that says so; a root catalog passes either
  // way.
  assert(catalog->IsRoot() || is_not_root);
  MockCatalog *copy = new MockCatalog(*catalog);
  // The copy still has the parent of the registered catalog. It has to be replaced before
  // OpenDatabase, which adds the catalog to its parent's active children.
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

// Fills the list of active children, which FindChild, FindSubtree and GetChildren search.
// Duplicates are not checked for.
void MockCatalog::AddChild(MockCatalog *child) {
  const NestedCatalog nested = {child->mountpoint(), child->hash(), child,
                                child->catalog_size()};
  active_children_.push_back(nested);
}

void MockCatalog::RemoveChild(MockCatalog *child) {
  for (NestedCatalogList::iterator i = active_children_.begin();
       i != active_children_.end(); ++i) {
    if (i->child == child) {
      active_children_.erase(i);
      // Leaves at once, as erase has invalidated the iterator.
      return;
    }
  }
  // Like the real catalog: removing a catalog that is no child is a bug
  assert(false);
}

// Needs the exact mountpoint; FindSubtree also accepts paths below it.
MockCatalog *MockCatalog::FindChild(const PathString &mountpoint) const {
  for (NestedCatalogList::const_iterator i = active_children_.begin();
       i != active_children_.end(); ++i) {
    if (i->mountpoint == mountpoint) return i->child;
  }
  return NULL;
}

// Records a nested catalog whether or not it is open; FindNested reads this list.
void MockCatalog::RegisterNestedCatalog(MockCatalog *child) {
  const NestedCatalog nested = {child->mountpoint(), child->hash(), child,
                                child->catalog_size()};
  children_.push_back(nested);
  // Flags the directory in the parent at which the child is mounted. The directory must already
  // have been added to the parent: one added later does not get the flag from here.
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
    // The lengths are compared first because an equally long path has no character at this index.
    // For the mountpoint /a/b the index is 4: /a/b/c has a slash there and matches, /a/bc has a c
    // and does not.
    if ((path.GetLength() == length) || (path.GetChars()[length] == '/'))
      return i->child;
  }
  return NULL;
}

// Searches the registered children, so it also finds catalogs that are not open yet. The outputs
// are left alone when it returns false.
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

// Returns a pointer to the catalog's own entry, so that callers can change its flags. If a path
// was added twice, the first entry wins.
MockCatalog::File *MockCatalog::FindFile(const std::string &path) {
  const shash::Md5 path_hash = Md5Of(path);
  for (FileList::iterator i = files_.begin(); i != files_.end(); ++i) {
    if (i->path_hash == path_hash) return &(*i);
  }
  return NULL;
}

// Sees the entries of this catalog only and does not descend into nested ones. The dirent is
// unchanged if the path is missing.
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

// Entries carry no extended attributes, so a path that exists yields an empty list and just a
// missing path fails.
bool MockCatalog::LookupXattrsPath(const PathString &path,
                                   XattrList *xattrs) const {
  catalog::DirectoryEntry dirent;
  if (!LookupPath(path, &dirent)) return false;
  *xattrs = XattrList();
  return true;
}

// Appends to the listing without clearing it. Returns false when nothing was found, so an empty
// directory looks the same as a missing one.
bool MockCatalog::ListingPath(const PathString &path,
                              catalog::DirectoryEntryList *listing,
                              const bool /*expand_symlink*/) const {
  const shash::Md5 parent_hash = Md5Of(path.ToString());
  bool found = false;
  for (FileList::const_iterator i = files_.begin(); i != files_.end(); ++i) {
    // The repository root has the hash of "" as both its path and its parent, so without the name
    // check it would be listed as its own child.
    if ((i->parent_hash == parent_hash) && !i->name.empty()) {
      listing->push_back(i->ToDirectoryEntry());
      found = true;
    }
  }
  return found;
}

// Takes over the result of ListingPath, including false for an empty directory.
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

// Chunks added with AddChunk belong to no particular file, so no path can list them; they show up
// in GetReferencedObjects instead.
bool MockCatalog::ListPathChunks(const PathString & /*path*/,
                                 const shash::Algorithms /*algorithm*/,
                                 FileChunkList * /*chunks*/) const {
  return false;
}

// Collects the hashes on the first call and returns the same list afterwards, so files and chunks
// have to be added before that call. Directories contribute their null hash, and repeated hashes
// are kept.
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
  // Lets a test provoke a failed open. The catalog then stays uninitialized and its parent does
  // not count it as active.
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

// A null hash means that there is no previous revision.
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
  // Drops the pointers but deletes no catalog. Those handed out belong to the base class; for the
  // rest see GetCatalogsNeverHandedOut.
  catalog_map_.clear();
}

// Describes the catalog registered at the empty mountpoint. Without one it returns kLoadNew and
// leaves the context untouched.
LoadReturn MockCatalogManager::GetNewRootCatalogContext(
    CatalogContext *result) {
  std::map<PathString, MockCatalog *>::const_iterator i =
      catalog_map_.find(PathString("", 0));
  if (i == catalog_map_.end()) return kLoadNew;
  result->SetHash(i->second->hash());
  {
    // GetRevisionNoLock relies on its caller to hold the lock; the inner block keeps it no longer
    // than this one read.
    TreeLockGuard lock(this);
    lock.Read();
    result->SetRootCtlgRevision(GetRevisionNoLock());
  }
  result->SetRootCtlgLocation(kCtlgLocationServer);
  result->SetMountpoint(PathString("", 0));
  result->SetSqlitePath("");
  return kLoadUp2Date;
}

LoadReturn MockCatalogManager::LoadCatalogByHash(CatalogContext *ctx) {
  // A registered mountpoint counts as up to date as long as the context names a hash. A null hash
  // leads to a new catalog, which then takes the place in the map.
  if ((catalog_map_.count(ctx->mountpoint()) > 0) && !ctx->hash().IsNull())
    return kLoadUp2Date;
  MockCatalog *catalog = new MockCatalog(ctx->mountpoint().ToString(),
                                         ctx->hash(), 4096, 1, 0, true, NULL,
                                         NULL);
  catalog_map_[ctx->mountpoint()] = catalog;
  return kLoadNew;
}

// Hands out the catalog registered at the mountpoint, or a fresh one if there is none. The fresh
// one is not entered in the map, so a repeated request creates another.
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
  // A catalog handed out before may be returned again only while it is still attached. The search
  // compares pointers without following them, so it works even if the object is gone.
  if (handed_out_.count(catalog) > 0) {
    // The manager owns what it received and may have freed it on detach
    const std::vector<MockCatalog *> &attached = GetCatalogs();
    if (std::find(attached.begin(), attached.end(), catalog) ==
        attached.end()) {
      // Marks the test as failed but lets it run on, hence the substitute below: returning the old
      // pointer could mean using freed memory.
      ADD_FAILURE() << "mock catalog at '" << mountpoint.ToString()
                    << "' is requested again after the manager freed it";
      return new MockCatalog(mountpoint.ToString(), catalog_hash, 4096, 1, 0,
                             parent_catalog == NULL, parent_catalog, NULL);
    }
  }
  handed_out_.insert(catalog);
  return catalog;
}

// Registering a second catalog at the same mountpoint replaces the pointer of the first.
void MockCatalogManager::RegisterNewCatalog(MockCatalog *new_catalog) {
  catalog_map_[new_catalog->mountpoint()] = new_catalog;
}

// Lists the catalogs the manager did not take over, which its destructor leaves alone, so the
// caller can free them. Only pointer values are compared, so catalogs that were freed already do
// no harm.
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

// Counts the call and drops the entry; no catalog changes.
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

const std::string MockHistory::rhs = "b46091c745a1ffef707dd7eabec852fb8679cf28";
const shash::Any MockHistory::root_hash =
    shash::Any(shash::kSha1, shash::HexPtr(MockHistory::rhs),
               shash::kSuffixHistory);
// A plain counter, unlike the atomic one of MockCatalog, so histories must not be created or
// destroyed by several threads at once.
unsigned int MockHistory::instances = 0;

MockHistory::MockHistory(const bool writable, const std::string &fqrn)
    : writable_(writable), owns_database_file_(false) {
  set_fqrn(fqrn);
  // The trunk is the branch with the empty name. It has to exist from the start: Insert refuses
  // tags of unknown branches, and InsertBranch needs an existing parent.
  const Branch trunk("", "", 0);
  branches_[trunk.branch] = trunk;
  ++instances;
}

MockHistory::MockHistory(const MockHistory &other)
    : history::History(other),
      MockObjectStorage<MockHistory>(other),
      tags_(other.tags_),
      recycle_bin_(other.recycle_bin_),
      writable_(other.writable_),
      previous_revision_(other.previous_revision_),
      owns_database_file_(false) {
  ++instances;
}

MockHistory::~MockHistory() { --instances; }

// Takes the hash in hex as the path, as MockObjectFetcher::Fetch hands it out. The caller gets a
// read-only clone of its own, so changing its tags does not alter the registered history.
MockHistory *MockHistory::Open(const std::string &path) {
  const shash::Any history_hash =
      shash::MkFromHexPtr(shash::HexPtr(path), shash::kSuffixHistory);
  MockHistory *history = MockHistory::Get(history_hash);
  return (history == NULL) ? NULL : history->Clone(false);
}

MockHistory *MockHistory::Clone(const bool writable) const {
  MockHistory *new_copy = new MockHistory(*this);
  new_copy->writable_ = writable;
  return new_copy;
}

void MockHistory::GetTags(std::vector<Tag> *tags) const {
  tags->clear();
  for (TagMap::const_iterator i = tags_.begin(); i != tags_.end(); ++i)
    tags->push_back(i->second);
}

bool MockHistory::SetPreviousRevision(const shash::Any &history_hash) {
  previous_revision_ = history_hash;
  return true;
}

// Does not overwrite: a known tag name or an unknown branch is refused, and to replace a tag it
// has to be removed first.
bool MockHistory::Insert(const Tag &tag) {
  if (Exists(tag.name)) return false;
  if (!ExistsBranch(tag.branch)) return false;
  tags_[tag.name] = tag;
  return true;
}

// Removing a tag that does not exist counts as success.
bool MockHistory::Remove(const std::string &name) {
  if (!Exists(name)) return true;
  return tags_.erase(name) == 1;
}

bool MockHistory::Exists(const std::string &name) const {
  return tags_.count(name) > 0;
}

bool MockHistory::GetByName(const std::string &name, Tag *tag) const {
  const TagMap::const_iterator i = tags_.find(name);
  if (i == tags_.end()) return false;
  *tag = i->second;
  return true;
}

// Finds the tag that was current at the given time. With tags at 100, 200 and 300, the time 250
// gives the tag at 200, while 50 gives false. The first match is the right one only because List
// returns the newest tags first.
bool MockHistory::GetByDate(const time_t timestamp, Tag *tag) const {
  std::vector<Tag> newest_first;
  List(&newest_first);
  for (unsigned i = 0; i < newest_first.size(); ++i) {
    if (newest_first[i].timestamp <= timestamp) {
      *tag = newest_first[i];
      return true;
    }
  }
  return false;
}

bool MockHistory::List(std::vector<Tag> *tags) const {
  GetTags(tags);
  // Sorting through reverse iterators puts the tags in descending order.
  std::sort(tags->rbegin(), tags->rend());
  return true;
}

bool MockHistory::GetBranchHead(const std::string &branch_name,
                                Tag *tag) const {
  int32_t max_revision = -1;
  for (TagMap::const_iterator i = tags_.begin(); i != tags_.end(); ++i) {
    if (i->second.branch != branch_name) continue;
    const int32_t revision = static_cast<int32_t>(i->second.revision);
    // The strict comparison keeps the first of several tags with the same revision. The start
    // value of -1 lets a tag with revision 0 be picked up too.
    if (revision > max_revision) {
      max_revision = revision;
      *tag = i->second;
    }
  }
  return max_revision > 0;
}

bool MockHistory::ExistsBranch(const std::string &branch_name) const {
  return branches_.count(branch_name) > 0;
}

bool MockHistory::InsertBranch(const Branch &branch) {
  // A branch needs a new name and an existing parent, so branches have to be inserted from the
  // trunk outwards.
  if (ExistsBranch(branch.branch) || !ExistsBranch(branch.parent))
    return false;
  branches_[branch.branch] = branch;
  return true;
}

// Appends to the vector, unlike GetTags, which clears it first.
bool MockHistory::ListBranches(std::vector<Branch> *branches) const {
  for (BranchMap::const_iterator i = branches_.begin(); i != branches_.end();
       ++i) {
    branches->push_back(i->second);
  }
  return true;
}

bool MockHistory::ListRecycleBin(std::vector<shash::Any> *hashes) const {
  hashes->assign(recycle_bin_.begin(), recycle_bin_.end());
  return true;
}

bool MockHistory::EmptyRecycleBin() {
  recycle_bin_.clear();
  return true;
}

// Removes the target tag and everything newer, then inserts the target in its updated form. With
// a, b and c at revisions 1, 2 and 3, a rollback to b updated to revision 4 leaves a at 1 and b at
// 4. An unknown target fails before anything is removed.
bool MockHistory::Rollback(const Tag &updated_target_tag) {
  std::vector<Tag> affected;
  if (!ListTagsAffectedByRollback(updated_target_tag.name, &affected))
    return false;
  for (unsigned i = 0; i < affected.size(); ++i) Remove(affected[i].name);
  // Works only because the affected tags include the old target; Insert would refuse its name
  // otherwise.
  return Insert(updated_target_tag);
}

bool MockHistory::ListTagsAffectedByRollback(
    const std::string &target_tag_name, std::vector<Tag> *tags) const {
  Tag target;
  if (!GetByName(target_tag_name, &target)) return false;
  std::vector<Tag> all_tags;
  GetTags(&all_tags);
  tags->clear();
  for (unsigned i = 0; i < all_tags.size(); ++i) {
    // The target needs the name test because its revision is not greater than itself. Another tag
    // with the same revision is not affected. Branches are not looked at, so newer tags of other
    // branches count as well.
    if ((all_tags[i].revision > target.revision) ||
        (all_tags[i].name == target_tag_name)) {
      tags->push_back(all_tags[i]);
    }
  }
  std::sort(tags->rbegin(), tags->rend());
  return true;
}

namespace {

// The direction does not matter to GetHashes; the order just has to bring equal hashes together.
bool GreaterRootHash(const history::History::Tag &a,
                     const history::History::Tag &b) {
  return b.root_hash < a.root_hash;
}

bool EqualRootHash(const history::History::Tag &a,
                   const history::History::Tag &b) {
  return a.root_hash == b.root_hash;
}

}  // anonymous namespace

bool MockHistory::GetHashes(std::vector<shash::Any> *hashes) const {
  std::vector<Tag> tags;
  GetTags(&tags);
  // std::unique removes only neighbouring duplicates, so the tags are grouped by hash first: X, Y,
  // X becomes X, X, Y or Y, X, X, and then one of each is left. Sorting by hash loses the order by
  // age, hence the second sort.
  std::sort(tags.begin(), tags.end(), GreaterRootHash);
  tags.erase(std::unique(tags.begin(), tags.end(), EqualRootHash), tags.end());
  // Oldest first
  std::sort(tags.begin(), tags.end());
  hashes->clear();
  for (unsigned i = 0; i < tags.size(); ++i)
    hashes->push_back(tags[i].root_hash);
  return true;
}

// Returns the very object it registers, so additions to it are visible to later calls of Open,
// which hands out clones.
MockReflog *MockReflog::Create(const std::string &path,
                               const std::string &fqrn) {
  MockReflog *reflog = new MockReflog(fqrn);
  if (Exists(path)) {
    // A second reflog at the same path is an error of the test, so it is reported as a failure and
    // the caller gets NULL.
    ADD_FAILURE() << "exists already: " << path;
    delete reflog;
    return NULL;
  }
  RegisterPath(path, reflog);
  return reflog;
}

MockReflog *MockReflog::Open(const std::string &path) {
  MockReflog *reflog = Get(path);
  return (reflog == NULL) ? NULL : reflog->Clone();
}

// The result does not depend on the content of the reflog, so it cannot be used to tell two
// reflogs apart.
bool MockReflog::HashDatabase(const std::string & /*database_path*/,
                              shash::Any *hash_reflog) {
  shash::HashString("", hash_reflog);
  return true;
}

MockReflog *MockReflog::Clone() const { return new MockReflog(*this); }

// Stores the time in whole seconds; adding a hash again renews its time. The kind of object is not
// stored, as ListOlderThan takes it from the suffix of the hash. That is why the four functions
// below can all do the same.
bool MockReflog::AddReference(const shash::Any &hash) {
  references_[hash] = static_cast<uint64_t>(time(NULL));
  return true;
}

bool MockReflog::AddCertificate(const shash::Any &certificate) {
  return AddReference(certificate);
}
bool MockReflog::AddCatalog(const shash::Any &catalog) {
  return AddReference(catalog);
}
bool MockReflog::AddHistory(const shash::Any &history) {
  return AddReference(history);
}
bool MockReflog::AddMetainfo(const shash::Any &metainfo) {
  return AddReference(metainfo);
}

// The four queries search the same map and do not check that the hash is of the kind in their
// name.
bool MockReflog::ContainsCertificate(const shash::Any &certificate) const {
  return references_.count(certificate) > 0;
}
bool MockReflog::ContainsCatalog(const shash::Any &catalog) const {
  return references_.count(catalog) > 0;
}
bool MockReflog::ContainsHistory(const shash::Any &history) const {
  return references_.count(history) > 0;
}
bool MockReflog::ContainsMetainfo(const shash::Any &metainfo) const {
  return references_.count(metainfo) > 0;
}

bool MockReflog::List(const SqlReflog::ReferenceType type,
                      std::vector<shash::Any> *hashes) const {
  // The conversion gives the largest 64-bit value, so every recorded time counts as older.
  return ListOlderThan(type, static_cast<uint64_t>(-1), hashes);
}

bool MockReflog::ListOlderThan(const SqlReflog::ReferenceType type,
                               const uint64_t timestamp,
                               std::vector<shash::Any> *hashes) const {
  hashes->clear();
  const shash::Suffix suffix = SqlReflog::ToSuffix(type);
  for (std::map<shash::Any, uint64_t>::const_iterator i = references_.begin();
       i != references_.end(); ++i) {
    // The limit itself is excluded: with objects added at 100 and 200, the timestamp 200 lists
    // just the first.
    if ((i->first.suffix == suffix) && (i->second < timestamp))
      hashes->push_back(i->first);
  }
  std::sort(hashes->begin(), hashes->end());
  return true;
}

bool MockReflog::GetCatalogTimestamp(const shash::Any &catalog,
                                     uint64_t *timestamp) const {
  const std::map<shash::Any, uint64_t>::const_iterator i =
      references_.find(catalog);
  if (i == references_.end()) return false;
  *timestamp = i->second;
  return true;
}

// Succeeds for an unknown hash as well.
bool MockReflog::Remove(const shash::Any &hash) {
  references_.erase(hash);
  return true;
}

// Every manifest names the same two root hashes, so a test has to register its root catalog and
// history under them for the next fetches to succeed. The caller has to delete the manifest.
MockObjectFetcher::Failures MockObjectFetcher::FetchManifest(
    manifest::Manifest **manifest) {
  *manifest = new manifest::Manifest(MockCatalog::root_hash, 0, "");
  (*manifest)->set_history(MockHistory::root_hash);
  return kFailOk;
}

// No file is written: the "path" is the text of the hash, and it is set even if the object is not
// found.
MockObjectFetcher::Failures MockObjectFetcher::Fetch(
    const shash::Any &object_hash, std::string *file_path) {
  assert(file_path != NULL);
  *file_path = object_hash.ToString();
  return ObjectExists(object_hash) ? kFailOk : kFailNotFound;
}

// Serves objects addressed by path, which here are the reflogs; the path comes back unchanged and
// fits MockReflog::Open.
MockObjectFetcher::Failures MockObjectFetcher::Fetch(
    const std::string &relative_path, const bool /* decompress */,
    const bool /* nocache */, std::string *file_path) {
  assert(file_path != NULL);
  *file_path = relative_path;
  return PathExists(relative_path) ? kFailOk : kFailNotFound;
}

// Knows just catalogs and histories, so fetching any other kind of object by hash reports
// kFailNotFound.
bool MockObjectFetcher::ObjectExists(const shash::Any &object_hash) const {
  return MockObjectStorage<MockCatalog>::Exists(object_hash) ||
         MockObjectStorage<MockHistory>::Exists(object_hash);
}

bool MockObjectFetcher::PathExists(const std::string &path) const {
  return MockObjectStorage<MockReflog>::Exists(path);
}
