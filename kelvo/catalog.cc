/*
 * Opens a catalog database, read-only by default, and answers path, listing, chunk, xattr and
 * nested-catalog queries from it. Attaching or OpenDatabase leads to InitDatabase, which readies
 * the statements, reads properties and counters and links the catalog to its parent; the look-ups
 * assert that this succeeded and that an inode range is set. Paths of the attached namespace
 * become the file's own by swapping the mountpoint for the root prefix, and their hash selects the
 * row; nested catalog rows are translated the opposite way. The prepared look-ups and the child
 * map are guarded by lock_, a mutex with default attributes, so a method holding it must not call
 * one that takes it.
 */
#include "kelvo/catalog.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <set>

#include "kelvo/catalog_mgr_types.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

namespace catalog {

// The initializer in the header is only a declaration before C++17; binding the constant to a
// reference needs this definition.
const uint64_t Catalog::kDefaultTTL;
// Hash of the zero-length path, the key of the root entry in a file without root prefix.
// FixTransitionPoint recognizes such a root by it.
const shash::Md5 Catalog::kMd5PathEmpty("", 0);

// Touches no file. root_prefix_ is still empty here, so is_regular_mountpoint_ starts true only
// for an empty mountpoint, and InitDatabase decides again if the file names a prefix. A nested
// catalog opened without its parent passes is_nested, or it would count as a root.
Catalog::Catalog(const PathString &mountpoint, const shash::Any &catalog_hash,
                 Catalog *parent, const bool is_nested)
    : lock_(NULL),
      database_(NULL),
      catalog_hash_(catalog_hash),
      mountpoint_(mountpoint),
      is_regular_mountpoint_(mountpoint_ == root_prefix_),
      volatile_flag_(false),
      is_root_(parent == NULL && !is_nested),
      managed_database_(false),
      parent_(parent),
      nested_catalog_cache_dirty_(true),
      voms_authz_status_(kVomsUnknown),
      initialized_(false),
      max_row_id_(0),
      inode_annotation_(NULL),
      uid_map_(NULL),
      gid_map_(NULL) {
  // Held through a pointer so that const methods can lock it without a mutable member.
  lock_ = reinterpret_cast<pthread_mutex_t *>(smalloc(sizeof(pthread_mutex_t)));
  const int retval = pthread_mutex_init(lock_, NULL);
  assert(retval == 0);
  (void)retval;
}

// Statements go before the connection they were prepared on. The virtual call reaches this class's
// version here, since the derived part is already destroyed; a subclass with statements of its own
// has to finalize them in its own destructor.
Catalog::~Catalog() {
  pthread_mutex_destroy(lock_);
  free(lock_);
  FinalizePreparedStatements();
  delete database_;
}

// The caller owns the result. A failed open can simply be deleted: InitDatabase registers with the
// parent after its last step that can fail, so no pointer to this object stays behind in the
// parent's children.
Catalog *Catalog::AttachFreely(const std::string &imaginary_mountpoint,
                               const std::string &file,
                               const shash::Any &catalog_hash,
                               Catalog *parent, const bool is_nested) {
  Catalog *catalog = new Catalog(PathString(imaginary_mountpoint),
                                 catalog_hash, parent, is_nested);
  if (!catalog->InitStandalone(file)) {
    delete catalog;
    return NULL;
  }
  return catalog;
}

// Bypasses OpenDatabase, since there is no path to open. A NULL from OpenImage is not checked here
// because InitDatabase turns it into false.
Catalog *Catalog::AttachImage(const std::string &imaginary_mountpoint,
                              const sqlite::DatabaseImage &image,
                              const shash::Any &catalog_hash,
                              Catalog *parent, const bool is_nested) {
  Catalog *catalog = new Catalog(PathString(imaginary_mountpoint),
                                 catalog_hash, parent, is_nested);
  catalog->database_ = CatalogDatabase::OpenImage(image);
  if (!catalog->InitDatabase("in memory")) {
    delete catalog;
    return NULL;
  }
  catalog->inode_range_.MakeDummy();
  return catalog;
}

// The dummy range lets IsInitialized() hold without a manager handing out inodes; GetMangledInode
// then gives the invalid inode for each row.
bool Catalog::InitStandalone(const std::string &database_file) {
  if (!OpenDatabase(database_file)) return false;
  inode_range_.MakeDummy();
  return true;
}

// Prepares nothing yet: each wrapper just remembers the database, and the SQL is compiled on first
// use. It therefore has to run again whenever database_ is replaced.
void Catalog::InitPreparedStatements() {
  sql_listing_.Init(database_);
  sql_lookup_md5path_.Init(database_);
  sql_lookup_nested_.Init(database_);
  sql_list_nested_.Init(database_);
  sql_own_list_nested_.Init(database_);
  sql_all_chunks_.Init(database_);
  sql_chunks_listing_.Init(database_);
  sql_lookup_xattrs_.Init(database_);
}

// Also clears each wrapper's database pointer, so a use before the next InitPreparedStatements
// hits the assertion instead of a deleted connection.
void Catalog::FinalizePreparedStatements() {
  sql_lookup_xattrs_.Finalize();
  sql_chunks_listing_.Finalize();
  sql_all_chunks_.Finalize();
  sql_listing_.Finalize();
  sql_lookup_md5path_.Finalize();
  sql_lookup_nested_.Finalize();
  sql_list_nested_.Finalize();
  sql_own_list_nested_.Finalize();
}

bool Catalog::OpenDatabase(const std::string &db_path) {
  // A catalog whose earlier open failed may try again.
  FinalizePreparedStatements();
  delete database_;
  database_ = CatalogDatabase::Open(db_path, DatabaseOpenMode());
  return InitDatabase(db_path);
}

// The order matters: the schema correction comes before anything that depends on the version, and
// linking to the parent comes last. Any false return leaves initialized_ unset, so the look-ups
// refuse to run.
bool Catalog::InitDatabase(const std::string &what) {
  if (database_ == NULL) return false;

  if (database_->IsEqualSchema(database_->schema_version(), 1.0)) {
    // Schema 1.0 files without hashes of their nested catalogs are 0.9.
    SqlCatalog sql_has_nested_sha1(
        database(),
        "SELECT count(*) FROM sqlite_master WHERE type='table' AND "
        "name='nested_catalogs' AND sql LIKE '%sha1%';");
    // A file that cannot answer this is no catalog to read.
    if (!sql_has_nested_sha1.FetchRow()) return false;
    // The lowered version is what ReadCatalogCounters sees later when it picks the legacy mode.
    if (sql_has_nested_sha1.RetrieveInt64(0) == 0)
      database_->EnforceSchema(0.9f, 0);
  }

  InitPreparedStatements();

  // Ownership requested before the file was open was only noted in the flag; it reaches the
  // database here.
  if (managed_database_) database_->TakeFileOwnership();

  {
    // An aggregate without GROUP BY returns one row even for an empty table, so a missing row
    // means the query failed, not that the catalog is empty. The block ends the statement before
    // initialization goes on.
    SqlCatalog sql_max_row_id(database(), "SELECT MAX(rowid) FROM catalog;");
    if (!sql_max_row_id.FetchRow()) return false;
    max_row_id_ = static_cast<uint64_t>(sql_max_row_id.RetrieveInt64(0));
  }

  // Without this property the prefix stays empty, and a catalog mounted anywhere but at the empty
  // path is translated. With prefix /sub, mounting at /sub is regular and mounting at /mnt is not.
  if (database_->HasProperty("root_prefix")) {
    const std::string root_prefix =
        database_->GetProperty<std::string>("root_prefix");
    root_prefix_.Assign(root_prefix.data(), root_prefix.length());
    is_regular_mountpoint_ = (root_prefix_ == mountpoint_);
  }

  if (database_->HasProperty("volatile"))
    volatile_flag_ = (database_->GetProperty<int>("volatile") != 0);

  if (!ReadCatalogCounters()) {
    LogKelvo(kLogCatalog, kLogStderr,
             "failed to load statistics counters for catalog %s (file %s)",
             mountpoint_.c_str(), what.c_str());
    return false;
  }

  // Takes the parent's lock_, so a child must not be opened by code that already holds it.
  if (parent_ != NULL) parent_->AddChild(this);
  initialized_ = true;
  return true;
}

// Tells the counter reader which counters the file may lack, going by schema version first and by
// revision within the latest schema.
bool Catalog::ReadCatalogCounters() {
  assert(database_ != NULL);
  LegacyMode::Type legacy;
  const double version = database_->schema_version();
  // The small tolerance absorbs the rounding of a version stored as floating point, so the latest
  // schema itself does not count as legacy.
  if (version < CatalogDatabase::kLatestSupportedSchema - 0.0005f) {
    legacy = LegacyMode::kLegacy;
  } else {
    const unsigned revision = database_->schema_revision();
    // Each step names the oldest feature still lacking: revision 2 gives kNoExternals, revisions 3
    // and 4 give kNoSpecials, and 5 or higher needs no allowance.
    if (revision < 2)
      legacy = LegacyMode::kNoXattrs;
    else if (revision < 3)
      legacy = LegacyMode::kNoExternals;
    else if (revision < 5)
      legacy = LegacyMode::kNoSpecials;
    else
      legacy = LegacyMode::kNoLegacy;
  }
  return counters_.ReadFromDatabase(*database_, legacy);
}

// Gives the same hash as hashing the result of NormalizePath2. With mountpoint /mnt and root
// prefix /sub, the path /mnt/x feeds "/sub" and then "/x", the hash of /sub/x. The assertion
// checks the length alone, so callers test HoldsPath first.
shash::Md5 Catalog::NormalizePath(const PathString &path) const {
  if (is_regular_mountpoint_)
    return shash::Md5(path.GetChars(), path.GetLength());

  assert(path.GetLength() >= mountpoint_.GetLength());
  // Hashed piecewise: the translated path is never built.
  shash::Any result(shash::kMd5);
  unsigned char context_buffer[shash::kMaxContextSize];
  shash::ContextPtr context(shash::kMd5, context_buffer);
  shash::Init(context);
  shash::Update(reinterpret_cast<const unsigned char *>(root_prefix_.GetChars()),
                root_prefix_.GetLength(), context);
  const unsigned skip = mountpoint_.GetLength();
  shash::Update(reinterpret_cast<const unsigned char *>(path.GetChars()) + skip,
                path.GetLength() - skip, context);
  shash::Final(context, &result);
  return result.CastToMd5();
}

// The string form of NormalizePath, for the nested catalog table, which is searched by path and
// not by hash.
PathString Catalog::NormalizePath2(const PathString &path) const {
  if (is_regular_mountpoint_) return path;

  assert(path.GetLength() >= mountpoint_.GetLength());
  PathString result = root_prefix_;
  const unsigned skip = mountpoint_.GetLength();
  result.Append(path.GetChars() + skip, path.GetLength() - skip);
  return result;
}

bool Catalog::HoldsPath(const PathString &path) const {
  if (is_regular_mountpoint_) return true;

  const unsigned length = mountpoint_.GetLength();
  if (!path.StartsWith(mountpoint_)) return false;
  // The next character has to end a component: a catalog at /mnt holds /mnt and /mnt/x, but not
  // /mntx.
  return (path.GetLength() == length) || (path.GetChars()[length] == '/');
}

// The inverse of NormalizePath2: with root prefix /sub and mountpoint /mnt, /sub/x becomes /mnt/x.
PathString Catalog::PlantPath(const PathString &path) const {
  if (is_regular_mountpoint_) return path;

  assert(path.GetLength() >= root_prefix_.GetLength());
  PathString result = mountpoint_;
  const unsigned skip = root_prefix_.GetLength();
  result.Append(path.GetChars() + skip, path.GetLength() - skip);
  return result;
}

// The statement is shared, so the lock covers binding, fetching, decoding and reset as one unit. A
// NULL dirent asks only whether the entry exists, and a miss leaves dirent untouched.
bool Catalog::LookupEntry(const shash::Md5 &md5path, const bool expand_symlink,
                          DirectoryEntry *dirent) const {
  assert(IsInitialized());

  MutexLockGuard m(lock_);
  sql_lookup_md5path_->BindPathHash(md5path);
  const bool found = sql_lookup_md5path_->FetchRow();
  if (found && (dirent != NULL)) {
    *dirent = sql_lookup_md5path_->GetDirent(this, expand_symlink);
    // This locks the parent while lock_ is held. The order is thus child before parent, and code
    // holding a parent's lock_ must not take a child's.
    FixTransitionPoint(md5path, dirent);
  }
  // Reset comes after decoding, because the row's columns are readable only until then.
  sql_lookup_md5path_->Reset();
  return found;
}

// Makes the root of an attached catalog show the same inode as the directory the parent has in
// that place, so crossing the boundary does not change it.
void Catalog::FixTransitionPoint(const shash::Md5 &md5path,
                                 DirectoryEntry *dirent) const {
  if (!HasParent()) return;
  // The root of a nested catalog, or the root entry of a catalog without root
  // prefix attached below another.
  if (!dirent->IsNestedCatalogRoot() && !(md5path == kMd5PathEmpty)) return;

  // The transition point has the inode of the parent's entry at the place
  // where this catalog is attached, which is not the place its own file
  // names for a catalog attached elsewhere. A parent without that entry
  // leaves the catalog's own inode: the file, not the caller, is at fault.
  DirectoryEntry parent_dirent;
  if (parent_->LookupMd5Path(parent_->NormalizePath(mountpoint_),
                             &parent_dirent)) {
    dirent->set_inode(parent_dirent.inode());
  }
}

// Calls LookupEntry directly because LookupMd5Path expands the symlink; here the target is wanted
// as it is stored. On a miss raw_symlink keeps its value.
bool Catalog::LookupRawSymlink(const PathString &path,
                               LinkString *raw_symlink) const {
  if (!HoldsPath(path)) return false;
  DirectoryEntry dirent;
  const bool result = LookupEntry(NormalizePath(path), false, &dirent);
  if (result) raw_symlink->Assign(dirent.symlink());
  return result;
}

// A false result leaves xattrs as it was, so callers must not read it as an empty list.
bool Catalog::LookupXattrsMd5Path(const shash::Md5 &md5path,
                                  XattrList *xattrs) const {
  assert(IsInitialized());

  MutexLockGuard m(lock_);
  sql_lookup_xattrs_->BindPathHash(md5path);
  const bool found = sql_lookup_xattrs_->FetchRow();
  if (found && (xattrs != NULL)) *xattrs = sql_lookup_xattrs_->GetXattrs();
  sql_lookup_xattrs_->Reset();
  return found;
}

// Appends to listing without clearing it. An unknown directory is not an error: it yields true and
// no entries, just like an empty one.
bool Catalog::ListingMd5Path(const shash::Md5 &md5path,
                             DirectoryEntryList *listing,
                             const bool expand_symlink) const {
  assert(IsInitialized());

  MutexLockGuard m(lock_);
  sql_listing_->BindPathHash(md5path);
  // No listed entry is the catalog's own root, the one entry whose inode
  // comes from the parent: the rows keep their own inodes.
  while (sql_listing_->FetchRow())
    listing->push_back(sql_listing_->GetDirent(this, expand_symlink));
  sql_listing_->Reset();
  return true;
}

bool Catalog::ListingMd5PathStat(const shash::Md5 &md5path,
                                 StatEntryList *listing) const {
  assert(IsInitialized());

  MutexLockGuard m(lock_);
  sql_listing_->BindPathHash(md5path);
  while (sql_listing_->FetchRow()) {
    DirectoryEntry dirent = sql_listing_->GetDirent(this, true);
    // Hidden entries are dropped here, while ListingMd5Path passes them on to its caller.
    if (dirent.IsHidden()) continue;
    listing->PushBack(StatEntry(dirent.name(), dirent.GetStatStructure()));
  }
  sql_listing_->Reset();
  return true;
}

// The list has to be empty on entry, unlike the listings, which append. The caller supplies the
// algorithm by which the chunk hashes are read. An entry without chunk rows gives true and an
// empty list.
bool Catalog::ListMd5PathChunks(const shash::Md5 &md5path,
                                const shash::Algorithms interpret_hashes_as,
                                FileChunkList *chunks) const {
  assert(IsInitialized() && chunks->IsEmpty());

  MutexLockGuard m(lock_);
  sql_chunks_listing_->BindPathHash(md5path);
  while (sql_chunks_listing_->FetchRow())
    chunks->PushBack(sql_chunks_listing_->GetFileChunk(interpret_hashes_as));
  sql_chunks_listing_->Reset();
  return true;
}

// The three calls share one statement that keeps its position between them, so walks cannot be
// nested. None of them takes lock_: a walk, from begin to end, belongs to a single caller.
bool Catalog::AllChunksBegin() { return sql_all_chunks_->Open(); }

bool Catalog::AllChunksNext(shash::Any *hash,
                            zlib::Algorithms *compression_alg) {
  return sql_all_chunks_->Next(hash, compression_alg);
}

bool Catalog::AllChunksEnd() { return sql_all_chunks_->Close(); }

// With root prefix /sub and mountpoint /mnt, the row /sub/a becomes /mnt/a, while /sub, /sub/ and
// /subx/a are refused. On false the output is left unset.
bool Catalog::PlantNestedRow(const PathString &row_path,
                             PathString *mountpoint) const {
  // A nested catalog lies strictly below the catalog's root, in the file's
  // own namespace below its root prefix. A row at the root itself (also
  // with a trailing slash), above it or beside it is no nested catalog of
  // this one: mounting it would bring back this catalog or one above it,
  // and it has no place in the attached namespace. Nor has a row with a
  // trailing slash, which no look-up ever reaches. The file is at fault.
  const unsigned prefix_length = root_prefix_.GetLength();
  const unsigned row_length = row_path.GetLength();
  // The length test has to come before the two character tests, which index into the path.
  const bool is_below = row_path.StartsWith(root_prefix_) &&
                        (row_length > prefix_length + 1) &&
                        (row_path.GetChars()[prefix_length] == '/') &&
                        (row_path.GetChars()[row_length - 1] != '/');
  if (!is_below) {
    LogKelvo(kLogCatalog, kLogDebug | kLogSyslogWarn,
             "catalog %s at '%s' lists a nested catalog at '%s', outside "
             "its root '%s': ignored",
             catalog_hash_.ToString().c_str(), mountpoint_.c_str(),
             row_path.c_str(), root_prefix_.c_str());
    return false;
  }
  *mountpoint = PlantPath(row_path);
  return true;
}

// The entry of places that is an ancestor directory of mountpoint, or NULL.
static const PathString *FindPlaceAbove(const PathString &mountpoint,
                                        const std::set<PathString> &places) {
  // The result points into places and lives no longer than that set.
  const char *chars = mountpoint.GetChars();
  // Starting at 1 skips the leading slash, so the empty path is not tried. For /a/b/c the prefixes
  // /a and /a/b are looked up, shortest first; the full path is not, so a row never counts as its
  // own ancestor.
  for (unsigned i = 1; i < mountpoint.GetLength(); ++i) {
    if (chars[i] != '/') continue;
    const std::set<PathString>::const_iterator above =
        places.find(PathString(chars, i));
    if (above != places.end()) return &(*above);
  }
  return NULL;
}

// Needs two passes, because a row can be read before the one that lies above it; the ancestor test
// has to wait until places is complete. From /a/b, /a and /c, the first is dropped and the other
// two are appended.
template <class StatementT>
void Catalog::ReadNestedRows(const LazyStatement<StatementT> &sql,
                             NestedCatalogList *list) const {
  NestedCatalogList rows;
  std::set<PathString> places;
  while (sql->FetchRow()) {
    NestedCatalog nested;
    if (!PlantNestedRow(sql->GetPath(), &nested.mountpoint)) continue;
    nested.hash = sql->GetContentHash();
    nested.size = sql->GetSize();
    rows.push_back(nested);
    places.insert(nested.mountpoint);
  }
  sql->Reset();

  // A row below another row of this catalog is not this catalog's to
  // attach: its place belongs to the nested catalog in between, and taking
  // both would attach two catalogs at one place. The file is at fault.
  for (unsigned i = 0; i < rows.size(); ++i) {
    // Rejected rows remain in places. That changes nothing: whatever lies below one of them also
    // lies below the row that caused its rejection.
    const PathString *above = FindPlaceAbove(rows[i].mountpoint, places);
    if (above != NULL) {
      LogKelvo(kLogCatalog, kLogDebug | kLogSyslogWarn,
               "catalog %s at '%s' lists a nested catalog at '%s', below its "
               "nested catalog at '%s': ignored",
               catalog_hash_.ToString().c_str(), mountpoint_.c_str(),
               rows[i].mountpoint.c_str(), above->c_str());
      continue;
    }
    list->push_back(rows[i]);
  }
}

// Reads the rows once and then serves the cached list. The reference outlives the lock, so a
// caller must be done with it before the cache is reset.
const Catalog::NestedCatalogList &Catalog::ListNestedCatalogs() const {
  MutexLockGuard m(lock_);
  if (nested_catalog_cache_dirty_) {
    ReadNestedRows(sql_list_nested_, &nested_catalog_cache_);
    nested_catalog_cache_dirty_ = false;
  }
  return nested_catalog_cache_;
}

// Runs its own statement on each call and returns a copy, independent of the cache above.
const Catalog::NestedCatalogList Catalog::ListOwnNestedCatalogs() const {
  NestedCatalogList result;
  MutexLockGuard m(lock_);
  ReadNestedRows(sql_own_list_nested_, &result);
  return result;
}

// A NULL hash asks only for existence. With a non-NULL hash, size is written too and must also be
// valid. Neither is changed on a miss.
bool Catalog::FindNested(const PathString &mountpoint, shash::Any *hash,
                         uint64_t *size) const {
  // A path outside the mountpoint has no translation into this file's
  // namespace, so no row can match it.
  if (!HoldsPath(mountpoint)) return false;
  MutexLockGuard m(lock_);
  const PathString normalized_mountpoint = NormalizePath2(mountpoint);
  sql_lookup_nested_->BindSearchPath(normalized_mountpoint);
  const bool found = sql_lookup_nested_->FetchRow();
  if (found && (hash != NULL)) {
    *hash = sql_lookup_nested_->GetContentHash();
    *size = sql_lookup_nested_->GetSize();
  }
  sql_lookup_nested_->Reset();
  return found;
}

// The list has to be emptied as well as marked dirty, since ReadNestedRows appends and old entries
// would otherwise show up twice.
void Catalog::ResetNestedCatalogCacheUnprotected() {
  nested_catalog_cache_.clear();
  nested_catalog_cache_dirty_ = true;
}

// The vector is a snapshot; the pointers in it still belong to the manager.
Catalog::CatalogList Catalog::GetChildren() const {
  CatalogList result;
  MutexLockGuard m(lock_);
  for (NestedCatalogMap::const_iterator i = children_.begin(),
                                        iEnd = children_.end();
       i != iEnd; ++i) {
    result.push_back(i->second);
  }
  return result;
}

Catalog *Catalog::FindChild(const PathString &mountpoint) const {
  MutexLockGuard m(lock_);
  NestedCatalogMap::const_iterator nested_iter = children_.find(mountpoint);
  return (nested_iter == children_.end()) ? NULL : nested_iter->second;
}

// Finds the direct child at or above path, not the deepest catalog; to descend further, the caller
// repeats the search on the result. The catalog's own mountpoint gives NULL, as does a path that
// no child covers.
Catalog *Catalog::FindSubtree(const PathString &path) const {
  // The path must start with this catalog's mountpoint.
  const unsigned mountpoint_length = mountpoint_.GetLength();
  if (path.GetLength() < mountpoint_length) return NULL;
  if (mountpoint_length > 0 &&
      memcmp(path.GetChars(), mountpoint_.GetChars(), mountpoint_length) != 0)
    return NULL;
  // ... followed by a slash: /dirX/sub is not below /dir
  if ((path.GetLength() > mountpoint_length) &&
      (path.GetChars()[mountpoint_length] != '/'))
    return NULL;

  // Whole components only: /a/bc is not below /a/b.
  PathString remaining(path.GetChars() + mountpoint_length,
                       path.GetLength() - mountpoint_length);
  // The added slash closes the last component, so that a child mounted exactly at path is found
  // too.
  remaining.Append("/", 1);
  PathString path_prefix(mountpoint_);
  path_prefix.Append("/", 1);
  const char *c = remaining.GetChars();
  // path_prefix grows one character at a time and is tried at each component end. With mountpoint
  // /a and path /a/b/c, remaining is /b/c/, and the slash at index 2 looks up /a/b, the one at
  // index 4 /a/b/c.
  for (unsigned i = 1; i < remaining.GetLength(); ++i) {
    if (c[i] == '/') {
      Catalog *result = FindChild(path_prefix);
      if (result != NULL) return result;
    }
    path_prefix.Append(&c[i], 1);
  }
  return NULL;
}

// Sets both directions of the link, keyed by the child's mountpoint, which must not be taken yet.
// FindChild locks by itself, so the check stands before the guard.
void Catalog::AddChild(Catalog *child) {
  assert(NULL == FindChild(child->mountpoint()));

  MutexLockGuard m(lock_);
  children_[child->mountpoint()] = child;
  child->set_parent(this);
}

// Undoes both links but does not delete the child, which remains its manager's to free.
void Catalog::RemoveChild(Catalog *child) {
  assert(NULL != FindChild(child->mountpoint()));

  MutexLockGuard m(lock_);
  child->set_parent(NULL);
  children_.erase(child->mountpoint());
}

// A stored value equal to the default looks the same here as none at all; HasExplicitTTL tells
// them apart.
uint64_t Catalog::GetTTL() const {
  MutexLockGuard m(lock_);
  return database().GetPropertyDefault<uint64_t>("TTL", kDefaultTTL);
}

bool Catalog::HasExplicitTTL() const {
  MutexLockGuard m(lock_);
  return database().HasProperty("TTL");
}

uint64_t Catalog::GetRevision() const {
  MutexLockGuard m(lock_);
  return database().GetPropertyDefault<uint64_t>("revision", 0);
}

uint64_t Catalog::GetLastModified() const {
  // A remount asks the mounted root while readers use its connection.
  MutexLockGuard m(lock_);
  const std::string prop_name = "last_modified";
  // The cast to 32 bits keeps a negative int from being sign-extended: a stored -1 comes out as
  // 4294967295, not as a 64-bit value with all upper bits set. A catalog without the property
  // gives 0.
  return database().HasProperty(prop_name)
             ? static_cast<uint32_t>(database().GetProperty<int>(prop_name))
             : 0u;
}

// A catalog that names no predecessor gives a default-constructed hash, which callers have to
// expect.
shash::Any Catalog::GetPreviousRevision() const {
  MutexLockGuard m(lock_);
  const std::string hash_string =
      database().GetPropertyDefault<std::string>("previous_revision", "");
  return (!hash_string.empty())
             ? shash::MkFromHexPtr(shash::HexPtr(hash_string),
                                   shash::kSuffixCatalog)
             : shash::Any();
}

// Both outcomes are remembered, so a catalog without the property is not queried again. A NULL
// authz asks only whether one is present.
bool Catalog::GetVOMSAuthz(std::string *authz) const {
  MutexLockGuard m(lock_);
  switch (voms_authz_status_) {
    case kVomsPresent:
      if (authz != NULL) *authz = voms_authz_;
      return true;
    case kVomsNone:
      return false;
    case kVomsUnknown:
    default:
      break;
  }
  if (database().HasProperty("voms_authz")) {
    voms_authz_ = database().GetProperty<std::string>("voms_authz");
    voms_authz_status_ = kVomsPresent;
    if (authz != NULL) *authz = voms_authz_;
    return true;
  }
  voms_authz_status_ = kVomsNone;
  return false;
}

// Counts the rows in the table on each call, and gives 0 also when the query fails.
uint64_t Catalog::GetNumEntries() const {
  MutexLockGuard m(lock_);
  SqlCatalog sql(database(), "SELECT count(*) FROM catalog;");
  return sql.FetchRow() ? static_cast<uint64_t>(sql.RetrieveInt64(0)) : 0;
}

// Computed from the counters loaded at opening, without a query; the self counters leave out
// nested catalogs.
uint64_t Catalog::GetNumChunks() const {
  return counters_.Get("self_regular") + counters_.Get("self_chunks");
}

// Filled on the first call and then reused. An empty vector counts as not yet filled, so a catalog
// that references nothing runs the query each time.
const Catalog::HashVector &Catalog::GetReferencedObjects() const {
  if (!referenced_hashes_.empty()) return referenced_hashes_;

  SqlListContentHashes list_content_hashes(database());
  while (list_content_hashes.FetchRow())
    referenced_hashes_.push_back(list_content_hashes.GetHash());
  return referenced_hashes_;
}

std::string Catalog::PrintMemStatistics() const {
  sqlite::MemStatistics stats;
  {
    // The lock covers just the snapshot; the string is built after it is released. The kB figures
    // are rounded down by integer division, so 1535 bytes print as 1.
    MutexLockGuard m(lock_);
    database().GetMemStatistics(&stats);
  }
  return std::string(mountpoint().GetChars(), mountpoint().GetLength()) +
         ": " + StringifyInt(stats.lookaside_slots_used) + " / " +
         StringifyInt(stats.lookaside_slots_max) + " slots -- " +
         StringifyInt(stats.lookaside_hit) + " hits, " +
         StringifyInt(stats.lookaside_miss_size) + " misses-size, " +
         StringifyInt(stats.lookaside_miss_full) + " misses-full -- " +
         StringifyInt(stats.page_cache_used / 1024) + " kB pages -- " +
         StringifyInt(stats.page_cache_hit) + " hits, " +
         StringifyInt(stats.page_cache_miss) + " misses -- " +
         StringifyInt(stats.schema_used / 1024) + " kB schema -- " +
         StringifyInt(stats.stmt_used / 1024) + " kB statements";
}

// True if a marker file lies directly in the catalog's root directory. The 18 is the length of the
// appended string and has to change along with it.
bool Catalog::IsAutogenerated() const {
  assert(IsInitialized());
  PathString marker(mountpoint_);
  marker.Append("/.kelvoautocatalog", 18);
  return LookupPath(marker, NULL);
}

// With an offset of 1000, row 7 gets inode 1007. If it is the first one read of hardlink group 3,
// row 9 of that group gets 1007 as well. Group 0 means no hard links. The map is changed without
// locking here, as the look-ups that decode rows already hold lock_.
inode_t Catalog::GetMangledInode(const uint64_t row_id,
                                 const uint64_t hardlink_group) const {
  assert(IsInitialized());

  if (inode_range_.IsDummy()) return DirectoryEntry::kInvalidInode;

  inode_t inode = row_id + inode_range_.offset;
  if (hardlink_group > 0) {
    // Every name of a hard-linked file shows the inode of the first one read.
    HardlinkGroupMap::const_iterator inode_iter =
        hardlink_groups_.find(hardlink_group);
    if (inode_iter == hardlink_groups_.end())
      hardlink_groups_[hardlink_group] = inode;
    else
      inode = inode_iter->second;
  }

  // Applied last, so the group map holds plain inodes and the annotation is not added twice for
  // later names.
  if (inode_annotation_ != NULL) inode = inode_annotation_->Annotate(inode);
  return inode;
}

// Can be set once; repeating the same pointer is accepted. A different one would change inodes
// that have already been given out.
void Catalog::SetInodeAnnotation(InodeAnnotation *new_annotation) {
  MutexLockGuard m(lock_);
  assert((inode_annotation_ == NULL) || (inode_annotation_ == new_annotation));
  inode_annotation_ = new_annotation;
}

// A map without effect is stored as NULL, so MapUid and MapGid return the id directly. The maps
// are not copied and must outlive their use by this catalog.
void Catalog::SetOwnerMaps(const OwnerMap *uid_map, const OwnerMap *gid_map) {
  uid_map_ = (uid_map && uid_map->HasEffect()) ? uid_map : NULL;
  gid_map_ = (gid_map && gid_map->HasEffect()) ? gid_map : NULL;
}

// Works before and after opening: the flag is picked up by InitDatabase, and an open database is
// told at once.
void Catalog::TakeDatabaseFileOwnership() {
  managed_database_ = true;
  if (database_ != NULL) database_->TakeFileOwnership();
}

void Catalog::DropDatabaseFileOwnership() {
  managed_database_ = false;
  if (database_ != NULL) database_->DropFileOwnership();
}

// An open database answers for itself; before that, the flag says what opening will establish.
bool Catalog::OwnsDatabaseFile() const {
  return (database_ != NULL) ? database_->OwnsFile() : managed_database_;
}

}  // namespace catalog
