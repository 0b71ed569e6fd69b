/*
 * Publishes a manifest in dependent steps: objects that the manifest refers to are uploaded and
 * entered in the reflog first, and the signed manifest goes out last. Run drives the sequence in
 * the calling thread. The spooler reports the certificate and meta info uploads to the two
 * callbacks, which pass the hash to Run through a future, with a null hash standing for failure.
 * The resulting hashes flow into the reflog, the manifest and, if requested, the bootstrapping
 * shortcuts.
 */
#include "kelvo/signing_tool.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cassert>

#include "kelvo/catalog.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/manifest.h"
#include "kelvo/object_fetcher.h"
#include "kelvo/reflog.h"
#include "kelvo/upload.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"

namespace {

typedef HttpObjectFetcher<catalog::Catalog, history::SqliteHistory,
                          manifest::Reflog>
    ObjectFetcher;

// Waits for the one upload that the listener reports into the future.
template <class CallbackT>
shash::Any UploadAndWait(upload::Spooler *spooler, CallbackT *tool,
                         void (CallbackT::*callback)(
                             const upload::SpoolerResult &),
                         void (upload::Spooler::*process)(const std::string &),
                         const std::string &path, Future<shash::Any> *hash) {
  // Registered before the upload starts, so that the result cannot arrive while nobody listens.
  upload::Spooler::CallbackPtr listener =
      spooler->RegisterListener(callback, tool);
  (spooler->*process)(path);
  // Blocks until the callback has set the future. The wait that follows lets the spooler finish
  // before the listener is removed.
  const shash::Any result = hash->Get();
  spooler->WaitForUpload();
  spooler->UnregisterListener(listener);
  return result;
}

}  // anonymous namespace

// The future has to be set on failure too, or Get in UploadAndWait would never return. Run
// recognizes the null hash and stops.
void SigningTool::CertificateUploadCallback(
    const upload::SpoolerResult &result) {
  if (result.return_code != 0) {
    LogKelvo(kLogKelvo, kLogStderr,
             "Failed to upload certificate (retcode: %d)", result.return_code);
    certificate_hash_.Set(shash::Any());
    return;
  }
  certificate_hash_.Set(result.content_hash);
}

// Same contract as CertificateUploadCallback, with a separate future so that the two results stay
// apart.
void SigningTool::MetainfoUploadCallback(const upload::SpoolerResult &result) {
  if (result.return_code != 0) {
    LogKelvo(kLogKelvo, kLogStderr, "Failed to upload meta info (retcode: %d)",
             result.return_code);
    metainfo_hash_.Set(shash::Any());
    return;
  }
  metainfo_hash_.Set(result.content_hash);
}

// Stops at the first failure. Objects uploaded up to that point stay in the storage, as nothing
// here takes them back.
SigningTool::Result SigningTool::Run(
    const std::string &manifest_path, const std::string &repo_url,
    const std::string &spooler_definition, const std::string &temp_dir,
    const std::string &certificate, const std::string &priv_key,
    const std::string &repo_name, const std::string & /* pwd */,
    const std::string &meta_info, const std::string &reflog_chksum_path,
    const std::string &proxy, const bool garbage_collectable,
    const bool bootstrap_shortcuts, const bool return_early,
    const std::vector<shash::Any> &reflog_catalogs) {
  shash::Any reflog_hash;
  // With a checksum path, the expected reflog hash comes from that file; otherwise it is taken
  // from the manifest, which has to be loaded first.
  if (!reflog_chksum_path.empty()) {
    if (!manifest::Reflog::ReadChecksum(reflog_chksum_path, &reflog_hash)) {
      LogKelvo(kLogKelvo, kLogStderr, "Could not read reflog checksum");
      return kReflogChecksumMissing;
    }
  }

  if (!DirectoryExists(temp_dir)) {
    LogKelvo(kLogKelvo, kLogStderr, "%s does not exist", temp_dir.c_str());
    return kError;
  }

  if (!server_tool_->InitDownloadManager(false, proxy, 1) ||
      !server_tool_->InitSignatureManager("", certificate, priv_key)) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to init repo connection");
    return kInitError;
  }

  ObjectFetcher object_fetcher(repo_name, repo_url, temp_dir,
                               server_tool_->download_manager(),
                               server_tool_->signature_manager());

  UniquePtr<manifest::Manifest> manifest(
      manifest::Manifest::LoadFile(manifest_path));
  if (!manifest.IsValid()) {
    LogKelvo(kLogKelvo, kLogStderr, "Failed to parse manifest");
    return kError;
  }
  // Used for the spooler, the new reflog hash and the hash that gets signed, so the run stays with
  // the algorithm of the manifest.
  const shash::Algorithms hash_algorithm = manifest->GetHashAlgorithm();

  if (reflog_chksum_path.empty()) reflog_hash = manifest->reflog_hash();

  const upload::SpoolerDefinition sd(spooler_definition, hash_algorithm,
                                     zlib::kZlibDefault, false, false, 0, 0,
                                     0, "", "");
  UniquePtr<upload::Spooler> spooler(upload::Spooler::Construct(sd));
  if (!spooler.IsValid()) {
    LogKelvo(kLogKelvo, kLogStderr, "Failed to setup upload spooler");
    return kInitError;
  }

  UniquePtr<manifest::Reflog> reflog;
  if (reflog_hash.IsNull()) {
    LogKelvo(kLogKelvo, kLogStdout | kLogVerbose, "no reflog (ignoring)");
    // A stored reflog without a known hash stops the run: going on would publish new objects that
    // the reflog does not list.
    if (spooler->Peek(ObjectFetcher::kReflogFilename)) {
      LogKelvo(kLogKelvo, kLogStderr,
               "no reflog hash specified but reflog is present");
      return kError;
    }
  } else {
    reflog = server_tool_->FetchReflog(&object_fetcher, repo_name,
                                       reflog_hash);
    if (!reflog.IsValid()) {
      LogKelvo(kLogKelvo, kLogStderr, "reflog missing");
      return kReflogMissing;
    }
  }

  const shash::Any certificate_hash = UploadAndWait(
      spooler.weak_ref(), this, &SigningTool::CertificateUploadCallback,
      &upload::Spooler::ProcessCertificate, certificate, &certificate_hash_);
  if (certificate_hash.IsNull()) {
    LogKelvo(kLogKelvo, kLogStderr, "Failed to upload certificate");
    return kError;
  }

  // Without new meta info, the hash already in the manifest is kept and still entered in the
  // reflog.
  shash::Any metainfo_hash = manifest->meta_info();
  if (!meta_info.empty()) {
    metainfo_hash = UploadAndWait(
        spooler.weak_ref(), this, &SigningTool::MetainfoUploadCallback,
        &upload::Spooler::ProcessMetainfo, meta_info, &metainfo_hash_);
    if (metainfo_hash.IsNull()) {
      LogKelvo(kLogKelvo, kLogStderr, "Failed to upload meta info");
      return kError;
    }
  }

  if (reflog.IsValid()) {
    // An error return before the commit leaves the additions uncommitted, and the stored reflog is
    // unchanged because its upload comes later.
    reflog->BeginTransaction();
    if (!reflog->AddCatalog(manifest->catalog_hash())) {
      LogKelvo(kLogKelvo, kLogStderr, "Failed to add catalog to Reflog");
      return kError;
    }
    if (!reflog->AddCertificate(certificate_hash)) {
      LogKelvo(kLogKelvo, kLogStderr, "Failed to add certificate to Reflog");
      return kError;
    }
    if (!manifest->history().IsNull() &&
        !reflog->AddHistory(manifest->history())) {
      LogKelvo(kLogKelvo, kLogStderr, "Failed to add history to Reflog");
      return kError;
    }
    if (!metainfo_hash.IsNull() && !reflog->AddMetainfo(metainfo_hash)) {
      LogKelvo(kLogKelvo, kLogStderr, "Failed to add meta info to Reflog");
      return kError;
    }
    for (unsigned i = 0; i < reflog_catalogs.size(); ++i) {
      if (!reflog->AddCatalog(reflog_catalogs[i])) {
        LogKelvo(kLogKelvo, kLogStderr,
                 "Failed to add additional catalog %s to Reflog",
                 reflog_catalogs[i].ToStringWithSuffix().c_str());
        return kError;
      }
    }
    reflog->CommitTransaction();

    // The order matters: the path is copied while the object exists, ownership is dropped so that
    // destroying the object does not delete the file, and the guard then removes the file when the
    // block is left, on error returns too.
    const std::string reflog_db = reflog->database_file();
    reflog->DropDatabaseFileOwnership();
    reflog.Destroy();
    const UnlinkGuard reflog_db_guard(reflog_db);
    spooler->UploadReflog(reflog_db);
    spooler->WaitForUpload();

    shash::Any new_reflog_hash(hash_algorithm);
    if (!manifest::Reflog::HashDatabase(reflog_db, &new_reflog_hash)) {
      LogKelvo(kLogKelvo, kLogStderr, "Failed to hash the new Reflog");
      return kError;
    }
    // Checked before the checksum file is written, so that the file never gets the hash of a
    // reflog whose upload failed.
    if (spooler->GetNumberOfErrors() > 0) {
      LogKelvo(kLogKelvo, kLogStderr, "Failed to upload Reflog (errors: %d)",
               spooler->GetNumberOfErrors());
      return kError;
    }
    // From here on the new hash replaces the expected one, in the checksum file as well as in the
    // manifest.
    reflog_hash = new_reflog_hash;
    if (!reflog_chksum_path.empty() &&
        !manifest::Reflog::WriteChecksum(reflog_chksum_path, reflog_hash)) {
      LogKelvo(kLogKelvo, kLogStderr, "Failed to write reflog checksum %s",
               reflog_chksum_path.c_str());
      return kError;
    }
  }

  if (return_early) return kSuccess;

  manifest->set_certificate(certificate_hash);
  manifest->set_repository_name(repo_name);
  // Not below the time the unsigned manifest got from its catalog commit.
  manifest->StampPublication(0);
  manifest->set_garbage_collectability(garbage_collectable);
  manifest->set_has_alt_catalog_path(bootstrap_shortcuts);
  if (!metainfo_hash.IsNull()) manifest->set_meta_info(metainfo_hash);
  if (!reflog_hash.IsNull()) manifest->set_reflog_hash(reflog_hash);

  if (bootstrap_shortcuts) {
    std::vector<shash::Any> shortcuts;
    // History and meta info are optional, so their null hashes are left out. The shortcuts are
    // placed before the manifest that needs them is uploaded.
    shortcuts.push_back(certificate_hash);
    shortcuts.push_back(manifest->catalog_hash());
    if (!manifest->history().IsNull()) shortcuts.push_back(manifest->history());
    if (!metainfo_hash.IsNull()) shortcuts.push_back(metainfo_hash);
    for (unsigned i = 0; i < shortcuts.size(); ++i) {
      if (!spooler->PlaceBootstrappingShortcut(shortcuts[i])) {
        LogKelvo(kLogKelvo, kLogStderr,
                 "failed to place VOMS bootstrapping symlinks");
        return kError;
      }
    }
  }

  // All manifest fields have to be set by now: a later change would be missing from the exported
  // text and its signature.
  std::string signed_manifest = manifest->ExportString();
  shash::Any published_hash(hash_algorithm);
  shash::HashMem(
      reinterpret_cast<const unsigned char *>(signed_manifest.data()),
      signed_manifest.length(), &published_hash);
  const std::string hash_text = published_hash.ToString();
  // The file consists of the exported text, a "--" line, the hash of that text alone, a newline
  // and the signature. What gets signed is the hash string without its newline.
  signed_manifest += "--\n" + hash_text + "\n";

  unsigned char *sig = NULL;
  unsigned sig_size = 0;
  if (!server_tool_->signature_manager()->Sign(
          reinterpret_cast<const unsigned char *>(hash_text.data()),
          hash_text.length(), &sig, &sig_size)) {
    LogKelvo(kLogKelvo, kLogStderr, "Failed to sign manifest");
    return kError;
  }
  // The signature is binary and may contain zero bytes, hence the explicit length.
  signed_manifest += std::string(reinterpret_cast<char *>(sig), sig_size);
  free(sig);

  if (!SafeWriteToFile(signed_manifest, manifest_path, 0664)) {
    LogKelvo(kLogKelvo, kLogStderr, "Failed to write manifest (errno: %d)",
             errno);
    return kError;
  }

  // The upload reads the file just written, so it may be unlinked only after the wait. It is
  // removed even if the upload failed.
  spooler->UploadManifest(manifest_path);
  spooler->WaitForUpload();
  unlink(manifest_path.c_str());
  if (spooler->GetNumberOfErrors() > 0) {
    LogKelvo(kLogKelvo, kLogStderr, "Failed to commit manifest (errors: %d)",
             spooler->GetNumberOfErrors());
    return kError;
  }
  return kSuccess;
}
