#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "kelvo/cache.h"
#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/catalog_mgr_client.h"
#include "kelvo/directory_entry.h"
#include "kelvo/magic_xattr.h"
#include "kelvo/mountpoint.h"
#include "kelvo/options.h"
#include "kelvo/shortstring.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/util/uuid.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/directory_entry_factory.h"
#include "test/common/testutil.h"
#include "test/common/process_state_check.h"

namespace {
const char *const kRepoName = CatalogTestTool::kRepoName;
}  // anonymous namespace

class T_MagicXattr : public ::testing::Test {
  // The first member, so that it restores last: the options managers and
  // fetchers of the tests export variables and ignore SIGPIPE for the whole
  // process.
  ProcessStateGuard process_state_guard_;

 protected:
  T_MagicXattr()
      : mount_point_(NULL),
        file_system_(NULL),
        fd_cwd_(-1),
        used_fds_(0),
        uuid_dummy_(NULL) {}

  virtual void SetUp() {
    repo_path_ = "repo";
    uuid_dummy_ = kelvo::Uuid::Create("");
    used_fds_ = GetNoUsedFds();
    fd_cwd_ = open(".", O_RDONLY);
    ASSERT_GE(fd_cwd_, 0);
    tmp_path_ = CreateTempDir("./kelvo_ut_cache");
    options_mgr_.SetValue("KELVO_CACHE_BASE", tmp_path_);
    options_mgr_.SetValue("KELVO_SHARED_CACHE", "no");
    options_mgr_.SetValue("KELVO_MAX_RETRIES", "0");
    fs_info_.name = "unit-test";
    fs_info_.options_mgr = &options_mgr_;
    options_mgr_.SetValue("KELVO_MOUNT_DIR", "/no/such/dir");
    file_system_ = FileSystem::Create(fs_info_);
    mount_point_ = MountPoint::Create(kRepoName, file_system_);
  }

  virtual void TearDown() {
    delete mount_point_;
    delete file_system_;
    delete uuid_dummy_;
    ASSERT_EQ(0, fchdir(fd_cwd_));
    close(fd_cwd_);
    if (!tmp_path_.empty()) RemoveTree(tmp_path_);
    if (!repo_path_.empty()) RemoveTree(repo_path_);
    EXPECT_EQ(used_fds_, GetNoUsedFds()) << ShowOpenFiles();
  }

  // A second mount point on the file system, of a repository built in the
  // working directory (the workspace of the file system).
  // The repository is built while no file system exists: the file system
  // makes SQLite's default file layer the read-only one.  The fixture keeps
  // owning the new mount point and file system.
  MountPoint *MountMiniRepository(
      const std::vector<std::pair<std::string, std::string> > &keys =
          std::vector<std::pair<std::string, std::string> >()) {
    delete mount_point_;
    mount_point_ = NULL;
    delete file_system_;
    file_system_ = NULL;
    EXPECT_EQ(0, fchdir(fd_cwd_));
    CreateMiniRepository(&options_mgr_, &repo_path_);
    for (unsigned i = 0; i < keys.size(); ++i)
      options_mgr_.SetValue(keys[i].first, keys[i].second);
    file_system_ = FileSystem::Create(fs_info_);
    EXPECT_EQ(loader::kFailOk, file_system_->boot_status())
        << file_system_->boot_error();
    mount_point_ = MountPoint::Create(kRepoName, file_system_);
    return mount_point_;
  }

  // (has a value, value) of one attribute of the entry
  static std::pair<bool, std::string> Read(MagicXattrManager *mgr,
                                           const std::string &name,
                                           catalog::DirectoryEntry *dirent) {
    MagicXattrRAIIWrapper attr(
        mgr->GetLocked(name, PathString(std::string("/path")), dirent));
    if (attr.IsNull()) return std::make_pair(false, "no such attribute");
    if (!attr->PrepareValueFenced()) return std::make_pair(false, "");
    return attr->GetValue(0, kXattrMachineMode);
  }

  static std::vector<std::string> ListNames(MagicXattrManager *mgr,
                                            catalog::DirectoryEntry *dirent) {
    const std::string list = mgr->GetListString(dirent);
    std::vector<std::string> names;
    size_t begin = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] == '\0') {
        names.push_back(list.substr(begin, i - begin));
        begin = i + 1;
      }
    }
    EXPECT_EQ(list.size(), begin) << "list ends without a zero byte";
    return names;
  }

  MountPoint *mount_point_;
  FileSystem *file_system_;
  FileSystem::FileSystemInfo fs_info_;
  SimpleOptionsParser options_mgr_;
  std::string tmp_path_;
  std::string repo_path_;
  int fd_cwd_;
  unsigned used_fds_;
  kelvo::Uuid *uuid_dummy_;
};

TEST_F(T_MagicXattr, TestFqrn) {
  MagicXattrManager mgr(mount_point_, MagicXattrManager::kVisibilityAlways,
                        std::set<std::string>(), std::set<gid_t>());
  catalog::DirectoryEntry dirent =
      catalog::DirectoryEntryTestFactory::ExternalFile();
  MagicXattrRAIIWrapper attr(
      mgr.GetLocked("user.fqrn", PathString(std::string("/asdf")), &dirent));
  ASSERT_FALSE(attr.IsNull());
  ASSERT_TRUE(attr->PrepareValueFenced());
  EXPECT_EQ(kRepoName, attr->GetValue(0, kXattrMachineMode).second);
}

TEST_F(T_MagicXattr, TestLogBuffer) {
  MagicXattrManager mgr(mount_point_, MagicXattrManager::kVisibilityAlways,
                        std::set<std::string>(), std::set<gid_t>());
  catalog::DirectoryEntry dirent;
  const PathString path(std::string("/"));

  LogKelvo(kLogKelvo, 0, "test");
  {
    MagicXattrRAIIWrapper attr(mgr.GetLocked("user.logbuffer", path, &dirent));
    ASSERT_FALSE(attr.IsNull());
    ASSERT_TRUE(attr->PrepareValueFenced());
    EXPECT_TRUE(
        HasSuffix(attr->GetValue(0, kXattrMachineMode).second, "test\n", false));
  }

  LogKelvo(kLogKelvo, 0, "%s", std::string(6000, 'x').c_str());
  MagicXattrRAIIWrapper attr(mgr.GetLocked("user.logbuffer", path, &dirent));
  ASSERT_FALSE(attr.IsNull());
  ASSERT_TRUE(attr->PrepareValueFenced());
  const std::string value = attr->GetValue(0, kXattrMachineMode).second;
  EXPECT_TRUE(HasSuffix(value, "<snip>\n", false));
  // The cut keeps exactly the first 4096 characters of the message
  EXPECT_NE(std::string::npos,
            value.find("] " + std::string(LogBufferXattr::kMaxLogLine, 'x') +
                       " <snip>\n"));
  EXPECT_EQ(std::string::npos,
            value.find(std::string(LogBufferXattr::kMaxLogLine + 1, 'x')));
}

TEST_F(T_MagicXattr, HideAttributes) {
  catalog::DirectoryEntry dirent_name =
      catalog::DirectoryEntryTestFactory::RegularFile("name", 42,
                                                      shash::Any());
  catalog::DirectoryEntry dirent_root =
      catalog::DirectoryEntryTestFactory::Directory("", 4096, shash::Any(),
                                                    false);
  std::string list;

  MagicXattrManager mgr_never(mount_point_, MagicXattrManager::kVisibilityNever,
                              std::set<std::string>(), std::set<gid_t>());
  list = mgr_never.GetListString(&dirent_name);
  EXPECT_EQ(0U, list.length());
  list = mgr_never.GetListString(&dirent_root);
  EXPECT_EQ(0U, list.length());

  MagicXattrManager mgr_rootonly(mount_point_,
                                 MagicXattrManager::kVisibilityRootOnly,
                                 std::set<std::string>(), std::set<gid_t>());
  list = mgr_rootonly.GetListString(&dirent_name);
  EXPECT_EQ(0U, list.length());
  list = mgr_rootonly.GetListString(&dirent_root);
  EXPECT_GT(list.length(), 0U);
}

TEST_F(T_MagicXattr, ProtectedXattr) {
  std::set<std::string> protected_xattrs;
  protected_xattrs.insert("user.fqrn");
  std::set<gid_t> protected_xattr_gids;
  protected_xattr_gids.insert(1);
  MagicXattrManager mgr(mount_point_, MagicXattrManager::kVisibilityAlways,
                        protected_xattrs, protected_xattr_gids);
  mgr.Freeze();

  catalog::DirectoryEntry dirent =
      catalog::DirectoryEntryTestFactory::ExternalFile();
  MagicXattrRAIIWrapper attr(
      mgr.GetLocked("user.fqrn", PathString(std::string("/asdf")), &dirent));
  ASSERT_FALSE(attr.IsNull());
  ASSERT_FALSE(attr->PrepareValueFencedProtected(2));
  ASSERT_TRUE(attr->PrepareValueFencedProtected(1));
  EXPECT_EQ(kRepoName, attr->GetValue(0, kXattrMachineMode).second);
}

TEST_F(T_MagicXattr, MultiPageMachineModeXattr) {
  PubkeysMagicXattr attr;
  EXPECT_FALSE(attr.GetValue(0, kXattrMachineMode).first);

  attr.pubkeys_.push_back("xx");
  EXPECT_EQ("xx", attr.GetValue(0, kXattrMachineMode).second);

  attr.pubkeys_.clear();
  for (char c = 'a'; c <= 'f'; ++c)
    attr.pubkeys_.push_back(std::string(10000, c));

  EXPECT_EQ(std::string::npos,
            attr.GetValue(0, kXattrMachineMode).second.find("ddddddd"));
  EXPECT_GE(static_cast<int>(
                attr.GetValue(0, kXattrMachineMode).second.find("aaaaaa")),
            0);
  EXPECT_GE(static_cast<int>(
                attr.GetValue(0, kXattrMachineMode).second.find("bbbbbb")),
            0);
  EXPECT_EQ(std::string::npos,
            attr.GetValue(1, kXattrMachineMode).second.find("ccccc"));
  EXPECT_GE(static_cast<int>(
                attr.GetValue(1, kXattrMachineMode).second.find("dddddd")),
            0);
  EXPECT_GE(static_cast<int>(
                attr.GetValue(1, kXattrMachineMode).second.find("fffffff")),
            0);
  EXPECT_FALSE(attr.GetValue(3, kXattrMachineMode).first);
  EXPECT_EQ(std::string::npos,
            attr.GetValue(1, kXattrMachineMode)
                .second.find("# Access page at idx: "));
  EXPECT_EQ("num_pages, 2", attr.GetValue(-1, kXattrMachineMode).second);
}

TEST_F(T_MagicXattr, MultiPageHumanModeXattr) {
  PubkeysMagicXattr attr;
  EXPECT_EQ(0U, attr.GetValue(0, kXattrHumanMode)
                    .second.find("Page requested does not exists."));

  for (char c = 'a'; c <= 'f'; ++c)
    attr.pubkeys_.push_back(std::string(10000, c));

  EXPECT_EQ(0U, attr.GetValue(1, kXattrHumanMode)
                    .second.find("# Access page at idx: "));
  EXPECT_EQ(std::string::npos,
            attr.GetValue(1, kXattrHumanMode).second.find("ccccc"));
  EXPECT_GE(static_cast<int>(
                attr.GetValue(1, kXattrHumanMode).second.find("ddddddd")),
            0);
  EXPECT_GE(static_cast<int>(
                attr.GetValue(1, kXattrHumanMode).second.find("fffffff")),
            0);
  EXPECT_EQ(0U, attr.GetValue(3, kXattrHumanMode)
                    .second.find("Page requested does not exists."));
}

TEST_F(T_MagicXattr, ValuesOfAMountedRepository) {
  // The newest revision, as the manifest names it
  std::vector<std::pair<std::string, std::string> > keys;
  keys.push_back(std::make_pair("KELVO_ROOT_HASH", ""));
  MountPoint *mp = MountMiniRepository(keys);
  ASSERT_EQ(loader::kFailOk, mp->boot_status()) << mp->boot_error();
  MagicXattrManager *mgr = mp->magic_xattr_mgr();
  ASSERT_TRUE(mgr != NULL);

  const std::string content = "the content of a regular file\n";
  void *zipped = NULL;
  uint64_t zipped_size = 0;
  ASSERT_TRUE(zlib::CompressMem2Mem(content.data(), content.size(), &zipped,
                                    &zipped_size));
  shash::Any hash(shash::kSha1);
  shash::HashMem(static_cast<unsigned char *>(zipped), zipped_size, &hash);
  free(zipped);

  catalog::DirectoryEntry root =
      catalog::DirectoryEntryTestFactory::Directory("", 4096);
  catalog::DirectoryEntry regular =
      catalog::DirectoryEntryTestFactory::RegularFile("file", content.size(),
                                                      hash);
  catalog::DirectoryEntry external =
      catalog::DirectoryEntryTestFactory::ExternalFile();
  catalog::DirectoryEntry symlink =
      catalog::DirectoryEntryTestFactory::Symlink("link", 6, "$(X)/y");

  const struct {
    const char *name;
    catalog::DirectoryEntry *dirent;
    bool has_value;
    std::string value;
  } rows[] = {
    {"user.fqrn", &root, true, kRepoName},
    {"user.revision", &root, true,
     StringifyUint(mp->catalog_mgr()->GetRevision())},
    {"user.root_hash", &root, true,
     mp->catalog_mgr()->GetRootHash().ToString()},
    {"user.proxy", &root, true, "DIRECT"},
    {"user.host", &root, true, options_mgr_.GetValueOrDie("KELVO_SERVER_URL")},
    {"user.chunks", &regular, true, "1"},
    {"user.chunks", &root, false, ""},
    {"user.chunk_list", &regular, true,
     "hash,offset,size\n" + hash.ToString() + ",0," +
         StringifyUint(content.size()) + "\n"},
    {"user.hash", &regular, true, hash.ToString()},
    {"user.hash", &root, false, ""},
    {"user.compression", &regular, true, "zlib"},
    {"user.external_file", &external, true, "1"},
    {"user.external_file", &regular, true, "0"},
    {"user.external_file", &root, false, ""},
    {"user.rawlink", &symlink, true, "$(X)/y"},
    {"user.rawlink", &regular, false, ""},
    {"user.lhash", &regular, true, "Not in cache"},
    // Nothing in the client catalog manager keeps the manifest yet
    {"user.repo_metainfo", &root, true, "manifest not available"},
    {"user.authz", &root, false, ""},
    {"user.tag", &root, true, ""},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const std::pair<bool, std::string> result =
        Read(mgr, rows[i].name, rows[i].dirent);
    EXPECT_EQ(rows[i].has_value, result.first) << rows[i].name;
    if (rows[i].has_value) {
      EXPECT_EQ(rows[i].value, result.second) << rows[i].name;
    }
  }

  // Once the bytes are in the cache, the local hash is the hash of the copy
  CacheManager *cache_mgr = file_system_->cache_mgr();
  ASSERT_TRUE(cache_mgr->CommitFromMem(
      CacheManager::LabeledObject(hash),
      reinterpret_cast<const unsigned char *>(content.data()),
      content.size()));
  EXPECT_EQ(hash.ToString(), Read(mgr, "user.lhash", &regular).second);
}

TEST_F(T_MagicXattr, Hitrate) {
  MountPoint *mp = MountMiniRepository();
  ASSERT_EQ(loader::kFailOk, mp->boot_status()) << mp->boot_error();
  perf::Counter *n_invocations =
      mp->statistics()->Lookup("fetch.n_invocations");
  perf::Counter *n_downloads = mp->statistics()->Lookup("fetch.n_downloads");
  ASSERT_TRUE((n_invocations != NULL) && (n_downloads != NULL));
  catalog::DirectoryEntry root =
      catalog::DirectoryEntryTestFactory::Directory("", 4096);

  const struct {
    int64_t invocations;
    int64_t downloads;
    const char *value;
  } rows[] = {
    {0, 0, "n/a"},
    {4, 1, "75.000"},
    {3, 3, "0.000"},
    {3, 1, "66.667"},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    n_invocations->Set(rows[i].invocations);
    n_downloads->Set(rows[i].downloads);
    EXPECT_EQ(rows[i].value, Read(mp->magic_xattr_mgr(), "user.hitrate",
                                  &root).second) << "row " << i;
  }
}

// Proxy URLs can carry a password; every user of the mount reads these.
TEST_F(T_MagicXattr, ProxyCredentialsHidden) {
  const std::string proxy = "http://u:secret@127.0.0.1:3128";
  std::vector<std::pair<std::string, std::string> > keys;
  keys.push_back(std::make_pair("KELVO_HTTP_PROXY", proxy));
  keys.push_back(std::make_pair("KELVO_EXTERNAL_HTTP_PROXY", proxy));
  keys.push_back(
      std::make_pair("KELVO_EXTERNAL_URL", "http://v:hidden@127.0.0.1/x"));
  MountPoint *mp = MountMiniRepository(keys);
  ASSERT_EQ(loader::kFailOk, mp->boot_status()) << mp->boot_error();
  catalog::DirectoryEntry root =
      catalog::DirectoryEntryTestFactory::Directory("", 4096);
  catalog::DirectoryEntry external =
      catalog::DirectoryEntryTestFactory::ExternalFile();

  const struct {
    const char *name;
    catalog::DirectoryEntry *dirent;
    const char *expected_part;
  } rows[] = {
    {"user.proxy", &root, "http://***@127.0.0.1:3128"},
    {"user.proxy_list", &root, "http://***@127.0.0.1:3128\n"},
    {"user.proxy_list_external", &root, "http://***@127.0.0.1:3128\n"},
    {"user.external_host", &root, "http://***@127.0.0.1/x"},
    {"user.external_url", &external, "http://***@127.0.0.1/x/path"},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const std::pair<bool, std::string> result =
        Read(mp->magic_xattr_mgr(), rows[i].name, rows[i].dirent);
    EXPECT_TRUE(result.first) << rows[i].name;
    EXPECT_EQ(std::string::npos, result.second.find("secret"))
        << rows[i].name << ": " << result.second;
    EXPECT_EQ(std::string::npos, result.second.find("hidden"))
        << rows[i].name << ": " << result.second;
    EXPECT_NE(std::string::npos, result.second.find(rows[i].expected_part))
        << rows[i].name << ": " << result.second;
  }
}

TEST_F(T_MagicXattr, ListPerFlavor) {
  MountPoint *mp = MountMiniRepository();
  ASSERT_EQ(loader::kFailOk, mp->boot_status()) << mp->boot_error();
  MagicXattrManager mgr(mp, MagicXattrManager::kVisibilityAlways,
                        std::set<std::string>(), std::set<gid_t>());
  shash::Any hash(shash::kSha1);
  hash.digest[0] = 1;
  catalog::DirectoryEntry root =
      catalog::DirectoryEntryTestFactory::Directory("", 4096);
  catalog::DirectoryEntry regular =
      catalog::DirectoryEntryTestFactory::RegularFile("file", 1, hash);
  catalog::DirectoryEntry symlink =
      catalog::DirectoryEntryTestFactory::Symlink("link", 1, "target");
  catalog::DirectoryEntry external =
      catalog::DirectoryEntryTestFactory::ExternalFile();

  const struct {
    const char *description;
    catalog::DirectoryEntry *dirent;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } rows[] = {
    {"root", &root, {"user.fqrn", "user.revision", "user.version"},
     {"user.hash", "user.chunks", "user.rawlink", "user.external_url",
      "user.authz"}},
    {"regular", &regular,
     {"user.fqrn", "user.hash", "user.lhash", "user.chunks",
      "user.chunk_list", "user.compression", "user.external_file"},
     {"user.rawlink", "xfsroot.rawlink", "user.external_url"}},
    {"symlink", &symlink, {"user.rawlink", "xfsroot.rawlink"},
     {"user.chunks", "user.external_file", "user.external_url"}},
    {"external", &external, {"user.external_url", "user.external_file"},
     {"user.rawlink"}},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const std::vector<std::string> names = ListNames(&mgr, rows[i].dirent);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()))
        << rows[i].description;
    for (unsigned j = 0; j < rows[i].present.size(); ++j) {
      EXPECT_NE(names.end(),
                std::find(names.begin(), names.end(), rows[i].present[j]))
          << rows[i].description << ": " << rows[i].present[j];
    }
    for (unsigned j = 0; j < rows[i].absent.size(); ++j) {
      EXPECT_EQ(names.end(),
                std::find(names.begin(), names.end(), rows[i].absent[j]))
          << rows[i].description << ": " << rows[i].absent[j];
    }
  }
  // 31 attributes apply to every entry (the membership one only with a
  // requirement, which this repository doesn't have)
  EXPECT_EQ(31U, ListNames(&mgr, &root).size());
}

TEST_F(T_MagicXattr, Registration) {
  MagicXattrManager mgr(mount_point_, MagicXattrManager::kVisibilityAlways,
                        std::set<std::string>(), std::set<gid_t>());
  catalog::DirectoryEntry dirent;
  EXPECT_TRUE(mgr.GetLocked("user.no_such_attribute",
                            PathString(std::string("/")), &dirent) == NULL);

  UniquePtr<FqrnMagicXattr> duplicate(new FqrnMagicXattr());
  EXPECT_THROW(mgr.Register("user.fqrn", duplicate.weak_ref()),
               std::runtime_error);

  mgr.Freeze();
  EXPECT_DEATH(mgr.Register("user.new", new FqrnMagicXattr()), "!is_frozen_");
}
