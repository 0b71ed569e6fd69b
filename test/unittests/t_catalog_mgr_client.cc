#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "kelvo/backoff.h"
#include "kelvo/cache_posix.h"
#include "kelvo/compression/compression.h"
#include "kelvo/catalog_mgr_client.h"
#include "kelvo/crypto/signature.h"
#include "kelvo/fetch.h"
#include "kelvo/mountpoint.h"
#include "kelvo/network/download.h"
#include "kelvo/options.h"
#include "kelvo/quota.h"
#include "kelvo/sqlitevfs.h"
#include "kelvo/statistics.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/directory_entry_factory.h"
#include "test/common/testutil.h"
#include "test/common/process_state_check.h"

namespace catalog {

namespace {

struct fileSpec {
  const char *hash;
  size_t file_size;
};

const fileSpec fileSpecs[] = {
  {"b026324c6904b2a9cb4b88d6d61c81d100000000", 81920},
  {"26ab0db90d72e28ad0ba1e22ee51051000000000", 40960},
  {"6d7fce9fee471194aa8b5b6e47267f0300000000", 40960},
  {"48a24b70a0b376535542b996af51739800000000", 40960},
  {"1dcca23355272056f04fe8bf20edfce000000000", 40960},
  {"1111111111111111111111111111111111111111", 40960},
  {"2222222222222222222222222222222222222222", 40960}};

const size_t g_file_size = 4096;

// How many descriptors of this process are open on the file that fd is
// open on: the numbers themselves are reused once a descriptor closes.
unsigned CountDescriptorsOnFileOf(int fd) {
  struct stat target;
  EXPECT_EQ(0, fstat(fd, &target));
  DIR *dir = opendir("/proc/self/fd");
  EXPECT_TRUE(dir != NULL);
  if (dir == NULL) return 0;
  unsigned count = 0;
  while (const struct dirent *entry = readdir(dir)) {
    uint64_t number;
    if (!String2Uint64Parse(entry->d_name, &number)) continue;
    if (static_cast<int>(number) == dirfd(dir)) continue;
    struct stat info;
    if (fstat(static_cast<int>(number), &info) != 0) continue;
    if ((info.st_dev == target.st_dev) && (info.st_ino == target.st_ino))
      ++count;
  }
  closedir(dir);
  return count;
}

}  // anonymous namespace

DirSpec MakeCMCBaseSpec() {
  DirSpec spec;
  EXPECT_TRUE(spec.AddDirectory("dir", "", g_file_size));
  EXPECT_TRUE(spec.AddFile("file1", "dir", fileSpecs[0].hash,
                           fileSpecs[0].file_size));
  EXPECT_TRUE(spec.AddDirectory("dir", "dir", g_file_size));
  EXPECT_TRUE(spec.AddDirectory("dir2", "dir", g_file_size));
  EXPECT_TRUE(spec.AddDirectory("dir3", "dir", g_file_size));
  EXPECT_TRUE(spec.AddNestedCatalog("dir/dir2"));
  EXPECT_TRUE(spec.AddNestedCatalog("dir/dir3"));
  EXPECT_TRUE(spec.AddFile("file3", "", fileSpecs[2].hash,
                           fileSpecs[2].file_size));
  EXPECT_TRUE(spec.AddFile("file2", "dir/dir", fileSpecs[1].hash,
                           fileSpecs[1].file_size));
  EXPECT_TRUE(spec.AddFile("file2", "dir/dir2", fileSpecs[3].hash,
                           fileSpecs[3].file_size));
  EXPECT_TRUE(spec.AddFile("file2", "dir/dir3", fileSpecs[4].hash,
                           fileSpecs[4].file_size));
  EXPECT_TRUE(spec.AddFile("file3", "dir/dir3", fileSpecs[5].hash,
                           fileSpecs[5].file_size));
  EXPECT_TRUE(spec.AddFile("file4", "dir/dir3", fileSpecs[6].hash,
                           fileSpecs[6].file_size));
  EXPECT_TRUE(spec.AddDirectory("dir", "dir/dir", g_file_size));
  EXPECT_TRUE(spec.AddDirectory("dir", "dir/dir/dir", g_file_size));
  EXPECT_TRUE(spec.AddFile("file1", "dir/dir/dir/dir", fileSpecs[0].hash,
                           fileSpecs[0].file_size));
  return spec;
}

// Publishes the base spec in the initialised repository of tester and points
// the client options at it.
void PublishCMCMiniRepository(CatalogTestTool *tester,
                              SimpleOptionsParser *options_mgr) {
  EXPECT_TRUE(tester->ApplyAtRootHash(tester->manifest()->catalog_hash(),
                                      MakeCMCBaseSpec()));
  tester->UpdateManifest();
  options_mgr->SetValue("KELVO_ROOT_HASH",
                        tester->manifest()->catalog_hash().ToString());
  options_mgr->SetValue("KELVO_SERVER_URL", "file://" + tester->repo_name());
  options_mgr->SetValue("KELVO_HTTP_PROXY", "DIRECT");
  options_mgr->SetValue("KELVO_PUBLIC_KEY", tester->public_key());
  options_mgr->SetValue("TEST_REPO_NAME",
                        tester->manifest()->repository_name());
}

// The server's signed manifest names root as the revision given.
void OfferRevision(CatalogTestTool *tester, const shash::Any &root,
                   uint64_t revision) {
  tester->manifest()->set_catalog_hash(root);
  tester->manifest()->set_revision(revision);
  tester->UpdateManifest();
}

struct PublishedRevision {
  shash::Any root;
  uint64_t revision;
};

// The tester's current revision, then count newer ones, each adding a file
// "new1", "new2", ... to the one before; the manifest is left as it was.
std::vector<PublishedRevision> PublishNewerRevisions(CatalogTestTool *tester,
                                                     unsigned count) {
  std::vector<PublishedRevision> revisions;
  revisions.push_back(
      {tester->manifest()->catalog_hash(), tester->manifest()->revision()});
  for (unsigned i = 1; i <= count; ++i) {
    DirSpec spec;
    EXPECT_TRUE(spec.AddFile("new" + StringifyUint(i), "", fileSpecs[1].hash,
                             fileSpecs[1].file_size));
    EXPECT_TRUE(
        tester->ApplyAtRootHash(tester->manifest()->catalog_hash(), spec));
    revisions.push_back(
        {tester->manifest()->catalog_hash(), tester->manifest()->revision()});
  }
  tester->DestroyCatalogManager();
  return revisions;
}

void CreateCMCMiniRepository(SimpleOptionsParser *options_mgr,
                             std::string *repo_path) {
  CatalogTestTool tester(*repo_path);
  EXPECT_TRUE(tester.Init());
  *repo_path = tester.repo_name();
  PublishCMCMiniRepository(&tester, options_mgr);
}

// What a mount point provides to its catalog manager: a cache with the
// read-only SQLite layer over it, a download manager on the server URL, a
// fetcher and a signature manager with the repository's public key.
class ClientMount {
 public:
  ClientMount(SimpleOptionsParser *options_mgr, const std::string &cache_dir)
      : backoff_throttle_(32, 2000, 10000) {
    cache_mgr_ = PosixCacheManager::Create(cache_dir, false);
    EXPECT_TRUE(cache_mgr_.IsValid());
    EXPECT_TRUE(sqlite::RegisterVfsRdOnly(cache_mgr_.weak_ref(), &statistics_,
                                          sqlite::kVfsOptDefault));
    download_mgr_ = new download::DownloadManager(
        8, perf::StatisticsTemplate("download", &statistics_));
    download_mgr_->SetHostChain(options_mgr->GetValueOrDie("KELVO_SERVER_URL"));
    download_mgr_->SetProxyChain("DIRECT", "",
                                 download::DownloadManager::kSetProxyRegular);
    download_mgr_->SetRetryParameters(0, 0, 0);
    fetcher_ = new kelvo::Fetcher(cache_mgr_.weak_ref(),
                                  download_mgr_.weak_ref(), &backoff_throttle_,
                                  perf::StatisticsTemplate("fetch",
                                                           &statistics_));
    signature_mgr_.Init();
    EXPECT_TRUE(signature_mgr_.LoadPublicRsaKeys(
        options_mgr->GetValueOrDie("KELVO_PUBLIC_KEY")));
    catalog_mgr_ = new ClientCatalogManager(
        options_mgr->GetValueOrDie("TEST_REPO_NAME"), fetcher_.weak_ref(),
        &signature_mgr_, &statistics_, cache_dir);
    boot_ok_ = catalog_mgr_->Init();
  }

  ~ClientMount() {
    catalog_mgr_ = NULL;
    fetcher_ = NULL;
    download_mgr_ = NULL;
    sqlite::UnregisterVfsRdOnly();
    cache_mgr_ = NULL;
    signature_mgr_.Fini();
  }

  ClientCatalogManager *catalog_mgr() { return catalog_mgr_.weak_ref(); }
  download::DownloadManager *download_mgr() {
    return download_mgr_.weak_ref();
  }
  signature::SignatureManager *signature_mgr() { return &signature_mgr_; }
  bool boot_ok() const { return boot_ok_; }

 private:
  perf::Statistics statistics_;
  BackoffThrottle backoff_throttle_;
  UniquePtr<PosixCacheManager> cache_mgr_;
  UniquePtr<download::DownloadManager> download_mgr_;
  UniquePtr<kelvo::Fetcher> fetcher_;
  signature::SignatureManager signature_mgr_;
  UniquePtr<ClientCatalogManager> catalog_mgr_;
  bool boot_ok_;
};

class T_CatalogManagerClient : public ::testing::Test {
  // The first member, so that it restores last: the options managers and
  // fetchers of the tests export variables and ignore SIGPIPE for the whole
  // process.
  ProcessStateGuard process_state_guard_;

 protected:
  T_CatalogManagerClient() : fd_cwd_(-1), used_fds_(0) {}

  virtual void SetUp() {
    repo_path_ = "repo";
    used_fds_ = GetNoUsedFds();
    fd_cwd_ = open(".", O_RDONLY);
    ASSERT_GE(fd_cwd_, 0);
    tmp_path_ = CreateTempDir("./kelvo_ut_catalog_manager_client");
    options_mgr_.SetValue("KELVO_CACHE_BASE", tmp_path_);
    options_mgr_.SetValue("KELVO_SHARED_CACHE", "no");
    options_mgr_.SetValue("KELVO_MAX_RETRIES", "0");
    fs_info_.name = "unit-test";
    fs_info_.options_mgr = &options_mgr_;
    options_mgr_.SetValue("KELVO_MOUNT_DIR", "/no/such/dir");
  }

  virtual void TearDown() {
    mount_.Destroy();
    fs_.Destroy();
    ASSERT_EQ(0, fchdir(fd_cwd_));
    close(fd_cwd_);
    if (!tmp_path_.empty()) RemoveTree(tmp_path_);
    if (!repo_path_.empty()) RemoveTree(repo_path_);
    fprintf(stderr, "FD counter test skipped\n");
  }

  // Steps common to every test: repository, client parts, root hash check.
  void Start() {
    CreateCMCMiniRepository(&options_mgr_, &repo_path_);
    ASSERT_NO_FATAL_FAILURE(StartClient());
  }

  // The client parts over the repository the options point at
  void StartClient() {
    ASSERT_TRUE(HasSuffix(repo_path_, "repo", false));
    fs_ = FileSystem::Create(fs_info_);
    ASSERT_EQ(loader::kFailOk, fs_->boot_status()) << fs_->boot_error();
    EXPECT_TRUE(options_mgr_.GetValue("KELVO_ROOT_HASH", &root_hash_str_));
    options_mgr_.UnsetValue("KELVO_ROOT_HASH");
    mount_ = MountPoint::Create(options_mgr_.GetValueOrDie("TEST_REPO_NAME"),
                                fs_.weak_ref(), &options_mgr_);
    EXPECT_EQ(loader::kFailOk, mount_->boot_status()) << mount_->boot_error();
    EXPECT_EQ(root_hash_str_, mount_->catalog_mgr()->GetRootHash().ToString());
  }

  // The client parts over a managed cache, so that it can be asked for its
  // pinned objects. Unpinning goes through the quota manager's thread, as in
  // a mounted client.
  void StartManagedClient(QuotaManager **quota_mgr) {
    options_mgr_.SetValue("KELVO_QUOTA_LIMIT", "100");
    ASSERT_NO_FATAL_FAILURE(StartClient());
    *quota_mgr = mount_->file_system()->cache_mgr()->quota_mgr();
    (*quota_mgr)->Spawn();
  }

  SimpleOptionsParser options_mgr_;
  std::string tmp_path_;
  std::string repo_path_;
  int fd_cwd_;
  unsigned used_fds_;
  std::string root_hash_str_;
  FileSystem::FileSystemInfo fs_info_;
  UniquePtr<FileSystem> fs_;
  UniquePtr<MountPoint> mount_;
};

TEST_F(T_CatalogManagerClient, LoadByHash) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ClientCatalogManager *catalog_mgr = mount_->catalog_mgr();
  CatalogContext root_info(catalog_mgr->GetRootHash(), PathString(""),
                           kCtlgLocationMounted);
  EXPECT_EQ(kLoadUp2Date, catalog_mgr->LoadCatalogByHash(&root_info));
  EXPECT_EQ(root_hash_str_, root_info.hash().ToString());

  const PathString mp("/dir/dir2");
  CatalogContext n_ctlg_context(catalog_mgr->GetNestedCatalogHash(mp), mp);
  EXPECT_EQ(kLoadNew, catalog_mgr->LoadCatalogByHash(&n_ctlg_context));
  EXPECT_EQ(kLoadNew, catalog_mgr->LoadCatalogByHash(&n_ctlg_context));
  mount_ = NULL;
  fs_ = NULL;
}

TEST_F(T_CatalogManagerClient, LoadByHashNetworkFailure) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ClientCatalogManager *catalog_mgr = mount_->catalog_mgr();
  const PathString mp2("/dir/dir2");
  CatalogContext ctlg_context(catalog_mgr->GetNestedCatalogHash(mp2), mp2);
  EXPECT_EQ(kLoadNew, catalog_mgr->LoadCatalogByHash(&ctlg_context));
  EXPECT_EQ(kLoadNew, catalog_mgr->LoadCatalogByHash(&ctlg_context));

  mount_->download_mgr()->SetHostChain("file://noValidURL");
  mount_->download_mgr()->SwitchHost();
  const PathString mp3("/dir/dir3");
  const shash::Any hash_dir3 = catalog_mgr->GetNestedCatalogHash(mp3);

  CatalogContext root_info;
  catalog_mgr->GetNewRootCatalogContext(&root_info);
  EXPECT_EQ(kLoadUp2Date, catalog_mgr->LoadCatalogByHash(&root_info));
  EXPECT_EQ(root_hash_str_, root_info.hash().ToString());
  EXPECT_TRUE(catalog_mgr->offline_mode());

  EXPECT_EQ(kLoadNew, catalog_mgr->LoadCatalogByHash(&ctlg_context));
  CatalogContext ctlg_context_failed(hash_dir3, mp3);
  EXPECT_EQ(kLoadFail, catalog_mgr->LoadCatalogByHash(&ctlg_context_failed));
  mount_ = NULL;
  fs_ = NULL;
}

TEST_F(T_CatalogManagerClient, LoadRootCatalog) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ClientCatalogManager *catalog_mgr = mount_->catalog_mgr();
  CatalogContext root_info;
  EXPECT_EQ(kLoadUp2Date, catalog_mgr->GetNewRootCatalogContext(&root_info));
  EXPECT_EQ(kCtlgLocationMounted, root_info.root_ctlg_location());
  EXPECT_EQ(root_hash_str_, root_info.hash().ToString());
  EXPECT_FALSE(catalog_mgr->offline_mode());
  mount_ = NULL;
  fs_ = NULL;
}

// Every remount to a newer revision swaps the tree: the new root is the one
// reported and pinned, the old root's pin goes, and the tree reads.
TEST_F(T_CatalogManagerClient, RemountToNewerRevisions) {
  // The revisions are published before the client starts: the writer and
  // the client do not share a process. The server offers one after the
  // other through its manifest.
  CatalogTestTool tester(repo_path_);
  ASSERT_TRUE(tester.Init());
  repo_path_ = tester.repo_name();
  PublishCMCMiniRepository(&tester, &options_mgr_);
  const std::vector<PublishedRevision> revisions =
      PublishNewerRevisions(&tester, 2);
  ASSERT_FALSE(HasFailure());
  OfferRevision(&tester, revisions[0].root, revisions[0].revision);

  QuotaManager *quota_mgr = NULL;
  ASSERT_NO_FATAL_FAILURE(StartManagedClient(&quota_mgr));
  ClientCatalogManager *catalog_mgr = mount_->catalog_mgr();
  DirectoryEntry dirent;
  EXPECT_TRUE(
      catalog_mgr->LookupPath("/dir/dir2/file2", kLookupDefault, &dirent));
  EXPECT_FALSE(catalog_mgr->LookupPath("/new1", kLookupDefault, &dirent));

  for (unsigned i = 1; i < revisions.size(); ++i) {
    SCOPED_TRACE(i);
    const shash::Any &old_root = revisions[i - 1].root;
    const shash::Any &new_root = revisions[i].root;
    ASSERT_NE(old_root, new_root);
    OfferRevision(&tester, new_root, revisions[i].revision);

    EXPECT_EQ(kLoadNew, catalog_mgr->Remount());
    EXPECT_EQ(new_root, catalog_mgr->GetRootHash());
    EXPECT_EQ(revisions[i].revision, catalog_mgr->GetRevision());
    EXPECT_TRUE(catalog_mgr->LookupPath("/new" + StringifyUint(i),
                                        kLookupDefault, &dirent));
    EXPECT_EQ(fileSpecs[1].file_size, dirent.size());
    DirectoryEntryList listing;
    EXPECT_TRUE(catalog_mgr->Listing(PathString("/dir/dir3"), &listing));
    std::vector<std::string> names;
    for (unsigned j = 0; j < listing.size(); ++j)
      names.push_back(listing[j].name().ToString());
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected_names = {".kelvocatalog", "file2",
                                                     "file3", "file4"};
    EXPECT_EQ(expected_names, names);
    EXPECT_EQ(kLoadUp2Date, catalog_mgr->Remount());
    EXPECT_EQ(new_root, catalog_mgr->GetRootHash());

    const std::string pinned = JoinStrings(quota_mgr->ListPinned(), "\n");
    EXPECT_NE(std::string::npos, pinned.find(new_root.ToString())) << pinned;
    EXPECT_EQ(std::string::npos, pinned.find(old_root.ToString())) << pinned;
  }

  // A newer root that is no catalog leaves the tree and its pin as they were
  const shash::Any &current_root = revisions.back().root;
  // The file system works inside its workspace below tmp_path_
  const std::string garbage_path = "./garbage";
  ASSERT_TRUE(SafeWriteToFile("no catalog\n", garbage_path, 0600));
  const shash::Any garbage_root =
      tester.CompressAndStore(garbage_path, shash::kSuffixCatalog);
  ASSERT_FALSE(garbage_root.IsNull());
  OfferRevision(&tester, garbage_root, revisions.back().revision + 1);
  EXPECT_EQ(kLoadFail, catalog_mgr->Remount());
  EXPECT_EQ(current_root, catalog_mgr->GetRootHash());
  EXPECT_EQ(revisions.back().revision, catalog_mgr->GetRevision());
  EXPECT_TRUE(
      catalog_mgr->LookupPath("/dir/dir3/file4", kLookupDefault, &dirent));
  const std::string pinned = JoinStrings(quota_mgr->ListPinned(), "\n");
  EXPECT_NE(std::string::npos, pinned.find(current_root.ToString())) << pinned;
  EXPECT_EQ(std::string::npos, pinned.find(garbage_root.ToString())) << pinned;
  mount_ = NULL;
  fs_ = NULL;
}

// Over many remounts exactly the attached catalogs are pinned, so that the
// pins neither pile up nor leave a mounted catalog to the cache's clean-up:
// - a revision that changes the nested catalog /dir/dir3 (and so the root)
//   unpins the old root and the old /dir/dir3 as the tree is swapped, while
//   /dir/dir2, the same file in every revision, is pinned again as soon as
//   the new tree mounts it;
// - a manifest of a newer revision over the root catalog that is mounted
//   swaps the root for the very same file, which keeps its pin throughout.
TEST_F(T_CatalogManagerClient, RemountsPinTheAttachedCatalogsOnly) {
  CatalogTestTool tester(repo_path_);
  ASSERT_TRUE(tester.Init());
  repo_path_ = tester.repo_name();
  PublishCMCMiniRepository(&tester, &options_mgr_);
  struct Step {
    shash::Any root;
    uint64_t revision;
    std::string new_file;  // added to /dir/dir3 by this revision, if any
  };
  std::vector<Step> steps;
  steps.push_back(
      {tester.manifest()->catalog_hash(), tester.manifest()->revision(), ""});
  const unsigned kNestedEdits = 6;
  for (unsigned i = 1; i <= kNestedEdits; ++i) {
    const std::string name = "new" + StringifyUint(i);
    tester.catalog_mgr()->AddFile(
        DirectoryEntryTestFactory::RegularFile(
            name, fileSpecs[1].file_size,
            shash::MkFromHexPtr(shash::HexPtr(fileSpecs[1].hash))),
        XattrList(), "dir/dir3");
    ASSERT_TRUE(tester.catalog_mgr()->Commit(false, 0, tester.manifest()));
    steps.push_back({tester.manifest()->catalog_hash(),
                     tester.manifest()->revision(), name});
  }
  steps.push_back({steps.back().root, steps.back().revision + 1, ""});
  tester.DestroyCatalogManager();
  OfferRevision(&tester, steps[0].root, steps[0].revision);

  QuotaManager *quota_mgr = NULL;
  ASSERT_NO_FATAL_FAILURE(StartManagedClient(&quota_mgr));
  ClientCatalogManager *catalog_mgr = mount_->catalog_mgr();
  const PathString root_mp("", 0);
  const PathString dir2_mp("/dir/dir2");
  const PathString dir3_mp("/dir/dir3");
  // How the quota manager lists the pin of the catalog at mp
  auto pin_of = [&](const PathString &mp) {
    const shash::Any hash = (mp == root_mp)
                                ? catalog_mgr->GetRootHash()
                                : catalog_mgr->GetNestedCatalogHash(mp);
    CacheManager::Label label;
    label.flags = CacheManager::kLabelCatalog;
    label.path = catalog_mgr->GetCatalogDescription(mp, hash);
    return label.GetDescription();
  };
  auto pinned = [&]() {
    std::vector<std::string> result = quota_mgr->ListPinned();
    std::sort(result.begin(), result.end());
    return result;
  };
  DirectoryEntry dirent;
  // Mounts both nested catalogs
  auto read_tree = [&](const Step &step) {
    EXPECT_TRUE(
        catalog_mgr->LookupPath("/dir/dir2/file2", kLookupDefault, &dirent));
    EXPECT_TRUE(
        catalog_mgr->LookupPath("/dir/dir3/file4", kLookupDefault, &dirent));
    if (!step.new_file.empty()) {
      EXPECT_TRUE(catalog_mgr->LookupPath("/dir/dir3/" + step.new_file,
                                          kLookupDefault, &dirent));
    }
    EXPECT_EQ(3, catalog_mgr->GetNumCatalogs());
  };
  read_tree(steps[0]);
  std::vector<std::string> whole_tree = {pin_of(root_mp), pin_of(dir2_mp),
                                         pin_of(dir3_mp)};
  std::sort(whole_tree.begin(), whole_tree.end());
  ASSERT_EQ(whole_tree, pinned());

  for (unsigned i = 1; i < steps.size(); ++i) {
    SCOPED_TRACE("remount to revision " + StringifyUint(steps[i].revision) +
                 (steps[i].root == steps[i - 1].root ? " (same root)" : ""));
    const std::string old_dir3 = pin_of(dir3_mp);
    OfferRevision(&tester, steps[i].root, steps[i].revision);

    ASSERT_EQ(kLoadNew, catalog_mgr->Remount());
    ASSERT_EQ(steps[i].root, catalog_mgr->GetRootHash());
    // The old tree is gone; the root is pinned, whether or not it is the
    // file of the old root.
    EXPECT_EQ(std::vector<std::string>(1, pin_of(root_mp)), pinned());

    read_tree(steps[i]);
    whole_tree = {pin_of(root_mp), pin_of(dir2_mp), pin_of(dir3_mp)};
    std::sort(whole_tree.begin(), whole_tree.end());
    EXPECT_EQ(whole_tree, pinned());
    if (!steps[i].new_file.empty()) {
      EXPECT_NE(old_dir3, pin_of(dir3_mp));
    }
  }
  mount_ = NULL;
  EXPECT_TRUE(pinned().empty()) << JoinStrings(pinned(), "\n");
  fs_ = NULL;
}

// An up-to-date remount leaves the tree's pins as they are, and the end of
// the catalog manager releases all of them, the root's included.
TEST_F(T_CatalogManagerClient, UpToDateRemountKeepsPinsUntilTeardown) {
  CreateCMCMiniRepository(&options_mgr_, &repo_path_);
  QuotaManager *quota_mgr = NULL;
  ASSERT_NO_FATAL_FAILURE(StartManagedClient(&quota_mgr));
  ClientCatalogManager *catalog_mgr = mount_->catalog_mgr();
  DirectoryEntry dirent;
  ASSERT_TRUE(
      catalog_mgr->LookupPath("/dir/dir2/file2", kLookupDefault, &dirent));
  std::vector<std::string> pinned = quota_mgr->ListPinned();
  std::sort(pinned.begin(), pinned.end());
  // the root and /dir/dir2
  ASSERT_EQ(2u, pinned.size()) << JoinStrings(pinned, "\n");
  EXPECT_NE(std::string::npos,
            JoinStrings(pinned, "\n").find(root_hash_str_));

  for (unsigned i = 0; i < 2; ++i) {
    EXPECT_EQ(kLoadUp2Date, catalog_mgr->Remount());
    std::vector<std::string> after_remount = quota_mgr->ListPinned();
    std::sort(after_remount.begin(), after_remount.end());
    EXPECT_EQ(pinned, after_remount);
  }

  mount_ = NULL;
  EXPECT_TRUE(quota_mgr->ListPinned().empty())
      << JoinStrings(quota_mgr->ListPinned(), "\n");
  fs_ = NULL;
}

// An up-to-date remount fetches the mounted root again only to find it
// mounted: the descriptor the fetch opened goes, the one SQLite reads stays,
// and teardown leaves none of the client's descriptors on the root's file,
// whether the cache shares descriptors or opens one per fetch.
TEST_F(T_CatalogManagerClient, UpToDateRemountLeavesNoDescriptor) {
  const char *refcount_settings[] = {"yes", "no"};
  for (const char *refcount : refcount_settings) {
    SCOPED_TRACE(std::string("refcount ") + refcount);
    options_mgr_.SetValue("KELVO_CACHE_REFCOUNT", refcount);
    options_mgr_.SetValue("KELVO_CACHE_BASE",
                          tmp_path_ + "/cache-" + refcount);
    repo_path_ = "repo";
    ASSERT_NO_FATAL_FAILURE(Start());
    ClientCatalogManager *catalog_mgr = mount_->catalog_mgr();
    // A second descriptor on the root's file, to watch it after teardown
    const int probe_fd = dup(catalog_mgr->root_fd());
    ASSERT_GE(probe_fd, 0);
    EXPECT_EQ(2u, CountDescriptorsOnFileOf(probe_fd));

    DirectoryEntry dirent;
    for (unsigned i = 0; i < 3; ++i) {
      ASSERT_EQ(kLoadUp2Date, catalog_mgr->Remount());
      EXPECT_EQ(2u, CountDescriptorsOnFileOf(probe_fd)) << i;
    }
    EXPECT_TRUE(catalog_mgr->LookupPath("/dir/dir/file2", kLookupDefault,
                                        &dirent));

    mount_ = NULL;
    fs_ = NULL;
    EXPECT_EQ(1u, CountDescriptorsOnFileOf(probe_fd));
    close(probe_fd);
    // The file system works inside its workspace; the next row starts from
    // where the test started.
    ASSERT_EQ(0, fchdir(fd_cwd_));
  }
}

// A reader in a thread of its own that looks up a path below a nested
// catalog that is not attached yet, started while the question for the
// newest root holds the lock to read the mounted root. The hook keeps the
// copy it is shown and waits for the reader up to half a second: a reader
// that attaches meanwhile changes the map and the vector of the tree while
// they are read.
struct AttachWhileRootIsRead {
  AttachWhileRootIsRead(ClientCatalogManager *m, const char *p)
      : mgr(m), path(p), hooked(0), attached(false),
        attached_while_read(false), found(false) {}
  static void *Main(void *data) {
    AttachWhileRootIsRead *self = static_cast<AttachWhileRootIsRead *>(data);
    DirectoryEntry dirent;
    self->found = self->mgr->LookupPath(self->path, kLookupDefault, &dirent);
    self->attached.store(true);
    return NULL;
  }
  static void Hook(const ClientCatalogManager::MountedRoot &copy,
                   void *data) {
    AttachWhileRootIsRead *self = static_cast<AttachWhileRootIsRead *>(data);
    if (self->hooked++ > 0) return;
    self->copy = copy;
    ASSERT_EQ(0, pthread_create(&self->thread, NULL, Main, self));
    for (unsigned i = 0; (i < 50) && !self->attached.load(); ++i)
      SafeSleepMs(10);
    self->attached_while_read = self->attached.load();
  }
  ClientCatalogManager *mgr;
  const char *path;
  unsigned hooked;
  std::atomic<bool> attached;
  bool attached_while_read;
  bool found;
  ClientCatalogManager::MountedRoot copy;
  pthread_t thread;
};

// The question for the newest root (the dry run and the first step of a
// remount) reads the mounted root under the tree's read lock, all of it
// (whether one is mounted, its revision, hash and time), so that a reader
// attaching a nested catalog waits for the copy; the manifest is fetched
// after the lock is released, and the reader's look-up then succeeds. Rows:
// an up-to-date dry run, a dry run that finds a newer revision, and the
// remount to it.
TEST_F(T_CatalogManagerClient, RootIsReadUnderTheTreeLock) {
  CatalogTestTool tester(repo_path_);
  ASSERT_TRUE(tester.Init());
  repo_path_ = tester.repo_name();
  PublishCMCMiniRepository(&tester, &options_mgr_);
  const shash::Any first_root = tester.manifest()->catalog_hash();
  const uint64_t first_revision = tester.manifest()->revision();
  DirSpec spec;
  ASSERT_TRUE(spec.AddFile("new1", "", fileSpecs[1].hash,
                           fileSpecs[1].file_size));
  ASSERT_TRUE(tester.ApplyAtRootHash(first_root, spec));
  const shash::Any second_root = tester.manifest()->catalog_hash();
  const uint64_t second_revision = tester.manifest()->revision();
  tester.DestroyCatalogManager();
  OfferRevision(&tester, first_root, first_revision);
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ClientCatalogManager *catalog_mgr = mount_->catalog_mgr();
  const uint64_t first_last_modified =
      catalog_mgr->GetRootCatalog()->GetLastModified();
  ASSERT_LT(0u, first_last_modified);

  const struct {
    bool newer_offered;
    bool remount;
    const char *path;
    LoadReturn expected;
  } rows[] = {
      {false, false, "/dir/dir2/file2", kLoadUp2Date},
      {true, false, "/dir/dir3/file3", kLoadNew},
      {true, true, "/dir/dir2/file2", kLoadNew},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(i);
    if (rows[i].newer_offered)
      OfferRevision(&tester, second_root, second_revision);
    // The reader's nested catalog is not attached yet
    catalog_mgr->DetachNested();
    AttachWhileRootIsRead reader(catalog_mgr, rows[i].path);
    const int catalogs_before = catalog_mgr->GetNumCatalogs();
    catalog_mgr->SetRootReadHook(AttachWhileRootIsRead::Hook, &reader);
    const LoadReturn answer = rows[i].remount ? catalog_mgr->Remount()
                                              : catalog_mgr->RemountDryrun();
    catalog_mgr->SetRootReadHook(NULL, NULL);
    ASSERT_EQ(1u, reader.hooked);
    ASSERT_EQ(0, pthread_join(reader.thread, NULL));
    EXPECT_FALSE(reader.attached_while_read);
    EXPECT_TRUE(reader.found);
    EXPECT_EQ(rows[i].expected, answer);
    // The whole copy was taken while the lock was held
    EXPECT_TRUE(reader.copy.is_mounted);
    EXPECT_EQ(first_revision, reader.copy.revision);
    EXPECT_EQ(first_root.ToString(), reader.copy.hash.ToString());
    EXPECT_EQ(first_last_modified, reader.copy.last_modified);
    if (!rows[i].remount) {
      EXPECT_EQ(first_root, catalog_mgr->GetRootHash());
      EXPECT_EQ(catalogs_before + 1, catalog_mgr->GetNumCatalogs());
    } else {
      // The reader attached to the old tree or to the new one, which then
      // has its root and at most that nested catalog.
      EXPECT_EQ(second_root, catalog_mgr->GetRootHash());
      EXPECT_EQ(second_revision, catalog_mgr->GetRevision());
      EXPECT_GE(2, catalog_mgr->GetNumCatalogs());
    }
  }
  mount_ = NULL;
  fs_ = NULL;
}

// A question for the newest root held in the hook that is shown the mounted
// root, with a second question started beside it in a thread of its own from
// the hook. The hook waits for the second one's look at the mounted root up
// to half a second.
struct QuestionBesideHeldOne {
  QuestionBesideHeldOne(ClientCatalogManager *m, bool remount)
      : mgr(m), remount_beside(remount), hooked(0), holding(false),
        began_while_held(false), answer(kLoadFail) {}
  static void *Main(void *data) {
    QuestionBesideHeldOne *self = static_cast<QuestionBesideHeldOne *>(data);
    self->answer = self->remount_beside ? self->mgr->Remount()
                                        : self->mgr->RemountDryrun();
    return NULL;
  }
  static void Hook(const ClientCatalogManager::MountedRoot &, void *data) {
    QuestionBesideHeldOne *self = static_cast<QuestionBesideHeldOne *>(data);
    if (self->hooked.fetch_add(1) > 0) {
      if (self->holding.load()) self->began_while_held.store(true);
      return;
    }
    self->holding.store(true);
    ASSERT_EQ(0, pthread_create(&self->thread, NULL, Main, self));
    for (unsigned i = 0; (i < 50) && (self->hooked.load() < 2); ++i)
      SafeSleepMs(10);
    self->holding.store(false);
  }
  ClientCatalogManager *mgr;
  bool remount_beside;
  std::atomic<unsigned> hooked;
  std::atomic<bool> holding;
  std::atomic<bool> began_while_held;
  LoadReturn answer;
  pthread_t thread;
};

// One question for the newest root at a time: a dry run beside a remount
// that is held in its question waits for the remount to end, and then finds
// the tree up to date; a remount beside a held dry run waits for the dry run.
TEST_F(T_CatalogManagerClient, QuestionsWaitForEachOther) {
  CatalogTestTool tester(repo_path_);
  ASSERT_TRUE(tester.Init());
  repo_path_ = tester.repo_name();
  PublishCMCMiniRepository(&tester, &options_mgr_);
  const std::vector<PublishedRevision> revisions =
      PublishNewerRevisions(&tester, 2);
  ASSERT_FALSE(HasFailure());
  OfferRevision(&tester, revisions[0].root, revisions[0].revision);
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ClientCatalogManager *catalog_mgr = mount_->catalog_mgr();

  const struct {
    bool remount_held;
    bool remount_beside;
    LoadReturn expected_held;
    LoadReturn expected_beside;
  } rows[] = {
      {true, false, kLoadNew, kLoadUp2Date},
      {false, true, kLoadNew, kLoadNew},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(i);
    const PublishedRevision &offered = revisions[i + 1];
    OfferRevision(&tester, offered.root, offered.revision);
    QuestionBesideHeldOne beside(catalog_mgr, rows[i].remount_beside);
    catalog_mgr->SetRootReadHook(QuestionBesideHeldOne::Hook, &beside);
    const LoadReturn answer = rows[i].remount_held
                                  ? catalog_mgr->Remount()
                                  : catalog_mgr->RemountDryrun();
    ASSERT_LE(1u, beside.hooked.load());
    ASSERT_EQ(0, pthread_join(beside.thread, NULL));
    catalog_mgr->SetRootReadHook(NULL, NULL);
    EXPECT_FALSE(beside.began_while_held.load())
        << "the question beside began while the held one ran";
    EXPECT_EQ(2u, beside.hooked.load());
    EXPECT_EQ(rows[i].expected_held, answer);
    EXPECT_EQ(rows[i].expected_beside, beside.answer);
    EXPECT_EQ(offered.root, catalog_mgr->GetRootHash());
    EXPECT_EQ(offered.revision, catalog_mgr->GetRevision());
  }
  mount_ = NULL;
  fs_ = NULL;
}

// A server manifest published before the mounted root catalog was last
// modified is refused as outdated, also when it is newer than the one the
// client last stored: the mounted root's time is the least a manifest must
// carry, and the client stays on the mounted root, offline. Rows: the dry
// run and the remount.
TEST_F(T_CatalogManagerClient, ManifestOlderThanTheMountedRootIsRefused) {
  CatalogTestTool tester(repo_path_);
  ASSERT_TRUE(tester.Init());
  repo_path_ = tester.repo_name();
  PublishCMCMiniRepository(&tester, &options_mgr_);
  const uint64_t revision = tester.manifest()->revision();
  // A root catalog modified a day after its manifest (and the breadcrumb
  // the client stores from it) is published
  const uint64_t last_modified = time(NULL) + 86400;
  const shash::Any mounted_root = tester.EditCatalog(
      tester.manifest()->catalog_hash(),
      "UPDATE properties SET value = " + StringifyUint(last_modified) +
          " WHERE key = 'last_modified';");
  ASSERT_FALSE(mounted_root.IsNull());
  OfferRevision(&tester, mounted_root, revision);
  DirSpec spec;
  ASSERT_TRUE(spec.AddFile("new1", "", fileSpecs[1].hash,
                           fileSpecs[1].file_size));
  ASSERT_TRUE(tester.ApplyAtRootHash(tester.manifest()->catalog_hash(), spec));
  const shash::Any newer_root = tester.manifest()->catalog_hash();
  const uint64_t newer_revision = tester.manifest()->revision();
  ASSERT_LT(revision, newer_revision);
  tester.DestroyCatalogManager();
  OfferRevision(&tester, mounted_root, revision);
  options_mgr_.SetValue("KELVO_ROOT_HASH", mounted_root.ToString());
  ASSERT_NO_FATAL_FAILURE(StartClient());
  ClientCatalogManager *catalog_mgr = mount_->catalog_mgr();
  ASSERT_EQ(mounted_root, catalog_mgr->GetRootHash());
  ASSERT_EQ(last_modified, catalog_mgr->GetRootCatalog()->GetLastModified());

  // A newer revision, in a manifest published now
  OfferRevision(&tester, newer_root, newer_revision);
  for (const bool remount : {false, true}) {
    SCOPED_TRACE(remount ? "remount" : "dry run");
    EXPECT_EQ(kLoadUp2Date, remount ? catalog_mgr->Remount()
                                    : catalog_mgr->RemountDryrun());
    EXPECT_TRUE(catalog_mgr->offline_mode());
    EXPECT_EQ(mounted_root.ToString(), catalog_mgr->GetRootHash().ToString());
    EXPECT_EQ(revision, catalog_mgr->GetRevision());
  }
  mount_ = NULL;
  fs_ = NULL;
}

// A nested catalog whose cached file is damaged fails the look-up as an
// error, not as a missing path; the rest of the tree stays usable.
TEST_F(T_CatalogManagerClient, DamagedNestedCatalog) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ClientCatalogManager *catalog_mgr = mount_->catalog_mgr();
  const shash::Any hash =
      catalog_mgr->GetNestedCatalogHash(PathString("/dir/dir2"));
  ASSERT_FALSE(hash.IsNull());
  const std::string garbage = "this is no catalog file\n";
  ASSERT_TRUE(mount_->file_system()->cache_mgr()->CommitFromMem(
      CacheManager::LabeledObject(hash),
      reinterpret_cast<const unsigned char *>(garbage.data()),
      garbage.size()));

  DirectoryEntry dirent;
  EXPECT_FALSE(
      catalog_mgr->LookupPath("/dir/dir2/file2", kLookupDefault, &dirent));
  EXPECT_FALSE(dirent.IsNegative());
  EXPECT_EQ(1, catalog_mgr->GetNumCatalogs());
  EXPECT_FALSE(catalog_mgr->LookupPath("/dir/nothing", kLookupDefault, &dirent));
  EXPECT_TRUE(dirent.IsNegative());
  EXPECT_TRUE(
      catalog_mgr->LookupPath("/dir/dir3/file2", kLookupDefault, &dirent));
  EXPECT_EQ(2, catalog_mgr->GetNumCatalogs());
  mount_ = NULL;
  fs_ = NULL;
}

// A parent catalog whose entry for a nested catalog holds no readable hash
// fails the look-ups below it; the client asks for nothing under such a
// hash and the rest of the tree stays usable.
TEST_F(T_CatalogManagerClient, UnreadableNestedCatalogHash) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const shash::Any root_hash = mount_->catalog_mgr()->GetRootHash();
  // The file system works inside its workspace below tmp_path_
  const std::string plain = "./root.plain";
  ASSERT_TRUE(zlib::DecompressPath2Path(
      repo_path_ + "/data/" + root_hash.MakePath(), plain));

  const char *damages[] = {"", "l", "0123456789abcdef", NULL};
  for (unsigned i = 0; i < sizeof(damages) / sizeof(damages[0]); ++i) {
    SCOPED_TRACE(damages[i] == NULL ? "NULL" : damages[i]);
    const std::string damaged = "./root.damaged";
    ASSERT_TRUE(CopyPath2Path(plain, damaged));
    sqlite3 *db = NULL;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(damaged.c_str(), &db,
                                         SQLITE_OPEN_READWRITE, "unix"));
    sqlite3_stmt *stmt = NULL;
    ASSERT_EQ(SQLITE_OK,
              sqlite3_prepare_v2(db,
                                 "UPDATE nested_catalogs SET sha1 = :h "
                                 "WHERE path = '/dir/dir2';",
                                 -1, &stmt, NULL));
    if (damages[i] == NULL) {
      sqlite3_bind_null(stmt, 1);
    } else {
      sqlite3_bind_text(stmt, 1, damages[i], -1, SQLITE_TRANSIENT);
    }
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(stmt));
    sqlite3_finalize(stmt);
    EXPECT_EQ(1, sqlite3_changes(db));
    sqlite3_close(db);

    // The damaged catalog is the root of a second manager over the cache
    std::string content;
    const int fd = open(damaged.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(SafeReadToString(fd, &content));
    close(fd);
    shash::Any damaged_hash(shash::kSha1, shash::kSuffixCatalog);
    shash::HashString(content, &damaged_hash);
    CacheManager::Label label;
    label.flags = CacheManager::kLabelCatalog;
    ASSERT_TRUE(mount_->file_system()->cache_mgr()->CommitFromMem(
        CacheManager::LabeledObject(damaged_hash, label),
        reinterpret_cast<const unsigned char *>(content.data()),
        content.size()));

    perf::Statistics statistics;
    ClientCatalogManager catalog_mgr(
        options_mgr_.GetValueOrDie("TEST_REPO_NAME"), mount_->fetcher(),
        mount_->signature_mgr(), &statistics, tmp_path_);
    ASSERT_TRUE(catalog_mgr.InitFixed(damaged_hash, false));
    DirectoryEntry dirent;
    EXPECT_FALSE(
        catalog_mgr.LookupPath("/dir/dir2/file2", kLookupDefault, &dirent));
    EXPECT_FALSE(dirent.IsNegative());
    DirectoryEntryList listing;
    EXPECT_FALSE(catalog_mgr.Listing(PathString("/dir/dir2"), &listing));
    const PathString nested("/dir/dir2");
    CatalogContext nested_info(catalog_mgr.GetNestedCatalogHash(nested),
                               nested);
    EXPECT_EQ(kLoadFail, catalog_mgr.LoadCatalogByHash(&nested_info));
    EXPECT_EQ(1, catalog_mgr.GetNumCatalogs());
    EXPECT_TRUE(
        catalog_mgr.LookupPath("/dir/dir3/file2", kLookupDefault, &dirent));
    EXPECT_EQ(2, catalog_mgr.GetNumCatalogs());
  }
  mount_ = NULL;
  fs_ = NULL;
}

// A fixed root never consults the server and is always up to date.
TEST_F(T_CatalogManagerClient, InitFixed) {
  CreateCMCMiniRepository(&options_mgr_, &repo_path_);
  std::string root_hash_str;
  EXPECT_TRUE(options_mgr_.GetValue("KELVO_ROOT_HASH", &root_hash_str));
  const shash::Any root_hash =
      shash::MkFromHexPtr(shash::HexPtr(root_hash_str), shash::kSuffixCatalog);
  // Mount from the manifest first, then switch to a manager with a fixed root
  // whose server is unreachable.
  {
    ClientMount mount(&options_mgr_, tmp_path_);
    EXPECT_TRUE(mount.boot_ok());
  }
  options_mgr_.SetValue("KELVO_SERVER_URL", "file://noValidURL");
  perf::Statistics statistics;
  UniquePtr<PosixCacheManager> cache_mgr(
      PosixCacheManager::Create(tmp_path_, false));
  ASSERT_TRUE(cache_mgr.IsValid());
  ASSERT_TRUE(sqlite::RegisterVfsRdOnly(cache_mgr.weak_ref(), &statistics,
                                        sqlite::kVfsOptDefault));
  download::DownloadManager download_mgr(
      8, perf::StatisticsTemplate("download", &statistics));
  download_mgr.SetHostChain("file://noValidURL");
  BackoffThrottle throttle(32, 2000, 10000);
  kelvo::Fetcher fetcher(cache_mgr.weak_ref(), &download_mgr, &throttle,
                         perf::StatisticsTemplate("fetch", &statistics));
  signature::SignatureManager signature_mgr;
  signature_mgr.Init();
  {
    ClientCatalogManager catalog_mgr(
        options_mgr_.GetValueOrDie("TEST_REPO_NAME"), &fetcher,
        &signature_mgr, &statistics, tmp_path_);
    EXPECT_TRUE(catalog_mgr.InitFixed(root_hash, false));
    EXPECT_EQ(root_hash, catalog_mgr.GetRootHash());
    CatalogContext root_info;
    EXPECT_EQ(kLoadUp2Date, catalog_mgr.GetNewRootCatalogContext(&root_info));
    EXPECT_EQ(kCtlgLocationMounted, root_info.root_ctlg_location());
    EXPECT_EQ(root_hash, root_info.hash());
    EXPECT_EQ(kLoadUp2Date, catalog_mgr.LoadCatalogByHash(&root_info));
    EXPECT_FALSE(catalog_mgr.offline_mode());
  }
  sqlite::UnregisterVfsRdOnly();
  signature_mgr.Fini();
}

TEST_F(T_CatalogManagerClient, IsRevisionBlacklisted) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ClientCatalogManager *catalog_mgr = mount_->catalog_mgr();
  const std::string name = catalog_mgr->repo_name();
  const uint64_t revision = catalog_mgr->GetRevision();
  const std::string above = StringifyInt(revision + 1);
  const struct {
    std::string line;
    bool blacklisted;
  } cases[] = {
    {"<" + name + " " + above, true},
    {"<" + name + "\t \t" + above, true},
    {"<" + name + " " + StringifyInt(revision), false},
    {"<other.repo " + above, false},
    {"<" + name + above, false},
    {"<" + name + " ", false},
    {"<" + name + " " + above + "x", false},
    {name + " " + above, false}};
  for (const auto &c : cases) {
    // The file system works inside its workspace below tmp_path_
    const std::string path = "./blacklist";
    ASSERT_TRUE(SafeWriteToFile(c.line + "\n", path, 0600));
    ASSERT_TRUE(mount_->signature_mgr()->LoadBlacklist(path, false));
    EXPECT_EQ(c.blacklisted, catalog_mgr->IsRevisionBlacklisted()) << c.line;
  }
  mount_ = NULL;
  fs_ = NULL;
}

}  // namespace catalog
