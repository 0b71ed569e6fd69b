/*
 * Tests the reflog, a database that records catalog, certificate, metainfo and history hashes
 * together with the time they were added. The typed suite runs the same test bodies against the
 * real Reflog and against MockReflog, so that the mock keeps behaving like the real class; small
 * overloads in the fixture hide how the two are named, opened and closed. A second fixture works
 * on real files only, because it changes them through SQLite behind the reflog's back. Several
 * tests add entries, close the reflog and open it again by name, which shows that the content
 * outlives the object.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/prng.h"
#include "kelvo/reflog.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "test/common/catalog_mocks.h"
#include "test/common/testutil.h"

using manifest::Reflog;

TEST(T_Reflog, Checksum) {
  shash::Any content_hash(shash::kSha1);
  content_hash.Randomize();
  Reflog::WriteChecksum("./reflog.chksum", content_hash);
  // Starts without the algorithm of content_hash, so the comparison below shows that the checksum
  // file carries the algorithm as well as the digest.
  shash::Any read_hash;
  EXPECT_TRUE(Reflog::ReadChecksum("./reflog.chksum", &read_hash));
  EXPECT_EQ(content_hash, read_hash);
  EXPECT_EQ(content_hash.algorithm, read_hash.algorithm);

  // A failed read must leave the output hash as it was, here still the value from the successful
  // read.
  EXPECT_FALSE(Reflog::ReadChecksum("./no_such.chksum", &read_hash));
  EXPECT_EQ(content_hash, read_hash);
  EXPECT_FALSE(Reflog::WriteChecksum("./no/such/dir/reflog.chksum",
                                     content_hash));
  // This test uses the working directory and no sandbox, so it has to remove its file itself.
  unlink("./reflog.chksum");
}

// Fixture for both reflog types. The public-looking helpers without a tag argument forward to
// private overloads that take type<ReflogT>, and the compiler picks the overload that fits the
// type under test.
template <class ReflogT>
class T_Reflog : public ::testing::Test {
 private:
  // Empty tag that carries a type as a function argument. It allows overloading on ReflogT where
  // the arguments would otherwise be the same.
  template <class T>
  struct type {};

 protected:
  static const char sandbox[];
  static const std::string fqrn;

  virtual void SetUp() {
    if (NeedsSandbox()) {
      ASSERT_TRUE(MkdirDeep(sandbox, 0700)) << "failed to create sandbox";
    }
  }

  // The mocks share one fixed file name, so the registry is reset after each test to keep a mock
  // of one test from turning up in the next.
  virtual void TearDown() {
    if (NeedsSandbox()) {
      const bool retval = RemoveTree(sandbox);
      ASSERT_TRUE(retval) << "failed to remove sandbox";
    }
    MockObjectStorage<MockReflog>::Reset();
  }

  bool NeedsSandbox() const { return NeedsSandbox(type<ReflogT>()); }
  bool IsMocked() const { return !NeedsSandbox(); }

  // Needs the sandbox made by SetUp() when the real class is under test. Each call can give a new
  // name, so a test that reopens its reflog has to keep the string.
  std::string GetReflogFilename() {
    const std::string name = GetReflogFilename(type<ReflogT>());
    CheckEmpty(name);
    return name;
  }
  // The caller checks for NULL and hands the result to CloseReflog() instead of deleting it, since
  // ownership differs between the two types.
  ReflogT *CreateReflog(const std::string &path) {
    return ReflogT::Create(path, fqrn);
  }
  ReflogT *OpenReflog(const std::string &path) { return ReflogT::Open(path); }
  // The pointer must not be used afterwards. To go on, open the reflog again under the same name.
  void CloseReflog(ReflogT *reflog) { CloseReflog(type<ReflogT>(), reflog); }

 private:
  // A separate void function because ASSERT_ macros return without a value and do not compile in a
  // function that returns a string. A failure is recorded, but the caller still goes on to return
  // the name.
  void CheckEmpty(const std::string &str) { ASSERT_FALSE(str.empty()); }

  bool NeedsSandbox(const type<Reflog>) const { return true; }
  bool NeedsSandbox(const type<MockReflog>) const { return false; }

  std::string GetReflogFilename(const type<Reflog>) {
    return CreateTempPath(std::string(sandbox) + "/reflog", 0600);
  }
  std::string GetReflogFilename(const type<MockReflog>) {
    return ".kelvoreflog";
  }

  // The real reflog lives in its file, so deleting the object closes it and a later Open() finds
  // the entries again.
  void CloseReflog(const type<Reflog>, Reflog *reflog) { delete reflog; }
  // The registry owns what Create made; clones are ours.
  void CloseReflog(const type<MockReflog>, MockReflog *reflog) {
    if (!MockObjectStorage<MockReflog>::IsRegisteredByPath(reflog))
      delete reflog;
  }
};

template <class ReflogT>
const char T_Reflog<ReflogT>::sandbox[] = "./kelvo_ut_reflog";
template <class ReflogT>
const std::string T_Reflog<ReflogT>::fqrn = "test.reflog.example";

// A further type in this list needs its own overloads of NeedsSandbox(), GetReflogFilename() and
// CloseReflog() in the fixture, besides static Create() and Open() functions.
typedef ::testing::Types<Reflog, MockReflog> ReflogTypes;
TYPED_TEST_SUITE(T_Reflog, ReflogTypes);

namespace {

// Sample hashes for the tests below; the suffix marks the kind of object. C1 and C3 differ only in
// the last digit, as do the members of the certificate and metainfo groups, so a comparison that
// stops short of the full digest would mix them up.
const shash::Any C1 =
    h("b99a789dcdffff8f95b977cc8e2037fcd3960b5b", shash::kSuffixCatalog);
const shash::Any C2 =
    h("c5501bd0142cad45c4f0957cbf307e184ac1f661", shash::kSuffixCatalog);
const shash::Any C3 =
    h("b99a789dcdffff8f95b977cc8e2037fcd3960b5c", shash::kSuffixCatalog);
const shash::Any X1 =
    h("b778b910390254b37ec66366aeef04f034c51941", shash::kSuffixCertificate);
const shash::Any X2 =
    h("b778b910390254b37ec66366aeef04f034c51942", shash::kSuffixCertificate);
const shash::Any X3 =
    h("b778b910390254b37ec66366aeef04f034c51943", shash::kSuffixCertificate);
const shash::Any M1 =
    h("8de3e8cbd611ce225d62341698b9408a47edf76b", shash::kSuffixMetainfo);
const shash::Any M2 =
    h("8de3e8cbd611ce225d62341698b9408a47edf76c", shash::kSuffixMetainfo);
const shash::Any M3 =
    h("8de3e8cbd611ce225d62341698b9408a47edf76d", shash::kSuffixMetainfo);
const shash::Any M4 =
    h("8de3e8cbd611ce225d62341698b9408a47edf76e", shash::kSuffixMetainfo);
const shash::Any H1 =
    h("cab790100c3b10afd7e755b3c93eaeda6a0db9ab", shash::kSuffixHistory);

}  // anonymous namespace

TYPED_TEST(T_Reflog, OpenReflog) {
  const std::string name = TestFixture::GetReflogFilename();
  TypeParam *rl1 = TestFixture::CreateReflog(name);
  ASSERT_NE(static_cast<TypeParam *>(NULL), rl1);
  // The repository name is given only to Create(). Finding it again after Open() shows that it is
  // stored with the reflog.
  EXPECT_EQ(TestFixture::fqrn, rl1->fqrn());
  EXPECT_EQ(0u, rl1->CountEntries());
  TestFixture::CloseReflog(rl1);
  TypeParam *rl2 = TestFixture::OpenReflog(name);
  ASSERT_NE(static_cast<TypeParam *>(NULL), rl2);
  EXPECT_EQ(TestFixture::fqrn, rl2->fqrn());
  TestFixture::CloseReflog(rl2);
}

TYPED_TEST(T_Reflog, List) {
  const std::string name = TestFixture::GetReflogFilename();
  TypeParam *rl1 = TestFixture::CreateReflog(name);
  ASSERT_NE(static_cast<TypeParam *>(NULL), rl1);
  rl1->AddCatalog(C1);
  rl1->AddCatalog(C2);
  rl1->AddCertificate(X1);
  rl1->AddCertificate(X2);
  rl1->AddCertificate(X3);
  rl1->AddMetainfo(M1);
  rl1->AddMetainfo(M2);
  rl1->AddMetainfo(M3);
  rl1->AddMetainfo(M4);
  rl1->AddHistory(H1);
  TestFixture::CloseReflog(rl1);
  TypeParam *rl2 = TestFixture::OpenReflog(name);
  ASSERT_NE(static_cast<TypeParam *>(NULL), rl2);
  // 2 catalogs, 3 certificates, 4 metainfo objects and 1 history give 10.
  EXPECT_EQ(10u, rl2->CountEntries());

  // The counts differ for each kind, so a listing that returns the wrong kind is caught by its
  // size as well as by the suffix.
  const struct {
    SqlReflog::ReferenceType type;
    unsigned count;
    shash::Suffix suffix;
  } cases[] = {
      {SqlReflog::kRefCatalog, 2, shash::kSuffixCatalog},
      {SqlReflog::kRefCertificate, 3, shash::kSuffixCertificate},
      {SqlReflog::kRefMetainfo, 4, shash::kSuffixMetainfo},
      {SqlReflog::kRefHistory, 1, shash::kSuffixHistory},
  };
  for (unsigned c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    std::vector<shash::Any> hashes;
    ASSERT_TRUE(rl2->List(cases[c].type, &hashes));
    EXPECT_EQ(cases[c].count, hashes.size());
    for (unsigned i = 0; i < hashes.size(); ++i)
      EXPECT_EQ(cases[c].suffix, hashes[i].suffix);
  }
  TestFixture::CloseReflog(rl2);
}

TYPED_TEST(T_Reflog, ListOlderThan) {
  TypeParam *rl = TestFixture::CreateReflog(TestFixture::GetReflogFilename());
  ASSERT_NE(static_cast<TypeParam *>(NULL), rl);
  rl->AddCatalog(C1);
  // Taken after C1 was added, so the timestamp of C1 is at most t1.
  const uint64_t t1 = time(NULL);
  uint64_t t2;
  // Waits for the clock to reach the next second. Timestamps count whole seconds, and without the
  // wait C1 and C3 could get the same one and no limit would separate them.
  do {
    t2 = time(NULL);
  } while (t2 <= t1);
  rl->AddCatalog(C3);

  std::vector<shash::Any> hashes;
  EXPECT_TRUE(rl->ListOlderThan(SqlReflog::kRefCatalog,
                                std::numeric_limits<uint64_t>::max(), &hashes));
  EXPECT_EQ(2u, hashes.size());
  // Nothing is older than 0. The vector still holds two hashes from the call before, so this also
  // shows that the output is replaced and not appended to.
  EXPECT_TRUE(rl->ListOlderThan(SqlReflog::kRefCatalog, 0, &hashes));
  EXPECT_EQ(0u, hashes.size());
  // Strictly older: C3 was recorded in the second t2 or later
  EXPECT_TRUE(rl->ListOlderThan(SqlReflog::kRefCatalog, t2, &hashes));
  ASSERT_EQ(1u, hashes.size());
  EXPECT_EQ("b99a789dcdffff8f95b977cc8e2037fcd3960b5b", hashes[0].ToString());
  TestFixture::CloseReflog(rl);
}

TYPED_TEST(T_Reflog, Remove) {
  const std::string name = TestFixture::GetReflogFilename();
  TypeParam *rl1 = TestFixture::CreateReflog(name);
  ASSERT_NE(static_cast<TypeParam *>(NULL), rl1);
  rl1->AddCatalog(C1);
  rl1->AddCatalog(C2);
  rl1->AddCertificate(X1);
  rl1->AddMetainfo(M1);
  rl1->AddHistory(H1);
  TestFixture::CloseReflog(rl1);
  TypeParam *rl2 = TestFixture::OpenReflog(name);
  ASSERT_NE(static_cast<TypeParam *>(NULL), rl2);
  EXPECT_EQ(5u, rl2->CountEntries());
  // One hash of each kind. Remove() has no kind parameter and has to tell it from the suffix.
  const shash::Any to_remove[] = {C2, X1, M1, H1};
  for (unsigned i = 0; i < 4; ++i) {
    ASSERT_TRUE(rl2->Remove(to_remove[i]));
    // Starting from 5 entries, the count is 4 after the first removal (i = 0) and 1 after the last
    // (i = 3), which leaves C1.
    EXPECT_EQ(4u - i, rl2->CountEntries());
  }
  EXPECT_TRUE(rl2->ContainsCatalog(C1));
  EXPECT_FALSE(rl2->ContainsCatalog(C2));
  TestFixture::CloseReflog(rl2);
}

TYPED_TEST(T_Reflog, ContainsObject) {
  const std::string name = TestFixture::GetReflogFilename();
  TypeParam *rl1 = TestFixture::CreateReflog(name);
  ASSERT_NE(static_cast<TypeParam *>(NULL), rl1);
  rl1->AddCatalog(C1);
  rl1->AddCatalog(C2);
  rl1->AddCertificate(X1);
  rl1->AddMetainfo(M1);
  rl1->AddHistory(H1);

  // Round 0 asks the reflog that was just filled, round 1 asks the same questions after closing
  // and reopening it.
  for (unsigned round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(rl1->ContainsCatalog(C1));
    EXPECT_TRUE(rl1->ContainsCatalog(C2));
    // The unknown hashes in this test are known ones with the first five digits changed to
    // "abcde", so they have the right kind but were never added.
    EXPECT_FALSE(rl1->ContainsCatalog(
        h("abcde89dcdffff8f95b977cc8e2037fcd3960b5b", shash::kSuffixCatalog)));
    EXPECT_TRUE(rl1->ContainsCertificate(X1));
    EXPECT_FALSE(rl1->ContainsCertificate(h(
        "abcde910390254b37ec66366aeef04f034c51941", shash::kSuffixCertificate)));
    EXPECT_TRUE(rl1->ContainsMetainfo(M1));
    EXPECT_FALSE(rl1->ContainsMetainfo(
        h("abcde8cbd611ce225d62341698b9408a47edf76b", shash::kSuffixMetainfo)));
    EXPECT_TRUE(rl1->ContainsHistory(H1));
    EXPECT_FALSE(rl1->ContainsHistory(
        h("abcde0100c3b10afd7e755b3c93eaeda6a0db9ab", shash::kSuffixHistory)));
    if (round == 0) {
      TestFixture::CloseReflog(rl1);
      // Reuses the variable, so the final CloseReflog() gets the reopened object and not the one
      // closed above.
      rl1 = TestFixture::OpenReflog(name);
      ASSERT_NE(static_cast<TypeParam *>(NULL), rl1);
      EXPECT_EQ(5u, rl1->CountEntries());
    }
  }
  TestFixture::CloseReflog(rl1);
}

TYPED_TEST(T_Reflog, GetTimestamp) {
  TypeParam *rl = TestFixture::CreateReflog(TestFixture::GetReflogFilename());
  ASSERT_NE(static_cast<TypeParam *>(NULL), rl);
  const uint64_t t1 = time(NULL);
  rl->AddCatalog(C1);
  rl->AddCertificate(X1);
  const uint64_t t2 = time(NULL);

  // A marker value: a failed lookup must not touch the output.
  uint64_t timestamp = 4711;
  EXPECT_FALSE(rl->GetCatalogTimestamp(
      h("1234567812345678123456781234567812345678", shash::kSuffixCatalog),
      &timestamp));
  EXPECT_EQ(4711u, timestamp);
  EXPECT_TRUE(rl->GetCatalogTimestamp(C1, &timestamp));
  // The bounds are inclusive because adding the entry usually takes place within a single second,
  // where t1, the timestamp and t2 are equal.
  EXPECT_LE(t1, timestamp);
  EXPECT_LE(timestamp, t2);
  TestFixture::CloseReflog(rl);
}

namespace {

// Fixture for tests that tamper with the database file, which only makes sense for the real
// Reflog. It uses a different directory from the typed fixture.
class T_ReflogFile : public ::testing::Test {
 protected:
  virtual void SetUp() { ASSERT_TRUE(MkdirDeep(sandbox_, 0700)); }
  virtual void TearDown() { EXPECT_TRUE(RemoveTree(sandbox_)); }

  // Leaves an empty, closed reflog on disk and returns its path. It uses EXPECT_NE because a
  // function with a return value cannot use ASSERT_NE; deleting a NULL pointer is harmless.
  std::string NewReflog() {
    const std::string path = CreateTempPath(sandbox_ + "/reflog", 0600);
    Reflog *reflog = Reflog::Create(path, "test.reflog.example");
    EXPECT_NE(static_cast<Reflog *>(NULL), reflog);
    delete reflog;
    return path;
  }

  // Runs one statement on the file, bypassing the reflog code. True means that SQLite accepted the
  // statement, not that a row changed: an UPDATE that matches nothing also succeeds. The tests
  // call it while no Reflog object has the file open.
  static bool Execute(const std::string &path, const char *statement) {
    sqlite3 *db = NULL;
    bool success = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
    success = success &&
              (sqlite3_exec(db, statement, NULL, NULL, NULL) == SQLITE_OK);
    // Needed after a failed open too, since SQLite usually hands out a handle even then. Closing a
    // NULL handle does nothing.
    sqlite3_close(db);
    return success;
  }

  const std::string sandbox_ = "./kelvo_ut_reflog_file";
};

}  // anonymous namespace

// What must not open as a reflog, and what must not be hashed.
TEST_F(T_ReflogFile, RefusedFiles) {
  const std::string not_a_database = sandbox_ + "/garbage";
  ASSERT_TRUE(SafeWriteToFile("this is no database", not_a_database, 0600));
  // This file and the next are valid reflogs with a single property changed, so each refusal can
  // be traced to the schema or to the schema revision.
  const std::string other_schema = NewReflog();
  ASSERT_TRUE(Execute(other_schema,
                      "UPDATE properties SET value = '2.0' "
                      "WHERE key = 'schema';"));
  const std::string later_revision = NewReflog();
  ASSERT_TRUE(Execute(later_revision,
                      "UPDATE properties SET value = 1 "
                      "WHERE key = 'schema_revision';"));

  // The last path does not exist: Open() must return NULL there and not make a new reflog.
  const std::string refused[] = {not_a_database, other_schema, later_revision,
                                 sandbox_ + "/missing"};
  for (unsigned i = 0; i < 4; ++i)
    EXPECT_EQ(static_cast<Reflog *>(NULL), Reflog::Open(refused[i])) << i;

  shash::Any hash(shash::kSha1);
  EXPECT_FALSE(Reflog::HashDatabase(sandbox_ + "/missing", &hash));
  // Hashing works on the bytes of the file and does not need a reflog that can be opened. The
  // result has to equal a plain HashFile() of the same path.
  EXPECT_TRUE(Reflog::HashDatabase(later_revision, &hash));
  shash::Any expected(shash::kSha1);
  ASSERT_TRUE(shash::HashFile(later_revision, &expected));
  EXPECT_EQ(expected, hash);
}

TEST_F(T_ReflogFile, KindsAndSuffixes) {
  Reflog *reflog = Reflog::Open(NewReflog());
  ASSERT_NE(static_cast<Reflog *>(NULL), reflog);
  EXPECT_TRUE(reflog->BeginTransaction());
  EXPECT_TRUE(reflog->AddCatalog(C1));
  EXPECT_TRUE(reflog->CommitTransaction());
  // The transaction was ended by the commit above, so there is nothing left to commit.
  EXPECT_FALSE(reflog->CommitTransaction());

  // One row per hash text: a second kind moves it
  const shash::Any c1_as_certificate(C1.algorithm, C1.digest,
                                     shash::kSuffixCertificate);
  // The digest is the same as that of C1 and only the suffix differs. The count stays at 1 and the
  // catalog lookup fails, as the certificate entry has replaced the catalog entry.
  EXPECT_TRUE(reflog->AddCertificate(c1_as_certificate));
  EXPECT_EQ(1u, reflog->CountEntries());
  EXPECT_FALSE(reflog->ContainsCatalog(C1));
  EXPECT_TRUE(reflog->ContainsCertificate(c1_as_certificate));

  // Without a suffix the kind is unknown: nothing is removed
  const shash::Any no_suffix(C1.algorithm, C1.digest);
  EXPECT_FALSE(reflog->Remove(no_suffix));
  EXPECT_EQ(1u, reflog->CountEntries());
  // Removing under the wrong kind removes nothing either
  EXPECT_TRUE(reflog->Remove(C1));
  EXPECT_EQ(1u, reflog->CountEntries());
  EXPECT_TRUE(reflog->Remove(c1_as_certificate));
  EXPECT_EQ(0u, reflog->CountEntries());
  delete reflog;
}

// A damaged reflog whose references table is gone still opens; every
// operation on the references fails and the process goes on.
TEST_F(T_ReflogFile, ReferencesTableDropped) {
  const std::string path = NewReflog();
  {
    // The inner scope destroys this object, and with it the open database, before the table is
    // dropped from outside.
    UniquePtr<Reflog> reflog(Reflog::Open(path));
    ASSERT_TRUE(reflog.IsValid());
    ASSERT_TRUE(reflog->AddCatalog(C1));
  }
  ASSERT_TRUE(Execute(path, "DROP TABLE refs;"));
  UniquePtr<Reflog> reflog(Reflog::Open(path));
  ASSERT_TRUE(reflog.IsValid());

  // Starts with one element, so the check for an empty vector shows that a failed listing also
  // clears old content.
  std::vector<shash::Any> hashes(1, C1);
  EXPECT_FALSE(reflog->List(SqlReflog::kRefCatalog, &hashes));
  EXPECT_TRUE(hashes.empty());
  EXPECT_FALSE(reflog->ListOlderThan(SqlReflog::kRefCatalog, 1, &hashes));
  uint64_t timestamp = 42;
  EXPECT_FALSE(reflog->GetCatalogTimestamp(C1, &timestamp));
  EXPECT_EQ(42u, timestamp);
  EXPECT_FALSE(reflog->ContainsCatalog(C1));
  // A failed count reads as 0, the same as for an empty reflog, so callers cannot tell the two
  // apart by this number.
  EXPECT_EQ(0u, reflog->CountEntries());
  EXPECT_FALSE(reflog->AddCatalog(C1));
  EXPECT_FALSE(reflog->Remove(C1));
}

// A references table that is there but damaged part of the way: a listing
// that stops at the damage is a failure, not a shorter list.
TEST_F(T_ReflogFile, ReferencesTableDamaged) {
  const std::string path = NewReflog();
  std::vector<shash::Any> catalogs;
  {
    UniquePtr<Reflog> reflog(Reflog::Open(path));
    ASSERT_TRUE(reflog.IsValid());
    // One transaction around all the inserts saves SQLite a separate commit for each of the 400
    // rows.
    ASSERT_TRUE(reflog->BeginTransaction());
    // Enough rows for several pages of the table.
    for (unsigned i = 0; i < 400; ++i) {
      shash::Any catalog(shash::kSha1, shash::kSuffixCatalog);
      // Seeded with the loop index, so the hashes are the same in each run and so is the content
      // that gets damaged.
      catalog.Randomize(i);
      catalogs.push_back(catalog);
      ASSERT_TRUE(reflog->AddCatalog(catalog));
    }
    ASSERT_TRUE(reflog->CommitTransaction());
    std::vector<shash::Any> hashes;
    // Baseline: the undamaged file lists all 400 entries, so a later failure is due to the damage.
    ASSERT_TRUE(reflog->List(SqlReflog::kRefCatalog, &hashes));
    ASSERT_EQ(catalogs.size(), hashes.size());
  }
  // Done while the reflog is closed. The damage is at the last page of the table, so earlier rows
  // can still be read before the listing runs into it.
  ASSERT_TRUE(DamageLastTablePage(path, "refs"));
  UniquePtr<Reflog> reflog(Reflog::Open(path));
  ASSERT_TRUE(reflog.IsValid());

  std::vector<shash::Any> hashes;
  EXPECT_FALSE(reflog->List(SqlReflog::kRefCatalog, &hashes));
  // The largest possible limit excludes no row by its age, so this query also has to read as far
  // as the damaged page.
  EXPECT_FALSE(reflog->ListOlderThan(SqlReflog::kRefCatalog,
                                     std::numeric_limits<uint64_t>::max(),
                                     &hashes));
}
