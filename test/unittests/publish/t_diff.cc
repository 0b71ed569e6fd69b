/*
 * Publishes small trees and checks what Repository::Diff reports between two revisions, named by
 * tag or by "@" and a root hash. The diff walks the catalogs and calls a DiffListener; the
 * listeners here count or collect, and the tests compare the result with the files they put in
 * once the walk is over. Revisions must be published before a repository is opened from the
 * publisher to read them. The last test damages a stored catalog and expects an exception instead
 * of a shortened list.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/diff_listener.h"
#include "kelvo/history.h"
#include "kelvo/manifest.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "test/common/catalog_test_tool.h"
#include "test/unittests/publish/publisher_fixture.h"
#include "test/unittests/publish/sync_util.h"

namespace publish {

namespace {

// Counting is enough for a diff that must report nothing, so paths and entries are dropped.
class DiffTester : public DiffListener {
 public:
  DiffTester() : n_add_(0), n_rem_(0), n_mod_(0) {}
  virtual void OnInit(const history::History::Tag & /* from_tag */,
                      const history::History::Tag & /* to_tag */) {}
  virtual void OnStats(const catalog::DeltaCounters & /* delta */) {}
  virtual void OnAdd(const std::string & /* path */,
                     const catalog::DirectoryEntry & /* entry */) {
    n_add_++;
  }
  virtual void OnRemove(const std::string & /* path */,
                        const catalog::DirectoryEntry & /* entry */) {
    n_rem_++;
  }
  virtual void OnModify(const std::string & /* path */,
                        const catalog::DirectoryEntry & /* entry_from */,
                        const catalog::DirectoryEntry & /* entry_to */) {
    n_mod_++;
  }

  int n_add_;
  int n_rem_;
  int n_mod_;
};

// The entries of the regular files a diff adds, by path.
class AddedFiles : public DiffListener {
 public:
  virtual void OnInit(const history::History::Tag &,
                      const history::History::Tag &) {}
  // Kept so that the totals of the diff can be held against sums over the files written.
  virtual void OnStats(const catalog::DeltaCounters &d) { delta = d; }
  virtual void OnAdd(const std::string &path,
                     const catalog::DirectoryEntry &entry) {
    // Directories are reported as additions too; leaving them out lets the size of the map equal
    // the number of files written.
    if (entry.IsRegular()) files.insert(std::make_pair(path, entry));
  }
  virtual void OnRemove(const std::string &, const catalog::DirectoryEntry &) {}
  virtual void OnModify(const std::string &, const catalog::DirectoryEntry &,
                        const catalog::DirectoryEntry &) {}

  std::map<std::string, catalog::DirectoryEntry> files;
  catalog::DeltaCounters delta;
};

// Failures come back as marker texts, so a missing file, an unreadable one and an empty one look
// different in a failed comparison.
std::string ReadFile(const std::string &path) {
  std::string content;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  const bool read = SafeReadToString(fd, &content);
  // Closed before the result is looked at, so a failed read leaks no descriptor.
  close(fd);
  return read ? content : "<unreadable>";
}

}  // anonymous namespace

class T_Diff : public ::testing::Test {};

TEST_F(T_Diff, Ident) {
  UniquePtr<Publisher> publisher(GetTestPublisher());
  std::vector<history::History::Tag> tags;
  history::History::Tag tag;
  // Both tags carry this one root hash: the object is pushed twice and only its name changes in
  // between. The diff thus gets two names for the same tree and has to come out empty.
  tag.root_hash = publisher->manifest()->catalog_hash();
  tag.name = "from";
  tags.push_back(tag);
  tag.name = "to";
  tags.push_back(tag);
  publisher->Transaction();
  publisher->EditTags(tags, std::vector<std::string>());
  publisher->Publish();

  UniquePtr<Repository> repository(GetRepositoryFromPublisher(*publisher));
  // The repository is used after its publisher is gone, so the diff has to work from what was
  // published.
  publisher.Destroy();
  DiffTester tester;
  repository->Diff("from", "to", &tester);
  repository.Destroy();
  EXPECT_EQ(0, tester.n_add_);
  EXPECT_EQ(0, tester.n_mod_);
  EXPECT_EQ(0, tester.n_rem_);
}

// Two revisions apart in both directions: what one adds the other removes,
// and the counters change by the same amounts with opposite signs.
TEST_F(T_Diff, AddedAndRemoved) {
  UniquePtr<Publisher> publisher(new Publisher(MakePlainSyncSettings()));
  const shash::Any empty_root = publisher->manifest()->catalog_hash();
  std::map<std::string, std::string> files;
  // Only the file is listed; its parent directory appears in the diff as an entry of its own,
  // "+/dir".
  files["dir/file"] = "content";
  files["top"] = "";
  PublishPlainFiles(publisher.weak_ref(), files);
  const shash::Any root = publisher->manifest()->catalog_hash();

  // The end pointer of the set below is this array plus 3 and has to follow the number of entries.
  const std::string expected_add[] = {"+/dir", "+/dir/file", "+/top"};
  EXPECT_EQ(std::set<std::string>(expected_add, expected_add + 3),
            DiffRoots(*publisher, empty_root, root));
  const std::string expected_rem[] = {"-/dir", "-/dir/file", "-/top"};
  EXPECT_EQ(std::set<std::string>(expected_rem, expected_rem + 3),
            DiffRoots(*publisher, root, empty_root));

  UniquePtr<Repository> repository(GetRepositoryFromPublisher(*publisher));
  RecordingDiffListener listener;
  // Publishing moves no tag: "trunk" still names the first revision.
  repository->Diff("trunk", "@" + root.ToString(false), &listener);
  EXPECT_EQ(empty_root, listener.from.root_hash);
  EXPECT_EQ(root, listener.to.root_hash);
  // The regular files are dir/file and the empty top; the one directory is /dir, so the root
  // directory does not count as added.
  EXPECT_EQ(2, listener.delta.self.regular_files);
  EXPECT_EQ(1, listener.delta.self.directories);
}

// Many files of one publication pass through the same compressors in
// turn: each entry names the object a compressor of its own makes of the
// file (zlib stream, hash of the compressed bytes), and that object is
// stored.
TEST_F(T_Diff, PublishedObjectsAreThoseOfTheirFiles) {
  UniquePtr<Publisher> publisher(new Publisher(MakePlainSyncSettings()));
  const shash::Any empty_root = publisher->manifest()->catalog_hash();
  const std::string srv = publisher->settings().storage().endpoint();
  // The expected objects are made by CompressMem2Mem as zlib streams, so the comparison means
  // something only while the publisher uses the same algorithm.
  ASSERT_EQ(zlib::kZlibDefault,
            publisher->settings().transaction().compression_algorithm());

  std::map<std::string, std::string> files;
  // The sizes include an empty file, the values on both sides of 16384 and files several times as
  // large. Going from big to small and back within one publication would show state that a
  // compressor carries over from one file to the next.
  const unsigned sizes[] = {0, 1, 100, 16383, 16384, 16385, 40000, 250000};
  const unsigned kNumSizes = sizeof(sizes) / sizeof(sizes[0]);
  // A fixed start value gives the same contents in each run. The arithmetic is unsigned, so it
  // wraps around without undefined behaviour.
  unsigned seed = 11;
  uint64_t bytes = 0;
  for (unsigned copy = 0; copy < 4; ++copy) {
    for (unsigned i = 0; i < kNumSizes; ++i) {
      std::string content;
      for (unsigned j = 0; j < sizes[i]; ++j) {
        // The text is rotated by the copy number: copy 0 starts with "k", copy 2 with "l". Copies
        // of the same size therefore differ, except for the empty ones.
        seed = seed * 1103515245 + 12345;
        // Odd copies are random bytes, even ones text.
        content.push_back((copy % 2 == 1) ? static_cast<char>(seed >> 16)
                                          : "kelvo text\n"[(j + copy) % 11]);
      }
      // Names run from d0/f0 to d3/f7, 32 files with 4 * 339253 = 1357012 bytes in all.
      files["d" + StringifyInt(copy) + "/f" + StringifyInt(i)] = content;
      bytes += content.size();
    }
  }
  PublishPlainFiles(publisher.weak_ref(), files);

  UniquePtr<Repository> repository(GetRepositoryFromPublisher(*publisher));
  AddedFiles added;
  repository->Diff(
      "@" + empty_root.ToString(false),
      "@" + publisher->manifest()->catalog_hash().ToString(false), &added);
  // Equal counts, together with finding each path in the loop below, show that both sets of paths
  // are the same.
  ASSERT_EQ(files.size(), added.files.size());
  EXPECT_EQ(static_cast<int64_t>(files.size()),
            added.delta.self.regular_files);
  EXPECT_EQ(static_cast<int64_t>(bytes), added.delta.self.file_size);
  for (std::map<std::string, std::string>::const_iterator i = files.begin();
       i != files.end(); ++i) {
    SCOPED_TRACE(i->first);
    // Paths in a diff start with a slash and the keys of the map do not: "d0/f3" is looked up as
    // "/d0/f3".
    const std::map<std::string, catalog::DirectoryEntry>::const_iterator
        entry = added.files.find("/" + i->first);
    ASSERT_TRUE(entry != added.files.end());
    void *compressed = NULL;
    uint64_t compressed_size = 0;
    ASSERT_TRUE(zlib::CompressMem2Mem(i->second.data(), i->second.size(),
                                      &compressed, &compressed_size));
    const std::string expected(static_cast<char *>(compressed),
                               compressed_size);
    // CompressMem2Mem allocated the buffer and the caller owns it; the bytes were copied into
    // expected just before.
    free(compressed);
    shash::Any hash(publisher->settings().transaction().hash_algorithm());
    shash::HashMem(reinterpret_cast<const unsigned char *>(expected.data()),
                   expected.size(), &hash);
    // The entry holds the size of the plain content, but its checksum covers the compressed bytes.
    EXPECT_EQ(i->second.size(), entry->second.size());
    EXPECT_EQ(hash, entry->second.checksum());
    // The path is built from the hash computed here, not from the entry, so the object is found
    // without relying on the value under test.
    EXPECT_EQ(expected, ReadFile(srv + "/data/" + hash.MakePath()));
  }
}

// The catalogs of a root hash may come from anyone. A nested catalog that
// the walk can't read fails the diff: a partial list of changes must not
// pass for the whole.
TEST_F(T_Diff, BrokenCatalogFailsTheDiff) {
  UniquePtr<Publisher> publisher(new Publisher(MakePlainSyncSettings()));
  std::map<std::string, std::string> files;
  files["a/file"] = "a";
  // The marker file makes /n a nested catalog, which gives the root catalog the row that the
  // statements below damage.
  files["n/.kelvocatalog"] = "";
  files["n/inner"] = "n";
  PublishPlainFiles(publisher.weak_ref(), files);
  const shash::Any first = publisher->manifest()->catalog_hash();
  files.clear();
  // PublishPlainFiles adds to the published tree: the map now holds only z/file, yet the check
  // below sees no removal of /a or /n.
  files["z/file"] = "z";
  PublishPlainFiles(publisher.weak_ref(), files);
  const shash::Any second = publisher->manifest()->catalog_hash();
  const std::string expected[] = {"+/z", "+/z/file"};
  // Proves that the undamaged pair can be compared, so that an exception further down comes from
  // the damage.
  ASSERT_EQ(std::set<std::string>(expected, expected + 2),
            DiffRoots(*publisher, first, second));

  // Each breaks the root catalog of the second revision at /n, which sorts
  // before the change at /z.
  const std::string srv = publisher->settings().storage().endpoint();
  const struct {
    const char *name;
    const char *sql;
  } cases[] = {
      {"mountpoint without nested catalog",
       "DELETE FROM nested_catalogs WHERE path = '/n';"},
      {"nested catalog not in the storage",
       "UPDATE nested_catalogs SET sha1 = "
       "'0123456789abcdef0123456789abcdef01234567' WHERE path = '/n';"},
  };
  // Shared by both cases, so a diff that throws must leave the repository usable for the next one.
  UniquePtr<Repository> repository(GetRepositoryFromPublisher(*publisher));
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Each case starts from the intact second revision. The edited catalog gets a hash of its own,
    // by which the diff then addresses it.
    const shash::Any broken = EditStoredCatalog(srv, second, cases[i].sql);
    ASSERT_FALSE(broken.IsNull());
    RecordingDiffListener listener;
    EXPECT_THROW(repository->Diff("@" + first.ToString(false),
                                  "@" + broken.ToString(false), &listener),
                 EPublish);
    // The walk has to stop at /n; had it skipped the broken catalog, the later addition would have
    // been recorded.
    EXPECT_EQ(0u, listener.changes.count("+/z"));
  }
}

}  // namespace publish
