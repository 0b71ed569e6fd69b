#include <stdexcept>
#include <string>

#include "kelvo/catalog_mgr_rw.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/manifest.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/publish/repository_session.h"
#include "kelvo/reflog.h"
#include "kelvo/repository_tag.h"
#include "kelvo/sync_mediator.h"
#include "kelvo/sync_parameters.h"
#include "kelvo/sync_union.h"
#include "kelvo/sync_union_aufs.h"
#include "kelvo/sync_union_overlayfs.h"
#include "kelvo/upload.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"

namespace publish {

void Publisher::ConstructSyncManagers() {
  ConstructSpoolers();

  const SettingsTransaction &transaction = settings_.transaction();
  const SettingsSpoolArea &spool_area = transaction.spool_area();

  if (!catalog_mgr_.IsValid()) {
    sync_statistics_ = new perf::Statistics();
    catalog_mgr_ = new catalog::WritableCatalogManager(
        transaction.base_hash(), settings_.url(), spool_area.tmp_dir(),
        spooler_catalogs_.weak_ref(), download_mgr_.weak_ref(),
        transaction.enforce_limits(),
        transaction.limit_nested_catalog_kentries(),
        transaction.limit_root_catalog_kentries(),
        transaction.limit_file_size_mb(), sync_statistics_.weak_ref(),
        transaction.use_catalog_autobalance(),
        transaction.autobalance_max_weight(),
        transaction.autobalance_min_weight(), "" /* dir_cache */);
    if (!catalog_mgr_->Init()) {
      catalog_mgr_.Destroy();
      throw EPublish("cannot load root catalog " +
                     transaction.base_hash().ToString());
    }
  }

  if (!sync_parameters_.IsValid()) {
    SyncParameters *parameters = new SyncParameters();
    parameters->spooler = spooler_files_.weak_ref();
    parameters->repo_name = settings_.fqrn();
    parameters->dir_union = spool_area.union_mnt();
    parameters->dir_scratch = spool_area.scratch_dir();
    parameters->dir_rdonly = spool_area.readonly_mnt();
    parameters->dir_temp = spool_area.tmp_dir();
    parameters->base_hash = transaction.base_hash();
    parameters->stratum0 = settings_.url();
    parameters->print_changeset = transaction.print_changeset();
    parameters->dry_run = transaction.dry_run();
    sync_parameters_ = parameters;
  }

  if (!sync_mediator_.IsValid()) {
    sync_mediator_ =
        new SyncMediator(catalog_mgr_.weak_ref(), sync_parameters_.weak_ref(),
                         *statistics_publish_);
  }

  if (!sync_union_.IsValid()) {
    switch (transaction.union_fs()) {
      case kUnionFsAufs:
        sync_union_ = new SyncUnionAufs(
            sync_mediator_.weak_ref(), spool_area.readonly_mnt(),
            spool_area.union_mnt(), spool_area.scratch_dir());
        break;
      case kUnionFsOverlay:
        sync_union_ = new SyncUnionOverlayfs(
            sync_mediator_.weak_ref(), spool_area.readonly_mnt(),
            spool_area.union_mnt(), spool_area.scratch_dir());
        break;
      case kUnionFsTarball:
        // This library has no setting that names an archive: nothing is
        // opened.
        throw EPublish("cannot initialize union file system engine");
      default:
        throw EPublish("unknown union file system");
    }
    if (!sync_union_->Initialize()) {
      sync_union_.Destroy();
      throw EPublish("cannot initialize union file system engine");
    }
  }
}

void Publisher::DestroySyncManagers() {
  sync_union_.Destroy();
  sync_mediator_.Destroy();
  sync_parameters_.Destroy();
  catalog_mgr_.Destroy();
  sync_statistics_.Destroy();
}

void Publisher::Sync() {
  if (!reflog_.IsValid()) throw EPublish("repository has no reflog");
  ServerLockFileGuard guard_publishing(is_publishing_);

  const bool dry_run = settings_.transaction().dry_run();
  const bool is_gateway =
      settings_.storage().type() == upload::SpoolerDefinition::Gateway;
  if (is_gateway && in_transaction_.IsSet() && !session_->has_lease()) {
    // An earlier sync of this transaction committed its lease, which ended
    // it at the gateway: this one needs a lease of its own. A refusal
    // comes before anything is sent.
    session_->Acquire();
    session_->SetKeepAlive(true);
  }

  // A failed run leaves the manifest as it found it: a later Publish must
  // not sign a root catalog that was never committed.
  UniquePtr<manifest::Manifest> saved_manifest(
      new manifest::Manifest(*manifest_));
  // Once the storage sessions are finalised, the gateway spoolers cannot
  // send anything more; the next sync builds new ones.
  bool sessions_finished = false;
  try {
    ConstructSyncManagers();
    sync_union_->Traverse();
    if (!sync_mediator_->Commit(manifest_.weak_ref()))
      throw EPublish("cannot write change set to storage");

    if (!dry_run) {
      spooler_files_->WaitForUpload();
      spooler_catalogs_->WaitForUpload();
      sessions_finished = true;
      const bool files_sent =
          spooler_files_->FinalizeSession(false, "", "", RepositoryTag());
      const std::string old_root_hash =
          settings_.transaction().base_hash().ToString(true /* suffix */);
      const std::string new_root_hash =
          manifest_->catalog_hash().ToString(true /* suffix */);
      // Catalogs that name file objects that never arrived must not be
      // committed.
      if (!files_sent ||
          !spooler_catalogs_->FinalizeSession(true, old_root_hash,
                                              new_root_hash,
                                              sync_parameters_->repo_tag)) {
        throw EPublish("failed to commit transaction");
      }
      settings_.GetTransaction()->SetBaseHash(manifest_->catalog_hash());
    }
  } catch (const std::runtime_error &) {
    // Publish failures and panics of the walk or the engine alike: nothing
    // of this run may be left behind for the next one.
    if (spooler_files_.IsValid()) spooler_files_->WaitForUpload();
    if (spooler_catalogs_.IsValid()) spooler_catalogs_->WaitForUpload();
    DestroySyncManagers();
    if (is_gateway && sessions_finished) DestroySpoolers();
    manifest_ = saved_manifest.Release();
    throw;
  }

  DestroySyncManagers();
  if (is_gateway && sessions_finished) {
    DestroySpoolers();
    // The commit ended the lease at the gateway.
    session_->ForgetLease();
  }

  if (!dry_run) {
    LogKelvo(kLogKelvo, kLogStdout, "New revision: %lu",
             static_cast<unsigned long>(manifest_->revision()));  // NOLINT
    reflog_->AddCatalog(manifest_->catalog_hash());
  }
}

void Publisher::DestroySpoolers() {
  spooler_catalogs_.Destroy();
  spooler_files_.Destroy();
}

void Publisher::Publish() {
  if (!in_transaction_.IsSet())
    throw EPublish("cannot publish outside transaction");

  if (settings_.storage().type() == upload::SpoolerDefinition::Gateway) {
    // The receiver signed and stored reflog and manifest when the lease was
    // committed; this node holds no keys to do it again. A lease that is
    // still held saw no commit and ends unused, after the spoolers have
    // sent what they still hold under it.
    DestroySpoolers();
    if (session_->has_lease()) session_->Drop();
    in_transaction_.Clear();
    // Later transactions start from the revision the receiver published.
    DownloadRootObjects(settings_.url(), settings_.fqrn(),
                        settings_.transaction().spool_area().tmp_dir());
    return;
  }

  if (!reflog_.IsValid()) throw EPublish("repository has no reflog");
  PushReflog();
  PushManifest();
  in_transaction_.Clear();
}

}  // namespace publish
