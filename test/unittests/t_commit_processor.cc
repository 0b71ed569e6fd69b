#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "kelvo/catalog.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/json_document.h"
#include "kelvo/manifest.h"
#include "kelvo/object_fetcher.h"
#include "kelvo/receiver/commit_processor.h"
#include "kelvo/receiver/reactor.h"
#include "kelvo/reflog.h"
#include "kelvo/repository_tag.h"
#include "kelvo/sql.h"
#include "kelvo/statistics.h"
#include "kelvo/statistics_database.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/directory_entry_factory.h"
#include "test/common/log_capture.h"
#include "test/common/receiver_testutil.h"
#include "test/common/process_state_check.h"

namespace {

typedef LocalObjectFetcher<catalog::Catalog, history::SqliteHistory,
                           manifest::Reflog>
    RepoFetcher;

const char *kHashes[] = {"b026324c6904b2a9cb4b88d6d61c81d100000000",
                         "26ab0db90d72e28ad0ba1e22ee51051000000000",
                         "6d7fce9fee471194aa8b5b6e47267f0300000000"};

bool CopyFile(const std::string &from, const std::string &to) {
  const int fd = open(from.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::string content;
  const bool read_ok = SafeReadToString(fd, &content);
  close(fd);
  return read_ok && SafeWriteToFile(content, to, 0600);
}

}  // anonymous namespace

// A test repository with a published revision "first" and an unpublished
// "second", as a publisher leaves it when it commits its lease; the
// receiver's configuration, keys and spool files in the sandbox roots.
class T_CommitProcessor : public ::testing::Test {
  // The first member, so that it restores last: the options managers and
  // fetchers of the tests export variables and ignore SIGPIPE for the whole
  // process.
  ProcessStateGuard process_state_guard_;

 protected:
  T_CommitProcessor()
      : roots_("commit_processor"),
        repo_name_(CatalogTestTool::kRepoName),
        tester_("commit_repo"),
        first_revision_(0) {}

  virtual void SetUp() {
    ASSERT_TRUE(roots_.IsValid());
    ASSERT_TRUE(tester_.Init());
    DirSpec first;
    ASSERT_TRUE(first.AddDirectory("dir", "", 4096));
    ASSERT_TRUE(first.AddFile("file1", "dir", kHashes[0], 4096));
    ASSERT_TRUE(first.AddFile("outside", "", kHashes[1], 4096));
    ASSERT_TRUE(tester_.Apply("first", first));
    tester_.UpdateManifest();
    UniquePtr<manifest::Manifest> published(PublishedManifest());
    ASSERT_TRUE(published.IsValid());
    first_revision_ = published->revision();
    DirSpec second = first;
    ASSERT_TRUE(second.AddFile("file2", "dir", kHashes[2], 100));
    ASSERT_TRUE(tester_.Apply("second", second));

    const std::string repo = tester_.repo_name();
    ASSERT_TRUE(roots_.WriteServerConf(
        repo_name_, ReceiverRoots::CompleteSettings(
                        "file://" + repo,
                        "local," + repo + "/data/txn," + repo)));

    const std::string keys = StatisticsDatabase::KeysDir();
    ASSERT_TRUE(MkdirDeep(keys, 0700));
    const char *extensions[] = {".pub", ".crt", ".key"};
    for (unsigned i = 0; i < 3; ++i) {
      ASSERT_TRUE(CopyFile(repo + "/testrepo" + extensions[i],
                           keys + "/" + repo_name_ + extensions[i]));
    }

    spool_ = StatisticsDatabase::SpoolDir() + "/" + repo_name_;
    ASSERT_TRUE(MkdirDeep(spool_, 0700));
    ASSERT_TRUE(SafeWriteToFile("pending changes\n", spool_ + "/client.local",
                                0600));

    // The repository's reflog, and its checksum where the receiver keeps it.
    const std::string reflog_path = roots_.root() + "/reflog.db";
    UniquePtr<manifest::Reflog> reflog(
        manifest::Reflog::Create(reflog_path, repo_name_));
    ASSERT_TRUE(reflog.IsValid());
    ASSERT_TRUE(reflog->AddCatalog(tester_.history()[1].second));
    reflog.Destroy();
    ASSERT_TRUE(CopyFile(reflog_path, repo + "/.kelvoreflog"));
    shash::Any reflog_hash(shash::kSha1);
    ASSERT_TRUE(manifest::Reflog::HashDatabase(reflog_path, &reflog_hash));
    ASSERT_TRUE(manifest::Reflog::WriteChecksum(spool_ + "/reflog.chksum",
                                                reflog_hash));
  }

  manifest::Manifest *PublishedManifest() const {
    return manifest::Manifest::LoadFile(tester_.repo_name() +
                                        "/.kelvopublished");
  }

  receiver::CommitProcessor::Result Commit(const std::string &lease_path,
                                           const RepositoryTag &tag,
                                           uint64_t *revision) {
    perf::Statistics statistics;
    receiver::CommitProcessor processor;
    processor.SetStatistics(&statistics, "2026-12-19 10:00:00");
    return processor.Process(lease_path, tester_.history()[1].second,
                             tester_.history()[2].second, tag, revision);
  }

  // A commit that the receiver must refuse: the reply it gets and a text
  // of the receiver's log.
  struct Refusal {
    const char *name;
    shash::Any old_root;
    shash::Any new_root;
    const char *reply;
    const char *message;
  };
  // Each refused commit of the lease leaves the published revision and the
  // spool file as they were, and the receiver goes on to publish the sound
  // commit of the same lease (old_root to new_root) right after.
  void ExpectRefusedThenPublished(const std::string &lease_path,
                                  const std::vector<Refusal> &refusals,
                                  const shash::Any &old_root,
                                  const shash::Any &new_root);

  ReceiverRoots roots_;
  const std::string repo_name_;
  CatalogTestTool tester_;
  std::string spool_;
  uint64_t first_revision_;
};

TEST_F(T_CommitProcessor, MissingConfiguration) {
  ASSERT_TRUE(RemoveTree(StatisticsDatabase::RepositoryConfigDir()));
  LogCapture log;
  uint64_t revision = 0;
  EXPECT_EQ(receiver::CommitProcessor::kError,
            Commit(repo_name_ + "/dir", RepositoryTag("t", "d"), &revision));
  EXPECT_TRUE(log.Contains(kLogReceiver, "Could not get configuration"));
  // stopped before the manifest was fetched
  EXPECT_FALSE(log.Contains(kLogReceiver, "target root hash"));
}

TEST_F(T_CommitProcessor, RefusedName) {
  // ".." would reach this file
  ASSERT_TRUE(roots_.WriteServerConf(
      "..", ReceiverRoots::CompleteSettings(
                "file://" + tester_.repo_name(),
                "local," + tester_.repo_name() + "/data/txn," +
                    tester_.repo_name())));
  const char *lease_paths[] = {"../dir", "./dir", "", "bad name/dir"};
  for (unsigned i = 0; i < 4; ++i) {
    SCOPED_TRACE(lease_paths[i]);
    uint64_t revision = 0;
    EXPECT_EQ(receiver::CommitProcessor::kError,
              Commit(lease_paths[i], RepositoryTag("t", "d"), &revision));
  }
}

TEST_F(T_CommitProcessor, FullCommit) {
  uint64_t revision = 0;
  ASSERT_EQ(receiver::CommitProcessor::kSuccess,
            Commit(repo_name_ + "/dir", RepositoryTag("", ""), &revision));

  UniquePtr<manifest::Manifest> published(PublishedManifest());
  ASSERT_TRUE(published.IsValid());
  EXPECT_EQ(published->revision(), revision);
  EXPECT_EQ(first_revision_ + 1, revision);

  // the change under the lease is published
  catalog::DirectoryEntry entry;
  EXPECT_TRUE(
      tester_.FindEntry(published->catalog_hash(), "/dir/file2", &entry));

  // A request without a tag name is recorded under a generated one.
  RepoFetcher fetcher(tester_.repo_name(), roots_.root());
  UniquePtr<history::SqliteHistory> history;
  ASSERT_EQ(ObjectFetcherFailures::kFailOk,
            fetcher.FetchHistory(&history, published->history()));
  std::vector<history::History::Tag> tags;
  ASSERT_TRUE(history->List(&tags));
  bool found = false;
  for (unsigned i = 0; i < tags.size(); ++i) {
    if (HasPrefix(tags[i].name, "generic-", false) &&
        tags[i].root_hash == published->catalog_hash()) {
      found = true;
    }
  }
  EXPECT_TRUE(found);

  EXPECT_EQ(0, GetFileSize(spool_ + "/client.local"));
  EXPECT_TRUE(FileExists(spool_ + "/stats.db"));
}

TEST_F(T_CommitProcessor, MissingReflogChecksum) {
  ASSERT_EQ(0, unlink((spool_ + "/reflog.chksum").c_str()));
  uint64_t revision = 0;
  EXPECT_EQ(receiver::CommitProcessor::kMissingReflog,
            Commit(repo_name_ + "/dir", RepositoryTag("tag", "desc"),
                   &revision));
  // not published
  UniquePtr<manifest::Manifest> published(PublishedManifest());
  ASSERT_TRUE(published.IsValid());
  EXPECT_EQ(first_revision_, published->revision());
  EXPECT_LT(0, GetFileSize(spool_ + "/client.local"));
}

// The publish statistics are a record of the commit, not part of it: they
// go to the storage when the configuration asks for it, and a statistics
// database that cannot be opened leaves the commit a success.
class T_CommitProcessorStatistics : public T_CommitProcessor {
 protected:
  std::string uploaded() const {
    return tester_.repo_name() + "/stats/stats.db";
  }
  // The repository's configuration with an upload of the statistics to
  // the storage and the given database location.
  void Configure(const std::string &db_path) {
    const std::string repo = tester_.repo_name();
    ReceiverRoots::Settings settings = ReceiverRoots::CompleteSettings(
        "file://" + repo, "local," + repo + "/data/txn," + repo);
    settings.push_back(std::make_pair("KELVO_UPLOAD_STATS_DB", "true"));
    settings.push_back(std::make_pair("KELVO_STATISTICS_DB", db_path));
    ASSERT_TRUE(roots_.WriteServerConf(repo_name_, settings));
  }
  void ExpectPublished(uint64_t revision) {
    UniquePtr<manifest::Manifest> published(PublishedManifest());
    ASSERT_TRUE(published.IsValid());
    EXPECT_EQ(first_revision_ + 1, published->revision());
    EXPECT_EQ(first_revision_ + 1, revision);
  }
};

TEST_F(T_CommitProcessorStatistics, UploadedToStorage) {
  const std::string db_path = roots_.root() + "/stats/custom.db";
  Configure(db_path);
  LogCapture log;
  uint64_t revision = 0;
  EXPECT_EQ(receiver::CommitProcessor::kSuccess,
            Commit(repo_name_ + "/dir", RepositoryTag("t", "d"), &revision));
  ExpectPublished(revision);
  EXPECT_FALSE(log.Contains(kLogReceiver, "statistics DB"));
  EXPECT_FALSE(log.Contains(kLogReceiver, "publish statistics"));

  // The storage holds the database as the receiver keeps it, with the row
  // of this publication.
  std::string local_content, uploaded_content;
  const int fd_local = open(db_path.c_str(), O_RDONLY);
  const int fd_uploaded = open(uploaded().c_str(), O_RDONLY);
  ASSERT_GE(fd_local, 0);
  ASSERT_GE(fd_uploaded, 0);
  EXPECT_TRUE(SafeReadToString(fd_local, &local_content));
  EXPECT_TRUE(SafeReadToString(fd_uploaded, &uploaded_content));
  close(fd_local);
  close(fd_uploaded);
  EXPECT_EQ(local_content, uploaded_content);
  UniquePtr<StatisticsDatabase> db(StatisticsDatabase::Open(
      uploaded(), StatisticsDatabase::kOpenReadOnly));
  ASSERT_TRUE(db.IsValid());
  sqlite::Sql rows(db->sqlite_db(),
                   "SELECT revision FROM publish_statistics;");
  ASSERT_TRUE(rows.FetchRow());
  EXPECT_EQ(static_cast<int64_t>(revision), rows.RetrieveInt64(0));
  EXPECT_FALSE(rows.FetchRow());
}

TEST_F(T_CommitProcessorStatistics, UnwritableDatabase) {
  // A directory where the database file should be.
  Configure(spool_);
  LogCapture log;
  uint64_t revision = 0;
  EXPECT_EQ(receiver::CommitProcessor::kSuccess,
            Commit(repo_name_ + "/dir", RepositoryTag("t", "d"), &revision));
  ExpectPublished(revision);
  EXPECT_TRUE(log.Contains(kLogReceiver, "Could not open statistics DB"));
  EXPECT_FALSE(FileExists(uploaded()));
}

namespace {

// One request to the reactor, answered through a pipe: the status and
// reason of its reply.
std::string Request(receiver::Reactor *reactor, int reply_fd,
                    receiver::Reactor::Request req, const std::string &body) {
  if (!reactor->HandleRequest(req, body)) return "<request failed>";
  std::string reply;
  if (!receiver::Reactor::ReadReply(reply_fd, &reply)) return "<no reply>";
  UniquePtr<JsonDocument> json(JsonDocument::Create(reply));
  if (!json.IsValid()) return reply;
  std::string result;
  const char *fields[] = {"status", "reason"};
  for (unsigned i = 0; i < 2; ++i) {
    const JSON *field =
        JsonDocument::SearchInObject(json->root(), fields[i], JSON_STRING);
    if (field != NULL) result += (i ? " " : "") + std::string(field->string_value);
  }
  return result;
}

std::string CommitBody(const std::string &lease_path, const shash::Any &old_root,
                       const shash::Any &new_root) {
  return "{\"lease_path\":\"" + lease_path + "\",\"old_root_hash\":\"" +
         old_root.ToString(true) + "\",\"new_root_hash\":\"" +
         new_root.ToString(true) + "\"}";
}

}  // anonymous namespace

void T_CommitProcessor::ExpectRefusedThenPublished(
    const std::string &lease_path, const std::vector<Refusal> &refusals,
    const shash::Any &old_root, const shash::Any &new_root) {
  UniquePtr<manifest::Manifest> before(PublishedManifest());
  ASSERT_TRUE(before.IsValid());
  int to_reactor[2], from_reactor[2];
  ASSERT_EQ(0, pipe(to_reactor));
  ASSERT_EQ(0, pipe(from_reactor));
  {
    receiver::Reactor reactor(to_reactor[0], from_reactor[1]);
    const std::string lease = repo_name_ + "/" + lease_path;
    for (unsigned i = 0; i < refusals.size(); ++i) {
      SCOPED_TRACE(refusals[i].name);
      ASSERT_FALSE(refusals[i].old_root.IsNull());
      ASSERT_FALSE(refusals[i].new_root.IsNull());
      LogCapture log;
      EXPECT_EQ(refusals[i].reply,
                Request(&reactor, from_reactor[0], receiver::Reactor::kCommit,
                        CommitBody(lease, refusals[i].old_root,
                                   refusals[i].new_root)));
      EXPECT_TRUE(log.Contains(kLogReceiver, refusals[i].message));
      UniquePtr<manifest::Manifest> after(PublishedManifest());
      ASSERT_TRUE(after.IsValid());
      EXPECT_EQ(before->catalog_hash(), after->catalog_hash());
      EXPECT_EQ(before->revision(), after->revision());
      EXPECT_LT(0, GetFileSize(spool_ + "/client.local"));
    }

    EXPECT_EQ("ok", Request(&reactor, from_reactor[0],
                            receiver::Reactor::kCommit,
                            CommitBody(lease, old_root, new_root)));
  }
  for (unsigned i = 0; i < 2; ++i) {
    close(to_reactor[i]);
    close(from_reactor[i]);
  }
  UniquePtr<manifest::Manifest> after(PublishedManifest());
  ASSERT_TRUE(after.IsValid());
  EXPECT_EQ(before->revision() + 1, after->revision());
}

// The published revision has a nested catalog at /n. A lease holder's
// catalogs that can't be merged are refused with a reply, and the receiver
// goes on to answer the next request, here a sound commit of the same lease.
TEST_F(T_CommitProcessor, BrokenCatalogsAreRefused) {
  DirSpec published;
  ASSERT_TRUE(published.AddDirectory("dir", "", 4096));
  ASSERT_TRUE(published.AddFile("file1", "dir", kHashes[0], 4096));
  ASSERT_TRUE(published.AddDirectory("n", "", 4096));
  ASSERT_TRUE(published.AddFile("inner", "n", kHashes[1], 4096));
  ASSERT_TRUE(published.AddNestedCatalog("n"));
  ASSERT_TRUE(tester_.Apply("published", published));
  tester_.UpdateManifest();
  const shash::Any old_root = tester_.history().back().second;
  DirSpec changed = published;
  ASSERT_TRUE(changed.AddFile("file2", "dir", kHashes[2], 100));
  ASSERT_TRUE(changed.AddDirectory("g", "dir", 4096));
  ASSERT_TRUE(changed.AddFile("x", "dir/g", kHashes[0], 10));
  ASSERT_TRUE(changed.AddNestedCatalog("dir/g"));
  ASSERT_TRUE(tester_.Apply("changed", changed));
  const shash::Any new_root = tester_.history().back().second;
  char *g_hex = NULL;
  ASSERT_TRUE(tester_.LookupNestedCatalogHash(new_root, "/dir/g", &g_hex));
  const shash::Any g_catalog = shash::MkFromHexPtr(
      shash::HexPtr(std::string(g_hex)), shash::kSuffixCatalog);
  free(g_hex);
  const shash::Any g_renamed = tester_.EditCatalog(
      g_catalog, "UPDATE catalog SET name = 'zz' WHERE name = 'g';");
  ASSERT_FALSE(g_renamed.IsNull());

  shash::Any missing(shash::kSha1, shash::kSuffixCatalog);
  missing.Randomize(42);
  shash::Any no_catalog = new_root;
  no_catalog.suffix = shash::kSuffixNone;
  shash::Any old_no_catalog = old_root;
  old_no_catalog.suffix = shash::kSuffixNone;
  const Refusal refusals[] = {
      // /n keeps its flag, but its row in the nested catalogs is gone
      {"mountpoint without nested catalog", old_root,
       tester_.EditCatalog(new_root,
                           "DELETE FROM nested_catalogs WHERE path = '/n';"),
       "error merge_error", "Catalog merge failed"},
      {"file without name", old_root,
       tester_.EditCatalog(
           new_root, "UPDATE catalog SET name = '' WHERE name = 'file2';"),
       "error merge_error", "Could not merge the changes of dir"},
      // The mountpoint would list as zz in /dir
      {"grafted catalog whose root entry has another name", old_root,
       tester_.EditCatalog(new_root, "UPDATE nested_catalogs SET sha1 = '" +
                                         g_renamed.ToString() +
                                         "' WHERE path = '/dir/g';"),
       "error merge_error", "the root entry 'zz' of nested catalog dir/g"},
      {"root catalog not in the storage", old_root, missing,
       "error miscellaneous", "Could not initialize the catalog merge tool"},
      {"root hash of no catalog", old_root, no_catalog, "error miscellaneous",
       "root hashes must name catalogs"},
      {"old root hash of no catalog", old_no_catalog, new_root,
       "error miscellaneous", "root hashes must name catalogs"},
  };
  ExpectRefusedThenPublished(
      "dir", std::vector<Refusal>(refusals, refusals + sizeof(refusals) /
                                                      sizeof(refusals[0])),
      old_root, new_root);
  UniquePtr<manifest::Manifest> after(PublishedManifest());
  ASSERT_TRUE(after.IsValid());
  catalog::DirectoryEntry entry;
  EXPECT_TRUE(tester_.FindEntry(after->catalog_hash(), "/dir/file2", &entry));
  EXPECT_TRUE(tester_.FindEntry(after->catalog_hash(), "/n/inner", &entry));
  EXPECT_TRUE(tester_.FindEntry(after->catalog_hash(), "/dir/g/x", &entry));
}

// A lease holder's commit that would swap in a damaged catalog for /n (a
// nested row without hash, a link count that does not count the
// sub-directories) is refused with a reply and publishes nothing. A
// repository that holds such a catalog already (published before the
// receiver checked them) refuses the commit of a lease below /n that needs
// what is damaged; once /n is sound again, the same commit succeeds.
TEST_F(T_CommitProcessor, DamagedNestedCatalogIsRefused) {
  DirSpec published;
  ASSERT_TRUE(published.AddDirectory("dir", "", 4096));
  ASSERT_TRUE(AddNestedCatalogTree(kHashes[0], &published));
  ASSERT_TRUE(tester_.Apply("published", published));
  tester_.UpdateManifest();
  const shash::Any sound = tester_.history().back().second;
  DirSpec file_added = published;
  ASSERT_TRUE(file_added.AddFile("g", "n/y", kHashes[1], 10));
  ASSERT_TRUE(tester_.Apply("file added", file_added));
  const shash::Any with_file = tester_.history().back().second;
  DirSpec sub_removed = published;
  sub_removed.RemoveItemRec("n/d/sub");
  ASSERT_TRUE(tester_.Apply("sub removed", sub_removed));
  const shash::Any without_sub = tester_.history().back().second;
  DirSpec sub_added = published;
  ASSERT_TRUE(sub_added.AddDirectory("sub2", "n/d", 4096));
  ASSERT_TRUE(tester_.Apply("sub added", sub_added));
  const shash::Any with_sub2 = tester_.history().back().second;

  const struct {
    const char *name;
    shash::Any damaged;  // the publisher's root with its catalog for /n
    const char *lease;
    shash::Any new_root;
    const char *refusal;  // of the commit that swaps it in
    const char *message;  // of the later commit
  } cases[] = {
      {"nested row without hash",
       tester_.EditNestedCatalog(
           sound, "/n",
           "UPDATE nested_catalogs SET sha1 = '' WHERE path = '/n/y';"),
       "/n/y", with_file,
       "nested catalog n: its nested catalog row /n/y has no hash",
       "failed to swap nested catalog '/n/y': its row in the parent has no "
       "hash"},
      {"link count 1, a sub-directory removed",
       tester_.EditNestedCatalog(
           sound, "/n", "UPDATE catalog SET hardlinks = 1 WHERE name = 'd';"),
       "/n/d", without_sub,
       "nested catalog n: directory /n/d has link count 1 for 1 "
       "sub-directories",
       "the link count of directory '/n/d' (1) cannot take one sub-directory "
       "less"},
      {"largest link count, a directory added",
       tester_.EditNestedCatalog(
           sound, "/n",
           "UPDATE catalog SET hardlinks = 4294967295 WHERE name = 'd';"),
       "/n/d", with_sub2,
       "nested catalog n: directory /n/d has link count 4294967295 for 1 "
       "sub-directories",
       "the link count of directory '/n/d' (4294967295) cannot take one "
       "sub-directory more"},
  };

  int to_reactor[2], from_reactor[2];
  ASSERT_EQ(0, pipe(to_reactor));
  ASSERT_EQ(0, pipe(from_reactor));
  {
    receiver::Reactor reactor(to_reactor[0], from_reactor[1]);
    const std::string lease_n = repo_name_ + "/n";
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
      SCOPED_TRACE(cases[i].name);
      ASSERT_FALSE(cases[i].damaged.IsNull());
      const std::string lease = repo_name_ + cases[i].lease;
      UniquePtr<manifest::Manifest> before(PublishedManifest());
      ASSERT_TRUE(before.IsValid());
      {
        LogCapture log;
        EXPECT_EQ("error merge_error",
                  Request(&reactor, from_reactor[0],
                          receiver::Reactor::kCommit,
                          CommitBody(lease_n, sound, cases[i].damaged)));
        EXPECT_TRUE(log.Contains(kLogReceiver, cases[i].refusal));
        UniquePtr<manifest::Manifest> after(PublishedManifest());
        ASSERT_TRUE(after.IsValid());
        EXPECT_EQ(before->catalog_hash(), after->catalog_hash());
        EXPECT_EQ(before->revision(), after->revision());
      }

      // The damaged catalog published all the same, as an older receiver
      // did
      *tester_.manifest() = *before;
      tester_.manifest()->set_catalog_hash(cases[i].damaged);
      tester_.UpdateManifest();
      LogCapture log;
      EXPECT_EQ("error merge_error",
                Request(&reactor, from_reactor[0], receiver::Reactor::kCommit,
                        CommitBody(lease, sound, cases[i].new_root)));
      EXPECT_TRUE(log.Contains(kLogReceiver, cases[i].message));
      UniquePtr<manifest::Manifest> after(PublishedManifest());
      ASSERT_TRUE(after.IsValid());
      EXPECT_EQ(cases[i].damaged, after->catalog_hash());
      EXPECT_EQ(before->revision(), after->revision());

      // /n sound again, then the same commit
      *tester_.manifest() = *before;
      tester_.UpdateManifest();
      EXPECT_EQ("ok", Request(&reactor, from_reactor[0],
                              receiver::Reactor::kCommit,
                              CommitBody(lease, sound, cases[i].new_root)));
      after = PublishedManifest();
      ASSERT_TRUE(after.IsValid());
      EXPECT_EQ(before->revision() + 1, after->revision());
    }
  }
  for (unsigned i = 0; i < 2; ++i) {
    close(to_reactor[i]);
    close(from_reactor[i]);
  }
  UniquePtr<manifest::Manifest> published_last(PublishedManifest());
  ASSERT_TRUE(published_last.IsValid());
  catalog::DirectoryEntry entry;
  EXPECT_TRUE(
      tester_.FindEntry(published_last->catalog_hash(), "/n/d/sub2", &entry));
  EXPECT_TRUE(tester_.FindEntry(published_last->catalog_hash(), "/n/y/f",
                                &entry));
}

// A lease holder's catalog for /n, swapped in whole, that holds a file the
// merge refuses in a listed directory is refused with a reply and the same
// message, and publishes nothing; the sound catalog of the same lease is
// published right after.
TEST_F(T_CommitProcessor, UnstorableFileOfASwappedCatalogIsRefused) {
  DirSpec published;
  ASSERT_TRUE(published.AddDirectory("dir", "", 4096));
  ASSERT_TRUE(AddNestedCatalogTree(kHashes[0], &published));
  ASSERT_TRUE(tester_.Apply("published", published));
  tester_.UpdateManifest();
  const shash::Any old_root = tester_.history().back().second;
  DirSpec changed = published;
  ASSERT_TRUE(changed.AddFile("g", "n/d", kHashes[1], 10));
  ASSERT_TRUE(tester_.Apply("changed", changed));
  const shash::Any new_root = tester_.history().back().second;

  const Refusal refusals[] = {
      {"file without content hash", old_root,
       tester_.EditNestedCatalog(
           new_root, "/n", "UPDATE catalog SET hash = NULL WHERE name = 'g';"),
       "error merge_error",
       "nested catalog n: entry n/d/g cannot be stored (no content hash)"},
      {"chunked file without chunks", old_root,
       tester_.EditNestedCatalog(
           new_root, "/n",
           "UPDATE catalog SET flags = flags | 64 WHERE name = 'g';"),
       "error merge_error",
       "nested catalog n: entry n/d/g cannot be stored (chunked file without "
       "chunks)"},
  };
  ExpectRefusedThenPublished(
      "n", std::vector<Refusal>(refusals, refusals + sizeof(refusals) /
                                                    sizeof(refusals[0])),
      old_root, new_root);
  UniquePtr<manifest::Manifest> after(PublishedManifest());
  ASSERT_TRUE(after.IsValid());
  catalog::DirectoryEntry entry;
  ASSERT_TRUE(tester_.FindEntry(after->catalog_hash(), "/n/d/g", &entry));
  EXPECT_EQ(std::string(kHashes[1]), entry.checksum().ToString());
}

// A publisher's catalog over the configured entry limit stops the catalog
// manager only when the merged catalogs are written out. The receiver
// answers that commit with an error, publishes nothing, and answers the
// next request.
TEST_F(T_CommitProcessor, PanicOnCommitIsAnswered) {
  const std::string repo = tester_.repo_name();
  ReceiverRoots::Settings settings = ReceiverRoots::CompleteSettings(
      "file://" + repo, "local," + repo + "/data/txn," + repo);
  settings.push_back(std::make_pair("KELVO_ENFORCE_LIMITS", "true"));
  settings.push_back(std::make_pair("KELVO_ROOT_KCATALOG_LIMIT", "1"));
  ASSERT_TRUE(roots_.WriteServerConf(repo_name_, settings));

  DirSpec big;
  ASSERT_TRUE(big.AddDirectory("dir", "", 4096));
  ASSERT_TRUE(big.AddFile("file1", "dir", kHashes[0], 4096));
  ASSERT_TRUE(big.AddFile("outside", "", kHashes[1], 4096));
  for (unsigned i = 0; i < 1001; ++i)
    ASSERT_TRUE(big.AddFile("many" + StringifyInt(i), "dir", kHashes[2], 1));
  ASSERT_TRUE(tester_.Apply("big", big));
  const shash::Any published_root = tester_.history()[1].second;
  const shash::Any small_root = tester_.history()[2].second;
  const shash::Any big_root = tester_.history().back().second;

  int to_reactor[2], from_reactor[2];
  ASSERT_EQ(0, pipe(to_reactor));
  ASSERT_EQ(0, pipe(from_reactor));
  {
    receiver::Reactor reactor(to_reactor[0], from_reactor[1]);
    const std::string lease_path = repo_name_ + "/dir";
    LogCapture log;
    const std::string reply =
        Request(&reactor, from_reactor[0], receiver::Reactor::kCommit,
                CommitBody(lease_path, published_root, big_root));
    EXPECT_TRUE(HasPrefix(reply, "error runtime error: ", false)) << reply;
    EXPECT_NE(std::string::npos, reply.find("more than 1000 entries"));
    UniquePtr<manifest::Manifest> after(PublishedManifest());
    ASSERT_TRUE(after.IsValid());
    EXPECT_EQ(first_revision_, after->revision());

    EXPECT_EQ("ok", Request(&reactor, from_reactor[0],
                            receiver::Reactor::kCommit,
                            CommitBody(lease_path, published_root,
                                       small_root)));
  }
  for (unsigned i = 0; i < 2; ++i) {
    close(to_reactor[i]);
    close(from_reactor[i]);
  }
  UniquePtr<manifest::Manifest> after(PublishedManifest());
  ASSERT_TRUE(after.IsValid());
  EXPECT_EQ(first_revision_ + 1, after->revision());
}

namespace {

XattrList TwoXattrs(const char *key1, const char *key2) {
  XattrList xattrs;
  EXPECT_TRUE(xattrs.Set(key1, "1"));
  if (key2 != NULL) {
    EXPECT_TRUE(xattrs.Set(key2, "2"));
  }
  return xattrs;
}

}  // anonymous namespace

// Commits of the publisher's own catalog code, published as the repository
// (commit 0) and then committed under a lease (commit 1), give the
// publisher's tree: a variant link as written, whatever the receiver's
// environment; a directory with sub-directories, or with a nested catalog
// below, replaced by a file or a link; extended attributes changed alone; a
// hidden file replaced by a visible one.
TEST_F(T_CommitProcessor, CommitsArePublishedAsThePublisherWroteThem) {
  // The fixture puts the environment back.
  ASSERT_EQ(0, setenv("KELVO_TEST_VARIANT", "/gateway/secret", 1));
  DirSpec base;
  ASSERT_TRUE(base.AddDirectory("dir", "", 4096));
  ASSERT_TRUE(base.AddFile("file1", "dir", kHashes[0], 4096));
  ASSERT_TRUE(base.AddFile("outside", "", kHashes[1], 4096));

  struct Row {
    std::string name;
    DirSpec commit0;
    DirSpec commit1;
    std::string lease;
  };
  std::vector<Row> rows;
  Row row;

  row.name = "variant link added";
  row.commit0 = base;
  row.commit1 = base;
  ASSERT_TRUE(row.commit1.LinkFile("v", "dir", "$(KELVO_TEST_VARIANT)", 21));
  row.lease = "dir";
  rows.push_back(row);

  for (unsigned nested = 0; nested < 2; ++nested) {
    row.name = nested ? "directory with a nested catalog below replaced by a "
                        "link"
                      : "directory with a sub-directory replaced by a file";
    row.commit0 = base;
    ASSERT_TRUE(row.commit0.AddDirectory("x", "dir", 4096));
    ASSERT_TRUE(row.commit0.AddDirectory("sub", "dir/x", 4096));
    ASSERT_TRUE(row.commit0.AddFile("f", "dir/x/sub", kHashes[2], 10));
    if (nested) {
      ASSERT_TRUE(row.commit0.AddNestedCatalog("dir/x/sub"));
    }
    row.commit1 = row.commit0;
    row.commit1.RemoveItemRec("dir/x");
    if (nested) {
      ASSERT_TRUE(row.commit1.LinkFile("x", "dir", "file1", 5));
    } else {
      ASSERT_TRUE(row.commit1.AddFile("x", "dir", kHashes[2], 10));
    }
    row.lease = "dir";
    rows.push_back(row);
  }

  row.name = "extended attributes changed alone";
  row.commit0 = base;
  ASSERT_TRUE(row.commit0.AddFile("a", "dir", kHashes[2], 10,
                                  TwoXattrs("user.k1", "user.z")));
  row.commit1 = base;
  ASSERT_TRUE(row.commit1.AddFile("a", "dir", kHashes[2], 10,
                                  TwoXattrs("user.f1", NULL)));
  row.lease = "dir";
  rows.push_back(row);

  row.name = "hidden file replaced by a visible one";
  row.commit0 = base;
  catalog::DirectoryEntry hidden = catalog::DirectoryEntryTestFactory::
      RegularFile("h", 10, shash::MkFromHexPtr(shash::HexPtr(kHashes[0])));
  hidden.set_is_hidden(true);
  ASSERT_TRUE(row.commit0.AddDirectoryEntry(hidden, XattrList(), "dir"));
  row.commit1 = base;
  ASSERT_TRUE(row.commit1.AddFile("h", "dir", kHashes[2], 10));
  row.lease = "dir";
  rows.push_back(row);

  for (unsigned i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    ASSERT_TRUE(tester_.Apply("commit0", rows[i].commit0));
    tester_.UpdateManifest();
    const shash::Any commit0_root = tester_.history().back().second;
    ASSERT_TRUE(tester_.Apply("commit1", rows[i].commit1));
    const shash::Any commit1_root = tester_.history().back().second;

    perf::Statistics statistics;
    receiver::CommitProcessor processor;
    processor.SetStatistics(&statistics, "2026-12-19 10:00:00");
    uint64_t revision = 0;
    LogCapture log;
    const receiver::CommitProcessor::Result result = processor.Process(
        repo_name_ + "/" + rows[i].lease, commit0_root, commit1_root,
        RepositoryTag("", ""), &revision);
    EXPECT_EQ(receiver::CommitProcessor::kSuccess, result)
        << JoinStrings(log.Messages(kLogReceiver), "\n");
    UniquePtr<manifest::Manifest> published(PublishedManifest());
    ASSERT_TRUE(published.IsValid());
    EXPECT_EQ(tester_.RawTreeAtRootHash(commit1_root),
              tester_.RawTreeAtRootHash(published->catalog_hash()));
  }
}
