/*
 * Declares a repository history backed by one database file: a HistoryDatabase handle and a set of
 * statement objects, all held by the history object itself. Instances come from the static
 * factories, because the constructor is private and leaves the pointers empty. Methods that change
 * tags, branches or the recycle bin are non-const, while lookups and transaction control are
 * const, so a holder of a const reference can still bracket its reads in a transaction.
 */
#ifndef KELVO_HISTORY_SQLITE_H_
#define KELVO_HISTORY_SQLITE_H_

#include <string>
#include <vector>

#include "kelvo/history.h"
#include "kelvo/history_sql.h"
#include "kelvo/util/pointer.h"

namespace history {

// The history of a repository in its history database file.
class SqliteHistory : public History {
 public:
  // Set up during static initialisation, whose order across source files is unspecified, so static
  // initialisers elsewhere must not rely on its value.
  static const std::string kPreviousRevisionKey;

  // Each returns a new object owned by the caller, or NULL.
  static SqliteHistory *Open(const std::string &file_name);
  static SqliteHistory *OpenWritable(const std::string &file_name);
  static SqliteHistory *Create(const std::string &file_name,
                               const std::string &fqrn);

  virtual ~SqliteHistory();

  virtual bool IsWritable() const;
  virtual unsigned GetNumberOfTags() const;
  virtual bool BeginTransaction() const;
  virtual bool CommitTransaction() const;

  virtual bool SetPreviousRevision(const shash::Any &history_hash);
  virtual shash::Any previous_revision() const;

  virtual bool Insert(const Tag &tag);
  virtual bool Remove(const std::string &name);
  virtual bool Exists(const std::string &name) const;
  virtual bool GetByName(const std::string &name, Tag *tag) const;
  virtual bool GetByDate(const time_t timestamp, Tag *tag) const;
  virtual bool List(std::vector<Tag> *tags) const;

  virtual bool GetBranchHead(const std::string &branch_name, Tag *tag) const;
  virtual bool ExistsBranch(const std::string &branch_name) const;
  virtual bool InsertBranch(const Branch &branch);
  virtual bool PruneBranches();
  virtual bool ListBranches(std::vector<Branch> *branches) const;

  virtual bool ListRecycleBin(std::vector<shash::Any> *hashes) const;
  virtual bool EmptyRecycleBin();

  // May run inside a transaction the caller began or in one of its own; the flags of AbortRollback
  // keep these cases apart on failure.
  virtual bool Rollback(const Tag &updated_target_tag);
  virtual bool ListTagsAffectedByRollback(const std::string &target_tag_name,
                                          std::vector<Tag> *tags) const;

  virtual bool GetHashes(std::vector<shash::Any> *hashes) const;

  virtual void TakeDatabaseFileOwnership();
  virtual void DropDatabaseFileOwnership();
  virtual bool OwnsDatabaseFile() const;
  virtual bool Vacuum();

  // Dereferences database_, so it needs an opened or created database.
  const std::string &filename() const { return database_->filename(); }

 private:
  SqliteHistory() {}

  // Outside calls with a bool as second argument do not compile, since overloads are chosen before
  // access is checked.
  static SqliteHistory *Open(const std::string &file_name,
                             const bool read_write);
  bool OpenDatabase(const std::string &file_name, const bool read_write);
  bool CreateDatabase(const std::string &file_name,
                      const std::string &repo_name);
  void PrepareQueries();
  bool Execute(const char *statement) const;
  // Undoes a refused rollback: back to its savepoint and, when the rollback
  // began the transaction, the transaction as well.
  bool AbortRollback(const bool savepoint_set,
                     const bool own_transaction) const;

  // Must stay declared ahead of the statements: members are destroyed in reverse order, so the
  // statements are gone before the database goes.
  UniquePtr<HistoryDatabase> database_;

  UniquePtr<SqlInsertTag> insert_tag_;
  UniquePtr<SqlRemoveTag> remove_tag_;
  UniquePtr<SqlFindTag> find_tag_;
  UniquePtr<SqlFindTagByDate> find_tag_by_date_;
  UniquePtr<SqlCountTags> count_tags_;
  UniquePtr<SqlListTags> list_tags_;
  UniquePtr<SqlGetHashes> get_hashes_;
  UniquePtr<SqlRollbackTag> rollback_tag_;
  UniquePtr<SqlListRollbackTags> list_rollback_tags_;
  UniquePtr<SqlListBranches> list_branches_;
  UniquePtr<SqlInsertBranch> insert_branch_;
  UniquePtr<SqlFindBranchHead> find_branch_head_;
  UniquePtr<SqlRecycleBinList> recycle_list_;
  UniquePtr<SqlRecycleBinFlush> recycle_empty_;
};

}  // namespace history

#endif  // KELVO_HISTORY_SQLITE_H_
