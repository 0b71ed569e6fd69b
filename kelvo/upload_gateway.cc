/*
 * Turns uploads into buckets of object packs held by one session context. Whole files come in on
 * the caller's thread and streams on the upload task threads, but both take a bucket with
 * NewBucket, fill it with AddToBucket and hand it over with CommitBucket. A whole file is hashed
 * here while it is read, whereas a stream arrives at its commit with the hash already known.
 * Initialize has to succeed before the first upload, because it gives the session context its URL,
 * token and key. Failures are added to num_errors_ and reported through the code passed to
 * Respond.
 */
#include "kelvo/upload_gateway.h"

#include <errno.h>

#include <cstdio>
#include <string>

#include "kelvo/gateway_util.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/string.h"

namespace upload {

// Only takes the file paths and the URL out of the definition. Reading the files waits for
// Initialize, which can report a failure to its caller, whereas a definition without a token or
// key file path panics here.
GatewayUploader::GatewayUploader(const SpoolerDefinition &spooler_definition)
    : AbstractUploader(spooler_definition),
      config_(),
      session_context_(new SessionContext()) {
  assert(spooler_definition.IsValid() &&
         spooler_definition.driver_type == SpoolerDefinition::Gateway);
  atomic_init32(&num_errors_);
  if (!ParseSpoolerDefinition(spooler_definition, &config_)) {
    PANIC(kLogUploadGateway, kLogStderr, "Error in parsing the spooler definition");
  }
}

GatewayUploader::~GatewayUploader() {}

// Decides by the driver type alone, so a gateway definition that lacks a token or key file path is
// still claimed here and fails later, in the constructor.
bool GatewayUploader::WillHandle(const SpoolerDefinition &spooler_definition) {
  return spooler_definition.driver_type == SpoolerDefinition::Gateway;
}

// Fills *config only after both path checks have passed, so a false result leaves it as it was.
// Whether the two files exist or can be read is not looked at until Initialize.
bool GatewayUploader::ParseSpoolerDefinition(
    const SpoolerDefinition &spooler_definition, Config *config) {
  const std::string &config_string = spooler_definition.spooler_configuration;
  if (!config) {
    LogKelvo(kLogUploadGateway, kLogStderr, "\"config\" argument is NULL");
    return false;
  }
  if (spooler_definition.session_token_file.empty()) {
    LogKelvo(kLogUploadGateway, kLogStderr,
             "Failed to configure gateway uploader. "
             "Missing session token file.\n");
    return false;
  }
  if (spooler_definition.key_file.empty()) {
    LogKelvo(kLogUploadGateway, kLogStderr,
             "Failed to configure gateway uploader. "
             "Missing API key file.\n");
    return false;
  }
  config->session_token_file = spooler_definition.session_token_file;
  config->key_file = spooler_definition.key_file;
  config->api_url = config_string;
  return true;
}

bool GatewayUploader::Initialize() {
  // The files are read first: a facility that fails here is deleted by its
  // maker and must not leave upload threads running.
  std::string session_token;
  if (!ReadSessionTokenFile(config_.session_token_file, &session_token))
    return false;

  std::string key_id;
  std::string secret;
  if (!ReadKey(config_.key_file, &key_id, &secret)) return false;

  // The base call starts the upload threads. A failure after this point has to undo that, unlike
  // the two early returns above.
  if (!AbstractUploader::Initialize()) return false;
  if (!session_context_->Initialize(config_.api_url, session_token, key_id,
                                    secret, ObjectPack::kDefaultLimit, 10)) {
    // The upload threads are running by now and have to be stopped before the facility may be
    // destroyed.
    TearDown();
    return false;
  }
  return true;
}

bool GatewayUploader::FinalizeSession(bool commit,
                                      const std::string &old_root_hash,
                                      const std::string &new_root_hash,
                                      const RepositoryTag &tag) {
  return session_context_->Finalize(commit, old_root_hash, new_root_hash, tag);
}

// There is no storage to prepare from this side of the gateway, so the answer is false whatever
// the configuration.
bool GatewayUploader::Create() {
  LogKelvo(kLogUploadGateway, kLogStderr,
           "cannot create repository storage area when using the gateway");
  return false;
}

// The count is raised both in callers' threads and in the upload threads, hence the atomic read.
// While jobs are still running, the value is only a snapshot.
unsigned int GatewayUploader::GetNumberOfErrors() const {
  return atomic_read32(&num_errors_);
}

// A negative size is the facility's way of saying that it cannot tell, so callers must check the
// sign before they use the number.
int64_t GatewayUploader::DoGetObjectSize(const std::string &file_name) {
  return -EOPNOTSUPP;
}

// Removes nothing and counts an error instead. Respond still has to run, because the removal is a
// job in flight that must be ended. There is no callback to inform, so the failure shows up in
// GetNumberOfErrors.
void GatewayUploader::DoRemoveAsync(const std::string &file_to_delete) {
  atomic_inc32(&num_errors_);
  Respond(NULL, UploaderResults());
}

// Each stream gets a bucket of its own, so the data of streams that are open at the same time does
// not mix. The callback is kept in the handle and runs at the commit, not per buffer.
UploadStreamHandle *GatewayUploader::InitStreamedUpload(
    const CallbackTN *callback) {
  return new GatewayStreamHandle(callback, session_context_->NewBucket());
}

// Appends one buffer to the stream's bucket. All jobs of a stream run in order in one thread, so
// the bytes land in the order in which they were scheduled and the bucket needs no lock here.
void GatewayUploader::StreamedUpload(UploadStreamHandle *handle,
                                     UploadBuffer buffer,
                                     const CallbackTN *callback) {
  GatewayStreamHandle *hd = dynamic_cast<GatewayStreamHandle *>(handle);
  // The cast gives NULL for a handle that another kind of facility made; such a buffer is answered
  // with code 2 and goes into no bucket.
  if (!hd) {
    LogKelvo(kLogUploadGateway, kLogStderr,
             "Streamed upload - incompatible upload handle");
    atomic_inc32(&num_errors_);
    Respond(callback, UploaderResults(UploaderResults::kBufferUpload, 2));
    return;
  }
  // This has to come before Respond: once the callback has run, the caller may reuse or free the
  // buffer.
  ObjectPack::AddToBucket(buffer.data, buffer.size, hd->bucket);
  Respond(callback, UploaderResults(UploaderResults::kBufferUpload, 0));
}

void GatewayUploader::FinalizeStreamedUpload(UploadStreamHandle *handle,
                                             const shash::Any &content_hash) {
  GatewayStreamHandle *hd = dynamic_cast<GatewayStreamHandle *>(handle);
  if (!hd) {
    LogKelvo(kLogUploadGateway, kLogStderr,
             "Finalize streamed upload - incompatible upload handle");
    atomic_inc32(&num_errors_);
    Respond(handle->commit_callback,
            UploaderResults(UploaderResults::kChunkCommit, 2));
    return;
  }

  // The bucket leaves the session context's hands with the commit.
  const uint64_t bucket_size = hd->bucket->size;
  if (!session_context_->CommitBucket(ObjectPack::kCas, content_hash,
                                      hd->bucket, hd->remote_path, false)) {
    LogKelvo(kLogUploadGateway, kLogStderr,
             "Finalize streamed upload - could not commit bucket");
    atomic_inc32(&num_errors_);
    Respond(handle->commit_callback,
            UploaderResults(UploaderResults::kChunkCommit, 4));
    delete hd;
    return;
  }
  // Plain and partial chunks count as chunks, catalogs have counters of their own, and an object
  // with another suffix is committed without being counted. A catalog of 5000 bytes, for example,
  // adds 1 to the catalogs and 5000 to the catalog bytes.
  if (content_hash.suffix == shash::kSuffixNone ||
      content_hash.suffix == shash::kSuffixPartial) {
    CountUploadedChunks();
    CountUploadedBytes(bucket_size);
  } else if (content_hash.suffix == shash::kSuffixCatalog) {
    CountUploadedCatalogs();
    CountUploadedCatalogBytes(bucket_size);
  }
  // The callback pointer is still read from the handle here, so the handle may only be deleted
  // afterwards.
  Respond(handle->commit_callback,
          UploaderResults(UploaderResults::kChunkCommit, 0));
  delete hd;
}

// Reads the source once, feeding each block to both the bucket and the hash, and then commits the
// bucket under remote_path. The callback gets 0 on success, 1 if the source could not be opened or
// read, and 2 if the commit was refused.
void GatewayUploader::DoUpload(const std::string &remote_path,
                               IngestionSource *source,
                               const CallbackTN *callback) {
  // Opened before a bucket is taken: an unreadable source leaves nothing
  // behind in the session.
  if (!source->Open()) {
    LogKelvo(kLogUploadGateway, kLogStderr,
             "File upload - could not open local file.");
    atomic_inc32(&num_errors_);
    Respond(callback, UploaderResults(1, source->GetPath()));
    return;
  }

  ObjectPack::BucketHandle bucket = session_context_->NewBucket();
  shash::Any content_hash(spooler_definition().hash_algorithm);
  shash::ContextPtr hash_ctx(spooler_definition().hash_algorithm);
  std::string hash_ctx_buffer(hash_ctx.size, '\0');
  // The context works in memory owned by this string, so the string must outlive the call to Final
  // and must not be resized before it.
  hash_ctx.buffer = &hash_ctx_buffer[0];
  shash::Init(hash_ctx);

  // Sources may read short before their end: only a read of nothing ends
  // the object.
  unsigned char buf[1024];
  // A source of 2500 bytes that fills each block takes four rounds, with reads of 1024, 1024, 452
  // and finally 0 bytes.
  while (true) {
    const ssize_t read_bytes = source->Read(buf, sizeof(buf));
    if (read_bytes == 0) break;
    if (read_bytes < 0) {
      LogKelvo(kLogUploadGateway, kLogStderr,
               "File upload - could not read local file.");
      source->Close();
      // The bucket may already hold the first part of the object. It is given back uncommitted, so
      // that no truncated object is published.
      session_context_->DiscardBucket(bucket);
      atomic_inc32(&num_errors_);
      Respond(callback, UploaderResults(1, source->GetPath()));
      return;
    }
    ObjectPack::AddToBucket(buf, read_bytes, bucket);
    shash::Update(buf, read_bytes, hash_ctx);
  }
  source->Close();
  shash::Final(hash_ctx, &content_hash);

  // The object is committed as a named one: remote_path says where it goes, and the hash describes
  // its content.
  if (!session_context_->CommitBucket(ObjectPack::kNamed, content_hash, bucket,
                                      remote_path, false)) {
    LogKelvo(kLogUploadGateway, kLogStderr,
             "File upload - could not commit bucket");
    session_context_->DiscardBucket(bucket);
    atomic_inc32(&num_errors_);
    Respond(callback, UploaderResults(2, source->GetPath()));
    return;
  }
  Respond(callback, UploaderResults(0, source->GetPath()));
}

// The token is the first line of the file; further lines are not read. *token is written only on
// success.
bool GatewayUploader::ReadSessionTokenFile(const std::string &token_file_name,
                                           std::string *token) {
  assert(token);
  FILE *token_file = std::fopen(token_file_name.c_str(), "r");
  if (token_file == NULL) {
    LogKelvo(kLogUploadGateway, kLogStderr,
             "HTTP Uploader - Could not open session token file.");
    return false;
  }
  std::string line;
  const bool has_line = GetLineFile(token_file, &line);
  // Closed before the line is judged, so that neither way out leaves the file open.
  std::fclose(token_file);
  if (!has_line || line.empty()) {
    LogKelvo(kLogUploadGateway, kLogStderr,
             "HTTP Uploader - Session token file has no token.");
    return false;
  }
  *token = line;
  return true;
}

bool GatewayUploader::ReadKey(const std::string &key_file, std::string *key_id,
                              std::string *secret) {
  return gateway::ReadKeys(key_file, key_id, secret);
}

}  // namespace upload
