/*
 * Checks how an existing repository is opened and read: through a publisher, as a plain
 * repository, as a replica, and over HTTP from a real web server. Most tests create a repository
 * with a test publisher, sometimes damage its storage, and then load it with settings that send
 * temporary files to a directory of the test's own. Listing that directory during and after the
 * load shows which files are in use and whether they are gone at the end. Refused loads are
 * compared by the message of the exception.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelvo/history.h"
#include "kelvo/manifest.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "kelvo/whitelist.h"
#include "test/common/nginx_server.h"
#include "test/unittests/c_http_server.h"
#include "test/unittests/publish/publisher_fixture.h"
#include "test/unittests/publish/test_util.h"

namespace publish {

namespace {

// The names in a directory, without "." and "..".
std::vector<std::string> ListDirectory(const std::string &dir) {
  // The empty prefix matches every entry, including the two that are filtered out below. The order
  // is not defined here, so a test that relies on one sorts the names, as Replica does.
  const std::vector<std::string> paths = FindFilesByPrefix(dir, "");
  std::vector<std::string> names;
  for (unsigned i = 0; i < paths.size(); ++i) {
    const std::string name = GetFileName(paths[i]);
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

// Settings for reading the publisher's repository with its own keys and URL, but with temporary
// files in a directory the test can inspect.
SettingsRepository SettingsFor(const Publisher &publisher,
                               const std::string &tmp_dir) {
  SettingsRepository settings(publisher.settings().fqrn());
  settings.SetUrl(publisher.settings().url());
  settings.SetTmpDir(tmp_dir);
  settings.GetKeychain()->SetKeychainDir(
      publisher.settings().keychain().keychain_dir());
  return settings;
}

std::string NewTmpDir() {
  const std::string dir =
      CreateTempDir(GetCurrentWorkingDirectory() + "/repository_tmp");
  // ASSERT macros work only in functions that return void, so a failure is recorded here and the
  // empty path still goes back to the caller.
  EXPECT_FALSE(dir.empty());
  return dir;
}

}  // anonymous namespace

class T_Repository : public ::testing::Test {};

TEST_F(T_Repository, MasterReplica) {
  UniquePtr<Publisher> publisher(GetTestPublisher());
  EXPECT_FALSE(publisher->IsMasterReplica());
  publisher->MarkReplicatible(true);
  EXPECT_TRUE(publisher->IsMasterReplica());
  publisher->MarkReplicatible(false);
  EXPECT_FALSE(publisher->IsMasterReplica());
}

// The same over HTTP from a real web server: HEAD meets its 404 and 200,
// and the whole repository loads from it.
TEST_F(T_Repository, MasterReplicaHttp) {
  const int kHttpPort = 8447;
  UniquePtr<Publisher> created(GetTestPublisher());
  const std::string srv = created->settings().storage().endpoint();
  NginxServer nginx(GetParentPath(srv) + "/nginx", 8446);
  // The storage directory becomes the document root, so the repository's files sit directly below
  // the server address. This server block uses its own port, 8447, next to the 8446 given to the
  // constructor.
  nginx.AddHttpConfig("  server {\n    listen 127.0.0.1:" +
                      StringifyInt(kHttpPort) + ";\n    root " + srv +
                      ";\n  }\n");
  ASSERT_TRUE(nginx.Start()) << "nginx did not start";

  // This is a copy, so it outlives the publisher destroyed below. Only the URL changes; storage
  // and keys stay those of the repository just created.
  SettingsPublisher settings = created->settings();
  settings.SetUrl("http://127.0.0.1:" + StringifyInt(kHttpPort));
  created.Destroy();
  UniquePtr<Publisher> publisher(new Publisher(settings, true));
  EXPECT_FALSE(publisher->IsMasterReplica());
  publisher->MarkReplicatible(true);
  EXPECT_TRUE(publisher->IsMasterReplica());
  publisher->MarkReplicatible(false);
  EXPECT_FALSE(publisher->IsMasterReplica());

  UniquePtr<Repository> repository(GetRepositoryFromPublisher(*publisher));
  EXPECT_EQ("{}", repository->meta_info());
  ASSERT_TRUE(repository->history() != NULL);
  EXPECT_EQ(1U, repository->history()->GetNumberOfTags());
  EXPECT_EQ(publisher->manifest()->ExportString(),
            repository->manifest()->ExportString());

  // Anything but "found" and "not found" is an error.
  nginx.Stop();
  const std::string message =
      RefusalOf([&]() { publisher->IsMasterReplica(); });
  // The text after the bracket depends on how the connection failed, so only the fixed beginning
  // is compared.
  EXPECT_TRUE(HasPrefix(message, "error looking for .kelvo_master_replica [",
                        false))
      << message;
}

// A repository object constructed without loading must not touch the network or the disk. The mock
// server listens on the port of the URL and would count a request; the key directory is never
// created.
TEST_F(T_Repository, NotExisting) {
  MockGateway server(4999);
  const std::string tmp_dir = NewTmpDir();
  SettingsRepository settings("sample.repo.test");
  settings.SetUrl("http://127.0.0.1:4999/kelvo/sample.repo.test");
  settings.SetTmpDir(tmp_dir);
  settings.GetKeychain()->SetKeychainDir(tmp_dir + "/no_keys");
  Repository repository(settings, false);
  EXPECT_EQ(0, server.num_requests());
  // The signature manager is there from the start, while everything that comes from the
  // repository's storage stays unset.
  EXPECT_TRUE(repository.signature_mgr() != NULL);
  EXPECT_TRUE(repository.whitelist() == NULL);
  EXPECT_TRUE(repository.manifest() == NULL);
  EXPECT_TRUE(repository.history() == NULL);
  EXPECT_EQ("", repository.meta_info());
  EXPECT_TRUE(ListDirectory(tmp_dir).empty());
}

// The name is the last path component, with or without a slash behind it. A bare name without any
// path comes back unchanged.
TEST_F(T_Repository, GetFqrnFromUrl) {
  const char *urls[] = {
      "http://localhost/kelvo/sample.repo.test",
      "http://localhost/kelvo/sample.repo.test/",
      "file:///srv/kelvo/sample.repo.test",
      "file:///srv/kelvo/sample.repo.test/",
      "sample.repo.test",
  };
  for (unsigned i = 0; i < sizeof(urls) / sizeof(urls[0]); ++i)
    EXPECT_EQ("sample.repo.test", Repository::GetFqrnFromUrl(urls[i]))
        << urls[i];
}

// The reflog is optional for a reader: the load succeeds without it.
TEST_F(T_Repository, NoReflog) {
  UniquePtr<Publisher> publisher(GetTestPublisher());
  const std::string srv = publisher->settings().storage().endpoint();
  ASSERT_EQ(0, unlink((srv + "/.kelvoreflog").c_str()));

  const std::string tmp_dir = NewTmpDir();
  {
    Repository repository(SettingsFor(*publisher, tmp_dir), true);
    EXPECT_EQ("{}", repository.meta_info());
    // Only the tag database is there, no empty reflog file.
    const std::vector<std::string> names = ListDirectory(tmp_dir);
    ASSERT_EQ(1U, names.size());
    EXPECT_TRUE(HasPrefix(names[0], "tags", false)) << names[0];
  }
  // The block above has ended, so the repository is destroyed and must have taken its tag database
  // file along.
  EXPECT_TRUE(ListDirectory(tmp_dir).empty());
}

// A load that fails leaves no temporary file behind.
TEST_F(T_Repository, LoadFailures) {
  // One way to damage the storage and the message it must lead to. The lambdas capture nothing,
  // which lets them convert to a plain function pointer.
  struct Row {
    void (*damage)(const Publisher &publisher);
    std::string message;
  };
  const Row rows[] = {
      {[](const Publisher &publisher) {
         const std::string srv = publisher.settings().storage().endpoint();
         ASSERT_EQ(0, unlink((srv + "/.kelvowhitelist").c_str()));
       },
       std::string("cannot load whitelist [") +
           whitelist::Code2Ascii(whitelist::kFailLoad) + "]"},
      {[](const Publisher &publisher) {
         const std::string path =
             publisher.settings().storage().endpoint() + "/.kelvopublished";
         std::string content;
         const int fd = open(path.c_str(), O_RDONLY);
         ASSERT_GE(fd, 0);
         ASSERT_TRUE(SafeReadToString(fd, &content));
         close(fd);
         // A later revision than the one that was signed.
         const size_t pos = content.find("\nS");
         ASSERT_NE(std::string::npos, pos);
         // Position pos is the newline and pos + 1 the letter, so the digit lands in front of the
         // number: a line S1 becomes S91. Hash and signature stay as they were and no longer fit
         // the text.
         content.insert(pos + 2, "9");
         ASSERT_TRUE(SafeWriteToFile(content, path, 0644));
       },
       "cannot load manifest"},
      {[](const Publisher &publisher) {
         const std::string srv = publisher.settings().storage().endpoint();
         // The manifest itself stays valid and still names the removed object, so the load gets
         // past it and fails at the tag database.
         const std::string object =
             srv + "/data/" + publisher.manifest()->history().MakePath();
         ASSERT_EQ(0, unlink(object.c_str()));
       },
       "cannot load tag database"},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    UniquePtr<Publisher> publisher(GetTestPublisher());
    rows[i].damage(*publisher);
    const std::string tmp_dir = NewTmpDir();
    // When a constructor throws, the destructor of that object does not run. Files made before the
    // failure must therefore be cleaned up by the constructor or by members already built.
    EXPECT_EQ(rows[i].message, RefusalOf([&]() {
                Repository repository(SettingsFor(*publisher, tmp_dir), true);
              }));
    EXPECT_TRUE(ListDirectory(tmp_dir).empty()) << rows[i].message;
  }
}

}  // namespace publish

namespace publish {

// A replica has no spool area: its reflog and tag database go to the
// system's temporary directory, not to the root directory.
TEST_F(T_Repository, Replica) {
  UniquePtr<Publisher> publisher(GetTestPublisher());
  const std::string tmp_dir = NewTmpDir();
  {
    EnvGuard env_guard("TMPDIR");
    // The guards are declared before the replica and so are destroyed after it: environment and
    // system paths stay as set here while the replica cleans up.
    ASSERT_EQ(0, setenv("TMPDIR", tmp_dir.c_str(), 1));
    SystemPathsGuard paths_guard;
    // The settings below get just a name and a URL, so the publisher's keys have to be found
    // through the system paths.
    GetSystemPaths()->keychain_dir =
        publisher->settings().keychain().keychain_dir();
    SettingsReplica settings(publisher->settings().fqrn());
    settings.SetUrl(publisher->settings().url());
    std::string refusal;
    UniquePtr<Replica> replica;
    // The replica is assigned to a variable outside the lambda to survive the call. After a
    // refusal it stays unset and the checks on it are skipped.
    refusal = RefusalOf([&]() { replica = new Replica(settings); });
    EXPECT_EQ("", refusal);
    if (replica.IsValid()) {
      ASSERT_TRUE(replica->history() != NULL);
      std::vector<history::History::Tag> tags;
      ASSERT_TRUE(replica->history()->List(&tags));
      ASSERT_EQ(1U, tags.size());
      EXPECT_EQ("trunk", tags[0].name);
      EXPECT_EQ(publisher->manifest()->catalog_hash(), tags[0].root_hash);
      std::vector<std::string> names = ListDirectory(tmp_dir);
      // Sorting puts "reflog" before "tags", which makes the two positions below predictable.
      std::sort(names.begin(), names.end());
      ASSERT_EQ(2U, names.size());
      EXPECT_TRUE(HasPrefix(names[0], "reflog", false)) << names[0];
      EXPECT_TRUE(HasPrefix(names[1], "tags", false)) << names[1];
    }
  }
  EXPECT_TRUE(ListDirectory(tmp_dir).empty());
  // Removes the directory only if it is empty, so leftover files stay there to be looked at.
  rmdir(tmp_dir.c_str());
}

}  // namespace publish
