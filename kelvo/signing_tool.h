#ifndef KELVO_SIGNING_TOOL_H_
#define KELVO_SIGNING_TOOL_H_

#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/server_tool.h"
#include "kelvo/upload_spooler_result.h"
#include "kelvo/util/concurrency.h"

// Finishes a publication: uploads the certificate and the meta information,
// records the new objects in the reference log, then completes, signs and
// uploads the manifest.  The server tool supplies both managers.
class SigningTool {
 public:
  enum Result {
    kSuccess = 0,
    kError,
    kInitError,
    kReflogMissing,
    kReflogChecksumMissing,
  };

  explicit SigningTool(ServerTool *server_tool) : server_tool_(server_tool) {}
  virtual ~SigningTool() {}

  // pwd is not read: the private key has no pass phrase.  With
  // return_early the run ends after the reflog upload and the manifest file
  // stays as it was.
  Result Run(const std::string &manifest_path, const std::string &repo_url,
             const std::string &spooler_definition,
             const std::string &temp_dir, const std::string &certificate,
             const std::string &priv_key, const std::string &repo_name,
             const std::string &pwd, const std::string &meta_info,
             const std::string &reflog_chksum_path, const std::string &proxy,
             const bool garbage_collectable, const bool bootstrap_shortcuts,
             const bool return_early,
             const std::vector<shash::Any> &reflog_catalogs =
                 std::vector<shash::Any>());

 protected:
  void CertificateUploadCallback(const upload::SpoolerResult &result);
  void MetainfoUploadCallback(const upload::SpoolerResult &result);

 private:
  ServerTool *server_tool_;
  Future<shash::Any> certificate_hash_;
  Future<shash::Any> metainfo_hash_;
};

#endif  // KELVO_SIGNING_TOOL_H_
