/*
 * Stores objects as files in a directory tree below upstream_path_. Whole files and streams alike
 * are first written to a temporary file and then renamed into place by Move, so an object appears
 * in the storage in one step instead of growing there. The temporary path therefore has to be on
 * the same file system as the storage. Whole files are copied in the caller's thread and streams
 * in the upload task threads; both count their failures in copy_errors_ and report them through
 * Respond.
 */
#include "kelvo/upload_local.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <vector>

#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"

namespace upload {

namespace {
const int kLogLocal = kLogStdout | kLogShowSource | kLogVerbose;
}

// The umask is taken off the modes by hand because Move sets the file mode with chmod, which,
// unlike the creation of a file, ignores the umask. A mode of 0666 under a umask of 0022, for
// instance, becomes 0644.
LocalUploader::LocalUploader(const SpoolerDefinition &spooler_definition)
    : AbstractUploader(spooler_definition),
      backend_file_mode_(default_backend_file_mode_ & ~GetUmask()),
      backend_dir_mode_(default_backend_dir_mode_ & ~GetUmask()),
      upstream_path_(spooler_definition.spooler_configuration),
      temporary_path_(spooler_definition.temporary_path) {
  assert(spooler_definition.IsValid() &&
         spooler_definition.driver_type == SpoolerDefinition::Local);
  atomic_init32(&copy_errors_);
}

bool LocalUploader::WillHandle(const SpoolerDefinition &spooler_definition) {
  return spooler_definition.driver_type == SpoolerDefinition::Local;
}

// Accepts relative paths whose components are all real names, so that joining one to
// upstream_path_ does not lead upwards by "..". "data/ab/cdef" passes, while "/data/x",
// "data/../x" and "./x" are refused. The check looks at the text alone and does not touch the file
// system.
bool LocalUploader::IsSafeRemotePath(const std::string &remote_path) {
  if (remote_path.empty() || remote_path[0] == '/') return false;
  const std::vector<std::string> components = SplitString(remote_path, '/');
  for (unsigned i = 0; i < components.size(); ++i) {
    if (components[i].empty() || components[i] == "." ||
        components[i] == "..")
      return false;
  }
  return true;
}

// Both directories are attempted before the results are combined, so a failure of the first does
// not keep the second from being made.
bool LocalUploader::Create() {
  const bool ok_data =
      MakeCacheDirectories(upstream_path_ + "/data", backend_dir_mode_);
  const bool ok_stats =
      MkdirDeep(upstream_path_ + "/stats", backend_dir_mode_, true);
  return ok_data && ok_stats;
}

unsigned int LocalUploader::GetNumberOfErrors() const {
  return atomic_read32(&copy_errors_);
}

// Copies the source to a temporary file and moves that to remote_path, replacing a file that is
// already there. Each way out calls Respond once, and each failure after the temporary file was
// made also removes it. The callback gets EINVAL for a refused path, 1 without a temporary file,
// 100 when opening, copying or closing fails, and otherwise the result of Move.
void LocalUploader::DoUpload(const std::string &remote_path,
                             IngestionSource *source,
                             const CallbackTN *callback) {
  LogKelvo(kLogSpooler, kLogLocal, "FileUpload call started.");

  if (!IsSafeRemotePath(remote_path)) {
    LogKelvo(kLogSpooler, kLogLocal, "refusing remote path '%s' of '%s'",
             remote_path.c_str(), source->GetPath().c_str());
    atomic_inc32(&copy_errors_);
    Respond(callback, UploaderResults(EINVAL, source->GetPath()));
    return;
  }

  std::string tmp_path;
  // The mode given here is provisional; Move sets the final one.
  FILE *ftmp = CreateTempFile(temporary_path_ + "/upload", 0666, "w",
                              &tmp_path);
  if (ftmp == NULL) {
    LogKelvo(kLogSpooler, kLogLocal,
             "failed to create temp path for upload of file '%s' (errno: %d)",
             source->GetPath().c_str(), errno);
    atomic_inc32(&copy_errors_);
    Respond(callback, UploaderResults(1, source->GetPath()));
    return;
  }
  // The data is written straight to the descriptor, past the stream's own buffer. The stream still
  // owns the descriptor, so it is fclose that closes it.
  const int fd_tmp = fileno(ftmp);

  if (!source->Open()) {
    fclose(ftmp);
    unlink(tmp_path.c_str());
    atomic_inc32(&copy_errors_);
    Respond(callback, UploaderResults(100, source->GetPath()));
    return;
  }

  // Sources may read short before their end (tar entries do): only a read
  // of nothing ends the copy.
  unsigned char buffer[4096];
  while (true) {
    const ssize_t nbytes = source->Read(buffer, sizeof(buffer));
    if (nbytes == 0) break;
    // The read error is tested first, so that a negative count does not reach SafeWrite as a
    // length.
    if (nbytes < 0 || !SafeWrite(fd_tmp, buffer, nbytes)) {
      LogKelvo(kLogSpooler, kLogLocal,
               "failed to copy '%s' to the staging area (errno: %d)",
               source->GetPath().c_str(), errno);
      source->Close();
      fclose(ftmp);
      unlink(tmp_path.c_str());
      atomic_inc32(&copy_errors_);
      Respond(callback, UploaderResults(100, source->GetPath()));
      return;
    }
  }

  source->Close();
  // Some file systems report a failed write only when the file is closed, so the copy counts as
  // complete only after this call has succeeded.
  if (fclose(ftmp) != 0) {
    LogKelvo(kLogSpooler, kLogLocal, "failed to close temp file '%s' (errno: %d)",
             tmp_path.c_str(), errno);
    unlink(tmp_path.c_str());
    atomic_inc32(&copy_errors_);
    Respond(callback, UploaderResults(100, source->GetPath()));
    return;
  }

  const int retcode = Move(tmp_path, remote_path);
  if (retcode != 0) {
    LogKelvo(kLogSpooler, kLogLocal,
             "failed to move file '%s' from the staging area to the final "
             "location: '%s'",
             tmp_path.c_str(), remote_path.c_str());
    unlink(tmp_path.c_str());
    atomic_inc32(&copy_errors_);
    Respond(callback, UploaderResults(retcode, source->GetPath()));
    return;
  }

  Respond(callback, UploaderResults(0, source->GetPath()));
}

// The temporary file is made right away, so a failure shows before any buffer is scheduled. On
// success the handle carries the descriptor and the path until the stream is committed or aborted.
UploadStreamHandle *LocalUploader::InitStreamedUpload(
    const CallbackTN *callback) {
  std::string tmp_path;
  const int tmp_fd = CreateAndOpenTemporaryChunkFile(&tmp_path);
  if (tmp_fd < 0) {
    atomic_inc32(&copy_errors_);
    return NULL;
  }
  return new LocalStreamHandle(callback, tmp_fd, tmp_path);
}

// Appends one buffer to the stream's temporary file and remembers the first failure in the handle.
// If the second of three buffers fails with ENOSPC, the first is answered with 0, the second and
// third with ENOSPC, and the commit fails with it as well, which adds three to copy_errors_.
void LocalUploader::StreamedUpload(UploadStreamHandle *handle,
                                   UploadBuffer buffer,
                                   const CallbackTN *callback) {
  LocalStreamHandle *local_handle = static_cast<LocalStreamHandle *>(handle);

  // After a failed write the file has a gap: later buffers are refused with
  // the same error instead of being appended.
  if (local_handle->write_error == 0 &&
      !SafeWrite(local_handle->file_descriptor, buffer.data, buffer.size)) {
    // Zero in write_error means "no error so far", so a failure that left errno at zero is
    // recorded as EIO.
    local_handle->write_error = (errno != 0) ? errno : EIO;
    LogKelvo(kLogSpooler, kLogLocal,
             "failed to write %lu bytes to '%s' (errno: %d)",
             static_cast<unsigned long>(buffer.size),  // NOLINT
             local_handle->temporary_path.c_str(), local_handle->write_error);
  }
  if (local_handle->write_error != 0) {
    atomic_inc32(&copy_errors_);
    Respond(callback, UploaderResults(UploaderResults::kBufferUpload,
                                      local_handle->write_error));
    return;
  }
  Respond(callback, UploaderResults(UploaderResults::kBufferUpload, 0));
}

// Ends a stream: closes the temporary file, gives up if an earlier write failed, picks the final
// path and then either drops the file as a duplicate or moves it into place. The handle is deleted
// before Respond on every way out, which is why the callback and the temporary path are copied
// from it first.
void LocalUploader::FinalizeStreamedUpload(UploadStreamHandle *handle,
                                           const shash::Any &content_hash) {
  LocalStreamHandle *local_handle = static_cast<LocalStreamHandle *>(handle);
  const CallbackTN *commit_callback = local_handle->commit_callback;
  const std::string tmp_path = local_handle->temporary_path;

  int retval = close(local_handle->file_descriptor);
  if (retval != 0) {
    // Saved at once, because logging and deleting the handle may change errno before the result is
    // built.
    const int error = errno;
    LogKelvo(kLogSpooler, kLogLocal, "failed to close temp file '%s' (errno: %d)",
             tmp_path.c_str(), error);
    atomic_inc32(&copy_errors_);
    delete local_handle;
    Respond(commit_callback,
            UploaderResults(UploaderResults::kChunkCommit, error));
    return;
  }

  // A partial file must not be stored: under its full hash every later
  // publish would take it for the complete object.
  if (local_handle->write_error != 0) {
    const int error = local_handle->write_error;
    unlink(tmp_path.c_str());
    atomic_inc32(&copy_errors_);
    delete local_handle;
    Respond(commit_callback,
            UploaderResults(UploaderResults::kChunkCommit, error));
    return;
  }

  // Without a remote path the object goes below data/, at the path made from its hash. Either way
  // the path is relative to upstream_path_.
  const std::string final_path = local_handle->remote_path.empty()
                                     ? ("data/" + content_hash.MakePath())
                                     : local_handle->remote_path;
  if (!IsSafeRemotePath(final_path)) {
    LogKelvo(kLogSpooler, kLogLocal, "refusing remote path '%s'",
             final_path.c_str());
    unlink(tmp_path.c_str());
    atomic_inc32(&copy_errors_);
    delete local_handle;
    Respond(commit_callback,
            UploaderResults(UploaderResults::kChunkCommit, EINVAL));
    return;
  }

  if (Peek(final_path)) {
    retval = unlink(tmp_path.c_str());
    // A staged file that cannot be removed is only logged; the commit still reports success.
    if (retval != 0) {
      LogKelvo(kLogSpooler, kLogLocal,
               "failed to remove temporary file '%s' (errno: %d)",
               tmp_path.c_str(), errno);
    }
    CountDuplicates();
  } else {
    // Taken before the move, since the temporary path no longer names a file afterwards.
    const int64_t size = GetFileSize(tmp_path);
    retval = Move(tmp_path, final_path);
    if (retval != 0) {
      LogKelvo(kLogSpooler, kLogLocal,
               "failed to move temp file '%s' to final location '%s' "
               "(errno: %d)",
               tmp_path.c_str(), final_path.c_str(), retval);
      atomic_inc32(&copy_errors_);
      delete local_handle;
      Respond(commit_callback,
              UploaderResults(UploaderResults::kChunkCommit, retval));
      return;
    }
    // Reached only for objects that were newly stored; duplicates are counted separately above.
    // Objects with other suffixes are stored without being counted.
    if (content_hash.suffix == shash::kSuffixNone ||
        content_hash.suffix == shash::kSuffixPartial) {
      CountUploadedChunks();
      CountUploadedBytes(size);
    } else if (content_hash.suffix == shash::kSuffixCatalog) {
      CountUploadedCatalogs();
      CountUploadedCatalogBytes(size);
    }
  }

  // Respond ends the job in flight and can thereby release a thread in WaitForUpload, so the
  // stream's state is gone before that.
  delete local_handle;
  Respond(commit_callback, UploaderResults(UploaderResults::kChunkCommit, 0));
}

// Runs behind the stream's buffers, so no write to the descriptor is still to come when it is
// closed. The result of close does not matter, as the data is thrown away.
void LocalUploader::AbortStreamedUpload(UploadStreamHandle *handle) {
  LocalStreamHandle *local_handle = static_cast<LocalStreamHandle *>(handle);
  close(local_handle->file_descriptor);
  if (unlink(local_handle->temporary_path.c_str()) != 0) {
    LogKelvo(kLogSpooler, kLogLocal,
             "failed to remove temporary file '%s' (errno: %d)",
             local_handle->temporary_path.c_str(), errno);
  }
  delete local_handle;
  Respond(NULL, UploaderResults(UploaderResults::kChunkCommit, 0));
}

void LocalUploader::DoRemoveAsync(const std::string &filename) {
  const int retval = unlink((upstream_path_ + "/" + filename).c_str());
  // A file that is already gone counts as removed, so removing the same object twice is no error.
  // Other failures show up in copy_errors_, since no callback is passed on here.
  if (retval != 0 && errno != ENOENT) atomic_inc32(&copy_errors_);
  Respond(NULL, UploaderResults(UploaderResults::kRemove, 0));
}

int64_t LocalUploader::DoGetObjectSize(const std::string &file_name) {
  return GetFileSize(upstream_path_ + "/" + file_name);
}

bool LocalUploader::Peek(const std::string &path) {
  return FileExists(upstream_path_ + "/" + path);
}

// Writes *reason only when the look-up fails. A missing parent directory also gives ENOENT and so
// reads as absent, whereas a directory that may not be searched gives EACCES and reads as failed.
AbstractUploader::ProbeResult LocalUploader::Probe(const std::string &path,
                                                  std::string *reason) {
  const std::string full_path = upstream_path_ + "/" + path;
  struct stat info;
  // lstat does not follow a symbolic link, so a link counts as found even if its target is
  // missing.
  if (lstat(full_path.c_str(), &info) == 0) return kProbeFound;
  if (errno == ENOENT) return kProbeAbsent;
  *reason = full_path + ": " + strerror(errno);
  return kProbeFailed;
}

bool LocalUploader::Mkdir(const std::string &path) {
  return MkdirDeep(upstream_path_ + "/" + path, backend_dir_mode_, false);
}

bool LocalUploader::PlaceBootstrappingShortcut(const shash::Any &object) {
  // The link target stays relative, so it is resolved from the directory that holds the link, and
  // the storage tree can be relocated as a whole without breaking it.
  const std::string src = "data/" + object.MakePath();
  const std::string dest = upstream_path_ + "/" + object.MakeAlternativePath();
  return SymlinkForced(src, dest);
}

// Returns 0 on success, 101 if the mode could not be set, and otherwise the errno of rename. The
// directory of remote_path has to exist already. If the temporary file is on another file system,
// rename fails with EXDEV; nothing is copied instead.
int LocalUploader::Move(const std::string &local_path,
                        const std::string &remote_path) const {
  const std::string destination_path = upstream_path_ + "/" + remote_path;
  // Done before the rename, so that the object does not show up in the storage with the mode of
  // the temporary file.
  int retval = chmod(local_path.c_str(), backend_file_mode_);
  if (retval != 0) {
    LogKelvo(kLogSpooler, kLogLocal,
             "failed to set file permission '%s' errno: %d",
             local_path.c_str(), errno);
    return 101;
  }
  retval = rename(local_path.c_str(), destination_path.c_str());
  if (retval != 0) {
    const int error = errno;
    LogKelvo(kLogSpooler, kLogLocal, "failed to move file '%s' to '%s' errno: %d",
             local_path.c_str(), remote_path.c_str(), error);
    return error;
  }
  return 0;
}

}  // namespace upload
