#ifndef KELVO_OBJECT_FETCHER_H_
#define KELVO_OBJECT_FETCHER_H_

// One way for repository tools to obtain the top-level objects of a
// repository by content hash (manifest, history, catalogs, reflog), from a
// local directory or over HTTP.  Every fetched object lives in a temporary
// file of its own that the returned object owns and removes when closed;
// only a catalog fetched for reading alone may live in memory instead.
// The fetchers are bound at compile time: the base calls the concrete
// fetcher's FetchManifest and Fetch directly.

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/manifest.h"
#include "kelvo/sql.h"
#include "kelvo/util/pointer.h"

namespace download {
class DownloadManager;
}
namespace signature {
class SignatureManager;
}

struct ObjectFetcherFailures {
  enum Failures {
    kFailOk = 0,
    kFailNotFound,
    kFailLocalIO,
    kFailNetwork,
    kFailDecompression,
    kFailManifestNameMismatch,
    kFailManifestSignatureMismatch,
    kFailBadData,
    kFailUnknown,

    kFailNumEntries
  };
};

const char *Code2Ascii(const ObjectFetcherFailures::Failures error);

// Names the object types a concrete fetcher hands out: CatalogTN,
// HistoryTN and ReflogTN.
template <class ConcreteObjectFetcherT>
struct object_fetcher_traits;

template <class DerivedT>
class AbstractObjectFetcher : public ObjectFetcherFailures {
 public:
  typedef typename object_fetcher_traits<DerivedT>::CatalogTN CatalogTN;
  typedef typename object_fetcher_traits<DerivedT>::HistoryTN HistoryTN;
  typedef typename object_fetcher_traits<DerivedT>::ReflogTN ReflogTN;

  static const std::string kManifestFilename;
  static const std::string kReflogFilename;

  // The owning forms replace what they hold only on success.
  Failures FetchManifest(UniquePtr<manifest::Manifest> *manifest);
  // A null hash stands for the history named by the current manifest.
  Failures FetchHistory(HistoryTN **history,
                        const shash::Any &history_hash = shash::Any());
  Failures FetchHistory(UniquePtr<HistoryTN> *history,
                        const shash::Any &history_hash = shash::Any());
  Failures FetchCatalog(const shash::Any &catalog_hash,
                        const std::string &catalog_path, CatalogTN **catalog,
                        const bool is_nested = false,
                        CatalogTN *parent = NULL);
  Failures FetchCatalog(const shash::Any &catalog_hash,
                        const std::string &catalog_path,
                        UniquePtr<CatalogTN> *catalog,
                        const bool is_nested = false,
                        CatalogTN *parent = NULL);
  // The most memory a catalog read from memory takes, its buffers included
  // while they grow; a catalog that does not fit, at the latest one that
  // inflates to more than this, is read from a file.
  static constexpr size_t kMaxImageSize = 64 * 1024 * 1024;

  // For a catalog that is read and then dropped, never attached, kept or
  // handed on by its path: a fetcher that can inflates it into memory and
  // makes no file (*image holds the bytes and the catalog's database_path()
  // is empty); others, and every fetcher for a catalog that does not fit
  // into kMaxImageSize, fetch it as FetchCatalog does and leave *image
  // empty.  The failures are those of FetchCatalog.
  Failures FetchCatalogImage(const shash::Any &catalog_hash,
                             const std::string &catalog_path,
                             CatalogTN **catalog,
                             sqlite::DatabaseImage *image,
                             const bool is_nested = false,
                             CatalogTN *parent = NULL);
  // Writes the image of an object into a new file of the temporary
  // directory, for a reader that closes it and opens it again later.
  Failures StoreImage(const std::string &image, const shash::Any &hash,
                      std::string *file_path);
  // The reflog must hash to reflog_hash.
  Failures FetchReflog(const shash::Any &reflog_hash, ReflogTN **reflog);
  Failures FetchReflog(const shash::Any &reflog_hash,
                       UniquePtr<ReflogTN> *reflog);

  // The current manifest's history; null when there is none or the
  // manifest cannot be fetched.
  shash::Any GetHistoryHash();
  bool HasHistory() { return !GetHistoryHash().IsNull(); }

 protected:
  // Fetchers that offer FetchImage (object hash, out: the inflated bytes,
  // or the path of a file when they do not fit into kMaxImageSize) set
  // this; the base never asks the others for it.
  static const bool kInflatesIntoMemory = false;

  explicit AbstractObjectFetcher(const std::string &temp_dir)
      : temporary_directory_(temp_dir) {}

  // Removes a fetched copy that is not handed out.  Fetchers without a
  // temporary directory make no files.
  void DiscardFetchedFile(const std::string &path) const;
  // A freshly opened object takes over its file; null gives kFailLocalIO
  // and the file goes.
  template <class ObjectT>
  Failures HandOut(ObjectT *opened, const std::string &path,
                   ObjectT **object);
  // The owning forms: take *raw only on success.
  template <class ObjectT>
  static Failures Adopt(const Failures result, ObjectT *const *raw,
                        UniquePtr<ObjectT> *object);
  DerivedT *derived() { return static_cast<DerivedT *>(this); }

  const std::string temporary_directory_;
};

// A repository directory on local disk.  No signature is checked.
template <class CatalogT, class HistoryT, class ReflogT>
class LocalObjectFetcher
    : public AbstractObjectFetcher<
          LocalObjectFetcher<CatalogT, HistoryT, ReflogT> > {
 protected:
  typedef LocalObjectFetcher<CatalogT, HistoryT, ReflogT> ThisTN;
  typedef AbstractObjectFetcher<ThisTN> BaseTN;

 public:
  typedef typename BaseTN::Failures Failures;

  static const bool kInflatesIntoMemory = true;

  LocalObjectFetcher(const std::string &base_path,
                     const std::string &temp_dir)
      : BaseTN(temp_dir), base_path_(base_path) {}

  using BaseTN::FetchManifest;
  Failures FetchManifest(manifest::Manifest **manifest);
  Failures Fetch(const shash::Any &object_hash, std::string *file_path);
  Failures Fetch(const std::string &relative_path, const bool decompress,
                 const bool nocache, std::string *file_path);
  // The object inflated into *data, or into a temporary file (*file_path)
  // when it does not fit into kMaxImageSize, with the failures of Fetch.
  Failures FetchImage(const shash::Any &object_hash, std::string *data,
                      std::string *file_path);

 private:
  const std::string base_path_;
};

// A repository URL (also "file://"), read through the download manager;
// the manifest's signature and whitelist are verified.
template <class CatalogT, class HistoryT, class ReflogT>
class HttpObjectFetcher
    : public AbstractObjectFetcher<
          HttpObjectFetcher<CatalogT, HistoryT, ReflogT> > {
 protected:
  typedef HttpObjectFetcher<CatalogT, HistoryT, ReflogT> ThisTN;
  typedef AbstractObjectFetcher<ThisTN> BaseTN;

 public:
  typedef typename BaseTN::Failures Failures;

  static const bool kInflatesIntoMemory = true;

  // Neither manager is owned.
  HttpObjectFetcher(const std::string &repo_name, const std::string &repo_url,
                    const std::string &temp_dir,
                    download::DownloadManager *download_mgr,
                    signature::SignatureManager *signature_mgr)
      : BaseTN(temp_dir),
        repo_url_(repo_url),
        repo_name_(repo_name),
        download_manager_(download_mgr),
        signature_manager_(signature_mgr) {}

  using BaseTN::FetchManifest;
  Failures FetchManifest(manifest::Manifest **manifest);
  // The download is checked against the object hash.
  Failures Fetch(const shash::Any &object_hash, std::string *file_path);
  Failures Fetch(const std::string &relative_path, const bool decompress,
                 const bool nocache, std::string *file_path);
  // The object inflated into *data, or into a temporary file (*file_path)
  // when it does not fit into kMaxImageSize, checked and with the failures
  // of Fetch.
  Failures FetchImage(const shash::Any &object_hash, std::string *data,
                      std::string *file_path);
  // expected_hash may be null.
  Failures Download(const std::string &relative_path, const bool decompress,
                    const bool nocache, const shash::Any *expected_hash,
                    std::string *file_path);

 private:
  const std::string repo_url_;
  const std::string repo_name_;
  download::DownloadManager *download_manager_;
  signature::SignatureManager *signature_manager_;
};

template <class CatalogT, class HistoryT, class ReflogT>
struct object_fetcher_traits<LocalObjectFetcher<CatalogT, HistoryT, ReflogT> > {
  typedef CatalogT CatalogTN;
  typedef HistoryT HistoryTN;
  typedef ReflogT ReflogTN;
};

template <class CatalogT, class HistoryT, class ReflogT>
struct object_fetcher_traits<HttpObjectFetcher<CatalogT, HistoryT, ReflogT> > {
  typedef CatalogT CatalogTN;
  typedef HistoryT HistoryTN;
  typedef ReflogT ReflogTN;
};

#include "kelvo/object_fetcher_impl.h"

#endif  // KELVO_OBJECT_FETCHER_H_
