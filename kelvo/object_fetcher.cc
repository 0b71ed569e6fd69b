/*
 * Receives fetched objects and translates download and manifest failures into
 * ObjectFetcherFailures codes. ImageSink collects bytes in the string behind data_ until the
 * memory bound stands in the way, then moves them to a temporary file and goes on there. After the
 * last write, Finish closes the file and TakeFile hands its path over; a file not taken is deleted
 * by Reset or the destructor. InflatePath2Image feeds such a sink from a compressed file.
 */
#include "kelvo/object_fetcher.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <exception>

#include "kelvo/compression/compression.h"
#include "kelvo/util/logging.h"

const char *Code2Ascii(const ObjectFetcherFailures::Failures error) {
  const char *texts[ObjectFetcherFailures::kFailNumEntries + 1];
  texts[0] = "OK";
  texts[1] = "object not found";
  texts[2] = "local I/O failure";
  texts[3] = "network failure";
  texts[4] = "decompression failed";
  texts[5] = "manifest name doesn't match";
  texts[6] = "manifest signature is invalid";
  texts[7] = "bad data received";
  texts[8] = "no text";
  texts[9] = "no text";
  const int index = static_cast<int>(error);
  if ((index < 0) || (index > ObjectFetcherFailures::kFailNumEntries))
    return "no text";
  // The array is local, but its entries point to string literals, so the result stays valid after
  // the return.
  return texts[index];
}

namespace object_fetcher {

FILE *NewTempFile(const std::string &temp_dir,
                  const std::string &relative_path, std::string *path) {
  const std::string prefix = temp_dir + "/" + GetFileName(relative_path);
  FILE *f = ::CreateTempFile(prefix, 0600, "w", path);
  if (f == NULL) {
    LogKelvo(kLogDownload, kLogStderr, "failed to create temp file '%s' "
             "(errno: %d)", prefix.c_str(), errno);
  }
  return f;
}

bool InflatePath2Image(const std::string &path, ImageSink *sink) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == NULL) return false;
  z_stream strm;
  zlib::DecompressInit(&strm);
  // An empty input never enters the loop, so this starting value makes it fail.
  zlib::StreamStates state = zlib::kStreamIOError;
  unsigned char buf[64 * 1024];
  size_t have;
  while ((have = fread(buf, 1, sizeof(buf), f)) > 0) {
    state = zlib::DecompressZStream2Sink(buf, have, &strm, sink);
    if ((state == zlib::kStreamDataError) || (state == zlib::kStreamIOError))
      break;
  }
  // Reaching the end of the compressed stream is required: a truncated file runs out of input in
  // some other state and gives false, though the sink may already hold part of the output.
  const bool result = (state == zlib::kStreamEnd) && !ferror(f);
  zlib::DecompressFini(&strm);
  fclose(f);
  return result;
}

ImageSink::~ImageSink() {
  if (file_ != NULL) fclose(file_);
  if (!path_.empty()) unlink(path_.c_str());
}

int64_t ImageSink::Write(const void *buf, uint64_t sz) {
  // The bound is tested by subtraction because data_->size() + sz could wrap for a huge sz.
  if ((file_ == NULL) && (sz <= max_size_ - data_->size())) {
    try {
      const size_t needed = data_->size() + sz;
      if ((needed <= data_->capacity()) || Grow(needed)) {
        data_->append(static_cast<const char *>(buf), sz);
        return static_cast<int64_t>(sz);
      }
    } catch (const std::exception &) {
      // Running out of memory leaves data_ as it was and does not set io_failed_, which the file
      // errors below do set.
      return -ENOMEM;
    }
  }
  if ((file_ == NULL) && !MoveToFile()) {
    io_failed_ = true;
    return -EIO;
  }
  if (fwrite(buf, 1, sz, file_) != sz) {
    io_failed_ = true;
    return -EIO;
  }
  return static_cast<int64_t>(sz);
}

// Doubles, as a string does, but while the bytes are copied the old and the
// new buffer exist together, and the two must stay within the bound.  When
// no such buffer has room for needed bytes, nothing changes and the caller
// moves to a file.  The new buffer is reserved on an empty string: a string
// that grows itself may take up to twice its old capacity whatever it is
// asked for.
bool ImageSink::Grow(const size_t needed) {
  // A short string keeps its bytes inside the object, not on the heap
  const size_t in_place = std::string().capacity();
  const size_t old_buffer =
      (data_->capacity() > in_place) ? data_->capacity() : 0;
  if (old_buffer >= max_size_) return false;
  size_t capacity = 64 * 1024;
  while (capacity < needed) capacity *= 2;
  // With a bound of 1024 KiB, an old buffer of 256 KiB and 300 KiB needed, doubling gives 512,
  // within the 768 left. With an old buffer of 512 and 600 needed, 1024 is cut to 512, which is
  // too small, so the data goes to a file.
  capacity = std::min(capacity, max_size_ - old_buffer);
  if (capacity < needed) return false;
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(*data_);
  // Swapped only after the copy, so an exception from reserve leaves the old content intact.
  data_->swap(bigger);
  return true;
}

bool ImageSink::MoveToFile() {
  file_ = NewTempFile(temp_dir_, relative_path_, &path_);
  if (file_ == NULL) return false;
  if (!data_->empty() &&
      (fwrite(data_->data(), 1, data_->size(), file_) != data_->size())) {
    return false;
  }
  // Swapping with an empty string gives the memory back, while clear would usually keep the
  // capacity.
  std::string().swap(*data_);
  return true;
}

int ImageSink::Reset() {
  io_failed_ = false;
  if (file_ != NULL) {
    fclose(file_);
    file_ = NULL;
  }
  if (!path_.empty()) {
    unlink(path_.c_str());
    path_.clear();
  }
  data_->clear();
  return 0;
}

bool ImageSink::Reserve(size_t size) {
  if ((file_ != NULL) || (size <= data_->capacity())) return true;
  // What does not fit in memory goes to a file later
  try {
    Grow(std::min(size, max_size_));
  } catch (const std::exception &) {
    return false;
  }
  return true;
}

bool ImageSink::Finish() {
  if (file_ == NULL) return true;
  // fclose writes out what stdio still buffers, so a full disk may show only now; path_ is then
  // emptied and TakeFile returns an empty string.
  const bool closed = (fclose(file_) == 0);
  file_ = NULL;
  if (!closed) {
    unlink(path_.c_str());
    path_.clear();
  }
  return closed;
}

std::string ImageSink::TakeFile() {
  // Finish has to come first. The swap empties path_, so deleting the file becomes the caller's
  // task; an empty result means that there is no file to take.
  assert(file_ == NULL);
  std::string path;
  path.swap(path_);
  return path;
}

ObjectFetcherFailures::Failures MapDownloadFailure(
    const download::Failures error, const int http_code,
    const std::string &url) {
  const int kLogNetwork = kLogDebug | kLogStderr;
  switch (error) {
    case download::kFailLocalIO:
      return ObjectFetcherFailures::kFailLocalIO;
    case download::kFailBadUrl:
    case download::kFailProxyResolve:
    case download::kFailHostResolve:
    case download::kFailUnsupportedProtocol:
      LogKelvo(kLogDownload, kLogNetwork, "HTTP connection error %d: %s",
               error, url.c_str());
      return ObjectFetcherFailures::kFailNetwork;
    case download::kFailProxyHttp:
    case download::kFailHostHttp:
      // A missing object gets its own code and no log line, unlike the other HTTP errors.
      if (http_code == 404) return ObjectFetcherFailures::kFailNotFound;
      LogKelvo(kLogDownload, kLogNetwork, "HTTP protocol error %d: %s (%d)",
               http_code, url.c_str(), error);
      return ObjectFetcherFailures::kFailNetwork;
    case download::kFailBadData:
    case download::kFailTooBig:
      return ObjectFetcherFailures::kFailBadData;
    case download::kFailProxyConnection:
    case download::kFailHostConnection:
    case download::kFailProxyTooSlow:
    case download::kFailHostTooSlow:
    case download::kFailProxyShortTransfer:
    case download::kFailHostShortTransfer:
      LogKelvo(kLogDownload, kLogNetwork,
               "HTTP transfer error %d (HTTP code %d): %s", error, http_code,
               url.c_str());
      return ObjectFetcherFailures::kFailNetwork;
    default:
      return ObjectFetcherFailures::kFailUnknown;
  }
}

ObjectFetcherFailures::Failures MapManifestFailure(
    const manifest::Failures error) {
  switch (error) {
    case manifest::kFailOk:
      return ObjectFetcherFailures::kFailOk;
    case manifest::kFailNameMismatch:
      return ObjectFetcherFailures::kFailManifestNameMismatch;
    // Bad certificates and whitelists are reported as signature mismatches too, so callers cannot
    // tell the three apart.
    case manifest::kFailBadCertificate:
    case manifest::kFailBadSignature:
    case manifest::kFailBadWhitelist:
      return ObjectFetcherFailures::kFailManifestSignatureMismatch;
    default:
      return ObjectFetcherFailures::kFailUnknown;
  }
}

}  // namespace object_fetcher
