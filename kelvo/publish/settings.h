#ifndef KELVO_PUBLISH_SETTINGS_H_
#define KELVO_PUBLISH_SETTINGS_H_

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/single_copy.h"

class OptionsManager;

// Value objects that describe one repository: where the publisher's spool
// area lies, how transactions run, where the keys are, and the read, write
// and replica views of a repository. Setters refuse bad input with an
// EPublish and leave the object as it was.

namespace publish {

// Where a publisher node keeps its files by default, and the fixed programs
// and markers it relies on. One record per process, read whenever a
// default is computed; the test programs move it below their sandbox.
struct SystemPaths {
  SystemPaths();

  std::string spool_root;    // spool areas: <spool_root>/<fqrn>
  std::string storage_root;  // local storage: <storage_root>/<fqrn>
  std::string keychain_dir;  // signing keys
  std::string union_root;    // union mount points: <union_root>/<fqrn>
  std::string suid_helper;   // the privileged helper program
  std::string enter_marker;  // symbolic link that marks an enter session
  std::string config_dir;    // publisher configuration: <config_dir>/<alias>
  std::string server_local;  // machine-wide publisher configuration file
};
SystemPaths *GetSystemPaths();


// A value that remembers whether it still holds its built-in default. A
// value given at construction counts as default; every assignment does not,
// even one that equals the default.
template <typename T>
class Setting {
 public:
  Setting() : value_(), is_default_(true) {}
  explicit Setting(const T &value) : value_(value), is_default_(true) {}

  Setting &operator=(const T &value) {
    value_ = value;
    is_default_ = false;
    return *this;
  }
  const T &operator()() const { return value_; }
  bool is_default() const { return is_default_; }
  // Writes through the pointer keep the default flag.
  T *GetPtr() { return &value_; }
  // Assigns only over a default; true when it did.
  bool SetIfDefault(const T &value) {
    if (!is_default_) return false;
    *this = value;
    return true;
  }

 private:
  T value_;
  bool is_default_;
};


enum EUnionMountRepairMode {
  kUnionMountRepairNever = 0,
  kUnionMountRepairSafe,
  kUnionMountRepairAlways,
};

enum UnionFsType {
  kUnionFsUnknown = 0,
  kUnionFsAufs,
  kUnionFsOverlay,
  kUnionFsTarball,
};


// The publisher's working area on the local disk.
class SettingsSpoolArea {
 public:
  explicit SettingsSpoolArea(const std::string &fqrn);

  // TMPDIR when it is set (also when empty), else "/tmp".
  void UseSystemTempDir();
  // Moves the workspace; the temporary directory follows it.
  void SetSpoolArea(const std::string &path);
  void SetUnionMount(const std::string &path);
  void SetRepairMode(const EUnionMountRepairMode val);
  // Creates the temporary, read-only mount, scratch, cache, log and overlay
  // work directories (mode 0700, with parents); stops at the first failure.
  void EnsureDirectories();

  std::string workspace() const { return workspace_(); }
  std::string tmp_dir() const { return tmp_dir_(); }
  std::string union_mnt() const { return union_mnt_(); }
  EUnionMountRepairMode repair_mode() const { return repair_mode_(); }

  std::string readonly_mnt() const { return workspace_() + "/rdonly"; }
  std::string readonly_talk_socket() const {
    return workspace_() + "/kelvo_io";
  }
  std::string scratch_base() const { return workspace_() + "/scratch"; }
  std::string scratch_dir() const { return scratch_base() + "/current"; }
  std::string scratch_wastebin() const { return scratch_base() + "/wastebin"; }
  std::string log_dir() const { return workspace_() + "/logs"; }
  std::string client_config() const { return workspace_() + "/client.config"; }
  std::string client_lconfig() const { return workspace_() + "/client.local"; }
  std::string client_log() const { return log_dir() + "/client.log"; }
  std::string cache_dir() const { return workspace_() + "/cache"; }
  std::string ovl_work_dir() const { return workspace_() + "/ovl_work"; }
  std::string checkout_marker() const { return workspace_() + "/checkout"; }
  std::string gw_session_token() const {
    return workspace_() + "/session_token";
  }
  std::string transaction_lock() const {
    return workspace_() + "/in_transaction.lock";
  }
  std::string publishing_lock() const {
    return workspace_() + "/is_publishing.lock";
  }

 private:
  Setting<std::string> workspace_;
  Setting<std::string> tmp_dir_;
  Setting<std::string> union_mnt_;
  Setting<EUnionMountRepairMode> repair_mode_;
};


// Where content objects are stored: locally, in S3 or through a gateway.
class SettingsStorage {
 public:
  explicit SettingsStorage(const std::string &fqrn);

  // The spooler definition string: "<type>,<temporary directory>,<endpoint>".
  std::string GetLocator() const;

  void MakeLocal(const std::string &path);
  void MakeS3(const std::string &s3_config, const std::string &tmp_dir);
  void MakeGateway(const std::string &host, const unsigned port,
                   const std::string &tmp_dir);
  // Takes a locator of the type "local", "S3" or "gw".
  void SetLocator(const std::string &locator);

  upload::SpoolerDefinition::DriverType type() const { return type_(); }
  std::string endpoint() const { return endpoint_(); }

 private:
  Setting<std::string> fqrn_;
  Setting<upload::SpoolerDefinition::DriverType> type_;
  Setting<std::string> tmp_dir_;
  Setting<std::string> endpoint_;
};


// How transactions are carried out and what new objects look like.
class SettingsTransaction {
 public:
  explicit SettingsTransaction(const std::string &fqrn);

  void SetLayoutRevision(const unsigned revision);
  void SetInEnterSession(const bool value);
  void SetBaseHash(const shash::Any &hash);
  // Refuses names that name no algorithm.
  void SetHashAlgorithm(const std::string &algorithm);
  void SetCompressionAlgorithm(const std::string &algorithm);
  void SetGarbageCollectable(const bool value);
  // Marks the contents of a new repository as volatile for client caches.
  void SetVolatile(const bool value);
  void SetEnforceLimits(const bool value);
  void SetEnableMtimeNs(const bool value);
  void SetLimitNestedCatalogKentries(const unsigned value);
  void SetLimitRootCatalogKentries(const unsigned value);
  void SetLimitFileSizeMb(const unsigned value);
  void SetUseCatalogAutobalance(const bool value);
  void SetAutobalanceMaxWeight(const unsigned value);
  void SetAutobalanceMinWeight(const unsigned value);
  void SetPrintChangeset(const bool value);
  void SetDryRun(const bool value);
  // "aufs", "overlay", "overlayfs" or "tarball".
  void SetUnionFsType(const std::string &union_fs);
  // AUFS if the kernel has it, else OverlayFS, else an error.
  void DetectUnionFsType();
  void SetTimeout(const unsigned seconds);
  void SetLeasePath(const std::string &path);
  // Repository paths; each loses one leading "/".
  void SetTemplate(const std::string &from, const std::string &to);

  unsigned layout_revision() const { return layout_revision_(); }
  bool in_enter_session() const { return in_enter_session_(); }
  shash::Any base_hash() const { return base_hash_(); }
  shash::Algorithms hash_algorithm() const { return hash_algorithm_(); }
  zlib::Algorithms compression_algorithm() const {
    return compression_algorithm_();
  }
  unsigned ttl_second() const { return ttl_second_(); }
  bool is_garbage_collectable() const { return is_garbage_collectable_(); }
  bool is_volatile() const { return is_volatile_(); }
  bool enforce_limits() const { return enforce_limits_(); }
  bool enable_mtime_ns() const { return enable_mtime_ns_(); }
  unsigned limit_nested_catalog_kentries() const {
    return limit_nested_catalog_kentries_();
  }
  unsigned limit_root_catalog_kentries() const {
    return limit_root_catalog_kentries_();
  }
  unsigned limit_file_size_mb() const { return limit_file_size_mb_(); }
  bool use_catalog_autobalance() const { return use_catalog_autobalance_(); }
  unsigned autobalance_max_weight() const { return autobalance_max_weight_(); }
  unsigned autobalance_min_weight() const { return autobalance_min_weight_(); }
  bool print_changeset() const { return print_changeset_(); }
  bool dry_run() const { return dry_run_(); }
  std::string voms_authz() const { return voms_authz_(); }
  UnionFsType union_fs() const { return union_fs_(); }
  unsigned timeout_s() const { return timeout_s_(); }
  std::string lease_path() const { return lease_path_(); }
  std::string template_from() const { return template_from_(); }
  std::string template_to() const { return template_to_(); }
  const SettingsSpoolArea &spool_area() const { return spool_area_; }
  SettingsSpoolArea *GetSpoolArea() { return &spool_area_; }

  bool HasTemplate() const { return !template_to_().empty(); }
  // -1 while the time-out was never set.
  int GetTimeoutS() const;

 private:
  bool ValidateUnionFs();

  Setting<unsigned> layout_revision_;
  Setting<bool> in_enter_session_;
  Setting<shash::Any> base_hash_;
  Setting<shash::Algorithms> hash_algorithm_;
  Setting<zlib::Algorithms> compression_algorithm_;
  Setting<unsigned> ttl_second_;
  Setting<bool> is_garbage_collectable_;
  Setting<bool> is_volatile_;
  Setting<bool> enforce_limits_;
  Setting<bool> enable_mtime_ns_;
  Setting<unsigned> limit_nested_catalog_kentries_;
  Setting<unsigned> limit_root_catalog_kentries_;
  Setting<unsigned> limit_file_size_mb_;
  Setting<bool> use_catalog_autobalance_;
  Setting<unsigned> autobalance_max_weight_;
  Setting<unsigned> autobalance_min_weight_;
  Setting<bool> print_changeset_;
  Setting<bool> dry_run_;
  Setting<std::string> voms_authz_;
  Setting<UnionFsType> union_fs_;
  Setting<unsigned> timeout_s_;
  Setting<std::string> lease_path_;
  Setting<std::string> template_from_;
  Setting<std::string> template_to_;
  SettingsSpoolArea spool_area_;
};


// Where the signing keys of a repository lie.
class SettingsKeychain {
 public:
  explicit SettingsKeychain(const std::string &fqrn);

  // Moves every key path along with the directory.
  void SetKeychainDir(const std::string &keychain_dir);

  bool HasDanglingMasterKeys() const;
  bool HasMasterKeys() const;
  bool HasDanglingRepositoryKeys() const;
  bool HasRepositoryKeys() const;
  bool HasGatewayKey() const;

  std::string keychain_dir() const { return keychain_dir_(); }
  std::string master_private_key_path() const {
    return master_private_key_path_();
  }
  std::string master_public_key_path() const {
    return master_public_key_path_();
  }
  std::string private_key_path() const { return private_key_path_(); }
  std::string certificate_path() const { return certificate_path_(); }
  std::string gw_key_path() const { return gw_key_path_(); }

 private:
  Setting<std::string> fqrn_;
  Setting<std::string> keychain_dir_;
  Setting<std::string> master_private_key_path_;
  Setting<std::string> master_public_key_path_;
  Setting<std::string> private_key_path_;
  Setting<std::string> certificate_path_;
  Setting<std::string> gw_key_path_;
};


class SettingsPublisher;
class SettingsReplica;

// The read side of a repository.
class SettingsRepository {
 public:
  explicit SettingsRepository(const std::string &fqrn);
  explicit SettingsRepository(const SettingsPublisher &settings_publisher);
  explicit SettingsRepository(const SettingsReplica &settings_replica);

  void SetUrl(const std::string &url);
  void SetProxy(const std::string &proxy);
  void SetTmpDir(const std::string &tmp_dir);
  void SetCertBundle(const std::string &cert_bundle);

  std::string fqrn() const { return fqrn_(); }
  std::string url() const { return url_(); }
  std::string proxy() const { return proxy_(); }
  std::string tmp_dir() const { return tmp_dir_(); }
  std::string cert_bundle() const { return cert_bundle_(); }
  const SettingsKeychain &keychain() const { return keychain_; }
  SettingsKeychain *GetKeychain() { return &keychain_; }

 private:
  Setting<std::string> fqrn_;
  Setting<std::string> url_;
  Setting<std::string> proxy_;
  Setting<std::string> tmp_dir_;
  Setting<std::string> cert_bundle_;
  SettingsKeychain keychain_;
};


// The write side of a repository.
class SettingsPublisher {
 public:
  static const unsigned kDefaultWhitelistValidity = 30;  // days

  explicit SettingsPublisher(const std::string &fqrn);
  explicit SettingsPublisher(const SettingsRepository &settings_repository);

  void SetUrl(const std::string &url);
  void SetProxy(const std::string &proxy);
  void SetOwner(const std::string &user_name);
  void SetOwner(const uid_t uid, const gid_t gid);
  void SetIsSilent(const bool value);
  void SetIsManaged(const bool value);
  void SetIgnoreInvalidLease(const bool value);

  // An extended attribute of the read-only mount point.
  std::string GetReadOnlyXAttr(const std::string &attr);

  std::string fqrn() const { return fqrn_(); }
  std::string url() const { return url_(); }
  std::string proxy() const { return proxy_(); }
  unsigned whitelist_validity_days() const {
    return whitelist_validity_days_();
  }
  uid_t owner_uid() const { return owner_uid_(); }
  gid_t owner_gid() const { return owner_gid_(); }
  bool is_silent() const { return is_silent_(); }
  bool is_managed() const { return is_managed_(); }
  bool ignore_invalid_lease() const { return ignore_invalid_lease_(); }

  const SettingsStorage &storage() const { return storage_; }
  const SettingsTransaction &transaction() const { return transaction_; }
  const SettingsKeychain &keychain() const { return keychain_; }
  SettingsStorage *GetStorage() { return &storage_; }
  SettingsTransaction *GetTransaction() { return &transaction_; }
  SettingsKeychain *GetKeychain() { return &keychain_; }

 private:
  Setting<std::string> fqrn_;
  Setting<std::string> url_;
  Setting<std::string> proxy_;
  Setting<uid_t> owner_uid_;
  Setting<gid_t> owner_gid_;
  Setting<unsigned> whitelist_validity_days_;
  Setting<bool> is_silent_;
  Setting<bool> is_managed_;
  Setting<bool> ignore_invalid_lease_;

  SettingsStorage storage_;
  SettingsTransaction transaction_;
  SettingsKeychain keychain_;
};


// A replica of a repository.
class SettingsReplica {
 public:
  explicit SettingsReplica(const std::string &fqrn);

  void SetUrl(const std::string &url);

  std::string fqrn() const { return fqrn_(); }
  std::string url() const { return url_(); }

 private:
  Setting<std::string> fqrn_;
  Setting<std::string> alias_;
  Setting<std::string> url_;
};


// Repository names and aliases become path components: the sanitizer's
// characters, at most 60 of them, and neither "." nor "..". Throws
// "malformed repository name: " + name otherwise.
void CheckRepositoryName(const std::string &name);


// Turns the configuration of a repository on this machine into settings.
// The configuration directory holds one sub-directory per repository,
// named by its alias, with the files "server.conf" and, for a replica,
// "replica.conf"; the machine-wide file comes first. Inside an enter
// session the session directory names the repository instead. A
// repository can also be given by its URL (read side only).
class SettingsBuilder : SingleCopy {
 public:
  SettingsBuilder();
  explicit SettingsBuilder(const std::string &config_path);
  ~SettingsBuilder();

  void SetConfigPath(const std::string &config_path) {
    config_path_ = config_path;
  }

  // ident: a URL, an alias or "" for the only repository configured.
  SettingsRepository CreateSettingsRepository(const std::string &ident);
  // ident: an alias or "". Owned by the caller. Repositories given by URL
  // are refused: publishing needs the configuration of this machine.
  SettingsPublisher *CreateSettingsPublisher(const std::string &ident,
                                             const bool needs_managed = false);
  // Applies the keys of a repository's "server.conf" that tune the
  // publisher; a refusal of a setter leaves the settings partly adjusted.
  void ApplyOptionsFromServerPath(const OptionsManager &options_mgr,
                                  SettingsPublisher *settings_publisher);

  // The options of the last repository read from its files, still owned by
  // the builder; NULL before.
  OptionsManager *options_mgr() const { return options_mgr_.weak_ref(); }
  bool IsManagedRepository() const { return options_mgr_.IsValid(); }

 private:
  std::map<std::string, std::string> GetSessionEnvironment();
  std::string GetSingleAlias();
  SettingsPublisher *CreateSettingsPublisherFromSession();
  // A new options manager of the builder, over nothing yet.
  OptionsManager *ResetOptionsManager();
  std::string GetMandatory(const std::string &key) const;

  std::string config_path_;
  std::string server_local_path_;
  UniquePtr<OptionsManager> options_mgr_;
};


// The value of an extended attribute; false when it can't be read or grew
// while it was read.
bool platform_getxattr(const std::string &path, const std::string &name,
                       std::string *value);

}  // namespace publish

#endif  // KELVO_PUBLISH_SETTINGS_H_
