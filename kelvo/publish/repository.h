#ifndef KELVO_PUBLISH_REPOSITORY_H_
#define KELVO_PUBLISH_REPOSITORY_H_

#include <pthread.h>

#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/gateway_util.h"
#include "kelvo/history.h"
#include "kelvo/publish/repository_util.h"
#include "kelvo/publish/settings.h"
#include "kelvo/statistics.h"
#include "kelvo/upload_spooler_result.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/single_copy.h"

namespace catalog {
class SimpleCatalogManager;
class WritableCatalogManager;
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
class Reflog;
}
namespace signature {
class SignatureManager;
}
namespace upload {
class Spooler;
}
namespace whitelist {
class Whitelist;
}
struct SyncParameters;

namespace publish {

class DiffListener;
class SyncMediator;
class SyncUnion;

// A repository published at a URL, seen from the outside: the services to
// talk to it and, once it exists, its verified root objects.
class Repository : SingleCopy {
 public:
  // The first character of a tag name that stands for a raw root hash.
  static const char kRawHashSymbol = '@';

  // The repository name at the end of a repository URL.
  static std::string GetFqrnFromUrl(const std::string &url);

  // With exists, loads the public keys and downloads the root objects.
  Repository(const SettingsRepository &settings, const bool exists);
  virtual ~Repository();

  // Whether the published repository carries the replication marker.
  bool IsMasterReplica();

  const signature::SignatureManager *signature_mgr() const {
    return signature_mgr_.weak_ref();
  }
  const whitelist::Whitelist *whitelist() const {
    return whitelist_.weak_ref();
  }
  const manifest::Manifest *manifest() const { return manifest_.weak_ref(); }
  const history::History *history() const;
  std::string meta_info() const { return meta_info_; }

  // Reports every difference between the revisions of two tags to the
  // listener. A name that begins with kRawHashSymbol is a root hash.
  void Diff(const std::string &from, const std::string &to,
            DiffListener *diff_listener);

 protected:
  // Replaces the root objects by fresh, verified copies from url.
  void DownloadRootObjects(const std::string &url, const std::string &fqrn,
                           const std::string &tmp_dir);
  // Created on first use; needs a loaded manifest.
  catalog::SimpleCatalogManager *GetSimpleCatalogManager();

  const SettingsRepository settings_;
  UniquePtr<perf::Statistics> statistics_;
  UniquePtr<signature::SignatureManager> signature_mgr_;
  UniquePtr<download::DownloadManager> download_mgr_;
  UniquePtr<catalog::SimpleCatalogManager> simple_catalog_mgr_;
  UniquePtr<whitelist::Whitelist> whitelist_;
  UniquePtr<manifest::Reflog> reflog_;
  UniquePtr<manifest::Manifest> manifest_;
  UniquePtr<history::SqliteHistory> history_;
  std::string meta_info_;

 private:
  // Releases what the constructor built before it fails.
  void ReleaseServices();
};


// The write side of a repository: creates it and changes it.
class Publisher : public Repository {
 public:
  static const unsigned kRequiredLayoutRevision = 143;

  // A node whose file systems the privileged helper mounts and unmounts.
  class ManagedNode {
   public:
    enum EMountpointAlterations {
      kAlterUnionUnmount = 0,
      kAlterUnionLazyUnmount,
      kAlterRdOnlyUnmount,
      kAlterRdOnlyKillUnmount,
      kAlterRdOnlyLazyUnmount,
      kAlterUnionMount,
      kAlterRdOnlyMount,
      kAlterUnionOpen,
      kAlterUnionLock,
      kAlterScratchWipe,
    };

    // The deviations that Check finds, or'ed together.
    enum EFailures {
      kFailOk = 0,
      kFailRdOnlyBroken = 0x01,
      kFailRdOnlyOutdated = 0x02,
      kFailRdOnlyWrongRevision = 0x04,
      kFailUnionBroken = 0x08,
      kFailUnionWritable = 0x10,
      kFailUnionLocked = 0x20,
    };

    explicit ManagedNode(Publisher *p) : publisher_(p) {}

    // The deviations found, or kFailOk once the repair mode allowed a
    // complete repair.
    int Check(bool is_quiet = false);
    void Open();
    void Lock();
    void Mount();
    void Unmount();
    void ClearScratch();

   private:
    void AlterMountpoint(EMountpointAlterations how, int log_level);
    void SetRootHash(const shash::Any &hash);

    Publisher *publisher_;
  };

  // The lease on a repository path held at a gateway (repository_session.h).
  class Session;

  // A new repository; the returned publisher is opened on it.
  static Publisher *Create(const SettingsPublisher &settings);

  Publisher(const SettingsPublisher &settings, const bool exists = true);
  virtual ~Publisher();

  // Places or removes the replication marker.
  void MarkReplicatible(bool value);

  // Opens a transaction, retried while the repository is busy until the
  // transaction time-out has passed.
  void Transaction();
  // Ends the open transaction without publishing anything.
  void Abort();
  // Commits the changes of the scratch area into new catalogs.
  void Sync();
  // Publishes the synchronised revision and ends the transaction.
  void Publish();
  // Adds and removes named tags inside a transaction, then stores the
  // changed tag database.
  void EditTags(const std::vector<history::History::Tag> &add_tags,
                const std::vector<std::string> &rm_tags);
  // Ends the shell of the enter session this process runs in.
  void ExitShell();

  // Repository maintenance that this node does not carry out (yet).
  void UpdateMetaInfo() {}
  void Ingest() {}
  void Migrate() {}
  void Resign() {}
  void Rollback() {}

  const SettingsPublisher &settings() const { return settings_; }
  const ServerFlagFile &in_transaction() const { return in_transaction_; }
  const ServerLockFile &is_publishing() const { return is_publishing_; }
  Session *session() const { return session_.weak_ref(); }
  ManagedNode *managed_node() const { return managed_node_.weak_ref(); }
  const upload::Spooler *spooler_files() const {
    return spooler_files_.weak_ref();
  }
  const upload::Spooler *spooler_catalogs() const {
    return spooler_catalogs_.weak_ref();
  }

 private:
  // What a spooler callback saw, for the pushing thread to act on.
  struct PushResult {
    PushResult() : reported(false), return_code(-1) {}
    bool Stored() const { return reported && (return_code == 0); }
    bool reported;
    int return_code;
    shash::Any content_hash;
  };

  void ConstructSpoolers();
  void ConstructSyncManagers();
  // Releases the objects of one sync run, newest first.
  void DestroySyncManagers();
  void DestroySpoolers();
  void TransactionRetry();
  void TransactionImpl(bool waiting_on_lease);
  void WipeScratchArea();
  void CheckTagName(const std::string &name);
  void CreateKeychain();
  void ExportKeychain();
  void CreateStorage();
  void InitSpoolArea();
  void CreateDirectoryAsOwner(const std::string &path, int mode);
  void CreateRootObjects();

  void PushCertificate();
  void PushHistory();
  void PushMetainfo();
  void PushReflog();
  void PushManifest();
  void PushWhitelist();

  // Listens on the file spooler while submit hands it one object, waits
  // for the spooler and returns what the listener saw.
  template <typename SubmitT>
  PushResult Push(SubmitT submit);
  // The one listener of every push; runs on a spooler thread.
  void OnPushResult(const upload::SpoolerResult &result);

  SettingsPublisher settings_;
  UniquePtr<perf::StatisticsTemplate> statistics_publish_;
  int llvl_;
  ServerFlagFile in_transaction_;
  ServerLockFile is_publishing_;
  gateway::GatewayKey gw_key_;
  UniquePtr<Session> session_;
  UniquePtr<ManagedNode> managed_node_;
  UniquePtr<upload::Spooler> spooler_files_;
  UniquePtr<upload::Spooler> spooler_catalogs_;
  // The catalog manager of one sync run registers its counters here: a
  // registry takes every name once, and each run has its own manager.
  UniquePtr<perf::Statistics> sync_statistics_;
  UniquePtr<catalog::WritableCatalogManager> catalog_mgr_;
  UniquePtr<SyncParameters> sync_parameters_;
  UniquePtr<SyncMediator> sync_mediator_;
  UniquePtr<SyncUnion> sync_union_;

  // Written by the spooler's threads during a push.
  pthread_mutex_t push_lock_ = PTHREAD_MUTEX_INITIALIZER;
  PushResult push_result_;
};


// A repository opened from the settings of a replica.
class Replica : public Repository {
 public:
  explicit Replica(const SettingsReplica &settings);
  virtual ~Replica();
};

}  // namespace publish

#endif  // KELVO_PUBLISH_REPOSITORY_H_
