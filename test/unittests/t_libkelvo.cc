#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/cache_posix.h"
#include "kelvo/catalog_counters.h"
#include "kelvo/catalog_mgr_client.h"
#include "kelvo/catalog_mgr_rw.h"
#include "kelvo/catalog_rw.h"
#include "kelvo/compression/compression.h"
#include "kelvo/fetch.h"
#include "kelvo/file_chunk.h"
#include "kelvo/libkelvo.h"
#include "kelvo/libkelvo_int.h"
#include "kelvo/libkelvo_list.h"
#include "kelvo/manifest.h"
#include "kelvo/manifest_fetch.h"
#include "kelvo/options.h"
#include "kelvo/quota.h"
#include "kelvo/quota_posix.h"
#include "kelvo/sync_parameters.h"
#include "kelvo/util/file_lock.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"
#include "kelvo/xattr.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/repo_contents.h"
#include "test/common/process_state_check.h"
#include "test/common/reader_relay.h"
#include "test/unittests/c_http_server.h"

namespace {

const size_t g_file_size = 4096;
const char *g_hashes[] = {"b026324c6904b2a9cb4b88d6d61c81d100000000",
                          "26ab0db90d72e28ad0ba1e22ee51051000000000",
                          "6d7fce9fee471194aa8b5b6e47267f0300000000",
                          "48a24b70a0b376535542b996af51739800000000",
                          "1dcca23355272056f04fe8bf20edfce000000000",
                          "5d1bd9f2d79b53c5f8bd5a1e6c4bd1e400000000"};

// A host-like repository name that resolves nowhere.
const char *kUnresolvable = "test.libkelvo.invalid";

void kelvo_log_ignore(const char * /* msg */) {}

// The value of key in opts, "(null)" when unset.
std::string GetOption(kelvo_option_map *opts, const char *key) {
  char *value = kelvo_options_get(opts, key);
  if (value == NULL) return "(null)";
  const std::string result = value;
  kelvo_options_free(value);
  return result;
}

std::string Dump(kelvo_option_map *opts) {
  char *dump = kelvo_options_dump(opts);
  const std::string result = dump;
  kelvo_options_free(dump);
  return result;
}

DirSpec MakeBaseSpec() {
  DirSpec spec;
  EXPECT_TRUE(AddSampleTree(g_hashes, g_file_size, &spec));
  return spec;
}

// Points the handle at the tool's repository, mounted at its root hash.
void SetRepositoryOptions(CatalogTestTool *tester, kelvo_option_map *opts) {
  kelvo_options_set(opts, "KELVO_ROOT_HASH",
                    tester->manifest()->catalog_hash().ToString().c_str());
  kelvo_options_set(opts, "KELVO_SERVER_URL",
                    ("file://" + tester->repo_name()).c_str());
  kelvo_options_set(opts, "KELVO_HTTP_PROXY", "DIRECT");
  kelvo_options_set(opts, "KELVO_PUBLIC_KEY", tester->public_key().c_str());
  kelvo_options_set(opts, "KELVO_CACHE_DIR",
                    (tester->repo_name() + "/data/txn").c_str());
  kelvo_options_set(opts, "KELVO_MOUNT_DIR",
                    ("/kelvo" + tester->repo_name()).c_str());
}

// Detaches and finalises what a test left behind, also when a fatal check
// ended it early: the library holds one initialisation per process.
class LibraryGuard {
 public:
  LibraryGuard() : ctx(NULL), opts(NULL) {}
  ~LibraryGuard() {
    kelvo_detach_repo(ctx);
    kelvo_fini();
    kelvo_options_fini(opts);
  }
  kelvo_context *ctx;
  kelvo_option_map *opts;
};

// Swaps stderr for /dev/null while alive.
class QuietStderr {
 public:
  explicit QuietStderr(FILE *devnull) : saved_(stderr) { stderr = devnull; }
  ~QuietStderr() { stderr = saved_; }

 private:
  FILE *saved_;
};

// Stores a copy of the catalog catalog_hash whose reference at mountpoint
// names the catalog target instead, recorded with target's size, which goes
// to *target_size; the null hash on failure.
shash::Any RebindNested(CatalogTestTool *tester,
                        const shash::Any &catalog_hash,
                        const std::string &mountpoint,
                        const shash::Any &target, uint64_t *target_size) {
  const std::string target_path = tester->temp_dir() + "/target.db";
  if (!tester->InflateCatalog(target, target_path)) return shash::Any();
  *target_size = GetFileSize(target_path);
  unlink(target_path.c_str());

  return tester->StoreEditedCatalog(
      catalog_hash, [&](catalog::WritableCatalog *catalog) {
        catalog->UpdateNestedCatalog(mountpoint, target, *target_size,
                                     catalog::DeltaCounters());
      });
}

}  // anonymous namespace

class T_Libkelvo : public ::testing::Test {
  // The first member, so that it restores last: the options managers and
  // fetchers of the tests export variables and ignore SIGPIPE for the whole
  // process.
  ProcessStateGuard process_state_guard_;

 protected:
  T_Libkelvo() : fdevnull_(NULL) {}

  virtual void SetUp() {
    if (first_test) {
      sqlite3_shutdown();
      first_test = false;
    }
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved_nofile_));
    kelvo_set_log_fn(kelvo_log_ignore);
    tmp_path_ = CreateTempDir("./kelvo_ut_libkelvo");
    ASSERT_NE("", tmp_path_);
    opt_cache_ =
        "quota_limit=0,quota_threshold=0,rebuild_cachedb,cache_directory=" +
        tmp_path_;
    alien_path_ = tmp_path_ + "/alien";
    fdevnull_ = fopen("/dev/null", "w");
    ASSERT_FALSE(fdevnull_ == NULL);
  }

  virtual void TearDown() {
    if (fdevnull_ != NULL) fclose(fdevnull_);
    if (!tmp_path_.empty()) RemoveTree(tmp_path_);
    if (!repo_path_.empty()) RemoveTree(repo_path_);
    kelvo_set_log_fn(NULL);
    setrlimit(RLIMIT_NOFILE, &saved_nofile_);
  }

  // A new revision of spec on top of the tool's repository (after Init).
  static void Publish(CatalogTestTool *tester, const DirSpec &spec) {
    EXPECT_TRUE(tester->ApplyAtRootHash(tester->manifest()->catalog_hash(),
                                        spec));
    tester->DestroyCatalogManager();
  }

  // Initialises the library and attaches the tool's repository at its root
  // hash, through the guard; false when that fails.  Look-ups through the
  // tool come first.
  bool AttachAtRoot(CatalogTestTool *tester, LibraryGuard *guard) {
    guard->opts = kelvo_options_init();
    SetRepositoryOptions(tester, guard->opts);
    if (kelvo_init_v2(guard->opts) != LIBKELVO_ERR_OK) return false;
    EXPECT_EQ(LIBKELVO_ERR_OK,
              kelvo_attach_repo_v2(tester->repo_name().c_str(), guard->opts,
                                   &guard->ctx));
    return guard->ctx != NULL;
  }

  SimpleOptionsParser options_mgr_;
  std::string tmp_path_;
  std::string repo_path_;
  std::string alien_path_;
  std::string opt_cache_;
  FILE *fdevnull_;
  struct rlimit saved_nofile_;
  static bool first_test;
};

bool T_Libkelvo::first_test = true;

TEST_F(T_Libkelvo, Init) {
  LibraryGuard guard;
  const int retval = kelvo_init(opt_cache_.c_str());
  ASSERT_EQ(0, retval);
  EXPECT_DEATH(kelvo_init(opt_cache_.c_str()), ".*");
}

TEST_F(T_Libkelvo, InitFailures) {
  int retval;
  {
    QuietStderr quiet(fdevnull_);
    retval = kelvo_init("bad option");
  }
  EXPECT_EQ(-7, retval);
  if (retval == 0) kelvo_fini();

  retval = kelvo_init((opt_cache_ + ",max_open_files=2000000000").c_str());
  EXPECT_EQ(-1, retval);
  if (retval == 0) kelvo_fini();

  retval = kelvo_init("");
  EXPECT_EQ(-2, retval);
  if (retval == 0) kelvo_fini();
  sqlite3_shutdown();
}

TEST_F(T_Libkelvo, InitConcurrent) {
  const std::string base =
      "max_open_files=500,change_to_cache_directory,log_prefix=libkelvo";
  const std::string opt_a = base + ",cache_directory=" + tmp_path_ +
                            "/p1,alien_cachedir=" + alien_path_;
  const std::string opt_p = base + ",cache_directory=" + tmp_path_ +
                            "/p2,alien_cachedir=" + alien_path_;
  const std::string opt_c = base + ",alien_cache,cache_directory=" +
                            alien_path_ + ",lock_directory=" + tmp_path_ +
                            "/p1";
  const std::string opt_q = base + ",alien_cache,cache_directory=" +
                            alien_path_ + ",lock_directory=" + tmp_path_ +
                            "/p2";
  int pipe_c2p[2];
  int pipe_p2c[2];
  MakePipe(pipe_c2p);
  MakePipe(pipe_p2c);
  const pid_t child_pid = fork();
  if (child_pid == 0) {
    int retval = kelvo_init(opt_a.c_str());
    WritePipe(pipe_c2p[1], &retval, sizeof(retval));
    ReadPipe(pipe_p2c[0], &retval, sizeof(retval));
    kelvo_fini();
    retval = kelvo_init(opt_c.c_str());
    WritePipe(pipe_c2p[1], &retval, sizeof(retval));
    ReadPipe(pipe_p2c[0], &retval, sizeof(retval));
    exit(0);
  }
  ASSERT_GT(child_pid, 0);
  int retval;
  ReadPipe(pipe_c2p[0], &retval, sizeof(retval));
  EXPECT_EQ(0, retval);
  retval = kelvo_init(opt_p.c_str());
  EXPECT_EQ(0, retval);
  WritePipe(pipe_p2c[1], &retval, sizeof(retval));
  kelvo_fini();

  ReadPipe(pipe_c2p[0], &retval, sizeof(retval));
  EXPECT_EQ(0, retval);
  retval = kelvo_init(opt_q.c_str());
  EXPECT_EQ(0, retval);
  WritePipe(pipe_p2c[1], &retval, sizeof(retval));
  kelvo_fini();

  int status;
  waitpid(child_pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  ClosePipe(pipe_p2c);
  ClosePipe(pipe_c2p);
}

TEST_F(T_Libkelvo, OptionAliases) {
  struct Case {
    std::string append;
    bool quiet;
    int expected;
  } cases[] = {
    {",nofiles=2000000000,max_open_files=2000000000", false, -1},
    {",nofiles=2000000000", false, -1},
    {",max_open_files=2000000000", false, -1},
    {",nofiles=999,max_open_files=888", true, -7},
    {",syslog_level=0,log_syslog_level=1", true, -7},
    {",log_file=abc,logfile=efg", true, -7},
    {",cachedir=/abc", true, -7},
    {",cachedir=" + tmp_path_, false, 0},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].append);
    int retval;
    if (cases[i].quiet) {
      QuietStderr quiet(fdevnull_);
      retval = kelvo_init((opt_cache_ + cases[i].append).c_str());
    } else {
      retval = kelvo_init((opt_cache_ + cases[i].append).c_str());
    }
    EXPECT_EQ(cases[i].expected, retval);
    if (retval == 0) kelvo_fini();
  }
}

TEST_F(T_Libkelvo, Initv2) {
  kelvo_option_map *opts = kelvo_options_init();
  kelvo_options_set(opts, "KELVO_CACHE_DIR", tmp_path_.c_str());
  EXPECT_EQ(LIBKELVO_ERR_OK, kelvo_init_v2(opts));
  kelvo_fini();

  kelvo_options_set(opts, "KELVO_NFILES", "2000000000");
  const kelvo_errors retval = kelvo_init_v2(opts);
  EXPECT_EQ(LIBKELVO_ERR_PERMISSION, retval);
  if (retval == LIBKELVO_ERR_OK) kelvo_fini();
  kelvo_options_fini(opts);
}

namespace {
std::vector<std::string> *g_logged = NULL;
void kelvo_log_collect(const char *msg) { g_logged->push_back(msg); }
}  // anonymous namespace

// A refused initialisation says why, through either entry point: a cache
// directory in use by another process (its workspace lock held on another
// descriptor), a limit of open files that cannot be raised.
TEST_F(T_Libkelvo, InitFailureNamesTheReason) {
  const struct {
    const char *name;
    bool hold_workspace;
    const char *nfiles;
    bool legacy;
    int expected;
    std::string message;
  } cases[] = {
    {"held cache directory", true, NULL, false, LIBKELVO_ERR_LOCK_WORKSPACE,
     "Initialization failed: another process holds the workspace " +
         tmp_path_ + " (24)"},
    {"limit of open files", false, "2000000000", false,
     LIBKELVO_ERR_PERMISSION,
     "Initialization failed: Failed to set maximum number of open files to "
     "2000000000, insufficient permissions (3)"},
    {"limit of open files, legacy", false, "2000000000", true, -1,
     "Initialization failed: Failed to set maximum number of open files to "
     "2000000000, insufficient permissions (3)"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].name);
    const int fd_lock =
        cases[i].hold_workspace ? TryLockFile(tmp_path_ + "/lock.libkelvo")
                                : -1;
    if (cases[i].hold_workspace) {
      ASSERT_GE(fd_lock, 0);
    }
    std::vector<std::string> logged;
    g_logged = &logged;
    kelvo_set_log_fn(kelvo_log_collect);
    int retval;
    if (cases[i].legacy) {
      retval = kelvo_init(
          (opt_cache_ + ",nofiles=" + cases[i].nfiles).c_str());
    } else {
      kelvo_option_map *opts = kelvo_options_init();
      kelvo_options_set(opts, "KELVO_CACHE_DIR", tmp_path_.c_str());
      if (cases[i].nfiles != NULL)
        kelvo_options_set(opts, "KELVO_NFILES", cases[i].nfiles);
      retval = kelvo_init_v2(opts);
      if (retval == LIBKELVO_ERR_OK) kelvo_fini();
      kelvo_options_fini(opts);
    }
    if (cases[i].legacy && (retval == 0)) kelvo_fini();
    kelvo_set_log_fn(kelvo_log_ignore);
    g_logged = NULL;
    if (fd_lock >= 0) UnlockFile(fd_lock);

    EXPECT_EQ(cases[i].expected, retval);
    EXPECT_NE(logged.end(),
              std::find(logged.begin(), logged.end(), cases[i].message))
        << "logged: " << JoinStrings(logged, " | ");
  }
}

TEST_F(T_Libkelvo, Attachv2) {
  // This machine has no default keys: the set-up needs one to get as far
  // as the catalog.
  CatalogTestTool keys("attachv2");
  EXPECT_TRUE(keys.Init());
  LibraryGuard guard;
  guard.opts = kelvo_options_init();
  kelvo_options_set(guard.opts, "KELVO_CACHE_DIR", tmp_path_.c_str());
  ASSERT_EQ(LIBKELVO_ERR_OK, kelvo_init_v2(guard.opts));

  kelvo_option_map *opts_repo = kelvo_options_clone(guard.opts);
  kelvo_options_set(opts_repo, "KELVO_HTTP_PROXY", "DIRECT");
  kelvo_options_set(opts_repo, "KELVO_SERVER_URL", "file:///no/such/dir");
  kelvo_options_set(opts_repo, "KELVO_MAX_RETRIES", "0");
  kelvo_options_set(opts_repo, "KELVO_PUBLIC_KEY", keys.public_key().c_str());
  kelvo_context *ctx = reinterpret_cast<kelvo_context *>(1);
  EXPECT_EQ(LIBKELVO_ERR_CATALOG, kelvo_attach_repo_v2("xxx", opts_repo, &ctx));
  EXPECT_EQ(NULL, ctx);
  kelvo_options_fini(opts_repo);
}

// A publisher in the same process as an initialised client: the writer's
// catalogs, nested ones too, open with SQLite's own file layer, and the
// client reads what was published.
TEST_F(T_Libkelvo, PublishBesideClient) {
  LibraryGuard guard;
  guard.opts = kelvo_options_init();
  kelvo_options_set(guard.opts, "KELVO_CACHE_DIR", tmp_path_.c_str());
  ASSERT_EQ(LIBKELVO_ERR_OK, kelvo_init_v2(guard.opts));

  CatalogTestTool tester("publish_beside");
  ASSERT_TRUE(tester.Init());
  DirSpec spec = MakeBaseSpec();
  EXPECT_TRUE(spec.AddNestedCatalog("dir/dir"));
  Publish(&tester, spec);

  kelvo_option_map *opts_repo = kelvo_options_clone(guard.opts);
  SetRepositoryOptions(&tester, opts_repo);
  EXPECT_EQ(LIBKELVO_ERR_OK, kelvo_attach_repo_v2(tester.repo_name().c_str(),
                                                  opts_repo, &guard.ctx));
  kelvo_options_fini(opts_repo);
  ASSERT_TRUE(guard.ctx != NULL);
  struct kelvo_nc_attr *nc_attr = kelvo_nc_attr_init();
  EXPECT_EQ(0, kelvo_stat_nc(guard.ctx, "/dir/dir/file2", nc_attr));
  EXPECT_STREQ("/dir/dir", nc_attr->mountpoint);
  kelvo_nc_attr_free(nc_attr);
}

TEST_F(T_Libkelvo, TemplatingSlow) {
  LibraryGuard guard;
  const std::string scratch = GetCurrentWorkingDirectory() + "/" + tmp_path_;
  guard.opts = kelvo_options_init();
  kelvo_options_set(guard.opts, "KELVO_CACHE_DIR",
                    (scratch + "/@org@/").c_str());
  kelvo_options_set(guard.opts, "KELVO_HTTP_PROXY", "DIRECT");
  kelvo_options_set(guard.opts, "KELVO_SERVER_URL", kUnresolvable);
  kelvo_options_set(guard.opts, "KELVO_MAX_RETRIES", "2");
  ASSERT_EQ(LIBKELVO_ERR_OK, kelvo_init_v2(guard.opts));

  kelvo_option_map *opts_repo = kelvo_options_clone(guard.opts);
  kelvo_options_set(opts_repo, "KELVO_DEBUGLOG",
                    (scratch + "/@fqrn@.debug.log").c_str());
  kelvo_context *ctx = reinterpret_cast<kelvo_context *>(1);
  kelvo_attach_repo_v2(kUnresolvable, opts_repo, &ctx);
  EXPECT_EQ(scratch + "/test/", GetOption(opts_repo, "KELVO_CACHE_DIR"));
  EXPECT_EQ(scratch + "/" + kUnresolvable + ".debug.log",
            GetOption(opts_repo, "KELVO_DEBUGLOG"));
  if (ctx != reinterpret_cast<kelvo_context *>(1)) kelvo_detach_repo(ctx);
  kelvo_options_fini(opts_repo);
}

// The library is a guest in its caller's process: it works with absolute
// paths below its cache directory and leaves the working directory alone,
// while attached and after kelvo_fini.
TEST_F(T_Libkelvo, KeepsWorkingDirectory) {
  CatalogTestTool tester("keep_cwd");
  ASSERT_TRUE(tester.Init());
  Publish(&tester, MakeBaseSpec());
  const std::string cwd = GetCurrentWorkingDirectory();
  {
    LibraryGuard guard;
    ASSERT_TRUE(AttachAtRoot(&tester, &guard));
    struct stat st;
    EXPECT_EQ(0, kelvo_stat(guard.ctx, "dir/file1", &st));
    EXPECT_EQ(cwd, GetCurrentWorkingDirectory());
  }
  EXPECT_EQ(cwd, GetCurrentWorkingDirectory());
}

TEST_F(T_Libkelvo, Stat) {
  CatalogTestTool tester("stat");
  EXPECT_TRUE(tester.Init());
  Publish(&tester, MakeBaseSpec());
  catalog::DirectoryEntry entry;
  EXPECT_TRUE(tester.FindEntry(tester.manifest()->catalog_hash(),
                               "/dir/file1", &entry));
  LibraryGuard guard;
  ASSERT_TRUE(AttachAtRoot(&tester, &guard));

  struct stat st;
  EXPECT_EQ(0, kelvo_stat(guard.ctx, "dir/file1", &st));
  EXPECT_TRUE(st.st_mode & S_IFREG);
  EXPECT_EQ(0, kelvo_stat(guard.ctx, "dir/dir", &st));
  EXPECT_TRUE(st.st_mode & S_IFDIR);
  EXPECT_EQ(-1, kelvo_stat(guard.ctx, "dir/file4", &st));
  EXPECT_EQ(ENOENT, errno);

  // The root under both its names.
  EXPECT_EQ(0, kelvo_stat(guard.ctx, "/", &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(1U, st.st_dev);
  EXPECT_EQ(4096, st.st_blksize);
  const ino_t root_inode = st.st_ino;
  EXPECT_EQ(0, kelvo_stat(guard.ctx, "", &st));
  EXPECT_EQ(root_inode, st.st_ino);
}

TEST_F(T_Libkelvo, Attr) {
  CatalogTestTool tester("attr");
  EXPECT_TRUE(tester.Init());
  DirSpec spec = MakeBaseSpec();
  EXPECT_TRUE(spec.LinkFile("link", "dir", "file1", g_file_size));
  Publish(&tester, spec);
  catalog::DirectoryEntry entry;
  catalog::DirectoryEntry link;
  EXPECT_TRUE(tester.FindEntry(tester.manifest()->catalog_hash(),
                               "/dir/file1", &entry));
  EXPECT_TRUE(tester.FindEntry(tester.manifest()->catalog_hash(),
                               "/dir/link", &link));
  const std::string file1_hash = entry.checksum().ToString();
  const std::string link_hash = link.checksum().ToString();
  LibraryGuard guard;
  ASSERT_TRUE(AttachAtRoot(&tester, &guard));

  struct kelvo_attr *attr = kelvo_attr_init();
  EXPECT_EQ(0, kelvo_stat_attr(guard.ctx, "/dir/file1", attr));
  EXPECT_STREQ(file1_hash.c_str(), attr->dtro_checksum);
  EXPECT_EQ(static_cast<int>(g_file_size), attr->st_size);
  EXPECT_EQ(NULL, attr->dtro_xattrs);
  EXPECT_EQ(1, attr->dtro_nchunks);
  EXPECT_EQ(0, attr->dtro_is_hash_artificial);
  EXPECT_STREQ("file1", attr->dtro_name);
  EXPECT_STREQ("/dir", attr->dtro_parent);
  EXPECT_STREQ("", attr->dtro_symlink);
  kelvo_attr_free(attr);

  attr = kelvo_attr_init();
  EXPECT_EQ(0, kelvo_stat_attr(guard.ctx, "/dir/link", attr));
  EXPECT_STREQ("file1", attr->dtro_symlink);
  EXPECT_STREQ(link_hash.c_str(), attr->dtro_checksum);
  EXPECT_STRNE(file1_hash.c_str(), attr->dtro_checksum);
  EXPECT_FALSE(attr->dtro_xattrs);
  EXPECT_EQ(0, attr->dtro_nchunks);
  kelvo_attr_free(attr);

  attr = kelvo_attr_init();
  EXPECT_EQ(-1, kelvo_stat_attr(guard.ctx, "/dir/file40", attr));
  EXPECT_EQ(ENOENT, errno);
  kelvo_attr_free(attr);
}

TEST_F(T_Libkelvo, Listdir) {
  CatalogTestTool tester("list");
  EXPECT_TRUE(tester.Init());
  Publish(&tester, MakeBaseSpec());
  LibraryGuard guard;
  ASSERT_TRUE(AttachAtRoot(&tester, &guard));

  char **buf = NULL;
  size_t buflen = 0;
  EXPECT_EQ(0, kelvo_listdir(guard.ctx, "/dir/dir", &buf, &buflen));
  ASSERT_LE(4U, buflen);
  EXPECT_STREQ(".", buf[0]);
  EXPECT_STREQ("..", buf[1]);
  EXPECT_STREQ("dir", buf[2]);
  EXPECT_STREQ("file2", buf[3]);
  EXPECT_FALSE(buf[4]);
  kelvo_list_free(buf);

  // The root has no "..".
  buf = NULL;
  buflen = 0;
  EXPECT_EQ(0, kelvo_listdir(guard.ctx, "/", &buf, &buflen));
  EXPECT_STREQ(".", buf[0]);
  EXPECT_STREQ("dir", buf[1]);
  EXPECT_STREQ("file3", buf[2]);
  EXPECT_FALSE(buf[3]);
  kelvo_list_free(buf);

  buf = NULL;
  buflen = 0;
  EXPECT_EQ(-1, kelvo_listdir(guard.ctx, "/file3", &buf, &buflen));
  EXPECT_EQ(ENOTDIR, errno);
  kelvo_list_free(buf);
}

TEST_F(T_Libkelvo, StatNestedCatalog) {
  CatalogTestTool tester("stat_nc");
  EXPECT_TRUE(tester.Init());
  DirSpec spec = MakeBaseSpec();
  EXPECT_TRUE(spec.AddNestedCatalog("dir/dir"));
  EXPECT_TRUE(spec.AddNestedCatalog("dir/dir/dir/dir"));
  Publish(&tester, spec);
  const shash::Any root_hash = tester.manifest()->catalog_hash();
  char *d2_hash = NULL;
  char *d4_hash = NULL;
  EXPECT_TRUE(tester.LookupNestedCatalogHash(root_hash, "/dir/dir", &d2_hash));
  EXPECT_TRUE(
      tester.LookupNestedCatalogHash(root_hash, "/dir/dir/dir/dir", &d4_hash));
  ASSERT_TRUE(d2_hash != NULL && d4_hash != NULL);
  LibraryGuard guard;
  ASSERT_TRUE(AttachAtRoot(&tester, &guard));

  // Counters of the serving catalog, its own entries plus its subtree's.
  // Each nested catalog holds a ".kelvocatalog" marker, a regular file of
  // no bytes; its root directory counts in it and, as the mountpoint, in
  // its parent. The files hold 4096 bytes each.
  struct Case {
    const char *path;
    std::string hash;
    const char *mountpoint;
    uint64_t regular;
    uint64_t dir;
    uint64_t nested;
    uint64_t file_size;
  } cases[] = {
    {"/dir/dir/dir/dir", d4_hash, "/dir/dir/dir/dir", 2, 1, 0, 4096},
    {"/dir", root_hash.ToString(), "", 8, 9, 2, 6 * 4096},
    {"/dir/dir", d2_hash, "/dir/dir", 4, 4, 1, 2 * 4096},
    {"/dir/dir/file2", d2_hash, "/dir/dir", 4, 4, 1, 2 * 4096},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].path);
    struct kelvo_nc_attr *nc_attr = kelvo_nc_attr_init();
    EXPECT_EQ(0, kelvo_stat_nc(guard.ctx, cases[i].path, nc_attr));
    EXPECT_EQ(cases[i].hash, nc_attr->hash);
    EXPECT_STREQ(cases[i].mountpoint, nc_attr->mountpoint);
    if (cases[i].mountpoint[0] == '\0') {
      EXPECT_EQ(0U, nc_attr->size);
    } else {
      EXPECT_LT(0U, nc_attr->size);
    }
    EXPECT_EQ(cases[i].regular, nc_attr->ctr_regular);
    EXPECT_EQ(cases[i].dir, nc_attr->ctr_dir);
    EXPECT_EQ(cases[i].nested, nc_attr->ctr_nested);
    EXPECT_EQ(cases[i].file_size, nc_attr->ctr_file_size);
    EXPECT_EQ(0U, nc_attr->ctr_symlink);
    EXPECT_EQ(0U, nc_attr->ctr_special);
    EXPECT_EQ(0U, nc_attr->ctr_chunked);
    EXPECT_EQ(0U, nc_attr->ctr_chunks);
    EXPECT_EQ(0U, nc_attr->ctr_xattr);
    EXPECT_EQ(0U, nc_attr->ctr_external);
    kelvo_nc_attr_free(nc_attr);
  }
  free(d2_hash);
  free(d4_hash);
}

TEST_F(T_Libkelvo, ListNestedCatalogs) {
  CatalogTestTool tester("list_nc");
  EXPECT_TRUE(tester.Init());
  DirSpec spec = MakeBaseSpec();
  EXPECT_TRUE(spec.AddNestedCatalog("dir"));
  EXPECT_TRUE(spec.AddNestedCatalog("dir/dir"));
  EXPECT_TRUE(spec.AddNestedCatalog("dir/dir2"));
  EXPECT_TRUE(spec.AddNestedCatalog("dir/dir3"));
  EXPECT_TRUE(spec.AddNestedCatalog("dir/dir/dir/dir"));
  Publish(&tester, spec);
  LibraryGuard guard;
  ASSERT_TRUE(AttachAtRoot(&tester, &guard));

  struct Case {
    const char *path;
    std::vector<std::string> expected;
  } cases[] = {
    {"/dir/dir", {"", "/dir", "/dir/dir", "/dir/dir/dir/dir"}},
    {"/dir", {"", "/dir", "/dir/dir", "/dir/dir2", "/dir/dir3"}},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].path);
    char **buf = NULL;
    size_t buflen = 0;
    EXPECT_EQ(0, kelvo_list_nc(guard.ctx, cases[i].path, &buf, &buflen));
    ASSERT_TRUE(buf != NULL);
    std::vector<std::string> listed;
    for (char **p = buf; *p != NULL; ++p) listed.push_back(*p);
    EXPECT_EQ(cases[i].expected, listed);
    kelvo_list_free(buf);
  }
}

// The root catalog binds /d to a copy of a root catalog, without root
// prefix, whose own /d binds the first revision's empty root catalog; the
// copy shows at /d, the empty root at /d/d. Each is named by where it is
// attached, with the hash and size its parent records there. The root also
// lists its own place as a nested catalog, which is none.
TEST_F(T_Libkelvo, NestedCatalogsAttachedAway) {
  CatalogTestTool tester("stat_nc_away");
  ASSERT_TRUE(tester.Init());
  const shash::Any empty_root = tester.manifest()->catalog_hash();
  DirSpec spec;
  ASSERT_TRUE(spec.AddDirectory("d", "", g_file_size));
  ASSERT_TRUE(spec.AddNestedCatalog("d"));
  Publish(&tester, spec);
  const shash::Any published_root = tester.manifest()->catalog_hash();

  uint64_t empty_root_size = 0;
  const shash::Any copy =
      RebindNested(&tester, published_root, "/d", empty_root, &empty_root_size);
  ASSERT_FALSE(copy.IsNull());
  uint64_t copy_size = 0;
  const shash::Any rebound_root =
      RebindNested(&tester, published_root, "/d", copy, &copy_size);
  ASSERT_FALSE(rebound_root.IsNull());
  const shash::Any root = tester.StoreEditedCatalog(
      rebound_root, [&](catalog::WritableCatalog *catalog) {
        catalog->Transaction();
        catalog->InsertNestedCatalog("", NULL, published_root, 1);
      });
  ASSERT_FALSE(root.IsNull());
  tester.manifest()->set_catalog_hash(root);
  tester.UpdateManifest();

  // The publisher's catalog manager reads the whole tree
  DirSpec read;
  EXPECT_TRUE(tester.DirSpecAtRootHash(root, &read));
  EXPECT_TRUE(read.Item("/d") != NULL);
  EXPECT_TRUE(read.Item("d/d") != NULL);

  LibraryGuard guard;
  ASSERT_TRUE(AttachAtRoot(&tester, &guard));
  char **names = NULL;
  size_t names_len = 0;
  EXPECT_EQ(0, kelvo_listdir(guard.ctx, "/", &names, &names_len));
  ASSERT_TRUE(names != NULL);
  std::vector<std::string> root_names;
  for (char **p = names; *p != NULL; ++p) root_names.push_back(*p);
  EXPECT_EQ(std::vector<std::string>({".", "d"}), root_names);
  kelvo_list_free(names);

  struct Case {
    const char *path;
    const char *mountpoint;
    std::string hash;
    uint64_t size;
    std::vector<std::string> skein;
  } cases[] = {
    {"/", "", root.ToString(), 0, {"", "/d"}},
    {"/d", "/d", copy.ToString(), copy_size, {"", "/d", "/d/d"}},
    {"/d/d", "/d/d", empty_root.ToString(), empty_root_size,
     {"", "/d", "/d/d"}},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].path);
    struct kelvo_nc_attr *nc_attr = kelvo_nc_attr_init();
    EXPECT_EQ(0, kelvo_stat_nc(guard.ctx, cases[i].path, nc_attr));
    EXPECT_STREQ(cases[i].mountpoint, nc_attr->mountpoint);
    EXPECT_EQ(cases[i].hash, nc_attr->hash);
    EXPECT_EQ(cases[i].size, nc_attr->size);
    kelvo_nc_attr_free(nc_attr);

    char **buf = NULL;
    size_t buflen = 0;
    EXPECT_EQ(0, kelvo_list_nc(guard.ctx, cases[i].path, &buf, &buflen));
    ASSERT_TRUE(buf != NULL);
    std::vector<std::string> listed;
    for (char **p = buf; *p != NULL; ++p) listed.push_back(*p);
    EXPECT_EQ(cases[i].skein, listed);
    kelvo_list_free(buf);
  }
}

TEST_F(T_Libkelvo, ListStat) {
  CatalogTestTool tester("list_stat");
  EXPECT_TRUE(tester.Init());
  Publish(&tester, MakeBaseSpec());
  LibraryGuard guard;
  ASSERT_TRUE(AttachAtRoot(&tester, &guard));

  kelvo_stat_t *buf = NULL;
  size_t listlen = 0;
  size_t buflen = 0;
  EXPECT_EQ(0, kelvo_listdir_stat(guard.ctx, "dir", &buf, &listlen, &buflen));
  EXPECT_EQ(4U, listlen);
  for (size_t i = 0; i < listlen; ++i) {
    const std::string name = buf[i].name;
    if (name == "dir" || name == "dir2" || name == "dir3") {
      EXPECT_TRUE(buf[i].info.st_mode & S_IFDIR);
    } else if (name == "file1") {
      EXPECT_TRUE(buf[i].info.st_mode & S_IFREG);
      EXPECT_EQ(static_cast<int>(g_file_size), buf[i].info.st_size);
    } else {
      ADD_FAILURE() << "unexpected object in list: " << name;
    }
  }
  for (size_t i = 0; i < listlen; ++i) free(buf[i].name);
  free(buf);
}

TEST_F(T_Libkelvo, Remount) {
  kelvo_option_map *opts = kelvo_options_init();
  CatalogTestTool tester("remount");
  EXPECT_TRUE(tester.Init());
  kelvo_options_set(opts, "KELVO_SERVER_URL",
                    ("file://" + tester.repo_name()).c_str());
  kelvo_options_set(opts, "KELVO_HTTP_PROXY", "DIRECT");
  kelvo_options_set(opts, "KELVO_PUBLIC_KEY", tester.public_key().c_str());
  kelvo_options_set(opts, "KELVO_CACHE_DIR",
                    (tester.repo_name() + "/data/txn").c_str());
  kelvo_options_set(opts, "KELVO_MOUNT_DIR",
                    ("/kelvo" + tester.repo_name()).c_str());

  int pipe_c2p[2];
  int pipe_p2c[2];
  MakePipe(pipe_c2p);
  MakePipe(pipe_p2c);
  const pid_t pid = fork();
  if (pid == 0) {
    kelvo_context *ctx = NULL;
    kelvo_errors retval = kelvo_init_v2(opts);
    EXPECT_EQ(LIBKELVO_ERR_OK, retval);
    if (retval != LIBKELVO_ERR_OK) {
      WritePipe(pipe_c2p[1], "!", 1);
      exit(1);
    }
    retval = kelvo_attach_repo_v2(CatalogTestTool::kRepoName, opts, &ctx);
    EXPECT_EQ(LIBKELVO_ERR_OK, retval);
    if (retval != LIBKELVO_ERR_OK) {
      WritePipe(pipe_c2p[1], "!", 1);
      exit(1);
    }
    EXPECT_EQ(0U, kelvo_get_revision(ctx));
    EXPECT_EQ(0, kelvo_remount(ctx));
    EXPECT_EQ(0U, kelvo_get_revision(ctx));
    WritePipe(pipe_c2p[1], "1", 1);
    char c;
    ReadPipe(pipe_p2c[0], &c, 1);
    EXPECT_EQ(0, kelvo_remount(ctx));
    EXPECT_EQ(1U, kelvo_get_revision(ctx));
    kelvo_detach_repo(ctx);
    kelvo_fini();
    exit((HasFatalFailure() || HasNonfatalFailure()) ? 1 : 0);
  }
  ASSERT_GT(pid, 0);
  char c;
  ReadPipe(pipe_c2p[0], &c, 1);
  if (c != '!') {
    DirSpec spec1 = MakeBaseSpec();
    EXPECT_TRUE(
        tester.ApplyAtRootHash(tester.manifest()->catalog_hash(), spec1));
    tester.UpdateManifest();
    tester.DestroyCatalogManager();
    WritePipe(pipe_p2c[1], &c, 1);
  }
  EXPECT_EQ(0, WaitForChild(pid));
  ClosePipe(pipe_c2p);
  ClosePipe(pipe_p2c);
  kelvo_options_fini(opts);
}

namespace {

// Two trees that a repository switches between: in the first, /flip and
// /nest/d are directories with entries and /gone a file; in the second
// /flip is a file, /nest/d and /gone are gone and /new is there.
const char *kTreeA[] = {"flip/", "flip/a", "flip/b", "nest/", "nest/keep",
                        "nest/d/", "nest/d/x", "gone"};
const char *kTreeB[] = {"flip", "nest/", "nest/keep", "new"};

// A new revision of the tool's repository that holds the paths of tree
// (directories end with a slash), whatever the current one holds; the
// manifest names it.
bool PublishTree(CatalogTestTool *tester, const char *const *tree,
                 unsigned size) {
  DirSpec current;
  if (!tester->DirSpecAtRootHash(tester->manifest()->catalog_hash(),
                                 &current)) {
    return false;
  }
  perf::Statistics statistics;
  UniquePtr<catalog::WritableCatalogManager> mgr(
      new catalog::WritableCatalogManager(
          tester->manifest()->catalog_hash(), "file://" + tester->repo_name(),
          tester->temp_dir(), tester->spooler(), tester->download_manager(),
          false, 0, 0, 0, &statistics, false,
          SyncParameters::kDefaultMaxWeight, SyncParameters::kDefaultMinWeight,
          ""));
  if (!mgr->Init()) return false;
  // Deepest first, so that every directory is empty when it goes.
  std::vector<std::string> paths;
  for (DirSpec::ItemList::const_iterator i = current.items().begin();
       i != current.items().end(); ++i) {
    paths.push_back(i->first);
  }
  std::sort(paths.rbegin(), paths.rend());
  for (unsigned i = 0; i < paths.size(); ++i) {
    const DirSpecItem *item = current.Item(paths[i]);
    const std::string path =
        (paths[i][0] == '/') ? paths[i].substr(1) : paths[i];
    if (item->entry_base().IsDirectory()) {
      mgr->RemoveDirectory(path);
    } else {
      mgr->RemoveFile(path);
    }
  }
  DirSpec spec;
  for (unsigned i = 0; i < size; ++i) {
    std::string path = tree[i];
    const bool is_dir = path[path.length() - 1] == '/';
    if (is_dir) path.erase(path.length() - 1);
    const std::string parent = GetParentPath(path);
    const std::string name = GetFileName(path);
    if (!(is_dir ? spec.AddDirectory(name, parent, 4096)
                 : spec.AddFile(name, parent, g_hashes[i % 6], 100 + i))) {
      return false;
    }
  }
  for (DirSpec::ItemList::const_iterator i = spec.items().begin();
       i != spec.items().end(); ++i) {
    const catalog::DirectoryEntry &entry = i->second.entry_;
    if (entry.IsDirectory()) {
      mgr->AddDirectory(entry, i->second.xattrs_, i->second.parent_);
    } else {
      mgr->AddFile(entry, i->second.xattrs_, i->second.parent_);
    }
  }
  if (!mgr->Commit(false, 0, tester->manifest())) return false;
  tester->UpdateManifest();
  return true;
}

// A remount in a thread of its own, started while a call is between its
// steps; the call goes on once the remount ended or after a second.
struct RemountInStep {
  RemountInStep(LibContext *c, const char *p)
      : ctx(c), path(p), started(false), done(false), remount_result(1) {}
  static void *Main(void *data) {
    RemountInStep *self = static_cast<RemountInStep *>(data);
    self->remount_result = self->ctx->Remount();
    self->done.store(true);
    return NULL;
  }
  static void Hook(LibContext::Step step, const char *path, void *data) {
    RemountInStep *self = static_cast<RemountInStep *>(data);
    if ((step != LibContext::kStepListingLookedUp) || self->started ||
        (strcmp(path, self->path) != 0)) {
      return;
    }
    self->started = true;
    ASSERT_EQ(0, pthread_create(&self->thread, NULL, Main, self));
    for (unsigned i = 0; (i < 100) && !self->done.load(); ++i)
      SafeSleepMs(10);
  }
  LibContext *ctx;
  const char *path;
  bool started;
  std::atomic<bool> done;
  int remount_result;
  pthread_t thread;
};

// A remount in the look-up's own thread, right after the catalogs answered.
struct RemountAfterAnswer {
  RemountAfterAnswer(LibContext *c, const char *p)
      : ctx(c), path(p), remounts(0), remount_result(1) {}
  static void Hook(LibContext::Step step, const char *path, void *data) {
    RemountAfterAnswer *self = static_cast<RemountAfterAnswer *>(data);
    if ((step != LibContext::kStepLookupAnswered) || (self->remounts > 0) ||
        (strcmp(path, self->path) != 0)) {
      return;
    }
    ++self->remounts;
    self->remount_result = self->ctx->Remount();
  }
  LibContext *ctx;
  const char *path;
  unsigned remounts;
  int remount_result;
};

}  // anonymous namespace

class T_LibkelvoRevisions : public T_Libkelvo {
 protected:
  T_LibkelvoRevisions() : tester_("revisions") {}

  virtual void SetUp() {
    T_Libkelvo::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(tester_.Init());
    ASSERT_TRUE(PublishTree(&tester_, kTreeA, 8));
    guard_.opts = kelvo_options_init();
    SetRepositoryOptions(&tester_, guard_.opts);
    // Follows the repository's revisions, under the name its manifest
    // carries.
    kelvo_options_unset(guard_.opts, "KELVO_ROOT_HASH");
    ASSERT_EQ(LIBKELVO_ERR_OK, kelvo_init_v2(guard_.opts));
    ASSERT_EQ(LIBKELVO_ERR_OK,
              kelvo_attach_repo_v2(CatalogTestTool::kRepoName, guard_.opts,
                                   &guard_.ctx));
  }

  // Publishes the second tree while the context holds the first, and the
  // first again after, through a plain remount, when the test changed to
  // the second.
  void PublishB() { ASSERT_TRUE(PublishTree(&tester_, kTreeB, 4)); }
  void BackToA() {
    ASSERT_TRUE(PublishTree(&tester_, kTreeA, 8));
    ASSERT_EQ(0, guard_.ctx->Remount());
    struct stat st;
    ASSERT_EQ(0, guard_.ctx->GetAttr("/nest/d", &st));
  }

  CatalogTestTool tester_;
  LibraryGuard guard_;
};

// A look-up that read the old tree before a remount ended leaves nothing of
// it in the path cache: after the remount the new tree answers.
TEST_F(T_LibkelvoRevisions, LookupAcrossRemount) {
  struct Case {
    const char *path;
    int before;  // GetAttr in the first tree
    int after;   // in the second
  } cases[] = {
    {"/gone", 0, -ENOENT},
    {"/new", -ENOENT, 0},  // a missing path is cached too
    {"/flip", 0, 0},       // a directory becomes a file
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.path);
    if (i > 0) BackToA();
    PublishB();
    const uint64_t revision = guard_.ctx->GetRevision();
    RemountAfterAnswer remount(guard_.ctx, c.path);
    guard_.ctx->SetStepHook(RemountAfterAnswer::Hook, &remount);
    struct stat st;
    EXPECT_EQ(c.before, guard_.ctx->GetAttr(c.path, &st));
    guard_.ctx->SetStepHook(NULL, NULL);
    ASSERT_EQ(1U, remount.remounts);
    EXPECT_EQ(0, remount.remount_result);
    EXPECT_LT(revision, guard_.ctx->GetRevision());
    EXPECT_EQ(c.after, guard_.ctx->GetAttr(c.path, &st));
    if (c.after == 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
  }
}

// A listing while a remount runs is the old tree's or the new tree's, never
// an empty success for a directory that has entries in both.
TEST_F(T_LibkelvoRevisions, ListingAcrossRemount) {
  struct Case {
    const char *path;
    bool with_stat;      // ListDirectoryStat, else ListDirectory
    const char *before;  // the entries in the first tree
    int after;           // the result in the second
  } cases[] = {
    {"/flip", false, "a,b", -ENOTDIR},  // becomes a file
    {"/nest/d", true, "x", -ENOENT},    // disappears
    {"/nest/d", false, "x", -ENOENT},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.path + std::string(c.with_stat ? " stat" : ""));
    if (i > 0) BackToA();
    PublishB();
    RemountInStep remount(guard_.ctx, c.path);
    guard_.ctx->SetStepHook(RemountInStep::Hook, &remount);
    std::vector<std::string> names;
    size_t listlen = 0;
    size_t buflen = 0;
    int retval;
    if (c.with_stat) {
      kelvo_stat_t *list = NULL;
      retval = guard_.ctx->ListDirectoryStat(c.path, &list, &listlen, &buflen);
      for (size_t j = 0; j < listlen; ++j) {
        names.push_back(list[j].name);
        free(list[j].name);
      }
      free(list);
    } else {
      char **list = NULL;
      retval = guard_.ctx->ListDirectory(c.path, &list, &listlen, &buflen,
                                         false);
      names.assign(list, list + listlen);
      kelvo_list_free(list);
    }
    ASSERT_TRUE(remount.started);
    pthread_join(remount.thread, NULL);
    guard_.ctx->SetStepHook(NULL, NULL);
    EXPECT_EQ(0, remount.remount_result);
    EXPECT_EQ(0, retval);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(c.before, JoinStrings(names, ","));

    // The remount has returned: the new tree answers.
    char **list = NULL;
    listlen = 0;
    buflen = 0;
    EXPECT_EQ(c.after,
              guard_.ctx->ListDirectory(c.path, &list, &listlen, &buflen,
                                        false));
    kelvo_list_free(list);
  }
}

// The membership a root catalog asks of its readers follows the mounted
// root: after a remount to a root that asks for another one the mount point
// (which gets the credentials of its downloads for it) holds the new one,
// and after a remount to a root that asks for none it has no requirement.
TEST_F(T_LibkelvoRevisions, RemountFollowsTheRootsMembership) {
  LibContext *ctx = guard_.ctx;
  MountPoint *mount_point = ctx->mount_point();
  ASSERT_FALSE(mount_point->has_membership_req());
  const char *memberships[] = {"/kelvo/alpha", "/kelvo/beta", NULL,
                               "/kelvo/alpha"};
  for (unsigned i = 0; i < sizeof(memberships) / sizeof(memberships[0]);
       ++i) {
    const char *membership = memberships[i];
    SCOPED_TRACE(membership == NULL ? "(none)" : membership);
    if (i % 2 == 0) {
      ASSERT_TRUE(PublishTree(&tester_, kTreeB, 4));
    } else {
      ASSERT_TRUE(PublishTree(&tester_, kTreeA, 8));
    }
    const std::string sql =
        (membership == NULL)
            ? "DELETE FROM properties WHERE key = 'voms_authz';"
            : "INSERT OR REPLACE INTO properties (key, value) VALUES "
              "('voms_authz', '" + std::string(membership) + "');";
    const shash::Any root =
        tester_.EditCatalog(tester_.manifest()->catalog_hash(), sql);
    ASSERT_FALSE(root.IsNull());
    tester_.manifest()->set_catalog_hash(root);
    tester_.UpdateManifest();

    ASSERT_EQ(0, ctx->Remount());
    ASSERT_EQ(root, ctx->mount_point()->catalog_mgr()->GetRootHash());
    EXPECT_EQ(membership != NULL, mount_point->has_membership_req());
    if (membership != NULL) {
      EXPECT_EQ(membership, mount_point->membership_req());
    }
  }
}

namespace {

// A look-up in the remount's own thread once the remount is done with the
// tree, while listings still wait for it.
struct LookupBeforeListings {
  LookupBeforeListings(LibContext *c, const char *p)
      : ctx(c), path(p), lookups(0), result(1), mode(0) {}
  static void Hook(LibContext::Step step, const char *, void *data) {
    LookupBeforeListings *self = static_cast<LookupBeforeListings *>(data);
    if ((step != LibContext::kStepRemountSwapped) || (self->lookups > 0))
      return;
    ++self->lookups;
    struct stat st;
    self->result = self->ctx->GetAttr(self->path, &st);
    self->mode = st.st_mode;
  }
  LibContext *ctx;
  const char *path;
  unsigned lookups;
  int result;
  mode_t mode;
};

}  // anonymous namespace

// The path cache has nothing of the old tree left once a listing can look
// its directory up again: a path cached from the old tree is looked up in
// the new one while the remount still keeps listings out.
TEST_F(T_LibkelvoRevisions, PathCacheDroppedBeforeListingsResume) {
  struct Case {
    const char *path;
    int before;  // GetAttr in the first tree
    int after;   // in the second
  } cases[] = {
    {"/gone", 0, -ENOENT},
    {"/new", -ENOENT, 0},
    {"/flip", 0, 0},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.path);
    if (i > 0) BackToA();
    PublishB();
    struct stat st;
    ASSERT_EQ(c.before, guard_.ctx->GetAttr(c.path, &st));
    LookupBeforeListings lookup(guard_.ctx, c.path);
    guard_.ctx->SetStepHook(LookupBeforeListings::Hook, &lookup);
    EXPECT_EQ(0, guard_.ctx->Remount());
    guard_.ctx->SetStepHook(NULL, NULL);
    ASSERT_EQ(1U, lookup.lookups);
    EXPECT_EQ(c.after, lookup.result);
    if ((c.after == 0) && (lookup.result == 0)) {
      EXPECT_TRUE(S_ISREG(lookup.mode));
    }
  }
}

namespace {

// A listing in a thread of its own, started once a remount's question has
// swapped the tree, while the remount still keeps listings out. The step
// waits until the listing is under way, then up to half a second for it to
// end: a listing that does not wait for the remount ends in that time.
struct ListingAtSwap {
  ListingAtSwap(LibContext *c, const char *p)
      : ctx(c), path(p), started(false), calling(false), listed(false),
        listed_in_step(false), result(1) {}
  static void *Main(void *data) {
    ListingAtSwap *self = static_cast<ListingAtSwap *>(data);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->calling = true;
      self->cond.notify_all();
    }
    char **list = NULL;
    size_t listlen = 0;
    size_t buflen = 0;
    const int result =
        self->ctx->ListDirectory(self->path, &list, &listlen, &buflen, false);
    kelvo_list_free(list);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->result = result;
    self->listed = true;
    self->cond.notify_all();
    return NULL;
  }
  static void Hook(LibContext::Step step, const char *, void *data) {
    ListingAtSwap *self = static_cast<ListingAtSwap *>(data);
    if ((step != LibContext::kStepRemountSwapped) || self->started) return;
    self->started = true;
    ASSERT_EQ(0, pthread_create(&self->thread, NULL, Main, self));
    std::unique_lock<std::mutex> lock(self->mutex);
    // Only a failing test waits that long
    EXPECT_TRUE(self->cond.wait_for(lock, std::chrono::seconds(60),
                                    [&] { return self->calling; }));
    self->listed_in_step = self->cond.wait_for(
        lock, std::chrono::milliseconds(500), [&] { return self->listed; });
  }
  LibContext *ctx;
  const char *path;
  bool started;  // in the remount's thread only
  pthread_t thread;
  // Under mutex
  std::mutex mutex;
  std::condition_variable cond;
  bool calling;
  bool listed;
  bool listed_in_step;
  int result;
};

}  // anonymous namespace

// A listing that begins while a remount swaps the tree waits until the
// remount is done with the tree and the path cache, and then lists the new
// tree: its directory, cached from the old tree, is looked up anew.
TEST_F(T_LibkelvoRevisions, ListingWaitsForTheSwappedTree) {
  struct Case {
    const char *path;
    int after;  // the listing's result in the second tree
  } cases[] = {
    {"/flip", -ENOTDIR},  // becomes a file
    {"/nest/d", -ENOENT},  // disappears
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.path);
    if (i > 0) BackToA();
    PublishB();
    // The directory is cached from the first tree
    char **list = NULL;
    size_t listlen = 0;
    size_t buflen = 0;
    ASSERT_EQ(0, guard_.ctx->ListDirectory(c.path, &list, &listlen, &buflen,
                                           false));
    kelvo_list_free(list);
    ListingAtSwap listing(guard_.ctx, c.path);
    guard_.ctx->SetStepHook(ListingAtSwap::Hook, &listing);
    EXPECT_EQ(0, guard_.ctx->Remount());
    ASSERT_TRUE(listing.started);
    pthread_join(listing.thread, NULL);
    guard_.ctx->SetStepHook(NULL, NULL);
    EXPECT_FALSE(listing.listed_in_step)
        << "the listing ended while the remount kept listings out";
    EXPECT_EQ(c.after, listing.result);
  }
}

namespace {

// Listings on a relay's reader threads hold in the relay once they found
// their directory, while they keep remounts out.
void HoldListing(LibContext::Step step, const char *, void *) {
  if (step == LibContext::kStepListingLookedUp) ReaderRelay::Hold();
}

}  // anonymous namespace

// Listings come all the time; a remount that found a newer root still gets
// in between them and mounts it.
TEST_F(T_LibkelvoRevisions, RemountBehindListingsThatNeverPause) {
  LibContext *ctx = guard_.ctx;
  ctx->EnableMultiThreaded();
  PublishB();
  const uint64_t revision = ctx->GetRevision();
  ReaderRelay relay([ctx] {
    char **list = NULL;
    size_t listlen = 0;
    size_t buflen = 0;
    EXPECT_EQ(0, ctx->ListDirectory("/", &list, &listlen, &buflen, false));
    kelvo_list_free(list);
  });
  int result = 1;
  ctx->SetStepHook(HoldListing, NULL);
  EXPECT_TRUE(relay.WriterGetsIn([&] { result = ctx->Remount(); }))
      << "the remount waited behind the listings";
  ctx->SetStepHook(NULL, NULL);
  EXPECT_EQ(0, result);
  EXPECT_LT(revision, ctx->GetRevision());
}

namespace {

// Waits until every caller started so far has ended. started() is read
// under the lock, in the wait's condition: a caller may start more before
// it ends, and a count taken before that would be jumped over. Remount
// callers that still wait after a minute wait for good: the context cannot
// be detached under them, and the run ends here.
template <typename Started>
void WaitForCallersOrAbort(std::unique_lock<std::mutex> *lock,
                           std::condition_variable *cond, const size_t *ended,
                           Started started) {
  if (cond->wait_for(*lock, std::chrono::seconds(60),
                     [&] { return *ended >= started(); })) {
    return;
  }
  const size_t total = started();
  ADD_FAILURE() << total - *ended << " of " << total
                << " callers still in Remount after a minute";
  fflush(NULL);
  abort();
}

// Remount callers in threads of their own. Each of a caller's calls waits
// once it is queued for its question until the test lets it go on.
class QueuedCallers {
 public:
  struct Caller {
    QueuedCallers *owner;
    unsigned calls;
    pthread_t thread;
    // Under the owner's mutex
    unsigned queued;
    unsigned released;
    std::vector<int> results;
  };

  explicit QueuedCallers(LibContext *c) : ctx(c), ended(0), answered(0) {}

  static void *CallerMain(void *data) {
    Caller *caller = static_cast<Caller *>(data);
    QueuedCallers *self = caller->owner;
    current_ = caller;
    for (unsigned i = 0; i < caller->calls; ++i) {
      const int result = self->ctx->Remount();
      std::lock_guard<std::mutex> lock(self->mutex);
      caller->results.push_back(result);
      self->cond.notify_all();
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->ended;
    self->cond.notify_all();
    return NULL;
  }

  static void Hook(LibContext::Step step, const char *, void *data) {
    QueuedCallers *self = static_cast<QueuedCallers *>(data);
    Caller *caller = current_;
    if (step == LibContext::kStepRemountAnswered) ++self->answered;
    if ((step != LibContext::kStepRemountQueued) || (caller == NULL)) return;
    std::unique_lock<std::mutex> lock(self->mutex);
    ++caller->queued;
    self->cond.notify_all();
    // Only a failing test waits that long
    EXPECT_TRUE(self->cond.wait_for(lock, std::chrono::seconds(60), [&] {
      return caller->released >= caller->queued;
    })) << "call " << caller->queued << " never let go on";
  }

  // A caller that calls calls times.
  Caller *Start(unsigned calls) {
    Caller *caller;
    {
      std::lock_guard<std::mutex> lock(mutex);
      callers.push_back(Caller());
      caller = &callers.back();
    }
    caller->owner = this;
    caller->calls = calls;
    caller->queued = 0;
    caller->released = 0;
    EXPECT_EQ(0, pthread_create(&caller->thread, NULL, CallerMain, caller));
    return caller;
  }

  // Waits until the caller's call number call is queued, or has returned.
  void WaitQueued(Caller *caller, unsigned call) {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(cond.wait_for(lock, std::chrono::seconds(60), [&] {
      return (caller->queued >= call) || (caller->results.size() >= call);
    })) << "call " << call << " never queued";
  }
  void WaitReturned(Caller *caller, unsigned call) {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(cond.wait_for(lock, std::chrono::seconds(60), [&] {
      return caller->results.size() >= call;
    })) << "call " << call << " never returned";
  }
  void Release(Caller *caller) {
    std::lock_guard<std::mutex> lock(mutex);
    ++caller->released;
    cond.notify_all();
  }

  // Lets every call go on and joins the callers; callers still in Remount
  // after a minute wait for good, and the run ends here.
  void JoinAll() {
    {
      std::unique_lock<std::mutex> lock(mutex);
      for (std::deque<Caller>::iterator i = callers.begin();
           i != callers.end(); ++i) {
        i->released = i->calls;
      }
      cond.notify_all();
      WaitForCallersOrAbort(&lock, &cond, &ended,
                            [this] { return callers.size(); });
    }
    for (std::deque<Caller>::iterator i = callers.begin(); i != callers.end();
         ++i) {
      pthread_join(i->thread, NULL);
    }
  }

  LibContext *ctx;
  std::deque<Caller> callers;
  std::mutex mutex;
  std::condition_variable cond;
  size_t ended;
  // Questions asked
  std::atomic<unsigned> answered;

 private:
  static thread_local Caller *current_;
};

thread_local QueuedCallers::Caller *QueuedCallers::current_ = NULL;

}  // anonymous namespace

// Callers that share a question each read its outcome, also when another
// caller of it has left already and a later question was queued meanwhile
// (its outcome is fresh and not there yet). Two questions serve the four
// calls.
TEST_F(T_LibkelvoRevisions, CallersReadTheirQuestionsOutcome) {
  LibContext *ctx = guard_.ctx;
  ctx->EnableMultiThreaded();
  PublishB();
  const uint64_t revision = tester_.manifest()->revision();
  QueuedCallers callers(ctx);
  ctx->SetStepHook(QueuedCallers::Hook, &callers);
  // The first caller asks the question that the two others share, leaves
  // first and calls again before the others read the outcome.
  QueuedCallers::Caller *first = callers.Start(2);
  callers.WaitQueued(first, 1);
  QueuedCallers::Caller *second = callers.Start(1);
  QueuedCallers::Caller *third = callers.Start(1);
  callers.WaitQueued(second, 1);
  callers.WaitQueued(third, 1);
  callers.Release(first);
  callers.WaitQueued(first, 2);
  callers.Release(second);
  callers.Release(third);
  callers.WaitReturned(second, 1);
  callers.WaitReturned(third, 1);
  callers.JoinAll();
  ctx->SetStepHook(NULL, NULL);

  EXPECT_EQ(std::vector<int>({0, 0}), first->results);
  EXPECT_EQ(std::vector<int>({0}), second->results);
  EXPECT_EQ(std::vector<int>({0}), third->results);
  EXPECT_EQ(2u, callers.answered.load());
  EXPECT_EQ(revision, ctx->GetRevision());
  struct stat st;
  EXPECT_EQ(0, ctx->GetAttr("/new", &st));
}

// Many threads remount back to back with nothing in their way: every call
// returns with its question's result, none waits for good, and the context
// takes a remount after them.
TEST_F(T_LibkelvoRevisions, RemountsFromManyThreads) {
  LibContext *ctx = guard_.ctx;
  ctx->EnableMultiThreaded();
  PublishB();
  const uint64_t revision = tester_.manifest()->revision();
  const unsigned kThreads = 16;
  const unsigned kCalls = 200;
  struct Shared {
    LibContext *ctx;
    std::mutex mutex;
    std::condition_variable cond;
    bool go;
    size_t ended;
    std::vector<int> results;
  } shared;
  shared.ctx = ctx;
  shared.go = false;
  shared.ended = 0;
  struct Main {
    static void *Run(void *data) {
      Shared *s = static_cast<Shared *>(data);
      {
        std::unique_lock<std::mutex> lock(s->mutex);
        s->cond.wait(lock, [&] { return s->go; });
      }
      std::vector<int> results;
      for (unsigned i = 0; i < kCalls; ++i) results.push_back(s->ctx->Remount());
      std::lock_guard<std::mutex> lock(s->mutex);
      s->results.insert(s->results.end(), results.begin(), results.end());
      ++s->ended;
      s->cond.notify_all();
      return NULL;
    }
  };
  std::vector<pthread_t> threads(kThreads);
  for (unsigned i = 0; i < kThreads; ++i)
    ASSERT_EQ(0, pthread_create(&threads[i], NULL, Main::Run, &shared));
  {
    std::unique_lock<std::mutex> lock(shared.mutex);
    shared.go = true;
    shared.cond.notify_all();
    WaitForCallersOrAbort(&lock, &shared.cond, &shared.ended,
                          [] { return size_t(kThreads); });
  }
  for (unsigned i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
  std::map<int, unsigned> results;
  for (unsigned i = 0; i < shared.results.size(); ++i)
    ++results[shared.results[i]];
  EXPECT_EQ((std::map<int, unsigned>{{0, kThreads * kCalls}}), results);
  EXPECT_EQ(revision, ctx->GetRevision());
  ASSERT_TRUE(PublishTree(&tester_, kTreeA, 8));
  EXPECT_EQ(0, ctx->Remount());
  EXPECT_EQ(tester_.manifest()->revision(), ctx->GetRevision());
}

namespace {

// A third tree: /gone and /new are gone, /third is there.
const char *kTreeC[] = {"flip/", "flip/c", "third"};

// Remounts from many threads in rounds. The first caller's question is held
// once it has its answer; meanwhile the server offers what the first round
// serves and that round's callers arrive. Each round's callers are served by
// the question after the held one, which is held in its turn for the next
// round.
class RemountRounds {
 public:
  struct Round {
    // The server's offer: a tree, or, when tree is NULL, a manifest whose
    // root catalog is not in the repository.
    const char *const *tree;
    unsigned tree_size;
    unsigned callers;
    int expected;
    // A path each caller looks up once it returned, and the answer the
    // round's revision, or a newer one, gives.
    const char *path;
    int path_result;
  };

  // A caller's call and what it saw right after.
  struct Caller {
    RemountRounds *rounds;
    unsigned round;  // the first caller's round is rows.size()
    pthread_t thread;
    int result;
    uint64_t revision;
    int path_result;
  };

  // A caller whose call threw has this result
  static const int kThrew = 99;

  RemountRounds(CatalogTestTool *t, LibContext *c, const Round *r, unsigned n)
      : tester(t), ctx(c), rows(r, r + n), throw_at(0), queued(0), ended(0),
        answered(0), root_reads(0) {}

  static void *CallerMain(void *data) {
    Caller *caller = static_cast<Caller *>(data);
    LibContext *ctx = caller->rounds->ctx;
    try {
      caller->result = ctx->Remount();
    } catch (const std::runtime_error &) {
      caller->result = kThrew;
    }
    caller->revision = ctx->GetRevision();
    if (caller->round < caller->rounds->rows.size()) {
      struct stat st;
      caller->path_result =
          ctx->GetAttr(caller->rounds->rows[caller->round].path, &st);
    }
    std::lock_guard<std::mutex> lock(caller->rounds->mutex);
    ++caller->rounds->ended;
    caller->rounds->ended_cond.notify_all();
    return NULL;
  }

  // Every caller ends before the test does, whatever failed. A caller is
  // started by one that is listed before it, before that one returns.
  void JoinAll() {
    {
      std::unique_lock<std::mutex> lock(mutex);
      WaitForCallersOrAbort(&lock, &ended_cond, &ended,
                            [this] { return callers.size(); });
    }
    for (size_t i = 0;; ++i) {
      pthread_t thread;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (i >= callers.size()) break;
        thread = callers[i].thread;
      }
      pthread_join(thread, NULL);
    }
  }

  void Start(unsigned round) {
    Caller *caller;
    {
      std::lock_guard<std::mutex> lock(mutex);
      callers.push_back(Caller());
      caller = &callers.back();
    }
    caller->rounds = this;
    caller->round = round;
    caller->result = 1;
    caller->revision = 0;
    caller->path_result = 1;
    ASSERT_EQ(0, pthread_create(&caller->thread, NULL, CallerMain, caller));
  }

  // Makes the server offer what row serves; the lowest revision a caller of
  // the row may see once it returned.
  uint64_t Serve(const Round &row) {
    if (row.tree != NULL) {
      EXPECT_TRUE(PublishTree(tester, row.tree, row.tree_size));
      return tester->manifest()->revision();
    }
    manifest::Manifest *manifest = tester->manifest();
    const shash::Any root = manifest->catalog_hash();
    const uint64_t revision = manifest->revision();
    manifest->set_catalog_hash(shash::MkFromHexPtr(
        shash::HexPtr(std::string("0123456789abcdef0123456789abcdef01234567")),
        shash::kSuffixCatalog));
    manifest->set_revision(revision + 1);
    tester->UpdateManifest();
    // The next revision is written over the one mounted
    manifest->set_catalog_hash(root);
    manifest->set_revision(revision);
    return 0;
  }

  static void RootRead(const catalog::ClientCatalogManager::MountedRoot &,
                       void *data) {
    static_cast<RemountRounds *>(data)->root_reads++;
  }

  static void Hook(LibContext::Step step, const char *, void *data) {
    RemountRounds *self = static_cast<RemountRounds *>(data);
    if (step == LibContext::kStepRemountQueued) {
      std::lock_guard<std::mutex> lock(self->mutex);
      ++self->queued;
      self->queued_cond.notify_all();
      return;
    }
    if (step != LibContext::kStepRemountAnswered) return;
    // Questions run one at a time: no lock needed for what only this part
    // touches.
    const unsigned round = self->answered++;
    if ((self->throw_at != 0) && (round == self->throw_at))
      throw std::runtime_error("a question that throws");
    if (round >= self->rows.size()) return;
    self->least_revisions.push_back(self->Serve(self->rows[round]));
    unsigned expected_queued = 1;
    for (unsigned i = 0; i <= round; ++i)
      expected_queued += self->rows[i].callers;
    for (unsigned i = 0; i < self->rows[round].callers; ++i) self->Start(round);
    std::unique_lock<std::mutex> lock(self->mutex);
    // Only a failing test waits that long
    const bool arrived = self->queued_cond.wait_for(
        lock, std::chrono::seconds(60),
        [&] { return self->queued >= expected_queued; });
    EXPECT_TRUE(arrived) << "round " << round << ": " << self->queued
                         << " callers queued of " << expected_queued;
  }

  CatalogTestTool *tester;
  LibContext *ctx;
  std::vector<Round> rows;
  // The question whose asker throws once it has its answer, counted from 0;
  // 0 for none.
  unsigned throw_at;
  // Under mutex, as callers start one another
  std::deque<Caller> callers;
  std::vector<uint64_t> least_revisions;
  std::mutex mutex;
  std::condition_variable queued_cond;
  unsigned queued;
  std::condition_variable ended_cond;
  size_t ended;
  std::atomic<unsigned> answered;
  std::atomic<unsigned> root_reads;
};

}  // anonymous namespace

// Callers that arrive while a remount's question runs share the next
// question: each round of callers is served by one question, the first that
// began after they called, and by no later one: a round's callers return
// 0 with the revision the server offered before they called, or -1 when the
// question that serves them failed, while the round before and after return
// 0. Four questions serve the eight callers; each asks the server once, and
// once more when it remounts.
TEST_F(T_LibkelvoRevisions, RemountsShareTheNextQuestion) {
  LibContext *ctx = guard_.ctx;
  ctx->EnableMultiThreaded();
  // The first tree's answers are cached
  struct stat st;
  ASSERT_EQ(0, ctx->GetAttr("/gone", &st));
  ASSERT_EQ(-ENOENT, ctx->GetAttr("/third", &st));

  const RemountRounds::Round rows[] = {
      {kTreeB, 4, 4, 0, "/gone", -ENOENT},
      {NULL, 0, 2, -1, "/", 0},
      {kTreeC, 3, 1, 0, "/third", 0},
  };
  const unsigned num_rows = sizeof(rows) / sizeof(rows[0]);
  RemountRounds rounds(&tester_, ctx, rows, num_rows);
  ctx->mount_point()->catalog_mgr()->SetRootReadHook(RemountRounds::RootRead,
                                                     &rounds);
  ctx->SetStepHook(RemountRounds::Hook, &rounds);
  rounds.Start(num_rows);
  rounds.JoinAll();
  ctx->SetStepHook(NULL, NULL);
  ctx->mount_point()->catalog_mgr()->SetRootReadHook(NULL, NULL);

  ASSERT_EQ(1u + 4 + 2 + 1, rounds.callers.size());
  for (std::deque<RemountRounds::Caller>::const_iterator i =
           rounds.callers.begin();
       i != rounds.callers.end(); ++i) {
    SCOPED_TRACE("round " + StringifyUint(i->round));
    if (i->round == num_rows) {
      EXPECT_EQ(0, i->result);
      continue;
    }
    const RemountRounds::Round &row = rows[i->round];
    EXPECT_EQ(row.expected, i->result);
    if (row.expected != 0) continue;
    EXPECT_LE(rounds.least_revisions[i->round], i->revision);
    EXPECT_EQ(row.path_result, i->path_result);
  }
  EXPECT_EQ(num_rows + 1, rounds.answered.load());
  EXPECT_EQ(1u + 2 + 2 + 2, rounds.root_reads.load());
  EXPECT_EQ(rounds.least_revisions.back(), ctx->GetRevision());
  EXPECT_EQ(0, ctx->GetAttr("/third", &st));
  EXPECT_EQ(-ENOENT, ctx->GetAttr("/new", &st));
}

// A question that ends in a throw (a panic on the way) fails the callers
// that wait for it, rather than leaving them waiting; its asker gets the
// throw, and the next caller is served by a question of its own.
TEST_F(T_LibkelvoRevisions, QuestionThatThrowsFailsItsCallers) {
  LibContext *ctx = guard_.ctx;
  ctx->EnableMultiThreaded();
  const RemountRounds::Round rows[] = {{kTreeB, 4, 3, -1, "/", 0}};
  RemountRounds rounds(&tester_, ctx, rows, 1);
  rounds.throw_at = 1;
  ctx->SetStepHook(RemountRounds::Hook, &rounds);
  rounds.Start(1);
  rounds.JoinAll();
  ASSERT_EQ(1u + 3, rounds.callers.size());
  EXPECT_EQ(0, rounds.callers[0].result);
  std::vector<int> results;
  for (unsigned i = 1; i < rounds.callers.size(); ++i)
    results.push_back(rounds.callers[i].result);
  std::sort(results.begin(), results.end());
  EXPECT_EQ(std::vector<int>({-1, -1, RemountRounds::kThrew}), results);

  EXPECT_EQ(0, ctx->Remount());
  ctx->SetStepHook(NULL, NULL);
  EXPECT_EQ(3u, rounds.answered.load());
  EXPECT_EQ(rounds.least_revisions[0], ctx->GetRevision());
}

namespace {

const int kFrontPort = 8137;

// The repository over HTTP on the loopback: its files as they are, the
// manifest as the test wants the server to fail it.
class RepositoryFront {
 public:
  enum Mode {
    kServe,
    kAnswer503,
    kDrop,     // the connection closes unanswered
    kHold,     // nothing comes until the mode changes
    kDamage,   // a manifest whose signature does not match
  };

  RepositoryFront(int port, const std::string &root)
      : root_(root), port_(port), server_(port), mode_(kServe),
        hold_objects_(false), manifest_requests_(0), holds_(0) {
    server_.SetResponseCallback(Handle, this);
    EXPECT_TRUE(server_.Start());
  }
  // A held request lets go, so that the server thread can end.
  ~RepositoryFront() {
    set_mode(kServe);
    set_hold_objects(false);
    server_.Stop();
  }

  void set_mode(Mode mode) { mode_.store(mode); }
  // Holds the requests for objects (catalogs, certificates, files) as the
  // manifest's in kHold.
  void set_hold_objects(bool hold) { hold_objects_.store(hold); }
  unsigned manifest_requests() const { return manifest_requests_.load(); }
  // The requests held so far. The front answers one request at a time:
  // while it holds one, the next ones wait unread.
  unsigned holds() const { return holds_.load(); }
  std::string url() const { return "http://127.0.0.1:" + StringifyInt(port_); }

 private:
  static HTTPResponse Handle(const HTTPRequest &req, void *data) {
    RepositoryFront *self = static_cast<RepositoryFront *>(data);
    std::string path = req.path;
    const size_t query = path.find('?');
    if (query != std::string::npos) path.erase(query);
    HTTPResponse response;
    response.code = 404;
    response.reason = "Not Found";
    if ((req.method != "GET") || (path.find("..") != std::string::npos))
      return response;

    const bool is_manifest = HasSuffix(path, "/.kelvopublished", false);
    const bool is_object = HasPrefix(path, "/data/", false);
    Mode mode = kServe;
    if (is_manifest) {
      self->manifest_requests_++;
      mode = static_cast<Mode>(self->mode_.load());
    } else if (is_object && self->hold_objects_.load()) {
      mode = kHold;
    }
    switch (mode) {
      case kAnswer503:
        response.code = 503;
        response.reason = "Service Unavailable";
        return response;
      case kHold:
        self->holds_++;
        // Far longer than the client waits; only a failing test waits for
        // the bound.
        for (unsigned i = 0; (i < 600) && (is_manifest
                                               ? (self->mode_.load() == kHold)
                                               : self->hold_objects_.load());
             ++i) {
          SafeSleepMs(50);
        }
        // fall through
      case kDrop:
        response.raw = true;
        response.body = "";
        return response;
      default:
        break;
    }

    const int fd = open((self->root_ + path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return response;
    std::string content;
    const bool read = SafeReadToString(fd, &content);
    close(fd);
    if (!read) return response;
    // A digit of the root catalog hash in the signed part
    if ((mode == kDamage) && (content.size() > 1))
      content[1] = (content[1] == '0') ? '1' : '0';
    response.code = 200;
    response.reason = "OK";
    response.body = content;
    return response;
  }

  const std::string root_;
  const int port_;
  MockHTTPServer server_;
  std::atomic<int> mode_;
  std::atomic<bool> hold_objects_;
  std::atomic<unsigned> manifest_requests_;
  std::atomic<unsigned> holds_;
};

// Makes the front fail the manifest for every second question for the
// newest root: the remount's own question after its dry run.
struct FailRemountFetch {
  FailRemountFetch(RepositoryFront *f, RepositoryFront::Mode m)
      : front(f), mode(m), reads(0) {}
  static void RootRead(const catalog::ClientCatalogManager::MountedRoot &,
                       void *data) {
    FailRemountFetch *self = static_cast<FailRemountFetch *>(data);
    const unsigned reads = ++self->reads;
    self->front->set_mode((reads % 2 == 0) ? self->mode
                                           : RepositoryFront::kServe);
  }
  RepositoryFront *front;
  RepositoryFront::Mode mode;
  std::atomic<unsigned> reads;
};

}  // anonymous namespace

// A context that follows the repository through the front, which answers
// within a second or is taken as failed; the first tree is mounted, the
// answers for /gone (there) and /new (missing) are cached.
class T_LibkelvoServerFaults : public T_Libkelvo {
 protected:
  T_LibkelvoServerFaults()
      : tester_("server_faults"), timeout_("1"), max_retries_("0") {}

  virtual void SetUp() {
    T_Libkelvo::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(tester_.Init());
    ASSERT_TRUE(PublishTree(&tester_, kTreeA, 8));
    front_ = new RepositoryFront(kFrontPort, tester_.repo_name());
    guard_.opts = kelvo_options_init();
    SetRepositoryOptions(&tester_, guard_.opts);
    kelvo_options_unset(guard_.opts, "KELVO_ROOT_HASH");
    kelvo_options_set(guard_.opts, "KELVO_SERVER_URL", front_->url().c_str());
    kelvo_options_set(guard_.opts, "KELVO_TIMEOUT", timeout_);
    kelvo_options_set(guard_.opts, "KELVO_TIMEOUT_DIRECT", timeout_);
    kelvo_options_set(guard_.opts, "KELVO_MAX_RETRIES", max_retries_);
    kelvo_options_set(guard_.opts, "KELVO_BACKOFF_INIT", "1");
    kelvo_options_set(guard_.opts, "KELVO_BACKOFF_MAX", "1");
    ASSERT_EQ(LIBKELVO_ERR_OK, kelvo_init_v2(guard_.opts));
    ASSERT_EQ(LIBKELVO_ERR_OK,
              kelvo_attach_repo_v2(CatalogTestTool::kRepoName, guard_.opts,
                                   &guard_.ctx));
    guard_.ctx->EnableMultiThreaded();
    ExpectTreeA();
  }

  void ExpectTreeA() {
    struct stat st;
    EXPECT_EQ(0, guard_.ctx->GetAttr("/gone", &st));
    EXPECT_EQ(-ENOENT, guard_.ctx->GetAttr("/new", &st));
  }

  // The server's newest revision is mounted.
  void ExpectNewest() {
    EXPECT_EQ(0, kelvo_remount(guard_.ctx));
    EXPECT_EQ(tester_.manifest()->revision(), kelvo_get_revision(guard_.ctx));
    EXPECT_FALSE(guard_.ctx->mount_point()->catalog_mgr()->offline_mode());
  }

  // The caller of a question that gets no usable answer, and the three that
  // call while it runs, once the server offers the tree of the rounds' row:
  // all return -1, and right after still see revision and the first tree's
  // /gone.
  void ExpectCallersFail(uint64_t revision, RemountRounds *rounds) {
    guard_.ctx->SetStepHook(RemountRounds::Hook, rounds);
    rounds->Start(1);
    rounds->JoinAll();
    guard_.ctx->SetStepHook(NULL, NULL);
    ASSERT_EQ(1u + 3, rounds->callers.size());
    for (unsigned i = 0; i < rounds->callers.size(); ++i) {
      const RemountRounds::Caller &caller = rounds->callers[i];
      SCOPED_TRACE("caller " + StringifyUint(i));
      EXPECT_EQ(-1, caller.result);
      EXPECT_EQ(revision, caller.revision);
      if (caller.round == 0) {
        EXPECT_EQ(0, caller.path_result);
      }
    }
    // The three shared one question
    EXPECT_EQ(2u, rounds->answered.load());
    EXPECT_EQ(revision, kelvo_get_revision(guard_.ctx));
  }

  CatalogTestTool tester_;
  // Seconds without an answer that end a try of a download
  const char *timeout_;
  // Tries of a download after the first, each after a pause of up to a
  // second
  const char *max_retries_;
  UniquePtr<RepositoryFront> front_;
  LibraryGuard guard_;
};

// A server that gives no usable manifest fails every caller of the question,
// and the context stays where it was: the paths that the newer revision
// changed answer as before, and the client catalog manager is offline on
// the mounted root. Once the server answers again, the next call mounts its
// newest revision.
TEST_F(T_LibkelvoServerFaults, ManifestFailureFailsEveryCaller) {
  const struct {
    const char *what;
    RepositoryFront::Mode mode;
  } rows[] = {
    {"503", RepositoryFront::kAnswer503},
    {"dropped connection", RepositoryFront::kDrop},
    {"timeout", RepositoryFront::kHold},
    {"bad signature", RepositoryFront::kDamage},
  };
  kelvo_context *ctx = guard_.ctx;
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(rows[i].what);
    const uint64_t revision = kelvo_get_revision(ctx);
    const unsigned requests = front_->manifest_requests();
    front_->set_mode(rows[i].mode);
    const RemountRounds::Round round[] = {{kTreeB, 4, 3, -1, "/gone", 0}};
    RemountRounds rounds(&tester_, ctx, round, 1);
    ExpectCallersFail(revision, &rounds);
    // The server was asked (a held request counts once the front lets go)
    EXPECT_LT(requests, front_->manifest_requests());
    EXPECT_EQ(revision, kelvo_get_revision(ctx));
    ExpectTreeA();
    EXPECT_TRUE(ctx->mount_point()->catalog_mgr()->offline_mode());

    front_->set_mode(RepositoryFront::kServe);
    ExpectNewest();
    struct stat st;
    EXPECT_EQ(-ENOENT, ctx->GetAttr("/gone", &st));
    EXPECT_EQ(0, ctx->GetAttr("/new", &st));
    // Nothing newer now, and the server says so
    EXPECT_EQ(0, kelvo_remount(ctx));

    // The next row starts from the first tree
    ASSERT_TRUE(PublishTree(&tester_, kTreeA, 8));
    ExpectNewest();
    ExpectTreeA();
  }
}

// The dry run sees a newer revision, the remount's own question then gets no
// usable manifest and keeps the mounted root: every caller gets -1, nothing
// of the newer revision shows.
TEST_F(T_LibkelvoServerFaults, RemountFetchFailureFailsEveryCaller) {
  const struct {
    const char *what;
    RepositoryFront::Mode mode;
  } rows[] = {
    {"503", RepositoryFront::kAnswer503},
    {"bad signature", RepositoryFront::kDamage},
  };
  kelvo_context *ctx = guard_.ctx;
  catalog::ClientCatalogManager *catalog_mgr =
      ctx->mount_point()->catalog_mgr();
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(rows[i].what);
    const uint64_t revision = kelvo_get_revision(ctx);
    ASSERT_TRUE(PublishTree(&tester_, kTreeB, 4));
    FailRemountFetch fail(front_.weak_ref(), rows[i].mode);
    catalog_mgr->SetRootReadHook(FailRemountFetch::RootRead, &fail);
    const RemountRounds::Round round[] = {{kTreeC, 3, 3, -1, "/gone", 0}};
    RemountRounds rounds(&tester_, ctx, round, 1);
    ExpectCallersFail(revision, &rounds);
    catalog_mgr->SetRootReadHook(NULL, NULL);
    front_->set_mode(RepositoryFront::kServe);
    // Both questions found a newer root and asked once more to remount
    EXPECT_EQ(4u, fail.reads.load());
    ExpectTreeA();
    struct stat st;
    EXPECT_EQ(-ENOENT, ctx->GetAttr("/third", &st));

    ExpectNewest();
    EXPECT_EQ(0, ctx->GetAttr("/third", &st));
    EXPECT_EQ(-ENOENT, ctx->GetAttr("/gone", &st));

    ASSERT_TRUE(PublishTree(&tester_, kTreeA, 8));
    ExpectNewest();
    ExpectTreeA();
  }
}

// A server that rolls back to an older manifest has nothing newer: its
// manifest is refused as outdated, and that is an answer, not a failure.
// The time stamp is checked before the signature, so this holds for an
// older manifest whatever its signature, and for one without a time stamp.
TEST_F(T_LibkelvoServerFaults, OlderManifestIsUpToDate) {
  kelvo_context *ctx = guard_.ctx;
  const std::string manifest_path = tester_.repo_name() + "/.kelvopublished";
  std::string older;
  const int fd = open(manifest_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, fd);
  ASSERT_TRUE(SafeReadToString(fd, &older));
  close(fd);
  const size_t stamp_line = older.find("\nT");
  ASSERT_NE(std::string::npos, stamp_line);
  // The next revision is published in a later second than the mounted one
  const uint64_t older_stamp = tester_.manifest()->publish_timestamp();
  while (static_cast<uint64_t>(time(NULL)) <= older_stamp) SafeSleepMs(50);
  ASSERT_TRUE(PublishTree(&tester_, kTreeB, 4));
  ExpectNewest();
  const uint64_t revision = kelvo_get_revision(ctx);

  const struct {
    const char *what;
    std::string manifest;
    RepositoryFront::Mode mode;
  } rows[] = {
    {"as it was signed", older, RepositoryFront::kServe},
    {"with a signature that does not match", older, RepositoryFront::kDamage},
    {"cut before its time stamp", older.substr(0, stamp_line + 1),
     RepositoryFront::kServe},
  };
  catalog::ClientCatalogManager *catalog_mgr =
      ctx->mount_point()->catalog_mgr();
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(rows[i].what);
    ASSERT_TRUE(SafeWriteToFile(rows[i].manifest, manifest_path, 0600));
    front_->set_mode(rows[i].mode);
    EXPECT_EQ(0, kelvo_remount(ctx));
    front_->set_mode(RepositoryFront::kServe);
    EXPECT_EQ(manifest::kFailOutdated, catalog_mgr->last_manifest_failure());
    EXPECT_TRUE(catalog_mgr->offline_mode());
    EXPECT_EQ(revision, kelvo_get_revision(ctx));
    struct stat st;
    EXPECT_EQ(0, ctx->GetAttr("/new", &st));
  }
}

// A breadcrumb in the cache that names a newer root than the mounted one (left
// by another client of the cache) is mounted while the server fails the
// manifest: the question found a newer root and mounted it, 0.
TEST_F(T_LibkelvoServerFaults, NewerBreadcrumbWhileServerFails) {
  kelvo_context *ctx = guard_.ctx;
  ASSERT_TRUE(PublishTree(&tester_, kTreeB, 4));
  CacheManager *cache_mgr = ctx->mount_point()->fetcher()->cache_mgr();
  ASSERT_TRUE(cache_mgr->StoreBreadcrumb(*tester_.manifest()));
  front_->set_mode(RepositoryFront::kAnswer503);
  EXPECT_EQ(0, kelvo_remount(ctx));
  EXPECT_EQ(tester_.manifest()->revision(), kelvo_get_revision(ctx));
  struct stat st;
  EXPECT_EQ(-ENOENT, ctx->GetAttr("/gone", &st));
  EXPECT_EQ(0, ctx->GetAttr("/new", &st));
  // Nothing newer than the breadcrumb, and no answer from the server
  EXPECT_EQ(-1, kelvo_remount(ctx));
  front_->set_mode(RepositoryFront::kServe);
  ExpectNewest();
}

// A new root catalog that does not fit in the cache is not mounted: -1, and
// the mounted revision stays. With room again, the next call mounts it.
TEST_F(T_LibkelvoServerFaults, NewRootThatDoesNotFit) {
  kelvo_context *ctx = guard_.ctx;
  const uint64_t revision = kelvo_get_revision(ctx);
  ASSERT_TRUE(PublishTree(&tester_, kTreeB, 4));
  // Attached catalogs stay pinned: a quota of a few KiB has no room for a
  // new root. The cache takes the quota manager over from here on.
  CacheManager *cache_mgr = ctx->mount_point()->fetcher()->cache_mgr();
  const std::string quota_dir = tmp_path_ + "/quota";
  ASSERT_TRUE(MkdirDeep(quota_dir, 0700, false));
  // The quota's own cache directory, where its database lives
  delete PosixCacheManager::Create(quota_dir, false,
                                   PosixCacheManager::kRenameNormal, true);
  PosixQuotaManager *quota_mgr =
      PosixQuotaManager::Create(quota_dir, 8 * 1024, 4 * 1024, false);
  ASSERT_TRUE(quota_mgr != NULL);
  ASSERT_TRUE(cache_mgr->AcquireQuotaManager(quota_mgr));

  catalog::ClientCatalogManager *catalog_mgr =
      ctx->mount_point()->catalog_mgr();
  EXPECT_EQ(catalog::kLoadNew, catalog_mgr->RemountDryrun());
  EXPECT_EQ(-1, kelvo_remount(ctx));
  EXPECT_EQ(revision, kelvo_get_revision(ctx));
  ExpectTreeA();

  ASSERT_TRUE(cache_mgr->AcquireQuotaManager(new NoopQuotaManager()));
  ExpectNewest();
  struct stat st;
  EXPECT_EQ(0, ctx->GetAttr("/new", &st));
}

namespace {

// A call in a thread of its own, and how long it took.
struct TimedCall {
  enum Kind { kRemount, kList, kStat };
  TimedCall(kelvo_context *c, Kind k, const char *p)
      : ctx(c), kind(k), path(p), result(1), seconds(0) {}
  static void *Main(void *data) {
    TimedCall *self = static_cast<TimedCall *>(data);
    const std::chrono::steady_clock::time_point start =
        std::chrono::steady_clock::now();
    if (self->kind == kRemount) {
      self->result = kelvo_remount(self->ctx);
    } else if (self->kind == kStat) {
      struct stat st;
      self->result = self->ctx->GetAttr(self->path, &st);
    } else {
      char **list = NULL;
      size_t listlen = 0;
      size_t buflen = 0;
      self->result = self->ctx->ListDirectory(self->path, &list, &listlen,
                                              &buflen, false);
      self->names.assign(list, list + listlen);
      kelvo_list_free(list);
      std::sort(self->names.begin(), self->names.end());
    }
    self->seconds = std::chrono::duration<double>(
                        std::chrono::steady_clock::now() - start).count();
    return NULL;
  }
  void Start() { ASSERT_EQ(0, pthread_create(&thread, NULL, Main, this)); }
  void Join() { pthread_join(thread, NULL); }
  kelvo_context *ctx;
  Kind kind;
  const char *path;
  pthread_t thread;
  int result;
  std::vector<std::string> names;  // listed
  double seconds;
};

// Waits until the front holds one more request than the holds before; it
// has held it from then on.
void WaitForHold(const RepositoryFront *front, unsigned holds_before) {
  for (unsigned i = 0; (i < 6000) && (front->holds() <= holds_before); ++i)
    SafeSleepMs(10);
  ASSERT_LT(holds_before, front->holds())
      << "the front was asked for nothing to hold";
}

}  // anonymous namespace

// A client that gives up a try after two seconds without an answer and
// tries a download once more after a pause of up to a second, before the
// front.
class T_LibkelvoHeldServer : public T_LibkelvoServerFaults {
 protected:
  T_LibkelvoHeldServer() {
    timeout_ = "2";
    max_retries_ = "1";
  }

  // A download that the server holds gives up after its two tries, each
  // ended within a second after its time-out (the transfer's speed is
  // checked once a second), and the pause between them. With one try the
  // download would end within three seconds.
  static constexpr double kTriesSeconds = 2 * 2;
  static constexpr double kHeldDownloadSeconds = 2 * (2 + 1) + 1;
  // What a busy machine may add. A call that waited for the front to let go
  // would take 30 s.
  static constexpr double kLateSeconds = 3;
};

// A server that holds the manifest makes a remount wait for the question
// under way and its own, each as long as the manifest's download tries:
// both callers get -1 in that time, not once the server lets go.
TEST_F(T_LibkelvoHeldServer, RemountWaitsAsTheTimeoutsSay) {
  kelvo_context *ctx = guard_.ctx;
  const uint64_t revision = kelvo_get_revision(ctx);
  ASSERT_TRUE(PublishTree(&tester_, kTreeB, 4));
  front_->set_mode(RepositoryFront::kHold);
  TimedCall first(ctx, TimedCall::kRemount, NULL);
  TimedCall second(ctx, TimedCall::kRemount, NULL);
  first.Start();
  WaitForHold(front_.weak_ref(), 0);
  // The second caller is served by the question after the first one's
  second.Start();
  first.Join();
  second.Join();
  front_->set_mode(RepositoryFront::kServe);
  EXPECT_EQ(-1, first.result);
  EXPECT_EQ(-1, second.result);
  EXPECT_LE(kTriesSeconds, first.seconds);
  EXPECT_GE(kHeldDownloadSeconds + kLateSeconds, first.seconds);
  EXPECT_LE(kTriesSeconds, second.seconds);
  EXPECT_GE(2 * kHeldDownloadSeconds + kLateSeconds, second.seconds);
  EXPECT_EQ(revision, kelvo_get_revision(ctx));
  ExpectNewest();
}

// A listing, and a look-up of a path that is not cached, wait for a remount
// while the server holds the new root catalog, as long as the catalog's
// download tries, and then answer from the tree that stayed mounted.
TEST_F(T_LibkelvoHeldServer, LookupsWaitAsTheTimeoutsSay) {
  kelvo_context *ctx = guard_.ctx;
  const uint64_t revision = kelvo_get_revision(ctx);
  const struct {
    TimedCall::Kind kind;
    const char *path;
    const char *listed;
  } rows[] = {
    {TimedCall::kList, "/nest", "d,keep"},
    {TimedCall::kStat, "/nest/keep", ""},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(rows[i].path);
    ASSERT_TRUE(PublishTree(&tester_, kTreeB, 4));
    const unsigned holds = front_->holds();
    front_->set_hold_objects(true);
    TimedCall remount(ctx, TimedCall::kRemount, NULL);
    TimedCall call(ctx, rows[i].kind, rows[i].path);
    remount.Start();
    WaitForHold(front_.weak_ref(), holds);
    call.Start();
    remount.Join();
    call.Join();
    front_->set_hold_objects(false);
    EXPECT_EQ(-1, remount.result);
    EXPECT_LE(kTriesSeconds, remount.seconds);
    EXPECT_GE(kHeldDownloadSeconds + kLateSeconds, remount.seconds);
    EXPECT_EQ(revision, kelvo_get_revision(ctx));
    EXPECT_EQ(0, call.result);
    EXPECT_EQ(rows[i].listed, JoinStrings(call.names, ","));
    EXPECT_GE(kHeldDownloadSeconds + kLateSeconds, call.seconds);
    // The next row's tree is served anew
    ASSERT_TRUE(PublishTree(&tester_, kTreeA, 8));
  }
  ExpectNewest();
}

namespace {

const char *kContentsRepo = "contents.test";
const size_t kChunkSize = 1000;
// One more than the links a single resolution may follow
const unsigned kChainLinks = 1002;

// A repository with real objects: plain and chunked files, links of every
// kind and an empty directory, mounted below /kelvo as kContentsRepo.
struct ContentsRepo {
  ContentsRepo() : tester("contents"), file("hello, world\n"),
                   chunked(RandomContent(3500, 7)) {}

  bool Build() {
    if (!tester.Init()) return false;
    RepoContents contents(&tester);
    DirSpec spec;
    const std::string prefix = std::string("/kelvo/") + kContentsRepo;
    bool ok = contents.AddFile(&spec, "file", "", file) &&
              spec.AddDirectory("dir", "", 4096) &&
              spec.AddDirectory("emptydir", "", 4096) &&
              contents.AddFile(&spec, "inner", "dir", "inner\n") &&
              spec.LinkFile("link_rel", "", "file", 4) &&
              spec.LinkFile("link_dir", "", "dir", 3) &&
              // As long as its target's path
              spec.LinkFile("ln_f", "", "file", 4) &&
              spec.LinkFile("link_up", "dir", "../file", 7) &&
              spec.LinkFile("link_abs", "dir", prefix + "/file", 0) &&
              spec.LinkFile("link_abs_root", "dir", prefix, 0) &&
              spec.LinkFile("link_sibling", "", prefix + "x/file", 0) &&
              // Names /file once the repository's prefix is cut off, but
              // points into the repository "<name>file"
              spec.LinkFile("link_sibling_file", "", prefix + "file", 0) &&
              spec.LinkFile("link_outside", "", "/etc/passwd", 11) &&
              spec.LinkFile("dangling", "", "nothing", 7) &&
              spec.LinkFile("loop1", "", "loop2", 5) &&
              spec.LinkFile("loop2", "", "loop1", 5) &&
              contents.AddChunkedFile("chunked", "", chunked, kChunkSize,
                                      true) &&
              contents.AddChunkedFile("chunked_nohash", "", chunked,
                                      kChunkSize, false);
    // A chain of kChainLinks links under /chain: l0 -> l1 -> ... -> ../file
    ok = ok && spec.AddDirectory("chain", "", 4096);
    for (unsigned i = 0; ok && (i < kChainLinks); ++i) {
      const std::string target =
          (i + 1 < kChainLinks) ? "l" + StringifyUint(i + 1) : "../file";
      ok = spec.LinkFile("l" + StringifyUint(i), "chain", target,
                         target.length());
    }
    if (!ok || !contents.Apply(spec)) return false;

    catalog::DirectoryEntry entry;
    if (!tester.FindEntry(tester.manifest()->catalog_hash(), "/chunked",
                          &entry)) {
      return false;
    }
    chunked_hash = entry.checksum().ToString();
    // Storing the same chunks again names the same objects.
    FileChunkList chunks;
    for (size_t off = 0; off < chunked.size(); off += kChunkSize) {
      const std::string piece = chunked.substr(off, kChunkSize);
      chunks.PushBack(FileChunk(contents.Store(piece, shash::kSuffixPartial),
                                off, piece.size()));
    }
    FileChunkReflist reflist(&chunks, PathString("/chunked_nohash"),
                             zlib::kZlibDefault, false);
    chunk_list_hash = reflist.HashChunkList().ToString();
    return true;
  }

  CatalogTestTool tester;
  const std::string file;
  const std::string chunked;
  std::string chunked_hash;
  std::string chunk_list_hash;
};

}  // anonymous namespace

class T_LibkelvoContents : public T_Libkelvo {
 protected:
  virtual void SetUp() {
    T_Libkelvo::SetUp();
    if (HasFatalFailure()) return;
    if (contents_ == NULL) {
      contents_ = new ContentsRepo();
      ASSERT_TRUE(contents_->Build());
    }
    guard_.opts = kelvo_options_init();
    SetRepositoryOptions(&contents_->tester, guard_.opts);
    kelvo_options_set(guard_.opts, "KELVO_MOUNT_DIR", "/kelvo");
    kelvo_options_set(guard_.opts, "KELVO_CACHE_DIR",
                      (GetCurrentWorkingDirectory() + "/" + tmp_path_).c_str());
    ASSERT_EQ(LIBKELVO_ERR_OK, kelvo_init_v2(guard_.opts));
    ASSERT_EQ(LIBKELVO_ERR_OK,
              kelvo_attach_repo_v2(kContentsRepo, guard_.opts, &guard_.ctx));
  }

  virtual void TearDown() {
    kelvo_detach_repo(guard_.ctx);
    guard_.ctx = NULL;
    kelvo_fini();
    T_Libkelvo::TearDown();
  }

  // The repository's tool keeps its ingestion and upload threads: they must
  // not outlive the suite (they would take signals meant for the process).
  static void TearDownTestSuite() {
    delete contents_;
    contents_ = NULL;
  }

  static ContentsRepo *contents_;
  LibraryGuard guard_;
};

ContentsRepo *T_LibkelvoContents::contents_ = NULL;

TEST_F(T_LibkelvoContents, Expansion) {
  struct stat file_st;
  struct stat dir_st;
  struct stat root_st;
  struct stat inner_st;
  ASSERT_EQ(0, kelvo_lstat(guard_.ctx, "/file", &file_st));
  ASSERT_EQ(0, kelvo_lstat(guard_.ctx, "/dir", &dir_st));
  ASSERT_EQ(0, kelvo_lstat(guard_.ctx, "/", &root_st));
  ASSERT_EQ(0, kelvo_lstat(guard_.ctx, "/dir/inner", &inner_st));

  struct Case {
    const char *path;
    int expected_errno;  // 0: names the entry below
    ino_t inode;
  } cases[] = {
    {"/..", ENOENT, 0},
    {"/dir/..", 0, root_st.st_ino},
    {"dir/.", 0, dir_st.st_ino},
    {"/dir/./inner", 0, inner_st.st_ino},
    {"/dir/../file", 0, file_st.st_ino},
    {"/link_rel", 0, file_st.st_ino},
    {"link_dir/inner", 0, inner_st.st_ino},
    {"/link_dir/../file", 0, file_st.st_ino},
    {"/dir/link_up", 0, file_st.st_ino},
    {"/dir/link_abs", 0, file_st.st_ino},
    {"/dir/link_abs_root", 0, root_st.st_ino},
    {"/link_sibling", ENOENT, 0},
    {"/link_sibling_file", ENOENT, 0},
    {"/chain/l1", 0, file_st.st_ino},  // 1001 links: the most that is followed
    {"/chain/l0", ELOOP, 0},           // 1002 links
    {"/link_outside", ENOENT, 0},
    {"/dangling", ENOENT, 0},
    {"/loop1", ELOOP, 0},
    {"/link_dir/loop", ENOENT, 0},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].path);
    struct stat st;
    errno = 0;
    const int retval = kelvo_stat(guard_.ctx, cases[i].path, &st);
    if (cases[i].expected_errno == 0) {
      EXPECT_EQ(0, retval);
      EXPECT_EQ(cases[i].inode, st.st_ino);
    } else {
      EXPECT_EQ(-1, retval);
      EXPECT_EQ(cases[i].expected_errno, errno);
    }
  }

  // lstat and open follow links only where they must.
  struct stat st;
  EXPECT_EQ(0, kelvo_lstat(guard_.ctx, "/loop1", &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(0, kelvo_lstat(guard_.ctx, "/link_dir/inner", &st));
  EXPECT_EQ(inner_st.st_ino, st.st_ino);
  EXPECT_EQ(-1, kelvo_open(guard_.ctx, "/dangling"));
  EXPECT_EQ(ENOENT, errno);

  // A bare name is taken from the root by the parent-only expansion too.
  EXPECT_EQ(0, kelvo_lstat(guard_.ctx, "link_rel", &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(0, kelvo_lstat(guard_.ctx, "file", &st));
  EXPECT_EQ(file_st.st_ino, st.st_ino);
  char target[8];
  EXPECT_EQ(0, kelvo_readlink(guard_.ctx, "link_rel", target, sizeof(target)));
  EXPECT_STREQ("file", target);
  struct kelvo_attr *attr = kelvo_attr_init();
  EXPECT_EQ(0, kelvo_stat_attr(guard_.ctx, "file", attr));
  EXPECT_STREQ("file", attr->dtro_name);
  kelvo_attr_free(attr);
}

namespace {

// Counts the messages of the library, kelvo_set_log_fn style.
unsigned g_log_messages = 0;
void kelvo_log_count(const char * /* msg */) { ++g_log_messages; }

// The value of a counter in the context's statistics, -1 when it is absent.
int64_t CounterValue(kelvo_context *ctx, const std::string &name) {
  char *stats = kelvo_statistics_format(ctx);
  const std::vector<std::string> lines = SplitString(stats, '\n');
  free(stats);
  for (unsigned i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> fields = SplitString(lines[i], '|');
    if ((fields.size() >= 2) && (fields[0] == name))
      return static_cast<int64_t>(String2Uint64(fields[1]));
  }
  return -1;
}

}  // anonymous namespace

TEST_F(T_LibkelvoContents, OpenFollowsLinks) {
  const std::string &file = contents_->file;
  const std::string inner = "inner\n";
  struct Case {
    const char *path;
    int expected_errno;    // 0: opens and reads content
    const char *content;   // NULL: a directory, which cannot be read
    int64_t stats;         // names looked up
    int64_t readlinks;     // links followed
  } cases[] = {
    {"/file", 0, file.c_str(), 1, 0},
    {"/link_rel", 0, file.c_str(), 2, 1},
    {"link_rel", 0, file.c_str(), 2, 1},
    {"/ln_f", 0, file.c_str(), 2, 1},
    {"/link_dir/inner", 0, inner.c_str(), 3, 1},
    {"/dir/link_up", 0, file.c_str(), 4, 1},
    {"/dir/link_abs", 0, file.c_str(), 3, 1},
    {"/dir/./inner", 0, inner.c_str(), 2, 0},
    {"/dir/inner/../inner", 0, inner.c_str(), 3, 0},
    {"/chain/l1", 0, file.c_str(), 2004, 1001},
    // A directory has nothing to read: no fetch, no log line, no I/O error
    {"/dir", EISDIR, NULL, 1, 0},
    {"/dir/inner/..", EISDIR, NULL, 2, 0},
    {"/link_dir/.", EISDIR, NULL, 2, 1},
    {"/chain/l0", ELOOP, NULL, 2004, 1001},
    {"/loop1", ELOOP, NULL, 1002, 1001},
    {"/missing", ENOENT, NULL, 1, 0},
    {"/missing", ENOENT, NULL, 1, 0},  // now from the negative cache
    {"/dir/missing", ENOENT, NULL, 2, 0},
    {"/missing/inner", ENOENT, NULL, 1, 0},
    {"/file/inner", ENOENT, NULL, 2, 0},
    {"/dangling", ENOENT, NULL, 2, 1},
    {"/link_outside", ENOENT, NULL, 1, 1},
    {"/link_sibling_file", ENOENT, NULL, 1, 1},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.path);
    const int64_t stats_before = CounterValue(guard_.ctx, "kelvo.n_fs_stat");
    const int64_t readlinks_before =
        CounterValue(guard_.ctx, "kelvo.n_fs_readlink");
    const int64_t io_errors_before =
        CounterValue(guard_.ctx, "kelvo.n_io_error");
    kelvo_set_log_fn(kelvo_log_count);
    g_log_messages = 0;
    errno = 0;
    const int fd = kelvo_open(guard_.ctx, c.path);
    const int saved_errno = errno;
    kelvo_set_log_fn(kelvo_log_ignore);
    EXPECT_EQ(0U, g_log_messages);
    EXPECT_LE(0, io_errors_before);
    EXPECT_EQ(io_errors_before, CounterValue(guard_.ctx, "kelvo.n_io_error"));
    EXPECT_EQ(c.stats,
              CounterValue(guard_.ctx, "kelvo.n_fs_stat") - stats_before);
    EXPECT_EQ(c.readlinks,
              CounterValue(guard_.ctx, "kelvo.n_fs_readlink") -
                  readlinks_before);
    if (c.expected_errno != 0) {
      EXPECT_EQ(-1, fd);
      EXPECT_EQ(c.expected_errno, saved_errno);
      continue;
    }
    ASSERT_GE(fd, 0);
    char buf[64];
    const ssize_t nbytes = kelvo_pread(guard_.ctx, fd, buf, sizeof(buf), 0);
    ASSERT_GE(nbytes, 0);
    EXPECT_EQ(std::string(c.content), std::string(buf, nbytes));
    EXPECT_EQ(0, kelvo_close(guard_.ctx, fd));
    // The full expansion of stat names the same entry.
    struct stat st;
    ASSERT_EQ(0, kelvo_stat(guard_.ctx, c.path, &st));
    EXPECT_EQ(static_cast<off_t>(strlen(c.content)), st.st_size);
  }
}

// The context's own open takes an expanded path and follows no link.
TEST_F(T_LibkelvoContents, ContextOpensExpandedPath) {
  LibContext *ctx = guard_.ctx;
  struct Case {
    const char *path;
    int result;           // 0: opens and reads content
    const char *content;
  } cases[] = {
    {"/file", 0, contents_->file.c_str()},
    {"/dir/inner", 0, "inner\n"},
    {"/missing", -ENOENT, NULL},
    {"/link_dir/inner", -ENOENT, NULL},  // kelvo_open follows the link
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].path);
    const int fd = ctx->Open(cases[i].path);
    if (cases[i].result != 0) {
      EXPECT_EQ(cases[i].result, fd);
      continue;
    }
    ASSERT_GE(fd, 0);
    char buf[64];
    const int64_t nbytes = ctx->Pread(fd, buf, sizeof(buf), 0);
    ASSERT_GE(nbytes, 0);
    EXPECT_EQ(std::string(cases[i].content), std::string(buf, nbytes));
    EXPECT_EQ(0, ctx->Close(fd));
  }
}

TEST_F(T_LibkelvoContents, Readlink) {
  char buf[16];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(0, kelvo_readlink(guard_.ctx, "/dir/link_up", buf, sizeof(buf)));
  EXPECT_STREQ("../file", buf);

  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(0, kelvo_readlink(guard_.ctx, "/dir/link_up", buf, 4));
  EXPECT_STREQ("../", buf);
  EXPECT_EQ('x', buf[4]);

  // Not even the terminator fits: nothing is written.
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(-1, kelvo_readlink(guard_.ctx, "/dir/link_up", buf, 0));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ('x', buf[0]);

  EXPECT_EQ(-1, kelvo_readlink(guard_.ctx, "/file", buf, sizeof(buf)));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, kelvo_readlink(guard_.ctx, "/nothing", buf, sizeof(buf)));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(T_LibkelvoContents, ListEmptyDirectory) {
  char **buf = NULL;
  size_t buflen = 0;
  EXPECT_EQ(0, kelvo_listdir(guard_.ctx, "/emptydir", &buf, &buflen));
  ASSERT_TRUE(buf != NULL);
  EXPECT_STREQ(".", buf[0]);
  EXPECT_STREQ("..", buf[1]);
  EXPECT_EQ(NULL, buf[2]);
  kelvo_list_free(buf);

  buf = NULL;
  buflen = 0;
  size_t listlen = 0;
  EXPECT_EQ(0, kelvo_listdir_contents(guard_.ctx, "/emptydir", &buf, &listlen,
                                      &buflen));
  ASSERT_TRUE(buf != NULL);
  EXPECT_EQ(0U, listlen);
  EXPECT_EQ(5U, buflen);
  EXPECT_EQ(NULL, buf[0]);
  // Appends to what the list holds.
  EXPECT_EQ(0, kelvo_listdir_contents(guard_.ctx, "/link_dir", &buf, &listlen,
                                      &buflen));
  ASSERT_EQ(4U, listlen);
  EXPECT_EQ(5U, buflen);
  EXPECT_EQ(NULL, buf[4]);
  std::vector<std::string> names(buf, buf + 4);
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "inner"));
  kelvo_list_free(buf);
}

TEST_F(T_LibkelvoContents, Read) {
  const std::string &chunked = contents_->chunked;
  struct Case {
    const char *path;
    uint64_t off;
    size_t size;
  } cases[] = {
    {"/chunked", 0, chunked.size()},
    {"/chunked", 0, 2 * chunked.size()},
    {"/chunked", 500, 1000},
    {"/chunked", 999, 2},
    {"/chunked", 1500, 10},
    {"/chunked", 3400, 200},
    {"/chunked", 3500, 10},
    {"/chunked", 10000, 10},
    {"/chunked_nohash", 1, 3000},
    {"/file", 3, 100},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(std::string(cases[i].path) + " at " +
                 std::to_string(cases[i].off));
    const std::string &content =
        (std::string(cases[i].path) == "/file") ? contents_->file : chunked;
    const int fd = kelvo_open(guard_.ctx, cases[i].path);
    ASSERT_GE(fd, 0);
    std::string buf(cases[i].size, '\0');
    const ssize_t nbytes =
        kelvo_pread(guard_.ctx, fd, &buf[0], buf.size(), cases[i].off);
    const std::string expected = (cases[i].off < content.size())
        ? content.substr(cases[i].off, cases[i].size) : "";
    ASSERT_EQ(static_cast<ssize_t>(expected.size()), nbytes);
    EXPECT_TRUE(buf.substr(0, nbytes) == expected);
    EXPECT_EQ(0, kelvo_close(guard_.ctx, fd));
  }

  // A closed chunked handle is gone.
  const int fd = kelvo_open(guard_.ctx, "/chunked");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, kelvo_close(guard_.ctx, fd));
  char c;
  EXPECT_EQ(-1, kelvo_pread(guard_.ctx, fd, &c, 1, 0));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, kelvo_close(guard_.ctx, fd));
  EXPECT_EQ(EBADF, errno);
}

// The descriptors the process has open, by number, with what they name.
std::map<int, std::string> OpenDescriptors() {
  std::map<int, std::string> result;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == NULL) return result;
  while (const struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd == dirfd(dir)) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
    result[fd] = (len < 0) ? "?" : std::string(target, len);
  }
  closedir(dir);
  return result;
}

// The descriptors opened ("+") and closed ("-") from before to after, one
// a line.
std::string DescriptorChanges(const std::map<int, std::string> &before,
                              const std::map<int, std::string> &after) {
  std::string changes;
  for (const auto &fd : after) {
    const auto was = before.find(fd.first);
    if ((was == before.end()) || (was->second != fd.second))
      changes += "+" + std::to_string(fd.first) + " " + fd.second + "\n";
  }
  for (const auto &fd : before) {
    const auto is = after.find(fd.first);
    if ((is == after.end()) || (is->second != fd.second))
      changes += "-" + std::to_string(fd.first) + " " + fd.second + "\n";
  }
  return changes;
}

// Every close of a chunked handle gives back the descriptor of the chunk it
// read last: many opens, reads across the chunks and closes leave the
// process with the descriptors it had, whether the cache shares one
// descriptor per object or opens one per fetch.
TEST_F(T_LibkelvoContents, ChunkedHandlesLeaveNoDescriptor) {
  const char *refcount_settings[] = {"yes", "no"};
  for (const char *refcount : refcount_settings) {
    SCOPED_TRACE(std::string("refcount ") + refcount);
    kelvo_detach_repo(guard_.ctx);
    guard_.ctx = NULL;
    kelvo_fini();
    kelvo_options_set(guard_.opts, "KELVO_CACHE_REFCOUNT", refcount);
    ASSERT_EQ(LIBKELVO_ERR_OK, kelvo_init_v2(guard_.opts));
    ASSERT_EQ(LIBKELVO_ERR_OK,
              kelvo_attach_repo_v2(kContentsRepo, guard_.opts, &guard_.ctx));
    // What a first read opens for good (a plain file only: a chunk read
    // here would hide a descriptor that the chunked closes leave open)
    char buf[700];
    int fd = kelvo_open(guard_.ctx, "/file");
    ASSERT_GE(fd, 0);
    ASSERT_LT(0, kelvo_pread(guard_.ctx, fd, buf, sizeof(buf), 0));
    ASSERT_EQ(0, kelvo_close(guard_.ctx, fd));

    const std::map<int, std::string> before = OpenDescriptors();
    ASSERT_FALSE(before.empty());
    const char *paths[] = {"/chunked", "/chunked_nohash"};
    for (unsigned i = 0; i < 40; ++i) {
      const char *path = paths[i % 2];
      fd = kelvo_open(guard_.ctx, path);
      ASSERT_GE(fd, 0) << path;
      // Pieces that straddle the chunks' borders, from varying offsets
      std::string content;
      ssize_t nbytes;
      for (uint64_t off = i % 7;
           (nbytes = kelvo_pread(guard_.ctx, fd, buf, sizeof(buf), off)) > 0;
           off += nbytes) {
        content.append(buf, nbytes);
      }
      ASSERT_EQ(0, nbytes) << path;
      ASSERT_TRUE(content == contents_->chunked.substr(i % 7)) << path;
      ASSERT_EQ(0, kelvo_close(guard_.ctx, fd)) << path;
    }
    EXPECT_EQ("", DescriptorChanges(before, OpenDescriptors()));
  }
}

TEST_F(T_LibkelvoContents, StatAttrChunked) {
  struct kelvo_attr *attr = kelvo_attr_init();
  EXPECT_EQ(0, kelvo_stat_attr(guard_.ctx, "/chunked", attr));
  EXPECT_EQ(4, attr->dtro_nchunks);
  EXPECT_EQ(0, attr->dtro_is_hash_artificial);
  EXPECT_EQ(contents_->chunked_hash, attr->dtro_checksum);
  EXPECT_EQ(3500, attr->st_size);
  kelvo_attr_free(attr);

  // Without a whole-file hash the digest stands for the chunk list.
  attr = kelvo_attr_init();
  EXPECT_EQ(0, kelvo_stat_attr(guard_.ctx, "/chunked_nohash", attr));
  EXPECT_EQ(4, attr->dtro_nchunks);
  EXPECT_EQ(1, attr->dtro_is_hash_artificial);
  EXPECT_EQ(contents_->chunk_list_hash, attr->dtro_checksum);
  EXPECT_NE(contents_->chunked_hash, attr->dtro_checksum);
  kelvo_attr_free(attr);
}

// Global option strings: each row is a string and what it must give, or
// "(invalid)" when the string is to be refused.
TEST_F(T_Libkelvo, LegacyGlobalOptions) {
  struct Case {
    const char *options;
    const char *key;
    const char *expected;
  } cases[] = {
    {"cache_directory=/a\\,b", "KELVO_CACHE_DIR", "/a,b"},
    {"cache_directory=/a\\\\b", "KELVO_CACHE_DIR", "/a\\b"},
    {"cache_directory=/abc\\", "KELVO_CACHE_DIR", "/abc"},
    {"cache_directory=/a=b", "KELVO_CACHE_DIR", "/a=b"},
    {"cache_dir\\=ectory=/x", "KELVO_CACHE_DIR", "(invalid)"},
    {",,cache_directory=/x,,", "KELVO_CACHE_DIR", "/x"},
    {"", "KELVO_CACHE_DIR", ""},
    {"cachedir=/c", "KELVO_CACHE_DIR", "/c"},
    {"cache_directory=/c,cachedir=", "KELVO_CACHE_DIR", "/c"},
    {"cache_directory=/c,cachedir=/c", "KELVO_CACHE_DIR", "/c"},
    {"cache_directory=/c,cachedir=/abc", "KELVO_CACHE_DIR", "(invalid)"},
    {"bad option", "KELVO_CACHE_DIR", "(invalid)"},
    {"alien_cache=1", "KELVO_ALIEN_CACHE", "(invalid)"},
    {"cache_directory=/c,alien_cache", "KELVO_ALIEN_CACHE", "/c"},
    {"cache_directory=/c,alien_cache,alien_cachedir=/al", "KELVO_ALIEN_CACHE",
     "/al"},
    {"cache_directory=/c", "KELVO_ALIEN_CACHE", "(null)"},
    {"lock_directory=/l", "KELVO_WORKSPACE", "/l"},
    {"cache_directory=/c", "KELVO_WORKSPACE", "(null)"},
    {"syslog_level=2", "KELVO_SYSLOG_LEVEL", "2"},
    {"log_syslog_level=1", "KELVO_SYSLOG_LEVEL", "1"},
    {"", "KELVO_SYSLOG_LEVEL", "3"},
    {"syslog_level=0,log_syslog_level=1", "KELVO_SYSLOG_LEVEL", "(invalid)"},
    {"syslog_level=x", "KELVO_SYSLOG_LEVEL", "(invalid)"},
    {"log_prefix=pre", "KELVO_SYSLOG_PREFIX", "pre"},
    {"log_file=abc", "KELVO_DEBUGLOG", "abc"},
    {"logfile=efg", "KELVO_DEBUGLOG", "efg"},
    {"log_file=abc,logfile=efg", "KELVO_DEBUGLOG", "(invalid)"},
    {"max_open_files=500", "KELVO_NFILES", "500"},
    {"nofiles=600", "KELVO_NFILES", "600"},
    {"nofiles=7,max_open_files=7", "KELVO_NFILES", "7"},
    {"nofiles=999,max_open_files=888", "KELVO_NFILES", "(invalid)"},
    {"max_open_files=0", "KELVO_NFILES", "(null)"},
    {"max_open_files=12a", "KELVO_NFILES", "(invalid)"},
    {"quota_limit=abc", "KELVO_CACHE_DIR", "(invalid)"},
    {"quota_limit=100,quota_threshold=50,rebuild_cachedb,"
     "change_to_cache_directory", "KELVO_CACHE_DIR", ""},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].options);
    kelvo_option_map *opts = kelvo_options_init_legacy(cases[i].options);
    if (std::string(cases[i].expected) == "(invalid)") {
      EXPECT_EQ(NULL, opts);
      kelvo_options_fini(opts);
      continue;
    }
    ASSERT_TRUE(opts != NULL);
    EXPECT_EQ(cases[i].expected, GetOption(opts, cases[i].key));
    EXPECT_EQ("/kelvo", GetOption(opts, "KELVO_MOUNT_DIR"));
    kelvo_options_fini(opts);
  }
}

TEST_F(T_Libkelvo, LegacyRepoOptions) {
  kelvo_option_map *base = kelvo_options_init();

  EXPECT_EQ(NULL, kelvo_options_clone_legacy(base, "repo_name=r.org"));
  EXPECT_EQ(NULL, kelvo_options_clone_legacy(base, "repo_name=r.org,url="));
  EXPECT_EQ(NULL, kelvo_options_clone_legacy(base, "url=x,timeout=2x"));
  EXPECT_EQ(NULL, kelvo_options_clone_legacy(base, "url=x,timeout=-"));
  EXPECT_EQ(NULL, kelvo_options_clone_legacy(base, "url=x,allow_unsigned=1"));
  EXPECT_EQ(NULL, kelvo_options_clone_legacy(base, "url=x,no_such=1"));

  kelvo_option_map *opts = kelvo_options_clone_legacy(
      base, "repo_name=r.org,url=http://a\\,b;http://c,timeout=5,"
            "fallback_proxies=http://fb,blacklist=/bl,allow_unsigned,"
            "deep_mount=/d,tracefile=/t,mountpoint=/m");
  ASSERT_TRUE(opts != NULL);
  EXPECT_EQ("r.org", GetOption(opts, "KELVO_FQRN"));
  EXPECT_EQ("http://a,b;http://c", GetOption(opts, "KELVO_SERVER_URL"));
  EXPECT_EQ("5", GetOption(opts, "KELVO_TIMEOUT"));
  EXPECT_EQ("2", GetOption(opts, "KELVO_TIMEOUT_DIRECT"));
  EXPECT_EQ("DIRECT", GetOption(opts, "KELVO_HTTP_PROXY"));
  EXPECT_EQ("http://fb", GetOption(opts, "KELVO_FALLBACK_PROXY"));
  EXPECT_EQ("/bl", GetOption(opts, "KELVO_BLACKLIST"));
  EXPECT_NE("(null)", GetOption(opts, "KELVO_PUBLIC_KEY"));
  kelvo_options_fini(opts);

  // The base handle's proxy stays unless the string names one.
  kelvo_options_set(base, "KELVO_HTTP_PROXY", "http://base:3128");
  kelvo_options_set(base, "KELVO_CACHE_DIR", "/var/@org@/@fqrn@");
  opts = kelvo_options_clone_legacy(base, "repo_name=test.repo.org,url=u");
  ASSERT_TRUE(opts != NULL);
  EXPECT_EQ("http://base:3128", GetOption(opts, "KELVO_HTTP_PROXY"));
  EXPECT_EQ("/var/test/test.repo.org", GetOption(opts, "KELVO_CACHE_DIR"));
  EXPECT_EQ("", GetOption(opts, "KELVO_FALLBACK_PROXY"));
  EXPECT_EQ("(null)", GetOption(opts, "KELVO_BLACKLIST"));
  kelvo_options_fini(opts);
  opts = kelvo_options_clone_legacy(base, "url=u,proxies=http://p:1|http://q:2");
  ASSERT_TRUE(opts != NULL);
  EXPECT_EQ("http://p:1|http://q:2", GetOption(opts, "KELVO_HTTP_PROXY"));
  kelvo_options_fini(opts);

  // The base handle is not touched by the conversion.
  EXPECT_EQ("(null)", GetOption(base, "KELVO_SERVER_URL"));
  EXPECT_EQ("/var/@org@/@fqrn@", GetOption(base, "KELVO_CACHE_DIR"));
  kelvo_options_fini(base);
}

TEST_F(T_Libkelvo, OptionsHandles) {
  kelvo_option_map *opts = kelvo_options_init();
  EXPECT_EQ("/kelvo", GetOption(opts, "KELVO_MOUNT_DIR"));
  EXPECT_EQ("(null)", GetOption(opts, "KELVO_NO_SUCH_KEY"));
  kelvo_options_set(opts, "KELVO_A", "1");
  EXPECT_EQ("1", GetOption(opts, "KELVO_A"));
  EXPECT_NE(std::string::npos, Dump(opts).find("KELVO_A=1"));
  kelvo_options_unset(opts, "KELVO_A");
  EXPECT_EQ("(null)", GetOption(opts, "KELVO_A"));

  // A clone and its source are independent both ways.
  kelvo_options_set(opts, "KELVO_B", "b");
  kelvo_option_map *clone = kelvo_options_clone(opts);
  kelvo_options_set(opts, "KELVO_B", "changed");
  kelvo_options_set(clone, "KELVO_C", "only-clone");
  EXPECT_EQ("b", GetOption(clone, "KELVO_B"));
  EXPECT_EQ("(null)", GetOption(opts, "KELVO_C"));
  kelvo_option_map *clone2 = kelvo_options_clone(clone);
  kelvo_options_fini(clone);
  EXPECT_EQ("b", GetOption(clone2, "KELVO_B"));
  EXPECT_EQ("only-clone", GetOption(clone2, "KELVO_C"));
  kelvo_options_fini(clone2);
  kelvo_options_fini(opts);
  kelvo_options_fini(NULL);
}

TEST_F(T_Libkelvo, OptionsTaintEnvironment) {
  unsetenv("KELVO_MOUNT_DIR");
  unsetenv("KELVO_T_TAINT");
  kelvo_option_map *quiet = kelvo_options_init_v2(0);
  kelvo_options_set(quiet, "KELVO_T_TAINT", "no");
  EXPECT_EQ(NULL, getenv("KELVO_MOUNT_DIR"));
  EXPECT_EQ(NULL, getenv("KELVO_T_TAINT"));
  kelvo_options_fini(quiet);

  kelvo_option_map *tainting = kelvo_options_init_v2(1);
  ASSERT_TRUE(getenv("KELVO_MOUNT_DIR") != NULL);
  EXPECT_STREQ("/kelvo", getenv("KELVO_MOUNT_DIR"));
  kelvo_options_set(tainting, "KELVO_T_TAINT", "yes");
  ASSERT_TRUE(getenv("KELVO_T_TAINT") != NULL);
  EXPECT_STREQ("yes", getenv("KELVO_T_TAINT"));
  // A clone keeps tainting.
  kelvo_option_map *clone = kelvo_options_clone(tainting);
  kelvo_options_set(clone, "KELVO_T_TAINT", "clone");
  EXPECT_STREQ("clone", getenv("KELVO_T_TAINT"));
  kelvo_options_unset(clone, "KELVO_T_TAINT");
  EXPECT_EQ(NULL, getenv("KELVO_T_TAINT"));
  kelvo_options_fini(clone);
  kelvo_options_fini(tainting);
  unsetenv("KELVO_MOUNT_DIR");
}

TEST_F(T_Libkelvo, OptionsParse) {
  kelvo_option_map *opts = kelvo_options_init();
  kelvo_options_set(opts, "KELVO_KEEP", "kept");
  const std::string before = Dump(opts);
  EXPECT_EQ(-1, kelvo_options_parse(opts, "no_such_dir/kelvo.conf"));
  EXPECT_EQ(before, Dump(opts));

  FILE *f = fopen("libkelvo_options.conf", "w");
  ASSERT_TRUE(f != NULL);
  fprintf(f, "KELVO_FROM_FILE=yes\nKELVO_KEEP=replaced\n");
  fclose(f);
  EXPECT_EQ(0, kelvo_options_parse(opts, "libkelvo_options.conf"));
  EXPECT_EQ("yes", GetOption(opts, "KELVO_FROM_FILE"));
  EXPECT_EQ("replaced", GetOption(opts, "KELVO_KEEP"));
  unlink("libkelvo_options.conf");
  kelvo_options_fini(opts);
}

TEST_F(T_Libkelvo, StringList) {
  char **list = NULL;
  size_t listlen = 0;
  size_t buflen = 0;
  AppendStringToList(NULL, &list, &listlen, &buflen);
  ASSERT_TRUE(list != NULL);
  EXPECT_EQ(5U, buflen);
  EXPECT_EQ(0U, listlen);
  EXPECT_EQ(NULL, list[0]);

  // Growth to length * 2 + 5 once the next string and the terminator
  // would no longer fit.
  const size_t expected_buflen[] = {5, 5, 5, 5, 13, 13, 13, 13, 13, 13, 13,
                                    13, 29};
  for (unsigned i = 0; i < sizeof(expected_buflen) / sizeof(size_t); ++i) {
    const std::string name = "entry" + std::to_string(i);
    AppendStringToList(name.c_str(), &list, &listlen, &buflen);
    EXPECT_EQ(i + 1, listlen);
    EXPECT_EQ(expected_buflen[i], buflen) << i;
    EXPECT_EQ(NULL, list[listlen]);
  }
  for (unsigned i = 0; i < listlen; ++i)
    EXPECT_EQ("entry" + std::to_string(i), list[i]);
  kelvo_list_free(list);
  kelvo_list_free(NULL);
}

TEST_F(T_Libkelvo, StatList) {
  kelvo_stat_t *list = NULL;
  size_t listlen = 0;
  size_t buflen = 0;
  for (unsigned i = 0; i < 6; ++i) {
    kelvo_stat_t st;
    memset(&st, 0, sizeof(st));
    st.name = strdup(("n" + std::to_string(i)).c_str());
    st.info.st_size = i;
    AppendStatToList(st, &list, &listlen, &buflen);
  }
  EXPECT_EQ(6U, listlen);
  EXPECT_EQ(13U, buflen);
  for (unsigned i = 0; i < listlen; ++i) {
    EXPECT_EQ("n" + std::to_string(i), list[i].name);
    EXPECT_EQ(static_cast<off_t>(i), list[i].info.st_size);
    free(list[i].name);
  }
  free(list);
}

TEST_F(T_Libkelvo, Records) {
  struct kelvo_attr *attr = kelvo_attr_init();
  EXPECT_EQ(1U, attr->version);
  EXPECT_EQ(128U, attr->size);
  EXPECT_EQ(0U, attr->st_ino);
  EXPECT_EQ(0, attr->dtro_nchunks);
  EXPECT_EQ(NULL, attr->dtro_checksum);
  EXPECT_EQ(NULL, attr->dtro_xattrs);
  // Everything filled in is released with the record (the sanitizer build
  // reports what would be left).
  attr->dtro_checksum = strdup("abc");
  attr->dtro_symlink = strdup("");
  attr->dtro_name = strdup("name");
  attr->dtro_parent = strdup("/parent");
  XattrList *xattrs = new XattrList();
  xattrs->Set("user.a", "b");
  attr->dtro_xattrs = xattrs;
  kelvo_attr_free(attr);
  kelvo_attr_free(NULL);

  struct kelvo_nc_attr *nc_attr = kelvo_nc_attr_init();
  EXPECT_EQ(NULL, nc_attr->mountpoint);
  EXPECT_EQ(0U, nc_attr->ctr_external_file_size);
  nc_attr->mountpoint = strdup("");
  nc_attr->hash = strdup("0123");
  kelvo_nc_attr_free(nc_attr);
  kelvo_nc_attr_free(NULL);
}
