#include "kelvo/publish/cmd_mkfs.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvo/crypto/signature.h"
#include "kelvo/manifest.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/publish/settings.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"

namespace publish {

namespace {

// What a failed mkfs takes away again. Before anything is written, every
// place the repository will occupy is looked at: when it is missing, the
// place itself (with whatever lies in it) is this run's own, and so are the
// directories on the way to it that are missing too. Those directories may
// be shared (a key directory, a spool root), so another party can write
// into them meanwhile: they are only removed when empty again. Whatever
// existed before is never touched, also where a place leads back into it
// through "..". A place of the storage that exists already (its data
// directory) is the new repository's alone: its entries are noted, and
// what the run added below it (object directories, objects) goes again.
// A storage with a signed manifest never gets here (repository creation
// refuses it first); the root files of one without (the rests of an
// earlier attempt) are written over, not restored.
class CreatedPlaces {
 public:
  void Watch(const std::string &path) { Record(path, false); }

  // As Watch, and a place that exists as a directory keeps only its own
  // entries.
  void WatchInside(const std::string &path) { Record(path, true); }

  void Remove() const {
    for (std::set<std::string>::const_iterator i = places_.begin();
         i != places_.end(); ++i) {
      if (!RemoveTree(*i))
        LogKelvo(kLogKelvo, kLogStderr, "cannot remove %s", i->c_str());
    }
    for (std::map<std::string, Content>::const_iterator i = contents_.begin();
         i != contents_.end(); ++i) {
      RemoveAdded(i->first, "", i->second);
    }
    // Below a directory, every path sorts after it: backwards, the deepest
    // come first.
    for (std::set<std::string>::const_reverse_iterator i =
             directories_.rbegin();
         i != directories_.rend(); ++i) {
      // Not made after all (a read-only file system refuses the rmdir of a
      // missing path all the same): nothing to say about it.
      if (!Exists(*i)) continue;
      if (rmdir(i->c_str()) == 0) continue;
      // Still holding what someone else wrote, or not ours to take.
      if ((errno == ENOENT) || (errno == ENOTEMPTY) || (errno == EEXIST) ||
          (errno == ENOTDIR)) {
        continue;
      }
      LogKelvo(kLogKelvo, kLogStderr, "cannot remove %s", i->c_str());
    }
  }

 private:
  // The entries below an existing place, by their paths relative to it;
  // directories of other file systems are not entered.
  struct Content {
    dev_t device;
    std::set<std::string> entries;
  };

  static bool Exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
  }

  static void Note(const std::string &dir, const std::string &prefix,
                   Content *content) {
    std::vector<std::string> names;
    std::vector<mode_t> modes;
    if (!ListDirectory(dir, &names, &modes)) return;
    for (unsigned i = 0; i < names.size(); ++i) {
      const std::string relative = prefix + names[i];
      content->entries.insert(relative);
      if (IsDirectoryOn(dir + "/" + names[i], content->device))
        Note(dir + "/" + names[i], relative + "/", content);
    }
  }

  // A directory itself (no link) on the given file system.
  static bool IsDirectoryOn(const std::string &path, const dev_t device) {
    struct stat info;
    return (lstat(path.c_str(), &info) == 0) && S_ISDIR(info.st_mode) &&
           (info.st_dev == device);
  }

  static void RemoveAdded(const std::string &dir, const std::string &prefix,
                          const Content &content) {
    std::vector<std::string> names;
    std::vector<mode_t> modes;
    if (!ListDirectory(dir, &names, &modes)) return;
    for (unsigned i = 0; i < names.size(); ++i) {
      const std::string relative = prefix + names[i];
      const std::string path = dir + "/" + names[i];
      if (content.entries.count(relative) == 0) {
        if (!RemoveTree(path))
          LogKelvo(kLogKelvo, kLogStderr, "cannot remove %s", path.c_str());
      } else if (IsDirectoryOn(path, content.device)) {
        RemoveAdded(path, relative + "/", content);
      }
    }
  }

  void Record(const std::string &path, const bool inside) {
    if (path.empty()) return;
    const std::vector<std::string> components =
        SplitString(GetAbsolutePath(path), '/');
    // Where the existing part of the path leads, free of links ("" is the
    // root): a ".." there goes where the kernel takes it.
    std::string existing;
    // The missing directories below it, each with its full path.
    std::vector<std::string> way;
    // Missing directories that a ".." leaves again: the run makes them on
    // its way, but the place does not lie in them.
    std::vector<std::string> passed;
    for (unsigned i = 0; i < components.size(); ++i) {
      const std::string &name = components[i];
      if (name.empty() || (name == ".")) continue;
      if (name == "..") {
        if (!way.empty()) {
          passed.push_back(way.back());
          way.pop_back();
        } else if (!existing.empty()) {
          existing.erase(existing.rfind('/'));
        }
        continue;
      }
      if (!way.empty()) {
        way.push_back(way.back() + "/" + name);
        continue;
      }
      const std::string next = existing + "/" + name;
      // Existing directories may be reached through links: they are only
      // passed, never removed.
      struct stat info;
      if (stat(next.c_str(), &info) == 0) {
        // Nothing can be created below a file.
        if (!S_ISDIR(info.st_mode)) return;
        char resolved[PATH_MAX];
        if (realpath(next.c_str(), resolved) == NULL) return;
        existing = (std::string(resolved) == "/") ? "" : resolved;
        continue;
      }
      // A dangling link is someone else's too.
      if ((errno != ENOENT) || (lstat(next.c_str(), &info) == 0)) return;
      way.push_back(next);
    }
    directories_.insert(passed.begin(), passed.end());
    if (way.empty()) {
      // The place exists: a directory, as every component was one.
      if (inside && !existing.empty() && (contents_.count(existing) == 0)) {
        struct stat info;
        if (lstat(existing.c_str(), &info) != 0) return;
        Content &content = contents_[existing];
        content.device = info.st_dev;
        Note(existing, "", &content);
      }
      return;
    }
    places_.insert(way.back());
    way.pop_back();
    directories_.insert(way.begin(), way.end());
  }

  // The places of the repository that were missing: wholly this run's own.
  std::set<std::string> places_;
  // The missing directories on the way to them.
  std::set<std::string> directories_;
  // The places of the storage that existed, by their real paths.
  std::map<std::string, Content> contents_;
};

// The keys, the spool area, the union mount point and, for a local
// storage, the storage's own entries.
void WatchRepositoryPlaces(const SettingsPublisher &settings,
                           CreatedPlaces *places) {
  const SettingsKeychain &keychain = settings.keychain();
  places->Watch(keychain.master_public_key_path());
  places->Watch(keychain.certificate_path());
  places->Watch(keychain.private_key_path());
  places->Watch(keychain.master_private_key_path());

  const SettingsSpoolArea &spool_area = settings.transaction().spool_area();
  places->Watch(spool_area.workspace());
  places->Watch(spool_area.tmp_dir());
  places->Watch(spool_area.cache_dir());
  places->Watch(spool_area.scratch_dir());
  places->Watch(spool_area.ovl_work_dir());
  places->Watch(spool_area.readonly_mnt());
  places->Watch(spool_area.union_mnt());

  if (settings.storage().type() != upload::SpoolerDefinition::Local) return;
  const upload::SpoolerDefinition definition(
      settings.storage().GetLocator(), shash::kSha1);
  if (!definition.IsValid() || definition.spooler_configuration.empty())
    return;
  // The object directories of the storage are made below these, also
  // when they exist.
  places->WatchInside(definition.spooler_configuration + "/data");
  places->WatchInside(definition.spooler_configuration + "/stats");
  const char *entries[] = {"/.kelvowhitelist", "/.kelvopublished",
                           "/.kelvoreflog", "/.kelvo_master_replica"};
  for (unsigned i = 0; i < sizeof(entries) / sizeof(entries[0]); ++i)
    places->Watch(definition.spooler_configuration + entries[i]);
  places->Watch(definition.temporary_path);
}

}  // anonymous namespace

Command::ParameterList CmdMkfs::GetParams() const {
  ParameterList r;
  r.push_back(Parameter::Optional(
      "stratum0", 'w', "stratum0 url",
      "HTTP endpoint of the authoritative storage if not localhost"));
  r.push_back(Parameter::Optional(
      "storage", 'u', "upstream storage",
      "Upstream storage definition if other than local file system"));
  r.push_back(Parameter::Optional(
      "owner", 'o', "user name",
      "User account that should own the published files"));
  r.push_back(Parameter::Switch(
      "replicable", 'm',
      "Enable to mark the repository as source for stratum 1 copies"));
  r.push_back(Parameter::Optional(
      "unionfs", 'f', "aufs | overlayfs",
      "Enforce aufs or overlayfs if both are available"));
  r.push_back(Parameter::Optional(
      "s3config", 's', "s3 config file",
      "Settings for an S3 bucket, use with -w and -u flags"));
  r.push_back(Parameter::Switch(
      "no-autotags", 'g',
      "Disable automatic creation of timestamp tags, useful with --gc "
      "(not supported, refused)"));
  r.push_back(Parameter::Optional(
      "autotag-span", 'G', "timespan",
      "Specify a `date` compatible time windows for keeping auto tags "
      "(not supported, refused)"));
  r.push_back(Parameter::Optional(
      "hash", 'a', "algorithm",
      "Select a secure hash algorithm: sha1 or rmd160 or shake128 "
      "(default)"));
  r.push_back(
      Parameter::Switch("gc", 'z', "Make the repository garbage-collectable"));
  r.push_back(Parameter::Switch(
      "volatile", 'v', "Mark the repository contents as volatile for client "
                       "caches"));
  r.push_back(Parameter::Optional(
      "compression", 'Z', "algorithm",
      "Select the compression algorithm: zlib (default); none is not "
      "supported, refused"));
  r.push_back(Parameter::Optional(
      "import-keychain", 'k', "directory",
      "Use existing keys instead of creating new ones (not supported, "
      "refused)"));
  r.push_back(Parameter::Optional(
      "export-keychain", 'K', "directory",
      "Write repository keychain to directory different from "
      "/etc/kelvo/keys"));
  r.push_back(Parameter::Switch(
      "no-apache", 'p',
      "No web server configuration is needed (none is written); lets a "
      "non-root owner create a local repository with -P"));
  r.push_back(Parameter::Switch(
      "no-publisher", 'P',
      "Only create repository but do not configure node as a publisher"));
  r.push_back(Parameter::Switch(
      "keycard", 'R',
      "Require a master key card for the whitelist signature (not "
      "supported, refused)"));
  r.push_back(Parameter::Optional(
      "auth", 'V', "auth spec",
      "Set the membership requirement to access the repository (not "
      "supported, refused)"));
  r.push_back(Parameter::Switch(
      "external", 'X',
      "Enable to use this repository for external data (not supported, "
      "refused)"));
  return r;
}

int CmdMkfs::Main(const Options &options) {
  const std::string fqrn = options.plain_args().empty()
                               ? std::string()
                               : options.plain_args()[0].value_str;
  CheckRepositoryName(fqrn);

  SettingsPublisher settings(fqrn);
  // A new repository has the layout this publisher writes; the publisher
  // refuses any other.
  settings.GetTransaction()->SetLayoutRevision(
      Publisher::kRequiredLayoutRevision);

  std::string owner = GetUserName();
  if (options.Has("owner")) {
    owner = options.GetString("owner");
  } else {
    LogKelvo(kLogKelvo, kLogStdout | kLogNoLinebreak, "Owner of %s [%s]: ",
             fqrn.c_str(), owner.c_str());
    std::string answer;
    GetLineFd(0, &answer);
    if (!answer.empty()) owner = answer;
  }
  settings.SetOwner(owner);

  if (options.Has("no-autotags") && options.Has("autotag-span")) {
    throw EPublish(
        "options 'no-autotags' and 'autotag-span' are mutually exclusive");
  }
  if (options.HasNot("no-autotags") && options.HasNot("autotag-span") &&
      options.Has("gc")) {
    LogKelvo(kLogKelvo, kLogStdout,
             "Note: Autotagging all revisions impedes garbage collection");
  }

  // What this publisher cannot do is refused, not silently left out.
  const char *unsupported[] = {"no-autotags", "autotag-span",
                               "import-keychain", "keycard", "auth",
                               "external"};
  for (unsigned i = 0; i < sizeof(unsupported) / sizeof(unsupported[0]); ++i) {
    if (options.Has(unsupported[i])) {
      throw EPublish(std::string("option '") + unsupported[i] +
                     "' is not supported");
    }
  }

  if (options.Has("hash")) {
    // md5 names a digest, but no repository can be signed and read with it.
    const std::string hash = options.GetString("hash");
    if ((hash != "sha1") && (hash != "rmd160") && (hash != "shake128"))
      throw EPublish("option 'hash' takes sha1, rmd160 or shake128: " + hash);
    settings.GetTransaction()->SetHashAlgorithm(hash);
  }
  if (options.Has("compression")) {
    // The objects made here are read back compressed by every client.
    const std::string compression = options.GetString("compression");
    if (compression == "none")
      throw EPublish("option 'compression' none is not supported");
    settings.GetTransaction()->SetCompressionAlgorithm(compression);
  }
  settings.GetTransaction()->SetGarbageCollectable(options.Has("gc"));
  settings.GetTransaction()->SetVolatile(options.Has("volatile"));

  if (options.Has("no-publisher")) {
    settings.GetTransaction()->GetSpoolArea()->UseSystemTempDir();
    settings.GetKeychain()->SetKeychainDir(".");
  }
  // Also with no-publisher: the keys go where they are asked to go.
  if (options.Has("export-keychain")) {
    settings.GetKeychain()->SetKeychainDir(
        options.GetString("export-keychain"));
  }

  if (options.Has("storage")) {
    if (options.Has("s3config")) {
      throw EPublish(
          "options 'storage' and 's3config' are mutually exclusive");
    }
    settings.GetStorage()->SetLocator(options.GetString("storage"));
  } else if (options.Has("s3config")) {
    settings.GetStorage()->MakeS3(
        options.GetString("s3config"),
        settings.transaction().spool_area().tmp_dir());
  }

  const bool is_local =
      settings.storage().type() == upload::SpoolerDefinition::Local;
  if (geteuid() != 0) {
    if (options.HasNot("no-publisher") ||
        (is_local && options.HasNot("no-apache")) || (GetUserName() != owner)) {
      throw EPublish("root privileges required");
    }
  }

  if (options.Has("stratum0")) {
    settings.SetUrl(options.GetString("stratum0"));
  } else if (!is_local && options.HasNot("no-publisher")) {
    throw EPublish(
        "repository stratum 0 URL for non-local storage (add option -w)");
  }

  if (options.Has("no-publisher")) {
    if (options.Has("unionfs")) {
      throw EPublish(
          "options 'no-publisher' and 'unionfs' are mutually exclusive");
    }
  } else if (options.Has("unionfs")) {
    settings.GetTransaction()->SetUnionFsType(options.GetString("unionfs"));
  } else {
    settings.GetTransaction()->DetectUnionFsType();
  }

  // A half-built repository would stand in the way of the next mkfs (its
  // keys are taken up again, its storage is there already): a failure
  // leaves the place as this run found it.
  CreatedPlaces created;
  WatchRepositoryPlaces(settings, &created);
  try {
    UniquePtr<Publisher> publisher(Publisher::Create(settings));
    if (options.Has("replicable")) publisher->MarkReplicatible(true);

    LogKelvo(kLogKelvo, kLogStdout, "PUBLIC MASTER KEY:\n%s",
             publisher->signature_mgr()->GetActivePubkeys().c_str());
    LogKelvo(kLogKelvo, kLogStdout, "CERTIFICATE:\n%s",
             publisher->signature_mgr()->GetCertificate().c_str());
    LogKelvo(kLogKelvo, kLogStdout, "MANIFEST:\n%s",
             publisher->manifest()->ExportString().c_str());
  } catch (...) {
    // The publisher is gone by now, with its spoolers and open files.
    created.Remove();
    throw;
  }
  return 0;
}

}  // namespace publish
