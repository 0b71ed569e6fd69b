/*
 * Checks how SettingsBuilder turns an alias, a URL or a running enter session into repository and
 * publisher settings, and which message and failure kind it throws when it refuses. The fixture
 * points the system paths into a temporary directory. Each test then writes configuration files
 * there, calls the builder and compares the resulting settings with what the files say. One
 * builder often serves several calls in a row, so the tests also cover what it keeps between them,
 * namely the options of the last named repository. Steps build on the files written earlier in the
 * same test, so their order matters.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/options.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/settings.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"
#include "test/unittests/publish/test_util.h"

namespace publish {

namespace {

// Forty hexadecimal digits, the length of a SHA-1 digest. The tests store this text as an
// attribute of the read-only directory and also parse it to get the base hash they expect.
const char *kRootHash = "0123456789abcdef0123456789abcdef01234567";

// The message of the EPublish that f throws and its kind; "" when nothing
// is thrown.
template <typename F>
std::string FailureOf(F f, EPublish::EFailures *kind) {
  // Catches EPublish alone, so an exception of another type leaves this function and fails the
  // test. When f returns normally, kind keeps its old value. The callers therefore reset it to
  // kFailUnspecified before a check, or a kind left by an earlier refusal could pass for the new
  // one.
  try {
    f();
  } catch (const EPublish &e) {
    *kind = e.failure();
    return e.msg();
  }
  return "";
}

// Passes data and size instead of a C string, so the stored value has no terminating zero byte.
// With flags 0, setxattr creates the attribute or replaces an existing one.
bool SetXattr(const std::string &path, const std::string &name,
              const std::string &value) {
  return setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) ==
         0;
}

}  // anonymous namespace

// Every test works on its own configuration directory, machine-wide file,
// spool root and enter-session marker below the sandbox.
class T_SettingsBuilder : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs with paths that are
  // only half redirected.
  virtual void SetUp() {
    base_ = CreateTempDir(GetCurrentWorkingDirectory() + "/kelvo_ut_builder");
    ASSERT_FALSE(base_.empty());
    config_dir_ = base_ + "/repositories.d";
    ASSERT_TRUE(MkdirDeep(config_dir_, 0755, true));
    // The paths are changed in place through this pointer, and they must be set before a test
    // creates its builder. The directories for the spool and the enter marker are only named here,
    // not created, so each test starts without a mount and outside an enter session.
    SystemPaths *paths = GetSystemPaths();
    paths->config_dir = config_dir_;
    paths->server_local = base_ + "/server.local";
    paths->spool_root = base_ + "/spool";
    paths->enter_marker = base_ + "/.kelvoenter";
    user_ = GetUserName();
    ASSERT_FALSE(user_.empty());
  }
  virtual void TearDown() { RemoveTree(base_); }

  // Creates the alias directory when needed and replaces the file as a whole, which the tests that
  // rewrite a configuration rely on. The ASSERT macros return from this helper only; the calling
  // test carries on with the failure recorded.
  void Write(const std::string &alias, const std::string &file,
             const std::string &content) {
    const std::string dir = config_dir_ + "/" + alias;
    ASSERT_TRUE(MkdirDeep(dir, 0755, true));
    ASSERT_TRUE(SafeWriteToFile(content, dir + "/" + file, 0644));
  }

  // A server.conf with the three mandatory keys and more.
  void WriteServerConf(const std::string &alias, const std::string &more) {
    Write(alias, "server.conf",
          "KELVO_REPOSITORY_TYPE=stratum0\n"
          "KELVO_USER=" + user_ + "\n"
          "KELVO_UPSTREAM_STORAGE=local," + base_ + "/srv/txn," + base_ +
              "/srv\n" + more);
  }

  // True when the file system of the spool root keeps user attributes.
  bool HasXattrs() {
    const std::string probe = base_ + "/xattr_probe";
    CreateFile(probe, 0600);
    // Only ENOTSUP counts as missing support. Another error, such as a full disk, yields true, so
    // the test goes on and fails visibly at its own SetXattr instead of being skipped. errno is
    // read only after a failed call, because || stops at a success.
    const bool result = SetXattr(probe, "user.probe", "x") || errno != ENOTSUP;
    unlink(probe.c_str());
    return result;
  }

  // As a member it is constructed before SetUp changes the paths and destroyed after TearDown has
  // removed the sandbox.
  SystemPathsGuard paths_guard_;
  std::string base_;
  std::string config_dir_;
  std::string user_;
};

// An empty alias means the one repository there is. The test goes through zero, one and two
// directories with the same builder: none and several are both invocation errors, and only exactly
// one is picked.
TEST_F(T_SettingsBuilder, SingleAlias) {
  SettingsBuilder builder;
  EPublish::EFailures kind = EPublish::kFailUnspecified;
  EXPECT_EQ("no repositories available in " + config_dir_,
            FailureOf([&] { builder.CreateSettingsRepository(""); }, &kind));
  EXPECT_EQ(EPublish::kFailInvocation, kind);
  // The refused call has read no configuration, so nothing is managed yet. The same query turns
  // true below, once the server.conf of b.repo has been read.
  EXPECT_FALSE(builder.IsManagedRepository());

  WriteServerConf("b.repo", "");
  // Files beside the repository directories don't count.
  ASSERT_TRUE(SafeWriteToFile("", config_dir_ + "/README", 0644));
  EXPECT_EQ("b.repo", builder.CreateSettingsRepository("").fqrn());
  EXPECT_TRUE(builder.IsManagedRepository());
  UniquePtr<SettingsPublisher> publisher(builder.CreateSettingsPublisher(""));
  EXPECT_EQ("b.repo", publisher->fqrn());

  // Created after b.repo but listed before it in the expected message, so the list has to be
  // sorted by name and not by creation.
  WriteServerConf("a.repo", "");
  kind = EPublish::kFailUnspecified;
  const std::string multiple = "multiple repositories available in " +
                               config_dir_ + ":\n  a.repo\n  b.repo";
  EXPECT_EQ(multiple,
            FailureOf([&] { builder.CreateSettingsRepository(""); }, &kind));
  EXPECT_EQ(EPublish::kFailInvocation, kind);
  kind = EPublish::kFailUnspecified;
  EXPECT_EQ(multiple,
            FailureOf([&] { builder.CreateSettingsPublisher(""); }, &kind));
  EXPECT_EQ(EPublish::kFailInvocation, kind);
  // An explicit alias still works with two repositories present; the ambiguity concerns the empty
  // alias only.
  EXPECT_EQ("a.repo", builder.CreateSettingsRepository("a.repo").fqrn());

  // The directory given at construction or later replaces the default.
  SettingsBuilder elsewhere(base_ + "/nothing");
  EXPECT_EQ("no repositories available in " + base_ + "/nothing",
            FailureOf([&] { elsewhere.CreateSettingsRepository(""); }, &kind));
  elsewhere.SetConfigPath(config_dir_);
  EXPECT_EQ("a.repo", elsewhere.CreateSettingsRepository("a.repo").fqrn());
}

// A repository can be given as a URL, whose last path component becomes its name. The test
// separates this from an alias: a URL leaves the loaded options alone, obeys the same rules for
// names and is turned down for publishing.
TEST_F(T_SettingsBuilder, RepositoryByUrl) {
  SettingsBuilder builder;
  const struct {
    const char *url;
    const char *fqrn;
  } cases[] = {
      {"http://kelvo.test/kelvo/a.repo.test", "a.repo.test"},
      {"HTTPS://KELVO.TEST/kelvo/B_repo-2/", "B_repo-2"},
      {"file:///srv/kelvo/c.repo", "c.repo"},
      {"File://localhost/d", "d"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const SettingsRepository settings =
        builder.CreateSettingsRepository(cases[i].url);
    EXPECT_EQ(cases[i].fqrn, settings.fqrn());
    EXPECT_EQ(cases[i].url, settings.url());
  }
  // Nothing was read.
  EXPECT_TRUE(builder.options_mgr() == NULL);
  EXPECT_FALSE(builder.IsManagedRepository());

  // A URL does not replace the options of the last named repository.
  WriteServerConf("named.repo", "");
  builder.CreateSettingsRepository("named.repo");
  // The pointer is kept to compare identity: if the builder loaded new options for a URL or a
  // refused name, it would hold another manager than this one.
  OptionsManager *options_mgr = builder.options_mgr();
  ASSERT_TRUE(options_mgr != NULL);
  builder.CreateSettingsRepository("http://kelvo.test/kelvo/a.repo.test");
  EXPECT_EQ(options_mgr, builder.options_mgr());

  // The name of a URL, and an alias, become path components.
  const char *refused[] = {"https://kelvo.test/kelvo/bad!name",
                           "http://kelvo.test/kelvo/..",
                           "http://kelvo.test/kelvo/a b",
                           "bad!name",
                           "../x",
                           "..",
                           ".",
                           "a/b"};
  for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); ++i) {
    const std::string name = HasPrefix(refused[i], "http", true)
                                 ? GetFileName(refused[i])
                                 : std::string(refused[i]);
    EXPECT_EQ("malformed repository name: " + name,
              RefusalOf([&] { builder.CreateSettingsRepository(refused[i]); }))
        << refused[i];
    // For a URL the name differs from the input, and the loop stops here: CreateSettingsPublisher
    // refuses URLs with another message, which is checked further down.
    if (name != refused[i]) continue;
    EXPECT_EQ("malformed repository name: " + name,
              RefusalOf([&] {
                // The caller owns the returned object. Normally the call throws and there is
                // nothing to delete; the delete frees the object should the call succeed against
                // expectation.
                delete builder.CreateSettingsPublisher(refused[i]);
              }))
        << refused[i];
  }
  // The refused names must not have dropped or replaced the options of named.repo.
  EXPECT_EQ(options_mgr, builder.options_mgr());
  // The letter n is fine in a name, as named.repo shows, so it is the length of 61 characters that
  // gets this one refused.
  EXPECT_EQ("malformed repository name: " + std::string(61, 'n'),
            RefusalOf([&] {
              builder.CreateSettingsRepository(std::string(61, 'n'));
            }));

  // Publishing needs this machine's configuration, which a URL doesn't
  // name.
  const char *urls[] = {"http://kelvo.test/kelvo/named.repo",
                        "HTTPS://kelvo.test/kelvo/named.repo",
                        "file:///srv/kelvo/named.repo"};
  // named.repo is fully configured on this machine, so the refusal is due to the URL form and not
  // to missing files. Both values of the second argument are tried, since asking for a managed
  // repository must not open a way around it.
  for (unsigned i = 0; i < sizeof(urls) / sizeof(urls[0]); ++i) {
    for (int managed = 0; managed < 2; ++managed) {
      EXPECT_EQ("remote repositories are not supported in this context",
                RefusalOf([&] {
                  delete builder.CreateSettingsPublisher(urls[i], managed);
                }))
          << urls[i];
    }
  }
}

// Fixes the precedence of the three files: replica.conf overrides server.conf, which overrides the
// machine-wide server.local. Each key is placed in a different set of files, so the value that
// comes out tells which file won.
TEST_F(T_SettingsBuilder, RepositoryKeys) {
  SettingsBuilder builder;
  ASSERT_TRUE(SafeWriteToFile(
      "KELVO_STRATUM0=http://local/s0\n"
      "KELVO_SERVER_PROXY=http://proxy-local\n"
      "X509_CERT_BUNDLE=/local/bundle.pem\n"
      "KELVO_SPOOL_DIR=/local/spool\n",
      base_ + "/server.local", 0644));
  Write("alias.repo", "server.conf",
        "KELVO_STRATUM0=http://conf/s0\n"
        "KELVO_SERVER_PROXY=http://proxy-conf\n"
        "KELVO_SPOOL_DIR=/conf/spool\n"
        "KELVO_PUBLIC_KEY=/conf/keys\n");
  Write("alias.repo", "replica.conf", "KELVO_SERVER_PROXY=http://proxy-rep\n");

  // The proxy is in all three files and comes from replica.conf. The stratum 0 URL and the spool
  // directory are in two and come from server.conf. The certificate bundle is in server.local
  // alone and still gets through. The temporary directory is derived by adding "/tmp" to the spool
  // directory.
  SettingsRepository settings = builder.CreateSettingsRepository("alias.repo");
  EXPECT_EQ("alias.repo", settings.fqrn());
  EXPECT_EQ("http://conf/s0", settings.url());
  EXPECT_EQ("http://proxy-rep", settings.proxy());
  EXPECT_EQ("/local/bundle.pem", settings.cert_bundle());
  EXPECT_EQ("/conf/spool/tmp", settings.tmp_dir());
  EXPECT_EQ("/conf/keys", settings.keychain().keychain_dir());
  EXPECT_EQ("/conf/keys/alias.repo.pub",
            settings.keychain().master_public_key_path());

  // The stratum 1 wins, whichever file names it; the repository name can
  // differ from the alias.
  Write("alias.repo", "replica.conf",
        "KELVO_STRATUM1=http://s1\n"
        "KELVO_STRATUM0=http://replica/s0\n"
        "KELVO_REPOSITORY_NAME=real.name\n");
  // The new replica.conf no longer names a proxy, so the value of server.conf shows again; nothing
  // is left over from the first read. The public key path follows the repository name,
  // real.name.pub, and not the alias.
  settings = builder.CreateSettingsRepository("alias.repo");
  EXPECT_EQ("http://s1", settings.url());
  EXPECT_EQ("real.name", settings.fqrn());
  EXPECT_EQ("http://proxy-conf", settings.proxy());
  EXPECT_EQ("/conf/keys/real.name.pub",
            settings.keychain().master_public_key_path());

  // Without any file the defaults stay, and the options are empty.
  ASSERT_TRUE(MkdirDeep(config_dir_ + "/empty.repo", 0755, true));
  // The machine-wide file applies to every alias, so it has to go before the defaults can be seen.
  unlink((base_ + "/server.local").c_str());
  const SettingsRepository empty =
      builder.CreateSettingsRepository("empty.repo");
  // Settings built directly from the name serve as the reference, so the test need not repeat the
  // default values and stays valid when they change.
  const SettingsRepository plain("empty.repo");
  EXPECT_EQ(plain.url(), empty.url());
  EXPECT_EQ(plain.tmp_dir(), empty.tmp_dir());
  EXPECT_EQ(plain.keychain().keychain_dir(), empty.keychain().keychain_dir());
  EXPECT_TRUE(builder.options_mgr()->GetAllKeys().empty());
  // The files were read without touching our environment.
  EXPECT_TRUE(getenv("KELVO_SERVER_PROXY") == NULL);
}

// Follows each key of server.conf to the setting it controls, then checks that keys left out keep
// their defaults and that nothing carries over from the repository read before.
TEST_F(T_SettingsBuilder, PublisherKeys) {
  // The numeric limits all differ (7, 8, 9 after truncation, 11 and 12), so a value stored in the
  // wrong setting is noticed. The switches use different spellings on purpose of coverage: yes,
  // On, 1 and no.
  WriteServerConf("pub.repo",
                  "KELVO_CREATOR_VERSION=143\n"
                  "KELVO_UNION_FS_TYPE=aufs\n"
                  "KELVO_HASH_ALGORITHM=sha1\n"
                  "KELVO_KEYS_DIR=/srv/keys\n"
                  "KELVO_COMPRESSION_ALGORITHM=none\n"
                  "KELVO_ENFORCE_LIMITS=yes\n"
                  "KELVO_ENABLE_MTIME_NS=On\n"
                  "KELVO_NESTED_KCATALOG_LIMIT=7\n"
                  "KELVO_ROOT_KCATALOG_LIMIT=8\n"
                  "KELVO_FILE_MBYTE_LIMIT=4294967305\n"
                  "KELVO_AUTOCATALOGS=1\n"
                  "KELVO_AUTOCATALOGS_MAX_WEIGHT=11\n"
                  "KELVO_AUTOCATALOGS_MIN_WEIGHT=12\n"
                  "KELVO_AUTO_REPAIR_MOUNTPOINT=no\n"
                  "KELVO_STRATUM0=http://s0/pub.repo\n"
                  "EXTRA_KEY=extra\n");
  SettingsBuilder builder;
  UniquePtr<SettingsPublisher> settings(
      builder.CreateSettingsPublisher("pub.repo", true));
  ASSERT_TRUE(settings.IsValid());
  // Bound to the settings of pub.repo, and used only until settings is assigned again for
  // plain.repo below.
  const SettingsTransaction &txn = settings->transaction();
  EXPECT_EQ("pub.repo", settings->fqrn());
  EXPECT_EQ("http://s0/pub.repo", settings->url());
  EXPECT_TRUE(settings->is_managed());
  uid_t uid;
  gid_t gid;
  ASSERT_TRUE(GetUidOf(user_, &uid, &gid));
  EXPECT_EQ(uid, settings->owner_uid());
  EXPECT_EQ(gid, settings->owner_gid());
  EXPECT_EQ("local," + base_ + "/srv/txn," + base_ + "/srv",
            settings->storage().GetLocator());
  EXPECT_EQ(143U, txn.layout_revision());
  EXPECT_EQ(kUnionFsAufs, txn.union_fs());
  EXPECT_EQ(shash::kSha1, txn.hash_algorithm());
  EXPECT_EQ("/srv/keys", settings->keychain().keychain_dir());
  EXPECT_EQ(zlib::kNoCompression, txn.compression_algorithm());
  EXPECT_TRUE(txn.enforce_limits());
  EXPECT_TRUE(txn.enable_mtime_ns());
  EXPECT_EQ(7U, txn.limit_nested_catalog_kentries());
  EXPECT_EQ(8U, txn.limit_root_catalog_kentries());
  // 4294967305 is 4294967296 + 9, that is 2^32 + 9, so 9 remains once the value is cut to 32 bits.
  EXPECT_EQ(9U, txn.limit_file_size_mb());  // the low 32 bits
  EXPECT_TRUE(txn.use_catalog_autobalance());
  EXPECT_EQ(11U, txn.autobalance_max_weight());
  EXPECT_EQ(12U, txn.autobalance_min_weight());
  EXPECT_EQ(kUnionMountRepairNever, txn.spool_area().repair_mode());
  // Not mounted: no base hash.
  EXPECT_TRUE(txn.base_hash().IsNull());
  // The caller reads further keys through the builder.
  std::string value;
  ASSERT_TRUE(builder.options_mgr() != NULL);
  EXPECT_TRUE(builder.options_mgr()->GetValue("EXTRA_KEY", &value));
  EXPECT_EQ("extra", value);

  // Only the mandatory keys: the defaults stay.
  WriteServerConf("plain.repo", "");
  // The same builder is used again, so leftovers of pub.repo would show up as differences from the
  // defaults. The check on EXTRA_KEY below covers the options in the same way.
  settings = builder.CreateSettingsPublisher("plain.repo");
  const SettingsPublisher defaults("plain.repo");
  EXPECT_EQ(defaults.transaction().hash_algorithm(),
            settings->transaction().hash_algorithm());
  EXPECT_EQ(defaults.transaction().layout_revision(),
            settings->transaction().layout_revision());
  EXPECT_EQ(defaults.transaction().limit_file_size_mb(),
            settings->transaction().limit_file_size_mb());
  EXPECT_EQ(defaults.keychain().keychain_dir(),
            settings->keychain().keychain_dir());
  EXPECT_EQ(kUnionMountRepairSafe,
            settings->transaction().spool_area().repair_mode());
  EXPECT_FALSE(builder.options_mgr()->GetValue("EXTRA_KEY", &value));

  // Without the key the mode is kUnionMountRepairSafe, as checked above, but a key that is present
  // with an empty value switches repair off. An empty value is thus not the same as a missing key.
  // TRUE shows that case does not matter.
  const struct {
    const char *value;
    EUnionMountRepairMode mode;
  } repair[] = {{"no", kUnionMountRepairNever},
                {"off", kUnionMountRepairNever},
                {"", kUnionMountRepairNever},
                {"yes", kUnionMountRepairSafe},
                {"TRUE", kUnionMountRepairSafe}};
  for (unsigned i = 0; i < sizeof(repair) / sizeof(repair[0]); ++i) {
    WriteServerConf("plain.repo", "KELVO_AUTO_REPAIR_MOUNTPOINT=" +
                                      std::string(repair[i].value) + "\n");
    settings = builder.CreateSettingsPublisher("plain.repo");
    EXPECT_EQ(repair[i].mode,
              settings->transaction().spool_area().repair_mode())
        << repair[i].value;
  }
}

// Each file holds a single bad line and none of the mandatory keys. The expected error is about
// the bad value, so ApplyOptionsFromServerPath itself does not insist on the mandatory keys.
TEST_F(T_SettingsBuilder, ApplyOptionsRefusals) {
  SettingsBuilder builder;
  // The errors are compared as prefixes, because a message may go on after the part given here.
  // The locator "local,/x" is malformed as it has two parts instead of three.
  const struct {
    const char *line;
    const char *error;
  } cases[] = {
      {"KELVO_UNION_FS_TYPE=zfs", "unsupported union file system: zfs"},
      {"KELVO_UPSTREAM_STORAGE=local,/x", "malformed storage locator"},
      {"KELVO_HASH_ALGORITHM=md4", "unknown hash algorithm: md4"},
      {"KELVO_COMPRESSION_ALGORITHM=gzip", "unknown compression algorithm"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const std::string path = base_ + "/apply.conf";
    ASSERT_TRUE(SafeWriteToFile(std::string(cases[i].line) + "\n", path, 0644));
    BashOptionsManager options_mgr;
    // Set before parsing, so that the keys of the file do not end up in the environment of the
    // test process, where later tests could see them.
    options_mgr.set_taint_environment(false);
    options_mgr.ParsePath(path, false);
    SettingsPublisher settings("apply.repo");
    EXPECT_TRUE(HasPrefix(RefusalOf([&] {
                            builder.ApplyOptionsFromServerPath(options_mgr,
                                                               &settings);
                          }),
                          cases[i].error, false))
        << cases[i].line;
  }
}

// Goes through the reasons for which no publisher can be made: no server.conf, a wrong type, a
// missing mandatory key and an unknown owner. The first two have failure kinds of their own, which
// callers can tell apart.
TEST_F(T_SettingsBuilder, PublisherRefusals) {
  SettingsBuilder builder;
  EPublish::EFailures kind = EPublish::kFailUnspecified;
  ASSERT_TRUE(MkdirDeep(config_dir_ + "/none.repo", 0755, true));
  EXPECT_EQ(
      "Unable to find the configuration file `server.conf` for the kelvo "
      "publisher: none.repo",
      FailureOf([&] { delete builder.CreateSettingsPublisher("none.repo"); },
                &kind));
  EXPECT_EQ(EPublish::kFailRepositoryNotFound, kind);
  // A replica's files don't make a publisher.
  Write("none.repo", "replica.conf", "KELVO_REPOSITORY_TYPE=stratum0\n");
  EXPECT_EQ(
      "Unable to find the configuration file `server.conf` for the kelvo "
      "publisher: none.repo",
      FailureOf([&] { delete builder.CreateSettingsPublisher("none.repo"); },
                &kind));

  // User and storage are missing here too, yet the complaint is about the type. The type therefore
  // has to be checked before the other mandatory keys are demanded.
  Write("s1.repo", "server.conf", "KELVO_REPOSITORY_TYPE=stratum1\n");
  kind = EPublish::kFailUnspecified;
  EXPECT_EQ(
      "Repository s1.repo is not a stratum 0 repository",
      FailureOf([&] { delete builder.CreateSettingsPublisher("s1.repo"); },
                &kind));
  EXPECT_EQ(EPublish::kFailRepositoryType, kind);

  // A key left out is a configuration error, not the end of the process.
  const std::string lines[] = {
      "KELVO_REPOSITORY_TYPE=stratum0\n", "KELVO_USER=" + user_ + "\n",
      "KELVO_UPSTREAM_STORAGE=local,/srv/txn,/srv\n"};
  const char *keys[] = {"KELVO_REPOSITORY_TYPE", "KELVO_USER",
                        "KELVO_UPSTREAM_STORAGE"};
  // Leaves out one key per round and keeps the other two, so the message must name exactly the
  // missing one. In round 1, for instance, the file has the type and the storage, and KELVO_USER
  // is reported.
  for (unsigned i = 0; i < 3; ++i) {
    std::string content;
    for (unsigned j = 0; j < 3; ++j) {
      if (j != i) content += lines[j];
    }
    Write("partial.repo", "server.conf", content);
    EXPECT_EQ(std::string(keys[i]) + " configuration parameter missing",
              RefusalOf([&] {
                delete builder.CreateSettingsPublisher("partial.repo");
              }));
  }
  // A mandatory key may also come from the machine-wide file.
  ASSERT_TRUE(SafeWriteToFile(lines[0] + lines[1],
                              base_ + "/server.local", 0644));
  // Type and user now come from server.local and only the storage from server.conf, so the check
  // for mandatory keys has to look at the merged options.
  Write("partial.repo", "server.conf", lines[2]);
  UniquePtr<SettingsPublisher> settings(
      builder.CreateSettingsPublisher("partial.repo"));
  EXPECT_EQ("partial.repo", settings->fqrn());

  // server.local still names a valid user at this point. The unknown one is reported because
  // server.conf takes precedence.
  Write("nobody.repo", "server.conf",
        "KELVO_REPOSITORY_TYPE=stratum0\nKELVO_USER=no_such_user_kelvo\n"
        "KELVO_UPSTREAM_STORAGE=local,/a,/b\n");
  EXPECT_EQ(
      "unknown user name for repository owner: no_such_user_kelvo",
      RefusalOf([&] { delete builder.CreateSettingsPublisher("nobody.repo"); }));
}

// The base hash is read from an attribute of the read-only mount point. Three states are tried in
// turn: no directory, a directory without the attribute and one with it. The first two give a null
// hash rather than an error, unlike in an enter session.
TEST_F(T_SettingsBuilder, BaseHashFromMount) {
  WriteServerConf("mnt.repo", "");
  SettingsBuilder builder;
  UniquePtr<SettingsPublisher> settings(
      builder.CreateSettingsPublisher("mnt.repo"));
  const std::string rdonly = settings->transaction().spool_area().readonly_mnt();
  EXPECT_EQ(base_ + "/spool/mnt.repo/rdonly", rdonly);
  EXPECT_TRUE(settings->transaction().base_hash().IsNull());

  ASSERT_TRUE(MkdirDeep(rdonly, 0755, true));
  settings = builder.CreateSettingsPublisher("mnt.repo");
  EXPECT_TRUE(settings->transaction().base_hash().IsNull());
  // Placed here because the checks above need no attributes and should run on every file system.
  if (!HasXattrs()) GTEST_SKIP() << "no user attributes below " << base_;

  ASSERT_TRUE(SetXattr(rdonly, "user.root_hash", kRootHash));
  settings = builder.CreateSettingsPublisher("mnt.repo");
  // The attribute holds bare digits without a suffix; the builder has to mark the hash as that of
  // a catalog.
  const shash::Any expected = shash::MkFromHexPtr(
      shash::HexPtr(std::string(kRootHash)), shash::kSuffixCatalog);
  EXPECT_EQ(expected, settings->transaction().base_hash());
  EXPECT_EQ(shash::kSuffixCatalog,
            settings->transaction().base_hash().suffix);
}

// Inside an enter session the settings come from the session directory and the attributes of its
// read-only mount instead of server.conf. The session is completed step by step, with the refusal
// checked at each incomplete stage.
TEST_F(T_SettingsBuilder, EnterSession) {
  if (!HasXattrs()) GTEST_SKIP() << "no user attributes below " << base_;
  const std::string session = base_ + "/session";
  const std::string rdonly = session + "/rdonly";
  ASSERT_TRUE(MkdirDeep(rdonly, 0755, true));
  // The marker is a symbolic link at the path set in SetUp, and its target is the session
  // directory. Its presence is what makes the builder look for a session.
  ASSERT_EQ(0, symlink(session.c_str(), (base_ + "/.kelvoenter").c_str()));
  // The file exists but has no KELVO_FQRN, so the session is found while its repository is not.
  ASSERT_TRUE(SafeWriteToFile("KELVO_OTHER=x\n", session + "/env.conf", 0644));

  SettingsBuilder builder;
  EPublish::EFailures kind = EPublish::kFailUnspecified;
  EXPECT_EQ("no repositories found in ephemeral writable shell",
            FailureOf([&] { delete builder.CreateSettingsPublisher(""); },
                      &kind));
  EXPECT_EQ(EPublish::kFailInvocation, kind);

  ASSERT_TRUE(SafeWriteToFile("KELVO_FQRN=sess.repo\n", session + "/env.conf",
                              0644));
  ASSERT_TRUE(SafeWriteToFile("KELVO_KEYS_DIR=" + session + "/keys\n",
                              session + "/client.config", 0644));
  // The name is known now, but the mount has no root hash yet. That is fatal in a session, where
  // the null hash accepted outside would leave the base revision unknown.
  EXPECT_EQ("cannot get extended attribute user.root_hash",
            RefusalOf([&] { delete builder.CreateSettingsPublisher(""); }));
  ASSERT_TRUE(SetXattr(rdonly, "user.root_hash", kRootHash));
  ASSERT_TRUE(SetXattr(rdonly, "user.host", "http://stratum0/sess.repo"));
  ASSERT_TRUE(SetXattr(rdonly, "user.proxy", "http://proxy:3128"));

  // By name or as the only repository there is.
  const char *idents[] = {"", "sess.repo"};
  // The configuration directory has no sess.repo at this point, so the values checked below come
  // from the session or are fixed for it, and the owner is the effective user instead of
  // KELVO_USER.
  for (unsigned i = 0; i < 2; ++i) {
    UniquePtr<SettingsPublisher> settings(
        builder.CreateSettingsPublisher(idents[i]));
    ASSERT_TRUE(settings.IsValid());
    const SettingsTransaction &txn = settings->transaction();
    EXPECT_EQ("sess.repo", settings->fqrn());
    EXPECT_TRUE(txn.in_enter_session());
    EXPECT_EQ(143U, txn.layout_revision());
    EXPECT_EQ(kUnionFsOverlay, txn.union_fs());
    EXPECT_EQ(geteuid(), settings->owner_uid());
    EXPECT_EQ(getegid(), settings->owner_gid());
    EXPECT_EQ(session, txn.spool_area().workspace());
    EXPECT_EQ(session + "/tmp", txn.spool_area().tmp_dir());
    EXPECT_EQ(session + "/keys", settings->keychain().keychain_dir());
    EXPECT_EQ("http://stratum0/sess.repo", settings->url());
    EXPECT_EQ("http://proxy:3128", settings->proxy());
    EXPECT_EQ(shash::MkFromHexPtr(shash::HexPtr(std::string(kRootHash)),
                                  shash::kSuffixCatalog),
              txn.base_hash());
    // Without a server.conf no options were read.
    EXPECT_FALSE(builder.IsManagedRepository());
  }

  // A server.conf of the session's repository tunes the settings.
  Write("sess.repo", "server.conf",
        "KELVO_HASH_ALGORITHM=sha1\nKELVO_UNION_FS_TYPE=aufs\n");
  UniquePtr<SettingsPublisher> settings(
      builder.CreateSettingsPublisher("sess.repo"));
  EXPECT_EQ(shash::kSha1, settings->transaction().hash_algorithm());
  EXPECT_EQ(kUnionFsAufs, settings->transaction().union_fs());
  EXPECT_EQ(session, settings->transaction().spool_area().workspace());
  EXPECT_TRUE(builder.IsManagedRepository());

  // Another repository is read from this machine's configuration.
  WriteServerConf("other.repo", "");
  // The marker is still in place, but the name differs from the session's repository, so the
  // session is left aside and the spool area lies below the normal spool root.
  settings = builder.CreateSettingsPublisher("other.repo");
  EXPECT_EQ("other.repo", settings->fqrn());
  EXPECT_FALSE(settings->transaction().in_enter_session());
  EXPECT_EQ(base_ + "/spool/other.repo",
            settings->transaction().spool_area().workspace());
}

}  // namespace publish
