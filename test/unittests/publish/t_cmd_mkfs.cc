#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/catalog.h"
#include "kelvo/catalog_mgr_ro.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/manifest.h"
#include "kelvo/publish/cmd_mkfs.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/publish/settings.h"
#include "kelvo/upload.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"
#include "test/common/process_state_check.h"
#include "test/common/s3fanout_fixtures.h"
#include "test/unittests/c_s3_front.h"
#include "test/unittests/publish/output_capture.h"
#include "test/unittests/publish/sync_util.h"
#include "test/unittests/publish/test_util.h"

namespace publish {

namespace {

// The entries of a directory, "(none)" when it does not exist.
std::string Listing(const std::string &dir) {
  std::vector<std::string> names;
  std::vector<mode_t> modes;
  if (!ListDirectory(dir, &names, &modes)) return "(none)";
  std::sort(names.begin(), names.end());
  return JoinStrings(names, " ");
}

// The system directories the publisher would write to by default.
std::string SystemListings() {
  const char *dirs[] = {"/etc/kelvo", "/var/spool/kelvo", "/srv/kelvo",
                        "/kelvo"};
  std::string result;
  for (unsigned i = 0; i < sizeof(dirs) / sizeof(dirs[0]); ++i)
    result += std::string(dirs[i]) + ": " + Listing(dirs[i]) + "\n";
  return result;
}

// Every path below dir with its type and mode, one a line; "" for none.
// With contents, every regular file also with the digest of what it holds:
// a rewritten manifest keeps its name and mode.
std::string Tree(const std::string &dir, bool with_contents = false,
                 const std::string &prefix = "") {
  std::vector<std::string> names;
  std::vector<mode_t> modes;
  if (!ListDirectory(dir, &names, &modes)) return "";
  std::string result;
  for (unsigned i = 0; i < names.size(); ++i) {
    const std::string path = prefix + names[i];
    result += path + " " + StringifyInt(modes[i]);
    if (with_contents && S_ISREG(modes[i])) {
      shash::Any digest(shash::kSha1);
      result += shash::HashFile(dir + "/" + names[i], &digest)
                    ? " " + digest.ToString()
                    : " (unreadable)";
    }
    result += "\n";
    if (S_ISDIR(modes[i]))
      result += Tree(dir + "/" + names[i], with_contents, path + "/");
  }
  return result;
}

// The lines of a Tree that went ("- ") or came ("+ "), the first ten of
// them and how many more; "" when it is the same.
std::string TreeChanges(const std::string &before, const std::string &after) {
  const std::vector<std::string> lines_before = SplitString(before, '\n');
  const std::vector<std::string> lines_after = SplitString(after, '\n');
  std::vector<std::string> changes;
  for (unsigned i = 0; i < lines_before.size(); ++i) {
    if (std::find(lines_after.begin(), lines_after.end(), lines_before[i]) ==
        lines_after.end()) {
      changes.push_back("- " + lines_before[i]);
    }
  }
  for (unsigned i = 0; i < lines_after.size(); ++i) {
    if (std::find(lines_before.begin(), lines_before.end(), lines_after[i]) ==
        lines_before.end()) {
      changes.push_back("+ " + lines_after[i]);
    }
  }
  std::string result;
  for (unsigned i = 0; (i < changes.size()) && (i < 10); ++i)
    result += changes[i] + "\n";
  if (changes.size() > 10)
    result += "and " + StringifyInt(changes.size() - 10) + " more\n";
  return result;
}

struct MkfsRun {
  MkfsRun() : result(-1) {}
  int result;
  std::string error;  // the EPublish text, "" if none was thrown
  std::string output;
  std::string errors;  // what went to standard error
};

// Runs "progname mkfs <args>" with standard input from a pipe that holds
// input (then closed); *rest gets what the command left unread.
MkfsRun RunMkfs(const std::vector<std::string> &args, const std::string &input,
                std::string *rest = NULL) {
  std::vector<std::string> words;
  words.push_back("progname");
  words.push_back("mkfs");
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (unsigned i = 0; i < words.size(); ++i) argv.push_back(&words[i][0]);
  argv.push_back(NULL);

  int pipe_stdin[2];
  MakePipe(pipe_stdin);
  WritePipe(pipe_stdin[1], input.data(), input.size());
  close(pipe_stdin[1]);
  const int saved_stdin = dup(0);
  dup2(pipe_stdin[0], 0);
  close(pipe_stdin[0]);

  MkfsRun run;
  {
    OutputCapture capture;
    CmdMkfs mkfs;
    try {
      run.result = mkfs.Main(
          mkfs.ParseOptions(static_cast<int>(words.size()), &argv[0]));
    } catch (const EPublish &e) {
      run.error = e.msg();
    }
    run.output = capture.Stdout();
    run.errors = capture.Stderr();
  }
  if (rest != NULL) SafeReadToString(0, rest);
  dup2(saved_stdin, 0);
  close(saved_stdin);
  return run;
}

std::vector<std::string> Split(const std::string &args) {
  return SplitString(args, ' ');
}

// A repository whose root catalog can be looked at.
class CatalogRepository : public Repository {
 public:
  explicit CatalogRepository(const SettingsRepository &settings)
      : Repository(settings, true) {}
  catalog::SimpleCatalogManager *RootCatalogManager() {
    return GetSimpleCatalogManager();
  }
};

// What a published repository shows a reader with the given keys: its
// revision and whether /hello.txt is in it; the failure text otherwise.
std::string ReadPublished(const std::string &url, const std::string &keys,
                          const std::string &tmp_dir) {
  SettingsRepository settings("new.repo.test");
  settings.SetUrl(url);
  settings.SetTmpDir(tmp_dir);
  settings.GetKeychain()->SetKeychainDir(keys);
  try {
    UniquePtr<CatalogRepository> repository(new CatalogRepository(settings));
    catalog::DirectoryEntry hello;
    const bool found = repository->RootCatalogManager()->LookupPath(
        "/hello.txt", catalog::kLookupDefault, &hello);
    return "revision " + StringifyInt(repository->manifest()->revision()) +
           (found ? " with /hello.txt" : " without /hello.txt");
  } catch (const EPublish &e) {
    return "unreadable: " + e.msg();
  }
}

// Publishes new.repo.test into the storage of the locator, served at url,
// with its keys in base/keys and its spool area in base/published_spool:
// one revision beyond the empty one, /hello.txt.
void PublishHello(const std::string &base, const std::string &owner,
                  const std::string &locator, const std::string &url) {
  SettingsPublisher published("new.repo.test");
  published.SetIsSilent(true);
  published.SetOwner(owner);
  published.GetStorage()->SetLocator(locator);
  published.SetUrl(url);
  published.GetKeychain()->SetKeychainDir(base + "/keys");
  published.GetTransaction()->SetLayoutRevision(
      Publisher::kRequiredLayoutRevision);
  SettingsSpoolArea *spool_area = published.GetTransaction()->GetSpoolArea();
  spool_area->SetSpoolArea(base + "/published_spool");
  delete Publisher::Create(published);
  // Synced without a mount: the union view is the scratch area.
  published.GetTransaction()->SetUnionFsType("aufs");
  spool_area->SetUnionMount(spool_area->scratch_dir());
  UniquePtr<Publisher> publisher(new Publisher(published, true));
  std::map<std::string, std::string> files;
  files["hello.txt"] = "hello\n";
  PublishPlainFiles(publisher.weak_ref(), files);
}

// The key file of an S3 storage: the bucket on the server at host:port,
// addressed by name, and further settings, one a line.
std::string WriteS3Config(const std::string &path, const std::string &host,
                          int port, const std::string &bucket,
                          const std::string &more = "") {
  const bool written = SafeWriteToFile(
      "KELVO_S3_HOST=" + host + "\n"
      "KELVO_S3_PORT=" + StringifyInt(port) + "\n"
      "KELVO_S3_ACCESS_KEY=" + std::string(S3rver::kAccessKey) + "\n"
      "KELVO_S3_SECRET_KEY=" + std::string(S3rver::kSecretKey) + "\n"
      "KELVO_S3_BUCKET=" + bucket + "\n"
      "KELVO_S3_DNS_BUCKETS=true\n" + more,
      path, 0600);
  EXPECT_TRUE(written) << path;
  return path;
}

// The local S3 server, its objects below a scratch directory of its own
// that goes with it.
class ScratchS3 {
 public:
  ScratchS3()
      : dir_(CreateTempDir(GetCurrentWorkingDirectory() +
                           "/kelvo_ut_mkfs_s3")) {}
  ~ScratchS3() {
    // The server first: it writes below the directory.
    server_.Stop();
    if (!dir_.empty()) RemoveTree(dir_);
  }
  bool Start(std::string *error) {
    if (dir_.empty()) {
      *error = "cannot create the S3 server's scratch directory";
      return false;
    }
    return server_.Start(data(), error, "kelvo.test");
  }
  const std::string &dir() const { return dir_; }
  std::string data() const { return dir_ + "/data"; }
  const S3rver &server() const { return server_; }
  int port() const { return server_.port(); }

 private:
  const std::string dir_;
  S3rver server_;
};

}  // anonymous namespace

class T_CmdMkfs : public ::testing::Test {
 protected:
  virtual void SetUp() {
    system_before_ = SystemListings();
    base_ = CreateTempDir(GetCurrentWorkingDirectory() + "/kelvo_ut_mkfs");
    ASSERT_FALSE(base_.empty());
    SystemPaths *paths = GetSystemPaths();
    paths->spool_root = base_ + "/spool";
    paths->storage_root = base_ + "/srv";
    paths->keychain_dir = base_ + "/keys";
    paths->union_root = base_ + "/union";
    storage_ = base_ + "/storage";
    locator_ = "local," + storage_ + "/data/txn," + storage_;
    user_ = GetUserName();
    ASSERT_FALSE(user_.empty());
  }
  virtual void TearDown() {
    RemoveTree(base_);
    EXPECT_EQ(system_before_, SystemListings());
  }

  SystemPathsGuard paths_guard_;
  std::string system_before_;
  std::string base_;
  std::string storage_;
  std::string locator_;
  std::string user_;
};

TEST_F(T_CmdMkfs, CreateRepository) {
  const std::string args = "-o " + user_ + " -f overlayfs -u " + locator_ +
                           " -w file://" + storage_ + " new.repo.test";
  const MkfsRun run = RunMkfs(Split(args), "");
  ASSERT_EQ("", run.error);
  EXPECT_EQ(0, run.result);
  // No question was asked.
  EXPECT_EQ(std::string::npos, run.output.find("Owner of"));
  const size_t key = run.output.find("PUBLIC MASTER KEY:\n-----BEGIN PUBLIC");
  const size_t cert = run.output.find("CERTIFICATE:\n-----BEGIN CERTIFICATE");
  const size_t manifest = run.output.find("MANIFEST:\nC");
  ASSERT_NE(std::string::npos, key) << run.output;
  ASSERT_NE(std::string::npos, cert) << run.output;
  ASSERT_NE(std::string::npos, manifest) << run.output;
  EXPECT_LT(key, cert);
  EXPECT_LT(cert, manifest);
  EXPECT_NE(std::string::npos,
            run.output.find("\nNnew.repo.test\n", manifest));

  // The keys went to the keychain directory, the objects to the storage.
  EXPECT_TRUE(FileExists(base_ + "/keys/new.repo.test.pub"));
  EXPECT_TRUE(FileExists(base_ + "/keys/new.repo.test.masterkey"));
  EXPECT_TRUE(FileExists(storage_ + "/.kelvopublished"));

  SettingsRepository settings("new.repo.test");
  settings.SetUrl("file://" + storage_);
  settings.SetTmpDir(base_);
  UniquePtr<Repository> repository(new Repository(settings, true));
  ASSERT_TRUE(repository->manifest() != NULL);
  EXPECT_EQ("new.repo.test", repository->manifest()->repository_name());
  EXPECT_NE(std::string::npos,
            run.output.find("MANIFEST:\n" +
                            repository->manifest()->ExportString()));
}

TEST_F(T_CmdMkfs, OwnerFromStandardInput) {
  uid_t nobody_uid;
  gid_t nobody_gid;
  std::string nobody;
  if (!GetUserNameOf(65534, &nobody) ||
      !GetUidOf(nobody, &nobody_uid, &nobody_gid) || geteuid() != 0) {
    GTEST_SKIP() << "needs root and a user 65534";
  }
  const std::string args = "-f overlayfs -u " + locator_ + " -w file://" +
                           storage_ + " owned.repo.test";
  std::string rest;
  const MkfsRun run = RunMkfs(Split(args), nobody + "\nnext line\n", &rest);
  ASSERT_EQ("", run.error);
  EXPECT_EQ(0, run.result);
  EXPECT_TRUE(HasPrefix(
      run.output, "Owner of owned.repo.test [" + user_ + "]: ", false))
      << run.output;
  // One line was read, no more.
  EXPECT_EQ("next line\n", rest);
  struct stat info;
  ASSERT_EQ(0, stat((base_ + "/keys/owned.repo.test.pub").c_str(), &info));
  EXPECT_EQ(nobody_uid, info.st_uid);
  EXPECT_EQ(nobody_gid, info.st_gid);
}

TEST_F(T_CmdMkfs, OwnerAnswers) {
  // The answer names the owner; an empty one keeps the default. A later
  // refusal ends both runs before anything is created.
  const std::string args = "-u " + locator_ + " -s s3.conf some.repo";
  const MkfsRun unknown = RunMkfs(Split(args), "no_such_user_kelvo\n");
  EXPECT_EQ("unknown user name for repository owner: no_such_user_kelvo",
            unknown.error);
  EXPECT_EQ("Owner of some.repo [" + user_ + "]: ", unknown.output);
  const MkfsRun empty = RunMkfs(Split(args), "\n");
  EXPECT_EQ("options 'storage' and 's3config' are mutually exclusive",
            empty.error);
  const MkfsRun closed = RunMkfs(Split(args), "");
  EXPECT_EQ("options 'storage' and 's3config' are mutually exclusive",
            closed.error);
}

TEST_F(T_CmdMkfs, Refusals) {
  // Names are checked before the owner is asked for.
  const std::string names[] = {"a b", "a/b", std::string(61, 'n'), "..", "."};
  for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
    const MkfsRun run = RunMkfs(std::vector<std::string>(1, names[i]), "");
    EXPECT_EQ("malformed repository name: " + names[i], run.error);
    EXPECT_EQ("", run.output);
  }

  if (geteuid() != 0) GTEST_SKIP() << "the option checks need root";
  const std::string o = "-o " + user_ + " ";
  const std::string cases[][3] = {
      {o + "-g -G 1week x.repo",
       "options 'no-autotags' and 'autotag-span' are mutually exclusive", ""},
      {o + "-z -u " + locator_ + " -s s3.conf x.repo",
       "options 'storage' and 's3config' are mutually exclusive",
       "Note: Autotagging all revisions impedes garbage collection\n"},
      {o + "-z -g -u " + locator_ + " -s s3.conf x.repo",
       "option 'no-autotags' is not supported", ""},
      {o + "-G 1week x.repo", "option 'autotag-span' is not supported", ""},
      {o + "-k " + base_ + " x.repo",
       "option 'import-keychain' is not supported", ""},
      {o + "-R x.repo", "option 'keycard' is not supported", ""},
      {o + "-V /x x.repo", "option 'auth' is not supported", ""},
      {o + "-X x.repo", "option 'external' is not supported", ""},
      {o + "-a md5 x.repo", "option 'hash' takes sha1, rmd160 or shake128: md5",
       ""},
      {o + "-Z none x.repo", "option 'compression' none is not supported", ""},
      {o + "-Z lzma x.repo", "unknown compression algorithm: lzma", ""},
      {o + "-P -f overlayfs -u " + locator_ + " x.repo",
       "options 'no-publisher' and 'unionfs' are mutually exclusive", ""},
      {o + "-u S3," + base_ + "/txn,x.repo@s3.conf x.repo",
       "repository stratum 0 URL for non-local storage (add option -w)", ""},
      {o + "-s s3.conf x.repo",
       "repository stratum 0 URL for non-local storage (add option -w)", ""},
      {o + "-u gw," + base_ + "/txn,http://gw:4929/api/v1 x.repo",
       "repository stratum 0 URL for non-local storage (add option -w)", ""},
      {o + "-f zfs -u " + locator_ + " x.repo",
       "unsupported union file system: zfs", ""},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const MkfsRun run = RunMkfs(Split(cases[i][0]), "");
    EXPECT_EQ(cases[i][1], run.error) << cases[i][0];
    EXPECT_EQ(cases[i][2], run.output) << cases[i][0];
  }
  // Nothing was created.
  EXPECT_EQ("", Listing(base_));
}

// As an unprivileged user, mkfs only makes a repository for that user,
// without publisher and without web server configuration.
TEST_F(T_CmdMkfs, Unprivileged) {
  std::string nobody;
  if (geteuid() != 0 || !GetUserNameOf(65534, &nobody))
    GTEST_SKIP() << "needs root and a user 65534";
  const std::string local = " -u " + locator_ + " x.repo";
  const std::string cases[][2] = {
      {"-o " + nobody + local, "root privileges required"},
      {"-o " + nobody + " -p" + local, "root privileges required"},
      {"-o " + nobody + " -P" + local, "root privileges required"},
      {"-o root -P -p" + local, "root privileges required"},
      {"-o " + nobody + " -P -p -f overlayfs" + local,
       "options 'no-publisher' and 'unionfs' are mutually exclusive"},
  };
  const unsigned ncases = sizeof(cases) / sizeof(cases[0]);

  int pipe_result[2];
  MakePipe(pipe_result);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipe_result[0]);
    if (setgroups(0, NULL) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
      _exit(1);
    std::string errors;
    for (unsigned i = 0; i < ncases; ++i)
      errors += RunMkfs(Split(cases[i][0]), "").error + "\n";
    SafeWrite(pipe_result[1], errors.data(), errors.size());
    _exit(0);
  }
  close(pipe_result[1]);
  std::string errors;
  EXPECT_TRUE(SafeReadToString(pipe_result[0], &errors));
  close(pipe_result[0]);
  EXPECT_EQ(0, WaitForChild(pid));
  const std::vector<std::string> lines = SplitString(errors, '\n');
  ASSERT_EQ(ncases + 1, lines.size()) << errors;
  for (unsigned i = 0; i < ncases; ++i)
    EXPECT_EQ(cases[i][1], lines[i]) << cases[i][0];
}

// Every option that mkfs takes shows in the new repository; without it,
// the repository has the defaults the help text names.
TEST_F(T_CmdMkfs, OptionsTakeEffect) {
  if (geteuid() != 0) GTEST_SKIP() << "mkfs of a publisher needs root";
  struct Row {
    std::string options;
    std::string keychain;  // where the keys are expected, below base_
    std::function<void(CatalogRepository *)> check;
  };
  const Row rows[] = {
      {"", "keys",
       [](CatalogRepository *repository) {
         EXPECT_EQ(shash::kShake128,
                   repository->manifest()->catalog_hash().algorithm);
         EXPECT_FALSE(repository->manifest()->garbage_collectable());
         EXPECT_FALSE(repository->RootCatalogManager()
                          ->GetRootCatalog()->volatile_flag());
         EXPECT_FALSE(repository->IsMasterReplica());
       }},
      {"-a sha1", "keys",
       [](CatalogRepository *repository) {
         EXPECT_EQ(shash::kSha1,
                   repository->manifest()->catalog_hash().algorithm);
       }},
      {"-a rmd160", "keys",
       [](CatalogRepository *repository) {
         EXPECT_EQ(shash::kRmd160,
                   repository->manifest()->catalog_hash().algorithm);
       }},
      {"-z", "keys",
       [](CatalogRepository *repository) {
         EXPECT_TRUE(repository->manifest()->garbage_collectable());
       }},
      {"-v", "keys",
       [](CatalogRepository *repository) {
         EXPECT_TRUE(repository->RootCatalogManager()
                         ->GetRootCatalog()->volatile_flag());
       }},
      {"-m", "keys",
       [](CatalogRepository *repository) {
         EXPECT_TRUE(repository->IsMasterReplica());
       }},
      {"-K " + base_ + "/exported", "exported", [](CatalogRepository *) {}},
      {"-Z zlib", "keys", [](CatalogRepository *) {}},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const Row &row = rows[i];
    SCOPED_TRACE(row.options);
    RemoveTree(storage_);
    RemoveTree(base_ + "/keys");
    RemoveTree(base_ + "/spool");
    const std::string args = row.options + (row.options.empty() ? "" : " ") +
                             "-o " + user_ + " -f overlayfs -u " + locator_ +
                             " -w file://" + storage_ + " new.repo.test";
    const MkfsRun run = RunMkfs(Split(args), "");
    ASSERT_EQ("", run.error);
    EXPECT_EQ(0, run.result);
    const std::string keychain = base_ + "/" + row.keychain;
    EXPECT_TRUE(FileExists(keychain + "/new.repo.test.pub"));
    EXPECT_TRUE(FileExists(keychain + "/new.repo.test.masterkey"));
    if (row.keychain != "keys") {
      EXPECT_FALSE(FileExists(base_ + "/keys/new.repo.test.pub"));
    }

    SettingsRepository settings("new.repo.test");
    settings.SetUrl("file://" + storage_);
    settings.SetTmpDir(base_);
    settings.GetKeychain()->SetKeychainDir(keychain);
    UniquePtr<CatalogRepository> repository(new CatalogRepository(settings));
    ASSERT_TRUE(repository->manifest() != NULL);
    row.check(repository.weak_ref());
  }
}

// A mkfs that fails when it opens the new repository has written keys, the
// storage and the spool area by then; all of that goes again, what was
// there before stays, and the next mkfs works.
TEST_F(T_CmdMkfs, FailedMkfsLeavesThePlaceAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "mkfs of a publisher needs root";
  // Other repositories' keys and spool area, and an empty storage.
  ASSERT_TRUE(MkdirDeep(base_ + "/keys", 0755, true));
  ASSERT_TRUE(SafeWriteToFile("other certificate",
                              base_ + "/keys/other.repo.crt", 0644));
  ASSERT_TRUE(MkdirDeep(base_ + "/spool/other.repo/tmp", 0700, true));
  ASSERT_TRUE(MkdirDeep(storage_, 0755, true));
  const std::string before = Tree(base_);

  const std::string common = "-o " + user_ + " -f overlayfs -u " + locator_ +
                             " new.repo.test";
  // Nothing is served at this address.
  const MkfsRun failed = RunMkfs(
      Split("-w file://" + base_ + "/nowhere " + common), "");
  EXPECT_TRUE(HasPrefix(failed.error, "cannot load whitelist", false))
      << failed.error;
  EXPECT_EQ(before, Tree(base_));

  const MkfsRun good = RunMkfs(Split("-w file://" + storage_ + " " + common),
                               "");
  ASSERT_EQ("", good.error);
  EXPECT_EQ(0, good.result);
  EXPECT_TRUE(FileExists(base_ + "/keys/other.repo.crt"));
  EXPECT_TRUE(DirectoryExists(base_ + "/spool/other.repo/tmp"));
  SettingsRepository settings("new.repo.test");
  settings.SetUrl("file://" + storage_);
  settings.SetTmpDir(base_);
  settings.GetKeychain()->SetKeychainDir(base_ + "/keys");
  UniquePtr<Repository> repository(new Repository(settings, true));
  ASSERT_TRUE(repository->manifest() != NULL);
  EXPECT_EQ("new.repo.test", repository->manifest()->repository_name());
}

// A storage that serves a repository is refused before anything is
// written, whichever keys the run would take and whether or not its end
// would fail: the repository stays readable at its revision with its keys.
// Local storage and S3 (a bucket of the local S3 server) alike.
TEST_F(T_CmdMkfs, StorageOfAPublishedRepositoryIsRefused) {
  // First, so that it restores last: the S3 settings are exported into the
  // environment when they are read.
  ProcessStateGuard process_state_guard;
  if (geteuid() != 0) GTEST_SKIP() << "mkfs of a publisher needs root";
  // The S3 storage creates its bucket, addressed by name: that needs the
  // local DNS server of run_unit_tests.
  const bool with_s3 = getenv("KELVO_TEST_NETNS") != NULL;
  if (!with_s3)
    std::cout << "S3 rows skipped, they need run_unit_tests" << std::endl;
  // The server outlives the rows, which start afresh in base_; each S3 row
  // has a bucket of its own.
  ScratchS3 s3;
  if (with_s3) {
    std::string error;
    ASSERT_TRUE(s3.Start(&error)) << error;
  }
  // Its key file for the bucket of row i.
  const auto s3_config = [&](unsigned i) {
    return WriteS3Config(s3.dir() + "/s3_" + StringifyInt(i) + ".conf",
                         "s3.kelvo.test", s3.port(),
                         "bucket" + StringifyInt(i));
  };

  const std::string read_tmp = base_ + "/read_tmp";
  struct Row {
    std::string what;
    std::string options;
  };
  const Row rows[] = {
      {"same keys, served", "-w URL"},
      {"same keys, nothing served", "-w file://" + base_ + "/nowhere"},
      {"other keys, served", "-K " + base_ + "/other_keys -w URL"},
      {"other keys, nothing listens",
       "-K " + base_ + "/other_keys -w http://127.0.0.1:1"},
  };
  for (unsigned s = 0; s < (with_s3 ? 2U : 1U); ++s) {
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
      const std::string s3_endpoint = "kelvo/new.repo.test@" + s3_config(i);
      const std::string endpoint = (s == 0) ? storage_ : s3_endpoint;
      const std::string locator =
          (s == 0) ? locator_
                   : "S3," + base_ + "/published_spool/tmp," + s3_endpoint;
      const std::string url =
          (s == 0) ? "file://" + storage_
                   : "http://bucket" + StringifyInt(i) + ".s3.kelvo.test:" +
                         StringifyInt(s3.port()) + "/kelvo/new.repo.test";
      SCOPED_TRACE(((s == 0) ? "local: " : "S3: ") + rows[i].what);
      ASSERT_TRUE(RemoveTree(base_) && MkdirDeep(read_tmp, 0700, true));
      PublishHello(base_, user_, locator, url);
      ASSERT_EQ("revision 1 with /hello.txt",
                ReadPublished(url, base_ + "/keys", read_tmp));
      const std::string before =
          Tree(base_, true) + Tree(s3.data(), true);

      std::string options = rows[i].options;
      if (HasSuffix(options, " URL", false))
        options = options.substr(0, options.size() - 3) + url;
      const MkfsRun run =
          RunMkfs(Split(options + " -o " + user_ + " -f overlayfs -u " +
                        locator + " new.repo.test"),
                  "");
      EXPECT_EQ("storage " + endpoint + " holds a repository already (its "
                "signed manifest .kelvopublished); a new repository needs a "
                "storage without one",
                run.error);
      EXPECT_EQ("", TreeChanges(before, Tree(base_, true) +
                                            Tree(s3.data(), true)));
      EXPECT_EQ("revision 1 with /hello.txt",
                ReadPublished(url, base_ + "/keys", read_tmp));
    }
  }
}

// A storage of which mkfs cannot tell that it holds no repository is
// refused before anything is written, as one that holds one: on S3 a
// look-up of the manifest that fails (another status than 404 after the
// retries, or no answer at all) while the bucket step would go through; on
// local storage a manifest that is a link (also one that leads nowhere) or
// a directory, and a look-up that fails for another reason than a missing
// name. The new keys are not written, and the repository stays readable at
// its revision.
TEST_F(T_CmdMkfs, StorageThatCannotTellIsRefused) {
  // First, so that it restores last: the S3 settings are exported into the
  // environment when they are read.
  ProcessStateGuard process_state_guard;
  if (geteuid() != 0) GTEST_SKIP() << "mkfs of a publisher needs root";
  const std::string read_tmp = base_ + "/read_tmp";
  const std::string common = "-K " + base_ + "/other_keys -o " + user_ +
                             " -f overlayfs -u ";

  const std::string manifest = storage_ + "/.kelvopublished";
  const std::string loop = base_ + "/loop";
  const std::string file = base_ + "/file";
  struct LocalRow {
    std::string what;
    std::function<bool()> prepare;
    std::string storage;  // what mkfs is given
    // Why the look-up failed; "" when it finds a manifest.
    std::string failure;
    bool reads;  // whether the repository can still be read
  };
  const LocalRow local_rows[] = {
      {"local: the manifest is a link",
       [&]() {
         const std::string moved = base_ + "/manifest";
         return (rename(manifest.c_str(), moved.c_str()) == 0) &&
                (symlink(moved.c_str(), manifest.c_str()) == 0);
       },
       storage_, "", true},
      {"local: the manifest is a link that leads nowhere",
       [&]() {
         const std::string gone = base_ + "/gone";
         return (unlink(manifest.c_str()) == 0) &&
                (symlink(gone.c_str(), manifest.c_str()) == 0);
       },
       storage_, "", false},
      {"local: the manifest is a directory",
       [&]() {
         return (unlink(manifest.c_str()) == 0) &&
                (mkdir(manifest.c_str(), 0755) == 0);
       },
       storage_, "", false},
      {"local: the storage's path runs through a link loop",
       [&]() { return symlink("loop", loop.c_str()) == 0; },
       loop + "/storage",
       loop + "/storage/.kelvopublished: Too many levels of symbolic links",
       true},
      {"local: the storage's path names a regular file",
       [&]() { return SafeWriteToFile("no directory", file, 0644); },
       file, file + "/.kelvopublished: Not a directory", true},
  };
  const std::string url = "file://" + storage_;
  for (unsigned i = 0; i < sizeof(local_rows) / sizeof(local_rows[0]); ++i) {
    const LocalRow &row = local_rows[i];
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(RemoveTree(base_) && MkdirDeep(read_tmp, 0700, true));
    PublishHello(base_, user_, locator_, url);
    ASSERT_TRUE(row.prepare());
    if (row.reads) {
      ASSERT_EQ("revision 1 with /hello.txt",
                ReadPublished(url, base_ + "/keys", read_tmp));
    }
    const std::string before = Tree(base_, true);
    const std::string locator =
        "local," + row.storage + "/data/txn," + row.storage;
    const MkfsRun run =
        RunMkfs(Split("-w " + url + " " + common + locator +
                      " new.repo.test"), "");
    if (row.failure.empty()) {
      EXPECT_EQ("storage " + row.storage + " holds a repository already "
                "(its signed manifest .kelvopublished); a new repository "
                "needs a storage without one",
                run.error);
    } else {
      EXPECT_EQ("cannot tell whether storage " + row.storage + " holds a "
                "repository: the look-up of its signed manifest "
                ".kelvopublished failed (" + row.failure + "); mkfs needs "
                "to know that the storage holds no repository",
                run.error);
    }
    EXPECT_EQ("", TreeChanges(before, Tree(base_, true)));
    if (row.reads) {
      EXPECT_EQ("revision 1 with /hello.txt",
                ReadPublished(url, base_ + "/keys", read_tmp));
    }
  }

  // The S3 rows address their buckets by name: that needs the local DNS
  // server of run_unit_tests.
  if (getenv("KELVO_TEST_NETNS") == NULL) {
    std::cout << "S3 rows skipped, they need run_unit_tests" << std::endl;
    return;
  }
  ScratchS3 s3;
  std::string error;
  ASSERT_TRUE(s3.Start(&error)) << error;
  // The creation of the bucket gets 200, as S3 answers in some regions for
  // a bucket of one's own; the HEAD of the manifest gets the row's answer.
  S3Front front(s3.port());
  ASSERT_TRUE(front.Start());
  front.Answer("PUT", "/", 200);

  struct S3Row {
    int head_status;  // 0: no answer
    std::string settings;
    std::string failure;  // what the text gives as the reason, its start
  };
  const S3Row s3_rows[] = {
      {503, "", "S3: service not available, HTTP 503)"},
      {500, "", "S3: service not available, HTTP 500)"},
      {403, "", "S3: forbidden, HTTP 403)"},
      // Last: the front stays silent a while after the client gave up.
      {0, "KELVO_S3_TIMEOUT=1\nKELVO_S3_MAX_RETRIES=0\n",
       "S3: host connection problem: "},
  };
  for (unsigned i = 0; i < sizeof(s3_rows) / sizeof(s3_rows[0]); ++i) {
    const S3Row &row = s3_rows[i];
    SCOPED_TRACE("S3: the manifest's HEAD answered " +
                 StringifyInt(row.head_status));
    const std::string bucket = "undecided" + StringifyInt(i);
    const std::string direct = WriteS3Config(
        s3.dir() + "/direct_" + bucket + ".conf", "s3.kelvo.test",
        s3.port(), bucket);
    const std::string fronted = WriteS3Config(
        s3.dir() + "/front_" + bucket + ".conf", "s3.kelvo.test",
        S3Front::kPort, bucket, row.settings);
    const std::string s3_url = "http://" + bucket + ".s3.kelvo.test:" +
                               StringifyInt(s3.port()) +
                               "/kelvo/new.repo.test";
    const std::string tmp = base_ + "/published_spool/tmp";
    ASSERT_TRUE(RemoveTree(base_) && MkdirDeep(read_tmp, 0700, true));
    PublishHello(base_, user_, "S3," + tmp + ",kelvo/new.repo.test@" + direct,
                 s3_url);
    ASSERT_EQ("revision 1 with /hello.txt",
              ReadPublished(s3_url, base_ + "/keys", read_tmp));
    const std::string before =
        Tree(base_, true) + Tree(s3.data(), true);

    front.Answer("HEAD", ".kelvopublished", row.head_status);
    const std::string endpoint = "kelvo/new.repo.test@" + fronted;
    const MkfsRun run = RunMkfs(
        Split("-w " + s3_url + " " + common + "S3," + tmp + "," + endpoint +
              " new.repo.test"),
        "");
    const std::string start =
        "cannot tell whether storage " + endpoint + " holds a repository: "
        "the look-up of its signed manifest .kelvopublished failed (" +
        row.failure;
    EXPECT_TRUE(HasPrefix(run.error, start, false)) << run.error;
    EXPECT_TRUE(HasSuffix(run.error,
                          "); mkfs needs to know that the storage holds no "
                          "repository",
                          false))
        << run.error;
    EXPECT_EQ("", TreeChanges(before, Tree(base_, true) +
                                          Tree(s3.data(), true)));
    EXPECT_EQ("revision 1 with /hello.txt",
              ReadPublished(s3_url, base_ + "/keys", read_tmp));
  }
}

// Repository creation asks before it writes a key, also when called by
// others than the command (whose undo would hide keys written too early).
TEST_F(T_CmdMkfs, CreateAsksBeforeItWritesKeys) {
  if (geteuid() != 0) GTEST_SKIP() << "mkfs of a publisher needs root";
  const std::string url = "file://" + storage_;
  PublishHello(base_, user_, locator_, url);
  const std::string keys = base_ + "/new_keys";
  ASSERT_TRUE(MkdirDeep(keys, 0755, true));
  const std::string before = Tree(base_, true);

  SettingsPublisher settings("new.repo.test");
  settings.SetIsSilent(true);
  settings.SetOwner(user_);
  settings.GetStorage()->SetLocator(locator_);
  settings.SetUrl(url);
  settings.GetKeychain()->SetKeychainDir(keys);
  settings.GetTransaction()->SetLayoutRevision(
      Publisher::kRequiredLayoutRevision);
  settings.GetTransaction()->GetSpoolArea()->SetSpoolArea(base_ + "/spool");
  std::string error;
  try {
    delete Publisher::Create(settings);
  } catch (const EPublish &e) {
    error = e.msg();
  }
  EXPECT_EQ("storage " + storage_ + " holds a repository already (its "
            "signed manifest .kelvopublished); a new repository needs a "
            "storage without one",
            error);
  EXPECT_EQ("", Listing(keys));
  EXPECT_EQ("", TreeChanges(before, Tree(base_, true)));
}

// An S3 bucket that exists already, with objects but no manifest (the rests
// of an earlier attempt), is taken: the local S3 server answers its
// creation with 409, as S3 does in most regions for a bucket of one's own.
TEST_F(T_CmdMkfs, ExistingS3BucketIsTaken) {
  // First, so that it restores last: the S3 settings are exported into the
  // environment when they are read.
  ProcessStateGuard process_state_guard;
  if (geteuid() != 0) GTEST_SKIP() << "mkfs of a publisher needs root";
  if (getenv("KELVO_TEST_NETNS") == NULL)
    GTEST_SKIP() << "the bucket is addressed by name: needs run_unit_tests";
  ScratchS3 s3;
  std::string error;
  ASSERT_TRUE(s3.Start(&error)) << error;
  ASSERT_TRUE(CreateS3rverBucket(s3.server(), "taken"));
  const std::string tmp = base_ + "/s3_tmp";
  ASSERT_TRUE(MkdirDeep(tmp, 0700, true));
  const std::string locator =
      "S3," + tmp + ",kelvo/new.repo.test@" +
      WriteS3Config(s3.dir() + "/s3.conf", "s3.kelvo.test", s3.port(),
                    "taken");
  const std::string url = "http://taken.s3.kelvo.test:" +
                          StringifyInt(s3.port()) + "/kelvo/new.repo.test";

  UniquePtr<upload::Spooler> spooler(upload::Spooler::Construct(
      upload::SpoolerDefinition(locator, shash::kSha1)));
  ASSERT_TRUE(spooler.IsValid());
  ASSERT_TRUE(SafeWriteToFile("left over", tmp + "/leftover", 0644));
  spooler->Upload(tmp + "/leftover", "leftover");
  spooler->WaitForUpload();
  ASSERT_EQ(0U, spooler->GetNumberOfErrors());
  ASSERT_TRUE(spooler->Peek("leftover"));

  const MkfsRun run = RunMkfs(
      Split("-w " + url + " -o " + user_ + " -f overlayfs -u " + locator +
            " new.repo.test"),
      "");
  ASSERT_EQ("", run.error);
  EXPECT_EQ(0, run.result);
  EXPECT_TRUE(spooler->Peek("leftover"));
  const std::string read_tmp = base_ + "/read_tmp";
  ASSERT_TRUE(MkdirDeep(read_tmp, 0700, true));
  EXPECT_EQ("revision 0 without /hello.txt",
            ReadPublished(url, base_ + "/keys", read_tmp));
}

// Another party writes while a failing mkfs runs: into the key directory
// that the run makes, into a place of the spool area that exists already,
// into a file system mounted inside the storage's data directory. Its file
// stays, and so does the directory that holds it; nothing else of the run
// remains, and the next mkfs works.
TEST_F(T_CmdMkfs, FailedMkfsKeepsWhatOthersWroteMeanwhile) {
  if (geteuid() != 0) GTEST_SKIP() << "mkfs of a publisher needs root";
  const std::string workspace = base_ + "/spool/new.repo.test";
  const std::string mounted = storage_ + "/data/mounted";
  // Whatever way a row ends, its mount goes with it.
  struct Unmount {
    const std::string &path;
    ~Unmount() {
      while (umount2(path.c_str(), MNT_DETACH) == 0) {}
    }
  } unmount = {mounted};
  struct Row {
    std::string what;
    std::string existing;  // a directory there before the run, or ""
    std::string other_file;
    bool mounts;
  };
  const Row rows[] = {
      {"the key directory", "", base_ + "/keys/other.repo.test.crt", false},
      {"the spool workspace", workspace, workspace + "/other", false},
      {"the spool tmp directory", workspace + "/tmp",
       workspace + "/tmp/other", false},
      {"the spool cache directory", workspace + "/cache",
       workspace + "/cache/other", false},
      {"a file system mounted in the storage's data", mounted,
       mounted + "/other", true},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const Row &row = rows[i];
    SCOPED_TRACE(row.what);
    if (row.mounts && (getenv("KELVO_TEST_NETNS") == NULL)) {
      std::cout << "skipped, needs the mount namespace of run_unit_tests: "
                << row.what << std::endl;
      continue;
    }
    while (umount2(mounted.c_str(), MNT_DETACH) == 0) {}
    ASSERT_TRUE(RemoveTree(base_) && MkdirDeep(base_, 0700, true));
    if (!row.existing.empty()) {
      ASSERT_TRUE(MkdirDeep(row.existing, 0755, true));
      ASSERT_TRUE(SafeWriteToFile("x", row.existing + "/there", 0644));
    }
    if (row.mounts) {
      ASSERT_EQ(0, mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=4m"));
      ASSERT_TRUE(SafeWriteToFile("x", mounted + "/there", 0644));
    }
    // The new repository is opened from here at the end. Its whitelist is
    // a pipe: reading it waits for the other party, by when keys, storage
    // and spool area are written; it then reads empty, and the run fails.
    const std::string served = base_ + "/served";
    ASSERT_TRUE(MkdirDeep(served, 0755, true));
    const std::string whitelist = served + "/.kelvowhitelist";
    ASSERT_EQ(0, mkfifo(whitelist.c_str(), 0600));
    const std::string before = Tree(base_);

    std::atomic<bool> run_over(false);
    bool wrote = false;
    std::thread other([&]() {
      const int fd = open(whitelist.c_str(), O_WRONLY);
      if (fd < 0) return;
      if (!run_over) {
        wrote = SafeWriteToFile("other file", row.other_file, 0644);
        // A second read of the whitelist does not wait.
        unlink(whitelist.c_str());
      }
      close(fd);
    });
    const std::string common = "-o " + user_ + " -f overlayfs -u " +
                               locator_ + " new.repo.test";
    const MkfsRun failed =
        RunMkfs(Split("-w file://" + served + " " + common), "");
    run_over = true;
    // Lets the other party go should the run not have read the whitelist.
    const int fd = open(whitelist.c_str(), O_RDONLY | O_NONBLOCK);
    other.join();
    if (fd >= 0) close(fd);

    EXPECT_TRUE(HasPrefix(failed.error, "cannot load whitelist", false))
        << failed.error;
    ASSERT_TRUE(wrote) << "the run did not wait for the other party";
    std::string content;
    const int other_fd = open(row.other_file.c_str(), O_RDONLY);
    EXPECT_GE(other_fd, 0);
    if (other_fd >= 0) {
      EXPECT_TRUE(SafeReadToString(other_fd, &content));
      close(other_fd);
    }
    EXPECT_EQ("other file", content);
    // Without the other party's file (and the pipe it removed), what was
    // there before.
    std::string after = Tree(base_);
    const std::string other_line =
        row.other_file.substr(base_.size() + 1) + " " +
        StringifyInt(S_IFREG | 0644) + "\n";
    const size_t other_at = after.find(other_line);
    if (other_at != std::string::npos) after.erase(other_at, other_line.size());
    std::string expected = before;
    const std::string pipe_line =
        "served/.kelvowhitelist " + StringifyInt(S_IFIFO | 0600) + "\n";
    const size_t pipe_at = expected.find(pipe_line);
    if (pipe_at != std::string::npos) expected.erase(pipe_at, pipe_line.size());
    if (row.existing.empty()) {
      expected += GetParentPath(row.other_file).substr(base_.size() + 1) +
                  " " + StringifyInt(S_IFDIR | 0755) + "\n";
    }
    EXPECT_EQ("", TreeChanges(expected, after));

    const MkfsRun good =
        RunMkfs(Split("-w file://" + storage_ + " " + common), "");
    ASSERT_EQ("", good.error);
    EXPECT_EQ(0, good.result);
    EXPECT_TRUE(FileExists(row.other_file));
    EXPECT_TRUE(FileExists(base_ + "/keys/new.repo.test.pub"));
  }
}

// What was there before a failing mkfs stays as it was, also where the
// run wrote into it, and nothing the run made remains: not inside the
// directories that existed, not on the way to a place through "." or "..".
// Paths the run never made are not reported.
TEST_F(T_CmdMkfs, FailedMkfsKeepsWhatWasThere) {
  if (geteuid() != 0) GTEST_SKIP() << "mkfs of a publisher needs root";
  const std::string elsewhere = base_ + "/elsewhere";
  const std::string old_data = base_ + "/old/data";
  // The base seen from the working directory.
  const std::string relative_base = GetFileName(base_);
  const std::string read_only = base_ + "/ro";
  const auto old_storage = [&]() {
    return MkdirDeep(old_data, 0755, true) &&
           SafeWriteToFile("x", old_data + "/other", 0644);
  };
  const auto local = [](const std::string &storage) {
    return "local," + storage + "/data/txn," + storage;
  };
  struct Row {
    std::string what;
    std::function<bool()> prepare;
    std::string locator;
    bool mounts;
  };
  // Whatever way a row ends, its mount goes with it.
  struct Unmount {
    const std::string &path;
    ~Unmount() {
      while (umount2(path.c_str(), MNT_DETACH) == 0) {}
    }
  } unmount = {read_only};
  const Row rows[] = {
      {"the storage's data and the spool workspace exist",
       [&]() {
         return MkdirDeep(storage_ + "/data", 0755, true) &&
                SafeWriteToFile("x", storage_ + "/data/other", 0644) &&
                MkdirDeep(base_ + "/spool/new.repo.test", 0700, true) &&
                SafeWriteToFile("x", base_ + "/spool/new.repo.test/other",
                                0644);
       },
       locator_, false},
      // The run's objects land in directories that exist.
      {"the storage's object directories exist",
       [&]() {
         return MakeCacheDirectories(storage_ + "/data", 0755) &&
                SafeWriteToFile("x", storage_ + "/data/ab/cdef", 0644);
       },
       locator_, false},
      {"the union mount point is a dangling link",
       [&]() {
         return MkdirDeep(base_ + "/union", 0755, true) &&
                symlink(elsewhere.c_str(),
                        (base_ + "/union/new.repo.test").c_str()) == 0;
       },
       locator_, false},
      // Once the run has made "fresh", "fresh/.." is the existing base.
      {"the storage is reached through a missing directory and \"..\"",
       old_storage, local(base_ + "/fresh/../old"), false},
      {"the storage is relative, through \"..\"", old_storage,
       local(relative_base + "/old/../old"), false},
      {"the storage is relative, through \".\"", old_storage,
       local("./" + relative_base + "/./old"), false},
      {"the storage is missing, through \"..\"", [] { return true; },
       local(base_ + "/missing/a/../b"), false},
      {"the storage is missing, through \".\"", [] { return true; },
       local(base_ + "/missing/./b"), false},
      // The kernel takes "link/.." to the parent of where the link leads:
      // the spool area lands in "other", not in "dir".
      {"the spool area is reached through a link and \"..\"",
       [&]() {
         GetSystemPaths()->spool_root = base_ + "/dir/link/../spool";
         return MkdirDeep(base_ + "/dir", 0755, true) &&
                MkdirDeep(base_ + "/other/deep", 0755, true) &&
                symlink((base_ + "/other/deep").c_str(),
                        (base_ + "/dir/link").c_str()) == 0;
       },
       locator_, false},
      {"the storage is below a read-only mount",
       [&]() {
         return MkdirDeep(read_only, 0755, true) &&
                mount(read_only.c_str(), read_only.c_str(), NULL, MS_BIND,
                      NULL) == 0 &&
                mount(NULL, read_only.c_str(), NULL,
                      MS_BIND | MS_REMOUNT | MS_RDONLY, NULL) == 0;
       },
       local(read_only + "/store"), true},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(rows[i].what);
    ASSERT_TRUE(RemoveTree(base_) && MkdirDeep(base_, 0700, true));
    GetSystemPaths()->spool_root = base_ + "/spool";
    if (rows[i].mounts && (getenv("KELVO_TEST_NETNS") == NULL)) {
      std::cout << "skipped, needs the mount namespace of run_unit_tests: "
                << rows[i].what << std::endl;
      continue;
    }
    ASSERT_TRUE(rows[i].prepare());
    const std::string before = Tree(base_);

    const std::string args = "-o " + user_ + " -f overlayfs -u " +
                             rows[i].locator + " -w file://" + base_ +
                             "/nowhere new.repo.test";
    const MkfsRun failed = RunMkfs(Split(args), "");
    EXPECT_NE("", failed.error);
    EXPECT_EQ("", TreeChanges(before, Tree(base_)));
    EXPECT_EQ(std::string::npos, failed.errors.find("cannot remove"))
        << failed.errors;
  }
}

}  // namespace publish
