/*
 * Records special behaviour of MockHistory and MockReflog in a table of small checks. Each check
 * builds its own mock, returns true if the described behaviour holds and frees what it opened. The
 * loop names a failing case by its text and then empties both static registries, so that the next
 * case starts without registered objects.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "kelvo/history.h"
#include "test/common/catalog_mocks.h"
#include "test/common/testutil.h"

using history::History;

namespace {

// The cases vary name, root hash, revision and time; the remaining fields are fixed. A tag made
// this way is found under the branch with the empty name.
History::Tag MakeTag(const std::string &name, const char *hex,
                     const uint64_t revision, const time_t timestamp) {
  return History::Tag(name, h(hex, shash::kSuffixCatalog), 0, revision,
                      timestamp, "", "");
}

const char *kHashA = "1000000000000000000000000000000000000000";
const char *kHashB = "2000000000000000000000000000000000000000";

}  // anonymous namespace

class T_MockHistoryAndReflog : public ::testing::Test {
 protected:
  virtual void TearDown() {
    // History and reflog have separate static storages, so each is reset on its own.
    MockObjectStorage<MockHistory>::Reset();
    MockObjectStorage<MockReflog>::Reset();
  }
};

// What the mocks do where the typed history and reflog suites, which hold
// them to the database contract, do not look.
TEST_F(T_MockHistoryAndReflog, Quirks) {
  const struct {
    const char *what;
    // Returns a bool because fatal assertions cannot be used in a function with a result; the loop
    // turns false into a failure.
    std::function<bool()> check;
  } cases[] = {
      {"GetHashes: one entry per shared root, oldest first",
       [] {
         MockHistory history(true, "test.mock.example");
         history.Insert(MakeTag("newest", kHashA, 3, 300));
         history.Insert(MakeTag("middle", kHashB, 2, 200));
         history.Insert(MakeTag("oldest", kHashA, 1, 100));
         // Starts with five entries, so a final size of 2 also shows that the old content is
         // discarded.
         std::vector<shash::Any> hashes(5);
         // kHashA has the times 300 and 100, kHashB has 200. Depending on which kHashA entry
         // survives, it sorts before or after kHashB, so either order is accepted.
         return history.GetHashes(&hashes) && (hashes.size() == 2) &&
                (hashes[0] != hashes[1]) &&
                ((hashes[0] == h(kHashA)) || (hashes[0] == h(kHashB)));
       }},
      {"GetHashes: tags of one hash and one time keep their place",
       [] {
         MockHistory history(true, "test.mock.example");
         history.Insert(MakeTag("late", kHashA, 2, 200));
         history.Insert(MakeTag("early", kHashB, 1, 100));
         history.Insert(MakeTag("early_copy", kHashB, 1, 100));
         std::vector<shash::Any> hashes;
         // The two tags of kHashB at time 100 collapse into one entry, which comes before kHashA
         // at 200.
         return history.GetHashes(&hashes) && (hashes.size() == 2) &&
                (hashes[0] == h(kHashB)) && (hashes[1] == h(kHashA));
       }},
      {"GetBranchHead: a newest tag of revision 0 gives false",
       [] {
         MockHistory history(true, "test.mock.example");
         history.Insert(MakeTag("zero", kHashA, 0, 100));
         History::Tag tag;
         // The tag is filled in although the result is false, so callers cannot tell from the tag
         // alone.
         return !history.GetBranchHead("", &tag) && (tag.name == "zero");
       }},
      {"GetByDate: at a tag's time stamp, that tag",
       [] {
         MockHistory history(true, "test.mock.example");
         history.Insert(MakeTag("first", kHashA, 1, 100));
         history.Insert(MakeTag("second", kHashB, 2, 200));
         History::Tag tag;
         // Picks the newest tag that is not later than the given time: 200 gives second, 199 falls
         // back to first at 100, and 99 lies before both.
         return history.GetByDate(200, &tag) && (tag.name == "second") &&
                history.GetByDate(199, &tag) && (tag.name == "first") &&
                !history.GetByDate(99, &tag);
       }},
      {"Open: a registered history, read-only, without branches",
       [] {
         MockHistory *registered = new MockHistory(true, "test.mock.example");
         registered->Insert(MakeTag("tagged", kHashA, 1, 100));
         // The registry keeps this object and frees it later; what Open returns is a separate
         // object that the check deletes itself.
         MockHistory::RegisterObject(MockHistory::root_hash, registered);
         MockHistory *opened = MockHistory::Open(MockHistory::rhs);
         const bool result =
             (opened != NULL) && !opened->IsWritable() &&
             opened->Exists("tagged") && !opened->ExistsBranch("") &&
             !opened->Insert(MakeTag("new", kHashB, 2, 200));
         delete opened;
         // A hash without a registered history gives NULL.
         return result && (MockHistory::Open(kHashB) == NULL);
       }},
      {"PruneBranches: not supported",
       [] {
         MockHistory history(true, "test.mock.example");
         return !history.PruneBranches();
       }},
      {"ContainsCatalog: true for a hash added as a certificate",
       [] {
         MockReflog reflog("test.mock.example");
         reflog.AddCertificate(h(kHashA, shash::kSuffixCertificate));
         // The two hashes have the same digits and differ in their suffix, which the lookup does
         // not tell apart.
         return reflog.ContainsCatalog(h(kHashA, shash::kSuffixCatalog));
       }},
      {"ListOlderThan: an entry's own second is not older",
       [] {
         MockReflog reflog("test.mock.example");
         reflog.AddCatalog(h(kHashA, shash::kSuffixCatalog));
         uint64_t timestamp = 0;
         std::vector<shash::Any> at, after;
         // The time stamp is set by the reflog when the entry is added, so it is read back first.
         // The comparison is strict: asking with that second lists nothing, one second more lists
         // the entry.
         return reflog.GetCatalogTimestamp(h(kHashA, shash::kSuffixCatalog),
                                           &timestamp) &&
                reflog.ListOlderThan(SqlReflog::kRefCatalog, timestamp, &at) &&
                at.empty() &&
                reflog.ListOlderThan(SqlReflog::kRefCatalog, timestamp + 1,
                                     &after) &&
                (after.size() == 1);
       }},
      {"Open: a copy of the reflog registered under the path",
       [] {
         // Create also registers the reflog under its path, so created is left to the registry and
         // only opened is deleted here.
         MockReflog *created = MockReflog::Create(".kelvoreflog", "r.example");
         created->AddHistory(h(kHashA, shash::kSuffixHistory));
         MockReflog *opened = MockReflog::Open(".kelvoreflog");
         const bool result = (opened != NULL) && (opened != created) &&
                             (opened->CountEntries() == 1) &&
                             (opened->fqrn() == "r.example");
         delete opened;
         return result && (MockReflog::Open("elsewhere") == NULL);
       }},
  };

  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_TRUE(cases[i].check()) << cases[i].what;
    // Runs after a failed check as well, so that one failure does not disturb the cases behind it.
    MockObjectStorage<MockHistory>::UnregisterObjects();
    MockObjectStorage<MockReflog>::UnregisterObjects();
  }
  // Taken before TearDown resets the storage, so it catches a history that a check opened and did
  // not delete.
  EXPECT_EQ(0u, MockHistory::instances);
}
