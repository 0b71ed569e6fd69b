/*
 * Carries one commit request from a lease path and two root hashes to a signed manifest and a
 * final revision number. Process checks the hashes, loads the repository's parameters, sets up
 * downloads and signatures, fetches the current manifest and merges the catalogs. It then runs the
 * tag command and the signing tool on the manifest file the merge wrote. A failure in these steps
 * ends the request at once with a result code. SetStatistics comes before Process when the caller
 * wants the counters; otherwise Process makes its own. After signing, statistics problems are
 * logged and do not change the result.
 */
#include "kelvo/receiver/commit_processor.h"

#include <unistd.h>

#include <vector>

#include "kelvo/catalog_mgr_ro.h"
#include "kelvo/catalog_mgr_rw.h"
#include "kelvo/manifest.h"
#include "kelvo/receiver/catalog_merge_tool.h"
#include "kelvo/receiver/params.h"
#include "kelvo/server_tool.h"
#include "kelvo/signing_tool.h"
#include "kelvo/statistics.h"
#include "kelvo/statistics_database.h"
#include "kelvo/upload.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/util/file_guard.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/raii_temp_dir.h"
#include "kelvo/zidevezori_history.h"

namespace receiver {

namespace {

// The lease path below the repository name; empty for the whole repository.
std::string GetRelativeLeasePath(const std::string &lease_path) {
  const size_t first_slash = lease_path.find('/');
  if (first_slash == std::string::npos) return lease_path;
  // The rest after the first slash: "repo/sub/dir" gives "sub/dir", and "repo/" gives an empty
  // string, because substr accepts a start equal to the length.
  return lease_path.substr(first_slash + 1);
}

SharedPtr<std::string> Arg(const std::string &value) {
  return SharedPtr<std::string>(new std::string(value));
}

}  // anonymous namespace

CommitProcessor::CommitProcessor() : num_errors_(0), statistics_(NULL) {}

CommitProcessor::~CommitProcessor() {}

// Keeps the pointer without taking ownership, so st must be non-null and outlive the calls to
// Process. The counter registered here is the one Process looks up after the merge, which is why
// both ways of providing statistics go through this method.
void CommitProcessor::SetStatistics(perf::Statistics *st,
                                    const std::string &start_time) {
  statistics_ = st;
  statistics_->Register("publish.revision", "");
  start_time_ = start_time;
}

CommitProcessor::Result CommitProcessor::Process(
    const std::string &lease_path, const shash::Any &old_root_hash,
    const shash::Any &new_root_hash, const RepositoryTag &tag,
    uint64_t *final_revision) {
  RepositoryTag final_tag = tag;
  // A request without a tag name is recorded under a generated one.
  if (final_tag.name().empty() || final_tag.HasGenericName())
    final_tag.SetGenericName();

  LogKelvo(kLogReceiver, kLogSyslog,
           "CommitProcessor - lease_path: %s, old hash: %s, new hash: %s, "
           "tag_name: %s, tag_description: %s",
           lease_path.c_str(), old_root_hash.ToString(true).c_str(),
           new_root_hash.ToString(true).c_str(), final_tag.name().c_str(),
           final_tag.description().c_str());

  // The catalog managers take a root hash of any other object for a broken
  // invariant of their own; these come from the publisher's request.
  if ((old_root_hash.suffix != shash::kSuffixCatalog) ||
      (new_root_hash.suffix != shash::kSuffixCatalog)) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "CommitProcessor - error: root hashes must name catalogs");
    return kError;
  }

  // The lease path starts with the repository name: "repo/sub/dir" yields "repo", which selects
  // the configuration, keys and spool files used below. GetParamsFromFile validates the name, so
  // it has to succeed before those paths are built.
  const std::string repo_name = GetRepositoryName(lease_path);
  Params params;
  if (!GetParamsFromFile(repo_name, &params)) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "CommitProcessor - error: Could not get configuration "
             "parameters.");
    return kError;
  }

  // Without statistics from the reactor the counters still need a home.
  if (statistics_ == NULL) {
    own_statistics_ = new perf::Statistics();
    // Passing start_time_ back in leaves it as it was. own_statistics_ is a member, so the
    // counters live on with this object and a second Process call reuses them.
    SetStatistics(own_statistics_.weak_ref(), start_time_);
  }

  // The download manager must exist before the manifest can be fetched, and the merge tool borrows
  // it later. server_tool is declared ahead of the tools that use it and therefore is destroyed
  // after them.
  UniquePtr<ServerTool> server_tool(new ServerTool());
  if (!server_tool->InitDownloadManager(true, params.proxy, 1)) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "CommitProcessor - error: Could not initialize the download "
             "manager");
    return kError;
  }

  const std::string public_key = GetKeyPath(repo_name, ".pub");
  const std::string certificate = GetKeyPath(repo_name, ".crt");
  const std::string private_key = GetKeyPath(repo_name, ".key");
  if (!server_tool->InitSignatureManager(public_key, certificate,
                                         private_key)) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "CommitProcessor - error: Could not initialize the signature "
             "manager");
    return kError;
  }

  UniquePtr<manifest::Manifest> manifest(
      server_tool->FetchRemoteManifest(params.stratum0, repo_name));
  if (!manifest.IsValid()) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "CommitProcessor - error: Could not open repository manifest");
    return kError;
  }
  LogKelvo(kLogReceiver, kLogSyslog,
           "CommitProcessor - lease_path: %s, target root hash: %s",
           lease_path.c_str(),
           manifest->catalog_hash().ToString(false).c_str());

  const std::string cache_dir =
      params.use_local_cache ? GetSpoolPath(repo_name, "cache.server") : "";

  // Creates the "receiver" sub-directory that temp_dir_prefix points into, so this has to happen
  // before the merge tool and the scratch directory use that prefix.
  const std::string spooler_temp_dir = PrepareReceiverTempDir(params, 0755);
  if (spooler_temp_dir.empty()) return kError;
  const std::string temp_dir_prefix =
      spooler_temp_dir + "/receiver/commit_processor";

  const std::string relative_lease_path = GetRelativeLeasePath(lease_path);

  LogKelvo(kLogReceiver, kLogSyslog,
           "CommitProcessor - lease_path: %s, merging catalogs",
           lease_path.c_str());

  // The merge tool gets non-owning pointers to the download manager and the manifest; both are
  // declared earlier in this function and so outlive it.
  CatalogMergeTool<catalog::WritableCatalogManager,
                   catalog::SimpleCatalogManager>
      merge_tool(params.stratum0, old_root_hash, new_root_hash,
                 PathString(relative_lease_path), temp_dir_prefix,
                 server_tool->download_manager(), manifest.weak_ref(),
                 statistics_, cache_dir);
  if (!merge_tool.Init()) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "Error: Could not initialize the catalog merge tool");
    return kError;
  }

  std::string new_manifest_path;
  shash::Any new_merged_root_hash;
  uint64_t merged_revision = 0;
  // A failed merge has its own result code, so the caller can tell it from a setup problem, which
  // yields kError.
  if (!merge_tool.Run(params, &new_manifest_path, &new_merged_root_hash,
                      &merged_revision)) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "CommitProcessor - error: Catalog merge failed");
    return kMergeFailure;
  }
  // Removed with the scratch directory it lives next to.
  UnlinkGuard manifest_guard(new_manifest_path);
  statistics_->Lookup("publish.revision")->Set(merged_revision);

  // A separate scratch directory for the tag and signing steps; it is removed when raii_temp_dir
  // goes out of scope, on the error returns as well.
  UniquePtr<RaiiTempDir> raii_temp_dir(RaiiTempDir::Create(temp_dir_prefix));
  if (!raii_temp_dir.IsValid()) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "CommitProcessor - error: could not create a scratch directory "
             "from %s",
             temp_dir_prefix.c_str());
    return kError;
  }
  const std::string temp_dir = raii_temp_dir->dir();

  zidevezori::ArgumentList args;
  args['r'] = Arg(params.spooler_configuration);
  args['w'] = Arg(params.stratum0);
  args['t'] = Arg(temp_dir);
  args['m'] = Arg(new_manifest_path);
  args['p'] = Arg(public_key);
  args['f'] = Arg(repo_name);
  args['e'] = Arg(params.hash_alg_str);
  args['a'] = Arg(final_tag.name());
  args['D'] = Arg(final_tag.description());
  args['x'] = Arg("");
  args['@'] = Arg(params.proxy);
  UniquePtr<zidevezori::CommandEditTag> edit_cmd(
      new zidevezori::CommandEditTag());
  // The tag command has to run before the signing: both get new_manifest_path, and a change to the
  // file after signing would no longer match the signature.
  const int retval = edit_cmd->Main(args);
  if (retval != 0) {
    LogKelvo(kLogReceiver, kLogSyslogErr, "Error %d creating tag: %s", retval,
             final_tag.name().c_str());
    LogKelvo(kLogReceiver, kLogSyslogErr, "Error creating tag: %s",
             final_tag.name().c_str());
    return kError;
  }

  LogKelvo(kLogReceiver, kLogSyslog,
           "CommitProcessor - lease_path: %s, signing manifest",
           lease_path.c_str());

  std::vector<shash::Any> reflog_catalogs;
  reflog_catalogs.push_back(new_root_hash);
  SigningTool signing_tool(server_tool.weak_ref());
  const SigningTool::Result res = signing_tool.Run(
      new_manifest_path, params.stratum0, params.spooler_configuration,
      temp_dir, certificate, private_key, repo_name, "", "",
      GetSpoolPath(repo_name, "reflog.chksum"), params.proxy,
      params.garbage_collection, false, false, reflog_catalogs);
  switch (res) {
    case SigningTool::kSuccess:
      LogKelvo(kLogReceiver, kLogSyslog,
               "CommitProcessor - lease_path: %s, success.",
               lease_path.c_str());
      break;
    // Both reflog failures collapse into kMissingReflog; the log message tells which of the two it
    // was.
    case SigningTool::kReflogMissing:
      LogKelvo(kLogReceiver, kLogSyslogErr,
               "CommitProcessor - error: missing reflog");
      return kMissingReflog;
    case SigningTool::kReflogChecksumMissing:
      LogKelvo(kLogReceiver, kLogSyslogErr,
               "CommitProcessor - error: missing reflog.chksum");
      return kMissingReflog;
    default:
      LogKelvo(kLogReceiver, kLogSyslogErr,
               "CommitProcessor - error: signing manifest");
      return kError;
  }

  LogKelvo(kLogReceiver, kLogSyslog,
           "CommitProcessor - lease_path: %s, new root hash: %s",
           lease_path.c_str(), new_merged_root_hash.ToString(false).c_str());

  const std::string spool_file = GetSpoolPath(repo_name, "client.local");
  // truncate does not create the file: if client.local does not exist, the call fails and the
  // request ends with kError.
  if (truncate(spool_file.c_str(), 0) != 0) {
    LogKelvo(kLogReceiver, kLogSyslogErr, "Could not truncate %s\n",
             spool_file.c_str());
    return kError;
  }

  // Statistics are a record of the publication, not part of it.
  UniquePtr<StatisticsDatabase> stats_db(
      StatisticsDatabase::OpenStandardDB(repo_name));
  if (!stats_db.IsValid()) {
    LogKelvo(kLogReceiver, kLogSyslogErr, "Could not open statistics DB");
  } else {
    if (!stats_db->StorePublishStatistics(statistics_, start_time_, true)) {
      LogKelvo(kLogReceiver, kLogSyslogErr,
               "Could not store publish statistics");
    }
    if (params.upload_stats_db) {
      const upload::SpoolerDefinition definition(
          params.spooler_configuration, shash::kAny, zlib::kZlibDefault,
          false, false, 0, 0, 0, "", "");
      UniquePtr<upload::Spooler> spooler(
          upload::Spooler::Construct(definition));
      // The check order matters: weak_ref is passed on only if the spooler could be constructed.
      if (!spooler.IsValid() ||
          !stats_db->UploadStatistics(spooler.weak_ref())) {
        LogKelvo(kLogReceiver, kLogSyslogErr,
                 "Could not upload statistics DB to upstream storage");
      }
    }
  }

  *final_revision = merged_revision;
  // The caller's final_revision is written on this path alone; every earlier return leaves it
  // untouched.
  return kSuccess;
}

}  // namespace receiver
