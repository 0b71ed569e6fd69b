/*
 * Runs whole tar imports through the union engine, the mediator and the spooler into a small
 * repository, then looks at the counters and the published revision. A test writes sources, packs
 * them with Tarball(), calls Reopen() for a catalog manager at the current root and fresh
 * counters, and then Import(), which traverses and commits. Find() starts from the manifest's root
 * hash, so it shows committed state. To stand for an existing publication, an earlier archive is
 * extracted into the read-only directory. Refused runs are checked by comparing the root hash
 * before and after.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/compression/compression.h"
#include "kelvo/directory_entry.h"
#include "kelvo/statistics.h"
#include "kelvo/sync_mediator.h"
#include "kelvo/sync_parameters.h"
#include "kelvo/sync_union_tarball.h"
#include "kelvo/upload.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/log_capture.h"
#include "test/common/tar_util.h"

namespace {

typedef std::vector<std::string> Strings;

// Pseudo-random bytes: a file that compresses badly and chunks at
// content-defined places.
std::string NoiseContent(const size_t size) {
  // A linear congruential generator modulo 2^32 with a fixed start, so a second call returns the
  // same bytes and can serve as the expected content. The top byte is taken because the low bits
  // of such a generator repeat after short periods.
  std::string content(size, '\0');
  uint32_t state = 42;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    content[i] = static_cast<char>(state >> 24);
  }
  return content;
}

const size_t kBigSize = 24 * 1024 * 1024;

}  // anonymous namespace

// Gives each test its own repository inside the sandbox. The tool provides the spooler, the
// catalog manager and the manifest; params_ holds its spooler pointer and the mediator uses both,
// so the tool has to outlast the mediator.
class T_SyncMediator : public ::testing::Test {
 protected:
  virtual void SetUp() {
    sandbox_ = GetCurrentWorkingDirectory() + "/kelvo_ut_sync_mediator";
    RemoveTree(sandbox_);
    src_ = sandbox_ + "/src";
    rdonly_ = sandbox_ + "/rdonly";
    ASSERT_TRUE(MkdirDeep(src_, 0755, true));
    ASSERT_TRUE(MkdirDeep(rdonly_, 0755, true));
    // This relative path lies in sandbox_, so removing the sandbox also removes the repository.
    // The tool can therefore only be set up after the old tree is gone.
    tool_ = new CatalogTestTool("kelvo_ut_sync_mediator/repo");
    ASSERT_TRUE(tool_->Init());
    ASSERT_TRUE(tool_->Apply("empty", DirSpec()));
  }

  virtual void TearDown() {
    // The mediator leaves the spooler before the spooler goes.
    mediator_.Destroy();
    tool_.Destroy();
    RemoveTree(sandbox_);
  }

  std::string Tarball(const std::string &name, const Strings &names,
                      const Strings &options = Strings()) {
    const std::string path = sandbox_ + "/" + name;
    EXPECT_TRUE(MakeTarball(src_, names, path, options));
    return path;
  }

  // A catalog manager on the current revision, with fresh counters.
  void Reopen() {
    ASSERT_TRUE(tool_->ApplyAtRootHash(RootHash(), DirSpec()));
    // Resets options such as dry_run to their defaults, so the two pointers have to be set again,
    // and a test must set its own options after this call.
    params_ = SyncParameters();
    params_.spooler = tool_->spooler();
    params_.dir_temp = tool_->temp_dir();
    statistics_ = new perf::Statistics();
  }

  // One import through the tar engine and the mediator; the result of the
  // commit. A panic is passed on once the spooler is idle.
  bool Import(const std::string &tarball, const std::string &base = "/",
              const std::string &to_delete = "",
              const bool catalog_on_root = false) {
    // Kept in the fixture and not on the stack: it outlives the call, also when an exception
    // leaves it, until the next Import(), an explicit Destroy() or TearDown().
    mediator_ = new publish::SyncMediator(
        tool_->catalog_mgr(), &params_,
        perf::StatisticsTemplate("publish", statistics_.weak_ref()));
    // The two -1 keep the owners recorded in the archive. The last argument separates the paths in
    // to_delete: 'd:l' names two.
    publish::SyncUnionTarball engine(mediator_.weak_ref(), rdonly_, tarball,
                                     base, -1, -1, to_delete, catalog_on_root,
                                     ":");
    bool retval = false;
    try {
      if (!engine.Initialize()) return false;
      engine.Traverse();
      retval = mediator_->Commit(tool_->manifest());
    } catch (...) {
      // Uploads may still be running when an exception arrives. The engine is destroyed as the
      // exception leaves this function, so they have to end first.
      params_.spooler->WaitForUpload();
      throw;
    }
    return retval;
  }

  int64_t Counter(const std::string &name) {
    // The prefix is the name given to the template in Import(). Reopen() starts with a new set of
    // counters, so calls belong after Import().
    return statistics_->Lookup("publish." + name)->Get();
  }

  shash::Any RootHash() const { return tool_->manifest()->catalog_hash(); }

  bool Find(const std::string &path, catalog::DirectoryEntry *entry) {
    return tool_->FindEntry(RootHash(), path, entry);
  }

  // The stored object of a file, inflated.
  std::string ObjectContent(const shash::Any &hash) {
    const std::string object = tool_->repo_name() + "/data/" + hash.MakePath();
    const std::string inflated = sandbox_ + "/inflated";
    if (!zlib::DecompressPath2Path(object, inflated)) return "<missing>";
    std::string content;
    const int fd = open(inflated.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) content.append(buffer, n);
    close(fd);
    unlink(inflated.c_str());
    return content;
  }

  std::string sandbox_;
  std::string src_;
  std::string rdonly_;
  UniquePtr<CatalogTestTool> tool_;
  SyncParameters params_;
  UniquePtr<perf::Statistics> statistics_;
  // Declared after the members it uses, so that it is also destroyed before them if TearDown() did
  // not run.
  UniquePtr<publish::SyncMediator> mediator_;
};

// A first import into an empty repository, then a second one against the
// read-only tree of the first.
TEST_F(T_SyncMediator, ImportAndUpdate) {
  ASSERT_TRUE(WriteTestFile(src_ + "/a", "alpha"));
  ASSERT_TRUE(WriteTestFile(src_ + "/d/e/f", "phi"));
  ASSERT_EQ(0, symlink("a", (src_ + "/l").c_str()));
  ASSERT_TRUE(WriteTestFile(src_ + "/n/.kelvocatalog", ""));
  ASSERT_TRUE(WriteTestFile(src_ + "/n/g", "gamma"));
  ASSERT_TRUE(WriteTestFile(src_ + "/big", NoiseContent(kBigSize)));
  ASSERT_EQ(0, link((src_ + "/big").c_str(), (src_ + "/big_link").c_str()));
  // The file 'd/e/f' precedes its parent directories, so these must exist for it and then be
  // matched, not doubled, when their own entries arrive. 'big' precedes 'big_link', which tar
  // therefore stores as a hard link to it.
  const std::string first =
      Tarball("first.tar", Strings{"a", "d/e/f", "d/e", "d", "l", "n",
                                   "n/.kelvocatalog", "n/g", "big",
                                   "big_link"});

  Reopen();
  // Nothing of the stream is on this machine: the entries get no attributes.
  params_.include_xattrs = true;
  ASSERT_TRUE(Import(first));
  // Five files: a, d/e/f, n/.kelvocatalog, n/g and big. The hard link big_link becomes a clone and
  // is not counted.
  EXPECT_EQ(5, Counter("n_files_added"));
  EXPECT_EQ(1, Counter("n_symlinks_added"));
  EXPECT_EQ(3, Counter("n_directories_added"));
  // alpha, phi and gamma have 5, 3 and 5 bytes. The marker is empty, and neither the symbolic link
  // nor the clone adds to the sum.
  EXPECT_EQ(static_cast<int64_t>(5 + 3 + 5 + kBigSize),
            Counter("sz_added_bytes"));

  catalog::DirectoryEntry entry;
  ASSERT_TRUE(Find("/a", &entry));
  EXPECT_TRUE(entry.IsRegular());
  EXPECT_EQ(5U, entry.size());
  EXPECT_EQ(1000U, entry.uid());
  EXPECT_EQ("alpha", ObjectContent(entry.checksum()));
  ASSERT_TRUE(Find("/d/e/f", &entry));
  EXPECT_EQ("phi", ObjectContent(entry.checksum()));
  ASSERT_TRUE(Find("/d/e", &entry));
  EXPECT_TRUE(entry.IsDirectory());
  ASSERT_TRUE(Find("/l", &entry));
  EXPECT_TRUE(entry.IsLink());
  EXPECT_EQ("a", entry.symlink().ToString());
  ASSERT_TRUE(Find("/n/g", &entry));
  EXPECT_EQ("gamma", ObjectContent(entry.checksum()));
  char *nested_hash = NULL;
  ASSERT_TRUE(tool_->LookupNestedCatalogHash(RootHash(), "/n", &nested_hash));
  free(nested_hash);

  // The clone of a chunked file reads like its target: same entry, same
  // chunks.
  catalog::DirectoryEntry big;
  catalog::DirectoryEntry big_link;
  ASSERT_TRUE(Find("/big", &big));
  ASSERT_TRUE(Find("/big_link", &big_link));
  EXPECT_TRUE(big.IsChunkedFile());
  EXPECT_TRUE(big_link.IsChunkedFile());
  EXPECT_EQ(kBigSize, big_link.size());
  EXPECT_EQ(big.checksum(), big_link.checksum());
  Reopen();
  FileChunkList chunks;
  FileChunkList link_chunks;
  ASSERT_TRUE(tool_->catalog_mgr()->ListFileChunks(
      PathString("/big"), big.hash_algorithm(), &chunks));
  ASSERT_TRUE(tool_->catalog_mgr()->ListFileChunks(
      PathString("/big_link"), big.hash_algorithm(), &link_chunks));
  ASSERT_GE(chunks.size(), 2U);
  ASSERT_EQ(chunks.size(), link_chunks.size());
  std::string reassembled;
  for (unsigned i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks.AtPtr(i)->content_hash(),
              link_chunks.AtPtr(i)->content_hash());
    // Fetches the chunks through the clone's list, so the comparison with the regenerated content
    // also shows that the clone can be read.
    reassembled += ObjectContent(link_chunks.AtPtr(i)->content_hash());
  }
  // Compared as a boolean, since a failing EXPECT_EQ would print 24 MiB of binary data twice.
  EXPECT_TRUE(reassembled == NoiseContent(kBigSize));

  // Second import: a changed file, two deletions.
  ASSERT_TRUE(RunProgram(Strings{"tar", "-xf", first, "-C", rdonly_}));
  // From here on the extracted first archive plays the published tree: the engine finds 'a' in it,
  // so the new one counts as a change rather than an addition.
  ASSERT_TRUE(WriteTestFile(src_ + "/a", "alphabet"));
  const std::string second = Tarball("second.tar", Strings{"a"});
  Reopen();
  ASSERT_TRUE(Import(second, "/", "d:l"));
  // 'd' goes with what lies below it: one file, f, and two directories, d and d/e. 'l' is the
  // removed symbolic link.
  EXPECT_EQ(1, Counter("n_files_changed"));
  EXPECT_EQ(1, Counter("n_files_removed"));
  EXPECT_EQ(1, Counter("n_symlinks_removed"));
  EXPECT_EQ(2, Counter("n_directories_removed"));
  EXPECT_EQ(0, Counter("n_files_added"));
  // Only the growth counts for the changed file: 'alphabet' has 8 bytes, 'alpha' had 5, so 3 are
  // added.
  EXPECT_EQ(3, Counter("sz_added_bytes"));
  // The removed file and the link's target.
  EXPECT_EQ(3 + 1, Counter("sz_removed_bytes"));

  ASSERT_TRUE(Find("/a", &entry));
  EXPECT_EQ(8U, entry.size());
  EXPECT_EQ("alphabet", ObjectContent(entry.checksum()));
  LogCapture quiet;
  EXPECT_FALSE(Find("/d", &entry));
  EXPECT_FALSE(Find("/l", &entry));
  EXPECT_TRUE(Find("/n/g", &entry));
  EXPECT_TRUE(Find("/big_link", &entry));
}

TEST_F(T_SyncMediator, CatalogOnRoot) {
  ASSERT_TRUE(WriteTestFile(src_ + "/f", "x"));
  const std::string tarball = Tarball("t.tar", Strings{"f"});
  Reopen();
  // The tarball holds just 'f'. The directories 'sub' and 'sub/base' and the marker in the base
  // directory have to be made up by the import.
  ASSERT_TRUE(Import(tarball, "sub/base", "", true));
  catalog::DirectoryEntry entry;
  ASSERT_TRUE(Find("/sub/base/.kelvocatalog", &entry));
  EXPECT_EQ(0U, entry.size());
  ASSERT_TRUE(Find("/sub", &entry));
  EXPECT_EQ(16877U, entry.mode());
  EXPECT_EQ(getuid(), entry.uid());
  char *nested_hash = NULL;
  ASSERT_TRUE(
      tool_->LookupNestedCatalogHash(RootHash(), "/sub/base", &nested_hash));
  free(nested_hash);
  EXPECT_TRUE(Find("/sub/base/f", &entry));
}

// The reserved directory and a marker in the root stop the run before the
// repository changes; a name that only begins like the reserved one is
// fine.
TEST_F(T_SyncMediator, Refusals) {
  ASSERT_TRUE(WriteTestFile(src_ + "/.kelvo/x", "x"));
  ASSERT_TRUE(WriteTestFile(src_ + "/.kelvocatalog", ""));
  ASSERT_TRUE(WriteTestFile(src_ + "/a", "x"));
  // 'k' is packed after 'a' and thus becomes a hard link. The transform in the third row renames
  // just this member to '.kelvo' and leaves its target 'a' alone.
  ASSERT_EQ(0, link((src_ + "/a").c_str(), (src_ + "/k").c_str()));
  struct Case {
    Strings names;
    Strings options;
    const char *message;
  };
  const Case cases[] = {
      {Strings{".kelvo", ".kelvo/x"}, Strings(),
       "invalid attempt to modify .kelvo"},
      {Strings{".kelvo/x"}, Strings(), "invalid attempt to modify .kelvo"},
      // A hard link becomes a clone at the end of the run.
      {Strings{"a", "k"}, Strings{"--transform=s,^k$,.kelvo,"},
       "invalid attempt to modify .kelvo"},
      {Strings{".kelvocatalog"}, Strings(),
       "nested catalog marker in root directory"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].message);
    const std::string tarball =
        Tarball("t.tar", cases[i].names, cases[i].options);
    Reopen();
    const shash::Any before = RootHash();
    LogCapture capture;
    EXPECT_THROW(Import(tarball), std::runtime_error);
    EXPECT_TRUE(capture.Contains(cases[i].message));
    // A throwing Import() leaves its mediator behind. It has to go before the next Reopen()
    // replaces the statistics it was built on.
    mediator_.Destroy();
    EXPECT_EQ(before, RootHash());
  }

  ASSERT_TRUE(WriteTestFile(src_ + "/.kelvofoo", "x"));
  Reopen();
  ASSERT_TRUE(Import(Tarball("t.tar", Strings{".kelvofoo"})));
  catalog::DirectoryEntry entry;
  EXPECT_TRUE(Find("/.kelvofoo", &entry));
}

// An upload that failed stops the run before the catalogs are committed.
TEST_F(T_SyncMediator, UploadErrorStopsCommit) {
  ASSERT_TRUE(WriteTestFile(src_ + "/f", "x"));
  const std::string tarball = Tarball("t.tar", Strings{"f"});
  Reopen();
  // Uploading a file that does not exist raises the spooler's error count. The wait makes sure
  // that the error is counted before the import starts, whose own input is in order.
  tool_->spooler()->Upload(sandbox_ + "/missing", "data/missing");
  tool_->spooler()->WaitForUpload();
  ASSERT_GT(tool_->spooler()->GetNumberOfErrors(), 0U);

  const shash::Any before = RootHash();
  const uint64_t revision = tool_->catalog_mgr()->GetRootCatalog()->GetRevision();
  LogCapture capture;
  EXPECT_FALSE(Import(tarball));
  EXPECT_TRUE(capture.Contains("failed to commit files"));
  // No catalog was finished for a commit
  EXPECT_EQ(revision, tool_->catalog_mgr()->GetRootCatalog()->GetRevision());
  EXPECT_EQ(before, RootHash());
}

// A dry run reads the whole stream, changes nothing and succeeds.
TEST_F(T_SyncMediator, DryRun) {
  ASSERT_TRUE(WriteTestFile(src_ + "/a", "alpha"));
  ASSERT_TRUE(WriteTestFile(src_ + "/n/.kelvocatalog", ""));
  ASSERT_TRUE(WriteTestFile(src_ + "/n/b", "beta"));
  ASSERT_EQ(0, link((src_ + "/a").c_str(), (src_ + "/c").c_str()));
  const std::string tarball = Tarball(
      "t.tar", Strings{"a", "n", "n/.kelvocatalog", "n/b", "c"});
  Reopen();
  const shash::Any before = RootHash();
  params_.dry_run = true;
  params_.print_changeset = true;
  LogCapture capture;
  EXPECT_TRUE(Import(tarball, "/", "", false));
  EXPECT_EQ(before, RootHash());
  // Counted are a, n/.kelvocatalog and n/b; the hard link 'c' is left out, as in a real run.
  EXPECT_EQ(3, Counter("n_files_added"));
  EXPECT_TRUE(capture.Contains("[add] /n/b"));
  EXPECT_TRUE(capture.Contains("[x-catalog-add] Nested catalog at /n"));
  catalog::DirectoryEntry entry;
  EXPECT_FALSE(Find("/a", &entry));
}

// Archives that the import must refuse before the repository changes, and
// near misses that it publishes. An optional first archive is published
// before and extracted as the read-only branch.
TEST_F(T_SyncMediator, ArchiveShapes) {
  // One archive and its expected fate: a row sets either refusal or published and leaves the other
  // NULL.
  struct Row {
    const char *name;
    std::function<void(const std::string &src)> make_src;
    Strings first;  // names of the first revision, or none
    Strings names;
    Strings options;
    const char *to_delete;
    // Truncate the archive to this size if not 0.
    off_t truncate_to;
    // The refusal, or NULL if the archive is published.
    const char *refusal;
    const char *published;  // a path the new revision holds
  };
  const std::string host_dir = sandbox_ + "/host";
  // Both the source's and the read-only branch's "link" reach host_dir; a
  // relative target fits the archive header from any scratch folder.
  static const char kHostLink[] = "../host";
  // kHostLink is static, so the lambdas use it without a capture. The transforms rename members
  // while packing, which lets an archive hold names that the source tree could not hold together,
  // such as a link and a file below it.
  const Row rows[] = {
      {"cut off inside a file",
       [](const std::string &src) {
         // The header announces 200 KiB, but the archive is cut to 100 KiB, so the name is read
         // correctly and the data runs out midway.
         ASSERT_TRUE(WriteTestFile(src + "/big", NoiseContent(200 * 1024)));
       },
       Strings(), Strings{"big"}, Strings(), "", 100 * 1024,
       "failed to read data from the tar entry", NULL},
      {"below a link of the published tree",
       [](const std::string &src) {
         ASSERT_EQ(0, symlink(kHostLink, (src + "/link").c_str()));
         // Packed as 'link/evil'. Written under that name, it would land in host_dir, because
         // 'link' leads there.
         ASSERT_TRUE(WriteTestFile(src + "/dir/evil", "x"));
       },
       Strings{"link"}, Strings{"dir/evil"},
       Strings{"--transform=s,^dir,link,"}, "", 0,
       "Refusing archive entry 'link/evil': its parent 'link' is not a "
       "directory",
       NULL},
      {"deletion below a link of the published tree",
       [](const std::string &src) {
         ASSERT_EQ(0, symlink(kHostLink, (src + "/link").c_str()));
         ASSERT_TRUE(WriteTestFile(src + "/other", "x"));
       },
       Strings{"link"}, Strings{"other"}, Strings(), "link/evil", 0,
       "Refusing to delete 'link/evil': its parent 'link' is not a directory",
       NULL},
      {"below a file of the published tree",
       [](const std::string &src) {
         ASSERT_TRUE(WriteTestFile(src + "/f", "x"));
         // The message names 'f' and not 'f/g', which exists nowhere: the check reports the
         // ancestor that is present but not a directory.
         ASSERT_TRUE(WriteTestFile(src + "/dir/g/h", "x"));
       },
       Strings{"f"}, Strings{"dir/g/h"}, Strings{"--transform=s,^dir,f,"},
       "", 0,
       "Refusing archive entry 'f/g/h': its parent 'f' is not a directory",
       NULL},
      {"below a link of the same archive",
       [](const std::string &src) {
         // No first archive here, so the read-only branch is empty and the link is known just from
         // the earlier entry of the stream.
         ASSERT_EQ(0, symlink(kHostLink, (src + "/link").c_str()));
         ASSERT_TRUE(WriteTestFile(src + "/dir/evil", "x"));
       },
       Strings(), Strings{"link", "dir/evil"},
       Strings{"--transform=s,^dir,link,"}, "", 0,
       "Refusing archive entry 'link/evil': its parent 'link' is not a "
       "directory",
       NULL},
      {"a link, then a directory of the same name",
       [](const std::string &src) {
         ASSERT_EQ(0, symlink(kHostLink, (src + "/link").c_str()));
         ASSERT_TRUE(MkdirDeep(src + "/dir", 0755, true));
       },
       Strings(), Strings{"link", "dir"}, Strings{"--transform=s,^dir,link,"},
       "", 0, "the archive names 'link' twice", NULL},
      {"a file, then a file below it",
       [](const std::string &src) {
         ASSERT_TRUE(WriteTestFile(src + "/f", "x"));
         ASSERT_TRUE(WriteTestFile(src + "/dir/g", "x"));
       },
       Strings(), Strings{"f", "dir/g"}, Strings{"--transform=s,^dir,f,"},
       "", 0, "Refusing archive entry 'f/g': its parent 'f' is not a "
       "directory", NULL},
      {"a file where earlier entries lie below",
       [](const std::string &src) {
         // 'd/f' implies a directory 'd' without an entry of its own; a later file of that name
         // would contradict it.
         ASSERT_TRUE(WriteTestFile(src + "/d/f", "x"));
         ASSERT_TRUE(WriteTestFile(src + "/dfile", "x"));
       },
       Strings(), Strings{"d/f", "dfile"}, Strings{"--transform=s,^dfile,d,"},
       "", 0, "earlier entries lie below 'd'", NULL},
      {"a member appended twice",
       [](const std::string &src) {
         ASSERT_TRUE(WriteTestFile(src + "/a", "first"));
         ASSERT_TRUE(WriteTestFile(src + "/b", "second"));
       },
       Strings(), Strings{"a", "b"}, Strings{"--transform=s,^b,a,"}, "", 0,
       "the archive names 'a' twice", NULL},
      {"a directory listed twice",
       [](const std::string &src) {
         ASSERT_TRUE(WriteTestFile(src + "/d/f", "x"));
       },
       Strings(), Strings{"d", "d/f", "d"}, Strings(), "", 0, NULL, "/d/f"},
      {"below a directory of the published tree",
       [](const std::string &src) {
         ASSERT_TRUE(WriteTestFile(src + "/d/old", "x"));
         // 'd/sub' has no entry in either archive, so it has to be created on the way to 'new'.
         ASSERT_TRUE(WriteTestFile(src + "/d/sub/new", "x"));
       },
       Strings{"d", "d/old"}, Strings{"d/sub/new"}, Strings(), "", 0, NULL,
       "/d/sub/new"},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const Row &row = rows[i];
    SCOPED_TRACE(row.name);
    // The framework sets the fixture up once per test, not per row. Each row needs an empty
    // repository and empty directories, since several reuse the same names. host_dir is created
    // afterwards because it lies in the sandbox that was just removed.
    TearDown();
    SetUp();
    ASSERT_TRUE(MkdirDeep(host_dir, 0755, true));
    row.make_src(src_);
    if (!row.first.empty()) {
      // Publishes the first archive and then extracts the same one, so that the read-only branch
      // matches the repository.
      const std::string first = Tarball("first.tar", row.first);
      Reopen();
      ASSERT_TRUE(Import(first));
      mediator_.Destroy();
      ASSERT_TRUE(RunProgram(Strings{"tar", "-xf", first, "-C", rdonly_}));
    }
    const std::string tarball = Tarball("t.tar", row.names, row.options);
    if (row.truncate_to > 0)
      ASSERT_EQ(0, truncate(tarball.c_str(), row.truncate_to));

    Reopen();
    // Taken after the optional first import, so the comparison at the end concerns the second
    // import alone.
    const shash::Any before = RootHash();
    LogCapture capture;
    if (row.refusal == NULL) {
      EXPECT_TRUE(Import(tarball, "/", row.to_delete));
      catalog::DirectoryEntry entry;
      EXPECT_TRUE(Find(row.published, &entry));
      continue;
    }
    EXPECT_THROW(Import(tarball, "/", row.to_delete), std::runtime_error);
    EXPECT_TRUE(capture.Contains(row.refusal));
    mediator_.Destroy();
    EXPECT_EQ(before, RootHash());
  }
}
