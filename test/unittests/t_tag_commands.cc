/*
 * Runs the tag commands through their argument maps against a repository that a test tool builds
 * in a local directory. Results pass from one command to the next through an unsigned manifest
 * file: an edit or rollback stores a new history and the file then names it. The fixture's helpers
 * write that file, run a command and reopen the history it names, and the tests compare tags,
 * roots, revisions and log messages. A failed edit or rollback removes the file, so it must be
 * written again before a step that relies on it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelvo/catalog.h"
#include "kelvo/history.h"
#include "kelvo/manifest.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/shared_ptr.h"
#include "kelvo/util/string.h"
#include "kelvo/zidevezori_assistant.h"
#include "kelvo/zidevezori_history.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/log_capture.h"

using history::History;
using zidevezori::ArgumentList;

namespace {

// An entry with an empty value still counts as given, which is how switches such as 'x' are
// passed. Setting a key again replaces its value; the error rows use this to override 't' and 'r'.
void Set(ArgumentList *args, const char key, const std::string &value) {
  (*args)[key] = SharedPtr<std::string>(new std::string(value));
}

// Counts log messages rather than lines of text: a message with line breaks in it, like the output
// of CommandInfoTag, is one entry and counts once however often needle occurs in it.
size_t CountLines(const std::vector<std::string> &lines,
                  const std::string &needle) {
  size_t n = 0;
  for (unsigned i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) ++n;
  return n;
}

}  // anonymous namespace

class T_TagCommands : public ::testing::Test {
 protected:
  // Leaves two roots to work with: the one from Init, which the tag 'snapshot' names, and on top
  // of it a revision with /dir as a nested catalog. The manifest file describes the second one.
  virtual void SetUp() {
    tester_ = new CatalogTestTool("tag_commands");
    ASSERT_TRUE(tester_->Init());
    repo_ = tester_->repo_name();
    tmp_dir_ = repo_ + "/tag_tmp";
    ASSERT_TRUE(MkdirDeep(tmp_dir_, 0755));
    manifest_path_ = repo_ + "/unsigned_manifest";
    // Has to be taken before Apply, which moves the tool's manifest on to the new root.
    initial_root_ = tester_->manifest()->catalog_hash();

    DirSpec spec;
    ASSERT_TRUE(spec.AddDirectory("dir", "", 4096));
    ASSERT_TRUE(spec.AddNestedCatalog("dir"));
    ASSERT_TRUE(tester_->Apply("first", spec));
    first_root_ = tester_->manifest()->catalog_hash();
    first_revision_ = tester_->manifest()->revision();
    WriteManifest(tester_->manifest()->history());
  }

  // An unsigned manifest of the tool's head with the given history.
  void WriteManifest(const shash::Any &history_hash) {
    // A copy, so the tool's own manifest keeps its history and can be used later to reset the file
    // to the state before any edit.
    manifest::Manifest manifest(*tester_->manifest());
    manifest.set_history(history_hash);
    ASSERT_TRUE(manifest.Export(manifest_path_));
  }

  // A new head revision; the manifest file keeps its edited history.
  void NewRevision(const std::string &dir) {
    // The history is read before the file is replaced, because the commands record their tags
    // there and not in the tool's manifest. The file must exist, so this cannot directly follow a
    // failed edit.
    UniquePtr<manifest::Manifest> edited(
        manifest::Manifest::LoadFile(manifest_path_));
    ASSERT_TRUE(edited.IsValid());
    DirSpec spec;
    ASSERT_TRUE(spec.AddDirectory(dir, "", 4096));
    // On top of the head, so that revisions and contents add up.
    ASSERT_TRUE(
        tester_->ApplyAtRootHash(tester_->manifest()->catalog_hash(), spec));
    WriteManifest(edited->history());
  }

  // The read-only set has neither 'r' nor 'm'. Tests that list or show edited tags add 'm'
  // themselves.
  ArgumentList Args(const bool read_write) const {
    ArgumentList args;
    Set(&args, 'w', "file://" + repo_);
    Set(&args, 't', tmp_dir_ + "/");
    Set(&args, 'p', tester_->public_key());
    Set(&args, 'f', CatalogTestTool::kRepoName);
    if (read_write) {
      Set(&args, 'r', "local," + tester_->temp_dir() + "," + repo_);
      Set(&args, 'm', manifest_path_);
    }
    return args;
  }

  template <class CommandT>
  int Run(const ArgumentList &args) {
    // A new command object for each run, so that no member state carries over from one run to the
    // next.
    CommandT command;
    return command.Main(args);
  }

  // An empty name or root leaves its key out instead of passing it empty, since an empty 'a' is an
  // error of its own. Without 'h' a new tag gets the root of the manifest's head.
  int Edit(const std::string &name, const std::string &root = "",
           const bool undo = false) {
    ArgumentList args = Args(true);
    if (!name.empty()) Set(&args, 'a', name);
    if (!root.empty()) Set(&args, 'h', root);
    if (undo) Set(&args, 'x', "");
    return Run<zidevezori::CommandEditTag>(args);
  }

  // The caller owns the result and has to check it: after a failed command there may be no file to
  // load.
  manifest::Manifest *EditedManifest() const {
    return manifest::Manifest::LoadFile(manifest_path_);
  }

  // The history that the manifest file names, read from the repository.
  History *EditedHistory() {
    UniquePtr<manifest::Manifest> manifest(EditedManifest());
    if (!manifest.IsValid()) return NULL;
    zidevezori::Assistant assistant(tester_->download_manager(),
                                    manifest.weak_ref(), "file://" + repo_,
                                    tmp_dir_);
    return assistant.GetHistory(zidevezori::Assistant::kOpenReadOnly);
  }

  // Loads manifest and history anew on each call, so it sees the latest edit. False means either
  // no such tag or no readable history; that is why the tests pair a negative check with a
  // positive one on the same history.
  bool TagOf(const std::string &name, History::Tag *tag) {
    UniquePtr<History> history(EditedHistory());
    return history.IsValid() && history->GetByName(name, tag);
  }

  // The root of the nested catalog at /dir, a valid hash that is not a repository root. An empty
  // string reports failure, and the caller has to test for it.
  std::string NestedRoot() {
    char *hash = NULL;
    if (!tester_->LookupNestedCatalogHash(first_root_, "/dir", &hash))
      return "";
    const std::string result(hash);
    free(hash);
    return result;
  }

  UniquePtr<CatalogTestTool> tester_;
  std::string repo_;
  std::string tmp_dir_;
  std::string manifest_path_;
  shash::Any initial_root_;
  shash::Any first_root_;
  uint64_t first_revision_;
};


TEST_F(T_TagCommands, EditAddsMovesAndRemoves) {
  const shash::Any original_history = tester_->manifest()->history();
  {
    ArgumentList args = Args(true);
    Set(&args, 'a', "v1");
    Set(&args, 'D', "first release");
    LogCapture log;
    EXPECT_EQ(0, Run<zidevezori::CommandEditTag>(args));
  }
  ASSERT_TRUE(FileExists(manifest_path_));
  UniquePtr<manifest::Manifest> edited(EditedManifest());
  ASSERT_TRUE(edited.IsValid());
  EXPECT_NE(original_history, edited->history());
  History::Tag tag;
  ASSERT_TRUE(TagOf("v1", &tag));
  // No 'h' was given, so root and revision are those of the head.
  EXPECT_EQ(first_root_, tag.root_hash);
  EXPECT_EQ(first_revision_, tag.revision);
  EXPECT_EQ("first release", tag.description);
  EXPECT_EQ("", tag.branch);
  EXPECT_GT(tag.size, 0u);
  {
    UniquePtr<History> history(EditedHistory());
    ASSERT_TRUE(history.IsValid());
    // The new history links back to the one it replaced. Undo tags are absent because 'x' was not
    // given.
    EXPECT_EQ(original_history, history->previous_revision());
    EXPECT_FALSE(history->Exists(zidevezori::kHeadTag));
  }

  // Moving keeps description and branch of the old tag.
  {
    LogCapture log;
    // An existing name together with a root is a move. The same name without a root is refused, as
    // EditErrors shows.
    EXPECT_EQ(0, Edit("v1", initial_root_.ToString()));
    EXPECT_TRUE(log.Contains(kLogKelvo, "moving tag 'v1' from '" +
                                            first_root_.ToString() + "' to '" +
                                            initial_root_.ToString() + "'"));
  }
  ASSERT_TRUE(TagOf("v1", &tag));
  EXPECT_EQ(initial_root_, tag.root_hash);
  EXPECT_EQ("first release", tag.description);

  {
    ArgumentList args = Args(true);
    // One 'd' takes several names separated by a space. These two are the only tags, so the
    // history ends up empty.
    Set(&args, 'd', "v1 snapshot");
    LogCapture log;
    EXPECT_EQ(0, Run<zidevezori::CommandEditTag>(args));
    EXPECT_TRUE(log.Contains(kLogKelvo, "deleting 'snapshot' (" +
                                            initial_root_.ToString() + ")"));
  }
  UniquePtr<History> history(EditedHistory());
  ASSERT_TRUE(history.IsValid());
  EXPECT_EQ(0u, history->GetNumberOfTags());
}

TEST_F(T_TagCommands, EditMaintainsUndoTags) {
  // There is no trunk tag before this run, hence no old head that could become trunk-previous.
  EXPECT_EQ(0, Edit("v1", "", true));
  History::Tag trunk;
  ASSERT_TRUE(TagOf(zidevezori::kHeadTag, &trunk));
  EXPECT_EQ(first_root_, trunk.root_hash);
  EXPECT_EQ("current HEAD", trunk.description);
  EXPECT_FALSE(TagOf(zidevezori::kPreviousHeadTag, &trunk));

  NewRevision("second");
  const shash::Any second_root = tester_->manifest()->catalog_hash();
  // Undo tags alone, without a new name.
  EXPECT_EQ(0, Edit("", "", true));
  History::Tag previous;
  // trunk has moved from the first root to the second, and its old target now sits under
  // trunk-previous.
  ASSERT_TRUE(TagOf(zidevezori::kHeadTag, &trunk));
  ASSERT_TRUE(TagOf(zidevezori::kPreviousHeadTag, &previous));
  EXPECT_EQ(second_root, trunk.root_hash);
  EXPECT_EQ(first_root_, previous.root_hash);
  EXPECT_EQ("default undo target", previous.description);
  // Maintaining the undo tags leaves ordinary tags alone; trunk is only a scratch variable here.
  EXPECT_TRUE(TagOf("v1", &trunk));
}

TEST_F(T_TagCommands, EditErrors) {
  const std::string nested = NestedRoot();
  ASSERT_FALSE(nested.empty());
  // Each row puts up to two arguments on top of Args(true), where they may replace a value. An
  // empty key string means unused. Values in angle brackets are filled in by the loop, because
  // hashes and paths are known only at run time.
  const struct {
    const char *what;
    const char *key1, *value1;
    const char *key2, *value2;
    // Read one character at a time, so "rm" drops both 'r' and 'm'.
    const char *drop;  // keys to leave out
    // Without the file the command turns to the published manifest, and for that it needs the
    // public key.
    bool remove_manifest_file;
    // Each of these has to be logged: two unknown names in one 'd' are both reported, not just the
    // first.
    std::vector<std::string> messages;
  } rows[] = {
      {"nothing", "D", "text", "", "", "", false, {"nothing to do"}},
      {"missing names", "d", "snapshot nope1 nope2", "", "", "", false,
       {"tag 'nope1' does not exist", "tag 'nope2' does not exist"}},
      {"undo name removed", "d", "trunk", "", "", "", false,
       {"undo tags are handled internally and cannot be deleted"}},
      {"undo name added", "a", "trunk-previous", "", "", "", false,
       {"undo tags are managed internally"}},
      {"blank", "a", "my tag", "", "", "", false,
       {"tag names must not contain spaces"}},
      {"empty name", "a", "", "", "", "", false,
       {"no tag name provided (-a)"}},
      {"existing", "a", "snapshot", "", "", "", false,
       {"a tag with the name 'snapshot' already exists"}},
      {"same root", "a", "snapshot", "h", "<initial root>", "", false,
       {"tag 'snapshot' already points to"}},
      {"nested", "a", "nested", "h", "<nested root>", "", false,
       {"that is not a root catalog."}},
      {"bad root", "a", "x", "h", "0123", "", false,
       {"failed to read provided catalog hash '0123'"}},
      {"bad algorithm", "a", "x", "e", "sha7", "", false,
       {"failed to parse hash algorithm to use"}},
      {"bad base", "a", "x", "b", "zz", "", false,
       {"malformed base hash 'zz' (-b)"}},
      {"no r", "a", "x", "", "", "rm", false,
       {"no upstream storage provided (-r)"}},
      {"no p", "a", "x", "", "", "p", true,
       {"without a public key (-p)"}},
      {"no temporary file", "a", "x", "t", "<missing dir>", "", false,
       {"failed to create a temporary file in"}},
      {"gw without P", "a", "x", "r", "gw,/tmp,http://localhost", "", false,
       {"Session token file has to be provided when upstream type is gw."}},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(rows[i].what);
    // Each row starts from the same history and an existing file, since the failed edit of the row
    // before has removed it.
    WriteManifest(tester_->manifest()->history());
    ArgumentList args = Args(true);
    if (rows[i].key1[0] != '\0') Set(&args, rows[i].key1[0], rows[i].value1);
    if (rows[i].key2[0] != '\0') {
      std::string value = rows[i].value2;
      if (value == "<initial root>") value = initial_root_.ToString();
      if (value == "<nested root>") value = nested;
      if (value == "<missing dir>") value = repo_ + "/no/such/dir";
      Set(&args, rows[i].key2[0], value);
    }
    for (const char *k = rows[i].drop; *k != '\0'; ++k) args.erase(*k);
    if (rows[i].remove_manifest_file) unlink(manifest_path_.c_str());

    LogCapture log;
    EXPECT_EQ(1, Run<zidevezori::CommandEditTag>(args));
    for (unsigned j = 0; j < rows[i].messages.size(); ++j)
      EXPECT_TRUE(log.Contains(kLogKelvo, rows[i].messages[j]))
          << rows[i].messages[j];
    // Matters most for the row "missing names": snapshot does exist, but one unknown name in the
    // list must keep it from being deleted, so the names are checked before the first deletion.
    EXPECT_EQ(0u, CountLines(log.Messages(kLogKelvo), "deleting '"));
  }

  // Nothing was published: the repository's history still holds snapshot.
  WriteManifest(tester_->manifest()->history());
  History::Tag tag;
  EXPECT_TRUE(TagOf("snapshot", &tag));
}

TEST_F(T_TagCommands, ManifestFileLifetime) {
  // A listing leaves the manifest file alone.
  ArgumentList list_args = Args(false);
  Set(&list_args, 'm', manifest_path_);
  {
    LogCapture log;
    EXPECT_EQ(0, Run<zidevezori::CommandListTags>(list_args));
  }
  EXPECT_TRUE(FileExists(manifest_path_));

  // A failed edit removes it.
  {
    LogCapture log;
    // The name exists and no root is given, so this is an error and not a move.
    EXPECT_EQ(1, Edit("snapshot"));
  }
  EXPECT_FALSE(FileExists(manifest_path_));

  // The published manifest, when there is no manifest file.
  {
    LogCapture log;
    // Starts without the file, which the failure above removed, and writes it again; TagOf depends
    // on that.
    EXPECT_EQ(0, Edit("from_published"));
  }
  History::Tag tag;
  ASSERT_TRUE(TagOf("from_published", &tag));
  // .kelvopublished was made at Init, before the first revision.
  EXPECT_EQ(initial_root_, tag.root_hash);
}

TEST_F(T_TagCommands, ForeignHistoryIsRefused) {
  // Only the name in the manifest changes. The history it points to still belongs to repo.test.io,
  // and this mismatch is what the commands must notice.
  manifest::Manifest manifest(*tester_->manifest());
  manifest.set_repository_name("other.test.io");
  ASSERT_TRUE(manifest.Export(manifest_path_));
  {
    LogCapture log;
    EXPECT_EQ(1, Edit("v1"));
    EXPECT_TRUE(log.Contains(kLogKelvo, "belongs to 'repo.test.io', not to "
                                        "'other.test.io'"));
    EXPECT_TRUE(log.Contains(kLogKelvo, "failed to init environment"));
  }
  // The failed edit removed the file, so the listing needs it exported again.
  ASSERT_TRUE(manifest.Export(manifest_path_));
  ArgumentList args = Args(false);
  Set(&args, 'm', manifest_path_);
  LogCapture log;
  EXPECT_EQ(1, Run<zidevezori::CommandListTags>(args));
  EXPECT_TRUE(log.Contains(kLogKelvo, "belongs to"));
}

TEST_F(T_TagCommands, ListAndInfo) {
  {
    ArgumentList args = Args(true);
    Set(&args, 'a', "release-1.0");
    Set(&args, 'D', "the first one");
    Set(&args, 'B', "stable");
    LogCapture log;
    ASSERT_EQ(0, Run<zidevezori::CommandEditTag>(args));
  }
  History::Tag release, snapshot;
  ASSERT_TRUE(TagOf("release-1.0", &release));
  ASSERT_TRUE(TagOf("snapshot", &snapshot));
  // The base for the cases below. Each works on a copy, so a key added or erased in one does not
  // reach the next.
  ArgumentList args = Args(false);
  Set(&args, 'm', manifest_path_);

  {
    ArgumentList machine = args;
    Set(&machine, 'x', "");
    LogCapture log;
    EXPECT_EQ(0, Run<zidevezori::CommandListTags>(machine));
    const std::vector<std::string> lines = log.Messages(kLogKelvo);
    // Fields are separated by one space. The description comes last, so the spaces inside it do
    // not shift any other field.
    const std::string expected =
        "release-1.0 " + release.root_hash.ToString() + " " +
        StringifyUint(release.size) + " " + StringifyUint(release.revision) +
        " " + StringifyInt(release.timestamp) + " stable the first one";
    EXPECT_EQ(1u, CountLines(lines, expected));
    // An unnamed branch is printed as (default). The needle ends before the description and so
    // matches whatever that holds.
    EXPECT_EQ(1u, CountLines(lines, "snapshot " + initial_root_.ToString() +
                                        " 0 0 " +
                                        StringifyInt(snapshot.timestamp) +
                                        " (default) "));
  }

  {
    LogCapture log;
    EXPECT_EQ(0, Run<zidevezori::CommandListTags>(args));
    const std::vector<std::string> lines = log.Messages(kLogKelvo);
    const std::string time = StringifyTime(release.timestamp, true);
    // Headers are padded to the widest cell. "Name" gets 7 spaces to match the 11 characters of
    // release-1.0, and one more stands before the bar.
    const std::string time_pad =
        zidevezori::CommandTag::AddPadding("Timestamp", time.size());
    EXPECT_EQ(1u, CountLines(lines, "Name        \u2502 Revision \u2502 " +
                                        time_pad + " \u2502 Branch \u2502 "
                                        "Description"));
    // Numbers are padded on the left, to the 8 characters of the header "Revision".
    const std::string rev =
        zidevezori::CommandTag::AddPadding(StringifyUint(release.revision), 8,
                                           true);
    EXPECT_EQ(1u, CountLines(lines, "release-1.0 \u2502 " + rev + " \u2502 " +
                                        time + " \u2502 stable \u2502 the "
                                        "first one"));
    EXPECT_EQ(1u, CountLines(lines, "listing contains 2 tags"));
    std::string rule;
    // Twelve is a lower bound, not a column width: the search is for a substring, so a wider
    // column matches as well. The crossing characters tell the rule inside the table from the one
    // that closes it.
    for (unsigned i = 0; i < 12; ++i) rule += "\u2500";
    EXPECT_EQ(1u, CountLines(lines, "\u2500\u253C\u2500" + rule));
    EXPECT_EQ(1u, CountLines(lines, "\u2500\u2534\u2500" + rule));
  }

  {
    ArgumentList branches = args;
    Set(&branches, 'B', "");
    Set(&branches, 'x', "");
    LogCapture log;
    EXPECT_EQ(0, Run<zidevezori::CommandListTags>(branches));
    const std::vector<std::string> lines = log.Messages(kLogKelvo);
    // The number in brackets is the depth of the branch, with one more space of indent at depth 1,
    // and the number after @ is a revision. The default branch stands at 0 because snapshot is its
    // only tag.
    EXPECT_EQ(1u, CountLines(lines, "[0] (default) @0"));
    EXPECT_EQ(1u, CountLines(lines, "[1]  stable @" +
                                        StringifyUint(release.revision)));
  }

  {
    ArgumentList info = args;
    Set(&info, 'n', "release-1.0");
    LogCapture log;
    EXPECT_EQ(0, Run<zidevezori::CommandInfoTag>(info));
    // The whole block is one log message with line breaks in it, so it has to match as one string,
    // order and alignment included.
    const std::string expected =
        "Name:         release-1.0\nRevision:     " +
        StringifyUint(release.revision) + "\nTimestamp:    " +
        StringifyTime(release.timestamp, true) +
        "\nBranch:       stable\nRoot Hash:    " +
        release.root_hash.ToString() + "\nCatalog Size: " +
        zidevezori::CommandInfoTag::HumanReadableFilesize(release.size) +
        "\nthe first one";
    EXPECT_EQ(1u, CountLines(log.Messages(kLogKelvo), expected));
  }
  {
    ArgumentList info = args;
    Set(&info, 'n', "nope");
    LogCapture log;
    EXPECT_EQ(1, Run<zidevezori::CommandInfoTag>(info));
    EXPECT_TRUE(log.Contains(kLogKelvo, "tag 'nope' does not exist"));
  }
  {
    ArgumentList no_key = args;
    // The key is required for a listing even though the manifest file exists and is named by 'm'.
    no_key.erase('p');
    LogCapture log;
    EXPECT_EQ(1, Run<zidevezori::CommandListTags>(no_key));
    EXPECT_TRUE(log.Contains(kLogKelvo, "no public key provided (-p)"));
  }
  // Unlike edits, the reading commands keep the file even when they fail, as two of the runs above
  // did.
  EXPECT_TRUE(FileExists(manifest_path_));
}

TEST_F(T_TagCommands, FormattingHelpers) {
  // A unit is used only above its size, not at it: 1024 stays "1024 Byte", while 1025 / 1024 =
  // 1.00098 becomes "1.001 kiB". In the same way 1048576 is still given in kiB and one byte more
  // turns to MiB.
  const struct {
    size_t size;
    const char *text;
  } sizes[] = {
      {0, "0 Byte"},
      {1024, "1024 Byte"},
      {1025, "1.001 kiB"},
      {1048576, "1024.000 kiB"},
      {1048577, "1.000 MiB"},
      {1073741825, "1.000 GiB"},
  };
  for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
    EXPECT_EQ(sizes[i].text,
              zidevezori::CommandInfoTag::HumanReadableFilesize(sizes[i].size))
        << sizes[i].size;
  }

  EXPECT_EQ("ab   ", zidevezori::CommandTag::AddPadding("ab", 5));
  EXPECT_EQ("   ab", zidevezori::CommandTag::AddPadding("ab", 5, true));
  // The length counts repetitions of the pad string, not bytes: three of these characters take
  // nine bytes in UTF-8.
  EXPECT_EQ("\u2500\u2500\u2500",
            zidevezori::CommandTag::AddPadding("", 3, false, "\u2500"));
  // Text that already fills the width comes back unchanged.
  EXPECT_EQ("abc", zidevezori::CommandTag::AddPadding("abc", 3));

  EXPECT_TRUE(zidevezori::CommandTag::IsUndoTagName("trunk"));
  EXPECT_TRUE(zidevezori::CommandTag::IsUndoTagName("trunk-previous"));
  // The match is exact and case-sensitive, so similar names remain free for ordinary tags.
  EXPECT_FALSE(zidevezori::CommandTag::IsUndoTagName("trunk2"));
  EXPECT_FALSE(zidevezori::CommandTag::IsUndoTagName("Trunk"));

  // Both meanings of P are one entry of the argument map.
  zidevezori::CommandEditTag edit;
  const zidevezori::ParameterList params = edit.GetParams();
  unsigned p_count = 0;
  for (unsigned i = 0; i < params.size(); ++i)
    if (params[i].key() == 'P') ++p_count;
  EXPECT_EQ(2u, p_count);
  // The order of the list is pinned too: a parameter put before 'w', or one with a value added at
  // the end, fails here.
  EXPECT_EQ('w', params.front().key());
  EXPECT_TRUE(params.front().mandatory());
  EXPECT_TRUE(params.back().switch_only());
}

TEST_F(T_TagCommands, Rollback) {
  // Builds the tags step by step: v1 and trunk on the first root, then v2 and trunk on the second
  // with trunk-previous on the first. Finally b1 names the first root on a branch of its own.
  EXPECT_EQ(0, Edit("v1", "", true));
  NewRevision("second");
  const shash::Any second_root = tester_->manifest()->catalog_hash();
  const uint64_t second_revision = tester_->manifest()->revision();
  EXPECT_EQ(0, Edit("v2", "", true));
  {
    ArgumentList args = Args(true);
    Set(&args, 'a', "b1");
    Set(&args, 'B', "feature");
    Set(&args, 'h', first_root_.ToString());
    EXPECT_EQ(0, Run<zidevezori::CommandEditTag>(args));
  }
  // Kept in memory so that the file can be restored after each failed rollback.
  UniquePtr<manifest::Manifest> before(EditedManifest());
  ASSERT_TRUE(before.IsValid());

  const struct {
    const char *target;
    const char *message;
  } errors[] = {
      {"v2", "not rolling back to current head ("},
      {"b1", "rollback is only supported on the default branch"},
      {"nope", "tag 'nope' does not exist"},
  };
  for (unsigned i = 0; i < sizeof(errors) / sizeof(errors[0]); ++i) {
    SCOPED_TRACE(errors[i].target);
    // The failed rollback of the previous pass removed the file, as the last check in this loop
    // confirms.
    ASSERT_TRUE(before->Export(manifest_path_));
    ArgumentList args = Args(true);
    Set(&args, 'n', errors[i].target);
    LogCapture log;
    EXPECT_EQ(1, Run<zidevezori::CommandRollbackTag>(args));
    EXPECT_TRUE(log.Contains(kLogKelvo, errors[i].message));
    EXPECT_FALSE(FileExists(manifest_path_));
  }

  // A tag of a revision the manifest has not reached yet.
  {
    // Only the revision is lowered. The root hash is still that of v2, yet the error has to be
    // about the tag being newer than the head.
    manifest::Manifest older(*before);
    older.set_revision(first_revision_);
    ASSERT_TRUE(older.Export(manifest_path_));
    ArgumentList args = Args(true);
    Set(&args, 'n', "v2");
    LogCapture log;
    EXPECT_EQ(1, Run<zidevezori::CommandRollbackTag>(args));
    EXPECT_TRUE(log.Contains(kLogKelvo, "is newer than the current head"));
  }

  ASSERT_TRUE(before->Export(manifest_path_));
  ArgumentList args = Args(true);
  Set(&args, 'n', "v1");
  {
    LogCapture log;
    EXPECT_EQ(0, Run<zidevezori::CommandRollbackTag>(args));
    const std::vector<std::string> lines = log.Messages(kLogKelvo);
    // Names are padded to the longest one removed, here "trunk" with 5 characters: v2 gets three
    // spaces, and one more precedes the parenthesis.
    EXPECT_EQ(1u, CountLines(lines, "removed tag v2    (" +
                                        second_root.ToString() + ")"));
    EXPECT_EQ(1u, CountLines(lines, "removed tag trunk (" +
                                        second_root.ToString() + ")"));
  }
  UniquePtr<manifest::Manifest> after(EditedManifest());
  ASSERT_TRUE(after.IsValid());
  // A rollback goes forward in revisions: it publishes the old contents as a new revision on top
  // of the head, so clients see the number grow.
  EXPECT_EQ(second_revision + 1, after->revision());
  EXPECT_NE(second_root, after->catalog_hash());
  {
    zidevezori::Assistant assistant(tester_->download_manager(),
                                    after.weak_ref(), "file://" + repo_,
                                    tmp_dir_);
    UniquePtr<catalog::Catalog> catalog(assistant.GetCatalog(
        after->catalog_hash(), zidevezori::Assistant::kOpenReadOnly));
    ASSERT_TRUE(catalog.IsValid());
    // The new catalog follows the second root in the chain but has the contents of the first: /dir
    // is there, /second is not.
    EXPECT_EQ(second_root, catalog->GetPreviousRevision());
    EXPECT_EQ(second_revision + 1, catalog->GetRevision());
    catalog::DirectoryEntry entry;
    EXPECT_TRUE(catalog->LookupPath(PathString("/dir"), &entry));
    EXPECT_FALSE(catalog->LookupPath(PathString("/second"), &entry));
  }
  History::Tag tag;
  ASSERT_TRUE(TagOf("v1", &tag));
  // The target tag moves to the new root and revision instead of staying on the old one.
  EXPECT_EQ(after->catalog_hash(), tag.root_hash);
  EXPECT_EQ(second_revision + 1, tag.revision);
  EXPECT_FALSE(TagOf("v2", &tag));
  // trunk was reported as removed above, but it is set again and now names the new head.
  ASSERT_TRUE(TagOf(zidevezori::kHeadTag, &tag));
  EXPECT_EQ(after->catalog_hash(), tag.root_hash);
  // Tags on another branch survive the rollback.
  EXPECT_TRUE(TagOf("b1", &tag));
}

TEST_F(T_TagCommands, AnonymousRollbackOnce) {
  EXPECT_EQ(0, Edit("v1", "", true));
  NewRevision("second");
  const uint64_t second_revision = tester_->manifest()->revision();
  // This run creates trunk-previous on the first root, which is the target of a rollback without a
  // name.
  EXPECT_EQ(0, Edit("", "", true));

  // No 'n' is set, which makes both rollbacks below anonymous.
  ArgumentList args = Args(true);
  {
    LogCapture log;
    EXPECT_EQ(0, Run<zidevezori::CommandRollbackTag>(args));
  }
  UniquePtr<manifest::Manifest> after(EditedManifest());
  ASSERT_TRUE(after.IsValid());
  EXPECT_EQ(second_revision + 1, after->revision());
  History::Tag tag;
  // The rollback uses up its own target, and this is why a second one has nowhere to go.
  EXPECT_FALSE(TagOf(zidevezori::kPreviousHeadTag, &tag));
  ASSERT_TRUE(TagOf(zidevezori::kHeadTag, &tag));
  EXPECT_EQ(after->catalog_hash(), tag.root_hash);

  LogCapture log;
  // Starts from the manifest that the first rollback wrote, where trunk exists but trunk-previous
  // does not.
  EXPECT_EQ(1, Run<zidevezori::CommandRollbackTag>(args));
  EXPECT_TRUE(log.Contains(kLogKelvo, "only one anonymous rollback supported"));
}

TEST_F(T_TagCommands, EmptyRecycleBin) {
  const shash::Any original_history = tester_->manifest()->history();
  {
    LogCapture log;
    EXPECT_EQ(0, Run<zidevezori::CommandEmptyRecycleBin>(Args(true)));
  }
  UniquePtr<History> history(EditedHistory());
  ASSERT_TRUE(history.IsValid());
  // Emptying the bin stores a new history that links back to the original one, and the tags in it
  // stay.
  EXPECT_EQ(original_history, history->previous_revision());
  std::vector<shash::Any> bin;
  EXPECT_TRUE(history->ListRecycleBin(&bin));
  EXPECT_TRUE(bin.empty());
  EXPECT_TRUE(history->Exists("snapshot"));

  ArgumentList args = Args(true);
  // The command writes a history, so without upstream storage it has to stop before doing any
  // work.
  args.erase('r');
  LogCapture log;
  EXPECT_EQ(1, Run<zidevezori::CommandEmptyRecycleBin>(args));
  EXPECT_TRUE(log.Contains(kLogKelvo, "failed to init environment"));
}
