/*
 * Runs the garbage collector over a mock repository of five revisions, and over a small real one
 * on disk, and compares what it deletes with lists worked out by hand. The fixture puts catalogs
 * and tag history into process-wide mock storages and the root catalogs into a reference log. A
 * collector built from a configuration then marks what history depth, time stamp and tags keep,
 * and sweeps the rest through an uploader that records the hashes. Pointing s_deleted_objects at a
 * set of hashes makes those catalogs unavailable. The mock tests run once for each of the two
 * traversal classes.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/catalog.h"
#include "kelvo/catalog_mgr_rw.h"
#include "kelvo/catalog_traversal.h"
#include "kelvo/catalog_traversal_parallel.h"
#include "kelvo/garbage_collection/garbage_collector.h"
#include "kelvo/garbage_collection/hash_filter.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/object_fetcher.h"
#include "kelvo/prng.h"
#include "kelvo/reflog.h"
#include "kelvo/statistics.h"
#include "kelvo/sync_parameters.h"
#include "kelvo/upload_facility.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/file_guard.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/catalog_mocks.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/log_capture.h"
#include "test/common/testutil.h"

using zidevezori::CatalogTraversal;
using zidevezori::CatalogTraversalParallel;

typedef std::map<std::pair<unsigned, std::string>, MockCatalog *> RevisionMap;

// Records every removal instead of touching storage.
class GC_MockUploader : public AbstractMockUploader<GC_MockUploader> {
 public:
  explicit GC_MockUploader(const upload::SpoolerDefinition &spooler_definition)
      : AbstractMockUploader<GC_MockUploader>(spooler_definition) {}

  virtual std::string name() const { return "GCMock"; }
  virtual bool Create() { return true; }
  virtual upload::UploadStreamHandle *InitStreamedUpload(
      const CallbackTN * /* callback */) {
    // The collector removes objects and uploads none, so there is no stream to hand out; the two
    // streaming methods below assert if they are reached.
    return NULL;
  }
  virtual unsigned int GetNumberOfErrors() const { return 0; }

  bool HasDeleted(const shash::Any &hash) const {
    return deleted_hashes.count(hash) > 0;
  }

  // Being a set, it holds a hash once however often its removal is requested, so its size is the
  // number of distinct deletions. Some tests also use it as s_deleted_objects, which makes a
  // catalog unavailable as soon as its removal has been recorded.
  std::set<shash::Any> deleted_hashes;

 protected:
  virtual void StreamedUpload(upload::UploadStreamHandle * /* handle */,
                              UploadBuffer /* buffer */,
                              const CallbackTN * /* callback */) {
    assert(AbstractMockUploader<GC_MockUploader>::not_implemented);
  }
  virtual void FinalizeStreamedUpload(
      upload::UploadStreamHandle * /* handle */,
      const shash::Any & /* content_hash */) {
    assert(AbstractMockUploader<GC_MockUploader>::not_implemented);
  }

  // The path is "data/" + two hex digits + "/" + the rest and the suffix.
  virtual void DoRemoveAsync(const std::string &file_to_delete) {
    // Undoes the directory split. In "data/c0/5b6c23..." the two digits start at position 5 and
    // the rest at position 8, behind the second slash, which gives "c05b6c23..." again. A suffix
    // letter at the end stays in place for the parser below.
    const std::string hash_text =
        file_to_delete.substr(5, 2) + file_to_delete.substr(8);
    deleted_hashes.insert(
        shash::MkFromSuffixedHexPtr(shash::HexPtr(hash_text)));
    // Reports success with return code 0. The hash is recorded first, so whoever reacts to the
    // result already finds it in the set.
    Respond(NULL, upload::UploaderResults(upload::UploaderResults::kRemove, 0));
  }
  virtual int64_t DoGetObjectSize(const std::string & /* file_name */) {
    // No sizes are available from this uploader, which is why the condemned bytes are expected to
    // be 0 even with extended statistics switched on.
    return -EOPNOTSUPP;
  }
};

namespace {

// The data objects of the test repository, by the first 8 hex digits.
const struct {
  const char *prefix;
  const char *digest;
} kObjects[] = {
    {"c05b6c23", "c05b6c2319608d2dd03c0d19dba586682772b953"},
    {"2d8f9f90", "2d8f9f90d6914eb52fed7a0548dd1fbcbea281f1"},
    {"20c2e632", "20c2e6328f943003254693a66434ff01ebba26f0"},
    {"219d1ca4", "219d1ca4c958bd615822f8c125701e73ce379428"},
    {"8d02b1f7", "8d02b1f7ca8e6f925e308994da4248b6309293ba"},
    {"6eebfa4e", "6eebfa4eb98dfa5657afeb0e15361f31288ad339"},
    {"213bec88", "213bec88ed6729219d94fc9281893ba93fca2a02"},
    {"1e94ba5d", "1e94ba5dfe746a7e4e55b62bad21666bc9770ce9"},
    {"8031b9ad", "8031b9ad81b52cd772db9b1b12d38994fdd9dbe4"},
    {"915614a7", "915614a7871a0ffc50abde2885a35545023a6a64"},
    {"59b63e84", "59b63e8478fb7fc02c54a85767c7116573907364"},
    {"c4cbd93c", "c4cbd93ce625b1829a99eeef415f7237ea5d1f02"},
    {"09fd3486", "09fd3486d370013d859651eb164ec71a3a09f5cb"},
    {"380fe86b", "380fe86b4cc68164afd5578eb21a32ab397e6d13"},
    {"1a9ef17a", "1a9ef17ae3597bf61d8229dc2bf6ec12ebb42d44"},
    {"d2068490", "d2068490d25c1bd4ef2f3d3a0568a76046466860"},
    {"28314463", "283144632474a0e553e3b61c1f272257942e7a61"},
    {"2e87adef", "2e87adef242bc67cb66fcd61238ad808a7b44aab"},
    {"7d4d0ec2", "7d4d0ec225ebe13839d71c0dc0982567cc810402"},
    {"3bf48548", "3bf4854891899670727fc8e9c6e454f7e4058454"},
    {"12ea064b", "12ea064b069d98cb9da09219568ff2f8dd7d0a7e"},
    {"bb5a7bbe", "bb5a7bbe8410f0268a9b12285b6f1fd26e038023"},
    {"e0862f1d", "e0862f1d936037eb0c2be7ccf289f5dbf469244b"},
    {"defae185", "defae1853b929bbbdbc7c6d4e75531273f1ae4cb"},
    {"24bf4276", "24bf4276fcdbe57e648b82af4e8fece5bd3581c7"},
    {"acc4c10c", "acc4c10cf875861ec8d6744a9ab81cb2abe433b4"},
    {"654be8b6", "654be8b6938b3fb30be3e9476f3ed26db74e0a9e"},
    {"1a17be52", "1a17be523120c7d3a7be745ada1658cc74e8507b"},
    {"18588c59", "18588c597700a7e2d3b4ce91bdf5a947a4ad13fc"},
    {"fea3b515", "fea3b5156ebbeddb89c85bc14c8e9caa185c10c7"},
    {"0aceb47a", "0aceb47a362df1522a69217736617493bef07d5a"},
    {"b52945d7", "b52945d780f8cc16711d4e670d82499dad99032d"},
    {"d650d325", "d650d325d59ea9ca754f9b37293cd08d0b12584c"},
    {"4083d30b", "4083d30ba1f72e1dfad4cdbfc60ea3c38bfa600d"},
    {"c308c87d", "c308c87d518c86130d9b9d34723b2a7d4e232ce9"},
    {"8967a86d", "8967a86ddf51d89aaad5ad0b7f29bdfc7f7aef2a"},
    {"372e393b", "372e393bb9f5c33440f842b47b8f6aa3ed4f2943"},
    {"50c44954", "50c44954ab4348a6a3772ee5bd30ab7a1494c692"},
    {"2dc2b87b", "2dc2b87b8ac840e4fb1cad25c806395c931f7b31"},
    {"a727b47d", "a727b47d99fba5fe196400a3c7bc1738172dff71"},
    {"80b59550", "80b59550342b6f5141b42e5b2d58ce453f12d710"},
};
// These objects enter the catalogs through AddChunk instead of AddFile, and their hashes carry the
// suffix for partial objects. Moving a prefix in or out of this list changes both, since the setup
// and the lookup in O ask IsChunk.
const char *const kChunks[] = {"8d02b1f7", "6eebfa4e", "defae185", "24bf4276",
                               "acc4c10c", "654be8b6", "1a17be52", "372e393b",
                               "a727b47d", "80b59550"};

bool IsChunk(const std::string &prefix) {
  for (unsigned i = 0; i < sizeof(kChunks) / sizeof(kChunks[0]); ++i)
    if (prefix == kChunks[i]) return true;
  return false;
}

// The object with these first digits, chunks with their suffix.
shash::Any O(const std::string &prefix) {
  for (unsigned i = 0; i < sizeof(kObjects) / sizeof(kObjects[0]); ++i) {
    if (prefix == kObjects[i].prefix) {
      return h(kObjects[i].digest,
               IsChunk(prefix) ? shash::kSuffixPartial : shash::kSuffixNone);
    }
  }
  // The failure is recorded but does not end the test, so a mistyped prefix in an expectation list
  // shows up by name while the remaining entries are still checked.
  ADD_FAILURE() << "no object " << prefix;
  return shash::Any();
}

// Objects that the named revisions' catalogs hold, per catalog key.
const struct {
  // Revision 2 has no row for "11" because it shares that catalog with revision 1. The digits
  // 09fd3486 stand twice in the row for 2:10, so the setup also covers a catalog that refers to
  // one object two times. No object of revision 5 occurs in an older revision, while revisions 1
  // to 4 overlap heavily.
  unsigned revision;
  const char *name;
  const char *objects;
} kCatalogObjects[] = {
    {1, "00", "c05b6c23 2d8f9f90 20c2e632 219d1ca4 8d02b1f7 6eebfa4e"},
    {1, "10", "213bec88 1e94ba5d 8031b9ad"},
    {1, "11", "915614a7 59b63e84 c4cbd93c"},
    {2, "00", "c05b6c23 2d8f9f90 8d02b1f7 6eebfa4e"},
    {2, "10", "213bec88 09fd3486 380fe86b 59b63e84 09fd3486 1a9ef17a"},
    {3, "00", "c05b6c23 2d8f9f90 d2068490 28314463 2e87adef"},
    {3, "10",
     "213bec88 09fd3486 380fe86b 7d4d0ec2 3bf48548 12ea064b bb5a7bbe "
     "8d02b1f7 6eebfa4e"},
    {3, "11", "59b63e84 09fd3486 1a9ef17a e0862f1d"},
    {4, "00", "c05b6c23 d2068490 28314463"},
    {4, "10", "213bec88 09fd3486 7d4d0ec2 bb5a7bbe"},
    {4, "11",
     "59b63e84 09fd3486 e0862f1d defae185 24bf4276 acc4c10c 654be8b6 "
     "1a17be52"},
    {4, "20", "8031b9ad 18588c59 fea3b515 0aceb47a"},
    {5, "00", "b52945d7 d650d325"},
    {5, "10", "4083d30b c308c87d 8967a86d 372e393b"},
    {5, "11", "50c44954 c308c87d"},
    {5, "20", "2dc2b87b a727b47d 80b59550 372e393b"},
};

const char *const kRepoName = "gc.test.io";

}  // anonymous namespace


template <class CatalogTraversalT>
class T_GarbageCollector : public ::testing::Test {
 protected:
  typedef GarbageCollector<CatalogTraversalT, SimpleHashFilter>
      MyGarbageCollector;
  typedef typename MyGarbageCollector::Configuration GcConfiguration;

  // As a history depth this puts no bound on the walk back from the head; what ends it then is the
  // time stamp threshold, a missing predecessor or the first revision.
  static const uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

  // The order matters: creating the dummy catalogs adds the root catalogs to reflog_, so the log
  // has to exist by then. The generator is seeded from the clock, so catalog hashes differ from
  // run to run and expectations have to name catalogs through C(). The exception is the head,
  // which has a fixed hash.
  virtual void SetUp() {
    dice_.InitLocaltime();
    reflog_ = MockReflog::Create(".kelvoreflog", kRepoName);
    SetupDummyCatalogs();
    uploader_ = AbstractMockUploader<GC_MockUploader>::MockConstruct();
  }

  // Tests that loop over several cases call this and SetUp themselves between rounds, so it has to
  // leave the process-wide storages empty for the next round. The uploader is shut down before it
  // is deleted.
  virtual void TearDown() {
    MockObjectStorage<MockCatalog>::Reset();
    MockObjectStorage<MockHistory>::Reset();
    MockObjectStorage<MockReflog>::Reset();
    ASSERT_NE(static_cast<GC_MockUploader *>(NULL), uploader_);
    uploader_->TearDown();
    delete uploader_;
  }

  MockCatalog *CreateAndRegisterCatalog(const std::string &root_path,
                                        const unsigned revision,
                                        const time_t timestamp,
                                        MockCatalog *parent,
                                        MockCatalog *previous,
                                        const shash::Any &given_hash) {
    shash::Any hash = given_hash;
    hash.suffix = shash::kSuffixCatalog;
    // A null hash, the default in Make, asks for a random one; the head passes its own. The size
    // drawn next is filler below 10000 that no expectation depends on.
    if (hash.IsNull()) hash.Randomize(&dice_);
    const size_t size = dice_.Next(10000);
    MockCatalog *catalog =
        new MockCatalog(root_path, hash, size, revision, timestamp,
                        parent == NULL, parent, previous);
    // A catalog without a parent is a root. Nested catalogs are not logged, so the reference log
    // starts with five entries, one for each revision, and the sweep reaches nested catalogs
    // through their roots.
    if (parent == NULL) reflog_->AddCatalog(hash);
    MockObjectStorage<MockCatalog>::RegisterObject(hash, catalog);
    return catalog;
  }

  std::pair<unsigned, std::string> mp(const unsigned revision,
                                      const std::string &name) const {
    return std::make_pair(revision, name);
  }

  MockCatalog *Make(const unsigned revision, const std::string &name,
                    const time_t timestamp, MockCatalog *parent,
                    MockCatalog *previous,
                    const shash::Any &hash = shash::Any(shash::kSha1)) {
    // Names stand for fixed mount points: "00" is the root with an empty path, "10" and "11"
    // become "/00/10" and "/00/11", and "20" lies one level deeper at "/00/10/20". A further
    // nested name needs its own case here unless it sits directly below "/00".
    const std::string path =
        (name == "00") ? "" : ((name == "20") ? "/00/10/20" : "/00/" + name);
    MockCatalog *catalog = CreateAndRegisterCatalog(path, revision, timestamp,
                                                    parent, previous, hash);
    catalogs_[mp(revision, name)] = catalog;
    return catalog;
  }

  // The key must be one that SetupDummyCatalogs has filled. The map's operator[] answers an
  // unknown key with a new NULL entry, and the callers dereference the result.
  MockCatalog *C(const unsigned revision, const std::string &name) {
    return catalogs_[mp(revision, name)];
  }

  void SetupDummyCatalogs() {
    typedef MockCatalog MC;
    MC *r1 = Make(1, "00", t(27, 11, 1987), NULL, NULL);
    MC *r1_10 = Make(1, "10", t(27, 11, 1987) + 50, r1, NULL);
    MC *r1_11 = Make(1, "11", t(27, 11, 1987) + 100, r1, NULL);
    MC *r2 = Make(2, "00", t(3, 3, 2000), NULL, r1);
    MC *r2_10 = Make(2, "10", t(3, 3, 2000) + 20, r2, r1_10);
    // Revision 2 mounts the unchanged catalog of revision 1 instead of making a new one, so 1:11
    // and 2:11 are the same object with the same hash. Keeping revision 2 therefore keeps 1:11
    // although the rest of revision 1 may go. This leaves 3 + 2 + 3 + 4 + 4 = 16 distinct
    // catalogs.
    r2->RegisterNestedCatalog(r1_11);
    catalogs_[mp(2, "11")] = r1_11;
    MC *r3 = Make(3, "00", t(24, 12, 2004), NULL, r2);
    MC *r3_10 = Make(3, "10", t(24, 12, 2004) + 1, r3, r2_10);
    Make(3, "11", t(24, 12, 2004) + 30, r3, r1_11);
    MC *r4 = Make(4, "00", t(25, 12, 2004), NULL, r3);
    MC *r4_10 = Make(4, "10", t(25, 12, 2004) + 12, r4, r3_10);
    Make(4, "11", t(25, 12, 2004) + 24, r4, C(3, "11"));
    Make(4, "20", t(25, 12, 2004) + 36, r4_10, NULL);
    // The head is registered under the well-known root hash, where the traversal starts; older
    // revisions are reached from it through the previous pointers passed to Make.
    MC *r5 = Make(5, "00", t(26, 12, 2004), NULL, r4, MockCatalog::root_hash);
    MC *r5_10 = Make(5, "10", t(26, 12, 2004) + 10, r5, r4_10);
    Make(5, "11", t(26, 12, 2004) + 20, r5, C(4, "11"));
    Make(5, "20", t(26, 12, 2004) + 30, r5_10, C(4, "20"));

    for (unsigned i = 0; i < sizeof(kCatalogObjects) / sizeof(kCatalogObjects[0]);
         ++i) {
      MockCatalog *catalog =
          C(kCatalogObjects[i].revision, kCatalogObjects[i].name);
      const std::vector<std::string> objects =
          SplitString(kCatalogObjects[i].objects, ' ');
      for (unsigned j = 0; j < objects.size(); ++j) {
        if (IsChunk(objects[j]))
          catalog->AddChunk(O(objects[j]), 4096);
        else
          catalog->AddFile(O(objects[j]), 4096);
      }
    }

    MockHistory *history = new MockHistory(false, kRepoName);
    MockObjectStorage<MockHistory>::RegisterObject(MockHistory::root_hash,
                                                   history);
    history->BeginTransaction();
    // The branch goes in before the tag that names it. Tags protect a revision whatever branch
    // they are on: Revision4 sits on "other-branch" and still keeps catalog 4:00 and its nested
    // catalogs. Revisions 1 and 3 have no tag, so they are the ones that depth and time stamp
    // decide about.
    ASSERT_TRUE(history->InsertBranch(
        history::History::Branch("other-branch", "", 4)));
    ASSERT_TRUE(history->Insert(history::History::Tag(
        "Revision2", C(2, "00")->hash(), 1337, 2, t(27, 11, 1987),
        "this is rev 2", "")));
    ASSERT_TRUE(history->Insert(history::History::Tag(
        "Revision4", C(4, "00")->hash(), 42, 4, t(11, 9, 2001),
        "this is revision 4", "other-branch")));
    ASSERT_TRUE(history->Insert(history::History::Tag(
        "Revision5", C(5, "00")->hash(), 7, 5, t(10, 7, 2014),
        "this is revision 5 - the newest!", "")));
    history->CommitTransaction();
  }

  GcConfiguration GetStandardGarbageCollectorConfiguration() {
    GcConfiguration config;
    // Depth counts the predecessors kept in addition to the head: 0 keeps revision 5 alone, 1 adds
    // revision 4, 2 adds revision 3. Tagged revisions are kept on top of that.
    config.keep_history_depth = 1;
    config.dry_run = false;
    config.uploader = uploader_;
    config.object_fetcher = &object_fetcher_;
    config.reflog = reflog_;
    config.num_threads = 1;
    return config;
  }

  MockHistory *History() {
    return MockObjectStorage<MockHistory>::Get(MockHistory::root_hash);
  }

  // Takes tag names separated by blanks. The assertions leave this helper but not the calling
  // test, which carries on with the failure recorded.
  void RemoveTags(const std::string &names) {
    MockHistory *history = History();
    ASSERT_NE(static_cast<MockHistory *>(NULL), history);
    const std::vector<std::string> tags = SplitString(names, ' ');
    for (unsigned i = 0; i < tags.size(); ++i)
      ASSERT_TRUE(history->Remove(tags[i])) << tags[i];
  }

  // Catalog keys as "r:nn" and objects by their first digits, separated by
  // blanks.
  void ExpectDeleted(const std::string &items, const bool deleted) {
    const std::vector<std::string> list = SplitString(items, ' ');
    for (unsigned i = 0; i < list.size(); ++i) {
      // A colon marks a catalog key: "4:10" is split into revision 4 from the first character and
      // name "10" from position 2, so this notation covers single-digit revisions. Anything else
      // is looked up as an object by its first digits.
      const shash::Any hash =
          (list[i].find(':') != std::string::npos)
              ? C(String2Uint64(list[i].substr(0, 1)), list[i].substr(2))
                    ->hash()
              : O(list[i]);
      EXPECT_EQ(deleted, uploader_->HasDeleted(hash)) << list[i];
    }
  }

  void ExpectCounts(const MyGarbageCollector &gc, const uint64_t preserved,
                    const uint64_t condemned, const time_t oldest) {
    EXPECT_EQ(preserved, gc.preserved_catalog_count());
    EXPECT_EQ(condemned, gc.condemned_catalog_count());
    // The oldest trunk catalog is a time stamp of the line of predecessors from the head. A
    // revision that survives through its tag alone does not move it; with depth 2, revision 2 is
    // preserved but the expected value is that of revision 3.
    EXPECT_EQ(static_cast<unsigned>(oldest), gc.oldest_trunk_catalog());
  }

  // Everything of revisions 4 and 5 and of the tagged revision 2.
  static const char *kKeptByHeadAndTags;
  // What a collection with history depth 0 deletes: 11 hashes.
  static const char *kDeletedByDepthZero;

  RevisionMap catalogs_;
  Prng dice_;
  MockObjectFetcher object_fetcher_;
  GC_MockUploader *uploader_;
  MockReflog *reflog_;
};

template <class T>
const char *T_GarbageCollector<T>::kKeptByHeadAndTags =
    "2:00 2:10 2:11 4:00 4:10 4:11 4:20 5:00 5:10 5:11 5:20 "
    "b52945d7 d650d325 4083d30b c308c87d 8967a86d 372e393b 50c44954 2dc2b87b "
    "a727b47d 80b59550 defae185 24bf4276 acc4c10c 654be8b6 1a17be52 18588c59 "
    "fea3b515 0aceb47a d2068490 28314463 213bec88 7d4d0ec2 bb5a7bbe 59b63e84 "
    "09fd3486 e0862f1d 8031b9ad c05b6c23 2d8f9f90 8d02b1f7 6eebfa4e 380fe86b "
    "1a9ef17a 915614a7 c4cbd93c";
template <class T>
const char *T_GarbageCollector<T>::kDeletedByDepthZero =
    "1:00 1:10 3:00 3:10 3:11 20c2e632 219d1ca4 1e94ba5d 2e87adef 3bf48548 "
    "12ea064b";

// Both traversals have to satisfy the same expectations, so counts and deletions must not depend
// on the order in which catalogs are visited.
typedef ::testing::Types<CatalogTraversal<MockObjectFetcher>,
                         CatalogTraversalParallel<MockObjectFetcher> >
    GcTraversalTypes;
TYPED_TEST_SUITE(T_GarbageCollector, GcTraversalTypes);


// Before Collect the counters are zero, but the oldest time stamp already has a non-zero value, so
// it carries no information until a collection has run.
TYPED_TEST(T_GarbageCollector, InitializeGarbageCollector) {
  typename TestFixture::MyGarbageCollector gc(
      this->GetStandardGarbageCollectorConfiguration());
  EXPECT_EQ(0u, gc.preserved_catalog_count());
  EXPECT_EQ(0u, gc.condemned_catalog_count());
  EXPECT_GT(gc.oldest_trunk_catalog(), 0u);
}

TYPED_TEST(T_GarbageCollector, KeepEverything) {
  typename TestFixture::GcConfiguration config =
      this->GetStandardGarbageCollectorConfiguration();
  config.keep_history_depth = TestFixture::kUnlimited;
  typename TestFixture::MyGarbageCollector gc(config);
  EXPECT_TRUE(gc.Collect());
  // All 16 catalogs are reached from the head through the chain of predecessors, down to the first
  // revision of 1987. With nothing condemned, the five logged roots stay as well.
  this->ExpectCounts(gc, 16u, 0u, t(27, 11, 1987));
  EXPECT_EQ(0u, gc.condemned_objects_count());
  EXPECT_TRUE(this->uploader_->deleted_hashes.empty());
  EXPECT_EQ(5u, this->reflog_->CountEntries());
}

// The same collection with history depth 0, run in several ways that must
// not change what is condemned.
TYPED_TEST(T_GarbageCollector, KeepLastRevision) {
  // Each row ends in the same counts: 11 catalogs preserved, which are four of revision 5, four of
  // revision 4 and three of revision 2, and the five others of revisions 1 and 3 condemned. Six
  // objects occur in those five alone, so 5 + 6 = 11 hashes go.
  const struct {
    const char *what;
    bool on_the_fly;  // deleted catalogs are gone from storage at once
    bool dry_run;
    bool with_log;
    bool with_statistics;
    bool reflog_timestamps;
    unsigned threads;
  } rows[] = {
      {"plain", false, false, false, false, false, 1},
      {"on the fly", true, false, false, false, false, 1},
      {"with log", false, false, true, false, false, 1},
      {"dry run", false, true, true, true, false, 1},
      {"reflog timestamps", false, false, false, false, true, 8},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(rows[i].what);
    // A collection changes the reference log and the recorded deletions, so later rows start from
    // a rebuilt fixture. The first row uses the one that the framework has set up. Clearing the
    // map drops the catalog pointers of the previous round.
    if (i > 0) {
      this->TearDown();
      this->catalogs_.clear();
      this->SetUp();
    }
    // From here on a catalog disappears from storage the moment it is removed. The sweep must have
    // read what it needs from a catalog, such as its objects and nested catalogs, before it
    // requests the removal, or the counts below would fall short.
    if (rows[i].on_the_fly) {
      MockObjectStorage<MockCatalog>::s_deleted_objects =
          &this->uploader_->deleted_hashes;
    }
    typename TestFixture::GcConfiguration config =
        this->GetStandardGarbageCollectorConfiguration();
    config.keep_history_depth = 0;
    config.dry_run = rows[i].dry_run;
    config.num_threads = rows[i].threads;
    std::string log_path;
    FILE *log = NULL;
    if (rows[i].with_log) {
      log = CreateTempFile(GetCurrentWorkingDirectory() + "/kelvo_ut_gc",
                           0600, "w+", &log_path);
      ASSERT_TRUE(log != NULL);
      config.deleted_objects_logfile = log;
    }
    // Without a log the path is empty and the guard is disabled, so it has nothing to unlink when
    // the round ends.
    const UnlinkGuard log_guard(log_path, rows[i].with_log
                                              ? UnlinkGuard::kEnabled
                                              : UnlinkGuard::kDisabled);
    // Declared before the collector because the configuration holds a pointer to it; the collector
    // is destroyed first.
    perf::Statistics statistics;
    if (rows[i].with_statistics) {
      config.statistics = &statistics;
      config.extended_stats = true;
    }

    typename TestFixture::MyGarbageCollector gc(config);
    // Has to be chosen before Collect, which is where the time stamps are evaluated.
    if (rows[i].reflog_timestamps) gc.UseReflogTimestamps();
    EXPECT_TRUE(gc.Collect());
    EXPECT_EQ(11u, gc.preserved_catalog_count());
    EXPECT_EQ(5u, gc.condemned_catalog_count());
    EXPECT_EQ(11u, gc.condemned_objects_count());
    if (!rows[i].reflog_timestamps) {
      EXPECT_EQ(static_cast<unsigned>(t(26, 12, 2004)),
                gc.oldest_trunk_catalog());
    } else {
      // The reference log recorded the roots when the fixture ran.
      EXPECT_GT(gc.oldest_trunk_catalog(),
                static_cast<uint64_t>(t(26, 12, 2004)));
    }

    // A dry run arrives at the same counts but requests no removal and leaves the log entries
    // alone. In a real run the two condemned roots leave the reference log, 5 - 2 = 3; the three
    // condemned nested catalogs were never in it.
    if (rows[i].dry_run) {
      EXPECT_TRUE(this->uploader_->deleted_hashes.empty());
      EXPECT_EQ(5u, this->reflog_->CountEntries());
    } else {
      this->ExpectDeleted(TestFixture::kDeletedByDepthZero, true);
      this->ExpectDeleted(TestFixture::kKeptByHeadAndTags, false);
      EXPECT_EQ(11u, this->uploader_->deleted_hashes.size());
      EXPECT_FALSE(this->reflog_->ContainsCatalog(this->C(1, "00")->hash()));
      EXPECT_FALSE(this->reflog_->ContainsCatalog(this->C(3, "00")->hash()));
      EXPECT_EQ(3u, this->reflog_->CountEntries());
    }

    if (log != NULL) {
      // The collector wrote through this same stream, which was opened for reading and writing.
      // Going back to the start also provides the repositioning that C requires between writing
      // and reading.
      ASSERT_EQ(0, fseek(log, 0, SEEK_SET));
      std::vector<std::string> lines;
      std::string line;
      while (GetLineFile(log, &line)) lines.push_back(line);
      fclose(log);
      EXPECT_EQ(11u, lines.size());
      // Eleven lines and eleven distinct ones mean that no hash is logged twice. The dry run
      // passes through here too, so the log lists what would be deleted even though nothing is.
      const std::set<std::string> distinct(lines.begin(), lines.end());
      EXPECT_EQ(11u, distinct.size());
      EXPECT_EQ(1u, distinct.count(this->C(1, "00")->hash().ToStringWithSuffix()));
      EXPECT_EQ(1u, distinct.count(this->C(3, "11")->hash().ToStringWithSuffix()));
      EXPECT_EQ(1u, distinct.count(O("1e94ba5d").ToStringWithSuffix()));
      EXPECT_EQ(0u, distinct.count(O("213bec88").ToStringWithSuffix()));
      EXPECT_EQ(0u, distinct.count(O("372e393b").ToStringWithSuffix()));
    }

    if (rows[i].with_statistics) {
      // The published counters have to agree with the collector's own figures. The number of
      // duplicate requests is compared with the accessor instead of a constant, as only the
      // agreement matters here.
      const struct {
        const char *name;
        int64_t value;
      } counters[] = {
          {"gc.n_preserved_catalogs", 11},
          {"gc.n_condemned_catalogs", 5},
          {"gc.n_condemned_objects", 11},
          {"gc.sz_condemned_bytes", 0},
          {"gc.n_duplicate_delete_requests",
           static_cast<int64_t>(gc.duplicate_delete_requests())},
      };
      for (unsigned j = 0; j < sizeof(counters) / sizeof(counters[0]); ++j) {
        perf::Counter *counter = statistics.Lookup(counters[j].name);
        ASSERT_TRUE(counter != NULL) << counters[j].name;
        EXPECT_EQ(counters[j].value, counter->Get()) << counters[j].name;
      }
      EXPECT_EQ(0u, gc.condemned_bytes_count());
    }
  }
}

TYPED_TEST(T_GarbageCollector, DuplicateDeleteRequests) {
  // Revision 1 and 3 share 2d8f9f90 and others; with everything but the
  // head untagged and swept, each shared object is condemned once.
  this->RemoveTags("Revision2 Revision4 Revision5");
  typename TestFixture::GcConfiguration config =
      this->GetStandardGarbageCollectorConfiguration();
  config.keep_history_depth = 0;
  typename TestFixture::MyGarbageCollector gc(config);
  EXPECT_TRUE(gc.Collect());
  EXPECT_EQ(4u, gc.preserved_catalog_count());
  EXPECT_EQ(12u, gc.condemned_catalog_count());
  // 31 distinct objects and 12 catalogs outside revision 5
  EXPECT_EQ(31u + 12u, gc.condemned_objects_count());
  EXPECT_EQ(gc.condemned_objects_count(),
            this->uploader_->deleted_hashes.size());
  // Object c05b6c23, for instance, is listed by the root catalogs of revisions 1, 2, 3 and 4. All
  // of them are swept, so it comes up several times but is condemned once.
  EXPECT_GT(gc.duplicate_delete_requests(), 0u);
  this->ExpectDeleted("c05b6c23 8031b9ad 4:20 1:11", true);
  this->ExpectDeleted("5:00 5:10 5:11 5:20 372e393b c308c87d", false);
}

TYPED_TEST(T_GarbageCollector, KeepLastThreeRevisions) {
  typename TestFixture::GcConfiguration config =
      this->GetStandardGarbageCollectorConfiguration();
  // Revisions 5, 4 and 3 are kept by depth and revision 2 by its tag, 4 + 4 + 3 + 3 = 14 catalogs.
  // That leaves 1:00 and 1:10 with the three objects found nowhere else, five deletions. Chunks
  // such as 8d02b1f7 survive because revisions 2 and 3 list them too.
  config.keep_history_depth = 2;
  typename TestFixture::MyGarbageCollector gc(config);
  EXPECT_TRUE(gc.Collect());
  this->ExpectCounts(gc, 14u, 2u, t(24, 12, 2004));
  this->ExpectDeleted("20c2e632 219d1ca4 1e94ba5d 1:00 1:10", true);
  this->ExpectDeleted(
      "3:00 3:10 3:11 2e87adef 3bf48548 12ea064b c05b6c23 2d8f9f90 8d02b1f7 "
      "6eebfa4e 213bec88 8031b9ad",
      false);
  this->ExpectDeleted(TestFixture::kKeptByHeadAndTags, false);
  EXPECT_EQ(5u, this->uploader_->deleted_hashes.size());
}

TYPED_TEST(T_GarbageCollector, KeepNamedSnapshotsWithAlreadySweepedRevisions) {
  typename TestFixture::GcConfiguration config =
      this->GetStandardGarbageCollectorConfiguration();
  config.keep_history_depth = TestFixture::kUnlimited;
  typename TestFixture::MyGarbageCollector gc(config);
  // Plays a repository where an earlier collection has removed revisions 1 and 3. Unlimited depth
  // makes the walk try 3:00; its absence ends the walk at revision 4 and is no error. Revision 2
  // is then found through its tag, and nothing is left to condemn.
  std::set<shash::Any> deleted_catalogs;
  const char *gone[] = {"1:00", "1:10", "3:00", "3:10", "3:11"};
  for (unsigned i = 0; i < 5; ++i) {
    const std::string key = gone[i];
    deleted_catalogs.insert(
        this->C(String2Uint64(key.substr(0, 1)), key.substr(2))->hash());
  }
  MockObjectStorage<MockCatalog>::s_deleted_objects = &deleted_catalogs;
  EXPECT_TRUE(gc.Collect());
  this->ExpectCounts(gc, 11u, 0u, t(25, 12, 2004));
  EXPECT_TRUE(this->uploader_->deleted_hashes.empty());
  // The set is local to the test, so the process-wide pointer is cleared before the set goes out
  // of scope.
  MockObjectStorage<MockCatalog>::s_deleted_objects = NULL;
}

TYPED_TEST(T_GarbageCollector, UnreachableNestedCatalog) {
  typename TestFixture::MyGarbageCollector gc(
      this->GetStandardGarbageCollectorConfiguration());
  std::set<shash::Any> deleted_catalogs;
  // Here the root 3:00 can be loaded but its nested catalog 3:10 cannot. During the sweep this is
  // tolerated, in contrast to the marking phase tested in MarkingFailures.
  deleted_catalogs.insert(this->C(3, "10")->hash());
  MockObjectStorage<MockCatalog>::s_deleted_objects = &deleted_catalogs;
  // The collector already exists at this point; the removal still counts because the tags are read
  // during Collect.
  this->RemoveTags("Revision2 Revision4 Revision5");
  EXPECT_TRUE(gc.Collect());
  // With depth 1 and no tags, revisions 5 and 4 stay, eight catalogs. Condemned are seven: three
  // of revision 1, two of revision 2, and 3:00 and 3:11. The missing 3:10 is neither counted nor
  // deleted.
  this->ExpectCounts(gc, 8u, 7u, t(25, 12, 2004));
  this->ExpectDeleted("4:00 4:10 4:11 4:20 5:00 5:10 5:11 5:20 3:10", false);
  this->ExpectDeleted("1:00 1:10 1:11 2:00 2:10 3:00 3:11", true);
  // The last two objects, 3bf48548 and 12ea064b, belong to nothing but the missing catalog. The
  // collector cannot learn of them, so they stay behind. The 11 objects deleted below and the
  // seven catalogs make the 18 hashes.
  this->ExpectDeleted(
      "c05b6c23 d2068490 28314463 213bec88 09fd3486 7d4d0ec2 bb5a7bbe "
      "59b63e84 e0862f1d defae185 24bf4276 acc4c10c 654be8b6 1a17be52 "
      "8031b9ad 18588c59 fea3b515 0aceb47a b52945d7 d650d325 4083d30b "
      "c308c87d 8967a86d 372e393b 50c44954 2dc2b87b a727b47d 80b59550 "
      "3bf48548 12ea064b",
      false);
  this->ExpectDeleted(
      "20c2e632 219d1ca4 1e94ba5d 2d8f9f90 2e87adef 380fe86b 8d02b1f7 "
      "6eebfa4e 1a9ef17a 915614a7 c4cbd93c",
      true);
  EXPECT_EQ(18u, this->uploader_->deleted_hashes.size());
  MockObjectStorage<MockCatalog>::s_deleted_objects = NULL;
}

TYPED_TEST(T_GarbageCollector, KeepRevisionsBasedOnTimestamp) {
  typename TestFixture::GcConfiguration config =
      this->GetStandardGarbageCollectorConfiguration();
  config.keep_history_depth = TestFixture::kUnlimited;
  // The runs share one repository and one uploader, so the rows build on each other: thresholds
  // rise and deletions add up. The walk keeps revisions from the threshold on plus the first one
  // before it, which was current at that time. One second before revision 3, and also exactly at
  // its time stamp, the walk goes on to revision 2; one second later it ends at revision 3.
  const struct {
    time_t threshold;
    bool remove_revision4_first;
    uint64_t preserved;
    uint64_t condemned;
    time_t oldest;
    int deletions;  // -1: not checked
  } runs[] = {
      {t(24, 12, 2004) - 1, false, 14, 2, t(3, 3, 2000), 5},
      {t(24, 12, 2004), false, 14, 0, t(3, 3, 2000), 5},
      {t(24, 12, 2004) + 1, false, 14, 0, t(24, 12, 2004), -1},
      {t(25, 12, 2004) + 1, false, 11, 3, t(25, 12, 2004), 11},
      {t(26, 12, 2004) - 1, true, 11, 0, t(25, 12, 2004), 11},
      {t(26, 12, 2004), false, 11, 0, t(25, 12, 2004), 11},
      {t(26, 12, 2004) + 1, false, 7, 4, t(26, 12, 2004), 29},
  };
  for (unsigned i = 0; i < sizeof(runs) / sizeof(runs[0]); ++i) {
    SCOPED_TRACE(i + 1);
    // Revision 4 loses its tag in the fifth run but is still kept as the last revision before the
    // threshold. It goes in the seventh run, when the threshold has passed the head. That run adds
    // four catalogs and 14 objects to the 11 earlier deletions, which gives 29.
    if (runs[i].remove_revision4_first) this->RemoveTags("Revision4");
    config.keep_history_timestamp = runs[i].threshold;
    typename TestFixture::MyGarbageCollector gc(config);
    EXPECT_TRUE(gc.Collect());
    this->ExpectCounts(gc, runs[i].preserved, runs[i].condemned,
                       runs[i].oldest);
    if (runs[i].deletions >= 0) {
      EXPECT_EQ(static_cast<unsigned>(runs[i].deletions),
                this->uploader_->deleted_hashes.size());
    }
    if (i == 0) {
      this->ExpectDeleted("1:00 1:10 20c2e632 219d1ca4 1e94ba5d", true);
      this->ExpectDeleted("2:00 2:10 2:11 3:00 3:10 3:11 4:00 5:00", false);
    }
    // The fourth run is the first to pass revision 4. Revision 3 goes with three catalogs and
    // three objects, so the total rises from 5 to 11.
    if (i == 3) {
      this->ExpectDeleted("3:00 3:10 3:11 2e87adef 3bf48548 12ea064b", true);
      this->ExpectDeleted(TestFixture::kKeptByHeadAndTags, false);
    }
    if (i == 6) {
      this->ExpectDeleted("4:00 4:10 4:11 4:20 d2068490 defae185 18588c59",
                          true);
      // Revision 2 is far older than the threshold and remains because of its tag; so does
      // 213bec88, which catalog 2:10 still lists.
      this->ExpectDeleted("5:00 5:10 5:11 5:20 2:00 2:10 2:11 213bec88", false);
    }
  }
}

TYPED_TEST(T_GarbageCollector, KeepOnlyFutureRevisions) {
  typename TestFixture::GcConfiguration config =
      this->GetStandardGarbageCollectorConfiguration();
  config.keep_history_depth = TestFixture::kUnlimited;
  // The threshold lies after all five revisions. The head is kept nevertheless, so a collection
  // cannot empty the repository, and with the tags gone it is all that remains.
  config.keep_history_timestamp = t(1, 1, 2014);
  this->RemoveTags("Revision2 Revision4 Revision5");
  typename TestFixture::MyGarbageCollector gc(config);
  EXPECT_TRUE(gc.Collect());
  this->ExpectDeleted(
      "1:00 1:10 1:11 2:00 2:10 2:11 3:00 3:10 3:11 4:00 4:10 4:11 4:20", true);
  this->ExpectDeleted("5:00 5:10 5:11 5:20", false);
  EXPECT_EQ(static_cast<unsigned>(t(26, 12, 2004)), gc.oldest_trunk_catalog());
}

TYPED_TEST(T_GarbageCollector, UseReflogTimestamps) {
  typename TestFixture::GcConfiguration config =
      this->GetStandardGarbageCollectorConfiguration();
  config.keep_history_depth = TestFixture::kUnlimited;
  config.keep_history_timestamp = t(24, 12, 2004) - 1;
  {
    // With their own time stamps the walk ends at revision 2.
    typename TestFixture::GcConfiguration dry = config;
    dry.dry_run = true;
    typename TestFixture::MyGarbageCollector gc(dry);
    EXPECT_TRUE(gc.Collect());
    EXPECT_EQ(14u, gc.preserved_catalog_count());
    EXPECT_EQ(2u, gc.condemned_catalog_count());
  }
  typename TestFixture::MyGarbageCollector gc(config);
  gc.UseReflogTimestamps();
  EXPECT_TRUE(gc.Collect());
  // The roots were logged while the fixture was set up, long after the threshold in 2004. By those
  // times no revision is old enough to end the walk, so all 16 catalogs stay.
  EXPECT_EQ(16u, gc.preserved_catalog_count());
  EXPECT_EQ(0u, gc.condemned_catalog_count());
  EXPECT_TRUE(this->uploader_->deleted_hashes.empty());
}

TYPED_TEST(T_GarbageCollector, NamedTagsInRecycleBin) {
  typename TestFixture::GcConfiguration config =
      this->GetStandardGarbageCollectorConfiguration();
  config.keep_history_depth = 0;
  // Shares the set of deletions with the storage, so the second collector meets a repository from
  // which the first one's catalogs are really gone.
  MockObjectStorage<MockCatalog>::s_deleted_objects =
      &this->uploader_->deleted_hashes;
  {
    typename TestFixture::MyGarbageCollector gc1(config);
    EXPECT_TRUE(gc1.Collect());
    this->ExpectCounts(gc1, 11u, 5u, t(26, 12, 2004));
    EXPECT_EQ(11u, this->uploader_->deleted_hashes.size());
  }
  // The tag is removed without emptying the recycle bin. What it named must lose its protection
  // all the same.
  this->RemoveTags("Revision2");
  EXPECT_EQ(2u, this->History()->GetNumberOfTags());
  typename TestFixture::MyGarbageCollector gc2(config);
  EXPECT_TRUE(gc2.Collect());
  // Three catalogs are condemned: 2:00, 2:10 and the shared 1:11. Revisions 1 and 3 do not count
  // again, since the first run has taken their roots out of the reference log.
  this->ExpectCounts(gc2, 8u, 3u, t(26, 12, 2004));
  this->ExpectDeleted("2:00 2:10 2:11 380fe86b 1a9ef17a 915614a7", true);
  this->ExpectDeleted("4:00 4:10 4:11 4:20 5:00 5:10 5:11 5:20", false);
}

TYPED_TEST(T_GarbageCollector, FindAndSweepOrphanedNamedSnapshot) {
  typename TestFixture::GcConfiguration config =
      this->GetStandardGarbageCollectorConfiguration();
  MockObjectStorage<MockCatalog>::s_deleted_objects =
      &this->uploader_->deleted_hashes;
  typename TestFixture::MyGarbageCollector gc(config);
  EXPECT_TRUE(gc.Collect());
  this->ExpectDeleted("5:00 5:10 5:11 5:20 4:00 4:10 4:11 4:20 2:00 2:10 2:11",
                      false);
  this->ExpectDeleted("3:00 3:10 3:11 1:00 1:10", true);
  EXPECT_EQ(11u, gc.preserved_catalog_count());
  EXPECT_EQ(static_cast<unsigned>(t(25, 12, 2004)), gc.oldest_trunk_catalog());

  // Older versions of the history still name the tag; they do not count.
  MockHistory *history = this->History();
  ASSERT_TRUE(history != NULL);
  // Both copies are taken while Revision2 is still present. The tag is then removed from the
  // middle version and the current one, so the initial version alone keeps naming it.
  MockHistory *old_history = history->Clone(false);
  MockHistory *initial_history = history->Clone(false);
  old_history->Remove("Revision2");
  history->Remove("Revision2");
  history->EmptyRecycleBin();
  const shash::Any old_hist_hash(
      h("cb431d5bd49df9ba5f1be54642bb8790477ee7f7", shash::kSuffixHistory));
  const shash::Any initial_hist_hash(
      h("963f943b84c478731329709ff90d64978f7feeb4", shash::kSuffixHistory));
  // Links the versions from current to old to initial and registers the older two, so that a
  // collector following the chain would find the tag. The result below shows that the tags of the
  // current version decide.
  history->SetPreviousRevision(old_hist_hash);
  old_history->SetPreviousRevision(initial_hist_hash);
  MockObjectStorage<MockHistory>::RegisterObject(old_hist_hash, old_history);
  MockObjectStorage<MockHistory>::RegisterObject(initial_hist_hash,
                                                 initial_history);

  typename TestFixture::MyGarbageCollector new_gc(config);
  EXPECT_TRUE(new_gc.Collect());
  this->ExpectDeleted("5:00 5:10 5:11 5:20 4:00 4:10 4:11 4:20", false);
  this->ExpectDeleted("3:00 3:10 3:11 2:00 2:10 2:11 1:00 1:10", true);
  // Revisions 5 and 4 remain through depth 1, eight catalogs. The three catalogs of revision 2,
  // preserved in the first run, are now swept.
  EXPECT_EQ(8u, new_gc.preserved_catalog_count());
  EXPECT_EQ(static_cast<unsigned>(t(25, 12, 2004)),
            new_gc.oldest_trunk_catalog());
}

// A preserved catalog that cannot be loaded would leave its objects
// unmarked; the collection stops before anything is swept.
TYPED_TEST(T_GarbageCollector, MarkingFailures) {
  // The rows cover a nested catalog of the head, a nested catalog of a tagged revision, a root
  // that is kept both by depth and by tag, and the head itself when no tags are left.
  const struct {
    const char *missing;
    uint64_t depth;
    bool remove_tags;
  } rows[] = {
      {"5:10", 0, false},
      {"2:10", 0, false},
      {"4:00", 1, false},  // the head's predecessor, also a tag root
      {"5:00", 0, true},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(rows[i].missing);
    if (i > 0) {
      this->TearDown();
      this->catalogs_.clear();
      this->SetUp();
    }
    if (rows[i].remove_tags) this->RemoveTags("Revision2 Revision4 Revision5");
    const std::string key = rows[i].missing;
    const shash::Any missing =
        this->C(String2Uint64(key.substr(0, 1)), key.substr(2))->hash();
    std::set<shash::Any> deleted_catalogs;
    deleted_catalogs.insert(missing);
    MockObjectStorage<MockCatalog>::s_deleted_objects = &deleted_catalogs;

    typename TestFixture::GcConfiguration config =
        this->GetStandardGarbageCollectorConfiguration();
    config.keep_history_depth = rows[i].depth;
    typename TestFixture::MyGarbageCollector gc(config);
    // Capturing starts before Collect, so that the message with the hash of the catalog that could
    // not be loaded is seen.
    LogCapture log;
    EXPECT_FALSE(gc.Collect());
    EXPECT_TRUE(log.Contains(kLogGc, missing.ToStringWithSuffix()));
    // The sweep must not have begun: no removals, nothing condemned and all five roots still
    // logged. Had it gone on, objects listed by the unreadable catalog alone would have been taken
    // for garbage.
    EXPECT_TRUE(this->uploader_->deleted_hashes.empty());
    EXPECT_EQ(0u, gc.condemned_catalog_count());
    EXPECT_EQ(5u, this->reflog_->CountEntries());
    // The set ends with this round, so the storage must not keep pointing at it, least of all
    // while the next round rebuilds the fixture.
    MockObjectStorage<MockCatalog>::s_deleted_objects = NULL;
  }
}


namespace {

typedef LocalObjectFetcher<catalog::Catalog, history::SqliteHistory,
                           manifest::Reflog>
    RepositoryFetcher;
typedef GarbageCollector<CatalogTraversal<RepositoryFetcher>, SimpleHashFilter>
    RepositoryCollector;

const char *const kDigestA = "a000000000000000000000000000000000000001";
const char *const kDigestB = "b000000000000000000000000000000000000002";
const char *const kDigestC = "c000000000000000000000000000000000000003";
const char *const kDigestD = "d000000000000000000000000000000000000004";

}  // anonymous namespace

// Over a repository on disk: the first of two revisions is swept, with the
// object only it used, while the head and the tagged initial revision stay.
TEST(T_GarbageCollector, RealRepository) {
  CatalogTestTool tool("gc_repository");
  ASSERT_TRUE(tool.Init());
  const std::string repo = tool.repo_name();
  const shash::Any r0 = tool.manifest()->catalog_hash();  // tagged "snapshot"

  // This revision is the one to be swept. It puts directory "a" with objects A and B into a nested
  // catalog and C into the root, so sweeping it involves two catalogs.
  DirSpec first;
  ASSERT_TRUE(first.AddDirectory("a", "", 4096));
  ASSERT_TRUE(first.AddFile("f1", "a", kDigestA, 10));
  ASSERT_TRUE(first.AddFile("f2", "a", kDigestB, 10));
  ASSERT_TRUE(first.AddNestedCatalog("a"));
  ASSERT_TRUE(first.AddFile("top", "", kDigestC, 10));
  ASSERT_TRUE(tool.Apply("first", first));
  const shash::Any r1 = tool.manifest()->catalog_hash();
  // The lookup allocates the text, which is freed here after parsing. The suffix for catalogs is
  // added while parsing, because the path of the file under data/ is made from the hash including
  // its suffix.
  char *nested_text = NULL;
  ASSERT_TRUE(tool.LookupNestedCatalogHash(r1, "/a", &nested_text));
  const shash::Any r1_nested = shash::MkFromHexPtr(
      shash::HexPtr(std::string(nested_text)), shash::kSuffixCatalog);
  free(nested_text);

  // The second revision on the first: a/f2 goes, b/g comes.
  {
    perf::Statistics statistics;
    catalog::WritableCatalogManager mgr(
        r1, "file://" + repo, tool.temp_dir(), tool.spooler(),
        tool.download_manager(), false, 0, 0, 0, &statistics, false,
        SyncParameters::kDefaultMaxWeight, SyncParameters::kDefaultMinWeight,
        "");
    ASSERT_TRUE(mgr.Init());
    // Drops the last reference to object B, which leaves B as garbage once the first revision
    // goes. A stays referenced through a/f1, C through the file at the top, and D is new.
    mgr.RemoveFile("a/f2");
    DirSpec second;
    ASSERT_TRUE(second.AddDirectory("b", "", 4096));
    ASSERT_TRUE(second.AddFile("g", "b", kDigestD, 10));
    for (DirSpec::ItemList::const_iterator i = second.items().begin();
         i != second.items().end(); ++i) {
      if (i->second.entry_.IsDirectory())
        mgr.AddDirectory(i->second.entry_, i->second.xattrs_,
                         i->second.parent_);
      else
        mgr.AddFile(i->second.entry_, i->second.xattrs_, i->second.parent_);
    }
    // Commit writes the new root hash into the tool's manifest, from which r2 is read next. The
    // manager and its statistics are gone before the collector touches the repository.
    ASSERT_TRUE(mgr.Commit(false, 0, tool.manifest()));
  }
  const shash::Any r2 = tool.manifest()->catalog_hash();
  ASSERT_NE(r1, r2);
  tool.UpdateManifest();

  // An object file for every content hash.
  const char *const digests[] = {kDigestA, kDigestB, kDigestC, kDigestD};
  std::vector<shash::Any> objects;
  for (unsigned i = 0; i < 4; ++i) {
    objects.push_back(h(digests[i]));
    ASSERT_TRUE(SafeWriteToFile("object", repo + "/data/" +
                                              objects.back().MakePath(),
                                0600));
  }
  const std::string object_b = repo + "/data/" + objects[1].MakePath();

  const std::string reflog_path = repo + "/reflog.db";
  UniquePtr<manifest::Reflog> reflog(
      manifest::Reflog::Create(reflog_path, CatalogTestTool::kRepoName));
  ASSERT_TRUE(reflog.IsValid());
  // Every root goes into the log. The sweep finds its candidates there, and r1 must be listed to
  // be condemned, as it is neither the head nor tagged.
  ASSERT_TRUE(reflog->AddCatalog(r0));
  ASSERT_TRUE(reflog->AddCatalog(r1));
  ASSERT_TRUE(reflog->AddCatalog(r2));
  const UnlinkGuard reflog_guard(reflog_path);

  const std::string tmp = repo + "/gc_tmp";
  ASSERT_TRUE(MkdirDeep(tmp, 0755));
  const upload::SpoolerDefinition definition(
      "local," + tool.temp_dir() + "," + repo, shash::kSha1);
  upload::AbstractUploader *uploader =
      upload::AbstractUploader::Construct(definition);
  ASSERT_TRUE(uploader != NULL);
  RepositoryFetcher fetcher(repo, tmp);

  RepositoryCollector::Configuration config;
  config.uploader = uploader;
  config.object_fetcher = &fetcher;
  // The configuration borrows the pointer. The log stays with reflog, which outlives the
  // collectors and is queried again at the end.
  config.reflog = reflog.weak_ref();
  // Depth 0 keeps the head r2 alone. The initial revision r0 survives through its tag "snapshot",
  // which leaves r1 to be swept.
  config.keep_history_depth = 0;

  // A damaged reflog, its references table dropped or a page of it
  // unreadable, is reported and stops the collector before anything is
  // deleted.
  const bool drop_table[] = {true, false};
  for (const bool drop : drop_table) {
    SCOPED_TRACE(drop ? "table dropped" : "page damaged");
    // The same path serves both rounds; the guard unlinks the file at the end of each, so Create
    // starts anew in the second.
    const std::string damaged_path = repo + "/reflog_damaged.db";
    const UnlinkGuard damaged_guard(damaged_path);
    {
      // The inner scope closes the database before the code below changes the file from outside
      // the class.
      UniquePtr<manifest::Reflog> damaged(
          manifest::Reflog::Create(damaged_path, CatalogTestTool::kRepoName));
      ASSERT_TRUE(damaged.IsValid());
      ASSERT_TRUE(damaged->AddCatalog(r1));
      // More catalogs than one page of the table holds.
      ASSERT_TRUE(damaged->BeginTransaction());
      // Runs only in the round that damages a page. Seeding with i gives each filler its own hash,
      // and the surrounding transaction commits the 400 inserts together.
      for (unsigned i = 0; !drop && i < 400; ++i) {
        shash::Any filler(shash::kSha1, shash::kSuffixCatalog);
        filler.Randomize(i);
        ASSERT_TRUE(damaged->AddCatalog(filler));
      }
      ASSERT_TRUE(damaged->CommitTransaction());
    }
    if (drop) {
      sqlite3 *db = NULL;
      ASSERT_EQ(SQLITE_OK, sqlite3_open(damaged_path.c_str(), &db));
      EXPECT_EQ(SQLITE_OK,
                sqlite3_exec(db, "DROP TABLE refs;", NULL, NULL, NULL));
      sqlite3_close(db);
    } else {
      ASSERT_TRUE(DamageLastTablePage(damaged_path, "refs"));
    }
    // Opening has to succeed in both rounds. The damage then shows when the catalogs are listed,
    // which is the step under test.
    UniquePtr<manifest::Reflog> damaged(manifest::Reflog::Open(damaged_path));
    ASSERT_TRUE(damaged.IsValid());

    RepositoryCollector::Configuration damaged_config = config;
    damaged_config.reflog = damaged.weak_ref();
    RepositoryCollector gc(damaged_config);
    gc.UseReflogTimestamps();
    LogCapture log;
    EXPECT_FALSE(gc.Collect());
    EXPECT_TRUE(log.Contains(kLogGc, "Failed to list catalog reference log"));
    EXPECT_EQ(0u, gc.condemned_catalog_count());
    // These are the three files that the collection with the intact log removes further down.
    // Finding them here shows that the failed collector left them alone.
    EXPECT_TRUE(FileExists(repo + "/data/" + r1.MakePath()));
    EXPECT_TRUE(FileExists(repo + "/data/" + r1_nested.MakePath()));
    EXPECT_TRUE(FileExists(object_b));
  }

  {
    RepositoryCollector gc(config);
    EXPECT_TRUE(gc.Collect());
    // The two are r1 and its nested catalog. Object B goes too but is not a catalog, so it does
    // not count here.
    EXPECT_EQ(2u, gc.condemned_catalog_count());
  }
  // The uploader has to last until the final collector is done. It is shut down and freed before
  // the files are checked.
  uploader->TearDown();
  delete uploader;

  // The gone entries are the two catalogs of the first revision and object B. Among those that
  // stay, A proves that an object listed by both a swept and a kept revision is not removed.
  const struct {
    shash::Any hash;
    bool gone;
  } expected[] = {
      {r1, true},          {r1_nested, true},   {objects[1], true},
      {r0, false},         {r2, false},         {objects[0], false},
      {objects[2], false}, {objects[3], false},
  };
  for (unsigned i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) {
    EXPECT_EQ(expected[i].gone,
              !FileExists(repo + "/data/" + expected[i].hash.MakePath()))
        << expected[i].hash.ToStringWithSuffix();
  }
  EXPECT_FALSE(FileExists(object_b));
  // Besides the file, the log entry of the swept root has to go, or a later collection would come
  // across it again.
  EXPECT_FALSE(reflog->ContainsCatalog(r1));
  EXPECT_TRUE(reflog->ContainsCatalog(r0));
  EXPECT_TRUE(reflog->ContainsCatalog(r2));
}
