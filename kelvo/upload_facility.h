#ifndef KELVO_UPLOAD_FACILITY_H_
#define KELVO_UPLOAD_FACILITY_H_

#include <stdint.h>

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/statistics.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/util/async.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/plugin.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/single_copy.h"
#include "kelvo/util/tube.h"

class RepositoryTag;

namespace upload {

// Handed by reference to every completion callback of a facility.
struct UploaderResults {
  enum Type { kFileUpload = 0, kBufferUpload, kChunkCommit, kRemove, kLookup };

  UploaderResults() : type(kFileUpload), return_code(0) {}
  UploaderResults(const Type t, const int return_code,
                  const std::string &local_path = "")
      : type(t), return_code(return_code), local_path(local_path) {}
  // A whole-file upload of local_path.
  UploaderResults(const int return_code, const std::string &local_path)
      : type(kFileUpload), return_code(return_code), local_path(local_path) {}

  Type type;
  int return_code;
  std::string local_path;
};

struct UploadCounters {
  perf::Counter *n_chunks_added;
  perf::Counter *n_chunks_duplicated;
  perf::Counter *n_catalogs_added;
  perf::Counter *sz_uploaded_bytes;
  perf::Counter *sz_uploaded_catalog_bytes;

  explicit UploadCounters(perf::StatisticsTemplate statistics);
};

typedef CallbackBase<UploaderResults> UploaderCallback;

// Source of the stream tags; every new handle takes the next one.
extern atomic_int64 g_upload_stream_tag;

// Per-stream state of a facility; facilities derive their own.
struct UploadStreamHandle {
  explicit UploadStreamHandle(const UploaderCallback *commit_callback)
      : commit_callback(commit_callback),
        tag(atomic_xadd64(&g_upload_stream_tag, 1)) {}
  virtual ~UploadStreamHandle() {}

  const UploaderCallback *commit_callback;
  int64_t tag;
  // When set, the committed object is stored here instead of under its
  // content-addressed path.
  std::string remote_path;
};


class AbstractUploader;

// Runs the streamed-upload jobs of one upload queue.
class TaskUpload;


// Base of the upload back ends. Whole-file uploads run in the caller's
// thread; streamed uploads are queued and run by the upload task threads,
// all jobs of one stream in one thread, in order. Every job counted in
// flight ends with exactly one Respond.
class AbstractUploader
    : public PolymorphicConstruction<AbstractUploader, SpoolerDefinition>,
      public Callbackable<UploaderResults>,
      SingleCopy {
  friend class TaskUpload;

 public:
  struct UploadBuffer {
    UploadBuffer() : size(0), data(NULL) {}
    UploadBuffer(uint64_t s, const void *d) : size(s), data(d) {}
    uint64_t size;
    const void *data;
  };

  struct UploadJob {
    enum Type { Upload = 0, Commit, Abort, Terminate };

    UploadJob(UploadStreamHandle *handle, UploadBuffer buffer,
              const CallbackTN *callback)
        : type(Upload),
          stream_handle(handle),
          tag_(handle->tag),
          buffer(buffer),
          callback(callback),
          content_hash(shash::kAny) {}
    UploadJob(UploadStreamHandle *handle, const shash::Any &content_hash)
        : type(Commit),
          stream_handle(handle),
          tag_(handle->tag),
          callback(NULL),
          content_hash(content_hash) {}
    UploadJob()
        : type(Terminate),
          stream_handle(NULL),
          tag_(0),
          callback(NULL),
          content_hash(shash::kAny) {}

    static UploadJob *CreateQuitBeacon() { return new UploadJob(); }
    static UploadJob *CreateAbort(UploadStreamHandle *handle) {
      UploadJob *job = new UploadJob(handle, shash::Any());
      job->type = Abort;
      return job;
    }
    bool IsQuitBeacon() const { return type == Terminate; }
    int64_t tag() const { return tag_; }

    Type type;
    UploadStreamHandle *stream_handle;
    int64_t tag_;
    UploadBuffer buffer;
    const CallbackTN *callback;
    shash::Any content_hash;
  };

  virtual ~AbstractUploader();

  // Creates the upload queues and starts their threads. Facilities that
  // override it call the base first.
  virtual bool Initialize();
  virtual std::string name() const = 0;
  // Prepares the repository's storage.
  virtual bool Create() = 0;
  virtual unsigned GetNumTasks() const { return num_upload_tasks_; }
  virtual bool FinalizeSession(bool commit, const std::string &old_root_hash,
                               const std::string &new_root_hash,
                               const RepositoryTag &tag);

  // Stops the upload threads; must come before the destructor.
  void TearDown();
  void InitCounters(perf::StatisticsTemplate *statistics);

  void UploadFile(const std::string &local_path,
                  const std::string &remote_path,
                  const CallbackTN *callback = NULL);
  // The caller keeps the source.
  void UploadIngestionSource(const std::string &remote_path,
                             IngestionSource *source,
                             const CallbackTN *callback = NULL);

  // NULL on failure.
  virtual UploadStreamHandle *InitStreamedUpload(
      const CallbackTN *callback) = 0;
  // The buffer belongs to the caller until its callback has run.
  void ScheduleUpload(UploadStreamHandle *handle, UploadBuffer buffer,
                      const CallbackTN *callback = NULL);
  void ScheduleCommit(UploadStreamHandle *handle,
                      const shash::Any &content_hash);
  // Gives up a stream instead of committing it: queued behind its buffers,
  // it drops the handle and whatever was staged for it and stores nothing.
  // Like a commit it ends the stream and counts as a job in flight.
  void ScheduleAbort(UploadStreamHandle *handle);

  void RemoveAsync(const std::string &file_to_delete);
  void RemoveAsync(const shash::Any &hash_to_delete);
  // Size in bytes, negative when the facility cannot tell.
  int64_t GetObjectSize(const shash::Any &hash);

  // Whether the object is there; a look-up that fails reads as absent.
  virtual bool Peek(const std::string &path) = 0;
  // What Probe found. Unlike Peek, it tells a failed look-up from an
  // absent object, for callers that must not take the one for the other.
  enum ProbeResult { kProbeFound = 0, kProbeAbsent, kProbeFailed };
  // With kProbeFailed, *reason says why. A facility that cannot look up
  // objects fails every probe.
  virtual ProbeResult Probe(const std::string &path, std::string *reason);
  virtual bool Mkdir(const std::string &path) = 0;
  virtual bool PlaceBootstrappingShortcut(const shash::Any &object) = 0;
  // Blocks until no job is in flight.
  virtual void WaitForUpload() const;
  virtual unsigned int GetNumberOfErrors() const = 0;

  static void RegisterPlugins();

  const SpoolerDefinition &spooler_definition() const {
    return spooler_definition_;
  }

 protected:
  explicit AbstractUploader(const SpoolerDefinition &spooler_definition);

  virtual void DoUpload(const std::string &remote_path,
                        IngestionSource *source,
                        const CallbackTN *callback) = 0;
  virtual void StreamedUpload(UploadStreamHandle *handle, UploadBuffer buffer,
                              const CallbackTN *callback) = 0;
  virtual void FinalizeStreamedUpload(UploadStreamHandle *handle,
                                      const shash::Any &content_hash) = 0;
  // Deletes the handle; facilities that stage data override it to remove
  // that as well. Ends with Respond like every job.
  virtual void AbortStreamedUpload(UploadStreamHandle *handle);
  virtual void DoRemoveAsync(const std::string &file_to_delete) = 0;
  virtual int64_t DoGetObjectSize(const std::string &file_name) = 0;

  // Runs the callback, if any, deletes it and ends one job in flight.
  void Respond(const CallbackTN *callback, const UploaderResults &result);

  // A new temporary file below the temporary path for a streamed upload;
  // its descriptor, or a negative value.
  int CreateAndOpenTemporaryChunkFile(std::string *path) const;

  void CountUploadedChunks() const;
  void DecUploadedChunks() const;
  void CountUploadedBytes(int64_t bytes_written) const;
  void CountDuplicates() const;
  void CountUploadedCatalogs() const;
  void DecUploadedCatalogs() const;
  void CountUploadedCatalogBytes(int64_t bytes_written) const;

  const SpoolerDefinition spooler_definition_;

 private:
  unsigned num_upload_tasks_;
  mutable SynchronizingCounter<int32_t> jobs_in_flight_;
  TubeGroup<UploadJob> tubes_upload_;
  TubeConsumerGroup<UploadJob> tasks_upload_;
  UniquePtr<UploadCounters> counters_;
};


class TaskUpload : public TubeConsumer<AbstractUploader::UploadJob> {
 public:
  TaskUpload(AbstractUploader *uploader,
             Tube<AbstractUploader::UploadJob> *tube)
      : TubeConsumer<AbstractUploader::UploadJob>(tube), uploader_(uploader) {}

 protected:
  virtual void Process(AbstractUploader::UploadJob *upload_job);

 private:
  AbstractUploader *uploader_;
};

}  // namespace upload

#endif  // KELVO_UPLOAD_FACILITY_H_
