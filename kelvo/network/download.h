#ifndef KELVO_NETWORK_DOWNLOAD_H_
#define KELVO_NETWORK_DOWNLOAD_H_

// The HTTP client of a repository: host chain, metalink chain and proxy
// groups with failover, pools of libcurl handles and, after Spawn, several
// transfer loops (I/O threads); each job runs on one of them. Fetch may be
// called from any thread.

#include <curl/curl.h>
#include <gtest/gtest_prod.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvo/network/dns.h"
#include "kelvo/network/header_lists.h"
#include "kelvo/network/jobinfo.h"
#include "kelvo/network/ssl.h"
#include "kelvo/prng.h"
#include "kelvo/statistics.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/pipe.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/shared_ptr.h"
#include "kelvo/util/single_copy.h"

class T_MountPoint;

namespace download {

struct Counters {
  perf::Counter *sz_transferred_bytes;
  perf::Counter *sz_transfer_time;  // ms
  perf::Counter *n_requests;
  perf::Counter *n_retries;
  perf::Counter *n_metalink_failover;
  perf::Counter *n_host_failover;
  perf::Counter *n_proxy_failover;

  explicit Counters(perf::StatisticsTemplate statistics);
};

// Puts the credentials of a process on HTTPS requests.
class CredentialsAttachment {
 public:
  virtual ~CredentialsAttachment() {}
  // May keep private state for the handle in *info_data.
  virtual bool ConfigureCurlHandle(CURL *curl_handle, pid_t pid,
                                   void **info_data) = 0;
  virtual void ReleaseCurlHandle(CURL *curl_handle, void *info_data) = 0;
};

enum ShardingPolicySelector { kShardingPolicyExternal = 0 };

// Extension points for proxy sharding and proxy health checks; nothing
// installs one here.
class ShardingPolicy {
 public:
  virtual ~ShardingPolicy() {}
  virtual void AddProxy(const std::string &proxy) = 0;
  virtual std::string GetNextProxy(const std::string *url,
                                   const std::string &current_proxy,
                                   size_t off) = 0;
  virtual unsigned GetNumberOfProxiesOnline() = 0;
  virtual std::vector<std::string> GetProxyList() = 0;
  virtual void LogProxyList() = 0;
};

class HealthCheck {
 public:
  virtual ~HealthCheck() {}
  virtual void StartHealthcheck() = 0;
  virtual void StopHealthcheck() = 0;
};

// True when a failing job must give up instead of failing over again.
bool Interrupted(const std::string &fqrn, JobInfo *info);

class DownloadManager : SingleCopy {
  FRIEND_TEST(T_Download, ParseHttpCode);
  friend class DownloadManagerTestPeer;
  friend class ::T_MountPoint;

 public:
  struct ProxyInfo {
    ProxyInfo() {}
    explicit ProxyInfo(const std::string &url) : url(url) {}
    ProxyInfo(const dns::Host &host, const std::string &url)
        : host(host), url(url) {}
    std::string Print();

    dns::Host host;
    std::string url;
  };

  enum ProxySetModes {
    kSetProxyRegular = 0,
    kSetProxyFallback,
    kSetProxyBoth,
  };

  static constexpr int kProbeUnprobed = -1;
  static constexpr int kProbeDown = -2;
  static constexpr int kProbeGeo = -3;
  static constexpr unsigned kDnsDefaultRetries = 1;
  static constexpr unsigned kDnsDefaultTimeoutMs = 3000;
  static constexpr unsigned kProxyMapScale = 16;

  DownloadManager(const unsigned max_pool_handles,
                  const perf::StatisticsTemplate &statistics,
                  const std::string &name = "standard");
  ~DownloadManager();

  void Spawn();
  DownloadManager *Clone(const perf::StatisticsTemplate &statistics,
                         const std::string &cloned_name);
  Failures Fetch(JobInfo *info);

  void SetCredentialsAttachment(CredentialsAttachment *ca);
  std::string GetDnsServer() const;
  // False, with the old server kept, when the resolver refuses the address.
  bool SetDnsServer(const std::string &address);
  void SetDnsParameters(const unsigned retries, const unsigned timeout_ms);
  void SetDnsTtlLimits(const unsigned min_seconds, const unsigned max_seconds);
  void SetIpPreference(const dns::IpPreference preference);
  void SetTimeout(const unsigned seconds_proxy, const unsigned seconds_direct);
  void GetTimeout(unsigned *seconds_proxy, unsigned *seconds_direct);
  void SetLowSpeedLimit(const unsigned low_speed_limit);
  void SetHostChain(const std::string &host_list);
  void SetHostChain(const std::vector<std::string> &host_list);
  void GetHostInfo(std::vector<std::string> *host_chain,
                   std::vector<int> *rtt, unsigned *current_host);
  void SetMetalinkChain(const std::string &metalink_list);
  void SetMetalinkChain(const std::vector<std::string> &metalink_list);
  void GetMetalinkInfo(std::vector<std::string> *metalink_chain,
                       unsigned *current_metalink);
  void ProbeHosts();
  bool ProbeGeo();
  // Without an order output the server list is reordered in place.
  bool GeoSortServers(std::vector<std::string> *servers,
                      std::vector<uint64_t> *output_order = NULL);
  void SwitchHost();
  void SwitchMetalink();
  void SetProxyChain(const std::string &proxy_list,
                     const std::string &fallback_proxy_list,
                     const ProxySetModes set_mode);
  void GetProxyInfo(std::vector<std::vector<ProxyInfo> > *proxy_chain,
                    unsigned *current_group, unsigned *fallback_group);
  std::string GetProxyList();
  std::string GetFallbackProxyList();
  void ShardProxies();
  void RebalanceProxies();
  void SwitchProxyGroup();
  void SetProxyGroupResetDelay(const unsigned seconds);
  void SetMetalinkResetDelay(const unsigned seconds);
  void SetHostResetDelay(const unsigned seconds);
  void SetRetryParameters(const unsigned max_retries,
                          const unsigned backoff_init_ms,
                          const unsigned backoff_max_ms);
  void SetMaxIpaddrPerProxy(unsigned limit);
  void SetProxyTemplates(const std::string &direct, const std::string &forced);
  void EnableInfoHeader();
  void EnableRedirects();
  void EnableIgnoreSignatureFailures();
  void EnableHTTPTracing();
  void AddHTTPTracingHeader(const std::string &header);
  void UseSystemCertificatePath();
  bool SetShardingPolicy(const ShardingPolicySelector type);
  void SetFailoverIndefinitely();
  void SetFqrn(const std::string &fqrn) { fqrn_ = fqrn; }

  unsigned num_hosts();
  unsigned num_metalinks();
  dns::IpPreference opt_ip_preference() const { return opt_ip_preference_; }

  bool StripDirect(const std::string &proxy_list, std::string *cleaned_list);
  bool ValidateGeoReply(const std::string &reply_geo,
                        const unsigned expected_size,
                        std::vector<uint64_t> *reply_vals);
  std::string EscapeUrl(const int64_t jobinfo_id, const std::string &url);
  static int ParseHttpCode(const char digits[3]);

  const std::string &name() const { return name_; }

 private:
  struct HostInfo {
    HostInfo() : chain(NULL), current(0), timestamp_backup(0),
                 reset_after(0) {}
    std::vector<std::string> *chain;
    int current;
    time_t timestamp_backup;
    unsigned reset_after;
  };
  // Per-handle state that libcurl has no slot for: the pinned address of a
  // host resolved through our own name server, and a refusal to open any
  // connection for an attempt that must fail before it starts.
  // The result of a finished transfer is kept here while the fetching
  // thread checks its body (in_check), until the job comes back through
  // pipe_checked.
  struct HandleState {
    HandleState() : resolve(NULL), refuse_connect(false),
                    forced_failure(kFailOk), curl_result(CURLE_OK),
                    in_check(false) {}
    curl_slist *resolve;
    bool refuse_connect;
    Failures forced_failure;
    int curl_result;
    bool in_check;
  };
  struct TransferLoop;

  static int CallbackCurlSocket(CURL *easy, curl_socket_t s, int action,
                                void *userp, void *socketp);
  static int CallbackCurlTimer(CURLM *multi, long timeout_ms,  // NOLINT
                               void *userp);
  static curl_socket_t CallbackOpenSocket(void *clientp,
                                          curlsocktype purpose,
                                          struct curl_sockaddr *address);
  static size_t CallbackCurlHeader(void *ptr, size_t size, size_t nmemb,
                                   void *info_link);
  static size_t CallbackCurlData(void *ptr, size_t size, size_t nmemb,
                                 void *info_link);
  static void *MainDownload(void *data);
  static void StoreData(JobInfo *info, const DataTubeElement &ele);
  static Failures WriteData(const void *ptr, size_t num_bytes, JobInfo *info);
  void StartJob(TransferLoop *loop, JobInfo *info, int *still_running);
  bool ConcludeAttempt(TransferLoop *loop, JobInfo *info, int curl_error,
                       int *still_running);
  void StartLinger(TransferLoop *loop, int still_running,
                   uint64_t *linger_until_us);
  void HandOverForCheck(JobInfo *info);
  void CancelOpenJobs(TransferLoop *loop);
  void CancelStartedJob(TransferLoop *loop, JobInfo *info);
  static void CancelUnstartedJobs(TransferLoop *loop);

  void InitHeaders();
  void FiniHeaders();
  void CloneProxyConfig(DownloadManager *clone);
  bool ApplyDnsServerUnlocked(const std::string &address);

  CURL *AcquireCurlHandle(TransferLoop *loop);
  void ReleaseCurlHandle(TransferLoop *loop, CURL *handle);
  void InitializeRequest(JobInfo *info, CURL *handle);
  void SetUrlOptions(JobInfo *info);
  void PinHostAddressUnlocked(JobInfo *info, const std::string &url,
                              HandleState *state);
  void CheckHostInfoReset(const std::string &typ, HostInfo *info,
                          JobInfo *jobinfo, time_t *now);
  bool CheckMetalinkChain(time_t now);
  bool VerifyAndFinalize(const int curl_error, JobInfo *info);
  void FinalizeJob(JobInfo *info);
  bool CanRetry(const JobInfo *info);
  void Backoff(JobInfo *info);
  void SetNocache(JobInfo *info);
  void SetRegularCache(JobInfo *info);
  void ReleaseCredential(JobInfo *info);
  void UpdateStatistics(CURL *handle);
  void SwitchHost(JobInfo *info);
  void SwitchMetalink(JobInfo *info);
  void SwitchHostInfo(const std::string &typ, HostInfo *info,
                      JobInfo *jobinfo);
  void ProcessLink(JobInfo *info);
  void SwitchProxy(JobInfo *info);
  void UpdateProxiesUnlocked(const std::string &reason);
  void RebalanceProxiesUnlocked(const std::string &reason);
  ProxyInfo *ChooseProxyUnlocked(const shash::Any *hash);
  bool ValidateProxyIpsUnlocked(const std::string &url, const dns::Host &host);
  void SetHostChainUnlocked(const std::vector<std::string> &host_list);
  HandleState *GetHandleState(JobInfo *info);
  static void DestroyCurlHandle(TransferLoop *loop, CURL *handle);
  std::string CurrentHostUnlocked();

  static bool EscapeUrlChar(unsigned char input, char output[3]);
  unsigned EscapeHeader(const std::string &header, char *escaped_buf,
                        size_t buf_size);

  // One transfer loop: a thread with its own libcurl multi handle, the pipes
  // that bring it jobs, the descriptors it watches and its handle pool.  A
  // job stays with one loop for all its attempts.  Before Spawn, the first
  // loop's handle pool serves the synchronous mode.
  struct TransferLoop {
    TransferLoop(DownloadManager *mgr, unsigned max_handles);
    ~TransferLoop();
    DownloadManager *manager;
    // This loop's share of the manager's connection limit: it never holds
    // more easy handles, idle and in use together, nor connections.
    unsigned max_handles;
    std::set<CURL *> pool_handles_idle;
    std::set<CURL *> pool_handles_inuse;
    // Jobs that came while every handle was in use, in order of arrival.
    std::deque<JobInfo *> jobs_waiting;
    std::map<CURL *, HandleState> handle_states;
    CURLM *curl_multi;
    pthread_t thread;
    UniquePtr<Pipe<kPipeThreadTerminator> > pipe_terminate;
    UniquePtr<Pipe<kPipeDownloadJobs> > pipe_jobs;
    // Jobs whose finished attempt the fetching thread has hashed and
    // stored: back to the loop for the verdict.
    UniquePtr<Pipe<kPipeDownloadJobs> > pipe_checked;
    struct pollfd *watch_fds;
    uint32_t watch_fds_size;
    uint32_t watch_fds_inuse;
    uint32_t watch_fds_max;
    // When libcurl wants its timer run, in microseconds; -1 for no wish.
    int64_t curl_timer_deadline_us;
    // Jobs given to this loop and not yet finished.
    atomic_int32 num_jobs;
    // Since when the loop has had no transfer after its last job (0: it
    // has one), and whether its last job came within the linger time of
    // the one before.  Only a loop whose jobs follow each other that
    // closely can expect the next one soon, so only such a loop stays
    // awake for it.
    uint64_t idle_since_us;
    bool jobs_follow;
  };

  static unsigned NumTransferLoops();
  void CreateTransferLoops(unsigned num_loops);
  TransferLoop *LoopOf(const JobInfo *info) {
    return loops_[info->transfer_loop()];
  }
  unsigned ChooseTransferLoop();

  Prng prng_;
  uint32_t pool_max_handles_;
  std::vector<TransferLoop *> loops_;
  HeaderLists *header_lists_;
  // The header lists are shared by all transfer loops.
  pthread_mutex_t lock_header_lists_;
  curl_slist *default_headers_;
  char *user_agent_;

  atomic_int32 multi_threaded_;

  pthread_mutex_t *lock_options_;
  pthread_mutex_t *lock_synchronous_mode_;
  std::string opt_dns_server_;
  unsigned opt_timeout_proxy_;
  unsigned opt_timeout_direct_;
  unsigned opt_low_speed_limit_;
  unsigned opt_max_retries_;
  unsigned opt_backoff_init_ms_;
  unsigned opt_backoff_max_ms_;
  bool enable_info_header_;
  bool opt_ipv4_only_;
  bool follow_redirects_;
  bool ignore_signature_failures_;
  bool enable_http_tracing_;
  std::vector<std::string> http_tracing_headers_;

  HostInfo opt_metalink_;
  time_t opt_metalink_timestamp_link_;
  HostInfo opt_host_;
  std::vector<int> *opt_host_chain_rtt_;

  std::vector<std::vector<ProxyInfo> > *opt_proxy_groups_;
  unsigned opt_proxy_groups_current_;
  unsigned opt_proxy_groups_current_burned_;
  unsigned opt_proxy_groups_fallback_;
  unsigned opt_num_proxies_;
  std::string opt_proxy_list_;
  std::string opt_proxy_fallback_list_;
  std::map<uint32_t, ProxyInfo *> opt_proxy_map_;
  std::vector<std::string> opt_proxies_;
  bool opt_proxy_shard_;

  SharedPtr<ShardingPolicy> sharding_policy_;
  SharedPtr<HealthCheck> health_check_;
  bool failover_indefinitely_;
  std::string fqrn_;
  std::string name_;

  dns::NormalResolver *resolver_;
  dns::IpPreference opt_ip_preference_;
  std::string proxy_template_direct_;
  std::string proxy_template_forced_;
  time_t opt_timestamp_backup_proxies_;
  time_t opt_timestamp_failover_proxies_;
  unsigned opt_proxy_groups_reset_after_;

  CredentialsAttachment *credentials_attachment_;
  UniquePtr<Counters> counters_;
  SslCertificateStore ssl_certificate_store_;
};

// For log lines: the user information of a URL ("user:secret@") is shown
// as "***@".
std::string RedactUrl(const std::string &url);

}  // namespace download

#endif  // KELVO_NETWORK_DOWNLOAD_H_
