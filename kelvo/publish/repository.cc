/*
 * Connects to a published repository and keeps local copies of its root objects. The constructor
 * sets up the signature and download managers; if the repository exists, DownloadRootObjects then
 * loads whitelist, manifest, reflog, tag database and meta info in that order, with the manifest
 * supplying the content hashes of the last two. Database downloads go through a temporary file
 * that is deleted unless a database object takes it over. Failed steps throw EPublish, and
 * teardown releases the shared managers after the objects that point to them.
 */
#include "kelvo/publish/repository.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelvo/catalog_mgr_ro.h"
#include "kelvo/crypto/signature.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/manifest.h"
#include "kelvo/manifest_ensemble.h"
#include "kelvo/manifest_fetch.h"
#include "kelvo/network/download.h"
#include "kelvo/network/sink.h"
#include "kelvo/publish/except.h"
#include "kelvo/reflog.h"
#include "kelvo/util/file_guard.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/whitelist.h"

namespace publish {

namespace {

// A new temporary file for a download, removed again unless the caller
// hands it over (Disable) to the object that owns it from then on.
class TempDownloadFile : SingleCopy {
 public:
  explicit TempDownloadFile(const std::string &prefix)
      : stream_(CreateTempFile(prefix, 0600, "w", &path_)) {
    if (stream_ == NULL)
      throw EPublish("cannot create temporary file " + prefix + "...");
    guard_.Set(path_);
  }
  ~TempDownloadFile() { Close(); }

  FILE *stream() const { return stream_; }
  const std::string &path() const { return path_; }
  // Resetting the pointer makes a second call harmless, so the destructor can follow an explicit
  // Close without closing the stream twice.
  void Close() {
    if (stream_ != NULL) fclose(stream_);
    stream_ = NULL;
  }
  void Disable() { guard_.Disable(); }

 private:
  // Must stay declared before stream_: members are constructed in declaration order, and the
  // initialiser of stream_ writes the new file's name into path_.
  std::string path_;
  FILE *stream_;
  UnlinkGuard guard_;
};

}  // anonymous namespace

std::string Repository::GetFqrnFromUrl(const std::string &url) {
  return GetFileName(MakeCanonicalPath(url));
}

// A constructor that throws never reaches ~Repository, so the failure paths call ReleaseServices
// themselves to run Fini and keep the teardown order. With exists false, no keys are loaded and
// the root objects stay unset.
Repository::Repository(const SettingsRepository &settings, const bool exists)
    : settings_(settings),
      statistics_(new perf::Statistics()),
      signature_mgr_(new signature::SignatureManager()) {
  signature_mgr_->Init();

  if (exists) {
    const std::vector<std::string> keys =
        FindFilesBySuffix(settings_.keychain().keychain_dir(), ".pub");
    if (!signature_mgr_->LoadPublicRsaKeys(JoinStrings(keys, ":"))) {
      ReleaseServices();
      throw EPublish("cannot load public rsa key");
    }
  }

  if (!settings_.cert_bundle().empty()) {
    // The variable applies to the whole process, and the final argument 1 overwrites a value that
    // is already present. It is set before the download manager is created and configured.
    if (setenv("X509_CERT_BUNDLE", settings_.cert_bundle().c_str(), 1) != 0) {
      ReleaseServices();
      throw EPublish("cannot set X509_CERT_BUNDLE environment variable");
    }
  }

  download_mgr_ = new download::DownloadManager(
      16, perf::StatisticsTemplate("download", statistics_.weak_ref()),
      "standard");
  download_mgr_->UseSystemCertificatePath();
  if (!settings_.proxy().empty()) {
    download_mgr_->SetProxyChain(settings_.proxy(), "",
                                 download::DownloadManager::kSetProxyBoth);
  }

  if (exists) {
    try {
      DownloadRootObjects(settings_.url(), settings_.fqrn(),
                          settings_.tmp_dir());
    } catch (const EPublish &) {
      ReleaseServices();
      throw;
    }
  }
}

// The whitelist goes before the signature and download managers because it was given plain
// pointers to both; statistics_ goes last because the download manager's counters refer to it. An
// early constructor failure gets here before download_mgr_ exists. simple_catalog_mgr_ is left to
// the destructor, since the constructor does not create one.
void Repository::ReleaseServices() {
  history_.Destroy();
  manifest_.Destroy();
  reflog_.Destroy();
  whitelist_.Destroy();
  if (signature_mgr_.IsValid()) signature_mgr_->Fini();
  signature_mgr_.Destroy();
  download_mgr_.Destroy();
  statistics_.Destroy();
}

Repository::~Repository() {
  // The catalog manager reads through the download manager: it goes first.
  simple_catalog_mgr_.Destroy();
  ReleaseServices();
}

// Defined here and not in the header because converting to the base class pointer needs the full
// SqliteHistory type, which the header only forward declares.
const history::History *Repository::history() const {
  return history_.weak_ref();
}

// Members are replaced one at a time: if the tag database fails to load, whitelist_ and manifest_
// are already the new ones.
void Repository::DownloadRootObjects(const std::string &url,
                                     const std::string &fqrn,
                                     const std::string &tmp_dir) {
  whitelist_.Destroy();
  whitelist_ = new whitelist::Whitelist(fqrn, download_mgr_.weak_ref(),
                                        signature_mgr_.weak_ref());
  const whitelist::Failures rv_whitelist = whitelist_->LoadUrl(url);
  // The status decides here; the returned code only supplies the text of the error.
  if (whitelist_->status() != whitelist::Whitelist::kStAvailable) {
    throw EPublish(std::string("cannot load whitelist [") +
                   whitelist::Code2Ascii(rv_whitelist) + "]");
  }

  manifest::ManifestEnsemble ensemble;
  const manifest::Failures rv_manifest =
      manifest::Fetch(url, fqrn, 0, NULL, signature_mgr_.weak_ref(),
                      download_mgr_.weak_ref(), &ensemble);
  if (rv_manifest != manifest::kFailOk) throw EPublish("cannot load manifest");
  manifest_.Destroy();
  // The ensemble is local to this function, so the member gets its own copy of the manifest.
  manifest_ = new manifest::Manifest(*ensemble.manifest);

  // Every temporary file of this load is removed again if the load fails
  // or the server has nothing to put into it.
  {
    TempDownloadFile reflog_file(tmp_dir + "/reflog");
    const std::string reflog_url = url + "/.kelvoreflog";
    kelvo::FileSink sink(reflog_file.stream(), false /* is_owner */);
    download::JobInfo job(&reflog_url, false /* compressed */,
                          false /* probe_hosts */, NULL, &sink);
    const download::Failures rv_reflog = download_mgr_->Fetch(&job);
    // Closing flushes the buffered bytes, so it has to happen before the database is opened by
    // path.
    reflog_file.Close();
    if (rv_reflog != download::kFailOk) {
      // A repository may have no reflog yet; one loaded before stays.
      if (!job.IsFileNotFound()) {
        throw EPublish(std::string("cannot load reflog [") +
                       download::Code2Ascii(rv_reflog) + "]");
      }
    } else {
      reflog_.Destroy();
      reflog_ = manifest::Reflog::Open(reflog_file.path());
      if (!reflog_.IsValid()) throw EPublish("cannot open reflog");
      // The guard is disabled only after a successful open, so a file that turns out to be
      // unusable is still removed.
      reflog_file.Disable();
      reflog_->TakeDatabaseFileOwnership();
    }
  }

  {
    TempDownloadFile tags_file(tmp_dir + "/tags");
    // A null hash means that the manifest names no tag database. A new one is then created at the
    // temporary path, and nothing is downloaded.
    if (manifest_->history().IsNull()) {
      tags_file.Close();
      history_.Destroy();
      history_ = history::SqliteHistory::Create(tags_file.path(), fqrn);
      if (!history_.IsValid()) throw EPublish("cannot create tag database");
    } else {
      // The same hash forms the object's path and is passed to the job as the expected content
      // hash. The job keeps pointers to hash and URL, so both locals must outlive the fetch.
      const shash::Any history_hash = manifest_->history();
      const std::string history_url = url + "/data/" + history_hash.MakePath();
      kelvo::FileSink sink(tags_file.stream(), false /* is_owner */);
      download::JobInfo job(&history_url, true /* compressed */,
                            true /* probe_hosts */, &history_hash, &sink);
      const download::Failures rv_history = download_mgr_->Fetch(&job);
      tags_file.Close();
      // Unlike the reflog, a missing file is an error here, because the manifest refers to this
      // object.
      if (rv_history != download::kFailOk)
        throw EPublish("cannot load tag database");
      history_.Destroy();
      history_ = history::SqliteHistory::OpenWritable(tags_file.path());
      if (!history_.IsValid()) throw EPublish("cannot open tag database");
    }
    tags_file.Disable();
    history_->TakeDatabaseFileOwnership();
  }

  if (manifest_->meta_info().IsNull()) {
    meta_info_ = "n/a";
  } else {
    const shash::Any meta_info_hash = manifest_->meta_info();
    const std::string meta_info_url =
        url + "/data/" + meta_info_hash.MakePath();
    kelvo::MemSink sink;
    download::JobInfo job(&meta_info_url, true /* compressed */,
                          true /* probe_hosts */, &meta_info_hash, &sink);
    const download::Failures rv_meta_info = download_mgr_->Fetch(&job);
    if (rv_meta_info != download::kFailOk) {
      throw EPublish(std::string("cannot load meta info [") +
                     download::Code2Ascii(rv_meta_info) + "]");
    }
    // The length comes from the sink, as the downloaded bytes carry no terminating zero to rely
    // on.
    meta_info_ = std::string(reinterpret_cast<const char *>(sink.data()),
                             sink.pos());
  }
}

bool Repository::IsMasterReplica() {
  const std::string marker_url = settings_.url() + "/.kelvo_master_replica";
  // Without a sink the job only asks whether the marker exists.
  download::JobInfo head(&marker_url, false /* probe_hosts */);
  const download::Failures rv = download_mgr_->Fetch(&head);
  if (rv == download::kFailOk) return true;
  if (head.IsFileNotFound()) return false;
  // Other errors must not count as a missing marker: an unreachable server throws, and only a
  // definite "not found" yields false.
  throw EPublish(
      std::string("error looking for .kelvo_master_replica [") +
      download::Code2Ascii(rv) + "]");
}

// The repository keeps ownership of the returned manager, so callers must not delete it.
catalog::SimpleCatalogManager *Repository::GetSimpleCatalogManager() {
  if (simple_catalog_mgr_.IsValid()) return simple_catalog_mgr_.weak_ref();
  assert(manifest_.IsValid());
  simple_catalog_mgr_ = new catalog::SimpleCatalogManager(
      manifest_->catalog_hash(), settings_.url(), settings_.tmp_dir(),
      download_mgr_.weak_ref(), statistics_.weak_ref(),
      true /* manage_catalog_files */, "" /* dir_cache */,
      false /* copy_to_tmp_dir */);
  if (!simple_catalog_mgr_->Init()) {
    // Without this, the next call would find a valid pointer and return a manager whose root
    // catalog never loaded.
    simple_catalog_mgr_.Destroy();
    throw EPublish("cannot load root catalog " +
                   manifest_->catalog_hash().ToString());
  }
  return simple_catalog_mgr_.weak_ref();
}


// Passing true makes construction load the keys and root objects, so it throws if the repository
// cannot be read. The converted settings are a temporary, which the base class copies.
Replica::Replica(const SettingsReplica &settings)
    : Repository(SettingsRepository(settings), true) {}

Replica::~Replica() {}

}  // namespace publish
