/*
 * Checks how tags are edited and how two repository states are compared. Tags are built from the
 * publisher's current manifest and handed to EditTags as one list to add and one list of names to
 * remove; the outcome is then read back through history(). Refusals are compared by their message
 * text, and an empty string stands for a call that went through. EditTags works only inside a
 * transaction, so the tests open one before they expect it to succeed. Diff runs on a repository
 * opened from the publisher, without any transaction.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/history.h"
#include "kelvo/manifest.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/util/pointer.h"
#include "test/unittests/publish/publisher_fixture.h"
#include "test/unittests/publish/sync_util.h"
#include "test/unittests/publish/test_util.h"

namespace publish {

namespace {

// The tag names the root and revision the publisher has at the time of the call. The description
// follows from the name, so "first" gives "tag first"; EditTags below uses that to tell a stored
// tag from its refused replacement.
history::History::Tag MakeTag(const std::string &name,
                              const Publisher &publisher) {
  history::History::Tag tag;
  tag.name = name;
  tag.root_hash = publisher.manifest()->catalog_hash();
  tag.revision = publisher.manifest()->revision();
  tag.description = "tag " + name;
  return tag;
}

std::vector<history::History::Tag> OneTag(const history::History::Tag &tag) {
  return std::vector<history::History::Tag>(1, tag);
}

// Passed for the half of an EditTags call that a test leaves out.
const std::vector<history::History::Tag> kNoTags;
const std::vector<std::string> kNoNames;

}  // anonymous namespace

class T_Tags : public ::testing::Test {};

TEST_F(T_Tags, TagNames) {
  UniquePtr<Publisher> publisher(GetTestPublisher());
  publisher->Transaction();

  struct Row {
    std::string name;
    std::string refusal;  // "" for an accepted name
  };
  // The reserved names are matched as a whole: "trunk" is refused while "trunkX", which merely
  // begins with it, is accepted. The refusal repeats the name byte for byte, including the
  // trailing newline of the last row.
  const Row rows[] = {
      {"", "the empty string is not a valid tag name"},
      {"trunk", "'trunk' is not allowed as a custom tag name"},
      {"trunk-previous", "'trunk-previous' is not allowed as a custom tag name"},
      {"trunkX", ""},
      {"trunk-previous2", ""},
      {"Release-1.0_rc/2:x", ""},
      {"with blank", "invalid tag name: with blank"},
      {"caf\xE9", "invalid tag name: caf\xE9"},
      {"star*", "invalid tag name: star*"},
      {"line\n", "invalid tag name: line\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.refusal, RefusalOf([&]() {
                publisher->EditTags(OneTag(MakeTag(row.name, *publisher)),
                                    kNoNames);
              }));
    // "trunk" exists although the row is refused, because it is the repository's own head tag. For
    // the other rows the tag must exist exactly if it was accepted: true for "trunkX", false for
    // "star*".
    EXPECT_EQ(row.refusal.empty() || row.name == "trunk",
              publisher->history()->Exists(row.name));
    // Removal checks the name the same way.
    EXPECT_EQ(row.refusal, RefusalOf([&]() {
                publisher->EditTags(kNoTags,
                                    std::vector<std::string>(1, row.name));
              }));
    // The removal took an accepted name out again, so the next row starts from the same set of
    // tags.
    EXPECT_EQ(row.name == "trunk", publisher->history()->Exists(row.name));
  }
  // The head tag was never touched.
  EXPECT_TRUE(publisher->history()->Exists("trunk"));
}

TEST_F(T_Tags, EditTags) {
  UniquePtr<Publisher> publisher(GetTestPublisher());
  // Hash of the tag database before any edit. Comparing against it later shows whether a call
  // stored a new one.
  const shash::Any history_before = publisher->manifest()->history();

  EXPECT_EQ("cannot edit tags outside transaction", RefusalOf([&]() {
              publisher->EditTags(OneTag(MakeTag("outside", *publisher)),
                                  kNoNames);
            }));
  EXPECT_FALSE(publisher->history()->Exists("outside"));
  EXPECT_EQ(history_before, publisher->manifest()->history());

  publisher->Transaction();
  std::vector<history::History::Tag> tags;
  tags.push_back(MakeTag("first", *publisher));
  tags.push_back(MakeTag("second", *publisher));
  // Removing a name that has no tag is not an error: the call must not throw, and both additions
  // must still take effect.
  publisher->EditTags(tags, std::vector<std::string>(1, "no-such-tag"));
  EXPECT_TRUE(publisher->history()->Exists("first"));
  EXPECT_TRUE(publisher->history()->Exists("second"));
  // Stored: the manifest names a new tag database.
  EXPECT_NE(history_before, publisher->manifest()->history());

  // A name that is taken is refused, not silently dropped.
  history::History::Tag again = MakeTag("first", *publisher);
  // Differs from the stored description, so the lookup below shows which of the two tags survived.
  again.description = "replacement";
  EXPECT_EQ("cannot add tag first", RefusalOf([&]() {
              publisher->EditTags(OneTag(again), kNoNames);
            }));
  history::History::Tag stored;
  ASSERT_TRUE(publisher->history()->GetByName("first", &stored));
  EXPECT_EQ("tag first", stored.description);

  // Additions come before removals.
  publisher->EditTags(OneTag(MakeTag("third", *publisher)),
                      std::vector<std::string>(1, "second"));
  EXPECT_FALSE(publisher->history()->Exists("second"));
  publisher->Publish();

  // A repository opened afresh sees the published tag database.
  UniquePtr<Repository> repository(GetRepositoryFromPublisher(*publisher));
  EXPECT_TRUE(repository->history()->Exists("first"));
  EXPECT_TRUE(repository->history()->Exists("third"));
  EXPECT_FALSE(repository->history()->Exists("second"));
  EXPECT_TRUE(repository->history()->Exists("trunk"));
}

TEST_F(T_Tags, DiffRefusals) {
  UniquePtr<Publisher> publisher(GetTestPublisher());
  UniquePtr<Repository> repository(GetRepositoryFromPublisher(*publisher));
  // The "@" marks a raw root hash in place of a tag name. In the rows below "nope" fails as an
  // unknown tag, whereas "@xyz" gets as far as loading a catalog.
  const std::string root =
      "@" + publisher->manifest()->catalog_hash().ToString(false);

  struct Row {
    std::string from;
    std::string to;
    std::string refusal;
  };
  const Row rows[] = {
      {"nope", "trunk", "unknown repository tag name: nope"},
      {"trunk", "nope", "unknown repository tag name: nope"},
      {"", "trunk", "unknown repository tag name: "},
      {"@", "trunk", "cannot load root catalog of tag @"},
      {root, "@xyz", "cannot load root catalog of tag @xyz"},
      // A well-formed hash of a catalog that does not exist.
      {"@0123456789abcdef0123456789abcdef01234567", root,
       "cannot load root catalog of tag "
       "@0123456789abcdef0123456789abcdef01234567"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.from + " -> " + row.to);
    RecordingDiffListener listener;
    EXPECT_EQ(row.refusal, RefusalOf([&]() {
                repository->Diff(row.from, row.to, &listener);
              }));
    // Both sides are resolved before anything is reported, so a refused diff leaves the listener
    // without changes or statistics.
    EXPECT_TRUE(listener.changes.empty());
    EXPECT_EQ(0, listener.n_stats);
  }

  // The raw hash and the tag of the same root: nothing to report.
  RecordingDiffListener listener;
  // Equal roots still produce one init and one statistics call; only the list of changes stays
  // empty.
  repository->Diff(root, "trunk", &listener);
  EXPECT_EQ(1, listener.n_init);
  EXPECT_EQ(publisher->manifest()->catalog_hash(), listener.from.root_hash);
  EXPECT_EQ("trunk", listener.to.name);
  EXPECT_EQ(1, listener.n_stats);
  EXPECT_TRUE(listener.changes.empty());
}

}  // namespace publish
