/*
 * Holds the settings for publishing, reading and replicating a repository, and builds them from
 * configuration files or from an enter session. Each settings class starts with defaults derived
 * from the repository name, which its setters then replace; setters that parse text check it first
 * and throw EPublish, leaving the old value in place. SettingsBuilder picks the repository, parses
 * its files into an options manager that it keeps, and copies the keys it finds into the settings.
 * Its methods share that manager, so it must be loaded before mandatory parameters are read.
 */
#include "kelvo/publish/settings.h"

#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kelvo/options.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/publish/repository_env.h"
#include "kelvo/sanitizer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/process.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

namespace publish {

namespace {

std::string DefaultUrl(const std::string &fqrn) {
  return "http://localhost/kelvo/" + fqrn;
}

// TMPDIR when it is set (also when empty), else "/tmp".
std::string SystemTempDir() {
  const char *tmpdir = getenv("TMPDIR");
  return (tmpdir != NULL) ? std::string(tmpdir) : std::string("/tmp");
}

}  // anonymous namespace

SystemPaths::SystemPaths()
    : spool_root("/var/spool/kelvo"),
      storage_root("/srv/kelvo"),
      keychain_dir("/etc/kelvo/keys"),
      union_root("/kelvo"),
      suid_helper("/usr/bin/kelvo_suid_helper"),
      enter_marker("/.kelvoenter"),
      config_dir("/etc/kelvo/repositories.d"),
      server_local("/etc/kelvo/server.local") {}

// All callers get the same mutable object. Settings copy its paths when they are constructed, so a
// change reaches only objects built afterwards.
SystemPaths *GetSystemPaths() {
  static SystemPaths system_paths;
  return &system_paths;
}


// Reading workspace_ for tmp_dir_ requires workspace_ to be declared first in the class. For a
// repository named repo the defaults are /var/spool/kelvo/repo, its tmp subdirectory and the mount
// point /kelvo/repo.
SettingsSpoolArea::SettingsSpoolArea(const std::string &fqrn)
    : workspace_(GetSystemPaths()->spool_root + "/" + fqrn),
      tmp_dir_(workspace_() + "/tmp"),
      union_mnt_(GetSystemPaths()->union_root + "/" + fqrn),
      repair_mode_(kUnionMountRepairSafe) {}

// Moves only the temporary directory. A later SetSpoolArea puts it back below the workspace, so
// this call has to come second.
void SettingsSpoolArea::UseSystemTempDir() { tmp_dir_ = SystemTempDir(); }

// The temporary directory follows the workspace, but the union mount point doesn't and needs
// SetUnionMount.
void SettingsSpoolArea::SetSpoolArea(const std::string &path) {
  workspace_ = path;
  tmp_dir_ = path + "/tmp";
}

void SettingsSpoolArea::SetUnionMount(const std::string &path) {
  union_mnt_ = path;
}

void SettingsSpoolArea::SetRepairMode(const EUnionMountRepairMode val) {
  repair_mode_ = val;
}

// Stops at the first directory that fails; those made before it stay. The union mount point is not
// among them.
void SettingsSpoolArea::EnsureDirectories() {
  const std::string paths[] = {tmp_dir(),   readonly_mnt(), scratch_dir(),
                               cache_dir(), log_dir(),      ovl_work_dir()};
  for (unsigned i = 0; i < sizeof(paths) / sizeof(paths[0]); ++i) {
    if (!MkdirDeep(paths[i], 0700, true))
      throw EPublish("cannot create directory " + paths[i]);
  }
}


SettingsStorage::SettingsStorage(const std::string &fqrn)
    : fqrn_(fqrn),
      type_(upload::SpoolerDefinition::Local),
      tmp_dir_(GetSystemPaths()->storage_root + "/" + fqrn + "/data/txn"),
      endpoint_(GetSystemPaths()->storage_root + "/" + fqrn) {}

// Joins the fields in the order in which SetLocator takes them apart: type, temporary directory,
// endpoint.
std::string SettingsStorage::GetLocator() const {
  return std::string(upload::SpoolerDefinition::kDriverNames[type_()]) + "," +
         tmp_dir_() + "," + endpoint_();
}

void SettingsStorage::MakeLocal(const std::string &path) {
  type_ = upload::SpoolerDefinition::Local;
  endpoint_ = path;
  tmp_dir_ = path + "/data/txn";
}

void SettingsStorage::MakeS3(const std::string &s3_config,
                             const std::string &tmp_dir) {
  type_ = upload::SpoolerDefinition::S3;
  tmp_dir_ = tmp_dir;
  // The endpoint joins the repository's prefix and the configuration file with "@": repository
  // repo with /etc/s3.conf gives kelvo/repo@/etc/s3.conf.
  endpoint_ = "kelvo/" + fqrn_() + "@" + s3_config;
}

void SettingsStorage::MakeGateway(const std::string &host,
                                  const unsigned port,
                                  const std::string &tmp_dir) {
  type_ = upload::SpoolerDefinition::Gateway;
  endpoint_ = "http://" + host + ":" + StringifyUint(port) + "/api/v1";
  tmp_dir_ = tmp_dir;
}

// The inverse of GetLocator. For instance, "local,/srv/a/data/txn,/srv/a" selects the local driver
// with endpoint /srv/a. The type names are case-sensitive: "S3" is accepted and "s3" is not.
void SettingsStorage::SetLocator(const std::string &locator) {
  const std::vector<std::string> tokens = SplitString(locator, ',');
  // There is no escaping, so a comma inside a path yields a fourth field and is refused here.
  if (tokens.size() != 3) {
    throw EPublish(
        "malformed storage locator, expected format is "
        "<type>,<temporary directory>,<endpoint>");
  }
  upload::SpoolerDefinition::DriverType type;
  if (tokens[0] == "local") {
    type = upload::SpoolerDefinition::Local;
  } else if (tokens[0] == "S3") {
    type = upload::SpoolerDefinition::S3;
  } else if (tokens[0] == "gw") {
    type = upload::SpoolerDefinition::Gateway;
  } else {
    throw EPublish("unsupported storage type: " + tokens[0]);
  }
  // Assigned only after the type has been recognised, so a rejected locator leaves all three
  // fields as they were.
  type_ = type;
  tmp_dir_ = tokens[1];
  endpoint_ = tokens[2];
}


// Two defaults stand for "not known yet": the null base hash, until a mounted revision or the
// caller supplies one, and the unknown union file system, until SetUnionFsType or
// DetectUnionFsType settles it.
SettingsTransaction::SettingsTransaction(const std::string &fqrn)
    : layout_revision_(0),
      in_enter_session_(false),
      base_hash_(shash::Any()),
      hash_algorithm_(shash::kShake128),
      compression_algorithm_(zlib::kZlibDefault),
      ttl_second_(240),
      is_garbage_collectable_(true),
      is_volatile_(false),
      enforce_limits_(false),
      enable_mtime_ns_(false),
      limit_nested_catalog_kentries_(500),
      limit_root_catalog_kentries_(500),
      limit_file_size_mb_(1024),
      use_catalog_autobalance_(false),
      autobalance_max_weight_(100000),
      autobalance_min_weight_(1000),
      print_changeset_(false),
      dry_run_(false),
      voms_authz_(""),
      union_fs_(kUnionFsUnknown),
      timeout_s_(0),
      lease_path_(""),
      template_from_(""),
      template_to_(""),
      spool_area_(fqrn) {}

void SettingsTransaction::SetLayoutRevision(const unsigned revision) {
  layout_revision_ = revision;
}

void SettingsTransaction::SetInEnterSession(const bool value) {
  in_enter_session_ = value;
}

void SettingsTransaction::SetBaseHash(const shash::Any &hash) {
  base_hash_ = hash;
}

void SettingsTransaction::SetHashAlgorithm(const std::string &algorithm) {
  // The parser maps every name it doesn't know to kAny, which no spooler
  // can hash with: refuse it here, where the configuration error is clear.
  const shash::Algorithms parsed = shash::ParseHashAlgorithm(algorithm);
  if (parsed == shash::kAny)
    throw EPublish("unknown hash algorithm: " + algorithm);
  hash_algorithm_ = parsed;
}

void SettingsTransaction::SetCompressionAlgorithm(
    const std::string &algorithm) {
  // The parser stops the program on a name it doesn't know.
  if ((algorithm != "default") && (algorithm != "zlib") &&
      (algorithm != "none")) {
    throw EPublish("unknown compression algorithm: " + algorithm);
  }
  compression_algorithm_ = zlib::ParseCompressionAlgorithm(algorithm);
}

void SettingsTransaction::SetGarbageCollectable(const bool value) {
  is_garbage_collectable_ = value;
}

void SettingsTransaction::SetVolatile(const bool value) {
  is_volatile_ = value;
}

void SettingsTransaction::SetEnforceLimits(const bool value) {
  enforce_limits_ = value;
}

void SettingsTransaction::SetEnableMtimeNs(const bool value) {
  enable_mtime_ns_ = value;
}

void SettingsTransaction::SetLimitNestedCatalogKentries(const unsigned value) {
  limit_nested_catalog_kentries_ = value;
}

void SettingsTransaction::SetLimitRootCatalogKentries(const unsigned value) {
  limit_root_catalog_kentries_ = value;
}

void SettingsTransaction::SetLimitFileSizeMb(const unsigned value) {
  limit_file_size_mb_ = value;
}

void SettingsTransaction::SetUseCatalogAutobalance(const bool value) {
  use_catalog_autobalance_ = value;
}

void SettingsTransaction::SetAutobalanceMaxWeight(const unsigned value) {
  autobalance_max_weight_ = value;
}

void SettingsTransaction::SetAutobalanceMinWeight(const unsigned value) {
  autobalance_min_weight_ = value;
}

void SettingsTransaction::SetPrintChangeset(const bool value) {
  print_changeset_ = value;
}

void SettingsTransaction::SetDryRun(const bool value) { dry_run_ = value; }

// Takes both spellings of OverlayFS, "overlay" and "overlayfs". An unknown name throws before the
// member is touched.
void SettingsTransaction::SetUnionFsType(const std::string &union_fs) {
  UnionFsType type;
  if (union_fs == "aufs") {
    type = kUnionFsAufs;
  } else if ((union_fs == "overlay") || (union_fs == "overlayfs")) {
    type = kUnionFsOverlay;
  } else if (union_fs == "tarball") {
    type = kUnionFsTarball;
  } else {
    throw EPublish("unsupported union file system: " + union_fs);
  }
  union_fs_ = type;
}

void SettingsTransaction::DetectUnionFsType() {
  // AUFS wins when the kernel offers both.
  if (DirectoryExists("/sys/fs/aufs")) {
    union_fs_ = kUnionFsAufs;
  } else if (DirectoryExists("/sys/module/overlay")) {
    // The directory under /sys/module appears once the overlay module is part of the running
    // kernel; a module that is merely installed isn't detected.
    union_fs_ = kUnionFsOverlay;
  } else {
    throw EPublish("neither AUFS nor OverlayFS detected on the system");
  }
}

bool SettingsTransaction::ValidateUnionFs() { return true; }

void SettingsTransaction::SetTimeout(const unsigned seconds) {
  timeout_s_ = seconds;
}

void SettingsTransaction::SetLeasePath(const std::string &path) {
  lease_path_ = path;
}

void SettingsTransaction::SetTemplate(const std::string &from,
                                      const std::string &to) {
  if (from.empty())
    throw EPublish("template transaction's 'from' path must not be empty");
  if (to.empty())
    throw EPublish("template transaction's 'to' path must not be empty");
  // The stored paths are relative: "/a/b" becomes "a/b", and "a/b" stays as it is. Only one
  // leading slash is removed. The empty checks above also make reading the first character valid.
  template_from_ = (from[0] == '/') ? from.substr(1) : from;
  template_to_ = (to[0] == '/') ? to.substr(1) : to;
}

// Reports a timeout still at its default as -1, not as the 0 it was initialised with, so callers
// can tell that nobody chose a value.
int SettingsTransaction::GetTimeoutS() const {
  if (timeout_s_.is_default()) return -1;
  return static_cast<int>(timeout_s_());
}


// The five paths are built from keychain_dir_, which therefore has to be declared before them in
// the class.
SettingsKeychain::SettingsKeychain(const std::string &fqrn)
    : fqrn_(fqrn),
      keychain_dir_(GetSystemPaths()->keychain_dir),
      master_private_key_path_(keychain_dir_() + "/" + fqrn + ".masterkey"),
      master_public_key_path_(keychain_dir_() + "/" + fqrn + ".pub"),
      private_key_path_(keychain_dir_() + "/" + fqrn + ".key"),
      certificate_path_(keychain_dir_() + "/" + fqrn + ".crt"),
      gw_key_path_(keychain_dir_() + "/" + fqrn + ".gw") {}

// Recomputes all five paths, since each holds the full path and not just a file name. With
// directory /k and repository repo, the public master key becomes /k/repo.pub.
void SettingsKeychain::SetKeychainDir(const std::string &keychain_dir) {
  const std::string prefix = keychain_dir + "/" + fqrn_();
  keychain_dir_ = keychain_dir;
  master_private_key_path_ = prefix + ".masterkey";
  master_public_key_path_ = prefix + ".pub";
  private_key_path_ = prefix + ".key";
  certificate_path_ = prefix + ".crt";
  gw_key_path_ = prefix + ".gw";
}

// True when exactly one file of the pair exists. With both or neither the two tests agree and the
// result is false.
bool SettingsKeychain::HasDanglingMasterKeys() const {
  return FileExists(master_private_key_path_()) !=
         FileExists(master_public_key_path_());
}

// False for a half-present pair as well as for none; HasDanglingMasterKeys tells these two cases
// apart.
bool SettingsKeychain::HasMasterKeys() const {
  return FileExists(master_private_key_path_()) &&
         FileExists(master_public_key_path_());
}

// The same test as for the master keys, applied to the private key and its certificate.
bool SettingsKeychain::HasDanglingRepositoryKeys() const {
  return FileExists(private_key_path_()) != FileExists(certificate_path_());
}

bool SettingsKeychain::HasRepositoryKeys() const {
  return FileExists(private_key_path_()) && FileExists(certificate_path_());
}

bool SettingsKeychain::HasGatewayKey() const {
  return FileExists(gw_key_path_());
}


SettingsRepository::SettingsRepository(const std::string &fqrn)
    : fqrn_(fqrn),
      url_(DefaultUrl(fqrn)),
      proxy_(""),
      tmp_dir_("/tmp"),
      cert_bundle_(""),
      keychain_(fqrn) {}

// Lets code that only reads a repository work from a publisher's settings. Temporary files go to
// the publisher's spool area rather than to /tmp.
SettingsRepository::SettingsRepository(
    const SettingsPublisher &settings_publisher)
    : fqrn_(settings_publisher.fqrn()),
      url_(settings_publisher.url()),
      proxy_(settings_publisher.proxy()),
      tmp_dir_(settings_publisher.transaction().spool_area().tmp_dir()),
      cert_bundle_(""),
      keychain_(settings_publisher.fqrn()) {
  // Only the directory is handed over. The file names are derived anew from the repository name,
  // which is the same on both sides.
  keychain_.SetKeychainDir(settings_publisher.keychain().keychain_dir());
}

// Takes over the name and the URL. The proxy is empty and the keys are looked for in the system's
// default key directory.
SettingsRepository::SettingsRepository(const SettingsReplica &settings_replica)
    : fqrn_(settings_replica.fqrn()),
      url_(settings_replica.url()),
      proxy_(""),
      // A replica has no spool area of its own on this machine.
      tmp_dir_(SystemTempDir()),
      cert_bundle_(""),
      keychain_(settings_replica.fqrn()) {}

void SettingsRepository::SetUrl(const std::string &url) { url_ = url; }

void SettingsRepository::SetProxy(const std::string &proxy) { proxy_ = proxy; }

void SettingsRepository::SetTmpDir(const std::string &tmp_dir) {
  tmp_dir_ = tmp_dir;
}

void SettingsRepository::SetCertBundle(const std::string &cert_bundle) {
  cert_bundle_ = cert_bundle;
}


// The value is given in the class, but before C++17 the constant also needs this one definition as
// soon as something binds a reference to it.
const unsigned SettingsPublisher::kDefaultWhitelistValidity;

SettingsPublisher::SettingsPublisher(const std::string &fqrn)
    : fqrn_(fqrn),
      url_(DefaultUrl(fqrn)),
      proxy_(""),
      owner_uid_(0),
      owner_gid_(0),
      whitelist_validity_days_(kDefaultWhitelistValidity),
      is_silent_(false),
      is_managed_(false),
      ignore_invalid_lease_(false),
      storage_(fqrn),
      transaction_(fqrn),
      keychain_(fqrn) {}

// Takes the name, URL, proxy and key directory from the repository settings. Storage and
// transaction start from the defaults for that name and the owner is uid 0, so callers fill in
// those parts afterwards.
SettingsPublisher::SettingsPublisher(
    const SettingsRepository &settings_repository)
    : fqrn_(settings_repository.fqrn()),
      url_(settings_repository.url()),
      proxy_(settings_repository.proxy()),
      owner_uid_(0),
      owner_gid_(0),
      whitelist_validity_days_(kDefaultWhitelistValidity),
      is_silent_(false),
      is_managed_(false),
      ignore_invalid_lease_(false),
      storage_(settings_repository.fqrn()),
      transaction_(settings_repository.fqrn()),
      keychain_(settings_repository.fqrn()) {
  keychain_.SetKeychainDir(settings_repository.keychain().keychain_dir());
}

void SettingsPublisher::SetUrl(const std::string &url) { url_ = url; }

void SettingsPublisher::SetProxy(const std::string &proxy) { proxy_ = proxy; }

void SettingsPublisher::SetOwner(const std::string &user_name) {
  uid_t uid;
  gid_t gid;
  // The lookup writes to locals, so an unknown user leaves the present owner untouched.
  if (!GetUidOf(user_name, &uid, &gid)) {
    throw EPublish("unknown user name for repository owner: " + user_name);
  }
  *owner_uid_.GetPtr() = uid;
  *owner_gid_.GetPtr() = gid;
}

void SettingsPublisher::SetOwner(const uid_t uid, const gid_t gid) {
  owner_uid_ = uid;
  owner_gid_ = gid;
}

void SettingsPublisher::SetIsSilent(const bool value) { is_silent_ = value; }

void SettingsPublisher::SetIsManaged(const bool value) { is_managed_ = value; }

void SettingsPublisher::SetIgnoreInvalidLease(const bool value) {
  ignore_invalid_lease_ = value;
}

// Reads from the read-only mount of the current spool area. The spool area must be set before the
// call, and the call throws when nothing there carries the attribute, as when the repository isn't
// mounted.
std::string SettingsPublisher::GetReadOnlyXAttr(const std::string &attr) {
  std::string value;
  const bool rvb = platform_getxattr(
      transaction_.spool_area().readonly_mnt(), attr, &value);
  if (!rvb) throw EPublish("cannot get extended attribute " + attr);
  return value;
}


// The alias starts out equal to the repository name.
SettingsReplica::SettingsReplica(const std::string &fqrn)
    : fqrn_(fqrn), alias_(fqrn), url_(DefaultUrl(fqrn)) {}

void SettingsReplica::SetUrl(const std::string &url) { url_ = url; }


namespace {

bool IsRepositoryUrl(const std::string &ident) {
  return HasPrefix(ident, "http://", true) ||
         HasPrefix(ident, "https://", true) ||
         HasPrefix(ident, "file://", true);
}

OptionsManager *NewOptionsManager() {
  OptionsManager *options_mgr = new BashOptionsManager();
  options_mgr->set_taint_environment(false);
  return options_mgr;
}

shash::Any CatalogHashFromText(const std::string &text) {
  return shash::MkFromHexPtr(shash::HexPtr(text), shash::kSuffixCatalog);
}

// Larger numbers wrap instead of being refused: with a 32-bit unsigned, 4294967295 is kept and
// 4294967297 becomes 1.
unsigned Low32Bits(const std::string &decimal) {
  return static_cast<unsigned>(String2Uint64(decimal));
}

}  // anonymous namespace

void CheckRepositoryName(const std::string &name) {
  sanitizer::RepositorySanitizer sanitizer;
  // The name becomes a path component below the configuration directory. There "." would name that
  // directory itself and ".." its parent, so both are refused explicitly.
  if (name.empty() || !sanitizer.IsValid(name) || (name == ".") ||
      (name == "..")) {
    throw EPublish("malformed repository name: " + name);
  }
}

SettingsBuilder::SettingsBuilder()
    : config_path_(GetSystemPaths()->config_dir),
      server_local_path_(GetSystemPaths()->server_local) {}

// Replaces only the directory with the per-repository configuration; server.local still comes from
// the system paths.
SettingsBuilder::SettingsBuilder(const std::string &config_path)
    : config_path_(config_path),
      server_local_path_(GetSystemPaths()->server_local) {}

SettingsBuilder::~SettingsBuilder() {}

// Starts from an empty manager so that no key of a repository parsed earlier remains. Pointers
// returned by earlier calls become invalid, as the builder owns the object.
OptionsManager *SettingsBuilder::ResetOptionsManager() {
  options_mgr_.Destroy();
  options_mgr_ = NewOptionsManager();
  return options_mgr_.weak_ref();
}

// Looks in the manager that was filled last, so a ResetOptionsManager call with its parsing must
// come first.
std::string SettingsBuilder::GetMandatory(const std::string &key) const {
  std::string value;
  if (!options_mgr_->GetValue(key, &value))
    throw EPublish(key + " configuration parameter missing");
  return value;
}

// An empty map means that no enter session is active. A map returned for a session has KELVO_FQRN
// in it, which is why callers dereference the result of find without a test.
std::map<std::string, std::string> SettingsBuilder::GetSessionEnvironment() {
  std::map<std::string, std::string> result;
  const std::string session_dir = Env::GetEnterSessionDir();
  if (session_dir.empty()) return result;

  // A separate manager is used so that looking at the session doesn't disturb the configuration
  // held in options_mgr_.
  UniquePtr<OptionsManager> session_options(NewOptionsManager());
  session_options->ParsePath(session_dir + "/env.conf", false);
  if (!session_options->IsDefined("KELVO_FQRN")) {
    throw EPublish("no repositories found in ephemeral writable shell",
                   EPublish::kFailInvocation);
  }
  const std::vector<std::string> keys = session_options->GetAllKeys();
  for (unsigned i = 0; i < keys.size(); ++i) {
    std::string value;
    session_options->GetValue(keys[i], &value);
    result[keys[i]] = value;
  }
  return result;
}

// Supplies the repository when the user named none. An active session decides first; otherwise the
// configuration directory must hold exactly one subdirectory, whose name is the alias. With none
// or several it throws, in the latter case listing the candidates.
std::string SettingsBuilder::GetSingleAlias() {
  const std::map<std::string, std::string> session_env =
      GetSessionEnvironment();
  if (!session_env.empty()) return session_env.find("KELVO_FQRN")->second;

  const std::vector<std::string> paths = FindDirectories(config_path_);
  if (paths.empty()) {
    throw EPublish("no repositories available in " + config_path_,
                   EPublish::kFailInvocation);
  }
  std::vector<std::string> names;
  for (unsigned i = 0; i < paths.size(); ++i)
    names.push_back(GetFileName(paths[i]));
  if (names.size() > 1) {
    throw EPublish("multiple repositories available in " + config_path_ +
                       ":\n  " + JoinStrings(names, "\n  "),
                   EPublish::kFailInvocation);
  }
  return names[0];
}

// A URL is used directly: the name is extracted from it and no configuration is parsed. An alias
// leads to the files in its configuration directory, and these stay loaded in options_mgr_ after
// the return, which CreateSettingsPublisher relies on.
SettingsRepository SettingsBuilder::CreateSettingsRepository(
    const std::string &ident) {
  if (IsRepositoryUrl(ident)) {
    const std::string fqrn = Repository::GetFqrnFromUrl(ident);
    CheckRepositoryName(fqrn);
    SettingsRepository settings(fqrn);
    settings.SetUrl(ident);
    return settings;
  }

  const std::string alias = ident.empty() ? GetSingleAlias() : ident;
  CheckRepositoryName(alias);
  const std::string repo_path = config_path_ + "/" + alias;
  OptionsManager *options_mgr = ResetOptionsManager();
  options_mgr->ParsePath(server_local_path_, false);
  options_mgr->ParsePath(repo_path + "/server.conf", false);
  options_mgr->ParsePath(repo_path + "/replica.conf", false);

  std::string fqrn;
  // The directory name and the repository name may differ. With alias mirror and
  // KELVO_REPOSITORY_NAME=data, the files are read from mirror/ while the default URL and the key
  // file names use data. Without the key, the alias serves as the name.
  if (!options_mgr->GetValue("KELVO_REPOSITORY_NAME", &fqrn)) fqrn = alias;
  SettingsRepository settings(fqrn);

  std::string value;
  if (options_mgr->GetValue("KELVO_PUBLIC_KEY", &value))
    settings.GetKeychain()->SetKeychainDir(value);
  if (options_mgr->GetValue("KELVO_STRATUM0", &value)) settings.SetUrl(value);
  if (options_mgr->GetValue("KELVO_SERVER_PROXY", &value))
    settings.SetProxy(value);
  // The stratum 1 wins when both are given.
  if (options_mgr->GetValue("KELVO_STRATUM1", &value)) settings.SetUrl(value);
  // Adds the same tmp subdirectory that SettingsSpoolArea uses below its workspace.
  if (options_mgr->GetValue("KELVO_SPOOL_DIR", &value))
    settings.SetTmpDir(value + "/tmp");
  if (options_mgr->GetValue("X509_CERT_BUNDLE", &value))
    settings.SetCertBundle(value);
  return settings;
}

// Builds the settings from the mounted session instead of from server files. It must be called
// only while a session is active, because the lookup of KELVO_FQRN below isn't tested.
SettingsPublisher *SettingsBuilder::CreateSettingsPublisherFromSession() {
  const std::string session_dir = Env::GetEnterSessionDir();
  const std::map<std::string, std::string> session_env =
      GetSessionEnvironment();
  const std::string fqrn = session_env.find("KELVO_FQRN")->second;

  UniquePtr<SettingsPublisher> settings(
      new SettingsPublisher(SettingsRepository(fqrn)));
  settings->GetTransaction()->SetInEnterSession(true);
  // Comes before the attribute reads, which go to the read-only mount of this spool area.
  settings->GetTransaction()->GetSpoolArea()->SetSpoolArea(session_dir);

  // Unlike in CreateSettingsPublisher, a failure here isn't caught: without a mounted revision
  // there are no session settings. The UniquePtr frees the half-built object when this throws.
  const std::string root_hash = settings->GetReadOnlyXAttr("user.root_hash");
  UniquePtr<OptionsManager> client_options(NewOptionsManager());
  client_options->ParsePath(
      settings->transaction().spool_area().client_config(), false);
  settings->SetUrl(settings->GetReadOnlyXAttr("user.host"));
  settings->SetProxy(settings->GetReadOnlyXAttr("user.proxy"));
  std::string keys_dir;
  if (client_options->GetValue("KELVO_KEYS_DIR", &keys_dir))
    settings->GetKeychain()->SetKeychainDir(keys_dir);

  // The revision and the union file system type are starting values. If the repository also has a
  // server.conf, CreateSettingsPublisher applies its options on top of them.
  settings->GetTransaction()->SetLayoutRevision(
      Publisher::kRequiredLayoutRevision);
  settings->GetTransaction()->SetBaseHash(CatalogHashFromText(root_hash));
  settings->GetTransaction()->SetUnionFsType("overlayfs");
  // The session belongs to the user running it, so the owner is the effective user and group of
  // this process.
  settings->SetOwner(geteuid(), getegid());
  return settings.Release();
}

// Follows one of two paths: a session for this very repository yields the session settings, with
// server.conf applied if it exists; otherwise server.conf is required and the repository must be a
// stratum 0. The caller owns the result.
SettingsPublisher *SettingsBuilder::CreateSettingsPublisher(
    const std::string &ident, const bool needs_managed) {
  // Publishing needs the configuration of this machine, which a URL does
  // not name.
  if (IsRepositoryUrl(ident))
    throw EPublish("remote repositories are not supported in this context");

  const std::string alias = ident.empty() ? GetSingleAlias() : ident;
  CheckRepositoryName(alias);
  const std::map<std::string, std::string> session_env =
      GetSessionEnvironment();
  const std::string server_path = config_path_ + "/" + alias + "/server.conf";

  // A session for a different repository doesn't count; the request then goes through the server
  // configuration.
  if (!session_env.empty() &&
      (session_env.find("KELVO_FQRN")->second == alias)) {
    UniquePtr<SettingsPublisher> settings(
        CreateSettingsPublisherFromSession());
    if (FileExists(server_path)) {
      OptionsManager *options_mgr = ResetOptionsManager();
      options_mgr->ParsePath(server_path, false);
      ApplyOptionsFromServerPath(*options_mgr, settings.weak_ref());
    }
    return settings.Release();
  }

  // Tested before any parsing, so that an absent repository is reported with its own failure code
  // and not as a missing parameter.
  if (!FileExists(server_path)) {
    throw EPublish(
        "Unable to find the configuration file `server.conf` for the kelvo "
        "publisher: " + alias,
        EPublish::kFailRepositoryNotFound);
  }

  // Besides returning the settings, this call loads the options that the checks and GetMandatory
  // calls below read, so it must stay ahead of them.
  const SettingsRepository settings_repository =
      CreateSettingsRepository(alias);
  if (needs_managed && !IsManagedRepository())
    throw EPublish("remote repositories are not supported in this context");

  if (GetMandatory("KELVO_REPOSITORY_TYPE") != "stratum0") {
    throw EPublish("Repository " + alias + " is not a stratum 0 repository",
                   EPublish::kFailRepositoryType);
  }

  UniquePtr<SettingsPublisher> settings(
      new SettingsPublisher(settings_repository));
  // Covers only the attribute read and the base hash. Errors from the mandatory parameters further
  // down still reach the caller.
  try {
    const std::string root_hash = settings->GetReadOnlyXAttr("user.root_hash");
    settings->GetTransaction()->SetBaseHash(CatalogHashFromText(root_hash));
  } catch (const EPublish &) {
    // Not mounted yet: the base hash stays null.
  }
  settings->SetIsManaged(IsManagedRepository());
  settings->SetOwner(GetMandatory("KELVO_USER"));
  // ApplyOptionsFromServerPath sets the locator as well, but treats the key as optional. Reading
  // it here makes a missing storage definition an error.
  settings->GetStorage()->SetLocator(GetMandatory("KELVO_UPSTREAM_STORAGE"));
  ApplyOptionsFromServerPath(*options_mgr_, settings.weak_ref());
  return settings.Release();
}

// Copies only keys that are defined; for the others the settings keep what they had. A value
// refused by a setter throws with the earlier keys already applied, and both callers then drop the
// object through their UniquePtr.
void SettingsBuilder::ApplyOptionsFromServerPath(
    const OptionsManager &options_mgr, SettingsPublisher *settings_publisher) {
  SettingsTransaction *transaction = settings_publisher->GetTransaction();
  std::string value;
  if (options_mgr.GetValue("KELVO_CREATOR_VERSION", &value))
    transaction->SetLayoutRevision(Low32Bits(value));
  if (options_mgr.GetValue("KELVO_UNION_FS_TYPE", &value))
    transaction->SetUnionFsType(value);
  if (options_mgr.GetValue("KELVO_HASH_ALGORITHM", &value))
    transaction->SetHashAlgorithm(value);
  if (options_mgr.GetValue("KELVO_UPSTREAM_STORAGE", &value))
    settings_publisher->GetStorage()->SetLocator(value);
  // Moves all key paths at once, replacing the directory chosen when the settings were created.
  if (options_mgr.GetValue("KELVO_KEYS_DIR", &value))
    settings_publisher->GetKeychain()->SetKeychainDir(value);
  if (options_mgr.GetValue("KELVO_COMPRESSION_ALGORITHM", &value))
    transaction->SetCompressionAlgorithm(value);
  if (options_mgr.GetValue("KELVO_ENFORCE_LIMITS", &value))
    transaction->SetEnforceLimits(options_mgr.IsOn(value));
  if (options_mgr.GetValue("KELVO_ENABLE_MTIME_NS", &value))
    transaction->SetEnableMtimeNs(options_mgr.IsOn(value));
  if (options_mgr.GetValue("KELVO_NESTED_KCATALOG_LIMIT", &value))
    transaction->SetLimitNestedCatalogKentries(Low32Bits(value));
  if (options_mgr.GetValue("KELVO_ROOT_KCATALOG_LIMIT", &value))
    transaction->SetLimitRootCatalogKentries(Low32Bits(value));
  if (options_mgr.GetValue("KELVO_FILE_MBYTE_LIMIT", &value))
    transaction->SetLimitFileSizeMb(Low32Bits(value));
  if (options_mgr.GetValue("KELVO_AUTOCATALOGS", &value))
    transaction->SetUseCatalogAutobalance(options_mgr.IsOn(value));
  if (options_mgr.GetValue("KELVO_AUTOCATALOGS_MAX_WEIGHT", &value))
    transaction->SetAutobalanceMaxWeight(Low32Bits(value));
  if (options_mgr.GetValue("KELVO_AUTOCATALOGS_MIN_WEIGHT", &value))
    transaction->SetAutobalanceMinWeight(Low32Bits(value));
  // Only a value that is present and not on changes anything. A missing key or an "on" value keeps
  // the mode set before, which is kUnionMountRepairSafe by default.
  if (options_mgr.GetValue("KELVO_AUTO_REPAIR_MOUNTPOINT", &value) &&
      !options_mgr.IsOn(value)) {
    transaction->GetSpoolArea()->SetRepairMode(kUnionMountRepairNever);
  }
}


// Asks for the size first, then reads into a buffer of that size. Returns false on any error and
// leaves *value untouched in that case.
bool platform_getxattr(const std::string &path, const std::string &name,
                       std::string *value) {
  const ssize_t size = getxattr(path.c_str(), name.c_str(), NULL, 0);
  if (size < 0) return false;
  // An empty attribute must not reach the second call: with a buffer size of 0, getxattr again
  // only reports a size, which could be larger than the buffer if the attribute had grown.
  if (size == 0) {
    value->clear();
    return true;
  }
  char *buffer = static_cast<char *>(smalloc(size));
  // ERANGE here: the attribute grew since we asked for its size.
  const ssize_t nbytes = getxattr(path.c_str(), name.c_str(), buffer, size);
  if (nbytes < 0) {
    free(buffer);
    return false;
  }
  // Uses the count from the second call because the attribute may have shrunk in between.
  // Assigning by length also keeps zero bytes inside the value.
  value->assign(buffer, nbytes);
  free(buffer);
  return true;
}

}  // namespace publish
