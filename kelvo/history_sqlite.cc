/*
 * Keeps a repository's tags, branches and recycle bin in an SQLite file. The factory methods open
 * or create the database and then run PrepareQueries, which sets up the statement objects; a
 * failure on the way gives NULL. Later calls bind values, execute or fetch rows, and reset the
 * statement for the next caller, so even const methods share this state. Methods that use the
 * writing statements need a file opened read-write. Rollback combines several of these calls under
 * a savepoint.
 */
#include "kelvo/history_sqlite.h"

#include <cassert>
#include <string>
#include <vector>

#include "kelvo/util/logging.h"

namespace history {

const std::string SqliteHistory::kPreviousRevisionKey = "previous_revision";

namespace {

// A branch without tags is abandoned; the trunk never is, even untagged:
// every history keeps it.
const char *kCountOrphans =
    "SELECT count(*) FROM branches INNER JOIN "
    "  (SELECT DISTINCT branches.branch AS abandoned_branch FROM branches "
    "   LEFT OUTER JOIN tags ON (branches.branch=tags.branch) "
    "   WHERE tags.branch IS NULL AND branches.branch <> '') "
    "ON (branches.parent=abandoned_branch);";
// Since branch is the primary key, the insertion replaces the child's row and gives it the
// abandoned branch's own parent. That parent is not NULL, as the trunk is excluded, so the table's
// checks hold.
const char *kReparentOrphans =
    "INSERT OR REPLACE INTO branches (branch, parent, initial_revision) "
    "SELECT branches.branch, abandoned_parent, branches.initial_revision "
    "  FROM branches "
    "  INNER JOIN (SELECT DISTINCT branches.branch AS abandoned_branch, "
    "              branches.parent AS abandoned_parent FROM branches "
    "              LEFT OUTER JOIN tags ON (branches.branch=tags.branch) "
    "             WHERE tags.branch IS NULL AND branches.branch <> '') "
    "  ON (branches.parent=abandoned_branch);";
// NOT IN matches nothing once the subquery returns a NULL, so this counts on tags carrying a
// branch: the upgrade fills it in for old rows and BindTag binds it as text.
const char *kDeleteAbandoned =
    "DELETE FROM branches WHERE branch <> '' AND "
    "branch NOT IN (SELECT DISTINCT branch FROM tags);";

}  // anonymous namespace

SqliteHistory *SqliteHistory::Open(const std::string &file_name) {
  return Open(file_name, false);
}

SqliteHistory *SqliteHistory::OpenWritable(const std::string &file_name) {
  return Open(file_name, true);
}

SqliteHistory *SqliteHistory::Open(const std::string &file_name,
                                   const bool read_write) {
  // The UniquePtr deletes the half-built object on the early return; Release hands the finished
  // one to the caller, who then owns it.
  UniquePtr<SqliteHistory> history(new SqliteHistory());
  if (!history->OpenDatabase(file_name, read_write)) return NULL;
  return history.Release();
}

SqliteHistory *SqliteHistory::Create(const std::string &file_name,
                                     const std::string &fqrn) {
  UniquePtr<SqliteHistory> history(new SqliteHistory());
  if (!history->CreateDatabase(file_name, fqrn)) return NULL;
  return history.Release();
}

SqliteHistory::~SqliteHistory() {
  // Statements go before the connection they were prepared on.
  recycle_empty_.Destroy();
  recycle_list_.Destroy();
  find_branch_head_.Destroy();
  insert_branch_.Destroy();
  list_branches_.Destroy();
  list_rollback_tags_.Destroy();
  rollback_tag_.Destroy();
  get_hashes_.Destroy();
  list_tags_.Destroy();
  count_tags_.Destroy();
  find_tag_by_date_.Destroy();
  find_tag_.Destroy();
  remove_tag_.Destroy();
  insert_tag_.Destroy();
  database_.Destroy();
}

bool SqliteHistory::OpenDatabase(const std::string &file_name,
                                 const bool read_write) {
  assert(!database_.IsValid());
  const HistoryDatabase::OpenMode mode =
      read_write ? HistoryDatabase::kOpenReadWrite
                 : HistoryDatabase::kOpenReadOnly;
  database_ = HistoryDatabase::Open(file_name, mode);
  if (!database_.IsValid()) {
    LogKelvo(kLogHistory, kLogDebug, "failed to open history database %s",
             file_name.c_str());
    return false;
  }
  if (!database_->HasProperty(HistoryDatabase::kFqrnKey)) {
    LogKelvo(kLogHistory, kLogDebug,
             "history database %s names no repository", file_name.c_str());
    return false;
  }
  set_fqrn(database_->GetProperty<std::string>(HistoryDatabase::kFqrnKey));
  PrepareQueries();
  return true;
}

bool SqliteHistory::CreateDatabase(const std::string &file_name,
                                   const std::string &repo_name) {
  assert(!database_.IsValid());
  assert(fqrn().empty());
  set_fqrn(repo_name);
  database_ = HistoryDatabase::Create(file_name);
  if (!database_.IsValid() || !database_->InsertInitialValues(repo_name)) {
    LogKelvo(kLogHistory, kLogDebug, "failed to create history database %s",
             file_name.c_str());
    return false;
  }
  PrepareQueries();
  return true;
}

// Constructing a statement picks its SQL by the schema revision but does not compile it, so a
// missing table shows up at the first use and not here.
void SqliteHistory::PrepareQueries() {
  assert(database_.IsValid());
  const HistoryDatabase *db = database_.weak_ref();

  find_tag_ = new SqlFindTag(db);
  find_tag_by_date_ = new SqlFindTagByDate(db);
  count_tags_ = new SqlCountTags(db);
  list_tags_ = new SqlListTags(db);
  get_hashes_ = new SqlGetHashes(db);
  list_rollback_tags_ = new SqlListRollbackTags(db);
  list_branches_ = new SqlListBranches(db);
  // Compiles only from revision 3 on; on older read-only files the look-up
  // then fails instead of stopping the program.
  find_branch_head_ = new SqlFindBranchHead(db);

  // The constructor asserts that the table exists, so files before revision 2 leave recycle_list_
  // unset; ListRecycleBin makes the same test before it uses the pointer.
  if (database_->ContainsRecycleBin()) recycle_list_ = new SqlRecycleBinList(db);

  // On a read-only file these pointers stay unset, which is why the methods that use them assert
  // IsWritable first.
  if (IsWritable()) {
    insert_tag_ = new SqlInsertTag(db);
    remove_tag_ = new SqlRemoveTag(db);
    rollback_tag_ = new SqlRollbackTag(db);
    recycle_empty_ = new SqlRecycleBinFlush(db);
    insert_branch_ = new SqlInsertBranch(db);
  }
}

bool SqliteHistory::Execute(const char *statement) const {
  return sqlite::Sql(database_->sqlite_db(), statement).Execute();
}

bool SqliteHistory::IsWritable() const {
  assert(database_.IsValid());
  return database_->read_write();
}

unsigned SqliteHistory::GetNumberOfTags() const {
  assert(database_.IsValid());
  // A damaged file (its table gone, say) counts no tags instead of
  // stopping the process.
  const bool fetched = count_tags_->FetchRow();
  const unsigned count = fetched ? count_tags_->RetrieveCount() : 0;
  const bool reset = count_tags_->Reset();
  // A result of 0 thus stands for an empty table as well as for a failure; the log entry marks the
  // failure.
  if (!fetched || !reset) {
    LogKelvo(kLogHistory, kLogDebug, "failed to count the tags of %s",
             filename().c_str());
    return 0;
  }
  return count;
}

// SQLite transactions do not nest: inside an open one this returns false, and Rollback takes that
// as the sign to leave the commit to its caller.
bool SqliteHistory::BeginTransaction() const {
  assert(database_.IsValid());
  return database_->BeginTransaction();
}

bool SqliteHistory::CommitTransaction() const {
  assert(database_.IsValid());
  return database_->CommitTransaction();
}

bool SqliteHistory::SetPreviousRevision(const shash::Any &history_hash) {
  assert(database_.IsValid());
  assert(IsWritable());
  return database_->SetProperty(kPreviousRevisionKey, history_hash.ToString());
}

shash::Any SqliteHistory::previous_revision() const {
  assert(database_.IsValid());
  const std::string hash_text =
      database_->GetPropertyDefault<std::string>(kPreviousRevisionKey, "");
  return shash::MkFromHexPtr(shash::HexPtr(hash_text), shash::kSuffixHistory);
}

bool SqliteHistory::Insert(const Tag &tag) {
  assert(database_.IsValid());
  assert(IsWritable());
  const bool success = insert_tag_->BindTag(tag) && insert_tag_->Execute();
  // A refused row (name taken, unknown branch) leaves the statement in its
  // error state; the reset clears it for the next insertion.
  insert_tag_->Reset();
  return success;
}

bool SqliteHistory::Remove(const std::string &name) {
  assert(database_.IsValid());
  assert(IsWritable());
  Tag scratch;
  // A name that is not found counts as removed, so repeating a removal succeeds.
  if (!GetByName(name, &scratch)) return true;
  const bool success = remove_tag_->BindName(name) && remove_tag_->Execute();
  // Reset stands first so that it runs even after a failed deletion.
  return remove_tag_->Reset() && success;
}

bool SqliteHistory::Exists(const std::string &name) const {
  Tag scratch;
  return GetByName(name, &scratch);
}

bool SqliteHistory::GetByName(const std::string &name, Tag *tag) const {
  assert(database_.IsValid());
  assert(tag != NULL);
  const bool found = find_tag_->BindName(name) && find_tag_->FetchRow();
  // The row has to be copied out before the Reset below ends it. On a miss the caller's tag stays
  // untouched, and an error looks the same as an absent name.
  if (found) *tag = find_tag_->RetrieveTag();
  find_tag_->Reset();
  return found;
}

bool SqliteHistory::GetByDate(const time_t timestamp, Tag *tag) const {
  assert(database_.IsValid());
  assert(tag != NULL);
  const bool found = find_tag_by_date_->BindTimestamp(timestamp) &&
                     find_tag_by_date_->FetchRow();
  if (found) *tag = find_tag_by_date_->RetrieveTag();
  find_tag_by_date_->Reset();
  return found;
}

// Appends without clearing the vector. The loop stops at the last row and on an error alike, so
// success is judged by Reset; rows read before a failure remain in the vector.
bool SqliteHistory::List(std::vector<Tag> *tags) const {
  assert(database_.IsValid());
  assert(tags != NULL);
  while (list_tags_->FetchRow()) tags->push_back(list_tags_->RetrieveTag());
  return list_tags_->Reset();
}

bool SqliteHistory::GetBranchHead(const std::string &branch_name,
                                  Tag *tag) const {
  assert(database_.IsValid());
  assert(tag != NULL);
  const bool found = find_branch_head_->BindBranchName(branch_name) &&
                     find_branch_head_->FetchRow();
  if (found) *tag = find_branch_head_->RetrieveTag();
  find_branch_head_->Reset();
  return found;
}

// Goes through ListBranches, so it also works on files before revision 3, where the trunk, named
// '', is the one branch found. A failed listing reads as absent.
bool SqliteHistory::ExistsBranch(const std::string &branch_name) const {
  std::vector<Branch> branches;
  if (!ListBranches(&branches)) return false;
  for (unsigned i = 0; i < branches.size(); ++i) {
    if (branches[i].branch == branch_name) return true;
  }
  return false;
}

bool SqliteHistory::InsertBranch(const Branch &branch) {
  assert(database_.IsValid());
  assert(IsWritable());
  const bool success =
      insert_branch_->BindBranch(branch) && insert_branch_->Execute();
  insert_branch_->Reset();
  return success;
}

bool SqliteHistory::PruneBranches() {
  assert(database_.IsValid());
  sqlite::Sql count_orphans(database_->sqlite_db(), kCountOrphans);
  sqlite::Sql reparent_orphans(database_->sqlite_db(), kReparentOrphans);

  // Each pass lifts the children of abandoned branches one level up, until
  // no branch hangs below an abandoned one.
  while (true) {
    if (!count_orphans.FetchRow()) return false;
    const int64_t count = count_orphans.RetrieveInt64(0);
    assert(count >= 0);
    if (count == 0) break;
    // Without the reset, the next pass would step on from the old result instead of counting
    // again.
    const bool reset = count_orphans.Reset();
    assert(reset);
    (void)reset;
    // Take a under the trunk, b under a and c under b, with tags on c alone. The count is 2; the
    // first pass puts b under the trunk and c under a, the second puts c under the trunk, and the
    // count drops to 0.
    const bool success = reparent_orphans.Execute();
    reparent_orphans.Reset();
    if (!success) return false;
  }

  // Comes last: the foreign key would refuse to delete an abandoned branch that still had a tagged
  // child.
  return Execute(kDeleteAbandoned);
}

bool SqliteHistory::ListBranches(std::vector<Branch> *branches) const {
  assert(database_.IsValid());
  assert(branches != NULL);
  while (list_branches_->FetchRow())
    branches->push_back(list_branches_->RetrieveBranch());
  return list_branches_->Reset();
}

bool SqliteHistory::ListRecycleBin(std::vector<shash::Any> *hashes) const {
  assert(database_.IsValid());
  assert(hashes != NULL);
  if (!database_->ContainsRecycleBin()) return false;
  // Unlike List and ListBranches, this replaces what the vector held; the early return above
  // leaves it alone.
  hashes->clear();
  while (recycle_list_->FetchRow())
    hashes->push_back(recycle_list_->RetrieveHash());
  return recycle_list_->Reset();
}

bool SqliteHistory::EmptyRecycleBin() {
  assert(database_.IsValid());
  assert(IsWritable());
  const bool success = recycle_empty_->Execute();
  return recycle_empty_->Reset() && success;
}

// ROLLBACK TO undoes the changes but keeps the savepoint open, so the RELEASE has to follow to
// remove it. A caller's transaction stays open with its earlier work; one begun by Rollback is
// ended here. The result is false on both paths, so Rollback can return it directly.
bool SqliteHistory::AbortRollback(const bool savepoint_set,
                                  const bool own_transaction) const {
  if (savepoint_set) {
    Execute("ROLLBACK TO SAVEPOINT history_rollback;");
    Execute("RELEASE SAVEPOINT history_rollback;");
  }
  if (own_transaction) Execute("ROLLBACK;");
  return false;
}

bool SqliteHistory::Rollback(const Tag &updated_target_tag) {
  assert(database_.IsValid());
  assert(IsWritable());

  // Fails inside a caller's transaction: then the caller commits.
  const bool own_transaction = BeginTransaction();

  Tag stored_target;
  if (!GetByName(updated_target_tag.name, &stored_target))
    return AbortRollback(false, own_transaction);
  assert(stored_target.description == updated_target_tag.description);

  // All or nothing: a refused rollback leaves every tag where it was, also
  // inside a transaction that the caller goes on to commit.
  if (!Execute("SAVEPOINT history_rollback;"))
    return AbortRollback(false, own_transaction);

  // Binds the stored tag, not the updated one: the stored revision marks where the history is cut.
  // With 5 stored and 9 in the updated tag, binding 9 would leave other tags at 6 to 9 in place.
  const bool deleted = rollback_tag_->BindTargetTag(stored_target) &&
                       rollback_tag_->Execute();
  rollback_tag_->Reset();
  if (!deleted) return AbortRollback(true, own_transaction);

  // A target on another branch is still there.
  if (Exists(updated_target_tag.name))
    return AbortRollback(true, own_transaction);
  if (!Insert(updated_target_tag)) return AbortRollback(true, own_transaction);

  if (!Execute("RELEASE SAVEPOINT history_rollback;"))
    return AbortRollback(true, own_transaction);
  // The savepoint is already released, so a failed commit leaves just the transaction to undo.
  // Inside a caller's transaction, success is not final until that caller commits.
  if (own_transaction && !CommitTransaction()) {
    Execute("ROLLBACK;");
    return false;
  }
  return true;
}

// Selects by the same condition that Rollback deletes by, so a target on the trunk is itself in
// the list. An unknown target gives false and leaves the vector as it was.
bool SqliteHistory::ListTagsAffectedByRollback(
    const std::string &target_tag_name, std::vector<Tag> *tags) const {
  assert(database_.IsValid());
  assert(tags != NULL);
  Tag target_tag;
  if (!GetByName(target_tag_name, &target_tag)) return false;

  if (!list_rollback_tags_->BindTargetTag(target_tag)) {
    list_rollback_tags_->Reset();
    return false;
  }
  while (list_rollback_tags_->FetchRow())
    tags->push_back(list_rollback_tags_->RetrieveTag());
  return list_rollback_tags_->Reset();
}

// Tags that share a root hash add it once; hashes already in the vector are not compared.
bool SqliteHistory::GetHashes(std::vector<shash::Any> *hashes) const {
  assert(database_.IsValid());
  assert(hashes != NULL);
  while (get_hashes_->FetchRow()) hashes->push_back(get_hashes_->RetrieveHash());
  return get_hashes_->Reset();
}

void SqliteHistory::TakeDatabaseFileOwnership() {
  assert(database_.IsValid());
  database_->TakeFileOwnership();
}

void SqliteHistory::DropDatabaseFileOwnership() {
  assert(database_.IsValid());
  database_->DropFileOwnership();
}

bool SqliteHistory::OwnsDatabaseFile() const {
  assert(database_.IsValid());
  return database_->OwnsFile();
}

// SQLite refuses to vacuum inside a transaction, so an open one must end first. This is the step
// that shrinks the file after an upgrade has flushed the recycle bin.
bool SqliteHistory::Vacuum() {
  assert(database_.IsValid());
  assert(IsWritable());
  return database_->Vacuum();
}

}  // namespace history
