#ifndef KELVO_SERVER_TOOL_H_
#define KELVO_SERVER_TOOL_H_

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/crypto/signature.h"
#include "kelvo/manifest.h"
#include "kelvo/network/download.h"
#include "kelvo/reflog.h"
#include "kelvo/statistics.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"

// What the repository maintenance tools share: a download manager and a
// signature manager, each made on first request, and the reads of manifests
// and reference logs that every tool repeats.
class ServerTool {
 public:
  static const unsigned kDownloadTimeout = 60;
  static const unsigned kDownloadRetries = 3;

  ServerTool();
  virtual ~ServerTool();

  // A second call changes nothing.
  bool InitDownloadManager(const bool follow_redirects,
                           const std::string &proxy,
                           const unsigned max_pool_handles = 1);
  bool InitSignatureManager(const std::string &pubkey_path,
                            const std::string &certificate_path = "",
                            const std::string &private_key_path = "");

  download::DownloadManager *download_manager() const;
  signature::SignatureManager *signature_manager() const;
  perf::Statistics *statistics() { return &statistics_; }
  const perf::Statistics *statistics() const { return &statistics_; }

  // The caller owns the results; NULL on failure.
  manifest::Manifest *OpenLocalManifest(const std::string path) const;
  manifest::Reflog *CreateEmptyReflog(const std::string &temp_directory,
                                      const std::string &repo_name);

 protected:
  UniquePtr<download::DownloadManager> download_manager_;
  UniquePtr<signature::SignatureManager> signature_manager_;
  perf::Statistics statistics_;
};

#endif  // KELVO_SERVER_TOOL_H_
