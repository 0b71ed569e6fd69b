#ifndef KELVO_UPLOAD_LOCAL_H_
#define KELVO_UPLOAD_LOCAL_H_

#include <sys/types.h>

#include <string>

#include "kelvo/upload_facility.h"
#include "kelvo/util/atomic.h"

namespace upload {

struct LocalStreamHandle : public UploadStreamHandle {
  LocalStreamHandle(const UploaderCallback *commit_callback, int tmp_fd,
                    const std::string &tmp_path)
      : UploadStreamHandle(commit_callback),
        file_descriptor(tmp_fd),
        temporary_path(tmp_path),
        write_error(0) {}

  int file_descriptor;
  std::string temporary_path;
  // errno of the first failed buffer write; such a stream is never
  // committed.
  int write_error;
};

// Stores the objects in a directory of the local file system. Files are
// staged in the temporary directory and renamed into place, so readers
// never see a partial object.
class LocalUploader : public AbstractUploader {
 public:
  explicit LocalUploader(const SpoolerDefinition &spooler_definition);

  static bool WillHandle(const SpoolerDefinition &spooler_definition);

  virtual std::string name() const { return "Local"; }
  virtual bool Create();

  virtual UploadStreamHandle *InitStreamedUpload(const CallbackTN *callback);

  // A regular file only.
  virtual bool Peek(const std::string &path);
  // An entry of any type is found.
  virtual ProbeResult Probe(const std::string &path, std::string *reason);
  virtual bool Mkdir(const std::string &path);
  virtual bool PlaceBootstrappingShortcut(const shash::Any &object);
  virtual unsigned int GetNumberOfErrors() const;

  // Whether a path relative to the storage directory stays inside it: not
  // empty, not absolute, no empty, "." or ".." component.
  static bool IsSafeRemotePath(const std::string &remote_path);

 protected:
  virtual void DoUpload(const std::string &remote_path,
                        IngestionSource *source, const CallbackTN *callback);
  virtual void StreamedUpload(UploadStreamHandle *handle, UploadBuffer buffer,
                              const CallbackTN *callback);
  virtual void FinalizeStreamedUpload(UploadStreamHandle *handle,
                                      const shash::Any &content_hash);
  virtual void AbortStreamedUpload(UploadStreamHandle *handle);
  virtual void DoRemoveAsync(const std::string &filename);
  virtual int64_t DoGetObjectSize(const std::string &file_name);

  // 0 on success, 101 if the mode cannot be set, else the errno of rename.
  int Move(const std::string &local_path, const std::string &remote_path) const;

 private:
  static const mode_t default_backend_file_mode_ = 0666;
  static const mode_t default_backend_dir_mode_ = 0777;

  const mode_t backend_file_mode_;
  const mode_t backend_dir_mode_;
  const std::string upstream_path_;
  const std::string temporary_path_;
  mutable atomic_int32 copy_errors_;
};

}  // namespace upload

#endif  // KELVO_UPLOAD_LOCAL_H_
