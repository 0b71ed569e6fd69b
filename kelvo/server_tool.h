/*
 * Declares the common class of the repository tools and implements the one fetch that depends on
 * the caller's fetcher type. The managers live in UniquePtr members that stay empty until the
 * matching Init method has run, and the accessors lend them out without giving up ownership.
 * Manifests and reflogs go the other way: they are returned as raw pointers that the caller has to
 * delete.
 */
#ifndef KELVO_SERVER_TOOL_H_
#define KELVO_SERVER_TOOL_H_

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/crypto/signature.h"
#include "kelvo/manifest.h"
#include "kelvo/manifest_fetch.h"
#include "kelvo/network/download.h"
#include "kelvo/object_fetcher.h"
#include "kelvo/reflog.h"
#include "kelvo/statistics.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"

namespace manifest {
class ManifestEnsemble;
}

// What the repository maintenance tools share: a download manager and a
// signature manager, each made on first request, and the reads of manifests
// and reference logs that every tool repeats.
class ServerTool {
 public:
  // Passed for both arguments of SetTimeout, so the two timeouts change together.
  static const unsigned kDownloadTimeout = 60;
  static const unsigned kDownloadRetries = 3;

  ServerTool();
  virtual ~ServerTool();

  // A second call changes nothing.
  bool InitDownloadManager(const bool follow_redirects,
                           const std::string &proxy,
                           const unsigned max_pool_handles = 1);
  // The certificate and the private key belong together: given a certificate, the key must load
  // and match it, or the result is false.
  bool InitSignatureManager(const std::string &pubkey_path,
                            const std::string &certificate_path = "",
                            const std::string &private_key_path = "");

  download::DownloadManager *download_manager() const;
  signature::SignatureManager *signature_manager() const;
  perf::Statistics *statistics() { return &statistics_; }
  const perf::Statistics *statistics() const { return &statistics_; }

  // The caller owns the results; NULL on failure.
  manifest::Manifest *OpenLocalManifest(const std::string path) const;
  manifest::Failures FetchRemoteManifestEnsemble(
      const std::string &repository_url, const std::string &repository_name,
      manifest::ManifestEnsemble *ensemble) const;
  // With a base_hash that is not null, a manifest naming another catalog hash is freed and NULL is
  // returned.
  manifest::Manifest *FetchRemoteManifest(
      const std::string &repository_url, const std::string &repository_name,
      const shash::Any &base_hash = shash::Any()) const;
  manifest::Reflog *CreateEmptyReflog(const std::string &temp_directory,
                                      const std::string &repo_name);
  template <class ObjectFetcherT>
  manifest::Reflog *FetchReflog(ObjectFetcherT *object_fetcher,
                                const std::string &repo_name,
                                const shash::Any &reflog_hash);

 protected:
  UniquePtr<download::DownloadManager> download_manager_;
  UniquePtr<signature::SignatureManager> signature_manager_;
  perf::Statistics statistics_;
};

// Defined in the header because each fetcher type needs its own instantiation. The status decides
// ownership: only kFailOk passes the reflog on, while the other cases log and share the cleanup at
// the end.
template <class ObjectFetcherT>
manifest::Reflog *ServerTool::FetchReflog(ObjectFetcherT *object_fetcher,
                                          const std::string &repo_name,
                                          const shash::Any &reflog_hash) {
  manifest::Reflog *reflog = NULL;
  const ObjectFetcherFailures::Failures f =
      object_fetcher->FetchReflog(reflog_hash, &reflog);

  switch (f) {
    case ObjectFetcherFailures::kFailOk:
      assert(reflog != NULL);
      return reflog;
    case ObjectFetcherFailures::kFailNotFound:
      LogKelvo(kLogKelvo, kLogStderr,
               "reflog for '%s' not found but reflog checksum is present "
               "(either in the manifest key 'Y' or in the reflog.chksum file); "
               "run `kelvo_server check -r` to fix.",
               repo_name.c_str());
      break;
    case ObjectFetcherFailures::kFailBadData:
      LogKelvo(kLogKelvo, kLogStderr,
               "data corruption in .kelvoreflog for %s, run `kelvo_server "
               "check -r` to fix",
               repo_name.c_str());
      break;
    default:
      LogKelvo(kLogKelvo, kLogStderr, "failed loading reflog (%d - %s)", f,
               Code2Ascii(f));
      break;
  }
  // Covers a pointer that was set despite the failure; if it is still NULL, delete does nothing.
  delete reflog;
  return NULL;
}

#endif  // KELVO_SERVER_TOOL_H_
