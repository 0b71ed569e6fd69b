#ifndef KELVO_REFLOG_H_
#define KELVO_REFLOG_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/reflog_sql.h"
#include "kelvo/util/pointer.h"

namespace manifest {

// Every top-level object a repository has referenced, with the time it was
// recorded. Always writable.
class Reflog {
 public:
  // Both return a new object owned by the caller, or NULL.
  static Reflog *Open(const std::string &database_path);
  static Reflog *Create(const std::string &database_path,
                        const std::string &repo_name);

  // The content hash of the file, in the algorithm preset in *hash; false
  // when the file cannot be read.
  static bool HashDatabase(const std::string &database_path,
                           shash::Any *hash_reflog);
  static bool ReadChecksum(const std::string &path, shash::Any *checksum);
  static bool WriteChecksum(const std::string &path, const shash::Any &value);

  ~Reflog();

  // Each hash must carry the object suffix of its kind.
  bool AddCertificate(const shash::Any &certificate);
  bool AddCatalog(const shash::Any &catalog);
  bool AddHistory(const shash::Any &history);
  bool AddMetainfo(const shash::Any &metainfo);

  bool ContainsCertificate(const shash::Any &certificate) const;
  bool ContainsCatalog(const shash::Any &catalog) const;
  bool ContainsHistory(const shash::Any &history) const;
  bool ContainsMetainfo(const shash::Any &metainfo) const;

  bool GetCatalogTimestamp(const shash::Any &catalog,
                           uint64_t *timestamp) const;

  // The kind follows from the suffix; a hash without one removes nothing.
  bool Remove(const shash::Any &hash);

  bool List(const SqlReflog::ReferenceType type,
            std::vector<shash::Any> *hashes) const;
  // Strictly older than the time stamp, newest first.
  bool ListOlderThan(const SqlReflog::ReferenceType type,
                     const uint64_t timestamp,
                     std::vector<shash::Any> *hashes) const;

  uint64_t CountEntries();

  bool BeginTransaction();
  bool CommitTransaction();

  void TakeDatabaseFileOwnership();
  void DropDatabaseFileOwnership();
  bool OwnsDatabaseFile() const;
  bool Vacuum();

  std::string fqrn() const;
  std::string database_file() const;

 private:
  Reflog() {}

  bool CreateDatabase(const std::string &database_path,
                      const std::string &repo_name);
  bool OpenDatabase(const std::string &database_path);
  void PrepareQueries();

  bool AddReference(const shash::Any &hash, const SqlReflog::ReferenceType type);
  bool ContainsReference(const shash::Any &hash,
                         const SqlReflog::ReferenceType type) const;

  UniquePtr<ReflogDatabase> database_;

  UniquePtr<SqlInsertReference> insert_reference_;
  UniquePtr<SqlCountReferences> count_references_;
  UniquePtr<SqlListReferences> list_references_;
  UniquePtr<SqlRemoveReference> remove_reference_;
  UniquePtr<SqlContainsReference> contains_reference_;
  UniquePtr<SqlGetTimestamp> get_timestamp_;
};

}  // namespace manifest

#endif  // KELVO_REFLOG_H_
