#ifndef KELVO_SESSION_CONTEXT_H_
#define KELVO_SESSION_CONTEXT_H_

#include <pthread.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "kelvo/pack.h"
#include "kelvo/repository_tag.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/single_copy.h"
#include "kelvo/util/tube.h"

namespace upload {

// State of one payload transfer: the JSON text, then the pack's wire form.
struct CurlSendPayload {
  const std::string *json_message;
  ObjectPackProducer *pack_serializer;
  size_t index;
};

// libcurl read function of a payload body.
size_t SendCB(void *ptr, size_t size, size_t nmemb, void *userp);
// libcurl write function collecting the reply into a std::string.
size_t RecvCB(void *buffer, size_t size, size_t nmemb, void *userp);

// The client side of a gateway publishing session. Committed buckets are
// grouped into packs of bounded size; full packs are sent as payloads by a
// background thread, in dispatch order.
class SessionContextBase : SingleCopy {
 public:
  SessionContextBase();
  virtual ~SessionContextBase();

  bool Initialize(const std::string &api_url, const std::string &session_token,
                  const std::string &key_id, const std::string &secret,
                  uint64_t max_pack_size = ObjectPack::kDefaultLimit,
                  uint64_t max_queue_size = 10);
  // Waits for all payloads; with commit, ends the lease with the root
  // hashes and the tag, unless a payload was refused. False when a payload
  // or the commit failed. No bucket may be active.
  bool Finalize(bool commit, const std::string &old_root_hash,
                const std::string &new_root_hash, const RepositoryTag &tag);

  ObjectPack::BucketHandle NewBucket();
  // False only when no pack is open.
  bool CommitBucket(const ObjectPack::BucketContentType type,
                    const shash::Any &id, const ObjectPack::BucketHandle handle,
                    const std::string &name = "",
                    const bool force_dispatch = false);
  // Withdraws an active bucket; its bytes are never sent.
  void DiscardBucket(const ObjectPack::BucketHandle handle);

  void Dispatch();

  bool initialized() const { return initialized_; }
  uint64_t bytes_committed() const { return bytes_committed_; }
  uint64_t bytes_dispatched() const { return bytes_dispatched_; }

 protected:
  virtual bool InitializeDerived(uint64_t max_queue_size) = 0;
  virtual bool FinalizeDerived() = 0;
  virtual bool Commit(const std::string &old_root_hash,
                      const std::string &new_root_hash,
                      const RepositoryTag &tag) = 0;
  virtual Future<bool> *DispatchObjectPack(ObjectPack *pack) = 0;

  // Drops what is left of a session that was never finalised.
  void DiscardOpenState();

  Tube<Future<bool> > upload_results_;

  std::string api_url_;
  std::string session_token_;
  std::string key_id_;
  std::string secret_;

 private:
  uint64_t max_pack_size_;
  std::vector<ObjectPack::BucketHandle> active_handles_;
  ObjectPack *current_pack_;
  pthread_mutex_t current_pack_mtx_;
  bool mutex_initialized_;
  uint64_t bytes_committed_;
  uint64_t bytes_dispatched_;
  bool initialized_;
};

class SessionContext : public SessionContextBase {
 public:
  SessionContext();
  virtual ~SessionContext();

 protected:
  struct UploadJob {
    ObjectPack *pack;
    Future<bool> *result;
  };

  virtual bool InitializeDerived(uint64_t max_queue_size);
  virtual bool FinalizeDerived();
  virtual bool Commit(const std::string &old_root_hash,
                      const std::string &new_root_hash,
                      const RepositoryTag &tag);
  virtual Future<bool> *DispatchObjectPack(ObjectPack *pack);
  virtual bool DoUpload(const UploadJob *job);

 private:
  static void *UploadLoop(void *data);

  UniquePtr<Tube<UploadJob> > upload_jobs_;
  pthread_t worker_;
  bool worker_running_;
  static UploadJob terminator_;
};

}  // namespace upload

#endif  // KELVO_SESSION_CONTEXT_H_
