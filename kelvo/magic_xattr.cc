#include "kelvo/magic_xattr.h"

#include <errno.h>
#include <stdio.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kelvo/cache.h"
#include "kelvo/catalog_mgr_client.h"
#include "kelvo/compression/compression.h"
#include "kelvo/crypto/signature.h"
#include "kelvo/fetch.h"
#include "kelvo/file_chunk.h"
#include "kelvo/manifest.h"
#include "kelvo/mountpoint.h"
#include "kelvo/network/download.h"
#include "kelvo/quota.h"
#include "kelvo/statistics.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/string.h"

namespace {

// Proxy and host URLs may carry credentials ("http://user:pass@host"); any
// user of the mount can read these attributes, so the user information is
// replaced by "***".
std::string HideUserInfo(const std::string &url) {
  size_t authority_begin = url.find("://");
  authority_begin =
      (authority_begin == std::string::npos) ? 0 : authority_begin + 3;
  size_t authority_end = url.find('/', authority_begin);
  if (authority_end == std::string::npos) authority_end = url.length();
  const size_t at = url.rfind('@', authority_end);
  if ((at == std::string::npos) || (at < authority_begin)) return url;
  return url.substr(0, authority_begin) + "***" + url.substr(at);
}

std::string CurrentHost(download::DownloadManager *download_mgr) {
  std::vector<std::string> host_chain;
  unsigned current_host = 0;
  download_mgr->GetHostInfo(&host_chain, NULL, &current_host);
  if (host_chain.empty()) return "";
  return host_chain[current_host % host_chain.size()];
}

int64_t CounterValue(MountPoint *mount_point, const std::string &name) {
  perf::Counter *counter = mount_point->statistics()->Lookup(name);
  return (counter == NULL) ? 0 : counter->Get();
}

// One page per group boundary beyond the page size.
std::vector<std::string> ProxyPages(download::DownloadManager *download_mgr) {
  std::vector<std::string> pages;
  std::vector<std::vector<download::DownloadManager::ProxyInfo> > proxy_chain;
  unsigned current_group;
  unsigned fallback_group;
  download_mgr->GetProxyInfo(&proxy_chain, &current_group, &fallback_group);
  std::string page;
  for (unsigned i = 0; i < proxy_chain.size(); ++i) {
    for (unsigned j = 0; j < proxy_chain[i].size(); ++j)
      page += HideUserInfo(proxy_chain[i][j].url) + "\n";
    if (page.size() > BaseMagicXattr::kMaxCharsPerPage) {
      pages.push_back(page);
      page.clear();
    }
  }
  if (!page.empty() || pages.empty()) pages.push_back(page);
  return pages;
}

}  // anonymous namespace

//------------------------------------------------------------------------------
// The base and the manager

BaseMagicXattr::BaseMagicXattr()
    : xattr_mgr_(NULL), dirent_(NULL), is_protected_(false) {
  const int retval = pthread_mutex_init(&access_mutex_, NULL);
  assert(retval == 0);
}

BaseMagicXattr::~BaseMagicXattr() { pthread_mutex_destroy(&access_mutex_); }

void BaseMagicXattr::Lock(const PathString &path,
                          catalog::DirectoryEntry *dirent) {
  const int retval = pthread_mutex_lock(&access_mutex_);
  assert(retval == 0);
  path_ = path;
  dirent_ = dirent;
}

void BaseMagicXattr::Release() {
  const int retval = pthread_mutex_unlock(&access_mutex_);
  assert(retval == 0);
}

bool BaseMagicXattr::PrepareValueFencedProtected(gid_t gid) {
  assert(xattr_mgr_->is_frozen());
  if (is_protected_ && !xattr_mgr_->IsPrivilegedGid(gid)) return false;
  return PrepareValueFenced();
}

std::pair<bool, std::string> BaseMagicXattr::GetValue(
    int32_t requested_page, const MagicXattrMode mode) {
  assert(requested_page >= -1);
  result_pages_.clear();
  FinalizeValue();
  const int32_t num_pages = static_cast<int32_t>(result_pages_.size());
  const std::string n = StringifyInt(num_pages);

  switch (mode) {
    case kXattrMachineMode:
      if (requested_page >= num_pages) return std::make_pair(false, "");
      if (requested_page == -1) return std::make_pair(true, "num_pages, " + n);
      return std::make_pair(true, result_pages_[requested_page]);
    case kXattrHumanMode:
      if (requested_page >= num_pages) {
        return std::make_pair(
            true, "Page requested does not exists. There are " + n +
                      " pages available.\n"
                      "Access them with xattr~<page_num> (machine-readable "
                      "mode) or xattr@<page_num> (human-readable mode).\n"
                      "Use xattr@? or xattr~? to get extra info about the "
                      "attribute");
      }
      if (requested_page == -1) {
        return std::make_pair(
            true,
            "Access xattr with xattr~<page_num> (machine-readable mode) or "
            " xattr@<page_num> (human-readable mode).\nPages available: " +
                n);
      }
      return std::make_pair(
          true, "# Access page at idx: " + StringifyInt(requested_page) +
                    ". Total num pages: " + n +
                    " (access other pages: xattr~<page_num>, starting "
                    " with 0; number of pages available: xattr~?)\n" +
                    result_pages_[requested_page]);
    default:
      PANIC(kLogKelvo, kLogStderr | kLogSyslogErr,
            "Unknown mode of magic xattr requested: %d", mode);
  }
}

MagicXattrRAIIWrapper::MagicXattrRAIIWrapper(BaseMagicXattr *ptr,
                                             const PathString &path,
                                             catalog::DirectoryEntry *dirent)
    : ptr_(ptr) {
  if (ptr_ != NULL) ptr_->Lock(path, dirent);
}

MagicXattrManager::MagicXattrManager(
    MountPoint *mount_point, EVisibility visibility,
    const std::set<std::string> &protected_xattrs,
    const std::set<gid_t> &privileged_xattr_gids)
    : mount_point_(mount_point),
      visibility_(visibility),
      protected_xattrs_(protected_xattrs),
      privileged_xattr_gids_(privileged_xattr_gids),
      is_frozen_(false) {
  Register("user.catalog_counters", new CatalogCountersMagicXattr());
  Register("user.external_host", new ExternalHostMagicXattr());
  Register("user.external_timeout", new ExternalTimeoutMagicXattr());
  Register("user.fqrn", new FqrnMagicXattr());
  Register("user.host", new HostMagicXattr());
  Register("user.host_list", new HostListMagicXattr());
  Register("user.ncleanup24", new NCleanup24MagicXattr());
  Register("user.nclg", new NClgMagicXattr());
  Register("user.ndiropen", new NDirOpenMagicXattr());
  Register("user.ndownload", new NDownloadMagicXattr());
  Register("user.nioerr", new NIOErrMagicXattr());
  Register("user.nopen", new NOpenMagicXattr());
  Register("user.hitrate", new HitrateMagicXattr());
  Register("user.logbuffer", new LogBufferXattr());
  Register("user.proxy", new ProxyMagicXattr());
  Register("user.proxy_list", new ProxyListMagicXattr());
  Register("user.proxy_list_external", new ProxyListExternalMagicXattr());
  Register("user.pubkeys", new PubkeysMagicXattr());
  Register("user.repo_counters", new RepoCountersMagicXattr());
  Register("user.repo_metainfo", new RepoMetainfoMagicXattr());
  Register("user.revision", new RevisionMagicXattr());
  Register("user.root_hash", new RootHashMagicXattr());
  Register("user.rx", new RxMagicXattr());
  Register("user.speed", new SpeedMagicXattr());
  Register("user.tag", new TagMagicXattr());
  Register("user.timeout", new TimeoutMagicXattr());
  Register("user.timeout_direct", new TimeoutDirectMagicXattr());
  Register("user.timestamp_last_ioerr", new TimestampLastIOErrMagicXattr());
  Register("user.usedfd", new UsedFdMagicXattr());
  Register("user.useddirp", new UsedDirPMagicXattr());
  Register("user.version", new VersionMagicXattr());

  Register("user.hash", new HashMagicXattr());
  Register("user.lhash", new LHashMagicXattr());

  Register("user.chunk_list", new ChunkListMagicXattr());
  Register("user.chunks", new ChunksMagicXattr());
  Register("user.compression", new CompressionMagicXattr());
  Register("user.direct_io", new DirectIoMagicXattr());
  Register("user.external_file", new ExternalFileMagicXattr());

  Register("user.rawlink", new RawlinkMagicXattr());
  Register("xfsroot.rawlink", new RawlinkMagicXattr());

  Register("user.authz", new AuthzMagicXattr());
  Register("user.external_url", new ExternalURLMagicXattr());
}

MagicXattrManager::~MagicXattrManager() {
  std::map<std::string, BaseMagicXattr *>::iterator i;
  for (i = xattr_list_.begin(); i != xattr_list_.end(); ++i) delete i->second;
}

void MagicXattrManager::Register(const std::string &name,
                                 BaseMagicXattr *magic_xattr) {
  assert(!is_frozen_);
  if (xattr_list_.find(name) != xattr_list_.end()) {
    PANIC(kLogKelvo, kLogSyslogErr,
          "Magic extended attribute with name %s already registered",
          name.c_str());
  }
  magic_xattr->xattr_mgr_ = this;
  xattr_list_[name] = magic_xattr;
  if (protected_xattrs_.find(name) != protected_xattrs_.end())
    magic_xattr->MarkProtected();
}

std::string MagicXattrManager::GetListString(catalog::DirectoryEntry *dirent) {
  if (visibility_ == kVisibilityNever) return "";
  if ((visibility_ == kVisibilityRootOnly) && !dirent->name().IsEmpty())
    return "";

  std::string result;
  std::map<std::string, BaseMagicXattr *>::iterator i;
  for (i = xattr_list_.begin(); i != xattr_list_.end(); ++i) {
    const MagicXattrFlavor flavor = i->second->GetXattrFlavor();
    bool listed;
    switch (flavor) {
      case kXattrBase:
        listed = true;
        break;
      case kXattrWithHash:
        listed = !dirent->checksum().IsNull();
        break;
      case kXattrRegular:
        listed = dirent->IsRegular();
        break;
      case kXattrExternal:
        listed = dirent->IsRegular() && dirent->IsExternalFile();
        break;
      case kXattrSymlink:
        listed = dirent->IsLink();
        break;
      case kXattrAuthz:
        listed = mount_point_->has_membership_req();
        break;
      default:
        PANIC(kLogKelvo, kLogSyslogErr, "unknown magic xattr flavor");
    }
    if (listed) {
      result += i->first;
      result.push_back('\0');
    }
  }
  return result;
}

BaseMagicXattr *MagicXattrManager::GetLocked(const std::string &name,
                                             PathString path,
                                             catalog::DirectoryEntry *dirent) {
  std::map<std::string, BaseMagicXattr *>::iterator i = xattr_list_.find(name);
  if (i == xattr_list_.end()) return NULL;
  i->second->Lock(path, dirent);
  return i->second;
}

bool MagicXattrManager::IsPrivilegedGid(gid_t gid) const {
  return privileged_xattr_gids_.find(gid) != privileged_xattr_gids_.end();
}

void MagicXattrManager::SanityCheckProtectedXattrs() {
  std::vector<std::string> unknown;
  std::set<std::string>::const_iterator i;
  for (i = protected_xattrs_.begin(); i != protected_xattrs_.end(); ++i) {
    if (xattr_list_.find(*i) == xattr_list_.end()) unknown.push_back(*i);
  }
  if (!unknown.empty()) {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslogWarn,
             "Following KELVO_XATTR_PROTECTED_XATTRS are set but not "
             "recognized: %s",
             JoinStrings(unknown, ",").c_str());
  }
  if (!privileged_xattr_gids_.empty()) {
    std::vector<std::string> gids;
    std::set<gid_t>::const_iterator j;
    for (j = privileged_xattr_gids_.begin(); j != privileged_xattr_gids_.end();
         ++j) {
      gids.push_back(StringifyUint(*j));
    }
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslog,
             "Following KELVO_XATTR_PRIVILEGED_GIDS are set: %s",
             JoinStrings(gids, ",").c_str());
  }
}

//------------------------------------------------------------------------------
// The attributes

bool AuthzMagicXattr::PrepareValueFenced() {
  return xattr_mgr_->mount_point()->has_membership_req();
}

void AuthzMagicXattr::FinalizeValue() {
  result_pages_.push_back(xattr_mgr_->mount_point()->membership_req());
}

bool CatalogCountersMagicXattr::PrepareValueFenced() {
  counters_ = xattr_mgr_->mount_point()->catalog_mgr()->LookupCounters(
      path_, &subcatalog_path_, &hash_);
  return true;
}

void CatalogCountersMagicXattr::FinalizeValue() {
  std::string res = "catalog_hash: " + hash_.ToString() + "\n";
  res += "catalog_mountpoint: " + subcatalog_path_ + "\n";
  res += counters_.GetCsvMap();
  result_pages_.push_back(res);
}

// A chunked file whose chunks can't be listed has no chunk attributes.
static bool ListChunks(MountPoint *mount_point, const PathString &path,
                       const catalog::DirectoryEntry *dirent,
                       FileChunkList *chunks) {
  if (!mount_point->catalog_mgr()->ListFileChunks(
          path, dirent->hash_algorithm(), chunks) ||
      chunks->IsEmpty()) {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr,
             "file %s is marked as 'chunked', but no chunks found.",
             path.c_str());
    return false;
  }
  return true;
}

bool ChunkListMagicXattr::PrepareValueFenced() {
  chunk_list_.clear();
  const std::string header = "hash,offset,size\n";
  std::string chunk_list = header;
  if (!dirent_->IsRegular()) {
    chunk_list_.push_back(chunk_list);
    return false;
  }
  if (dirent_->IsChunkedFile()) {
    FileChunkList chunks;
    if (!ListChunks(xattr_mgr_->mount_point(), path_, dirent_, &chunks))
      return false;
    for (size_t i = 0; i < chunks.size(); ++i) {
      chunk_list += chunks.AtPtr(i)->content_hash().ToString() + ",";
      chunk_list += StringifyInt(chunks.AtPtr(i)->offset()) + ",";
      chunk_list += StringifyUint(chunks.AtPtr(i)->size()) + "\n";
      if (chunk_list.size() > kMaxCharsPerPage) {
        chunk_list_.push_back(chunk_list);
        chunk_list = header;
      }
    }
  } else {
    chunk_list += dirent_->checksum().ToString() + ",0," +
                  StringifyUint(dirent_->size()) + "\n";
  }
  if (chunk_list.size() > header.size()) chunk_list_.push_back(chunk_list);
  return true;
}

void ChunkListMagicXattr::FinalizeValue() { result_pages_ = chunk_list_; }

bool ChunksMagicXattr::PrepareValueFenced() {
  if (!dirent_->IsRegular()) return false;
  if (!dirent_->IsChunkedFile()) {
    n_chunks_ = 1;
    return true;
  }
  FileChunkList chunks;
  if (!ListChunks(xattr_mgr_->mount_point(), path_, dirent_, &chunks))
    return false;
  n_chunks_ = chunks.size();
  return true;
}

void ChunksMagicXattr::FinalizeValue() {
  result_pages_.push_back(StringifyUint(n_chunks_));
}

bool CompressionMagicXattr::PrepareValueFenced() {
  return dirent_->IsRegular();
}

void CompressionMagicXattr::FinalizeValue() {
  result_pages_.push_back(
      zlib::AlgorithmName(dirent_->compression_algorithm()));
}

bool DirectIoMagicXattr::PrepareValueFenced() { return dirent_->IsRegular(); }

void DirectIoMagicXattr::FinalizeValue() {
  result_pages_.push_back(dirent_->IsDirectIo() ? "1" : "0");
}

bool ExternalFileMagicXattr::PrepareValueFenced() {
  return dirent_->IsRegular();
}

void ExternalFileMagicXattr::FinalizeValue() {
  result_pages_.push_back(dirent_->IsExternalFile() ? "1" : "0");
}

void ExternalHostMagicXattr::FinalizeValue() {
  const std::string host =
      CurrentHost(xattr_mgr_->mount_point()->external_download_mgr());
  result_pages_.push_back(host.empty() ? "internal error: no hosts defined"
                                       : HideUserInfo(host));
}

void ExternalTimeoutMagicXattr::FinalizeValue() {
  unsigned seconds;
  unsigned seconds_direct;
  xattr_mgr_->mount_point()->external_download_mgr()->GetTimeout(
      &seconds, &seconds_direct);
  result_pages_.push_back(StringifyUint(seconds_direct));
}

bool ExternalURLMagicXattr::PrepareValueFenced() {
  return dirent_->IsRegular() && dirent_->IsExternalFile();
}

void ExternalURLMagicXattr::FinalizeValue() {
  download::DownloadManager *download_mgr =
      xattr_mgr_->mount_point()->external_download_mgr();
  const std::string host =
      (download_mgr == NULL) ? "" : CurrentHost(download_mgr);
  if (host.empty()) {
    result_pages_.push_back("");
    return;
  }
  result_pages_.push_back(HideUserInfo(host) + path_.ToString());
}

void FqrnMagicXattr::FinalizeValue() {
  result_pages_.push_back(xattr_mgr_->mount_point()->fqrn());
}

bool HashMagicXattr::PrepareValueFenced() {
  return !dirent_->checksum().IsNull();
}

void HashMagicXattr::FinalizeValue() {
  result_pages_.push_back(dirent_->checksum().ToString());
}

void HitrateMagicXattr::FinalizeValue() {
  MountPoint *mount_point = xattr_mgr_->mount_point();
  const int64_t n_invocations =
      CounterValue(mount_point, "fetch.n_invocations");
  if (n_invocations == 0) {
    result_pages_.push_back("n/a");
    return;
  }
  const int64_t n_downloads = CounterValue(mount_point, "fetch.n_downloads");
  const float hitrate =
      100.0f * (1.0f - (static_cast<float>(n_downloads) /
                        static_cast<float>(n_invocations)));
  char buf[32];
  snprintf(buf, sizeof(buf), "%.3f", hitrate);
  result_pages_.push_back(buf);
}

void HostMagicXattr::FinalizeValue() {
  const std::string host =
      CurrentHost(xattr_mgr_->mount_point()->download_mgr());
  result_pages_.push_back(host.empty() ? "internal error: no hosts defined"
                                       : HideUserInfo(host));
}

void HostListMagicXattr::FinalizeValue() {
  std::vector<std::string> host_chain;
  unsigned current_host = 0;
  xattr_mgr_->mount_point()->download_mgr()->GetHostInfo(&host_chain, NULL,
                                                         &current_host);
  if (host_chain.empty()) {
    result_pages_.push_back("internal error: no hosts defined");
    return;
  }
  std::string result;
  for (unsigned i = 0; i < host_chain.size(); ++i) {
    if (i > 0) result += ";";
    result += HideUserInfo(
        host_chain[(current_host + i) % host_chain.size()]);
  }
  result_pages_.push_back(result);
}

bool LHashMagicXattr::PrepareValueFenced() {
  return !dirent_->checksum().IsNull();
}

void LHashMagicXattr::FinalizeValue() {
  MountPoint *mount_point = xattr_mgr_->mount_point();
  CacheManager *cache_mgr = mount_point->file_system()->cache_mgr();
  CacheManager::Label label;
  label.path = path_.ToString();
  if (mount_point->catalog_mgr()->volatile_flag())
    label.flags |= CacheManager::kLabelVolatile;
  const int fd = cache_mgr->Open(
      CacheManager::LabeledObject(dirent_->checksum(), label));
  if (fd < 0) {
    result_pages_.push_back("Not in cache");
    return;
  }
  shash::Any hash(dirent_->checksum().algorithm);
  const int retval = cache_mgr->ChecksumFd(fd, &hash);
  cache_mgr->Close(fd);
  if (retval != 0) {
    result_pages_.push_back("I/O error (" + StringifyInt(retval) + ")");
    return;
  }
  result_pages_.push_back(hash.ToString());
}

LogBufferXattr::LogBufferXattr() : throttle_(1, 500, 2000) {}

void LogBufferXattr::FinalizeValue() {
  throttle_.Throttle();
  const std::vector<LogBufferEntry> buffer = GetLogBuffer();
  std::string result;
  for (std::vector<LogBufferEntry>::const_reverse_iterator i = buffer.rbegin();
       i != buffer.rend(); ++i) {
    std::string message = i->message;
    if (message.size() > kMaxLogLine) {
      message.resize(kMaxLogLine);
      message += " <snip>";
    }
    result += "[" + StringifyLocalTime(i->timestamp) + "] " + message + "\n";
  }
  result_pages_.push_back(result);
}

void NCleanup24MagicXattr::FinalizeValue() {
  QuotaManager *quota_mgr =
      xattr_mgr_->mount_point()->file_system()->cache_mgr()->quota_mgr();
  if (!quota_mgr->HasCapability(QuotaManager::kCapIntrospectCleanupRate)) {
    result_pages_.push_back(StringifyInt(-1));
    return;
  }
  const uint64_t period_s = 24 * 60 * 60;
  result_pages_.push_back(StringifyUint(quota_mgr->GetCleanupRate(period_s)));
}

bool NClgMagicXattr::PrepareValueFenced() {
  n_catalogs_ = xattr_mgr_->mount_point()->catalog_mgr()->GetNumCatalogs();
  return true;
}

void NClgMagicXattr::FinalizeValue() {
  result_pages_.push_back(StringifyInt(n_catalogs_));
}

void NDirOpenMagicXattr::FinalizeValue() {
  result_pages_.push_back(
      StringifyInt(xattr_mgr_->mount_point()->file_system()->n_fs_dir_open()
                       ->Get()));
}

void NDownloadMagicXattr::FinalizeValue() {
  result_pages_.push_back(StringifyInt(
      CounterValue(xattr_mgr_->mount_point(), "fetch.n_downloads")));
}

void NIOErrMagicXattr::FinalizeValue() {
  result_pages_.push_back(StringifyInt(
      xattr_mgr_->mount_point()->file_system()->io_error_info()->count()));
}

void NOpenMagicXattr::FinalizeValue() {
  result_pages_.push_back(StringifyInt(
      xattr_mgr_->mount_point()->file_system()->n_fs_open()->Get()));
}

void ProxyMagicXattr::FinalizeValue() {
  std::vector<std::vector<download::DownloadManager::ProxyInfo> > proxy_chain;
  unsigned current_group;
  unsigned fallback_group;
  xattr_mgr_->mount_point()->download_mgr()->GetProxyInfo(
      &proxy_chain, &current_group, &fallback_group);
  if ((current_group < proxy_chain.size()) &&
      !proxy_chain[current_group].empty()) {
    result_pages_.push_back(HideUserInfo(proxy_chain[current_group][0].url));
  } else {
    result_pages_.push_back("DIRECT");
  }
}

void ProxyListMagicXattr::FinalizeValue() {
  result_pages_ = ProxyPages(xattr_mgr_->mount_point()->download_mgr());
}

void ProxyListExternalMagicXattr::FinalizeValue() {
  result_pages_ =
      ProxyPages(xattr_mgr_->mount_point()->external_download_mgr());
}

bool PubkeysMagicXattr::PrepareValueFenced() {
  pubkeys_ = xattr_mgr_->mount_point()->signature_mgr()
                 ->GetActivePubkeysAsVector();
  return true;
}

void PubkeysMagicXattr::FinalizeValue() {
  std::string page;
  for (unsigned i = 0; i < pubkeys_.size(); ++i) {
    if (!page.empty() &&
        (page.size() + pubkeys_[i].size() >= kMaxCharsPerPage)) {
      result_pages_.push_back(page);
      page.clear();
    }
    page += pubkeys_[i];
  }
  if (!page.empty()) result_pages_.push_back(page);
}

bool RawlinkMagicXattr::PrepareValueFenced() { return dirent_->IsLink(); }

void RawlinkMagicXattr::FinalizeValue() {
  result_pages_.push_back(dirent_->symlink().ToString());
}

bool RepoCountersMagicXattr::PrepareValueFenced() {
  counters_ = xattr_mgr_->mount_point()->catalog_mgr()->GetRootCatalog()
                  ->GetCounters();
  return true;
}

void RepoCountersMagicXattr::FinalizeValue() {
  result_pages_.push_back(counters_.GetCsvMap());
}

bool RepoMetainfoMagicXattr::PrepareValueFenced() {
  metainfo_hash_ = shash::Any();
  manifest::Manifest *manifest =
      xattr_mgr_->mount_point()->catalog_mgr()->manifest();
  if (manifest == NULL) {
    error_reason_ = "manifest not available";
    return true;
  }
  metainfo_hash_ = manifest->meta_info();
  if (metainfo_hash_.IsNull()) error_reason_ = "metainfo not available";
  return true;
}

void RepoMetainfoMagicXattr::FinalizeValue() {
  if (metainfo_hash_.IsNull()) {
    result_pages_.push_back(error_reason_);
    return;
  }
  MountPoint *mount_point = xattr_mgr_->mount_point();
  CacheManager::Label label;
  label.flags = CacheManager::kLabelMetainfo;
  label.path =
      mount_point->fqrn() + "(" + metainfo_hash_.ToString() + ")";
  const int fd = mount_point->fetcher()->Fetch(
      CacheManager::LabeledObject(metainfo_hash_, label));
  if (fd < 0) {
    result_pages_.push_back("Failed to open metadata file");
    return;
  }
  CacheManager *cache_mgr = mount_point->file_system()->cache_mgr();
  const int64_t size = cache_mgr->GetSize(fd);
  if ((size < 0) || (static_cast<uint64_t>(size) > kMaxMetainfoLength)) {
    cache_mgr->Close(fd);
    result_pages_.push_back("Failed to open: metadata file is too big");
    return;
  }
  std::string buffer(kMaxMetainfoLength, '\0');
  const int64_t bytes = cache_mgr->Pread(fd, &buffer[0], kMaxMetainfoLength, 0);
  cache_mgr->Close(fd);
  if (bytes < 0) {
    result_pages_.push_back("Failed to read metadata file");
    return;
  }
  buffer.resize(static_cast<size_t>(bytes));
  result_pages_.push_back(buffer);
}

bool RevisionMagicXattr::PrepareValueFenced() {
  revision_ = xattr_mgr_->mount_point()->catalog_mgr()->GetRevision();
  return true;
}

void RevisionMagicXattr::FinalizeValue() {
  result_pages_.push_back(StringifyUint(revision_));
}

bool RootHashMagicXattr::PrepareValueFenced() {
  root_hash_ = xattr_mgr_->mount_point()->catalog_mgr()->GetRootHash();
  return true;
}

void RootHashMagicXattr::FinalizeValue() {
  result_pages_.push_back(root_hash_.ToString());
}

void RxMagicXattr::FinalizeValue() {
  const int64_t rx =
      CounterValue(xattr_mgr_->mount_point(), "download.sz_transferred_bytes");
  result_pages_.push_back(StringifyInt(rx / 1024));
}

void SpeedMagicXattr::FinalizeValue() {
  MountPoint *mount_point = xattr_mgr_->mount_point();
  const int64_t rx = CounterValue(mount_point, "download.sz_transferred_bytes");
  const int64_t time = CounterValue(mount_point, "download.sz_transfer_time");
  if (time == 0) {
    result_pages_.push_back("n/a");
    return;
  }
  result_pages_.push_back(StringifyInt((rx / 1024) * 1000 / time));
}

bool TagMagicXattr::PrepareValueFenced() {
  tag_ = xattr_mgr_->mount_point()->repository_tag();
  return true;
}

void TagMagicXattr::FinalizeValue() { result_pages_.push_back(tag_); }

void TimeoutMagicXattr::FinalizeValue() {
  unsigned seconds;
  unsigned seconds_direct;
  xattr_mgr_->mount_point()->download_mgr()->GetTimeout(&seconds,
                                                        &seconds_direct);
  result_pages_.push_back(StringifyUint(seconds));
}

void TimeoutDirectMagicXattr::FinalizeValue() {
  unsigned seconds;
  unsigned seconds_direct;
  xattr_mgr_->mount_point()->download_mgr()->GetTimeout(&seconds,
                                                        &seconds_direct);
  result_pages_.push_back(StringifyUint(seconds_direct));
}

void TimestampLastIOErrMagicXattr::FinalizeValue() {
  result_pages_.push_back(StringifyInt(
      xattr_mgr_->mount_point()->file_system()->io_error_info()
          ->timestamp_last()));
}

void UsedFdMagicXattr::FinalizeValue() {
  result_pages_.push_back(StringifyInt(
      xattr_mgr_->mount_point()->file_system()->no_open_files()->Get()));
}

void UsedDirPMagicXattr::FinalizeValue() {
  result_pages_.push_back(StringifyInt(
      xattr_mgr_->mount_point()->file_system()->no_open_dirs()->Get()));
}

void VersionMagicXattr::FinalizeValue() {
  result_pages_.push_back(std::string("2.13.0") + "." + "0");
}
