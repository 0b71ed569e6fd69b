/*
 * Sets up the download and signature managers for the repository tools and uses them to obtain
 * manifests and reflogs. Each Init method creates its manager once and configures it; the
 * accessors assert that this has happened. The remote fetches go through both accessors, so both
 * Init methods have to run first, whereas opening a local manifest or creating an empty reflog
 * needs neither. FetchRemoteManifest builds on the ensemble fetch and reduces its result to one
 * manifest owned by the caller.
 */
#include "kelvo/server_tool.h"

#include <cassert>

#include "kelvo/manifest_ensemble.h"
#include "kelvo/util/posix.h"

ServerTool::ServerTool() {}

ServerTool::~ServerTool() {
  // Fini has to come before the manager is deleted, which happens when the UniquePtr member is
  // destroyed after this body.
  if (signature_manager_.IsValid()) signature_manager_->Fini();
}

bool ServerTool::InitDownloadManager(const bool follow_redirects,
                                     const std::string &proxy,
                                     const unsigned max_pool_handles) {
  if (download_manager_.IsValid()) return true;

  download_manager_ = new download::DownloadManager(
      max_pool_handles, perf::StatisticsTemplate("download", statistics()),
      "standard");

  download_manager_->SetTimeout(kDownloadTimeout, kDownloadTimeout);
  download_manager_->SetRetryParameters(kDownloadRetries, 2000, 5000);
  download_manager_->UseSystemCertificatePath();

  // An empty proxy leaves the manager's own proxy settings untouched.
  if (proxy != "") {
    download_manager_->SetProxyChain(proxy, "",
                                     download::DownloadManager::kSetProxyBoth);
  }
  if (follow_redirects) download_manager_->EnableRedirects();
  return true;
}

bool ServerTool::InitSignatureManager(const std::string &pubkey_path,
                                      const std::string &certificate_path,
                                      const std::string &private_key_path) {
  if (signature_manager_.IsValid()) return true;

  signature_manager_ = new signature::SignatureManager();
  signature_manager_->Init();

  // The public keys are optional: an empty path skips them without failing.
  if (!pubkey_path.empty() &&
      !signature_manager_->LoadPublicRsaKeys(pubkey_path)) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to load public repo key '%s'",
             pubkey_path.c_str());
    return false;
  }

  // Without a certificate the private key path is ignored, so callers that pass just public keys
  // are done here.
  if (certificate_path.empty()) return true;

  if (!signature_manager_->LoadCertificatePath(certificate_path)) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to load certificate '%s'",
             certificate_path.c_str());
    return false;
  }

  if (!signature_manager_->LoadPrivateKeyPath(private_key_path, "")) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to load private key '%s' (%s)",
             private_key_path.c_str(),
             signature_manager_->GetCryptoError().c_str());
    return false;
  }

  // Comparing needs both halves loaded, so this comes last; on a mismatch the key is unloaded
  // again before the failure is returned.
  if (!signature_manager_->KeysMatch()) {
    LogKelvo(kLogKelvo, kLogStderr,
             "the private key '%s' doesn't seem to match certificate '%s' (%s)",
             private_key_path.c_str(), certificate_path.c_str(),
             signature_manager_->GetCryptoError().c_str());
    signature_manager_->UnloadPrivateKey();
    return false;
  }
  return true;
}

// The pointer is borrowed; the tool keeps ownership of the manager.
download::DownloadManager *ServerTool::download_manager() const {
  assert(download_manager_.IsValid());
  return download_manager_.weak_ref();
}

signature::SignatureManager *ServerTool::signature_manager() const {
  assert(signature_manager_.IsValid());
  return signature_manager_.weak_ref();
}

manifest::Manifest *ServerTool::OpenLocalManifest(
    const std::string path) const {
  return manifest::Manifest::LoadFile(path);
}

manifest::Reflog *ServerTool::CreateEmptyReflog(
    const std::string &temp_directory, const std::string &repo_name) {
  const std::string tmp_path =
      CreateTempPath(temp_directory + "/new_reflog", 0600);
  return manifest::Reflog::Create(tmp_path, repo_name);
}

manifest::Failures ServerTool::FetchRemoteManifestEnsemble(
    const std::string &repository_url, const std::string &repository_name,
    manifest::ManifestEnsemble *ensemble) const {
  // A minimum of 0 cannot exclude an unsigned timestamp, and no known catalog is named;
  // FetchRemoteManifest compares the hash itself afterwards.
  const uint64_t minimum_timestamp = 0;
  const shash::Any *base_catalog = NULL;
  return manifest::Fetch(repository_url, repository_name, minimum_timestamp,
                         base_catalog, signature_manager(), download_manager(),
                         ensemble);
}

manifest::Manifest *ServerTool::FetchRemoteManifest(
    const std::string &repository_url, const std::string &repository_name,
    const shash::Any &base_hash) const {
  manifest::ManifestEnsemble manifest_ensemble;
  const manifest::Failures retval = FetchRemoteManifestEnsemble(
      repository_url, repository_name, &manifest_ensemble);
  if (retval != manifest::kFailOk) {
    LogKelvo(kLogKelvo, kLogStderr,
             "failed to fetch repository manifest (%d - %s)", retval,
             manifest::Code2Ascii(retval));
    return NULL;
  }

  // The ensemble ends with this call, so the caller gets a heap copy of its manifest.
  manifest::Manifest *manifest =
      new manifest::Manifest(*manifest_ensemble.manifest);
  // A null base_hash, the default, switches the comparison off.
  if (!base_hash.IsNull() && (base_hash != manifest->catalog_hash())) {
    LogKelvo(kLogKelvo, kLogStderr,
             "base hash does not match manifest (found: %s expected: %s)",
             manifest->catalog_hash().ToString().c_str(),
             base_hash.ToString().c_str());
    delete manifest;
    return NULL;
  }
  return manifest;
}
