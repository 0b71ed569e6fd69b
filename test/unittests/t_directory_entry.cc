/*
 * Checks directory entries as plain values: their defaults, the sizes and device numbers derived
 * from the file type, the conversion to struct stat, the difference mask and the joining of paths.
 * Entries come from a test factory that turns a metadata record into an entry; setters then add
 * single properties such as the inode or a flag. The comparison tests start from one base entry
 * and change a few fields, so the returned mask can be checked as an exact value.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/directory_entry.h"
#include "test/common/directory_entry_factory.h"

using catalog::DirectoryEntry;
using catalog::DirectoryEntryBase;
using catalog::DirectoryEntryTestFactory;

namespace {

// Sets these three fields and leaves the rest to the metadata defaults, so two entries made here
// differ in nothing but the arguments.
DirectoryEntry Entry(const std::string &name, const unsigned mode,
                     const uint64_t size) {
  DirectoryEntryTestFactory::Metadata m;
  m.name = name;
  m.mode = mode;
  m.size = size;
  return DirectoryEntryTestFactory::Make(m);
}

}  // anonymous namespace

TEST(T_DirectoryEntry, Defaults) {
  DirectoryEntry d;
  EXPECT_EQ(0u, d.inode());
  EXPECT_EQ(1u, d.linkcount());
  EXPECT_FALSE(d.HasMtimeNs());
  EXPECT_TRUE(d.checksum().IsNull());
  EXPECT_EQ(shash::kAny, d.hash_algorithm());
  EXPECT_EQ(0u, d.hardlink_group());
  EXPECT_EQ(catalog::kDirentNormal, d.GetSpecial());
  EXPECT_EQ(DirectoryEntryBase::kDiffNone, d.CompareTo(DirectoryEntry()));
  EXPECT_TRUE(d == DirectoryEntry());

  DirectoryEntry negative(catalog::kDirentNegative);
  EXPECT_TRUE(negative.IsNegative());
  EXPECT_EQ(catalog::kDirentNegative, negative.GetSpecial());
  // The negative marker takes no part in comparisons.
  EXPECT_EQ(DirectoryEntryBase::kDiffNone, negative.CompareTo(d));
}

TEST(T_DirectoryEntry, DerivedSizes) {
  DirectoryEntryTestFactory::Metadata link;
  // 0120777 is a symlink with permissions 0777. The stored size of 100 contradicts the
  // three-character target, so a result of 3 shows that size() is the length of the target.
  link.mode = 0120777;
  link.size = 100;
  link.symlink = "abc";
  const DirectoryEntry l = DirectoryEntryTestFactory::Make(link);
  EXPECT_EQ(3u, l.size());
  EXPECT_EQ(3, l.GetStatStructure().st_size);

  // 0x0801 goes into the size field; for a character device it comes back from rdev() while size()
  // stays 0.
  const DirectoryEntry chardev = Entry("tty", 020600, 0x0801);
  EXPECT_EQ(0u, chardev.size());
  EXPECT_EQ(dev_t(0x0801), chardev.rdev());
  EXPECT_EQ(1, chardev.GetStatStructure().st_blocks);
  EXPECT_EQ(dev_t(0x0801), chardev.GetStatStructure().st_rdev);
  EXPECT_EQ(dev_t(1), Entry("f", 0100644, 10).rdev());

  // st_blocks is size / 512 + 1 in integer division: 511 gives 1, 512 gives 2 and 1024 gives 3, so
  // an empty file still counts one block.
  const struct {
    uint64_t size;
    blkcnt_t blocks;
  } cases[] = {{0, 1}, {511, 1}, {512, 2}, {1023, 2}, {1024, 3}};
  for (const auto &c : cases) {
    EXPECT_EQ(c.blocks, Entry("f", 0100644, c.size).GetStatStructure().st_blocks)
        << c.size;
  }
}

TEST(T_DirectoryEntry, StatStructure) {
  DirectoryEntryTestFactory::Metadata m;
  m.name = "f";
  m.mode = 0100640;
  m.uid = 7;
  m.gid = 8;
  m.size = 4000;
  // This one timestamp also has to fill st_atime and st_ctime.
  m.mtime = 1234567;
  m.linkcount = 3;
  DirectoryEntry d = DirectoryEntryTestFactory::Make(m);
  d.set_inode(42);
  struct stat s = d.GetStatStructure();
  EXPECT_EQ(dev_t(1), s.st_dev);
  EXPECT_EQ(ino_t(42), s.st_ino);
  EXPECT_EQ(mode_t(0100640), s.st_mode);
  EXPECT_EQ(nlink_t(3), s.st_nlink);
  EXPECT_EQ(uid_t(7), s.st_uid);
  EXPECT_EQ(gid_t(8), s.st_gid);
  EXPECT_EQ(4000, s.st_size);
  EXPECT_EQ(4096, s.st_blksize);
  EXPECT_EQ(1234567, s.st_atime);
  EXPECT_EQ(1234567, s.st_mtime);
  EXPECT_EQ(1234567, s.st_ctime);
  EXPECT_EQ(0, s.st_mtim.tv_nsec);
}

TEST(T_DirectoryEntry, CompareTo) {
  const DirectoryEntry base = Entry("name", 0100644, 10);

  DirectoryEntry renamed = Entry("other", 0100644, 10);
  EXPECT_EQ(DirectoryEntryBase::kDiffName, base.CompareTo(renamed));
  EXPECT_TRUE(base != renamed);

  DirectoryEntryTestFactory::Metadata m;
  m.name = "name";
  m.mode = 0100644;
  m.size = 10;
  m.uid = 1;
  m.gid = 1;
  EXPECT_EQ(DirectoryEntryBase::kDiffUid | DirectoryEntryBase::kDiffGid,
            base.CompareTo(DirectoryEntryTestFactory::Make(m)));
  // Pins the numeric flag values, 0x10000 | 0x8000, so that renumbering the constants is noticed.
  EXPECT_EQ(0x18000u, base.CompareTo(DirectoryEntryTestFactory::Make(m)));

  // Device numbers live in size_ but are not a size.
  EXPECT_EQ(DirectoryEntryBase::kDiffNone,
            Entry("d", 020600, 1).CompareTo(Entry("d", 020600, 2)));

  DirectoryEntry chunked = base;
  chunked.set_is_chunked_file(true);
  chunked.set_hardlink_group(3);
  EXPECT_EQ(DirectoryEntryBase::kDiffChunkedFlag |
                DirectoryEntryBase::kDiffHardlinkGroup,
            base.CompareTo(chunked));
  DirectoryEntry nested = base;
  nested.set_is_nested_catalog_root(true);
  EXPECT_EQ(DirectoryEntryBase::kDiffNestedCatalogFlags, base.CompareTo(nested));

  // All three entries share these digest bytes, with zeros after the third, so only algorithm or
  // suffix can differ. The algorithm counts as a checksum difference, the suffix does not.
  const unsigned char bytes[20] = {1, 2, 3};
  DirectoryEntry sha1 = DirectoryEntryTestFactory::RegularFile(
      "name", 10, shash::Any(shash::kSha1, bytes));
  DirectoryEntry rmd = DirectoryEntryTestFactory::RegularFile(
      "name", 10, shash::Any(shash::kRmd160, bytes));
  DirectoryEntry suffixed = DirectoryEntryTestFactory::RegularFile(
      "name", 10, shash::Any(shash::kSha1, bytes, shash::kSuffixCatalog));
  EXPECT_EQ(DirectoryEntryBase::kDiffChecksum, sha1.CompareTo(rmd));
  EXPECT_EQ(DirectoryEntryBase::kDiffNone, sha1.CompareTo(suffixed));
}

TEST(T_DirectoryEntry, FromBaseAndPaths) {
  // The assignment keeps only the base part; an entry built from it must start with the flags
  // checked below cleared.
  DirectoryEntryBase base = Entry("b", 040755, 4096);
  DirectoryEntry d(base);
  EXPECT_EQ(DirectoryEntryBase::kDiffNone, base.CompareTo(d));
  EXPECT_FALSE(d.IsNestedCatalogRoot() || d.IsNestedCatalogMountpoint() ||
               d.IsBindMountpoint() || d.IsChunkedFile() || d.IsHidden() ||
               d.IsNegative());
  EXPECT_EQ("/a/b", d.GetFullPath("/a"));
  // An empty parent path stands for the root and gives a single leading slash.
  EXPECT_EQ("/b", d.GetFullPath(""));

  const DirectoryEntry chunked = DirectoryEntryTestFactory::ChunkedFile();
  EXPECT_TRUE(chunked.name().IsEmpty());
  EXPECT_EQ(0u, chunked.size());
  EXPECT_TRUE(chunked.IsChunkedFile());
  const DirectoryEntry fifo = DirectoryEntryTestFactory::SpecialFile();
  EXPECT_TRUE(fifo.IsFifo());
  EXPECT_TRUE(fifo.IsSpecial());
  EXPECT_EQ(0644u, fifo.mode() & 07777);
}
