/*
 * Downloads content-addressed objects of a repository into local files and turns them into open
 * history or catalog databases. GetHistory and GetCatalog follow the same path: create a temporary
 * file, fill it through FetchObject, open it, then hand the file over to the opened object. Until
 * that handover, a failure has to remove the file explicitly. OpenFetchedHistory is static and
 * leaves the file with its caller, so code that manages the file itself can share its check.
 */
#include "kelvo/zidevezori_assistant.h"

#include <unistd.h>

#include <cassert>

#include "kelvo/catalog.h"
#include "kelvo/catalog_rw.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/manifest.h"
#include "kelvo/network/download.h"
#include "kelvo/network/sink.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"

namespace zidevezori {

// The hash alone determines the URL below the repository's data directory. On failure whatever was
// written to local_path stays there, and removing it is up to the caller.
bool Assistant::FetchObject(const shash::Any &id,
                            const std::string &local_path) {
  assert(!id.IsNull());

  const std::string url = repository_url_ + "/data/" + id.MakePath();
  kelvo::PathSink pathsink(local_path);
  // The job receives the addresses of the URL, the hash and the sink, so all three must stay alive
  // until Fetch returns.
  download::JobInfo download_info(&url, true, false, &id, &pathsink);
  const download::Failures dl_retval = download_mgr_->Fetch(&download_info);

  if (dl_retval != download::kFailOk) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to download object '%s' (%d - %s)",
             id.ToStringWithSuffix().c_str(), dl_retval,
             download::Code2Ascii(dl_retval));
    return false;
  }
  return true;
}

history::History *Assistant::GetHistory(OpenMode open_mode) {
  const std::string history_path = CreateTempPath(tmp_dir_ + "/history", 0600);
  assert(!history_path.empty());

  const shash::Any history_hash = manifest_->history();
  history::SqliteHistory *history;
  // A null hash in the manifest means that the repository has no history yet, so an empty database
  // is started under its name instead of a download.
  if (history_hash.IsNull()) {
    history = history::SqliteHistory::Create(history_path,
                                             manifest_->repository_name());
    if (history == NULL) {
      LogKelvo(kLogKelvo, kLogStderr, "failed to create history database");
      unlink(history_path.c_str());
      return NULL;
    }
    return history;
  }

  if (!FetchObject(history_hash, history_path)) {
    unlink(history_path.c_str());
    return NULL;
  }
  history = OpenFetchedHistory(history_path, history_hash,
                               open_mode == kOpenReadWrite,
                               manifest_->repository_name());
  // No unlink here, as OpenFetchedHistory has already removed the file when it returns NULL.
  if (history == NULL) return NULL;
  history->TakeDatabaseFileOwnership();
  return history;
}

history::SqliteHistory *Assistant::OpenFetchedHistory(
    const std::string &path, const shash::Any &hash, bool writable,
    const std::string &fqrn) {
  history::SqliteHistory *history =
      writable ? history::SqliteHistory::OpenWritable(path)
               : history::SqliteHistory::Open(path);
  if (history == NULL) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to open history database (%s)",
             path.c_str());
    unlink(path.c_str());
    return NULL;
  }
  if (history->fqrn() != fqrn) {
    LogKelvo(kLogKelvo, kLogStderr,
             "history database %s belongs to '%s', not to '%s'",
             hash.ToStringWithSuffix().c_str(), history->fqrn().c_str(),
             fqrn.c_str());
    // The database is closed before its file is unlinked, and after the message above, which still
    // reads its name.
    delete history;
    unlink(path.c_str());
    return NULL;
  }
  return history;
}

catalog::Catalog *Assistant::GetCatalog(const shash::Any &catalog_hash,
                                        OpenMode open_mode) {
  assert(shash::kSuffixCatalog == catalog_hash.suffix);
  const std::string catalog_path = CreateTempPath(tmp_dir_ + "/catalog", 0600);
  assert(!catalog_path.empty());

  if (!FetchObject(catalog_hash, catalog_path)) {
    unlink(catalog_path.c_str());
    return NULL;
  }

  const std::string catalog_root_path = "";
  catalog::Catalog *catalog;
  if (open_mode == kOpenReadWrite) {
    catalog = catalog::WritableCatalog::AttachFreely(catalog_root_path,
                                                     catalog_path, catalog_hash);
  } else {
    catalog = catalog::Catalog::AttachFreely(catalog_root_path, catalog_path,
                                             catalog_hash);
  }
  if (catalog == NULL) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to open catalog %s (%s)",
             catalog_hash.ToStringWithSuffix().c_str(), catalog_path.c_str());
    unlink(catalog_path.c_str());
    return NULL;
  }
  // From here on the temporary file goes away with the catalog object, so the success path has no
  // unlink.
  catalog->TakeDatabaseFileOwnership();
  return catalog;
}

}  // namespace zidevezori
