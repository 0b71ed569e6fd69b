/*
 * Changes a catalog kept in an SQLite file: prepared statements write entries, chunks and link
 * counts under the MD5 of the path, while the change in numbers gathers in delta_counters_.
 * SetDirty opens a transaction before the first change to an entry, Commit closes it, and
 * UpdateCounters writes the gathered numbers. Partition moves a directory tree out into a nested
 * catalog and MergeIntoParent brings one back; both have to keep rows, nested catalog references
 * and counters in step. Failed writes of entries and chunks end in PANIC, so callers get no error
 * to handle.
 */
#include "kelvo/catalog_rw.h"

#include <cinttypes>
#include <ctime>

#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace catalog {

// Both limits are fractions and are compared with a strict > in VacuumDatabaseIfNecessary: a
// database with exactly 20 percent free pages stays as it is.
const double WritableCatalog::kMaximalFreePageRatio = 0.20;
const double WritableCatalog::kMaximalRowIdWasteRatio = 0.25;

namespace {

const int kLogVerboseMsg = kLogVerbose | kLogShowSource | kLogStdout;

// Hashes the path exactly as it is spelled. /a/b and /a/b/ give different keys, so a row can be
// changed or removed only with the spelling it was added under.
shash::Md5 PathHash(const std::string &path) {
  return shash::Md5(shash::AsciiPtr(path));
}

// No entry has a link count of 0, but a catalog this program did not write
// may hold one, and entries are copied from such catalogs: the row is
// refused instead of stopping the program where it is bound.
void CheckLinkcount(const DirectoryEntry &entry, const std::string &what,
                    const PathString &mountpoint) {
  if (entry.linkcount() > 0) return;
  PANIC(kLogCatalog, kLogStderr,
        "entry '%s' has link count 0: not written to '%s'", what.c_str(),
        mountpoint.IsEmpty() ? "/" : mountpoint.c_str());
}

}  // anonymous namespace

// The statements stay NULL until InitPreparedStatements runs, so an object whose start failed can
// still be destroyed: delete on NULL does nothing.
WritableCatalog::WritableCatalog(const std::string &path,
                                 const shash::Any &catalog_hash,
                                 Catalog *parent, const bool is_not_root)
    : Catalog(PathString(path.data(), path.length()), catalog_hash, parent,
              is_not_root),
      sql_insert_(NULL),
      sql_unlink_(NULL),
      sql_touch_(NULL),
      sql_update_(NULL),
      sql_chunk_insert_(NULL),
      sql_chunks_remove_(NULL),
      sql_chunks_count_(NULL),
      sql_max_link_id_(NULL),
      sql_inc_linkcount_(NULL),
      dirty_(false),
      dirty_children_(0) {}

WritableCatalog::~WritableCatalog() {
  // The statements go before the base closes the database.
  FinalizePreparedStatements();
}

// Returns NULL if InitStandalone fails. The half-built object is deleted here, so the caller has
// nothing to clean up in that case.
WritableCatalog *WritableCatalog::AttachFreely(const std::string &root_path,
                                               const std::string &file,
                                               const shash::Any &catalog_hash,
                                               Catalog *parent,
                                               const bool is_not_root) {
  WritableCatalog *catalog =
      new WritableCatalog(root_path, catalog_hash, parent, is_not_root);
  if (!catalog->InitStandalone(file)) {
    delete catalog;
    return NULL;
  }
  return catalog;
}

void WritableCatalog::InitPreparedStatements() {
  Catalog::InitPreparedStatements();

  {
    SqlCatalog sql_foreign_keys(database(), "PRAGMA foreign_keys = ON;");
    if (!sql_foreign_keys.Execute())
      PANIC(kLogCatalog, kLogStderr, "failed to enable foreign keys on %s",
            database_path().c_str());
  }
  // Prepared at first use: a legacy file that lacks the newer columns still
  // opens read-write.
  sql_insert_ = new SqlDirentInsert(database());
  sql_unlink_ = new SqlDirentUnlink(database());
  sql_touch_ = new SqlDirentTouch(database());
  sql_update_ = new SqlDirentUpdate(database());
  sql_chunk_insert_ = new SqlChunkInsert(database());
  sql_chunks_remove_ = new SqlChunksRemove(database());
  sql_chunks_count_ = new SqlChunksCount(database());
  sql_max_link_id_ = new SqlMaxHardlinkGroup(database());
  sql_inc_linkcount_ = new SqlIncLinkcount(database());
}

// Setting the pointers to NULL after the delete lets this run a second time without freeing a
// statement twice. A new statement in InitPreparedStatements needs both its delete and its reset
// here.
void WritableCatalog::FinalizePreparedStatements() {
  delete sql_insert_;
  delete sql_unlink_;
  delete sql_touch_;
  delete sql_update_;
  delete sql_chunk_insert_;
  delete sql_chunks_remove_;
  delete sql_chunks_count_;
  delete sql_max_link_id_;
  delete sql_inc_linkcount_;
  sql_insert_ = NULL;
  sql_unlink_ = NULL;
  sql_touch_ = NULL;
  sql_update_ = NULL;
  sql_chunk_insert_ = NULL;
  sql_chunks_remove_ = NULL;
  sql_chunks_count_ = NULL;
  sql_max_link_id_ = NULL;
  sql_inc_linkcount_ = NULL;
  Catalog::FinalizePreparedStatements();
}

// SQLite has no nested BEGIN, so this must not run while a transaction is open. SetDirty sees to
// that by asking dirty_ first.
void WritableCatalog::Transaction() {
  LogKelvo(kLogCatalog, kLogVerboseMsg, "opening SQLite transaction for '%s'",
           mountpoint().c_str());
  if (!database().BeginTransaction())
    PANIC(kLogCatalog, kLogStderr, "failed to open transaction on '%s': %s",
          mountpoint().c_str(), database().GetLastErrorMsg().c_str());
}

// Needs an open transaction, as SQLite rejects a COMMIT without one; CopyToParent asks IsDirty()
// for that reason. The numbers in delta_counters_ are not written here, that takes a call of
// UpdateCounters.
void WritableCatalog::Commit() {
  LogKelvo(kLogCatalog, kLogVerboseMsg, "closing SQLite transaction for '%s'",
           mountpoint().c_str());
  if (!database().CommitTransaction())
    PANIC(kLogCatalog, kLogStderr, "failed to commit transaction on '%s': %s",
          mountpoint().c_str(), database().GetLastErrorMsg().c_str());
  // Makes the next SetDirty open a new transaction. Left at true, later statements would run
  // outside of one and SQLite would commit each by itself.
  dirty_ = false;
}

// Has to come before a change to a row. The first call after a Commit opens the transaction and
// the next ones find dirty_ set, so three AddEntry calls in a row share a single transaction.
void WritableCatalog::SetDirty() {
  if (!dirty_) Transaction();
  dirty_ = true;
}

// The cast holds only because IsWritable() is asked first: the parent pointer has the base type
// and may stand for a catalog without write support. A missing parent ends in the same PANIC.
WritableCatalog *WritableCatalog::GetWritableParent() const {
  Catalog *parent = this->parent();
  if ((parent == NULL) || !parent->IsWritable())
    PANIC(kLogCatalog, kLogStderr, "parent of '%s' is not writable",
          mountpoint().c_str());
  return static_cast<WritableCatalog *>(parent);
}

// Derives the parent from the path itself: an entry at /a/b/c is filed under /a/b.
void WritableCatalog::AddEntry(const DirectoryEntry &entry,
                               const XattrList &xattrs,
                               const std::string &path) {
  AddEntry(entry, xattrs, path, GetParentPath(path));
}

// The row carries two hashes, that of its own path and that of its parent, and the listing of a
// directory goes by the latter. The two paths must therefore belong together, or the entry can be
// looked up but is missing from its directory.
void WritableCatalog::AddEntry(const DirectoryEntry &entry,
                               const XattrList &xattrs,
                               const std::string &entry_path,
                               const std::string &parent_path) {
  CheckLinkcount(entry, entry_path, mountpoint());
  SetDirty();
  LogKelvo(kLogCatalog, kLogVerboseMsg, "add entry '%s' to '%s'",
           entry_path.c_str(), mountpoint().c_str());

  const shash::Md5 path_hash = PathHash(entry_path);
  const shash::Md5 parent_hash = PathHash(parent_path);
  // The flag is taken from the list that gets stored, not from the caller's entry. If an entry
  // arrives with the flag set but the list is empty, the flag is cleared, so the row and the
  // counters agree.
  DirectoryEntry effective_entry(entry);
  effective_entry.set_has_xattrs(!xattrs.IsEmpty());

  // The chain stops at the first failed bind, so Execute() does not run on a row that is only
  // partly bound.
  const bool retval =
      sql_insert_->BindPathHash(path_hash) &&
      sql_insert_->BindParentPathHash(parent_hash) &&
      sql_insert_->BindDirent(effective_entry) &&
      (xattrs.IsEmpty() ? sql_insert_->BindXattrEmpty()
                        : sql_insert_->BindXattr(xattrs)) &&
      sql_insert_->Execute();
  if (!retval) {
    // The message is fetched before Reset(), since a later call on the same connection may replace
    // it.
    const std::string error = sql_insert_->GetLastErrorMsg();
    sql_insert_->Reset();
    PANIC(kLogCatalog, kLogStderr, "failed to add entry '%s' to '%s': %s",
          entry_path.c_str(), mountpoint().c_str(), error.c_str());
  }
  sql_insert_->Reset();

  // Uses the corrected entry, not the caller's. RemoveEntry reads the stored entry back and passes
  // it to Decrement, so adding and removing the same entry cancel out.
  delta_counters_.Increment(effective_entry);
}

void WritableCatalog::TouchEntry(const DirectoryEntryBase &entry,
                                 const XattrList &xattrs,
                                 const std::string &path) {
  TouchEntry(entry, xattrs, PathHash(path));
}

// Rewrites the base attributes and the extended attributes of an existing entry. An empty list
// clears the stored ones, so a caller who wants to keep them has to pass them in again. The
// previous entry is read because the counter holds entries with extended attributes, not
// attributes: none to some adds 1, some to none takes 1 off, and going from two attributes to five
// changes nothing.
void WritableCatalog::TouchEntry(const DirectoryEntryBase &entry,
                                 const XattrList &xattrs,
                                 const shash::Md5 &path_hash) {
  SetDirty();

  DirectoryEntry prev_entry;
  if (!LookupMd5Path(path_hash, &prev_entry))
    PANIC(kLogCatalog, kLogStderr, "cannot touch missing entry '%s' in '%s'",
          entry.name().c_str(), mountpoint().c_str());

  bool retval =
      sql_touch_->BindPathHash(path_hash) && sql_touch_->BindDirentBase(entry);
  if (retval) {
    if (!xattrs.IsEmpty()) {
      retval = sql_touch_->BindXattr(xattrs);
      if (retval && !prev_entry.HasXattrs()) delta_counters_.self.xattrs++;
    } else {
      retval = sql_touch_->BindXattrEmpty();
      if (retval && prev_entry.HasXattrs()) delta_counters_.self.xattrs--;
    }
  }
  retval = retval && sql_touch_->Execute();
  const std::string error = sql_touch_->GetLastErrorMsg();
  sql_touch_->Reset();
  if (!retval)
    PANIC(kLogCatalog, kLogStderr, "failed to touch entry '%s' in '%s': %s",
          entry.name().c_str(), mountpoint().c_str(), error.c_str());
}

void WritableCatalog::UpdateEntry(const DirectoryEntry &entry,
                                  const std::string &path) {
  UpdateEntry(entry, PathHash(path));
}

// Does not touch delta_counters_ and binds no extended attributes. It therefore suits changes that
// leave the numbers as they are, such as the nested catalog flags; turning a file into a directory
// this way would leave the counters wrong.
void WritableCatalog::UpdateEntry(const DirectoryEntry &entry,
                                  const shash::Md5 &path_hash) {
  CheckLinkcount(entry, entry.name().ToString(), mountpoint());
  SetDirty();
  const bool retval = sql_update_->BindPathHash(path_hash) &&
                      sql_update_->BindDirent(entry) && sql_update_->Execute();
  const std::string error = sql_update_->GetLastErrorMsg();
  sql_update_->Reset();
  if (!retval)
    PANIC(kLogCatalog, kLogStderr, "failed to update entry '%s' in '%s': %s",
          entry.name().c_str(), mountpoint().c_str(), error.c_str());
}

// The entry is read before the row goes, because Decrement needs to know what kind of entry is
// leaving. There is no descent into directories: the children have to be removed by the caller, as
// MoveToNestedRecursively does.
void WritableCatalog::RemoveEntry(const std::string &path) {
  const shash::Md5 path_hash = PathHash(path);

  DirectoryEntry entry;
  if (!LookupPath(PathString(path), &entry))
    PANIC(kLogCatalog, kLogStderr, "cannot remove missing entry '%s' from '%s'",
          path.c_str(), mountpoint().c_str());

  SetDirty();
  // The chunk rows refer to the entry: they go first.
  if (entry.IsChunkedFile()) RemoveFileChunks(path);

  const bool retval =
      sql_unlink_->BindPathHash(path_hash) && sql_unlink_->Execute();
  const std::string error = sql_unlink_->GetLastErrorMsg();
  sql_unlink_->Reset();
  if (!retval)
    PANIC(kLogCatalog, kLogStderr, "failed to remove entry '%s' from '%s': %s",
          path.c_str(), mountpoint().c_str(), error.c_str());

  delta_counters_.Decrement(entry);
}

// The delta is signed, so a negative one lowers the link count. The counters stay as they are,
// since no entry comes or goes.
void WritableCatalog::IncLinkcount(const std::string &path_within_group,
                                   const int32_t delta) {
  SetDirty();
  const bool retval =
      sql_inc_linkcount_->BindPathHash(PathHash(path_within_group)) &&
      sql_inc_linkcount_->BindDelta(delta) && sql_inc_linkcount_->Execute();
  const std::string error = sql_inc_linkcount_->GetLastErrorMsg();
  sql_inc_linkcount_->Reset();
  if (!retval)
    PANIC(kLogCatalog, kLogStderr,
          "failed to change the link count of '%s' in '%s': %s",
          path_within_group.c_str(), mountpoint().c_str(), error.c_str());
}

// The entry of the file has to be in the catalog already, because the chunk rows refer to it.
// Adding the entry does not add its chunks: each one takes a call of its own and raises
// file_chunks by 1.
void WritableCatalog::AddFileChunk(const std::string &entry_path,
                                   const FileChunk &chunk) {
  SetDirty();
  LogKelvo(kLogCatalog, kLogVerboseMsg,
           "adding chunk for %s from offset %ld and chunk size: %ld bytes",
           entry_path.c_str(), static_cast<long>(chunk.offset()),  // NOLINT
           static_cast<long>(chunk.size()));                       // NOLINT

  delta_counters_.self.file_chunks++;

  const bool retval = sql_chunk_insert_->BindPathHash(PathHash(entry_path)) &&
                      sql_chunk_insert_->BindFileChunk(chunk) &&
                      sql_chunk_insert_->Execute();
  const std::string error = sql_chunk_insert_->GetLastErrorMsg();
  sql_chunk_insert_->Reset();
  if (!retval)
    PANIC(kLogCatalog, kLogStderr, "failed to add a chunk of '%s' to '%s': %s",
          entry_path.c_str(), mountpoint().c_str(), error.c_str());
}

// Counts before it deletes, as the number to take off the counter is gone with the rows: a file
// with 4 chunks lowers file_chunks by 4. It does not call SetDirty itself and relies on
// RemoveEntry having done so.
void WritableCatalog::RemoveFileChunks(const std::string &entry_path) {
  const shash::Md5 path_hash = PathHash(entry_path);

  bool retval =
      sql_chunks_count_->BindPathHash(path_hash) && sql_chunks_count_->FetchRow();
  if (retval)
    delta_counters_.self.file_chunks -= sql_chunks_count_->GetChunkCount();
  sql_chunks_count_->Reset();
  if (!retval)
    PANIC(kLogCatalog, kLogStderr, "failed to count the chunks of '%s' in '%s'",
          entry_path.c_str(), mountpoint().c_str());

  retval =
      sql_chunks_remove_->BindPathHash(path_hash) && sql_chunks_remove_->Execute();
  const std::string error = sql_chunks_remove_->GetLastErrorMsg();
  sql_chunks_remove_->Reset();
  if (!retval)
    PANIC(kLogCatalog, kLogStderr,
          "failed to remove the chunks of '%s' from '%s': %s",
          entry_path.c_str(), mountpoint().c_str(), error.c_str());
}

// Gives the highest hard-link group number in the catalog, or 0xFFFFFFFF if the query yields no
// row. CopyToParent uses it to find free group numbers.
uint32_t WritableCatalog::GetMaxLinkId() {
  uint32_t result = 0xFFFFFFFFu;
  if (sql_max_link_id_->FetchRow()) result = sql_max_link_id_->GetMaxGroupId();
  sql_max_link_id_->Reset();
  return result;
}

// The attached reference may be NULL for a nested catalog that is not loaded; then only the row is
// written and no child is added. A null hash is stored as empty text, and UpdateNestedCatalog can
// put in the real one later.
void WritableCatalog::InsertNestedCatalog(const std::string &mountpoint,
                                          Catalog *attached_reference,
                                          const shash::Any &content_hash,
                                          const uint64_t size) {
  const std::string hash_string =
      content_hash.IsNull() ? "" : content_hash.ToString(false);

  SqlCatalog stmt(database(),
                  "INSERT INTO nested_catalogs (path, sha1, size) "
                  "VALUES (:p, :sha1, :size);");
  const bool retval = stmt.BindText(1, mountpoint) &&
                      stmt.BindText(2, hash_string) &&
                      stmt.BindInt64(3, static_cast<sqlite3_int64>(size)) &&
                      stmt.Execute();
  if (!retval)
    PANIC(kLogCatalog, kLogStderr,
          "failed to register nested catalog at '%s' in '%s': %s",
          mountpoint.c_str(), this->mountpoint().c_str(),
          stmt.GetLastErrorMsg().c_str());

  if (attached_reference != NULL) AddChild(attached_reference);

  // The cached list was built without the new row, so it is dropped and later searches see the
  // table as it is now.
  ResetNestedCatalogCacheUnprotected();
  // Pairs with the decrement in RemoveNestedCatalog: moving a reference to another catalog takes 1
  // off there and adds 1 here.
  delta_counters_.self.nested_catalogs++;
}

// Unlike InsertNestedCatalog, this attaches no child and leaves the nested_catalogs counter alone,
// as a bind mountpoint has a table of its own.
void WritableCatalog::InsertBindMountpoint(const std::string &mountpoint,
                                           const shash::Any &content_hash,
                                           const uint64_t size) {
  const std::string hash_string = content_hash.ToString(false);
  SqlCatalog stmt(database(),
                  "INSERT INTO bind_mountpoints (path, sha1, size) "
                  "VALUES (:p, :sha1, :size);");
  const bool retval = stmt.BindText(1, mountpoint) &&
                      stmt.BindText(2, hash_string) &&
                      stmt.BindInt64(3, static_cast<sqlite3_int64>(size)) &&
                      stmt.Execute();
  if (!retval)
    PANIC(kLogCatalog, kLogStderr,
          "failed to register bind mountpoint '%s' in '%s': %s",
          mountpoint.c_str(), this->mountpoint().c_str(),
          stmt.GetLastErrorMsg().c_str());
  // The nested catalog list includes the bind mountpoints.
  ResetNestedCatalogCacheUnprotected();
}

void WritableCatalog::RemoveNestedCatalog(const std::string &mountpoint,
                                          Catalog **attached_reference) {
  const PathString nested_path(mountpoint);
  // A DELETE that matches no row still succeeds in SQLite. Without this check, an unknown path
  // would go unnoticed and the counter below would drop all the same.
  if (!FindNested(nested_path, NULL, NULL))
    PANIC(kLogCatalog, kLogStderr, "nested catalog '%s' not found in '%s'",
          mountpoint.c_str(), this->mountpoint().c_str());

  SqlCatalog stmt(database(), "DELETE FROM nested_catalogs WHERE path = :p;");
  const bool retval = stmt.BindText(1, mountpoint) && stmt.Execute();
  if (!retval)
    PANIC(kLogCatalog, kLogStderr,
          "failed to remove nested catalog '%s' from '%s': %s",
          mountpoint.c_str(), this->mountpoint().c_str(),
          stmt.GetLastErrorMsg().c_str());

  // Detached only; its owner closes it.
  Catalog *child = FindChild(nested_path);
  if (child != NULL) RemoveChild(child);
  // Hands back NULL if the nested catalog was not attached. MoveCatalogsToNested passes the
  // pointer on to InsertNestedCatalog, which accepts NULL.
  if (attached_reference != NULL) *attached_reference = child;

  ResetNestedCatalogCacheUnprotected();
  delta_counters_.self.nested_catalogs--;
}

// Leaves the nested_catalogs counter alone, as InsertBindMountpoint did not raise it either.
void WritableCatalog::RemoveBindMountpoint(const std::string &mountpoint) {
  if (!FindNested(PathString(mountpoint), NULL, NULL))
    PANIC(kLogCatalog, kLogStderr, "bind mountpoint '%s' not found in '%s'",
          mountpoint.c_str(), this->mountpoint().c_str());

  SqlCatalog stmt(database(), "DELETE FROM bind_mountpoints WHERE path = :p;");
  const bool retval = stmt.BindText(1, mountpoint) && stmt.Execute();
  if (!retval)
    PANIC(kLogCatalog, kLogStderr,
          "failed to remove bind mountpoint '%s' from '%s': %s",
          mountpoint.c_str(), this->mountpoint().c_str(),
          stmt.GetLastErrorMsg().c_str());
  ResetNestedCatalogCacheUnprotected();
}

// Records the new hash and size of a nested catalog and takes over its change in numbers. The lock
// covers counters, transaction state, row and cache as one step, so nested catalogs that report to
// the same parent at once do not mix their updates.
void WritableCatalog::UpdateNestedCatalog(const std::string &path,
                                          const shash::Any &hash,
                                          const uint64_t size,
                                          const DeltaCounters &child_counters) {
  MutexLockGuard guard(lock_);
  SetDirty();

  // Carries the numbers up by one level only. Catalogs further up get them when this catalog
  // reports to its own parent.
  child_counters.PopulateToParent(&delta_counters_);

  const std::string hash_str = hash.ToString(false);
  SqlCatalog stmt(database(),
                  "UPDATE nested_catalogs SET sha1 = :sha1, size = :size  "
                  "WHERE path = :path;");
  // SQLite numbers named parameters in the order they first appear, so here the hash is 1 and the
  // path is 3, while the INSERT statements above have the path first.
  const bool retval = stmt.BindText(1, hash_str) &&
                      stmt.BindInt64(2, static_cast<sqlite3_int64>(size)) &&
                      stmt.BindText(3, path) && stmt.Execute();

  // The unprotected variant fits here, as lock_ is already held.
  ResetNestedCatalogCacheUnprotected();

  if (!retval)
    PANIC(kLogCatalog, kLogStderr,
          "failed to update nested catalog '%s' in '%s': %s", path.c_str(),
          mountpoint().c_str(), stmt.GetLastErrorMsg().c_str());
}

// Splits the tree below the new catalog's mountpoint off into that catalog. Both catalogs must
// hold an entry for the mountpoint directory before the call. Splitting at /a moves /a/x and all
// rows below it, but keeps /a here as the mountpoint, while the new catalog has its own /a as
// root.
void WritableCatalog::Partition(WritableCatalog *new_nested_catalog) {
  const std::string new_mountpoint =
      new_nested_catalog->mountpoint().ToString();
  MakeTransitionPoint(new_mountpoint);
  new_nested_catalog->MakeNestedRoot();
  // The directory now exists twice, as mountpoint here and as root there. The entry here is still
  // in this catalog's own count, so only the second one is added, to the subtree.
  delta_counters_.subtree.directories++;

  std::vector<std::string> grand_child_mountpoints;
  MoveToNestedRecursively(new_mountpoint, new_nested_catalog,
                          &grand_child_mountpoints);
  // Comes after the recursion, as only then the list of mountpoints is complete.
  MoveCatalogsToNested(grand_child_mountpoints, new_nested_catalog);
}

// Marks a directory of this catalog as the place where a nested one begins. The catalog's own root
// is refused, as a nested catalog there would leave nothing in this one. Only a flag changes, so
// UpdateEntry is enough and the counters stay.
void WritableCatalog::MakeTransitionPoint(const std::string &mountpoint) {
  DirectoryEntry transition_entry;
  if (!LookupPath(PathString(mountpoint), &transition_entry))
    PANIC(kLogCatalog, kLogStderr, "transition point '%s' not found in '%s'",
          mountpoint.c_str(), this->mountpoint().c_str());
  if (!transition_entry.IsDirectory() ||
      transition_entry.IsNestedCatalogRoot())
    PANIC(kLogCatalog, kLogStderr,
          "'%s' cannot become a nested catalog mountpoint",
          mountpoint.c_str());

  transition_entry.set_is_nested_catalog_mountpoint(true);
  UpdateEntry(transition_entry, mountpoint);
}

// The counterpart in the new catalog. The root entry must have been written beforehand, as this
// only sets its flag. An entry that is already a mountpoint is refused: one row cannot be both the
// start of this catalog and the way into another.
void WritableCatalog::MakeNestedRoot() {
  DirectoryEntry root_entry;
  if (!LookupPath(mountpoint(), &root_entry))
    PANIC(kLogCatalog, kLogStderr, "root entry of '%s' not found",
          mountpoint().c_str());
  if (!root_entry.IsDirectory() || root_entry.IsNestedCatalogMountpoint())
    PANIC(kLogCatalog, kLogStderr,
          "'%s' cannot become a nested catalog root", mountpoint().c_str());

  root_entry.set_is_nested_catalog_root(true);
  UpdateEntry(root_entry, mountpoint().ToString());
}

// Moves what is below the directory, not the directory itself. Each entry is copied first, then
// its subtree or its chunks, and only then is the row here removed. The listing is complete before
// the loop starts, so removing rows does not disturb it. For /a with a subdirectory /a/d and a
// file /a/d/f, the order is: add /a/d, add /a/d/f, remove /a/d/f, remove /a/d.
void WritableCatalog::MoveToNestedRecursively(
    const std::string &directory, WritableCatalog *new_nested_catalog,
    std::vector<std::string> *grand_child_mountpoints) {
  DirectoryEntryList listing;
  const shash::Md5 dir_hash = NormalizePath(PathString(directory));
  if (!ListingMd5Path(dir_hash, &listing, false))
    PANIC(kLogCatalog, kLogStderr, "failed to list '%s' in '%s'",
          directory.c_str(), mountpoint().c_str());

  for (DirectoryEntryList::const_iterator i = listing.begin(),
                                          iEnd = listing.end();
       i != iEnd; ++i) {
    const std::string full_path = i->GetFullPath(directory);

    XattrList xattrs;
    if (i->HasXattrs()) {
      const bool retval =
          LookupXattrsMd5Path(NormalizePath(PathString(full_path)), &xattrs);
      // AddEntry would take an empty list as an entry without extended attributes and clear the
      // flag, and the attributes would be lost with the row removed below.
      if (!retval || xattrs.IsEmpty())
        PANIC(kLogCatalog, kLogStderr,
              "failed to read the extended attributes of '%s'",
              full_path.c_str());
    }
    // Has to come before the chunks, which refer to this entry in the new catalog.
    new_nested_catalog->AddEntry(*i, xattrs, full_path);

    // Asked before IsDirectory(), since a mountpoint is a directory too. What lies below it is in
    // another catalog, so the descent stops here, and the path is kept for moving the reference
    // afterwards.
    if (i->IsNestedCatalogMountpoint()) {
      grand_child_mountpoints->push_back(full_path);
    } else if (i->IsDirectory()) {
      MoveToNestedRecursively(full_path, new_nested_catalog,
                              grand_child_mountpoints);
    } else if (i->IsChunkedFile()) {
      MoveFileChunksToNested(full_path, i->hash_algorithm(),
                             new_nested_catalog);
    }

    // Last, because it deletes the chunk rows along with the entry, and MoveFileChunksToNested
    // still reads them from this catalog.
    RemoveEntry(full_path);
  }
}

// Hands the references to catalogs below the moved tree over to the new catalog, so that catalogs
// already loaded stay attached, now one level deeper.
void WritableCatalog::MoveCatalogsToNested(
    const std::vector<std::string> &nested_catalogs,
    WritableCatalog *new_nested_catalog) {
  for (std::vector<std::string>::const_iterator i = nested_catalogs.begin(),
                                                iEnd = nested_catalogs.end();
       i != iEnd; ++i) {
    shash::Any hash_nested;
    uint64_t size_nested = 0;
    // Hash and size have to be read now, as RemoveNestedCatalog deletes the row that holds them.
    if (!FindNested(PathString(*i), &hash_nested, &size_nested))
      PANIC(kLogCatalog, kLogStderr, "nested catalog '%s' not found in '%s'",
            i->c_str(), mountpoint().c_str());

    Catalog *attached_reference = NULL;
    RemoveNestedCatalog(*i, &attached_reference);
    new_nested_catalog->InsertNestedCatalog(*i, attached_reference,
                                            hash_nested, size_nested);
  }
}

// Only copies: the rows here go later, in RemoveEntry. A chunked file without any chunk is
// refused, as it would arrive in the new catalog without its content.
void WritableCatalog::MoveFileChunksToNested(
    const std::string &full_path, const shash::Algorithms algorithm,
    WritableCatalog *new_nested_catalog) {
  FileChunkList chunks(16);
  ListMd5PathChunks(NormalizePath(PathString(full_path)), algorithm, &chunks);
  if (chunks.IsEmpty())
    PANIC(kLogCatalog, kLogStderr, "chunked file '%s' has no chunks",
          full_path.c_str());

  for (size_t i = 0; i < chunks.size(); ++i)
    new_nested_catalog->AddFileChunk(full_path, chunks.At(i));
}

// Undoes a partition: rows first, then the references to nested catalogs, then the counters, and
// last the parent's reference to this catalog. Afterwards the parent no longer knows this object,
// which is why the parent pointer is fetched at the start. The object itself is not deleted here.
void WritableCatalog::MergeIntoParent() {
  if (IsRoot() || !HasParent())
    PANIC(kLogCatalog, kLogStderr, "cannot merge the root catalog '%s'",
          mountpoint().c_str());
  WritableCatalog *parent = GetWritableParent();

  CopyToParent();
  CopyCatalogsToParent();

  delta_counters_.PopulateToParent(&parent->delta_counters_);
  // The pending changes go into the totals before these are merged. Otherwise the parent would
  // count entries changed since the last read, among them the root entry that CopyToParent has
  // just removed.
  counters_.ApplyDelta(delta_counters_);
  counters_.MergeIntoParent(&parent->delta_counters_);

  // The NULL says that the detached pointer is not wanted back: it is this very object.
  parent->RemoveNestedCatalog(mountpoint().ToString(), NULL);
}

void WritableCatalog::CopyToParent() {
  WritableCatalog *parent = GetWritableParent();

  // Hard-link groups move above the parent's largest one.
  const uint64_t offset = static_cast<uint64_t>(parent->GetMaxLinkId()) << 32;
  {
    // The group number sits in the upper 32 bits, so the offset shifts the group and keeps the
    // lower half. If the parent's highest group is 5, the offset is 21474836480, and a row of
    // group 2 with 3 in the lower half, 8589934595, becomes 30064771075: group 7, still with 3.
    // Rows without a group lie below 1 << 32, which is 4294967296 in SQLite's 64-bit arithmetic,
    // and stay unchanged.
    const std::string update_link_ids =
        "UPDATE catalog SET hardlinks = hardlinks + " + StringifyUint(offset) +
        " WHERE hardlinks > (1 << 32);";
    SqlCatalog sql_update_link_ids(database(), update_link_ids);
    if (!sql_update_link_ids.Execute())
      PANIC(kLogCatalog, kLogStderr,
            "failed to move hard-link groups of '%s': %s",
            mountpoint().c_str(), sql_update_link_ids.GetLastErrorMsg().c_str());
  }

  // The parent holds the mountpoint's entry already.
  RemoveEntry(mountpoint().ToString());

  // ATTACH needs both files without an open transaction.
  if (IsDirty()) Commit();
  // The copy reaches the parent's file through this catalog's connection. While the parent's own
  // connection has uncommitted changes, the copy could neither see them nor write to the file.
  if (parent->IsDirty()) parent->Commit();

  {
    SqlCatalog sql_attach(database(), "ATTACH ? AS other;");
    // Bound as a value, so a quote in the file name cannot break the statement.
    if (!sql_attach.BindText(1, parent->database_path()) ||
        !sql_attach.Execute())
      PANIC(kLogCatalog, kLogStderr, "failed to attach '%s' to '%s': %s",
            parent->database_path().c_str(), database_path().c_str(),
            sql_attach.GetLastErrorMsg().c_str());
  }
  // Entries go before chunks, since chunk rows refer to them. SELECT * matches columns by
  // position, so both files need the same columns in the same order. The DETACH releases the
  // parent's file, which its own connection writes next.
  const char *copy_statements[] = {
      "INSERT INTO other.catalog SELECT * FROM main.catalog;",
      "INSERT INTO other.chunks SELECT * FROM main.chunks;",
      "DETACH other;",
  };
  for (unsigned i = 0; i < sizeof(copy_statements) / sizeof(copy_statements[0]);
       ++i) {
    SqlCatalog stmt(database(), copy_statements[i]);
    if (!stmt.Execute())
      PANIC(kLogCatalog, kLogStderr, "failed to merge '%s' into its parent: %s",
            mountpoint().c_str(), stmt.GetLastErrorMsg().c_str());
  }

  // The rows came in over another connection, and the Commit above left the parent clean. This
  // opens a new transaction on the parent for the changes that follow.
  parent->SetDirty();
  DirectoryEntry old_mountpoint;
  if (!parent->LookupPath(mountpoint(), &old_mountpoint))
    PANIC(kLogCatalog, kLogStderr, "mountpoint '%s' missing in the parent",
          mountpoint().c_str());
  // Confirms that the entry kept by the parent is the one this catalog was mounted on, before its
  // flag is taken away.
  if (!old_mountpoint.IsDirectory() ||
      !old_mountpoint.IsNestedCatalogMountpoint() ||
      old_mountpoint.IsNestedCatalogRoot())
    PANIC(kLogCatalog, kLogStderr, "'%s' is no nested catalog mountpoint",
          mountpoint().c_str());
  // The content now lies in the same catalog as the directory. With the flag left on, lookups
  // below it would go on searching for a nested catalog.
  old_mountpoint.set_is_nested_catalog_mountpoint(false);
  parent->UpdateEntry(old_mountpoint, mountpoint().ToString());
}

// Gives the parent the references to catalogs nested in this one, which would otherwise be out of
// reach once this catalog is detached.
void WritableCatalog::CopyCatalogsToParent() {
  WritableCatalog *parent = GetWritableParent();

  const NestedCatalogList nested_catalogs = ListOwnNestedCatalogs();
  for (NestedCatalogList::const_iterator i = nested_catalogs.begin(),
                                         iEnd = nested_catalogs.end();
       i != iEnd; ++i) {
    // NULL if that catalog is not loaded; InsertNestedCatalog then writes the row alone.
    Catalog *child = FindChild(i->mountpoint);
    parent->InsertNestedCatalog(i->mountpoint.ToString(), child, i->hash,
                                i->size);
    // The reference only moves: the parent's own count stays.
    parent->delta_counters_.self.nested_catalogs--;
  }
}

// Drops this catalog together with its content, whereas MergeIntoParent keeps the rows. Nothing
// changes in this catalog's own database.
void WritableCatalog::RemoveFromParent() {
  if (IsRoot() || !HasParent())
    PANIC(kLogCatalog, kLogStderr, "cannot detach the root catalog '%s'",
          mountpoint().c_str());
  WritableCatalog *parent = GetWritableParent();

  parent->RemoveNestedCatalog(mountpoint().ToString(), NULL);
  // The difference to empty Counters turns the totals into a delta, the form RemoveFromSubtree
  // takes, so all that was counted in this catalog leaves the parent's subtree numbers.
  parent->delta_counters_.RemoveFromSubtree(
      Counters::Diff(Counters(), counters_));
}

// Stores seconds since the epoch. Like the setters below, it does not call SetDirty: inside an
// open transaction the value is kept with the next Commit, otherwise SQLite writes it at once.
void WritableCatalog::UpdateLastModified() {
  database().SetProperty("last_modified", static_cast<uint64_t>(time(NULL)));
}

void WritableCatalog::SetRevision(const uint64_t revision) {
  database().SetProperty("revision", revision);
}

// Builds on the revision the catalog reports now, so 41 becomes 42, and two calls raise it by 2.
void WritableCatalog::IncrementRevision() { SetRevision(GetRevision() + 1); }

void WritableCatalog::SetBranch(const std::string &branch_name) {
  database().SetProperty("branch", branch_name);
}

void WritableCatalog::SetTTL(const uint64_t ttl) {
  database().SetProperty("TTL", ttl);
}

// Passes the result back instead of ending in PANIC, so the caller has to check it.
bool WritableCatalog::SetVOMSAuthz(const std::string &voms_authz) {
  return database().SetVOMSAuthz(voms_authz);
}

void WritableCatalog::SetPreviousRevision(const shash::Any &hash) {
  database().SetProperty("previous_revision", hash.ToString());
}

// The write comes first: ReadCatalogCounters loads the totals from the database again, and before
// the write they would lack the pending changes.
void WritableCatalog::UpdateCounters() {
  if (!delta_counters_.WriteToDatabase(database()) || !ReadCatalogCounters())
    PANIC(kLogCatalog, kLogStderr, "failed to write the counters of '%s'",
          mountpoint().c_str());
}

// Rewrites the file only when enough of it is wasted, as a vacuum copies the whole database and
// takes time on large ones.
void WritableCatalog::VacuumDatabaseIfNecessary() {
  const CatalogDatabase &db = database();
  bool needs_defragmentation = false;
  double ratio = 0.0;
  std::string reason;

  // The ratio keeps the value of the last test, the one that is reported. Row IDs are looked at
  // only if the free pages are within their limit: with 0.15 free pages and 0.30 wasted row IDs,
  // the message says 30.00% wasted row IDs. If both are over the limit, only the free pages are
  // named.
  if ((ratio = db.GetFreePageRatio()) > kMaximalFreePageRatio) {
    needs_defragmentation = true;
    reason = "free pages";
  } else if ((ratio = db.GetRowIdWasteRatio()) > kMaximalRowIdWasteRatio) {
    needs_defragmentation = true;
    reason = "wasted row IDs";
  }
  if (!needs_defragmentation) return;

  LogKelvo(kLogCatalog, kLogStdout | kLogNoLinebreak,
           "Note: Catalog at %s gets defragmented (%.2f%% %s)... ",
           (IsRoot()) ? "/" : mountpoint().c_str(), ratio * 100.0,
           reason.c_str());
  // SQLite refuses to vacuum inside a transaction, so pending changes have to be committed before
  // this method is called.
  if (!db.Vacuum())
    PANIC(kLogKelvo, kLogStderr, "failed (SQLite: %s)",
          db.GetLastErrorMsg().c_str());
  LogKelvo(kLogCatalog, kLogStdout, "done");
}

}  // namespace catalog
