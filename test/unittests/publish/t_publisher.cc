/*
 * Checks what creating a repository leaves behind: key files, stored objects, signed manifest,
 * reflog, tag database and progress messages. It also checks how creation is refused for an
 * unsupported layout revision, half a key pair or a missing gateway key. The helpers read files
 * back from disk, so the tests can compare what the publisher holds in memory with what was really
 * written. Log output is caught through a global hook, which needs a live LogCollector around the
 * code being watched. Each test builds its own publisher or settings.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/crypto/signature.h"
#include "kelvo/history.h"
#include "kelvo/manifest.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/reflog.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "test/unittests/publish/publisher_fixture.h"
#include "test/unittests/publish/test_util.h"

namespace publish {

namespace {

// A file that cannot be opened or read gives the same empty string as an empty file, so callers
// compare the result with content they expect to be there.
std::string ReadWholeFile(const std::string &path) {
  std::string content;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  const bool ok = SafeReadToString(fd, &content);
  close(fd);
  return ok ? content : "";
}

// Stored objects are compressed, so their content has to be unpacked before it can be compared.
// The marker text for a failure shows up in the output of the failed comparison.
std::string Inflate(const std::string &path) {
  const std::string compressed = ReadWholeFile(path);
  void *buf = NULL;
  uint64_t size = 0;
  if (!zlib::DecompressMem2Mem(compressed.data(), compressed.size(), &buf,
                               &size)) {
    return "<not inflatable>";
  }
  // The explicit size keeps zero bytes in the content. The string holds its own copy, so the
  // buffer can be freed before returning.
  const std::string result(static_cast<char *>(buf), size);
  free(buf);
  return result;
}

// The repository directory R of a test publisher (R/srv is its storage).
std::string RepoDir(const Publisher &publisher) {
  return GetParentPath(publisher.settings().storage().endpoint());
}

// A key file with the permission bits it must have once a repository has been created.
struct KeyFile {
  std::string path;
  mode_t mode;
};

// Public halves are readable by everyone, private halves by the owner alone. DanglingKeys uses the
// same list to see which files exist.
std::vector<KeyFile> KeyFiles(const SettingsKeychain &keychain) {
  std::vector<KeyFile> files;
  files.push_back({keychain.master_public_key_path(), 0644});
  files.push_back({keychain.certificate_path(), 0644});
  files.push_back({keychain.private_key_path(), 0600});
  files.push_back({keychain.master_private_key_path(), 0600});
  return files;
}

// A failed ASSERT in here ends only this helper; the calling test goes on with its next statement.
void ExpectKeyFiles(const Publisher &publisher) {
  const std::vector<KeyFile> files = KeyFiles(publisher.settings().keychain());
  for (unsigned i = 0; i < files.size(); ++i) {
    struct stat info;
    ASSERT_EQ(0, stat(files[i].path.c_str(), &info)) << files[i].path;
    // st_mode also carries the file type. The mask 07777 drops it, so a regular file with st_mode
    // 0100600 compares as 0600, while setuid, setgid and sticky bits would still be noticed.
    EXPECT_EQ(files[i].mode, info.st_mode & 07777) << files[i].path;
    EXPECT_EQ(publisher.settings().owner_uid(), info.st_uid) << files[i].path;
    EXPECT_EQ(publisher.settings().owner_gid(), info.st_gid) << files[i].path;
  }
}

// Messages of the main log source, from any thread.
pthread_mutex_t g_log_lock = PTHREAD_MUTEX_INITIALIZER;
// Borrowed pointer to the messages of the living LogCollector, NULL when there is none. There is
// one slot, so collectors must not overlap.
std::vector<std::pair<int, std::string> > *g_log = NULL;

// Installed as the log function by LogCollector. It uses g_log without a check, so it may run only
// while a collector is alive.
void CollectLog(const LogSource source, const int mask, const char *msg) {
  if (source != kLogKelvo) return;
  MutexLockGuard guard(&g_log_lock);
  g_log->push_back(std::make_pair(mask, std::string(msg)));
}

// Redirects logging into a list for as long as the object lives.
class LogCollector {
 public:
  LogCollector() {
    // The target is set before the hook is installed, because a message may arrive as soon as
    // CollectLog is in place. The destructor goes the other way round for the same reason.
    g_log = &messages_;
    SetAltLogFunc(CollectLog);
  }
  ~LogCollector() {
    SetAltLogFunc(NULL);
    g_log = NULL;
  }
  // Returns a copy taken under the lock, which the caller can keep after the collector is gone.
  std::vector<std::pair<int, std::string> > messages() {
    MutexLockGuard guard(&g_log_lock);
    return messages_;
  }

 private:
  std::vector<std::pair<int, std::string> > messages_;
};

}  // anonymous namespace

class T_Publisher : public ::testing::Test {};

// Follows a fresh repository from its key files through the manifest to the objects the manifest
// names, and finally loads it again as a reader would.
TEST_F(T_Publisher, CreatedRepository) {
  UniquePtr<Publisher> publisher(GetTestPublisher());
  ExpectKeyFiles(*publisher);

  const std::string srv = publisher->settings().storage().endpoint();
  const manifest::Manifest *manifest = publisher->manifest();
  ASSERT_TRUE(manifest != NULL);
  EXPECT_EQ("sample.repo.test", manifest->repository_name());
  EXPECT_TRUE(FileExists(srv + "/.kelvowhitelist"));
  EXPECT_TRUE(FileExists(srv + "/.kelvopublished"));
  EXPECT_TRUE(FileExists(srv + "/.kelvoreflog"));
  EXPECT_TRUE(FileExists(srv + "/data/" + manifest->catalog_hash().MakePath()));

  // The root objects are stored by the content hash the manifest names.
  const shash::Any certificate = manifest->certificate();
  const shash::Any history = manifest->history();
  const shash::Any meta_info = manifest->meta_info();
  EXPECT_EQ(shash::kSuffixCertificate, certificate.suffix);
  EXPECT_EQ(shash::kSuffixHistory, history.suffix);
  EXPECT_EQ(shash::kSuffixMetainfo, meta_info.suffix);
  const shash::Any objects[] = {certificate, history, meta_info};
  for (unsigned i = 0; i < 3; ++i) {
    const std::string path = srv + "/data/" + objects[i].MakePath();
    // HashFile works on the bytes as they lie in storage, so the content hash covers the
    // compressed object. Inflating is needed only for the content checks further down.
    shash::Any stored(objects[i].algorithm);
    ASSERT_TRUE(shash::HashFile(path, &stored)) << path;
    EXPECT_EQ(objects[i].ToString(), stored.ToString()) << path;
  }
  EXPECT_EQ(publisher->signature_mgr()->GetCertificate(),
            Inflate(srv + "/data/" + certificate.MakePath()));
  EXPECT_EQ("{}", Inflate(srv + "/data/" + meta_info.MakePath()));

  // The manifest is signed over the hash of its text.
  const std::string stored_manifest = ReadWholeFile(srv + "/.kelvopublished");
  // The stored manifest consists of the text, a line with two dashes, a line with the hash, and
  // the signature up to the end of the file.
  const size_t separator = stored_manifest.find("\n--\n");
  ASSERT_NE(std::string::npos, separator);
  // The newline that starts the separator still belongs to the text and is hashed with it. With
  // the separator found at 100, the text is bytes 0 to 100 and the hash line starts at 104, after
  // the four separator characters.
  const std::string text = stored_manifest.substr(0, separator + 1);
  const size_t hash_end = stored_manifest.find('\n', separator + 4);
  ASSERT_NE(std::string::npos, hash_end);
  const std::string hash_line =
      stored_manifest.substr(separator + 4, hash_end - separator - 4);
  // The signature is binary and may contain newlines or zero bytes, so it is taken as the whole
  // rest and passed on with its length.
  const std::string signature = stored_manifest.substr(hash_end + 1);
  shash::Any text_hash(publisher->settings().transaction().hash_algorithm());
  shash::HashString(text, &text_hash);
  EXPECT_EQ(text_hash.ToString(), hash_line);
  EXPECT_EQ(manifest->ExportString(), text);
  // A separate manager that knows just the certificate file shows that the signature can be
  // checked without the publisher's private key. What is signed is the hash in its printed form,
  // not the raw digest.
  signature::SignatureManager verifier;
  verifier.Init();
  ASSERT_TRUE(verifier.LoadCertificatePath(
      publisher->settings().keychain().certificate_path()));
  EXPECT_TRUE(verifier.Verify(
      reinterpret_cast<const unsigned char *>(hash_line.data()),
      hash_line.size(),
      reinterpret_cast<const unsigned char *>(signature.data()),
      signature.size()));
  verifier.Fini();

  // The stored reflog is the one the manifest names and knows every object.
  shash::Any reflog_hash(publisher->settings().transaction().hash_algorithm());
  ASSERT_TRUE(
      manifest::Reflog::HashDatabase(srv + "/.kelvoreflog", &reflog_hash));
  EXPECT_EQ(manifest->reflog_hash(), reflog_hash);
  // Opening a copy keeps whatever the database layer does to its file away from the storage.
  const std::string reflog_copy = RepoDir(*publisher) + "/reflog_copy";
  ASSERT_TRUE(CopyPath2Path(srv + "/.kelvoreflog", reflog_copy));
  UniquePtr<manifest::Reflog> reflog(manifest::Reflog::Open(reflog_copy));
  ASSERT_TRUE(reflog.IsValid());
  EXPECT_TRUE(reflog->ContainsCatalog(manifest->catalog_hash()));
  EXPECT_TRUE(reflog->ContainsCertificate(certificate));
  EXPECT_TRUE(reflog->ContainsHistory(history));
  EXPECT_TRUE(reflog->ContainsMetainfo(meta_info));
  // Catalog, certificate, history and meta info make four, so together with the checks above there
  // is no room for a stray entry.
  EXPECT_EQ(4U, reflog->CountEntries());

  // Read back from storage through a repository of its own.
  UniquePtr<Repository> repository(GetRepositoryFromPublisher(*publisher));
  EXPECT_EQ("{}", repository->meta_info());
  ASSERT_TRUE(repository->history() != NULL);
  EXPECT_EQ(1U, repository->history()->GetNumberOfTags());
  // Creation leaves one tag, which must point to the same root catalog and revision as the
  // manifest.
  history::History::Tag trunk;
  ASSERT_TRUE(repository->history()->GetByName("trunk", &trunk));
  EXPECT_EQ("empty repository", trunk.description);
  EXPECT_EQ(manifest->catalog_hash(), trunk.root_hash);
  EXPECT_EQ(manifest->revision(), trunk.revision);
  EXPECT_EQ(manifest->ExportString(), repository->manifest()->ExportString());
}

// Silence changes the flags of the progress messages, not their number or text: all six still
// reach the log function, marked kLogNone in place of kLogNormal.
TEST_F(T_Publisher, CreateMessages) {
  const bool silent[] = {false, true};
  for (unsigned i = 0; i < 2; ++i) {
    SettingsPublisher settings = MakeTestPublisherSettings();
    settings.SetIsSilent(silent[i]);
    std::vector<std::pair<int, std::string> > messages;
    {
      // The block ends the redirection before the checks start, so the messages are copied out
      // while the collector still exists.
      LogCollector collector;
      delete Publisher::Create(settings);
      messages = collector.messages();
    }
    const char *expected[] = {
        "Creating Key Chain... ", "done", "Creating Backend Storage... ",
        "done", "Creating Initial Repository... ", "done"};
    std::vector<std::pair<int, std::string> > stdout_messages;
    for (unsigned m = 0; m < messages.size(); ++m) {
      // Messages without the stdout flag may come in between and are not counted.
      if (messages[m].first & kLogStdout) stdout_messages.push_back(messages[m]);
    }
    ASSERT_EQ(6U, stdout_messages.size()) << "silent " << silent[i];
    for (unsigned m = 0; m < 6; ++m) {
      EXPECT_EQ(expected[m], stdout_messages[m].second);
      const int mask = stdout_messages[m].first;
      // Even positions announce a step and leave the line open; the "done" at the next odd
      // position completes it. So message 0 must carry kLogNoLinebreak and message 1 must not.
      EXPECT_EQ(m % 2 == 0, (mask & kLogNoLinebreak) != 0) << expected[m];
      EXPECT_EQ(silent[i] ? kLogNone : kLogNormal,
                mask & (kLogNone | kLogNormal)) << expected[m];
    }
  }
}

// A second repository over the keys of the first: they are taken over as
// they are, with their modes put right.
TEST_F(T_Publisher, ReusedKeychain) {
  const mode_t private_modes[] = {0600, 0666};
  for (unsigned i = 0; i < 2; ++i) {
    UniquePtr<Publisher> first(GetTestPublisher());
    const SettingsKeychain &keys = first->settings().keychain();
    const std::string certificate = ReadWholeFile(keys.certificate_path());
    const std::string master_public = ReadWholeFile(
        keys.master_public_key_path());
    // The first round leaves the private keys at 0600, the second opens them up to 0666.
    // ExpectKeyFiles wants 0600 after both.
    ASSERT_EQ(0, chmod(keys.private_key_path().c_str(), private_modes[i]));
    ASSERT_EQ(0, chmod(keys.master_private_key_path().c_str(),
                       private_modes[i]));

    SettingsPublisher settings = MakeTestPublisherSettings();
    // Only the key directory is shared; storage and spool area come from the new settings. The
    // reference keys belongs to the first publisher, which therefore has to stay alive through the
    // round.
    settings.GetKeychain()->SetKeychainDir(keys.keychain_dir());
    UniquePtr<Publisher> second(Publisher::Create(settings));
    EXPECT_EQ(certificate, ReadWholeFile(keys.certificate_path()));
    EXPECT_EQ(master_public, ReadWholeFile(keys.master_public_key_path()));
    EXPECT_EQ(certificate, second->signature_mgr()->GetCertificate());
    ExpectKeyFiles(*second);
    UniquePtr<Repository> repository(GetRepositoryFromPublisher(*second));
    EXPECT_EQ("{}", repository->meta_info());
  }
}

// The refusal must come before any directory is made. The exception is caught here by hand because
// its failure code is checked along with its text.
TEST_F(T_Publisher, LayoutRevision) {
  SettingsPublisher settings = MakeTestPublisherSettings();
  settings.GetTransaction()->SetLayoutRevision(142);
  const std::string repo_dir =
      GetParentPath(settings.storage().endpoint());
  try {
    delete Publisher::Create(settings);
    ADD_FAILURE() << "created";
  } catch (const EPublish &e) {
    EXPECT_EQ(EPublish::kFailLayoutRevision, e.failure());
    // The full stop is part of the search text, so a longer number such as 1420 would not match.
    EXPECT_NE(std::string::npos, e.msg().find("layout revision 142."))
        << e.msg();
  }
  EXPECT_FALSE(DirectoryExists(repo_dir + "/keys"));
  EXPECT_FALSE(DirectoryExists(repo_dir + "/srv"));
  EXPECT_FALSE(DirectoryExists(repo_dir + "/spool"));
}

// Half a key pair refuses the repository before anything is generated.
TEST_F(T_Publisher, DanglingKeys) {
  const char *messages[] = {
      "dangling master key pair", "dangling master key pair",
      "dangling repository keys", "dangling repository keys"};
  for (unsigned i = 0; i < 4; ++i) {
    SettingsPublisher settings = MakeTestPublisherSettings();
    const SettingsKeychain &keychain = settings.keychain();
    ASSERT_TRUE(MkdirDeep(keychain.keychain_dir(), 0755, true));
    // One half of the master pair, then one half of the repository keys.
    const std::string halves[] = {
        keychain.master_private_key_path(), keychain.master_public_key_path(),
        keychain.private_key_path(), keychain.certificate_path()};
    // Round 2, for example, writes just the private key, expects "dangling repository keys", and
    // must find that file unchanged and the other three still absent.
    const std::string present = halves[i];
    ASSERT_TRUE(SafeWriteToFile("half\n", present, 0600));

    EXPECT_EQ(messages[i],
              RefusalOf([&]() { delete Publisher::Create(settings); }));
    const std::vector<KeyFile> files = KeyFiles(keychain);
    for (unsigned f = 0; f < files.size(); ++f) {
      EXPECT_EQ(files[f].path == present, FileExists(files[f].path))
          << files[f].path;
    }
    EXPECT_EQ("half\n", ReadWholeFile(present));
    EXPECT_FALSE(DirectoryExists(settings.storage().endpoint()));
  }
}

// No server is started on the port, so the refusal has to come from the key check.
TEST_F(T_Publisher, GatewayKeyMissing) {
  std::string key_path;
  const std::string message = RefusalOf([&]() {
    delete GetAdjustedTestPublisher([&](SettingsPublisher *settings) {
      settings->GetStorage()->MakeGateway(
          "127.0.0.1", 4999,
          settings->transaction().spool_area().tmp_dir());
      // Creation throws and returns no publisher to ask, so the path is noted while the settings
      // are being adjusted.
      key_path = settings->keychain().gw_key_path();
    });
  });
  EXPECT_FALSE(key_path.empty());
  EXPECT_EQ("gateway key missing: " + key_path, message);
}

}  // namespace publish
