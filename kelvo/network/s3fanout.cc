/*
 * Sends requests to an S3 or Azure store from one upload thread that drives many libcurl transfers
 * at a time. A job arrives as a pointer through a pipe, gets a pooled curl handle tied to one
 * address of the host, is signed for the configured scheme and then runs in the multi handle. The
 * header callback turns the HTTP status into an error code, and the check after each transfer
 * decides whether the job runs again or goes back through the pipe of completed jobs. Address
 * look-ups and retry waits happen on the same thread, so a waiting job holds up the others. Spawn
 * has to start the thread before a job can make progress, and the destructor joins it before
 * releasing what the thread uses.
 */
#include "kelvo/network/s3fanout.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kelvo/crypto/hash.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

namespace s3fanout {

namespace {

// SetupRequest picks the cache header by request kind: kReqPutCas objects may be cached for 259200
// seconds, which is three days, and kReqPutDotKelvo objects for 61 seconds. Other uploads carry no
// cache header.
const char *kCacheControlCas = "Cache-Control: max-age=259200";
const char *kCacheControlDotKelvo = "Cache-Control: max-age=61";
const char *kUserAgentVersion = "2.13.0";
// Goes both into the string that MkAzureAuthz signs and into the x-ms-version header. The two have
// to agree, or the service computes a different signature.
const char *kAzureVersion = "2011-08-18";
const char *kRedactedValue = "(redacted)";
// The payload hash that version 4 signing uses for requests without a body, which saves hashing
// nothing for each HEAD and DELETE.
const char *kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// libcurl demands at least CURL_ERROR_SIZE bytes, which is 256, for the buffer given to
// CURLOPT_ERRORBUFFER, so this must not shrink.
const unsigned kErrorBufferSize = 256;
// The retry counter of a job is 8 bits wide.
const unsigned kMaxRetryCounter = 255;

// Replaces the value of every "...Authorization:" line with a fixed mark so
// that no signature or credential reaches the log.
std::string RedactAuthorization(const std::string &text) {
  // Works line by line because libcurl hands the outgoing request headers to the debug callback as
  // one block of text. Lines without a match are copied unchanged, including a last line without a
  // newline.
  std::string result;
  std::string::size_type pos = 0;
  while (pos < text.size()) {
    std::string::size_type eol = text.find('\n', pos);
    const std::string::size_type next =
        (eol == std::string::npos) ? text.size() : eol + 1;
    std::string line = text.substr(pos, next - pos);
    const std::string::size_type colon = line.find(':');
    if (colon != std::string::npos) {
      // The name is lowered and compared by its ending, so that "Authorization" and
      // "Proxy-Authorization" both match in any spelling. Only the first colon splits the line:
      // "Authorization: AWS id:sig" becomes "Authorization: (redacted)", although the value has a
      // colon of its own.
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      if (HasSuffix(name, "authorization", false)) {
        std::string ending;
        if (HasSuffix(line, "\r\n", false)) {
          ending = "\r\n";
        } else if (HasSuffix(line, "\n", false)) {
          ending = "\n";
        }
        line = line.substr(0, colon + 1) + " " + kRedactedValue + ending;
      }
    }
    result += line;
    pos = next;
  }
  return result;
}

}  // anonymous namespace

// The class gives these constants their values; the definitions here give them storage, which the
// language requires once one of them is bound to a reference.
const unsigned S3FanoutManager::kDefault429ThrottleMs;
const unsigned S3FanoutManager::kMax429ThrottleMs;
const unsigned S3FanoutManager::kThrottleReportIntervalSec;
const unsigned S3FanoutManager::kDefaultHTTPPort;
const unsigned S3FanoutManager::kDefaultHTTPSPort;
const unsigned S3FanoutManager::kLowSpeedLimit;

// The texts are found by position, so they must follow the order of the Failures values. A new
// code needs its text at its own index, and the assertion stops values outside the enumeration
// before the array is read.
const char *Code2Ascii(const Failures error) {
  const char *texts[kFailNumEntries + 1];
  texts[0] = "S3: OK";
  texts[1] = "S3: local I/O failure";
  texts[2] = "S3: malformed URL (bad request)";
  texts[3] = "S3: forbidden";
  texts[4] = "S3: failed to resolve host address";
  texts[5] = "S3: host connection problem";
  texts[6] = "S3: not found";
  texts[7] = "S3: service not available";
  texts[8] = "S3: too many requests, service asks for backoff and retry";
  texts[9] = "no text";
  texts[10] = "no text";
  assert(static_cast<int>(error) >= 0 && error < kFailNumEntries);
  return texts[error];
}

// The byte count and the duration are cast to integers, so fractions are cut off rather than
// rounded.
std::string Statistics::Print() const {
  return "Transferred Bytes:  " +
         StringifyInt(static_cast<int64_t>(transferred_bytes)) + "\n" +
         "Transfer duration:  " +
         StringifyInt(static_cast<int64_t>(transfer_time)) + " s\n" +
         "Number of requests: " + StringifyInt(num_requests) + "\n" +
         "Number of retries:  " + StringifyInt(num_retries) + "\n";
}

// A job starts as kReqPutCas; a caller that wants another kind of request has to change the field
// before pushing the job. The job holds the origin buffer from here on, and the manager destroys
// that buffer as soon as the job has ended.
JobInfo::JobInfo(const std::string &object_key, const void *callback,
                 FileBackedBuffer *origin)
    : object_key(object_key),
      callback(const_cast<void *>(callback)),
      origin(origin),
      curl_handle(NULL),
      http_headers(NULL),
      payload_size(0),
      request(kReqPutCas),
      error_code(kFailOk),
      http_error(0),
      num_retries(0),
      backoff_ms(0),
      throttle_ms(0),
      throttle_timestamp(0),
      errorbuffer(new char[kErrorBufferSize]) {
  // Terminated at once because VerifyAndFinalize may print the buffer, and libcurl does not
  // promise to write to it for each error.
  errorbuffer[0] = '\0';
}

// ReleaseCurlHandle has normally freed the header list and set it to NULL; the check covers a job
// that is destroyed while it still holds one.
JobInfo::~JobInfo() {
  if (http_headers != NULL) curl_slist_free_all(http_headers);
  delete[] errorbuffer;
}

//------------------------------------------------------------------------------
// Response evaluation

void S3FanoutManager::DetectThrottleIndicator(const std::string &header,
                                              JobInfo *info) {
  // The offsets are the lengths of the two prefixes, 12 for "retry-after:" and 11 for
  // "x-retry-in:". Any other header leaves the value empty, and the function then returns without
  // touching the job.
  std::string value_str;
  if (HasPrefix(header, "retry-after:", true)) {
    value_str = header.substr(12);
  } else if (HasPrefix(header, "x-retry-in:", true)) {
    value_str = header.substr(11);
  }

  value_str = Trim(value_str, true /* trim_newline */);
  if (value_str.empty()) return;

  const uint64_t value = String2Uint64(value_str);
  // Zero, which an unusable value may also yield, keeps the default wait that the 429 status line
  // has set.
  if (value == 0) return;
  // A number without a unit counts as seconds: "5" gives 5000 ms, while "250ms" stays 250. The cap
  // at kMax429ThrottleMs bounds how long a server can make the upload thread sleep and keeps the
  // result within 32 bits.
  const uint64_t value_ms =
      HasSuffix(value_str, "ms", true) ? value : value * 1000;
  info->throttle_ms =
      static_cast<uint32_t>(std::min(value_ms, uint64_t(kMax429ThrottleMs)));
}

// libcurl calls this once for each complete header line. Any return value other than num_bytes
// ends the transfer with CURLE_WRITE_ERROR, and for that result VerifyAndFinalize keeps error_code
// as it finds it. Each path that returns 0 therefore sets error_code first.
size_t S3FanoutManager::CallbackCurlHeader(void *ptr, size_t size, size_t nmemb,
                                           void *info_link) {
  const size_t num_bytes = size * nmemb;
  const std::string header_line(static_cast<const char *>(ptr), num_bytes);
  JobInfo *info = static_cast<JobInfo *>(info_link);

  // Lines that are not a status line matter only after a 429. The status line comes first in a
  // reply, so error_code already says kFailRetry when the wait hints pass by.
  if (!HasPrefix(header_line, "HTTP/1.", false)) {
    if (info->error_code == kFailRetry)
      DetectThrottleIndicator(header_line, info);
    return num_bytes;
  }

  // A status line we cannot read ends the transfer; an aborted transfer
  // must never look like a success.
  if (header_line.length() < 10) {
    info->error_code = kFailOther;
    return 0;
  }

  // "HTTP/1.1" fills positions 0 to 7, so the search for the code starts at 8 and skips blanks.
  // For "HTTP/1.1 404 Not Found" i ends at 9, and the three characters from there are "404".
  unsigned i;
  for (i = 8; (i < header_line.length()) && (header_line[i] == ' '); ++i) {
  }
  if (i < header_line.length()) {
    // Interim replies (100 Continue) precede the real one.
    if (header_line[i] == '1') return num_bytes;
    // A 2xx status leaves error_code and http_error alone. The job counts as done only when
    // libcurl also reports the whole transfer as good, which VerifyAndFinalize checks.
    if (header_line[i] == '2') return num_bytes;
  }

  if (header_line.length() < i + 3) {
    LogKelvo(kLogS3Fanout, kLogStderr, "S3: invalid HTTP response '%s'",
             header_line.c_str());
    info->error_code = kFailOther;
    return 0;
  }
  info->http_error = static_cast<int>(String2Uint64(header_line.substr(i, 3)));

  switch (info->http_error) {
    case 400:
    case 501:
      info->error_code = kFailBadRequest;
      return 0;
    case 403:
      info->error_code = kFailForbidden;
      return 0;
    // Not found is a regular answer, above all to a HEAD request, so the transfer may run to its
    // end. libcurl then reports CURLE_OK, and VerifyAndFinalize has to leave this code in place.
    case 404:
      info->error_code = kFailNotFound;
      return num_bytes;
    // The transfer goes on so that the headers that follow can still be read; one of them may
    // replace the default wait. The time stamp lets Backoff see later whether the wait is already
    // over.
    case 429:
      info->error_code = kFailRetry;
      info->throttle_ms = kDefault429ThrottleMs;
      info->throttle_timestamp = platform_monotonic_time();
      return num_bytes;
    // These server errors end the transfer at once but count as temporary: CanRetry accepts
    // kFailServiceUnavailable, unlike the codes for 400, 501 and 403.
    case 500:
    case 502:
    case 503:
      info->error_code = kFailServiceUnavailable;
      return 0;
    default:
      info->error_code = kFailOther;
      return 0;
  }
}

// Feeds the upload body to libcurl, at most num_bytes a call. Returning 0 tells libcurl that the
// body is over. Reading moves the position in the origin, which is why the origin is rewound
// before its body is sent again.
size_t S3FanoutManager::CallbackCurlData(void *ptr, size_t size, size_t nmemb,
                                         void *info_link) {
  JobInfo *info = static_cast<JobInfo *>(info_link);
  const size_t num_bytes = size * nmemb;
  if (!info->origin.IsValid() || (num_bytes == 0)) return 0;
  const int64_t nbytes = info->origin->Read(ptr, num_bytes);
  return (nbytes > 0) ? static_cast<size_t>(nbytes) : 0;
}

// Swallows reply bodies by claiming that all bytes were used. Without a write function libcurl
// would print them to standard output.
size_t S3FanoutManager::CallbackCurlBody(char * /*ptr*/, size_t size,
                                         size_t nmemb, void * /*userdata*/) {
  return size * nmemb;
}

int S3FanoutManager::CallbackCurlDebug(CURL * /*handle*/, curl_infotype type,
                                       char *data, size_t size,
                                       void * /*userptr*/) {
  // Connection notes and headers in both directions are logged, each marked with its own prefix.
  const char *prefix;
  switch (type) {
    case CURLINFO_TEXT:
      prefix = "* ";
      break;
    case CURLINFO_HEADER_IN:
      prefix = "< ";
      break;
    case CURLINFO_HEADER_OUT:
      prefix = "> ";
      break;
    default:
      // Bodies and TLS records stay out of the log.
      return 0;
  }
  // The data from libcurl has a length but no terminating zero, so it is first copied into a
  // string. The trailing line ends are cut because the log call is given one message at a time.
  std::string text = RedactAuthorization(std::string(data, size));
  while (!text.empty() &&
         (text[text.length() - 1] == '\n' || text[text.length() - 1] == '\r')) {
    text.erase(text.length() - 1);
  }
  LogKelvo(kLogCurl, kLogStderr, "%s%s", prefix, text.c_str());
  return 0;
}

//------------------------------------------------------------------------------
// Request construction and signing

std::string S3FanoutManager::MkUrl(const std::string &object_key) const {
  if (config_.dns_buckets) {
    return config_.protocol + "://" + complete_hostname_ + "/" + object_key;
  }
  return config_.protocol + "://" + complete_hostname_ + "/" + config_.bucket +
         "/" + object_key;
}

std::string S3FanoutManager::GetRequestString(const JobInfo &info) const {
  // The signatures cover this word, so it has to equal the method libcurl really sends, which
  // SetupRequest arranges through its upload, no-body and custom request options. A kReqHeadPut
  // job is a HEAD until VerifyAndFinalize turns it into a kReqPutCas job.
  switch (info.request) {
    case JobInfo::kReqHeadOnly:
    case JobInfo::kReqHeadPut:
      return "HEAD";
    case JobInfo::kReqPutCas:
    case JobInfo::kReqPutDotKelvo:
    case JobInfo::kReqPutHtml:
    case JobInfo::kReqPutBucket:
      return "PUT";
    case JobInfo::kReqDelete:
      return "DELETE";
    default:
      PANIC(kLogS3Fanout, kLogStderr, "unknown request type %d",
            static_cast<int>(info.request));
  }
}

std::string S3FanoutManager::GetContentType(const JobInfo &info) const {
  // An empty result means that no Content-Type header is sent, and the version 4 signature then
  // leaves the header out of its list, too.
  switch (info.request) {
    case JobInfo::kReqHeadOnly:
    case JobInfo::kReqHeadPut:
    case JobInfo::kReqDelete:
      return "";
    case JobInfo::kReqPutCas:
      return "application/octet-stream";
    case JobInfo::kReqPutDotKelvo:
      return "application/x-kelvo";
    case JobInfo::kReqPutHtml:
      return "text/html";
    case JobInfo::kReqPutBucket:
      return "text/xml";
    default:
      PANIC(kLogS3Fanout, kLogStderr, "unknown request type %d",
            static_cast<int>(info.request));
  }
}

bool S3FanoutManager::IsUpload(const JobInfo &info) const {
  // Defined by exclusion: a new request kind counts as an upload, with a body and a payload hash,
  // unless it is added here.
  return (info.request != JobInfo::kReqHeadOnly) &&
         (info.request != JobInfo::kReqHeadPut) &&
         (info.request != JobInfo::kReqDelete);
}

std::string S3FanoutManager::GetUriEncode(const std::string &val,
                                          bool encode_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(val.length());
  for (unsigned i = 0; i < val.length(); ++i) {
    // The cast keeps bytes above 0x7F positive, so both table indexes below stay within 0 to 15. A
    // blank, 0x20, becomes "%20"; a slash stays as it is unless encode_slash is set, in which case
    // it becomes "%2F".
    const unsigned char c = static_cast<unsigned char>(val[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      result.push_back(c);
    } else if (c == '/' && !encode_slash) {
      result.push_back(c);
    } else {
      result.push_back('%');
      result.push_back(kHex[c >> 4]);
      result.push_back(kHex[c & 0x0F]);
    }
  }
  return result;
}

bool S3FanoutManager::MkPayloadHash(const JobInfo &info,
                                    std::string *hex_hash) const {
  // The form of the hash depends on the signing method: base64 of an MD5 for version 2, a
  // hexadecimal SHA-256 for version 4 and an empty string for Azure. Requests without a body never
  // look at the origin.
  if (!IsUpload(info)) {
    switch (config_.authz_method) {
      case kAuthzAwsV2:
      case kAuthzAzure:
        hex_hash->clear();
        return true;
      case kAuthzAwsV4:
        *hex_hash = kEmptySha256;
        return true;
      default:
        PANIC(kLogS3Fanout, kLogStderr, "unknown signing method %d",
              static_cast<int>(config_.authz_method));
    }
  }

  // Hashed in place: neither a copy nor a move of the read position, so the
  // upload still starts at the first byte.
  const unsigned char *data = NULL;
  uint64_t nbytes = 0;
  if (info.origin.IsValid()) {
    void *ptr = NULL;
    const uint64_t size = info.origin->GetSize();
    nbytes = info.origin->Data(&ptr, size, 0);
    // A buffer that gives out fewer bytes than its size would lead to a signature over part of the
    // body, so this stops the process instead.
    assert(nbytes == info.origin->GetSize());
    data = static_cast<const unsigned char *>(ptr);
  }
  // Gives the hash functions a real address for a job without an origin; nbytes is 0 then, and the
  // byte is not part of the hash.
  static const unsigned char kNothing = 0;
  if (data == NULL) data = &kNothing;

  switch (config_.authz_method) {
    case kAuthzAwsV2: {
      shash::Any md5(shash::kMd5);
      shash::HashMem(data, nbytes, &md5);
      *hex_hash = Base64(std::string(reinterpret_cast<const char *>(md5.digest),
                                     md5.GetDigestSize()));
      return true;
    }
    case kAuthzAwsV4:
      *hex_hash = shash::Sha256Mem(data, nbytes);
      return true;
    case kAuthzAzure:
      hex_hash->clear();
      return true;
    default:
      PANIC(kLogS3Fanout, kLogStderr, "unknown signing method %d",
            static_cast<int>(config_.authz_method));
  }
}

// Signs the method, payload hash, content type, date and resource with HMAC-SHA1. The Date,
// Content-MD5 and Content-Type headers added at the end repeat the signed values, because the
// service rebuilds the string from what it receives. The resource names the bucket in both URL
// styles.
bool S3FanoutManager::MkV2Authz(const JobInfo &info,
                                const std::string &timestamp,
                                std::vector<std::string> *headers) const {
  std::string payload_hash;
  const bool retval = MkPayloadHash(info, &payload_hash);
  if (!retval) return false;
  const std::string content_type = GetContentType(info);
  const std::string request_type = GetRequestString(info);

  std::string to_sign = request_type + "\n" + payload_hash + "\n" +
                        content_type + "\n" + timestamp + "\n";
  // Without an access rule the line is missing from the signed string. The header added below is
  // then "X-Amz-Acl: " with nothing behind the colon, and libcurl does not send a custom header
  // without a value.
  if (!config_.x_amz_acl.empty()) {
    to_sign += "x-amz-acl:" + config_.x_amz_acl + "\n";
  }
  to_sign += "/" + config_.bucket + "/" + info.object_key;

  shash::Any hmac(shash::kSha1);
  shash::HmacString(config_.secret_key, to_sign, &hmac);
  const std::string signature = Base64(std::string(
      reinterpret_cast<const char *>(hmac.digest), hmac.GetDigestSize()));

  headers->push_back("Authorization: AWS " + config_.access_key + ":" +
                     signature);
  headers->push_back("Date: " + timestamp);
  headers->push_back("X-Amz-Acl: " + config_.x_amz_acl);
  if (!payload_hash.empty()) headers->push_back("Content-MD5: " + payload_hash);
  if (!content_type.empty())
    headers->push_back("Content-Type: " + content_type);
  return true;
}

std::string S3FanoutManager::GetAwsV4SigningKey(const std::string &date) const {
  // The key depends on the date, the region and the secret. The latter two come from the
  // configuration, so the date alone decides whether the stored key is still good, and a new day
  // leads to a new key. The stored values are changed without a lock; signing has to stay on one
  // thread.
  if (last_signing_key_date_ == date) return last_signing_key_;

  // Each step keys the next HMAC with the raw bytes of the previous one, not with their
  // hexadecimal form, in the fixed order of date, region, service and closing word. Changing the
  // order gives a key the service does not share.
  const std::string date_key =
      shash::Hmac256("AWS4" + config_.secret_key, date, true);
  const std::string date_region_key =
      shash::Hmac256(date_key, config_.region, true);
  const std::string date_region_service_key =
      shash::Hmac256(date_region_key, "s3", true);
  const std::string signing_key =
      shash::Hmac256(date_region_service_key, "aws4_request", true);
  last_signing_key_date_ = date;
  last_signing_key_ = signing_key;
  num_signing_key_computations_++;
  return signing_key;
}

// Builds the canonical request, hashes it into the string to sign and signs that with the key of
// the day. Header names, header values and payload hash appear both in the canonical text and in
// the real headers, so a change on one side needs the same change on the other.
bool S3FanoutManager::MkV4Authz(const JobInfo &info,
                                const std::string &timestamp,
                                std::vector<std::string> *headers) const {
  std::string payload_hash;
  const bool retval = MkPayloadHash(info, &payload_hash);
  if (!retval) return false;
  const std::string content_type = GetContentType(info);
  // The first eight characters of the timestamp are its year, month and day; both the signing key
  // and the scope are bound to that day.
  const std::string date = timestamp.substr(0, 8);

  // The signed host has to match the Host header, from which libcurl drops the default port of the
  // scheme. With port 9000 the text stays "host:9000", while kDefaultHTTPPort and
  // kDefaultHTTPSPort are cut. The assertion allows for one colon at most.
  const std::vector<std::string> tokens = SplitString(complete_hostname_, ':');
  assert(tokens.size() <= 2);
  std::string canonical_hostname = tokens[0];
  if (tokens.size() == 2 && String2Uint64(tokens[1]) != kDefaultHTTPPort &&
      String2Uint64(tokens[1]) != kDefaultHTTPSPort) {
    canonical_hostname += ":" + tokens[1];
  }

  // The scheme wants the names in alphabetical order: content-type, host, x-amz-acl,
  // x-amz-content-sha256, x-amz-date. The list of names and the block of "name:value" lines are
  // built side by side and must hold the same entries in the same order.
  std::string signed_headers;
  std::string canonical_headers;
  if (!content_type.empty()) {
    signed_headers += "content-type;";
    headers->push_back("Content-Type: " + content_type);
    canonical_headers += "content-type:" + content_type + "\n";
  }
  if (config_.x_amz_acl.empty()) {
    signed_headers += "host;x-amz-content-sha256;x-amz-date";
  } else {
    signed_headers += "host;x-amz-acl;x-amz-content-sha256;x-amz-date";
  }
  canonical_headers += "host:" + canonical_hostname + "\n";
  if (!config_.x_amz_acl.empty()) {
    canonical_headers += "x-amz-acl:" + config_.x_amz_acl + "\n";
  }
  canonical_headers += "x-amz-content-sha256:" + payload_hash + "\n" +
                       "x-amz-date:" + timestamp + "\n";

  const std::string scope = date + "/" + config_.region + "/s3/aws4_request";
  const std::string uri =
      config_.dns_buckets
          ? GetUriEncode("/" + info.object_key, false)
          : GetUriEncode("/" + config_.bucket + "/" + info.object_key, false);

  // The line left empty after the path stands for the query string, which these requests do not
  // have. canonical_headers already ends with a newline, so the one added here makes the blank
  // line that closes the header block.
  const std::string canonical_request = GetRequestString(info) + "\n" + uri +
                                        "\n" + "\n" + canonical_headers + "\n" +
                                        signed_headers + "\n" + payload_hash;
  const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + timestamp + "\n" +
                                     scope + "\n" +
                                     shash::Sha256String(canonical_request);

  const std::string signing_key = GetAwsV4SigningKey(date);
  const std::string signature = shash::Hmac256(signing_key, string_to_sign);

  headers->push_back("X-Amz-Acl: " + config_.x_amz_acl);
  headers->push_back("X-Amz-Content-Sha256: " + payload_hash);
  headers->push_back("X-Amz-Date: " + timestamp);
  headers->push_back(
      "Authorization: AWS4-HMAC-SHA256 Credential=" + config_.access_key + "/" +
      scope + ",SignedHeaders=" + signed_headers + ",Signature=" + signature);
  return true;
}

bool S3FanoutManager::MkAzureAuthz(const JobInfo &info,
                                   const std::string &timestamp,
                                   std::vector<std::string> *headers) const {
  // The x-ms headers have to be sorted by name and carry the same values as the headers pushed at
  // the end. The access key takes the place of the account name and the bucket that of the
  // container.
  const std::string canonical_headers =
      "x-ms-blob-type:BlockBlob\nx-ms-date:" + timestamp +
      "\nx-ms-version:" + kAzureVersion;
  const std::string canonical_resource =
      "/" + config_.access_key + "/" + config_.bucket + "/" + info.object_key;

  // The length stays empty for requests without a body, but an upload of an empty object signs
  // "0".
  std::string content_length;
  if (IsUpload(info)) {
    const uint64_t size = info.origin.IsValid() ? info.origin->GetSize() : 0;
    content_length = StringifyInt(size);
  }
  // The format has a fixed line for each standard header, also for unused ones. The three newlines
  // after the method close it and two empty fields; the nine after the length close the length and
  // eight more empty fields. One newline more or less changes the signature.
  const std::string string_to_sign =
      GetRequestString(info) + "\n\n\n" + content_length +
      "\n\n\n\n\n\n\n\n\n" + canonical_headers + "\n" + canonical_resource;

  std::string decoded_key;
  // The secret is configured in base64, but the HMAC needs its raw bytes. If decoding fails, no
  // header has been added yet, and SetupRequest reports kFailLocalIO.
  if (!Debase64(config_.secret_key, &decoded_key)) return false;
  const std::string signature =
      Base64(shash::Hmac256(decoded_key, string_to_sign, true));

  headers->push_back("x-ms-date: " + timestamp);
  headers->push_back(std::string("x-ms-version: ") + kAzureVersion);
  headers->push_back("Authorization: SharedKey " + config_.access_key + ":" +
                     signature);
  headers->push_back("x-ms-blob-type: BlockBlob");
  return true;
}

//------------------------------------------------------------------------------
// Handles, DNS pinning and request preparation

CURL *S3FanoutManager::AcquireCurlHandle() {
  // Takes an idle handle if there is one and otherwise creates one. Options that are the same for
  // all requests are set once at creation, because a handle keeps them across its jobs; what
  // depends on the job is set by SetupRequest and SetUrlOptions.
  CURL *handle;
  MutexLockGuard guard(curl_handle_lock_);

  if (pool_handles_idle_->empty()) {
    handle = curl_easy_init();
    assert(handle != NULL);
    CURLcode retval;
    // Keeps libcurl from using signals for its timeouts, which does not go together with a program
    // that has several threads.
    retval = curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    assert(retval == CURLE_OK);
    retval =
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, CallbackCurlHeader);
    assert(retval == CURLE_OK);
    retval = curl_easy_setopt(handle, CURLOPT_READFUNCTION, CallbackCurlData);
    assert(retval == CURLE_OK);
    retval = curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CallbackCurlBody);
    assert(retval == CURLE_OK);
    // The header callback reads only HTTP/1.x status lines; over HTTP/2 an
    // error status would go unnoticed.
    retval = curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                              static_cast<long>(CURL_HTTP_VERSION_1_1));
    assert(retval == CURLE_OK);
    if (is_curl_debug_) {
      retval =
          curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, CallbackCurlDebug);
      assert(retval == CURLE_OK);
    }
    (void)retval;
  } else {
    handle = *(pool_handles_idle_->begin());
    pool_handles_idle_->erase(pool_handles_idle_->begin());
  }

  pool_handles_inuse_->insert(handle);
  return handle;
}

void S3FanoutManager::ReleaseCurlHandle(JobInfo *info, CURL *handle) {
  // libcurl does not copy the header list but refers to it while the transfer runs. The list may
  // thus be freed only after the handle has left the multi handle, as it has when a finished job
  // gets here.
  if (info->http_headers) {
    curl_slist_free_all(info->http_headers);
    info->http_headers = NULL;
  }

  MutexLockGuard guard(curl_handle_lock_);

  std::set<CURL *>::iterator elem = pool_handles_inuse_->find(handle);
  assert(elem != pool_handles_inuse_->end());

  // With enough idle handles around, this one is closed instead of kept. It is first detached from
  // its share handle, and its entry in curl_sharehandles_ goes as well, since a later handle could
  // be created at the same address and would inherit the wrong entry.
  if (pool_handles_idle_->size() > config_.pool_max_handles) {
    CURLcode retval = curl_easy_setopt(handle, CURLOPT_SHARE, NULL);
    assert(retval == CURLE_OK);
    (void)retval;
    curl_easy_cleanup(handle);
    // A handle whose address look-up failed was never pinned.
    if (curl_sharehandles_->count(handle) > 0) {
      const size_t retitems = curl_sharehandles_->erase(handle);
      assert(retitems == 1);
      (void)retitems;
    }
  } else {
    pool_handles_idle_->insert(handle);
  }
  pool_handles_inuse_->erase(elem);
}

void S3FanoutManager::InitializeDnsSettingsCurl(
    CURL *handle, CURLSH *sharehandle, struct curl_slist *clist) const {
  // The share handle carries the DNS cache for one address, and the list puts "name:port:address"
  // into it, so that libcurl connects to that address without a look-up of its own.
  CURLcode retval = curl_easy_setopt(handle, CURLOPT_SHARE, sharehandle);
  assert(retval == CURLE_OK);
  retval = curl_easy_setopt(handle, CURLOPT_RESOLVE, clist);
  assert(retval == CURLE_OK);
  (void)retval;
}

bool S3FanoutManager::InitializeDnsSettings(CURL *handle,
                                            std::string host_with_port) {
  // A handle keeps the address it got first for as long as it lives. Further requests on it only
  // set the same options again.
  std::map<CURL *, S3FanOutDnsEntry *>::const_iterator it =
      curl_sharehandles_->find(handle);
  if (it != curl_sharehandles_->end()) {
    InitializeDnsSettingsCurl(handle, it->second->sharehandle,
                              it->second->clist);
    return true;
  }

  // The host is configured without a scheme, so one is put in front for the functions that take a
  // URL apart. The scheme also decides the port when none is given.
  if (!HasPrefix(host_with_port, "http://", true) &&
      !HasPrefix(host_with_port, "https://", true)) {
    host_with_port = config_.protocol + "://" + host_with_port;
  }
  const std::string remote_host = dns::ExtractHost(host_with_port);
  std::string remote_port = dns::ExtractPort(host_with_port);
  if (remote_port.empty()) {
    remote_port = StringifyInt(HasPrefix(host_with_port, "https://", true)
                                   ? kDefaultHTTPSPort
                                   : kDefaultHTTPPort);
  }

  // The least used address of this host; on a tie the last one.
  S3FanOutDnsEntry *useme = NULL;
  // With two new addresses A and B, the first handle gets B, the last one created. The second
  // handle gets A, whose counter is 0 against 1, and the third gets B again because of the tie.
  // The load thus spreads evenly over the addresses.
  for (unsigned i = 0; i < sharehandles_->size(); ++i) {
    S3FanOutDnsEntry *entry = (*sharehandles_)[i];
    if (entry->dns_name != remote_host) continue;
    if (useme == NULL || entry->counter <= useme->counter) useme = entry;
  }

  // Reached only while the host has no entry yet; later handles choose among the stored addresses
  // without a new look-up. A failed look-up stores nothing, so the next call asks the resolver
  // again.
  if (useme == NULL) {
    const dns::Host host = resolver_->Resolve(remote_host);
    const std::set<std::string> &ipv4_addresses = host.ipv4_addresses();
    if (host.status() != dns::kFailOk || ipv4_addresses.empty()) {
      LogKelvo(kLogS3Fanout, kLogStderr | kLogSyslogErr,
               "Error: DNS resolve failed for address '%s'.",
               remote_host.c_str());
      return false;
    }
    for (std::set<std::string>::const_iterator i = ipv4_addresses.begin();
         i != ipv4_addresses.end(); ++i) {
      S3FanOutDnsEntry *dnse = new S3FanOutDnsEntry();
      dnse->dns_name = remote_host;
      dnse->port = remote_port;
      dnse->ip = *i;
      dnse->clist = curl_slist_append(
          NULL, (dnse->dns_name + ":" + dnse->port + ":" + dnse->ip).c_str());
      assert(dnse->clist != NULL);
      // No lock functions are given to the share handle, so libcurl does not guard the shared
      // cache. Handles that use the same entry have to run on the same thread.
      dnse->sharehandle = curl_share_init();
      assert(dnse->sharehandle != NULL);
      CURLSHcode share_retval = curl_share_setopt(
          dnse->sharehandle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      assert(share_retval == CURLSHE_OK);
      (void)share_retval;
      sharehandles_->push_back(dnse);
      useme = dnse;
    }
  }

  curl_sharehandles_->insert(std::make_pair(handle, useme));
  useme->counter++;
  InitializeDnsSettingsCurl(handle, useme->sharehandle, useme->clist);
  return true;
}

// Resets the retry counter and the waits along with the results, so it belongs at the start of a
// job or of a new request kind. Calling it between attempts would give a job endless retries.
Failures S3FanoutManager::InitializeRequest(JobInfo *info, CURL *handle) {
  info->curl_handle = handle;
  info->error_code = kFailOk;
  info->http_error = 0;
  info->backoff_ms = 0;
  info->throttle_ms = 0;
  info->throttle_timestamp = 0;
  info->num_retries = 0;
  return SetupRequest(info, handle);
}

// Everything of the preparation but the reset of the job's counters, so
// that a failed address look-up can be retried like a failed transfer.
Failures S3FanoutManager::SetupRequest(JobInfo *info, CURL *handle) {
  // A repeated preparation starts from an empty header list. Otherwise the list would hold the
  // signature and the date of the previous attempt a second time.
  if (info->http_headers) {
    curl_slist_free_all(info->http_headers);
    info->http_headers = NULL;
  }
  info->payload_size = info->origin.IsValid() ? info->origin->GetSize() : 0;

  // Returns before any request option is set; PrepareWithRetries waits and calls this function
  // again for this failure only.
  if (!InitializeDnsSettings(handle, complete_hostname_))
    return kFailHostResolve;

  CURLcode retval;
  // A pooled handle still has the options of its previous job. Both branches therefore set the
  // upload, no-body and custom request options; without the reset to NULL, a handle that once sent
  // a DELETE would go on sending it.
  if (!IsUpload(*info)) {
    retval = curl_easy_setopt(handle, CURLOPT_UPLOAD, 0L);
    assert(retval == CURLE_OK);
    retval = curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    assert(retval == CURLE_OK);
    if (info->request == JobInfo::kReqDelete) {
      retval = curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST,
                                GetRequestString(*info).c_str());
    } else {
      retval = curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, NULL);
    }
    assert(retval == CURLE_OK);
  } else {
    retval = curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, NULL);
    assert(retval == CURLE_OK);
    retval = curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
    assert(retval == CURLE_OK);
    retval = curl_easy_setopt(handle, CURLOPT_NOBODY, 0L);
    assert(retval == CURLE_OK);
    // Tells libcurl the length of the body in advance, so that it can send a Content-Length
    // header, which the Azure signature covers as well.
    retval = curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE,
                              static_cast<curl_off_t>(info->payload_size));
    assert(retval == CURLE_OK);

    if (info->request == JobInfo::kReqPutDotKelvo) {
      info->http_headers =
          curl_slist_append(info->http_headers, kCacheControlDotKelvo);
      assert(info->http_headers != NULL);
    } else if (info->request == JobInfo::kReqPutCas) {
      info->http_headers =
          curl_slist_append(info->http_headers, kCacheControlCas);
      assert(info->http_headers != NULL);
    }
  }

  bool retval_b;
  std::vector<std::string> authz_headers;
  switch (config_.authz_method) {
    case kAuthzAwsV2:
      retval_b = MkV2Authz(*info, RfcTimestamp(), &authz_headers);
      break;
    case kAuthzAwsV4:
      retval_b = MkV4Authz(*info, IsoTimestamp(), &authz_headers);
      break;
    case kAuthzAzure:
      retval_b = MkAzureAuthz(*info, RfcTimestamp(), &authz_headers);
      break;
    default:
      PANIC(kLogS3Fanout, kLogStderr, "unknown signing method %d",
            static_cast<int>(config_.authz_method));
  }
  // The authorization functions return false when no signature can be made, for example when the
  // Azure secret is not valid base64. Repeating would not help, and CanRetry does not accept
  // kFailLocalIO.
  if (!retval_b) return kFailLocalIO;
  for (unsigned i = 0; i < authz_headers.size(); ++i) {
    info->http_headers =
        curl_slist_append(info->http_headers, authz_headers[i].c_str());
    assert(info->http_headers != NULL);
  }

  // The empty values remove libcurl's own headers: "Expect: 100-continue"
  // would stall every upload by a round trip.
  info->http_headers =
      curl_slist_append(info->http_headers, "Connection: Keep-Alive");
  info->http_headers = curl_slist_append(info->http_headers, "Pragma:");
  info->http_headers = curl_slist_append(info->http_headers, "Expect:");
  info->http_headers = curl_slist_append(info->http_headers, "Accept:");
  info->http_headers =
      curl_slist_append(info->http_headers, user_agent_->c_str());
  assert(info->http_headers != NULL);

  // The callbacks and the loop in MainUpload get from a handle back to its job only through these
  // pointers. They have to be set for each job, since the handle still points to the previous one.
  retval = curl_easy_setopt(handle, CURLOPT_PRIVATE, static_cast<void *>(info));
  assert(retval == CURLE_OK);
  retval =
      curl_easy_setopt(handle, CURLOPT_HEADERDATA, static_cast<void *>(info));
  assert(retval == CURLE_OK);
  retval =
      curl_easy_setopt(handle, CURLOPT_READDATA, static_cast<void *>(info));
  assert(retval == CURLE_OK);
  retval = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, info->http_headers);
  assert(retval == CURLE_OK);
  if (opt_ipv4_only_) {
    retval = curl_easy_setopt(handle, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    assert(retval == CURLE_OK);
  }
  retval = curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  assert(retval == CURLE_OK);
  // libcurl stores the pointer and writes to the buffer during the transfer, so the job has to
  // outlive the transfer.
  retval = curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, info->errorbuffer);
  assert(retval == CURLE_OK);

  if (config_.protocol == "https") {
    retval = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    assert(retval == CURLE_OK);
    retval = curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    assert(retval == CURLE_OK);
    const bool add_cert =
        ssl_certificate_store_.ApplySslCertificatePath(handle);
    assert(add_cert);
    (void)add_cert;
  }
  (void)retval;
  return kFailOk;
}

// A failed address look-up is retried like a failed connection: back off,
// then look up again, until the retries are used up.
Failures S3FanoutManager::PrepareWithRetries(JobInfo *info, CURL *handle,
                                             bool first) {
  // The first call resets the counters, the repeated calls in the loop do not, so num_retries and
  // backoff_ms grow from one failed look-up to the next.
  Failures result =
      first ? InitializeRequest(info, handle) : SetupRequest(info, handle);
  while (result == kFailHostResolve) {
    // CanRetry and Backoff read the failure from the job, not from the return value, so it is
    // stored there first. It is cleared again before the next attempt, because the header callback
    // and VerifyAndFinalize react to old codes.
    info->error_code = kFailHostResolve;
    if (!CanRetry(info)) break;
    Backoff(info);
    info->error_code = kFailOk;
    info->http_error = 0;
    info->throttle_ms = 0;
    info->throttle_timestamp = 0;
    result = SetupRequest(info, handle);
  }
  return result;
}

void S3FanoutManager::SetUrlOptions(JobInfo *info) const {
  // Needs info->curl_handle, which InitializeRequest sets, and has to run before the handle joins
  // the multi handle.
  CURL *curl_handle = info->curl_handle;
  CURLcode retval;

  retval = curl_easy_setopt(curl_handle, CURLOPT_CONNECTTIMEOUT,
                            static_cast<long>(config_.opt_timeout_sec));
  assert(retval == CURLE_OK);
  // The transfer fails with a timeout if it stays below kLowSpeedLimit bytes per second for
  // opt_timeout_sec seconds. There is no limit on the total time, so a large upload may take long
  // as long as it moves.
  retval = curl_easy_setopt(curl_handle, CURLOPT_LOW_SPEED_LIMIT,
                            static_cast<long>(kLowSpeedLimit));
  assert(retval == CURLE_OK);
  retval = curl_easy_setopt(curl_handle, CURLOPT_LOW_SPEED_TIME,
                            static_cast<long>(config_.opt_timeout_sec));
  assert(retval == CURLE_OK);
  if (is_curl_debug_) {
    retval = curl_easy_setopt(curl_handle, CURLOPT_VERBOSE, 1L);
    assert(retval == CURLE_OK);
  }
  const std::string url = MkUrl(info->object_key);
  retval = curl_easy_setopt(curl_handle, CURLOPT_URL, url.c_str());
  assert(retval == CURLE_OK);
  // Set for each request, also when no proxy is configured: an empty string makes libcurl ignore
  // the proxy variables of the environment.
  retval = curl_easy_setopt(curl_handle, CURLOPT_PROXY, config_.proxy.c_str());
  assert(retval == CURLE_OK);
  (void)retval;
}

//------------------------------------------------------------------------------
// Retries

bool S3FanoutManager::CanRetry(const JobInfo *info) {
  // num_retries has 8 bits, so a configured limit of 300 works as 255; otherwise the counter could
  // never reach the limit. Only failures that may pass by themselves qualify: connection, look-up,
  // server error and throttling.
  const unsigned limit = std::min(config_.opt_max_retries, kMaxRetryCounter);
  return (info->error_code == kFailHostConnection ||
          info->error_code == kFailHostResolve ||
          info->error_code == kFailServiceUnavailable ||
          info->error_code == kFailRetry) &&
         (info->num_retries < limit);
}

void S3FanoutManager::Backoff(JobInfo *info) {
  // Being throttled does not use up a retry, so a job that gets 429 replies goes on for as long as
  // the service asks it to wait. The statistics count these rounds all the same.
  if (info->error_code != kFailRetry && info->num_retries < kMaxRetryCounter)
    info->num_retries++;
  statistics_->num_retries++;

  if (info->throttle_ms > 0) {
    const uint64_t now = platform_monotonic_time();
    // Times are in whole seconds here. A wait of 2500 ms noted at second 100 counts until second
    // 102: up to then the job sleeps the full 2500 ms, from second 103 on it does not sleep at
    // all.
    if ((info->throttle_timestamp + (info->throttle_ms / 1000)) >= now) {
      // Warns at most once per interval for the whole manager, not per job; the total printed does
      // not yet include the wait that follows.
      if ((now - timestamp_last_throttle_report_) >
          kThrottleReportIntervalSec) {
        LogKelvo(kLogS3Fanout, kLogStdout,
                 "Warning: S3 backend throttling %ums "
                 "(total backoff time so far %lums)",
                 info->throttle_ms,
                 static_cast<unsigned long>(statistics_->ms_throttled));
        timestamp_last_throttle_report_ = now;
      }
      statistics_->ms_throttled += info->throttle_ms;
      SafeSleepMs(info->throttle_ms);
    }
  } else {
    // The first wait is random, so that clients that failed together do not all return together.
    // Each further one doubles, for instance 80, 160 and 320 ms, until opt_backoff_max_ms caps it.
    if (info->backoff_ms == 0) {
      // Must be != 0 for the doubling below to grow.
      info->backoff_ms = prng_.Next(config_.opt_backoff_init_ms + 1);
    } else {
      info->backoff_ms *= 2;
    }
    if (info->backoff_ms > config_.opt_backoff_max_ms)
      info->backoff_ms = config_.opt_backoff_max_ms;
    SafeSleepMs(info->backoff_ms);
  }
}

// Called for a handle that has just left the multi handle. Returns true if the job is ready to run
// once more, in which case the caller adds the handle again, and false if error_code is final and
// the origin is gone.
bool S3FanoutManager::VerifyAndFinalize(const int curl_error, JobInfo *info) {
  curl_off_t upload_size = 0;
  if (curl_easy_getinfo(info->curl_handle, CURLINFO_SIZE_UPLOAD_T,
                        &upload_size) == CURLE_OK) {
    statistics_->transferred_bytes += static_cast<double>(upload_size);
  }

  switch (curl_error) {
    case CURLE_OK:
      // The header callback lets replies with 404 and 429 run to their end, so libcurl reports
      // success for them, too. Their codes must survive here, or a missing object would look like
      // an existing one.
      if ((info->error_code != kFailRetry) &&
          (info->error_code != kFailNotFound)) {
        info->error_code = kFailOk;
      }
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      info->error_code = kFailBadRequest;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      info->error_code = kFailHostResolve;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    // The connection closed before a status line: a receive error, too
    case CURLE_GOT_NOTHING:
      info->error_code = kFailHostConnection;
      break;
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      // The header callback set the code.
      break;
    default:
      LogKelvo(kLogS3Fanout, kLogStderr | kLogSyslogErr,
               "unexpected curl error (%d) while trying to upload %s: %s",
               curl_error, info->object_key.c_str(), info->errorbuffer);
      info->error_code = kFailOther;
      break;
  }

  // The object does not exist yet, so the same job now uploads it, on the same handle. If the HEAD
  // request finds the object, the job ends with kFailOk and nothing is sent.
  if ((info->request == JobInfo::kReqHeadPut) &&
      (info->error_code == kFailNotFound)) {
    info->request = JobInfo::kReqPutCas;
    curl_slist_free_all(info->http_headers);
    info->http_headers = NULL;
    // The upload is a new request with its own method, headers and signature. Passing true resets
    // the counters, so it has the full number of retries whatever the HEAD request used up.
    const Failures init_failure =
        PrepareWithRetries(info, info->curl_handle, true);
    if (init_failure != kFailOk) {
      info->error_code = init_failure;
      if (info->origin.IsValid()) info->origin.Destroy();
      return false;
    }
    SetUrlOptions(info);
    if (info->origin.IsValid()) info->origin->Rewind();
    return true;
  }

  // The handle keeps its options and headers for the next attempt. The results of the failed one
  // are cleared only after Backoff, which still needs the error code and the throttle values.
  if (CanRetry(info)) {
    if ((info->request == JobInfo::kReqPutCas) ||
        (info->request == JobInfo::kReqPutDotKelvo) ||
        (info->request == JobInfo::kReqPutHtml)) {
      if (info->origin.IsValid()) info->origin->Rewind();
    }
    Backoff(info);
    info->error_code = kFailOk;
    info->http_error = 0;
    info->throttle_ms = 0;
    info->throttle_timestamp = 0;
    return true;
  }

  if (info->origin.IsValid()) info->origin.Destroy();
  // A 404 is an answer rather than a failure worth logging; http_error is 0 when no status line
  // with an error arrived.
  if ((info->error_code != kFailOk) && (info->http_error != 0) &&
      (info->http_error != 404)) {
    LogKelvo(kLogS3Fanout, kLogStderr, "S3: HTTP failure %d", info->http_error);
  }
  return false;
}

//------------------------------------------------------------------------------
// Upload thread

int S3FanoutManager::CallbackCurlSocket(CURL * /*easy*/, curl_socket_t s,
                                        int action, void *userp,
                                        void * /*socketp*/) {
  // libcurl calls this from inside curl_multi_socket_action to say which sockets it wants watched
  // and for what. The entries from index 2 on mirror its wishes for the next poll.
  S3FanoutManager *s3fanout_mgr = static_cast<S3FanoutManager *>(userp);
  if (action == CURL_POLL_NONE) return 0;

  // Find the socket among the curl entries, after the two pipes.
  unsigned index;
  for (index = 2; index < s3fanout_mgr->watch_fds_inuse_; ++index) {
    if (s3fanout_mgr->watch_fds_[index].fd == s) break;
  }
  if (index == s3fanout_mgr->watch_fds_inuse_) {
    // There is nothing to take out for a socket that was never entered, and adding it first would
    // be wasted work.
    if (action == CURL_POLL_REMOVE) return 0;
    // Doubling keeps the number of reallocations low: the array starts with 4 places, 2 of them
    // for the pipes, so the third socket makes it 8. The block may move, so no pointer into it may
    // be kept across a libcurl call.
    if (s3fanout_mgr->watch_fds_inuse_ == s3fanout_mgr->watch_fds_size_) {
      s3fanout_mgr->watch_fds_size_ *= 2;
      s3fanout_mgr->watch_fds_ = static_cast<struct pollfd *>(
          realloc(s3fanout_mgr->watch_fds_,
                  s3fanout_mgr->watch_fds_size_ * sizeof(struct pollfd)));
      assert(s3fanout_mgr->watch_fds_ != NULL);
    }
    s3fanout_mgr->watch_fds_[index].fd = s;
    s3fanout_mgr->watch_fds_[index].events = 0;
    s3fanout_mgr->watch_fds_[index].revents = 0;
    s3fanout_mgr->watch_fds_inuse_++;
  }

  switch (action) {
    case CURL_POLL_IN:
      s3fanout_mgr->watch_fds_[index].events = POLLIN | POLLPRI;
      break;
    case CURL_POLL_OUT:
      s3fanout_mgr->watch_fds_[index].events = POLLOUT | POLLWRBAND;
      break;
    case CURL_POLL_INOUT:
      s3fanout_mgr->watch_fds_[index].events =
          POLLIN | POLLPRI | POLLOUT | POLLWRBAND;
      break;
    case CURL_POLL_REMOVE:
      // The last entry fills the gap, so removal costs no shifting but changes the order. The loop
      // in MainUpload runs from the end to the front for this reason: an entry that moves down has
      // had its turn.
      if (index < s3fanout_mgr->watch_fds_inuse_ - 1) {
        s3fanout_mgr->watch_fds_[index] =
            s3fanout_mgr->watch_fds_[s3fanout_mgr->watch_fds_inuse_ - 1];
      }
      s3fanout_mgr->watch_fds_inuse_--;
      // Shrink the array if it is too large
      if ((s3fanout_mgr->watch_fds_inuse_ > s3fanout_mgr->watch_fds_max_) &&
          (s3fanout_mgr->watch_fds_inuse_ <
           s3fanout_mgr->watch_fds_size_ / 2)) {
        // For example, with watch_fds_max_ at 16 and 64 places, the array halves to 32 once 31 are
        // in use. At or below watch_fds_max_ entries it keeps its size, which avoids shrinking and
        // growing in turns.
        s3fanout_mgr->watch_fds_size_ /= 2;
        s3fanout_mgr->watch_fds_ = static_cast<struct pollfd *>(
            realloc(s3fanout_mgr->watch_fds_,
                    s3fanout_mgr->watch_fds_size_ * sizeof(struct pollfd)));
        assert(s3fanout_mgr->watch_fds_ != NULL);
      }
      break;
    default:
      PANIC(kLogS3Fanout, kLogStderr, "unknown curl socket action %d",
            static_cast<int>(action));
  }
  return 0;
}

// Ends a job whose handle is not in the multi handle. It leaves active_requests_ first, since the
// upload thread deletes what is still in there when it stops.
void S3FanoutManager::FinishJob(JobInfo *info) {
  active_requests_->erase(info);
  ReleaseCurlHandle(info, info->curl_handle);
  info->curl_handle = NULL;
  if (info->origin.IsValid()) info->origin.Destroy();
  available_jobs_->Decrement();
  // Has to come last: whoever takes the pointer from the pipe may delete the job at once, so the
  // upload thread must not touch it after this.
  WritePipe(pipe_completed_[1], &info, sizeof(info));
}

void *S3FanoutManager::MainUpload(void *data) {
  // The first two entries are fixed, the pipe that ends the thread and the pipe with new jobs;
  // CallbackCurlSocket counts on sockets starting at index 2.
  S3FanoutManager *s3fanout_mgr = static_cast<S3FanoutManager *>(data);

  s3fanout_mgr->watch_fds_ =
      static_cast<struct pollfd *>(malloc(4 * sizeof(struct pollfd)));
  assert(s3fanout_mgr->watch_fds_ != NULL);
  s3fanout_mgr->watch_fds_size_ = 4;
  s3fanout_mgr->watch_fds_inuse_ = 2;
  s3fanout_mgr->watch_fds_[0].fd = s3fanout_mgr->pipe_terminate_[0];
  s3fanout_mgr->watch_fds_[0].events = POLLIN | POLLPRI;
  s3fanout_mgr->watch_fds_[0].revents = 0;
  s3fanout_mgr->watch_fds_[1].fd = s3fanout_mgr->pipe_jobs_[0];
  s3fanout_mgr->watch_fds_[1].events = POLLIN | POLLPRI;
  s3fanout_mgr->watch_fds_[1].revents = 0;

  int still_running = 0;
  while (true) {
    // No timer callback is registered with libcurl. When nothing happens for 100 ms, the call with
    // CURL_SOCKET_TIMEOUT gives it the chance to handle connection and speed timeouts.
    const int retval =
        poll(s3fanout_mgr->watch_fds_, s3fanout_mgr->watch_fds_inuse_, 100);
    if (retval == 0) {
      const CURLMcode mretval = curl_multi_socket_action(
          s3fanout_mgr->curl_multi_, CURL_SOCKET_TIMEOUT, 0, &still_running);
      if (mretval != CURLM_OK) {
        LogKelvo(kLogS3Fanout, kLogStderr, "Error, timeout due to: %d",
                 mretval);
        assert(mretval == CURLM_OK);
      }
    } else if (retval < 0) {
      // An interrupted poll is harmless and is repeated; any other failure means that the array
      // itself is broken.
      assert(errno == EINTR);
      continue;
    }

    if (s3fanout_mgr->watch_fds_[0].revents) break;

    // One job is taken per round. More jobs in the pipe make the next poll return at once, so none
    // is left waiting for the timeout.
    if (s3fanout_mgr->watch_fds_[1].revents) {
      s3fanout_mgr->watch_fds_[1].revents = 0;
      JobInfo *info;
      ReadPipe(s3fanout_mgr->pipe_jobs_[0], &info, sizeof(info));
      CURL *handle = s3fanout_mgr->AcquireCurlHandle();
      if (handle == NULL) {
        PANIC(kLogS3Fanout, kLogStderr, "Failed to acquire CURL handle.");
      }
      s3fanout_mgr->active_requests_->insert(info);
      const Failures init_failure =
          s3fanout_mgr->PrepareWithRetries(info, handle, true);
      info->curl_handle = handle;
      if (init_failure != kFailOk) {
        // The job cannot be sent; its caller learns why.
        info->error_code = init_failure;
        s3fanout_mgr->FinishJob(info);
        // Skipping the sockets in this round loses nothing, because poll reports them again as
        // long as they are ready.
        continue;
      }
      s3fanout_mgr->SetUrlOptions(info);
      // Adding the handle does not start the transfer by itself; the call after it makes libcurl
      // begin and register its socket through CallbackCurlSocket.
      curl_multi_add_handle(s3fanout_mgr->curl_multi_, handle);
      curl_multi_socket_action(s3fanout_mgr->curl_multi_, CURL_SOCKET_TIMEOUT,
                               0, &still_running);
    }

    // Activity on curl sockets; the callback may shrink the array meanwhile.
    for (int32_t i = static_cast<int32_t>(s3fanout_mgr->watch_fds_inuse_) - 1;
         i >= 2; --i) {
      // A call for a higher index may have removed entries, so the index is compared with the
      // current count before the array is read.
      if (static_cast<uint32_t>(i) >= s3fanout_mgr->watch_fds_inuse_) continue;
      if (s3fanout_mgr->watch_fds_[i].revents) {
        int ev_bitmask = 0;
        const short revents = s3fanout_mgr->watch_fds_[i].revents;
        if (revents & (POLLIN | POLLPRI)) ev_bitmask |= CURL_CSELECT_IN;
        if (revents & (POLLOUT | POLLWRBAND)) ev_bitmask |= CURL_CSELECT_OUT;
        if (revents & (POLLERR | POLLHUP | POLLNVAL))
          ev_bitmask |= CURL_CSELECT_ERR;
        s3fanout_mgr->watch_fds_[i].revents = 0;
        curl_multi_socket_action(s3fanout_mgr->curl_multi_,
                                 s3fanout_mgr->watch_fds_[i].fd, ev_bitmask,
                                 &still_running);
      }
    }

    CURLMsg *curl_msg;
    int msgs_in_queue;
    while ((curl_msg = curl_multi_info_read(s3fanout_mgr->curl_multi_,
                                            &msgs_in_queue))) {
      assert(curl_msg->msg == CURLMSG_DONE);

      s3fanout_mgr->statistics_->num_requests++;
      JobInfo *info;
      // The message belongs to libcurl and is no longer valid after curl_multi_remove_handle, so
      // the handle and the result are copied out first.
      CURL *easy_handle = curl_msg->easy_handle;
      const int curl_error = curl_msg->data.result;
      curl_easy_getinfo(easy_handle, CURLINFO_PRIVATE, &info);

      curl_multi_remove_handle(s3fanout_mgr->curl_multi_, easy_handle);
      // A finished handle starts again only if it is removed and added anew, so the removal comes
      // before the decision.
      if (s3fanout_mgr->VerifyAndFinalize(curl_error, info)) {
        curl_multi_add_handle(s3fanout_mgr->curl_multi_, easy_handle);
        curl_multi_socket_action(s3fanout_mgr->curl_multi_, CURL_SOCKET_TIMEOUT,
                                 0, &still_running);
      } else {
        s3fanout_mgr->FinishJob(info);
      }
    }
  }

  // Jobs still in flight belong to nobody else: end them with the thread.
  for (std::set<JobInfo *>::iterator i =
           s3fanout_mgr->active_requests_->begin();
       i != s3fanout_mgr->active_requests_->end(); ++i) {
    delete *i;
  }
  s3fanout_mgr->active_requests_->clear();

  std::set<CURL *>::iterator i = s3fanout_mgr->pool_handles_inuse_->begin();
  const std::set<CURL *>::const_iterator i_end =
      s3fanout_mgr->pool_handles_inuse_->end();
  for (; i != i_end; ++i) {
    // Removing a handle may make libcurl call CallbackCurlSocket once more, which uses the socket
    // array. The array is therefore freed only after the loop.
    curl_multi_remove_handle(s3fanout_mgr->curl_multi_, *i);
    curl_easy_cleanup(*i);
  }
  s3fanout_mgr->pool_handles_inuse_->clear();
  free(s3fanout_mgr->watch_fds_);
  s3fanout_mgr->watch_fds_ = NULL;
  return NULL;
}

//------------------------------------------------------------------------------
// Life cycle and job queues

S3FanoutManager::S3FanoutManager(const S3Config &config) : config_(config) {
  atomic_init32(&multi_threaded_);
  MakePipe(pipe_terminate_);
  MakePipe(pipe_jobs_);
  MakePipe(pipe_completed_);

  int retval;
  jobs_todo_lock_ =
      reinterpret_cast<pthread_mutex_t *>(smalloc(sizeof(pthread_mutex_t)));
  retval = pthread_mutex_init(jobs_todo_lock_, NULL);
  assert(retval == 0);
  curl_handle_lock_ =
      reinterpret_cast<pthread_mutex_t *>(smalloc(sizeof(pthread_mutex_t)));
  retval = pthread_mutex_init(curl_handle_lock_, NULL);
  assert(retval == 0);
  (void)retval;

  // No connection at all would block the first job for ever.
  const uint32_t pool_max_handles = std::max(config_.pool_max_handles, 1u);
  // The limits below are all derived from this value. A configured 0 becomes 1, which allows one
  // connection and four jobs at a time.
  const_cast<S3Config &>(config_).pool_max_handles = pool_max_handles;

  active_requests_ = new std::set<JobInfo *>;
  pool_handles_idle_ = new std::set<CURL *>;
  pool_handles_inuse_ = new std::set<CURL *>;
  sharehandles_ = new std::vector<S3FanOutDnsEntry *>;
  curl_sharehandles_ = new std::map<CURL *, S3FanOutDnsEntry *>;
  num_signing_key_computations_ = 0;
  watch_fds_ = NULL;
  watch_fds_size_ = 0;
  watch_fds_inuse_ = 0;
  watch_fds_max_ = 4 * pool_max_handles;
  // With 10 handles, up to 40 jobs are accepted while at most 10 connections are open; libcurl
  // lets the others wait, so there is work at hand whenever a connection becomes free.
  max_available_jobs_ = 4 * pool_max_handles;
  available_jobs_ = new SynchronizingCounter<uint32_t>(max_available_jobs_);
  thread_upload_ = 0;
  timestamp_last_throttle_report_ = 0;

  user_agent_ = new std::string("User-Agent: kelvo ");
  *user_agent_ += kUserAgentVersion;
  // A bucket "data" on "host:9000" gives "data.host:9000". This name is what is looked up, signed
  // and used in the URL.
  complete_hostname_ = config_.dns_buckets
                           ? config_.bucket + "." + config_.hostname_port
                           : config_.hostname_port;

  const CURLcode cretval = curl_global_init(CURL_GLOBAL_ALL);
  assert(cretval == CURLE_OK);
  (void)cretval;
  curl_multi_ = curl_multi_init();
  assert(curl_multi_ != NULL);
  CURLMcode mretval;
  mretval = curl_multi_setopt(curl_multi_, CURLMOPT_SOCKETFUNCTION,
                              CallbackCurlSocket);
  assert(mretval == CURLM_OK);
  mretval = curl_multi_setopt(curl_multi_, CURLMOPT_SOCKETDATA,
                              static_cast<void *>(this));
  assert(mretval == CURLM_OK);
  mretval = curl_multi_setopt(curl_multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                              static_cast<long>(pool_max_handles));
  assert(mretval == CURLM_OK);
  (void)mretval;

  prng_.InitLocaltime();

  statistics_ = new Statistics();
  // The debug variable counts as soon as it exists, even without a value, whereas the IPv4
  // variable has to hold at least one character.
  is_curl_debug_ = (getenv("_KELVO_CURL_DEBUG") != NULL);
  const char *ipv4_only = getenv("KELVO_IPV4_ONLY");
  opt_ipv4_only_ = (ipv4_only != NULL) && (strlen(ipv4_only) > 0);

  resolver_ = dns::CaresResolver::Create(opt_ipv4_only_, 2, 2000);
  assert(resolver_ != NULL);

  ssl_certificate_store_.UseSystemCertificatePath();
}

S3FanoutManager::~S3FanoutManager() {
  // Adding 0 reads the counter atomically; it is 1 after Spawn, and without Spawn there is no
  // thread to join. The loop in MainUpload looks only at whether the pipe is readable, so the
  // value of the byte does not matter.
  if (atomic_xadd32(&multi_threaded_, 0) == 1) {
    const char quit = 'T';
    WritePipe(pipe_terminate_[1], &quit, 1);
    pthread_join(thread_upload_, NULL);
  }
  ClosePipe(pipe_terminate_);
  ClosePipe(pipe_jobs_);
  ClosePipe(pipe_completed_);

  // The upload thread has already closed the handles that were in use, so only the idle ones are
  // left.
  std::set<CURL *>::iterator i = pool_handles_idle_->begin();
  const std::set<CURL *>::const_iterator iEnd = pool_handles_idle_->end();
  for (; i != iEnd; ++i) {
    curl_easy_cleanup(*i);
  }
  // libcurl refuses to free a share handle that an easy handle still uses, so the easy handles
  // have to be closed before this loop.
  for (unsigned j = 0; j < sharehandles_->size(); ++j) {
    curl_share_cleanup((*sharehandles_)[j]->sharehandle);
    curl_slist_free_all((*sharehandles_)[j]->clist);
    delete (*sharehandles_)[j];
  }

  pthread_mutex_destroy(jobs_todo_lock_);
  free(jobs_todo_lock_);
  pthread_mutex_destroy(curl_handle_lock_);
  free(curl_handle_lock_);

  delete active_requests_;
  delete pool_handles_idle_;
  delete pool_handles_inuse_;
  delete sharehandles_;
  delete curl_sharehandles_;
  delete user_agent_;
  curl_multi_cleanup(curl_multi_);
  delete statistics_;
  delete available_jobs_;
  delete resolver_;
  curl_global_cleanup();
}

void S3FanoutManager::Spawn() {
  LogKelvo(kLogS3Fanout, kLogDebug, "S3FanoutManager spawned");
  // To be called once: the destructor joins the thread only if the counter is exactly 1. The
  // thread uses the pipes, sets and multi handle immediately, all of which the constructor has set
  // up.
  const int retval = pthread_create(&thread_upload_, NULL, MainUpload,
                                    static_cast<void *>(this));
  assert(retval == 0);
  (void)retval;
  atomic_inc32(&multi_threaded_);
}

void S3FanoutManager::PushNewJob(JobInfo *info) {
  // Blocks while max_available_jobs_ jobs are under way; FinishJob makes room again. Counting
  // before writing keeps the number of jobs in the pipe bounded, too. After the write the job
  // belongs to the upload thread, so the caller must not touch it until it comes back.
  available_jobs_->Increment();
  WritePipe(pipe_jobs_[1], &info, sizeof(info));
}

void S3FanoutManager::PushCompletedJob(JobInfo *info) {
  // Reports a job as completed without sending it. available_jobs_ stays as it is, so this must
  // not be used for a job that went through PushNewJob, whose place would then never be given
  // back.
  WritePipe(pipe_completed_[1], &info, sizeof(info));
}

JobInfo *S3FanoutManager::PopCompletedJob() {
  // Waits until a job has ended. Jobs come back in the order in which they end, not in the order
  // they were pushed, and failed ones come back as well, so the caller has to look at error_code.
  JobInfo *info;
  ReadPipe(pipe_completed_[0], &info, sizeof(info));
  return info;
}

}  // namespace s3fanout
