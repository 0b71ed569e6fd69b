/*
 * Ends a transaction without publishing it. Abort holds the publishing lock throughout, gives up
 * the session first, then remounts a managed node with an empty scratch area, and clears the
 * transaction flag last. A failure in an earlier step therefore leaves the transaction marked as
 * open.
 */
#include <unistd.h>

#include <string>

#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/publish/repository_session.h"
#include "kelvo/publish/repository_util.h"
#include "kelvo/util/logging.h"

namespace publish {

namespace {

// With ignore_invalid_lease, a lease that the gateway does not know is
// given up locally: its token file goes.
void TrySessionDrop(Publisher::Session *session, bool ignore_invalid_lease) {
  try {
    session->Drop();
  } catch (const EPublish &e) {
    const bool unknown_lease = (e.failure() == EPublish::kFailLeaseBody) ||
                               (e.failure() == EPublish::kFailLeaseNoEntry);
    // With ignore_invalid_lease set, kFailLeaseNoEntry falls through to the local cleanup, while a
    // failure of another kind is still thrown.
    if (!ignore_invalid_lease || !unknown_lease)
      throw EPublish(e.msg(), e.failure());
    LogKelvo(kLogKelvo, kLogStderr | kLogSyslogWarn,
             "force abort, continue despite error while trying to drop lease, "
             "removing session token. Error: %s",
             e.msg().c_str());
    unlink(session->token_path().c_str());
  }
}

}  // anonymous namespace

void Publisher::Abort() {
  ServerLockFileGuard guard_publishing(is_publishing_);

  if (!in_transaction_.IsSet()) {
    // Only a gateway lease can be stale: a local session always has one.
    if (settings_.storage().type() == upload::SpoolerDefinition::Gateway &&
        session_->has_lease()) {
      LogKelvo(kLogKelvo, kLogSyslogWarn, "removing stale session token for %s",
               settings_.fqrn().c_str());
      // Dropping the stale lease does not turn the call into a success: the exception below
      // follows either way.
      TrySessionDrop(session_.weak_ref(), settings_.ignore_invalid_lease());
    }
    throw EPublish("Repository " + settings_.fqrn() + " is not in a transaction",
                   EPublish::kFailTransactionState);
  }

  TrySessionDrop(session_.weak_ref(), settings_.ignore_invalid_lease());

  if (managed_node_.IsValid()) {
    SettingsSpoolArea *spool_area = settings_.GetTransaction()->GetSpoolArea();
    const EUnionMountRepairMode repair_mode = spool_area->repair_mode();
    // We hold the publishing lock ourselves: safe mode would refuse.
    if (repair_mode == kUnionMountRepairSafe)
      spool_area->SetRepairMode(kUnionMountRepairAlways);
    // The changed repair mode is meant for this one check, so it is restored on the normal path
    // and when Check throws.
    int rv;
    try {
      rv = managed_node_->Check(false /* is_quiet */);
    } catch (...) {
      spool_area->SetRepairMode(repair_mode);
      throw;
    }
    spool_area->SetRepairMode(repair_mode);
    // The result is a bit mask: 0x09, for instance, means that both the read-only and the union
    // mount are still broken.
    if (rv != ManagedNode::kFailOk)
      throw EPublish("publisher file system mount state is broken");
    // The scratch area holds the union mount's changes, so the union must be unmounted before they
    // are wiped and mounted again afterwards.
    managed_node_->Unmount();
    managed_node_->ClearScratch();
    managed_node_->Mount();
  }

  in_transaction_.Clear();
}

// Does nothing on a node without managed mounts.
void Publisher::WipeScratchArea() {
  if (managed_node_.IsValid()) managed_node_->ClearScratch();
}

}  // namespace publish
