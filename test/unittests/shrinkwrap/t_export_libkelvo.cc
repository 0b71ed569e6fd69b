#include <gtest/gtest.h>
#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/libkelvo.h"
#include "kelvo/shrinkwrap/fs_traversal.h"
#include "kelvo/shrinkwrap/fs_traversal_interface.h"
#include "kelvo/shrinkwrap/fs_traversal_libkelvo.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"
#include "kelvo/xattr.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/directory_entry_factory.h"
#include "test/common/log_capture.h"
#include "test/common/repo_contents.h"
#include "test/unittests/shrinkwrap/testutil_shrinkwrap.h"

extern char **environ;

namespace {

// The repository as the client library knows it; its default options file
// is kRepoName + ".config" in the working directory.
const char *kRepoName = "export.test";
// The directory the catalog test tool builds the repository in.
const char *kRepoDir = "export_repo";
// Server, root hash, proxy and key of the repository, written by its builder.
const char *kBaseOptions = "export_repo.options";
// The path of the nested catalog's object, written by the builder.
const char *kNestedObject = "export_repo.nested";

// One entry of the repository.  Paths are given without a leading "/".
struct TreeEntry {
  char type;           // 'd'irectory, 'f'ile or 'l'ink
  const char *parent;  // "" for the root
  const char *name;
  unsigned mode;       // permission bits
  size_t size;         // of a file's generated content
  unsigned seed;       // of a file's generated content
  const char *target;  // of a link
  const char *xattr;   // value of "user.origin", or NULL
};

const TreeEntry kTree[] = {
  {'f', "", "empty", 0644, 0, 0, NULL, NULL},
  {'f', "", "one", 0644, 1, 1, NULL, NULL},
  {'f', "", "small", 0644, 10000, 2, NULL, "small"},
  {'f', "", "big", 0755, 5 << 20, 3, NULL, NULL},
  {'d', "", "dir", 0755, 0, 0, NULL, "dir"},
  {'f', "dir", "twin_a", 0644, 3000, 4, NULL, NULL},
  {'f', "dir", "twin_b", 0644, 3000, 4, NULL, NULL},
  {'l', "dir", "link", 0777, 0, 0, "../small", NULL},
  {'d', "", "emptydir", 0750, 0, 0, NULL, NULL},
  {'d', "", "nested", 0755, 0, 0, NULL, NULL},
  {'f', "nested", "inner", 0755, 777, 5, NULL, "inner"},
};
const unsigned kTreeSize = sizeof(kTree) / sizeof(kTree[0]);
// The directory that is a nested catalog of its own.
const char *kNestedCatalog = "nested";
const char *kCatalogMarker = ".kelvocatalog";
const time_t kMtime = 1700000000;

std::string EntryPath(const TreeEntry &entry) {
  return (entry.parent[0] == '\0' ? std::string("")
                                  : "/" + std::string(entry.parent)) +
         "/" + entry.name;
}

catalog::DirectoryEntry MakeEntry(const TreeEntry &entry,
                                  const shash::Any &hash) {
  catalog::DirectoryEntryTestFactory::Metadata meta;
  meta.name = entry.name;
  meta.mtime = kMtime;
  meta.has_xattrs = (entry.xattr != NULL);
  switch (entry.type) {
    case 'd':
      meta.mode = S_IFDIR | entry.mode;
      meta.size = 4096;
      break;
    case 'l':
      meta.mode = S_IFLNK | entry.mode;
      meta.symlink = entry.target;
      meta.size = strlen(entry.target);
      break;
    default:
      meta.mode = S_IFREG | entry.mode;
      meta.size = entry.size;
      meta.checksum = hash;
  }
  return catalog::DirectoryEntryTestFactory::Make(meta);
}

// Runs in a child process, so that the test process's SQLite is left for the
// client library to configure: builds the repository of kTree, each content
// stored as a compressed object named by its hash, and writes the client
// options that reach it to kBaseOptions.
bool BuildRepository() {
  CatalogTestTool tool(kRepoDir);
  if (!tool.Init()) return false;
  RepoContents contents(&tool);
  DirSpec spec;
  for (unsigned i = 0; i < kTreeSize; ++i) {
    const TreeEntry &entry = kTree[i];
    shash::Any hash;
    if (entry.type == 'f') {
      hash = contents.Store(RandomContent(entry.size, entry.seed));
      if (hash.IsNull()) return false;
    }
    XattrList xattrs;
    if (entry.xattr != NULL) xattrs.Set("user.origin", entry.xattr);
    if (!spec.AddDirectoryEntry(MakeEntry(entry, hash), xattrs, entry.parent))
      return false;
  }
  // The nested catalog's marker is a real, empty file.
  if (!spec.AddNestedCatalog(kNestedCatalog)) return false;
  const shash::Any empty_hash = contents.Store("");
  if (empty_hash.IsNull()) return false;
  const std::string marker_key =
      std::string(kNestedCatalog) + "/" + kCatalogMarker;
  spec.SetItem(DirSpecItem(catalog::DirectoryEntryTestFactory::RegularFile(
                               kCatalogMarker, 0, empty_hash),
                           XattrList(), kNestedCatalog),
               marker_key);
  if (!contents.Apply(spec)) return false;

  char *nested_hash = NULL;
  if (!tool.LookupNestedCatalogHash(tool.manifest()->catalog_hash(),
                                    std::string("/") + kNestedCatalog,
                                    &nested_hash)) {
    return false;
  }
  const std::string nested_object =
      tool.repo_name() + "/data/" +
      shash::MkFromHexPtr(shash::HexPtr(nested_hash), shash::kSuffixCatalog)
          .MakePath();
  free(nested_hash);
  if (!SafeWriteToFile(nested_object, kNestedObject, 0644)) return false;

  const std::string options =
      "KELVO_SERVER_URL=file://" + tool.repo_name() + "\n" +
      "KELVO_ROOT_HASH=" + tool.manifest()->catalog_hash().ToString() + "\n" +
      "KELVO_HTTP_PROXY=DIRECT\n" +
      "KELVO_PUBLIC_KEY=" + tool.public_key() + "\n";
  return SafeWriteToFile(options, kBaseOptions, 0644);
}

// The KELVO_ variables of the environment, which an options handle that
// exports its values changes.
std::map<std::string, std::string> KelvoEnvironment() {
  std::map<std::string, std::string> result;
  for (char **var = environ; *var != NULL; ++var) {
    const std::string entry = *var;
    if (entry.compare(0, 6, "KELVO_") != 0) continue;
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    result[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return result;
}

std::string GetEnv(const char *name) {
  const char *value = getenv(name);
  return (value == NULL) ? "(unset)" : value;
}

bool ReadFile(const std::string &path, std::string *content) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool result = SafeReadToString(fd, content);
  close(fd);
  return result;
}

bool HasEntries(const std::string &directory) {
  DIR *dir = opendir(directory.c_str());
  if (dir == NULL) return false;
  bool result = false;
  struct dirent *entry;
  while (!result && (entry = readdir(dir)) != NULL) {
    result = (strcmp(entry->d_name, ".") != 0) &&
             (strcmp(entry->d_name, "..") != 0);
  }
  closedir(dir);
  return result;
}

// A record released with kelvo_attr_free, also when a test ends early.
class Attr {
 public:
  Attr() : attr_(kelvo_attr_init()) {}
  ~Attr() { kelvo_attr_free(attr_); }
  kelvo_attr *operator->() { return attr_; }
  kelvo_attr *get() { return attr_; }

 private:
  kelvo_attr *attr_;
};

// Collects what is written to standard output while it lives.
class StdoutCapture {
 public:
  StdoutCapture() : path_(CreateTempPath("./stdout", 0600)), saved_fd_(-1) {
    fflush(stdout);
    saved_fd_ = dup(1);
    const int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutCapture() {
    Restore();
    unlink(path_.c_str());
  }
  std::string Text() {
    Restore();
    std::string text;
    ReadFile(path_, &text);
    return text;
  }

 private:
  void Restore() {
    if (saved_fd_ < 0) return;
    fflush(stdout);
    dup2(saved_fd_, 1);
    close(saved_fd_);
    saved_fd_ = -1;
  }
  const std::string path_;
  int saved_fd_;
};

}  // anonymous namespace

class T_ExportLibkelvo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const pid_t pid = fork();
    if (pid == 0) _exit(BuildRepository() ? 0 : 1);
    repository_built_ = (pid > 0) && (WaitForChild(pid) == 0);
    repository_built_ = repository_built_ &&
                        ReadFile(kBaseOptions, &base_options_) &&
                        ReadFile(kNestedObject, &nested_object_);
  }

  static void TearDownTestSuite() {
    repository_built_ = false;
    RemoveTree(kRepoDir);
    unlink(kBaseOptions);
    unlink(kNestedObject);
  }

  virtual void SetUp() {
    ASSERT_TRUE(repository_built_);
    saved_environment_ = KelvoEnvironment();
    interface_ = libkelvo_get_interface();
    context_ = NULL;
  }

  virtual void TearDown() {
    Finalize();
    delete interface_;
    kelvo_set_log_fn(NULL);
    for (unsigned i = 0; i < scratch_.size(); ++i) {
      RemoveTree(scratch_[i]);
      unlink(scratch_[i].c_str());
    }
    // Leave the environment as the test found it.
    const std::map<std::string, std::string> now = KelvoEnvironment();
    for (std::map<std::string, std::string>::const_iterator i = now.begin();
         i != now.end(); ++i) {
      if (saved_environment_.count(i->first) == 0) unsetenv(i->first.c_str());
    }
    for (std::map<std::string, std::string>::const_iterator i =
             saved_environment_.begin();
         i != saved_environment_.end(); ++i) {
      setenv(i->first.c_str(), i->second.c_str(), 1);
    }
  }

  // A fresh, absolute directory below the working directory, removed after
  // the test.
  std::string NewDirectory(const std::string &name) {
    const std::string path = GetCurrentWorkingDirectory() + "/" + name;
    RemoveTree(path);
    EXPECT_TRUE(MkdirDeep(path, 0755, true));
    scratch_.push_back(path);
    return path;
  }

  // Writes an options file: the repository's options, a fresh cache
  // directory unless the extra lines or the caller place the cache, and the
  // extra lines.
  std::string WriteOptions(const std::string &path, const std::string &extra,
                           bool with_cache = true) {
    std::string text = base_options_;
    if (with_cache && extra.find("KELVO_CACHE_") == std::string::npos)
      text += "KELVO_CACHE_DIR=" + NewDirectory(path + ".cache") + "\n";
    text += extra;
    EXPECT_TRUE(SafeWriteToFile(text, path, 0644));
    scratch_.push_back(path);
    return path;
  }

  fs_traversal_context *Initialize(const char *repo, const char *base,
                                   const char *data, const char *config) {
    Finalize();
    context_ = interface_->initialize(repo, base, data, config, 0);
    return context_;
  }

  void Finalize() {
    if (context_ == NULL) return;
    interface_->finalize(context_);
    context_ = NULL;
  }

  // The whole content behind identifier, read through a handle in blocks of
  // block bytes; the sizes of the reads go to reads when given.
  std::string ReadAll(const char *identifier, size_t block,
                      std::vector<size_t> *reads) {
    void *handle = interface_->get_handle(context_, identifier);
    EXPECT_EQ(0, interface_->do_fopen(handle, fs_open_read));
    std::string result;
    std::vector<char> buffer(block);
    size_t nbytes;
    do {
      nbytes = 0;
      if (interface_->do_fread(handle, &buffer[0], block, &nbytes) != 0) {
        ADD_FAILURE() << "read of " << identifier << " failed: " << errno;
        break;
      }
      if (reads != NULL) reads->push_back(nbytes);
      result.append(&buffer[0], nbytes);
    } while (nbytes > 0);
    EXPECT_EQ(0, interface_->do_fclose(handle));
    interface_->do_ffree(handle);
    return result;
  }

  static bool repository_built_;
  static std::string base_options_;
  static std::string nested_object_;
  struct fs_traversal *interface_;
  fs_traversal_context *context_;
  std::map<std::string, std::string> saved_environment_;
  std::vector<std::string> scratch_;
};

bool T_ExportLibkelvo::repository_built_ = false;
std::string T_ExportLibkelvo::base_options_;
std::string T_ExportLibkelvo::nested_object_;

TEST_F(T_ExportLibkelvo, Table) {
  fs_traversal *table = interface_;
  EXPECT_TRUE(table->context_ == NULL);
  EXPECT_TRUE(table->initialize == libkelvo_initialize);
  EXPECT_TRUE(table->finalize == libkelvo_finalize);
  EXPECT_TRUE(table->list_dir == libkelvo_list_dir);
  EXPECT_TRUE(table->get_stat == libkelvo_get_stat);
  EXPECT_TRUE(table->get_identifier == libkelvo_get_identifier);
  EXPECT_TRUE(table->has_file == libkelvo_has_file);
  EXPECT_TRUE(table->get_handle == libkelvo_get_handle);
  EXPECT_TRUE(table->do_fopen == libkelvo_do_fopen);
  EXPECT_TRUE(table->do_fclose == libkelvo_do_fclose);
  EXPECT_TRUE(table->do_fread == libkelvo_do_fread);
  EXPECT_TRUE(table->do_fwrite == libkelvo_do_fwrite);
  EXPECT_TRUE(table->do_ffree == libkelvo_do_ffree);
  // A read-only source: nothing that changes a tree or a data store.
  EXPECT_TRUE(table->archive_provenance == NULL);
  EXPECT_TRUE(table->is_hash_consistent == NULL);
  EXPECT_TRUE(table->set_meta == NULL);
  EXPECT_TRUE(table->do_link == NULL);
  EXPECT_TRUE(table->do_unlink == NULL);
  EXPECT_TRUE(table->do_mkdir == NULL);
  EXPECT_TRUE(table->do_rmdir == NULL);
  EXPECT_TRUE(table->touch == NULL);
  EXPECT_TRUE(table->do_symlink == NULL);
  EXPECT_TRUE(table->garbage_collector == NULL);
  EXPECT_TRUE(table->remove_data == NULL);
}

TEST_F(T_ExportLibkelvo, Context) {
  WriteOptions(std::string(kRepoName) + ".config", "");
  // Without a list of options files the default one is read.
  ASSERT_TRUE(Initialize(kRepoName, NULL, NULL, NULL) != NULL);
  EXPECT_EQ(1U, context_->version);
  EXPECT_EQ(sizeof(fs_traversal_context), context_->size);
  EXPECT_STREQ(kRepoName, context_->repo);
  EXPECT_STREQ("2.13:31", context_->lib_version);
  EXPECT_STREQ("export.test.config", context_->config);
  EXPECT_TRUE(context_->base == NULL);
  EXPECT_TRUE(context_->data == NULL);
  EXPECT_TRUE(context_->ctx != NULL);
  EXPECT_EQ(kRepoName, GetEnv("KELVO_REPOSITORY_NAME"));
}

TEST_F(T_ExportLibkelvo, RefusedInitialization) {
  {
    LogCapture log;
    EXPECT_TRUE(Initialize(NULL, NULL, NULL, NULL) == NULL);
    EXPECT_TRUE(Initialize("", NULL, NULL, NULL) == NULL);
    EXPECT_EQ(2U, log.Messages(kLogKelvo).size());
    EXPECT_TRUE(log.Contains("Repository name must be specified"));
  }
  {
    // Neither the default options file nor a listed one may be missing.
    LogCapture log;
    EXPECT_TRUE(Initialize("missing.test", NULL, NULL, NULL) == NULL);
    EXPECT_TRUE(log.Contains(
        "KELVO Options failed to parse from : missing.test.config"));
    const std::string good = WriteOptions("good.config", "");
    EXPECT_TRUE(Initialize(kRepoName, NULL, NULL,
                           (good + ":nothing.config").c_str()) == NULL);
    EXPECT_TRUE(log.Contains(
        "KELVO Options failed to parse from : nothing.config"));
  }
  {
    // The library refuses these options.
    LogCapture log;
    const std::string conflict = WriteOptions(
        "conflict.config",
        "KELVO_CACHE_BASE=" + NewDirectory("base") + "\n" +
        "KELVO_CACHE_DIR=" + NewDirectory("dir") + "\n");
    EXPECT_TRUE(Initialize(kRepoName, NULL, NULL, conflict.c_str()) == NULL);
    EXPECT_TRUE(log.Contains("KELVO Initialization failed : export.test"));
  }
  {
    // Initialised, but the repository cannot be attached: the library's
    // own log goes to standard output from here on.
    const std::string unreachable = WriteOptions(
        "unreachable.config",
        "KELVO_SERVER_URL=file://" + GetCurrentWorkingDirectory() +
        "/nothing\n");
    StdoutCapture out;
    EXPECT_TRUE(Initialize(kRepoName, NULL, NULL, unreachable.c_str()) ==
                NULL);
    EXPECT_NE(std::string::npos,
              out.Text().find("(libkelvo) KELVO Attach to export.test failed"));
  }
  // Each failure left the library uninitialised, so it can start again.
  const std::string good = WriteOptions("good.config", "");
  EXPECT_TRUE(Initialize(kRepoName, NULL, NULL, good.c_str()) != NULL);
}

TEST_F(T_ExportLibkelvo, OptionsFiles) {
  const std::string good = WriteOptions("good.config", "");
  const std::string unreachable = WriteOptions(
      "unreachable.config",
      "KELVO_SERVER_URL=file://" + GetCurrentWorkingDirectory() +
      "/nothing\n");
  // The files are read in list order: the later one wins.
  EXPECT_TRUE(Initialize(kRepoName, NULL, NULL,
                         (good + ":" + unreachable).c_str()) == NULL);
  ASSERT_TRUE(Initialize(kRepoName, NULL, NULL,
                         (unreachable + ":" + good).c_str()) != NULL);
  EXPECT_EQ(unreachable + ":" + good, context_->config);
  EXPECT_TRUE(libkelvo_has_file(context_, "/small"));
}

TEST_F(T_ExportLibkelvo, MountAndCacheDirectories) {
  // The library presets a mount directory, so that a base given to the back
  // end never replaces one.
  const std::string plain = WriteOptions("plain.config", "");
  ASSERT_TRUE(Initialize(kRepoName, "/base", NULL, plain.c_str()) != NULL);
  EXPECT_EQ("/kelvo", GetEnv("KELVO_MOUNT_DIR"));
  EXPECT_TRUE(context_->base == NULL);
  const std::string mount =
      WriteOptions("mount.config", "KELVO_MOUNT_DIR=/elsewhere\n");
  ASSERT_TRUE(Initialize(kRepoName, "/base", NULL, mount.c_str()) != NULL);
  EXPECT_EQ("/elsewhere", GetEnv("KELVO_MOUNT_DIR"));
  EXPECT_TRUE(context_->base == NULL);

  // The data directory holds the cache unless the options place it.
  const std::string data = NewDirectory("data");
  const std::string cache_dir = WriteOptions(
      "cache_dir.config", "KELVO_CACHE_DIR=" + NewDirectory("cache") + "\n");
  ASSERT_TRUE(Initialize(kRepoName, NULL, data.c_str(), cache_dir.c_str()) !=
              NULL);
  EXPECT_TRUE(context_->data == NULL);
  EXPECT_EQ("(unset)", GetEnv("KELVO_CACHE_BASE"));
  EXPECT_EQ(RandomContent(1, 1), ReadAll("/one", 4096, NULL));
  EXPECT_FALSE(HasEntries(data));

  const std::string no_cache = WriteOptions("no_cache.config", "", false);
  ASSERT_TRUE(Initialize(kRepoName, NULL, data.c_str(), no_cache.c_str()) !=
              NULL);
  EXPECT_EQ(data, context_->data);
  EXPECT_EQ(data, GetEnv("KELVO_CACHE_BASE"));
  EXPECT_EQ(RandomContent(1, 1), ReadAll("/one", 4096, NULL));
  EXPECT_TRUE(HasEntries(data));
}

TEST_F(T_ExportLibkelvo, ReadInBlocks) {
  ASSERT_TRUE(Initialize(kRepoName, NULL, NULL,
                         WriteOptions("read.config", "").c_str()) != NULL);
  std::vector<size_t> reads;
  EXPECT_EQ(RandomContent(10000, 2), ReadAll("/small", 4096, &reads));
  const size_t expected[] = {4096, 4096, 1808, 0};
  EXPECT_EQ(std::vector<size_t>(expected, expected + 4), reads);
  reads.clear();
  EXPECT_EQ("", ReadAll("/empty", 4096, &reads));
  EXPECT_EQ(std::vector<size_t>(1, 0), reads);
  EXPECT_EQ(RandomContent(5 << 20, 3), ReadAll("/big", 4096, NULL));

  // Read only: a write changes nothing and fails.
  void *handle = interface_->get_handle(context_, "/small");
  ASSERT_EQ(0, interface_->do_fopen(handle, fs_open_write));
  EXPECT_EQ(-1, interface_->do_fwrite(handle, "x", 1));
  EXPECT_EQ(EROFS, errno);
  char buffer[4];
  size_t nbytes = 0;
  EXPECT_EQ(0, interface_->do_fread(handle, buffer, sizeof(buffer), &nbytes));
  EXPECT_EQ(RandomContent(10000, 2).substr(0, 4), std::string(buffer, nbytes));
  interface_->do_ffree(handle);

  // A file that is not there cannot be opened.
  handle = interface_->get_handle(context_, "/missing");
  EXPECT_EQ(-1, interface_->do_fopen(handle, fs_open_read));
  EXPECT_EQ(ENOENT, errno);
  interface_->do_ffree(handle);
}

TEST_F(T_ExportLibkelvo, HandleDescriptors) {
  ASSERT_TRUE(Initialize(kRepoName, NULL, NULL,
                         WriteOptions("fd.config", "").c_str()) != NULL);
  // A handle holds no descriptor until it is opened and after it is closed.
  libkelvo_file_handle *handle = static_cast<libkelvo_file_handle *>(
      interface_->get_handle(context_, "/one"));
  EXPECT_EQ(-1, handle->fd);
  EXPECT_STREQ("/one", handle->path);
  ASSERT_EQ(0, interface_->do_fopen(handle, fs_open_read));
  EXPECT_GE(handle->fd, 0);
  EXPECT_EQ(0, interface_->do_fclose(handle));
  EXPECT_EQ(-1, handle->fd);
  interface_->do_ffree(handle);

  // Freeing an open handle closes its descriptor, 0 included: with standard
  // input closed a file that is in the cache already gets descriptor 0.
  EXPECT_EQ(RandomContent(10000, 2), ReadAll("/small", 4096, NULL));
  const int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  close(0);
  handle = static_cast<libkelvo_file_handle *>(
      interface_->get_handle(context_, "/small"));
  const int open_result = interface_->do_fopen(handle, fs_open_read);
  const int fd = handle->fd;
  interface_->do_ffree(handle);
  const int closed = fcntl(0, F_GETFD);
  dup2(saved_stdin, 0);
  close(saved_stdin);
  ASSERT_EQ(0, open_result);
  ASSERT_EQ(0, fd);
  EXPECT_EQ(-1, closed);
}

TEST_F(T_ExportLibkelvo, StatAndIdentifier) {
  ASSERT_TRUE(Initialize(kRepoName, NULL, NULL,
                         WriteOptions("stat.config", "").c_str()) != NULL);
  struct Case {
    const char *path;
    mode_t mode;
    const char *identifier;
  } cases[] = {
    {"/small", S_IFREG | 0644, "/small"},
    {"/big", S_IFREG | 0755, "/big"},
    {"/dir/twin_b", S_IFREG | 0644, "/dir/twin_b"},
    {"/dir/link", S_IFLNK | 0777, "/dir/link"},
    {"/nested/inner", S_IFREG | 0755, "/nested/inner"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].path);
    Attr attr;
    ASSERT_EQ(0, interface_->get_stat(context_, cases[i].path, attr.get(),
                                      false));
    EXPECT_EQ(cases[i].mode, attr->st_mode);
    // Regular files come with their content hash even without asking.
    if (S_ISREG(cases[i].mode)) {
      EXPECT_TRUE(attr->dtro_checksum != NULL);
    }
    char *identifier = interface_->get_identifier(context_, attr.get());
    EXPECT_STREQ(cases[i].identifier, identifier);
    EXPECT_TRUE(interface_->has_file(context_, identifier));
    free(identifier);
  }

  // Built from the parent path and the name alone.
  Attr attr;
  attr->dtro_parent = strdup("/a");
  attr->dtro_name = strdup("b");
  char *identifier = interface_->get_identifier(context_, attr.get());
  EXPECT_STREQ("/a/b", identifier);
  free(identifier);

  EXPECT_FALSE(interface_->has_file(context_, "/dir/missing"));
  EXPECT_FALSE(interface_->has_file(context_, "/small/below"));
  Attr missing;
  EXPECT_EQ(-1, interface_->get_stat(context_, "/missing", missing.get(),
                                     false));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(T_ExportLibkelvo, ListDir) {
  ASSERT_TRUE(Initialize(kRepoName, NULL, NULL,
                         WriteOptions("list.config", "").c_str()) != NULL);
  struct Case {
    const char *dir;
    const char *names;  // sorted, separated by blanks
  } cases[] = {
    {"", "big dir empty emptydir nested one small"},
    {"/", "big dir empty emptydir nested one small"},
    {"/dir", "link twin_a twin_b"},
    {"/nested", ".kelvocatalog inner"},
    {"/emptydir", ""},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].dir);
    char **list = NULL;
    size_t length = 99;
    interface_->list_dir(context_, cases[i].dir, &list, &length);
    // Even an empty directory gives a terminated list.
    ASSERT_TRUE(list != NULL);
    EXPECT_TRUE(list[length] == NULL);
    std::vector<std::string> names(list, list + length);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(cases[i].names, JoinStrings(names, " "));
    kelvo_list_free(list);
  }

  // A listing that fails gives no list at all.
  const char *failing[] = {"/missing", "/small", "/dir/link/x"};
  for (unsigned i = 0; i < sizeof(failing) / sizeof(failing[0]); ++i) {
    SCOPED_TRACE(failing[i]);
    char **list = reinterpret_cast<char **>(1);
    size_t length = 99;
    interface_->list_dir(context_, failing[i], &list, &length);
    EXPECT_TRUE(list == NULL);
    EXPECT_EQ(0U, length);
  }

  // So does a directory whose catalog cannot be loaded, although the
  // library had begun a list for it: an export must not take it for empty.
  ASSERT_TRUE(FileExists(nested_object_));
  const std::string hidden = nested_object_ + ".hidden";
  ASSERT_EQ(0, rename(nested_object_.c_str(), hidden.c_str()));
  ASSERT_TRUE(Initialize(kRepoName, NULL, NULL,
                         WriteOptions("no_nested.config", "").c_str()) !=
              NULL);
  char **list = reinterpret_cast<char **>(1);
  size_t length = 99;
  interface_->list_dir(context_, "/nested", &list, &length);
  EXPECT_EQ(0, rename(hidden.c_str(), nested_object_.c_str()));
  EXPECT_TRUE(list == NULL);
  EXPECT_EQ(0U, length);
}

namespace {

struct ReaderArgs {
  struct fs_traversal *table;
  fs_traversal_context *context;
  unsigned first;  // index into kTree where this reader starts
  unsigned mismatches;
};

// Reads every file of kTree through its own handles, starting at a different
// file in each thread, and counts the contents that come out wrong.
void *ReadEveryFile(void *data) {
  ReaderArgs *args = static_cast<ReaderArgs *>(data);
  for (unsigned n = 0; n < kTreeSize; ++n) {
    const TreeEntry &entry = kTree[(args->first + n) % kTreeSize];
    if (entry.type != 'f') continue;
    void *handle =
        args->table->get_handle(args->context, EntryPath(entry).c_str());
    std::string content;
    if (args->table->do_fopen(handle, fs_open_read) == 0) {
      char buffer[4096];
      size_t nbytes;
      do {
        nbytes = 0;
        if (args->table->do_fread(handle, buffer, sizeof(buffer), &nbytes) !=
            0) {
          break;
        }
        content.append(buffer, nbytes);
      } while (nbytes == sizeof(buffer));
    }
    args->table->do_ffree(handle);
    if (content != RandomContent(entry.size, entry.seed)) ++args->mismatches;
  }
  return NULL;
}

}  // anonymous namespace

TEST_F(T_ExportLibkelvo, ConcurrentReaders) {
  ASSERT_TRUE(Initialize(kRepoName, NULL, NULL,
                         WriteOptions("threads.config", "").c_str()) != NULL);
  const unsigned kNumReaders = 4;
  pthread_t threads[kNumReaders];
  ReaderArgs args[kNumReaders];
  for (unsigned i = 0; i < kNumReaders; ++i) {
    args[i].table = interface_;
    args[i].context = context_;
    args[i].first = i * 3;
    args[i].mismatches = 0;
    ASSERT_EQ(0, pthread_create(&threads[i], NULL, ReadEveryFile, &args[i]));
  }
  for (unsigned i = 0; i < kNumReaders; ++i) {
    pthread_join(threads[i], NULL);
    EXPECT_EQ(0U, args[i].mismatches) << "reader " << i;
  }
}

// Exports of the repository into POSIX trees, without and with copy workers.
class T_ExportLibkelvoSync : public T_ExportLibkelvo,
                             public ::testing::WithParamInterface<unsigned> {
 protected:
  virtual void SetUp() {
    T_ExportLibkelvo::SetUp();
    if (HasFatalFailure()) return;
    // The source comes through the driver's choice of back end.
    delete interface_;
    interface_ = shrinkwrap::FindInterface("kelvo");
    ASSERT_TRUE(interface_ != NULL);
    dest_ = shrinkwrap::FindInterface("posix");
    ASSERT_TRUE(dest_ != NULL);
    base_ = NewDirectory("export_" + StringifyUint(GetParam())) + "/";
    xattrs_ = SupportsXattrs(base_);
    ASSERT_TRUE(Initialize(kRepoName, NULL, NULL,
                           WriteOptions("sync.config", "").c_str()) != NULL);
    interface_->context_ = context_;
  }

  virtual void TearDown() {
    CloseDest();
    delete dest_;
    T_ExportLibkelvo::TearDown();
  }

  void OpenDest(const std::string &tree) {
    CloseDest();
    dest_->context_ = dest_->initialize(tree.c_str(), base_.c_str(), NULL,
                                        NULL, 4);
    ASSERT_TRUE(dest_->context_ != NULL);
  }

  void CloseDest() {
    if (dest_ == NULL || dest_->context_ == NULL) return;
    dest_->finalize(dest_->context_);
    dest_->context_ = NULL;
  }

  // Exports the whole repository into the open destination; its result.
  int Run() {
    LogCapture capture;
    const int result =
        shrinkwrap::SyncInit(interface_, dest_, "", NULL, GetParam(), 0);
    messages_ = capture.Messages(kLogKelvo);
    counters_ = SyncCounters(messages_);
    return result;
  }

  int64_t Counter(const std::string &name) {
    EXPECT_EQ(1U, counters_.count(name)) << name;
    return counters_[name];
  }

  // Checks that the tree below root holds kTree and nothing else, with the
  // types, modes, owners, link targets, attributes and contents of the
  // repository.
  void ExpectTree(const std::string &root) {
    std::map<std::string, unsigned> num_entries;
    num_entries[kNestedCatalog] = 1;  // the catalog marker
    for (unsigned i = 0; i < kTreeSize; ++i) {
      const TreeEntry &entry = kTree[i];
      const std::string path = root + EntryPath(entry);
      SCOPED_TRACE(path);
      ++num_entries[entry.parent];
      struct stat info;
      ASSERT_EQ(0, lstat(path.c_str(), &info));
      EXPECT_EQ(0U, info.st_uid);
      EXPECT_EQ(0U, info.st_gid);
      switch (entry.type) {
        case 'd':
          // The export keeps its directories writable for itself.
          EXPECT_EQ(S_IFDIR | entry.mode | 0200, info.st_mode);
          break;
        case 'l': {
          EXPECT_TRUE(S_ISLNK(info.st_mode));
          char target[64];
          const ssize_t length = readlink(path.c_str(), target, sizeof(target));
          ASSERT_GT(length, 0);
          EXPECT_EQ(entry.target, std::string(target, length));
          break;
        }
        default: {
          EXPECT_EQ(S_IFREG | entry.mode, info.st_mode);
          EXPECT_EQ(kMtime, info.st_mtime);
          std::string content;
          EXPECT_TRUE(ReadFile(path, &content));
          EXPECT_TRUE(RandomContent(entry.size, entry.seed) == content);
        }
      }
      if (xattrs_) {
        char value[64];
        const ssize_t length =
            lgetxattr(path.c_str(), "user.origin", value, sizeof(value));
        if (entry.xattr == NULL) {
          EXPECT_EQ(-1, length);
        } else {
          ASSERT_GT(length, 0);
          EXPECT_EQ(entry.xattr, std::string(value, length));
        }
      }
    }
    std::string marker;
    EXPECT_TRUE(ReadFile(
        root + "/" + kNestedCatalog + "/" + kCatalogMarker, &marker));
    EXPECT_EQ("", marker);
    for (std::map<std::string, unsigned>::const_iterator i =
             num_entries.begin();
         i != num_entries.end(); ++i) {
      char **list = NULL;
      size_t length = 0;
      dest_->list_dir(dest_->context_,
                      i->first.empty() ? "" : ("/" + i->first).c_str(), &list,
                      &length);
      EXPECT_EQ(i->second, length) << "entries of /" << i->first;
      kelvo_list_free(list);
    }
  }

  ino_t Inode(const std::string &path) {
    struct stat info;
    EXPECT_EQ(0, lstat(path.c_str(), &info)) << path;
    return info.st_ino;
  }

  struct fs_traversal *dest_;
  std::string base_;
  bool xattrs_;
  std::map<std::string, int64_t> counters_;
  std::vector<std::string> messages_;  // of the last run
};

INSTANTIATE_TEST_SUITE_P(Workers, T_ExportLibkelvoSync,
                         ::testing::Values(0U, 4U));

TEST_P(T_ExportLibkelvoSync, Export) {
  OpenDest("tree");
  ASSERT_EQ(0, Run());
  ExpectTree(base_ + "tree");
  // The empty file and the catalog marker, and the twins, are one object
  // each: six objects for eight files.
  EXPECT_EQ(6, Counter("dataFiles"));
  EXPECT_EQ(2, Counter("dataFilesDeduped"));
  EXPECT_EQ(3000, Counter("dataBytesDeduped"));
  EXPECT_EQ(Inode(base_ + "tree/dir/twin_a"), Inode(base_ + "tree/dir/twin_b"));
  EXPECT_EQ(Inode(base_ + "tree/empty"),
            Inode(base_ + "tree/nested/" + kCatalogMarker));

  // A second tree over the same data store links to what is there.
  OpenDest("tree2");
  ASSERT_EQ(0, Run());
  ExpectTree(base_ + "tree2");
  EXPECT_EQ(0, Counter("dataFiles"));
  EXPECT_EQ(0, Counter("dataBytes"));
  EXPECT_EQ(8, Counter("dataFilesDeduped"));
  EXPECT_EQ(1 + 10000 + (5 << 20) + 2 * 3000 + 777,
            Counter("dataBytesDeduped"));
  for (unsigned i = 0; i < kTreeSize; ++i) {
    if (kTree[i].type != 'f') continue;
    const std::string path = EntryPath(kTree[i]);
    EXPECT_EQ(Inode(base_ + "tree" + path), Inode(base_ + "tree2" + path))
        << path;
  }
}

// Puts the repository's object back when the test ends, however it ends:
// the repository serves the whole suite.
class ObjectRestorer {
 public:
  explicit ObjectRestorer(const std::string &path) : path_(path) {
    saved_ = ReadFile(path_, &content_);
  }
  ~ObjectRestorer() {
    if (saved_) {
      EXPECT_TRUE(SafeWriteToFile(content_, path_, 0644));
    }
  }
  bool saved() const { return saved_; }

 private:
  std::string path_;
  std::string content_;
  bool saved_;
};

// A damaged object in the repository fails the export with the read error
// of its file, and neither that file nor its data object is left in the
// export.
TEST_P(T_ExportLibkelvoSync, DamagedObjectFailsItsFile) {
  Attr attr;
  ASSERT_EQ(0, interface_->get_stat(context_, "/small", attr.get(), true));
  ASSERT_TRUE(attr->dtro_checksum != NULL);
  const std::string url_key = "KELVO_SERVER_URL=file://";
  const size_t url = base_options_.find(url_key);
  ASSERT_NE(std::string::npos, url);
  const size_t url_end = base_options_.find('\n', url);
  const std::string object =
      base_options_.substr(url + url_key.length(),
                           url_end - url - url_key.length()) +
      "/data/" +
      shash::MkFromHexPtr(shash::HexPtr(std::string(attr->dtro_checksum)))
          .MakePath();
  ObjectRestorer restorer(object);
  ASSERT_TRUE(restorer.saved()) << object;
  ASSERT_TRUE(SafeWriteToFile(std::string(4096, 'x'), object, 0644));

  OpenDest("tree");
  EXPECT_EQ(1, Run());
  bool reported = false;
  for (unsigned i = 0; i < messages_.size(); ++i) {
    if (messages_[i].find("Failed open src : /small : 5 : ") == 0)
      reported = true;
  }
  EXPECT_TRUE(reported);
  struct stat info;
  EXPECT_EQ(-1, lstat((base_ + "tree/small").c_str(), &info));
  char *identifier = dest_->get_identifier(dest_->context_, attr.get());
  ASSERT_TRUE(identifier != NULL);
  EXPECT_FALSE(dest_->has_file(dest_->context_, identifier));
  free(identifier);
}
