#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvo/diff_listener.h"
#include "kelvo/history.h"
#include "kelvo/manifest.h"
#include "kelvo/publish/repository.h"
#include "kelvo/util/pointer.h"
#include "test/unittests/publish/publisher_fixture.h"
#include "test/unittests/publish/sync_util.h"

namespace publish {

namespace {

class DiffTester : public DiffListener {
 public:
  DiffTester() : n_add_(0), n_rem_(0), n_mod_(0) {}
  virtual void OnInit(const history::History::Tag & /* from_tag */,
                      const history::History::Tag & /* to_tag */) {}
  virtual void OnStats(const catalog::DeltaCounters & /* delta */) {}
  virtual void OnAdd(const std::string & /* path */,
                     const catalog::DirectoryEntry & /* entry */) {
    n_add_++;
  }
  virtual void OnRemove(const std::string & /* path */,
                        const catalog::DirectoryEntry & /* entry */) {
    n_rem_++;
  }
  virtual void OnModify(const std::string & /* path */,
                        const catalog::DirectoryEntry & /* entry_from */,
                        const catalog::DirectoryEntry & /* entry_to */) {
    n_mod_++;
  }

  int n_add_;
  int n_rem_;
  int n_mod_;
};

}  // anonymous namespace

class T_Diff : public ::testing::Test {};

TEST_F(T_Diff, Ident) {
  UniquePtr<Publisher> publisher(GetTestPublisher());
  std::vector<history::History::Tag> tags;
  history::History::Tag tag;
  tag.root_hash = publisher->manifest()->catalog_hash();
  tag.name = "from";
  tags.push_back(tag);
  tag.name = "to";
  tags.push_back(tag);
  publisher->Transaction();
  publisher->EditTags(tags, std::vector<std::string>());
  publisher->Publish();

  UniquePtr<Repository> repository(GetRepositoryFromPublisher(*publisher));
  publisher.Destroy();
  DiffTester tester;
  repository->Diff("from", "to", &tester);
  repository.Destroy();
  EXPECT_EQ(0, tester.n_add_);
  EXPECT_EQ(0, tester.n_mod_);
  EXPECT_EQ(0, tester.n_rem_);
}

// Two revisions apart in both directions: what one adds the other removes,
// and the counters change by the same amounts with opposite signs.
TEST_F(T_Diff, AddedAndRemoved) {
  UniquePtr<Publisher> publisher(new Publisher(MakePlainSyncSettings()));
  const shash::Any empty_root = publisher->manifest()->catalog_hash();
  std::map<std::string, std::string> files;
  files["dir/file"] = "content";
  files["top"] = "";
  PublishPlainFiles(publisher.weak_ref(), files);
  const shash::Any root = publisher->manifest()->catalog_hash();

  const std::string expected_add[] = {"+/dir", "+/dir/file", "+/top"};
  EXPECT_EQ(std::set<std::string>(expected_add, expected_add + 3),
            DiffRoots(*publisher, empty_root, root));
  const std::string expected_rem[] = {"-/dir", "-/dir/file", "-/top"};
  EXPECT_EQ(std::set<std::string>(expected_rem, expected_rem + 3),
            DiffRoots(*publisher, root, empty_root));

  UniquePtr<Repository> repository(GetRepositoryFromPublisher(*publisher));
  RecordingDiffListener listener;
  // Publishing moves no tag: "trunk" still names the first revision.
  repository->Diff("trunk", "@" + root.ToString(false), &listener);
  EXPECT_EQ(empty_root, listener.from.root_hash);
  EXPECT_EQ(root, listener.to.root_hash);
  EXPECT_EQ(2, listener.delta.self.regular_files);
  EXPECT_EQ(1, listener.delta.self.directories);
}

}  // namespace publish
