/*
 * Turns content hashes into opened repository databases. A typed fetch in the base checks the
 * hash, asks the concrete fetcher for the bytes and opens them; HandOut then ties a temporary file
 * to the object that reads it. The local and the HTTP fetcher differ in where the bytes come from,
 * but both close what they wrote before they report success and set the path for the caller last,
 * so a failed fetch leaves an empty path and no file. ImageSink serves both of them where a
 * catalog may stay in memory.
 */
#ifndef KELVO_OBJECT_FETCHER_IMPL_H_
#define KELVO_OBJECT_FETCHER_IMPL_H_

#include <stdio.h>
#include <unistd.h>

#include <cassert>

#include "kelvo/compression/compression.h"
#include "kelvo/manifest_fetch.h"
#include "kelvo/network/download.h"
#include "kelvo/network/sink.h"
#include "kelvo/util/posix.h"

namespace object_fetcher {

// A new file for a fetched object in temp_dir, named after the last
// component of the object's path; null (logged) on failure.
FILE *NewTempFile(const std::string &temp_dir,
                  const std::string &relative_path, std::string *path);
// Collects what a download or an inflation writes: in *data while its buffer
// fits into max_size bytes, the old and the new buffer of a growth counted
// together, and beyond that in a new file in temp_dir named after the last
// component of relative_path, to which what was collected so far moves.  So
// an object never takes more than max_size bytes of memory; one of up to at
// least half of max_size stays in memory.  A file that is not taken with
// TakeFile is removed.
class ImageSink : public kelvo::Sink {
 public:
  // No file is made here; the directory and the relative path are copied for the moment one is
  // needed. data is borrowed and must outlive the sink.
  ImageSink(std::string *data, const size_t max_size,
            const std::string &temp_dir, const std::string &relative_path)
      : kelvo::Sink(false),
        data_(data),
        max_size_(max_size),
        temp_dir_(temp_dir),
        relative_path_(relative_path),
        file_(NULL),
        io_failed_(false) {}
  virtual ~ImageSink();
  virtual int64_t Write(const void *buf, uint64_t sz);
  virtual int Reset();
  virtual int Purge() { return Reset(); }
  virtual bool IsValid() { return true; }
  virtual int Flush() { return 0; }
  virtual bool Reserve(size_t size);
  virtual bool RequiresReserve() { return false; }
  virtual std::string Describe() { return "memory image"; }

  // Closes the file, if there is one; false when it was not written whole.
  bool Finish();
  // The path of the file the content went to, empty when it is in *data.
  // The caller owns the file from now on.
  std::string TakeFile();
  // Whether a write failed for want of a file rather than of good data.
  bool io_failed() const { return io_failed_; }

 private:
  bool MoveToFile();
  // False when the buffer cannot hold needed bytes within the bound.
  bool Grow(const size_t needed);

  std::string *data_;
  // With a bound of 64 MiB, growing the buffer from 24 to 32 MiB counts as 56 and stays in memory,
  // while growing from 32 to 40 MiB counts as 72 and sends the content to a file.
  const size_t max_size_;
  const std::string temp_dir_;
  const std::string relative_path_;
  FILE *file_;
  std::string path_;
  // Lets LocalObjectFetcher::FetchImage tell trouble with the temporary file (kFailLocalIO) from a
  // damaged object (kFailDecompression), as InflatePath2Image returns false for both.
  bool io_failed_;
};
// Inflates a file into the sink; false when it cannot be read or inflated.
bool InflatePath2Image(const std::string &path, ImageSink *sink);
// What a failed download means for the caller; logs network failures.
ObjectFetcherFailures::Failures MapDownloadFailure(
    const download::Failures error, const int http_code,
    const std::string &url);
ObjectFetcherFailures::Failures MapManifestFailure(
    const manifest::Failures error);

}  // namespace object_fetcher

template <class DerivedT>
const std::string AbstractObjectFetcher<DerivedT>::kManifestFilename =
    ".kelvopublished";
template <class DerivedT>
const std::string AbstractObjectFetcher<DerivedT>::kReflogFilename =
    ".kelvoreflog";

template <class DerivedT>
void AbstractObjectFetcher<DerivedT>::DiscardFetchedFile(
    const std::string &path) const {
  // Without a temporary directory the path names a file that this fetcher did not make, so it has
  // to stay.
  if (!temporary_directory_.empty() && !path.empty()) unlink(path.c_str());
}

// Last step of a fetch through a file. Before this call the file is the caller's to clean up;
// afterwards it belongs to the opened object or has been discarded, so callers return the result
// directly. *object is written only on success.
template <class DerivedT>
template <class ObjectT>
typename AbstractObjectFetcher<DerivedT>::Failures
AbstractObjectFetcher<DerivedT>::HandOut(ObjectT *opened,
                                         const std::string &path,
                                         ObjectT **object) {
  if (opened == NULL) {
    DiscardFetchedFile(path);
    return kFailLocalIO;
  }
  opened->TakeDatabaseFileOwnership();
  *object = opened;
  return kFailOk;
}

// raw is passed by address because the fetch that fills it is another argument of the same call.
// C++ does not fix the order in which arguments are evaluated, so a plain pointer could be read
// while it is still NULL. Dereferenced in here, it is read after the fetch has returned.
template <class DerivedT>
template <class ObjectT>
typename AbstractObjectFetcher<DerivedT>::Failures
AbstractObjectFetcher<DerivedT>::Adopt(const Failures result,
                                       ObjectT *const *raw,
                                       UniquePtr<ObjectT> *object) {
  if (result == kFailOk) *object = *raw;
  return result;
}

template <class DerivedT>
typename AbstractObjectFetcher<DerivedT>::Failures
AbstractObjectFetcher<DerivedT>::FetchManifest(
    UniquePtr<manifest::Manifest> *manifest) {
  manifest::Manifest *raw = NULL;
  return Adopt(derived()->FetchManifest(&raw), &raw, manifest);
}

// Nothing is cached: each call, also one through HasHistory, fetches the manifest again.
template <class DerivedT>
shash::Any AbstractObjectFetcher<DerivedT>::GetHistoryHash() {
  manifest::Manifest *manifest = NULL;
  if (derived()->FetchManifest(&manifest) != kFailOk) return shash::Any();
  const shash::Any history_hash = manifest->history();
  delete manifest;
  return history_hash;
}

template <class DerivedT>
typename AbstractObjectFetcher<DerivedT>::Failures
AbstractObjectFetcher<DerivedT>::FetchHistory(HistoryTN **history,
                                              const shash::Any &history_hash) {
  shash::Any hash = history_hash;
  if (hash.IsNull()) {
    hash = GetHistoryHash();
    // A manifest without a history and a manifest that could not be fetched look the same here,
    // and both give kFailNotFound.
    if (hash.IsNull()) return kFailNotFound;
  } else {
    assert(history_hash.suffix == shash::kSuffixHistory);
  }

  std::string path;
  const Failures result = derived()->Fetch(hash, &path);
  if (result != kFailOk) return result;
  return HandOut(HistoryTN::Open(path), path, history);
}

template <class DerivedT>
typename AbstractObjectFetcher<DerivedT>::Failures
AbstractObjectFetcher<DerivedT>::FetchHistory(UniquePtr<HistoryTN> *history,
                                              const shash::Any &history_hash) {
  HistoryTN *raw = NULL;
  return Adopt(FetchHistory(&raw, history_hash), &raw, history);
}

template <class DerivedT>
typename AbstractObjectFetcher<DerivedT>::Failures
AbstractObjectFetcher<DerivedT>::FetchCatalog(const shash::Any &catalog_hash,
                                              const std::string &catalog_path,
                                              CatalogTN **catalog,
                                              const bool is_nested,
                                              CatalogTN *parent) {
  // Catalogs name others by hashes that may be damaged: bad data, not a
  // download
  if (!catalog_hash.IsValid()) return kFailBadData;
  // Comes after the validity test, so that a damaged hash returns an error, while a well-formed
  // hash of another object type is a programming error.
  assert(catalog_hash.suffix == shash::kSuffixCatalog);

  std::string path;
  const Failures result = derived()->Fetch(catalog_hash, &path);
  if (result != kFailOk) return result;
  // A null from AttachFreely needs no test here: HandOut turns it into kFailLocalIO and drops the
  // file.
  return HandOut(CatalogTN::AttachFreely(catalog_path, path, catalog_hash,
                                         parent, is_nested),
                 path, catalog);
}

template <class DerivedT>
typename AbstractObjectFetcher<DerivedT>::Failures
AbstractObjectFetcher<DerivedT>::FetchCatalog(const shash::Any &catalog_hash,
                                              const std::string &catalog_path,
                                              UniquePtr<CatalogTN> *catalog,
                                              const bool is_nested,
                                              CatalogTN *parent) {
  CatalogTN *raw = NULL;
  return Adopt(FetchCatalog(catalog_hash, catalog_path, &raw, is_nested,
                            parent),
               &raw, catalog);
}

template <class DerivedT>
typename AbstractObjectFetcher<DerivedT>::Failures
AbstractObjectFetcher<DerivedT>::FetchCatalogImage(
    const shash::Any &catalog_hash, const std::string &catalog_path,
    CatalogTN **catalog, sqlite::DatabaseImage *image, const bool is_nested,
    CatalogTN *parent) {
  // An empty *image tells the caller that the catalog is not read from memory, so one left over
  // from an earlier call must go before anything can return.
  image->reset();
  // The branch is chosen at compile time. For a fetcher that does not set the constant the other
  // branch is not instantiated, so it need not declare FetchImage.
  if constexpr (!DerivedT::kInflatesIntoMemory) {
    return FetchCatalog(catalog_hash, catalog_path, catalog, is_nested,
                        parent);
  } else {
    if (!catalog_hash.IsValid()) return kFailBadData;
    assert(catalog_hash.suffix == shash::kSuffixCatalog);
    sqlite::DatabaseImage data(new std::string());
    std::string path;
    const Failures result =
        derived()->FetchImage(catalog_hash, data.get(), &path);
    if (result != kFailOk) return result;
    if (!path.empty()) {
      // Too big for memory: the catalog is attached to its file, just as
      // FetchCatalog attaches it.
      return HandOut(CatalogTN::AttachFreely(catalog_path, path, catalog_hash,
                                             parent, is_nested),
                     path, catalog);
    }
    CatalogTN *opened = CatalogTN::AttachImage(catalog_path, data,
                                               catalog_hash, parent,
                                               is_nested);
    // There is no file to discard on this path, and *image stays empty.
    if (opened == NULL) return kFailLocalIO;
    *catalog = opened;
    *image = data;
    return kFailOk;
  }
}

template <class DerivedT>
typename AbstractObjectFetcher<DerivedT>::Failures
AbstractObjectFetcher<DerivedT>::StoreImage(const std::string &image,
                                            const shash::Any &hash,
                                            std::string *file_path) {
  std::string path;
  FILE *f = object_fetcher::NewTempFile(temporary_directory_,
                                        hash.MakePath(), &path);
  if (f == NULL) return kFailLocalIO;
  // fwrite returns 0 for zero bytes, which would look like a failure, so an empty image skips the
  // call and gives an empty file. The image is written as one item of its full size: the result is
  // 1 when complete and 0 when cut short.
  const bool written =
      image.empty() || (fwrite(image.data(), image.size(), 1, f) == 1);
  // fclose writes out what stdio still buffers, so a full disk may show only here. It is also
  // called after a failed write, to release the stream before the file is unlinked.
  const bool closed = (fclose(f) == 0);
  if (!written || !closed) {
    unlink(path.c_str());
    return kFailLocalIO;
  }
  *file_path = path;
  return kFailOk;
}

template <class DerivedT>
typename AbstractObjectFetcher<DerivedT>::Failures
AbstractObjectFetcher<DerivedT>::FetchReflog(const shash::Any &reflog_hash,
                                             ReflogTN **reflog) {
  assert(!reflog_hash.IsNull());
  assert(reflog_hash.suffix == shash::kSuffixNone);

  std::string path;
  // The reflog is fetched by its fixed name, not by its content, and copied without inflating.
  // Caches are bypassed, since an older copy under the same name would fail the comparison below.
  const Failures result = derived()->Fetch(kReflogFilename, false, true, &path);
  if (result != kFailOk) return result;

  // The algorithm is taken from the expected hash, so that the two digests can be compared. A file
  // that cannot be hashed gives kFailLocalIO, a different digest kFailBadData; both are settled
  // before ReflogTN::Open gets the file.
  shash::Any actual(reflog_hash.algorithm);
  if (!ReflogTN::HashDatabase(path, &actual)) {
    DiscardFetchedFile(path);
    return kFailLocalIO;
  }
  if (actual != reflog_hash) {
    DiscardFetchedFile(path);
    return kFailBadData;
  }
  return HandOut(ReflogTN::Open(path), path, reflog);
}

template <class DerivedT>
typename AbstractObjectFetcher<DerivedT>::Failures
AbstractObjectFetcher<DerivedT>::FetchReflog(const shash::Any &reflog_hash,
                                             UniquePtr<ReflogTN> *reflog) {
  ReflogTN *raw = NULL;
  return Adopt(FetchReflog(reflog_hash, &raw), &raw, reflog);
}

//------------------------------------------------------------------------------

template <class CatalogT, class HistoryT, class ReflogT>
typename LocalObjectFetcher<CatalogT, HistoryT, ReflogT>::Failures
LocalObjectFetcher<CatalogT, HistoryT, ReflogT>::FetchManifest(
    manifest::Manifest **manifest) {
  const std::string path = base_path_ + "/" + BaseTN::kManifestFilename;
  // A missing manifest gives kFailNotFound, one that is there but does not load gives
  // kFailUnknown; *manifest is untouched in both cases.
  if (!FileExists(path)) return BaseTN::kFailNotFound;
  manifest::Manifest *loaded = manifest::Manifest::LoadFile(path);
  if (loaded == NULL) return BaseTN::kFailUnknown;
  *manifest = loaded;
  return BaseTN::kFailOk;
}

template <class CatalogT, class HistoryT, class ReflogT>
typename LocalObjectFetcher<CatalogT, HistoryT, ReflogT>::Failures
LocalObjectFetcher<CatalogT, HistoryT, ReflogT>::Fetch(
    const shash::Any &object_hash, std::string *file_path) {
  return Fetch("data/" + object_hash.MakePath(), true, false, file_path);
}

template <class CatalogT, class HistoryT, class ReflogT>
typename LocalObjectFetcher<CatalogT, HistoryT, ReflogT>::Failures
LocalObjectFetcher<CatalogT, HistoryT, ReflogT>::Fetch(
    const std::string &relative_path, const bool decompress,
    const bool /* nocache */, std::string *file_path) {
  assert(file_path != NULL);
  file_path->clear();
  const std::string source = base_path_ + "/" + relative_path;
  // Tested before the temporary file is made: an absent object is an ordinary answer and leaves
  // nothing to remove.
  if (!FileExists(source)) return BaseTN::kFailNotFound;

  std::string tmp_path;
  FILE *f = object_fetcher::NewTempFile(BaseTN::temporary_directory_,
                                        relative_path, &tmp_path);
  if (f == NULL) return BaseTN::kFailLocalIO;
  const bool copied = decompress ? zlib::DecompressPath2File(source, f)
                                 : CopyPath2File(source, f);
  // Closed before either result is looked at, so that both error paths have released the stream
  // when they unlink the file. The copy is judged first: when both steps fail, the caller gets
  // kFailDecompression.
  const bool closed = (fclose(f) == 0);
  if (!copied) {
    unlink(tmp_path.c_str());
    return BaseTN::kFailDecompression;
  }
  if (!closed) {
    unlink(tmp_path.c_str());
    return BaseTN::kFailLocalIO;
  }
  *file_path = tmp_path;
  return BaseTN::kFailOk;
}

template <class CatalogT, class HistoryT, class ReflogT>
typename LocalObjectFetcher<CatalogT, HistoryT, ReflogT>::Failures
LocalObjectFetcher<CatalogT, HistoryT, ReflogT>::FetchImage(
    const shash::Any &object_hash, std::string *data, std::string *file_path) {
  data->clear();
  file_path->clear();
  const std::string relative_path = "data/" + object_hash.MakePath();
  const std::string source = base_path_ + "/" + relative_path;
  if (!FileExists(source)) return BaseTN::kFailNotFound;
  object_fetcher::ImageSink sink(data, BaseTN::kMaxImageSize,
                                 BaseTN::temporary_directory_, relative_path);
  if (!object_fetcher::InflatePath2Image(source, &sink)) {
    // On failure the caller gets neither bytes nor a path: the partial content is dropped here,
    // and a file the sink may have started goes with its destructor.
    data->clear();
    return sink.io_failed() ? BaseTN::kFailLocalIO
                            : BaseTN::kFailDecompression;
  }
  // Finish has to come before TakeFile: only a closed file is known to be complete, and once it
  // has been taken the sink no longer removes it.
  if (!sink.Finish()) {
    data->clear();
    return BaseTN::kFailLocalIO;
  }
  *file_path = sink.TakeFile();
  return BaseTN::kFailOk;
}

//------------------------------------------------------------------------------

template <class CatalogT, class HistoryT, class ReflogT>
typename HttpObjectFetcher<CatalogT, HistoryT, ReflogT>::Failures
HttpObjectFetcher<CatalogT, HistoryT, ReflogT>::FetchManifest(
    manifest::Manifest **manifest) {
  // The ensemble is destroyed on return, so the caller gets a copy of the manifest that it owns
  // and that outlives it.
  manifest::ManifestEnsemble ensemble;
  const manifest::Failures result =
      manifest::Fetch(repo_url_, repo_name_, 0, NULL, signature_manager_,
                      download_manager_, &ensemble);
  if (result != manifest::kFailOk)
    return object_fetcher::MapManifestFailure(result);
  *manifest = new manifest::Manifest(*ensemble.manifest);
  return BaseTN::kFailOk;
}

template <class CatalogT, class HistoryT, class ReflogT>
typename HttpObjectFetcher<CatalogT, HistoryT, ReflogT>::Failures
HttpObjectFetcher<CatalogT, HistoryT, ReflogT>::Fetch(
    const shash::Any &object_hash, std::string *file_path) {
  assert(!object_hash.IsNull());
  assert(file_path != NULL);
  return Download("data/" + object_hash.MakePath(), true, false, &object_hash,
                  file_path);
}

template <class CatalogT, class HistoryT, class ReflogT>
typename HttpObjectFetcher<CatalogT, HistoryT, ReflogT>::Failures
HttpObjectFetcher<CatalogT, HistoryT, ReflogT>::Fetch(
    const std::string &relative_path, const bool decompress,
    const bool nocache, std::string *file_path) {
  // A path alone says nothing about the expected content, hence no hash. A caller that knows the
  // hash compares afterwards, as FetchReflog does.
  return Download(relative_path, decompress, nocache, NULL, file_path);
}

template <class CatalogT, class HistoryT, class ReflogT>
typename HttpObjectFetcher<CatalogT, HistoryT, ReflogT>::Failures
HttpObjectFetcher<CatalogT, HistoryT, ReflogT>::FetchImage(
    const shash::Any &object_hash, std::string *data, std::string *file_path) {
  assert(!object_hash.IsNull());
  data->clear();
  file_path->clear();
  const std::string relative_path = "data/" + object_hash.MakePath();
  const std::string url = repo_url_ + "/" + relative_path;
  object_fetcher::ImageSink sink(data, BaseTN::kMaxImageSize,
                                 BaseTN::temporary_directory_, relative_path);
  // The job is given the addresses of url, object_hash and sink, so all three have to live until
  // the download is over.
  download::JobInfo job(&url, true, false, &object_hash, &sink);
  const download::Failures result = download_manager_->Fetch(&job);
  if (result != download::kFailOk) {
    data->clear();
    // As in Download, absence is settled first, before MapDownloadFailure could treat it as a
    // network failure.
    if (job.IsFileNotFound()) return BaseTN::kFailNotFound;
    return object_fetcher::MapDownloadFailure(result, job.http_code(), url);
  }
  if (!sink.Finish()) {
    data->clear();
    return BaseTN::kFailLocalIO;
  }
  *file_path = sink.TakeFile();
  return BaseTN::kFailOk;
}

template <class CatalogT, class HistoryT, class ReflogT>
typename HttpObjectFetcher<CatalogT, HistoryT, ReflogT>::Failures
HttpObjectFetcher<CatalogT, HistoryT, ReflogT>::Download(
    const std::string &relative_path, const bool decompress,
    const bool nocache, const shash::Any *expected_hash,
    std::string *file_path) {
  assert(file_path != NULL);
  file_path->clear();
  std::string tmp_path;
  FILE *f = object_fetcher::NewTempFile(BaseTN::temporary_directory_,
                                        relative_path, &tmp_path);
  if (f == NULL) return BaseTN::kFailLocalIO;

  const std::string url = repo_url_ + "/" + relative_path;
  kelvo::FileSink sink(f);
  download::JobInfo job(&url, decompress, false, expected_hash, &sink);
  job.SetForceNocache(nocache);
  const download::Failures result = download_manager_->Fetch(&job);
  // The stream is closed whatever the download did. A failed download outranks a failed close, as
  // its reason tells the caller more; the file is removed in either case.
  const bool closed = (fclose(f) == 0);
  if (result != download::kFailOk) {
    unlink(tmp_path.c_str());
    // Over "file://" a missing object is no network failure
    if (job.IsFileNotFound()) return BaseTN::kFailNotFound;
    return object_fetcher::MapDownloadFailure(result, job.http_code(), url);
  }
  if (!closed) {
    unlink(tmp_path.c_str());
    return BaseTN::kFailLocalIO;
  }
  *file_path = tmp_path;
  return BaseTN::kFailOk;
}

#endif  // KELVO_OBJECT_FETCHER_IMPL_H_
