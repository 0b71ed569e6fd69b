/*
 * Provides in-memory catalogs, tag histories and reflogs for tests, together with a fetcher and a
 * catalog manager that work on them. A test creates objects and registers them under a hash or a
 * path in a static registry, which owns them from then on. The fetcher checks those registries and
 * hands back a text in place of a real file; the static Open methods of the history and the reflog
 * turn such a text into a copy of the registered object. The catalog manager keeps its own map
 * instead, which the test fills through RegisterNewCatalog. The registries are static and outlast
 * a single test, so Reset has to be called for each mock type in use before the next test starts
 * from nothing.
 */
#ifndef TEST_COMMON_CATALOG_MOCKS_H_
#define TEST_COMMON_CATALOG_MOCKS_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvo/catalog_counters.h"
#include "kelvo/catalog_mgr.h"
#include "kelvo/catalog_mgr_types.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/directory_entry.h"
#include "kelvo/file_chunk.h"
#include "kelvo/history.h"
#include "kelvo/inode_range.h"
#include "kelvo/manifest.h"
#include "kelvo/object_fetcher.h"
#include "kelvo/reflog_sql.h"
#include "kelvo/shortstring.h"
#include "kelvo/uid_map.h"
#include "kelvo/xattr.h"

// A process-wide registry per mock type that plays the object store.
template <class T>
class MockObjectStorage {
 public:
  // Entries stay here when their hash is listed in s_deleted_objects; Exists and Get hide them,
  // but the memory is still held until replacement or UnregisterObjects.
  static std::map<shash::Any, T *> available_objects;
  // Lookups by path ignore s_deleted_objects, so an object registered here stays reachable
  // whatever hashes are marked as deleted.
  static std::map<std::string, T *> available_paths;
  // Borrowed from the test: Reset drops the pointer without deleting the set. NULL means that no
  // hash counts as deleted. The set must outlive its use here, because IsDeleted reads it on every
  // lookup by hash.
  static std::set<shash::Any> *s_deleted_objects;

  // Takes ownership on success. On a duplicate, GTEST_FAIL records a fatal failure and returns at
  // once, so the object stays with the caller. That macro returns without a value, which is why
  // this method has to be void.
  static void RegisterObject(const shash::Any &hash, T *object) {
    if (Exists(hash)) {
      GTEST_FAIL() << "exists already: " << hash.ToString();
    }
    // A deleted object registered anew is replaced; the registry owns it
    typename std::map<shash::Any, T *>::iterator i =
        available_objects.find(hash);
    // Example: hash H maps to A and is marked as deleted, then B is registered under H. A is freed
    // and H maps to B. The two further conditions keep A alive if B is the same pointer, or if
    // available_paths still refers to A and would be left dangling.
    if ((i != available_objects.end()) && (i->second != object) &&
        !IsRegisteredByPath(i->second)) {
      delete i->second;
    }
    // The deletion mark is not cleared here: as long as the hash remains in s_deleted_objects, Get
    // returns NULL for the new object too.
    available_objects[hash] = object;
  }

  static void RegisterPath(const std::string &path, T *object) {
    if (Exists(path)) {
      GTEST_FAIL() << "exists already: " << path;
    }
    available_paths[path] = object;
  }

  // Invalidates every pointer that Get has handed out for this type. Objects behind deleted hashes
  // are freed as well, since the maps are read directly and not through Exists.
  static void UnregisterObjects() {
    // Re-registering a deleted hash replaces its object, so an object can
    // sit in both maps; each is deleted once.
    std::set<T *> objects;
    for (typename std::map<shash::Any, T *>::const_iterator i =
             available_objects.begin();
         i != available_objects.end(); ++i) {
      objects.insert(i->second);
    }
    for (typename std::map<std::string, T *>::const_iterator i =
             available_paths.begin();
         i != available_paths.end(); ++i) {
      objects.insert(i->second);
    }
    for (typename std::set<T *>::const_iterator i = objects.begin();
         i != objects.end(); ++i) {
      delete *i;
    }
    available_objects.clear();
    available_paths.clear();
  }

  // Affects the registry of this one T only; resetting MockCatalog leaves the histories and
  // reflogs in place.
  static void Reset() {
    UnregisterObjects();
    s_deleted_objects = NULL;
    // Resolved at compile time, so each T must offer a static ResetGlobalState, even an empty one
    // as in MockReflog. It comes last because the deletes above run destructors, and whatever
    // those do to the instance counters is then overwritten with 0.
    T::ResetGlobalState();
  }

  // Linear search by pointer value, as available_paths is ordered by path and not by object.
  static bool IsRegisteredByPath(const T *object) {
    for (typename std::map<std::string, T *>::const_iterator i =
             available_paths.begin();
         i != available_paths.end(); ++i) {
      if (i->second == object) return true;
    }
    return false;
  }

  static bool IsDeleted(const shash::Any &hash) {
    return (s_deleted_objects != NULL) &&
           (s_deleted_objects->count(hash) > 0);
  }
  static bool Exists(const shash::Any &hash) {
    return (available_objects.count(hash) > 0) && !IsDeleted(hash);
  }
  static bool Exists(const std::string &path) {
    return available_paths.count(path) > 0;
  }
  static T *Get(const shash::Any &hash) {
    if (!Exists(hash)) return NULL;
    // operator[] would insert a NULL entry for an unknown hash; the Exists check above rules that
    // out.
    return available_objects[hash];
  }
  static T *Get(const std::string &path) {
    typename std::map<std::string, T *>::const_iterator i =
        available_paths.find(path);
    return (i == available_paths.end()) ? NULL : i->second;
  }
};

// Being members of a template, these definitions may sit in a header: the linker merges them to
// one registry per T for the whole program. The maps are constructed at startup in no fixed order
// relative to other globals, so registering objects from another static initializer is not
// dependable.
template <class T>
std::map<shash::Any, T *> MockObjectStorage<T>::available_objects;
template <class T>
std::map<std::string, T *> MockObjectStorage<T>::available_paths;
template <class T>
std::set<shash::Any> *MockObjectStorage<T>::s_deleted_objects = NULL;

// An in-memory catalog: file, chunk and nested-catalog records, no database.
class MockCatalog : public MockObjectStorage<MockCatalog> {
 public:
  static const std::string rhs;
  static const shash::Any root_hash;
  // Atomic so that catalogs created or destroyed on several threads do not lose counts; the
  // counter of MockHistory is a plain integer.
  static std::atomic<int32_t> instances;

  struct NestedCatalog {
    PathString mountpoint;
    shash::Any hash;
    MockCatalog *child;
    uint64_t size;
  };
  typedef std::vector<NestedCatalog> NestedCatalogList;

  // The constructor takes the parent path as text, but the record has fields only for the name and
  // for MD5 values.
  struct File {
    File(const shash::Any &hash, const uint64_t size,
         const std::string &parent_path, const std::string &name);
    catalog::DirectoryEntry ToDirectoryEntry() const;
    std::string FullPath() const;

    shash::Any hash;
    uint64_t size;
    shash::Md5 path_hash;
    shash::Md5 parent_hash;
    std::string name;
    bool is_nested_catalog_mountpoint;
  };
  typedef std::vector<File> FileList;

  // Records neither its file nor its offset, so the chunk list of a catalog cannot tell by itself
  // which file a chunk belongs to.
  struct Chunk {
    // In hash(hash) the outer name is the member and the inner one the parameter, which hides the
    // member.
    Chunk(const shash::Any &hash, const uint64_t size)
        : hash(hash), size(size) {}
    shash::Any hash;
    uint64_t size;
  };
  typedef std::vector<Chunk> ChunkList;

  typedef std::vector<shash::Any> HashVector;
  typedef std::vector<MockCatalog *> CatalogList;

  MockCatalog(const std::string &root_path, const shash::Any &catalog_hash,
              const uint64_t catalog_size, const unsigned int revision,
              const time_t last_modified, const bool is_root,
              MockCatalog *parent = NULL, MockCatalog *previous = NULL);
  MockCatalog(const MockCatalog &other);
  ~MockCatalog();

  static void ResetGlobalState() { instances = 0; }
  static MockCatalog *AttachFreely(const std::string &root_path,
                                   const std::string &file,
                                   const shash::Any &catalog_hash,
                                   MockCatalog *parent = NULL,
                                   const bool is_not_root = false);

  void AddFile(const shash::Any &content_hash, const uint64_t file_size,
               const std::string &parent_path = "",
               const std::string &name = "");
  void AddChunk(const shash::Any &chunk_content_hash, const size_t chunk_size);
  void AddChild(MockCatalog *child);
  void RemoveChild(MockCatalog *child);
  MockCatalog *FindChild(const PathString &mountpoint) const;
  void RegisterNestedCatalog(MockCatalog *child);

  MockCatalog *FindSubtree(const PathString &path) const;
  bool FindNested(const PathString &mountpoint, shash::Any *hash,
                  uint64_t *size) const;
  File *FindFile(const std::string &path);
  bool LookupPath(const PathString &path,
                  catalog::DirectoryEntry *dirent) const;
  bool LookupRawSymlink(const PathString &path, LinkString *raw_symlink) const;
  bool LookupXattrsPath(const PathString &path, XattrList *xattrs) const;
  bool ListingPath(const PathString &path, catalog::DirectoryEntryList *listing,
                   const bool expand_symlink = true) const;
  bool ListingPathStat(const PathString &path,
                       catalog::StatEntryList *listing) const;
  bool ListPathChunks(const PathString &path,
                      const shash::Algorithms interpret_hashes_as,
                      FileChunkList *chunks) const;
  const HashVector &GetReferencedObjects() const;

  // What the catalog manager needs to attach the catalog
  bool OpenDatabase(const std::string &db_path);
  // Makes the next OpenDatabase calls fail, as for a broken file.
  void set_fail_open(const bool fail_open) { fail_open_ = fail_open; }
  // Needs both conditions: a catalog whose own flag is set but whose inode range is not still
  // reports false, so set_inode_range with an initialized range is part of bringing it up.
  bool IsInitialized() const {
    return initialized_ && inode_range_.IsInitialized();
  }
  // Derived from the number of file records: three files give 3, an empty catalog gives 0. The
  // value changes as files are added.
  uint64_t max_row_id() const { return files_.size(); }
  catalog::InodeRange inode_range() const { return inode_range_; }
  void set_inode_range(const catalog::InodeRange range) {
    inode_range_ = range;
  }
  // MockCatalog inherits no catalog interface; the manager template calls its methods by name.
  // Setters that ignore their arguments and getters with fixed results therefore have to exist
  // with matching signatures, or the template no longer compiles.
  void SetInodeAnnotation(catalog::InodeAnnotation * /*annotation*/) {}
  void SetOwnerMaps(const OwnerMap * /*uid_map*/,
                    const OwnerMap * /*gid_map*/) {}
  CatalogList GetChildren() const;
  uint64_t GetTTL() const { return 0; }
  bool GetVOMSAuthz(std::string * /*authz*/) const { return false; }
  bool volatile_flag() const { return false; }
  float schema() const { return 2.5; }
  std::string database_path() const { return ""; }
  // A newly constructed object on each call; files and nested catalogs added to the mock do not
  // show up in it.
  catalog::Counters GetCounters() const { return catalog::Counters(); }
  // The caller receives a raw pointer to a new heap object made by the copy constructor.
  MockCatalog *Clone() const { return new MockCatalog(*this); }

  // Independent of parent_: is_root_ is fixed at construction, so set_parent can change the answer
  // of HasParent but not this one.
  bool IsRoot() const { return is_root_; }
  bool HasParent() const { return parent_ != NULL; }
  MockCatalog *parent() const { return parent_; }
  void set_parent(MockCatalog *parent) { parent_ = parent; }
  MockCatalog *previous() const { return previous_; }
  const std::string &root_path() const { return root_path_; }
  // Built from root_path_ on each call. root_prefix returns the same value, so a mock catalog
  // cannot be mounted at a place other than its root path.
  PathString mountpoint() const { return PathString(root_path_); }
  PathString root_prefix() const { return mountpoint(); }
  const shash::Any &hash() const { return catalog_hash_; }
  uint64_t catalog_size() const { return catalog_size_; }
  unsigned int revision() const { return revision_; }
  uint64_t GetRevision() const { return revision_; }
  uint64_t GetLastModified() const { return last_modified_; }
  shash::Any GetPreviousRevision() const;
  // Both list methods read children_, so the mock makes no difference between own and other nested
  // catalogs. This one returns a reference that follows later changes, the next one a snapshot.
  const NestedCatalogList &ListNestedCatalogs() const { return children_; }
  NestedCatalogList ListOwnNestedCatalogs() const { return children_; }

  void TakeDatabaseFileOwnership() { owns_database_file_ = true; }
  void DropDatabaseFileOwnership() { owns_database_file_ = false; }
  bool OwnsDatabaseFile() const { return owns_database_file_; }

  // The reference lives as long as the catalog, but iterators and element addresses taken from it
  // can become invalid once files_ grows.
  const FileList &files() const { return files_; }
  const ChunkList &chunks() const { return chunks_; }

 private:
  bool initialized_;
  MockCatalog *parent_;
  MockCatalog *previous_;
  // The const members make the class copyable by construction only; assigning one catalog to
  // another does not compile.
  const std::string root_path_;
  shash::Any catalog_hash_;
  const uint64_t catalog_size_;
  const unsigned int revision_;
  const time_t last_modified_;
  const bool is_root_;
  bool owns_database_file_;
  bool fail_open_;
  catalog::InodeRange inode_range_;

  // Kept apart from children_: an entry found only here is missing from ListNestedCatalogs and
  // ListOwnNestedCatalogs.
  NestedCatalogList active_children_;
  NestedCatalogList children_;
  FileList files_;
  ChunkList chunks_;
  // Mutable so that GetReferencedObjects, a const method that returns a reference, can fill it on
  // demand.
  mutable HashVector referenced_objects_;
};

// An in-memory tag history; its recycle bin is never filled.
class MockHistory : public history::History,
                    public MockObjectStorage<MockHistory> {
 public:
  // Holds at most one tag per key and iterates in key order, so a result that must follow revision
  // or date needs its own sorting or search.
  typedef std::map<std::string, history::History::Tag> TagMap;
  typedef std::map<std::string, history::History::Branch> BranchMap;

  static const std::string rhs;
  static const shash::Any root_hash;
  static unsigned int instances;

  MockHistory(const bool writable, const std::string &fqrn);
  // The copy has no branches, not even the trunk, and owns no file.
  MockHistory(const MockHistory &other);
  virtual ~MockHistory();

  static void ResetGlobalState() { instances = 0; }
  // A read-only clone of the history registered under the hash that the
  // path spells, or NULL.
  static MockHistory *Open(const std::string &path);
  MockHistory *Clone(const bool writable) const;

  void GetTags(std::vector<Tag> *tags) const;
  void set_writable(const bool writable) { writable_ = writable; }

  virtual bool IsWritable() const { return writable_; }
  virtual unsigned GetNumberOfTags() const { return tags_.size(); }
  // Begin and commit keep no state: a commit without a begin succeeds too, and a test cannot
  // notice a forgotten commit through them.
  virtual bool BeginTransaction() const { return true; }
  virtual bool CommitTransaction() const { return true; }

  virtual bool SetPreviousRevision(const shash::Any &history_hash);
  virtual shash::Any previous_revision() const { return previous_revision_; }

  virtual bool Insert(const Tag &tag);
  virtual bool Remove(const std::string &name);
  // Hides both static Exists overloads of the registry. To ask whether a history is registered,
  // write MockObjectStorage<MockHistory>::Exists.
  virtual bool Exists(const std::string &name) const;
  virtual bool GetByName(const std::string &name, Tag *tag) const;
  virtual bool GetByDate(const time_t timestamp, Tag *tag) const;
  virtual bool List(std::vector<Tag> *tags) const;

  virtual bool GetBranchHead(const std::string &branch_name, Tag *tag) const;
  virtual bool ExistsBranch(const std::string &branch_name) const;
  virtual bool InsertBranch(const Branch &branch);
  // Reports failure and leaves branches_ as it is, so callers that check the result take their
  // error path.
  virtual bool PruneBranches() { return false; }
  virtual bool ListBranches(std::vector<Branch> *branches) const;

  virtual bool ListRecycleBin(std::vector<shash::Any> *hashes) const;
  virtual bool EmptyRecycleBin();

  virtual bool Rollback(const Tag &updated_target_tag);
  virtual bool ListTagsAffectedByRollback(const std::string &target_tag_name,
                                          std::vector<Tag> *tags) const;

  virtual bool GetHashes(std::vector<shash::Any> *hashes) const;

  virtual void TakeDatabaseFileOwnership() { owns_database_file_ = true; }
  virtual void DropDatabaseFileOwnership() { owns_database_file_ = false; }
  virtual bool OwnsDatabaseFile() const { return owns_database_file_; }
  virtual bool Vacuum() { return true; }

 private:
  TagMap tags_;
  BranchMap branches_;
  std::set<shash::Any> recycle_bin_;
  bool writable_;
  shash::Any previous_revision_;
  bool owns_database_file_;
};

// An in-memory reflog: one time stamp per hash, whatever its kind.
class MockReflog : public MockObjectStorage<MockReflog> {
 public:
  explicit MockReflog(const std::string &fqrn)
      : owns_database_file_(false), fqrn_(fqrn) {}

  static void ResetGlobalState() {}
  // Registered under the path; the registry owns it.
  static MockReflog *Create(const std::string &path, const std::string &fqrn);
  // A copy of the reflog registered under the path, or NULL.
  static MockReflog *Open(const std::string &path);
  // The hash of the empty text; the file is not read.
  static bool HashDatabase(const std::string &database_path,
                           shash::Any *hash_reflog);
  MockReflog *Clone() const;

  bool AddCertificate(const shash::Any &certificate);
  bool AddCatalog(const shash::Any &catalog);
  bool AddHistory(const shash::Any &history);
  bool AddMetainfo(const shash::Any &metainfo);

  bool ContainsCertificate(const shash::Any &certificate) const;
  bool ContainsCatalog(const shash::Any &catalog) const;
  bool ContainsHistory(const shash::Any &history) const;
  bool ContainsMetainfo(const shash::Any &metainfo) const;

  bool List(const SqlReflog::ReferenceType type,
            std::vector<shash::Any> *hashes) const;
  bool ListOlderThan(const SqlReflog::ReferenceType type,
                     const uint64_t timestamp,
                     std::vector<shash::Any> *hashes) const;
  bool GetCatalogTimestamp(const shash::Any &catalog,
                           uint64_t *timestamp) const;
  bool Remove(const shash::Any &hash);
  // Counts certificates, catalogs, histories and metainfo together. Equal hashes share one map
  // entry, so adding the same hash twice adds at most 1.
  uint64_t CountEntries() const { return references_.size(); }
  std::string fqrn() const { return fqrn_; }

  void TakeDatabaseFileOwnership() { owns_database_file_ = true; }
  void DropDatabaseFileOwnership() { owns_database_file_ = false; }
  bool OwnsDatabaseFile() const { return owns_database_file_; }

 private:
  // Receives no reference type, and references_ has no place for one; whatever List and
  // ListOlderThan select by type can come only from the hash itself.
  bool AddReference(const shash::Any &hash);

  bool owns_database_file_;
  const std::string fqrn_;
  std::map<shash::Any, uint64_t> references_;
};

// The forward declaration lets the traits be specialized before the class exists. The
// specialization has to be visible before the base template is instantiated with
// MockObjectFetcher, because it tells the template which catalog, history and reflog types to use.
class MockObjectFetcher;
template <>
struct object_fetcher_traits<MockObjectFetcher> {
  typedef MockCatalog CatalogTN;
  typedef MockHistory HistoryTN;
  typedef MockReflog ReflogTN;
};

// Serves the mock catalogs, histories and reflogs of the registries; the
// "file" of an object is its hash text, of a reflog its registered path.
class MockObjectFetcher : public AbstractObjectFetcher<MockObjectFetcher> {
 public:
  // Also serves the using-declaration below: the FetchManifest declared in this class would
  // otherwise hide the overloads of the base.
  typedef AbstractObjectFetcher<MockObjectFetcher> BaseTN;

  MockObjectFetcher() : BaseTN("") {}

  using BaseTN::FetchManifest;
  // Names MockCatalog::root_hash and MockHistory::root_hash.
  Failures FetchManifest(manifest::Manifest **manifest);
  Failures Fetch(const shash::Any &object_hash, std::string *file_path);
  Failures Fetch(const std::string &relative_path, const bool decompress,
                 const bool nocache, std::string *file_path);

 private:
  bool ObjectExists(const shash::Any &object_hash) const;
  bool PathExists(const std::string &path) const;
};

namespace catalog {

// Stands in for the upload spooler: the balancer only asks for the hash.
class MockSpooler {
 public:
  shash::Algorithms GetHashAlgorithm() const { return shash::kShake128; }
};

// A catalog manager over mock catalogs registered by the test.
class MockCatalogManager : public AbstractCatalogManager<MockCatalog> {
 public:
  explicit MockCatalogManager(perf::Statistics *statistics);
  virtual ~MockCatalogManager();

  virtual LoadReturn GetNewRootCatalogContext(CatalogContext *result);
  virtual LoadReturn LoadCatalogByHash(CatalogContext *ctx);
  virtual MockCatalog *CreateCatalog(const PathString &mountpoint,
                                     const shash::Any &catalog_hash,
                                     MockCatalog *parent_catalog);

  // Has to happen before the manager is asked for that catalog, since the manager knows only what
  // the test has registered.
  void RegisterNewCatalog(MockCatalog *new_catalog);
  // The registered catalogs the manager never received: still the test's.
  std::vector<MockCatalog *> GetCatalogsNeverHandedOut() const;

  // What the balancer drives
  void AddFile(const DirectoryEntryBase &entry, const XattrList &xattrs,
               const std::string &parent_directory);
  void CreateNestedCatalog(const std::string &mountpoint);
  unsigned GetNumAddedFiles() const { return num_added_files_; }
  unsigned GetNumAutogeneratedCatalogs() const {
    return autogenerated_catalogs_;
  }
  // The three weights have getters but no setters, and the constructor takes only the statistics,
  // so a test has to build its directory tree to fit the values the manager sets itself.
  unsigned max_weight() const { return max_weight_; }
  unsigned min_weight() const { return min_weight_; }
  unsigned balance_weight() const { return balance_weight_; }
  MockSpooler *spooler() const { return spooler_; }

  // The base class must be named: an unqualified call would find this method again and recurse
  // without end.
  MockCatalog *FindCatalog(const PathString &path) const {
    return AbstractCatalogManager<MockCatalog>::FindCatalog(path);
  }
  MockCatalog *RetrieveRootCatalog() const { return GetRootCatalog(); }

 private:
  MockSpooler *spooler_;
  // Keyed by path, so there is room for one catalog per mountpoint.
  std::map<PathString, MockCatalog *> catalog_map_;
  // Compared by pointer identity. A catalog that is in catalog_map_ but not here still belongs to
  // the test, so a missing or surplus entry would lead to a leak or a double delete.
  std::set<const MockCatalog *> handed_out_;
  unsigned max_weight_;
  unsigned min_weight_;
  unsigned balance_weight_;
  unsigned autogenerated_catalogs_;
  unsigned num_added_files_;
};

}  // namespace catalog

#endif  // TEST_COMMON_CATALOG_MOCKS_H_
