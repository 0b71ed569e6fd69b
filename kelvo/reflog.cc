/*
 * Records object hashes, their kind and the time of recording in an SQLite file. Open and Create
 * attach the database and set up the statements, so an instance that reaches a caller is ready to
 * use. The operations on references then bind their values, execute or fetch, copy out the result
 * columns and reset the statement for its next use. These statement objects are shared by calls on
 * one instance, const methods included, so two calls that use the same one must not overlap.
 */
#include "kelvo/reflog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <limits>
#include <string>
#include <vector>

#include "kelvo/util/logging.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"

namespace manifest {

Reflog *Reflog::Open(const std::string &database_path) {
  // Until Release hands the object to the caller, the UniquePtr owns it, so the early return on
  // failure deletes the partly set up Reflog.
  UniquePtr<Reflog> reflog(new Reflog());
  if (!reflog->OpenDatabase(database_path)) return NULL;
  LogKelvo(kLogReflog, kLogDebug, "opened reflog database %s",
           database_path.c_str());
  return reflog.Release();
}

Reflog *Reflog::Create(const std::string &database_path,
                       const std::string &repo_name) {
  UniquePtr<Reflog> reflog(new Reflog());
  if (!reflog->CreateDatabase(database_path, repo_name)) return NULL;
  LogKelvo(kLogReflog, kLogDebug, "created reflog database %s for %s",
           database_path.c_str(), repo_name.c_str());
  return reflog.Release();
}

bool Reflog::HashDatabase(const std::string &database_path,
                          shash::Any *hash_reflog) {
  assert(hash_reflog != NULL);
  if (!shash::HashFile(database_path, hash_reflog)) {
    LogKelvo(kLogReflog, kLogDebug, "failed to hash reflog %s",
             database_path.c_str());
    return false;
  }
  return true;
}

// Uses the first line only and trims the white space around it. *checksum keeps its old value when
// the file cannot be opened or yields no line.
bool Reflog::ReadChecksum(const std::string &path, shash::Any *checksum) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::string line;
  const bool has_line = GetLineFd(fd, &line);
  close(fd);
  if (!has_line) return false;
  *checksum = shash::MkFromHexPtr(shash::HexPtr(Trim(line)));
  return true;
}

bool Reflog::WriteChecksum(const std::string &path, const shash::Any &value) {
  // O_TRUNC matters when the old content is longer than the new hash: without it the tail of the
  // old text would stay behind the new one.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const std::string hex_hash = value.ToString();
  const bool success = SafeWrite(fd, hex_hash.data(), hex_hash.length());
  close(fd);
  return success;
}

Reflog::~Reflog() {
  // Statements go before the connection they were prepared on.
  get_timestamp_.Destroy();
  contains_reference_.Destroy();
  remove_reference_.Destroy();
  list_references_.Destroy();
  count_references_.Destroy();
  insert_reference_.Destroy();
  database_.Destroy();
}

// The repository name is stored before any statement object exists. After a failure the statement
// pointers are still unset, so the object is of no use and Create drops it.
bool Reflog::CreateDatabase(const std::string &database_path,
                            const std::string &repo_name) {
  assert(!database_.IsValid());
  database_ = ReflogDatabase::Create(database_path);
  if (!database_.IsValid() || !database_->InsertInitialValues(repo_name)) {
    LogKelvo(kLogReflog, kLogDebug, "failed to create reflog database %s",
             database_path.c_str());
    return false;
  }
  PrepareQueries();
  return true;
}

bool Reflog::OpenDatabase(const std::string &database_path) {
  assert(!database_.IsValid());
  // Opened for writing even if the caller just wants lookups, since the same instance also serves
  // AddReference and Remove.
  database_ =
      ReflogDatabase::Open(database_path, ReflogDatabase::kOpenReadWrite);
  if (!database_.IsValid()) {
    LogKelvo(kLogReflog, kLogDebug, "failed to open reflog database %s",
             database_path.c_str());
    return false;
  }
  PrepareQueries();
  return true;
}

// The statements get a borrowed pointer while database_ keeps ownership, so the database must
// outlive them. Their SQL is compiled at first use, which is why a missing table shows up in the
// later operations and not here.
void Reflog::PrepareQueries() {
  assert(database_.IsValid());
  const ReflogDatabase *db = database_.weak_ref();
  insert_reference_ = new SqlInsertReference(db);
  count_references_ = new SqlCountReferences(db);
  list_references_ = new SqlListReferences(db);
  remove_reference_ = new SqlRemoveReference(db);
  contains_reference_ = new SqlContainsReference(db);
  get_timestamp_ = new SqlGetTimestamp(db);
}

// Adding a known hash succeeds and replaces its row, which renews the time stamp. Reset stands on
// the left of the && so that it runs even after a failed bind or execute; otherwise the next call
// would meet a statement still in use.
bool Reflog::AddReference(const shash::Any &hash,
                          const SqlReflog::ReferenceType type) {
  const bool success = insert_reference_->BindReference(hash, type) &&
                       insert_reference_->Execute();
  return insert_reference_->Reset() && success;
}

bool Reflog::AddCertificate(const shash::Any &certificate) {
  // The kind goes into a column of its own, chosen by the constant below and not by the hash.
  // Without this check a catalog hash passed here would be filed as a certificate without any
  // error.
  assert(certificate.HasSuffix() &&
         certificate.suffix == shash::kSuffixCertificate);
  return AddReference(certificate, SqlReflog::kRefCertificate);
}

bool Reflog::AddCatalog(const shash::Any &catalog) {
  assert(catalog.HasSuffix() && catalog.suffix == shash::kSuffixCatalog);
  return AddReference(catalog, SqlReflog::kRefCatalog);
}

bool Reflog::AddHistory(const shash::Any &history) {
  assert(history.HasSuffix() && history.suffix == shash::kSuffixHistory);
  return AddReference(history, SqlReflog::kRefHistory);
}

bool Reflog::AddMetainfo(const shash::Any &metainfo) {
  assert(metainfo.HasSuffix() && metainfo.suffix == shash::kSuffixMetainfo);
  return AddReference(metainfo, SqlReflog::kRefMetainfo);
}

// A damaged file (its table gone, say) lets the statements fail: the
// operations below fail then, and the process goes on.
bool Reflog::ContainsReference(const shash::Any &hash,
                               const SqlReflog::ReferenceType type) const {
  // The query is a count, which gives one row even when nothing matches. No row therefore means
  // failure, not absence; both are returned as false, and only the log message tells them apart.
  const bool fetching = contains_reference_->BindReference(hash, type) &&
                        contains_reference_->FetchRow();
  // Has to be read before the reset, after which the row is no longer available.
  const bool answer = fetching && contains_reference_->RetrieveAnswer();
  const bool reset = contains_reference_->Reset();
  if (!fetching || !reset) {
    LogKelvo(kLogReflog, kLogDebug, "failed to look up %s in the reflog",
             hash.ToStringWithSuffix().c_str());
    return false;
  }
  return answer;
}

bool Reflog::ContainsCertificate(const shash::Any &certificate) const {
  assert(certificate.HasSuffix() &&
         certificate.suffix == shash::kSuffixCertificate);
  return ContainsReference(certificate, SqlReflog::kRefCertificate);
}

bool Reflog::ContainsCatalog(const shash::Any &catalog) const {
  assert(catalog.HasSuffix() && catalog.suffix == shash::kSuffixCatalog);
  return ContainsReference(catalog, SqlReflog::kRefCatalog);
}

bool Reflog::ContainsHistory(const shash::Any &history) const {
  assert(history.HasSuffix() && history.suffix == shash::kSuffixHistory);
  return ContainsReference(history, SqlReflog::kRefHistory);
}

bool Reflog::ContainsMetainfo(const shash::Any &metainfo) const {
  assert(metainfo.HasSuffix() && metainfo.suffix == shash::kSuffixMetainfo);
  return ContainsReference(metainfo, SqlReflog::kRefMetainfo);
}

// This query returns no row for an unknown catalog, so false covers both "not recorded" and a
// failed statement. *timestamp is written only when true is returned.
bool Reflog::GetCatalogTimestamp(const shash::Any &catalog,
                                 uint64_t *timestamp) const {
  assert(catalog.HasSuffix() && catalog.suffix == shash::kSuffixCatalog);
  assert(timestamp != NULL);
  const bool found =
      get_timestamp_->BindReference(catalog, SqlReflog::kRefCatalog) &&
      get_timestamp_->FetchRow();
  uint64_t value = 0;
  if (found) value = get_timestamp_->RetrieveTimestamp();
  if (!get_timestamp_->Reset()) return false;
  if (found) *timestamp = value;
  return found;
}

// Deleting a row that does not exist is no error in SQL, so true does not prove that the hash was
// recorded.
bool Reflog::Remove(const shash::Any &hash) {
  SqlReflog::ReferenceType type;
  switch (hash.suffix) {
    case shash::kSuffixCatalog:
      type = SqlReflog::kRefCatalog;
      break;
    case shash::kSuffixHistory:
      type = SqlReflog::kRefHistory;
      break;
    case shash::kSuffixCertificate:
      type = SqlReflog::kRefCertificate;
      break;
    case shash::kSuffixMetainfo:
      type = SqlReflog::kRefMetainfo;
      break;
    default:
      // Leaves before the statement is touched, so there is nothing to reset.
      return false;
  }
  const bool success = remove_reference_->BindReference(hash, type) &&
                       remove_reference_->Execute();
  return remove_reference_->Reset() && success;
}

bool Reflog::List(const SqlReflog::ReferenceType type,
                  std::vector<shash::Any> *hashes) const {
  // The largest bound is cut to the largest signed value by BindOlderThan, and times taken from
  // the clock lie below it, so the age filter drops none of them.
  return ListOlderThan(type, std::numeric_limits<uint64_t>::max(), hashes);
}

bool Reflog::ListOlderThan(const SqlReflog::ReferenceType type,
                           const uint64_t timestamp,
                           std::vector<shash::Any> *hashes) const {
  assert(hashes != NULL);
  // Cleared before binding, so a failed bind leaves an empty list and not the caller's old
  // content.
  hashes->clear();
  const bool success_bind = list_references_->BindType(type) &&
                            list_references_->BindOlderThan(timestamp);
  if (!success_bind) {
    list_references_->Reset();
    LogKelvo(kLogReflog, kLogDebug, "failed to list the reflog");
    return false;
  }
  // The loop just stops when no further row comes; the result of Reset decides what is returned.
  // Hashes fetched before a failure stay in the vector, so its content counts only when the result
  // is true.
  while (list_references_->FetchRow())
    hashes->push_back(list_references_->RetrieveHash());
  return list_references_->Reset();
}

// Counts rows of all kinds together. A failure also gives 0, so a caller cannot tell it from an
// empty log by the value.
uint64_t Reflog::CountEntries() {
  const bool fetched = count_references_->FetchRow();
  const uint64_t count = fetched ? count_references_->RetrieveCount() : 0;
  const bool reset = count_references_->Reset();
  if (!fetched || !reset) {
    LogKelvo(kLogReflog, kLogDebug, "failed to count the reflog entries");
    return 0;
  }
  return count;
}

// Outside a transaction SQLite commits each statement by itself; between this call and
// CommitTransaction, added and removed references take effect together.
bool Reflog::BeginTransaction() { return database_->BeginTransaction(); }

bool Reflog::CommitTransaction() { return database_->CommitTransaction(); }

void Reflog::TakeDatabaseFileOwnership() { database_->TakeFileOwnership(); }

void Reflog::DropDatabaseFileOwnership() { database_->DropFileOwnership(); }

bool Reflog::OwnsDatabaseFile() const { return database_->OwnsFile(); }

bool Reflog::Vacuum() { return database_->Vacuum(); }

// Reads back the repository name that CreateDatabase stored through InsertInitialValues.
std::string Reflog::fqrn() const {
  return database_->GetProperty<std::string>(ReflogDatabase::kFqrnKey);
}

std::string Reflog::database_file() const { return database_->filename(); }

}  // namespace manifest
