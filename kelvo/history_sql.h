#ifndef KELVO_HISTORY_SQL_H_
#define KELVO_HISTORY_SQL_H_

#include <stdint.h>
#include <time.h>

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/history.h"
#include "kelvo/sql.h"

namespace history {

// The history file: tags, branches and (in older files) the recycle bin.
// Files of every revision of schema 1.0 are readable; opening one read-write
// upgrades it to the latest revision.
class HistoryDatabase : public sqlite::Database<HistoryDatabase> {
  friend class sqlite::Database<HistoryDatabase>;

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

  bool InsertInitialValues(const std::string &repository_name);
  bool ContainsRecycleBin() const;

 protected:
  HistoryDatabase(const std::string &filename, const OpenMode open_mode)
      : sqlite::Database<HistoryDatabase>(filename, open_mode) {}

 private:
  bool ExecuteOneOff(const char *statement) const;
  bool UpgradeSteps();
};

// Base of every statement on a history file. Statements are compiled at
// their first use.
class SqlHistory : public sqlite::Sql {
 public:
  // The three expansions of a statement template: for revision 0, for
  // revisions 1 and 2 and for revision 3.
  struct Texts {
    explicit Texts(const char *statement_template);
    const std::string &Pick(const HistoryDatabase *database) const;

    std::string revision0;
    std::string revision1;
    std::string revision3;
  };

 protected:
  SqlHistory() {}
  void DeferredInit(const HistoryDatabase *database, const char *statement) {
    sqlite::Sql::DeferredInit(database->sqlite_db(), statement);
  }
  void DeferredInit(const HistoryDatabase *database, const Texts &texts) {
    DeferredInit(database, texts.Pick(database).c_str());
  }
};

// Reads the eight tag columns of the current row.
template <class BaseT>
class SqlRetrieveTag : public BaseT {
 public:
  History::Tag RetrieveTag() const {
    History::Tag result;
    result.name = this->RetrieveString(0);
    const std::string hash_text = this->RetrieveString(1);
    result.root_hash =
        shash::MkFromHexPtr(shash::HexPtr(hash_text), shash::kSuffixCatalog);
    result.revision = static_cast<uint64_t>(this->RetrieveInt64(2));
    result.timestamp = static_cast<time_t>(this->RetrieveInt64(3));
    result.description = this->RetrieveString(5);
    result.size = static_cast<uint64_t>(this->RetrieveInt64(6));
    result.branch = this->RetrieveString(7);
    return result;
  }
};

// Binds the rollback target: its revision and its name.
template <class BaseT, int offset>
class SqlRollback : public BaseT {
 public:
  bool BindTargetTag(const History::Tag &target_tag) {
    return this->BindInt64(offset + 1,
                           static_cast<sqlite3_int64>(target_tag.revision)) &&
           this->BindTextTransient(offset + 2, target_tag.name);
  }
};

class SqlInsertTag : public SqlHistory {
 public:
  explicit SqlInsertTag(const HistoryDatabase *database);
  bool BindTag(const History::Tag &tag);
};

class SqlRemoveTag : public SqlHistory {
 public:
  explicit SqlRemoveTag(const HistoryDatabase *database);
  bool BindName(const std::string &name);
};

class SqlFindTag : public SqlRetrieveTag<SqlHistory> {
 public:
  explicit SqlFindTag(const HistoryDatabase *database);
  bool BindName(const std::string &name);
};

class SqlFindTagByDate : public SqlRetrieveTag<SqlHistory> {
 public:
  explicit SqlFindTagByDate(const HistoryDatabase *database);
  bool BindTimestamp(const time_t timestamp);
};

class SqlFindBranchHead : public SqlRetrieveTag<SqlHistory> {
 public:
  explicit SqlFindBranchHead(const HistoryDatabase *database);
  bool BindBranchName(const std::string &branch_name);
};

class SqlCountTags : public SqlHistory {
 public:
  explicit SqlCountTags(const HistoryDatabase *database);
  unsigned RetrieveCount() const;
};

class SqlListTags : public SqlRetrieveTag<SqlHistory> {
 public:
  explicit SqlListTags(const HistoryDatabase *database);
};

class SqlGetHashes : public SqlHistory {
 public:
  explicit SqlGetHashes(const HistoryDatabase *database);
  shash::Any RetrieveHash() const;
};

class SqlRollbackTag : public SqlRollback<SqlHistory, 0> {
 public:
  explicit SqlRollbackTag(const HistoryDatabase *database);
};

class SqlListRollbackTags
    : public SqlRetrieveTag<SqlRollback<SqlHistory, 0> > {
 public:
  explicit SqlListRollbackTags(const HistoryDatabase *database);
};

class SqlListBranches : public SqlHistory {
 public:
  explicit SqlListBranches(const HistoryDatabase *database);
  History::Branch RetrieveBranch() const;
};

class SqlInsertBranch : public SqlHistory {
 public:
  explicit SqlInsertBranch(const HistoryDatabase *database);
  bool BindBranch(const History::Branch &branch);
};

// The recycle bin exists from revision 2 on.
class SqlRecycleBin : public SqlHistory {
 public:
  // Bit 0 of the flags marks a catalog hash.
  static const unsigned int kFlagCatalog = 1;

 protected:
  bool CheckSchema(const HistoryDatabase *database) const;
};

class SqlRecycleBinList : public SqlRecycleBin {
 public:
  explicit SqlRecycleBinList(const HistoryDatabase *database);
  shash::Any RetrieveHash() const;
};

class SqlRecycleBinFlush : public SqlRecycleBin {
 public:
  explicit SqlRecycleBinFlush(const HistoryDatabase *database);
};

}  // namespace history

#endif  // KELVO_HISTORY_SQL_H_
