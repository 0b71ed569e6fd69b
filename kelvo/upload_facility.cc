#include "kelvo/upload_facility.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "kelvo/upload_gateway.h"
#include "kelvo/upload_local.h"
#include "kelvo/upload_s3.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"

namespace upload {

atomic_int64 g_upload_stream_tag = 0;

UploadCounters::UploadCounters(perf::StatisticsTemplate statistics) {
  // A publisher's file and catalog spoolers count into one set, and the
  // receiver's commit adds its catalog uploads to the publisher's report.
  n_chunks_added = statistics.RegisterOrLookupTemplated(
      "n_chunks_added", "Number of new chunks added");
  n_chunks_duplicated = statistics.RegisterOrLookupTemplated(
      "n_chunks_duplicated", "Number of duplicated chunks added");
  n_catalogs_added = statistics.RegisterOrLookupTemplated(
      "n_catalogs_added", "Number of new catalogs added");
  sz_uploaded_bytes = statistics.RegisterOrLookupTemplated(
      "sz_uploaded_bytes", "Number of uploaded bytes");
  sz_uploaded_catalog_bytes = statistics.RegisterOrLookupTemplated(
      "sz_uploaded_catalog_bytes", "Number of uploaded bytes for catalogs");
}


void AbstractUploader::RegisterPlugins() {
  RegisterPlugin<LocalUploader>();
  RegisterPlugin<S3Uploader>();
  RegisterPlugin<GatewayUploader>();
}

AbstractUploader::AbstractUploader(const SpoolerDefinition &spooler_definition)
    : spooler_definition_(spooler_definition),
      num_upload_tasks_(spooler_definition.num_upload_tasks),
      jobs_in_flight_(spooler_definition.number_of_concurrent_uploads) {}

AbstractUploader::~AbstractUploader() {
  // Upload threads still running would work on a destroyed facility.
  assert(!tasks_upload_.is_active());
}

bool AbstractUploader::Initialize() {
  for (unsigned i = 0; i < GetNumTasks(); ++i) {
    Tube<UploadJob> *t = new Tube<UploadJob>();
    tubes_upload_.TakeTube(t);
    tasks_upload_.TakeConsumer(new TaskUpload(this, t));
  }
  tubes_upload_.Activate();
  tasks_upload_.Spawn();
  return true;
}

bool AbstractUploader::FinalizeSession(bool /* commit */,
                                       const std::string & /* old_root */,
                                       const std::string & /* new_root */,
                                       const RepositoryTag & /* tag */) {
  return true;
}

void AbstractUploader::TearDown() { tasks_upload_.Terminate(); }

void AbstractUploader::InitCounters(perf::StatisticsTemplate *statistics) {
  counters_ = new UploadCounters(*statistics);
}

void AbstractUploader::WaitForUpload() const { jobs_in_flight_.WaitForZero(); }

void AbstractUploader::UploadFile(const std::string &local_path,
                                  const std::string &remote_path,
                                  const CallbackTN *callback) {
  ++jobs_in_flight_;
  FileIngestionSource source(local_path);
  DoUpload(remote_path, &source, callback);
}

void AbstractUploader::UploadIngestionSource(const std::string &remote_path,
                                             IngestionSource *source,
                                             const CallbackTN *callback) {
  ++jobs_in_flight_;
  DoUpload(remote_path, source, callback);
}

void AbstractUploader::ScheduleUpload(UploadStreamHandle *handle,
                                      UploadBuffer buffer,
                                      const CallbackTN *callback) {
  ++jobs_in_flight_;
  tubes_upload_.Dispatch(new UploadJob(handle, buffer, callback));
}

void AbstractUploader::ScheduleCommit(UploadStreamHandle *handle,
                                      const shash::Any &content_hash) {
  ++jobs_in_flight_;
  tubes_upload_.Dispatch(new UploadJob(handle, content_hash));
}

void AbstractUploader::ScheduleAbort(UploadStreamHandle *handle) {
  ++jobs_in_flight_;
  tubes_upload_.Dispatch(UploadJob::CreateAbort(handle));
}

void AbstractUploader::AbortStreamedUpload(UploadStreamHandle *handle) {
  delete handle;
  Respond(NULL, UploaderResults(UploaderResults::kChunkCommit, 0));
}

void AbstractUploader::RemoveAsync(const std::string &file_to_delete) {
  ++jobs_in_flight_;
  DoRemoveAsync(file_to_delete);
}

void AbstractUploader::RemoveAsync(const shash::Any &hash_to_delete) {
  RemoveAsync("data/" + hash_to_delete.MakePath());
}

int64_t AbstractUploader::GetObjectSize(const shash::Any &hash) {
  return DoGetObjectSize("data/" + hash.MakePath());
}

AbstractUploader::ProbeResult AbstractUploader::Probe(
    const std::string & /* path */, std::string *reason) {
  *reason = "the " + name() + " upload facility does not look up objects";
  return kProbeFailed;
}

void AbstractUploader::Respond(const CallbackTN *callback,
                               const UploaderResults &result) {
  if (callback != NULL) {
    (*callback)(result);
    delete callback;
  }
  --jobs_in_flight_;
}

int AbstractUploader::CreateAndOpenTemporaryChunkFile(std::string *path) const {
  const std::string tmp_path =
      CreateTempPath(spooler_definition_.temporary_path + "/chunk", 0644);
  if (tmp_path.empty()) {
    LogKelvo(kLogSpooler, kLogStderr,
             "Failed to create temp file in %s for upload of file chunk "
             "(errno: %d).",
             spooler_definition_.temporary_path.c_str(), errno);
    return -1;
  }

  const int tmp_fd = open(tmp_path.c_str(), O_WRONLY);
  if (tmp_fd < 0) {
    LogKelvo(kLogSpooler, kLogStderr,
             "Failed to open temp file '%s' for upload of file chunk "
             "(errno: %d)",
             tmp_path.c_str(), errno);
    unlink(tmp_path.c_str());
    return tmp_fd;
  }

  *path = tmp_path;
  return tmp_fd;
}

void AbstractUploader::CountUploadedChunks() const {
  if (counters_.IsValid()) counters_->n_chunks_added->Inc();
}

void AbstractUploader::DecUploadedChunks() const {
  if (counters_.IsValid()) counters_->n_chunks_added->Dec();
}

void AbstractUploader::CountUploadedBytes(int64_t bytes_written) const {
  if (counters_.IsValid())
    counters_->sz_uploaded_bytes->Xadd(bytes_written);
}

void AbstractUploader::CountDuplicates() const {
  if (counters_.IsValid()) counters_->n_chunks_duplicated->Inc();
}

void AbstractUploader::CountUploadedCatalogs() const {
  if (counters_.IsValid()) counters_->n_catalogs_added->Inc();
}

void AbstractUploader::DecUploadedCatalogs() const {
  if (counters_.IsValid()) counters_->n_catalogs_added->Dec();
}

void AbstractUploader::CountUploadedCatalogBytes(int64_t bytes_written) const {
  if (counters_.IsValid())
    counters_->sz_uploaded_catalog_bytes->Xadd(bytes_written);
}


void TaskUpload::Process(AbstractUploader::UploadJob *upload_job) {
  switch (upload_job->type) {
    case AbstractUploader::UploadJob::Upload:
      uploader_->StreamedUpload(upload_job->stream_handle, upload_job->buffer,
                                upload_job->callback);
      break;
    case AbstractUploader::UploadJob::Commit:
      uploader_->FinalizeStreamedUpload(upload_job->stream_handle,
                                        upload_job->content_hash);
      break;
    case AbstractUploader::UploadJob::Abort:
      uploader_->AbortStreamedUpload(upload_job->stream_handle);
      break;
    default:
      PANIC(kLogSpooler, kLogStderr, "invalid upload job type %d",
            upload_job->type);
  }
  delete upload_job;
}

}  // namespace upload
