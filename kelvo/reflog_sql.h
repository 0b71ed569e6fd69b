#ifndef KELVO_REFLOG_SQL_H_
#define KELVO_REFLOG_SQL_H_

#include <stdint.h>

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/sql.h"

// The reference log file: one row per object the repository has referenced.
class ReflogDatabase : public sqlite::Database<ReflogDatabase> {
  friend class sqlite::Database<ReflogDatabase>;

 public:
  static const float kLatestSchema;
  static const float kLatestSupportedSchema;
  static const unsigned kLatestSchemaRevision;
  static const std::string kFqrnKey;

  // Hooks of the database template.
  bool CreateEmptyDatabase();
  bool CheckSchemaCompatibility();
  bool LiveSchemaUpgradeIfNecessary();
  bool CompactDatabase() const { return true; }

  bool InsertInitialValues(const std::string &repo_name);

 protected:
  ReflogDatabase(const std::string &filename, const OpenMode open_mode)
      : sqlite::Database<ReflogDatabase>(filename, open_mode) {}
};

// Base of the reflog statements; they are compiled at their first use.
class SqlReflog : public sqlite::Sql {
 public:
  enum ReferenceType {
    kRefCatalog = 0,
    kRefCertificate = 1,
    kRefHistory = 2,
    kRefMetainfo = 3,
  };

  // The object suffix that a hash of the type carries.
  static shash::Suffix ToSuffix(const ReferenceType type);

 protected:
  SqlReflog() {}
  void DeferredInit(const ReflogDatabase *database, const char *statement) {
    sqlite::Sql::DeferredInit(database->sqlite_db(), statement);
  }
};

class SqlInsertReference : public SqlReflog {
 public:
  explicit SqlInsertReference(const ReflogDatabase *database);
  // Stamped with the current time.
  bool BindReference(const shash::Any &reference_hash,
                     const ReferenceType type);
};

class SqlCountReferences : public SqlReflog {
 public:
  explicit SqlCountReferences(const ReflogDatabase *database);
  uint64_t RetrieveCount();
};

class SqlListReferences : public SqlReflog {
 public:
  explicit SqlListReferences(const ReflogDatabase *database);
  bool BindType(const ReferenceType type);
  // Bounds above the largest signed 64-bit value are bound as that value.
  bool BindOlderThan(const uint64_t timestamp);
  shash::Any RetrieveHash() const;
};

class SqlRemoveReference : public SqlReflog {
 public:
  explicit SqlRemoveReference(const ReflogDatabase *database);
  bool BindReference(const shash::Any &reference_hash,
                     const ReferenceType type);
};

class SqlContainsReference : public SqlReflog {
 public:
  explicit SqlContainsReference(const ReflogDatabase *database);
  bool BindReference(const shash::Any &reference_hash,
                     const ReferenceType type);
  bool RetrieveAnswer();
};

class SqlGetTimestamp : public SqlReflog {
 public:
  explicit SqlGetTimestamp(const ReflogDatabase *database);
  bool BindReference(const shash::Any &reference_hash,
                     const ReferenceType type);
  uint64_t RetrieveTimestamp();
};

#endif  // KELVO_REFLOG_SQL_H_
