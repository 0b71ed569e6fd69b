#include <gtest/gtest.h>

#include <string>

#include "kelvo/catalog_counters.h"
#include "kelvo/catalog_sql.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "test/common/directory_entry_factory.h"

using catalog::CatalogDatabase;
using catalog::Counters;
using catalog::DeltaCounters;
using catalog::DirectoryEntry;
using catalog::DirectoryEntryTestFactory;
using catalog::LegacyMode;

namespace {

template <typename CountersT>
void ExpectAllZero(const CountersT &counters) {
  const typename CountersT::FieldsMap map = counters.GetFieldsMap();
  EXPECT_EQ(24u, map.size());
  for (typename CountersT::FieldsMap::const_iterator i = map.begin();
       i != map.end(); ++i) {
    EXPECT_EQ(0, static_cast<int64_t>(*i->second)) << i->first;
  }
}

}  // anonymous namespace

TEST(T_CatalogCounters, FieldsAndNames) {
  Counters counters;
  DeltaCounters delta;
  catalog::TreeCountersBase<int> int_counters;
  ExpectAllZero(counters);
  ExpectAllZero(delta);
  ExpectAllZero(int_counters);

  counters.self.regular_files = 152;
  counters.subtree.regular_files = 82;
  counters.self.xattrs = 1;
  EXPECT_EQ(152u, counters.Get("self_regular"));
  EXPECT_EQ(82u, counters.Get("subtree_regular"));
  EXPECT_EQ(0u, counters.Get("regular"));
  EXPECT_EQ(0u, counters.Get("self_nonsense"));
  EXPECT_EQ(
      "chunked,0\nchunked_size,0\nchunks,0\ndir,0\nexternal,0\n"
      "external_file_size,0\nfile_size,0\nnested,0\nregular,234\nspecial,0\n"
      "symlink,0\nxattr,1\n",
      counters.GetCsvMap());
  counters.SetZero();
  ExpectAllZero(counters);
}

TEST(T_CatalogCounters, IncrementDecrement) {
  DeltaCounters delta;
  DirectoryEntry file = DirectoryEntryTestFactory::RegularFile("f", 1000);
  delta.Increment(file);
  EXPECT_EQ(1, delta.self.regular_files);
  EXPECT_EQ(1000, delta.self.file_size);
  EXPECT_EQ(0, delta.self.chunked_files);

  DirectoryEntryTestFactory::Metadata m;
  m.mode = 0100644;
  m.size = 1000;
  m.has_xattrs = true;
  DirectoryEntry special = DirectoryEntryTestFactory::Make(m);
  special.set_is_chunked_file(true);
  DeltaCounters delta2;
  delta2.Increment(special);
  EXPECT_EQ(1, delta2.self.chunked_files);
  EXPECT_EQ(1000, delta2.self.chunked_file_size);
  EXPECT_EQ(1, delta2.self.xattrs);
  delta2.Decrement(special);
  ExpectAllZero(delta2);

  DeltaCounters delta3;
  delta3.Increment(DirectoryEntryTestFactory::Symlink("l", 0, "abc"));
  delta3.Increment(DirectoryEntryTestFactory::Directory("d"));
  delta3.Increment(DirectoryEntryTestFactory::SpecialFile());
  DirectoryEntry external = DirectoryEntryTestFactory::ExternalFile();
  delta3.Increment(external);
  EXPECT_EQ(1, delta3.self.symlinks);
  EXPECT_EQ(1, delta3.self.directories);
  EXPECT_EQ(1, delta3.self.specials);
  EXPECT_EQ(1, delta3.self.externals);
  EXPECT_EQ(1, delta3.self.regular_files);
  EXPECT_EQ(0, delta3.self.file_size);

  // An entry of no known kind is a broken invariant.
  EXPECT_THROW(delta3.Increment(DirectoryEntry()), std::runtime_error);
}

TEST(T_CatalogCounters, Propagation) {
  DeltaCounters child;
  child.self.directories = 2;
  child.subtree.directories = 3;
  DeltaCounters parent;
  child.PopulateToParent(&parent);
  EXPECT_EQ(5, parent.subtree.directories);
  EXPECT_EQ(0, parent.self.directories);
  parent.RemoveFromSubtree(child);
  ExpectAllZero(parent);

  Counters merged;
  merged.self.regular_files = 10;
  DeltaCounters zero;
  merged.MergeIntoParent(&zero);
  EXPECT_EQ(10, zero.self.regular_files);
  EXPECT_EQ(-10, zero.subtree.regular_files);

  Counters a;
  a.self.regular_files = 7;
  a.subtree.file_size = 100;
  Counters b;
  b.self.regular_files = 3;
  b.subtree.file_size = 250;
  b.self.directories = 4;
  ExpectAllZero(Counters::Diff(a, a));
  Counters a_copy = a;
  a_copy.ApplyDelta(Counters::Diff(a, b));
  EXPECT_EQ(b.GetCsvMap(), a_copy.GetCsvMap());
  EXPECT_EQ(3u, a_copy.self.regular_files);
  EXPECT_EQ(7u, b.GetSelfEntries());
  EXPECT_EQ(7u, b.GetAllEntries());

  DeltaCounters as_subtree;
  b.AddAsSubtree(&as_subtree);
  EXPECT_EQ(3, as_subtree.subtree.regular_files);
  EXPECT_EQ(250, as_subtree.subtree.file_size);
  EXPECT_EQ(0, as_subtree.self.regular_files);
}

class T_CatalogCountersDb : public ::testing::Test {
 protected:
  virtual void SetUp() { ASSERT_TRUE(MkdirDeep(sandbox_, 0700, true)); }
  virtual void TearDown() { EXPECT_TRUE(RemoveTree(sandbox_)); }

  static const std::string sandbox_;
};
const std::string T_CatalogCountersDb::sandbox_ = "./kelvo_ut_catalog_counters";

TEST_F(T_CatalogCountersDb, ReadWriteInsert) {
  const std::string path = sandbox_ + "/catalog.db";
  UniquePtr<CatalogDatabase> db(CatalogDatabase::Create(path));
  ASSERT_TRUE(db.IsValid());

  Counters counters;
  counters.self.regular_files = 5;
  counters.subtree.file_size = 1000;
  EXPECT_TRUE(counters.InsertIntoDatabase(*db));

  DeltaCounters delta;
  delta.self.regular_files = -2;
  delta.subtree.file_size = 24;
  EXPECT_TRUE(delta.WriteToDatabase(*db));

  Counters read;
  EXPECT_TRUE(read.ReadFromDatabase(*db));
  EXPECT_EQ(3u, read.self.regular_files);
  EXPECT_EQ(1024u, read.subtree.file_size);

  // Revision 4 files have no special counters.
  {
    sqlite::Sql remove(db->sqlite_db(),
                       "DELETE FROM statistics WHERE counter LIKE '%special';");
    EXPECT_TRUE(remove.Execute());
  }
  Counters legacy;
  legacy.self.specials = 9;
  EXPECT_TRUE(legacy.ReadFromDatabase(*db, LegacyMode::kNoSpecials));
  EXPECT_EQ(0u, legacy.self.specials);
  Counters strict;
  EXPECT_FALSE(strict.ReadFromDatabase(*db, LegacyMode::kNoLegacy));
  EXPECT_EQ(3u, strict.self.regular_files);
  EXPECT_EQ(1024u, strict.subtree.file_size);
}

TEST_F(T_CatalogCountersDb, OlderThanStatisticsTable) {
  const std::string path = sandbox_ + "/legacy.db";
  {
    UniquePtr<CatalogDatabase> db(CatalogDatabase::Create(path));
    ASSERT_TRUE(db.IsValid());
    EXPECT_TRUE(db->SetProperty("schema", 1.0f));
    sqlite::Sql drop(db->sqlite_db(), "DROP TABLE statistics;");
    EXPECT_TRUE(drop.Execute());
  }
  UniquePtr<CatalogDatabase> db(
      CatalogDatabase::Open(path, CatalogDatabase::kOpenReadOnly));
  ASSERT_TRUE(db.IsValid());
  Counters counters;
  counters.self.directories = 4;
  EXPECT_TRUE(counters.ReadFromDatabase(*db, LegacyMode::kNoLegacy));
  ExpectAllZero(counters);
}
