/*
 * Runs one set of tests against two implementations of the history interface, the SQLite-backed
 * SqliteHistory and the in-memory MockHistory. A typed fixture hides the difference: it hands out
 * names, creates, opens and closes histories, and builds the dummy tags to compare with. A typical
 * test creates a history, changes it, closes it and opens it again under the same name, so that
 * the second half sees only what was really kept. Tests about the file itself skip the mock and
 * look into the database with a separate raw connection, which they use while the history is
 * closed. Legacy database files are unpacked into a sandbox directory before each SQLite test and
 * removed after it.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/history.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/prng.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/catalog_mocks.h"
#include "test/common/testutil.h"

using history::History;
using history::SqliteHistory;

namespace {

#include "test/unittests/history_legacy_data.inc"

// Rows of a query on the raw file, one line per row, columns joined by "|";
// "ERROR" when the query cannot run.
std::string RawQuery(const std::string &path, const std::string &query) {
  sqlite3 *db = NULL;
  // Without the create flag a missing file gives "ERROR" here instead of a new, empty database
  // that would answer later queries.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, NULL) !=
      SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and that handle has to be closed
    // too. Closing a NULL handle does nothing.
    sqlite3_close(db);
    return "ERROR";
  }
  std::string result;
  sqlite3_stmt *stmt = NULL;
  // Syntax errors and missing tables or columns show up here, while a violated table constraint
  // shows up only when the statement is stepped. Both end as "ERROR", so callers can't tell them
  // apart.
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, NULL) != SQLITE_OK) {
    sqlite3_close(db);
    return "ERROR";
  }
  int retval;
  // Statements that yield no rows, such as CREATE, DELETE or DROP, finish at the first step and
  // leave the result empty. Callers therefore compare with "" to see that such a statement worked.
  while ((retval = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) result += "|";
      const unsigned char *text = sqlite3_column_text(stmt, i);
      // SQL NULL is spelled out to keep it apart from empty text: a row of '', NULL and 0 becomes
      // "|NULL|0".
      result += (text == NULL) ? "NULL" : reinterpret_cast<const char *>(text);
    }
    result += "\n";
  }
  // The statement must go first, because sqlite3_close refuses to close a connection that still
  // has unfinalized statements.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // Any end other than SQLITE_DONE drops the rows gathered so far, so a partial result can't pass
  // for a complete one.
  return (retval == SQLITE_DONE) ? result : "ERROR";
}

}  // anonymous namespace

// Fixture that is instantiated once per history class. The public-looking helpers without a type
// argument forward to private overloads, one for SqliteHistory and one for MockHistory, so test
// bodies need no knowledge of which one they run on.
template <class HistoryT>
class T_History : public ::testing::Test {
 private:
  // Empty tag that turns HistoryT into a function argument. Passing type<HistoryT>() lets overload
  // resolution pick the matching helper at compile time; a further history class needs its own
  // overload of each such helper.
  template <class T>
  struct type {};

 protected:
  typedef std::vector<History::Tag> TagVector;
  typedef std::map<std::string, MockHistory *> MockHistoryMap;

  static const char sandbox[];
  static const std::string fqrn;
  static const std::string history_v1_r0_path;
  static const std::string history_v1_r1_path;
  static const std::string history_v1_r2_path;

  // The directory has to exist before the legacy files are written into it. The mock touches no
  // disk and skips both steps.
  virtual void SetUp() {
    if (NeedsSandbox()) {
      ASSERT_TRUE(MkdirDeep(std::string(sandbox), 0700))
          << "failed to create sandbox";
      PrepareLegacyHistoryDBs();
    }
    // The fixed seed makes the sizes and hashes from GetDummyTags and the mock names the same on
    // every run, so a failure can be repeated.
    prng_.InitSeed(42);
  }

  // Mocks are freed here and not in CloseHistory, since a test may open a closed mock again by its
  // name. For SqliteHistory the map is empty, and each test must have closed its histories itself.
  virtual void TearDown() {
    if (NeedsSandbox()) {
      const bool retval = RemoveTree(sandbox);
      ASSERT_TRUE(retval) << "failed to remove sandbox";
    }
    for (typename MockHistoryMap::iterator i = mock_history_map_.begin();
         i != mock_history_map_.end(); ++i) {
      delete i->second;
    }
    mock_history_map_.clear();
  }

  // Yields a name for a history that does not exist yet. For SQLite it is a path in the sandbox,
  // for the mock a mere map key.
  std::string GetHistoryFilename() const {
    const std::string name = GetHistoryFilename(type<HistoryT>());
    CheckEmpty(name);
    return name;
  }

  History *CreateHistory(const std::string &path) {
    return CreateHistory(type<HistoryT>(), path);
  }
  History *OpenHistory(const std::string &path) {
    return OpenHistory(type<HistoryT>(), path);
  }
  History *OpenWritableHistory(const std::string &path) {
    return OpenWritableHistory(type<HistoryT>(), path);
  }
  // The downcast picks the overload by static type, so the pointer must come from this fixture's
  // own create or open helpers.
  void CloseHistory(History *history) {
    CloseHistory(static_cast<HistoryT *>(history));
  }
  bool NeedsSandbox() const { return NeedsSandbox(type<HistoryT>()); }
  // Needing no sandbox is what defines a mock here, so a new file-based type has to answer true in
  // NeedsSandbox or the file tests would be skipped for it.
  bool IsMocked() const { return !NeedsSandbox(); }

  // The root hash is not drawn from the seeded prng_, so tests must compare with the returned tag
  // and not with a fixed hash. Two calls with default arguments give the same name and revision,
  // which InsertTwice relies on. The branch is left at its default.
  History::Tag GetDummyTag(const std::string &name = "foobar",
                           const uint64_t revision = 42,
                           const time_t timestamp = 1492266893) const {
    shash::Any root_hash(shash::kSha1);
    root_hash.Randomize();
    History::Tag tag;
    tag.name = name;
    tag.root_hash = root_hash;
    tag.size = 1337;
    tag.revision = revision;
    tag.timestamp = timestamp;
    tag.description = "This is just a small dummy";
    return tag;
  }

  // Tag i is called "dummy" plus i and has revision i, so the vector runs from oldest to newest by
  // revision. The time stamp is the same for every tag, which leaves the revision as the only
  // thing to order them by. Each call moves prng_ on, so a second call gives the same names with
  // newly drawn hashes and sizes.
  TagVector GetDummyTags(const unsigned int count) const {
    TagVector result;
    result.reserve(count);
    for (unsigned int i = 0; i < count; ++i) {
      shash::Any root_hash(shash::kSha1);
      root_hash.Randomize(&prng_);
      History::Tag tag;
      tag.name = "dummy" + StringifyInt(i);
      tag.root_hash = root_hash;
      tag.size = prng_.Next(1024);
      tag.revision = i;
      tag.timestamp = 1492266893;
      tag.description =
          "This is just a small dummy with number " + StringifyInt(i);
      result.push_back(tag);
    }
    return result;
  }

  // Uses EXPECT throughout, so that one run reports every field that differs. A field added to the
  // tag must be added here, or the tests won't notice when it is lost.
  void CompareTags(const History::Tag &lhs, const History::Tag &rhs) const {
    EXPECT_EQ(lhs.name, rhs.name);
    EXPECT_EQ(lhs.root_hash, rhs.root_hash);
    EXPECT_EQ(lhs.size, rhs.size);
    EXPECT_EQ(lhs.revision, rhs.revision);
    EXPECT_EQ(lhs.timestamp, rhs.timestamp);
    EXPECT_EQ(lhs.description, rhs.description);
    EXPECT_EQ(lhs.branch, rhs.branch);
  }

  void PrepareLegacyHistoryDBs() const {
    UnpackHistory(kLegacyHistoryR0, history_v1_r0_path);
    UnpackHistory(kLegacyHistoryR1, history_v1_r1_path);
    UnpackHistory(kLegacyHistoryR2, history_v1_r2_path);
  }

  // Undoes the two layers of the embedded data, first base64 and then zlib, and writes the
  // resulting database file to dest.
  void UnpackHistory(const std::string &base64, const std::string &dest) const {
    // Padded base64 comes in groups of four characters, so another length means the embedded text
    // was cut or damaged.
    ASSERT_EQ(0u, base64.length() % 4);
    std::string decoded;
    ASSERT_TRUE(Debase64(base64, &decoded)) << "failed to decode base64";
    // Decompression allocates this buffer and leaves it to the caller, hence the free() at the
    // end.
    void *unpacked = NULL;
    uint64_t unpacked_size = 0;
    ASSERT_TRUE(zlib::DecompressMem2Mem(decoded.data(), decoded.size(),
                                        &unpacked, &unpacked_size))
        << "failed to decompress";
    // The explicit size keeps zero bytes in the binary database, where a plain C string would stop
    // at the first one. A failed assertion in WriteFile returns only from WriteFile, so the buffer
    // is still freed.
    WriteFile(dest, std::string(static_cast<char *>(unpacked), unpacked_size));
    free(unpacked);
  }

  void WriteFile(const std::string &path, const std::string &content) const {
    FILE *f = fopen(path.c_str(), "w+");
    ASSERT_NE(static_cast<FILE *>(NULL), f)
        << "failed to open. errno: " << errno;
    // A short write is only an EXPECT failure, so that the file still gets closed below.
    const size_t bytes_written = fwrite(content.data(), 1, content.length(), f);
    EXPECT_EQ(content.length(), bytes_written)
        << "failed to write. errno: " << errno;
    // Buffered data may reach the disk only on closing, so a full disk can show up here even after
    // fwrite reported every byte.
    ASSERT_EQ(0, fclose(f)) << "failed to close. errno: " << errno;
  }

  // Mutable because the const helpers that make tags and names advance the generator.
  mutable Prng prng_;

 private:
  // Fails if the string is empty. It is a function of its own because ASSERT macros return without
  // a value and can't be used in GetHistoryFilename, which returns a string.
  void CheckEmpty(const std::string &str) const { ASSERT_FALSE(str.empty()); }

  // Opening a mock means finding the object that CreateHistory stored under this name; an unknown
  // name gives NULL, like a file that can't be opened. The same object comes back every time, so
  // changing its writable flag also changes it for pointers handed out earlier.
  MockHistory *OpenMockHistory(const std::string &path, const bool writable) {
    typename MockHistoryMap::const_iterator i = mock_history_map_.find(path);
    if (i == mock_history_map_.end()) return NULL;
    i->second->set_writable(writable);
    return i->second;
  }

  std::string GetHistoryFilename(const type<SqliteHistory>) const {
    return CreateTempPath(std::string(sandbox) + "/history", 0600);
  }
  // Draws numbers until one is not in use. The lookup uses count(), which adds no entry, so a name
  // that was only handed out stays unknown to OpenMockHistory.
  std::string GetHistoryFilename(const type<MockHistory>) const {
    std::string name;
    do {
      name = StringifyInt(prng_.Next(123652348));
    } while (mock_history_map_.count(name) > 0);
    return name;
  }

  History *CreateHistory(const type<SqliteHistory>, const std::string &path) {
    return SqliteHistory::Create(path, fqrn);
  }
  History *CreateHistory(const type<MockHistory>, const std::string &path) {
    MockHistory *history = new MockHistory(true, fqrn);
    // For a new path the subscript first inserts a NULL entry, and deleting NULL does nothing. For
    // a path in use the old mock is freed, and pointers to it must not be used any more.
    delete mock_history_map_[path];
    mock_history_map_[path] = history;
    return history;
  }

  History *OpenHistory(const type<SqliteHistory>, const std::string &path) {
    return SqliteHistory::Open(path);
  }
  History *OpenHistory(const type<MockHistory>, const std::string &path) {
    return OpenMockHistory(path, false);
  }

  History *OpenWritableHistory(const type<SqliteHistory>,
                               const std::string &path) {
    return SqliteHistory::OpenWritable(path);
  }
  History *OpenWritableHistory(const type<MockHistory>,
                               const std::string &path) {
    return OpenMockHistory(path, true);
  }

  // Deleting the object is what closes the database, so a later open or raw query works on the
  // finished file.
  void CloseHistory(SqliteHistory *history) { delete history; }
  // Does nothing on purpose: the map still owns the mock, and its content has to survive until a
  // test opens it again.
  void CloseHistory(MockHistory * /* history */) {}

  bool NeedsSandbox(const type<SqliteHistory>) const { return true; }
  bool NeedsSandbox(const type<MockHistory>) const { return false; }

  // Owns the mocks by name until TearDown. The pointers that tests receive are only borrowed.
  MockHistoryMap mock_history_map_;
};

template <class HistoryT>
const char T_History<HistoryT>::sandbox[] = "./kelvo_ut_history";
template <class HistoryT>
const std::string T_History<HistoryT>::fqrn = "test.history.example";
// Static members of a template have no fixed order of dynamic initialization. These paths may
// still use sandbox, since a constant character array has its value before any such initialization
// runs.
template <class HistoryT>
const std::string T_History<HistoryT>::history_v1_r0_path =
    std::string(T_History<HistoryT>::sandbox) + "/history_v1_r0";
template <class HistoryT>
const std::string T_History<HistoryT>::history_v1_r1_path =
    std::string(T_History<HistoryT>::sandbox) + "/history_v1_r1";
template <class HistoryT>
const std::string T_History<HistoryT>::history_v1_r2_path =
    std::string(T_History<HistoryT>::sandbox) + "/history_v1_r2";

// Every TYPED_TEST below is compiled and run once for each type in this list. Even tests that skip
// the mock must therefore compile for MockHistory.
typedef ::testing::Types<SqliteHistory, MockHistory> HistoryTypes;
TYPED_TEST_SUITE(T_History, HistoryTypes);

// Has to be a macro, because GTEST_SKIP returns from the function it stands in and a helper
// function would only leave itself. The do-while wrapper makes it one statement that takes a
// semicolon.
#define SKIP_FOR_MOCK()                                                 \
  do {                                                                  \
    if (TestFixture::IsMocked()) GTEST_SKIP() << "database file only"; \
  } while (0)

TYPED_TEST(T_History, CreateAndOpenHistory) {
  const std::string hp = TestFixture::GetHistoryFilename();
  History *history1 = TestFixture::CreateHistory(hp);
  // The cast gives the null pointer the type of the value it is compared with, as a bare NULL may
  // be deduced as an integer inside the assertion.
  ASSERT_NE(static_cast<History *>(NULL), history1);
  EXPECT_EQ(TestFixture::fqrn, history1->fqrn());
  EXPECT_TRUE(history1->IsWritable());
  TestFixture::CloseHistory(history1);

  History *history2 = TestFixture::OpenHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history2);
  EXPECT_EQ(TestFixture::fqrn, history2->fqrn());
  EXPECT_FALSE(history2->IsWritable());
  TestFixture::CloseHistory(history2);

  // This name was handed out but never created, so both implementations must refuse to open it.
  EXPECT_EQ(static_cast<History *>(NULL),
            TestFixture::OpenHistory(TestFixture::GetHistoryFilename()));
}

// Pins down what a newly created database contains, so that a change of the schema is noticed
// here.
TYPED_TEST(T_History, NewFileLayout) {
  SKIP_FOR_MOCK();
  const std::string hp = TestFixture::GetHistoryFilename();
  History *history = TestFixture::CreateHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history);
  TestFixture::CloseHistory(history);

  // Rows are sorted by key, so "fqrn" comes before "schema" and "schema_revision". Revision 3 is
  // also what an upgraded legacy file must end up with.
  EXPECT_EQ("fqrn|" + TestFixture::fqrn + "\nschema|1.0\nschema_revision|3\n",
            RawQuery(hp, "SELECT key, value FROM properties ORDER BY key;"));
  // The properties table is left out because the query above has already shown that it exists.
  EXPECT_EQ("branches\nrecycle_bin\ntags\n",
            RawQuery(hp, "SELECT name FROM sqlite_master WHERE type='table' "
                         "AND name <> 'properties' ORDER BY name;"));
  // The trunk is there from the start: an empty name, no parent and revision 0. Selecting every
  // column also fixes their number and order.
  EXPECT_EQ("|NULL|0\n", RawQuery(hp, "SELECT * FROM branches;"));
  EXPECT_EQ("", RawQuery(hp, "SELECT * FROM tags;"));
  EXPECT_EQ("", RawQuery(hp, "SELECT * FROM recycle_bin;"));
  // The table checks keep the trunk the only branch without a parent
  EXPECT_EQ("ERROR", RawQuery(hp, "INSERT INTO branches VALUES ('', 'x', 1);"));
  EXPECT_EQ("ERROR",
            RawQuery(hp, "INSERT INTO branches VALUES ('x', NULL, 1);"));
}

// Both tags carry the name "foobar". The name must be unique, whereas other tests store two tags
// of one revision without trouble. The refused insert must leave the count at 1.
TYPED_TEST(T_History, InsertTwice) {
  const std::string hp = TestFixture::GetHistoryFilename();
  History *history = TestFixture::CreateHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history);
  ASSERT_TRUE(history->Insert(TestFixture::GetDummyTag()));
  EXPECT_EQ(1u, history->GetNumberOfTags());
  ASSERT_FALSE(history->Insert(TestFixture::GetDummyTag()));
  EXPECT_EQ(1u, history->GetNumberOfTags());
  TestFixture::CloseHistory(history);
}

TYPED_TEST(T_History, InsertReopenAndFindTag) {
  const std::string hp = TestFixture::GetHistoryFilename();
  History *history1 = TestFixture::CreateHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history1);
  const History::Tag dummy = TestFixture::GetDummyTag();
  EXPECT_TRUE(history1->Insert(dummy));
  EXPECT_EQ(1u, history1->GetNumberOfTags());
  History::Tag tag1;
  ASSERT_TRUE(history1->GetByName(dummy.name, &tag1));
  TestFixture::CompareTags(dummy, tag1);
  // A failed lookup must leave the output tag alone, which the second comparison with the earlier
  // content proves.
  EXPECT_FALSE(history1->GetByName("unknown", &tag1));
  TestFixture::CompareTags(dummy, tag1);
  TestFixture::CloseHistory(history1);

  // The first history is closed by now, so this one can only know the tag from what was stored,
  // not from any state of the first SQLite object.
  History *history2 = TestFixture::OpenHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history2);
  EXPECT_EQ(TestFixture::fqrn, history2->fqrn());
  EXPECT_EQ(1u, history2->GetNumberOfTags());
  History::Tag tag2;
  ASSERT_TRUE(history2->GetByName(dummy.name, &tag2));
  TestFixture::CompareTags(dummy, tag2);
  TestFixture::CloseHistory(history2);
}

TYPED_TEST(T_History, ListTags) {
  const std::string hp = TestFixture::GetHistoryFilename();
  History *history = TestFixture::CreateHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history);
  const unsigned dummy_count = 1000;
  const typename TestFixture::TagVector dummy_tags =
      TestFixture::GetDummyTags(dummy_count);
  // One transaction around the inserts spares SQLite a commit to disk for each of the 1000 tags.
  ASSERT_TRUE(history->BeginTransaction());
  for (unsigned i = 0; i < dummy_tags.size(); ++i)
    ASSERT_TRUE(history->Insert(dummy_tags[i]));
  EXPECT_TRUE(history->CommitTransaction());
  EXPECT_EQ(dummy_count, history->GetNumberOfTags());

  typename TestFixture::TagVector tags;
  ASSERT_TRUE(history->List(&tags));
  ASSERT_EQ(dummy_count, tags.size());
  // One time stamp for all: newest first means highest revision first
  for (unsigned i = 0; i < dummy_count; ++i)
    TestFixture::CompareTags(dummy_tags[i], tags[dummy_count - 1 - i]);
  TestFixture::CloseHistory(history);
}

// Removal: the named tags go, the others keep their place in the listing.
TYPED_TEST(T_History, RemoveTags) {
  // Positions are indexes into the dummy tags. A missing_name that is not NULL is a name that was
  // never stored, to be removed in addition.
  const struct {
    std::vector<unsigned> positions;
    const char *missing_name;
  } cases[] = {
      {{5}, NULL},
      {{}, "doesnt_exist"},
      {{2, 5, 10, 15}, NULL},
  };
  const unsigned dummy_count = 40;

  for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
    SCOPED_TRACE(c);
    const std::string hp = TestFixture::GetHistoryFilename();
    History *history = TestFixture::CreateHistory(hp);
    ASSERT_NE(static_cast<History *>(NULL), history);
    const typename TestFixture::TagVector dummy_tags =
        TestFixture::GetDummyTags(dummy_count);
    ASSERT_TRUE(history->BeginTransaction());
    for (unsigned i = 0; i < dummy_tags.size(); ++i)
      ASSERT_TRUE(history->Insert(dummy_tags[i]));
    EXPECT_TRUE(history->CommitTransaction());

    std::vector<std::string> to_be_deleted;
    for (unsigned i = 0; i < cases[c].positions.size(); ++i)
      to_be_deleted.push_back(dummy_tags[cases[c].positions[i]].name);
    for (unsigned i = 0; i < to_be_deleted.size(); ++i) {
      EXPECT_TRUE(history->Exists(to_be_deleted[i]));
      EXPECT_TRUE(history->Remove(to_be_deleted[i]));
      EXPECT_FALSE(history->Exists(to_be_deleted[i]));
    }
    if (cases[c].missing_name != NULL) {
      // Removing an unknown name counts as success, and the count below shows that no tag was lost
      // by it.
      EXPECT_TRUE(history->Remove(cases[c].missing_name));
    }
    EXPECT_EQ(dummy_count - to_be_deleted.size(), history->GetNumberOfTags());

    typename TestFixture::TagVector tags;
    ASSERT_TRUE(history->List(&tags));
    ASSERT_EQ(dummy_count - to_be_deleted.size(), tags.size());
    // The listing runs from newest to oldest, so walking it backwards meets the tags in the order
    // of dummy_tags.
    typename TestFixture::TagVector::const_reverse_iterator listed =
        tags.rbegin();
    for (unsigned i = 0; i < dummy_tags.size(); ++i) {
      // Removed tags are passed over without advancing the listing. With position 5 removed,
      // dummy4 is compared with the fifth entry from the end and dummy6 with the sixth.
      if (std::find(to_be_deleted.begin(), to_be_deleted.end(),
                    dummy_tags[i].name) != to_be_deleted.end()) {
        continue;
      }
      TestFixture::CompareTags(dummy_tags[i], *listed++);
    }
    TestFixture::CloseHistory(history);
  }
}

// Checks that removals done through a second, writable history are still in effect for a third one
// that only reads.
TYPED_TEST(T_History, RemoveTagsWithReOpen) {
  const std::string hp = TestFixture::GetHistoryFilename();
  History *history1 = TestFixture::CreateHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history1);
  const typename TestFixture::TagVector dummy_tags =
      TestFixture::GetDummyTags(40);
  ASSERT_TRUE(history1->BeginTransaction());
  for (unsigned i = 0; i < dummy_tags.size(); ++i)
    ASSERT_TRUE(history1->Insert(dummy_tags[i]));
  EXPECT_TRUE(history1->CommitTransaction());
  TestFixture::CloseHistory(history1);

  History *history2 = TestFixture::OpenWritableHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history2);
  EXPECT_EQ(TestFixture::fqrn, history2->fqrn());
  const unsigned positions[] = {2, 5, 10, 15};
  // There is no explicit transaction here, so the removals must last without a commit by the
  // caller. Of the 40 tags, 36 remain.
  for (unsigned i = 0; i < 4; ++i)
    EXPECT_TRUE(history2->Remove(dummy_tags[positions[i]].name));
  EXPECT_EQ(36u, history2->GetNumberOfTags());
  TestFixture::CloseHistory(history2);

  History *history3 = TestFixture::OpenHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history3);
  typename TestFixture::TagVector tags;
  ASSERT_TRUE(history3->List(&tags));
  ASSERT_EQ(36u, tags.size());
  for (unsigned i = 0; i < 4; ++i)
    EXPECT_FALSE(history3->Exists(dummy_tags[positions[i]].name));
  EXPECT_TRUE(history3->Exists(dummy_tags[0].name));
  TestFixture::CloseHistory(history3);
}

// GetHashes must return each distinct root hash once, ordered from the oldest revision to the
// newest.
TYPED_TEST(T_History, GetHashesWithDuplicates) {
  const std::string hp = TestFixture::GetHistoryFilename();
  History *history = TestFixture::CreateHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history);

  const unsigned dummy_count = 1000;
  // A copy is added whenever the counter is a multiple of 40, that is at 0, 40 and so on up to
  // 960, which makes 25 copies. The first copies dummy999 and the second dummy959, since the loop
  // runs backwards.
  const unsigned duplicate_frequency = 40;
  const typename TestFixture::TagVector dummy_tags =
      TestFixture::GetDummyTags(dummy_count);
  shash::Any dupl_hash(shash::kSha1);
  dupl_hash.Randomize(&this->prng_);

  ASSERT_TRUE(history->BeginTransaction());
  // Newest first: the order of insertion must not show in the result
  unsigned counter = 0;
  for (typename TestFixture::TagVector::const_reverse_iterator i =
           dummy_tags.rbegin();
       i != dummy_tags.rend(); ++i, ++counter) {
    ASSERT_TRUE(history->Insert(*i));
    if (counter % duplicate_frequency == 0) {
      History::Tag duplicate = *i;
      duplicate.name += "_duplicate";
      // The result is not checked at this point, but a refused copy would make the tag count below
      // too small.
      history->Insert(duplicate);
    }
  }
  // Three tags share one hash at revisions 2000 to 2002. These lie above the dummies' highest
  // revision, 999, so the shared hash must come last in the result.
  History::Tag dummy = TestFixture::GetDummyTag("dupl1", 2000);
  dummy.root_hash = dupl_hash;
  ASSERT_TRUE(history->Insert(dummy));
  dummy.name = "dupl2";
  dummy.revision = 2001;
  ASSERT_TRUE(history->Insert(dummy));
  dummy.name = "dupl3";
  dummy.revision = 2002;
  ASSERT_TRUE(history->Insert(dummy));
  EXPECT_TRUE(history->CommitTransaction());
  // 1000 dummies, 3 tags with the shared hash and 25 copies make 1028 tags.
  EXPECT_EQ(dummy_count + 3 + (dummy_count / duplicate_frequency),
            history->GetNumberOfTags());

  std::vector<shash::Any> hashes;
  ASSERT_TRUE(history->GetHashes(&hashes));
  // The 25 copies add no hash of their own and the three "dupl" tags add one between them, which
  // leaves 1001.
  ASSERT_EQ(dummy_count + 1, hashes.size());
  for (unsigned i = 0; i < dummy_count; ++i)
    EXPECT_EQ(dummy_tags[i].root_hash, hashes[i]) << i;
  EXPECT_EQ(dupl_hash, hashes[dummy_count]);
  TestFixture::CloseHistory(history);
}

TYPED_TEST(T_History, GetTagByDate) {
  const std::string hp = TestFixture::GetHistoryFilename();
  History *history = TestFixture::CreateHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history);

  // The five tags lie 86400 seconds apart. The names run against the dates, with "f5" the oldest,
  // so a lookup that ordered by name would give itself away.
  const History::Tag t3010 = TestFixture::GetDummyTag("f5", 1, 1414690911);
  const History::Tag t3110 = TestFixture::GetDummyTag("f4", 2, 1414777311);
  const History::Tag t0111 = TestFixture::GetDummyTag("f3", 3, 1414863711);
  const History::Tag t0211 = TestFixture::GetDummyTag("f2", 4, 1414950111);
  const History::Tag t0311 = TestFixture::GetDummyTag("f1", 5, 1415036511);
  history->BeginTransaction();
  // Stored from newest to oldest, so the order of insertion can't produce the right answer either.
  ASSERT_TRUE(history->Insert(t0311));
  ASSERT_TRUE(history->Insert(t0211));
  ASSERT_TRUE(history->Insert(t0111));
  ASSERT_TRUE(history->Insert(t3110));
  ASSERT_TRUE(history->Insert(t3010));
  history->CommitTransaction();

  History::Tag tag;
  // Before every tag, at one, between two, after the newest
  EXPECT_FALSE(history->GetByDate(1414255311, &tag));
  // A tag made exactly at the requested time counts: the bound is inclusive.
  EXPECT_TRUE(history->GetByDate(1414777311, &tag));
  TestFixture::CompareTags(t3110, tag);
  // 400 seconds after t0111 and well before t0211, so the older neighbour is the answer, not the
  // next tag to come.
  EXPECT_TRUE(history->GetByDate(1414864111, &tag));
  TestFixture::CompareTags(t0111, tag);
  EXPECT_TRUE(history->GetByDate(1415126511, &tag));
  TestFixture::CompareTags(t0311, tag);
  TestFixture::CloseHistory(history);
}

// Rolling back to a tag removes what came after it and stores the target itself with a new hash
// and revision.
TYPED_TEST(T_History, RollbackToOldTag) {
  typedef TestFixture TF;
  const std::string hp = TF::GetHistoryFilename();
  History *history1 = TF::CreateHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history1);
  ASSERT_TRUE(history1->BeginTransaction());
  ASSERT_TRUE(history1->Insert(TF::GetDummyTag("foo", 1)));
  ASSERT_TRUE(history1->Insert(TF::GetDummyTag("bar", 2)));
  ASSERT_TRUE(history1->Insert(TF::GetDummyTag("moep", 4)));
  // Same revision as the target but another name. It is neither listed as affected nor removed,
  // since only higher revisions fall to a rollback, along with the old entry of the target.
  ASSERT_TRUE(history1->Insert(TF::GetDummyTag("moep_duplicate", 4)));
  ASSERT_TRUE(history1->Insert(TF::GetDummyTag("lol", 5)));
  ASSERT_TRUE(history1->Insert(TF::GetDummyTag("rofl", 8)));
  ASSERT_TRUE(history1->Insert(TF::GetDummyTag("also_rofl", 8)));
  ASSERT_TRUE(history1->CommitTransaction());
  TF::CloseHistory(history1);

  History *history2 = TF::OpenWritableHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history2);
  EXPECT_EQ(TF::fqrn, history2->fqrn());
  ASSERT_TRUE(history2->BeginTransaction());
  History::Tag rollback_target;
  EXPECT_TRUE(history2->GetByName("moep", &rollback_target));

  // The list has to be taken before the rollback, while the affected tags are still stored. It
  // runs from the newest down to the target, here with revisions 8, 8, 5 and 4.
  std::vector<History::Tag> gone;
  EXPECT_TRUE(history2->ListTagsAffectedByRollback("moep", &gone));
  ASSERT_EQ(4u, gone.size());
  EXPECT_EQ(8u, gone[0].revision);
  EXPECT_EQ(8u, gone[1].revision);
  // Both tags have the same revision and time stamp, so either order between them is accepted.
  EXPECT_TRUE((gone[0].name == "rofl" && gone[1].name == "also_rofl") ||
              (gone[0].name == "also_rofl" && gone[1].name == "rofl"));
  EXPECT_EQ("lol", gone[2].name);
  EXPECT_EQ("moep", gone[3].name);

  shash::Any new_root_hash(shash::kSha1);
  new_root_hash.Randomize();
  // The tag read from the history keeps its name, by which the rollback finds the old entry, and
  // gets the content that replaces it. Revision 10 is higher than any stored one.
  rollback_target.root_hash = new_root_hash;
  rollback_target.revision = 10;
  EXPECT_TRUE(history2->Rollback(rollback_target));
  ASSERT_TRUE(history2->CommitTransaction());

  // "moep" is among the kept names although it was listed as affected, because the rollback stores
  // it again at revision 10.
  const char *kept[] = {"foo", "bar", "moep", "moep_duplicate"};
  const char *removed[] = {"lol", "rofl", "also_rofl"};
  for (unsigned i = 0; i < 4; ++i) EXPECT_TRUE(history2->Exists(kept[i]));
  for (unsigned i = 0; i < 3; ++i) EXPECT_FALSE(history2->Exists(removed[i]));
  History::Tag rolled_back_tag;
  ASSERT_TRUE(history2->GetByName("moep", &rolled_back_tag));
  EXPECT_EQ(10u, rolled_back_tag.revision);
  EXPECT_EQ(new_root_hash, rolled_back_tag.root_hash);
  TF::CloseHistory(history2);

  // A target that is not stored is refused and changes nothing
  History *history3 = TF::OpenWritableHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history3);
  ASSERT_TRUE(history3->BeginTransaction());
  History::Tag rollback_target_malicious;
  EXPECT_TRUE(history3->GetByName("bar", &rollback_target_malicious));
  rollback_target_malicious.name = "barlol";
  rollback_target_malicious.revision = 11;
  EXPECT_FALSE(history3->Rollback(rollback_target_malicious));
  // The commit must still work after the refusal, so a failed rollback may not end the transaction
  // that the caller began.
  ASSERT_TRUE(history3->CommitTransaction());
  for (unsigned i = 0; i < 4; ++i) EXPECT_TRUE(history3->Exists(kept[i]));
  for (unsigned i = 0; i < 3; ++i) EXPECT_FALSE(history3->Exists(removed[i]));
  EXPECT_EQ(4u, history3->GetNumberOfTags());
  TF::CloseHistory(history3);
}

TYPED_TEST(T_History, ListTagsAffectedByRollback) {
  typedef TestFixture TF;
  const std::string hp = TF::GetHistoryFilename();
  History *history = TF::CreateHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history);
  ASSERT_TRUE(history->BeginTransaction());
  // Names and revisions are matched by index. Revisions 4 and 8 occur twice, to cover tags that
  // share a revision.
  const char *names[] = {"foo", "bar", "test_release", "moep",
                         "moep_duplicate", "lol", "rofl", "also_rofl"};
  const uint64_t revisions[] = {1, 2, 3, 4, 4, 5, 8, 8};
  for (unsigned i = 0; i < 8; ++i)
    ASSERT_TRUE(history->Insert(TF::GetDummyTag(names[i], revisions[i])));
  ASSERT_TRUE(history->CommitTransaction());

  std::vector<History::Tag> gone;
  // An unknown target is reported as a failure and yields no tags, which differs from a known
  // target that has nothing above it.
  EXPECT_FALSE(history->ListTagsAffectedByRollback("unobtainium", &gone));
  EXPECT_TRUE(gone.empty());

  // Target "bar": every tag above revision 2 and "bar" itself, last
  EXPECT_TRUE(history->ListTagsAffectedByRollback("bar", &gone));
  ASSERT_EQ(7u, gone.size());
  // Six tags lie above revision 2, and "bar" makes seven; "foo" at revision 1 is out of reach of
  // the rollback.
  const uint64_t expected_revisions[] = {8, 8, 5, 4, 4, 3, 2};
  for (unsigned i = 0; i < 7; ++i)
    EXPECT_EQ(expected_revisions[i], gone[i].revision) << i;
  // Names are checked only at positions whose revision is unique. At 0 and 1, and at 3 and 4, two
  // tags share a revision and may come in either order.
  EXPECT_EQ("lol", gone[2].name);
  EXPECT_EQ("test_release", gone[5].name);
  EXPECT_EQ("bar", gone[6].name);
  TF::CloseHistory(history);
}

// Shows that neither inserting tags nor rolling back puts anything into the recycle bin, although
// listing and emptying it still succeed.
TYPED_TEST(T_History, RollbackAndRecycleBin) {
  const std::string hp = TestFixture::GetHistoryFilename();
  History *history1 = TestFixture::CreateHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history1);
  ASSERT_TRUE(history1->BeginTransaction());
  History::Tag dummy_foo;
  dummy_foo.name = "foo";
  dummy_foo.root_hash =
      h("5207a527a4fee2d655c67415aa1979f1d2753f96", shash::kSuffixCatalog);
  dummy_foo.revision = 1;
  History::Tag dummy_bar = dummy_foo;
  dummy_bar.name = "bar";
  dummy_bar.root_hash =
      h("19552496e1e5c63aefaf5d4e05a8c248a1d82663", shash::kSuffixCatalog);
  dummy_bar.revision = 2;
  History::Tag dummy_baz = dummy_foo;
  dummy_baz.name = "baz";
  dummy_baz.root_hash =
      h("400b66c2002e89629dd098918677e818e3688011", shash::kSuffixCatalog);
  dummy_baz.revision = 3;
  ASSERT_TRUE(history1->Insert(dummy_foo));
  ASSERT_TRUE(history1->Insert(dummy_bar));
  ASSERT_TRUE(history1->Insert(dummy_baz));
  EXPECT_TRUE(history1->CommitTransaction());

  std::vector<shash::Any> hashes(1);  // listings replace, never accumulate
  ASSERT_TRUE(history1->ListRecycleBin(&hashes));
  EXPECT_EQ(0u, hashes.size());
  // Emptying a bin that holds nothing succeeds and leaves the tags untouched.
  EXPECT_TRUE(history1->EmptyRecycleBin());
  EXPECT_EQ(3u, history1->GetNumberOfTags());
  TestFixture::CloseHistory(history1);

  History *history2 = TestFixture::OpenWritableHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history2);
  EXPECT_EQ(3u, history2->GetNumberOfTags());
  ASSERT_TRUE(history2->BeginTransaction());
  History::Tag rollback_target;
  ASSERT_TRUE(history2->GetByName("foo", &rollback_target));
  rollback_target.root_hash.Randomize();
  rollback_target.revision = 4;
  EXPECT_TRUE(history2->Rollback(rollback_target));
  // The rollback has dropped "bar" and "baz" by now, yet their hashes must not appear here. The
  // listing runs before the commit and so sees the state inside the transaction.
  ASSERT_TRUE(history2->ListRecycleBin(&hashes));
  EXPECT_EQ(0u, hashes.size());
  ASSERT_TRUE(history2->CommitTransaction());
  EXPECT_EQ(1u, history2->GetNumberOfTags());
  TestFixture::CloseHistory(history2);
}

TYPED_TEST(T_History, AddBranches) {
  const std::string hist_path = TestFixture::GetHistoryFilename();
  History *history1 = TestFixture::CreateHistory(hist_path);
  ASSERT_NE(static_cast<History *>(NULL), history1);
  std::vector<History::Branch> branches;
  EXPECT_TRUE(history1->ListBranches(&branches));
  ASSERT_EQ(1u, branches.size());
  // The interface gives the trunk an empty string as parent, whereas the database row holds NULL
  // there.
  EXPECT_EQ(History::Branch("", "", 0), branches[0]);

  EXPECT_TRUE(history1->BeginTransaction());
  std::vector<History::Branch> new_branches;
  // A parent has to be stored before its children, because a branch with an unknown parent is
  // refused. Reordering this list could break the inserts below.
  new_branches.push_back(History::Branch("br1", "", 1));
  new_branches.push_back(History::Branch("br1_1", "br1", 2));
  new_branches.push_back(History::Branch("br1_1_1", "br1_1", 3));
  new_branches.push_back(History::Branch("br1_2", "br1", 2));
  new_branches.push_back(History::Branch("br2", "", 1));
  for (unsigned i = 0; i < new_branches.size(); ++i)
    EXPECT_TRUE(history1->InsertBranch(new_branches[i]));
  // Two reasons for refusal: a name already in use and a parent that does not exist. Neither may
  // spoil the transaction, which is committed next.
  EXPECT_FALSE(history1->InsertBranch(History::Branch("br1", "", 1)));
  EXPECT_FALSE(history1->InsertBranch(History::Branch("brX", "X", 1)));
  EXPECT_TRUE(history1->CommitTransaction());
  TestFixture::CloseHistory(history1);

  History *history2 = TestFixture::OpenHistory(hist_path);
  ASSERT_NE(static_cast<History *>(NULL), history2);
  branches.clear();
  // The trunk was never inserted by the test but is part of each listing, so it joins the expected
  // branches only now.
  new_branches.push_back(History::Branch("", "", 0));
  EXPECT_TRUE(history2->ListBranches(&branches));
  // Both sides are sorted, so the test doesn't depend on the order in which ListBranches returns
  // its entries.
  std::sort(branches.begin(), branches.end());
  std::sort(new_branches.begin(), new_branches.end());
  EXPECT_EQ(new_branches, branches);
  EXPECT_TRUE(history2->ExistsBranch("br1_1_1"));
  EXPECT_FALSE(history2->ExistsBranch("brX"));
  TestFixture::CloseHistory(history2);
}

TYPED_TEST(T_History, InsertBranchedTags) {
  const std::string hp = TestFixture::GetHistoryFilename();
  History *history1 = TestFixture::CreateHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history1);
  // The branch must exist before a tag can be put on it; the tag on "brX" further down is refused
  // for lack of that.
  EXPECT_TRUE(history1->InsertBranch(History::Branch("br1", "", 2)));
  EXPECT_TRUE(history1->BeginTransaction());
  History::Tag tag_foo;
  tag_foo.name = "foo";
  tag_foo.root_hash =
      h("5207a527a4fee2d655c67415aa1979f1d2753f96", shash::kSuffixCatalog);
  tag_foo.revision = 1;
  EXPECT_TRUE(history1->Insert(tag_foo));
  History::Tag tag_bar;
  tag_bar.name = "bar";
  tag_bar.root_hash =
      h("19552496e1e5c63aefaf5d4e05a8c248a1d82663", shash::kSuffixCatalog);
  tag_bar.revision = 2;
  tag_bar.branch = "br1";
  EXPECT_TRUE(history1->Insert(tag_bar));
  History::Tag tag_invalid = tag_bar;
  tag_invalid.name = "invalid";
  tag_invalid.branch = "brX";
  EXPECT_FALSE(history1->Insert(tag_invalid));
  // The refused tag leaves the transaction usable
  EXPECT_TRUE(history1->CommitTransaction());
  TestFixture::CloseHistory(history1);

  History *history2 = TestFixture::OpenWritableHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history2);
  EXPECT_EQ(2u, history2->GetNumberOfTags());
  History::Tag tag_received;
  EXPECT_TRUE(history2->GetByName("foo", &tag_received));
  EXPECT_EQ("", tag_received.branch);
  EXPECT_TRUE(history2->GetByName("bar", &tag_received));
  EXPECT_EQ("br1", tag_received.branch);
  // Heads are kept apart by branch: the trunk's head stays at revision 1 although "br1" has a tag
  // at revision 2.
  EXPECT_TRUE(history2->GetBranchHead("", &tag_received));
  EXPECT_EQ(1u, tag_received.revision);
  EXPECT_TRUE(history2->GetBranchHead("br1", &tag_received));
  EXPECT_EQ(2u, tag_received.revision);
  // A branch that does not exist has no head, and that is a failure, not an empty tag.
  EXPECT_FALSE(history2->GetBranchHead("brX", &tag_received));
  TestFixture::CloseHistory(history2);
}

TYPED_TEST(T_History, PruneBranches) {
  SKIP_FOR_MOCK();
  History *history1 =
      TestFixture::CreateHistory(TestFixture::GetHistoryFilename());
  ASSERT_NE(static_cast<History *>(NULL), history1);
  // Listed so that parents come before children. Four branches hang off the trunk: chains of three
  // under "br1", "br2" and "br3", and "br4" by itself.
  const History::Branch branch_tree[] = {
      History::Branch("br1", "", 1),         History::Branch("br2", "", 2),
      History::Branch("br3", "", 1),         History::Branch("br4", "", 1),
      History::Branch("br1_1", "br1", 2),    History::Branch("br1_1_1", "br1_1", 3),
      History::Branch("br2_1", "br2", 3),    History::Branch("br2_1_1", "br2_1", 4),
      History::Branch("br3_1", "br3", 2),    History::Branch("br3_1_1", "br3_1", 3),
  };
  for (unsigned i = 0; i < 10; ++i)
    EXPECT_TRUE(history1->InsertBranch(branch_tree[i]));

  // Covers the different places of a tag in a chain: none in "br1" or "br4", at the top in "br2",
  // and at both ends of "br3" with an untagged branch between them.
  const struct {
    const char *name;
    const char *hash;
    uint64_t revision;
    const char *branch;
  } tags[] = {
      {"foo", "0000000000000000000000000000000000000001", 1, ""},
      {"bar", "0000000000000000000000000000000000000002", 2, "br2"},
      {"baz", "0000000000000000000000000000000000000003", 2, "br3"},
      {"baz_deep", "0000000000000000000000000000000000000004", 3, "br3_1_1"},
  };
  EXPECT_TRUE(history1->BeginTransaction());
  for (unsigned i = 0; i < 4; ++i) {
    History::Tag tag;
    tag.name = tags[i].name;
    tag.root_hash = h(tags[i].hash, shash::kSuffixCatalog);
    tag.revision = tags[i].revision;
    tag.branch = tags[i].branch;
    EXPECT_TRUE(history1->Insert(tag));
  }
  // Called inside the caller's transaction, after the tags are in, as pruning goes by which
  // branches carry tags at that moment.
  EXPECT_TRUE(history1->PruneBranches());
  EXPECT_TRUE(history1->CommitTransaction());

  std::vector<History::Branch> branches;
  EXPECT_TRUE(history1->ListBranches(&branches));
  std::sort(branches.begin(), branches.end());
  std::vector<History::Branch> expected;
  expected.push_back(History::Branch("", "", 0));
  expected.push_back(History::Branch("br2", "", 2));
  expected.push_back(History::Branch("br3", "", 1));
  // "br3_1" has no tag and goes, so its tagged child moves up to the next branch that stays,
  // "br3". Its own revision 3 is kept.
  expected.push_back(History::Branch("br3_1_1", "br3", 3));
  EXPECT_EQ(expected, branches);
  EXPECT_TRUE(history1->ExistsBranch(""));
  EXPECT_TRUE(history1->ExistsBranch("br2"));
  EXPECT_FALSE(history1->ExistsBranch("xyz"));
  TestFixture::CloseHistory(history1);
}

// Pruning never takes the trunk, tagged or not.
TYPED_TEST(T_History, PruneKeepsUntaggedTrunk) {
  SKIP_FOR_MOCK();
  History *history =
      TestFixture::CreateHistory(TestFixture::GetHistoryFilename());
  ASSERT_NE(static_cast<History *>(NULL), history);
  EXPECT_TRUE(history->InsertBranch(History::Branch("br1", "", 1)));
  EXPECT_TRUE(history->InsertBranch(History::Branch("br1_1", "br1", 2)));
  // The only tag sits two levels down, so both the trunk and "br1" are untagged when pruning
  // starts.
  History::Tag on_branch = TestFixture::GetDummyTag("on_branch", 2);
  on_branch.branch = "br1_1";
  ASSERT_TRUE(history->Insert(on_branch));

  EXPECT_TRUE(history->PruneBranches());
  std::vector<History::Branch> branches;
  EXPECT_TRUE(history->ListBranches(&branches));
  std::sort(branches.begin(), branches.end());
  std::vector<History::Branch> expected;
  expected.push_back(History::Branch("", "", 0));
  // With "br1" gone the trunk becomes the parent, and the branch keeps revision 2.
  expected.push_back(History::Branch("br1_1", "", 2));
  EXPECT_EQ(expected, branches);
  // A tag is accepted only on a branch that exists, so this insert proves that the trunk can still
  // be used and is not merely listed.
  EXPECT_TRUE(history->Insert(TestFixture::GetDummyTag("on_trunk", 3)));
  TestFixture::CloseHistory(history);
}

// Files of older revisions read through the current interface, unchanged.
TYPED_TEST(T_History, ReadLegacyVersions) {
  SKIP_FOR_MOCK();
  // Expected content of one tag per legacy file. The oldest file has no size column, so its size
  // must read as 0, and only the third file has a recycle bin.
  const struct {
    std::string path;
    std::string fqrn;
    const char *tag_name;
    const char *hash;
    uint64_t size;
    uint64_t revision;
    time_t timestamp;
    unsigned num_tags;
    bool has_recycle_bin;
  } cases[] = {
      {TestFixture::history_v1_r0_path, kLegacyHistoryFqrnR0, "trunk",
       "d13c98b4b48cedacda328eea4a30826333312c17", 0, 1, 1403013589, 1, false},
      {TestFixture::history_v1_r1_path, kLegacyHistoryFqrnR1, "trunk-previous",
       "87664f7d3c4a75a8c9f62e3a47b962c001d6b52a", 14336, 2, 1416826665, 2,
       false},
      {TestFixture::history_v1_r2_path, kLegacyHistoryFqrnR2, "trunk-previous",
       "4ec85fa1377d97959baad77868c641657c389391", 56131584, 2170, 1492264898,
       2, true},
  };

  for (unsigned c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    History *history = SqliteHistory::Open(cases[c].path);
    ASSERT_NE(static_cast<History *>(NULL), history);
    EXPECT_EQ(cases[c].fqrn, history->fqrn());
    EXPECT_TRUE(history->Exists("trunk"));

    History::Tag tag;
    ASSERT_TRUE(history->GetByName(cases[c].tag_name, &tag));
    EXPECT_EQ(cases[c].tag_name, tag.name);
    EXPECT_EQ(h(cases[c].hash), tag.root_hash);
    EXPECT_EQ(cases[c].size, tag.size);
    EXPECT_EQ(cases[c].revision, tag.revision);
    EXPECT_EQ(cases[c].timestamp, tag.timestamp);
    EXPECT_EQ("", tag.branch);

    typename TestFixture::TagVector tags;
    ASSERT_TRUE(history->List(&tags));
    EXPECT_EQ(cases[c].num_tags, tags.size());

    std::vector<shash::Any> recycled_hashes;
    // Without a recycle bin table the listing reports failure, so callers can tell "no bin" from
    // an empty one.
    EXPECT_EQ(cases[c].has_recycle_bin,
              history->ListRecycleBin(&recycled_hashes));
    if (cases[c].has_recycle_bin) {
      ASSERT_EQ(1u, recycled_hashes.size());
      EXPECT_EQ(h("4ec85fa1377d97959baad77868c641657c389391"),
                recycled_hashes[0]);
      // The expected hash above is built without a suffix argument, so the suffix is checked
      // separately.
      EXPECT_EQ(shash::kSuffixCatalog, recycled_hashes[0].suffix);
    }

    // None of these files has a branches table, yet the listing must still succeed and report the
    // trunk alone.
    std::vector<History::Branch> branches;
    EXPECT_TRUE(history->ListBranches(&branches));
    ASSERT_EQ(1u, branches.size());
    EXPECT_EQ(History::Branch("", "", 0), branches[0]);

    // What needs the branch column fails on these files, it never aborts
    EXPECT_FALSE(history->GetByDate(2000000000, &tag));
    EXPECT_FALSE(history->GetBranchHead("", &tag));
    EXPECT_FALSE(history->ListTagsAffectedByRollback("trunk", &tags));
    EXPECT_FALSE(history->PruneBranches());
    delete history;
  }
  // Reading must not upgrade the file. The oldest one still has no schema_revision row, which
  // gives an empty result; "ERROR" would mean the query itself had failed.
  EXPECT_EQ("", RawQuery(TestFixture::history_v1_r0_path,
                         "SELECT value FROM properties "
                         "WHERE key = 'schema_revision';"));
}

// Opening for writing upgrades every legacy revision in place.
TYPED_TEST(T_History, UpgradeAndWriteLegacyVersions) {
  SKIP_FOR_MOCK();
  const struct {
    std::string path;
    unsigned num_tags;
  } cases[] = {
      {TestFixture::history_v1_r0_path, 1},
      {TestFixture::history_v1_r1_path, 2},
      {TestFixture::history_v1_r2_path, 2},
  };

  for (unsigned c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    // By the time this returns the upgrade is done, so the calls that fail on a read-only legacy
    // file can be used at once.
    History *history = SqliteHistory::OpenWritable(cases[c].path);
    ASSERT_NE(static_cast<History *>(NULL), history);
    const History::Tag dummy = TestFixture::GetDummyTag();
    ASSERT_TRUE(history->Insert(dummy));
    EXPECT_EQ(cases[c].num_tags + 1, history->GetNumberOfTags());
    History::Tag tag;
    ASSERT_TRUE(history->GetByName(dummy.name, &tag));
    TestFixture::CompareTags(dummy, tag);
    ASSERT_TRUE(history->GetByName("trunk", &tag));
    // Tags from before the upgrade land on the trunk, as they had no branch of their own.
    EXPECT_EQ("", tag.branch);

    std::vector<shash::Any> recycled_hashes;
    // The listing now works for the two older files too. It is empty even for the third file,
    // whose bin held one hash before the upgrade.
    ASSERT_TRUE(history->ListRecycleBin(&recycled_hashes));
    EXPECT_EQ(0u, recycled_hashes.size());
    ASSERT_TRUE(history->Remove(dummy.name));
    EXPECT_EQ(cases[c].num_tags, history->GetNumberOfTags());
    // Removing a tag doesn't fill the bin either.
    ASSERT_TRUE(history->ListRecycleBin(&recycled_hashes));
    EXPECT_EQ(0u, recycled_hashes.size());
    EXPECT_TRUE(history->EmptyRecycleBin());

    std::vector<History::Branch> branches;
    EXPECT_TRUE(history->ListBranches(&branches));
    ASSERT_EQ(1u, branches.size());
    EXPECT_EQ(History::Branch("", "", 0), branches[0]);
    // Closes the database before the raw connection looks at it.
    delete history;

    EXPECT_EQ("3\n", RawQuery(cases[c].path,
                              "SELECT value FROM properties "
                              "WHERE key = 'schema_revision';"));
  }
}

// An upgrade that fails half-way leaves the file as it was: no step of it
// stays, and the file still reads at its old revision.
TYPED_TEST(T_History, FailedUpgradeKeepsFile) {
  SKIP_FOR_MOCK();
  // The string fields hold what RawQuery returns when nothing has changed. An empty revision means
  // that the row is missing. For tags_columns, "ERROR" means that the size column does not exist,
  // and "" that it exists but the query matched no row.
  const struct {
    std::string path;
    const char *revision;
    bool has_recycle_bin;
    unsigned num_tags;
    const char *tables;
    const char *tags_columns;
  } cases[] = {
      {TestFixture::history_v1_r0_path, "", false, 1,
       "branches\nproperties\ntags\n", "ERROR"},
      {TestFixture::history_v1_r1_path, "1\n", false, 2,
       "branches\nproperties\ntags\n", ""},
      {TestFixture::history_v1_r2_path, "2\n", true, 2,
       "branches\nproperties\nrecycle_bin\ntags\n", ""},
  };

  for (unsigned c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    // A stray table in the way of the last step
    ASSERT_EQ("", RawQuery(cases[c].path, "CREATE TABLE branches (x TEXT);"));
    // Creating the branches table collides with the stray one, so the upgrade fails and no history
    // may be returned.
    EXPECT_EQ(static_cast<SqliteHistory *>(NULL),
              SqliteHistory::OpenWritable(cases[c].path));
    EXPECT_EQ(cases[c].revision,
              RawQuery(cases[c].path,
                       "SELECT value FROM properties "
                       "WHERE key = 'schema_revision';"));
    // The stray table is still there, and the two older files must not have gained a recycle_bin
    // table from an earlier step.
    EXPECT_EQ(cases[c].tables,
              RawQuery(cases[c].path, "SELECT name FROM sqlite_master "
                                      "WHERE type = 'table' ORDER BY name;"));
    // The condition matches no row, so the query tests only whether the column exists. In the
    // oldest file it must still be missing.
    EXPECT_EQ(cases[c].tags_columns,
              RawQuery(cases[c].path, "SELECT size FROM tags WHERE 0;"));

    // Read-only opening attempts no upgrade, so it works in spite of the stray table.
    History *history = SqliteHistory::Open(cases[c].path);
    ASSERT_NE(static_cast<History *>(NULL), history);
    EXPECT_EQ(cases[c].num_tags, history->GetNumberOfTags());
    History::Tag tag;
    ASSERT_TRUE(history->GetByName("trunk", &tag));
    EXPECT_EQ("", tag.branch);
    std::vector<shash::Any> recycled_hashes;
    EXPECT_EQ(cases[c].has_recycle_bin,
              history->ListRecycleBin(&recycled_hashes));
    // The hash in the third file's bin must still be there, whereas a completed upgrade leaves the
    // bin empty.
    EXPECT_EQ(cases[c].has_recycle_bin ? 1u : 0u, recycled_hashes.size());
    delete history;
  }
}

// A refused rollback undoes the deletions it already made, inside the
// caller's transaction and inside its own.
TYPED_TEST(T_History, RefusedRollbackKeepsTags) {
  SKIP_FOR_MOCK();
  // Two kinds of refusal, each with and without a transaction of the caller. The first rolls back
  // to a tag on "br1", the second moves the trunk tag "bar" to "brX", a branch that was never
  // inserted.
  const struct {
    const char *target;
    const char *new_branch;
    bool callers_transaction;
  } cases[] = {
      {"on_branch", "br1", true},
      {"on_branch", "br1", false},
      {"bar", "brX", true},
      {"bar", "brX", false},
  };

  for (unsigned c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    const std::string hp = TestFixture::GetHistoryFilename();
    History *history = TestFixture::CreateHistory(hp);
    ASSERT_NE(static_cast<History *>(NULL), history);
    ASSERT_TRUE(history->InsertBranch(History::Branch("br1", "", 1)));
    std::vector<History::Tag> stored;
    stored.push_back(TestFixture::GetDummyTag("foo", 1));
    stored.push_back(TestFixture::GetDummyTag("bar", 2));
    // "baz" lies above the revision of both targets, which is 2. If a deletion were to stay
    // behind, the comparison at the end would miss a tag.
    stored.push_back(TestFixture::GetDummyTag("baz", 3));
    stored.push_back(TestFixture::GetDummyTag("on_branch", 2));
    stored.back().branch = "br1";
    for (unsigned i = 0; i < stored.size(); ++i)
      ASSERT_TRUE(history->Insert(stored[i]));

    History::Tag target;
    ASSERT_TRUE(history->GetByName(cases[c].target, &target));
    target.revision = 10;
    target.branch = cases[c].new_branch;
    if (cases[c].callers_transaction) {
      // The refusal must leave the outer transaction open, or the commit after it would fail. The
      // commit then stores whatever the rollback left behind, which makes incomplete undoing
      // visible after reopening.
      ASSERT_TRUE(history->BeginTransaction());
      EXPECT_FALSE(history->Rollback(target));
      EXPECT_TRUE(history->CommitTransaction());
    } else {
      EXPECT_FALSE(history->Rollback(target));
      // The rollback's own transaction is gone
      EXPECT_TRUE(history->BeginTransaction());
      EXPECT_TRUE(history->CommitTransaction());
    }
    TestFixture::CloseHistory(history);

    // Opened again, so the comparison sees what was committed to the file and not the state of the
    // old connection.
    history = TestFixture::OpenHistory(hp);
    ASSERT_NE(static_cast<History *>(NULL), history);
    EXPECT_EQ(stored.size(), history->GetNumberOfTags());
    for (unsigned i = 0; i < stored.size(); ++i) {
      History::Tag tag;
      ASSERT_TRUE(history->GetByName(stored[i].name, &tag));
      TestFixture::CompareTags(stored[i], tag);
    }
    TestFixture::CloseHistory(history);
  }
}

TYPED_TEST(T_History, PreviousRevisionAndOwnership) {
  SKIP_FOR_MOCK();
  const std::string hp = TestFixture::GetHistoryFilename();
  History *history = TestFixture::CreateHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history);
  // A new history has no predecessor, which is expressed by a null hash.
  EXPECT_TRUE(history->previous_revision().IsNull());
  const shash::Any previous =
      h("b46091c745a1ffef707dd7eabec852fb8679cf28", shash::kSuffixHistory);
  EXPECT_TRUE(history->SetPreviousRevision(previous));
  TestFixture::CloseHistory(history);

  history = TestFixture::OpenHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history);
  EXPECT_EQ(previous, history->previous_revision());
  // The suffix has to survive storing and reading, so it is checked apart from the hash value.
  EXPECT_EQ(shash::kSuffixHistory, history->previous_revision().suffix);
  EXPECT_FALSE(history->OwnsDatabaseFile());
  // Whoever owns the file deletes it on closing. Up to here the history was only a user of the
  // file, which is why the first close left it in place.
  history->TakeDatabaseFileOwnership();
  EXPECT_TRUE(history->OwnsDatabaseFile());
  TestFixture::CloseHistory(history);
  EXPECT_FALSE(FileExists(hp));
}

TYPED_TEST(T_History, OpenWithoutRepositoryName) {
  SKIP_FOR_MOCK();
  const std::string hp = TestFixture::GetHistoryFilename();
  History *history = TestFixture::CreateHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history);
  TestFixture::CloseHistory(history);
  // Takes away the repository name from an otherwise intact file. Both ways of opening must then
  // return NULL instead of a history without a name.
  ASSERT_EQ("", RawQuery(hp, "DELETE FROM properties WHERE key = 'fqrn';"));
  EXPECT_EQ(static_cast<SqliteHistory *>(NULL), SqliteHistory::Open(hp));
  EXPECT_EQ(static_cast<SqliteHistory *>(NULL),
            SqliteHistory::OpenWritable(hp));
}

// A damaged file whose tags table is gone still opens; counting its tags
// fails without stopping the process.
TYPED_TEST(T_History, TagsTableDropped) {
  SKIP_FOR_MOCK();
  const std::string hp = TestFixture::GetHistoryFilename();
  History *history = TestFixture::CreateHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history);
  TestFixture::CloseHistory(history);
  // Done while the history is closed, so the next open meets the damage from the start.
  ASSERT_EQ("", RawQuery(hp, "DROP TABLE tags;"));
  history = TestFixture::OpenHistory(hp);
  ASSERT_NE(static_cast<History *>(NULL), history);
  // A failed count is reported as 0, so callers can't tell it from a history without tags by this
  // number alone.
  EXPECT_EQ(0u, history->GetNumberOfTags());
  TestFixture::CloseHistory(history);
}
