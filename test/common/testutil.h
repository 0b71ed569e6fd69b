#ifndef TEST_COMMON_TESTUTIL_H_
#define TEST_COMMON_TESTUTIL_H_

#include <sys/types.h>
#include <time.h>

#include <cassert>
#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/upload_facility.h"
#include "kelvo/upload_spooler_definition.h"
#include "test/common/plugin_adapter.h"

// Answers from /proc; 0 or "NO VALID PROCESSNAME" when the process is gone.
pid_t GetParentPid(const pid_t pid);
std::string GetProcessname(const pid_t pid);

// One line per open descriptor of this process (the link target), and
// their number; both walk /proc/self/fd.
std::string ShowOpenFiles();
unsigned GetNoUsedFds();

// Absolute path of the first executable of that name on PATH, or empty.
std::string GetExecutablePath(const std::string &exe_name);

// Local time stamp of midnight of the given day (month 1-12).
time_t t(const int day, const int month, const int year);

// A SHA-1 digest from unchecked lower-case hex, with the given suffix.
shash::Any h(const std::string &hash,
             const shash::Suffix suffix = shash::kSuffixNone);

// Overwrites the last leaf page of a table in the SQLite file at path with
// bytes that form no page at all; the schema and the other tables stay
// readable, so the file still opens and a scan of the table fails part of
// the way. False when the table is unknown or fits a single page.
bool DamageLastTablePage(const std::string &path, const std::string &table);


// The directories the mock upload back ends work in: the run's sandbox (the
// working directory the test environment sets up) + "/kelvo_mockuploader"
// and that + "/tmp". Taken on first use, when the sandbox exists.
const std::string &MockUploaderSandboxPath();
const std::string &MockUploaderSandboxTmpDir();

// A definition for the driver "mock" over the directories above: SHA-1,
// zlib, chunking with 512000 / 1024000 / 2048000 bytes.
upload::SpoolerDefinition MockSpoolerDefinition(
    bool generate_legacy_bulk_chunks = true);

// Hands out its bytes in pieces of at most max_read bytes, as a tar entry
// or a pipe may; a reader that stops at the first short read loses the rest.
class ShortReadIngestionSource : public IngestionSource {
 public:
  ShortReadIngestionSource(const std::string &path, const std::string &data,
                           size_t max_read)
      : path_(path), data_(data), max_read_(max_read), pos_(0) {}
  virtual std::string GetPath() const { return path_; }
  virtual bool IsRealFile() const { return false; }
  virtual bool Open() {
    pos_ = 0;
    return true;
  }
  virtual ssize_t Read(void *buffer, size_t nbyte);
  virtual bool Close() { return true; }
  virtual bool GetSize(uint64_t *size) {
    *size = data_.size();
    return true;
  }

 private:
  const std::string path_;
  const std::string data_;
  const size_t max_read_;
  size_t pos_;
};

// Base of the mock upload back ends. It handles the driver "mock" and is
// built through the same registry as the real back ends, so the code under
// test gets it the way it gets a real one. Operations a mock does not
// override stop the program.
template <class DerivedT>
class AbstractMockUploader : public upload::AbstractUploader {
 public:
  static const bool not_implemented = false;

  explicit AbstractMockUploader(
      const upload::SpoolerDefinition &spooler_definition)
      : upload::AbstractUploader(spooler_definition) {}

  static bool WillHandle(const upload::SpoolerDefinition &spooler_definition) {
    return spooler_definition.driver_type == upload::SpoolerDefinition::Mock;
  }

  static const std::string &sandbox_path() { return MockUploaderSandboxPath(); }
  static const std::string &sandbox_tmp_dir() {
    return MockUploaderSandboxTmpDir();
  }

  // A new, initialised mock owned by the caller; NULL if construction
  // failed. Leaves the registry empty, so the next construction through it
  // registers the real back ends again.
  static DerivedT *MockConstruct() {
    RegisterPlugin<DerivedT>();
    upload::AbstractUploader *uploader =
        upload::AbstractUploader::Construct(MockSpoolerDefinition(true));
    PolymorphicConstructionUnittestAdapter::UnregisterAllPlugins<
        upload::AbstractUploader>();
    DerivedT *result = dynamic_cast<DerivedT *>(uploader);
    if (result == NULL && uploader != NULL) {
      uploader->TearDown();
      delete uploader;
    }
    return result;
  }

  virtual std::string name() const { return "AbstractMockUploader"; }
  virtual bool Create() { return true; }

  virtual upload::UploadStreamHandle *InitStreamedUpload(
      const CallbackTN * /* callback */) {
    assert(AbstractMockUploader::not_implemented);
    return NULL;
  }
  virtual bool Peek(const std::string & /* path */) {
    assert(AbstractMockUploader::not_implemented);
    return false;
  }
  virtual bool Mkdir(const std::string & /* path */) {
    assert(AbstractMockUploader::not_implemented);
    return false;
  }
  virtual bool PlaceBootstrappingShortcut(const shash::Any & /* object */) {
    assert(AbstractMockUploader::not_implemented);
    return false;
  }
  virtual unsigned int GetNumberOfErrors() const {
    assert(AbstractMockUploader::not_implemented);
    return 0;
  }

 protected:
  virtual void DoUpload(const std::string & /* remote_path */,
                        IngestionSource * /* source */,
                        const CallbackTN * /* callback */) {
    assert(AbstractMockUploader::not_implemented);
  }
  virtual void StreamedUpload(upload::UploadStreamHandle * /* handle */,
                              UploadBuffer /* buffer */,
                              const CallbackTN * /* callback */) {
    assert(AbstractMockUploader::not_implemented);
  }
  virtual void FinalizeStreamedUpload(upload::UploadStreamHandle * /* handle */,
                                      const shash::Any & /* content_hash */) {
    assert(AbstractMockUploader::not_implemented);
  }
  virtual void DoRemoveAsync(const std::string & /* file_to_delete */) {
    assert(AbstractMockUploader::not_implemented);
  }
  virtual int64_t DoGetObjectSize(const std::string & /* file_name */) {
    assert(AbstractMockUploader::not_implemented);
    return -1;
  }
};

#endif  // TEST_COMMON_TESTUTIL_H_
