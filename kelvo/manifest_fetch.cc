/*
 * Obtains a repository manifest and accepts it only after its fields, its signature and the
 * whitelist have been checked. Fetch downloads the manifest and may try a second host, whereas
 * Verify starts from bytes the caller already has; both end in DoVerify. DoVerify hands the bytes
 * to the ensemble, parses them and lets CheckManifest do the rest, downloading the certificate and
 * whitelist on the way. The signature manager carries state between the steps: the certificate
 * loaded into it is the one used for the signature and then looked up in the whitelist. On success
 * the ensemble owns the manifest and all raw buffers.
 */
#include "kelvo/manifest_fetch.h"

#include <cassert>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "kelvo/crypto/signature.h"
#include "kelvo/manifest.h"
#include "kelvo/network/download.h"
#include "kelvo/network/sink.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/whitelist.h"

namespace manifest {

ManifestEnsemble::ManifestEnsemble()
    : manifest(NULL),
      raw_manifest_buf(NULL),
      raw_manifest_size(0),
      cert_buf(NULL),
      cert_size(0),
      whitelist_buf(NULL),
      whitelist_size(0),
      whitelist_pkcs7_buf(NULL),
      whitelist_pkcs7_size(0) {}

ManifestEnsemble::~ManifestEnsemble() { Clear(); }

// The manifest is released with delete and the buffers with free, so whoever fills the ensemble, a
// subclass included, must allocate them to match. Resetting the pointers matters because the
// destructor calls Clear again, which would otherwise free the same memory twice.
void ManifestEnsemble::Clear() {
  delete manifest;
  free(raw_manifest_buf);
  free(cert_buf);
  free(whitelist_buf);
  free(whitelist_pkcs7_buf);
  manifest = NULL;
  raw_manifest_buf = NULL;
  cert_buf = NULL;
  whitelist_buf = NULL;
  whitelist_pkcs7_buf = NULL;
  raw_manifest_size = 0;
  cert_size = 0;
  whitelist_size = 0;
  whitelist_pkcs7_size = 0;
}

const char *Code2Ascii(const Failures error) {
  // The position of each text must equal the numeric value of its Failures code, so a new code
  // needs its text at the same index. The array is local, but the literals it points to have
  // static lifetime, so the returned pointer stays valid.
  const char *texts[kFailNumEntries + 1];
  texts[0] = "OK";
  texts[1] = "failed to download";
  texts[2] = "incomplete manifest";
  texts[3] = "repository name mismatch";
  texts[4] = "catalog root path mismatch";
  texts[5] = "outdated manifest";
  texts[6] = "bad certificate, failed to verify repository manifest";
  texts[7] = "bad signature, failed to verify repository manifest";
  texts[8] = "bad whitelist";
  texts[9] = "invalid certificate";
  texts[10] = "unknown error";
  texts[11] = "no text";
  const int index = static_cast<int>(error);
  // Checked before indexing, so that a value cast from outside the enumeration cannot read past
  // the array.
  if ((index < 0) || (index > kFailNumEntries)) return "no text";
  return texts[index];
}

namespace {

const int kLogFetchWarning = kLogDebug | kLogSyslogWarn;
const int kLogFetchError = kLogDebug | kLogSyslogErr;

// Downloads url into memory; on success the caller owns *buffer.
download::Failures DownloadToMemory(const std::string &url,
                                    const bool compressed,
                                    const bool probe_hosts,
                                    const shash::Any *expected_hash,
                                    download::DownloadManager *download_manager,
                                    unsigned char **buffer, unsigned *size) {
  kelvo::MemSink sink;
  download::JobInfo job(&url, compressed, probe_hosts, expected_hash, &sink);
  const download::Failures result = download_manager->Fetch(&job);
  // On failure *buffer and *size are left untouched and the sink keeps whatever it received.
  if (result != download::kFailOk) return result;
  *buffer = sink.data();
  *size = sink.pos();
  // Gives up the sink's ownership; otherwise the memory would be released with the sink while the
  // caller still uses it.
  sink.Release();
  return result;
}

// Everything after parsing: the manifest's own fields, its signature and
// the whitelist.
Failures CheckManifest(const std::string &base_url,
                       const std::string &repository_name,
                       const uint64_t minimum_timestamp,
                       signature::SignatureManager *signature_manager,
                       download::DownloadManager *download_manager,
                       ManifestEnsemble *ensemble) {
  // The name, root path and time checks need no network, so a manifest that fails them costs no
  // further downloads. What they read is still unverified at this point and counts only once the
  // signature holds as well.
  const Manifest *manifest = ensemble->manifest;
  if (manifest->repository_name() != repository_name) {
    LogKelvo(kLogKelvo, kLogFetchError,
             "repository name does not match (found %s, expected %s)",
             manifest->repository_name().c_str(), repository_name.c_str());
    return kFailNameMismatch;
  }
  if (manifest->root_path() != shash::Md5(shash::AsciiPtr("")))
    return kFailRootMismatch;
  // An equal time passes: with a minimum of 1000, 999 is refused and 1000 accepted. A manifest
  // without a T line has time 0 and is refused for any minimum above 0, while a minimum of 0
  // switches the check off.
  if (manifest->publish_timestamp() < minimum_timestamp) {
    // The caller goes on with what it has: without this line a client that
    // never moves to a new revision would give no hint why.
    LogKelvo(kLogKelvo, kLogFetchWarning,
             "repository manifest refused as outdated: published at %" PRIu64
             ", older than the local root catalog of %" PRIu64,
             manifest->publish_timestamp(), minimum_timestamp);
    return kFailOutdated;
  }

  // Without a certificate the signature cannot be checked, and a missing or
  // unreadable X line leaves no hash that a download could be checked
  // against.  Such a manifest is as untrusted as one with a bad signature.
  if (!manifest->certificate().IsValid()) {
    LogKelvo(kLogKelvo, kLogFetchError,
             "repository manifest names no valid certificate, failed to "
             "verify repository manifest");
    return kFailBadSignature;
  }
  ensemble->FetchCertificate(manifest->certificate());
  // The base class fetches nothing, so cert_buf is still null and the download follows. It is
  // checked against the hash named in the manifest. A failure here is reported as kFailLoad, the
  // same code as for the manifest itself, and so does not make Fetch change the host.
  if (ensemble->cert_buf == NULL) {
    const std::string cert_url =
        base_url + "/" + manifest->MakeCertificatePath();
    const download::Failures dl_result = DownloadToMemory(
        cert_url, true, base_url.empty(), &manifest->certificate(),
        download_manager, &ensemble->cert_buf, &ensemble->cert_size);
    if (dl_result != download::kFailOk) return kFailLoad;
  }
  // Must come before VerifyLetter and VerifyLoadedCertificate, since both work with the
  // certificate held by the signature manager.
  if (!signature_manager->LoadCertificateMem(ensemble->cert_buf,
                                             ensemble->cert_size)) {
    return kFailBadCertificate;
  }
  // The signature is checked over the bytes as received, not over a new ExportString, which could
  // differ in line order or unknown keys.
  if (!signature_manager->VerifyLetter(ensemble->raw_manifest_buf,
                                       ensemble->raw_manifest_size, false)) {
    LogKelvo(kLogKelvo, kLogFetchError, "failed to verify repository manifest");
    return kFailBadSignature;
  }

  // A good signature shows only that the manifest belongs to this certificate. Whether the
  // certificate may sign for this repository is decided by the whitelist.
  whitelist::Whitelist whitelist(repository_name, download_manager,
                                 signature_manager);
  whitelist::Failures wl_result = whitelist.LoadUrl(base_url);
  if (wl_result != whitelist::kFailOk) {
    LogKelvo(kLogKelvo, kLogFetchError,
             "whitelist verification failed (%d): %s", wl_result,
             whitelist::Code2Ascii(wl_result));
    // Kept apart from kFailInvalidCertificate below, because Fetch treats them differently: a bad
    // whitelist leads to another host, a certificate that the whitelist does not confirm ends the
    // attempt.
    return kFailBadWhitelist;
  }
  wl_result = whitelist.VerifyLoadedCertificate();
  if (wl_result != whitelist::kFailOk) {
    LogKelvo(kLogKelvo, kLogFetchError,
             "failed to verify repository signature against whitelist "
             "(%d): %s", wl_result, whitelist::Code2Ascii(wl_result));
    return kFailInvalidCertificate;
  }
  // Reached only when every check has passed. The ensemble frees these buffers in Clear.
  whitelist.CopyBuffers(&ensemble->whitelist_size, &ensemble->whitelist_buf,
                        &ensemble->whitelist_pkcs7_size,
                        &ensemble->whitelist_pkcs7_buf);
  return kFailOk;
}

// The ensemble owns the manifest bytes from the start.  Whatever it held
// before goes, so that a second attempt leaks nothing.
Failures DoVerify(unsigned char *manifest_data, const unsigned manifest_size,
                  const std::string &base_url,
                  const std::string &repository_name,
                  const uint64_t minimum_timestamp,
                  signature::SignatureManager *signature_manager,
                  download::DownloadManager *download_manager,
                  ManifestEnsemble *ensemble) {
  ensemble->Clear();
  ensemble->raw_manifest_buf = manifest_data;
  ensemble->raw_manifest_size = manifest_size;
  ensemble->manifest = Manifest::LoadMem(manifest_data, manifest_size);
  // The raw bytes remain in the ensemble in this case and go with its next Clear or its
  // destructor.
  if (ensemble->manifest == NULL) return kFailIncomplete;

  const Failures result =
      CheckManifest(base_url, repository_name, minimum_timestamp,
                    signature_manager, download_manager, ensemble);
  // A manifest that failed a check must not stay within reach of the caller, so the ensemble is
  // emptied and only the code remains.
  if (result != kFailOk) ensemble->Clear();
  return result;
}

Failures DoFetch(const std::string &base_url,
                 const std::string &repository_name,
                 const uint64_t minimum_timestamp,
                 signature::SignatureManager *signature_manager,
                 download::DownloadManager *download_manager,
                 ManifestEnsemble *ensemble) {
  // With an empty base_url this is just "/.kelvopublished", and probe_hosts is switched on for the
  // download.
  const std::string url = base_url + "/.kelvopublished";
  unsigned char *data = NULL;
  unsigned size = 0;
  const download::Failures dl_result = DownloadToMemory(
      url, false, base_url.empty(), NULL, download_manager, &data, &size);
  // Returns before DoVerify, so the ensemble keeps what it held before the call.
  if (dl_result != download::kFailOk) {
    LogKelvo(kLogKelvo, kLogFetchWarning,
             "failed to download repository manifest (%d - %s)", dl_result,
             download::Code2Ascii(dl_result));
    return kFailLoad;
  }
  return DoVerify(data, size, base_url, repository_name, minimum_timestamp,
                  signature_manager, download_manager, ensemble);
}

}  // anonymous namespace

Failures Fetch(const std::string &base_url, const std::string &repository_name,
               const uint64_t minimum_timestamp,
               const shash::Any * /* base_catalog */,
               signature::SignatureManager *signature_manager,
               download::DownloadManager *download_manager,
               ManifestEnsemble *ensemble) {
  assert(ensemble != NULL);
  const Failures result =
      DoFetch(base_url, repository_name, minimum_timestamp, signature_manager,
              download_manager, ensemble);
  // These results are final. The remaining failures, such as an outdated manifest or a bad
  // signature, can be due to a single host's copy, so another host is worth one try.
  if ((result == kFailOk) || (result == kFailLoad) ||
      (result == kFailInvalidCertificate)) {
    return result;
  }
  if (download_manager->num_hosts() <= 1) return result;

  LogKelvo(kLogCache, kLogFetchWarning,
           "failed to fetch manifest (%d - %s), trying another stratum 1",
           result, Code2Ascii(result));
  download_manager->SwitchHost();
  // There is exactly one retry and its result is returned whatever it is. DoVerify clears the
  // ensemble before filling it again.
  return DoFetch(base_url, repository_name, minimum_timestamp,
                 signature_manager, download_manager, ensemble);
}

Failures Verify(const unsigned char *manifest_data, const unsigned manifest_size,
                const std::string &base_url,
                const std::string &repository_name,
                const uint64_t minimum_timestamp,
                const shash::Any * /* base_catalog */,
                signature::SignatureManager *signature_manager,
                download::DownloadManager *download_manager,
                ManifestEnsemble *ensemble) {
  assert(ensemble != NULL);
  // The ensemble will free its buffer, so it gets a copy and the caller keeps manifest_data. The
  // extra byte keeps the request above zero for an empty manifest, which then fails in parsing.
  unsigned char *copy = static_cast<unsigned char *>(smalloc(manifest_size + 1));
  memcpy(copy, manifest_data, manifest_size);
  // Only the manifest download is saved: the certificate and the whitelist may still come from
  // base_url. There is no second host here, so the first result stands.
  return DoVerify(copy, manifest_size, base_url, repository_name,
                  minimum_timestamp, signature_manager, download_manager,
                  ensemble);
}

}  // namespace manifest
