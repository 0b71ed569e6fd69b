/*
 * Collects committed buckets into object packs and sends each dispatched pack to the gateway as an
 * HTTP POST from one background thread. NewBucket and CommitBucket fill the current pack under a
 * mutex; Dispatch queues it as an UploadJob and keeps its Future in upload_results_. UploadLoop
 * takes the jobs in order, uploads them and sets the futures, which Finalize collects before it
 * commits the session and stops the thread. Initialize has to come first, and open buckets have to
 * be committed or discarded before Finalize. The base class does the bookkeeping, SessionContext
 * the threading and the network traffic.
 */
#include "kelvo/session_context.h"

#include <curl/curl.h>

#include <algorithm>
#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/gateway_util.h"
#include "kelvo/json_document.h"
#include "kelvo/json_document_write.h"
#include "kelvo/network/ssl.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/string.h"
#include "kelvo/zidevezori_lease_curl.h"

namespace upload {

namespace {

// Writes the value as a JSON string even for numbers: header_size 12 becomes "header_size" : "12".
// Only the value is escaped, so keys have to be plain text.
std::string MakeMember(const std::string &key, const std::string &value) {
  return "\"" + key + "\" : \"" + JsonStringGenerator::Escape(value) + "\"";
}

class MutexGuard {
 public:
  explicit MutexGuard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~MutexGuard() { pthread_mutex_unlock(m_); }

 private:
  pthread_mutex_t *m_;
};

}  // anonymous namespace

// Fills libcurl's buffer first from the JSON text, then from the pack serializer, and may cross
// from one to the other in a single call. With 10 JSON bytes left and room for 16, it copies 10
// and asks the serializer for 6.
size_t SendCB(void *ptr, size_t size, size_t nmemb, void *userp) {
  CurlSendPayload *payload = static_cast<CurlSendPayload *>(userp);
  const size_t max_chunk_size = size * nmemb;
  if (max_chunk_size < 1) return 0;

  unsigned char *out = static_cast<unsigned char *>(ptr);
  size_t current_chunk_size = 0;
  while (current_chunk_size < max_chunk_size) {
    if (payload->index < payload->json_message->size()) {
      const size_t n =
          std::min(max_chunk_size - current_chunk_size,
                   payload->json_message->size() - payload->index);
      memcpy(out + current_chunk_size,
             payload->json_message->data() + payload->index, n);
      current_chunk_size += n;
      payload->index += n;
    } else {
      const unsigned remaining =
          static_cast<unsigned>(std::min<size_t>(
              max_chunk_size - current_chunk_size, 0x7fffffffu));
      const unsigned produced = payload->pack_serializer->ProduceNext(
          remaining, out + current_chunk_size);
      // The pack is exhausted. Once a call adds nothing at all, the returned 0 tells libcurl that
      // the body has ended.
      if (produced == 0) break;
      current_chunk_size += produced;
    }
  }
  return current_chunk_size;
}

// libcurl takes a return value other than the delivered byte count as an error, so the full count
// is reported.
size_t RecvCB(void *buffer, size_t size, size_t nmemb, void *userp) {
  std::string *my_buffer = static_cast<std::string *>(userp);
  if (size * nmemb < 1) return 0;
  my_buffer->append(static_cast<char *>(buffer), size * nmemb);
  return size * nmemb;
}


SessionContextBase::SessionContextBase()
    : api_url_(),
      session_token_(),
      key_id_(),
      secret_(),
      max_pack_size_(ObjectPack::kDefaultLimit),
      current_pack_(NULL),
      mutex_initialized_(false),
      bytes_committed_(0),
      bytes_dispatched_(0),
      initialized_(false) {}

SessionContextBase::~SessionContextBase() {
  DiscardOpenState();
  if (mutex_initialized_) pthread_mutex_destroy(&current_pack_mtx_);
}

// Waits on each future before deleting it, because the upload thread may still have to set it.
// That thread must therefore be running or have worked off its queue; ~SessionContext sees to this
// by calling FinalizeDerived first.
void SessionContextBase::DiscardOpenState() {
  while (!upload_results_.IsEmpty()) {
    Future<bool> *future = upload_results_.PopFront();
    future->Wait();
    delete future;
  }
  delete current_pack_;
  current_pack_ = NULL;
  active_handles_.clear();
  initialized_ = false;
}

bool SessionContextBase::Initialize(const std::string &api_url,
                                    const std::string &session_token,
                                    const std::string &key_id,
                                    const std::string &secret,
                                    uint64_t max_pack_size,
                                    uint64_t max_queue_size) {
  bool ret = true;
  if (!mutex_initialized_) {
    pthread_mutexattr_t attr;
    // Recursive because CommitBucket and Finalize call Dispatch, which locks again, while they
    // hold the lock.
    if (pthread_mutexattr_init(&attr) ||
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) ||
        pthread_mutex_init(&current_pack_mtx_, &attr)) {
      LogKelvo(kLogUploadGateway, kLogStderr,
               "Could not initialize SessionContext lock.");
      return false;
    }
    pthread_mutexattr_destroy(&attr);
    mutex_initialized_ = true;
  }

  api_url_ = api_url;
  session_token_ = session_token;
  key_id_ = key_id;
  secret_ = secret;
  max_pack_size_ = max_pack_size;
  bytes_committed_ = 0;
  bytes_dispatched_ = 0;

  assert(upload_results_.IsEmpty());

  if (current_pack_ != NULL) {
    LogKelvo(kLogUploadGateway, kLogStderr,
             "Could not initialize SessionContext - Existing open object "
             "packs.");
    ret = false;
  }

  // The derived call stands on the left so that it runs even when ret is already false.
  ret = InitializeDerived(max_queue_size) && ret;
  initialized_ = true;
  return ret;
}

bool SessionContextBase::Finalize(bool commit, const std::string &old_root_hash,
                                  const std::string &new_root_hash,
                                  const RepositoryTag &tag) {
  assert(active_handles_.empty());
  if (!initialized_) {
    assert(!commit);
    return true;
  }

  {
    MutexGuard guard(&current_pack_mtx_);
    if (current_pack_ != NULL && current_pack_->GetNoObjects() > 0) {
      Dispatch();
      current_pack_ = NULL;
    }
  }

  bool results = true;
  while (!upload_results_.IsEmpty()) {
    Future<bool> *future = upload_results_.PopFront();
    // Get() stands on the left so that one failure does not skip the wait for the remaining
    // futures.
    results = future->Get() && results;
    delete future;
  }

  if (commit) {
    if (old_root_hash.empty() || new_root_hash.empty()) return false;
    // No commit after a refused payload: it would name objects that the
    // gateway does not hold.
    if (!results || !Commit(old_root_hash, new_root_hash, tag)) {
      LogKelvo(kLogUploadGateway, kLogStderr,
               "SessionContext: could not commit session. Aborting.");
      FinalizeDerived();
      initialized_ = false;
      return false;
    }
  }

  results = FinalizeDerived() && results;
  initialized_ = false;
  // Bytes are counted once at bucket commit and once at dispatch; a difference means that not all
  // committed data was queued.
  return results && (bytes_committed_ == bytes_dispatched_);
}

// The handle stays in active_handles_ until the bucket is committed or discarded, so that
// CommitBucket can move open buckets to a new pack.
ObjectPack::BucketHandle SessionContextBase::NewBucket() {
  MutexGuard guard(&current_pack_mtx_);
  if (current_pack_ == NULL) current_pack_ = new ObjectPack(max_pack_size_);
  ObjectPack::BucketHandle hd = current_pack_->NewBucket();
  active_handles_.push_back(hd);
  return hd;
}

bool SessionContextBase::CommitBucket(const ObjectPack::BucketContentType type,
                                      const shash::Any &id,
                                      const ObjectPack::BucketHandle handle,
                                      const std::string &name,
                                      const bool force_dispatch) {
  MutexGuard guard(&current_pack_mtx_);

  if (current_pack_ == NULL) {
    LogKelvo(kLogUploadGateway, kLogStderr,
             "Error: Called SessionBaseContext::CommitBucket without an open "
             "ObjectPack.");
    return false;
  }

  // The sizes before and after the commit give the bytes added: going from 300 to 420 adds 120 to
  // bytes_committed_.
  uint64_t size0 = current_pack_->size();
  if (current_pack_->CommitBucket(type, id, handle, name)) {
    active_handles_.erase(
        std::remove(active_handles_.begin(), active_handles_.end(), handle),
        active_handles_.end());
    bytes_committed_ += current_pack_->size() - size0;
    if (force_dispatch) {
      Dispatch();
      current_pack_ = NULL;
    }
    return true;
  }

  // The pack is full: continue in a new one with all open buckets.
  const uint64_t new_limit = (handle->capacity > max_pack_size_)
                                 ? handle->capacity + 1
                                 : max_pack_size_;
  // A bucket larger than the usual maximum gets a pack with a raised limit: capacity 150 with a
  // maximum of 100 gives 151.
  ObjectPack *new_pack = new ObjectPack(new_limit);
  // The list still contains the bucket being committed, so it moves along with the others and the
  // retry below works on the new pack.
  for (size_t i = 0; i < active_handles_.size(); ++i) {
    current_pack_->TransferBucket(active_handles_[i], new_pack);
  }
  if (current_pack_->GetNoObjects() > 0) {
    Dispatch();
  } else {
    delete current_pack_;
  }
  current_pack_ = new_pack;

  size0 = current_pack_->size();
  const bool committed = current_pack_->CommitBucket(type, id, handle, name);
  assert(committed);
  active_handles_.erase(
      std::remove(active_handles_.begin(), active_handles_.end(), handle),
      active_handles_.end());
  bytes_committed_ += current_pack_->size() - size0;
  return true;
}

void SessionContextBase::DiscardBucket(const ObjectPack::BucketHandle handle) {
  MutexGuard guard(&current_pack_mtx_);
  std::vector<ObjectPack::BucketHandle>::iterator it =
      std::find(active_handles_.begin(), active_handles_.end(), handle);
  if (it == active_handles_.end()) return;
  active_handles_.erase(it);
  if (current_pack_ != NULL) current_pack_->DiscardBucket(handle);
}

// Queues the current pack without clearing current_pack_. The upload thread deletes the pack after
// its attempt, so CommitBucket and Finalize replace the pointer at once, under the same lock.
void SessionContextBase::Dispatch() {
  MutexGuard guard(&current_pack_mtx_);
  if (current_pack_ == NULL) return;
  // Read before the pack is handed over, since the upload thread may delete it right after.
  bytes_dispatched_ += current_pack_->size();
  Future<bool> *future = DispatchObjectPack(current_pack_);
  assert(future != NULL);
  upload_results_.EnqueueBack(future);
}


// UploadLoop recognises this end marker by its address; its fields are not read.
SessionContext::UploadJob SessionContext::terminator_ = {NULL, NULL};

SessionContext::SessionContext() : worker_running_(false) {}

// The thread is stopped here and not in the base destructor, where a virtual call no longer
// reaches this class and the members that the thread uses are gone.
SessionContext::~SessionContext() {
  // A session that was never finalised: the queued payloads still go out,
  // nothing is committed.
  if (worker_running_) FinalizeDerived();
  DiscardOpenState();
}

bool SessionContext::InitializeDerived(uint64_t max_queue_size) {
  // The queue has to exist before the thread starts, because UploadLoop reads from it at once.
  upload_jobs_ = new Tube<UploadJob>(max_queue_size);
  if (pthread_create(&worker_, NULL, UploadLoop, this) != 0) {
    upload_jobs_.Destroy();
    return false;
  }
  worker_running_ = true;
  return true;
}

bool SessionContext::FinalizeDerived() {
  if (!worker_running_) return true;
  // The marker goes behind the jobs already queued, so these are processed before the join
  // returns; only then may the queue be destroyed.
  upload_jobs_->EnqueueBack(&terminator_);
  pthread_join(worker_, NULL);
  worker_running_ = false;
  upload_jobs_.Destroy();
  return true;
}

bool SessionContext::Commit(const std::string &old_root_hash,
                            const std::string &new_root_hash,
                            const RepositoryTag &tag) {
  JsonStringGenerator request_input;
  request_input.Add("old_root_hash", old_root_hash);
  request_input.Add("new_root_hash", new_root_hash);
  request_input.Add("tag_name", tag.name());
  request_input.Add("tag_channel", 0);
  request_input.Add("tag_description", tag.description());
  const std::string request = request_input.GenerateString();
  CurlBuffer buffer;
  return MakeEndRequest("POST", key_id_, secret_, session_token_, api_url_,
                        request, &buffer);
}

Future<bool> *SessionContext::DispatchObjectPack(ObjectPack *pack) {
  // UploadLoop deletes the job and the pack; the future goes to upload_results_ and is deleted
  // where it is popped from there.
  UploadJob *job = new UploadJob;
  job->pack = pack;
  // The upload thread may take and delete the job as soon as it is queued.
  Future<bool> *result = new Future<bool>();
  job->result = result;
  upload_jobs_->EnqueueBack(job);
  return result;
}

bool SessionContext::DoUpload(const UploadJob *job) {
  ObjectPackProducer serializer(job->pack);
  shash::Any payload_digest(shash::kSha1);
  serializer.GetDigest(&payload_digest);
  const std::string json_msg =
      "{" + MakeMember("session_token", session_token_) + ", " +
      MakeMember("payload_digest", payload_digest.ToString(false)) + ", " +
      MakeMember("header_size", StringifyInt(serializer.GetHeaderSize())) +
      ", " +
      MakeMember("api_version", StringifyInt(gateway::APIVersion())) + "}";

  shash::Any hmac(shash::kSha1);
  // The MAC is computed over the JSON text alone; the pack enters it through the payload digest in
  // that text.
  shash::HmacString(secret_, json_msg, &hmac);
  CurlSendPayload payload;
  payload.json_message = &json_msg;
  payload.pack_serializer = &serializer;
  payload.index = 0;

  // Has to equal the bytes that SendCB delivers: JSON text, pack header and pack content. With
  // 200, 50 and 1000 it is 1250.
  const uint64_t payload_size =
      json_msg.size() + serializer.GetHeaderSize() + job->pack->size();

  CURL *h_curl = curl_easy_init();
  if (h_curl == NULL) return false;

  const std::string header_str = "Authorization: " + key_id_ + " " +
                                 Base64(hmac.ToString(false));
  struct curl_slist *auth_header = curl_slist_append(NULL, header_str.c_str());
  const std::string size_str =
      "Message-Size: " + StringifyInt(json_msg.size());
  auth_header = curl_slist_append(auth_header, size_str.c_str());
  // No "100-continue" round trip before the body.
  auth_header = curl_slist_append(auth_header, "Expect:");

  std::string reply;
  curl_easy_setopt(h_curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h_curl, CURLOPT_USERAGENT, "kelvo/2.13.0");
  curl_easy_setopt(h_curl, CURLOPT_MAXREDIRS, 50L);
  curl_easy_setopt(h_curl, CURLOPT_CUSTOMREQUEST, "POST");
  curl_easy_setopt(h_curl, CURLOPT_HTTPHEADER, auth_header);
  const std::string url = api_url_ + "/payloads";
  curl_easy_setopt(h_curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h_curl, CURLOPT_POST, 1L);
  // With no POST fields set, libcurl takes the body from the read function.
  curl_easy_setopt(h_curl, CURLOPT_POSTFIELDS, NULL);
  curl_easy_setopt(h_curl, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(payload_size));
  curl_easy_setopt(h_curl, CURLOPT_READDATA, &payload);
  curl_easy_setopt(h_curl, CURLOPT_READFUNCTION, SendCB);
  curl_easy_setopt(h_curl, CURLOPT_WRITEFUNCTION, RecvCB);
  curl_easy_setopt(h_curl, CURLOPT_WRITEDATA, &reply);
  SslCertificateStore cs;
  cs.UseSystemCertificatePath();
  cs.ApplySslCertificatePath(h_curl);

  const CURLcode ret = curl_easy_perform(h_curl);
  if (ret) {
    LogKelvo(kLogUploadGateway, kLogStderr,
             "SessionContext::DoUpload - curl_easy_perform failed: %d", ret);
  }

  // Success needs both a completed transfer and a JSON reply whose status is "ok"; anything else
  // counts as refused.
  UniquePtr<JsonDocument> reply_json(JsonDocument::Create(reply));
  std::string status;
  const bool ok = reply_json.IsValid() &&
                  JsonDocument::GetFromJSON(reply_json->root(), "status",
                                            &status) &&
                  status == "ok";
  if (!ok) {
    LogKelvo(kLogUploadGateway, kLogStderr,
             "SessionContext::DoUpload - error reply: %s", reply.c_str());
  }

  curl_easy_cleanup(h_curl);
  curl_slist_free_all(auth_header);
  return ok && ret == CURLE_OK;
}

void *SessionContext::UploadLoop(void *data) {
  SessionContext *ctx = static_cast<SessionContext *>(data);
  while (true) {
    UploadJob *job = ctx->upload_jobs_->PopFront();
    if (job == &terminator_) break;
    // A refused payload fails the session: Finalize reports it and commits
    // nothing. Stopping here would take the whole process down with this
    // thread.
    const bool uploaded = ctx->DoUpload(job);
    if (!uploaded) {
      LogKelvo(kLogUploadGateway, kLogStderr,
               "SessionContext: could not submit payload. Aborting.");
    }
    // Set before the job is deleted, because the future is reached through the job; the future
    // itself stays for the thread that waits on it.
    job->result->Set(uploaded);
    delete job->pack;
    delete job;
  }
  return NULL;
}

}  // namespace upload
