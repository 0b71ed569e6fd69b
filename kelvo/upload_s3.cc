/*
 * Uploads, probes and removes objects in a bucket by handing jobs to the fan-out manager and
 * turning finished jobs into upload results. The constructor reads the configuration, spawns the
 * manager and then starts one collector thread, which runs the callbacks of finished jobs and
 * frees the jobs. Finalizing a stream or removing an object returns once its job is pushed.
 * Create, Probe and DoUpload instead block on a pipe until the collector answers, so they must not
 * run on the collector thread. Result codes are 0 for success, 1 for an absent object in a
 * look-up, 99 for a failed request and 100 for an unreadable source.
 */
#include "kelvo/upload_s3.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelvo/options.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace upload {

namespace {

const char *const kAllowedAcls[] = {
    "private",           "public-read",       "public-write",
    "authenticated-read", "aws-exec-read",     "bucket-owner-read",
    "bucket-owner-full-control", ""};

// The comparison is exact and case-sensitive, and the loop bound follows the array, so a new ACL
// only needs an entry in the table.
bool IsAllowedAcl(const std::string &acl) {
  for (unsigned i = 0; i < sizeof(kAllowedAcls) / sizeof(kAllowedAcls[0]);
       ++i) {
    if (acl == kAllowedAcls[i]) return true;
  }
  return false;
}

// What ended a failed request: the fan-out manager's reason, with the HTTP
// status or else what the transfer itself reported.
std::string DescribeFailure(const s3fanout::JobInfo &info) {
  std::string text = (info.error_code == s3fanout::kFailOther)
                         ? std::string("S3: request failed")
                         : std::string(s3fanout::Code2Ascii(info.error_code));
  // The HTTP status wins over the transfer's own text. A kFailOther with status 503 gives "S3:
  // request failed, HTTP 503"; the error buffer is used only when there is no status.
  if (info.http_error != 0) {
    text += ", HTTP " + StringifyInt(info.http_error);
  } else if (info.errorbuffer[0] != '\0') {
    text += ": " + std::string(info.errorbuffer);
  }
  return text;
}

}  // anonymous namespace

// Must succeed before the job is pushed, because the collector answers through this pipe. On
// failure errno is still set for the caller, and Probe reports it.
bool S3Uploader::RequestCtrl::MakePipe() {
  return pipe(pipe_wait) == 0;
}

void S3Uploader::RequestCtrl::WaitForAnswer() {
  char c = 0;
  ssize_t n;
  // A signal may interrupt the blocking read before the answer is there; without the retry the
  // assertion below would fail.
  do {
    n = read(pipe_wait[0], &c, 1);
  } while (n < 0 && errno == EINTR);
  assert(n == 1 && c == 'c');
}

// Resetting the descriptors to -1 makes a second call harmless, so it cannot close a number that
// has been reused elsewhere in the process.
void S3Uploader::RequestCtrl::ClosePipe() {
  for (unsigned i = 0; i < 2; ++i) {
    if (pipe_wait[i] >= 0) close(pipe_wait[i]);
    pipe_wait[i] = -1;
  }
}


S3Uploader::S3Uploader(const SpoolerDefinition &spooler_definition)
    : AbstractUploader(spooler_definition),
      dns_buckets_(true),
      num_parallel_uploads_(kDefaultNumParallelUploads),
      num_retries_(kDefaultNumRetries),
      timeout_sec_(kDefaultTimeoutSec),
      authz_method_(s3fanout::kAuthzAwsV2),
      peek_before_put_(true),
      use_https_(false),
      temporary_path_(spooler_definition.temporary_path),
      collector_started_(false),
      x_amz_acl_("public-read") {
  assert(spooler_definition.IsValid() &&
         spooler_definition.driver_type == SpoolerDefinition::S3);
  atomic_init32(&io_errors_);

  // Must come before the config is filled, since it sets the fields copied below. An unusable
  // configuration ends the process here, so no uploader exists without a host, keys and a bucket.
  if (!ParseSpoolerDefinition(spooler_definition)) {
    PANIC(kLogUploadS3, kLogStderr, "Error in parsing the spooler definition");
  }

  s3fanout::S3FanoutManager::S3Config s3config;
  s3config.access_key = access_key_;
  s3config.secret_key = secret_key_;
  s3config.hostname_port = host_name_port_;
  s3config.authz_method = authz_method_;
  s3config.region = region_;
  s3config.flavor = flavor_;
  s3config.bucket = bucket_;
  s3config.dns_buckets = dns_buckets_;
  s3config.pool_max_handles = num_parallel_uploads_;
  s3config.opt_timeout_sec = timeout_sec_;
  s3config.opt_max_retries = num_retries_;
  s3config.opt_backoff_init_ms = kDefaultBackoffInitMs;
  s3config.opt_backoff_max_ms = kDefaultBackoffMaxMs;
  s3config.x_amz_acl = x_amz_acl_;
  s3config.protocol = use_https_ ? "https" : "http";
  s3config.proxy = proxy_;

  s3fanout_mgr_ = new s3fanout::S3FanoutManager(s3config);
  s3fanout_mgr_->Spawn();

  // Started last, because the collector uses s3fanout_mgr_ and io_errors_ as soon as it runs.
  const int retval = pthread_create(&thread_collect_results_, NULL,
                                    MainCollectResults, this);
  assert(retval == 0);
  collector_started_ = true;
}

S3Uploader::~S3Uploader() {
  if (collector_started_) {
    // A null job ends the collector once everything before it is handled.
    s3fanout_mgr_->PushCompletedJob(NULL);
    // The join has to finish before the members are destroyed, as the collector still reads the
    // manager and updates the counters until it sees the null job.
    pthread_join(thread_collect_results_, NULL);
  }
}

bool S3Uploader::WillHandle(const SpoolerDefinition &spooler_definition) {
  return spooler_definition.driver_type == SpoolerDefinition::S3;
}

// Expects "<alias>@<config file>": "repo@/etc/s3.conf" gives the alias "repo", which prefixes the
// object keys, and the file to read. Host, both keys and the bucket are mandatory; an option that
// is not set keeps the default from the constructor. A false return makes the constructor panic.
bool S3Uploader::ParseSpoolerDefinition(
    const SpoolerDefinition &spooler_definition) {
  const std::vector<std::string> config =
      SplitString(spooler_definition.spooler_configuration, '@');
  if (config.size() != 2) {
    LogKelvo(kLogUploadS3, kLogStderr,
             "Failed to parse spooler configuration string '%s'.\n"
             "Provide: <repo_alias>@/path/to/s3.conf",
             spooler_definition.spooler_configuration.c_str());
    return false;
  }
  repository_alias_ = config[0];
  const std::string &config_path = config[1];

  if (!FileExists(config_path)) {
    LogKelvo(kLogUploadS3, kLogStderr, "Cannot find S3 config file at '%s'",
             config_path.c_str());
    return false;
  }

  BashOptionsManager options_manager(
      new DefaultOptionsTemplateManager(repository_alias_));
  options_manager.ParsePath(config_path, false);
  std::string parameter;

  if (!options_manager.GetValue("KELVO_S3_HOST", &host_name_)) {
    LogKelvo(kLogUploadS3, kLogStderr, "Failed to parse KELVO_S3_HOST from '%s'",
             config_path.c_str());
    return false;
  }
  if (!options_manager.GetValue("KELVO_S3_ACCESS_KEY", &access_key_)) {
    LogKelvo(kLogUploadS3, kLogStderr,
             "Failed to parse KELVO_S3_ACCESS_KEY from '%s'.",
             config_path.c_str());
    return false;
  }
  if (!options_manager.GetValue("KELVO_S3_SECRET_KEY", &secret_key_)) {
    LogKelvo(kLogUploadS3, kLogStderr,
             "Failed to parse KELVO_S3_SECRET_KEY from '%s'.",
             config_path.c_str());
    return false;
  }
  if (!options_manager.GetValue("KELVO_S3_BUCKET", &bucket_)) {
    LogKelvo(kLogUploadS3, kLogStderr,
             "Failed to parse KELVO_S3_BUCKET from '%s'.", config_path.c_str());
    return false;
  }
  if (options_manager.GetValue("KELVO_S3_DNS_BUCKETS", &parameter)) {
    // Only the literal "false" switches this off; other values leave it on, unlike the options
    // below that go through IsOn.
    if (parameter == "false") dns_buckets_ = false;
  }
  if (options_manager.GetValue("KELVO_S3_MAX_NUMBER_OF_PARALLEL_CONNECTIONS",
                               &parameter)) {
    num_parallel_uploads_ = static_cast<int>(String2Uint64(parameter));
  }
  if (options_manager.GetValue("KELVO_S3_MAX_RETRIES", &parameter)) {
    num_retries_ = static_cast<unsigned>(String2Uint64(parameter));
  }
  if (options_manager.GetValue("KELVO_S3_TIMEOUT", &parameter)) {
    timeout_sec_ = static_cast<unsigned>(String2Uint64(parameter));
  }
  // A region alone selects AWS V4 signing. The flavor is read afterwards and so has the last word:
  // a region together with "awsv2" ends up with V2, while region_ stays set.
  if (options_manager.GetValue("KELVO_S3_REGION", &region_)) {
    authz_method_ = s3fanout::kAuthzAwsV4;
  }
  if (options_manager.GetValue("KELVO_S3_FLAVOR", &flavor_)) {
    if (flavor_ == "azure") {
      authz_method_ = s3fanout::kAuthzAzure;
    } else if (flavor_ == "awsv2") {
      authz_method_ = s3fanout::kAuthzAwsV2;
    } else if (flavor_ == "awsv4") {
      authz_method_ = s3fanout::kAuthzAwsV4;
    } else {
      LogKelvo(kLogUploadS3, kLogStderr,
               "Failed to parse KELVO_S3_FLAVOR from '%s', "
               "valid options are azure, awsv2 or awsv4",
               config_path.c_str());
      return false;
    }
  }
  if (options_manager.GetValue("KELVO_S3_PEEK_BEFORE_PUT", &parameter)) {
    peek_before_put_ = options_manager.IsOn(parameter);
  }
  if (options_manager.GetValue("KELVO_S3_X_AMZ_ACL", &parameter)) {
    if (!IsAllowedAcl(parameter)) {
      LogKelvo(kLogUploadS3, kLogStderr,
               "%s is not an allowed value for KELVO_S3_X_AMZ_ACL",
               parameter.c_str());
      return false;
    }
    x_amz_acl_ = parameter;
  }
  if (options_manager.GetValue("KELVO_S3_USE_HTTPS", &parameter)) {
    use_https_ = options_manager.IsOn(parameter);
  }
  // Host "myhost" with port "9000" becomes "myhost:9000"; without a port the bare host is passed
  // on. The protocol is chosen separately from use_https_.
  if (options_manager.GetValue("KELVO_S3_PORT", &parameter)) {
    host_name_port_ = host_name_ + ":" + parameter;
  } else {
    host_name_port_ = host_name_;
  }
  if (options_manager.IsDefined("KELVO_S3_PROXY")) {
    options_manager.GetValue("KELVO_S3_PROXY", &proxy_);
  }
  return true;
}

// The record travels in the job's callback field and is cast back by the collector, which deletes
// both. Callers still have to set the request type before they push the job.
s3fanout::JobInfo *S3Uploader::CreateJob(const std::string &key,
                                         const CallbackTN *callback,
                                         JobRecord::Counted counted,
                                         uint64_t size,
                                         FileBackedBuffer *buffer) const {
  JobRecord *record = new JobRecord(callback, counted, size);
  return new s3fanout::JobInfo(key, record, buffer);
}

// The pipe in ctrl must exist already. After the push, info belongs to the manager and the
// collector and may be deleted at any moment, so only ctrl is read from here on.
int S3Uploader::RunSynchronous(s3fanout::JobInfo *info, RequestCtrl *ctrl) {
  s3fanout_mgr_->PushNewJob(info);
  ctrl->WaitForAnswer();
  ctrl->ClosePipe();
  return ctrl->return_code;
}

// Runs on the collector thread as the job's callback and wakes the thread blocked in
// RunSynchronous.
void S3Uploader::OnReqComplete(const UploaderResults &results,
                               RequestCtrl *ctrl) {
  ctrl->return_code = results.return_code;
  // Only DoUpload sets a forward callback. It is called directly with the source path, since the
  // collector already passes this closure through Respond for the same job.
  if (ctrl->callback_forward != NULL) {
    (*ctrl->callback_forward)(
        UploaderResults(UploaderResults::kFileUpload, results.return_code,
                        ctrl->original_path));
    delete ctrl->callback_forward;
    ctrl->callback_forward = NULL;
  }
  // Has to stay the last use of ctrl: it lives on the waiter's stack and may be gone once the byte
  // is read. For the same reason return_code is stored before the write.
  const char c = 'c';
  ssize_t n;
  do {
    n = write(ctrl->pipe_wait[1], &c, 1);
  } while (n < 0 && errno == EINTR);
  assert(n == 1);
}

// Body of the collector thread. It takes one finished job at a time, maps its outcome to a reply
// code, answers the callback and frees the job, until it pops a null job.
void *S3Uploader::MainCollectResults(void *data) {
  S3Uploader *uploader = static_cast<S3Uploader *>(data);
  while (true) {
    s3fanout::JobInfo *info = uploader->s3fanout_mgr_->PopCompletedJob();
    if (info == NULL) break;
    JobRecord *record = static_cast<JobRecord *>(info->callback);

    // A bucket that exists is taken: what it holds is looked at by the
    // caller (a signed manifest in it is refused before the bucket step).
    // S3 answers 409 for a bucket of one's own in most regions, and 200 in
    // the others.
    if ((info->request == s3fanout::JobInfo::kReqPutBucket) &&
        (info->error_code == s3fanout::kFailOther) &&
        (info->http_error == 409)) {
      LogKelvo(kLogUploadS3, kLogDebug, "S3: bucket exists already, taken");
      info->error_code = s3fanout::kFailOk;
    }

    int reply_code = 0;
    if (info->error_code != s3fanout::kFailOk) {
      // For a look-up, "not found" is an answer and not an error, so it is neither logged nor
      // counted. For other request types it counts as a failure.
      if ((info->request != s3fanout::JobInfo::kReqHeadOnly) ||
          (info->error_code != s3fanout::kFailNotFound)) {
        LogKelvo(kLogUploadS3, kLogStderr,
                 "Upload job for '%s' failed. (error code: %d - %s)",
                 info->object_key.c_str(), info->error_code,
                 s3fanout::Code2Ascii(info->error_code));
        reply_code = 99;
        atomic_inc32(&uploader->io_errors_);
        // The string belongs to a waiting Probe and is valid only until the callback below wakes
        // that thread, so it has to be filled now.
        if ((record != NULL) && (record->failure != NULL))
          *record->failure = DescribeFailure(*info);
      }
    }

    const CallbackTN *callback = (record != NULL) ? record->callback : NULL;
    switch (info->request) {
      // Removals carry no callback, so a failed one shows up only in the log and in io_errors_.
      case s3fanout::JobInfo::kReqDelete:
        uploader->Respond(NULL, UploaderResults());
        break;
      case s3fanout::JobInfo::kReqHeadOnly:
        // Look-ups are not counted in flight: answered directly.
        if (info->error_code == s3fanout::kFailNotFound) reply_code = 1;
        // The callback does not go through Respond in this branch, so it is deleted here.
        if (callback != NULL) {
          (*callback)(UploaderResults(UploaderResults::kLookup, reply_code));
          delete callback;
        }
        break;
      case s3fanout::JobInfo::kReqPutBucket:
        if (callback != NULL) {
          (*callback)(
              UploaderResults(UploaderResults::kChunkCommit, reply_code));
          delete callback;
        }
        break;
      default:
        // A success that is still marked kReqHeadPut is taken as an object found by the HEAD.
        if (info->request == s3fanout::JobInfo::kReqHeadPut &&
            reply_code == 0) {
          // The object was there already: nothing was written.
          uploader->CountDuplicates();
          if (record->counted == JobRecord::kChunk) {
            // Reverses what FinalizeStreamedUpload counted: a 4096 byte chunk added one chunk and
            // 4096 bytes there and takes off the same here, leaving zero. The size is cast to
            // signed before the minus, as negating the unsigned value would wrap around.
            uploader->DecUploadedChunks();
            uploader->CountUploadedBytes(-static_cast<int64_t>(record->size));
          } else if (record->counted == JobRecord::kCatalog) {
            uploader->DecUploadedCatalogs();
            uploader->CountUploadedCatalogBytes(
                -static_cast<int64_t>(record->size));
          }
        }
        uploader->Respond(
            callback, UploaderResults(UploaderResults::kChunkCommit,
                                      reply_code));
        break;
    }
    // The record is deleted separately because the job holds it only as an untyped pointer.
    delete record;
    delete info;
  }
  return NULL;
}

// Creates the bucket and waits for the answer. With dns_buckets_ off it sends no request and
// returns false.
bool S3Uploader::Create() {
  if (!dns_buckets_) return false;

  FileBackedBuffer *buf =
      FileBackedBuffer::Create(kInMemoryObjectThreshold, "/tmp/");
  // Without a region the request body stays empty. With one, for instance "eu-west-1", the body
  // names it as the location constraint.
  if (!region_.empty()) {
    const std::string xml =
        "<CreateBucketConfiguration "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<LocationConstraint>" + region_ + "</LocationConstraint>"
        "</CreateBucketConfiguration>";
    buf->Append(xml.data(), xml.length());
  }
  buf->Commit();

  RequestCtrl ctrl;
  if (!ctrl.MakePipe()) {
    // No job owns the buffer yet, so it must be freed here; after CreateJob it must not be.
    delete buf;
    return false;
  }
  s3fanout::JobInfo *info = CreateJob(
      "", MakeClosure(&S3Uploader::OnReqComplete, this, &ctrl),
      JobRecord::kNothing, 0, buf);
  info->request = s3fanout::JobInfo::kReqPutBucket;
  return RunSynchronous(info, &ctrl) == 0;
}

// Returns false both for an absent object and for a failed request; callers that need to tell them
// apart use Probe.
bool S3Uploader::Peek(const std::string &path) {
  std::string reason;
  return Probe(path, &reason) == kProbeFound;
}

AbstractUploader::ProbeResult S3Uploader::Probe(const std::string &path,
                                               std::string *reason) {
  RequestCtrl ctrl;
  if (!ctrl.MakePipe()) {
    *reason = std::string("cannot make a pipe: ") + strerror(errno);
    return kProbeFailed;
  }
  std::string failure;
  s3fanout::JobInfo *info = CreateJob(
      MakeKey(path), MakeClosure(&S3Uploader::OnReqComplete, this, &ctrl),
      JobRecord::kNothing, 0, NULL);
  // Set before the push, since the collector may finish the job at any time afterwards. The string
  // outlives the job because RunSynchronous blocks until the callback has run.
  static_cast<JobRecord *>(info->callback)->failure = &failure;
  info->request = s3fanout::JobInfo::kReqHeadOnly;
  // Maps the collector's reply: 0 is found, 1 is absent, and anything else, such as 99, is a
  // failure with its reason copied out.
  switch (RunSynchronous(info, &ctrl)) {
    case 0:
      return kProbeFound;
    case 1:
      return kProbeAbsent;
    default:
      *reason = failure;
      return kProbeFailed;
  }
}

unsigned int S3Uploader::GetNumberOfErrors() const {
  return atomic_read32(&io_errors_);
}

// Object sizes cannot be queried through this uploader; the answer is a negative errno value.
int64_t S3Uploader::DoGetObjectSize(const std::string &file_name) {
  return -EOPNOTSUPP;
}

// Copies the whole source into a buffer, then sends it and blocks until the request is finished.
// The callback is answered on the failure paths too, with 100 if the source cannot be opened or
// read.
void S3Uploader::DoUpload(const std::string &remote_path,
                          IngestionSource *source,
                          const CallbackTN *callback) {
  if (!source->Open()) {
    Respond(callback, UploaderResults(100, source->GetPath()));
    return;
  }

  // Sources may read short before their end: only a read of nothing ends
  // the object.
  UniquePtr<FileBackedBuffer> buf(
      FileBackedBuffer::Create(kInMemoryObjectThreshold, temporary_path_));
  unsigned char buffer[4096];
  while (true) {
    const ssize_t nbytes = source->Read(buffer, sizeof(buffer));
    if (nbytes == 0) break;
    if (nbytes < 0) {
      source->Close();
      Respond(callback, UploaderResults(100, source->GetPath()));
      return;
    }
    buf->Append(buffer, nbytes);
  }
  source->Close();
  buf->Commit();

  s3fanout::JobInfo::RequestType request;
  // The first match decides, so ".kelvo/index.html" is sent as kReqPutDotKelvo. Only names
  // matching neither test can use the HEAD-first request, which leaves an object that already
  // exists untouched.
  if (HasPrefix(remote_path, ".kelvo", false)) {
    request = s3fanout::JobInfo::kReqPutDotKelvo;
  } else if (HasSuffix(remote_path, ".html", false)) {
    request = s3fanout::JobInfo::kReqPutHtml;
  } else if (peek_before_put_) {
    request = s3fanout::JobInfo::kReqHeadPut;
  } else {
    request = s3fanout::JobInfo::kReqPutCas;
  }

  RequestCtrl ctrl;
  if (!ctrl.MakePipe()) {
    // Without a job the collector never sees this failure, so it is counted here.
    atomic_inc32(&io_errors_);
    Respond(callback, UploaderResults(99, source->GetPath()));
    return;
  }
  // The job itself carries the OnReqComplete closure; the caller's callback waits in ctrl and is
  // forwarded from there.
  ctrl.callback_forward = callback;
  ctrl.original_path = source->GetPath();
  s3fanout::JobInfo *info = CreateJob(
      MakeKey(remote_path),
      MakeClosure(&S3Uploader::OnReqComplete, this, &ctrl),
      JobRecord::kNothing, 0, buf.Release());
  info->request = request;
  // The return code can be ignored, as OnReqComplete has already passed it to the caller's
  // callback.
  RunSynchronous(info, &ctrl);
}

UploadStreamHandle *S3Uploader::InitStreamedUpload(
    const CallbackTN *callback) {
  return new S3StreamHandle(callback, kInMemoryObjectThreshold,
                            spooler_definition_.temporary_path);
}

// Only appends to the handle's buffer; no request is made before FinalizeStreamedUpload, so the
// response can be given at once.
void S3Uploader::StreamedUpload(UploadStreamHandle *handle,
                                UploadBuffer buffer,
                                const CallbackTN *callback) {
  S3StreamHandle *s3_handle = static_cast<S3StreamHandle *>(handle);
  s3_handle->buffer->Append(buffer.data, buffer.size);
  Respond(callback, UploaderResults(UploaderResults::kBufferUpload, 0));
}

void S3Uploader::FinalizeStreamedUpload(UploadStreamHandle *handle,
                                        const shash::Any &content_hash) {
  S3StreamHandle *s3_handle = static_cast<S3StreamHandle *>(handle);
  // Without an explicit remote path the object is stored by content under "<alias>/data/";
  // otherwise the given path is used below the alias.
  const std::string key =
      s3_handle->remote_path.empty()
          ? (repository_alias_ + "/data/" + content_hash.MakePath())
          : MakeKey(s3_handle->remote_path);
  s3_handle->buffer->Commit();
  // Read before Release below, which leaves the handle without its buffer.
  const uint64_t bytes_uploaded = s3_handle->buffer->GetSize();

  // Hashes with other suffixes stay kNothing, so neither this method nor the collector touches the
  // chunk and catalog counters for them.
  JobRecord::Counted counted = JobRecord::kNothing;
  if (content_hash.suffix == shash::kSuffixNone ||
      content_hash.suffix == shash::kSuffixPartial) {
    counted = JobRecord::kChunk;
  } else if (content_hash.suffix == shash::kSuffixCatalog) {
    counted = JobRecord::kCatalog;
  }

  s3fanout::JobInfo *info =
      CreateJob(key, handle->commit_callback, counted, bytes_uploaded,
                s3_handle->buffer.Release());
  info->request = peek_before_put_ ? s3fanout::JobInfo::kReqHeadPut
                                   : s3fanout::JobInfo::kReqPutCas;
  // Counted before the push: the collector may take it back at once.
  if (counted == JobRecord::kChunk) {
    CountUploadedChunks();
    CountUploadedBytes(bytes_uploaded);
  } else if (counted == JobRecord::kCatalog) {
    CountUploadedCatalogs();
    CountUploadedCatalogBytes(bytes_uploaded);
  }
  // The job has taken over the buffer and the commit callback, so the handle is no longer needed.
  delete s3_handle;
  s3fanout_mgr_->PushNewJob(info);
}

void S3Uploader::DoRemoveAsync(const std::string &file_to_delete) {
  s3fanout::JobInfo *info = CreateJob(MakeKey(file_to_delete), NULL,
                                      JobRecord::kNothing, 0, NULL);
  info->request = s3fanout::JobInfo::kReqDelete;
  s3fanout_mgr_->PushNewJob(info);
}

}  // namespace upload
