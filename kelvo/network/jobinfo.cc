/*
 * Holds the state of one transfer and carries its body between threads. Init resets a job for its
 * next use but keeps the data tube. Body bytes collect in a pending buffer through AppendPending;
 * TakePending wraps them into an element, which PushDataTube queues and PopDataTube waits for on a
 * semaphore. CreateDataTube must run before the first push or pop. The pending buffer has no lock,
 * so only one thread at a time may touch it.
 */
#include "kelvo/network/jobinfo.h"

#include <errno.h>

#include <cassert>

#include "kelvo/util/string.h"

namespace download {

// The texts stand in the numeric order of Failures, so a new code needs its text at the same
// position. A table that is too short still compiles and ends in NULL pointers.
const char *Code2Ascii(const Failures error) {
  static const char *texts[kFailNumEntries + 1] = {
    "OK",
    "local I/O failure",
    "malformed URL",
    "failed to resolve proxy address",
    "failed to resolve host address",
    "all proxies failed, trying host fail-over",
    "proxy connection problem",
    "host connection problem",
    "proxy returned HTTP error",
    "host returned HTTP error",
    "corrupted data received",
    "resource too big to download",
    "unknown network error",
    "Unsupported URL in protocol",
    "proxy serving data too slowly",
    "host serving data too slowly",
    "proxy data transfer cut short",
    "host data transfer cut short",
    "request canceled",
    "no text",
  };
  return texts[error];
}

// HTTP error replies don't count here, nor in IsProxyTransferError: just a failed connection and a
// slow or truncated transfer.
bool IsHostTransferError(const Failures error) {
  return error == kFailHostConnection || error == kFailHostTooSlow ||
         error == kFailHostShortTransfer;
}

bool IsProxyTransferError(const Failures error) {
  return error == kFailProxyConnection || error == kFailProxyTooSlow ||
         error == kFailProxyShortTransfer;
}

atomic_int64 JobInfo::next_uuid = 0;

JobInfo::JobInfo(const std::string *url, const bool compressed,
                 const bool probe_hosts, const shash::Any *expected_hash,
                 kelvo::Sink *sink)
    : pending_(NULL), pending_size_(0), pending_capacity_(0) {
  // Init deletes pending_, so the initializer list has to set it to NULL before.
  Init();
  url_ = url;
  compressed_ = compressed;
  probe_hosts_ = probe_hosts;
  sink_ = sink;
  expected_hash_ = expected_hash;
}

JobInfo::JobInfo(const std::string *url, const bool probe_hosts)
    : pending_(NULL), pending_size_(0), pending_capacity_(0) {
  Init();
  url_ = url;
  probe_hosts_ = probe_hosts;
  head_request_ = true;
}

JobInfo::~JobInfo() {
  pipe_job_results.Destroy();
  // The semaphore exists only along with the tube; without one there is nothing to destroy.
  if (data_tube_.IsValid()) {
    data_tube_.Destroy();
    sem_destroy(&data_tube_items_);
  }
  delete[] pending_;
}

void JobInfo::CreateDataTube() {
  if (data_tube_.IsValid()) sem_destroy(&data_tube_items_);
  data_tube_ = new Tube<DataTubeElement>(kDataTubeCapacity);
  const int retval = sem_init(&data_tube_items_, 0, 0);
  assert(retval == 0);
  (void)retval;
}

void JobInfo::PushDataTube(DataTubeElement *ele) {
  // Queued before posting, so that the semaphore count never exceeds the elements in the tube; the
  // assertion in PopDataTube relies on it.
  data_tube_->EnqueueBack(ele);
  const int retval = sem_post(&data_tube_items_);
  assert(retval == 0);
  (void)retval;
}

DataTubeElement *JobInfo::PopDataTube() {
  while (sem_wait(&data_tube_items_) != 0) {
    assert(errno == EINTR);
  }
  DataTubeElement *ele = data_tube_->TryPopFront();
  assert(ele != NULL);
  return ele;
}

void JobInfo::Init() {
  id_ = atomic_xadd64(&next_uuid, 1);
  // The data tube stays: a job used again (the fetcher keeps one per
  // thread) needs nothing new per transfer, and each transfer takes its
  // stop element before it returns.
  url_ = NULL;
  compressed_ = false;
  probe_hosts_ = false;
  head_request_ = false;
  follow_redirects_ = false;
  force_nocache_ = false;
  pid_ = -1;
  uid_ = -1;
  gid_ = -1;
  cred_data_ = NULL;
  interrupt_cue_ = NULL;
  sink_ = NULL;
  expected_hash_ = NULL;
  extra_info_ = NULL;
  range_offset_ = -1;
  range_size_ = -1;
  curl_handle_ = NULL;
  transfer_loop_ = 0;
  headers_ = NULL;
  info_header_ = NULL;
  tracing_header_pid_ = NULL;
  tracing_header_gid_ = NULL;
  tracing_header_uid_ = NULL;
  memset(&zstream_, 0, sizeof(zstream_));
  nocache_ = false;
  // Until a verdict is stored, the job reads as failed, not as kFailOk.
  error_code_ = kFailOther;
  http_code_ = -1;
  link_.clear();
  num_used_proxies_ = 0;
  num_used_metalinks_ = 0;
  num_used_hosts_ = 0;
  num_retries_ = 0;
  backoff_ms_ = 0;
  current_metalink_chain_index_ = -1;
  current_host_chain_index_ = -1;
  allow_failure_ = false;
  data_in_tube_ = false;
  atomic_init32(&data_failure_);
  data_hash_ = shash::Any();
  stream_end_ = false;
  submitted_us_ = 0;
  body_in_tube_ = false;
  delete[] pending_;
  pending_ = NULL;
  pending_size_ = 0;
  pending_capacity_ = 0;
}

void JobInfo::AppendPending(const void *buf, size_t size) {
  if (pending_size_ + size > pending_capacity_) {
    // Most bodies are small: the first piece grows from a small buffer;
    // the pieces after it are likely whole.
    const size_t needed = pending_size_ + size;
    size_t capacity = kDataTubeChunk;
    if (!body_in_tube_) {
      capacity = (pending_capacity_ > 0) ? 2 * pending_capacity_
                                         : kPendingInitialCapacity;
    }
    if (capacity > kDataTubeChunk) capacity = kDataTubeChunk;
    // Applied after the cap, so a piece larger than kDataTubeChunk still fits. With 10 bytes in a
    // first buffer of 16 and 30 more arriving, doubling gives 32 and this raises it to the needed
    // 40.
    if (capacity < needed) capacity = needed;
    char *grown = new char[capacity];
    if (pending_size_ > 0) memcpy(grown, pending_, pending_size_);
    delete[] pending_;
    pending_ = grown;
    pending_capacity_ = capacity;
  }
  memcpy(pending_ + pending_size_, buf, size);
  pending_size_ += size;
}

DataTubeElement *JobInfo::TakePending() {
  DataTubeElement *ele = new DataTubeElement(
      pending_, pending_size_,
      compressed_ ? kActionDecompress : kActionContinue);
  // The buffer now belongs to the element; without this reset the next Init or the destructor
  // would delete it as well.
  pending_ = NULL;
  pending_size_ = 0;
  pending_capacity_ = 0;
  body_in_tube_ = true;
  return ele;
}

bool JobInfo::IsFileNotFound() {
  if (HasPrefix(*url_, "file://", true /* ignore_case */))
    return error_code_ == kFailHostConnection;
  return http_code_ == 404;
}

}  // namespace download
