/*
 * Drives the mounts of a managed repository, a read-only one and a union one, and keeps them in
 * step with the published revision and the transaction state. Mount changes go through
 * AlterMountpoint, which turns an enum value into a verb for the suid helper and throws EPublish
 * if the helper fails. Check collects what is wrong as bits in one integer, then repairs in a
 * fixed order in which a step may set bits for the steps after it. ClearScratch empties the
 * scratch and temporary directories but spares files that are still in use.
 */
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/manifest.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/publish/repository_util.h"
#include "kelvo/publish/settings.h"
#include "kelvo/reflog.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace publish {

// TransactionRetry calls this only after TransactionImpl has succeeded, so the union stays locked
// while an attempt can still fail there.
void Publisher::ManagedNode::Open() {
  AlterMountpoint(kAlterUnionOpen, kLogSyslog);
}

void Publisher::ManagedNode::Lock() {
  AlterMountpoint(kAlterUnionLock, kLogSyslog);
}

// The read-only mount goes up before the union, as in the repair steps of Check; Unmount takes
// them down the other way round.
void Publisher::ManagedNode::Mount() {
  AlterMountpoint(kAlterRdOnlyMount, kLogSyslog);
  AlterMountpoint(kAlterUnionMount, kLogSyslog);
}

// Tries a plain unmount first and falls back to harsher verbs only on failure. Errors of the
// fallback verbs are not caught, so they reach the caller and skip the verbs after them.
void Publisher::ManagedNode::Unmount() {
  try {
    AlterMountpoint(kAlterUnionUnmount, kLogSyslog);
  } catch (const EPublish &) {
    // Once the union had to be detached lazily, a plain unmount of the read-only mount is not
    // tried any more: its client is stopped and the mount detached at once.
    AlterMountpoint(kAlterUnionLazyUnmount, kLogSyslog);
    AlterMountpoint(kAlterRdOnlyKillUnmount, kLogSyslog);
    AlterMountpoint(kAlterRdOnlyLazyUnmount, kLogSyslog);
    return;
  }

  try {
    AlterMountpoint(kAlterRdOnlyUnmount, kLogSyslog);
  } catch (const EPublish &) {
    AlterMountpoint(kAlterRdOnlyKillUnmount, kLogSyslog);
    AlterMountpoint(kAlterRdOnlyLazyUnmount, kLogSyslog);
  }
}

void Publisher::ManagedNode::ClearScratch() {
  const SettingsSpoolArea &spool_area =
      publisher_->settings_.transaction().spool_area();
  // Spool areas made by this library have no wastebin until the first
  // clean-up.
  if (!MkdirDeep(spool_area.scratch_wastebin(), 0755, true))
    throw EPublish("cannot create wastebin directory");
  // Each clean-up gets a directory of its own, so the fixed name "delete-me" cannot collide with
  // the remains of an earlier one.
  const std::string wastebin =
      CreateTempDir(spool_area.scratch_wastebin() + "/waste");
  if (wastebin.empty()) throw EPublish("cannot create wastebin directory");

  const std::string scratch = spool_area.scratch_dir();
  // A rename takes the whole tree away in one step, however large it is, but works only if the
  // wastebin lies on the same file system as the scratch directory.
  if (rename(scratch.c_str(), (wastebin + "/delete-me").c_str()) != 0)
    throw EPublish("cannot move scratch directory to wastebin");
  // The new empty scratch directory is in place before the wipe is requested, so it need not wait
  // for the old content to be deleted.
  publisher_->CreateDirectoryAsOwner(scratch, 0755);

  AlterMountpoint(kAlterScratchWipe, kLogSyslog);

  // The receiver keeps its own files in the temporary directory, and so
  // does this publisher its open reflog and tag database: both are read
  // again by path when they are stored.
  std::set<std::string> keep;
  if (publisher_->reflog_.IsValid())
    keep.insert(publisher_->reflog_->database_file());
  if (publisher_->history_.IsValid())
    keep.insert(publisher_->history_->filename());
  std::vector<std::string> names;
  std::vector<mode_t> modes;
  // By now the scratch area is done, so a temporary directory that cannot be listed ends the
  // clean-up without an error.
  if (!ListDirectory(spool_area.tmp_dir(), &names, &modes)) return;
  for (unsigned i = 0; i < names.size(); ++i) {
    if (HasPrefix(names[i], "receiver.", false /* ignore_case */)) continue;
    const std::string path = spool_area.tmp_dir() + "/" + names[i];
    // Paths are compared as plain text: a kept file is spared only if its recorded name is spelled
    // exactly as tmp_dir, a slash and the entry name.
    if (keep.count(path) > 0) continue;
    // The result is ignored on purpose of a best-effort sweep; subdirectories stay, because unlink
    // does not remove directories on Linux.
    unlink(path.c_str());
  }
}

// The switch only picks the mount point for the messages and the verb; the helper itself gets just
// the verb and the repository name. A new enum value needs a case here, or the default throws
// before anything is run.
void Publisher::ManagedNode::AlterMountpoint(EMountpointAlterations how,
                                             int log_level) {
  const SettingsSpoolArea &spool_area =
      publisher_->settings_.transaction().spool_area();
  std::string mnt;
  std::string info;
  std::string verb;
  switch (how) {
    case kAlterUnionUnmount:
      mnt = spool_area.union_mnt();
      info = "Trying to unmount " + mnt;
      verb = "rw_umount";
      break;
    case kAlterUnionLazyUnmount:
      mnt = spool_area.union_mnt();
      info = "Trying to lazily unmount " + mnt;
      verb = "rw_lazy_umount";
      break;
    case kAlterRdOnlyUnmount:
      mnt = spool_area.readonly_mnt();
      info = "Trying to unmount " + mnt;
      verb = "rdonly_umount";
      break;
    case kAlterRdOnlyKillUnmount:
      mnt = spool_area.readonly_mnt();
      info = "Trying to forcefully stop " + mnt;
      verb = "kill_kelvo";
      break;
    case kAlterRdOnlyLazyUnmount:
      mnt = spool_area.readonly_mnt();
      info = "Trying to lazily unmount " + mnt;
      verb = "rdonly_lazy_umount";
      break;
    case kAlterUnionMount:
      mnt = spool_area.union_mnt();
      info = "Trying to mount " + mnt;
      verb = "rw_mount";
      break;
    case kAlterRdOnlyMount:
      mnt = spool_area.readonly_mnt();
      info = "Trying to mount " + mnt;
      verb = "rdonly_mount";
      break;
    case kAlterUnionOpen:
      mnt = spool_area.union_mnt();
      info = "Trying to remount " + mnt + " read/write";
      verb = "open";
      break;
    case kAlterUnionLock:
      mnt = spool_area.union_mnt();
      info = "Trying to remount " + mnt + " read-only";
      verb = "lock";
      break;
    case kAlterScratchWipe:
      mnt = spool_area.scratch_dir();
      info = "Trying to wipe out " + mnt + " (async cleanup)";
      verb = "clear_scratch_async";
      break;
    default:
      throw EPublish("internal error: unknown mountpoint alteration");
  }

  if (log_level & kLogStdout) {
    LogKelvo(kLogKelvo, kLogStderr | kLogNoLinebreak, "Note: %s... ",
             info.c_str());
  }

  try {
    RunSuidHelper(verb, publisher_->settings_.fqrn());
  } catch (const EPublish &) {
    // A failure goes to stderr and syslog whatever log_level says. The new exception names the
    // mount point and replaces the helper's own message.
    LogKelvo(kLogKelvo, kLogStderr | kLogSyslogErr, "%s... fail",
             info.c_str());
    throw EPublish(info + "... fail");
  }
  LogKelvo(kLogKelvo, log_level & ~kLogStdout, "%s... success", info.c_str());
  if (log_level & kLogStdout) LogKelvo(kLogKelvo, kLogStdout, "success");
}

// The hash is written without its suffix; Check adds the catalog suffix again when it parses the
// hash reported by the mount.
void Publisher::ManagedNode::SetRootHash(const shash::Any &hash) {
  SetInConfig(publisher_->settings_.transaction().spool_area().client_lconfig(),
              "KELVO_ROOT_HASH", hash.ToString(false /* with_suffix */));
}

// Returns kFailOk if nothing is wrong or the repair went through, otherwise the bits of the
// problems found when the repair mode forbids a repair. A helper that fails during the repair
// leaves as an exception, not as a return value.
int Publisher::ManagedNode::Check(bool is_quiet) {
  ServerLockFileCheck publish_check(publisher_->is_publishing_);
  const SettingsSpoolArea &spool_area =
      publisher_->settings_.transaction().spool_area();
  const std::string fqrn = publisher_->settings_.fqrn();
  const std::string rdonly_mnt = spool_area.readonly_mnt();
  const std::string union_mnt = spool_area.union_mnt();
  const bool in_transaction = publisher_->in_transaction_.IsSet();

  // A checkout marker takes precedence over the manifest: with one present, the mount has to show
  // the checked out revision even if a newer one is published.
  shash::Any expected_hash = publisher_->manifest_->catalog_hash();
  UniquePtr<CheckoutMarker> marker(
      CheckoutMarker::CreateFrom(spool_area.checkout_marker()));
  if (marker.IsValid()) expected_hash = marker->hash();

  int result = kFailOk;
  if (!IsMountPoint(rdonly_mnt)) {
    result |= kFailRdOnlyBroken;
  } else {
    std::string root_hash_text;
    // Cleared so that the ENOTCONN test below cannot see a value left by an earlier call.
    errno = 0;
    if (!platform_getxattr(rdonly_mnt, "user.root_hash", &root_hash_text)) {
      // The client behind the mount is gone.
      if (errno != ENOTCONN)
        throw EPublish("cannot retrieve root hash from read-only mount point");
      result |= kFailRdOnlyBroken;
    } else {
      const shash::Any root_hash = shash::MkFromHexPtr(
          shash::HexPtr(root_hash_text), shash::kSuffixCatalog);
      if (root_hash != expected_hash) {
        // Both bits mean a hash mismatch and are repaired alike; the marker only decides which
        // message is printed.
        result |= marker.IsValid() ? kFailRdOnlyWrongRevision
                                   : kFailRdOnlyOutdated;
      }
    }
  }

  if (!IsMountPoint(union_mnt)) {
    result |= kFailUnionBroken;
  } else {
    const FileSystemInfo fs_info = GetFileSystemInfo(union_mnt);
    // The union has to be writable exactly while a transaction is open, so at most one of these
    // two bits can be set.
    if (in_transaction && fs_info.is_rdonly) result |= kFailUnionLocked;
    if (!in_transaction && !fs_info.is_rdonly) result |= kFailUnionWritable;
  }

  if (result == kFailOk) return kFailOk;

  const int logmask = kLogStderr | (is_quiet ? kLogNone : 0);
  if (result & kFailRdOnlyBroken) {
    LogKelvo(kLogKelvo, logmask, "%s is not mounted properly",
             rdonly_mnt.c_str());
  }
  if (result & kFailRdOnlyOutdated) {
    LogKelvo(kLogKelvo, logmask,
             "%s is not based on the newest published revision", fqrn.c_str());
  }
  if (result & kFailRdOnlyWrongRevision) {
    LogKelvo(kLogKelvo, logmask, "%s is not based on the checked out revision",
             fqrn.c_str());
  }
  if (result & kFailUnionBroken) {
    LogKelvo(kLogKelvo, logmask, "%s is not mounted properly",
             union_mnt.c_str());
  }
  if (result & kFailUnionWritable) {
    LogKelvo(kLogKelvo, logmask,
             "%s is not in a transaction but %s is mounted read/write",
             fqrn.c_str(), union_mnt.c_str());
  }
  if (result & kFailUnionLocked) {
    LogKelvo(kLogKelvo, logmask,
             "%s is in a transaction but %s is not mounted read/write",
             fqrn.c_str(), union_mnt.c_str());
  }

  // From here on mounts may change. The safe mode gives up while somebody else publishes or a
  // transaction is open; the mode "always" skips both tests.
  switch (spool_area.repair_mode()) {
    case kUnionMountRepairNever:
      return result;
    case kUnionMountRepairSafe:
      if (!publish_check.owns_lock()) {
        LogKelvo(kLogKelvo, logmask,
                 "WARNING: The repository %s is currently publishing and "
                 "should not\nbe touched. If you are absolutely sure, that "
                 "this is _not_ the case,\nplease run the following command "
                 "and retry:\n\n    rm -fR %s\n",
                 fqrn.c_str(), spool_area.publishing_lock().c_str());
        return result;
      }
      if (in_transaction) {
        LogKelvo(kLogKelvo, logmask,
                 "Repository %s is in a transaction and cannot be repaired.\n"
                 "--> Run `kelvo_server abort $name` to revert and repair.",
                 fqrn.c_str());
        return result;
      }
      break;
    case kUnionMountRepairAlways:
      break;
  }

  LogKelvo(kLogKelvo, kLogSyslog, "(%s) attempting mountpoint repair (%d)",
           fqrn.c_str(), result);
  const int llvl = kLogSyslog | (is_quiet ? 0 : kLogStderr);

  // A wrong revision is turned into two broken mounts. For example, with only kFailRdOnlyOutdated
  // set, both mounts are taken down, their broken bits are set, the new hash is stored and the
  // outdated bit is cleared; the next two blocks then mount both again.
  if (result & (kFailRdOnlyOutdated | kFailRdOnlyWrongRevision)) {
    if ((result & kFailUnionBroken) == 0) {
      AlterMountpoint(kAlterUnionUnmount, llvl);
      result |= kFailUnionBroken;
    }
    if ((result & kFailRdOnlyBroken) == 0) {
      AlterMountpoint(kAlterRdOnlyUnmount, llvl);
      result |= kFailRdOnlyBroken;
    }
    SetRootHash(expected_hash);
    result &= ~(kFailRdOnlyOutdated | kFailRdOnlyWrongRevision);
  }

  if (result & kFailRdOnlyBroken) {
    // The union must be down before the read-only mount is renewed; if it was still up, its bit is
    // set so that the next block brings it back.
    if ((result & kFailUnionBroken) == 0) {
      AlterMountpoint(kAlterUnionUnmount, llvl);
      result |= kFailUnionBroken;
    }
    AlterMountpoint(kAlterRdOnlyMount, llvl);
    result &= ~kFailRdOnlyBroken;
  }

  if (result & kFailUnionBroken) {
    AlterMountpoint(kAlterUnionMount, llvl);
    // A fresh union mount is taken to be read-only. In a transaction it must therefore be opened
    // by the next block, and the writable bit no longer applies.
    if (in_transaction) result |= kFailUnionLocked;
    result &= ~(kFailUnionBroken | kFailUnionWritable);
  }

  if (result & kFailUnionLocked) {
    AlterMountpoint(kAlterUnionOpen, llvl);
    result &= ~kFailUnionLocked;
  }

  // The blocks above cleared every other bit, so what can be left is kFailUnionWritable: the union
  // is writable without a transaction and gets locked.
  if (result != kFailOk) AlterMountpoint(kAlterUnionLock, llvl);

  LogKelvo(kLogKelvo, kLogSyslog, "finished mountpoint repair (%d)", 0);
  // The mounts are not inspected again; success rests on AlterMountpoint having thrown for any
  // step that failed.
  return kFailOk;
}

}  // namespace publish
