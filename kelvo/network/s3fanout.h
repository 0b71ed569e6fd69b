#ifndef KELVO_NETWORK_S3FANOUT_H_
#define KELVO_NETWORK_S3FANOUT_H_

// Uploads, probes and deletes objects on S3-compatible or Azure blob storage
// with many transfers in flight. One upload thread drives a libcurl multi
// handle; callers push jobs through a pipe and collect finished ones from a
// second pipe. Every connection is pinned to one IPv4 address of the storage
// host, transient failures are retried with a randomised back-off and the
// server's throttling hints are honoured.

#include <curl/curl.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvo/network/dns.h"
#include "kelvo/network/ssl.h"
#include "kelvo/prng.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/file_backed_buffer.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/single_copy.h"

namespace s3fanout {

enum AuthzMethods {
  kAuthzAwsV2 = 0,
  kAuthzAwsV4,
  kAuthzAzure,
};

enum Failures {
  kFailOk = 0,
  kFailLocalIO,
  kFailBadRequest,
  kFailForbidden,
  kFailHostResolve,
  kFailHostConnection,
  kFailNotFound,
  kFailServiceUnavailable,
  kFailRetry,
  kFailOther,

  kFailNumEntries
};

const char *Code2Ascii(const Failures error);

struct Statistics {
  Statistics()
      : transferred_bytes(0.0),
        transfer_time(0.0),
        num_requests(0),
        num_retries(0),
        ms_throttled(0) {}
  std::string Print() const;

  double transferred_bytes;
  double transfer_time;
  uint64_t num_requests;
  uint64_t num_retries;
  uint64_t ms_throttled;
};

// One request. Owned by the manager between PushNewJob and PopCompletedJob,
// by the caller before and after.
struct JobInfo : SingleCopy {
  enum RequestType {
    kReqHeadOnly = 0,
    kReqHeadPut,  // HEAD; an absent object continues as kReqPutCas
    kReqPutCas,
    kReqPutDotKelvo,
    kReqPutHtml,
    kReqPutBucket,
    kReqDelete,
  };

  JobInfo(const std::string &object_key, const void *callback,
          FileBackedBuffer *origin);
  ~JobInfo();

  const std::string object_key;
  void *callback;
  UniquePtr<FileBackedBuffer> origin;

  CURL *curl_handle;
  struct curl_slist *http_headers;
  uint64_t payload_size;
  RequestType request;
  Failures error_code;
  int http_error;
  uint8_t num_retries;
  uint32_t backoff_ms;
  uint32_t throttle_ms;
  uint64_t throttle_timestamp;
  char *errorbuffer;
};

struct S3FanOutDnsEntry {
  S3FanOutDnsEntry() : counter(0), clist(NULL), sharehandle(NULL) {}
  unsigned counter;
  std::string dns_name;
  std::string ip;
  std::string port;
  struct curl_slist *clist;
  CURLSH *sharehandle;
};

class S3FanoutManager : SingleCopy {
  friend class T_S3FanoutSigning;
  friend class T_S3FanoutDns;
  friend class T_S3FanoutTransfer;

 public:
  static const unsigned kDefault429ThrottleMs = 250;
  static const unsigned kMax429ThrottleMs = 10000;
  static const unsigned kThrottleReportIntervalSec = 10;
  static const unsigned kDefaultHTTPPort = 80;
  static const unsigned kDefaultHTTPSPort = 443;
  static const unsigned kLowSpeedLimit = 1024;

  struct S3Config {
    S3Config()
        : authz_method(kAuthzAwsV2),
          dns_buckets(true),
          protocol("http"),
          pool_max_handles(0),
          opt_timeout_sec(20),
          opt_max_retries(3),
          opt_backoff_init_ms(100),
          opt_backoff_max_ms(2000),
          x_amz_acl("public-read") {}
    std::string access_key;
    std::string secret_key;
    std::string hostname_port;
    AuthzMethods authz_method;
    std::string region;
    std::string flavor;
    std::string bucket;
    bool dns_buckets;
    std::string protocol;
    uint32_t pool_max_handles;
    unsigned opt_timeout_sec;
    unsigned opt_max_retries;
    unsigned opt_backoff_init_ms;
    unsigned opt_backoff_max_ms;
    std::string proxy;
    std::string x_amz_acl;
  };

  static void DetectThrottleIndicator(const std::string &header, JobInfo *info);

  explicit S3FanoutManager(const S3Config &config);
  ~S3FanoutManager();

  void Spawn();
  // Ownership of the job passes to the manager; blocks while the backlog is
  // full.
  void PushNewJob(JobInfo *info);
  // A finished job, or NULL as a stop mark for the collecting thread.
  void PushCompletedJob(JobInfo *info);
  JobInfo *PopCompletedJob();

  const Statistics &GetStatistics() { return *statistics_; }

  // Request construction; the time stamps are the signing time (RFC 1123
  // for V2 and Azure, ISO 8601 basic form for V4).
  std::string MkUrl(const std::string &object_key) const;
  std::string GetRequestString(const JobInfo &info) const;
  std::string GetContentType(const JobInfo &info) const;
  static std::string GetUriEncode(const std::string &val, bool encode_slash);
  bool MkPayloadHash(const JobInfo &info, std::string *hex_hash) const;
  std::string GetAwsV4SigningKey(const std::string &date) const;
  bool MkV2Authz(const JobInfo &info, const std::string &timestamp,
                 std::vector<std::string> *headers) const;
  bool MkV4Authz(const JobInfo &info, const std::string &timestamp,
                 std::vector<std::string> *headers) const;
  bool MkAzureAuthz(const JobInfo &info, const std::string &timestamp,
                    std::vector<std::string> *headers) const;

 private:
  static size_t CallbackCurlHeader(void *ptr, size_t size, size_t nmemb,
                                   void *info_link);
  static size_t CallbackCurlData(void *ptr, size_t size, size_t nmemb,
                                 void *info_link);
  static size_t CallbackCurlBody(char *ptr, size_t size, size_t nmemb,
                                 void *userdata);
  static int CallbackCurlSocket(CURL *easy, curl_socket_t s, int action,
                                void *userp, void *socketp);
  static int CallbackCurlDebug(CURL *handle, curl_infotype type, char *data,
                               size_t size, void *userptr);
  static void *MainUpload(void *data);

  CURL *AcquireCurlHandle();
  void ReleaseCurlHandle(JobInfo *info, CURL *handle);
  bool InitializeDnsSettings(CURL *handle, std::string remote_host);
  void InitializeDnsSettingsCurl(CURL *handle, CURLSH *sharehandle,
                                 struct curl_slist *clist) const;
  Failures InitializeRequest(JobInfo *info, CURL *handle);
  Failures SetupRequest(JobInfo *info, CURL *handle);
  Failures PrepareWithRetries(JobInfo *info, CURL *handle, bool first);
  void SetUrlOptions(JobInfo *info) const;
  bool VerifyAndFinalize(const int curl_error, JobInfo *info);
  bool CanRetry(const JobInfo *info);
  void Backoff(JobInfo *info);
  void FinishJob(JobInfo *info);
  bool IsUpload(const JobInfo &info) const;

  const S3Config config_;
  std::string complete_hostname_;
  std::set<JobInfo *> *active_requests_;
  std::set<CURL *> *pool_handles_idle_;
  std::set<CURL *> *pool_handles_inuse_;
  // In creation order, which is the address order of each look-up.
  std::vector<S3FanOutDnsEntry *> *sharehandles_;
  std::map<CURL *, S3FanOutDnsEntry *> *curl_sharehandles_;
  dns::CaresResolver *resolver_;
  CURLM *curl_multi_;
  std::string *user_agent_;

  mutable std::string last_signing_key_date_;
  mutable std::string last_signing_key_;
  mutable unsigned num_signing_key_computations_;

  pthread_t thread_upload_;
  atomic_int32 multi_threaded_;

  struct pollfd *watch_fds_;
  uint32_t watch_fds_size_;
  uint32_t watch_fds_inuse_;
  uint32_t watch_fds_max_;

  pthread_mutex_t *jobs_todo_lock_;
  pthread_mutex_t *curl_handle_lock_;

  int pipe_terminate_[2];
  int pipe_jobs_[2];
  int pipe_completed_[2];

  bool opt_ipv4_only_;
  unsigned int max_available_jobs_;
  SynchronizingCounter<uint32_t> *available_jobs_;

  Statistics *statistics_;
  uint64_t timestamp_last_throttle_report_;
  bool is_curl_debug_;
  Prng prng_;
  SslCertificateStore ssl_certificate_store_;
};

}  // namespace s3fanout

#endif  // KELVO_NETWORK_S3FANOUT_H_
