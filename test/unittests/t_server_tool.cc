/*
 * Exercises the setup and fetch helpers of ServerTool, the parameter descriptions of commands, and
 * the DirSpec and CatalogTestTool helpers. The ServerTool tests first initialise a download or
 * signature manager and then inspect it or use it to fetch manifests and a reflog from a
 * repository generated on disk. The DirSpec tests build a directory tree in memory, edit it,
 * publish it as catalogs and read it back. Files that a test writes itself go to the fixture's
 * scratch directory, which is removed after each test.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/catalog.h"
#include "kelvo/crypto/signature.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/manifest.h"
#include "kelvo/object_fetcher.h"
#include "kelvo/reflog.h"
#include "kelvo/server_tool.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/zidevezori_command.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/log_capture.h"

class T_ServerTool : public ::testing::Test {
 protected:
  virtual void SetUp() {
    scratch_ = GetCurrentWorkingDirectory() + "/kelvo_ut_server_tool";
    // A fatal failure here skips the test body, so no test runs without its scratch directory.
    ASSERT_TRUE(MkdirDeep(scratch_, 0755));
  }
  virtual void TearDown() { RemoveTree(scratch_); }

  std::string scratch_;
};

TEST_F(T_ServerTool, Parameters) {
  const struct {
    zidevezori::Parameter param;
    bool optional;
    bool switch_only;
  } cases[] = {
      {zidevezori::Parameter::Mandatory('r', "repository"), false, false},
      {zidevezori::Parameter::Optional('t', "tag"), true, false},
      {zidevezori::Parameter::Switch('f', "force"), true, true},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // The flags are read from a copy, which shows that they survive copying as well as
    // construction.
    const zidevezori::Parameter copy = cases[i].param;
    EXPECT_EQ(cases[i].optional, copy.optional()) << i;
    EXPECT_EQ(!cases[i].optional, copy.mandatory()) << i;
    EXPECT_EQ(cases[i].switch_only, copy.switch_only()) << i;
  }
  EXPECT_EQ('r', cases[0].param.key());
  EXPECT_EQ("repository", cases[0].param.description());
  // A switch takes no value and therefore has to be optional; false, true asks for a mandatory
  // switch and trips the assertion. The pattern matches the text of the asserted expression, with
  // the pipes escaped for the regex, so renaming either member breaks this test, and so does a
  // build without assertions.
  EXPECT_DEATH(zidevezori::Parameter('x', "mandatory switch", false, true),
               "!switch_only_ \\|\\| optional_");
}

TEST_F(T_ServerTool, Managers) {
  ServerTool tool;
  ASSERT_TRUE(tool.InitDownloadManager(false, "", 1));
  download::DownloadManager *first = tool.download_manager();
  // A later call changes nothing, redirects and proxy included.
  EXPECT_TRUE(tool.InitDownloadManager(true, "http://127.0.0.1:3128", 1));
  EXPECT_EQ(first, tool.download_manager());
  // The second call reported success, yet the proxy it passed is not in the list: the first
  // configuration wins.
  EXPECT_EQ("", tool.download_manager()->GetProxyList());

  ServerTool verifier;
  // Empty paths are no error; the manager comes up without public keys and without a certificate.
  EXPECT_TRUE(verifier.InitSignatureManager("", "", ""));
  EXPECT_EQ("", verifier.signature_manager()->GetActivePubkeys());
  EXPECT_EQ("", verifier.signature_manager()->GetCertificate());

  // A certificate with another key's private key.
  signature::SignatureManager a, b;
  a.Init();
  b.Init();
  a.GenerateCertificate("a.test.io");
  b.GenerateCertificate("b.test.io");
  const std::string crt = scratch_ + "/a.crt";
  const std::string key = scratch_ + "/b.key";
  // Certificate and key come from different managers on purpose, and both are written out before
  // Fini ends the managers they are read from.
  ASSERT_TRUE(SafeWriteToFile(a.GetCertificate(), crt, 0600));
  ASSERT_TRUE(SafeWriteToFile(b.GetPrivateKey(), key, 0600));
  a.Fini();
  b.Fini();
  {
    ServerTool signer;
    LogCapture log;
    EXPECT_FALSE(signer.InitSignatureManager("", crt, key));
    EXPECT_TRUE(log.Contains(kLogKelvo, "doesn't seem to match certificate"));
    // After the mismatch the private key is not kept, so the manager cannot be left holding half
    // of a wrong pair.
    EXPECT_EQ("", signer.signature_manager()->GetPrivateKey());
  }
  {
    ServerTool signer;
    LogCapture log;
    EXPECT_FALSE(signer.InitSignatureManager(scratch_ + "/none.pub"));
    EXPECT_TRUE(log.Contains(kLogKelvo, "failed to load public repo key"));
  }
}

TEST_F(T_ServerTool, Repository) {
  CatalogTestTool tester("server_tool_repo");
  ASSERT_TRUE(tester.Init());
  // repo_name() is used as a filesystem path, here and for the local manifest below; the name that
  // the manifest is checked against is kRepoName. The two are not interchangeable.
  const std::string url = "file://" + tester.repo_name();
  const shash::Any root = tester.manifest()->catalog_hash();

  ServerTool tool;
  ASSERT_TRUE(tool.InitDownloadManager(false, ""));
  ASSERT_TRUE(tool.InitSignatureManager(tester.public_key()));

  // The published manifest verifies against the generated certificate and
  // whitelist.
  UniquePtr<manifest::Manifest> fetched(
      tool.FetchRemoteManifest(url, CatalogTestTool::kRepoName));
  ASSERT_TRUE(fetched.IsValid());
  EXPECT_EQ(root, fetched->catalog_hash());
  EXPECT_EQ(tester.manifest()->history(), fetched->history());

  // The suffix is changed but the digest is not. The fetch below still succeeds, so the base hash
  // is compared without regard to the suffix.
  shash::Any other_suffix(root);
  other_suffix.suffix = shash::kSuffixNone;
  fetched = tool.FetchRemoteManifest(url, CatalogTestTool::kRepoName,
                                     other_suffix);
  EXPECT_TRUE(fetched.IsValid());
  {
    // This time the digest itself differs and the suffix is that of a catalog, so the refusal is
    // due to the digest alone.
    shash::Any other(shash::kSha1, shash::kSuffixCatalog);
    other.Randomize(3);
    LogCapture log;
    fetched = tool.FetchRemoteManifest(url, CatalogTestTool::kRepoName, other);
    EXPECT_FALSE(fetched.IsValid());
    EXPECT_TRUE(log.Contains(kLogKelvo, "base hash does not match manifest"));
  }
  {
    LogCapture log;
    fetched = tool.FetchRemoteManifest(url, "wrong.name.io");
    EXPECT_FALSE(fetched.IsValid());
    EXPECT_TRUE(log.Contains(kLogKelvo, "failed to fetch repository manifest"));
  }
  // A manifest signed after a change verifies as well.
  tester.manifest()->set_revision(tester.manifest()->revision() + 5);
  // The raised revision exists only in memory until this call publishes it; fetching earlier would
  // return the old one.
  tester.UpdateManifest();
  fetched = tool.FetchRemoteManifest(url, CatalogTestTool::kRepoName);
  ASSERT_TRUE(fetched.IsValid());
  EXPECT_EQ(tester.manifest()->revision(), fetched->revision());

  UniquePtr<manifest::Manifest> local(
      tool.OpenLocalManifest(tester.repo_name() + "/.kelvopublished"));
  ASSERT_TRUE(local.IsValid());
  // The root hash taken at the start still holds, since only the revision was changed in between.
  EXPECT_EQ(root, local->catalog_hash());
  EXPECT_FALSE(UniquePtr<manifest::Manifest>(
                   tool.OpenLocalManifest(scratch_ + "/none")).IsValid());

  UniquePtr<manifest::Reflog> reflog(
      tool.CreateEmptyReflog(scratch_, CatalogTestTool::kRepoName));
  ASSERT_TRUE(reflog.IsValid());
  EXPECT_EQ(0u, reflog->CountEntries());

  LocalObjectFetcher<catalog::Catalog, history::SqliteHistory, manifest::Reflog>
      fetcher(tester.repo_name(), scratch_);
  // Passing a checksum claims that a reflog exists. When the repository has none, the fetch
  // returns NULL and logs the contradiction instead of treating the reflog as merely absent.
  shash::Any absent(shash::kSha1);
  absent.Randomize(9);
  LogCapture log;
  EXPECT_TRUE(tool.FetchReflog(&fetcher, CatalogTestTool::kRepoName, absent) ==
              NULL);
  EXPECT_TRUE(log.Contains(kLogKelvo, "not found but reflog checksum is present"));
}

// What the other suites rely on of the catalog test tool.
TEST_F(T_ServerTool, DirSpecItems) {
  // Parents have to be added before their children: void was never added, so both a file and a
  // nested catalog there are refused. A name may repeat under another parent, as dir/dir does, but
  // not under the same one.
  DirSpec spec;
  EXPECT_TRUE(spec.AddDirectory("dir", "", 4096));
  EXPECT_FALSE(spec.AddDirectory("dir", "", 4096));
  EXPECT_FALSE(spec.AddFile("f", "void", "0000000000000000000000000000000000000002", 1));
  EXPECT_TRUE(spec.AddFile("file1", "dir", "0000000000000000000000000000000000000002", 1));
  EXPECT_TRUE(spec.AddFile("file3", "", "0000000000000000000000000000000000000003", 1));
  EXPECT_TRUE(spec.AddDirectory("dir", "dir", 4096));
  EXPECT_TRUE(spec.AddFile("f", "dir/dir", "0000000000000000000000000000000000000004", 1));
  EXPECT_TRUE(spec.AddDirectory("deep", "dir/dir", 4096));
  EXPECT_TRUE(spec.AddNestedCatalog("dir/dir"));
  EXPECT_FALSE(spec.AddNestedCatalog("void"));
  // The seven are /dir, /dir/file1, /file3, /dir/dir, its children f and deep, and the
  // .kelvocatalog marker that AddNestedCatalog put there. Refused calls add nothing.
  EXPECT_EQ(7u, spec.NumItems());

  // The leading slash is optional for entries below a directory, but a top-level entry such as
  // /file3 is not found without it.
  const struct {
    const char *path;
    bool found;
  } items[] = {
      {"dir/file1", true}, {"/dir/file1", true}, {"/file3", true},
      {"file3", false},    {"dir/void", false},
  };
  for (unsigned i = 0; i < sizeof(items) / sizeof(items[0]); ++i)
    EXPECT_EQ(items[i].found, spec.Item(items[i].path) != NULL) << items[i].path;

  // Removal takes four of the seven items. Directories and nested catalogs are queried separately
  // from items, so these have to forget the subtree too.
  spec.RemoveItemRec("dir/dir");
  EXPECT_TRUE(spec.Item("dir/dir") == NULL);
  EXPECT_TRUE(spec.Item("dir/dir/f") == NULL);
  EXPECT_TRUE(spec.Item("dir/dir/deep") == NULL);
  EXPECT_TRUE(spec.Item("dir/dir/.kelvocatalog") == NULL);
  EXPECT_FALSE(spec.HasDir("dir/dir"));
  EXPECT_FALSE(spec.HasDir("dir/dir/deep"));
  EXPECT_TRUE(spec.nested_catalogs().empty());
  EXPECT_TRUE(spec.Item("dir/file1") != NULL);

  std::string text;
  spec.ToString(&text);
  // Top-level entries precede the contents of /dir, which is neither insertion order nor plain
  // path order.
  EXPECT_EQ("D /dir\nF /file3\nF /dir/file1\n", text);
}

TEST_F(T_ServerTool, DirSpecRoundTrip) {
  CatalogTestTool tester("dirspec_round_trip");
  ASSERT_TRUE(tester.Init());

  DirSpec first;
  EXPECT_TRUE(first.AddDirectory("dir", "", 4096));
  EXPECT_TRUE(first.AddFile("file1", "dir", "0000000000000000000000000000000000000002", 10));
  EXPECT_TRUE(first.AddDirectory("nested", "dir", 4096));
  EXPECT_TRUE(first.AddFile("inner", "dir/nested", "0000000000000000000000000000000000000003", 10));
  EXPECT_TRUE(first.LinkFile("link", "dir", "file1", 5));
  EXPECT_TRUE(first.AddNestedCatalog("dir/nested"));
  DirSpec second;
  EXPECT_TRUE(second.AddDirectory("other", "", 4096));
  EXPECT_TRUE(second.AddFile("only", "other", "0000000000000000000000000000000000000004", 10));

  ASSERT_TRUE(tester.Apply("first", first));
  ASSERT_TRUE(tester.Apply("second", second));
  // Init contributes the first history entry and each Apply one more, so the spec at index i
  // belongs to history entry i + 1.
  ASSERT_EQ(3u, tester.history().size());

  const DirSpec *specs[] = {&first, &second};
  for (unsigned i = 0; i < 2; ++i) {
    DirSpec read_back;
    ASSERT_TRUE(tester.DirSpecAtRootHash(tester.history()[i + 1].second,
                                         &read_back));
    std::string expected, actual;
    specs[i]->ToString(&expected);
    read_back.ToString(&actual);
    // The comparison goes through the printed form, which for files and directories gives kind and
    // path but neither hash nor size.
    EXPECT_EQ(expected, actual) << i;
  }

  catalog::DirectoryEntry entry;
  EXPECT_TRUE(tester.FindEntry(tester.history()[1].second, "/dir/nested/inner",
                               &entry));
  // Applying a spec replaces the whole tree instead of adding to it: /dir from the first spec is
  // gone in the second revision.
  EXPECT_FALSE(tester.FindEntry(tester.history()[2].second, "/dir", &entry));
  char *nested_hash = NULL;
  ASSERT_TRUE(tester.LookupNestedCatalogHash(tester.history()[1].second,
                                             "/dir/nested", &nested_hash));
  // Forty hex digits make up a SHA-1 digest, so the string carries no suffix letter.
  EXPECT_EQ(40u, strlen(nested_hash));
  // The lookup hands over a C string that the caller has to release with free, not delete.
  free(nested_hash);
  // /dir exists in this revision but is an ordinary directory, not the root of a nested catalog,
  // so the lookup fails.
  EXPECT_FALSE(tester.LookupNestedCatalogHash(tester.history()[1].second,
                                              "/dir", &nested_hash));
}
