/*
 * Finds the newest root catalog of a repository and brings catalog files in through the fetcher as
 * open descriptors. A root context is filled from the mounted root, the cached breadcrumb or the
 * server's manifest, and LoadCatalogByHash then turns its hash into a file. A loaded hash waits in
 * loaded_catalogs_ until ActivateCatalog moves it to mounted_catalogs_. UnloadCatalog takes it out
 * of whichever map it belongs to and settles its pin in the quota manager. Both maps go by
 * mountpoint, so a remount can hold an old and a new root side by side.
 */
#include "kelvo/catalog_mgr_client.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <vector>

#include "kelvo/crypto/signature.h"
#include "kelvo/fetch.h"
#include "kelvo/manifest.h"
#include "kelvo/manifest_fetch.h"
#include "kelvo/quota.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/string.h"

namespace catalog {

ClientCatalogManager::ClientCatalogManager(
    const std::string &repo_name, kelvo::Fetcher *fetcher,
    signature::SignatureManager *signature_mgr, perf::Statistics *statistics,
    const std::string &workspace)
    : AbstractCatalogManager<Catalog>(statistics),
      repo_name_(repo_name),
      fetcher_(fetcher),
      signature_mgr_(signature_mgr),
      workspace_(workspace),
      offline_mode_(false),
      last_manifest_failure_(manifest::kFailOk),
      all_inodes_(0),
      loaded_inodes_(0),
      fixed_alt_root_catalog_(false),
      backoff_throttle_(32, 2000, 10000),
      root_fd_(-1),
      root_read_hook_(NULL),
      root_read_hook_data_(NULL) {
  // Incremented by CachedManifestEnsemble::FetchCertificate, not by the manager itself.
  n_certificate_hits_ = statistics->Register("cache.n_certificate_hits",
                                             "Number of certificate hits");
  n_certificate_misses_ = statistics->Register("cache.n_certificate_misses",
                                               "Number of certificate misses");
}

// Unpins what is still mounted here, because a virtual call made from the base destructor no
// longer reaches this class's UnloadCatalog.
ClientCatalogManager::~ClientCatalogManager() {
  QuotaManager *quota_mgr = fetcher_->cache_mgr()->quota_mgr();
  for (std::map<PathString, shash::Any>::const_iterator i =
           mounted_catalogs_.begin();
       i != mounted_catalogs_.end(); ++i) {
    quota_mgr->Unpin(i->second);
  }
}

// Both members are set before mounting: LoadCatalogByHash reads the flag to choose the root's
// path, and a fixed hash that is not null makes later root queries skip the manifest.
bool ClientCatalogManager::InitFixed(const shash::Any &root_hash,
                                     bool alternative_path) {
  TreeLockGuard lock(this);
  lock.Write();
  fixed_alt_root_catalog_ = alternative_path;
  fixed_root_catalog_ = root_hash;
  return MountCatalog(PathString("", 0), root_hash, NULL) != NULL;
}

// The highest revision wins, and the mounted root wins a tie with the breadcrumb. Example: with
// revision 7 mounted, 9 in the breadcrumb and 8 on the server, the result is the breadcrumb's root
// at 9, returned as kLoadNew with offline_mode_ set.
LoadReturn ClientCatalogManager::GetNewRootCatalogContext(
    CatalogContext *result) {
  result->SetMountpoint(PathString("", 0));

  // The mounted root is read under the read lock, as readers attach nested
  // catalogs meanwhile; the manifest is fetched without the lock, so that
  // they go on while it is.
  MountedRoot mounted;
  ReadMountedRoot(&mounted);

  // A fixed root never changes, so neither breadcrumb nor server is asked and the answer is up to
  // date at once.
  if (!fixed_root_catalog_.IsNull()) {
    result->SetHash(fixed_root_catalog_);
    result->SetRootCtlgLocation(kCtlgLocationMounted);
    result->SetRootCtlgRevision(mounted.revision);
    offline_mode_ = false;
    last_manifest_failure_ = manifest::kFailOk;
    return kLoadUp2Date;
  }

  // Both start out null. If local_newest_hash is still null after a failed manifest fetch, there
  // is no local root to fall back on.
  shash::Any local_newest_hash(shash::kSha1, shash::kSuffixCatalog);
  shash::Any mounted_hash(shash::kSha1, shash::kSuffixCatalog);
  uint64_t local_newest_timestamp = 0;
  uint64_t local_newest_revision = manifest::Breadcrumb::kInvalidRevision;

  const manifest::Breadcrumb breadcrumb =
      fetcher_->cache_mgr()->LoadBreadcrumb(repo_name_);
  if (breadcrumb.IsValid()) {
    local_newest_hash = breadcrumb.catalog_hash;
    local_newest_timestamp = breadcrumb.timestamp;
    local_newest_revision = breadcrumb.revision;
  }
  result->SetRootCtlgLocation(kCtlgLocationBreadcrumb);

  LoadReturn success_code = kLoadNew;
  if (mounted.is_mounted) {
    mounted_hash = mounted.hash;
    // The breadcrumb counts only if it is strictly newer than the mounted root. At 5 against 5 the
    // mounted one stays, and its location later makes LoadCatalogByHash report kLoadUp2Date.
    if ((local_newest_revision == manifest::Breadcrumb::kInvalidRevision) ||
        (local_newest_revision <= mounted.revision)) {
      local_newest_hash = mounted_hash;
      local_newest_revision = mounted.revision;
      if (mounted.last_modified > local_newest_timestamp)
        local_newest_timestamp = mounted.last_modified;
      result->SetRootCtlgLocation(kCtlgLocationMounted);
      success_code = kLoadUp2Date;
    }
  }

  // Owned here until TakeManifestEnsemble hands it to the result; the other ways out delete it.
  CachedManifestEnsemble *ensemble =
      new CachedManifestEnsemble(fetcher_->cache_mgr(), this);
  const manifest::Failures manifest_failure = manifest::Fetch(
      "", repo_name_, local_newest_timestamp, &local_newest_hash,
      signature_mgr_, fetcher_->download_mgr(), ensemble);
  last_manifest_failure_ = manifest_failure;

  if (manifest_failure == manifest::kFailOk) {
    const uint64_t server_revision = ensemble->manifest->revision();
    // An equal revision is not taken from the server, except when both are 0: then the numbers
    // cannot show whether anything changed, and the server's root is taken.
    if ((local_newest_revision == manifest::Breadcrumb::kInvalidRevision) ||
        (server_revision > local_newest_revision) ||
        ((server_revision == 0) && (local_newest_revision == 0))) {
      result->SetHash(ensemble->manifest->catalog_hash());
      result->SetRootCtlgLocation(kCtlgLocationServer);
      result->SetRootCtlgRevision(server_revision);
      // Must be set before the load, as LoadCatalogByHash looks at it to decide on the alternative
      // path of this very root.
      fixed_alt_root_catalog_ = ensemble->manifest->has_alt_catalog_path();
      result->TakeManifestEnsemble(ensemble);
      offline_mode_ = false;
      return kLoadNew;
    }
    // The server may answer with an older revision than the local one, for instance 8 against 9.
    // The local root is kept, and the mismatch counts as offline.
    offline_mode_ = (local_newest_revision != server_revision);
  } else {
    if (local_newest_hash.IsNull()) {
      delete ensemble;
      return kLoadFail;
    }
    offline_mode_ = true;
  }

  result->SetHash(local_newest_hash);
  result->SetRootCtlgRevision(local_newest_revision);
  delete ensemble;
  // The same hash means the same content, so there is nothing new to mount even if the breadcrumb
  // carries a higher revision than the mounted root.
  if (breadcrumb.IsValid() && (breadcrumb.catalog_hash == mounted_hash))
    return kLoadUp2Date;
  return success_code;
}

// Copies the values out so that the caller can go on without the lock. Hash and modification time
// are filled in only with a root mounted, since GetRootCatalog takes the front of a list that must
// not be empty.
void ClientCatalogManager::ReadMountedRoot(MountedRoot *mounted) {
  TreeLockGuard lock(this);
  lock.Read();
  mounted->is_mounted = mounted_catalogs_.count(PathString("", 0)) > 0;
  mounted->revision = GetRevisionNoLock();
  if (mounted->is_mounted) {
    mounted->hash = GetRootCatalog()->hash();
    mounted->last_modified = GetRootCatalog()->GetLastModified();
  }
  // Runs with the read lock still held, so a hook that waits for the write lock would block
  // itself.
  if (root_read_hook_ != NULL) root_read_hook_(*mounted, root_read_hook_data_);
}

std::string ClientCatalogManager::GetCatalogDescription(
    const PathString &mountpoint, const shash::Any &hash) {
  return "file catalog at " + repo_name_ + ":" +
         (mountpoint.IsEmpty() ? "/" : mountpoint.ToString()) + " (" +
         hash.ToString() + ")";
}

LoadReturn ClientCatalogManager::LoadCatalogByHash(CatalogContext *ctx) {
  const std::string catalog_descr =
      GetCatalogDescription(ctx->mountpoint(), ctx->hash());
  std::string alt_root_catalog_path = "";
  if (ctx->IsRootCatalog() && fixed_alt_root_catalog_)
    alt_root_catalog_path = ctx->hash().MakeAlternativePath();

  const LoadReturn load_ret = FetchCatalogByHash(
      ctx->hash(), catalog_descr, alt_root_catalog_path,
      ctx->GetSqlitePathPtr());
  if (load_ret != kLoadNew) return load_ret;

  // Recorded only after a successful fetch; UnloadCatalog looks here for a catalog that never got
  // attached.
  loaded_catalogs_[ctx->mountpoint()] = ctx->hash();
  if (!ctx->IsRootCatalog()) return kLoadNew;

  if (ctx->root_ctlg_location() == kCtlgLocationMounted) return kLoadUp2Date;

  // The breadcrumb is written only once the root's file has been fetched, so a server root that
  // failed to load does not replace the stored one.
  if (ctx->root_ctlg_location() == kCtlgLocationServer) {
    manifest::ManifestEnsemble *ensemble = ctx->manifest_ensemble();
    if ((ensemble != NULL) && (ensemble->manifest != NULL)) {
      if (ensemble->cert_buf != NULL) {
        CacheManager::Label label;
        label.flags = CacheManager::kLabelCertificate;
        label.path = repo_name_;
        fetcher_->cache_mgr()->CommitFromMem(
            CacheManager::LabeledObject(ensemble->manifest->certificate(),
                                        label),
            ensemble->cert_buf, ensemble->cert_size);
      }
      fetcher_->cache_mgr()->StoreBreadcrumb(*ensemble->manifest);
    }
  }
  return kLoadNew;
}

LoadReturn ClientCatalogManager::FetchCatalogByHash(
    const shash::Any &hash, const std::string &name,
    const std::string &alt_catalog_path, std::string *sqlite_path) {
  // Checked ahead of the assert, so that a bad hash ends in a load failure rather than an abort.
  if (!hash.IsValid()) {
    LogKelvo(kLogCache, kLogDebug | kLogSyslogErr,
             "%s: no valid catalog hash, not loaded", name.c_str());
    return kLoadFail;
  }
  assert(hash.suffix == shash::kSuffixCatalog);
  CacheManager::Label label;
  label.path = name;
  label.flags = CacheManager::kLabelCatalog;
  const int fd =
      fetcher_->Fetch(CacheManager::LabeledObject(hash, label), alt_catalog_path);
  if (fd >= 0) {
    // Only the first descriptor is remembered as root_fd_; later fetches leave it alone. The path
    // handed back is the descriptor behind an "@", so descriptor 12 becomes "@12", which
    // ReleaseCatalogFile parses back.
    if (root_fd_ < 0) root_fd_ = fd;
    *sqlite_path = "@" + StringifyInt(fd);
    return kLoadNew;
  }
  // A negative result is a negated error number. Only a full disk or cache is told apart; other
  // errors become kLoadFail.
  if (fd == -ENOSPC) return kLoadNoSpace;
  return kLoadFail;
}

void ClientCatalogManager::StageNestedCatalogByHash(
    const shash::Any &hash, const PathString &mountpoint) {
  // There is nothing to stage under such a hash, and mounting the catalog
  // later fails and logs why.
  if (!hash.IsValid()) return;
  assert(hash.suffix == shash::kSuffixCatalog);
  CacheManager::Label label;
  label.flags = CacheManager::kLabelCatalog;
  label.path = GetCatalogDescription(mountpoint, hash);
  const int fd = fetcher_->Fetch(CacheManager::LabeledObject(hash, label));
  // The fetch is wanted only for what it leaves in the cache, so the descriptor is closed at once.
  // The catalog maps stay untouched, as no tree lock is held here.
  if (fd >= 0) fetcher_->cache_mgr()->Close(fd);
}

void ClientCatalogManager::ReleaseCatalogFile(const CatalogContext &ctx) {
  // The descriptor of the fetch, closed the way the SQLite layer closes it:
  // a shared descriptor loses the fetch's reference only.
  const std::string path = ctx.sqlite_path();
  // A path that is not "@" followed by a number holds no descriptor and is left alone.
  uint64_t fd;
  if (!HasPrefix(path, "@", false) ||
      !String2Uint64Parse(path.substr(1), &fd)) {
    return;
  }
  fetcher_->cache_mgr()->Close(static_cast<int>(fd));
}

Catalog *ClientCatalogManager::CreateCatalog(const PathString &mountpoint,
                                             const shash::Any &catalog_hash,
                                             Catalog *parent_catalog) {
  // Its pin stays with the loaded catalogs until the catalog is attached: a
  // new root is created while the old one still holds the root's place.
  return new Catalog(mountpoint, catalog_hash, parent_catalog);
}

// loaded_inodes_ sums the entries each catalog holds itself, while all_inodes_ comes from the
// root's counters alone. A root with 100 own entries and a nested catalog with 40 give 140 loaded,
// and 100 again once the nested one is unloaded.
void ClientCatalogManager::ActivateCatalog(Catalog *catalog) {
  mounted_catalogs_[catalog->mountpoint()] = catalog->hash();
  loaded_catalogs_.erase(catalog->mountpoint());
  const Counters &counters = catalog->GetCounters();
  if (catalog->IsRoot()) all_inodes_ = counters.GetAllEntries();
  loaded_inodes_ += counters.GetSelfEntries();
}

void ClientCatalogManager::UnloadCatalog(const Catalog *catalog) {
  // An attached catalog is recorded as mounted, one that never got attached
  // (a failed open, a new root that is not taken) as loaded. Both can exist
  // at the same place during a remount.
  const CatalogList &attached = GetCatalogs();
  // Compared by pointer, as two catalogs can share a mountpoint and even a hash. The catalog must
  // therefore still be in the list when an attached one is unloaded.
  const bool is_attached =
      std::find(attached.begin(), attached.end(), catalog) != attached.end();
  std::map<PathString, shash::Any> *own =
      is_attached ? &mounted_catalogs_ : &loaded_catalogs_;
  const std::map<PathString, shash::Any> &other =
      is_attached ? loaded_catalogs_ : mounted_catalogs_;
  const PathString &mountpoint = catalog->mountpoint();
  std::map<PathString, shash::Any>::iterator iter = own->find(mountpoint);
  // The entry may already belong to another catalog at this mountpoint, so it goes only if the
  // hash matches.
  if ((iter != own->end()) && (iter->second == catalog->hash()))
    own->erase(iter);
  // Pins go by hash: the other catalog at this place may be the same file
  std::map<PathString, shash::Any>::const_iterator other_iter =
      other.find(mountpoint);
  if ((other_iter == other.end()) || (other_iter->second != catalog->hash()))
    fetcher_->cache_mgr()->quota_mgr()->Unpin(catalog->hash());
  // Only ActivateCatalog adds to this sum, so a catalog that was never attached has nothing to
  // subtract.
  if (is_attached) {
    const Counters &counters = catalog->GetCounters();
    loaded_inodes_ -= counters.GetSelfEntries();
  }
}

// Reads the map instead of the root catalog, so that a call before any root is mounted returns a
// default hash.
shash::Any ClientCatalogManager::GetRootHash() {
  TreeLockGuard lock(this);
  lock.Read();
  shash::Any result;
  std::map<PathString, shash::Any>::const_iterator iter =
      mounted_catalogs_.find(PathString("", 0));
  if (iter != mounted_catalogs_.end()) result = iter->second;
  return result;
}

// A line "<name N" blocks the revisions below N. For a repository named abc, "<abc 12" blocks 11
// but not 12. Lines of another form are skipped.
bool ClientCatalogManager::IsRevisionBlacklisted() {
  uint64_t revision;
  {
    TreeLockGuard lock(this);
    lock.Read();
    revision = GetRevisionNoLock();
  }

  const std::vector<std::string> blacklist = signature_mgr_->GetBlacklist();
  for (unsigned i = 0; i < blacklist.size(); ++i) {
    const std::string &line = blacklist[i];
    // At least "<", the name and one more character must be there, which keeps line[pos] below in
    // range.
    if ((line.length() < repo_name_.length() + 2) || (line[0] != '<'))
      continue;
    if (line.compare(1, repo_name_.length(), repo_name_) != 0) continue;
    size_t pos = 1 + repo_name_.length();
    // Without a blank right after the name, a line for abcd would also match the repository abc.
    if ((line[pos] != ' ') && (line[pos] != '\t')) continue;
    while ((pos < line.length()) && ((line[pos] == ' ') || (line[pos] == '\t')))
      ++pos;
    uint64_t rev;
    if (!String2Uint64Parse(line.substr(pos), &rev)) continue;
    if (revision < rev) return true;
  }
  return false;
}

// Asks the cache manager alone and counts a hit or a miss. LoadCatalogByHash commits certificates
// with the same flag and repository name.
void CachedManifestEnsemble::FetchCertificate(const shash::Any &hash) {
  CacheManager::Label label;
  label.flags |= CacheManager::kLabelCertificate;
  label.path = catalog_mgr_->repo_name();
  uint64_t size;
  const bool retval = cache_mgr_->Open2Mem(
      CacheManager::LabeledObject(hash, label), &cert_buf, &size);
  cert_size = static_cast<unsigned>(size);
  if (retval)
    catalog_mgr_->n_certificate_hits_->Inc();
  else
    catalog_mgr_->n_certificate_misses_->Inc();
}

}  // namespace catalog
