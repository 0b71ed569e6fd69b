/*
 * Exercises single entries of a publish run: the paths they map to, how their type is found, and
 * how graft files, catalog markers and whiteouts change them. The fixture lays out sibling
 * directories for the read-only, union and scratch views; a test writes files there and then asks
 * the engine for an item, which examines the disk while it is created. Dummy and tar entries are
 * constructed directly, with attributes made up or taken from an archive header. Tar items share
 * one archive, one header and one signal, so they must follow the order of the stream.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/sync_item.h"
#include "kelvo/sync_item_dummy.h"
#include "kelvo/sync_item_tar.h"
#include "kelvo/sync_union.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/wait_signal.h"
#include "test/common/log_capture.h"
#include "test/common/tar_util.h"
#include "test/unittests/mock/m_sync_mediator.h"

namespace {

// The three views as plain directories; nothing is a whiteout.
class PlainUnion : public publish::SyncUnion {
 public:
  PlainUnion(publish::AbstractSyncMediator *mediator,
             const std::string &rdonly, const std::string &union_dir,
             const std::string &scratch)
      : SyncUnion(mediator, rdonly, union_dir, scratch) {}
  virtual void Traverse() {}
  virtual std::string UnwindWhiteoutFilename(
      SharedPtr<publish::SyncItem> entry) const {
    return entry->filename();
  }
  virtual bool IsOpaqueDirectory(SharedPtr<publish::SyncItem>) const {
    return false;
  }
  virtual bool IsWhiteoutEntry(SharedPtr<publish::SyncItem>) const {
    return false;
  }
};

// Forty hex digits each, enough to parse as a hash. The three differ, so a hash assigned to the
// wrong chunk shows up in a comparison.
const char kHashA[] = "1111111111111111111111111111111111111111";
const char kHashB[] = "2222222222222222222222222222222222222222";
const char kHashC[] = "3333333333333333333333333333333333333333";

}  // anonymous namespace

// Gives each test empty view directories and a fresh engine. The engine receives a raw pointer to
// mediator_, hence its explicit destruction in TearDown() while the mediator still exists.
class T_SyncItem : public ::testing::Test {
 protected:
  virtual void SetUp() {
    sandbox_ = GetCurrentWorkingDirectory() + "/kelvo_ut_sync_item";
    RemoveTree(sandbox_);
    rdonly_ = sandbox_ + "/rdonly";
    union_ = sandbox_ + "/union";
    scratch_ = sandbox_ + "/scratch";
    ASSERT_TRUE(MkdirDeep(rdonly_, 0755, true));
    ASSERT_TRUE(MkdirDeep(union_, 0755, true));
    ASSERT_TRUE(MkdirDeep(scratch_, 0755, true));
    engine_ = new PlainUnion(&mediator_, rdonly_, union_, scratch_);
  }
  virtual void TearDown() {
    engine_.Destroy();
    RemoveTree(sandbox_);
  }

  // Creates the item through the engine's factory rather than a constructor, so it carries what
  // the engine adds, such as the mediator's compression that GraftCompression checks. Files must
  // be in place before the call, because graft files and catalog markers are examined during
  // creation.
  SharedPtr<publish::SyncItem> Item(const std::string &parent,
                                    const std::string &name,
                                    const publish::SyncItemType type) {
    return engine_->CreateSyncItem(parent, name, type);
  }

  std::string sandbox_;
  std::string rdonly_;
  std::string union_;
  std::string scratch_;
  publish::MockSyncMediator mediator_;
  UniquePtr<PlainUnion> engine_;
};

TEST_F(T_SyncItem, Paths) {
  SharedPtr<publish::SyncItem> root_entry = Item("", "f", publish::kItemFile);
  EXPECT_EQ("f", root_entry->GetRelativePath());
  EXPECT_EQ(union_ + "/f", root_entry->GetUnionPath());
  EXPECT_EQ(rdonly_ + "/f", root_entry->GetRdOnlyPath());
  EXPECT_EQ(scratch_ + "/f", root_entry->GetScratchPath());
  // The prefix goes in front of the file name, not the path: 'a/b' plus 'f' gives
  // 'a/b/.kelvograft-f' below.
  EXPECT_EQ(scratch_ + "/.kelvograft-f", root_entry->GetGraftMarkerPath());

  SharedPtr<publish::SyncItem> nested = Item("a/b", "f", publish::kItemFile);
  EXPECT_EQ("a/b/f", nested->GetRelativePath());
  EXPECT_EQ(union_ + "/a/b/f", nested->GetUnionPath());
  EXPECT_EQ(scratch_ + "/a/b/.kelvograft-f", nested->GetGraftMarkerPath());

  // Empty parent and name stand for the root. Its paths must equal the view directories exactly,
  // without a trailing slash.
  SharedPtr<publish::SyncItem> root = Item("", "", publish::kItemDir);
  EXPECT_EQ("", root->GetRelativePath());
  EXPECT_EQ(union_, root->GetUnionPath());
  EXPECT_EQ(rdonly_, root->GetRdOnlyPath());
  EXPECT_EQ(scratch_, root->GetScratchPath());

  SharedPtr<publish::SyncItem> dir_itself = Item("a/b", "", publish::kItemDir);
  EXPECT_EQ("a/b", dir_itself->GetRelativePath());
  EXPECT_EQ(union_ + "/a/b", dir_itself->GetUnionPath());
}

TEST_F(T_SyncItem, Types) {
  ASSERT_TRUE(WriteTestFile(scratch_ + "/.kelvograft-f", "size=1\n"));
  ASSERT_TRUE(WriteTestFile(rdonly_ + "/file", "x"));
  ASSERT_TRUE(MkdirDeep(rdonly_ + "/dir", 0755, true));

  // A graft file is a marker, whatever type the engine saw.
  SharedPtr<publish::SyncItem> marker =
      Item("", ".kelvograft-f", publish::kItemFile);
  EXPECT_TRUE(marker->IsGraftMarker());
  EXPECT_FALSE(marker->IsRegularFile());

  // Absent from the read-only branch, also below a regular file.
  EXPECT_TRUE(Item("", "missing", publish::kItemFile)->IsNew());
  EXPECT_TRUE(Item("file", "below", publish::kItemFile)->IsNew());
  EXPECT_TRUE(Item("", "file", publish::kItemFile)->WasRegularFile());
  EXPECT_TRUE(Item("", "dir", publish::kItemDir)->WasDirectory());
  // The caller passes in a file type, yet the union directory holds no such entry. A missing
  // entry, or a missing parent in the next check, yields the unknown type instead of an exception.
  EXPECT_EQ(publish::kItemUnknown,
            Item("", "missing", publish::kItemFile)->GetUnionFiletype());
  EXPECT_EQ(publish::kItemUnknown,
            Item("missing", "x", publish::kItemFile)->GetUnionFiletype());

  // Types not passed in are taken from the scratch area.
  ASSERT_EQ(0, symlink("target", (scratch_ + "/link").c_str()));
  // The target does not exist, so the check below holds only if the link itself is examined and
  // not what it points to.
  SharedPtr<publish::SyncItem> link = Item("", "link", publish::kItemUnknown);
  EXPECT_TRUE(link->IsSymlink());
  LogCapture capture;
  // An unknown type with nothing in scratch to derive it from is fatal at creation. The capture is
  // set up first so that it sees the message.
  EXPECT_THROW(Item("", "gone", publish::kItemUnknown), std::runtime_error);
  EXPECT_TRUE(capture.Contains("Failed to stat() 'gone' in scratch."));
}

TEST_F(T_SyncItem, WhiteoutOfMissingEntry) {
  ASSERT_TRUE(WriteTestFile(scratch_ + "/.wh.x", ""));
  SharedPtr<publish::SyncItem> item = Item("", ".wh.x", publish::kItemFile);
  LogCapture capture;
  // Marking swaps the on-disk name '.wh.x' for the name to delete. Since the read-only branch has
  // no 'x', a message is logged, but the item still becomes a whiteout.
  item->MarkAsWhiteout("x");
  EXPECT_TRUE(item->IsWhiteout());
  EXPECT_EQ("x", item->filename());
  EXPECT_TRUE(
      capture.Contains("'x' should be deleted, but was not found in repository."));
}

TEST_F(T_SyncItem, CatalogMarker) {
  ASSERT_TRUE(WriteTestFile(union_ + "/d/.kelvocatalog", ""));
  EXPECT_TRUE(Item("", "d", publish::kItemDir)->HasCatalogMarker());
  ASSERT_TRUE(MkdirDeep(union_ + "/e", 0755, true));
  EXPECT_FALSE(Item("", "e", publish::kItemDir)->HasCatalogMarker());
  // A directory under the marker's name is an error raised while the item is created, before
  // HasCatalogMarker() could be asked.
  ASSERT_TRUE(MkdirDeep(union_ + "/n/.kelvocatalog", 0755, true));
  LogCapture capture;
  EXPECT_THROW(Item("", "n", publish::kItemDir), std::runtime_error);
  EXPECT_TRUE(capture.Contains("/n/.kelvocatalog' is not a regular file."));
}

// The graft file of a regular file, one row per form.
TEST_F(T_SyncItem, GraftFiles) {
  struct Chunk {
    uint64_t offset;
    uint64_t size;
  };
  // Expected outcome for one graft file. A size of -1 stands for one that did not parse; empty
  // chunks mean that no chunk list is checked for the row's contents.
  struct Case {
    std::string content;
    bool valid;
    int64_t size;
    std::vector<Chunk> chunks;
  };
  const std::string checksum = std::string("checksum=") + kHashA + "\n";
  const std::string two_chunks = std::string("chunk_checksums=") + kHashB +
                                 "," + kHashC + "\n";
  // The file gives only offsets; a chunk's size is the distance to the next offset or to the end.
  // With size 10 and offsets 0,4 the chunks have 4 and 10 - 4 = 6 bytes. The refused chunk rows
  // show the rules: the first offset is 0, offsets rise strictly, the last lies below the size,
  // and each offset has one hash. With size 4, the chunk at offset 4 would be empty. The parsed
  // size survives a refusal unless the size itself is bad.
  const Case cases[] = {
      {"size=10\n" + checksum, true, 10, {}},
      {"# comment\n\n  size = 10  \n" + checksum, true, 10, {}},
      {"size=10\n" + checksum + "chunk_offsets=0,4\n" + two_chunks, true, 10,
       {{0, 4}, {4, 6}}},
      {"size=4\n" + checksum + "chunk_offsets=0,4\n" + two_chunks, false, 4,
       {}},
      {"size=10\n" + checksum + "chunk_offsets=0,4,4\n" + two_chunks +
           "chunk_checksums=" + kHashA + "," + kHashB + "," + kHashC + "\n",
       false, 10, {}},
      {"size=10\n" + checksum + "chunk_offsets=0,4,6\n" + two_chunks, false,
       10, {}},
      {"size=10\n" + checksum + "chunk_offsets=2,4\n" + two_chunks, false, 10,
       {}},
      {"size=10\n" + checksum + "chunk_offsets=0,x\n" + two_chunks, false, 10,
       {}},
      {"size=10\n" + checksum + "chunk_offsets=0,4\nchunk_checksums=" +
           kHashB + ",nothex\n",
       false, 10, {}},
      {"size=10\n", false, 10, {}},
      {"size=10\nchecksum=nothex\n", false, 10, {}},
      {"size=ten\n" + checksum, false, -1, {}},
      {"size=-5\n" + checksum, false, -1, {}},
      // A line without "=" is skipped: it neither breaks nor completes it.
      {"garbage\nsize=10\n" + checksum, true, 10, {}},
      {"size=10\nchecksum\n", false, 10, {}},
  };
  ASSERT_TRUE(WriteTestFile(union_ + "/f", "abc"));
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].content);
    ASSERT_TRUE(WriteTestFile(scratch_ + "/.kelvograft-f", cases[i].content));
    SharedPtr<publish::SyncItem> item = Item("", "f", publish::kItemFile);
    EXPECT_TRUE(item->HasGraftMarker());
    EXPECT_EQ(cases[i].valid, item->IsValidGraft());
    EXPECT_EQ(cases[i].size, item->GetGraftSize());
    if (!cases[i].valid) continue;
    EXPECT_EQ(kHashA, item->GetContentHash().ToString());
    // The entry announces the graft's size, not the file's.
    EXPECT_EQ(10U, item->CreateBasicCatalogDirent(false).size());
    // An unchunked graft yields NULL and not an empty list, so the pointer has to be tested before
    // use.
    if (cases[i].chunks.empty()) {
      EXPECT_TRUE(item->GetGraftChunks() == NULL);
      continue;
    }
    ASSERT_TRUE(item->GetGraftChunks() != NULL);
    const FileChunkList &chunks = *item->GetGraftChunks();
    ASSERT_EQ(cases[i].chunks.size(), chunks.size());
    for (unsigned c = 0; c < chunks.size(); ++c) {
      EXPECT_EQ(cases[i].chunks[c].offset,
                static_cast<uint64_t>(chunks.AtPtr(c)->offset()));
      EXPECT_EQ(cases[i].chunks[c].size, chunks.AtPtr(c)->size());
    }
    // The one accepted row with chunks uses two_chunks, so order matters: the first hash in the
    // line belongs to the chunk at offset 0.
    EXPECT_EQ(kHashB, chunks.AtPtr(0)->content_hash().ToString());
    EXPECT_EQ(kHashC, chunks.AtPtr(1)->content_hash().ToString());
  }

  // Without the graft file the same union file is an ordinary entry again, and its size is the 3
  // bytes of 'abc' instead of the announced 10.
  ASSERT_EQ(0, unlink((scratch_ + "/.kelvograft-f").c_str()));
  SharedPtr<publish::SyncItem> plain = Item("", "f", publish::kItemFile);
  EXPECT_FALSE(plain->HasGraftMarker());
  EXPECT_FALSE(plain->IsValidGraft());
  EXPECT_EQ(3U, plain->CreateBasicCatalogDirent(false).size());
}

// The engine imposes the mediator's compression unless the graft names one.
TEST_F(T_SyncItem, GraftCompression) {
  ASSERT_TRUE(WriteTestFile(union_ + "/f", "abc"));
  ASSERT_TRUE(WriteTestFile(scratch_ + "/.kelvograft-f",
                            std::string("size=3\nchecksum=") + kHashA +
                                "\ncompression=none\n"));
  SharedPtr<publish::SyncItem> grafted = Item("", "f", publish::kItemFile);
  EXPECT_TRUE(grafted->IsValidGraft());
  EXPECT_EQ(zlib::kNoCompression, grafted->GetCompressionAlgorithm());
  EXPECT_EQ(zlib::kNoCompression,
            grafted->CreateBasicCatalogDirent(false).compression_algorithm());

  ASSERT_TRUE(WriteTestFile(scratch_ + "/.kelvograft-f",
                            std::string("size=3\nchecksum=") + kHashA + "\n"));
  SharedPtr<publish::SyncItem> plain = Item("", "f", publish::kItemFile);
  EXPECT_TRUE(plain->HasCompressionAlgorithm());
  EXPECT_EQ(zlib::kZlibDefault, plain->GetCompressionAlgorithm());

  ASSERT_TRUE(WriteTestFile(scratch_ + "/.kelvograft-f",
                            std::string("size=3\nchecksum=") + kHashA +
                                "\ncompression=lz77\n"));
  // An unknown algorithm name aborts creation, unlike a bad hash or size in GraftFiles, which only
  // makes the graft invalid.
  EXPECT_THROW(Item("", "f", publish::kItemFile), std::runtime_error);
}

// A graft file that cannot be opened is reported unless it simply cannot
// exist: a name near the length limit leaves no room for the prefix.
TEST_F(T_SyncItem, GraftFileThatCannotBeOpened) {
  struct Case {
    std::string name;
    bool loop;  // the graft file is a link to itself
    bool reported;
  };
  // The prefix '.kelvograft-' has 12 characters and a file name may have 255. A name of 244 would
  // need 256, one too many, so opening fails for length. A name of 243 gives exactly 255, so its
  // graft file could exist but does not. Neither case leads to a message. The link to itself does
  // exist and fails to resolve, which has to be reported.
  const Case cases[] = {
      {std::string(255, 'n'), false, false},
      {std::string(255 - 11, 'n'), false, false},
      {std::string(255 - 12, 'n'), false, false},
      {"looped", true, true},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(WriteTestFile(union_ + "/" + cases[i].name, "abc"));
    ASSERT_TRUE(WriteTestFile(scratch_ + "/" + cases[i].name, "abc"));
    const std::string graft = scratch_ + "/.kelvograft-" + cases[i].name;
    if (cases[i].loop) ASSERT_EQ(0, symlink(graft.c_str(), graft.c_str()));
    LogCapture capture;
    SharedPtr<publish::SyncItem> item =
        Item("", cases[i].name, publish::kItemFile);
    EXPECT_FALSE(item->HasGraftMarker());
    EXPECT_FALSE(item->IsValidGraft());
    EXPECT_EQ(cases[i].reported, capture.Contains("Unable to open graft file"));
  }
}

TEST_F(T_SyncItem, NativeEntries) {
  ASSERT_TRUE(WriteTestFile(union_ + "/f", "hello"));
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = 123456789;
  // The time is set after the content is written, since writing would replace it. The second name
  // created next raises the link count to 2 but leaves the modification time alone.
  ASSERT_EQ(0, utimensat(AT_FDCWD, (union_ + "/f").c_str(), times, 0));
  ASSERT_EQ(0, link((union_ + "/f").c_str(), (union_ + "/g").c_str()));

  SharedPtr<publish::SyncItem> file = Item("", "f", publish::kItemFile);
  catalog::DirectoryEntryBase dirent = file->CreateBasicCatalogDirent(true);
  EXPECT_EQ("f", dirent.name().ToString());
  EXPECT_EQ(5U, dirent.size());
  EXPECT_EQ(1000000000, dirent.mtime());
  EXPECT_EQ(123456789, dirent.mtime_ns());
  EXPECT_EQ(2U, dirent.linkcount());
  EXPECT_TRUE(file->HasHardlinks());
  EXPECT_FALSE(file->CreateBasicCatalogDirent(false).HasMtimeNs());
  file->MaskHardlink();
  EXPECT_FALSE(file->HasHardlinks());

  // The longest target the system allows is stored whole.
  const std::string target(4095, 't');
  // Linux limits a path to 4096 bytes including the terminating null, so 4095 characters remain
  // for the target.
  ASSERT_EQ(0, symlink(target.c_str(), (union_ + "/l").c_str()));
  catalog::DirectoryEntryBase link =
      Item("", "l", publish::kItemSymlink)->CreateBasicCatalogDirent(false);
  EXPECT_TRUE(link.IsLink());
  EXPECT_EQ(target, link.symlink().ToString());

  IngestionSource *source =
      Item("", "f", publish::kItemFile)->CreateIngestionSource();
  EXPECT_EQ(union_ + "/f", source->GetPath());
  delete source;
}

TEST_F(T_SyncItem, DummyEntries) {
  // A marker below the union path must not count: the directory only
  // exists in a stream.
  ASSERT_TRUE(WriteTestFile(union_ + "/d/.kelvocatalog", ""));
  const time_t now = time(NULL);
  publish::SyncItemDummyDir dir("", "d", engine_.weak_ref(), publish::kItemDir,
                                1000, 1001);
  EXPECT_FALSE(dir.HasCatalogMarker());
  EXPECT_TRUE(dir.IsDirectory());
  catalog::DirectoryEntryBase dirent = dir.CreateBasicCatalogDirent(true);
  // 16877 is octal 040755: the directory type bits, 16384, plus the permissions rwxr-xr-x, 493.
  EXPECT_EQ(16877U, dirent.mode());
  EXPECT_EQ(4096U, dirent.size());
  EXPECT_EQ(1000U, dirent.uid());
  EXPECT_EQ(1001U, dirent.gid());
  EXPECT_EQ("d", dirent.name().ToString());
  // The entry's time is taken when it is made up. One bound was read before and the other is read
  // after, so a clock tick in between cannot fail the check.
  EXPECT_LE(now, dirent.mtime());
  EXPECT_LE(dirent.mtime(), time(NULL));
  EXPECT_FALSE(dirent.HasMtimeNs());

  // An owner of -1 is the process's, as for the catalog marker.
  publish::SyncItemDummyDir owned("", "d", engine_.weak_ref(),
                                  publish::kItemDir, -1, -1);
  dirent = owned.CreateBasicCatalogDirent(false);
  EXPECT_EQ(getuid(), dirent.uid());
  EXPECT_EQ(getgid(), dirent.gid());

  publish::SyncItemDummyDir absent("", "new", engine_.weak_ref(),
                                   publish::kItemDir, -1, -1);
  // After the placeholder call the item answers as if the directory had been published, though the
  // test puts no 'new' in the read-only branch.
  EXPECT_TRUE(absent.IsNew());
  absent.MakePlaceholderDirectory();
  EXPECT_FALSE(absent.IsNew());
  EXPECT_TRUE(absent.WasDirectory());

  publish::SyncItemDummyCatalog marker("d", ".kelvocatalog",
                                       engine_.weak_ref(), publish::kItemFile);
  EXPECT_TRUE(marker.IsRegularFile());
  EXPECT_FALSE(marker.IsDirectory());
  dirent = marker.CreateBasicCatalogDirent(false);
  EXPECT_EQ(".kelvocatalog", dirent.name().ToString());
  // 33204 is octal 0100664: the regular file bits, 32768, plus the permissions rw-rw-r--, 436.
  EXPECT_EQ(33204U, dirent.mode());
  EXPECT_EQ(0U, dirent.size());
  EXPECT_EQ(1U, dirent.linkcount());
  EXPECT_EQ(getuid(), dirent.uid());
  EXPECT_EQ(getgid(), dirent.gid());
  EXPECT_LE(now, dirent.mtime());
  UniquePtr<IngestionSource> source(marker.CreateIngestionSource());
  EXPECT_EQ(union_ + "/d/.kelvocatalog", source->GetPath());
  // Starts at 1 so that the 0 expected afterwards must have been written by GetSize().
  uint64_t size = 1;
  EXPECT_TRUE(source->GetSize(&size));
  EXPECT_EQ(0U, size);
}

TEST_F(T_SyncItem, TarEntries) {
  const std::string src = sandbox_ + "/src";
  ASSERT_TRUE(WriteTestFile(src + "/d/f", "hello"));
  ASSERT_EQ(0, symlink("some/target", (src + "/l").c_str()));
  const std::string tarball = sandbox_ + "/t.tar";
  std::vector<std::string> names;
  // The order matters: the headers are read back one after another, and each block below expects
  // its member in turn.
  names.push_back("d");
  names.push_back("d/f");
  names.push_back("l");
  // Owner and group differ, so that an owner taken for the group shows
  ASSERT_TRUE(MakeTarball(src, names, tarball,
                          std::vector<std::string>(1, "--group=1001")));

  struct archive *archive = archive_read_new();
  ASSERT_EQ(ARCHIVE_OK, archive_read_support_format_tar(archive));
  ASSERT_EQ(ARCHIVE_OK, archive_read_open_filename(archive, tarball.c_str(),
                                                   16384));
  // One entry object is reused for the three headers. Reading the next header overwrites it, so
  // the items built on it are confined to blocks that end before the next read.
  struct archive_entry *entry = archive_entry_new();
  Signal signal;

  // The directory reports the size of one, owners 2000:3000 imposed or
  // 1000:1001 kept from the archive; each override stands on its own.
  ASSERT_EQ(ARCHIVE_OK, archive_read_next_header2(archive, entry));
  {
    publish::SyncItemTar imposed("", "d", archive, entry, &signal,
                                 engine_.weak_ref(), 2000, 3000);
    EXPECT_TRUE(imposed.IsDirectory());
    EXPECT_FALSE(imposed.HasHardlinks());
    catalog::DirectoryEntryBase dirent = imposed.CreateBasicCatalogDirent(false);
    EXPECT_EQ(4096U, dirent.size());
    EXPECT_EQ(2000U, dirent.uid());
    EXPECT_EQ(3000U, dirent.gid());
    EXPECT_EQ(1U, dirent.linkcount());
    publish::SyncItemTar kept("", "d", archive, entry, &signal,
                              engine_.weak_ref());
    dirent = kept.CreateBasicCatalogDirent(false);
    EXPECT_EQ(1000U, dirent.uid());
    EXPECT_EQ(1001U, dirent.gid());
    publish::SyncItemTar group_only("", "d", archive, entry, &signal,
                                    engine_.weak_ref(), -1, 3000);
    dirent = group_only.CreateBasicCatalogDirent(false);
    EXPECT_EQ(1000U, dirent.uid());
    EXPECT_EQ(3000U, dirent.gid());
    publish::SyncItemTar owner_only("", "d", archive, entry, &signal,
                                    engine_.weak_ref(), 2000, -1);
    dirent = owner_only.CreateBasicCatalogDirent(false);
    EXPECT_EQ(2000U, dirent.uid());
    EXPECT_EQ(1001U, dirent.gid());
  }

  // The file's content comes from the archive; closing hands it back.
  ASSERT_EQ(ARCHIVE_OK, archive_read_next_header2(archive, entry));
  {
    publish::SyncItemTar file("d", "f", archive, entry, &signal,
                              engine_.weak_ref(), -1, -1);
    EXPECT_TRUE(file.IsRegularFile());
    EXPECT_EQ(5U, file.CreateBasicCatalogDirent(false).size());
    // The test extracts nothing, so this size can only stem from the archive header.
    EXPECT_EQ(5, file.GetScratchSize());
    // The signal sleeps while the archive is free to be handed out. Closing the source wakes it,
    // and no other source may be created until it sleeps again.
    EXPECT_TRUE(signal.IsSleeping());
    UniquePtr<IngestionSource> source(file.CreateIngestionSource());
    char buffer[16];
    EXPECT_EQ(5, source->Read(buffer, sizeof(buffer)));
    EXPECT_EQ("hello", std::string(buffer, 5));
    EXPECT_TRUE(source->Close());
    EXPECT_FALSE(signal.IsSleeping());
    // Not the engine's turn to hand out the archive.
    EXPECT_DEATH(delete file.CreateIngestionSource(), "IsSleeping");
    // Close() has already woken the signal, so this wait does not block. The death check ran in a
    // child process and left the signal here unchanged.
    signal.Wait();
  }

  ASSERT_EQ(ARCHIVE_OK, archive_read_next_header2(archive, entry));
  {
    publish::SyncItemTar link("", "l", archive, entry, &signal,
                              engine_.weak_ref());
    EXPECT_TRUE(link.IsSymlink());
    catalog::DirectoryEntryBase dirent = link.CreateBasicCatalogDirent(false);
    EXPECT_TRUE(dirent.IsLink());
    EXPECT_EQ("some/target", dirent.symlink().ToString());
  }
  archive_entry_free(entry);
  archive_read_free(archive);
}

// Link counts that a pax header carries do not reach the repository.
TEST_F(T_SyncItem, TarLinkCounts) {
  const std::string src = sandbox_ + "/src";
  ASSERT_TRUE(WriteTestFile(src + "/f", "hello"));
  const std::string tarball = sandbox_ + "/t.tar";
  std::vector<std::string> options;
  // The pax format is needed to carry a link count record, and ':=' places the value in the
  // member's own extended header rather than in a global one.
  options.push_back("--format=posix");
  options.push_back("--pax-option=SCHILY.nlink:=3");
  ASSERT_TRUE(MakeTarball(src, std::vector<std::string>(1, "f"), tarball,
                          options));

  struct archive *archive = archive_read_new();
  ASSERT_EQ(ARCHIVE_OK, archive_read_support_format_tar(archive));
  ASSERT_EQ(ARCHIVE_OK, archive_read_open_filename(archive, tarball.c_str(),
                                                   16384));
  struct archive_entry *entry = archive_entry_new();
  Signal signal;
  ASSERT_EQ(ARCHIVE_OK, archive_read_next_header2(archive, entry));
  // Makes sure that the library really delivers 3; otherwise the link count of 1 expected below
  // would prove nothing.
  ASSERT_EQ(3U, archive_entry_nlink(entry));
  {
    publish::SyncItemTar file("", "f", archive, entry, &signal,
                              engine_.weak_ref());
    const catalog::DirectoryEntryBase dirent =
        file.CreateBasicCatalogDirent(false);
    EXPECT_EQ(1U, dirent.linkcount());
    EXPECT_EQ(5U, dirent.size());
  }
  archive_entry_free(entry);
  archive_read_free(archive);
}
