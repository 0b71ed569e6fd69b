/*
 * Tallies added entries as files or non-files, so a directory passed to Add counts in n_lnk too.
 */
#include "test/unittests/mock/m_sync_mediator.h"

#include "kelvo/ingestion/ingestion_source.h"

namespace publish {

void MockSyncMediator::Add(SharedPtr<SyncItem> entry) {
  if (entry->IsType(kItemFile)) {
    IngestionSource *source = entry->CreateIngestionSource();
    source->Close();
    delete source;
    n_reg++;
  } else {
    n_lnk++;
  }
}

}  // namespace publish
