#ifndef KELVO_NETWORK_JOBINFO_H_
#define KELVO_NETWORK_JOBINFO_H_

// One download request with the state of its current attempt and, at the
// end, its result.

#include <curl/curl.h>
#include <semaphore.h>
#include <stdint.h>
#include <sys/types.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/network/sink.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/pipe.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/tube.h"

namespace download {

enum Failures {
  kFailOk = 0,
  kFailLocalIO,
  kFailBadUrl,
  kFailProxyResolve,
  kFailHostResolve,
  kFailHostAfterProxy,
  kFailProxyConnection,
  kFailHostConnection,
  kFailProxyHttp,
  kFailHostHttp,
  kFailBadData,
  kFailTooBig,
  kFailOther,
  kFailUnsupportedProtocol,
  kFailProxyTooSlow,
  kFailHostTooSlow,
  kFailProxyShortTransfer,
  kFailHostShortTransfer,
  kFailCanceled,

  kFailNumEntries
};

const char *Code2Ascii(const Failures error);
bool IsHostTransferError(const Failures error);
bool IsProxyTransferError(const Failures error);

enum DataTubeAction {
  kActionStop = 0,
  kActionContinue,
  kActionDecompress,
  kActionVerify
};

// What the I/O thread hands the thread waiting in Fetch: body bytes to
// hash and store as they are (kActionContinue) or to hash and inflate
// (kActionDecompress); the end of an attempt's body, perhaps with its last
// bytes, after which the hash is finished and the job handed back for the
// verdict (kActionVerify); the end of the job, whose error code is then
// final (kActionStop). The taker releases data.
struct DataTubeElement : SingleCopy {
  explicit DataTubeElement(DataTubeAction xact)
      : data(NULL), size(0), action(xact) {}
  DataTubeElement(char *mov_data, size_t xsize, DataTubeAction xact)
      : data(mov_data), size(xsize), action(xact) {}

  char *data;
  size_t size;
  DataTubeAction action;
};

class JobInfo {
 public:
  static const unsigned kDataTubeCapacity = 500;
  // Body bytes travel the data tube in pieces of about this size: libcurl
  // hands over at most 16 KiB a call, too little to pay for a tube round.
  static const size_t kDataTubeChunk = 64 * 1024;
  static const size_t kPendingInitialCapacity = 16 * 1024;

  JobInfo() : pending_(NULL), pending_size_(0), pending_capacity_(0) {
    Init();
  }
  JobInfo(const std::string *url, const bool compressed,
          const bool probe_hosts, const shash::Any *expected_hash,
          kelvo::Sink *sink);
  JobInfo(const std::string *url, const bool probe_hosts);
  ~JobInfo();

  // A fresh id and every field ready for reuse; the result pipe, the data
  // tube, the proxy and the hash context stay.
  void Init();
  // A missing file: decided by the transport error for file:// URLs and by
  // the HTTP status otherwise.
  bool IsFileNotFound();

  void CreatePipeJobResults() {
    pipe_job_results = new Pipe<kPipeDownloadJobsResults>();
  }
  bool IsValidPipeJobResults() { return pipe_job_results.IsValid(); }
  void CreateDataTube();
  bool IsValidDataTube() { return data_tube_.IsValid(); }
  // The I/O thread hands the thread waiting in Fetch an element of the data
  // tube; that thread takes it, blocking until there is one.
  void PushDataTube(DataTubeElement *ele);
  DataTubeElement *PopDataTube();

  int64_t id() const { return id_; }
  const std::string *url() const { return url_; }
  bool compressed() const { return compressed_; }
  bool probe_hosts() const { return probe_hosts_; }
  bool head_request() const { return head_request_; }
  bool follow_redirects() const { return follow_redirects_; }
  bool force_nocache() const { return force_nocache_; }
  pid_t pid() const { return pid_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  void *cred_data() const { return cred_data_; }
  InterruptCue *interrupt_cue() const { return interrupt_cue_; }
  kelvo::Sink *sink() const { return sink_; }
  const shash::Any *expected_hash() const { return expected_hash_; }
  const std::string *extra_info() const { return extra_info_; }
  off_t range_offset() const { return range_offset_; }
  off_t range_size() const { return range_size_; }
  CURL *curl_handle() const { return curl_handle_; }
  unsigned transfer_loop() const { return transfer_loop_; }
  curl_slist *headers() const { return headers_; }
  char *info_header() const { return info_header_; }
  char *tracing_header_pid() const { return tracing_header_pid_; }
  char *tracing_header_gid() const { return tracing_header_gid_; }
  char *tracing_header_uid() const { return tracing_header_uid_; }
  z_stream zstream() const { return zstream_; }
  shash::ContextPtr hash_context() const { return hash_context_; }
  std::string proxy() const { return proxy_; }
  std::string link() const { return link_; }
  bool nocache() const { return nocache_; }
  Failures error_code() const { return error_code_; }
  int http_code() const { return http_code_; }
  unsigned char num_used_proxies() const { return num_used_proxies_; }
  unsigned char num_used_metalinks() const { return num_used_metalinks_; }
  unsigned char num_used_hosts() const { return num_used_hosts_; }
  unsigned char num_retries() const { return num_retries_; }
  unsigned backoff_ms() const { return backoff_ms_; }
  int current_metalink_chain_index() const {
    return current_metalink_chain_index_;
  }
  int current_host_chain_index() const { return current_host_chain_index_; }
  bool allow_failure() const { return allow_failure_; }
  bool data_in_tube() const { return data_in_tube_; }
  Failures data_failure() {
    return static_cast<Failures>(atomic_read32(&data_failure_));
  }
  const shash::Any &data_hash() const { return data_hash_; }
  bool stream_end() const { return stream_end_; }
  uint64_t submitted_us() const { return submitted_us_; }
  bool body_in_tube() const { return body_in_tube_; }

  pid_t *GetPidPtr() { return &pid_; }
  uid_t *GetUidPtr() { return &uid_; }
  gid_t *GetGidPtr() { return &gid_; }
  InterruptCue **GetInterruptCuePtr() { return &interrupt_cue_; }
  z_stream *GetZstreamPtr() { return &zstream_; }
  Failures *GetErrorCodePtr() { return &error_code_; }
  void **GetCredDataPtr() { return &cred_data_; }
  curl_slist **GetHeadersPtr() { return &headers_; }
  CURL **GetCurlHandle() { return &curl_handle_; }
  shash::ContextPtr *GetHashContextPtr() { return &hash_context_; }
  UniquePtr<Pipe<kPipeDownloadJobsResults> > *GetPipeJobResultPtr() {
    return &pipe_job_results;
  }
  UniquePtr<Tube<DataTubeElement> > *GetDataTubePtr() { return &data_tube_; }
  shash::Any *GetDataHashPtr() { return &data_hash_; }

  void SetUrl(const std::string *url) { url_ = url; }
  void SetCompressed(bool compressed) { compressed_ = compressed; }
  void SetProbeHosts(bool probe_hosts) { probe_hosts_ = probe_hosts; }
  void SetHeadRequest(bool head_request) { head_request_ = head_request; }
  void SetFollowRedirects(bool follow_redirects) {
    follow_redirects_ = follow_redirects;
  }
  void SetForceNocache(bool force_nocache) { force_nocache_ = force_nocache; }
  void SetPid(pid_t pid) { pid_ = pid; }
  void SetUid(uid_t uid) { uid_ = uid; }
  void SetGid(gid_t gid) { gid_ = gid; }
  void SetCredData(void *cred_data) { cred_data_ = cred_data; }
  void SetInterruptCue(InterruptCue *interrupt_cue) {
    interrupt_cue_ = interrupt_cue;
  }
  void SetSink(kelvo::Sink *sink) { sink_ = sink; }
  void SetExpectedHash(const shash::Any *expected_hash) {
    expected_hash_ = expected_hash;
  }
  void SetExtraInfo(const std::string *extra_info) { extra_info_ = extra_info; }
  void SetRangeOffset(off_t range_offset) { range_offset_ = range_offset; }
  void SetRangeSize(off_t range_size) { range_size_ = range_size; }
  void SetCurlHandle(CURL *curl_handle) { curl_handle_ = curl_handle; }
  void SetTransferLoop(unsigned loop) { transfer_loop_ = loop; }
  void SetHeaders(curl_slist *headers) { headers_ = headers; }
  void SetInfoHeader(char *info_header) { info_header_ = info_header; }
  void SetTracingHeaderPid(char *header) { tracing_header_pid_ = header; }
  void SetTracingHeaderGid(char *header) { tracing_header_gid_ = header; }
  void SetTracingHeaderUid(char *header) { tracing_header_uid_ = header; }
  void SetZstream(z_stream zstream) { zstream_ = zstream; }
  void SetHashContext(shash::ContextPtr hash_context) {
    hash_context_ = hash_context;
  }
  void SetProxy(const std::string &proxy) { proxy_ = proxy; }
  void SetLink(const std::string &link) { link_ = link; }
  void SetNocache(bool nocache) { nocache_ = nocache; }
  void SetErrorCode(Failures error_code) { error_code_ = error_code; }
  void SetHttpCode(int http_code) { http_code_ = http_code; }
  void SetNumUsedProxies(unsigned char n) { num_used_proxies_ = n; }
  void SetNumUsedMetalinks(unsigned char n) { num_used_metalinks_ = n; }
  void SetNumUsedHosts(unsigned char n) { num_used_hosts_ = n; }
  void SetNumRetries(unsigned char n) { num_retries_ = n; }
  void SetBackoffMs(unsigned backoff_ms) { backoff_ms_ = backoff_ms; }
  void SetCurrentMetalinkChainIndex(int i) {
    current_metalink_chain_index_ = i;
  }
  void SetCurrentHostChainIndex(int i) { current_host_chain_index_ = i; }
  void SetAllowFailure(bool allow_failure) { allow_failure_ = allow_failure; }
  void SetDataInTube(bool data_in_tube) { data_in_tube_ = data_in_tube; }
  void SetBodyInTube(bool body_in_tube) { body_in_tube_ = body_in_tube; }
  void SetStreamEnd(bool stream_end) { stream_end_ = stream_end; }
  void SetSubmittedUs(uint64_t us) { submitted_us_ = us; }
  void SetDataFailure(Failures failure) {
    atomic_write32(&data_failure_, failure);
  }

  // Body bytes of the current attempt not yet handed to the data tube;
  // touched by the I/O thread only.
  void AppendPending(const void *buf, size_t size);
  bool HasPending() const { return pending_size_ > 0; }
  size_t pending_size() const { return pending_size_; }
  // An element with the pending bytes (which it then owns) and the action
  // for this job's encoding.
  DataTubeElement *TakePending();

 private:
  static atomic_int64 next_uuid;

  int64_t id_;
  // Not used by the download manager, whose jobs end through the tube.
  UniquePtr<Pipe<kPipeDownloadJobsResults> > pipe_job_results;
  UniquePtr<Tube<DataTubeElement> > data_tube_;
  // The number of elements in the data tube, which its taker waits on.
  // Waiting inside the tube costs a second sleep most of the time: the tube
  // wakes its taker while it still holds its lock, the woken taker finds
  // the lock taken and sleeps again until the giver let go.
  sem_t data_tube_items_;
  const std::string *url_;
  bool compressed_;
  bool probe_hosts_;
  bool head_request_;
  bool follow_redirects_;
  bool force_nocache_;
  pid_t pid_;
  uid_t uid_;
  gid_t gid_;
  void *cred_data_;
  InterruptCue *interrupt_cue_;
  kelvo::Sink *sink_;
  const shash::Any *expected_hash_;
  const std::string *extra_info_;
  off_t range_offset_;
  off_t range_size_;
  CURL *curl_handle_;
  // Which of the download manager's transfer loops runs the job.
  unsigned transfer_loop_;
  curl_slist *headers_;
  char *info_header_;
  char *tracing_header_pid_;
  char *tracing_header_gid_;
  char *tracing_header_uid_;
  z_stream zstream_;
  shash::ContextPtr hash_context_;
  std::string proxy_;
  std::string link_;
  bool nocache_;
  Failures error_code_;
  int http_code_;
  unsigned char num_used_proxies_;
  unsigned char num_used_metalinks_;
  unsigned char num_used_hosts_;
  unsigned char num_retries_;
  unsigned backoff_ms_;
  int current_metalink_chain_index_;
  int current_host_chain_index_;
  bool allow_failure_;

  // Set by Fetch for the I/O thread: the thread waiting in Fetch hashes and
  // stores the body, which reaches it through the data tube.
  bool data_in_tube_;
  // What that thread found wrong with the body (kFailBadData for a broken
  // stream, kFailLocalIO for a failed write); read by the I/O thread, whose
  // data callback then ends the transfer.
  atomic_int32 data_failure_;
  // The hash of the attempt's body, finished by that thread.
  shash::Any data_hash_;
  // The inflated body of the current attempt reached the end of its zlib
  // stream; set by the thread that stores the body.  A compressed body
  // that stops short of it is incomplete, whatever inflate said so far.
  bool stream_end_;
  // When Fetch handed the job to its transfer loop (microseconds).
  uint64_t submitted_us_;
  // Some of the current attempt's body went into the data tube; touched by
  // the I/O thread only, like the pending bytes.
  bool body_in_tube_;
  char *pending_;
  size_t pending_size_;
  size_t pending_capacity_;
};

}  // namespace download

#endif  // KELVO_NETWORK_JOBINFO_H_
