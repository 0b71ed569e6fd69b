/*
 * Runs the catalog balancer on a small mocked tree and checks which nested catalogs it creates, in
 * which order, and with which marker files. The fixture fills the root catalog before each test,
 * BalanceAll() runs the balancer once with log output redirected, and the tests then compare the
 * recorded manager calls and log lines. The log sink is a global pointer, so it is set only for
 * the duration of that run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/catalog_balancer.h"
#include "kelvo/statistics.h"
#include "kelvo/util/logging.h"
#include "test/common/catalog_mocks.h"

namespace catalog {

namespace {

// Records what the balancer asks of the manager, in order.
class RecordingCatalogManager : public MockCatalogManager {
 public:
  struct AddedFile {
    DirectoryEntryBase entry;
    std::string parent;
  };

  explicit RecordingCatalogManager(perf::Statistics *statistics)
      : MockCatalogManager(statistics) {}

  // Forwards to the mock before recording, so the mocked tree still changes as the balancer
  // expects while the call order is kept for the tests.
  void AddFile(const DirectoryEntryBase &entry, const XattrList &xattrs,
               const std::string &parent_directory) {
    MockCatalogManager::AddFile(entry, xattrs, parent_directory);
    const AddedFile added = {entry, parent_directory};
    added_files.push_back(added);
  }
  void CreateNestedCatalog(const std::string &mountpoint) {
    MockCatalogManager::CreateNestedCatalog(mountpoint);
    new_catalogs.push_back(mountpoint);
  }

  std::vector<AddedFile> added_files;
  std::vector<std::string> new_catalogs;
};

// The log callback carries no context argument, so the destination has to be a global. While it is
// null, CollectLog() drops messages.
std::vector<std::string> *g_log = NULL;

void CollectLog(const LogSource /*source*/, const int /*mask*/,
                const char *msg) {
  if (g_log) g_log->push_back(msg);
}

// Takes a seed so that the files of the fixture can get different hashes: 1 to 5 below /p and 10
// to 13 below /f.
shash::Any ContentHash(const uint64_t seed) {
  shash::Any hash(shash::kSha1);
  hash.Randomize(seed);
  return hash;
}

}  // anonymous namespace

class T_CatalogBalancer : public ::testing::Test {
 protected:
  T_CatalogBalancer() : catalog_mgr_(&statistics_) {
    MockCatalog::ResetGlobalState();
  }
  ~T_CatalogBalancer() { SetAltLogFunc(NULL); }

  virtual void SetUp() {
    ASSERT_TRUE(catalog_mgr_.Init());
    MockCatalog *root = catalog_mgr_.RetrieveRootCatalog();
    // /p holds two equally heavy subdirectories and a file
    root->AddFile(shash::Any(), 4096, "", "p");
    root->AddFile(shash::Any(), 4096, "/p", "a");
    root->AddFile(ContentHash(1), 10, "/p/a", "1");
    root->AddFile(ContentHash(2), 10, "/p/a", "2");
    root->AddFile(shash::Any(), 4096, "/p", "b");
    root->AddFile(ContentHash(3), 10, "/p/b", "1");
    root->AddFile(ContentHash(4), 10, "/p/b", "2");
    root->AddFile(ContentHash(5), 10, "/p", "c");
    // /f is too heavy but has no subdirectory to split off
    root->AddFile(shash::Any(), 4096, "", "f");
    // Adds a to d. By the same count that gives /p a weight of 8, the directory itself included,
    // /f weighs 5.
    for (unsigned i = 0; i < 4; ++i)
      root->AddFile(ContentHash(10 + i), 10, "/f", std::string(1, 'a' + i));
  }

  unsigned CountLines(const std::string &text) const {
    unsigned n = 0;
    for (unsigned i = 0; i < log_.size(); ++i)
      if (log_[i] == text) ++n;
    return n;
  }

  // The sink is set before the callback is installed and cleared after it is removed, so the
  // callback does not run without a target.
  void BalanceAll() {
    g_log = &log_;
    SetAltLogFunc(CollectLog);
    CatalogBalancer<RecordingCatalogManager> balancer(&catalog_mgr_);
    balancer.Balance(NULL);
    SetAltLogFunc(NULL);
    g_log = NULL;
  }

  // Must stay declared before catalog_mgr_, whose constructor receives its address; members are
  // constructed in declaration order and destroyed in reverse.
  perf::Statistics statistics_;
  RecordingCatalogManager catalog_mgr_;
  std::vector<std::string> log_;
};

TEST_F(T_CatalogBalancer, SplitsHeaviestDirectoriesFirstInListingOrder) {
  BalanceAll();
  // /p weighs 8: a (3) goes first, then b (3); what is left (4) has no
  // directory to split off
  const std::vector<std::string> expected = {"p/a", "p/b"};
  EXPECT_EQ(expected, catalog_mgr_.new_catalogs);
  EXPECT_EQ(1u, CountLines("Automatic creation of nested catalog in '/p/a'"));
  EXPECT_EQ(1u, CountLines("Automatic creation of nested catalog in '/p/b'"));
  const char *kOverflow =
      "Couldn't create a new nested catalog in any subdirectory of '%s' "
      "even though currently it is overflowed";
  char line[256];
  snprintf(line, sizeof(line), kOverflow, "/p");
  EXPECT_EQ(1u, CountLines(line));
  snprintf(line, sizeof(line), kOverflow, "/f");
  EXPECT_EQ(1u, CountLines(line));
  // The root of the catalog is a mountpoint itself: never split
  EXPECT_EQ(4u, log_.size());
}

TEST_F(T_CatalogBalancer, MarkersPrecedeEachNewCatalog) {
  BalanceAll();
  // Fatal on purpose, because the loop below indexes four elements.
  ASSERT_EQ(4u, catalog_mgr_.added_files.size());
  const char *names[] = {".kelvocatalog", ".kelvoautocatalog"};
  const char *parents[] = {"p/a", "p/b"};
  for (unsigned i = 0; i < 4; ++i) {
    const RecordingCatalogManager::AddedFile &added =
        catalog_mgr_.added_files[i];
    SCOPED_TRACE(i);
    // Two markers per catalog: i % 2 selects the name and i / 2 the directory, so i = 2 is
    // .kelvocatalog in p/b.
    EXPECT_EQ(names[i % 2], added.entry.name().ToString());
    EXPECT_EQ(parents[i / 2], added.parent);
    // 33152 is octal 0100600, a regular file that its owner may read and write.
    EXPECT_EQ(33152u, added.entry.mode());
    EXPECT_EQ(0u, added.entry.size());
    EXPECT_EQ(shash::kShake128, added.entry.checksum().algorithm);
    EXPECT_FALSE(added.entry.checksum().IsNull());
    // Every marker is the same empty file
    EXPECT_EQ(catalog_mgr_.added_files[0].entry.checksum(),
              added.entry.checksum());
  }
}

}  // namespace catalog
