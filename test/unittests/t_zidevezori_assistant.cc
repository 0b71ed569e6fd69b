#include <gtest/gtest.h>
#include <dirent.h>

#include <string>
#include <vector>

#include "kelvo/catalog.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/manifest.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/zidevezori_assistant.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/log_capture.h"

namespace {

unsigned CountFiles(const std::string &dir) {
  unsigned n = 0;
  DIR *d = opendir(dir.c_str());
  if (d == NULL) return 0;
  while (struct dirent *e = readdir(d)) {
    // readdir also returns "." and "..", so without this filter an empty directory would count 2.
    if (e->d_type == DT_REG) ++n;
  }
  closedir(d);
  return n;
}

}  // anonymous namespace

class T_RepositoryAssistant : public ::testing::Test {
 protected:
  virtual void SetUp() {
    tester_ = new CatalogTestTool("repository_assistant");
    // A failed ASSERT in SetUp makes gtest skip the test body, so the tests can rely on the
    // repository and the directory.
    ASSERT_TRUE(tester_->Init());
    tmp_dir_ = tester_->repo_name() + "/assistant_tmp";
    ASSERT_TRUE(MkdirDeep(tmp_dir_, 0755));
  }

  // The assistant gets a bare pointer, so callers declare the manifest before the assistant and it
  // outlives it.
  zidevezori::Assistant MakeAssistant(manifest::Manifest *manifest) {
    return zidevezori::Assistant(tester_->download_manager(), manifest,
                                 "file://" + tester_->repo_name(), tmp_dir_);
  }

  UniquePtr<CatalogTestTool> tester_;
  std::string tmp_dir_;
};

TEST_F(T_RepositoryAssistant, ByHash) {
  zidevezori::Assistant assistant = MakeAssistant(tester_->manifest());
  // The order matters: the checks below expect a writable database exactly for index 1.
  const zidevezori::Assistant::OpenMode modes[] = {
      zidevezori::Assistant::kOpenReadOnly,
      zidevezori::Assistant::kOpenReadWrite};
  for (unsigned i = 0; i < 2; ++i) {
    {
      UniquePtr<catalog::Catalog> catalog(
          assistant.GetCatalog(tester_->manifest()->catalog_hash(), modes[i]));
      ASSERT_TRUE(catalog.IsValid());
      EXPECT_EQ(i == 1, catalog->IsWritable());
      catalog::DirectoryEntry root;
      EXPECT_TRUE(catalog->LookupPath(PathString(""), &root));
      EXPECT_TRUE(root.IsDirectory());
      EXPECT_EQ(1u, CountFiles(tmp_dir_));
    }
    // The UniquePtr has destroyed the catalog at the closing brace; inside the block the count
    // would still be 1.
    EXPECT_EQ(0u, CountFiles(tmp_dir_));

    {
      UniquePtr<history::History> history(assistant.GetHistory(modes[i]));
      ASSERT_TRUE(history.IsValid());
      EXPECT_EQ(i == 1, history->IsWritable());
      history::History::Tag tag;
      EXPECT_TRUE(history->GetByName("snapshot", &tag));
      EXPECT_EQ(tester_->history().front().second, tag.root_hash);
    }
    EXPECT_EQ(0u, CountFiles(tmp_dir_));
  }
}

TEST_F(T_RepositoryAssistant, NoHistoryInManifest) {
  // A copy, so that clearing the history hash leaves the manifest of the tester as it is.
  manifest::Manifest manifest(*tester_->manifest());
  manifest.set_history(shash::Any());
  zidevezori::Assistant assistant = MakeAssistant(&manifest);
  UniquePtr<history::History> history(
      assistant.GetHistory(zidevezori::Assistant::kOpenReadOnly));
  ASSERT_TRUE(history.IsValid());
  // Writable although read-only was asked for: without a history hash the result is an empty
  // history that carries the repository name of the manifest.
  EXPECT_TRUE(history->IsWritable());
  EXPECT_EQ(manifest.repository_name(), history->fqrn());
  EXPECT_EQ(0u, history->GetNumberOfTags());
}

TEST_F(T_RepositoryAssistant, Failures) {
  // A hash that the repository does not hold.
  {
    zidevezori::Assistant assistant = MakeAssistant(tester_->manifest());
    shash::Any absent(shash::kSha1, shash::kSuffixCatalog);
    absent.Randomize(7);
    LogCapture log;
    EXPECT_TRUE(assistant.GetCatalog(absent,
                                     zidevezori::Assistant::kOpenReadOnly) ==
                NULL);
    EXPECT_TRUE(log.Contains(kLogKelvo, "failed to download object"));
    EXPECT_EQ(0u, CountFiles(tmp_dir_));
  }

  // A stored object that is no catalog.
  {
    const std::string junk = tmp_dir_ + "/junk";
    ASSERT_TRUE(SafeWriteToFile("no database", junk, 0600));
    const shash::Any junk_hash =
        tester_->CompressAndStore(junk, shash::kSuffixCatalog);
    // The source file lies in the directory that is counted below; left there, it would make the
    // count 1.
    unlink(junk.c_str());
    zidevezori::Assistant assistant = MakeAssistant(tester_->manifest());
    LogCapture log;
    EXPECT_TRUE(assistant.GetCatalog(junk_hash,
                                     zidevezori::Assistant::kOpenReadOnly) ==
                NULL);
    EXPECT_TRUE(log.Contains(kLogKelvo, "failed to open catalog"));
    EXPECT_EQ(0u, CountFiles(tmp_dir_));
  }

  // The history of another repository.
  {
    const std::string path = tmp_dir_ + "/foreign";
    {
      // The inner block destroys the database object before its file is compressed and stored.
      UniquePtr<history::SqliteHistory> foreign(
          history::SqliteHistory::Create(path, "other.test.io"));
      ASSERT_TRUE(foreign.IsValid());
    }
    manifest::Manifest manifest(*tester_->manifest());
    // The object is a valid history under the right suffix, so only the name inside it differs
    // from the manifest.
    manifest.set_history(tester_->CompressAndStore(path, shash::kSuffixHistory));
    unlink(path.c_str());
    zidevezori::Assistant assistant = MakeAssistant(&manifest);
    LogCapture log;
    EXPECT_TRUE(assistant.GetHistory(zidevezori::Assistant::kOpenReadOnly) ==
                NULL);
    EXPECT_TRUE(log.Contains(kLogKelvo, "belongs to 'other.test.io'"));
    EXPECT_EQ(0u, CountFiles(tmp_dir_));
  }
}
