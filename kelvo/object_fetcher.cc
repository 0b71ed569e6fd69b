#include "kelvo/object_fetcher.h"

#include <errno.h>

#include <exception>

#include "kelvo/compression/compression.h"
#include "kelvo/util/logging.h"

const char *Code2Ascii(const ObjectFetcherFailures::Failures error) {
  const char *texts[ObjectFetcherFailures::kFailNumEntries + 1];
  texts[0] = "OK";
  texts[1] = "object not found";
  texts[2] = "local I/O failure";
  texts[3] = "network failure";
  texts[4] = "decompression failed";
  texts[5] = "manifest name doesn't match";
  texts[6] = "manifest signature is invalid";
  texts[7] = "bad data received";
  texts[8] = "no text";
  texts[9] = "no text";
  const int index = static_cast<int>(error);
  if ((index < 0) || (index > ObjectFetcherFailures::kFailNumEntries))
    return "no text";
  return texts[index];
}

namespace object_fetcher {

FILE *NewTempFile(const std::string &temp_dir,
                  const std::string &relative_path, std::string *path) {
  const std::string prefix = temp_dir + "/" + GetFileName(relative_path);
  FILE *f = ::CreateTempFile(prefix, 0600, "w", path);
  if (f == NULL) {
    LogKelvo(kLogDownload, kLogStderr, "failed to create temp file '%s' "
             "(errno: %d)", prefix.c_str(), errno);
  }
  return f;
}

bool InflatePath2Mem(const std::string &path, std::string *data) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == NULL) return false;
  ImageSink sink(data);
  z_stream strm;
  zlib::DecompressInit(&strm);
  zlib::StreamStates state = zlib::kStreamIOError;
  unsigned char buf[64 * 1024];
  size_t have;
  while ((have = fread(buf, 1, sizeof(buf), f)) > 0) {
    state = zlib::DecompressZStream2Sink(buf, have, &strm, &sink);
    if ((state == zlib::kStreamDataError) || (state == zlib::kStreamIOError))
      break;
  }
  const bool result = (state == zlib::kStreamEnd) && !ferror(f);
  zlib::DecompressFini(&strm);
  fclose(f);
  return result;
}

int64_t ImageSink::Write(const void *buf, uint64_t sz) {
  try {
    data_->append(static_cast<const char *>(buf), sz);
  } catch (const std::exception &) {
    return -ENOMEM;
  }
  return static_cast<int64_t>(sz);
}

bool ImageSink::Reserve(size_t size) {
  try {
    data_->reserve(size);
  } catch (const std::exception &) {
    return false;
  }
  return true;
}

ObjectFetcherFailures::Failures MapDownloadFailure(
    const download::Failures error, const int http_code,
    const std::string &url) {
  const int kLogNetwork = kLogDebug | kLogStderr;
  switch (error) {
    case download::kFailLocalIO:
      return ObjectFetcherFailures::kFailLocalIO;
    case download::kFailBadUrl:
    case download::kFailProxyResolve:
    case download::kFailHostResolve:
    case download::kFailUnsupportedProtocol:
      LogKelvo(kLogDownload, kLogNetwork, "HTTP connection error %d: %s",
               error, url.c_str());
      return ObjectFetcherFailures::kFailNetwork;
    case download::kFailProxyHttp:
    case download::kFailHostHttp:
      if (http_code == 404) return ObjectFetcherFailures::kFailNotFound;
      LogKelvo(kLogDownload, kLogNetwork, "HTTP protocol error %d: %s (%d)",
               http_code, url.c_str(), error);
      return ObjectFetcherFailures::kFailNetwork;
    case download::kFailBadData:
    case download::kFailTooBig:
      return ObjectFetcherFailures::kFailBadData;
    case download::kFailProxyConnection:
    case download::kFailHostConnection:
    case download::kFailProxyTooSlow:
    case download::kFailHostTooSlow:
    case download::kFailProxyShortTransfer:
    case download::kFailHostShortTransfer:
      LogKelvo(kLogDownload, kLogNetwork,
               "HTTP transfer error %d (HTTP code %d): %s", error, http_code,
               url.c_str());
      return ObjectFetcherFailures::kFailNetwork;
    default:
      return ObjectFetcherFailures::kFailUnknown;
  }
}

ObjectFetcherFailures::Failures MapManifestFailure(
    const manifest::Failures error) {
  switch (error) {
    case manifest::kFailOk:
      return ObjectFetcherFailures::kFailOk;
    case manifest::kFailNameMismatch:
      return ObjectFetcherFailures::kFailManifestNameMismatch;
    case manifest::kFailBadCertificate:
    case manifest::kFailBadSignature:
    case manifest::kFailBadWhitelist:
      return ObjectFetcherFailures::kFailManifestSignatureMismatch;
    default:
      return ObjectFetcherFailures::kFailUnknown;
  }
}

}  // namespace object_fetcher
