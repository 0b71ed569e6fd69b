/*
 * Runs the serial and the parallel catalog traversal through the same tests, first over six linked
 * revisions of mock catalogs, then over real catalogs compressed into a local directory. A test
 * sets parameters, registers a plain function as listener and traverses; the listener appends what
 * it gets to a global list, which is compared with listings built from constant tables or written
 * out in the test. These lists outlive a test, so they are emptied before a traversal. Instance
 * counts show whether mock catalogs leak, and the temporary directory shows whether files of real
 * ones stay behind.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvo/catalog.h"
#include "kelvo/catalog_rw.h"
#include "kelvo/catalog_sql.h"
#include "kelvo/catalog_traversal.h"
#include "kelvo/catalog_traversal_parallel.h"
#include "kelvo/compression/compression.h"
#include "kelvo/directory_entry.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/prng.h"
#include "kelvo/reflog.h"
#include "kelvo/sql.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/catalog_mocks.h"
#include "test/common/file_sandbox.h"
#include "test/common/testutil.h"
#include "test/common/wait.h"

using zidevezori::CatalogTraversal;
using zidevezori::CatalogTraversalParallel;

// The parameters come from the base that both traversals share, so one parameter object can drive
// the serial and the parallel one, as ParallelMatchesSerial does.
typedef zidevezori::CatalogTraversalBase<MockObjectFetcher> TraversalBase;
typedef TraversalBase::Parameters TraversalParams;
typedef zidevezori::CatalogTraversalData<MockCatalog> MockCatalogData;
// Revision and mountpoint. The revision is the one the catalog itself was made in, not that of the
// root it was reached from: /00/10 of revision 2 is reported as (2, "/00/10") under root 5 too.
typedef std::pair<unsigned int, std::string> CatalogIdentifier;
typedef std::vector<CatalogIdentifier> CatalogIdentifiers;

namespace {

// The largest depth the parameter can hold, so the history ends where the predecessors end, here
// at revision 1, and not at a depth limit.
const uint64_t kFullHistory = std::numeric_limits<uint64_t>::max();
const TraversalBase::TraversalType kBreadthFirst = TraversalBase::kBreadthFirst;
const TraversalBase::TraversalType kDepthFirst = TraversalBase::kDepthFirst;

// Copies the two values out of the catalog rather than keeping its pointer, because without
// no_close the traversal closes the catalog once the listener has returned.
CatalogIdentifier Identify(const MockCatalogData &data) {
  return CatalogIdentifier(data.catalog->revision(),
                           data.catalog->mountpoint().ToString());
}

}  // anonymous namespace

// One listener and one process-wide list per test; the traversals call the
// listeners one at a time.
#define TRAVERSAL_LISTENER(name)                              \
  CatalogIdentifiers name##_visited_catalogs;                 \
  void name##Callback(const MockCatalogData &data) {          \
    name##_visited_catalogs.push_back(Identify(data));        \
  }

// Each use defines a list name_visited_catalogs and a function nameCallback that appends to it.
// The functions take no context argument, so results are told apart by the listener alone: two
// traversals with the same listener append to the same list.
TRAVERSAL_LISTENER(SimpleTraversal)
TRAVERSAL_LISTENER(ZeroLevelHistoryTraversal)
TRAVERSAL_LISTENER(FirstLevelHistoryTraversal)
TRAVERSAL_LISTENER(SecondLevelHistoryTraversal)
TRAVERSAL_LISTENER(FullHistoryTraversal)
TRAVERSAL_LISTENER(SecondLevelHistoryTraversalNoRepeat)
TRAVERSAL_LISTENER(FullHistoryTraversalNoRepeat)
TRAVERSAL_LISTENER(MultiTraversal)
TRAVERSAL_LISTENER(MultiTraversalNoRepeat)
TRAVERSAL_LISTENER(MultiTraversalFirstLevelHistory)
TRAVERSAL_LISTENER(MultiTraversalFirstLevelHistoryNoRepeat)
TRAVERSAL_LISTENER(TraverseRepositoryTagList)
TRAVERSAL_LISTENER(TraverseRepositoryTagListSecondHistoryLevel)
TRAVERSAL_LISTENER(TraverseRepositoryTagListSecondHistoryLevelNoRepeat)
TRAVERSAL_LISTENER(TraverseUntilUnavailableRevisionNoRepeat)
TRAVERSAL_LISTENER(UnavailableNestedNoRepeat)
TRAVERSAL_LISTENER(IgnoreUnavailableNestedNoRepeat)
TRAVERSAL_LISTENER(DepthFirstSearchFullHistoryTraversalNoRepeat)
TRAVERSAL_LISTENER(FullHistoryDepthFirstTraversal)
TRAVERSAL_LISTENER(DepthFirstTraversalSequence)
TRAVERSAL_LISTENER(FullHistoryDepthFirstTraversalUnavailableAncestor)
TRAVERSAL_LISTENER(TimestampThreshold)
TRAVERSAL_LISTENER(FutureTimestampThreshold)
TRAVERSAL_LISTENER(TimestampThresholdAndNamedSnapshots)
TRAVERSAL_LISTENER(TimestampThresholdDepthFirst)
TRAVERSAL_LISTENER(TimestampThresholdHistoryDepthAndNamedSnapshotsDepthFirstNoRepeat)
TRAVERSAL_LISTENER(
    TimestampThresholdHistoryDepthNamedSnapshotsDeletedRevisionDepthFirstNoRepeat)
TRAVERSAL_LISTENER(NamedSnapshotTraversalWithTimestampThresholdNoRepeat)
TRAVERSAL_LISTENER(TraverseNamedSnapshotsWithoutHistory)
TRAVERSAL_LISTENER(ParallelMatchesSerial)
TRAVERSAL_LISTENER(FailureAndReuse)

// Handed over with no_close: the tests free them after their checks.
std::vector<const MockCatalog *> SimpleTraversalNoCloseCallback_visited_catalogs;
// Keeps bare pointers, which stay valid only if the traversal ran with no_close.
void SimpleTraversalNoCloseCallback(const MockCatalogData &data) {
  SimpleTraversalNoCloseCallback_visited_catalogs.push_back(data.catalog);
}
std::vector<const MockCatalog *> FirstLevelHistoryTraversalNoClose_visited_catalogs;
void FirstLevelHistoryTraversalNoCloseCallback(const MockCatalogData &data) {
  FirstLevelHistoryTraversalNoClose_visited_catalogs.push_back(data.catalog);
}

// Takes an empty mountpoint or tree level 0 as the mark of a root and compares it with the
// catalog's own answer. This fails both for a root that denies being one and for a nested catalog
// that is reported at level 0.
void FullTraversalRootCatalogDetectionCallback(const MockCatalogData &data) {
  const bool should_be_root =
      data.catalog->mountpoint().ToString().empty() || (data.tree_level == 0);
  EXPECT_EQ(should_be_root, data.catalog->IsRoot());
}

// Shared by the two stress listeners. RunStress clears it before the traversal and frees its
// catalogs after the checks.
std::vector<const MockCatalog *> stress_handed_over;
CatalogIdentifiers TraverseDepthFirstParallelStressSlow_visited_catalogs;
// Appends to two plain vectors without a lock, although eight workers run; this relies on the
// traversal calling its listeners one at a time.
void TraverseDepthFirstParallelStressSlowCallback(const MockCatalogData &data) {
  TraverseDepthFirstParallelStressSlow_visited_catalogs.push_back(
      Identify(data));
  stress_handed_over.push_back(data.catalog);
}
CatalogIdentifiers TraverseBreadthFirstParallelStressSlow_visited_catalogs;
void TraverseBreadthFirstParallelStressSlowCallback(
    const MockCatalogData &data) {
  TraverseBreadthFirstParallelStressSlow_visited_catalogs.push_back(
      Identify(data));
  stress_handed_over.push_back(data.catalog);
}

// Takes ownership: each pointer may occur once, or it would be deleted twice. Clearing the list
// leaves no dangling pointers for the next test that uses it.
void FreeHandedOver(std::vector<const MockCatalog *> *catalogs) {
  for (unsigned i = 0; i < catalogs->size(); ++i) delete (*catalogs)[i];
  catalogs->clear();
}

//------------------------------------------------------------------------------
// Reference listings of the mock repository.  Within a catalog the nested
// catalogs come last-registered first; breadth-first a catalog precedes its
// subtree, depth-first it follows it.

namespace {

// The two reporting orders of one branch as MakeBranch builds it. Both lists hold the same paths,
// so a change to a branch has to be entered in both.
struct SubtreeListing {
  const char *branch;
  // Breadth-first is not level by level here. In /00/11 the catalogs 43, 42 and 41 below 34 come
  // before 33, which is a sibling of 34: each subtree is finished before the next one starts.
  const char *breadth_first[9];
  // Nine slots fit the largest branch, /00/11. Shorter lists are filled up with NULL by the
  // initializer; the full one has no NULL at its end.
  const char *depth_first[9];
};

// Siblings appear in the reverse order of their rows in MakeBranch: /00/10/20 is created before
// /00/10/21, so 21 is listed first, then 20 with its children 32, 31 and 30, and 40 below 30.
const SubtreeListing kSubtrees[] = {
    {"/00/10",
     {"/00/10", "/00/10/21", "/00/10/20", "/00/10/20/32", "/00/10/20/31",
      "/00/10/20/30", "/00/10/20/30/40"},
     {"/00/10/21", "/00/10/20/32", "/00/10/20/31", "/00/10/20/30/40",
      "/00/10/20/30", "/00/10/20", "/00/10"}},
    {"/00/11",
     {"/00/11", "/00/11/24", "/00/11/23", "/00/11/22", "/00/11/22/34",
      "/00/11/22/34/43", "/00/11/22/34/42", "/00/11/22/34/41",
      "/00/11/22/33"},
     {"/00/11/24", "/00/11/23", "/00/11/22/34/43", "/00/11/22/34/42",
      "/00/11/22/34/41", "/00/11/22/34", "/00/11/22/33", "/00/11/22",
      "/00/11"}},
    {"/00/12",
     {"/00/12", "/00/12/27", "/00/12/26", "/00/12/26/38", "/00/12/26/37",
      "/00/12/26/36", "/00/12/26/35", "/00/12/25"},
     {"/00/12/27", "/00/12/26/38", "/00/12/26/37", "/00/12/26/36",
      "/00/12/26/35", "/00/12/26", "/00/12/25", "/00/12"}},
    {"/00/13",
     {"/00/13", "/00/13/29", "/00/13/28"},
     {"/00/13/29", "/00/13/28", "/00/13"}},
};

// The root's nested subtrees in reporting order: (branch, revision).
struct RevisionListing {
  // Has to equal the row's index plus one, because Listing picks the row by revision - 1 and does
  // not look at this field.
  unsigned revision;
  unsigned num_subtrees;
  const char *branches[4];
  // The revision each branch was made in, which may be older than the root's: root 5 lists /00/10
  // with revision 2.
  unsigned revisions[4];
};

// Follows the order in which MakeRevision hangs the branches under the root, last first. In
// revision 5 that is 13, 10, 11, 12, hence 12, 11, 10, 13 here.
const RevisionListing kRevisions[] = {
    {1, 0, {}, {}},
    {2, 1, {"/00/10"}, {2}},
    {3, 2, {"/00/10", "/00/11"}, {2, 3}},
    {4, 3, {"/00/10", "/00/11", "/00/12"}, {2, 4, 4}},
    {5, 4, {"/00/12", "/00/11", "/00/10", "/00/13"}, {4, 4, 2, 5}},
    {6, 3, {"/00/13", "/00/12", "/00/11"}, {5, 4, 4}},
};

// A root alone, which is what no_repeat_history leaves of a revision when all subtrees below it
// have been reported before.
CatalogIdentifiers Root(const unsigned revision) {
  return CatalogIdentifiers(1, CatalogIdentifier(revision, ""));
}

// Looks the branch up by its exact name and stamps each path with the given revision. An unknown
// branch gives an empty list, which shows in the test as a wrong number of catalogs.
CatalogIdentifiers Subtree(const std::string &branch, const unsigned revision,
                           const bool depth_first) {
  CatalogIdentifiers result;
  for (unsigned i = 0; i < sizeof(kSubtrees) / sizeof(kSubtrees[0]); ++i) {
    if (branch != kSubtrees[i].branch) continue;
    const char *const *paths =
        depth_first ? kSubtrees[i].depth_first : kSubtrees[i].breadth_first;
    // Stops at the first NULL or after nine paths; the list of /00/11 is ended by the count alone.
    for (unsigned j = 0; (j < 9) && (paths[j] != NULL); ++j)
      result.push_back(CatalogIdentifier(revision, paths[j]));
  }
  return result;
}
CatalogIdentifiers BfSubtree(const std::string &branch, const unsigned rev) {
  return Subtree(branch, rev, false);
}
CatalogIdentifiers DfSubtree(const std::string &branch, const unsigned rev) {
  return Subtree(branch, rev, true);
}

// The revision must lie between 1 and 6, as it serves as index into kRevisions. Listing(2, false)
// gives root 2 and then the seven catalogs of /00/10, eight in all; depth-first the same root
// comes last.
CatalogIdentifiers Listing(const unsigned revision, const bool depth_first) {
  const RevisionListing &listing = kRevisions[revision - 1];
  CatalogIdentifiers result;
  if (!depth_first) result = Root(revision);
  for (unsigned i = 0; i < listing.num_subtrees; ++i) {
    const CatalogIdentifiers subtree =
        Subtree(listing.branches[i], listing.revisions[i], depth_first);
    result.insert(result.end(), subtree.begin(), subtree.end());
  }
  if (depth_first) result.push_back(CatalogIdentifier(revision, ""));
  return result;
}
// For revisions 1 to 6 the lists have 1, 8, 17, 25, 28 and 21 entries, 100 in all, though the
// repository holds 42 catalogs: a shared subtree counts under each root that refers to it.
CatalogIdentifiers B(const unsigned revision) {
  return Listing(revision, false);
}
CatalogIdentifiers D(const unsigned revision) {
  return Listing(revision, true);
}

void Append(CatalogIdentifiers *list, const CatalogIdentifiers &more) {
  list->insert(list->end(), more.begin(), more.end());
}

// Concatenates the given listings.
CatalogIdentifiers Cat(std::initializer_list<CatalogIdentifiers> parts) {
  CatalogIdentifiers result;
  for (const CatalogIdentifiers &part : parts) Append(&result, part);
  return result;
}

// Tells the two traversals apart at compile time. Tests use it to skip runs that need several
// workers and to drop an order check for the parallel traversal.
template <class T>
struct IsParallel : std::false_type {};
template <class F>
struct IsParallel<CatalogTraversalParallel<F> > : std::true_type {};

// The same traversal over another object fetcher.
template <class T, class FetcherT>
struct Rebind;
// The general Rebind has no definition, so a traversal type without a specialization here fails to
// compile. The typed tests name traversals over MockObjectFetcher; this swaps in LocalFetcher for
// the tests with real catalogs.
template <class F, class FetcherT>
struct Rebind<CatalogTraversal<F>, FetcherT> {
  typedef CatalogTraversal<FetcherT> type;
};
template <class F, class FetcherT>
struct Rebind<CatalogTraversalParallel<F>, FetcherT> {
  typedef CatalogTraversalParallel<FetcherT> type;
};

}  // anonymous namespace

//------------------------------------------------------------------------------

template <class CatalogTraversalT>
class T_CatalogTraversal : public ::testing::Test {
 public:
  T_CatalogTraversal()
      : dummy_catalog_hierarchy(NULL),
        max_revision(6),
        initial_catalog_instances(42) {}

  MockCatalog *dummy_catalog_hierarchy;
  static const std::string fqrn;

 protected:
  // Highest revision that MakeRevision accepts. SetupHugeRevisions adds revision 7 without going
  // through that check.
  const unsigned int max_revision;
  // Six roots plus the branches made: 7 for /00/10, 9 for /00/11 in revision 3 and 9 more in
  // revision 4, 8 for /00/12 and 3 for /00/13, so 6 + 36 = 42. A changed branch changes this
  // number.
  const unsigned int initial_catalog_instances;

  struct RootCatalogInfo {
    // Needed by the index operator of RootCatalogMap, which creates an entry before it is
    // assigned.
    RootCatalogInfo() : timestamp(0) {}
    RootCatalogInfo(const shash::Any &catalog_hash, const time_t timestamp)
        : catalog_hash(catalog_hash), timestamp(timestamp) {}
    shash::Any catalog_hash;
    time_t timestamp;
  };
  typedef std::map<std::string, MockCatalog *> CatalogPathMap;
  typedef std::map<unsigned int, RootCatalogInfo> RootCatalogMap;
  // Holds each catalog under the revision it was made in and its path; a subtree taken over from
  // an older revision is not entered again. The pointers are borrowed and must not be used once
  // TearDown has emptied the registries.
  typedef std::map<unsigned int, CatalogPathMap> RevisionMap;

  // The global mock state is reset first, because the count at the end is absolute. The random
  // generator is set up before the catalogs are made, as it supplies their sizes and the hashes of
  // the nested ones.
  virtual void SetUp() {
    MockCatalog::ResetGlobalState();
    dice_.InitLocaltime();
    SetupDummyCatalogs();
    EXPECT_EQ(static_cast<int32_t>(initial_catalog_instances),
              MockCatalog::instances.load());
  }

  // Leaks show before the counters are reset: with the registries emptied
  // no catalog and no history may be left alive.
  virtual void TearDown() {
    // This ends the registered originals. What is still counted afterwards are catalogs or
    // histories that a traversal or a test has kept.
    MockObjectStorage<MockCatalog>::UnregisterObjects();
    MockObjectStorage<MockHistory>::UnregisterObjects();
    EXPECT_EQ(0, MockCatalog::instances.load());
    EXPECT_EQ(0u, MockHistory::instances);
    MockObjectStorage<MockCatalog>::Reset();
    MockObjectStorage<MockHistory>::Reset();
  }

  // One worker is the setting under which the tests compare the order of both traversals with the
  // same listings; tests that need more raise it. The fetcher belongs to the fixture and outlives
  // the traversals made in a test.
  TraversalParams GetBasicTraversalParams() {
    TraversalParams params;
    params.object_fetcher = &object_fetcher_;
    params.num_threads = 1;
    return params;
  }

  // Known are revisions 1 to 6, and 7 once SetupHugeRevisions has entered it; any other revision
  // stops at the assertion.
  shash::Any GetRootHash(const unsigned int revision) const {
    typename RootCatalogMap::const_iterator i = root_catalogs_.find(revision);
    assert(i != root_catalogs_.end());
    return i->second.catalog_hash;
  }

  time_t GetRootTimestamp(const unsigned int revision) const {
    typename RootCatalogMap::const_iterator i = root_catalogs_.find(revision);
    assert(i != root_catalogs_.end());
    return i->second.timestamp;
  }

  // Finds a catalog just under the revision it was made in: GetCatalog(2, "/00/10") succeeds,
  // while GetCatalog(5, "/00/10") gives NULL although root 5 refers to that branch. The empty path
  // stands for the root.
  MockCatalog *GetCatalog(const unsigned int revision,
                          const std::string &path) {
    typename RevisionMap::iterator rev_itr = revisions_.find(revision);
    if (rev_itr == revisions_.end()) return NULL;
    typename CatalogPathMap::iterator i = rev_itr->second.find(path);
    return (i == rev_itr->second.end()) ? NULL : i->second;
  }

  // Looks each expected catalog up in a set, so order does not matter. Repeats are covered by the
  // total count alone; CheckSameMultiset compares them one by one.
  void CheckVisitedCatalogs(const CatalogIdentifiers &expected,
                            const CatalogIdentifiers &observed,
                            const bool check_counts = true) const {
    if (check_counts) {
      EXPECT_EQ(expected.size(), observed.size());
    }
    const std::set<CatalogIdentifier> seen(observed.begin(), observed.end());
    for (unsigned i = 0; i < expected.size(); ++i) {
      const bool found = seen.count(expected[i]) > 0;
      EXPECT_TRUE(found) << "didn't find catalog: " << expected[i].second
                         << " " << "(revision: " << expected[i].first << ")";
    }
  }

  // A wrong size leaves this method, so the loop does not read past the shorter list. The calling
  // test goes on.
  void CheckCatalogSequence(const CatalogIdentifiers &expected,
                            const CatalogIdentifiers &observed) const {
    ASSERT_EQ(expected.size(), observed.size());
    for (unsigned _i = 0; _i < expected.size(); ++_i) {
      EXPECT_EQ(expected[_i], observed[_i])
          << "traversing order changed (idx: " << _i << ")" << std::endl
          << "found:    " << observed[_i].first << " " << observed[_i].second
          << std::endl
          << "expected: " << expected[_i].first << " " << expected[_i].second
          << std::endl;
    }
  }

  // Every catalog is reported before its parent.
  void CheckCatalogPostOrder(const CatalogIdentifiers &observed) const {
    // Holds the nested catalogs reported so far. Finding a parent here when its child comes up
    // means that the parent was reported too early.
    std::set<CatalogIdentifier> seen;
    for (unsigned i = 0; i < observed.size(); ++i) {
      const std::string &path = observed[i].second;
      // Roots are passed over and not entered; the order among them is the business of
      // CheckRootsAfterPredecessors.
      if (path.empty()) continue;
      // Cuts the last path component: /00/10/20 gives /00/10. A branch head such as /00/10 gives
      // /00, which is no catalog and so is not found. The revision has to match as well, which
      // keeps equal paths of different revisions apart.
      const std::string parent_path = path.substr(0, path.find_last_of('/'));
      const bool found =
          seen.count(CatalogIdentifier(observed[i].first, parent_path)) > 0;
      EXPECT_FALSE(found) << "found parent catalog " << parent_path
                          << " before" << " child catalog " << path
                          << " (revision: " << observed[i].first << ")";
      seen.insert(observed[i]);
    }
  }

  // Order ignored, repeats counted.
  void CheckSameMultiset(CatalogIdentifiers expected,
                         CatalogIdentifiers observed) const {
    std::sort(expected.begin(), expected.end());
    std::sort(observed.begin(), observed.end());
    EXPECT_EQ(expected, observed);
  }

  // Depth-first, a root comes after the root of the revision before.
  void CheckRootsAfterPredecessors(const CatalogIdentifiers &observed) const {
    // Position of the first report of each root, keyed by revision, so that a predecessor is found
    // under revision - 1. A root whose predecessor was not reported, such as the oldest one
    // reached, is not judged.
    std::map<unsigned, unsigned> root_position;
    for (unsigned i = 0; i < observed.size(); ++i) {
      if (observed[i].second.empty() && !root_position.count(observed[i].first))
        root_position[observed[i].first] = i;
    }
    for (std::map<unsigned, unsigned>::const_iterator i =
             root_position.begin();
         i != root_position.end(); ++i) {
      std::map<unsigned, unsigned>::const_iterator prev =
          root_position.find(i->first - 1);
      if (prev == root_position.end()) continue;
      EXPECT_LT(prev->second, i->second)
          << "root of revision " << i->first << " before its predecessor";
    }
  }

 public:
  // Revision 7: a root linked to revision 6 and 183285 nested catalogs.
  CatalogIdentifiers SetupHugeRevisions() {
    // Both maps need their entry for revision 7 before the root is created, since GetRootHash and
    // CreateAndRegisterCatalog assert that it exists. The link to revision 6 is made in
    // CreateAndRegisterCatalog, which finds that revision's root under the same empty path.
    CatalogIdentifiers result;
    revisions_[7] = CatalogPathMap();
    root_catalogs_[7] = RootCatalogInfo(
        h("5200e05489fda665361bb055bf5dbd3be632756a", shash::kSuffixCatalog),
        t(2, 3, 2017));
    MockCatalog *root = CreateAndRegisterCatalog("", 7, GetRootTimestamp(7),
                                                 NULL, GetRootHash(7));
    result.push_back(CatalogIdentifier(7, ""));
    const CatalogIdentifiers subtree =
        MakeSubtree("", 7, GetRootTimestamp(7), root, 183285);
    Append(&result, subtree);
    return result;
  }

  // Eight workers over revision 7; the handed-over catalogs are freed after
  // the checks, since children still point at their parents.
  void RunStress(const TraversalBase::TraversalType type,
                 void (*listener)(const MockCatalogData &),
                 CatalogIdentifiers *visited) {
    visited->clear();
    stress_handed_over.clear();
    const CatalogIdentifiers catalogs = SetupHugeRevisions();
    TraversalParams params = GetBasicTraversalParams();
    params.num_threads = 8;
    params.no_close = true;
    CatalogTraversalT traverse(params);
    traverse.RegisterListener(listener);
    // TraverseRevision stays within revision 7, so the link to revision 6 adds no reports and the
    // count must be 183286, the root and its nested catalogs.
    const bool t1 = traverse.TraverseRevision(GetRootHash(7), type);
    // A failure is recorded without leaving the method, so the catalogs handed over are still
    // freed below.
    EXPECT_TRUE(t1);
    CheckVisitedCatalogs(catalogs, *visited);
    if (type == kDepthFirst) CheckCatalogPostOrder(*visited);
    FreeHandedOver(&stress_handed_over);
  }

 private:
  // The timestamps rise with the revision, which lets a threshold cut the history between two
  // roots.
  void SetupDummyCatalogs() {
    RootCatalogMap root_catalogs;
    root_catalogs[1] = RootCatalogInfo(
        h("d01c7fa072d3957ea5dd323f79fa435b33375c06", shash::kSuffixCatalog),
        t(27, 11, 1987));
    root_catalogs[2] = RootCatalogInfo(
        h("ffee2bf068f3c793efa6ca0fa3bddb066541903b", shash::kSuffixCatalog),
        t(24, 12, 2004));
    root_catalogs[3] = RootCatalogInfo(
        h("c9e011bbf7529d25c958bc0f948eefef79e991cd", shash::kSuffixCatalog),
        t(6, 3, 2009));
    root_catalogs[4] = RootCatalogInfo(
        h("eec5694dfe5f2055a358acfb4fda7748c896df24", shash::kSuffixCatalog),
        t(18, 7, 2010));
    root_catalogs[5] = RootCatalogInfo(
        h("3c726334c98537e92c8b92b76852f77e3a425be9", shash::kSuffixCatalog),
        t(16, 11, 2014));
    // Revision 6 gets the hash kept in MockCatalog; a traversal that is given no hash starts from
    // this root.
    root_catalogs[6] = RootCatalogInfo(MockCatalog::root_hash, t(17, 11, 2014));
    // Has to be in place before the loop, because MakeRevision reads hashes and timestamps through
    // GetRootHash and GetRootTimestamp.
    root_catalogs_ = root_catalogs;

    // Ascending order is required: a revision refers to branches of earlier ones, and
    // CreateAndRegisterCatalog asserts that the revision before exists.
    for (unsigned r = 1; r <= max_revision; ++r) MakeRevision(r);

    MockHistory *history = new MockHistory(false, fqrn);
    MockObjectStorage<MockHistory>::RegisterObject(MockHistory::root_hash,
                                                   history);
    // Revisions 1, 3 and 4 get no tag, so their roots must not turn up in a traversal of named
    // snapshots.
    history->BeginTransaction();
    EXPECT_TRUE(history->Insert(history::History::Tag(
        "Revision2", GetRootHash(2), 1337, 2, GetRootTimestamp(2),
        "this is revision 2", "")));
    EXPECT_TRUE(history->Insert(history::History::Tag(
        "Revision5", GetRootHash(5), 42, 5, GetRootTimestamp(5),
        "this is revision 5", "")));
    EXPECT_TRUE(history->Insert(history::History::Tag(
        "Revision6", GetRootHash(6), 7, 6, GetRootTimestamp(6),
        "this is revision 6 - the newest!", "")));
    history->CommitTransaction();
  }

  // Each revision changes the tree a little: 2 adds /00/10, 3 adds /00/11, 4 adds /00/12 and makes
  // /00/11 anew, 5 adds /00/13, and 6 drops /00/10. What has not changed is referred to, not
  // copied. A repeated or unknown revision fails the test and returns.
  void MakeRevision(const unsigned int revision) {
    ASSERT_EQ(0u, revisions_.count(revision));
    ASSERT_LE(1u, revision);
    ASSERT_GE(max_revision, revision);
    revisions_[revision] = CatalogPathMap();
    // The root must exist before its branches, as MakeBranch looks it up through GetRevisionHead.
    MockCatalog *root =
        CreateAndRegisterCatalog("", revision, GetRootTimestamp(revision),
                                 NULL, GetRootHash(revision));
    switch (revision) {
      case 1:
        break;
      case 2:
        MakeBranch("/00/10", 2);
        break;
      case 3:
        MakeBranch("/00/11", 3);
        // Hangs the branch of revision 2 under the new root without creating catalogs, so both
        // roots share one subtree.
        root->RegisterNestedCatalog(GetBranchHead("/00/10", 2));
        break;
      case 4:
        // The order of these three steps is mirrored in kRevisions: 12, 11 and then 10 are
        // reported as 10, 11, 12.
        MakeBranch("/00/12", 4);
        MakeBranch("/00/11", 4);
        root->RegisterNestedCatalog(GetBranchHead("/00/10", 2));
        break;
      case 5:
        MakeBranch("/00/13", 5);
        root->RegisterNestedCatalog(GetBranchHead("/00/10", 2));
        root->RegisterNestedCatalog(GetBranchHead("/00/11", 4));
        root->RegisterNestedCatalog(GetBranchHead("/00/12", 4));
        break;
      case 6:
        // No branch is made for this revision. Root 6 is its single new catalog, and /00/10 can be
        // reached from it through the history alone.
        root->RegisterNestedCatalog(GetBranchHead("/00/11", 4));
        root->RegisterNestedCatalog(GetBranchHead("/00/12", 4));
        root->RegisterNestedCatalog(GetBranchHead("/00/13", 5));
        dummy_catalog_hierarchy = root;
        break;
      default:
        FAIL() << "hit revision: " << revision;
    }
  }

  // Each row: path and the index of its parent row (-1: the root).
  struct BranchRow {
    const char *path;
    // A parent row has to stand above its children, since MakeBranch looks it up among the
    // catalogs already created.
    int parent;
  };

  void MakeBranch(const std::string &branch, const unsigned int revision) {
    // The last row shows the indexing: its parent is row 3, /00/10/20/30. The order of sibling
    // rows also decides the reporting order written down in kSubtrees.
    static const BranchRow b10[] = {
        {"/00/10", -1}, {"/00/10/20", 0}, {"/00/10/21", 0},
        {"/00/10/20/30", 1}, {"/00/10/20/31", 1}, {"/00/10/20/32", 1},
        {"/00/10/20/30/40", 3}};
    static const BranchRow b11[] = {
        {"/00/11", -1}, {"/00/11/22", 0}, {"/00/11/23", 0},
        {"/00/11/24", 0}, {"/00/11/22/33", 1}, {"/00/11/22/34", 1},
        {"/00/11/22/34/41", 5}, {"/00/11/22/34/42", 5},
        {"/00/11/22/34/43", 5}};
    static const BranchRow b12[] = {
        {"/00/12", -1}, {"/00/12/25", 0}, {"/00/12/26", 0},
        {"/00/12/27", 0}, {"/00/12/26/35", 2}, {"/00/12/26/36", 2},
        {"/00/12/26/37", 2}, {"/00/12/26/38", 2}};
    static const BranchRow b13[] = {
        {"/00/13", -1}, {"/00/13/28", 0}, {"/00/13/29", 0}};

    const BranchRow *rows;
    unsigned num_rows;
    unsigned k;  // timestamp offset of the first row, counted across branches
    if (branch == "/00/10") {
      // The offsets add up the rows of the branches before: 1, then 1 + 7 = 8, 8 + 9 = 17 and 17 +
      // 8 = 25. In revision 4, /00/11/22 is row 1 and so gets the root's timestamp plus 9.
      rows = b10; num_rows = 7; k = 1;
    } else if (branch == "/00/11") {
      rows = b11; num_rows = 9; k = 8;
    } else if (branch == "/00/12") {
      rows = b12; num_rows = 8; k = 17;
    } else if (branch == "/00/13") {
      rows = b13; num_rows = 3; k = 25;
    } else {
      // Returns at once, so rows, num_rows and k are not used without a value.
      FAIL();
    }

    MockCatalog *root = GetRevisionHead(revision);
    const time_t ts = GetRootTimestamp(revision);
    std::vector<MockCatalog *> created;
    for (unsigned i = 0; i < num_rows; ++i) {
      MockCatalog *parent =
          (rows[i].parent < 0) ? root : created[rows[i].parent];
      // The null hash makes CreateAndRegisterCatalog draw a random one.
      created.push_back(CreateAndRegisterCatalog(
          rows[i].path, revision, ts + k + i, parent, shash::Any(shash::kSha1)));
    }
  }

  CatalogIdentifiers MakeSubtree(const std::string &path,
                                 const unsigned int revision,
                                 const time_t timestamp, MockCatalog *parent,
                                 unsigned int num_catalogs) {
    // Spends the budget n on a child, the child's subtree and the siblings after it, recursing
    // until nothing is left; a budget of 0 gives an empty list. The result has num_catalogs
    // entries, with each child ahead of its subtree.
    CatalogIdentifiers result;
    result.reserve(num_catalogs);
    unsigned n = num_catalogs;
    for (unsigned i = 0; n > 0; ++i) {
      const std::string child_path = path + "/" + StringifyInt(i);
      MockCatalog *child = CreateAndRegisterCatalog(
          child_path, revision, timestamp, parent, shash::Any(shash::kSha1));
      result.push_back(CatalogIdentifier(revision, child_path));
      // The size depends on the last digit of n and stays below n, so the subtraction that follows
      // cannot wrap. With n = 12 it is 12 / 3 = 4: child 0 gets four catalogs below it, and 12 - 1
      // - 4 = 7 are left for children 1 to 7, which are leaves since 7 / 8, 6 / 7 and so on are 0.
      // With n = 10 it is 10 % 10 = 0, again a leaf.
      const unsigned subtree_size = (n / (n % 10 + 1)) % n;
      Append(&result,
             MakeSubtree(child_path, revision, timestamp, child, subtree_size));
      n = n - 1 - subtree_size;
    }
    return result;
  }

  // Puts the new catalog into the mock storage under its hash, where a traversal finds it, and
  // into the tree of its revision, where this fixture finds it. A NULL parent makes it a root. The
  // tree of the revision must exist already.
  MockCatalog *CreateAndRegisterCatalog(const std::string &root_path,
                                        const unsigned int revision,
                                        const time_t timestamp,
                                        MockCatalog *parent,
                                        const shash::Any &catalog_hash) {
    shash::Any effective_hash = catalog_hash;
    effective_hash.suffix = shash::kSuffixCatalog;
    // Roots bring fixed hashes. Nested catalogs arrive with a null hash and get a random one, so a
    // test has to learn it through GetCatalog and hash().
    if (effective_hash.IsNull()) effective_hash.Randomize(&dice_);

    CatalogPathMap &catalogs = GetCatalogTree(revision);
    // Looked up under the same path in the revision just before: /00/11 of revision 4 is linked to
    // that of revision 3, while /00/10 of revision 2 has no predecessor, as revision 1 consists of
    // its root.
    MockCatalog *previous = NULL;
    if (revision > 1) {
      typename RevisionMap::iterator prev_rev_itr =
          revisions_.find(revision - 1);
      assert(prev_rev_itr != revisions_.end());
      typename CatalogPathMap::iterator i = prev_rev_itr->second.find(root_path);
      if (i != prev_rev_itr->second.end()) previous = i->second;
    }
    const uint64_t size = dice_.Next(10000);
    MockCatalog *catalog =
        new MockCatalog(root_path, effective_hash, size, revision, timestamp,
                        parent == NULL, parent, previous);
    MockObjectStorage<MockCatalog>::RegisterObject(effective_hash, catalog);
    catalogs[root_path] = catalog;
    return catalog;
  }

  CatalogPathMap &GetCatalogTree(const unsigned int revision) {
    typename RevisionMap::iterator rev_itr = revisions_.find(revision);
    assert(rev_itr != revisions_.end());
    return rev_itr->second;
  }

  MockCatalog *GetRevisionHead(const unsigned int revision) {
    CatalogPathMap &catalogs = GetCatalogTree(revision);
    typename CatalogPathMap::iterator catalogs_itr = catalogs.find("");
    assert(catalogs_itr != catalogs.end());
    assert(catalogs_itr->second->revision() == revision);
    assert(catalogs_itr->second->IsRoot());
    return catalogs_itr->second;
  }

  // The branch must have been made in that very revision; a branch that the root merely refers to
  // stops at the assertion.
  MockCatalog *GetBranchHead(const std::string &root_path,
                             const unsigned int revision) {
    CatalogPathMap &catalogs = GetCatalogTree(revision);
    typename CatalogPathMap::iterator catalogs_itr = catalogs.find(root_path);
    assert(catalogs_itr != catalogs.end());
    assert(catalogs_itr->second->revision() == revision);
    assert(catalogs_itr->second->root_path() == root_path);
    return catalogs_itr->second;
  }

  // Set up again for each test. The checks do not rest on particular values drawn from it.
  Prng dice_;
  RootCatalogMap root_catalogs_;
  RevisionMap revisions_;
  MockObjectFetcher object_fetcher_;
};

template <class CatalogTraversalT>
const std::string T_CatalogTraversal<CatalogTraversalT>::fqrn =
    "test.kelvo.example.org";

// Each typed test runs once for each entry, and both typed suites use this list.
typedef ::testing::Types<CatalogTraversal<MockObjectFetcher>,
                         CatalogTraversalParallel<MockObjectFetcher> >
    CatalogTraversalTypes;
TYPED_TEST_SUITE(T_CatalogTraversal, CatalogTraversalTypes);

//------------------------------------------------------------------------------

// A traversal needs an object fetcher, and it reads nothing before it is
// asked to traverse.
TYPED_TEST(T_CatalogTraversal, Initialize) {
  const TraversalParams no_fetcher;
  // The pattern is the expression that the failed assertion prints in the dying child process, so
  // renaming that member breaks this check.
  EXPECT_DEATH({ TypeParam traverse(no_fetcher); }, "object_fetcher_ != NULL");

  SimpleTraversal_visited_catalogs.clear();
  const int32_t instances = MockCatalog::instances.load();
  TypeParam traverse(TestFixture::GetBasicTraversalParams());
  traverse.RegisterListener(&SimpleTraversalCallback);
  EXPECT_TRUE(SimpleTraversal_visited_catalogs.empty());
  EXPECT_EQ(instances, MockCatalog::instances.load());
}

// The plain case: neither a starting hash nor a history depth is given, so it reports the 21
// catalogs of revision 6. The first check names what is missing, the second compares the order.
TYPED_TEST(T_CatalogTraversal, SimpleTraversal) {
  SimpleTraversal_visited_catalogs.clear();
  EXPECT_EQ(0u, SimpleTraversal_visited_catalogs.size());
  TypeParam traverse(TestFixture::GetBasicTraversalParams());
  traverse.RegisterListener(&SimpleTraversalCallback);
  const bool t1 = traverse.Traverse(kBreadthFirst);
  EXPECT_TRUE(t1);
  const CatalogIdentifiers catalogs = B(6);
  TestFixture::CheckVisitedCatalogs(catalogs, SimpleTraversal_visited_catalogs);
  TestFixture::CheckCatalogSequence(catalogs, SimpleTraversal_visited_catalogs);
}

// With no_close every report leaves its catalog alive for the listener.
TYPED_TEST(T_CatalogTraversal, NoClose) {
  struct Row {
    void (*listener)(const MockCatalogData &);
    std::vector<const MockCatalog *> *handed_over;
    uint64_t history;
    // 21 is revision 6 alone. 49 adds the 28 catalogs of revision 5, of which 20 were reported
    // under revision 6 already.
    unsigned reports;
  };
  const Row rows[] = {
      {&SimpleTraversalNoCloseCallback,
       &SimpleTraversalNoCloseCallback_visited_catalogs, 0, 21},
      {&FirstLevelHistoryTraversalNoCloseCallback,
       &FirstLevelHistoryTraversalNoClose_visited_catalogs, 1, 49},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << "history " << row.history);
    row.handed_over->clear();
    TraversalParams params = TestFixture::GetBasicTraversalParams();
    params.history = row.history;
    params.no_close = true;
    TypeParam traverse(params);
    traverse.RegisterListener(row.listener);
    const bool t1 = traverse.Traverse(kBreadthFirst);
    EXPECT_TRUE(t1);
    EXPECT_EQ(row.reports, row.handed_over->size());
    // Each report brings a catalog object of its own, even for a shared subtree: 21 + 42 = 63 and
    // 49 + 42 = 91 objects are alive. The list can therefore be freed without deleting an object
    // twice, which also brings the count back to 42 for the next row.
    EXPECT_EQ(static_cast<int32_t>(row.reports + this->initial_catalog_instances),
              MockCatalog::instances.load());
    FreeHandedOver(row.handed_over);
  }
}

// Breadth-first from the manifest's root: how far the history reaches and
// what no_repeat_history leaves out.
TYPED_TEST(T_CatalogTraversal, HistoryDepths) {
  struct Row {
    void (*listener)(const MockCatalogData &);
    CatalogIdentifiers *visited;
    uint64_t history;
    bool no_repeat;
    CatalogIdentifiers expected;
  };
  // A depth of 2 leads from root 6 to 5 and 4. With repeats that makes 21 + 28 + 25 = 74 reports.
  // Without them it is 21 + 1 + 7 + 1 = 30: root 5 adds /00/10, which revision 6 has dropped, and
  // root 4 adds nothing but itself. The full history without repeats reports each of the 42
  // catalogs once.
  const Row rows[] = {
      {&ZeroLevelHistoryTraversalCallback,
       &ZeroLevelHistoryTraversal_visited_catalogs, 0, false, B(6)},
      {&FirstLevelHistoryTraversalCallback,
       &FirstLevelHistoryTraversal_visited_catalogs, 1, false,
       Cat({B(6), B(5)})},
      {&SecondLevelHistoryTraversalCallback,
       &SecondLevelHistoryTraversal_visited_catalogs, 2, false,
       Cat({B(6), B(5), B(4)})},
      {&FullHistoryTraversalCallback, &FullHistoryTraversal_visited_catalogs,
       kFullHistory, false, Cat({B(6), B(5), B(4), B(3), B(2), B(1)})},
      {&SecondLevelHistoryTraversalNoRepeatCallback,
       &SecondLevelHistoryTraversalNoRepeat_visited_catalogs, 2, true,
       Cat({B(6), Root(5), BfSubtree("/00/10", 2), Root(4)})},
      {&FullHistoryTraversalNoRepeatCallback,
       &FullHistoryTraversalNoRepeat_visited_catalogs, kFullHistory, true,
       Cat({B(6), Root(5), BfSubtree("/00/10", 2), Root(4), Root(3),
            BfSubtree("/00/11", 3), Root(2), Root(1)})},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << "history " << row.history
                                      << ", no_repeat " << row.no_repeat);
    row.visited->clear();
    TraversalParams params = TestFixture::GetBasicTraversalParams();
    params.history = row.history;
    params.no_repeat_history = row.no_repeat;
    TypeParam traverse(params);
    traverse.RegisterListener(row.listener);
    const bool t1 = traverse.Traverse(kBreadthFirst);
    EXPECT_TRUE(t1);
    TestFixture::CheckVisitedCatalogs(row.expected, *row.visited);
    TestFixture::CheckCatalogSequence(row.expected, *row.visited);
  }
}

// The checks sit in the listener, which sees the 100 reports of the full history; the test itself
// looks at the result alone.
TYPED_TEST(T_CatalogTraversal, FullTraversalRootCatalogDetection) {
  TraversalParams params = TestFixture::GetBasicTraversalParams();
  params.history = kFullHistory;
  TypeParam traverse(params);
  traverse.RegisterListener(&FullTraversalRootCatalogDetectionCallback);
  const bool t1 = traverse.Traverse(kBreadthFirst);
  EXPECT_TRUE(t1);
}

// One object, three roots in a row: with no_repeat_history the record of
// visited catalogs spans the calls.
TYPED_TEST(T_CatalogTraversal, MultipleRoots) {
  struct Row {
    void (*listener)(const MockCatalogData &);
    CatalogIdentifiers *visited;
    uint64_t history;
    bool no_repeat;
    // What each call adds to the list, not the whole list after it.
    CatalogIdentifiers per_call[3];  // for roots 6, 4, 2
  };
  // Without repeats and history, root 4 adds itself and /00/10, as its /00/11 and /00/12 were
  // reported under root 6. Root 2 then adds itself alone, because /00/10 has been reported by now.
  const Row rows[] = {
      {&MultiTraversalCallback, &MultiTraversal_visited_catalogs, 0, false,
       {B(6), B(4), B(2)}},
      {&MultiTraversalNoRepeatCallback,
       &MultiTraversalNoRepeat_visited_catalogs, 0, true,
       {B(6), Cat({Root(4), BfSubtree("/00/10", 2)}), Root(2)}},
      {&MultiTraversalFirstLevelHistoryCallback,
       &MultiTraversalFirstLevelHistory_visited_catalogs, 1, false,
       {Cat({B(6), B(5)}), Cat({B(4), B(3)}), Cat({B(2), B(1)})}},
      {&MultiTraversalFirstLevelHistoryNoRepeatCallback,
       &MultiTraversalFirstLevelHistoryNoRepeat_visited_catalogs, 1, true,
       {Cat({B(6), Root(5), BfSubtree("/00/10", 2)}),
        Cat({Root(4), Root(3), BfSubtree("/00/11", 3)}),
        Cat({Root(2), Root(1)})}},
  };
  const unsigned roots[] = {6, 4, 2};
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << "history " << row.history
                                      << ", no_repeat " << row.no_repeat);
    row.visited->clear();
    TraversalParams params = TestFixture::GetBasicTraversalParams();
    params.history = row.history;
    params.no_repeat_history = row.no_repeat;
    TypeParam traverse(params);
    traverse.RegisterListener(row.listener);
    CatalogIdentifiers catalogs;
    for (unsigned call = 0; call < 3; ++call) {
      const bool t = traverse.Traverse(this->GetRootHash(roots[call]),
                                       kBreadthFirst);
      EXPECT_TRUE(t) << "call " << call;
      // The observed list is not cleared between the calls, so each comparison covers the earlier
      // calls again.
      Append(&catalogs, row.per_call[call]);
      TestFixture::CheckVisitedCatalogs(catalogs, *row.visited);
      TestFixture::CheckCatalogSequence(catalogs, *row.visited);
    }
  }
}

// Named snapshots: each tag's root as one revision, oldest tag first,
// whatever history depth or time threshold the parameters carry.
TYPED_TEST(T_CatalogTraversal, NamedSnapshots) {
  struct Row {
    void (*listener)(const MockCatalogData &);
    CatalogIdentifiers *visited;
    TraversalBase::TraversalType type;
    uint64_t history;
    time_t timestamp;
    bool no_repeat;
    // Deletes root 4, the predecessor of the tagged revision 5. It has no tag itself, so the
    // expected catalogs are the same with and without it.
    bool delete_revision_4;
    CatalogIdentifiers expected;
  };
  // Revision 2 brings /00/10 along, so revision 5 leaves it out and reports its other three
  // branches; revision 6 has nothing left but its root. That makes 8 + 21 + 1 = 30 reports.
  const CatalogIdentifiers tln =
      Cat({B(2), Root(5), BfSubtree("/00/12", 4), BfSubtree("/00/11", 4),
           BfSubtree("/00/13", 5), Root(6)});
  // The same 30 catalogs depth-first, with each root after the subtrees it is the first to reach.
  const CatalogIdentifiers df_no_repeat =
      Cat({D(2), DfSubtree("/00/12", 4), DfSubtree("/00/11", 4),
           DfSubtree("/00/13", 5), Root(5), Root(6)});
  // Depths of 1 and 2 bring in no predecessors, and thresholds later than the root of revision 2
  // do not keep that revision out.
  const Row rows[] = {
      {&TraverseRepositoryTagListCallback,
       &TraverseRepositoryTagList_visited_catalogs, kBreadthFirst, 0, 0, false,
       false, Cat({B(2), B(5), B(6)})},
      {&TraverseRepositoryTagListSecondHistoryLevelCallback,
       &TraverseRepositoryTagListSecondHistoryLevel_visited_catalogs,
       kBreadthFirst, 2, 0, false, false, Cat({B(2), B(5), B(6)})},
      {&TraverseRepositoryTagListSecondHistoryLevelNoRepeatCallback,
       &TraverseRepositoryTagListSecondHistoryLevelNoRepeat_visited_catalogs,
       kBreadthFirst, 2, 0, true, false, tln},
      {&TimestampThresholdAndNamedSnapshotsCallback,
       &TimestampThresholdAndNamedSnapshots_visited_catalogs, kBreadthFirst, 0,
       t(6, 6, 2010), false, false, Cat({B(2), B(5), B(6)})},
      {&TimestampThresholdHistoryDepthAndNamedSnapshotsDepthFirstNoRepeatCallback,
       &TimestampThresholdHistoryDepthAndNamedSnapshotsDepthFirstNoRepeat_visited_catalogs,
       kDepthFirst, 1, t(6, 6, 2003), true, false, df_no_repeat},
      {&TimestampThresholdHistoryDepthNamedSnapshotsDeletedRevisionDepthFirstNoRepeatCallback,
       &TimestampThresholdHistoryDepthNamedSnapshotsDeletedRevisionDepthFirstNoRepeat_visited_catalogs,
       kDepthFirst, 1, t(6, 6, 2003), true, true, df_no_repeat},
      {&NamedSnapshotTraversalWithTimestampThresholdNoRepeatCallback,
       &NamedSnapshotTraversalWithTimestampThresholdNoRepeat_visited_catalogs,
       kBreadthFirst, 0, t(17, 11, 2014) - 10, true, true, tln},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "type " << row.type << ", history " << row.history
                 << ", timestamp " << row.timestamp << ", no_repeat "
                 << row.no_repeat << ", revision 4 deleted "
                 << row.delete_revision_4);
    row.visited->clear();
    std::set<shash::Any> deleted_catalogs;
    if (row.delete_revision_4) deleted_catalogs.insert(this->GetRootHash(4));
    // The storage keeps a pointer to this local set, so it has to be set back to NULL before the
    // iteration ends.
    MockObjectStorage<MockCatalog>::s_deleted_objects = &deleted_catalogs;
    TraversalParams params = TestFixture::GetBasicTraversalParams();
    params.history = row.history;
    params.timestamp = row.timestamp;
    params.no_repeat_history = row.no_repeat;
    params.ignore_load_failure = row.delete_revision_4;
    TypeParam traverse(params);
    traverse.RegisterListener(row.listener);
    const bool t1 = traverse.TraverseNamedSnapshots(row.type);
    EXPECT_TRUE(t1);
    TestFixture::CheckVisitedCatalogs(row.expected, *row.visited);
    TestFixture::CheckCatalogSequence(row.expected, *row.visited);
    MockObjectStorage<MockCatalog>::s_deleted_objects = NULL;
  }
}

// Without a history object there are no snapshots to visit: the call succeeds and reports nothing,
// in contrast to the broken history of the next test.
TYPED_TEST(T_CatalogTraversal, TraverseNamedSnapshotsWithoutHistory) {
  TraverseNamedSnapshotsWithoutHistory_visited_catalogs.clear();
  std::set<shash::Any> deleted_history;
  deleted_history.insert(MockHistory::root_hash);
  MockObjectStorage<MockHistory>::s_deleted_objects = &deleted_history;
  TypeParam traverse(TestFixture::GetBasicTraversalParams());
  traverse.RegisterListener(&TraverseNamedSnapshotsWithoutHistoryCallback);
  const bool t1 = traverse.TraverseNamedSnapshots(kBreadthFirst);
  EXPECT_TRUE(t1);
  EXPECT_TRUE(TraverseNamedSnapshotsWithoutHistory_visited_catalogs.empty());
}

// A history that is there but cannot be opened is an error, not an empty
// history.
TYPED_TEST(T_CatalogTraversal, TraverseNamedSnapshotsBrokenHistory) {
  MockObjectStorage<MockHistory>::UnregisterObjects();
  // The hash stays known to the storage but leads to a NULL object, which has to count as a failed
  // load and not as an absent history.
  MockObjectStorage<MockHistory>::RegisterObject(MockHistory::root_hash, NULL);
  TraversalParams params = TestFixture::GetBasicTraversalParams();
  params.quiet = true;
  TypeParam traverse(params);
  EXPECT_FALSE(traverse.TraverseNamedSnapshots(kBreadthFirst));
}

// Depth-first: every catalog after what it references, the oldest
// reachable root first.
TYPED_TEST(T_CatalogTraversal, DepthFirst) {
  struct Row {
    void (*listener)(const MockCatalogData &);
    CatalogIdentifiers *visited;
    unsigned start;  // 0: the manifest's root
    uint64_t history;
    bool no_repeat;
    // If false, the parallel traversal is checked for which catalogs it reports and how many, and
    // the serial one for their order too.
    bool order_for_parallel;
    CatalogIdentifiers expected;
  };
  // Without repeats the oldest root takes a shared subtree: /00/10 goes to root 2, /00/11 and
  // /00/12 of revision 4 go to root 4, and root 6 comes last with nothing below it. Breadth-first
  // it is the newest root that takes them.
  const Row rows[] = {
      {&FullHistoryDepthFirstTraversalCallback,
       &FullHistoryDepthFirstTraversal_visited_catalogs, 0, kFullHistory, false,
       true, Cat({D(1), D(2), D(3), D(4), D(5), D(6)})},
      {&DepthFirstSearchFullHistoryTraversalNoRepeatCallback,
       &DepthFirstSearchFullHistoryTraversalNoRepeat_visited_catalogs, 0,
       kFullHistory, true, false,
       Cat({Root(1), DfSubtree("/00/10", 2), Root(2), DfSubtree("/00/11", 3),
            Root(3), DfSubtree("/00/11", 4), DfSubtree("/00/12", 4), Root(4),
            DfSubtree("/00/13", 5), Root(5), Root(6)})},
      {&DepthFirstTraversalSequenceCallback,
       &DepthFirstTraversalSequence_visited_catalogs, 2, 0, false, true, D(2)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << "start " << row.start << ", history "
                                      << row.history << ", no_repeat "
                                      << row.no_repeat);
    row.visited->clear();
    TraversalParams params = TestFixture::GetBasicTraversalParams();
    params.history = row.history;
    params.no_repeat_history = row.no_repeat;
    TypeParam traverse(params);
    traverse.RegisterListener(row.listener);
    const bool t1 =
        (row.start == 0)
            ? traverse.Traverse(kDepthFirst)
            : traverse.Traverse(this->GetRootHash(row.start), kDepthFirst);
    EXPECT_TRUE(t1);
    TestFixture::CheckVisitedCatalogs(row.expected, *row.visited);
    if (row.order_for_parallel || !IsParallel<TypeParam>::value)
      TestFixture::CheckCatalogSequence(row.expected, *row.visited);
  }
}

// Catalogs that cannot be loaded: fatal without ignore_load_failure,
// skipped with everything reached only through them otherwise.
TYPED_TEST(T_CatalogTraversal, UnavailableCatalogs) {
  struct Row {
    void (*listener)(const MockCatalogData &);
    CatalogIdentifiers *visited;
    // Given as GetCatalog wants them; an empty path takes away a root.
    std::vector<CatalogIdentifier> missing;  // (revision, path)
    TraversalBase::TraversalType type;
    uint64_t history;
    bool no_repeat;
    bool ignore;
    bool result;
    bool check_order;
    CatalogIdentifiers expected;
  };
  const CatalogIdentifiers nested_missing(1, CatalogIdentifier(2, "/00/10/20"));
  CatalogIdentifiers old_roots;
  for (unsigned r = 1; r <= 4; ++r) old_roots.push_back(CatalogIdentifier(r, ""));
  // What is reported until /00/10/20 is needed: revision 6, root 5, then /00/10 and its nested
  // catalog 21, which comes ahead of 20.
  CatalogIdentifiers u1 = Cat({B(6), Root(5)});
  u1.push_back(CatalogIdentifier(2, "/00/10"));
  u1.push_back(CatalogIdentifier(2, "/00/10/21"));
  // A history of 4 leads from revision 6 back to 2, so root 1 is not expected even when failures
  // are ignored. Ignoring the missing /00/10/20 also loses 30, 31, 32 and 40, which hang below it.
  // In the last row the missing root 2 hides root 1, yet /00/10 of revision 2 is still reported
  // because root 3 refers to it.
  const Row rows[] = {
      {&UnavailableNestedNoRepeatCallback,
       &UnavailableNestedNoRepeat_visited_catalogs, nested_missing,
       kBreadthFirst, 4, true, false, false, true, u1},
      {&IgnoreUnavailableNestedNoRepeatCallback,
       &IgnoreUnavailableNestedNoRepeat_visited_catalogs, nested_missing,
       kBreadthFirst, 4, true, true, true, true,
       Cat({u1, Root(4), Root(3), BfSubtree("/00/11", 3), Root(2)})},
      {&TraverseUntilUnavailableRevisionNoRepeatCallback,
       &TraverseUntilUnavailableRevisionNoRepeat_visited_catalogs, old_roots,
       kBreadthFirst, 4, true, true, true, false,
       Cat({B(6), Root(5), BfSubtree("/00/10", 2)})},
      {&FullHistoryDepthFirstTraversalUnavailableAncestorCallback,
       &FullHistoryDepthFirstTraversalUnavailableAncestor_visited_catalogs,
       CatalogIdentifiers(1, CatalogIdentifier(2, "")), kDepthFirst,
       kFullHistory, false, true, true, true,
       Cat({D(3), D(4), D(5), D(6)})},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "type " << row.type << ", first missing "
                 << row.missing[0].first << " " << row.missing[0].second
                 << ", ignore " << row.ignore);
    row.visited->clear();
    std::set<shash::Any> deleted_catalogs;
    for (const CatalogIdentifier &id : row.missing) {
      MockCatalog *doomed = this->GetCatalog(id.first, id.second);
      // Catches a wrong path in the table, for which GetCatalog returns NULL, before hash() is
      // called on it.
      ASSERT_NE(static_cast<MockCatalog *>(NULL), doomed);
      deleted_catalogs.insert(doomed->hash());
    }
    MockObjectStorage<MockCatalog>::s_deleted_objects = &deleted_catalogs;
    TraversalParams params = TestFixture::GetBasicTraversalParams();
    params.history = row.history;
    params.no_repeat_history = row.no_repeat;
    params.ignore_load_failure = row.ignore;
    params.quiet = true;
    {
      TypeParam traverse(params);
      traverse.RegisterListener(row.listener);
      const bool t1 = traverse.Traverse(row.type);
      // The result and the instance count are checked while the traversal object still exists, so
      // its catalogs must be gone when Traverse returns and not just after its destructor.
      EXPECT_EQ(row.result, t1);
      // A failed traversal holds on to nothing
      EXPECT_EQ(static_cast<int32_t>(this->initial_catalog_instances),
                MockCatalog::instances.load());
    }
    TestFixture::CheckVisitedCatalogs(row.expected, *row.visited);
    if (row.check_order)
      TestFixture::CheckCatalogSequence(row.expected, *row.visited);
    MockObjectStorage<MockCatalog>::s_deleted_objects = NULL;
  }
}

// Only root catalogs are judged by time; the first root older than the
// threshold is still visited whole.
TYPED_TEST(T_CatalogTraversal, TimestampThresholds) {
  struct Row {
    void (*listener)(const MockCatalogData &);
    CatalogIdentifiers *visited;
    time_t timestamp;
    TraversalBase::TraversalType type;
    CatalogIdentifiers expected;
  };
  // With a threshold one second after root 5, root 6 is newer and leads on to root 5; that one is
  // older, so it is visited and its predecessor is not. A threshold later than all roots still
  // gives revision 6. The older nested catalogs, such as /00/12 of revision 4, do not end
  // anything.
  const Row rows[] = {
      {&TimestampThresholdCallback, &TimestampThreshold_visited_catalogs,
       t(16, 11, 2014) + 1, kBreadthFirst, Cat({B(6), B(5)})},
      {&FutureTimestampThresholdCallback,
       &FutureTimestampThreshold_visited_catalogs, t(31, 12, 2014),
       kBreadthFirst, B(6)},
      {&TimestampThresholdDepthFirstCallback,
       &TimestampThresholdDepthFirst_visited_catalogs, t(16, 11, 2014) + 1,
       kDepthFirst, Cat({D(5), D(6)})},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << "timestamp " << row.timestamp
                                      << ", type " << row.type);
    row.visited->clear();
    TraversalParams params = TestFixture::GetBasicTraversalParams();
    params.history = kFullHistory;
    params.timestamp = row.timestamp;
    TypeParam traverse(params);
    traverse.RegisterListener(row.listener);
    const bool t1 = traverse.Traverse(row.type);
    EXPECT_TRUE(t1);
    TestFixture::CheckVisitedCatalogs(row.expected, *row.visited);
    TestFixture::CheckCatalogSequence(row.expected, *row.visited);
  }
}

// A threshold equal to a root's time does not stop at that root.
TYPED_TEST(T_CatalogTraversal, TimestampThresholdEqualToRoot) {
  TimestampThreshold_visited_catalogs.clear();
  TraversalParams params = TestFixture::GetBasicTraversalParams();
  params.history = kFullHistory;
  params.timestamp = this->GetRootTimestamp(5);
  TypeParam traverse(params);
  traverse.RegisterListener(&TimestampThresholdCallback);
  EXPECT_TRUE(traverse.Traverse(kBreadthFirst));
  // Root 5 is not older than its own time, so the history goes on to root 4. That one is older and
  // becomes the last revision visited.
  TestFixture::CheckCatalogSequence(Cat({B(6), B(5), B(4)}),
                                    TimestampThreshold_visited_catalogs);
}

//------------------------------------------------------------------------------
// Eight workers against what the serial traversal reports for the same
// parameters.

TYPED_TEST(T_CatalogTraversal, ParallelMatchesSerial) {
  if (!IsParallel<TypeParam>::value)
    GTEST_SKIP() << "compares the parallel traversal with the serial one";
  enum Call { kTraverse, kNamedSnapshots };
  struct Row {
    Call call;
    TraversalBase::TraversalType type;
    uint64_t history;
    time_t timestamp;
    bool no_repeat;
    // Drives two settings together: /00/10/20 of revision 2 is deleted, and load failures are
    // ignored so that the traversal can still succeed.
    bool ignore_missing_nested;
  };
  // Ten rows for each order: three histories with and without repeats, one time threshold, two
  // runs over named snapshots and one with a missing nested catalog, 20 in all.
  std::vector<Row> rows;
  const TraversalBase::TraversalType types[] = {kBreadthFirst, kDepthFirst};
  const uint64_t histories[] = {0, 1, kFullHistory};
  for (const TraversalBase::TraversalType type : types) {
    for (const uint64_t history : histories) {
      for (const bool no_repeat : {false, true})
        rows.push_back({kTraverse, type, history, 0, no_repeat, false});
    }
    rows.push_back(
        {kTraverse, type, kFullHistory, t(16, 11, 2014) + 1, false, false});
    rows.push_back({kNamedSnapshots, type, 0, 0, false, false});
    rows.push_back({kNamedSnapshots, type, 0, 0, true, false});
    rows.push_back({kTraverse, type, kFullHistory, 0, true, true});
  }

  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "call " << row.call << ", type " << row.type
                 << ", history " << row.history << ", timestamp "
                 << row.timestamp << ", no_repeat " << row.no_repeat
                 << ", missing nested " << row.ignore_missing_nested);
    std::set<shash::Any> deleted_catalogs;
    if (row.ignore_missing_nested)
      deleted_catalogs.insert(this->GetCatalog(2, "/00/10/20")->hash());
    MockObjectStorage<MockCatalog>::s_deleted_objects = &deleted_catalogs;

    TraversalParams params = TestFixture::GetBasicTraversalParams();
    params.history = row.history;
    params.timestamp = row.timestamp;
    params.no_repeat_history = row.no_repeat;
    params.ignore_load_failure = row.ignore_missing_nested;

    // Takes a copy, because both runs use the same listener and so the same global list, which is
    // cleared for the second run.
    CatalogIdentifiers serial_visited;
    {
      ParallelMatchesSerial_visited_catalogs.clear();
      CatalogTraversal<MockObjectFetcher> serial(params);
      serial.RegisterListener(&ParallelMatchesSerialCallback);
      const bool ok = (row.call == kTraverse)
                          ? serial.Traverse(row.type)
                          : serial.TraverseNamedSnapshots(row.type);
      EXPECT_TRUE(ok);
      serial_visited = ParallelMatchesSerial_visited_catalogs;
    }
    // Two empty lists would compare as equal, so the reference has to hold something.
    EXPECT_FALSE(serial_visited.empty());

    ParallelMatchesSerial_visited_catalogs.clear();
    params.num_threads = 8;
    TypeParam parallel(params);
    parallel.RegisterListener(&ParallelMatchesSerialCallback);
    const bool ok = (row.call == kTraverse)
                        ? parallel.Traverse(row.type)
                        : parallel.TraverseNamedSnapshots(row.type);
    EXPECT_TRUE(ok);
    const CatalogIdentifiers &visited = ParallelMatchesSerial_visited_catalogs;
    // Eight workers reach unrelated catalogs in no fixed order, so the reports are compared as
    // multisets, and what depth-first has to keep in order is checked on its own.
    TestFixture::CheckSameMultiset(serial_visited, visited);
    if (row.type == kDepthFirst) {
      // With repeats this check could not hold: /00/10 of revision 2 is reported under several
      // roots, so its nested catalogs come up again after its first report.
      if (row.no_repeat) TestFixture::CheckCatalogPostOrder(visited);
      // Limited to Traverse, where a root is reached through its successor; snapshots are reached
      // through their tags.
      if (row.call == kTraverse) TestFixture::CheckRootsAfterPredecessors(visited);
    }
    MockObjectStorage<MockCatalog>::s_deleted_objects = NULL;
  }
}

// A failed traversal releases everything; the same object then traverses
// as a fresh one would.
TYPED_TEST(T_CatalogTraversal, FailureAndReuse) {
  const unsigned thread_counts[] = {1, 8};
  const TraversalBase::TraversalType types[] = {kBreadthFirst, kDepthFirst};
  for (const unsigned threads : thread_counts) {
    // The serial traversal runs with the thread count 1 alone.
    if (!IsParallel<TypeParam>::value && threads > 1) continue;
    for (const TraversalBase::TraversalType type : types) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads << ", type "
                                        << type);
      std::set<shash::Any> deleted_catalogs;
      deleted_catalogs.insert(this->GetCatalog(2, "/00/10/20")->hash());
      MockObjectStorage<MockCatalog>::s_deleted_objects = &deleted_catalogs;

      TraversalParams params = TestFixture::GetBasicTraversalParams();
      // Leads from revision 6 back to 2, so the missing catalog below /00/10 is met on the way.
      params.history = 4;
      params.quiet = true;
      params.num_threads = threads;
      TypeParam traverse(params);
      traverse.RegisterListener(&FailureAndReuseCallback);
      FailureAndReuse_visited_catalogs.clear();
      EXPECT_FALSE(traverse.Traverse(type));
      EXPECT_EQ(static_cast<int32_t>(this->initial_catalog_instances),
                MockCatalog::instances.load());

      // The storage still points to this set, so emptying it makes the catalog available again
      // while the traversal object stays as it is.
      deleted_catalogs.clear();
      FailureAndReuse_visited_catalogs.clear();
      EXPECT_TRUE(traverse.Traverse(type));
      // Complete listings, without gaps for what the failed run had already visited: nothing of
      // that run may be remembered.
      const CatalogIdentifiers expected =
          (type == kBreadthFirst) ? Cat({B(6), B(5), B(4), B(3), B(2)})
                                  : Cat({D(2), D(3), D(4), D(5), D(6)});
      if (threads == 1) {
        TestFixture::CheckCatalogSequence(expected,
                                          FailureAndReuse_visited_catalogs);
      } else {
        TestFixture::CheckSameMultiset(expected,
                                       FailureAndReuse_visited_catalogs);
      }
      MockObjectStorage<MockCatalog>::s_deleted_objects = NULL;
    }
  }
}

//------------------------------------------------------------------------------

TYPED_TEST(T_CatalogTraversal, TraverseDepthFirstParallelStressSlow) {
  if (!IsParallel<TypeParam>::value)
    GTEST_SKIP() << "eight workers: a stress test of the parallel traversal";
  // In this order RunStress checks, besides the set of catalogs, that nested catalogs come before
  // their parents.
  TestFixture::RunStress(kDepthFirst,
                         &TraverseDepthFirstParallelStressSlowCallback,
                         &TraverseDepthFirstParallelStressSlow_visited_catalogs);
}

TYPED_TEST(T_CatalogTraversal, TraverseBreadthFirstParallelStressSlow) {
  if (!IsParallel<TypeParam>::value)
    GTEST_SKIP() << "eight workers: a stress test of the parallel traversal";
  TestFixture::RunStress(
      kBreadthFirst, &TraverseBreadthFirstParallelStressSlowCallback,
      &TraverseBreadthFirstParallelStressSlow_visited_catalogs);
}

//------------------------------------------------------------------------------
// Real catalogs, compressed into a local repository directory.

namespace {

// Reads objects from a directory instead of the mock storage. Its catalogs are of another class,
// so listeners for it take RealCatalogData.
typedef LocalObjectFetcher<catalog::Catalog, history::SqliteHistory,
                           manifest::Reflog>
    LocalFetcher;
typedef zidevezori::CatalogTraversalData<catalog::Catalog> RealCatalogData;

// Filled whenever an object is stored, so that listeners can report readable names. For a hash
// that was not stored the index operator gives an empty name, which is in none of the expected
// lists.
std::map<shash::Any, std::string> real_catalog_names;
std::vector<std::pair<std::string, uint64_t> > real_visited;  // name, depth
std::map<std::string, size_t> real_reported_sizes;

void RealCatalogCallback(const RealCatalogData &data) {
  const std::string name = real_catalog_names[data.catalog_hash];
  real_visited.push_back(std::make_pair(name, data.history_depth));
  real_reported_sizes[name] = data.file_size;
}

// Leaves out the two dot entries. A directory that cannot be opened counts as empty, whereas
// TempDirIsEmpty answers false for it.
unsigned CountEntries(const std::string &path) {
  unsigned count = 0;
  DIR *dir = opendir(path.c_str());
  if (dir == NULL) return 0;
  while (struct dirent *d = readdir(dir)) {
    const std::string n = d->d_name;
    if (n != "." && n != "..") ++count;
  }
  closedir(dir);
  return count;
}

// What a listener sees of a catalog: name, history depth, reported size.
typedef std::vector<std::pair<std::pair<std::string, uint64_t>, size_t> >
    SeenCatalogs;
SeenCatalogs seen_catalogs;
// Catalogs that came with a database file of their own, and those read
// while the temporary directory held any file.
std::set<std::string> seen_with_file;
std::set<std::string> seen_beside_file;
// Set by the tests that watch for files during a traversal; RecordSeen counts the entries of this
// directory at each call.
std::string seen_temp_dir;
std::vector<const catalog::Catalog *> taken_over;

void RecordSeen(const RealCatalogData &data) {
  const std::string name = real_catalog_names[data.catalog_hash];
  seen_catalogs.push_back(std::make_pair(
      std::make_pair(name, data.history_depth), data.file_size));
  if (!data.catalog->database_path().empty()) seen_with_file.insert(name);
  if (CountEntries(seen_temp_dir) > 0) seen_beside_file.insert(name);
}

// Under no_close the listener owns the catalog and its file.
void RecordAndTakeOver(const RealCatalogData &data) {
  RecordSeen(data);
  taken_over.push_back(data.catalog);
}

// Meant for the time after the traversal. The path is copied first because it goes away with the
// catalog; a catalog read from memory has no file to unlink.
void ReleaseTakenOver() {
  for (unsigned i = 0; i < taken_over.size(); ++i) {
    const std::string path = taken_over[i]->database_path();
    delete taken_over[i];
    if (!path.empty()) unlink(path.c_str());
  }
  taken_over.clear();
}

// Traversals run here with several workers, which may log at the same time.
std::mutex collected_log_lock;
std::vector<std::string> collected_log;
void CollectLog(const LogSource /* source */, const int /* mask */,
                const char *msg) {
  std::lock_guard<std::mutex> guard(collected_log_lock);
  collected_log.push_back(msg);
}

}  // anonymous namespace

template <class CatalogTraversalT>
class T_CatalogTraversalFiles : public ::testing::Test {
 protected:
  // The typed tests are given traversals over the mock fetcher; these are the same traversals over
  // LocalFetcher.
  typedef typename Rebind<CatalogTraversalT, LocalFetcher>::type TraversalTN;
  typedef typename TraversalTN::Parameters ParamsTN;

  virtual void SetUp() {
    // The repository holds the compressed objects, tmp takes the fetcher's files and has to be
    // empty after each traversal, and scratch keeps the plain databases. As scratch lies apart
    // from tmp, the files MakeCatalog leaves there do not disturb that check.
    sandbox_ = GetCurrentWorkingDirectory() + "/kelvo_ut_catalog_traversal";
    ASSERT_TRUE(MkdirDeep(sandbox_ + "/repo", 0700));
    ASSERT_TRUE(MakeCacheDirectories(sandbox_ + "/repo/data", 0700));
    ASSERT_TRUE(MkdirDeep(sandbox_ + "/tmp", 0700));
    ASSERT_TRUE(MkdirDeep(sandbox_ + "/scratch", 0700));
    real_catalog_names.clear();
    real_reported_sizes.clear();
    inflated_sizes_.clear();
    fetcher_ = new LocalFetcher(sandbox_ + "/repo", sandbox_ + "/tmp");

    // r1: /a; r2: /a (shared), /b with /b/c; r3: /b (shared), /d
    const shash::Any a1 = MakeCatalog("a1", "/a", {}, shash::Any());
    // Nested catalogs and predecessors are made first, because a catalog stores their hashes and a
    // hash is known once the content is final.
    root1_ = MakeCatalog("root1", "", {{"/a", a1}}, shash::Any());
    const shash::Any c2 = MakeCatalog("c2", "/b/c", {}, shash::Any());
    const shash::Any b2 = MakeCatalog("b2", "/b", {{"/b/c", c2}}, shash::Any());
    root2_ = MakeCatalog("root2", "", {{"/a", a1}, {"/b", b2}}, root1_);
    const shash::Any d3 = MakeCatalog("d3", "/d", {}, shash::Any());
    root3_ = MakeCatalog("root3", "", {{"/b", b2}, {"/d", d3}}, root2_);
  }

  virtual void TearDown() {
    // After an overrunning traversal this is NULL, so nothing is deleted and the fetcher stays
    // with the detached thread.
    delete fetcher_;
    EXPECT_TRUE(RemoveTree(sandbox_));
  }

  ParamsTN Params(const unsigned threads) {
    ParamsTN params;
    params.object_fetcher = fetcher_;
    params.history = kFullHistory;
    params.num_threads = threads;
    params.quiet = true;
    return params;
  }

  // Writes a catalog with the given nested catalogs, compresses it into
  // the repository and names its hash.
  // padding adds a blob of that many bytes, for a big catalog.
  shash::Any MakeCatalog(
      const std::string &name, const std::string &root_path,
      const std::vector<std::pair<std::string, shash::Any> > &nested,
      const shash::Any &previous, const int64_t padding = 0) {
    // Works in stages on one scratch file: the initial database, then the nested catalogs and the
    // predecessor through a WritableCatalog, then the compressed object, and last the record of
    // size and name. If the database cannot be created or attached, a null hash is returned.
    const std::string db_path = sandbox_ + "/scratch/" + name;
    {
      // The enclosing block closes the database before AttachFreely opens the same file.
      UniquePtr<catalog::CatalogDatabase> db(
          catalog::CatalogDatabase::Create(db_path));
      EXPECT_TRUE(db.IsValid());
      if (!db.IsValid()) return shash::Any();
      EXPECT_TRUE(db->InsertInitialValues(
          root_path, false, "", catalog::DirectoryEntry(catalog::kDirentNegative)));
      if (padding > 0) {
        EXPECT_TRUE(sqlite::Sql(db->sqlite_db(),
                                "CREATE TABLE padding (data BLOB);").Execute());
        // A blob of zeros makes the database large but compresses to very little, which
        // CatalogAboveMemoryBound relies on.
        sqlite::Sql insert(db->sqlite_db(),
                           "INSERT INTO padding VALUES (zeroblob(:size));");
        EXPECT_TRUE(insert.BindInt64(1, padding) && insert.Execute());
      }
    }
    catalog::WritableCatalog *writable = catalog::WritableCatalog::AttachFreely(
        root_path, db_path, shash::Any(shash::kSha1), NULL, !root_path.empty());
    EXPECT_TRUE(writable != NULL);
    if (writable == NULL) return shash::Any();
    writable->Transaction();
    for (unsigned i = 0; i < nested.size(); ++i) {
      // The size comes from inflated_sizes_. For hashes that MakeCatalog did not produce, such as
      // those of broken objects or a null hash, the index operator supplies 0.
      writable->InsertNestedCatalog(nested[i].first, NULL, nested[i].second,
                                    inflated_sizes_[nested[i].second]);
    }
    if (!previous.IsNull()) writable->SetPreviousRevision(previous);
    writable->Commit();
    // Releases the catalog before its file is compressed.
    delete writable;

    shash::Any hash(shash::kSha1, shash::kSuffixCatalog);
    const std::string compressed = db_path + ".z";
    // The object's place depends on its hash, which comes out of the compression. It is therefore
    // written under a scratch name first and moved afterwards.
    EXPECT_TRUE(zlib::CompressPath2Path(db_path, compressed, &hash));
    EXPECT_EQ(0, rename(compressed.c_str(),
                        (sandbox_ + "/repo/data/" + hash.MakePath()).c_str()));
    // The size before compression, which is what a listener has to get as file_size.
    inflated_sizes_[hash] = GetFileSize(db_path);
    real_catalog_names[hash] = name;
    return hash;
  }

  // Stores text that is no zlib stream under a catalog hash.
  shash::Any MakeBrokenObject(const std::string &name) {
    shash::Any hash(shash::kSha1, shash::kSuffixCatalog);
    // A made-up hash that is not computed from the content; it merely decides the path where the
    // fetcher will look.
    hash.digest[0] = 0xee;
    const std::string path = sandbox_ + "/repo/data/" + hash.MakePath();
    EXPECT_TRUE(SafeWriteToFile("this is no catalog", path, 0600));
    real_catalog_names[hash] = name;
    return hash;
  }

  // Stores bytes under the hash of their content, as if compressed.
  shash::Any StoreObject(const std::string &name, const std::string &bytes) {
    shash::Any hash(shash::kSha1, shash::kSuffixCatalog);
    // Here the hash fits the stored bytes, unlike in MakeBrokenObject, so that a later failure
    // comes from what the bytes contain.
    shash::HashString(bytes, &hash);
    EXPECT_TRUE(SafeWriteToFile(bytes, sandbox_ + "/repo/data/" +
                                           hash.MakePath(), 0600));
    real_catalog_names[hash] = name;
    return hash;
  }

  static std::string Compress(const std::string &bytes) {
    void *out = NULL;
    uint64_t out_size = 0;
    EXPECT_TRUE(zlib::CompressMem2Mem(bytes.data(), bytes.size(), &out,
                                      &out_size));
    // Copies the buffer that the compression allocated, so that it can be freed here.
    const std::string result(static_cast<char *>(out), out_size);
    free(out);
    return result;
  }

  // Zero bytes inside the file are kept, because append is given the length. A file that cannot be
  // opened fails the test and gives an empty string.
  std::string ReadFile(const std::string &path) const {
    std::string content;
    FILE *f = fopen(path.c_str(), "r");
    EXPECT_TRUE(f != NULL) << path;
    if (f == NULL) return content;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) content.append(buf, n);
    fclose(f);
    return content;
  }

  bool TempDirIsEmpty() const {
    std::vector<std::string> entries;
    DIR *dir = opendir((sandbox_ + "/tmp").c_str());
    // A directory that cannot be read counts as not empty, so it fails the test instead of passing
    // unnoticed.
    if (dir == NULL) return false;
    unsigned count = 0;
    while (struct dirent *d = readdir(dir)) {
      const std::string n = d->d_name;
      if (n != "." && n != "..") ++count;
    }
    closedir(dir);
    return count == 0;
  }

  // Runs a traversal of root on a thread of its own and fails when it has
  // not ended in time: a traversal that waits forever fails its test rather
  // than holding up the program. An overrunning traversal is left behind,
  // detached, with everything it uses: its thread owns the traversal, and
  // the fetcher is no longer deleted.
  ::testing::AssertionResult TraverseInTime(
      const ParamsTN &params, void (*listener)(const RealCatalogData &),
      const shash::Any &root, const TraversalBase::TraversalType type,
      bool *result) {
    static const unsigned kDeadlineSeconds = test_wait::kMustHappenMs / 1000;
    // Shared between this method and the thread: after a timeout the thread still needs the
    // promise when this method has returned.
    const std::shared_ptr<std::promise<bool> > done =
        std::make_shared<std::promise<bool> >();
    std::future<bool> finished = done->get_future();
    // Everything is captured by copy, because after a timeout the variables of this method are
    // gone while the thread runs on.
    std::thread runner([params, listener, root, type, done]() {
      // An exception leaving a thread's function would end the program. Stored in the promise, it
      // is thrown again by finished.get().
      try {
        TraversalTN traverse(params);
        traverse.RegisterListener(listener);
        // The enum belongs to the traversal base of one fetcher, so the mock fetcher's value has
        // to be cast to the type of this one.
        done->set_value(traverse.Traverse(
            root, static_cast<typename TraversalTN::TraversalType>(type)));
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    });
    if (finished.wait_for(std::chrono::seconds(kDeadlineSeconds)) !=
        std::future_status::ready) {
      // Destroying a std::thread that is neither joined nor detached ends the program, so this
      // must happen before the return.
      runner.detach();
      fetcher_ = NULL;
      return ::testing::AssertionFailure()
             << "traversal still running after " << kDeadlineSeconds << "s";
    }
    // The result arrives while the traversal object still exists. Joining waits until that object
    // is destroyed as well, so callers look at the temporary directory after its cleanup.
    runner.join();
    *result = finished.get();
    return ::testing::AssertionSuccess();
  }

  // Traverses root in each order, with and without no_close, against the
  // deadline; check looks at each traversal's result, and seen_catalogs
  // holds what it visited.
  void TraverseEachWay(const shash::Any &root,
                       const std::function<void(bool traversed)> &check) {
    const TraversalBase::TraversalType types[] = {kBreadthFirst, kDepthFirst};
    const bool no_close[] = {false, true};
    for (const TraversalBase::TraversalType type : types) {
      for (const bool keep : no_close) {
        SCOPED_TRACE(::testing::Message() << "type " << type << ", no_close "
                                          << keep);
        ParamsTN params = Params(4);
        // The listener chosen below has to match this setting: under no_close it takes the
        // catalogs over, while in the other runs the traversal closes them itself and they must
        // not be deleted again.
        params.no_close = keep;
        seen_catalogs.clear();
        bool traversed = false;
        // A timeout leaves the method, since fetcher_ is NULL from then on and cannot serve the
        // remaining runs.
        ASSERT_TRUE(TraverseInTime(params,
                                   keep ? &RecordAndTakeOver : &RecordSeen,
                                   root, type, &traversed));
        // Removes the files of the catalogs taken over, which would otherwise still lie in the
        // temporary directory when it is checked.
        ReleaseTakenOver();
        check(traversed);
        EXPECT_TRUE(TempDirIsEmpty());
      }
    }
  }

  std::string sandbox_;
  LocalFetcher *fetcher_;
  // Filled by MakeCatalog and keyed by object hash; serves both for the entries of nested catalogs
  // and as the expected file_size.
  std::map<shash::Any, uint64_t> inflated_sizes_;
  shash::Any root1_, root2_, root3_;
};

TYPED_TEST_SUITE(T_CatalogTraversalFiles, CatalogTraversalTypes);

TYPED_TEST(T_CatalogTraversalFiles, FullHistory) {
  typedef typename TestFixture::TraversalTN TraversalTN;
  // The depth counts roots back from root3. b2 and c2 belong to root3 and root2, a1 to root2 and
  // root1, and since repeats are allowed each of them is expected at two depths.
  std::vector<std::pair<std::string, uint64_t> > expected = {
      {"root3", 0}, {"b2", 0}, {"c2", 0}, {"d3", 0},
      {"root2", 1}, {"a1", 1}, {"b2", 1}, {"c2", 1},
      {"root1", 2}, {"a1", 2}};
  std::sort(expected.begin(), expected.end());
  const TraversalBase::TraversalType types[] = {kBreadthFirst, kDepthFirst};
  for (const TraversalBase::TraversalType type : types) {
    SCOPED_TRACE(::testing::Message() << "type " << type);
    real_visited.clear();
    real_reported_sizes.clear();
    TraversalTN traverse(this->Params(4));
    traverse.RegisterListener(&RealCatalogCallback);
    EXPECT_TRUE(traverse.Traverse(this->root3_,
                                  static_cast<typename TraversalTN::TraversalType>(type)));
    std::vector<std::pair<std::string, uint64_t> > visited = real_visited;
    if (type == kDepthFirst) {
      // The starting root last, each root after its predecessor
      ASSERT_FALSE(visited.empty());
      EXPECT_EQ("root3", visited.back().first);
    }
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(expected, visited);
    // Goes over the stored catalogs rather than the reported ones, so a catalog that was not
    // reported shows up too: its size then reads as 0.
    for (std::map<shash::Any, std::string>::const_iterator i =
             real_catalog_names.begin();
         i != real_catalog_names.end(); ++i) {
      EXPECT_EQ(this->inflated_sizes_[i->first], real_reported_sizes[i->second])
          << i->second;
    }
    EXPECT_TRUE(this->TempDirIsEmpty());
  }
}

TYPED_TEST(T_CatalogTraversalFiles, BrokenNestedObject) {
  typedef typename TestFixture::TraversalTN TraversalTN;
  const shash::Any broken = this->MakeBrokenObject("broken");
  // Depth-first the new root waits, file kept, while its history is
  // visited; then its nested catalog fails.
  const shash::Any root =
      this->MakeCatalog("root4", "", {{"/x", broken}}, this->root3_);
  const TraversalBase::TraversalType types[] = {kBreadthFirst, kDepthFirst};
  for (const TraversalBase::TraversalType type : types) {
    SCOPED_TRACE(::testing::Message() << "type " << type);
    typename TestFixture::ParamsTN params = this->Params(4);
    params.ignore_load_failure = true;  // applies to missing objects only
    TraversalTN traverse(params);
    real_visited.clear();
    traverse.RegisterListener(&RealCatalogCallback);
    // The object exists but does not inflate, so ignore_load_failure must not turn this into a
    // success.
    EXPECT_FALSE(traverse.Traverse(
        root, static_cast<typename TraversalTN::TraversalType>(type)));
    EXPECT_TRUE(this->TempDirIsEmpty());
  }
}

// A catalog whose entry for a nested catalog holds no hash fails the
// traversal, read from memory or as a file, with nothing left behind.
TYPED_TEST(T_CatalogTraversalFiles, NestedCatalogWithoutHash) {
  const shash::Any root =
      this->MakeCatalog("root4", "", {{"/x", shash::Any()}}, this->root3_);
  this->TraverseEachWay(root, [](bool traversed) { EXPECT_FALSE(traversed); });
}

// Rows that lie not strictly below their catalog's root name no nested
// catalog: the root's own place ("" and "/"), and for /d, bound to a
// catalog rooted at /victim_dir/deeper, a row shorter than that prefix, one
// beside it and the prefix itself. Neither is a row of the root below its
// nested /d, which is /d's to list. Only the catalogs named below their
// roots are visited, and every traversal ends.
TYPED_TEST(T_CatalogTraversalFiles, NestedRowsOutsideTheirCatalog) {
  // A complete catalog, so if a row pointing to it were followed, it would load and turn up among
  // the visited names.
  const shash::Any decoy = this->MakeCatalog("decoy", "", {}, shash::Any());
  const shash::Any leaf = this->MakeCatalog(
      "leaf", "/victim_dir/deeper/leaf", {}, shash::Any());
  // Its own root name differs from /d, where root4 holds it, and its rows are measured against
  // that root name. Of the five, /victim_dir/deeper/leaf alone lies strictly below it.
  const shash::Any d = this->MakeCatalog(
      "d", "/victim_dir/deeper",
      {{"/x", decoy},
       {"/victim_dir/deeperx/y", decoy},
       {"/victim_dir/deeper", decoy},
       {"/victim_dir/deeper/", decoy},
       {"/victim_dir/deeper/leaf", leaf}},
      shash::Any());
  const shash::Any root = this->MakeCatalog(
      "root4", "", {{"", decoy}, {"/", decoy}, {"/d/leaf", decoy}, {"/d", d}},
      shash::Any());

  // In sorted order, as the visited names are sorted before the comparison; each name is expected
  // once.
  const std::vector<std::string> expected = {"d", "leaf", "root4"};
  this->TraverseEachWay(root, [&expected](bool traversed) {
    EXPECT_TRUE(traversed);
    std::vector<std::string> visited;
    for (unsigned i = 0; i < seen_catalogs.size(); ++i)
      visited.push_back(seen_catalogs[i].first.first);
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(expected, visited);
  });
}

// Catalogs that are closed after their listeners are read from memory: the
// same catalogs, depths and sizes as when each comes as a file, and no file
// while they are read, except for the depth-first ones that wait for the
// catalogs they reference.
TYPED_TEST(T_CatalogTraversalFiles, CatalogsReadFromMemory) {
  typedef typename TestFixture::TraversalTN TraversalTN;
  seen_temp_dir = this->sandbox_ + "/tmp";
  const TraversalBase::TraversalType types[] = {kBreadthFirst, kDepthFirst};
  for (const TraversalBase::TraversalType type : types) {
    SCOPED_TRACE(::testing::Message() << "type " << type);
    const typename TraversalTN::TraversalType traversal_type =
        static_cast<typename TraversalTN::TraversalType>(type);

    // The reference run: under no_close each catalog comes with a database file.
    typename TestFixture::ParamsTN with_files = this->Params(4);
    with_files.no_close = true;
    seen_catalogs.clear();
    seen_with_file.clear();
    {
      TraversalTN traverse(with_files);
      traverse.RegisterListener(&RecordAndTakeOver);
      EXPECT_TRUE(traverse.Traverse(this->root3_, traversal_type));
    }
    ReleaseTakenOver();
    SeenCatalogs expected = seen_catalogs;
    std::sort(expected.begin(), expected.end());
    // Ten reports come from seven catalogs, since a1, b2 and c2 are each reported for two
    // revisions.
    EXPECT_EQ(10u, expected.size());
    EXPECT_EQ(7u, seen_with_file.size());  // distinct catalogs
    EXPECT_TRUE(this->TempDirIsEmpty());

    seen_catalogs.clear();
    seen_with_file.clear();
    seen_beside_file.clear();
    {
      TraversalTN traverse(this->Params(4));
      traverse.RegisterListener(&RecordSeen);
      EXPECT_TRUE(traverse.Traverse(this->root3_, traversal_type));
    }
    SeenCatalogs visited = seen_catalogs;
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(expected, visited);
    // The temporary directory can be expected to stay empty breadth-first alone; depth-first the
    // waiting catalogs keep their files there while others are read.
    if (type == kBreadthFirst) {
      EXPECT_TRUE(seen_with_file.empty());
      EXPECT_TRUE(seen_beside_file.empty());
    } else {
      // The roots wait for their predecessors, b2 for c2
      const std::set<std::string> waited = {"root3", "root2", "root1", "b2"};
      EXPECT_EQ(waited, seen_with_file);
    }
    EXPECT_TRUE(this->TempDirIsEmpty());
  }
}

// Memory holds catalogs only up to a bound: one that inflates to more comes
// as a file, the small ones beside it still from memory, and no file remains.
TYPED_TEST(T_CatalogTraversalFiles, CatalogAboveMemoryBound) {
  typedef typename TestFixture::TraversalTN TraversalTN;
  const int64_t kBound = LocalFetcher::kMaxImageSize;
  // A blob as large as the bound, with the catalog's own tables on top, takes the database past
  // it.
  const shash::Any big =
      this->MakeCatalog("big", "/big", {}, shash::Any(), kBound);
  ASSERT_LT(kBound, static_cast<int64_t>(this->inflated_sizes_[big]));
  // Compressed it is small; inflated it does not fit
  ASSERT_GT(kBound / 16,
            GetFileSize(this->sandbox_ + "/repo/data/" + big.MakePath()));
  const shash::Any root =
      this->MakeCatalog("root4", "", {{"/big", big}}, this->root3_);
  seen_temp_dir = this->sandbox_ + "/tmp";
  const TraversalBase::TraversalType types[] = {kBreadthFirst, kDepthFirst};
  for (const TraversalBase::TraversalType type : types) {
    SCOPED_TRACE(::testing::Message() << "type " << type);
    seen_catalogs.clear();
    seen_with_file.clear();
    {
      TraversalTN traverse(this->Params(4));
      traverse.RegisterListener(&RecordSeen);
      // Stays within this one revision, so root3 and its history are left out and two catalogs are
      // reported.
      EXPECT_TRUE(traverse.TraverseRevision(
          root, static_cast<typename TraversalTN::TraversalType>(type)));
    }
    std::map<std::string, size_t> sizes;
    for (unsigned i = 0; i < seen_catalogs.size(); ++i)
      sizes[seen_catalogs[i].first.first] = seen_catalogs[i].second;
    EXPECT_EQ(2u, seen_catalogs.size());
    EXPECT_EQ(this->inflated_sizes_[big], sizes["big"]);
    EXPECT_EQ(1u, seen_with_file.count("big"));
    // Depth-first the root waits for its nested catalog, in a file
    EXPECT_EQ(type == kDepthFirst ? 1u : 0u, seen_with_file.count("root4"));
    EXPECT_TRUE(this->TempDirIsEmpty());
  }
}

// What inflates a catalog keeps at most its bound in memory, its buffer
// included; beyond it everything goes to a file, which is removed unless it
// is taken.
TEST(T_CatalogTraversalImage, BoundedImage) {
  const std::string sandbox =
      GetCurrentWorkingDirectory() + "/kelvo_ut_catalog_traversal_image";
  ASSERT_TRUE(MkdirDeep(sandbox, 0700));
  const size_t kBound = 1000;
  // The bound itself still fits: 10 x 100 and 1 x 1000 bytes stay in memory. 1001 single bytes go
  // over with the last one, 2 x 999 with the second write, and 5000 bytes at once with the first.
  const struct {
    unsigned writes;
    size_t size;  // of each
    bool in_memory;
  } cases[] = {
      {10, 100, true}, {1, 1000, true}, {1001, 1, false},
      {2, 999, false}, {1, 5000, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.writes << " x " << c.size);
    std::string expected;
    std::string data;
    std::string path;
    {
      object_fetcher::ImageSink sink(&data, kBound, sandbox, "data/00/name");
      for (unsigned i = 0; i < c.writes; ++i) {
        const std::string bytes(c.size, static_cast<char>('a' + i % 26));
        ASSERT_EQ(static_cast<int64_t>(c.size),
                  sink.Write(bytes.data(), bytes.size()));
        expected += bytes;
        // Limits the capacity and not just the length, because a growing string may reserve far
        // more than it holds.
        EXPECT_GE(kBound, data.capacity());
      }
      EXPECT_TRUE(sink.Finish());
      // Taking the file hands it to the test, so it has to outlive the sink, which is destroyed at
      // the end of this block. If everything stayed in memory the path is empty.
      path = sink.TakeFile();
    }
    if (c.in_memory) {
      EXPECT_EQ(expected, data);
      EXPECT_TRUE(path.empty());
      EXPECT_EQ(0u, CountEntries(sandbox));
    } else {
      EXPECT_TRUE(data.empty());
      // The file name starts with the last component of data/00/name, without the directories
      // before it.
      EXPECT_EQ(0u, GetFileName(path).find("name")) << path;
      EXPECT_EQ(expected, FileSandbox::GetFileContents(path));
      EXPECT_EQ(0, unlink(path.c_str()));
    }
  }

  // Starting over drops the file; a file that is not taken goes
  std::string data;
  // One byte over the bound, so a single write goes to a file.
  const std::string big(kBound + 1, 'x');
  {
    object_fetcher::ImageSink sink(&data, kBound, sandbox, "name");
    EXPECT_EQ(static_cast<int64_t>(big.size()),
              sink.Write(big.data(), big.size()));
    EXPECT_EQ(1u, CountEntries(sandbox));
    EXPECT_EQ(0, sink.Reset());
    EXPECT_EQ(0u, CountEntries(sandbox));
    // After Reset the sink starts in memory again: 3 bytes fit, and with the next 1001 there are
    // 1004, which need a file once more.
    EXPECT_EQ(3, sink.Write("abc", 3));
    EXPECT_EQ("abc", data);
    EXPECT_EQ(static_cast<int64_t>(big.size()),
              sink.Write(big.data(), big.size()));
    EXPECT_EQ(1u, CountEntries(sandbox));
  }
  // The second file was not taken, so it has to be gone with the sink.
  EXPECT_EQ(0u, CountEntries(sandbox));
  EXPECT_TRUE(RemoveTree(sandbox));
}

// A broken catalog fails the traversal with the failure that fetching it
// into a file gives, and leaves no file behind.
TYPED_TEST(T_CatalogTraversalFiles, BrokenCatalogsFromMemory) {
  typedef typename TestFixture::TraversalTN TraversalTN;
  // The scratch directory still holds the plain database of d3 that SetUp made.
  const std::string database = this->ReadFile(this->sandbox_ + "/scratch/d3");
  const std::string compressed = this->Compress(database);
  ASSERT_LT(1024u, database.size());
  // Two objects fail while they are inflated. The other two inflate without trouble and fail when
  // the result is opened as a database, which is reported as a local I/O failure.
  const struct {
    const char *name;
    std::string object;
    LocalFetcher::Failures failure;
  } cases[] = {
      {"no zlib stream", "this is no catalog", LocalFetcher::kFailDecompression},
      {"cut zlib stream", compressed.substr(0, compressed.size() / 2),
       LocalFetcher::kFailDecompression},
      {"no database", this->Compress("this is no catalog"),
       LocalFetcher::kFailLocalIO},
      {"cut database", this->Compress(database.substr(0, database.size() / 2)),
       LocalFetcher::kFailLocalIO},
  };
  for (const auto &c : cases) {
    const shash::Any broken = this->StoreObject(c.name, c.object);
    {
      UniquePtr<catalog::Catalog> catalog;
      // Fetched on its own first, which pins down the failure code that the traversal's log line
      // has to carry.
      EXPECT_EQ(c.failure, this->fetcher_->FetchCatalog(broken, "/x", &catalog,
                                                         true))
          << c.name;
    }
    const shash::Any root =
        this->MakeCatalog(std::string("root with ") + c.name, "",
                          {{"/x", broken}}, this->root3_);
    // Compared with whole log messages, so the wording, the hash with its suffix, the number and
    // the text all have to match exactly.
    const std::string expected_line =
        "failed to load catalog " + broken.ToStringWithSuffix() + " (" +
        StringifyInt(c.failure) + " - " + Code2Ascii(c.failure) + ")";
    const TraversalBase::TraversalType types[] = {kBreadthFirst, kDepthFirst};
    for (const TraversalBase::TraversalType type : types) {
      SCOPED_TRACE(::testing::Message() << c.name << ", type " << type);
      typename TestFixture::ParamsTN params = this->Params(4);
      // Params turns logging off, but here the error line has to be logged to be collected.
      params.quiet = false;
      seen_catalogs.clear();
      collected_log.clear();
      bool result;
      {
        TraversalTN traverse(params);
        traverse.RegisterListener(&RecordSeen);
        // Redirects the log for the traversal alone; it is set back right after, before the
        // results are checked.
        SetAltLogFunc(CollectLog);
        result = traverse.Traverse(
            root, static_cast<typename TraversalTN::TraversalType>(type));
        SetAltLogFunc(NULL);
      }
      EXPECT_FALSE(result);
      // The failure has to be logged once, not left out and not repeated by several workers.
      EXPECT_EQ(1, std::count(collected_log.begin(), collected_log.end(),
                              expected_line));
      // Other catalogs may have been reported before the failure, but not the broken one.
      for (unsigned i = 0; i < seen_catalogs.size(); ++i)
        EXPECT_NE(c.name, seen_catalogs[i].first.first);
      EXPECT_TRUE(this->TempDirIsEmpty());
    }
  }
}
