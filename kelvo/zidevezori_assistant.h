#ifndef KELVO_ZIDEVEZORI_ASSISTANT_H_
#define KELVO_ZIDEVEZORI_ASSISTANT_H_

#include <string>

#include "kelvo/crypto/hash.h"

namespace catalog {
class Catalog;
}
namespace download {
class DownloadManager;
}
namespace history {
class History;
class SqliteHistory;
}
namespace manifest {
class Manifest;
}

namespace zidevezori {

// Fetches a repository's catalogs and history database by content hash into
// temporary files and opens them. The download manager and the manifest
// belong to the caller.
class Assistant {
 public:
  enum OpenMode {
    kOpenReadOnly = 0,
    kOpenReadWrite,
  };

  Assistant(download::DownloadManager *download_mgr,
            manifest::Manifest *manifest, const std::string &repository_url,
            const std::string &tmp_dir)
      : download_mgr_(download_mgr),
        manifest_(manifest),
        repository_url_(repository_url),
        tmp_dir_(tmp_dir) {}

  // The caller owns the results, which delete their temporary files; NULL
  // after an error line when the object cannot be fetched or opened.
  history::History *GetHistory(OpenMode open_mode);
  // A catalog::WritableCatalog in read-write mode.
  catalog::Catalog *GetCatalog(const shash::Any &catalog_hash,
                               OpenMode open_mode);
  bool FetchObject(const shash::Any &id, const std::string &local_path);

  // Opens a downloaded history database and checks that it belongs to the
  // repository `fqrn`; on failure the file is removed and NULL returned after
  // an error line.
  static history::SqliteHistory *OpenFetchedHistory(
      const std::string &path, const shash::Any &hash, bool writable,
      const std::string &fqrn);

 private:
  download::DownloadManager *download_mgr_;
  manifest::Manifest *manifest_;
  std::string repository_url_;
  std::string tmp_dir_;
};

}  // namespace zidevezori

#endif  // KELVO_ZIDEVEZORI_ASSISTANT_H_
