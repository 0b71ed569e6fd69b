#ifndef KELVO_SQL_H_
#define KELVO_SQL_H_

#include <sqlite3.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "kelvo/util/file_guard.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/single_copy.h"

namespace sqlite {

class Sql;

// The bytes of a whole database file held in memory; a connection opened on
// it keeps it alive until it is closed.
typedef std::shared_ptr<std::string> DatabaseImage;

// Per-connection memory counters of SQLite; -1 until filled.
struct MemStatistics {
  MemStatistics()
      : lookaside_slots_used(-1),
        lookaside_slots_max(-1),
        lookaside_hit(-1),
        lookaside_miss_size(-1),
        lookaside_miss_full(-1),
        page_cache_used(-1),
        page_cache_hit(-1),
        page_cache_miss(-1),
        schema_used(-1),
        stmt_used(-1) {}
  int lookaside_slots_used;
  int lookaside_slots_max;
  int lookaside_hit;
  int lookaside_miss_size;
  int lookaside_miss_full;
  int page_cache_used;
  int page_cache_hit;
  int page_cache_miss;
  int schema_used;
  int stmt_used;
};

// Base of every SQLite database file of the system. DerivedT supplies the
// schema hooks (CreateEmptyDatabase, CheckSchemaCompatibility,
// LiveSchemaUpgradeIfNecessary, CompactDatabase) and the constants
// kLatestSchema and kLatestSchemaRevision; they are called by name, so the
// template has no virtual operations.
template <class DerivedT>
class Database : SingleCopy {
 public:
  enum OpenMode {
    kOpenReadOnly = 0,
    kOpenReadWrite = 1,
  };

  static const char *kSchemaVersionKey;
  static const char *kSchemaRevisionKey;

  // Both return a new object owned by the caller, or NULL.
  static DerivedT *Create(const std::string &filename);
  static DerivedT *Open(const std::string &filename, const OpenMode open_mode);
  // Read-only, on the image instead of a file: filename() is empty, and
  // the image is neither copied nor changed.
  static DerivedT *OpenImage(const DatabaseImage &image);

  bool IsEqualSchema(const float value, const float compare) const {
    return (value > compare - 0.0005f) && (value < compare + 0.0005f);
  }

  bool BeginTransaction() const;
  bool CommitTransaction() const;

  template <typename T>
  T GetProperty(const std::string &key) const;
  template <typename T>
  T GetPropertyDefault(const std::string &key, const T default_value) const;
  template <typename T>
  bool SetProperty(const std::string &key, const T value);
  bool HasProperty(const std::string &key) const;

  sqlite3 *sqlite_db() const { return database_.database(); }
  const std::string &filename() const { return database_.filename(); }
  float schema_version() const { return schema_version_; }
  unsigned schema_revision() const { return schema_revision_; }
  bool read_write() const { return read_write_; }

  unsigned GetModifiedRowCount() const;
  double GetFreePageRatio() const;
  void GetMemStatistics(MemStatistics *stats) const;

  // Runs the derived compaction first; vacuums only when that succeeded.
  bool Vacuum() const;

  void PrintSqlError(const std::string &error_msg);
  std::string GetLastErrorMsg() const;

  // Whether destroying the object unlinks the database file (off by default).
  void TakeFileOwnership() { database_.TakeFileOwnership(); }
  void DropFileOwnership() { database_.DropFileOwnership(); }
  bool OwnsFile() const { return database_.OwnsFile(); }

 protected:
  Database(const std::string &filename, const OpenMode open_mode);
  ~Database();

  // With an image, the connection reads it rather than filename().
  bool Initialize(const DatabaseImage &image = DatabaseImage());

  void set_schema_version(const float ver) { schema_version_ = ver; }
  void set_schema_revision(const unsigned rev) { schema_revision_ = rev; }

  bool StoreSchemaRevision();
  void ReadSchemaRevision();

 private:
  // Owns the connection and, on request, the file; closes the connection
  // before the guard unlinks the file.
  class DatabaseRaiiWrapper {
   public:
    DatabaseRaiiWrapper(const std::string &filename, Database<DerivedT> *delegate)
        : sqlite_db(NULL),
          lookaside_buffer(NULL),
          db_file_guard(filename, UnlinkGuard::kDisabled),
          delegate_(delegate) {}
    ~DatabaseRaiiWrapper();

    sqlite3 *database() const { return sqlite_db; }
    const std::string &filename() const { return db_file_guard.path(); }

    bool Close();

    void TakeFileOwnership() { db_file_guard.Enable(); }
    void DropFileOwnership() { db_file_guard.Disable(); }
    bool OwnsFile() const { return db_file_guard.IsEnabled(); }

    sqlite3 *sqlite_db;
    void *lookaside_buffer;
    UnlinkGuard db_file_guard;
    // Read by the connection: released only after it is closed.
    DatabaseImage image;

   private:
    Database<DerivedT> *delegate_;
  };

  bool OpenDatabase(const int sqlite_open_flags);
  bool OpenImageDatabase(const DatabaseImage &image);
  bool Configure();
  bool FileReadAhead();
  bool PrepareCommonQueries();
  // A prepared statement or NULL; preparation failures stay in the
  // connection's error message.
  Sql *PrepareStatement(const char *text) const;

  DatabaseRaiiWrapper database_;

  const bool read_write_;
  float schema_version_;
  unsigned schema_revision_;

  UniquePtr<Sql> begin_transaction_;
  UniquePtr<Sql> commit_transaction_;
  UniquePtr<Sql> has_property_;
  UniquePtr<Sql> set_property_;
  UniquePtr<Sql> get_property_;
};

// One prepared statement on one connection. Bind and step operations prepare
// a deferred statement first; a statement that cannot be prepared makes them
// fail, with the SQLite code in GetLastError().
class Sql {
 public:
  Sql(sqlite3 *database, const std::string &statement);
  virtual ~Sql();

  bool Execute();
  bool FetchRow();
  std::string DebugResultTable();
  bool Reset();
  int GetLastError() const { return last_error_code_; }
  std::string GetLastErrorMsg() const;

  bool BindBlob(const int index, const void *value, const unsigned size);
  bool BindBlobTransient(const int index, const void *value,
                         const unsigned size);
  bool BindDouble(const int index, const double value);
  bool BindInt(const int index, const int value);
  bool BindInt64(const int index, const sqlite3_int64 value);
  bool BindNull(const int index);
  bool BindTextTransient(const int index, const std::string &value);
  bool BindTextTransient(const int index, const char *value, const int size);
  // Not copied: the string must stay unchanged until the statement ran.
  bool BindText(const int index, const std::string &value);
  bool BindText(const int index, const char *value, const int size,
                void (*dtor)(void *));

  // Binds by value type: integers as 64-bit integers (unsigned int through
  // its sign-extended bit pattern), floats as reals, strings as copies.
  template <typename T>
  bool Bind(const int index, const T &value);

  int RetrieveType(const int idx_column) const;
  int RetrieveBytes(const int idx_column) const;
  const void *RetrieveBlob(const int idx_column) const;
  double RetrieveDouble(const int idx_column) const;
  int RetrieveInt(const int idx_column) const;
  sqlite3_int64 RetrieveInt64(const int idx_column) const;
  const unsigned char *RetrieveText(const int idx_column) const;
  std::string RetrieveString(const int idx_column) const;
  int RetrieveNullableInt(const int idx_column, const int val_null) const;

  template <typename T>
  T Retrieve(const int index) const;

 protected:
  Sql() : database_(NULL), statement_(NULL), query_string_(NULL),
          last_error_code_(0) {}

  bool IsInitialized() const { return statement_ != NULL; }

  bool Init(const char *statement);
  bool Init(sqlite3 *database, const std::string &statement);
  // Keeps connection and text; the text is prepared at first use and must
  // outlive the statement.
  void DeferredInit(sqlite3 *database, const char *statement);
  bool LazyInit();

  bool Successful() const {
    return (last_error_code_ == SQLITE_OK) || (last_error_code_ == SQLITE_ROW) ||
           (last_error_code_ == SQLITE_DONE);
  }

  sqlite3 *database_;
  sqlite3_stmt *statement_;
  const char *query_string_;
  int last_error_code_;

 private:
  Sql(const Sql &other);
  Sql &operator=(const Sql &other);
};

// A statement prepared at its first bind or step, for connections that may
// never use it.
class DeferredSql : public Sql {
 public:
  // The text must outlive the statement.
  DeferredSql(sqlite3 *database, const char *statement) {
    DeferredInit(database, statement);
  }
};

template <>
bool Sql::Bind<int>(const int index, const int &value);
template <>
bool Sql::Bind<unsigned int>(const int index, const unsigned int &value);
template <>
bool Sql::Bind<long>(const int index, const long &value);  // NOLINT
template <>
bool Sql::Bind<unsigned long>(const int index,  // NOLINT
                              const unsigned long &value);  // NOLINT
template <>
bool Sql::Bind<float>(const int index, const float &value);
template <>
bool Sql::Bind<double>(const int index, const double &value);
template <>
bool Sql::Bind<std::string>(const int index, const std::string &value);

template <>
int Sql::Retrieve<int>(const int index) const;
template <>
long Sql::Retrieve<long>(const int index) const;  // NOLINT
template <>
unsigned long Sql::Retrieve<unsigned long>(const int index) const;  // NOLINT
template <>
float Sql::Retrieve<float>(const int index) const;
template <>
double Sql::Retrieve<double>(const int index) const;
template <>
std::string Sql::Retrieve<std::string>(const int index) const;

}  // namespace sqlite

#include "kelvo/sql_impl.h"

#endif  // KELVO_SQL_H_
