/*
 * Runs whole publications on a real overlay mount: the tests write through the union directory,
 * Sync turns the changes into catalogs and objects, and Publish stores the reflog and the signed
 * manifest. Results are checked by diffing root hashes, by reading stored files and by opening the
 * repository anew. Between two rounds Rebase has to fold the union's tree into the lower
 * directory, as the next sync would otherwise meet the old changes again. Several tests provoke
 * failures and check that manifest, base hash and storage stay where they were. A last group
 * covers refusals that need no mount.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/catalog.h"
#include "kelvo/compression/compression.h"
#include "kelvo/history.h"
#include "kelvo/manifest.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "test/common/log_capture.h"
#include "test/common/tar_util.h"
#include "test/unittests/publish/publisher_fixture.h"
#include "test/unittests/publish/sync_util.h"
#include "test/unittests/publish/test_util.h"

namespace publish {

namespace {

// Whatever is not a directory counts as one. A directory that cannot be listed counts as 0, so
// equal totals before and after a step show that no file was added on balance.
unsigned CountFiles(const std::string &dir) {
  std::vector<std::string> names;
  std::vector<mode_t> modes;
  if (!ListDirectory(dir, &names, &modes)) return 0;
  unsigned n = 0;
  for (unsigned i = 0; i < names.size(); ++i) {
    n += S_ISDIR(modes[i]) ? CountFiles(dir + "/" + names[i]) : 1;
  }
  return n;
}

// The directory of a local storage ("local,<tmp>,<path>").
std::string StorageDir(const SettingsPublisher &settings) {
  const std::string locator = settings.storage().GetLocator();
  // "local,/tmp/x,/srv/y" gives "/srv/y". The path is taken after the last comma, so it must not
  // contain one itself.
  return locator.substr(locator.rfind(',') + 1);
}

// The bytes of a file; "<missing>" when it cannot be read.
std::string Slurp(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  std::string content;
  const bool read = SafeReadToString(fd, &content);
  close(fd);
  return read ? content : "<missing>";
}

// Puts a directory that is not empty where the reflog is stored, so that
// it cannot be replaced, or takes it away again.
void BlockReflog(const std::string &storage, const bool blocked) {
  const std::string reflog = storage + "/.kelvoreflog";
  if (blocked) {
    // The real reflog is kept under another name, so the storage can be put back exactly as it
    // was.
    ASSERT_EQ(0, rename(reflog.c_str(), (reflog + ".saved").c_str()));
    ASSERT_TRUE(WriteTestFile(reflog + "/in_the_way", ""));
  } else {
    // The obstacle has to go first, since a file cannot be renamed onto a directory.
    ASSERT_TRUE(RemoveTree(reflog));
    ASSERT_EQ(0, rename((reflog + ".saved").c_str(), reflog.c_str()));
  }
}

// Hands the stored catalog with the given hash, inflated into scratch, to
// inspect; false, with a failure, when it cannot be read.
bool InspectStoredCatalog(
    const std::string &storage, const std::string &scratch,
    const shash::Any &hash,
    const std::function<void(const catalog::Catalog &)> &inspect) {
  // The name is fixed, so two inspections must not run at once in the same scratch directory.
  const std::string plain = scratch + "/stored_catalog.plain";
  if (!zlib::DecompressPath2Path(storage + "/data/" + hash.MakePath(), plain)) {
    ADD_FAILURE() << "catalog " << hash.ToString() << " unreadable";
    return false;
  }
  bool attached = false;
  {
    // The inner block destroys the catalog before its file is unlinked. The reference passed to
    // inspect is valid only during that call.
    UniquePtr<catalog::Catalog> catalog(
        catalog::Catalog::AttachFreely("", plain, hash));
    EXPECT_TRUE(catalog.IsValid());
    attached = catalog.IsValid();
    if (attached) inspect(*catalog);
  }
  unlink(plain.c_str());
  return attached;
}

// Whether the stored root catalog names a nested catalog at path.
bool HasNestedCatalog(const std::string &storage, const std::string &scratch,
                      const shash::Any &root, const std::string &path) {
  // Also stays false when the catalog cannot be read; InspectStoredCatalog has then recorded a
  // failure, so the test does not pass by accident.
  bool found = false;
  InspectStoredCatalog(storage, scratch, root,
                       [&](const catalog::Catalog &catalog) {
                         shash::Any hash;
                         uint64_t size;
                         found = catalog.FindNested(PathString(path), &hash,
                                                    &size);
                       });
  return found;
}

std::set<std::string> Set(std::initializer_list<std::string> items) {
  return std::set<std::string>(items);
}

}  // anonymous namespace

// The publisher is not managed: the test mounts the overlay itself, and
// the lower directory holds what the read-only client mount would show,
// the published tree.
class T_Publish : public ::testing::Test {
 protected:
  virtual void SetUp() {
    if (getenv("KELVO_TEST_NETNS") == NULL)
      GTEST_SKIP() << "needs the private mount namespace of run_unit_tests";
    settings_ = MakeTestPublisherSettings();
    delete Publisher::Create(settings_);
    // Chosen after Create, so it applies to the publishers that the tests build from these
    // settings.
    settings_.GetTransaction()->SetUnionFsType("overlayfs");
    const SettingsSpoolArea &spool_area = settings_.transaction().spool_area();
    union_ = spool_area.union_mnt();
    rdonly_ = spool_area.readonly_mnt();
    scratch_ = spool_area.scratch_dir();
    work_ = spool_area.ovl_work_dir();
    // The kernel may refuse the mount even inside the namespace; the test is then skipped, not
    // failed.
    if (!MountOverlay()) {
      GTEST_SKIP() << "cannot mount an overlay (errno " << errno << ")";
    }
  }
  virtual void TearDown() {
    // False after a skip, and also when Rebase stopped between unmounting and mounting again.
    if (mounted_) umount(union_.c_str());
  }

  bool MountOverlay() {
    // The lower directory is the published tree, the upper one collects the changes, and the work
    // directory is the overlay's own.
    const std::string options = "lowerdir=" + rdonly_ + ",upperdir=" +
                                scratch_ + ",workdir=" + work_;
    mounted_ = mount("overlay", union_.c_str(), "overlay", 0,
                     options.c_str()) == 0;
    return mounted_;
  }
  // What a chroot of the read-only mount does: the lower directory shows
  // the union's tree and the scratch area starts empty.
  void Rebase() {
    const std::string copy = settings_.transaction().spool_area().workspace() +
                             "/rebase";
    // Removal fails if there is nothing to remove, so either a success or an absent directory will
    // do.
    ASSERT_TRUE(RemoveTree(copy) || !DirectoryExists(copy));
    // Copied through the union while it is mounted, so that deletions and replaced directories
    // have already taken effect. The -a option keeps links as links, and hard-linked files stay
    // linked, which BrokenHardlink depends on.
    ASSERT_TRUE(RunProgram({"cp", "-a", union_, copy}));
    // The overlay must be down before its directories are exchanged; changing them under a live
    // mount has no defined result.
    ASSERT_EQ(0, umount(union_.c_str()));
    // Noted at once, so TearDown does not unmount a second time if a later step fails.
    mounted_ = false;
    ASSERT_TRUE(RemoveTree(rdonly_));
    ASSERT_EQ(0, rename(copy.c_str(), rdonly_.c_str()));
    ASSERT_TRUE(RemoveTree(scratch_));
    ASSERT_TRUE(MkdirDeep(scratch_, 0755, true));
    // The work directory belongs to the former mount and is made anew together with the upper one.
    ASSERT_TRUE(RemoveTree(work_));
    ASSERT_TRUE(MkdirDeep(work_, 0700, true));
    ASSERT_TRUE(MountOverlay());
  }
  void Write(const std::string &path, const std::string &content) {
    ASSERT_TRUE(WriteTestFile(union_ + "/" + path, content)) << path;
  }
  std::string storage() const { return StorageDir(settings_); }
  // Opens the repository again instead of asking the publisher, whose own manifest may already be
  // ahead of what is published.
  unsigned RevisionSeenAfresh(const Publisher &publisher) {
    UniquePtr<Repository> repository(GetRepositoryFromPublisher(publisher));
    return repository->manifest()->revision();
  }

  SettingsPublisher settings_ = SettingsPublisher("sample.repo.test");
  std::string union_;
  std::string rdonly_;
  std::string scratch_;
  std::string work_;
  bool mounted_ = false;
};

TEST_F(T_Publish, AddChangeRemove) {
  UniquePtr<Publisher> publisher(new Publisher(settings_));
  const shash::Any root0 = publisher->manifest()->catalog_hash();
  const unsigned revision0 = publisher->manifest()->revision();

  publisher->Transaction();
  Write("file", "content");
  Write("empty", "");
  // The target is relative, so the link stays valid in the copy that Rebase makes.
  ASSERT_EQ(0, symlink("file", (union_ + "/link").c_str()));
  Write("a/b/c/deep", "deep down");
  publisher->Sync();
  publisher->Publish();
  const shash::Any root1 = publisher->manifest()->catalog_hash();
  // One Sync and one Publish together raise the revision by one.
  EXPECT_EQ(revision0 + 1, RevisionSeenAfresh(*publisher));
  EXPECT_EQ(Set({"+/file", "+/empty", "+/link", "+/a", "+/a/b", "+/a/b/c",
                 "+/a/b/c/deep"}),
            DiffRoots(*publisher, root0, root1));

  // Makes the first revision the lower layer, so that the deletions below are deletions of
  // published files.
  Rebase();
  publisher->Transaction();
  ASSERT_EQ(0, unlink((union_ + "/file").c_str()));
  Write("empty", "not any more");
  // A replaced directory: the new one hides everything below the old.
  ASSERT_TRUE(RemoveTree(union_ + "/a"));
  Write("a/new", "new");
  publisher->Sync();
  publisher->Publish();
  const shash::Any root2 = publisher->manifest()->catalog_hash();
  EXPECT_EQ(revision0 + 2, RevisionSeenAfresh(*publisher));
  // The directory /a exists before and after, so it counts as changed, while each entry of its old
  // tree is reported as removed.
  EXPECT_EQ(Set({"-/file", "~/empty", "~/a", "-/a/b", "-/a/b/c",
                 "-/a/b/c/deep", "+/a/new"}),
            DiffRoots(*publisher, root1, root2));
}

TEST_F(T_Publish, TwoSyncsInOneTransaction) {
  UniquePtr<Publisher> publisher(new Publisher(settings_));
  const shash::Any root0 = publisher->manifest()->catalog_hash();
  const unsigned revision0 = publisher->manifest()->revision();

  publisher->Transaction();
  Write("one", "1");
  publisher->Sync();
  // Sync already moves the publisher's manifest and base hash, before anything is published.
  const shash::Any between = publisher->manifest()->catalog_hash();
  EXPECT_EQ(between, publisher->settings().transaction().base_hash());
  // Empties the scratch area in the middle of the transaction, so the second sync finds only
  // "two".
  Rebase();
  Write("two", "2");
  publisher->Sync();
  publisher->Publish();
  const shash::Any root = publisher->manifest()->catalog_hash();
  // Each sync makes a revision of its own, which gives 2 for a single Publish.
  EXPECT_EQ(revision0 + 2, RevisionSeenAfresh(*publisher));
  EXPECT_EQ(Set({"+/one", "+/two"}), DiffRoots(*publisher, root0, root));
  // The root in between was never published by itself, but its catalogs are stored and can be
  // compared.
  EXPECT_EQ(Set({"+/two"}), DiffRoots(*publisher, between, root));
}

TEST_F(T_Publish, DryRun) {
  settings_.GetTransaction()->SetDryRun(true);
  UniquePtr<Publisher> publisher(new Publisher(settings_));
  const shash::Any root0 = publisher->manifest()->catalog_hash();
  publisher->Transaction();
  const shash::Any base0 = publisher->settings().transaction().base_hash();
  // Counted after Transaction, so that the comparison below covers the sync alone.
  const unsigned stored = CountFiles(storage());
  Write("file", "content");
  Write("dir/inner", "content");
  LogCapture log;
  publisher->Sync();
  EXPECT_FALSE(log.Contains("New revision"));
  // No object, catalog or other file was added, although the sync had two new files to process.
  EXPECT_EQ(stored, CountFiles(storage()));
  EXPECT_EQ(base0, publisher->settings().transaction().base_hash());
  EXPECT_EQ(root0, publisher->manifest()->catalog_hash());
  EXPECT_EQ(root0, base0);
}

TEST_F(T_Publish, BrokenHardlink) {
  UniquePtr<Publisher> publisher(new Publisher(settings_));
  publisher->Transaction();
  Write("x", "linked");
  ASSERT_EQ(0, link((union_ + "/x").c_str(), (union_ + "/y").c_str()));
  LogCapture log;
  publisher->Sync();
  publisher->Publish();
  // Published as two independent files.
  EXPECT_TRUE(log.Contains("Warning: Found file with linkcount > 1"));
  // The copy keeps x and y as two names of one file, so the lower layer now has the link count of
  // 2 that the overlay cannot preserve on writing.
  Rebase();

  publisher->Transaction();
  const shash::Any root = publisher->manifest()->catalog_hash();
  const unsigned revision = publisher->manifest()->revision();
  Write("x", "changed");  // copies x up, away from its second lower link
  try {
    publisher->Sync();
    ADD_FAILURE() << "copied-up hard link accepted";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string::npos,
              std::string(e.what()).find(
                  "OverlayFS has copied-up a file (" + union_ +
                  "/x) with existing hardlinks in lowerdir (linkcount 2)"))
        << e.what();
  }
  // The refused sync leaves manifest, revision and base hash as they were at the start of the
  // transaction.
  EXPECT_EQ(root, publisher->manifest()->catalog_hash());
  EXPECT_EQ(revision, publisher->manifest()->revision());
  EXPECT_EQ(root, publisher->settings().transaction().base_hash());

  // Deleting x leaves a deletion in the scratch area in place of the copied file, and the same
  // transaction can be synchronised again.
  ASSERT_EQ(0, unlink((union_ + "/x").c_str()));
  publisher->Sync();
  publisher->Publish();
  // Only one step further: the failed sync used up no revision number.
  EXPECT_EQ(revision + 1, publisher->manifest()->revision());
  EXPECT_EQ(Set({"-/x"}),
            DiffRoots(*publisher, root, publisher->manifest()->catalog_hash()));
}

// A reflog that cannot be stored fails the publication before the manifest
// that would name it is signed and stored.
TEST_F(T_Publish, FailedReflogUploadStoresNoManifest) {
  UniquePtr<Publisher> publisher(new Publisher(settings_));
  publisher->Transaction();
  Write("file", "content");
  publisher->Sync();
  // Read after Sync, so that any difference found below is the work of Publish.
  const std::string stored_manifest = Slurp(storage() + "/.kelvopublished");
  const std::string stored_reflog = Slurp(storage() + "/.kelvoreflog");
  BlockReflog(storage(), true);

  EXPECT_EQ("cannot write reflog to storage",
            RefusalOf([&]() { publisher->Publish(); }));
  EXPECT_EQ(stored_manifest, Slurp(storage() + "/.kelvopublished"));
  // The transaction stays open, which is what allows the second Publish further down.
  EXPECT_TRUE(publisher->in_transaction().IsSet());

  BlockReflog(storage(), false);
  // The real reflog is back and unchanged, so the second attempt starts from the same storage as
  // the first.
  EXPECT_EQ(stored_reflog, Slurp(storage() + "/.kelvoreflog"));
  publisher->Publish();
  EXPECT_NE(stored_manifest, Slurp(storage() + "/.kelvopublished"));
  EXPECT_NE(stored_reflog, Slurp(storage() + "/.kelvoreflog"));
}

// A sync whose spooler has failed an upload in this transaction commits no
// catalog: the publisher's manifest, its base hash and the stored manifest
// stay at the last good sync.
TEST_F(T_Publish, FailedSyncMovesNothing) {
  UniquePtr<Publisher> publisher(new Publisher(settings_));
  const shash::Any root0 = publisher->manifest()->catalog_hash();
  const unsigned revision0 = publisher->manifest()->revision();
  publisher->Transaction();
  Write("one", "1");
  publisher->Sync();
  const shash::Any root1 = publisher->manifest()->catalog_hash();
  const uint64_t revision1 = publisher->manifest()->revision();
  const std::string stored_manifest = Slurp(storage() + "/.kelvopublished");
  // The blocked reflog serves to make one upload of this publisher fail. The storage works again
  // right after, but the failure still counts for the transaction.
  BlockReflog(storage(), true);
  EXPECT_EQ("cannot write reflog to storage",
            RefusalOf([&]() { publisher->Publish(); }));
  BlockReflog(storage(), false);

  Rebase();
  Write("two", "2");
  {
    LogCapture quiet;
    // The storage could take the new file by now; the refusal comes from the earlier failed
    // upload.
    EXPECT_EQ("cannot write change set to storage",
              RefusalOf([&]() { publisher->Sync(); }));
  }
  EXPECT_EQ(root1, publisher->manifest()->catalog_hash());
  EXPECT_EQ(revision1, publisher->manifest()->revision());
  EXPECT_EQ(root1, publisher->settings().transaction().base_hash());
  EXPECT_EQ(stored_manifest, Slurp(storage() + "/.kelvopublished"));

  // What was synchronised before the failure can still be published
  publisher->Publish();
  // The one sync that succeeded gives one revision; "two" appears neither in the count nor in the
  // diff.
  EXPECT_EQ(revision0 + 1, RevisionSeenAfresh(*publisher));
  EXPECT_EQ(Set({"+/one"}), DiffRoots(*publisher, root0,
                                      publisher->manifest()->catalog_hash()));
}

// Removing the marker of a nested catalog folds the catalog back into its
// parent; the directory and its files stay.
TEST_F(T_Publish, RemovedMarkerRemovesNestedCatalog) {
  UniquePtr<Publisher> publisher(new Publisher(settings_));
  const std::string workspace =
      settings_.transaction().spool_area().workspace();
  publisher->Transaction();
  Write("n/.kelvocatalog", "");
  Write("n/file", "inside");
  publisher->Sync();
  publisher->Publish();
  const shash::Any root1 = publisher->manifest()->catalog_hash();
  // Makes sure that there is a nested catalog to lose, or the check after the removal would prove
  // nothing.
  ASSERT_TRUE(HasNestedCatalog(storage(), workspace, root1, "/n"));

  Rebase();
  publisher->Transaction();
  ASSERT_EQ(0, unlink((union_ + "/n/.kelvocatalog").c_str()));
  publisher->Sync();
  publisher->Publish();
  const shash::Any root2 = publisher->manifest()->catalog_hash();
  EXPECT_FALSE(HasNestedCatalog(storage(), workspace, root2, "/n"));
  // The entry of n/file moves into the parent catalog, which is no change to the file, so it is
  // not listed. Besides the marker, only the directory changes.
  EXPECT_EQ(Set({"-/n/.kelvocatalog", "~/n"}),
            DiffRoots(*publisher, root1, root2));
}

// Clients take a manifest only when it is not older than the root catalog
// they have mounted, so every manifest stored carries its publication time.
TEST_F(T_Publish, StoredManifestCarriesPublicationTime) {
  UniquePtr<Publisher> publisher(new Publisher(settings_));
  const std::string workspace =
      settings_.transaction().spool_area().workspace();
  struct Step {
    const char *what;
    std::function<void()> run;
  };
  // The steps run in this order on one publisher, and each is compared with the manifest of the
  // step before. The first does nothing, because it looks at the manifest that Create stored in
  // SetUp.
  const Step steps[] = {
      {"create", []() {}},
      {"publish",
       [&]() {
         publisher->Transaction();
         Write("file", "content");
         publisher->Sync();
         publisher->Publish();
       }},
      {"tag edit",
       [&]() {
         // Leaves no pending changes behind; this step edits a tag and publishes without a Sync.
         Rebase();
         publisher->Transaction();
         history::History::Tag tag;
         tag.name = "release";
         tag.root_hash = publisher->manifest()->catalog_hash();
         tag.revision = publisher->manifest()->revision();
         publisher->EditTags(std::vector<history::History::Tag>(1, tag),
                             std::vector<std::string>());
         publisher->Publish();
       }},
  };

  std::string previous_text;
  uint64_t previous_time = 0;
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    // A step that kept the stamp it found would show the time of the step
    // before it: the clock passes that time first.  The repository was
    // created before the first step.
    uint64_t started = 0;
    if (previous_time > 0) {
      // Stamps count whole seconds. After a stamp of 100 the step starts at 101 or later, so a
      // manifest that kept the 100 fails the comparison with started.
      while (static_cast<uint64_t>(time(NULL)) <= previous_time)
        usleep(20000);
      started = static_cast<uint64_t>(time(NULL));
    }
    step.run();
    UniquePtr<manifest::Manifest> stored(
        manifest::Manifest::LoadFile(storage() + "/.kelvopublished"));
    ASSERT_TRUE(stored.IsValid());
    // In the first round the former text is empty; later it shows that the step really replaced
    // the stored manifest.
    EXPECT_NE(previous_text, stored->ExportString()) << "nothing stored";
    EXPECT_EQ(publisher->manifest()->ExportString(), stored->ExportString());

    uint64_t last_modified = 0;
    ASSERT_TRUE(InspectStoredCatalog(
        storage(), workspace, stored->catalog_hash(),
        [&](const catalog::Catalog &root) {
          last_modified = root.GetLastModified();
        }));
    // Rules out zero, with which the next comparison would hold for any stamp.
    ASSERT_LT(0u, last_modified);
    EXPECT_LE(last_modified, stored->publish_timestamp());
    EXPECT_LE(previous_time, stored->publish_timestamp());
    EXPECT_LE(started, stored->publish_timestamp());
    // Seconds, not a finer unit.
    EXPECT_GE(static_cast<uint64_t>(time(NULL)), stored->publish_timestamp());
    previous_text = stored->ExportString();
    previous_time = stored->publish_timestamp();
  }
}

// Failures that need no mount.
class T_PublishRefusals : public ::testing::Test {};

TEST_F(T_PublishRefusals, Refusals) {
  SettingsPublisher settings = MakeTestPublisherSettings();
  delete Publisher::Create(settings);
  const std::string storage = StorageDir(settings);

  {
    UniquePtr<Publisher> publisher(new Publisher(settings));
    const unsigned stored = CountFiles(storage);
    // No transaction was opened, so Publish has to refuse before it writes anything; the file
    // count confirms that.
    EXPECT_EQ("cannot publish outside transaction",
              RefusalOf([&]() { publisher->Publish(); }));
    EXPECT_EQ(stored, CountFiles(storage));
  }

  // The archive engine has no setting that names its archive: even an
  // archive in the working directory is left alone.
  ASSERT_TRUE(WriteTestFile("tar_content/file", "x"));
  ASSERT_TRUE(MakeTarball("tar_content", {"file"}, "tar_file"));
  struct Row {
    std::string union_type;
    std::string refusal;
  };
  const Row rows[] = {
      {"", "unknown union file system"},
      {"tarball", "cannot initialize union file system engine"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.union_type);
    SettingsPublisher adjusted = settings;
    // An empty type leaves the settings as they are, without a union file system; that is the
    // first row's case.
    if (!row.union_type.empty())
      adjusted.GetTransaction()->SetUnionFsType(row.union_type);
    UniquePtr<Publisher> publisher(new Publisher(adjusted));
    publisher->Transaction();
    const shash::Any root = publisher->manifest()->catalog_hash();
    EXPECT_EQ(row.refusal, RefusalOf([&]() { publisher->Sync(); }));
    // The refusal comes before any catalog is committed, so the root is still that of the start.
    EXPECT_EQ(root, publisher->manifest()->catalog_hash());
    // Refused again, not half-built objects reused.
    EXPECT_EQ(row.refusal, RefusalOf([&]() { publisher->Sync(); }));
    // Ends the transaction, so that the next publisher on the same repository can open its own.
    publisher->Abort();
  }
  unlink("tar_file");

  // A repository without a reflog: nothing is synchronised or signed.
  ASSERT_EQ(0, unlink((storage + "/.kelvoreflog").c_str()));
  // With a type set, the refusal cannot be the one for an unknown union file system from the table
  // above.
  settings.GetTransaction()->SetUnionFsType("aufs");
  UniquePtr<Publisher> publisher(new Publisher(settings));
  publisher->Transaction();
  const unsigned stored = CountFiles(storage);
  EXPECT_EQ("repository has no reflog",
            RefusalOf([&]() { publisher->Sync(); }));
  EXPECT_EQ("repository has no reflog",
            RefusalOf([&]() { publisher->Publish(); }));
  // Both calls were refused before they stored a file, and the transaction is still open
  // afterwards.
  EXPECT_EQ(stored, CountFiles(storage));
  EXPECT_TRUE(publisher->in_transaction().IsSet());
}

}  // namespace publish
