/*
 * Member definitions of a class template that wraps one SQLite connection and lets its derived
 * class supply the schema. Create, Open and OpenImage build a DerivedT, open the connection and
 * then prepare a small set of statements on a key/value properties table, which holds the schema
 * version and revision. Each returns NULL when a step fails; otherwise the caller owns the object.
 * The steps build on each other: the connection must be configured before statements exist, and
 * the statements must exist before any property is read or written. Closing runs the other way
 * round: statements, connection, then the lookaside buffer.
 */
#ifndef KELVO_SQL_IMPL_H_
#define KELVO_SQL_IMPL_H_

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <string>

#include "kelvo/sqlitemem.h"
#include "kelvo/sqlitevfs.h"
#include "kelvo/util/logging.h"

namespace sqlite {

template <class DerivedT>
const char *Database<DerivedT>::kSchemaVersionKey = "schema";

template <class DerivedT>
const char *Database<DerivedT>::kSchemaRevisionKey = "schema_revision";

// Opens nothing yet. The zero version and revision are placeholders until Create sets them or
// Initialize reads them from the database.
template <class DerivedT>
Database<DerivedT>::Database(const std::string &filename,
                             const OpenMode open_mode)
    : database_(filename, this),
      read_write_(kOpenReadWrite == open_mode),
      schema_version_(0.0f),
      schema_revision_(0) {}

template <class DerivedT>
Database<DerivedT>::~Database() {
  // Statements first: the connection refuses to close while they live.
  get_property_.Destroy();
  set_property_.Destroy();
  has_property_.Destroy();
  commit_transaction_.Destroy();
  begin_transaction_.Destroy();
}

// Makes a new database and returns it to the caller, who owns it. On any failure the UniquePtr
// destroys the half-built object, which also closes its connection.
template <class DerivedT>
DerivedT *Database<DerivedT>::Create(const std::string &filename) {
  UniquePtr<DerivedT> database(new DerivedT(filename, kOpenReadWrite));
  // Only the members change here; StoreSchemaRevision writes them to the file once the property
  // statements exist.
  database->set_schema_version(DerivedT::kLatestSchema);
  database->set_schema_revision(DerivedT::kLatestSchemaRevision);

  // NOMUTEX means that SQLite does not serialize calls on this connection, so two threads must not
  // use it at the same time.
  const int open_flags =
      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (!database->OpenDatabase(open_flags)) return NULL;

  {
    // There is no IF NOT EXISTS, so Create fails on a file that already has this table. The
    // primary key is what lets INSERT OR REPLACE overwrite a property instead of adding a second
    // row for it.
    Sql create_properties(
        database->sqlite_db(),
        "CREATE TABLE properties (key TEXT, value TEXT, "
        "CONSTRAINT pk_properties PRIMARY KEY (key));");
    if (!create_properties.Execute()) {
      database->PrintSqlError("Failed to create common properties table");
      return NULL;
    }
  }

  if (!database->CreateEmptyDatabase()) {
    database->PrintSqlError("Failed to create empty database");
    return NULL;
  }

  // Has to come after the table is created: SQLite checks table names when it compiles a
  // statement.
  if (!database->PrepareCommonQueries()) {
    database->PrintSqlError("Failed to initialize properties queries");
    return NULL;
  }

  if (!database->StoreSchemaRevision()) {
    database->PrintSqlError("Failed to store initial schema revision");
    return NULL;
  }

  return database.Release();
}

template <class DerivedT>
DerivedT *Database<DerivedT>::Open(const std::string &filename,
                                   const OpenMode open_mode) {
  UniquePtr<DerivedT> database(new DerivedT(filename, open_mode));
  if (!database->Initialize()) return NULL;
  return database.Release();
}

template <class DerivedT>
DerivedT *Database<DerivedT>::OpenImage(const DatabaseImage &image) {
  assert(image);
  UniquePtr<DerivedT> database(new DerivedT("", kOpenReadOnly));
  if (!database->Initialize(image)) return NULL;
  return database.Release();
}

// Opens from memory when there is an image and from the file name otherwise, then takes the same
// path for both. An image is accepted for read-only objects only.
template <class DerivedT>
bool Database<DerivedT>::Initialize(const DatabaseImage &image) {
  if (image) {
    assert(!read_write_);
    if (!OpenImageDatabase(image)) return false;
    // Configure directly follows the opening, because SQLite refuses a new lookaside buffer once
    // the connection is using its current one, as compiled statements may.
    if (!Configure()) return false;
  } else {
    const int flags =
        SQLITE_OPEN_NOMUTEX |
        (read_write_ ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
    if (!OpenDatabase(flags)) return false;
    if (!Configure()) return false;
    if (!FileReadAhead()) return false;
  }
  if (!PrepareCommonQueries()) return false;

  // The derived class's compatibility check comes next and can rely on the version and revision
  // read here.
  ReadSchemaRevision();

  DerivedT *derived = static_cast<DerivedT *>(this);
  // The cast calls the derived class's methods without virtual functions. A read-only database is
  // only checked; a writable one may also be upgraded in place.
  if (!derived->CheckSchemaCompatibility()) return false;
  if (read_write_) return derived->LiveSchemaUpgradeIfNecessary();
  return true;
}

template <class DerivedT>
bool Database<DerivedT>::OpenDatabase(const int sqlite_open_flags) {
  // Descriptors handed over by the cache ("@" names) go to the read-only
  // layer by name: it is not SQLite's default, which stays the program's.
  const char *vfs = (database_.filename()[0] == '@') ? kVfsRdOnlyName : NULL;
  const int retval =
      sqlite3_open_v2(database_.filename().c_str(), &database_.sqlite_db,
                      sqlite_open_flags | SQLITE_OPEN_EXRESCODE, vfs);
  // A connection handle may come back even when opening failed; the wrapper
  // closes it.
  return retval == SQLITE_OK;
}

template <class DerivedT>
bool Database<DerivedT>::OpenImageDatabase(const DatabaseImage &image) {
  // The connection starts as an empty in-memory database, opened writable; the flag given to
  // sqlite3_deserialize is what makes the content read-only.
  const int retval = sqlite3_open_v2(
      ":memory:", &database_.sqlite_db,
      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE,
      NULL);
  if (retval != SQLITE_OK) return false;
  // Without the resize and free flags SQLite reads the caller's bytes in
  // place; read-only, it never writes them.  Whether they are a database at
  // all shows at the first statement, as with a file.
  const sqlite3_int64 size = static_cast<sqlite3_int64>(image->size());
  // The size is passed twice, as the length of the database and as the capacity of the buffer, so
  // there is no spare room behind the content.
  if (sqlite3_deserialize(
          database_.sqlite_db, "main",
          reinterpret_cast<unsigned char *>(&(*image)[0]), size, size,
          SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
    return false;
  }
  // SQLite reads from these bytes as long as the connection is open, so the wrapper holds the
  // image next to the connection handle.
  database_.image = image;
  return true;
}

template <class DerivedT>
bool Database<DerivedT>::Configure() {
  if (read_write_) return true;

  // Without a memory manager the buffer member stays unset and SQLite uses its own lookaside
  // memory. With one, the wrapper gives the buffer back in Close.
  if (SqliteMemoryManager::HasInstance()) {
    database_.lookaside_buffer =
        SqliteMemoryManager::GetInstance()->AssignLookasideBuffer(sqlite_db());
  }

  return Sql(sqlite_db(), "PRAGMA temp_store=2;").Execute() &&
         Sql(sqlite_db(), "PRAGMA locking_mode=EXCLUSIVE;").Execute();
}

// Asks the kernel to load the file into its page cache ahead of the first queries. A file that
// cannot be opened, or a real read error, makes the opening of the database fail.
template <class DerivedT>
bool Database<DerivedT>::FileReadAhead() {
  const std::string &path = filename();
  assert(path.length() > 1);
  // Descriptors handed over by the cache are read through the read-only VFS.
  if (path[0] == '@') return true;

  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  // The largest size_t as length covers the file to its end, whatever its size.
  const ssize_t retval = readahead(fd, 0, static_cast<size_t>(-1));
  // Saved before close, which may overwrite errno. It is looked at only if readahead failed.
  const int read_ahead_errno = errno;
  close(fd);
  // EINVAL and ENOSYS say that the file type or the kernel does not support read-ahead. The
  // database is still usable then, only without the head start.
  if ((retval != 0) && (read_ahead_errno != EINVAL) &&
      (read_ahead_errno != ENOSYS)) {
    LogKelvo(kLogSql, kLogDebug | kLogSyslogWarn,
             "failed to read-ahead %s: invalid file descrp. or not open for "
             "reading (%d)",
             path.c_str(), read_ahead_errno);
    return false;
  }
  return true;
}

// The caller owns the result. Text that does not compile gives NULL, for instance when the
// properties table is missing, and PrepareCommonQueries reports that through its IsValid checks.
template <class DerivedT>
Sql *Database<DerivedT>::PrepareStatement(const char *text) const {
  Sql *statement = new Sql(sqlite_db(), text);
  if (statement->GetLastError() != SQLITE_OK) {
    delete statement;
    return NULL;
  }
  return statement;
}

template <class DerivedT>
bool Database<DerivedT>::PrepareCommonQueries() {
  static const char *kSetProperty =
      "INSERT OR REPLACE INTO properties (key, value) VALUES (:key, :value);";
  // Preparing costs a good part of opening a small file.  Transaction
  // statements cannot fail to prepare and wait for their first use; so does
  // the property write on a read-only connection, where it can only fail.
  begin_transaction_ = new DeferredSql(sqlite_db(), "BEGIN;");
  commit_transaction_ = new DeferredSql(sqlite_db(), "COMMIT;");
  has_property_ =
      PrepareStatement("SELECT count(*) FROM properties WHERE key = :key;");
  get_property_ =
      PrepareStatement("SELECT value FROM properties WHERE key = :key;");
  if (read_write_)
    set_property_ = PrepareStatement(kSetProperty);
  else
    set_property_ = new DeferredSql(sqlite_db(), kSetProperty);
  // On a read-only connection the deferred property write passes this check although it has not
  // been compiled.
  return begin_transaction_.IsValid() && commit_transaction_.IsValid() &&
         has_property_.IsValid() && get_property_.IsValid() &&
         set_property_.IsValid();
}

// A database without these keys counts as version 1.0, revision 0; one that stores only version
// 2.5 reads as 2.5, revision 0. HasProperty goes first because GetProperty asserts that the key
// exists. A lookup that fails on a damaged file also ends in these defaults.
template <class DerivedT>
void Database<DerivedT>::ReadSchemaRevision() {
  schema_version_ = HasProperty(kSchemaVersionKey)
                        ? static_cast<float>(
                              GetProperty<double>(kSchemaVersionKey))
                        : 1.0f;
  schema_revision_ = HasProperty(kSchemaRevisionKey)
                         ? GetProperty<int>(kSchemaRevisionKey)
                         : 0;
}

// Writes the members as they are now, so they must be set before the call. The revision is not
// written if the version fails.
template <class DerivedT>
bool Database<DerivedT>::StoreSchemaRevision() {
  return SetProperty(kSchemaVersionKey, schema_version_) &&
         SetProperty(kSchemaRevisionKey, schema_revision_);
}

// The reset makes the statement ready for its next use. SQLite transactions do not nest: a second
// BEGIN before the COMMIT fails and returns false.
template <class DerivedT>
bool Database<DerivedT>::BeginTransaction() const {
  return begin_transaction_->Execute() && begin_transaction_->Reset();
}

template <class DerivedT>
bool Database<DerivedT>::CommitTransaction() const {
  return commit_transaction_->Execute() && commit_transaction_->Reset();
}

// Returns false both for a missing key and for a failed lookup; only the log tells them apart.
template <class DerivedT>
bool Database<DerivedT>::HasProperty(const std::string &key) const {
  assert(has_property_.IsValid());
  const bool retval = has_property_->BindText(1, key) &&
                      has_property_->FetchRow();
  if (!retval) {
    // Only a damaged file gets here: count(*) always yields a row.
    LogKelvo(kLogSql, kLogDebug, "failed to look up property %s: %s",
             key.c_str(), GetLastErrorMsg().c_str());
    has_property_->Reset();
    return false;
  }
  // The count is 0 or 1, since key is the primary key.
  const bool result = has_property_->RetrieveInt64(0) > 0;
  // Without the reset the statement would stay active and keep its read lock on the database.
  has_property_->Reset();
  return result;
}

template <class DerivedT>
template <typename T>
T Database<DerivedT>::GetProperty(const std::string &key) const {
  assert(get_property_.IsValid());
  const bool retval = get_property_->BindText(1, key) &&
                      get_property_->FetchRow();
  // FetchRow is false for two reasons: SQLITE_DONE means that no row matched, anything else that
  // the read failed.
  if (!retval && (get_property_->GetLastError() != SQLITE_DONE)) {
    // A damaged file is reported, not fatal; callers get the type's zero.
    LogKelvo(kLogSql, kLogDebug, "failed to read property %s: %s",
             key.c_str(), GetLastErrorMsg().c_str());
    get_property_->Reset();
    return T();
  }
  // Reading a key that is not there is the caller's fault.
  assert(retval);
  // The result is taken before the reset, which invalidates the row. A type T that merely points
  // into the row would dangle afterwards.
  const T result = get_property_->template Retrieve<T>(0);
  get_property_->Reset();
  return result;
}

// The default stands in for a missing key or a failed lookup. If the key is found but reading its
// value fails, the result is T() and not the default.
template <class DerivedT>
template <typename T>
T Database<DerivedT>::GetPropertyDefault(const std::string &key,
                                         const T default_value) const {
  return HasProperty(key) ? GetProperty<T>(key) : default_value;
}

// Inserts the key or replaces its value. The column has TEXT affinity, so a number is stored as
// text: revision 3 becomes '3'.
template <class DerivedT>
template <typename T>
bool Database<DerivedT>::SetProperty(const std::string &key, const T value) {
  assert(set_property_.IsValid());
  return set_property_->BindText(1, key) &&
         set_property_->Bind(2, value) &&
         set_property_->Execute() &&
         set_property_->Reset();
}

// Counts all rows changed since the connection was opened, not those of the last statement. For a
// single operation, subtract two readings: 12 before and 15 after mean 3 rows.
template <class DerivedT>
unsigned Database<DerivedT>::GetModifiedRowCount() const {
  const int modified_rows = sqlite3_total_changes(sqlite_db());
  assert(modified_rows >= 0);
  return static_cast<unsigned>(modified_rows);
}

// Share of the file's pages that hold no data: 25 free pages out of 100 give 0.25. The page count
// must not be zero, as it is the divisor.
template <class DerivedT>
double Database<DerivedT>::GetFreePageRatio() const {
  Sql free_page_count_query(sqlite_db(), "PRAGMA freelist_count;");
  Sql page_count_query(sqlite_db(), "PRAGMA page_count;");

  const bool retval = page_count_query.FetchRow() &&
                      free_page_count_query.FetchRow();
  assert(retval);

  const int64_t pages = page_count_query.RetrieveInt64(0);
  const int64_t free_pages = free_page_count_query.RetrieveInt64(0);
  assert(pages > 0);

  return static_cast<double>(free_pages) / static_cast<double>(pages);
}

// SQLite reports some counters as a current value and others as a high-water mark, so the variable
// copied differs from call to call. The final 0 leaves the marks unreset. SQLITE_OK is zero, so
// or-ing the results keeps any failure visible for the assertion at the end.
template <class DerivedT>
void Database<DerivedT>::GetMemStatistics(MemStatistics *stats) const {
  int retval = SQLITE_OK;
  int current = 0;
  int highwater = 0;
  sqlite3 *db = sqlite_db();

  retval |= sqlite3_db_status(db, SQLITE_DBSTATUS_LOOKASIDE_USED, &current,
                              &highwater, 0);
  stats->lookaside_slots_used = current;
  stats->lookaside_slots_max = highwater;
  retval |= sqlite3_db_status(db, SQLITE_DBSTATUS_LOOKASIDE_HIT, &current,
                              &highwater, 0);
  // For the lookaside hit and miss counters SQLite fills in only the high-water mark; current is
  // zero.
  stats->lookaside_hit = highwater;
  retval |= sqlite3_db_status(db, SQLITE_DBSTATUS_LOOKASIDE_MISS_SIZE,
                              &current, &highwater, 0);
  stats->lookaside_miss_size = highwater;
  retval |= sqlite3_db_status(db, SQLITE_DBSTATUS_LOOKASIDE_MISS_FULL,
                              &current, &highwater, 0);
  stats->lookaside_miss_full = highwater;
  retval |= sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &current,
                              &highwater, 0);
  stats->page_cache_used = current;
  retval |= sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_HIT, &current,
                              &highwater, 0);
  stats->page_cache_hit = current;
  retval |= sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &current,
                              &highwater, 0);
  stats->page_cache_miss = current;
  retval |= sqlite3_db_status(db, SQLITE_DBSTATUS_SCHEMA_USED, &current,
                              &highwater, 0);
  stats->schema_used = current;
  retval |= sqlite3_db_status(db, SQLITE_DBSTATUS_STMT_USED, &current,
                              &highwater, 0);
  stats->stmt_used = current;
  assert(retval == SQLITE_OK);
}

// The derived class compacts its data first, so that VACUUM can drop the pages this frees. SQLite
// refuses VACUUM inside an open transaction.
template <class DerivedT>
bool Database<DerivedT>::Vacuum() const {
  assert(read_write_);
  if (!static_cast<const DerivedT *>(this)->CompactDatabase()) return false;
  return Sql(sqlite_db(), "VACUUM;").Execute();
}

// Call it right after the failure, as a later call on the same connection may replace SQLite's
// message.
template <class DerivedT>
void Database<DerivedT>::PrintSqlError(const std::string &error_msg) {
  LogKelvo(kLogSql, kLogStderr, "%s\nSQLite said: '%s'", error_msg.c_str(),
           GetLastErrorMsg().c_str());
}

template <class DerivedT>
std::string Database<DerivedT>::GetLastErrorMsg() const {
  const char *msg = sqlite3_errmsg(sqlite_db());
  return std::string(msg);
}

template <class DerivedT>
Database<DerivedT>::DatabaseRaiiWrapper::~DatabaseRaiiWrapper() {
  // The handle is NULL if the connection was never opened or if Close has already succeeded.
  if (sqlite_db != NULL) {
    const bool close_successful = Close();
    assert(close_successful);
  }
  // The guard removes an owned file only now, after the connection is gone.
}

// Fails while statements of the connection are still alive. The handle and the lookaside buffer
// then stay in place, so Close can be called again.
template <class DerivedT>
bool Database<DerivedT>::DatabaseRaiiWrapper::Close() {
  assert(sqlite_db != NULL);
  const int result = sqlite3_close(sqlite_db);
  if (result != SQLITE_OK) {
    LogKelvo(kLogSql, kLogDebug, "failed to close SQLite database '%s' (%d - %s)",
             filename().c_str(), result, sqlite3_errmsg(sqlite_db));
    return false;
  }
  sqlite_db = NULL;
  // Returned only after the connection is closed, because SQLite uses the buffer until then. Reuse
  // before that would let two connections write to the same memory.
  if (lookaside_buffer != NULL) {
    SqliteMemoryManager::GetInstance()->ReleaseLookasideBuffer(
        lookaside_buffer);
    lookaside_buffer = NULL;
  }
  return true;
}

}  // namespace sqlite

#endif  // KELVO_SQL_IMPL_H_
