/*
 * Checks the arithmetic, naming and storage of the catalog statistics counters. Each counter
 * object has a self part for one catalog and a subtree part for the catalogs below it; delta
 * counters are signed changes that are applied to absolute counters or passed up to a parent's
 * delta. The first fixture supplies filled objects whose sums are worked out by hand, and the
 * database fixture sends counters through a catalog file, including files that lack some or all of
 * the statistics rows.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/catalog_counters.h"
#include "kelvo/catalog_sql.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/directory_entry_factory.h"

namespace catalog {

namespace {

// Goes through the name-to-pointer map, so fields that a test does not name are covered too. The
// expected 24 is twelve fields, each once for self and once for subtree; adding a counter field
// means changing this number.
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

class T_CatalogCounters : public ::testing::Test {
 protected:
  // Several subtree values are negative, as a delta may describe removals. Sizes, externals and
  // xattrs are left at zero.
  DeltaCounters GetFilledDeltaCounters() const {
    DeltaCounters d;
    d.self.regular_files = 102;
    d.self.symlinks = 10;
    d.self.specials = 3;
    d.self.directories = 7;
    d.self.nested_catalogs = 2;
    d.self.chunked_files = 5;
    d.self.file_chunks = 42;
    d.subtree.regular_files = -22;
    d.subtree.symlinks = 23;
    d.subtree.specials = -2;
    d.subtree.directories = 100;
    d.subtree.nested_catalogs = -1;
    d.subtree.chunked_files = -5;
    d.subtree.file_chunks = -32;
    return d;
  }

  // The absolute values are large enough that applying the delta above leaves every field
  // positive, for instance 82 - 22 = 60 regular files in the subtree.
  Counters GetFilledCounters() const {
    Counters c;
    c.self.regular_files = 152;
    c.self.symlinks = 7;
    c.self.specials = 20;
    c.self.directories = 12;
    c.self.nested_catalogs = 4;
    c.self.chunked_files = 100;
    c.self.file_chunks = 1337;
    c.subtree.regular_files = 82;
    c.subtree.symlinks = 100;
    c.subtree.specials = 5;
    c.subtree.directories = 72;
    c.subtree.nested_catalogs = 2;
    c.subtree.chunked_files = 23;
    c.subtree.file_chunks = 75;
    return c;
  }
};

// The seven fields the tables compare, in field order.
template <typename FieldsT>
void ExpectFields(const FieldsT &fields, const int64_t regular,
                  const int64_t symlinks, const int64_t specials,
                  const int64_t dirs, const int64_t nested,
                  const int64_t chunked, const int64_t chunks,
                  const char *what) {
  SCOPED_TRACE(what);
  // Casting to int64_t lets the same expectations serve the absolute counters, the signed deltas
  // and the plain int fields.
  EXPECT_EQ(regular, static_cast<int64_t>(fields.regular_files));
  EXPECT_EQ(symlinks, static_cast<int64_t>(fields.symlinks));
  EXPECT_EQ(specials, static_cast<int64_t>(fields.specials));
  EXPECT_EQ(dirs, static_cast<int64_t>(fields.directories));
  EXPECT_EQ(nested, static_cast<int64_t>(fields.nested_catalogs));
  EXPECT_EQ(chunked, static_cast<int64_t>(fields.chunked_files));
  EXPECT_EQ(chunks, static_cast<int64_t>(fields.file_chunks));
}

TEST_F(T_CatalogCounters, CounterInitialization) {
  const Counters counters;
  EXPECT_EQ(0u, counters.GetSelfEntries());
  EXPECT_EQ(0u, counters.GetSubtreeEntries());
  EXPECT_EQ(0u, counters.GetAllEntries());
}

TEST_F(T_CatalogCounters, DeltaInitialization) {
  const DeltaCounters d_counters;
  EXPECT_EQ(0, d_counters.self.regular_files);
  EXPECT_EQ(0, d_counters.self.nested_catalogs);
  EXPECT_EQ(0, d_counters.subtree.chunked_files);
  EXPECT_EQ(0, d_counters.subtree.symlinks);
}

TEST_F(T_CatalogCounters, DeltaBasicIncrement) {
  DeltaCounters d_counters;
  const DirectoryEntry regular_file =
      DirectoryEntryTestFactory::RegularFile("", 4096, shash::Any());
  const DirectoryEntry directory =
      DirectoryEntryTestFactory::Directory("", 4096, shash::Any(), false);
  const DirectoryEntry symlink =
      DirectoryEntryTestFactory::Symlink("", 4096, "");
  const DirectoryEntry chunked_file =
      DirectoryEntryTestFactory::ChunkedFile(shash::Any());
  const DirectoryEntry external_file = DirectoryEntryTestFactory::ExternalFile();
  const DirectoryEntry special_file = DirectoryEntryTestFactory::SpecialFile();

  for (int i = 0; i < 3; ++i) d_counters.Increment(regular_file);
  for (int i = 0; i < 2; ++i) d_counters.Increment(directory);
  for (int i = 0; i < 3; ++i) d_counters.Increment(symlink);
  for (int i = 0; i < 2; ++i) d_counters.Increment(chunked_file);
  d_counters.Increment(external_file);
  for (int i = 0; i < 2; ++i) d_counters.Increment(special_file);

  // Chunked and external files count as regular files as well: 3 regular + 2 chunked + 1 external
  // = 6.
  EXPECT_EQ(6, d_counters.self.regular_files);
  EXPECT_EQ(2, d_counters.self.directories);
  EXPECT_EQ(3, d_counters.self.symlinks);
  EXPECT_EQ(2, d_counters.self.chunked_files);
  EXPECT_EQ(1, d_counters.self.externals);
  EXPECT_EQ(2, d_counters.self.specials);
  // Incrementing changes only the self part. The subtree part is filled when a child passes its
  // numbers up with PopulateToParent().
  ExpectFields(d_counters.subtree, 0, 0, 0, 0, 0, 0, 0, "subtree untouched");
}

TEST_F(T_CatalogCounters, DeltaBasicDecrement) {
  DeltaCounters d_counters;
  d_counters.self.regular_files = 10;
  d_counters.self.directories = 5;
  d_counters.self.symlinks = 7;
  d_counters.self.specials = 2;
  // Only three chunked files to start with, while six are removed below, so that this counter has
  // to go negative.
  d_counters.self.chunked_files = 3;
  const DirectoryEntry regular_file =
      DirectoryEntryTestFactory::RegularFile("", 4096, shash::Any());
  const DirectoryEntry directory =
      DirectoryEntryTestFactory::Directory("", 4096, shash::Any(), false);
  const DirectoryEntry symlink =
      DirectoryEntryTestFactory::Symlink("", 4096, "");
  const DirectoryEntry chunked_file =
      DirectoryEntryTestFactory::ChunkedFile(shash::Any());
  const DirectoryEntry external_file = DirectoryEntryTestFactory::ExternalFile();
  const DirectoryEntry special_file = DirectoryEntryTestFactory::SpecialFile();

  for (int i = 0; i < 3; ++i) d_counters.Decrement(regular_file);
  for (int i = 0; i < 2; ++i) d_counters.Decrement(directory);
  for (int i = 0; i < 3; ++i) d_counters.Decrement(symlink);
  for (int i = 0; i < 6; ++i) d_counters.Decrement(chunked_file);
  d_counters.Decrement(external_file);
  d_counters.Decrement(special_file);

  // Each kind of file takes from the regular count: 10 - 3 regular - 6 chunked - 1 external = 0.
  EXPECT_EQ(0, d_counters.self.regular_files);
  EXPECT_EQ(3, d_counters.self.directories);
  EXPECT_EQ(4, d_counters.self.symlinks);
  EXPECT_EQ(1, d_counters.self.specials);
  // A delta may drop below zero, here 3 - 6 = -3, because it describes a change and not a stock.
  EXPECT_EQ(-3, d_counters.self.chunked_files);
  EXPECT_EQ(-1, d_counters.self.externals);
}

TEST_F(T_CatalogCounters, FieldsCombinations) {
  TreeCountersBase<int>::Fields a;
  TreeCountersBase<int>::Fields b;
  a.regular_files = 1;  b.regular_files = 2;
  a.symlinks = 9;       b.symlinks = 10;
  a.specials = 2;       b.specials = 3;
  a.directories = 3;    b.directories = 4;
  a.nested_catalogs = 11;  b.nested_catalogs = 12;
  a.chunked_files = 5;  b.chunked_files = 6;
  a.file_chunks = 7;    b.file_chunks = 8;
  a.externals = 9;      b.externals = 2;
  // The copies are taken before a is modified, so c starts from the original values of a and not
  // from the sum.
  TreeCountersBase<int>::Fields c = a;
  TreeCountersBase<int>::Fields d = b;

  a.Add(b);
  ExpectFields(a, 3, 19, 5, 7, 23, 11, 15, "a + b");
  EXPECT_EQ(11, a.externals);

  // At this point a already holds a + b, so regular files come to 1 + 3 - 2 = 2 and externals to 9
  // + 11 - 2 = 18.
  c.Add(a);
  c.Subtract(b);
  ExpectFields(c, 2, 18, 4, 6, 22, 10, 14, "c + a - b");
  EXPECT_EQ(18, c.externals);

  d.Add(c);
  d.Add(c);
  d.Subtract(b);
  // The argument is the object itself. Subtract() has to cope with that aliasing and leave every
  // field at zero; before this call d equals twice c, for instance 4 regular files.
  d.Subtract(d);
  ExpectFields(d, 0, 0, 0, 0, 0, 0, 0, "d - d");
  EXPECT_EQ(0, d.externals);
}

TEST_F(T_CatalogCounters, DeltaPopulateToParent) {
  DeltaCounters d_parent = GetFilledDeltaCounters();
  DeltaCounters d_child;
  d_child.self.regular_files = 10;
  d_child.self.directories = 5;
  d_child.self.chunked_files = 3;
  d_child.self.file_chunks = 13;
  d_child.subtree.regular_files = 12;
  d_child.subtree.specials = -1;
  d_child.subtree.chunked_files = -4;
  d_child.subtree.file_chunks = 4;

  // Both parts of the child end up in the parent's subtree, since from the parent's view
  // everything in the child lies below it. Regular files: -22 + 10 + 12 = 0; file chunks: -32 + 13
  // + 4 = -15. The parent's self part and the child stay as they were.
  d_child.PopulateToParent(&d_parent);
  ExpectFields(d_parent.self, 102, 10, 3, 7, 2, 5, 42, "self");
  ExpectFields(d_parent.subtree, 0, 23, -3, 105, -1, -6, -15, "subtree");
  ExpectFields(d_child.self, 10, 0, 0, 5, 0, 3, 13, "child unchanged");
}

TEST_F(T_CatalogCounters, CountersBasic) {
  const Counters counters = GetFilledCounters();
  // Entries are regular files, symlinks, specials and directories: 152 + 7 + 20 + 12 = 191. Nested
  // catalogs, chunked files and chunks are left out; chunked files are already among the regular
  // ones.
  EXPECT_EQ(191u, counters.GetSelfEntries());
  EXPECT_EQ(259u, counters.GetSubtreeEntries());
  EXPECT_EQ(450u, counters.GetAllEntries());
}

TEST_F(T_CatalogCounters, ApplyDeltaToCounters) {
  const DeltaCounters d = GetFilledDeltaCounters();
  Counters c = GetFilledCounters();
  // Self is added to self and subtree to subtree. The target is absolute, but negative deltas have
  // to work: 23 - 5 = 18 chunked files in the subtree.
  c.ApplyDelta(d);
  ExpectFields(c.self, 254, 17, 23, 19, 6, 105, 1379, "self");
  ExpectFields(c.subtree, 60, 123, 3, 172, 1, 18, 43, "subtree");
}

TEST_F(T_CatalogCounters, MergeIntoParent) {
  const Counters c_child = GetFilledCounters();
  DeltaCounters d_parent = GetFilledDeltaCounters();
  // Models a nested catalog being dissolved into its parent: the child's own entries move from the
  // parent's subtree to its self part. Regular files in self become 102 + 152 = 254 and in the
  // subtree -22 - 152 = -174, so the total does not change. The child's subtree part is not used,
  // as those entries stay below the parent.
  c_child.MergeIntoParent(&d_parent);
  ExpectFields(d_parent.self, 254, 17, 23, 19, 6, 105, 1379, "self");
  ExpectFields(d_parent.subtree, -174, 16, -22, 88, -5, -105, -1369,
               "subtree");
}

TEST_F(T_CatalogCounters, AddAsSubtree) {
  const Counters c_child = GetFilledCounters();
  DeltaCounters d_parent = GetFilledDeltaCounters();
  // In contrast to MergeIntoParent(), self and subtree of the child are both added to the parent's
  // subtree and the parent's self part is kept. Regular files: -22 + 152 + 82 = 212.
  c_child.AddAsSubtree(&d_parent);
  ExpectFields(d_parent.self, 102, 10, 3, 7, 2, 5, 42, "self");
  ExpectFields(d_parent.subtree, 212, 130, 23, 184, 5, 118, 1380, "subtree");
}

TEST_F(T_CatalogCounters, Diff) {
  const Counters counters = GetFilledCounters();
  const Counters empty;

  // The result is the second argument minus the first, so that applying it to the first gives the
  // second.
  DeltaCounters delta = Counters::Diff(empty, counters);
  ExpectFields(delta.self, 152, 7, 20, 12, 4, 100, 1337, "new - empty, self");
  ExpectFields(delta.subtree, 82, 100, 5, 72, 2, 23, 75,
               "new - empty, subtree");

  delta = Counters::Diff(counters, empty);
  ExpectFields(delta.self, -152, -7, -20, -12, -4, -100, -1337,
               "empty - new, self");
  ExpectFields(delta.subtree, -82, -100, -5, -72, -2, -23, -75,
               "empty - new, subtree");

  delta = Counters::Diff(counters, counters);
  ExpectFields(delta.self, 0, 0, 0, 0, 0, 0, 0, "same, self");
  ExpectFields(delta.subtree, 0, 0, 0, 0, 0, 0, 0, "same, subtree");
}

TEST_F(T_CatalogCounters, FieldsMap) {
  DeltaCounters d_counters;
  DeltaCounters d_parent;
  const DirectoryEntry regular_file =
      DirectoryEntryTestFactory::RegularFile("", 4096, shash::Any());
  const DirectoryEntry directory =
      DirectoryEntryTestFactory::Directory("", 4096, shash::Any(), false);
  const DirectoryEntry symlink =
      DirectoryEntryTestFactory::Symlink("", 4096, "");
  const DirectoryEntry special = DirectoryEntryTestFactory::SpecialFile();
  const DirectoryEntry chunked_file =
      DirectoryEntryTestFactory::ChunkedFile(shash::Any());
  const DirectoryEntry external_file = DirectoryEntryTestFactory::ExternalFile();

  // Stages are cumulative: all of them increment the same delta object, so each row lists the
  // totals reached so far and not what the stage adds. The chunked stage, for example, also lifts
  // the regular count from 3 to 5.
  struct Stage {
    const DirectoryEntry *entry;
    int times;
    // Expected self values of regular, dir, symlink, special, chunked,
    // external; -1 where the stage does not look.
    int64_t self[6];
  };
  const char *names[] = {"regular", "dir", "symlink", "special", "chunked",
                         "external"};
  const Stage stages[] = {
      {&regular_file, 3, {3, -1, -1, -1, -1, -1}},
      {&directory, 2, {3, 2, -1, -1, -1, -1}},
      {&symlink, 3, {3, 2, 3, -1, -1, -1}},
      {&special, 1, {3, 2, 3, 1, -1, -1}},
      {&chunked_file, 2, {5, 2, 3, 1, 2, -1}},
      {&external_file, 1, {6, 2, 3, 1, 2, 1}},
  };
  for (unsigned s = 0; s < sizeof(stages) / sizeof(stages[0]); ++s) {
    // One-based, so a failure names the stage by its position in the table.
    SCOPED_TRACE(s + 1);
    for (int i = 0; i < stages[s].times; ++i)
      d_counters.Increment(*stages[s].entry);
    DeltaCounters::FieldsMap map = d_counters.GetFieldsMap();
    for (unsigned f = 0; f < 6; ++f) {
      // Skips the fields that this stage marks with -1, which works because no expected count here
      // is negative.
      if (stages[s].self[f] < 0) continue;
      // The map holds pointers to the counters, hence the dereference. The names have to match
      // exactly: looking up a missing key with operator[] would insert a null pointer, which is
      // then dereferenced.
      EXPECT_EQ(stages[s].self[f], *map[std::string("self_") + names[f]])
          << names[f];
      EXPECT_EQ(0, *map[std::string("subtree_") + names[f]]) << names[f];
    }
  }

  d_counters.PopulateToParent(&d_parent);
  DeltaCounters::FieldsMap map = d_parent.GetFieldsMap();
  // The child's self totals after the last stage, in the order of the names above; they must show
  // up in the parent's subtree part only.
  const int64_t subtree[] = {6, 2, 3, 1, 2, 1};
  for (unsigned f = 0; f < 6; ++f) {
    EXPECT_EQ(0, *map[std::string("self_") + names[f]]) << names[f];
    EXPECT_EQ(subtree[f], *map[std::string("subtree_") + names[f]])
        << names[f];
  }
}

TEST_F(T_CatalogCounters, CsvMap) {
  const Counters c = GetFilledCounters();
  const std::string output_actual = c.GetCsvMap();
  // Each line is the sum of self and subtree for one field, and the lines are sorted by name. This
  // string is built from the fields; the literal below pins the same output independently, for
  // instance 100 + 23 = 123 chunked files and 1337 + 75 = 1412 chunks.
  const std::string output_expected =
      "chunked," +
      StringifyInt(c.self.chunked_files + c.subtree.chunked_files) +
      "\nchunked_size," +
      StringifyInt(c.self.chunked_file_size + c.subtree.chunked_file_size) +
      "\nchunks," + StringifyInt(c.self.file_chunks + c.subtree.file_chunks) +
      "\ndir," + StringifyInt(c.self.directories + c.subtree.directories) +
      "\nexternal," + StringifyInt(c.self.externals + c.subtree.externals) +
      "\nexternal_file_size," +
      StringifyInt(c.self.external_file_size + c.subtree.external_file_size) +
      "\nfile_size," + StringifyInt(c.self.file_size + c.subtree.file_size) +
      "\nnested," +
      StringifyInt(c.self.nested_catalogs + c.subtree.nested_catalogs) +
      "\nregular," +
      StringifyInt(c.self.regular_files + c.subtree.regular_files) +
      "\nspecial," + StringifyInt(c.self.specials + c.subtree.specials) +
      "\nsymlink," + StringifyInt(c.self.symlinks + c.subtree.symlinks) +
      "\nxattr," + StringifyInt(c.self.xattrs + c.subtree.xattrs) + "\n";
  EXPECT_EQ(output_expected, output_actual);
  EXPECT_EQ(
      "chunked,123\nchunked_size,0\nchunks,1412\ndir,84\nexternal,0\n"
      "external_file_size,0\nfile_size,0\nnested,6\nregular,234\n"
      "special,25\nsymlink,107\nxattr,0\n",
      output_actual);
}

TEST_F(T_CatalogCounters, FieldsAndNames) {
  Counters counters;
  DeltaCounters delta;
  // Also instantiated with plain int, so the field map has to work for any of the three number
  // types used here.
  TreeCountersBase<int> int_counters;
  ExpectAllZero(counters);
  ExpectAllZero(delta);
  ExpectAllZero(int_counters);

  counters.self.regular_files = 152;
  counters.subtree.regular_files = 82;
  counters.self.xattrs = 1;
  EXPECT_EQ(152u, counters.Get("self_regular"));
  EXPECT_EQ(82u, counters.Get("subtree_regular"));
  // Get() needs the self_ or subtree_ prefix. An unknown name yields 0 instead of an error, so a
  // misspelled name looks the same as an empty counter.
  EXPECT_EQ(0u, counters.Get("regular"));
  EXPECT_EQ(0u, counters.Get("self_nonsense"));
  // Here the unprefixed name does appear, as the sum of both parts: 152 + 82 = 234.
  EXPECT_EQ(
      "chunked,0\nchunked_size,0\nchunks,0\ndir,0\nexternal,0\n"
      "external_file_size,0\nfile_size,0\nnested,0\nregular,234\nspecial,0\n"
      "symlink,0\nxattr,1\n",
      counters.GetCsvMap());
  // Has to clear both parts, self and subtree, as the check over the whole map shows.
  counters.SetZero();
  ExpectAllZero(counters);
}

TEST_F(T_CatalogCounters, IncrementDecrement) {
  DeltaCounters delta;
  DirectoryEntry file = DirectoryEntryTestFactory::RegularFile("f", 1000);
  delta.Increment(file);
  EXPECT_EQ(1, delta.self.regular_files);
  // Sizes are tracked along with the counts: one file of 1000 bytes adds 1 to the files and 1000
  // to the bytes.
  EXPECT_EQ(1000, delta.self.file_size);
  EXPECT_EQ(0, delta.self.chunked_files);

  DirectoryEntryTestFactory::Metadata m;
  // Octal: the type bits of a regular file plus permissions 0644. The entry becomes a chunked file
  // only through the flag set below.
  m.mode = 0100644;
  m.size = 1000;
  m.has_xattrs = true;
  DirectoryEntry special = DirectoryEntryTestFactory::Make(m);
  special.set_is_chunked_file(true);
  DeltaCounters delta2;
  delta2.Increment(special);
  EXPECT_EQ(1, delta2.self.chunked_files);
  // The bytes of a chunked file are also kept in a counter of their own, and the entry's extended
  // attributes count once.
  EXPECT_EQ(1000, delta2.self.chunked_file_size);
  EXPECT_EQ(1, delta2.self.xattrs);
  delta2.Decrement(special);
  // Decrementing with the same entry must undo the increment completely, sizes and extended
  // attributes included. A field handled in one direction only would show up here.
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
  // The external file is the only one of the four entries that counts as a regular file.
  EXPECT_EQ(1, delta3.self.regular_files);
  EXPECT_EQ(0, delta3.self.file_size);

  // An entry of no known kind is a broken invariant.
  EXPECT_THROW(delta3.Increment(DirectoryEntry()), std::runtime_error);
}

TEST_F(T_CatalogCounters, Propagation) {
  DeltaCounters child;
  child.self.directories = 2;
  child.subtree.directories = 3;
  DeltaCounters parent;
  child.PopulateToParent(&parent);
  // 2 from the child's self part plus 3 from its subtree part.
  EXPECT_EQ(5, parent.subtree.directories);
  EXPECT_EQ(0, parent.self.directories);
  // The inverse of PopulateToParent(): it takes self and subtree of the child back out of the
  // parent's subtree.
  parent.RemoveFromSubtree(child);
  ExpectAllZero(parent);

  Counters merged;
  merged.self.regular_files = 10;
  DeltaCounters zero;
  // Starting from a zero delta, the move is visible by itself: +10 in self and -10 in the subtree,
  // which add up to nothing.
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
  // Round trip: the difference from a to b, applied to a copy of a, must give b. Regular files go
  // 7 + (3 - 7) = 3 and the subtree's file size 100 + 150 = 250.
  a_copy.ApplyDelta(Counters::Diff(a, b));
  EXPECT_EQ(b.GetCsvMap(), a_copy.GetCsvMap());
  EXPECT_EQ(3u, a_copy.self.regular_files);
  // 3 regular files + 4 directories. The 250 bytes in the subtree part are a size and not entries,
  // so the count over both parts is 7 as well.
  EXPECT_EQ(7u, b.GetSelfEntries());
  EXPECT_EQ(7u, b.GetAllEntries());

  DeltaCounters as_subtree;
  b.AddAsSubtree(&as_subtree);
  EXPECT_EQ(3, as_subtree.subtree.regular_files);
  EXPECT_EQ(250, as_subtree.subtree.file_size);
  EXPECT_EQ(0, as_subtree.self.regular_files);
}

// Gives each database test an empty directory of its own and removes it afterwards. The path is
// fixed and relative to the working directory, so two runs of these tests at the same time from
// one place would disturb each other.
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
  // Stores absolute values and has to come before the delta, which changes the stored numbers.
  EXPECT_TRUE(counters.InsertIntoDatabase(*db));

  DeltaCounters delta;
  delta.self.regular_files = -2;
  delta.subtree.file_size = 24;
  // Adds the delta to what is stored and does not replace it: 5 - 2 = 3 regular files and 1000 +
  // 24 = 1024 bytes.
  EXPECT_TRUE(delta.WriteToDatabase(*db));

  Counters read;
  EXPECT_TRUE(read.ReadFromDatabase(*db));
  EXPECT_EQ(3u, read.self.regular_files);
  EXPECT_EQ(1024u, read.subtree.file_size);

  // Revision 4 files have no special counters.
  {
    // The pattern matches both the self and the subtree row of the counter. The enclosing scope
    // destroys the statement before the table is read again.
    sqlite::Sql remove(db->sqlite_db(),
                       "DELETE FROM statistics WHERE counter LIKE '%special';");
    EXPECT_TRUE(remove.Execute());
  }
  Counters legacy;
  // A nonzero start value shows that the read sets the missing counter to zero and does not merely
  // leave it alone.
  legacy.self.specials = 9;
  EXPECT_TRUE(legacy.ReadFromDatabase(*db, LegacyMode::kNoSpecials));
  EXPECT_EQ(0u, legacy.self.specials);
  Counters strict;
  // Without the legacy mode a missing row makes the read fail, yet the counters that are present
  // have still been loaded. A caller must not take false to mean that the object is unchanged.
  EXPECT_FALSE(strict.ReadFromDatabase(*db, LegacyMode::kNoLegacy));
  EXPECT_EQ(3u, strict.self.regular_files);
  EXPECT_EQ(1024u, strict.subtree.file_size);
}

TEST_F(T_CatalogCountersDb, OlderThanStatisticsTable) {
  const std::string path = sandbox_ + "/legacy.db";
  {
    // The inner scope closes the writable database before the same file is opened read-only below.
    UniquePtr<CatalogDatabase> db(CatalogDatabase::Create(path));
    ASSERT_TRUE(db.IsValid());
    // Together with the dropped table, this schema value makes the file look like one from before
    // the statistics existed.
    EXPECT_TRUE(db->SetProperty("schema", 1.0f));
    sqlite::Sql drop(db->sqlite_db(), "DROP TABLE statistics;");
    EXPECT_TRUE(drop.Execute());
  }
  UniquePtr<CatalogDatabase> db(
      CatalogDatabase::Open(path, CatalogDatabase::kOpenReadOnly));
  ASSERT_TRUE(db.IsValid());
  Counters counters;
  // Set beforehand to show that reading such a file clears the counters. It also reports success,
  // even with kNoLegacy, so true does not prove that any statistics were found.
  counters.self.directories = 4;
  EXPECT_TRUE(counters.ReadFromDatabase(*db, LegacyMode::kNoLegacy));
  ExpectAllZero(counters);
}

}  // namespace catalog
