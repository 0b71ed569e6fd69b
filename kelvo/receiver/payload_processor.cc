/*
 * Receives an object pack from a file descriptor, verifies each object against its hash and hands
 * it to the storage uploader. Process prepares the uploader through Initialize, then feeds the
 * bytes to an ObjectPackConsumer, which calls ConsumerEventCallback for the blocks it extracts.
 * pending_files_ carries the state of an unfinished object from one block to the next. Problems
 * with single objects are counted while reading goes on, and Finalize waits for the uploads and
 * turns the counts into the result.
 */
#include "kelvo/receiver/payload_processor.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kelvo/receiver/params.h"
#include "kelvo/upload_local.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"

namespace receiver {

namespace {

// Reads what is there, up to nbyte: the peer waits for our reply after the
// pack, so a read must not wait for more than the pack holds.
ssize_t ReadSome(int fd, void *buf, size_t nbyte) {
  // A signal can interrupt read before it delivers data; that case is retried, while end of file
  // (0) and other errors go back to the caller.
  while (true) {
    const ssize_t retval = read(fd, buf, nbyte);
    if (retval >= 0 || errno != EINTR) return retval;
  }
}

}  // anonymous namespace

FileInfo::FileInfo()
    : handle(NULL), total_size(0), current_size(0), hash_context() {}

// hash_buffer is sized from hash_context.size, so hash_context has to be declared before it in the
// class. The context then works directly in that buffer.
FileInfo::FileInfo(const ObjectPackBuild::Event &event)
    : handle(NULL),
      total_size(event.size),
      current_size(0),
      hash_context(event.id.algorithm),
      hash_buffer(hash_context.size) {
  hash_context.buffer = hash_buffer.data();
  shash::Init(hash_context);
}

// A copied context still holds the raw pointer into the other object's buffer. It has to be
// redirected to the copy's own vector, or it would dangle once the source is gone, as happens when
// the callback inserts its local FileInfo into the map.
FileInfo::FileInfo(const FileInfo &other)
    : handle(other.handle),
      total_size(other.total_size),
      current_size(other.current_size),
      hash_context(other.hash_context),
      hash_buffer(other.hash_buffer) {
  hash_context.buffer = hash_buffer.empty() ? NULL : hash_buffer.data();
}

FileInfo &FileInfo::operator=(const FileInfo &other) {
  if (this == &other) return *this;
  handle = other.handle;
  total_size = other.total_size;
  current_size = other.current_size;
  hash_context = other.hash_context;
  hash_buffer = other.hash_buffer;
  hash_context.buffer = hash_buffer.empty() ? NULL : hash_buffer.data();
  return *this;
}


PayloadProcessor::PayloadProcessor()
    : num_errors_(0), num_path_violations_(0), input_in_step_(false) {}

PayloadProcessor::~PayloadProcessor() {}

void PayloadProcessor::SetStatistics(perf::Statistics *st) {
  statistics_ = new perf::StatisticsTemplate("publish", st);
}

PayloadProcessor::Result PayloadProcessor::Process(
    int fdin, const std::string &header_digest, const std::string &path,
    uint64_t header_size) {
  LogKelvo(kLogReceiver, kLogSyslog,
           "PayloadProcessor - lease_path: %s, header digest: %s, header "
           "size: %ld",
           path.c_str(), header_digest.c_str(),
           static_cast<long>(header_size));  // NOLINT
  // Reset so that one processor can handle several packs in turn; an early return below leaves
  // input_in_step_ false, because the pack was not consumed.
  input_in_step_ = false;
  num_errors_ = 0;
  num_path_violations_ = 0;

  // Without a digest the pack can't be checked; it is not read at all.
  const shash::HexPtr digest_hex(header_digest);
  if (!digest_hex.IsValid()) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "PayloadProcessor - error: invalid header digest");
    return kOtherError;
  }

  current_repo_ = GetRepositoryName(path);

  const Result init_result = Initialize();
  if (init_result != kSuccess) return init_result;

  const shash::Any digest = shash::MkFromHexPtr(digest_hex, shash::kSuffixNone);
  // A header size the consumer refuses must not be cut down to one it
  // accepts.
  const unsigned expected_header_size = static_cast<unsigned>(
      std::min(header_size,
               static_cast<uint64_t>(ObjectPackConsumer::kMaxHeaderSize) + 1));
  // The limit above is applied in 64 bits before the cast: a size of 4294967301 cast directly to a
  // 32-bit unsigned would become 5.
  ObjectPackConsumer deserializer(digest, expected_header_size);
  ObjectPackConsumer::CallbackPtr listener = deserializer.RegisterListener(
      &PayloadProcessor::ConsumerEventCallback, this);

  std::vector<unsigned char> buffer(kReadBufferSize);
  ObjectPackBuild::State consumer_state = ObjectPackBuild::kStateContinue;
  while (true) {
    const ssize_t nb = ReadSome(fdin, buffer.data(), buffer.size());
    // End of input or a read error leaves consumer_state at kStateContinue, which counts as a
    // failure below because the pack is incomplete.
    if (nb <= 0) break;
    consumer_state =
        deserializer.ConsumeNext(static_cast<unsigned>(nb), buffer.data());
    if (consumer_state == ObjectPackBuild::kStateDone) break;
    if (consumer_state != ObjectPackBuild::kStateContinue) {
      LogKelvo(kLogReceiver, kLogSyslogErr,
               "PayloadProcessor - error: %d encountered when consuming "
               "object pack.",
               consumer_state);
      break;
    }
  }

  input_in_step_ = (consumer_state == ObjectPackBuild::kStateDone);
  if (!input_in_step_) {
    ++num_errors_;
    // Has to come before Finalize, which waits for scheduled jobs and then destroys the uploader
    // needed for the aborts.
    AbandonPendingFiles();
  }

  const Result result = Finalize();
  deserializer.UnregisterListener(listener);
  return result;
}

void PayloadProcessor::ConsumerEventCallback(
    const ObjectPackBuild::Event &event) {
  if ((event.object_type != ObjectPack::kCas &&
       event.object_type != ObjectPack::kNamed) ||
      event.id.algorithm == shash::kAny) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "PayloadProcessor - error: Event received with unknown object.");
    ++num_errors_;
    return;
  }

  std::map<shash::Any, FileInfo>::iterator it = pending_files_.find(event.id);
  if (it == pending_files_.end()) {
    // First block of an object. A FileInfo whose handle stays NULL is still tracked and hashed, so
    // its later blocks find their entry and its size is counted to the end.
    FileInfo info(event);
    // A named object is stored under its name: one that could leave the
    // storage directory is received (to stay in step) but not stored.
    if (event.object_type == ObjectPack::kNamed &&
        !upload::LocalUploader::IsSafeRemotePath(event.object_name)) {
      LogKelvo(kLogReceiver, kLogSyslogErr,
               "PayloadProcessor - error: refusing object name '%s' of %s",
               event.object_name.c_str(), event.id.ToString(true).c_str());
      ++num_path_violations_;
    } else {
      info.handle = uploader_->InitStreamedUpload(NULL);
      if (info.handle == NULL) {
        LogKelvo(kLogReceiver, kLogSyslogErr,
                 "PayloadProcessor - error: could not start the upload of %s",
                 event.id.ToString(true).c_str());
        ++num_errors_;
      }
    }
    it = pending_files_.insert(std::make_pair(event.id, info)).first;
  }
  FileInfo &info = it->second;

  if (info.handle != NULL) {
    // The upload is only scheduled here and may outlast event.buf, so it gets a private copy.
    // OnUploadJobComplete receives the pointer and frees it.
    unsigned char *copy = new unsigned char[event.buf_size];
    if (event.buf_size > 0) memcpy(copy, event.buf, event.buf_size);
    uploader_->ScheduleUpload(
        info.handle,
        upload::AbstractUploader::UploadBuffer(event.buf_size, copy),
        upload::AbstractUploader::MakeClosure(
            &PayloadProcessor::OnUploadJobComplete, this,
            static_cast<void *>(copy)));
  }
  shash::Update(static_cast<const unsigned char *>(event.buf), event.buf_size,
                info.hash_context);
  info.current_size += event.buf_size;

  // An object of 10 bytes in blocks of 4, 4 and 2 returns here at 4 and 8 and is finished at 10.
  // An empty object is finished by its first event, as 0 is not below 0.
  if (info.current_size < info.total_size) return;

  shash::Any file_hash(event.id.algorithm);
  shash::Final(info.hash_context, &file_hash);
  if (file_hash == event.id) {
    if (info.handle != NULL) {
      // The remote path must be set before the commit is scheduled; objects that are not named are
      // committed with just their hash.
      if (event.object_type == ObjectPack::kNamed)
        info.handle->remote_path = event.object_name;
      uploader_->ScheduleCommit(info.handle, event.id);
    }
  } else {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "PayloadProcessor - error: Hash mismatch for unpacked file: event "
             "size: %ld, file size: %ld, event hash: %s, file hash: %s",
             static_cast<long>(event.size),          // NOLINT
             static_cast<long>(info.current_size),  // NOLINT
             event.id.ToString(true).c_str(), file_hash.ToString(true).c_str());
    ++num_errors_;
    if (info.handle != NULL) uploader_->ScheduleAbort(info.handle);
  }
  // Once committed or aborted, the handle must leave the map, or AbandonPendingFiles could
  // schedule an abort for it later. The reference info is invalid after this.
  pending_files_.erase(it);
}

void PayloadProcessor::OnUploadJobComplete(
    const upload::UploaderResults & /* results */, void *buffer) {
  // Upload failures are not examined here; Finalize asks the uploader for their number.
  delete[] static_cast<unsigned char *>(buffer);
}

void PayloadProcessor::AbandonPendingFiles() {
  std::map<shash::Any, FileInfo>::iterator it = pending_files_.begin();
  for (; it != pending_files_.end(); ++it) {
    if (it->second.handle != NULL && uploader_.IsValid())
      uploader_->ScheduleAbort(it->second.handle);
  }
  pending_files_.clear();
}

PayloadProcessor::Result PayloadProcessor::Initialize() {
  Params params;
  if (!GetParamsFromFile(current_repo_, &params)) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "PayloadProcessor - error: Could not get configuration "
             "parameters.");
    return kOtherError;
  }

  const std::string spooler_temp_dir = PrepareReceiverTempDir(params, 0770);
  if (spooler_temp_dir.empty()) return kOtherError;
  temp_dir_ =
      RaiiTempDir::Create(spooler_temp_dir + "/receiver/payload_processor");
  if (!temp_dir_.IsValid()) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "PayloadProcessor - error: could not create a temporary "
             "directory in %s/receiver",
             spooler_temp_dir.c_str());
    return kOtherError;
  }

  uploader_ =
      upload::AbstractUploader::Construct(MakeSpoolerDefinition(params));
  if (!uploader_.IsValid()) {
    LogKelvo(kLogSpooler, kLogStdout | kLogShowSource,
             "Failed to initialize backend upload facility in "
             "PayloadProcessor.");
    // Process returns without calling Finalize when Initialize fails, so the directory is removed
    // here.
    temp_dir_.Destroy();
    return kUploaderError;
  }

  if (statistics_.IsValid()) uploader_->InitCounters(statistics_.weak_ref());
  return kSuccess;
}

PayloadProcessor::Result PayloadProcessor::Finalize() {
  unsigned num_uploader_errors = 0;
  if (uploader_.IsValid()) {
    // The wait comes first: until the jobs are done, the error count is not final and the uploader
    // must not be torn down.
    uploader_->WaitForUpload();
    num_uploader_errors = uploader_->GetNumberOfErrors();
    uploader_->TearDown();
    uploader_.Destroy();
  }
  temp_dir_.Destroy();

  // One code is returned for possibly several problems, in the order uploader errors, refused
  // names, other errors. A pack with a refused name and a hash mismatch gives kPathViolation if
  // the uploads themselves went through.
  if (num_uploader_errors > 0) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "PayloadProcessor - error: Uploader - %d upload(s) failed.",
             num_uploader_errors);
    return kUploaderError;
  }
  if (num_path_violations_ > 0) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "PayloadProcessor - error: %d object name(s) refused.",
             num_path_violations_);
    return kPathViolation;
  }
  if (num_errors_ > 0) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "PayloadProcessor - error: %d unpacking error(s).", num_errors_);
    return kOtherError;
  }
  return kSuccess;
}

}  // namespace receiver
