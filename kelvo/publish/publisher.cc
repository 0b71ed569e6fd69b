/*
 * Creates and opens a repository for publishing, and signs and stores the objects that describe
 * it. Create starts from a Publisher that has loaded no keys, makes keys, storage, spool area and
 * first catalog, pushes the objects and then opens the result the regular way. The Push methods
 * for single objects share one path: Push registers a listener, submits the upload, waits and
 * returns what OnPushResult recorded under push_lock_. Hashes of the stored objects are collected
 * in manifest_, so the manifest has to be pushed after all that it names. The tag database and the
 * reflog are closed during their upload and reopened afterwards.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <string>

#include "kelvo/catalog_mgr_rw.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/crypto/signature.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/manifest.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/publish/repository_session.h"
#include "kelvo/reflog.h"
#include "kelvo/sync_mediator.h"
#include "kelvo/sync_parameters.h"
#include "kelvo/sync_union.h"
#include "kelvo/upload.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/whitelist.h"

namespace publish {

namespace {

// The object a repository carries when replicas may copy it.
const char kReplicationMarker[] = ".kelvo_master_replica";

// Writes one key file whole; a file that ends up with another mode (it
// belonged to someone else) counts as not written.
bool ExportKeyFile(const std::string &content, const std::string &path,
                   mode_t mode) {
  if (!SafeWriteToFile(content, path, mode)) return false;
  platform_stat64 info;
  if (platform_stat(path.c_str(), &info) != 0) return false;
  // The mask drops the file type and keeps the permission and special bits: a regular file with
  // st_mode 0100600 yields 0600.
  return (info.st_mode & 07777) == mode;
}

}  // anonymous namespace


Publisher::Publisher(const SettingsPublisher &settings, const bool exists)
    : Repository(SettingsRepository(settings), exists),
      settings_(settings),
      statistics_publish_(
          new perf::StatisticsTemplate("publish", statistics_.weak_ref())),
      llvl_(settings.is_silent() ? kLogNone : kLogNormal),
      in_transaction_(settings.transaction().spool_area().transaction_lock()),
      is_publishing_(settings.transaction().spool_area().publishing_lock()) {
  const unsigned revision = settings_.transaction().layout_revision();
  // This check comes before the early return and before any directory is made, so it covers both
  // creating and opening, and a mismatch leaves the spool area untouched.
  if (revision != kRequiredLayoutRevision) {
    const std::string n = StringifyUint(revision);
    throw EPublish(
        "This repository uses layout revision " + n +
            ".\nThis version of Dastro-FS requires layout revision " +
            StringifyUint(kRequiredLayoutRevision) + ", which is\n" +
            "incompatible to " + n + ".\n\nPlease run `kelvo_server " +
            "migrate` to update your repository before proceeding.",
        EPublish::kFailLayoutRevision);
  }

  // A repository that is still to be created has no keys or session to load; Create supplies the
  // keys itself through CreateKeychain.
  if (!exists) return;

  CreateDirectoryAsOwner(settings_.transaction().spool_area().tmp_dir(), 0700);

  const SettingsKeychain &keychain = settings_.keychain();
  // There are three cases: with a gateway storage only the gateway key is loaded, inside an enter
  // session no key at all, and otherwise certificate and private key, which are needed to sign
  // manifests.
  if (settings_.storage().type() == upload::SpoolerDefinition::Gateway) {
    if (!keychain.HasGatewayKey())
      throw EPublish("gateway key missing: " + keychain.gw_key_path());
    gw_key_ = gateway::ReadGatewayKey(keychain.gw_key_path());
    if (!gw_key_.IsValid() || gw_key_.id().empty())
      throw EPublish("cannot read gateway key: " + keychain.gw_key_path());
  } else if (!settings_.transaction().in_enter_session()) {
    if (!signature_mgr_->LoadCertificatePath(keychain.certificate_path()))
      throw EPublish("cannot load certificate, thus cannot commit changes");
    if (!signature_mgr_->LoadPrivateKeyPath(keychain.private_key_path(), ""))
      throw EPublish("cannot load private key, thus cannot commit changes");
    // The master key is optional here: without the file the repository still opens, but a file
    // that is there and does not load is an error.
    if (FileExists(keychain.master_private_key_path()) &&
        !signature_mgr_->LoadPrivateMasterKeyPath(
            keychain.master_private_key_path())) {
      throw EPublish("cannot load private master key");
    }
    if (!signature_mgr_->KeysMatch()) throw EPublish("corrupted keychain");
  }

  if (settings_.is_managed()) managed_node_ = new ManagedNode(this);
  session_ = new Session(settings_, llvl_);
  // A gateway transaction whose lease was committed has no token until its
  // next sync asks for a new lease.
  if (in_transaction_.IsSet() && session_->has_lease()) ConstructSpoolers();
}

// Destroying the members by hand fixes their order, whatever the order of declaration. The sync
// managers go before the spoolers, and the session goes last.
Publisher::~Publisher() {
  DestroySyncManagers();
  spooler_catalogs_.Destroy();
  spooler_files_.Destroy();
  managed_node_.Destroy();
  session_.Destroy();
}


Publisher *Publisher::Create(const SettingsPublisher &settings) {
  // If a later step throws, the UniquePtr destroys this half-built publisher. Nothing in this
  // function takes back key files or objects written until then, which is why a second attempt has
  // to cope with them.
  UniquePtr<Publisher> publisher(new Publisher(settings, false));
  // A storage with a signed manifest serves a repository already: a new
  // whitelist, reflog and manifest would take it from its readers, also
  // when the run fails later on. This is asked before anything is written
  // (keys, storage, spool area), and only a storage that answers that it
  // has no manifest (of any kind of entry) goes on: a look-up that fails
  // says nothing. Objects without a manifest are the rests of an earlier
  // attempt and are no repository.
  publisher->ConstructSpoolers();
  std::string reason;
  switch (publisher->spooler_files_->Probe(".kelvopublished", &reason)) {
    case upload::AbstractUploader::kProbeAbsent:
      break;
    case upload::AbstractUploader::kProbeFound:
      throw EPublish("storage " + settings.storage().endpoint() +
                     " holds a repository already (its signed manifest "
                     ".kelvopublished); a new repository needs a storage "
                     "without one");
    // Being the default branch, this also stops on any probe result added later: only a clear
    // "absent" lets the creation go on.
    default:
      throw EPublish("cannot tell whether storage " +
                     settings.storage().endpoint() +
                     " holds a repository: the look-up of its signed "
                     "manifest .kelvopublished failed (" + reason +
                     "); mkfs needs to know that the storage holds no "
                     "repository");
  }
  const int llvl = publisher->llvl_ | kLogStdout;
  const int llvl_progress = llvl | kLogNoLinebreak;

  LogKelvo(kLogKelvo, llvl_progress, "Creating Key Chain... ");
  // CreateKeychain also builds whitelist_ in memory, which PushWhitelist exports further down, so
  // it has to run first.
  publisher->CreateKeychain();
  publisher->ExportKeychain();
  LogKelvo(kLogKelvo, llvl, "done");

  LogKelvo(kLogKelvo, llvl_progress, "Creating Backend Storage... ");
  // The storage area has to exist before the whitelist, the first object, is uploaded into it.
  publisher->CreateStorage();
  publisher->PushWhitelist();
  LogKelvo(kLogKelvo, llvl, "done");

  LogKelvo(kLogKelvo, llvl_progress, "Creating Initial Repository... ");
  publisher->InitSpoolArea();
  // The order from here on matters. CreateRootObjects sets up manifest_, reflog_ and history_,
  // which the pushes dereference. History, certificate and meta info each add their hash to the
  // reflog, so they precede PushReflog; an entry added later would be missing from the stored
  // database. PushReflog in turn sets the reflog hash in the manifest, so PushManifest comes last.
  publisher->CreateRootObjects();
  publisher->PushHistory();
  publisher->PushCertificate();
  publisher->PushMetainfo();
  publisher->PushReflog();
  publisher->PushManifest();

  // Opening it again verifies what was just written.
  UniquePtr<Publisher> opened(new Publisher(settings, true));
  publisher.Destroy();
  LogKelvo(kLogKelvo, llvl, "done");
  // The caller owns the returned publisher.
  return opened.Release();
}


void Publisher::ConstructSpoolers() {
  // Methods can call this freely: a complete pair is kept as it is, while a half pair is dropped
  // and built anew.
  if (spooler_files_.IsValid() && spooler_catalogs_.IsValid()) return;
  spooler_files_.Destroy();
  spooler_catalogs_.Destroy();

  upload::SpoolerDefinition definition(
      settings_.storage().GetLocator(),
      settings_.transaction().hash_algorithm(),
      settings_.transaction().compression_algorithm(),
      false /* generate_legacy_bulk_chunks */, false /* use_file_chunking */,
      0, 0, 0, settings_.transaction().spool_area().gw_session_token(),
      settings_.keychain().gw_key_path());

  spooler_files_ =
      upload::Spooler::Construct(definition, statistics_publish_.weak_ref());
  if (!spooler_files_.IsValid())
    throw EPublish("could not initialize file spooler");

  // Catalogs are always compressed the default way.
  const upload::SpoolerDefinition definition_catalogs =
      definition.Dup2DefaultCompression();
  spooler_catalogs_ = upload::Spooler::Construct(
      definition_catalogs, statistics_publish_.weak_ref());
  if (!spooler_catalogs_.IsValid()) {
    // Leaves either both spoolers or none behind when construction fails.
    spooler_files_.Destroy();
    throw EPublish("could not initialize catalog spooler");
  }
}


void Publisher::CreateKeychain() {
  const SettingsKeychain &keychain = settings_.keychain();
  // Both checks run before any key is made. ExportKeychain later writes to the configured key
  // paths, so going on with half a pair could overwrite the key that is left.
  if (keychain.HasDanglingMasterKeys())
    throw EPublish("dangling master key pair");
  if (keychain.HasDanglingRepositoryKeys())
    throw EPublish("dangling repository keys");

  // Keys that are there already are taken as they are: the whitelist is
  // signed with the master key, and the manifest with the certificate's key.
  if (keychain.HasMasterKeys()) {
    // The public key is needed in memory too, because ExportKeychain writes the active public keys
    // back to the same path.
    if (!signature_mgr_->LoadPublicRsaKeys(keychain.master_public_key_path()))
      throw EPublish("cannot load public rsa key");
    if (!signature_mgr_->LoadPrivateMasterKeyPath(
            keychain.master_private_key_path())) {
      throw EPublish("cannot load private master key");
    }
  } else {
    signature_mgr_->GenerateMasterKeyPair();
  }
  // Master and repository keys are decided on separately. With existing master keys but no
  // repository keys, the old master key signs a whitelist for a newly generated certificate.
  if (keychain.HasRepositoryKeys()) {
    if (!signature_mgr_->LoadCertificatePath(keychain.certificate_path()))
      throw EPublish("cannot load certificate, thus cannot commit changes");
    if (!signature_mgr_->LoadPrivateKeyPath(keychain.private_key_path(), ""))
      throw EPublish("cannot load private key, thus cannot commit changes");
    if (!signature_mgr_->KeysMatch()) throw EPublish("corrupted keychain");
  } else {
    signature_mgr_->GenerateCertificate(settings_.fqrn());
  }

  whitelist_.Destroy();
  whitelist_ = new whitelist::Whitelist(settings_.fqrn(), NULL,
                                        signature_mgr_.weak_ref());
  // The whitelist text is made from the keys in the signature manager, so both pairs must be in
  // place by now. Loading the text back fills whitelist_ for PushWhitelist and shows at once
  // whether the result is accepted.
  const std::string text = whitelist::Whitelist::CreateString(
      settings_.fqrn(), settings_.whitelist_validity_days(),
      settings_.transaction().hash_algorithm(), signature_mgr_.weak_ref());
  if (whitelist_->LoadMem(text) != whitelist::kFailOk)
    throw EPublish("whitelist generation failed");
}

// Writes all four key files, also those that CreateKeychain merely loaded. Public key and
// certificate are readable by everyone (0644), the two private keys by their owner alone (0600).
void Publisher::ExportKeychain() {
  const SettingsKeychain &keychain = settings_.keychain();
  CreateDirectoryAsOwner(keychain.keychain_dir(), 0755);

  if (!ExportKeyFile(signature_mgr_->GetActivePubkeys(),
                     keychain.master_public_key_path(), 0644)) {
    throw EPublish("cannot export public master key");
  }
  if (!ExportKeyFile(signature_mgr_->GetCertificate(),
                     keychain.certificate_path(), 0644)) {
    throw EPublish("cannot export certificate");
  }
  if (!ExportKeyFile(signature_mgr_->GetPrivateKey(),
                     keychain.private_key_path(), 0600)) {
    throw EPublish("cannot export private certificate key");
  }
  if (!ExportKeyFile(signature_mgr_->GetPrivateMasterKey(),
                     keychain.master_private_key_path(), 0600)) {
    throw EPublish("cannot export private master key");
  }

  const std::string key_files[] = {
      keychain.master_public_key_path(), keychain.certificate_path(),
      keychain.private_key_path(), keychain.master_private_key_path()};
  // Ownership changes only after all four files are written. Giving files to another user normally
  // takes root privileges, so this fails for an ordinary user who is not the configured owner.
  for (unsigned i = 0; i < sizeof(key_files) / sizeof(key_files[0]); ++i) {
    if (chown(key_files[i].c_str(), settings_.owner_uid(),
              settings_.owner_gid()) != 0) {
      throw EPublish("cannot set key file ownership");
    }
  }
}

void Publisher::CreateStorage() {
  // Does nothing when called from Create, which built the spoolers for its probe.
  ConstructSpoolers();
  if (!spooler_files_->Create())
    throw EPublish("could not initialize repository storage area");
}

void Publisher::CreateDirectoryAsOwner(const std::string &path, int mode) {
  if (!MkdirDeep(path, mode, true))
    throw EPublish("cannot create directory " + path);
  // Only the last directory of the path changes its owner; parents are left alone.
  if (chown(path.c_str(), settings_.owner_uid(), settings_.owner_gid()) != 0)
    throw EPublish("cannot set ownership on directory " + path);
}

void Publisher::InitSpoolArea() {
  const SettingsSpoolArea &spool_area = settings_.transaction().spool_area();
  CreateDirectoryAsOwner(spool_area.workspace(), 0700);
  CreateDirectoryAsOwner(spool_area.tmp_dir(), 0700);
  CreateDirectoryAsOwner(spool_area.cache_dir(), 0700);
  CreateDirectoryAsOwner(spool_area.scratch_dir(), 0755);
  CreateDirectoryAsOwner(spool_area.ovl_work_dir(), 0700);
  // Existing mount points are left as they are. If something is mounted there, a chown would act
  // on the root of the mounted file system and not on the directory below it.
  if (!DirectoryExists(spool_area.readonly_mnt()))
    CreateDirectoryAsOwner(spool_area.readonly_mnt(), 0755);
  if (!DirectoryExists(spool_area.union_mnt()))
    CreateDirectoryAsOwner(spool_area.union_mnt(), 0755);
}

void Publisher::CreateRootObjects() {
  const SettingsTransaction &transaction = settings_.transaction();
  const std::string tmp_dir = transaction.spool_area().tmp_dir();

  const std::string reflog_path =
      CreateTempPath(tmp_dir + "/kelvo_reflog", 0600);
  reflog_.Destroy();
  // An empty path means that no temporary file could be made. reflog_ then stays unset, and both
  // kinds of failure end in the same check below.
  if (!reflog_path.empty())
    reflog_ = manifest::Reflog::Create(reflog_path, settings_.fqrn());
  if (!reflog_.IsValid()) {
    if (!reflog_path.empty()) unlink(reflog_path.c_str());
    throw EPublish("could not create reflog");
  }
  // The reflog object now answers for its temporary file. PushReflog gives this up before it
  // closes the database, because it still needs the file for upload and reopening.
  reflog_->TakeDatabaseFileOwnership();

  manifest::Manifest *manifest =
      catalog::WritableCatalogManager::CreateRepository(
          tmp_dir, transaction.is_volatile(), transaction.voms_authz(),
          spooler_catalogs_.weak_ref());
  // Waiting comes before the NULL check, so no catalog upload is still running when this method
  // throws.
  spooler_catalogs_->WaitForUpload();
  if (manifest == NULL) throw EPublish("could not create initial file catalog");
  manifest_.Destroy();
  manifest_ = manifest;

  // Recorded here because no later push adds the first catalog to the reflog.
  reflog_->AddCatalog(manifest_->catalog_hash());
  manifest_->set_repository_name(settings_.fqrn());
  manifest_->set_ttl(transaction.ttl_second());
  // A repository with a VOMS authorization string gets the alternative catalog path, which makes
  // PushManifest place the bootstrapping shortcuts.
  manifest_->set_has_alt_catalog_path(!transaction.voms_authz().empty());
  manifest_->set_garbage_collectability(transaction.is_garbage_collectable());

  const std::string tags_path = CreateTempPath(tmp_dir + "/kelvo_tags", 0600);
  history_.Destroy();
  if (!tags_path.empty())
    history_ = history::SqliteHistory::Create(tags_path, settings_.fqrn());
  if (!history_.IsValid()) {
    if (!tags_path.empty()) unlink(tags_path.c_str());
    throw EPublish("could not create tag database");
  }
  history_->TakeDatabaseFileOwnership();

  // The tag copies hash, size, revision and timestamp from the manifest, so both describe the same
  // first catalog. It must be inserted before PushHistory uploads the database.
  const history::History::Tag trunk(
      "trunk", manifest_->catalog_hash(), manifest_->catalog_size(),
      manifest_->revision(), manifest_->publish_timestamp(),
      "empty repository", "");
  if (!history_->Insert(trunk)) throw EPublish("cannot add tag trunk");

  // An empty JSON object, so that PushMetainfo has valid content to store.
  meta_info_ = "{}";
}

void Publisher::MarkReplicatible(bool value) {
  ConstructSpoolers();
  // Errors of earlier operations of the spooler are not ours.
  const unsigned errors_before = spooler_files_->GetNumberOfErrors();
  if (value) {
    // The marker is an empty object: its presence is the whole message, so the content comes from
    // /dev/null.
    spooler_files_->Upload("/dev/null", kReplicationMarker);
  } else {
    spooler_files_->RemoveAsync(kReplicationMarker);
  }
  // The error count is final only once the spooler is idle. With 2 errors before and 2 after, the
  // change succeeded; with 3 it failed.
  spooler_files_->WaitForUpload();
  if (spooler_files_->GetNumberOfErrors() != errors_before)
    throw EPublish("cannot set replication mode");
}


// Records a result for Push, which reads it under the same lock. Return codes 0 then 5 leave 5,
// and 5 then 0 also leave 5; of two failures the later one is kept.
void Publisher::OnPushResult(const upload::SpoolerResult &result) {
  MutexLockGuard guard(&push_lock_);
  // A failure sticks: a later success of the same push does not hide it.
  if (!push_result_.reported || result.return_code != 0) {
    push_result_.reported = true;
    push_result_.return_code = result.return_code;
    push_result_.content_hash = result.content_hash;
  }
}

// Turns an asynchronous upload into a call that returns its result. submit should start a single
// upload, since there is room for one content hash, and must not call Push itself, because
// push_result_ is shared.
template <typename SubmitT>
Publisher::PushResult Publisher::Push(SubmitT submit) {
  {
    // Clears the result of the previous push. The lock is released before the upload starts:
    // OnPushResult takes it as well, so holding it while waiting could block forever.
    MutexLockGuard guard(&push_lock_);
    push_result_ = PushResult();
  }

  // Unregisters also when submit throws.
  class ListenerGuard : ::SingleCopy {
   public:
    ListenerGuard(upload::Spooler *spooler, Publisher *publisher)
        : spooler_(spooler),
          callback_(spooler->RegisterListener(&Publisher::OnPushResult,
                                              publisher)) {}
    ~ListenerGuard() { spooler_->UnregisterListener(callback_); }

   private:
    upload::Spooler *spooler_;
    upload::Spooler::CallbackPtr callback_;
  };

  // A gateway sync leaves no spoolers behind: their sessions ended with it.
  ConstructSpoolers();
  {
    ListenerGuard listener(spooler_files_.weak_ref(), this);
    submit();
    // All results must be in before the listener is unregistered at the end of this block, or the
    // outcome would be lost.
    spooler_files_->WaitForUpload();
  }

  MutexLockGuard guard(&push_lock_);
  return push_result_;
}

void Publisher::PushWhitelist() {
  const std::string text = whitelist_->ExportString();
  const PushResult result = Push([&]() {
    spooler_files_->Upload(".kelvowhitelist", new StringIngestionSource(text));
  });
  if (!result.Stored()) throw EPublish("cannot write whitelist to storage");
}

void Publisher::PushCertificate() {
  const std::string certificate = signature_mgr_->GetCertificate();
  const PushResult result = Push([&]() {
    spooler_files_->ProcessCertificate(new StringIngestionSource(certificate));
  });
  // Throwing before the manifest is touched keeps it from naming an object that is not in storage.
  // The other pushes that record a hash follow the same order.
  if (!result.Stored()) throw EPublish("cannot write certificate to storage");
  manifest_->set_certificate(result.content_hash);
  reflog_->AddCertificate(result.content_hash);
}

void Publisher::PushHistory() {
  assert(history_.IsValid());
  // Links this database to the one the manifest names so far. It has to happen while the database
  // is open and before set_history replaces that hash.
  history_->SetPreviousRevision(manifest_->history());
  const std::string path = history_->filename();
  // The complete file must be on disk while it is stored.
  history_->DropDatabaseFileOwnership();
  history_.Destroy();

  const PushResult result =
      Push([&]() { spooler_files_->ProcessHistory(path); });

  // Reopened before the upload result is checked, so a failed upload still leaves history_ usable
  // and in charge of its file.
  history_ = history::SqliteHistory::OpenWritable(path);
  if (!history_.IsValid()) throw EPublish("cannot open tag database");
  history_->TakeDatabaseFileOwnership();

  if (!result.Stored()) throw EPublish("cannot write tag database to storage");
  manifest_->set_history(result.content_hash);
  reflog_->AddHistory(result.content_hash);
}

void Publisher::PushMetainfo() {
  const std::string meta_info = meta_info_;
  const PushResult result = Push([&]() {
    spooler_files_->ProcessMetainfo(new StringIngestionSource(meta_info));
  });
  if (!result.Stored())
    throw EPublish("cannot write repository meta info to storage");
  manifest_->set_meta_info(result.content_hash);
  reflog_->AddMetainfo(result.content_hash);
}

void Publisher::PushReflog() {
  if (!reflog_.IsValid()) throw EPublish("repository has no reflog");
  const std::string path = reflog_->database_file();
  reflog_->DropDatabaseFileOwnership();
  reflog_.Destroy();

  shash::Any hash(settings_.transaction().hash_algorithm());
  // The hash is taken from the closed file, just before the same file is uploaded, so it matches
  // the stored bytes. If hashing fails, the upload is skipped, but the database is reopened before
  // the error is thrown.
  const bool hashed = manifest::Reflog::HashDatabase(path, &hash);
  PushResult result;
  if (hashed) result = Push([&]() { spooler_files_->UploadReflog(path); });

  reflog_ = manifest::Reflog::Open(path);
  if (!reflog_.IsValid()) throw EPublish("cannot open reflog");
  reflog_->TakeDatabaseFileOwnership();

  if (!hashed || !result.Stored())
    throw EPublish("cannot write reflog to storage");
  // The manifest vouches for the reflog through this hash, so a reflog changed after this point
  // has to be pushed again before the manifest.
  manifest_->set_reflog_hash(hash);
}

void Publisher::PushManifest() {
  // The commit of the root catalog left its last-modified time in the
  // manifest already; a tag edit keeps the one of the stored manifest.
  manifest_->StampPublication(0);
  // The stored manifest consists of the exported text, a line "--", the hash of that text on its
  // own line, and the raw signature. The hash is computed before anything is appended, so it
  // covers the exported text only, and the signature covers the hash text rather than the whole.
  std::string signed_manifest = manifest_->ExportString();
  shash::Any hash(settings_.transaction().hash_algorithm());
  shash::HashMem(reinterpret_cast<const unsigned char *>(
                     signed_manifest.data()),
                 signed_manifest.length(), &hash);
  const std::string hash_text = hash.ToString(false /* with_suffix */);
  signed_manifest += "--\n" + hash_text + "\n";

  unsigned char *signature;
  unsigned signature_size;
  if (!signature_mgr_->Sign(
          reinterpret_cast<const unsigned char *>(hash_text.data()),
          hash_text.length(), &signature, &signature_size)) {
    throw EPublish("cannot sign manifest");
  }
  // The signature is binary and may contain zero bytes, so it is appended by length.
  signed_manifest.append(reinterpret_cast<char *>(signature), signature_size);
  free(signature);

  // The shortcuts are placed before the manifest is uploaded, so a reader of the new manifest
  // finds them already there. History and meta info are skipped when their hash is null, and the
  // chain stops at the first failure.
  if (manifest_->has_alt_catalog_path()) {
    const bool placed =
        spooler_files_->PlaceBootstrappingShortcut(manifest_->certificate()) &&
        spooler_files_->PlaceBootstrappingShortcut(manifest_->catalog_hash()) &&
        (manifest_->history().IsNull() ||
         spooler_files_->PlaceBootstrappingShortcut(manifest_->history())) &&
        (manifest_->meta_info().IsNull() ||
         spooler_files_->PlaceBootstrappingShortcut(manifest_->meta_info()));
    if (!placed) throw EPublish("cannot place VOMS bootstrapping symlinks");
  }

  // This upload makes the new state visible. It also writes the very object that Create probes
  // for, so from now on the storage counts as holding a repository.
  const PushResult result = Push([&]() {
    spooler_files_->Upload(".kelvopublished",
                           new StringIngestionSource(signed_manifest));
  });
  if (!result.Stored()) throw EPublish("cannot write manifest to storage");
}

}  // namespace publish
