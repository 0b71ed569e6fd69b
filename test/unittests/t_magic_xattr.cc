#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "kelvo/cache.h"
#include "kelvo/catalog_mgr_client.h"
#include "kelvo/directory_entry.h"
#include "kelvo/magic_xattr.h"
#include "kelvo/mountpoint.h"
#include "kelvo/options.h"
#include "kelvo/shortstring.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/util/uuid.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/directory_entry_factory.h"
#include "test/common/testutil.h"

namespace {
const char *const kRepoName = CatalogTestTool::kRepoName;
}  // anonymous namespace

class T_MagicXattr : public ::testing::Test {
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
