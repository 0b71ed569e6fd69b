/*
 * Checks the settings objects that describe a publisher, a replica or a repository: their
 * defaults, the paths they derive, the strings they parse and the conversions between them. Most
 * tests change an object through its setters and read it back through its getters. Tests of
 * refused input compare the error message and confirm that the earlier value survived. Defaults
 * depend on state outside the objects, namely the process-wide system paths and the TMPDIR
 * variable, so tests that modify either hold a guard object meanwhile. The last tests work on real
 * directories below the working directory.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <string>

#include "kelvo/publish/except.h"
#include "kelvo/publish/settings.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/unittests/publish/test_util.h"

namespace publish {

namespace {

const char *kFqrn = "sample.repo.test";

// A fresh, empty directory below the sandbox.
std::string MakeScratchDir(const std::string &name) {
  // Callers pass the same name repeatedly and rely on a new directory each time: KeyFiles asks for
  // "keys" once per case and would otherwise find the key files of the previous one.
  const std::string dir =
      CreateTempDir(GetCurrentWorkingDirectory() + "/" + name);
  // EXPECT rather than ASSERT, because the fatal gtest macros work only in functions that return
  // void.
  EXPECT_FALSE(dir.empty());
  return dir;
}

}  // anonymous namespace

class T_Settings : public ::testing::Test {};

TEST_F(T_Settings, Setting) {
  // Without an argument the value starts at zero, not undefined, and counts as the default.
  Setting<int> number;
  EXPECT_EQ(0, number());
  EXPECT_TRUE(number.is_default());
  number = 42;
  EXPECT_EQ(42, number());
  EXPECT_EQ(42, number());
  EXPECT_FALSE(number.is_default());

  Setting<std::string> text("abc");
  EXPECT_TRUE(text.is_default());
  EXPECT_EQ("abc", text());

  // Set to the very default: still no longer default.
  Setting<int> five(5);
  five = 5;
  EXPECT_FALSE(five.is_default());

  // Writes through the pointer keep the flag, copies take it along.
  Setting<int> seven(7);
  *seven.GetPtr() = 8;
  EXPECT_EQ(8, seven());
  EXPECT_TRUE(seven.is_default());
  Setting<int> copy(five);
  EXPECT_FALSE(copy.is_default());
  copy = seven;
  EXPECT_TRUE(copy.is_default());
  EXPECT_EQ(8, copy());

  // Returns whether it wrote. The flag is still set here because the write through the pointer
  // left it alone, so 9 is stored. That clears the flag, and the later call with 10 is turned
  // down.
  EXPECT_TRUE(seven.SetIfDefault(9));
  EXPECT_EQ(9, seven());
  EXPECT_FALSE(seven.SetIfDefault(10));
  EXPECT_EQ(9, seven());
}

TEST_F(T_Settings, BuiltInDefaults) {
  // A default-constructed object carries the built-in roots. It is checked first and then copied
  // over the process-wide paths, so that the literal paths below do not depend on how the test
  // process was set up.
  const SystemPaths builtin;
  EXPECT_EQ("/var/spool/kelvo", builtin.spool_root);
  EXPECT_EQ("/srv/kelvo", builtin.storage_root);
  EXPECT_EQ("/etc/kelvo/keys", builtin.keychain_dir);
  EXPECT_EQ("/kelvo", builtin.union_root);
  EXPECT_EQ("/usr/bin/kelvo_suid_helper", builtin.suid_helper);
  EXPECT_EQ("/.kelvoenter", builtin.enter_marker);

  // Only path strings are computed here, nothing is read.
  SystemPathsGuard guard;
  *GetSystemPaths() = builtin;
  SettingsPublisher publisher(kFqrn);
  const std::string fqrn(kFqrn);
  EXPECT_EQ("http://localhost/kelvo/" + fqrn, publisher.url());
  EXPECT_EQ("", publisher.proxy());
  EXPECT_EQ(30U, publisher.whitelist_validity_days());
  EXPECT_EQ(0U, publisher.owner_uid());
  EXPECT_EQ(0U, publisher.owner_gid());
  EXPECT_FALSE(publisher.is_silent());
  EXPECT_FALSE(publisher.is_managed());
  EXPECT_FALSE(publisher.ignore_invalid_lease());

  EXPECT_EQ(upload::SpoolerDefinition::Local, publisher.storage().type());
  EXPECT_EQ("/srv/kelvo/" + fqrn, publisher.storage().endpoint());
  // A locator consists of type, temporary directory and endpoint. For local storage the temporary
  // directory is derived as data/txn below the endpoint, which is why the repository directory
  // appears twice.
  EXPECT_EQ("local,/srv/kelvo/" + fqrn + "/data/txn,/srv/kelvo/" + fqrn,
            publisher.storage().GetLocator());

  const SettingsSpoolArea &spool_area = publisher.transaction().spool_area();
  EXPECT_EQ("/var/spool/kelvo/" + fqrn, spool_area.workspace());
  EXPECT_EQ("/var/spool/kelvo/" + fqrn + "/tmp", spool_area.tmp_dir());
  EXPECT_EQ("/kelvo/" + fqrn, spool_area.union_mnt());
  EXPECT_EQ(kUnionMountRepairSafe, spool_area.repair_mode());

  const SettingsKeychain &keychain = publisher.keychain();
  EXPECT_EQ("/etc/kelvo/keys", keychain.keychain_dir());
  EXPECT_EQ("/etc/kelvo/keys/" + fqrn + ".masterkey",
            keychain.master_private_key_path());
  EXPECT_EQ("/etc/kelvo/keys/" + fqrn + ".gw", keychain.gw_key_path());

  const SettingsTransaction &transaction = publisher.transaction();
  EXPECT_EQ(shash::kShake128, transaction.hash_algorithm());
  EXPECT_EQ(zlib::kZlibDefault, transaction.compression_algorithm());
  // No base hash is chosen by default: the digest is null and its algorithm is kAny, not the
  // kShake128 that the transaction uses for hashing.
  EXPECT_TRUE(transaction.base_hash().IsNull());
  EXPECT_EQ(shash::kAny, transaction.base_hash().algorithm);
  EXPECT_EQ(240U, transaction.ttl_second());
  EXPECT_TRUE(transaction.is_garbage_collectable());
  EXPECT_EQ(500U, transaction.limit_nested_catalog_kentries());
  EXPECT_EQ(500U, transaction.limit_root_catalog_kentries());
  EXPECT_EQ(1024U, transaction.limit_file_size_mb());
  EXPECT_EQ(100000U, transaction.autobalance_max_weight());
  EXPECT_EQ(1000U, transaction.autobalance_min_weight());
  EXPECT_EQ(kUnionFsUnknown, transaction.union_fs());
  EXPECT_FALSE(transaction.HasTemplate());
  // The value -1 means that no timeout has been set.
  EXPECT_EQ(-1, transaction.GetTimeoutS());

  SettingsRepository repository(kFqrn);
  EXPECT_EQ("http://localhost/kelvo/" + fqrn, repository.url());
  EXPECT_EQ("/tmp", repository.tmp_dir());
  SettingsReplica replica(kFqrn);
  EXPECT_EQ(fqrn, replica.fqrn());
  EXPECT_EQ("http://localhost/kelvo/" + fqrn, replica.url());
}

TEST_F(T_Settings, Timeout) {
  SettingsTransaction transaction(kFqrn);
  EXPECT_EQ(-1, transaction.GetTimeoutS());
  // Zero is a timeout in its own right and must stay distinct from the unset state, so a truth
  // test on the stored value would not do.
  transaction.SetTimeout(0);
  EXPECT_EQ(0, transaction.GetTimeoutS());
  transaction.SetTimeout(7);
  EXPECT_EQ(7, transaction.GetTimeoutS());
}

TEST_F(T_Settings, StorageLocator) {
  // Each accepted locator must come back unchanged from GetLocator. The last row shows that the
  // number of fields counts and not their content: two commas with nothing around them still make
  // a valid local storage.
  const struct {
    std::string locator;
    upload::SpoolerDefinition::DriverType type;
    std::string endpoint;
  } accepted[] = {
    {"local,/spool/txn,/srv/repo", upload::SpoolerDefinition::Local,
     "/srv/repo"},
    {"S3,/spool/txn,kelvo/repo@/etc/s3.conf", upload::SpoolerDefinition::S3,
     "kelvo/repo@/etc/s3.conf"},
    {"gw,/spool/txn,http://gw:4929/api/v1", upload::SpoolerDefinition::Gateway,
     "http://gw:4929/api/v1"},
    {"local,,", upload::SpoolerDefinition::Local, ""},
  };
  for (unsigned i = 0; i < sizeof(accepted) / sizeof(accepted[0]); ++i) {
    SettingsStorage storage(kFqrn);
    storage.SetLocator(accepted[i].locator);
    EXPECT_EQ(accepted[i].type, storage.type()) << accepted[i].locator;
    EXPECT_EQ(accepted[i].endpoint, storage.endpoint());
    EXPECT_EQ(accepted[i].locator, storage.GetLocator());
  }

  const std::string malformed =
      "malformed storage locator, expected format is "
      "<type>,<temporary directory>,<endpoint>";
  // Type names are matched exactly, so "Local" and "s3" are refused. The format needs three
  // fields: two, four or a lone empty one are malformed. The empty string yields the format
  // message rather than an unsupported type, so the fields are counted before the type is looked
  // at.
  const struct {
    std::string locator;
    std::string message;
  } refused[] = {
    {"Local,/spool/txn,/srv/repo", "unsupported storage type: Local"},
    {"s3,/spool/txn,/srv/repo", "unsupported storage type: s3"},
    {"mock,/spool/txn,/srv/repo", "unsupported storage type: mock"},
    {"local,/spool/txn", malformed},
    {"local,/spool/txn,/srv/repo,more", malformed},
    {"", malformed},
  };
  for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); ++i) {
    SettingsStorage storage(kFqrn);
    // Starting from a gateway, which is not the default, makes both a half-applied locator and a
    // silent reset to local storage visible in the comparisons below.
    storage.MakeGateway("gw", 80, "/gw/txn");
    const std::string before = storage.GetLocator();
    EXPECT_EQ(refused[i].message,
              RefusalOf([&] { storage.SetLocator(refused[i].locator); }))
        << refused[i].locator;
    EXPECT_EQ(before, storage.GetLocator());
    EXPECT_EQ(upload::SpoolerDefinition::Gateway, storage.type());
  }
}

TEST_F(T_Settings, StorageMake) {
  const std::string fqrn(kFqrn);
  SettingsStorage storage(kFqrn);
  EXPECT_EQ(GetSystemPaths()->storage_root + "/" + fqrn, storage.endpoint());

  // The repository name becomes part of the S3 endpoint, in front of the configuration file. The
  // temporary directory shows up only in the locator.
  storage.MakeS3("/etc/s3.conf", "/s3/txn");
  EXPECT_EQ(upload::SpoolerDefinition::S3, storage.type());
  EXPECT_EQ("kelvo/" + fqrn + "@/etc/s3.conf", storage.endpoint());
  EXPECT_EQ("S3,/s3/txn,kelvo/" + fqrn + "@/etc/s3.conf", storage.GetLocator());

  // The port is written out even when it is 80, the usual one for HTTP.
  storage.MakeGateway("gw.example.org", 80, "/gw/txn");
  EXPECT_EQ(upload::SpoolerDefinition::Gateway, storage.type());
  EXPECT_EQ("http://gw.example.org:80/api/v1", storage.endpoint());
  EXPECT_EQ("gw,/gw/txn,http://gw.example.org:80/api/v1",
            storage.GetLocator());
  storage.MakeGateway("localhost", 4929, "/gw/txn");
  EXPECT_EQ("http://localhost:4929/api/v1", storage.endpoint());

  // Going back to local storage derives a new temporary directory from the given path; the /gw/txn
  // of the gateway does not linger.
  storage.MakeLocal("/srv/elsewhere");
  EXPECT_EQ(upload::SpoolerDefinition::Local, storage.type());
  EXPECT_EQ("/srv/elsewhere", storage.endpoint());
  EXPECT_EQ("local,/srv/elsewhere/data/txn,/srv/elsewhere",
            storage.GetLocator());
}

TEST_F(T_Settings, SpoolAreaPaths) {
  const std::string fqrn(kFqrn);
  SettingsSpoolArea spool_area(kFqrn);
  // The defaults follow the process-wide roots.
  EXPECT_EQ(GetSystemPaths()->spool_root + "/" + fqrn, spool_area.workspace());
  EXPECT_EQ(GetSystemPaths()->union_root + "/" + fqrn, spool_area.union_mnt());

  // Two roots are set by hand, and the paths in the table must follow from the workspace alone.
  // The union mount is independent: it does not move with the spool area.
  spool_area.SetSpoolArea("/w");
  spool_area.SetUnionMount("/u");
  spool_area.SetRepairMode(kUnionMountRepairAlways);
  EXPECT_EQ("/w", spool_area.workspace());
  EXPECT_EQ("/u", spool_area.union_mnt());
  EXPECT_EQ(kUnionMountRepairAlways, spool_area.repair_mode());
  // The getters run while this table is being initialised, so it has to come after the setters;
  // placed earlier it would hold the default paths.
  const struct {
    std::string actual;
    std::string expected;
  } paths[] = {
    {spool_area.tmp_dir(), "/w/tmp"},
    {spool_area.readonly_mnt(), "/w/rdonly"},
    {spool_area.readonly_talk_socket(), "/w/kelvo_io"},
    {spool_area.scratch_base(), "/w/scratch"},
    {spool_area.scratch_dir(), "/w/scratch/current"},
    {spool_area.scratch_wastebin(), "/w/scratch/wastebin"},
    {spool_area.log_dir(), "/w/logs"},
    {spool_area.client_config(), "/w/client.config"},
    {spool_area.client_lconfig(), "/w/client.local"},
    {spool_area.cache_dir(), "/w/cache"},
    {spool_area.ovl_work_dir(), "/w/ovl_work"},
    {spool_area.checkout_marker(), "/w/checkout"},
    {spool_area.gw_session_token(), "/w/session_token"},
    {spool_area.transaction_lock(), "/w/in_transaction.lock"},
    {spool_area.publishing_lock(), "/w/is_publishing.lock"},
  };
  for (unsigned i = 0; i < sizeof(paths) / sizeof(paths[0]); ++i)
    EXPECT_EQ(paths[i].expected, paths[i].actual);
  // Only the location below the workspace is checked for the client log, not its file name.
  EXPECT_TRUE(HasPrefix(spool_area.client_log(), "/w/", false));
}

TEST_F(T_Settings, KeychainPaths) {
  const std::string fqrn(kFqrn);
  SettingsKeychain keychain(kFqrn);
  EXPECT_EQ(GetSystemPaths()->keychain_dir, keychain.keychain_dir());
  EXPECT_EQ(GetSystemPaths()->keychain_dir + "/" + fqrn + ".pub",
            keychain.master_public_key_path());

  // Changing the directory moves all five key files together. Each name is the directory, the
  // repository name and a fixed suffix, so with "/d" the certificate becomes
  // /d/sample.repo.test.crt.
  keychain.SetKeychainDir("/d");
  EXPECT_EQ("/d", keychain.keychain_dir());
  EXPECT_EQ("/d/" + fqrn + ".masterkey", keychain.master_private_key_path());
  EXPECT_EQ("/d/" + fqrn + ".pub", keychain.master_public_key_path());
  EXPECT_EQ("/d/" + fqrn + ".key", keychain.private_key_path());
  EXPECT_EQ("/d/" + fqrn + ".crt", keychain.certificate_path());
  EXPECT_EQ("/d/" + fqrn + ".gw", keychain.gw_key_path());
}

TEST_F(T_Settings, KeyFiles) {
  // Which of a key pair's two files exist.
  const struct {
    bool first;
    bool second;
    // Complete means that both files of a pair exist, dangling that exactly one does. With neither
    // file present both are false, so an absent pair is not reported as dangling.
    bool complete;
    bool dangling;
  } cases[] = {
    {false, false, false, false},
    {true, false, false, true},
    {false, true, false, true},
    {true, true, true, false},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(i);
    SettingsKeychain keychain(kFqrn);
    keychain.SetKeychainDir(MakeScratchDir("keys"));
    // The first flag creates the private keys, the second their public counterparts. The master
    // and the repository pair receive the same treatment, so one row checks both sets of
    // predicates.
    if (cases[i].first) {
      CreateFile(keychain.master_private_key_path(), 0600);
      CreateFile(keychain.private_key_path(), 0600);
    }
    if (cases[i].second) {
      CreateFile(keychain.master_public_key_path(), 0644);
      CreateFile(keychain.certificate_path(), 0644);
    }
    EXPECT_EQ(cases[i].complete, keychain.HasMasterKeys());
    EXPECT_EQ(cases[i].dangling, keychain.HasDanglingMasterKeys());
    EXPECT_EQ(cases[i].complete, keychain.HasRepositoryKeys());
    EXPECT_EQ(cases[i].dangling, keychain.HasDanglingRepositoryKeys());
    // The gateway key is a single file and has no dangling state. It must be reported missing
    // whatever the other key files look like.
    EXPECT_FALSE(keychain.HasGatewayKey());
    CreateFile(keychain.gw_key_path(), 0600);
    EXPECT_TRUE(keychain.HasGatewayKey());
  }

  // The master and the repository pair are told apart.
  SettingsKeychain keychain(kFqrn);
  keychain.SetKeychainDir(MakeScratchDir("keys"));
  CreateFile(keychain.private_key_path(), 0600);
  CreateFile(keychain.certificate_path(), 0644);
  // The loop gave both pairs the same files, so predicates that looked at the wrong pair would
  // have passed. With only the repository pair present, a mix-up shows.
  EXPECT_TRUE(keychain.HasRepositoryKeys());
  EXPECT_FALSE(keychain.HasMasterKeys());
  EXPECT_FALSE(keychain.HasDanglingMasterKeys());
}

TEST_F(T_Settings, UnionFsType) {
  // Two spellings, "overlay" and "overlayfs", lead to the same type.
  const struct {
    std::string name;
    UnionFsType type;
  } accepted[] = {
    {"aufs", kUnionFsAufs},
    {"overlay", kUnionFsOverlay},
    {"overlayfs", kUnionFsOverlay},
    {"tarball", kUnionFsTarball},
  };
  for (unsigned i = 0; i < sizeof(accepted) / sizeof(accepted[0]); ++i) {
    SettingsTransaction transaction(kFqrn);
    transaction.SetUnionFsType(accepted[i].name);
    EXPECT_EQ(accepted[i].type, transaction.union_fs()) << accepted[i].name;
  }

  // Names must match exactly: different case, a trailing space and the empty string are all
  // refused.
  const char *refused[] = {"AUFS", "Overlay", "overlay ", "", "btrfs"};
  for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); ++i) {
    const std::string name = refused[i];
    SettingsTransaction transaction(kFqrn);
    // A known type is set first, so that the check after the refusal can tell an untouched value
    // from one reset to kUnionFsUnknown.
    transaction.SetUnionFsType("tarball");
    EXPECT_EQ("unsupported union file system: " + name,
              RefusalOf([&] { transaction.SetUnionFsType(name); }));
    EXPECT_EQ(kUnionFsTarball, transaction.union_fs()) << name;
  }
}

TEST_F(T_Settings, DetectUnionFsType) {
  SettingsTransaction transaction(kFqrn);
  // The expected result depends on the host, so the test looks at the same kind of evidence in
  // order of precedence: AUFS wins when both are present. With neither, detection has to throw and
  // leave the type unknown.
  if (DirectoryExists("/sys/fs/aufs")) {
    transaction.DetectUnionFsType();
    EXPECT_EQ(kUnionFsAufs, transaction.union_fs());
  } else if (DirectoryExists("/sys/module/overlay")) {
    transaction.DetectUnionFsType();
    EXPECT_EQ(kUnionFsOverlay, transaction.union_fs());
  } else {
    EXPECT_EQ("neither AUFS nor OverlayFS detected on the system",
              RefusalOf([&] { transaction.DetectUnionFsType(); }));
    EXPECT_EQ(kUnionFsUnknown, transaction.union_fs());
  }
}

TEST_F(T_Settings, HashAlgorithm) {
  const struct {
    std::string name;
    shash::Algorithms algorithm;
  } accepted[] = {
    {"md5", shash::kMd5},
    {"sha1", shash::kSha1},
    {"rmd160", shash::kRmd160},
    {"shake128", shash::kShake128},
  };
  for (unsigned i = 0; i < sizeof(accepted) / sizeof(accepted[0]); ++i) {
    SettingsTransaction transaction(kFqrn);
    transaction.SetHashAlgorithm(accepted[i].name);
    EXPECT_EQ(accepted[i].algorithm, transaction.hash_algorithm());
  }

  // "any" is refused even though shash::kAny exists, since that value serves as a placeholder in a
  // null hash and is not offered as a choice.
  const char *refused[] = {"SHA1", "sha256", "any", ""};
  for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); ++i) {
    const std::string name = refused[i];
    SettingsTransaction transaction(kFqrn);
    // SHA-1 differs from the default kShake128, so a setter that fell back to the default on a bad
    // name would be caught.
    transaction.SetHashAlgorithm("sha1");
    EXPECT_EQ("unknown hash algorithm: " + name,
              RefusalOf([&] { transaction.SetHashAlgorithm(name); }));
    EXPECT_EQ(shash::kSha1, transaction.hash_algorithm()) << name;
  }
}

TEST_F(T_Settings, CompressionAlgorithm) {
  const struct {
    std::string name;
    zlib::Algorithms algorithm;
  } accepted[] = {
    {"default", zlib::kZlibDefault},
    {"zlib", zlib::kZlibDefault},
    {"none", zlib::kNoCompression},
  };
  for (unsigned i = 0; i < sizeof(accepted) / sizeof(accepted[0]); ++i) {
    SettingsTransaction transaction(kFqrn);
    // Begins with the opposite algorithm. A new transaction already uses zlib, so without this
    // step the "default" and "zlib" rows would pass even if the setter did nothing.
    transaction.SetCompressionAlgorithm(
        (accepted[i].algorithm == zlib::kNoCompression) ? "zlib" : "none");
    transaction.SetCompressionAlgorithm(accepted[i].name);
    EXPECT_EQ(accepted[i].algorithm, transaction.compression_algorithm());
  }

  const char *refused[] = {"gzip", "ZLIB", "none ", ""};
  for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); ++i) {
    const std::string name = refused[i];
    SettingsTransaction transaction(kFqrn);
    // Again a value other than the default, so that the refusal can be seen to keep it.
    transaction.SetCompressionAlgorithm("none");
    EXPECT_EQ("unknown compression algorithm: " + name,
              RefusalOf([&] { transaction.SetCompressionAlgorithm(name); }));
    EXPECT_EQ(zlib::kNoCompression, transaction.compression_algorithm());
  }
}

TEST_F(T_Settings, OwnerByName) {
  SettingsPublisher publisher(kFqrn);
  // Non-zero ids are needed because the default owner is 0 and 0, the same as root; otherwise the
  // lookup by name would show no change.
  publisher.SetOwner(5, 6);
  EXPECT_EQ(5U, publisher.owner_uid());
  EXPECT_EQ(6U, publisher.owner_gid());
  publisher.SetOwner("root");
  EXPECT_EQ(0U, publisher.owner_uid());
  EXPECT_EQ(0U, publisher.owner_gid());

  publisher.SetOwner(5, 6);
  // An unknown name must change neither id. The pair 5 and 6 was set again just before, so a
  // partial update or a reset to 0 would be noticed.
  EXPECT_EQ("unknown user name for repository owner: no_such_kelvo_user",
            RefusalOf([&] { publisher.SetOwner("no_such_kelvo_user"); }));
  EXPECT_EQ(5U, publisher.owner_uid());
  EXPECT_EQ(6U, publisher.owner_gid());
}

TEST_F(T_Settings, Conversions) {
  SettingsPublisher publisher(kFqrn);
  // The values set here differ from the defaults, so whatever arrives in the repository settings
  // must have been copied from the publisher.
  publisher.SetUrl("http://stratum0/kelvo/sample");
  publisher.SetProxy("http://proxy:3128");
  publisher.GetKeychain()->SetKeychainDir("/keys");
  publisher.GetTransaction()->GetSpoolArea()->SetSpoolArea("/spool");

  // Publisher to repository: the spool area's temporary directory, no bundle.
  SettingsRepository repository(publisher);
  EXPECT_EQ(kFqrn, repository.fqrn());
  EXPECT_EQ("http://stratum0/kelvo/sample", repository.url());
  EXPECT_EQ("http://proxy:3128", repository.proxy());
  EXPECT_EQ("/spool/tmp", repository.tmp_dir());
  EXPECT_EQ("", repository.cert_bundle());
  EXPECT_EQ("/keys", repository.keychain().keychain_dir());
  EXPECT_EQ("/keys/" + std::string(kFqrn) + ".crt",
            repository.keychain().certificate_path());

  // Repository to publisher: temporary directory and bundle stay behind,
  // storage starts from the defaults.
  repository.SetTmpDir("/elsewhere");
  repository.SetCertBundle("/bundle.pem");
  SettingsPublisher back(repository);
  EXPECT_EQ(kFqrn, back.fqrn());
  EXPECT_EQ("http://stratum0/kelvo/sample", back.url());
  EXPECT_EQ("http://proxy:3128", back.proxy());
  EXPECT_EQ("/keys", back.keychain().keychain_dir());
  // Serves as the reference for a spool area built from the name alone. The workspace /spool of
  // the first publisher must not reappear, because the repository settings in between do not carry
  // it.
  const SettingsSpoolArea fresh(kFqrn);
  EXPECT_EQ(fresh.tmp_dir(), back.transaction().spool_area().tmp_dir());
  EXPECT_EQ(fresh.workspace(), back.transaction().spool_area().workspace());
  EXPECT_EQ(SettingsStorage(kFqrn).GetLocator(), back.storage().GetLocator());
  EXPECT_EQ(0U, back.owner_uid());
  EXPECT_EQ(-1, back.transaction().GetTimeoutS());

  // Replica to repository: name and URL, and the system's temporary
  // directory, since a replica has no spool area.
  EnvGuard guard("TMPDIR");
  // TMPDIR has to be unset before the conversion, or the expected /tmp would depend on the
  // environment in which the tests run.
  ASSERT_EQ(0, unsetenv("TMPDIR"));
  SettingsReplica replica(kFqrn);
  replica.SetUrl("http://stratum1/kelvo/sample");
  SettingsRepository from_replica(replica);
  EXPECT_EQ(kFqrn, from_replica.fqrn());
  EXPECT_EQ("http://stratum1/kelvo/sample", from_replica.url());
  EXPECT_EQ("", from_replica.proxy());
  EXPECT_EQ("/tmp", from_replica.tmp_dir());
  ASSERT_EQ(0, setenv("TMPDIR", "/scratch/tmp", 1));
  // The variable is consulted at conversion time: the same replica, converted again after TMPDIR
  // has changed, yields the new directory.
  EXPECT_EQ("/scratch/tmp", SettingsRepository(replica).tmp_dir());
  EXPECT_EQ("", from_replica.cert_bundle());
  // A replica brings no keychain directory along, so the process-wide default applies.
  EXPECT_EQ(GetSystemPaths()->keychain_dir,
            from_replica.keychain().keychain_dir());
}

TEST_F(T_Settings, UseSystemTempDir) {
  EnvGuard guard("TMPDIR");
  SettingsSpoolArea spool_area(kFqrn);

  ASSERT_EQ(0, setenv("TMPDIR", "/scratch/tmp", 1));
  // Replaces the temporary directory that would otherwise be derived from the workspace.
  spool_area.UseSystemTempDir();
  EXPECT_EQ("/scratch/tmp", spool_area.tmp_dir());

  // A variable that is set but empty is taken literally and gives an empty path. Only an unset one
  // falls back to /tmp.
  ASSERT_EQ(0, setenv("TMPDIR", "", 1));
  spool_area.UseSystemTempDir();
  EXPECT_EQ("", spool_area.tmp_dir());

  ASSERT_EQ(0, unsetenv("TMPDIR"));
  spool_area.UseSystemTempDir();
  EXPECT_EQ("/tmp", spool_area.tmp_dir());
}

TEST_F(T_Settings, EnsureDirectories) {
  SettingsSpoolArea spool_area(kFqrn);
  // Neither "deep" nor "ws" exists yet, so missing parent directories have to be created as well.
  const std::string workspace = MakeScratchDir("spool") + "/deep/ws";
  spool_area.SetSpoolArea(workspace);
  spool_area.EnsureDirectories();
  const std::string dirs[] = {
    spool_area.tmp_dir(),   spool_area.readonly_mnt(), spool_area.scratch_dir(),
    spool_area.cache_dir(), spool_area.log_dir(),      spool_area.ovl_work_dir(),
  };
  for (unsigned i = 0; i < sizeof(dirs) / sizeof(dirs[0]); ++i) {
    struct stat info;
    ASSERT_EQ(0, stat(dirs[i].c_str(), &info)) << dirs[i];
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << dirs[i];
    // The mask 07777 keeps the setuid, setgid and sticky bits besides the permissions, so the mode
    // must be exactly 0700 with none of them set.
    EXPECT_EQ(0700U, info.st_mode & 07777) << dirs[i];
  }
  // Existing directories are fine.
  spool_area.EnsureDirectories();

  // A regular file where the scratch area belongs: what comes before it is
  // created, nothing after it.
  const std::string blocked = MakeScratchDir("spool");
  // With "scratch" being a file, scratch/current cannot be created below it. The checks that
  // follow pin down the order of creation: tmp and rdonly come before the scratch area, and cache,
  // logs and ovl_work come after it.
  CreateFile(blocked + "/scratch", 0600);
  spool_area.SetSpoolArea(blocked);
  EXPECT_EQ("cannot create directory " + blocked + "/scratch/current",
            RefusalOf([&] { spool_area.EnsureDirectories(); }));
  EXPECT_TRUE(DirectoryExists(blocked + "/tmp"));
  EXPECT_TRUE(DirectoryExists(blocked + "/rdonly"));
  EXPECT_FALSE(DirectoryExists(blocked + "/cache"));
  EXPECT_FALSE(DirectoryExists(blocked + "/logs"));
  EXPECT_FALSE(DirectoryExists(blocked + "/ovl_work"));
}

TEST_F(T_Settings, ExtendedAttributes) {
  SettingsPublisher publisher(kFqrn);
  const std::string workspace = MakeScratchDir("spool");
  publisher.GetTransaction()->GetSpoolArea()->SetSpoolArea(workspace);
  const std::string mnt = publisher.transaction().spool_area().readonly_mnt();
  // A plain directory takes the place of the read-only mount, since reading attributes needs only
  // a path that exists.
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0700));

  // Support depends on the file system, so the probe uses the very directory under test. Only
  // EOPNOTSUPP skips the test; after another error it goes on, and the assertions below report the
  // problem.
  if ((setxattr(mnt.c_str(), "user.check", "x", 1, 0) != 0) &&
      (errno == EOPNOTSUPP)) {
    GTEST_SKIP() << "extended attributes are not supported on " << mnt;
  }
  std::string long_value(300, 'v');
  long_value[150] = '\0';  // values are bytes, not C strings
  // The cases range from an empty value to 300 bytes with a zero byte in the middle. Code that
  // treated the long one as a C string would return only its first 150 bytes.
  const std::string values[] = {"", "1", "ab", long_value};
  for (unsigned i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
    SCOPED_TRACE(values[i].size());
    const std::string name = "user.attr" + StringifyInt(i);
    ASSERT_EQ(0, setxattr(mnt.c_str(), name.c_str(), values[i].data(),
                          values[i].size(), 0));
    // Preset so that the empty attribute proves something: the call must overwrite the old
    // content, not merely report success.
    std::string value = "previous";
    EXPECT_TRUE(platform_getxattr(mnt, name, &value));
    EXPECT_EQ(values[i], value);
    EXPECT_EQ(values[i], publisher.GetReadOnlyXAttr(name));
  }

  std::string value;
  // A missing attribute and a missing directory both give false. GetReadOnlyXAttr has no such
  // return value and throws with the attribute's name instead.
  EXPECT_FALSE(platform_getxattr(mnt, "user.missing", &value));
  EXPECT_FALSE(platform_getxattr(workspace + "/no_such_dir", "user.attr1",
                                 &value));
  EXPECT_EQ("cannot get extended attribute user.missing",
            RefusalOf([&] { publisher.GetReadOnlyXAttr("user.missing"); }));
}

}  // namespace publish
