/*
 * Boots file systems and mount points from option values and checks the boot status, the error
 * text and the objects that result. The fixture gives each test a temporary cache and an options
 * manager; most mount tests first call CreateMiniRepository, which fills in further options and
 * the repository path. A FileSystem comes first, a MountPoint is created on top of it and is
 * destroyed before it, and one process holds a single FileSystem at a time. Creating a fuse file
 * system moves the process into its workspace, so relative paths depend on what was created
 * before. Many tests change the options step by step, which makes the order of their blocks and
 * table rows part of the test.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvo/cache_posix.h"
#include "kelvo/cache_stream.h"
#include "kelvo/cache_tiered.h"
#include "kelvo/catalog_mgr_client.h"
#include "kelvo/compression/compression.h"
#include "kelvo/crypto/signature.h"
#include "kelvo/fuse_evict.h"
#include "kelvo/fuse_notify.h"
#include "kelvo/glue_buffer.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/magic_xattr.h"
#include "kelvo/mountpoint.h"
#include "kelvo/network/download.h"
#include "kelvo/options.h"
#include "kelvo/statistics.h"
#include "kelvo/telemetry_aggregator.h"
#include "kelvo/telemetry_aggregator_influx.h"
#include "kelvo/tracer.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "kelvo/util/uuid.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/crypto_helper.h"
#include "test/common/testutil.h"
#include "test/common/process_state_check.h"
#include "test/common/wait.h"

namespace {
// The host strings are plain names, not servers: kConfigRepoName is used as a directory below the
// mount directory, kOtherRepoName as a name that the served repository does not carry.
const char *const kRepoName = CatalogTestTool::kRepoName;
const char *const kConfigRepoName = "config.test.io";
const char *const kOtherRepoName = "other.test.io";
}  // anonymous namespace

class T_MountPoint : public ::testing::Test {
  // The first member, so that it restores last: the options managers and
  // fetchers of the tests export variables and ignore SIGPIPE for the whole
  // process.
  ProcessStateGuard process_state_guard_;

 protected:
  // -1 marks that SetUp has not opened the start directory yet.
  T_MountPoint() : fd_cwd_(-1), used_fds_(0), uuid_dummy_(NULL) {}

  virtual void SetUp() {
    repo_path_ = "repo";
    // Made before the descriptors are counted, so anything its creation leaves open belongs to the
    // baseline and is not reported as a leak.
    uuid_dummy_ = kelvo::Uuid::Create("");
    // Taken before fd_cwd_ is opened; TearDown closes that descriptor again before it compares.
    used_fds_ = GetNoUsedFds();
    // A handle on the start directory. File systems change the working directory, and fchdir on
    // this descriptor leads back wherever the process has moved to.
    fd_cwd_ = open(".", O_RDONLY);
    ASSERT_GE(fd_cwd_, 0);
    tmp_path_ = CreateTempDir("./kelvo_ut_cache");
    // The path is relative to the start directory. A file system created after another one,
    // without a return to the start, therefore resolves it below the previous workspace and finds
    // an empty cache.
    options_mgr_.SetValue("KELVO_CACHE_BASE", tmp_path_);
    options_mgr_.SetValue("KELVO_SHARED_CACHE", "no");
    // No retries, so the tests that expect a failed download get their failure at once.
    options_mgr_.SetValue("KELVO_MAX_RETRIES", "0");
    fs_info_.name = "unit-test";
    fs_info_.options_mgr = &options_mgr_;
    // Nothing exists here, so no config repository is found below it. Blacklist replaces the value
    // to supply one.
    options_mgr_.SetValue("KELVO_MOUNT_DIR", "/no/such/dir");
  }

  virtual void TearDown() {
    delete uuid_dummy_;
    uuid_dummy_ = NULL;
    // Must come before the removals, because tmp_path_ is relative to the start directory. The
    // ASSERT leaves the function on failure, so nothing is removed relative to a wrong directory.
    ASSERT_EQ(0, fchdir(fd_cwd_));
    close(fd_cwd_);
    if (!tmp_path_.empty()) RemoveTree(tmp_path_);
    if (!repo_path_.empty()) RemoveTree(repo_path_);
    // The test body has returned by now and its local file systems and mount points are gone, so a
    // higher count means that one of them or the test kept a descriptor.
    EXPECT_EQ(used_fds_, GetNoUsedFds()) << ShowOpenFiles();
  }

  // Reach into the parts the tests look at.
  static void SetType(FileSystem *fs, FileSystem::Type type) {
    // Test bodies are classes derived from this fixture, and C++ friendship is not inherited.
    // Access to members that are not public therefore goes through these static helpers instead of
    // the tests themselves.
    fs->type_ = type;
  }
  static void SetCacheMgrInstance(FileSystem *fs, const std::string &name) {
    fs->cache_mgr_instance_ = name;
  }
  static std::string MkCacheParm(FileSystem *fs, const std::string &generic,
                                 const std::string &instance) {
    return fs->MkCacheParm(generic, instance);
  }
  static bool CheckInstanceName(FileSystem *fs, const std::string &name) {
    return fs->CheckInstanceName(name);
  }
  static bool CheckPosixCacheSettings(
      FileSystem *fs, const FileSystem::PosixCacheSettings &settings) {
    return fs->CheckPosixCacheSettings(settings);
  }
  static std::string NfsMapsDir(FileSystem *fs) { return fs->nfs_maps_dir_; }
  static CacheManager *Upper(CacheManager *tiered) {
    // The cast is unchecked, here and in Lower: call them only on a manager whose id() is
    // kTieredCacheManager. The tests assert that first where they look inside.
    return static_cast<TieredCacheManager *>(tiered)->upper_;
  }
  static CacheManager *Lower(CacheManager *tiered) {
    return static_cast<TieredCacheManager *>(tiered)->lower_;
  }
  static std::vector<std::string> TracingHeaders(
      download::DownloadManager *mgr) {
    return mgr->http_tracing_headers_;
  }
  static bool TracingEnabled(download::DownloadManager *mgr) {
    return mgr->enable_http_tracing_;
  }
  static unsigned ProxyResetDelay(download::DownloadManager *mgr) {
    return mgr->opt_proxy_groups_reset_after_;
  }
  static unsigned MetalinkResetDelay(download::DownloadManager *mgr) {
    return mgr->opt_metalink_.reset_after;
  }
  static bool FollowsRedirects(download::DownloadManager *mgr) {
    return mgr->follow_redirects_;
  }
  static int SendRate(perf::TelemetryAggregator *aggr) {
    return aggr->send_rate_sec_;
  }
  static std::string InfluxHost(perf::TelemetryAggregator *aggr) {
    // Also an unchecked cast; it holds for an aggregator that was configured with the KELVO_INFLUX
    // options.
    return static_cast<perf::TelemetryAggregatorInflux *>(aggr)->influx_host_;
  }
  // One period of the telemetry thread, without waiting for it.
  static void SendTelemetryNow(perf::TelemetryAggregator *aggr) {
    // The order matters: the selected counters are refreshed first, then the snapshot fills
    // counters_ and timestamp_, and the push comes last.
    aggr->ManuallyUpdateSelectedCounters();
    aggr->statistics_->SnapshotCounters(&aggr->counters_, &aggr->timestamp_);
    aggr->PushMetrics();
  }

  // Replaces the line of key in the repository's manifest by line (drops it
  // when line is empty) and signs the manifest again with the repository's
  // own key.
  void ResignManifest(const char key, const std::string &line) {
    const std::string manifest_path = repo_path_ + "/.kelvopublished";
    std::string signed_text;
    const int fd = open(manifest_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const bool read_ok = SafeReadToString(fd, &signed_text);
    // Closed before the result is checked, since a failing ASSERT returns and would leave the
    // descriptor open.
    close(fd);
    ASSERT_TRUE(read_ok);
    // The signed part ends at the "--" line. The old signature behind it no longer fits the
    // changed text and is dropped.
    std::string body = signed_text.substr(0, signed_text.find("--\n"));
    // Looks for the key behind a line break, so a letter in the middle of a line does not match.
    // The first line of the manifest can't be replaced this way.
    const size_t start = body.find(std::string("\n") + key);
    ASSERT_NE(std::string::npos, start);
    const size_t end = body.find('\n', start + 1);
    // start is the line break before the line, end the one that closes it. With start 10 and end
    // 15 the text is at 11 to 14, and the 5 characters from 11 on are its text and its line break.
    // An empty line removes both.
    body.replace(start + 1, end - start, line.empty() ? "" : line + "\n");

    signature::SignatureManager signer;
    signer.Init();
    const bool loaded =
        signer.LoadCertificatePath(repo_path_ + "/testrepo.crt") &&
        signer.LoadPrivateKeyPath(repo_path_ + "/testrepo.key", "");
    // Signs even if loading failed; the letter is used only after loaded has been asserted. This
    // way Fini runs on both paths.
    const std::string letter =
        test_crypto::SignLetter(body, false, shash::kSha1, &signer);
    signer.Fini();
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(SafeWriteToFile(letter, manifest_path, 0600));
  }

  std::string GetOption(const std::string &key) {
    std::string value;
    EXPECT_TRUE(options_mgr_.GetValue(key, &value)) << key;
    return value;
  }

  // Holds a pointer to options_mgr_, so a test can change an option after SetUp and the next
  // Create sees it.
  FileSystem::FileSystemInfo fs_info_;
  SimpleOptionsParser options_mgr_;
  std::string tmp_path_;
  // Passed by pointer to CreateMiniRepository, so tests must use the value after that call and not
  // the one from SetUp.
  std::string repo_path_;
  int fd_cwd_;
  unsigned used_fds_;
  kelvo::Uuid *uuid_dummy_;
};

//------------------------------------------------------------------------------
// The file system

TEST_F(T_MountPoint, CreateBasic) {
  FileSystem *fs = FileSystem::Create(fs_info_);
  ASSERT_TRUE(fs != NULL);
  EXPECT_TRUE(fs->IsValid()) << fs->boot_error();
  delete fs;

  // Works because the first one is deleted: OneFileSystemPerProcess shows that a second one beside
  // it ends the process.
  fs = FileSystem::Create(fs_info_);
  ASSERT_TRUE(fs != NULL);
  EXPECT_TRUE(fs->IsValid()) << fs->boot_error();
  delete fs;
}

TEST_F(T_MountPoint, MkCacheParm) {
  UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
  ASSERT_TRUE(fs.IsValid());
  // For a named instance the name goes in behind the common prefix: KELVO_CACHE_TYPE with "ceph"
  // becomes KELVO_CACHE_ceph_TYPE. The default instance keeps the generic key.
  SetCacheMgrInstance(fs.weak_ref(), "ceph");
  EXPECT_EQ("KELVO_CACHE_ceph_TYPE",
            MkCacheParm(fs.weak_ref(), "KELVO_CACHE_TYPE", "ceph"));
  SetCacheMgrInstance(fs.weak_ref(), FileSystem::kDefaultCacheMgrInstance);
  EXPECT_EQ("KELVO_CACHE_TYPE",
            MkCacheParm(fs.weak_ref(), "KELVO_CACHE_TYPE", "default"));
  // The legacy names of the default instance apply only while the generic
  // key is undefined.
  EXPECT_EQ("KELVO_QUOTA_LIMIT",
            MkCacheParm(fs.weak_ref(), "KELVO_CACHE_QUOTA_LIMIT", "default"));
  // With the generic key defined, the same call that gave KELVO_QUOTA_LIMIT now returns the
  // generic name.
  options_mgr_.SetValue("KELVO_CACHE_QUOTA_LIMIT", "10");
  EXPECT_EQ("KELVO_CACHE_QUOTA_LIMIT",
            MkCacheParm(fs.weak_ref(), "KELVO_CACHE_QUOTA_LIMIT", "default"));
}

TEST_F(T_MountPoint, CheckInstanceName) {
  UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
  ASSERT_TRUE(fs.IsValid());
  EXPECT_TRUE(CheckInstanceName(fs.weak_ref(), "ceph"));
  // Letters, digits and an underscore pass at 12 characters. Below, a blank fails, and so does a
  // name of 31 letters, so the length limit lies between the two.
  EXPECT_TRUE(CheckInstanceName(fs.weak_ref(), "cephCache_01"));
  EXPECT_FALSE(CheckInstanceName(fs.weak_ref(), "ceph cache 01"));
  EXPECT_FALSE(
      CheckInstanceName(fs.weak_ref(), "aNameThatIsLongerThanItShouldBe"));
}

TEST_F(T_MountPoint, CheckPosixCacheSettings) {
  UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
  ASSERT_TRUE(fs.IsValid());
  // One settings object is changed step by step, so every check also depends on the flags set
  // before it. The defaults and a plain alien cache pass.
  FileSystem::PosixCacheSettings settings;
  EXPECT_TRUE(CheckPosixCacheSettings(fs.weak_ref(), settings));
  settings.is_alien = true;
  EXPECT_TRUE(CheckPosixCacheSettings(fs.weak_ref(), settings));
  // An alien cache can be neither shared nor managed by a quota; the two flags are tried one at a
  // time, so each must be rejected on its own.
  settings.is_shared = true;
  EXPECT_FALSE(CheckPosixCacheSettings(fs.weak_ref(), settings));
  settings.is_shared = false;
  settings.is_managed = true;
  EXPECT_FALSE(CheckPosixCacheSettings(fs.weak_ref(), settings));
  // Shared and managed together are fine once the cache is no longer alien.
  settings.is_shared = true;
  settings.is_alien = false;
  EXPECT_TRUE(CheckPosixCacheSettings(fs.weak_ref(), settings));
  // The same flags that just passed for fuse must fail for the library, so the verdict depends on
  // the type of the file system as well as on the settings.
  SetType(fs.weak_ref(), FileSystem::kFsLibrary);
  EXPECT_FALSE(CheckPosixCacheSettings(fs.weak_ref(), settings));
  SetType(fs.weak_ref(), FileSystem::kFsFuse);
  settings.cache_base_defined = true;
  EXPECT_TRUE(CheckPosixCacheSettings(fs.weak_ref(), settings));
  // The base directory alone passed; naming the cache directory in addition is a contradiction and
  // fails.
  settings.cache_dir_defined = true;
  EXPECT_FALSE(CheckPosixCacheSettings(fs.weak_ref(), settings));
}

TEST_F(T_MountPoint, TriageCacheMgr) {
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
    EXPECT_EQ("default", fs->cache_mgr_instance());
  }
  // Fails on the instance name itself, before any type is looked up.
  options_mgr_.SetValue("KELVO_CACHE_PRIMARY", "string with spaces");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailCacheDir, fs->boot_status());
  }
  // A valid name this time, but KELVO_CACHE_foo_TYPE is undefined. The status is the same as for
  // the bad name; the error text, with nothing behind its colon, tells the two apart.
  options_mgr_.SetValue("KELVO_CACHE_PRIMARY", "foo");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailCacheDir, fs->boot_status());
    EXPECT_EQ("invalid cache manager type for 'foo':", fs->boot_error());
  }
  // Naming the default instance must give the same result as leaving the option out, as in the
  // first block.
  options_mgr_.SetValue("KELVO_CACHE_PRIMARY", "default");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
    EXPECT_EQ("default", fs->cache_mgr_instance());
  }
}

TEST_F(T_MountPoint, RamCacheMgr) {
  // The instance is called "ram" and has the type "ram". The name chosen here is what appears
  // inside the option keys that follow.
  options_mgr_.SetValue("KELVO_CACHE_PRIMARY", "ram");
  options_mgr_.SetValue("KELVO_CACHE_ram_TYPE", "ram");
  options_mgr_.SetValue("KELVO_CACHE_ram_SIZE", "75");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
    EXPECT_EQ("ram", fs->cache_mgr_instance());
    EXPECT_EQ(kRamCacheManager, fs->cache_mgr()->id());
  }
  // An unknown allocator fails the boot instead of falling back to a default; the next block
  // repairs the value and keeps the other options.
  options_mgr_.SetValue("KELVO_CACHE_ram_MALLOC", "unknown");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOptions, fs->boot_status());
  }
  options_mgr_.SetValue("KELVO_CACHE_ram_MALLOC", "libc");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
  }
}

TEST_F(T_MountPoint, TieredCacheMgr) {
  // The options grow from block to block. Without both an upper and a lower layer the boot must
  // stop with an options error, first with neither and then with only the upper one.
  options_mgr_.SetValue("KELVO_CACHE_PRIMARY", "tiered");
  options_mgr_.SetValue("KELVO_CACHE_tiered_TYPE", "tiered");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOptions, fs->boot_status());
  }
  options_mgr_.SetValue("KELVO_CACHE_tiered_UPPER", "ram_upper");
  options_mgr_.SetValue("KELVO_CACHE_ram_upper_TYPE", "ram");
  options_mgr_.SetValue("KELVO_CACHE_ram_upper_SIZE", "75");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOptions, fs->boot_status());
  }
  options_mgr_.SetValue("KELVO_CACHE_tiered_LOWER", "posix_lower");
  options_mgr_.SetValue("KELVO_CACHE_posix_lower_TYPE", "posix");
  // The lower layer has its own base option; the generic KELVO_CACHE_BASE from SetUp does not name
  // the directory of a named instance.
  options_mgr_.SetValue("KELVO_CACHE_posix_lower_BASE", tmp_path_);
  options_mgr_.SetValue("KELVO_CACHE_posix_lower_SHARED", "false");
  options_mgr_.SetValue("KELVO_CACHE_posix_lower_QUOTA_LIMIT", "0");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
    EXPECT_EQ("tiered", fs->cache_mgr_instance());
    // An ASSERT, because Upper and Lower cast without a check in the lines after it.
    ASSERT_EQ(kTieredCacheManager, fs->cache_mgr()->id());
    EXPECT_EQ(kRamCacheManager, Upper(fs->cache_mgr())->id());
    EXPECT_EQ(kPosixCacheManager, Lower(fs->cache_mgr())->id());
    // Nothing was mounted yet, so there is no breadcrumb; the call must still work through the
    // layers.
    EXPECT_FALSE(fs->cache_mgr()->LoadBreadcrumb(fs_info_.name).IsValid());
  }
  // Replaces only the lower layer; two RAM caches on top of each other are accepted.
  options_mgr_.SetValue("KELVO_CACHE_tiered_LOWER", "ram_lower");
  options_mgr_.SetValue("KELVO_CACHE_ram_lower_TYPE", "ram");
  options_mgr_.SetValue("KELVO_CACHE_ram_lower_SIZE", "75");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
    EXPECT_EQ("tiered", fs->cache_mgr_instance());
    EXPECT_EQ(kTieredCacheManager, fs->cache_mgr()->id());
  }
  // The instance names itself as its lower layer. Following the definitions would not end, so the
  // boot must detect the repetition and name the instance.
  options_mgr_.SetValue("KELVO_CACHE_tiered_LOWER", "tiered");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailCacheDir, fs->boot_status());
    EXPECT_EQ("circular cache definition: tiered", fs->boot_error());
  }
}

TEST_F(T_MountPoint, TieredComplex) {
  // Describes a tree two levels deep: "tiered" has tiered_upper and tiered_lower, the upper one
  // holds uu_ram and ul_ram, the lower one lu_posix and ll_posix. In the leaf names the first
  // letter is the branch and the second the layer within it.
  const char *keys[][2] = {
    {"KELVO_WORKSPACE", "."},
    {"KELVO_CACHE_PRIMARY", "tiered"},
    {"KELVO_CACHE_tiered_TYPE", "tiered"},
    {"KELVO_CACHE_tiered_UPPER", "tiered_upper"},
    {"KELVO_CACHE_tiered_upper_TYPE", "tiered"},
    {"KELVO_CACHE_tiered_upper_UPPER", "uu_ram"},
    {"KELVO_CACHE_tiered_upper_LOWER", "ul_ram"},
    {"KELVO_CACHE_uu_ram_TYPE", "ram"},
    {"KELVO_CACHE_uu_ram_SIZE", "75"},
    {"KELVO_CACHE_ul_ram_TYPE", "ram"},
    {"KELVO_CACHE_ul_ram_SIZE", "75"},
    {"KELVO_CACHE_tiered_LOWER", "tiered_lower"},
    {"KELVO_CACHE_tiered_lower_TYPE", "tiered"},
    {"KELVO_CACHE_tiered_lower_UPPER", "lu_posix"},
    {"KELVO_CACHE_tiered_lower_LOWER", "ll_posix"},
    {"KELVO_CACHE_lu_posix_TYPE", "posix"},
    {"KELVO_CACHE_lu_posix_SHARED", "false"},
    {"KELVO_CACHE_lu_posix_QUOTA_LIMIT", "0"},
    {"KELVO_CACHE_ll_posix_TYPE", "posix"},
    {"KELVO_CACHE_ll_posix_SHARED", "false"},
    {"KELVO_CACHE_ll_posix_QUOTA_LIMIT", "0"},
  };
  for (unsigned i = 0; i < sizeof(keys) / sizeof(keys[0]); ++i)
    options_mgr_.SetValue(keys[i][0], keys[i][1]);
  // Each of the two disk caches gets a directory of its own; the paths are built here because
  // tmp_path_ is not known to the table.
  options_mgr_.SetValue("KELVO_CACHE_lu_posix_BASE", tmp_path_ + "/lu");
  options_mgr_.SetValue("KELVO_CACHE_ll_posix_BASE", tmp_path_ + "/ll");

  UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
  EXPECT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
  EXPECT_EQ("tiered", fs->cache_mgr_instance());
  ASSERT_EQ(kTieredCacheManager, fs->cache_mgr()->id());
  CacheManager *upper = Upper(fs->cache_mgr());
  CacheManager *lower = Lower(fs->cache_mgr());
  // Checked before the helpers are applied a second time, as these two must be tiered managers
  // themselves.
  ASSERT_EQ(kTieredCacheManager, upper->id());
  ASSERT_EQ(kTieredCacheManager, lower->id());
  EXPECT_EQ(kRamCacheManager, Upper(upper)->id());
  EXPECT_EQ(kRamCacheManager, Lower(upper)->id());
  EXPECT_EQ(kPosixCacheManager, Upper(lower)->id());
  EXPECT_EQ(kPosixCacheManager, Lower(lower)->id());
  EXPECT_FALSE(fs->cache_mgr()->LoadBreadcrumb(fs_info_.name).IsValid());
  // Ended explicitly, so that the clean-up below works on files no longer in use.
  fs.Destroy();
  // The workspace was the start directory: its uuid file stays behind.
  ASSERT_EQ(0, fchdir(fd_cwd_));
  unlink("uuid");
}

TEST_F(T_MountPoint, CacheSettings) {
  // The blocks below share one options manager, and each one undoes or adds just a few keys. To
  // see what a block tests, follow the options from the top.
  const std::string base = tmp_path_;
  std::string alien = base + "/alien";
  // An alien cache without a quota, so the shared flag is the reason for the first failure.
  options_mgr_.SetValue("KELVO_ALIEN_CACHE", alien);
  options_mgr_.SetValue("KELVO_QUOTA_LIMIT", "-1");
  options_mgr_.SetValue("KELVO_SHARED_CACHE", "yes");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOptions, fs->boot_status());
  }
  options_mgr_.UnsetValue("KELVO_SHARED_CACHE");
  // No longer shared, but the positive limit makes the cache managed, which an alien cache can't
  // be either.
  options_mgr_.SetValue("KELVO_QUOTA_LIMIT", "10");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOptions, fs->boot_status());
  }
  options_mgr_.SetValue("KELVO_QUOTA_LIMIT", "-1");
  // An NFS source goes together with an alien cache, once the limit is back at -1.
  options_mgr_.SetValue("KELVO_NFS_SOURCE", "yes");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
  }
  options_mgr_.UnsetValue("KELVO_NFS_SOURCE");
  // From here on the library type is used, for which a shared cache is rejected.
  fs_info_.type = FileSystem::kFsLibrary;
  options_mgr_.SetValue("KELVO_SHARED_CACHE", "yes");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOptions, fs->boot_status());
  }
  options_mgr_.UnsetValue("KELVO_SHARED_CACHE");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
    // The library reports its workspace by path; the fuse file system further down reports ".",
    // the directory it has moved into. In both cases the alien cache path is separate from the
    // workspace.
    EXPECT_EQ(base + "/unit-test", fs->workspace());
    ASSERT_EQ(kPosixCacheManager, fs->cache_mgr()->id());
    EXPECT_EQ(alien,
              static_cast<PosixCacheManager *>(fs->cache_mgr())->cache_path());
  }
  fs_info_.type = FileSystem::kFsFuse;
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
    EXPECT_EQ(".", fs->workspace());
    ASSERT_EQ(kPosixCacheManager, fs->cache_mgr()->id());
    EXPECT_EQ(alien,
              static_cast<PosixCacheManager *>(fs->cache_mgr())->cache_path());
  }
  RemoveTree(base + "/unit-test");
  options_mgr_.UnsetValue("KELVO_ALIEN_CACHE");
  options_mgr_.SetValue("KELVO_NFS_SOURCE", "yes");
  // With a shared directory the file system counts as a highly available NFS source, and its maps
  // are kept there. Cache and workspace both stay in the current directory.
  options_mgr_.SetValue("KELVO_NFS_SHARED", base + "/nfs");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
    EXPECT_TRUE(fs->IsNfsSource());
    EXPECT_TRUE(fs->IsHaNfsSource());
    ASSERT_EQ(kPosixCacheManager, fs->cache_mgr()->id());
    EXPECT_EQ(".",
              static_cast<PosixCacheManager *>(fs->cache_mgr())->cache_path());
    EXPECT_EQ(".", fs->workspace());
    EXPECT_EQ(base + "/nfs", NfsMapsDir(fs.weak_ref()));
  }
  // KELVO_CACHE_BASE is still set from SetUp, and both options at once are an error. Taking away
  // the base, below, is enough to make the boot succeed.
  options_mgr_.SetValue("KELVO_CACHE_DIR", base + "/cachedir_direct");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOptions, fs->boot_status());
  }
  options_mgr_.UnsetValue("KELVO_CACHE_BASE");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
  }
}

TEST_F(T_MountPoint, SharedDirectory) {
  // Forks before the parent creates its file system: the child gets a copy of the parent's memory
  // and would otherwise inherit the mark that one is alive.
  const pid_t pid = fork();
  if (pid == -1) abort();
  if (pid == 0) {
    // Another name on the same cache base. The two processes run side by side, and neither may
    // keep the other from booting.
    fs_info_.name = "other";
    FileSystem *fs = FileSystem::Create(fs_info_);
    // _exit: the parent's exit handlers, the leak check among them, must
    // not run in the child
    _exit(fs->boot_status() == loader::kFailOk ? 0 : 1);
  }
  UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
  EXPECT_TRUE(fs->IsValid()) << fs->boot_error();
  int status;
  // Waits while the parent still holds its own file system, then takes the child's verdict from
  // its exit code: 0 for a good boot.
  EXPECT_NE(-1, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(T_MountPoint, CrashGuard) {
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    EXPECT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
    // An orderly end removes the traces of a run, so a first boot on an empty cache reports no
    // crash.
    EXPECT_FALSE(fs->found_previous_crash());
  }
  // The process is now inside the first workspace, and the next file system resolves its relative
  // cache base from here. The directory must therefore be created from here too.
  MkdirDeep(tmp_path_ + "/unit-test", 0700, false);
  // Stands in for a process that died: its marker file "running.unit-test" is found when the next
  // file system boots, which must succeed and report the crash.
  const int fd =
      open((tmp_path_ + "/unit-test/running.unit-test").c_str(),
           O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
  EXPECT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
  EXPECT_TRUE(fs->found_previous_crash());
}

TEST_F(T_MountPoint, LockWorkspace) {
  int pipe_sync[2];
  // The pipe makes the child wait until the parent has finished its Create, so that the two do not
  // race for the workspace.
  MakePipe(pipe_sync);
  const pid_t pid = fork();
  if (pid == -1) abort();
  if (pid == 0) {
    pid_t token;
    SafeRead(pipe_sync[0], &token, sizeof(token));
    FileSystem *fs = FileSystem::Create(fs_info_);
    // The exit code carries the boot status to the parent: 0 booted, 1 workspace locked, 2 any
    // other failure.
    if (fs->boot_status() == loader::kFailOk) exit(0);
    if (fs->boot_status() == loader::kFailLockWorkspace) exit(1);
    exit(2);
  }
  UniquePtr<FileSystem> fs01(FileSystem::Create(fs_info_));
  // Releases the child. The value written is of no interest; the child just needs this many bytes
  // to return from its read.
  SafeWrite(pipe_sync[1], &pid, sizeof(pid));
  int status;
  EXPECT_NE(-1, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  // Exactly one of the two processes may own the workspace. Either winner is accepted; both
  // booting, both locked out or any other status fails.
  EXPECT_TRUE(((fs01->boot_status() == loader::kFailOk) &&
               (WEXITSTATUS(status) == 1)) ||
              ((fs01->boot_status() == loader::kFailLockWorkspace) &&
               (WEXITSTATUS(status) == 0)));
  ClosePipe(pipe_sync);
}

TEST_F(T_MountPoint, UuidCache) {
  std::string cached_uuid;
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    ASSERT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
    cached_uuid = fs->uuid_cache()->uuid();
  }
  // Back to the start directory, so that the relative cache base names the same cache again.
  // Without this step the second file system would sit in a fresh cache and have a new identifier.
  ASSERT_EQ(0, fchdir(fd_cwd_));
  UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
  ASSERT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
  EXPECT_EQ(cached_uuid, fs->uuid_cache()->uuid());
}

//------------------------------------------------------------------------------
// Mounting a repository

TEST_F(T_MountPoint, MountLatest) {
  CreateMiniRepository(&options_mgr_, &repo_path_);
  ASSERT_TRUE(HasSuffix(repo_path_, "repo", false));
  UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
  ASSERT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();

  std::string root_hash;
  EXPECT_TRUE(options_mgr_.GetValue("KELVO_ROOT_HASH", &root_hash));
  // CreateMiniRepository has set the hash. With the option gone, the mount must find the newest
  // root catalog by itself and arrive at the same hash, and the catalog is not fixed.
  options_mgr_.UnsetValue("KELVO_ROOT_HASH");
  {
    UniquePtr<MountPoint> mp(MountPoint::Create(kRepoName, fs.weak_ref()));
    EXPECT_EQ(loader::kFailOk, mp->boot_status()) << mp->boot_error();
    EXPECT_EQ(root_hash, mp->catalog_mgr()->GetRootHash().ToString());
    EXPECT_FALSE(mp->fixed_catalog());
    // The mount leaves a breadcrumb in the cache, which the second mount below then finds.
    EXPECT_TRUE(fs->cache_mgr()->LoadBreadcrumb(kRepoName).IsValid());
  }
  UniquePtr<MountPoint> mp(MountPoint::Create(kRepoName, fs.weak_ref()));
  EXPECT_EQ(loader::kFailOk, mp->boot_status()) << mp->boot_error();
}

TEST_F(T_MountPoint, MountMulti) {
  CreateMiniRepository(&options_mgr_, &repo_path_);
  UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
  ASSERT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
  UniquePtr<MountPoint> mp01(MountPoint::Create(kRepoName, fs.weak_ref()));
  EXPECT_EQ(loader::kFailOk, mp01->boot_status()) << mp01->boot_error();
  UniquePtr<MountPoint> mp02(MountPoint::Create(kRepoName, fs.weak_ref()));
  EXPECT_EQ(loader::kFailOk, mp02->boot_status()) << mp02->boot_error();
  // KELVO_ROOT_HASH is still set here, unlike in MountLatest, and a mount pinned to a hash counts
  // as fixed.
  EXPECT_TRUE(mp02->fixed_catalog());
  // The reverse order of creation, and both before the file system they were given a pointer to.
  mp02.Destroy();
  mp01.Destroy();
}

TEST_F(T_MountPoint, MountErrors) {
  CreateMiniRepository(&options_mgr_, &repo_path_);
  UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
  ASSERT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
  {
    // With a root hash given, the mount goes through even under this name and ends at exactly that
    // catalog.
    UniquePtr<MountPoint> mp(MountPoint::Create("test", fs.weak_ref()));
    EXPECT_EQ(loader::kFailOk, mp->boot_status()) << mp->boot_error();
    std::string root_hash;
    EXPECT_TRUE(options_mgr_.GetValue("KELVO_ROOT_HASH", &root_hash));
    EXPECT_EQ(root_hash, mp->catalog_mgr()->GetRootHash().ToString());
  }
  options_mgr_.UnsetValue("KELVO_ROOT_HASH");
  {
    // Without the hash the mount depends on the repository's own metadata, and a name that does
    // not belong to it fails.
    UniquePtr<MountPoint> mp(MountPoint::Create(kOtherRepoName, fs.weak_ref()));
    EXPECT_EQ(loader::kFailCatalog, mp->boot_status());
  }
  // The broken options from here on pile up. The uid map stays wrong while the proxy is removed,
  // and both while the key is replaced, so the reported status shows the order of the boot:
  // signature keys first, then the proxy, then the uid map.
  options_mgr_.SetValue("KELVO_UID_MAP", "/no/such/file");
  {
    UniquePtr<MountPoint> mp(MountPoint::Create("test", fs.weak_ref()));
    EXPECT_EQ(loader::kFailOptions, mp->boot_status());
    EXPECT_EQ("failed to parse uid map /no/such/file", mp->boot_error());
  }
  options_mgr_.UnsetValue("KELVO_HTTP_PROXY");
  {
    UniquePtr<MountPoint> mp(MountPoint::Create("test", fs.weak_ref()));
    EXPECT_EQ(loader::kFailWpad, mp->boot_status());
  }
  options_mgr_.SetValue("KELVO_PUBLIC_KEY", "/no/such/key");
  {
    UniquePtr<MountPoint> mp(MountPoint::Create("test", fs.weak_ref()));
    EXPECT_EQ(loader::kFailSignature, mp->boot_status());
  }
}

TEST_F(T_MountPoint, Blacklist) {
  CreateMiniRepository(&options_mgr_, &repo_path_);
  // The place where the blacklist is looked up: the mount directory, then the name of the config
  // repository, then etc/kelvo.
  const std::string config_dir =
      repo_path_ + "/" + kConfigRepoName + "/etc/kelvo";
  EXPECT_TRUE(MkdirDeep(config_dir, 0700, true));
  options_mgr_.SetValue("KELVO_MOUNT_DIR", repo_path_);
  options_mgr_.SetValue("KELVO_CONFIG_REPOSITORY", kConfigRepoName);
  options_mgr_.UnsetValue("KELVO_ROOT_HASH");

  // The fingerprint of the certificate that signs the repository
  signature::SignatureManager signature_mgr;
  signature_mgr.Init();
  ASSERT_TRUE(signature_mgr.LoadCertificatePath(repo_path_ + "/testrepo.crt"));
  const std::string fingerprint =
      signature_mgr.FingerprintCertificate(shash::kSha1);
  signature_mgr.Fini();
  // 20 bytes of SHA-1 as two digits each make 40 characters, and 19 separators between them give
  // 59.
  ASSERT_EQ(59U, fingerprint.length());

  const std::string blacklist = config_dir + "/blacklist";
  // The order of the rows matters, as files and options stay from row to row. The last row writes
  // nothing and relies on the fingerprint that the third row left in the blacklist file.
  const struct {
    const char *description;
    const char *kelvo_blacklist;     // NULL: unset, use the config repo
    std::string content;             // empty: no blacklist file written
    loader::Failures expected;
  } rows[] = {
    {"no blacklist file", NULL, "", loader::kFailOk},
    {"revision blacklisted", NULL, std::string("<") + kRepoName + " 1000",
     loader::kFailRevisionBlacklisted},
    {"certificate blacklisted", NULL, fingerprint + "\n",
     loader::kFailCatalog},
    {"missing local blacklist", "/no/such/file", "", loader::kFailOk},
    {"local blacklist", "", "", loader::kFailCatalog},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    // A row with a local setting turns the config repository off for good, so such rows must stay
    // at the end. A row without a path of its own is pointed at the file written earlier.
    if (rows[i].kelvo_blacklist != NULL) {
      options_mgr_.UnsetValue("KELVO_CONFIG_REPOSITORY");
      options_mgr_.SetValue("KELVO_BLACKLIST", *rows[i].kelvo_blacklist
                                                   ? rows[i].kelvo_blacklist
                                                   : blacklist.c_str());
    }
    if (!rows[i].content.empty()) {
      EXPECT_TRUE(SafeWriteToFile(rows[i].content, blacklist, 0600));
    }
    // Every file system starts from a fresh cache (one workspace deeper)
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    ASSERT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
    UniquePtr<MountPoint> mp(MountPoint::Create(kRepoName, fs.weak_ref()));
    EXPECT_EQ(rows[i].expected, mp->boot_status())
        << rows[i].description << ": " << mp->boot_error();
    // In both rows that expect success there is no file at the place looked up, so this also shows
    // that reloading counts a missing blacklist as success.
    if (rows[i].expected == loader::kFailOk) {
      EXPECT_TRUE(mp->ReloadBlacklists()) << rows[i].description;
    }
  }
}

// A served manifest that names no readable certificate fails the mount like
// a bad signature; the client never asks for a certificate it cannot check.
TEST_F(T_MountPoint, DamagedManifest) {
  CreateMiniRepository(&options_mgr_, &repo_path_);
  options_mgr_.UnsetValue("KELVO_ROOT_HASH");
  // The key letter must survive the first row: "Xl" still begins with X, though "l" is no hex
  // digit. The second row finds that line by its letter and removes it; the other way round there
  // would be nothing left to replace.
  const struct {
    const char *what;
    const char *x_line;
  } rows[] = {
    // In this order: each row changes the manifest of the row before
    {"unreadable certificate line", "Xl"},
    {"no certificate line", ""},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    // An ASSERT inside the helper only returns from the helper. This wrapper stops the test as
    // well, instead of mounting a manifest that was not changed.
    ASSERT_NO_FATAL_FAILURE(ResignManifest('X', rows[i].x_line));
    // A fresh cache each time: no breadcrumb to fall back on
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    ASSERT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
    UniquePtr<MountPoint> mp(MountPoint::Create(kRepoName, fs.weak_ref()));
    EXPECT_EQ(loader::kFailCatalog, mp->boot_status())
        << rows[i].what << ": " << mp->boot_error();
    // A failed mount must not leave a breadcrumb either, or a later mount could start from it.
    EXPECT_FALSE(fs->cache_mgr()->LoadBreadcrumb(kRepoName).IsValid())
        << rows[i].what;
  }
}

// A tag of the history whose root catalog hash does not read fails the
// mount instead of mounting the newest revision.
TEST_F(T_MountPoint, TagWithoutRootCatalog) {
  CreateMiniRepository(&options_mgr_, &repo_path_);
  options_mgr_.UnsetValue("KELVO_ROOT_HASH");
  const std::string history_path = repo_path_ + "/damaged_history";
  {
    UniquePtr<history::SqliteHistory> history(
        history::SqliteHistory::Create(history_path, kRepoName));
    ASSERT_TRUE(history.IsValid());
    // The hash has an algorithm and a suffix, but no digest was ever set, so the tag names no
    // catalog.
    ASSERT_TRUE(history->Insert(history::History::Tag(
        "snapshot", shash::Any(shash::kSha1, shash::kSuffixCatalog), 0, 0,
        time(NULL), "", "")));
  }
  shash::Any history_hash(shash::kSha1, shash::kSuffixHistory);
  const std::string compressed = history_path + ".z";
  // Fills history_hash from the content. The object then moves to the path made from that hash,
  // which is where the client asks for it.
  ASSERT_TRUE(zlib::CompressPath2Path(history_path, compressed, &history_hash));
  ASSERT_EQ(0, rename(compressed.c_str(),
                      (repo_path_ + "/data/" + history_hash.MakePath()).c_str()));
  // The history counts once the signed manifest refers to it: the H line is replaced by the hash
  // of the object just stored.
  ASSERT_NO_FATAL_FAILURE(ResignManifest('H', "H" + history_hash.ToString()));

  UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
  ASSERT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
  options_mgr_.SetValue("KELVO_REPOSITORY_TAG", "snapshot");
  UniquePtr<MountPoint> mp(MountPoint::Create(kRepoName, fs.weak_ref()));
  EXPECT_EQ(loader::kFailHistory, mp->boot_status()) << mp->boot_error();
  // The exact text matters: kFailHistory is also the status for a missing tag, as the History test
  // shows.
  EXPECT_EQ("tag 'snapshot' names no valid root catalog", mp->boot_error());
}

TEST_F(T_MountPoint, History) {
  CreateMiniRepository(&options_mgr_, &repo_path_);
  options_mgr_.UnsetValue("KELVO_ROOT_HASH");
  UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
  ASSERT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();

  // The first date lies before the repository's tag, so no tag matches; the second lies after it
  // and selects "snapshot".
  const struct {
    const char *key;
    const char *value;
    loader::Failures expected;
    const char *tag;
  } rows[] = {
    {"KELVO_REPOSITORY_DATE", "1984-03-04T00:00:00Z", loader::kFailHistory,
     NULL},
    {"KELVO_REPOSITORY_DATE", "2038-01-01T00:00:00Z", loader::kFailOk,
     "snapshot"},
    {"KELVO_REPOSITORY_DATE", "not a date", loader::kFailHistory, NULL},
    // The tag is looked at before the date
    {"KELVO_REPOSITORY_TAG", "no-such-tag", loader::kFailHistory, NULL},
    {"KELVO_REPOSITORY_TAG", "snapshot", loader::kFailOk, "snapshot"},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    // Keys are not reset between rows. The unreadable date of the third row is still set when the
    // tags are tried, so the success of the last row proves that a given tag makes the date
    // irrelevant.
    options_mgr_.SetValue(rows[i].key, rows[i].value);
    UniquePtr<MountPoint> mp(MountPoint::Create(kRepoName, fs.weak_ref()));
    EXPECT_EQ(rows[i].expected, mp->boot_status())
        << rows[i].value << ": " << mp->boot_error();
    if (rows[i].tag != NULL) {
      EXPECT_EQ(std::string(rows[i].tag), mp->repository_tag());
      // A mount chosen by tag or date stays at that revision.
      EXPECT_TRUE(mp->fixed_catalog());
    }
  }
}

TEST_F(T_MountPoint, MaxServers) {
  CreateMiniRepository(&options_mgr_, &repo_path_);
  std::string server_url;
  ASSERT_TRUE(options_mgr_.GetValue("KELVO_SERVER_URL", &server_url));
  // The same server twice, separated by a semicolon, counts as two hosts, which gives the limit
  // something to cut.
  server_url = server_url + ";" + server_url;
  options_mgr_.SetValue("KELVO_SERVER_URL", server_url);
  UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
  ASSERT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();

  // Our download managers keep no empty hosts: without an external URL the
  // external chain is empty.
  const struct {
    const char *max_servers;
    const char *external_max_servers;
    bool external_url;
    int regular;  // -1: not looked at
    unsigned external;
  } rows[] = {
    {"10", NULL, false, 2, 0},
    {NULL, "10", false, -1, 0},
    {"1", "1", true, 1, 1},
    {"0", "0", true, 2, 2},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    if (rows[i].max_servers != NULL)
      options_mgr_.SetValue("KELVO_MAX_SERVERS", rows[i].max_servers);
    if (rows[i].external_max_servers != NULL) {
      options_mgr_.SetValue("KELVO_EXTERNAL_MAX_SERVERS",
                            rows[i].external_max_servers);
    }
    if (rows[i].external_url)
      options_mgr_.SetValue("KELVO_EXTERNAL_URL", server_url);
    UniquePtr<MountPoint> mp(MountPoint::Create(kRepoName, fs.weak_ref()));
    ASSERT_EQ(loader::kFailOk, mp->boot_status()) << mp->boot_error();
    std::vector<std::string> host_chain;
    if (rows[i].regular >= 0) {
      mp->download_mgr()->GetHostInfo(&host_chain, NULL, NULL);
      EXPECT_EQ(static_cast<unsigned>(rows[i].regular), host_chain.size())
          << "row " << i;
    }
    // Emptied so that the count below is about the external hosts alone.
    host_chain.clear();
    mp->external_download_mgr()->GetHostInfo(&host_chain, NULL, NULL);
    EXPECT_EQ(rows[i].external, host_chain.size()) << "row " << i;
  }
}

//------------------------------------------------------------------------------
// Settings

namespace {

// One setting: the keys it sets, the file-system type, the boot status and
// a check of what it set.
struct SettingRow {
  const char *description;
  std::vector<std::pair<std::string, std::string> > keys;
  FileSystem::Type type;
  loader::Failures expected_fs;
  // Not looked at when expected_fs is a failure; such rows fill in kFailOk.
  loader::Failures expected_mp;
  // Runs after the expected status was confirmed, for failed boots too, so it can look at the
  // error text. The mount point is NULL if the file system did not boot. A std::function, because
  // some rows capture a path.
  std::function<void(FileSystem *, MountPoint *)> check;
};

}  // anonymous namespace

TEST_F(T_MountPoint, Settings) {
  CreateMiniRepository(&options_mgr_, &repo_path_);
  // Uses a regular file as if it were a directory. Opening such a path fails for every user, root
  // included, where a mere lack of permission would not stop root.
  const std::string unopenable_log = repo_path_ + "/testrepo.pub/usyslog";
  const std::string trace_file = tmp_path_ + "/trace.log";
  const std::string colon_workspace = tmp_path_ + "/work:space";
  const std::vector<SettingRow> rows = {
    {"tracing headers",
     {{"KELVO_HTTP_TRACING", "on"},
      {"KELVO_HTTP_TRACING_HEADERS", "a:1|b c:2|d"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOk,
     [](FileSystem *, MountPoint *mp) {
       EXPECT_TRUE(TracingEnabled(mp->download_mgr()));
       // Of the three entries between the bars one is left: "b c:2" has a blank in its name and
       // "d" has no colon. The mount goes on without them.
       EXPECT_EQ(std::vector<std::string>(1, "X-KELVO-a: 1"),
                 TracingHeaders(mp->download_mgr()));
     }},
    {"tracing headers without tracing",
     {{"KELVO_HTTP_TRACING_HEADERS", "a:1"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOk,
     [](FileSystem *, MountPoint *mp) {
       // The headers are valid, but tracing is off, so they are not handed on.
       EXPECT_TRUE(TracingHeaders(mp->download_mgr()).empty());
     }},
    {"reset delays",
     {{"KELVO_PROXY_RESET_AFTER", "300"},
      {"KELVO_METALINK_RESET_AFTER", "60"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOk,
     [](FileSystem *, MountPoint *mp) {
       // Two different numbers, so that swapped settings would show.
       EXPECT_EQ(300U, ProxyResetDelay(mp->download_mgr()));
       EXPECT_EQ(60U, MetalinkResetDelay(mp->download_mgr()));
     }},
    {"metalink",
     {{"KELVO_METALINK_URL", "file:///no/such/metalink"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailCatalog,
     [](FileSystem *, MountPoint *mp) {
       std::vector<std::string> host_chain;
       mp->download_mgr()->GetHostInfo(&host_chain, NULL, NULL);
       // The metalink takes the place of the server list that the mini repository had configured.
       // Its target does not exist, hence the failed catalog, yet the download manager is already
       // set up and can be inspected.
       EXPECT_TRUE(host_chain.empty());
       std::vector<std::string> metalink_chain;
       mp->download_mgr()->GetMetalinkInfo(&metalink_chain, NULL);
       EXPECT_EQ(std::vector<std::string>(1, "file:///no/such/metalink"),
                 metalink_chain);
       EXPECT_TRUE(FollowsRedirects(mp->download_mgr()));
     }},
    {"maximal TTL",
     {{"KELVO_MAX_TTL", "10"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOk,
     [](FileSystem *, MountPoint *mp) {
       // The option is in minutes: 10 of them cap the effective time at 600 seconds. Setting 0
       // lifts the cap, and the catalog's own value applies unchanged.
       EXPECT_EQ(10U, mp->GetMaxTtlMn());
       EXPECT_LE(mp->GetEffectiveTtlSec(), 600U);
       mp->SetMaxTtlMn(0);
       EXPECT_EQ(static_cast<unsigned>(mp->catalog_mgr()->GetTTL()),
                 mp->GetEffectiveTtlSec());
     }},
    {"negative kernel cache timeout",
     {{"KELVO_KCACHE_TIMEOUT", "-5"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOk,
     [](FileSystem *, MountPoint *mp) {
       // A negative timeout is raised to zero and does not fail the mount.
       EXPECT_EQ(0.0, mp->kcache_timeout_sec());
     }},
    {"visibility",
     {{"KELVO_HIDE_MAGIC_XATTRS", "off"},
      {"KELVO_MAGIC_XATTRS_VISIBILITY", "never"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOk,
     [](FileSystem *, MountPoint *mp) {
       EXPECT_EQ(MagicXattrManager::kVisibilityNever,
                 mp->magic_xattr_mgr()->visibility());
     }},
    {"unknown visibility",
     {{"KELVO_HIDE_MAGIC_XATTRS", "off"},
      {"KELVO_MAGIC_XATTRS_VISIBILITY", "sometimes"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOk,
     [](FileSystem *, MountPoint *mp) {
       // A word that is not understood falls back to showing the attributes, again without failing
       // the mount.
       EXPECT_EQ(MagicXattrManager::kVisibilityAlways,
                 mp->magic_xattr_mgr()->visibility());
     }},
    {"protected attributes",
     {{"KELVO_XATTR_PROTECTED_XATTRS", "user.a"},
      {"KELVO_XATTR_PRIVILEGED_GIDS", "100"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOk,
     [](FileSystem *, MountPoint *mp) {
       // The option lists only group 100. Group 0 is added because protected attributes are set;
       // the next row has none of them and gets exactly its own two groups.
       const gid_t gids[] = {0, 100};
       EXPECT_EQ(std::set<gid_t>(gids, gids + 2),
                 mp->magic_xattr_mgr()->privileged_xattr_gids());
     }},
    {"privileged groups alone",
     {{"KELVO_XATTR_PRIVILEGED_GIDS", " 100 , 7"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOk,
     [](FileSystem *, MountPoint *mp) {
       // Blanks around the numbers and their order in the option do not matter.
       const gid_t gids[] = {7, 100};
       EXPECT_EQ(std::set<gid_t>(gids, gids + 2),
                 mp->magic_xattr_mgr()->privileged_xattr_gids());
     }},
    {"telemetry rate",
     {{"KELVO_TELEMETRY_SEND", "on"},
      {"KELVO_TELEMETRY_RATE", "1"},
      {"KELVO_INFLUX_HOST", "127.0.0.1"},
      {"KELVO_INFLUX_PORT", "8092"},
      {"KELVO_INFLUX_METRIC_NAME", "kelvo_test"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOk,
     [](FileSystem *, MountPoint *mp) {
       ASSERT_TRUE(mp->telemetry_aggr() != NULL);
       // The configured rate of 1 second is raised to 5, so a small value can't flood the
       // receiver.
       EXPECT_EQ(5, SendRate(mp->telemetry_aggr()));
       EXPECT_EQ("127.0.0.1", InfluxHost(mp->telemetry_aggr()));
     }},
    {"telemetry without rate",
     {{"KELVO_TELEMETRY_SEND", "on"},
      {"KELVO_INFLUX_HOST", "127.0.0.1"},
      {"KELVO_INFLUX_PORT", "8092"},
      {"KELVO_INFLUX_METRIC_NAME", "kelvo_test"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOk,
     [](FileSystem *, MountPoint *mp) {
       // Sending is switched on, but without a rate no aggregator is created and the mount still
       // succeeds.
       EXPECT_TRUE(mp->telemetry_aggr() == NULL);
     }},
    {"talk socket",
     {{"KELVO_TALK_SOCKET", "/tmp/kelvo_io.test"}, {"KELVO_TALK_OWNER", "root"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOk,
     [](FileSystem *, MountPoint *mp) {
       EXPECT_EQ("/tmp/kelvo_io.test", mp->talk_socket_path());
       // The owner's name is resolved to its user id, 0 for root. The next row shows that a name
       // without an account fails the mount.
       EXPECT_EQ(0U, mp->talk_socket_uid());
     }},
    {"unknown talk owner",
     {{"KELVO_TALK_OWNER", "no-such-user-of-kelvo"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOptions,
     [](FileSystem *, MountPoint *mp) {
       EXPECT_EQ("unknown owner of kelvo_talk socket: no-such-user-of-kelvo",
                 mp->boot_error());
     }},
    {"trace file in a library",
     {{"KELVO_TRACEFILE", "trace.log"}},
     FileSystem::kFsLibrary, loader::kFailOk, loader::kFailOptions,
     [](FileSystem *, MountPoint *mp) {
       EXPECT_EQ("tracer is only supported in the fuse module",
                 mp->boot_error());
     }},
    // The quota manager takes both directories joined by ":"
    {"managed cache with ':' in its workspace",
     {{"KELVO_QUOTA_LIMIT", "10"}, {"KELVO_CACHE_WORKSPACE", colon_workspace}},
     FileSystem::kFsFuse, loader::kFailOptions, loader::kFailOk,
     [colon_workspace](FileSystem *fs, MountPoint *) {
       // The parentheses list the cache directory and then the workspace, so the text shows which
       // of the two has the colon.
       EXPECT_EQ("a managed cache can't use a cache directory or workspace "
                 "with ':' in its path (., " + colon_workspace + ")",
                 fs->boot_error());
     }},
    // Values the tracer would assert on fail the mount
    {"trace buffer of one",
     {{"KELVO_TRACEFILE", trace_file}, {"KELVO_TRACEBUFFER", "1"},
      {"KELVO_TRACEBUFFER_THRESHOLD", "0"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOptions,
     [](FileSystem *, MountPoint *mp) {
       // The smallest buffer is 2. The tracer object exists even after this failure and can be
       // asked for its state.
       EXPECT_EQ("invalid KELVO_TRACEBUFFER: 1 (must be between 2 and "
                 "2147483647)", mp->boot_error());
       EXPECT_FALSE(mp->tracer()->IsActive());
     }},
    {"trace buffer above INT_MAX",
     {{"KELVO_TRACEFILE", trace_file}, {"KELVO_TRACEBUFFER", "2147483648"},
      {"KELVO_TRACEBUFFER_THRESHOLD", "0"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOptions,
     [](FileSystem *, MountPoint *mp) {
       // One more than the largest int. The message repeats the number as configured, so it was
       // not cut to 32 bits on the way.
       EXPECT_EQ("invalid KELVO_TRACEBUFFER: 2147483648 (must be between 2 "
                 "and 2147483647)", mp->boot_error());
     }},
    {"trace threshold at the buffer size",
     {{"KELVO_TRACEFILE", trace_file}, {"KELVO_TRACEBUFFER", "100"},
      {"KELVO_TRACEBUFFER_THRESHOLD", "100"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOptions,
     [](FileSystem *, MountPoint *mp) {
       // The threshold has to be strictly smaller than the buffer: 100 of 100 fails, while the
       // last trace row passes with 1 of 2.
       EXPECT_EQ("invalid KELVO_TRACEBUFFER_THRESHOLD: 100 (must be below "
                 "KELVO_TRACEBUFFER 100)", mp->boot_error());
     }},
    {"trace threshold above INT_MAX",
     {{"KELVO_TRACEFILE", trace_file},
      {"KELVO_TRACEBUFFER_THRESHOLD", "4294967296"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOptions,
     [](FileSystem *, MountPoint *mp) {
       // This is 2 to the power of 32, which would turn into 0 in a 32-bit number and pass. The
       // row sets no buffer size, so the message shows the default of 8192.
       EXPECT_EQ("invalid KELVO_TRACEBUFFER_THRESHOLD: 4294967296 (must be "
                 "below KELVO_TRACEBUFFER 8192)", mp->boot_error());
     }},
    {"smallest trace buffer",
     {{"KELVO_TRACEFILE", trace_file}, {"KELVO_TRACEBUFFER", "2"},
      {"KELVO_TRACEBUFFER_THRESHOLD", "1"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOk,
     [](FileSystem *, MountPoint *mp) {
       EXPECT_TRUE(mp->tracer()->IsActive());
     }},
    {"bad root hash",
     {{"KELVO_ROOT_HASH", "not-a-hash"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOptions,
     [](FileSystem *, MountPoint *mp) {
       EXPECT_EQ("invalid KELVO_ROOT_HASH: not-a-hash", mp->boot_error());
       // The mount stops at the unreadable hash, before any catalog is attached; it does not go on
       // with the newest revision.
       EXPECT_TRUE(mp->catalog_mgr()->GetCatalogs().empty());
     }},
    {"empty root hash means newest",
     {{"KELVO_ROOT_HASH", ""}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOk,
     [](FileSystem *, MountPoint *mp) { EXPECT_FALSE(mp->fixed_catalog()); }},
    {"automatic updates off",
     {{"KELVO_ROOT_HASH", ""}, {"KELVO_AUTO_UPDATE", "off"}},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOk,
     [](FileSystem *, MountPoint *mp) { EXPECT_TRUE(mp->fixed_catalog()); }},
    {"unopenable private log file",
     {{"KELVO_USYSLOG", unopenable_log}},
     FileSystem::kFsLibrary, loader::kFailOptions, loader::kFailOk,
     [unopenable_log](FileSystem *fs, MountPoint *) {
       // Compares the beginning only, since the message continues behind the path.
       EXPECT_TRUE(HasPrefix(fs->boot_error(),
                             "could not open micro syslog " + unopenable_log,
                             false))
           << fs->boot_error();
     }},
    {"NFS in a library",
     {{"KELVO_NFS_SOURCE", "yes"}},
     FileSystem::kFsLibrary, loader::kFailOptions, loader::kFailOk,
     [](FileSystem *fs, MountPoint *) {
       EXPECT_EQ("Failure: libkelvo does not support NFS export.",
                 fs->boot_error());
     }},
    {"library mount",
     {},
     FileSystem::kFsLibrary, loader::kFailOk, loader::kFailOk,
     [](FileSystem *, MountPoint *mp) {
       EXPECT_EQ(".unit-test-" + std::string(kRepoName),
                 mp->GetUniqFileSuffix());
       // The library has no inodes handed out by a kernel: it works without an inode tracker and
       // uses a cache and chunk tables of its own. The next row is the counterpart for fuse.
       EXPECT_TRUE(mp->inode_tracker() == NULL);
       EXPECT_TRUE(mp->simple_chunk_tables() != NULL);
       EXPECT_TRUE(mp->md5path_cache() != NULL);
     }},
    {"fuse mount",
     {},
     FileSystem::kFsFuse, loader::kFailOk, loader::kFailOk,
     [](FileSystem *fs, MountPoint *mp) {
       EXPECT_EQ(".unit-test-" + std::string(kRepoName),
                 mp->GetUniqFileSuffix());
       EXPECT_TRUE(mp->inode_tracker() != NULL);
       EXPECT_TRUE(mp->chunk_tables() != NULL);
       // The tracker's counters belong to the mount point, so they must be missing from the
       // statistics of the file system.
       EXPECT_TRUE(mp->statistics()->Lookup("inode_tracker.n_insert") != NULL);
       EXPECT_TRUE(fs->statistics()->Lookup("inode_tracker.n_insert") ==
                   NULL);
     }},
  };

  for (unsigned i = 0; i < rows.size(); ++i) {
    const SettingRow &row = rows[i];
    SCOPED_TRACE(row.description);
    // For every key of the row: whether it was defined, and its old value. The flag is needed
    // because an undefined option must be unset again; an empty value is something else. A row
    // must not list a key twice, or its own value would be saved as the old one.
    std::map<std::string, std::pair<bool, std::string> > saved;
    for (unsigned k = 0; k < row.keys.size(); ++k) {
      std::string value;
      const bool defined = options_mgr_.GetValue(row.keys[k].first, &value);
      saved[row.keys[k].first] = std::make_pair(defined, value);
      options_mgr_.SetValue(row.keys[k].first, row.keys[k].second);
    }
    fs_info_.type = row.type;
    // A fresh cache per row, and no workspace below the previous one
    ASSERT_EQ(0, fchdir(fd_cwd_));
    options_mgr_.SetValue("KELVO_CACHE_BASE",
                          tmp_path_ + "/row" + StringifyInt(i));
    {
      UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
      // A mismatch ends the whole test instead of continuing, since the options would not be
      // restored for the rows that follow.
      ASSERT_EQ(row.expected_fs, fs->boot_status()) << fs->boot_error();
      if (fs->IsValid()) {
        UniquePtr<MountPoint> mp(MountPoint::Create(kRepoName, fs.weak_ref()));
        ASSERT_EQ(row.expected_mp, mp->boot_status()) << mp->boot_error();
        row.check(fs.weak_ref(), mp.weak_ref());
      } else {
        // These rows end at the file system, and their check must not touch the mount point.
        row.check(fs.weak_ref(), NULL);
      }
    }
    for (std::map<std::string, std::pair<bool, std::string> >::const_iterator
             s = saved.begin(); s != saved.end(); ++s) {
      // Runs after the inner block has ended both objects, so no running mount sees the options
      // change. KELVO_CACHE_BASE is not restored, as each row sets its own.
      if (s->second.first) {
        options_mgr_.SetValue(s->first, s->second.second);
      } else {
        options_mgr_.UnsetValue(s->first);
      }
    }
  }
}

TEST_F(T_MountPoint, TelemetryCarriesTrackerCounters) {
  CreateMiniRepository(&options_mgr_, &repo_path_);
  const int fd_socket = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd_socket, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one. getsockname then reports which, and that number goes
  // into the options, so the test does not depend on a fixed port.
  address.sin_port = 0;
  ASSERT_EQ(0, bind(fd_socket, reinterpret_cast<struct sockaddr *>(&address),
                    sizeof(address)));
  socklen_t address_len = sizeof(address);
  ASSERT_EQ(0, getsockname(fd_socket,
                           reinterpret_cast<struct sockaddr *>(&address),
                           &address_len));
  options_mgr_.SetValue("KELVO_TELEMETRY_SEND", "on");
  options_mgr_.SetValue("KELVO_TELEMETRY_RATE", "5");
  options_mgr_.SetValue("KELVO_INFLUX_HOST", "127.0.0.1");
  // The socket address holds the port in network byte order, the option needs it as a plain
  // number.
  options_mgr_.SetValue("KELVO_INFLUX_PORT",
                        StringifyInt(ntohs(address.sin_port)));
  options_mgr_.SetValue("KELVO_INFLUX_METRIC_NAME", "kelvo_test");

  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    ASSERT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
    UniquePtr<MountPoint> mp(MountPoint::Create(kRepoName, fs.weak_ref()));
    ASSERT_EQ(loader::kFailOk, mp->boot_status()) << mp->boot_error();
    ASSERT_TRUE(mp->telemetry_aggr() != NULL);

    // Zero counters are left out of the datagram: give each tracker work.
    glue::InodeEx inode_ex(300, glue::InodeEx::kRegular);
    // Two different inodes, so the inode tracker must report two inserts and two references
    // further down.
    mp->inode_tracker()->VfsGet(inode_ex, PathString(std::string("/a")));
    mp->inode_tracker()->VfsGet(glue::InodeEx(301, glue::InodeEx::kRegular),
                                PathString(std::string("/b")));
    mp->dentry_tracker()->Add(300, "negative", 60);
    struct stat info;
    memset(&info, 0, sizeof(info));
    info.st_ino = 300;
    shash::Any hash(shash::kSha1);
    // Any digest that is not all zero will do; it makes this a proper content hash for the page
    // cache tracker.
    hash.digest[0] = 1;
    mp->page_cache_tracker()->Open(300, hash, info);

    // Sent while the mount point is alive. The datagram then waits in the socket's buffer, so it
    // can be read after the mount is gone.
    SendTelemetryNow(mp->telemetry_aggr());
  }

  struct pollfd pfd;
  pfd.fd = fd_socket;
  pfd.events = POLLIN;
  // Waits with a limit: if nothing was sent, the test fails here, where recv alone would block for
  // good.
  ASSERT_EQ(1, poll(&pfd, 1, test_wait::kMustHappenMs));
  char buf[65536];
  const ssize_t nbytes = recv(fd_socket, buf, sizeof(buf), 0);
  // Closed before the length is checked, so that a failed check does not add a descriptor leak to
  // the report.
  close(fd_socket);
  ASSERT_GT(nbytes, 0);
  // Built with the length, because the received bytes have no terminating zero.
  const std::string datagram(buf, nbytes);
  EXPECT_TRUE(HasPrefix(datagram,
                        std::string("kelvo_test_absolute,repo=") + kRepoName,
                        false))
      << datagram;
  const char *expected[] = {"inode_tracker.n_insert=2",
                            "inode_tracker.no_reference=2",
                            "dentry_tracker.n_insert=1",
                            "page_cache_tracker.n_insert=1"};
  for (unsigned i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i)
    EXPECT_NE(std::string::npos, datagram.find(expected[i])) << datagram;
}

TEST_F(T_MountPoint, OneFileSystemPerProcess) {
  UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
  ASSERT_TRUE(fs->IsValid()) << fs->boot_error();
  EXPECT_TRUE(FileSystem::g_alive);
  // The death test runs the statement in a child process, so the parent's file system is
  // untouched. The second argument is matched against the child's error output and therefore
  // depends on the wording of the assertion.
  EXPECT_DEATH(FileSystem::Create(fs_info_), "!g_alive");
  fs.Destroy();
  // The flag must fall when the file system goes, or no further test in this process could create
  // one.
  EXPECT_FALSE(FileSystem::g_alive);
}

// A mount point that goes first must take its download managers out of the
// file system's streaming cache; streamed reads then fail cleanly.
TEST_F(T_MountPoint, StreamingCacheOutlivesMountPoint) {
  CreateMiniRepository(&options_mgr_, &repo_path_);
  options_mgr_.SetValue("KELVO_STREAMING_CACHE", "yes");
  UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
  ASSERT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
  // Checked before the cast in the next statement, which does no check of its own.
  ASSERT_EQ(kStreamingCacheManager, fs->cache_mgr()->id());
  StreamingCacheManager *streaming_cache_mgr =
      static_cast<StreamingCacheManager *>(fs->cache_mgr());

  UniquePtr<MountPoint> mp01(MountPoint::Create(kRepoName, fs.weak_ref()));
  ASSERT_EQ(loader::kFailOk, mp01->boot_status()) << mp01->boot_error();
  UniquePtr<MountPoint> mp02(MountPoint::Create(kRepoName, fs.weak_ref()));
  ASSERT_EQ(loader::kFailOk, mp02->boot_status()) << mp02->boot_error();
  // The mount created last supplies the download managers that the cache uses.
  EXPECT_EQ(mp02->download_mgr(), streaming_cache_mgr->regular_download_mgr());

  // The older mount point leaves the newer one's managers in place
  mp01.Destroy();
  EXPECT_EQ(mp02->download_mgr(), streaming_cache_mgr->regular_download_mgr());
  EXPECT_EQ(mp02->external_download_mgr(),
            streaming_cache_mgr->external_download_mgr());
  mp02.Destroy();
  // The last user is gone, so the file system's cache must not keep pointers to managers that were
  // destroyed with it.
  EXPECT_TRUE(streaming_cache_mgr->regular_download_mgr() == NULL);
  EXPECT_TRUE(streaming_cache_mgr->external_download_mgr() == NULL);

  shash::Any absent(shash::kSha1);
  // A hash for which nothing was ever stored, so reading it would need a download.
  absent.digest[0] = 0x42;
  CacheManager::Label label;
  label.size = 100;
  const int fd = streaming_cache_mgr->Open(
      CacheManager::LabeledObject(absent, label));
  ASSERT_GE(fd, 0);
  char buf[16];
  // Open succeeds although the object is not in the cache; the missing download manager shows at
  // the first read, as an error code and not a crash. The descriptor can be closed normally
  // afterwards.
  EXPECT_EQ(-EIO, streaming_cache_mgr->Pread(fd, buf, sizeof(buf), 0));
  EXPECT_EQ(0, streaming_cache_mgr->Close(fd));
}

TEST_F(T_MountPoint, FuseInvalidatorOverMountPoint) {
  CreateMiniRepository(&options_mgr_, &repo_path_);
  UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
  ASSERT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
  UniquePtr<MountPoint> mp(MountPoint::Create(kRepoName, fs.weak_ref()));
  ASSERT_EQ(loader::kFailOk, mp->boot_status()) << mp->boot_error();
  mp->inode_tracker()->VfsGet(glue::InodeEx(300, glue::InodeEx::kRegular),
                              PathString(std::string("/a")));

  // A dummy that is merely not null: the test counts the notifications and has no kernel channel
  // to send them to.
  void *channel = reinterpret_cast<void *>(1);
  // The counter is global and keeps its value across tests, so the difference is checked and not
  // the number itself.
  const uint32_t before = fuse_lowlevel_notify_inval_inode_cnt;
  {
    FuseInvalidator invalidator(mp.weak_ref(), &channel, true);
    invalidator.Spawn();
    FuseInvalidator::Handle handle(60);
    invalidator.InvalidateInodes(&handle);
    // The walk runs in the invalidator's own thread. Without this wait the counter could be read
    // too early.
    handle.WaitFor();
  }
  // The invalidator walked the mount point's own inode tracker
  EXPECT_EQ(before + 1, fuse_lowlevel_notify_inval_inode_cnt);
}

// Whitelists that ask for a certificate authority are checked against the
// trust store of X509_CERT_DIR and X509_CERT_BUNDLE; without the signer's
// authority there the mount fails.
TEST_F(T_MountPoint, WhitelistCertificateAuthority) {
  // Made absolute, since the file systems created below move the working directory while the trust
  // store must stay where it is.
  const std::string scratch = GetAbsolutePath(tmp_path_) + "/trust";
  ASSERT_TRUE(MkdirDeep(scratch, 0700));
  CreateMiniRepository(&options_mgr_, &repo_path_);
  options_mgr_.UnsetValue("KELVO_ROOT_HASH");
  test_crypto::TrustStoreGuard trust(scratch);
  test_crypto::TestCa ca("Mount Point Test CA");

  signature::SignatureManager repo_keys;
  repo_keys.Init();
  ASSERT_TRUE(repo_keys.LoadCertificatePath(repo_path_ + "/testrepo.crt"));
  // Whitelists are signed with the master key. That is what the second argument of SignLetter
  // selects below; ResignManifest passes false and signs with the repository's private key.
  ASSERT_TRUE(
      repo_keys.LoadPrivateMasterKeyPath(repo_path_ + "/testrepo.masterkey"));
  const std::string repo_certificate = repo_keys.GetCertificate();
  const time_t now = time(NULL);
  // The common start of both whitelists: the time of issue, an expiry 86400 seconds later, which
  // is one day, and the repository's name. The fresh times keep expiry from being the reason for a
  // failure.
  const std::string head = WhitelistTimestamp(now) + "\nE" +
                           WhitelistTimestamp(now + 86400) + "\nN" +
                           kRepoName + "\n";
  const std::string fingerprint =
      repo_keys.FingerprintCertificate(shash::kSha1) + "\n";
  // The extra W line asks for a check of the certificate chain on top of the usual signature by
  // the master key.
  const std::string cachain_whitelist = test_crypto::SignLetter(
      head + "Wcachain\n" + fingerprint, true, shash::kSha1, &repo_keys);
  // Carries no signature of its own. The V line points to the envelope, which holds the same text
  // signed by a certificate of the test authority and is stored as a separate file.
  const std::string pkcs7_whitelist = head + "Vpkcs7\n" + fingerprint;
  const std::string envelope = test_crypto::MakePkcs7(
      ca.Issue("whitelist signer", std::string("kelvo:") + kRepoName),
      pkcs7_whitelist);
  repo_keys.Fini();
  const std::string ca_certificate = ca.certificate_pem();

  // Each whitelist is tried without and with the matching trust, so the second row of a pair
  // proves that the first one failed for lack of trust alone. For the chain, trusting the
  // repository's own certificate is enough.
  const struct {
    const char *description;
    const std::string *whitelist;
    const std::string *trusted_pem;  // NULL: trust nothing
    loader::Failures expected;
  } rows[] = {
    {"CA chain, signer's CA missing", &cachain_whitelist, NULL,
     loader::kFailCatalog},
    {"CA chain, signer's CA trusted", &cachain_whitelist, &repo_certificate,
     loader::kFailOk},
    {"PKCS#7, signer's CA missing", &pkcs7_whitelist, NULL,
     loader::kFailCatalog},
    {"PKCS#7, signer's CA trusted", &pkcs7_whitelist, &ca_certificate,
     loader::kFailOk},
  };
  // Written once for all rows; what changes per row is the whitelist itself and the trust store.
  ASSERT_TRUE(SafeWriteToFile(envelope, repo_path_ + "/.kelvowhitelist.pkcs7",
                              0600));
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    ASSERT_TRUE(SafeWriteToFile(*rows[i].whitelist,
                                repo_path_ + "/.kelvowhitelist", 0600));
    // Set for every row before the mount, because the trust store would otherwise keep what the
    // previous row put there.
    if (rows[i].trusted_pem == NULL) {
      trust.TrustNothing();
    } else {
      ASSERT_TRUE(trust.TrustBundle(*rows[i].trusted_pem));
    }
    // A fresh cache each time: nothing to fall back on
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    ASSERT_EQ(loader::kFailOk, fs->boot_status()) << fs->boot_error();
    UniquePtr<MountPoint> mp(MountPoint::Create(kRepoName, fs.weak_ref()));
    EXPECT_EQ(rows[i].expected, mp->boot_status())
        << rows[i].description << ": " << mp->boot_error();
  }
}

TEST_F(T_MountPoint, InstrumentedOperations) {
  // The switch is static and shared by the whole process, so its value is saved here and put back
  // at the end for other tests.
  const bool was_enabled = HighPrecisionTimer::g_is_enabled;
  // Starts from a known state: the first block then shows that "no" leaves the switch off,
  // whatever ran before.
  HighPrecisionTimer::g_is_enabled = false;
  options_mgr_.SetValue("KELVO_INSTRUMENT_FUSE", "no");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    ASSERT_TRUE(fs->IsValid()) << fs->boot_error();
    EXPECT_FALSE(HighPrecisionTimer::g_is_enabled);
    { HighPrecisionTimer timer(fs->hist_fs_lookup()); }
    // The timer lives in braces of its own because it reports when it goes out of scope; with the
    // switch off it must record nothing.
    EXPECT_EQ(0U, fs->hist_fs_lookup()->N());
  }
  options_mgr_.SetValue("KELVO_INSTRUMENT_FUSE", "yes");
  {
    UniquePtr<FileSystem> fs(FileSystem::Create(fs_info_));
    ASSERT_TRUE(fs->IsValid()) << fs->boot_error();
    EXPECT_TRUE(HighPrecisionTimer::g_is_enabled);
    { HighPrecisionTimer timer(fs->hist_fs_lookup()); }
    { HighPrecisionTimer timer(fs->hist_fs_lookup()); }
    // Two timers were started on the lookup histogram and none on the read histogram, so the
    // entries must land in the one that was passed in.
    EXPECT_EQ(2U, fs->hist_fs_lookup()->N());
    EXPECT_EQ(0U, fs->hist_fs_read()->N());
  }
  HighPrecisionTimer::g_is_enabled = was_enabled;
}
