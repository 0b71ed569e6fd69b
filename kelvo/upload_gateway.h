/*
 * Declares an upload back end that reaches the repository only through a session context. Uploads
 * become buckets, while questions about stored objects get fixed answers. For a stream, the handle
 * carries the bucket from InitStreamedUpload through the queued buffers to FinalizeStreamedUpload.
 * The constructor fills the configuration, and Initialize uses it to make the session context
 * ready, so Initialize comes before any upload.
 */
#ifndef KELVO_UPLOAD_GATEWAY_H_
#define KELVO_UPLOAD_GATEWAY_H_

#include <string>

#include "kelvo/pack.h"
#include "kelvo/session_context.h"
#include "kelvo/upload_facility.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/pointer.h"

namespace upload {

// Adds to the common stream state the bucket that collects the stream's buffers. The facility
// recognises its own handles by a dynamic_cast to this type.
struct GatewayStreamHandle : public UploadStreamHandle {
  GatewayStreamHandle(const UploaderCallback *commit_callback,
                      ObjectPack::BucketHandle bkt)
      : UploadStreamHandle(commit_callback), bucket(bkt) {}

  ObjectPack::BucketHandle bucket;
};

// Publishes through a repository gateway: every object becomes a bucket of
// an object pack of the session context, which sends the packs as payloads.
class GatewayUploader : public AbstractUploader {
 public:
  // Holds the paths of the token and key files, not their contents; Initialize reads those and
  // passes them on to the session context.
  struct Config {
    Config() {}
    Config(const std::string &session_token_file, const std::string &key_file,
           const std::string &api_url)
        : session_token_file(session_token_file),
          key_file(key_file),
          api_url(api_url) {}
    std::string session_token_file;
    std::string key_file;
    std::string api_url;
  };

  explicit GatewayUploader(const SpoolerDefinition &spooler_definition);
  virtual ~GatewayUploader();

  static bool WillHandle(const SpoolerDefinition &spooler_definition);
  static bool ParseSpoolerDefinition(
      const SpoolerDefinition &spooler_definition, Config *config);

  virtual bool Initialize();
  virtual std::string name() const { return "HTTP"; }
  virtual bool Create();
  virtual bool FinalizeSession(bool commit, const std::string &old_root_hash,
                               const std::string &new_root_hash,
                               const RepositoryTag &tag);
  virtual UploadStreamHandle *InitStreamedUpload(const CallbackTN *callback);
  // False here means "not known to be there". A caller that would act on an object's absence has
  // to use Probe, which reports the look-up as failed.
  virtual bool Peek(const std::string &path) { return false; }
  // The gateway answers no look-ups: what the repository holds is never
  // known here.
  virtual ProbeResult Probe(const std::string & /* path */,
                            std::string *reason) {
    *reason = "the gateway answers no look-ups";
    return kProbeFailed;
  }
  // Does nothing and reports success, so callers that make directories before they upload can go
  // on.
  virtual bool Mkdir(const std::string &path) { return true; }
  // False tells the caller that no shortcut was made.
  virtual bool PlaceBootstrappingShortcut(const shash::Any &object) {
    return false;
  }
  virtual void WaitForUpload() const {}
  virtual unsigned int GetNumberOfErrors() const;

 protected:
  virtual void DoUpload(const std::string &remote_path,
                        IngestionSource *source, const CallbackTN *callback);
  virtual void StreamedUpload(UploadStreamHandle *handle, UploadBuffer buffer,
                              const CallbackTN *callback);
  virtual void FinalizeStreamedUpload(UploadStreamHandle *handle,
                                      const shash::Any &content_hash);
  virtual void DoRemoveAsync(const std::string &file_to_delete);
  virtual int64_t DoGetObjectSize(const std::string &file_name);

  // False, with a log line, when the file cannot be read or has no first
  // line.
  virtual bool ReadSessionTokenFile(const std::string &token_file_name,
                                    std::string *token);
  // Virtual like ReadSessionTokenFile, and both are called from Initialize rather than from the
  // constructor, so an override in a derived class takes effect.
  virtual bool ReadKey(const std::string &key_file, std::string *key_id,
                       std::string *secret);

 private:
  // Set in the constructor and only read afterwards.
  Config config_;
  // Owned by the facility. The object exists from construction on but is not ready for use until
  // Initialize has succeeded.
  UniquePtr<SessionContext> session_context_;
  // Raised from several threads at once, therefore atomic.
  mutable atomic_int32 num_errors_;
};

}  // namespace upload

#endif  // KELVO_UPLOAD_GATEWAY_H_
