/*
 * Opens a publish transaction and can signal the shell of an enter session. Transaction wraps
 * TransactionRetry, which repeats TransactionImpl while the repository is busy and undoes the
 * transaction flag and the lease after a failed attempt. TransactionImpl takes the lease first,
 * then checks the lease path, sets the flag, fixes the base revision and, if asked to, clones a
 * template tree. The union mount is opened for writing only after all that has succeeded.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "kelvo/backoff.h"
#include "kelvo/catalog_mgr_ro.h"
#include "kelvo/catalog_mgr_rw.h"
#include "kelvo/directory_entry.h"
#include "kelvo/manifest.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/publish/repository_env.h"
#include "kelvo/publish/repository_session.h"
#include "kelvo/publish/repository_util.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"

namespace publish {

namespace {

// Uses lstat, so a symbolic link that points to a socket does not count.
bool SocketExists(const std::string &path) {
  struct stat info;
  return (lstat(path.c_str(), &info) == 0) && S_ISSOCK(info.st_mode);
}

}  // anonymous namespace

// If TransactionRetry throws, keep-alive is not switched on here, and a lease that is still held
// can be dropped by the session's destructor.
void Publisher::Transaction() {
  TransactionRetry();
  // The process that publishes later continues this lease.
  session_->SetKeepAlive(true);
}

void Publisher::TransactionRetry() {
  // Runs once before the first attempt and may repair the mounts; another result than kFailOk
  // means that the repair mode did not allow it.
  if (managed_node_.IsValid()) {
    if (managed_node_->Check(false /* is_quiet */) != ManagedNode::kFailOk)
      throw EPublish("cannot establish writable mountpoint");
  }

  BackoffThrottle throttle(500, 5000, 10000);
  const uint64_t start = platform_monotonic_time();
  const int timeout = settings_.transaction().GetTimeoutS();
  // An unset time-out (-1) makes the first failure final; 0 waits forever.
  const bool unlimited = (timeout == 0);
  // If the clock shows 1000 and the time-out is 30, the deadline is 1030: a busy failure at 1030
  // is retried, one at 1031 is final. With -1 the deadline is 999 and has passed already.
  const int64_t deadline = static_cast<int64_t>(start) + timeout;

  bool waiting_on_lease = false;
  while (true) {
    try {
      TransactionImpl(waiting_on_lease);
      if (managed_node_.IsValid()) managed_node_->Open();
      return;
    } catch (const EPublish &e) {
      // kFailTransactionState means that the flag was set before this attempt. Flag and lease then
      // belong to the other transaction and must not be touched.
      if (e.failure() != EPublish::kFailTransactionState) {
        in_transaction_.Clear();
        // The attempt's own error is what the caller must see; a lease that
        // cannot be dropped now stays in its token file for a later drop.
        try {
          session_->Drop();
        } catch (const EPublish &drop_error) {
          LogKelvo(kLogKelvo, llvl_ | kLogStderr, "cannot drop the lease: %s",
                   drop_error.msg().c_str());
        }
      }
      if ((e.failure() != EPublish::kFailTransactionState) &&
          (e.failure() != EPublish::kFailLeaseBusy)) {
        throw;
      }
      if (!unlimited &&
          static_cast<int64_t>(platform_monotonic_time()) > deadline) {
        // The deadline is looked at only after a failed attempt, so there is at least one attempt,
        // and the last one may start after the deadline if the pause carries it there.
        throw;
      }
      LogKelvo(kLogKelvo, kLogStdout, "repository busy, retrying");
      throttle.Throttle();
      waiting_on_lease = true;
    }
  }
}

// May be called again after a failure, but relies on TransactionRetry to clear in_transaction_ and
// drop the lease; most error paths here just throw.
void Publisher::TransactionImpl(bool waiting_on_lease) {
  if (in_transaction_.IsSet()) {
    throw EPublish("another transaction is already open",
                   EPublish::kFailTransactionState);
  }

  InitSpoolArea();
  // The lease comes before any look at the repository state, so that nobody else can publish to
  // the path between the checks and the transaction. It returns at once if the lease is already
  // held.
  session_->Acquire();

  const SettingsSpoolArea &spool_area = settings_.transaction().spool_area();
  const bool is_gateway =
      settings_.storage().type() == upload::SpoolerDefinition::Gateway;
  if (is_gateway && waiting_on_lease) {
    // Whoever held the lease may have published meanwhile.
    DownloadRootObjects(settings_.url(), settings_.fqrn(),
                        spool_area.tmp_dir());
    // The manifest may be new now, so the mounts checked before the wait can be outdated and are
    // compared again.
    if (managed_node_.IsValid() &&
        managed_node_->Check(true /* is_quiet */) != ManagedNode::kFailOk) {
      throw EPublish("cannot establish writable mountpoint");
    }
  }

  const std::string lease_path = settings_.transaction().lease_path();
  if (!lease_path.empty()) {
    // The cached tree may show a revision older than the manifest.
    if (simple_catalog_mgr_.IsValid() &&
        simple_catalog_mgr_->base_hash() != manifest_->catalog_hash()) {
      simple_catalog_mgr_.Destroy();
    }
    // Only the parent has to exist: for the lease path "a/b" the lookup is for "/a", so the
    // transaction itself may create "b".
    const std::string parent = GetParentPath("/" + lease_path);
    catalog::DirectoryEntry dirent;
    if (!GetSimpleCatalogManager()->LookupPath(parent, catalog::kLookupDefault,
                                               &dirent)) {
      throw EPublish("cannot open transaction on non-existing path " + parent,
                     EPublish::kFailLeaseNoEntry);
    }
    if (!dirent.IsDirectory()) {
      throw EPublish(
          "cannot open transaction on " + parent + ", which is not a directory",
          EPublish::kFailLeaseNoDir);
    }
  }

  UniquePtr<CheckoutMarker> marker(
      CheckoutMarker::CreateFrom(spool_area.checkout_marker()));

  // Set only after the checks above; if a later step throws, TransactionRetry clears it again.
  in_transaction_.Set();
  ConstructSpoolers();

  // A checked out revision becomes the base if there is a marker, otherwise the newest published
  // one; Check expects the read-only mount to show the same choice.
  settings_.GetTransaction()->SetBaseHash(marker.IsValid()
                                              ? marker->hash()
                                              : manifest_->catalog_hash());

  if (settings_.transaction().HasTemplate()) {
    const std::string from = settings_.transaction().template_from();
    const std::string to = settings_.transaction().template_to();
    LogKelvo(kLogKelvo, llvl_ | kLogStdout | kLogNoLinebreak,
             "Dastro-FS: cloning template %s --> %s ... ", from.c_str(),
             to.c_str());
    ConstructSyncManagers();
    try {
      catalog_mgr_->CloneTree(from, to);
    } catch (const EPublish &) {
      throw;
    } catch (const std::runtime_error &e) {
      // Nothing of the clone may survive into the next transaction.
      DestroySyncManagers();
      in_transaction_.Clear();
      throw EPublish(std::string("cannot clone directory tree. ") + e.what(),
                     EPublish::kFailInput);
    }
    // The clone exists only in the catalog manager until it is synchronized, so this has to come
    // before the mount is told which revision to show.
    Sync();

    // Only a running read-only mount listens on the talk socket; without
    // one there is nobody to tell.
    const std::string socket = spool_area.readonly_talk_socket();
    if (SocketExists(socket)) {
      SendTalkCommand(socket,
                      "chroot " +
                          settings_.transaction().base_hash().ToString(false) +
                          "\n");
    }
    LogKelvo(kLogKelvo, llvl_ | kLogStdout, "[done]");
  }

  LogKelvo(kLogKelvo, llvl_ | kLogDebug | kLogSyslog,
           "(%s) opened transaction", settings_.fqrn().c_str());
}

// Has to run inside an enter session, whose directory holds the file with the shell's process id.
// The content is converted before the read result is tested, but no signal is sent unless both are
// good.
void Publisher::ExitShell() {
  const std::string pid_path = Env::GetEnterSessionDir() + "/session_pid";
  std::string content;
  const int fd = open(pid_path.c_str(), O_RDONLY);
  if (fd < 0) throw EPublish("Session pid cannot be retrieved");
  const bool read = SafeReadToString(fd, &content);
  close(fd);
  const pid_t pid = static_cast<pid_t>(String2Uint64(content));
  // Signalling our own process group or every process would end far more
  // than the session's shell.
  if (!read || pid <= 0) throw EPublish("Session pid cannot be retrieved");
  kill(pid, SIGUSR1);
}

}  // namespace publish
