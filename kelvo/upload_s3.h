#ifndef KELVO_UPLOAD_S3_H_
#define KELVO_UPLOAD_S3_H_

#include <pthread.h>
#include <stdint.h>

#include <string>

#include "kelvo/network/s3fanout.h"
#include "kelvo/upload_facility.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/file_backed_buffer.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/single_copy.h"

namespace upload {

struct S3StreamHandle : public UploadStreamHandle {
  S3StreamHandle(const UploaderCallback *commit_callback,
                 const uint64_t in_memory_threshold,
                 const std::string &tmp_dir = "/tmp/")
      : UploadStreamHandle(commit_callback),
        buffer(FileBackedBuffer::Create(in_memory_threshold, tmp_dir)) {}

  UniquePtr<FileBackedBuffer> buffer;
};

// Stores the objects in an S3-compatible or Azure blob bucket below the key
// prefix "<repository alias>/", in the layout of the local facility. The
// requests themselves are made by the fan-out manager; a collector thread
// turns finished requests into upload results.
class S3Uploader : public AbstractUploader {
 public:
  static const unsigned kDefaultPort = 80;
  static const unsigned kHttpsPort = 443;
  static const unsigned kDefaultNumParallelUploads = 16;
  static const unsigned kDefaultNumRetries = 3;
  static const unsigned kDefaultTimeoutSec = 60;
  static const unsigned kDefaultBackoffInitMs = 100;
  static const unsigned kDefaultBackoffMaxMs = 2000;
  static const uint64_t kInMemoryObjectThreshold = 512000;

  explicit S3Uploader(const SpoolerDefinition &spooler_definition);
  virtual ~S3Uploader();
  static bool WillHandle(const SpoolerDefinition &spooler_definition);

  virtual std::string name() const { return "S3"; }
  virtual bool Create();
  virtual UploadStreamHandle *InitStreamedUpload(const CallbackTN *callback);

  virtual bool Peek(const std::string &path);
  // Found with a 2xx answer, absent with a 404; any other end (another
  // status after the retries, a timeout, an unreachable host) fails.
  virtual ProbeResult Probe(const std::string &path, std::string *reason);
  virtual bool Mkdir(const std::string &path) { return true; }
  virtual bool PlaceBootstrappingShortcut(const shash::Any &object) {
    return false;
  }
  virtual unsigned int GetNumberOfErrors() const;

  s3fanout::AuthzMethods authz_method() const { return authz_method_; }
  const std::string &x_amz_acl() const { return x_amz_acl_; }
  bool peek_before_put() const { return peek_before_put_; }
  bool dns_buckets() const { return dns_buckets_; }
  s3fanout::S3FanoutManager *GetS3FanoutManager() {
    return s3fanout_mgr_.weak_ref();
  }

 protected:
  virtual void DoUpload(const std::string &remote_path,
                        IngestionSource *source, const CallbackTN *callback);
  virtual void StreamedUpload(UploadStreamHandle *handle, UploadBuffer buffer,
                              const CallbackTN *callback);
  virtual void FinalizeStreamedUpload(UploadStreamHandle *handle,
                                      const shash::Any &content_hash);
  virtual void DoRemoveAsync(const std::string &file_to_delete);
  virtual int64_t DoGetObjectSize(const std::string &file_name);

 private:
  // A caller waiting for one request.
  struct RequestCtrl {
    RequestCtrl() : return_code(-1), callback_forward(NULL) {
      pipe_wait[0] = pipe_wait[1] = -1;
    }
    bool MakePipe();
    void WaitForAnswer();
    void ClosePipe();

    int return_code;
    const CallbackTN *callback_forward;
    std::string original_path;
    int pipe_wait[2];
  };

  // What a job's commit has counted, so that a HEAD that finds the object
  // can take exactly that back.
  struct JobRecord {
    enum Counted { kNothing = 0, kChunk, kCatalog };
    JobRecord(const CallbackTN *callback, Counted counted, uint64_t size)
        : callback(callback), counted(counted), size(size), failure(NULL) {}
    const CallbackTN *callback;
    Counted counted;
    uint64_t size;
    // If set, gets the reason of a failure before the callback runs.
    std::string *failure;
  };

  static void *MainCollectResults(void *data);
  bool ParseSpoolerDefinition(const SpoolerDefinition &spooler_definition);
  void OnReqComplete(const UploaderResults &results, RequestCtrl *ctrl);
  // Pushes the job and blocks until the collector answered; the return code.
  int RunSynchronous(s3fanout::JobInfo *info, RequestCtrl *ctrl);
  s3fanout::JobInfo *CreateJob(const std::string &key,
                               const CallbackTN *callback,
                               JobRecord::Counted counted, uint64_t size,
                               FileBackedBuffer *buffer) const;
  std::string MakeKey(const std::string &remote_path) const {
    return repository_alias_ + "/" + remote_path;
  }

  UniquePtr<s3fanout::S3FanoutManager> s3fanout_mgr_;
  std::string repository_alias_;
  std::string host_name_port_;
  std::string host_name_;
  std::string region_;
  std::string flavor_;
  std::string bucket_;
  bool dns_buckets_;
  int num_parallel_uploads_;
  unsigned num_retries_;
  unsigned timeout_sec_;
  std::string access_key_;
  std::string secret_key_;
  s3fanout::AuthzMethods authz_method_;
  bool peek_before_put_;
  bool use_https_;
  std::string proxy_;
  const std::string temporary_path_;
  mutable atomic_int32 io_errors_;
  pthread_t thread_collect_results_;
  bool collector_started_;
  std::string x_amz_acl_;
};

}  // namespace upload

#endif  // KELVO_UPLOAD_S3_H_
