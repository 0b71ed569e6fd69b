#ifndef TEST_UNITTESTS_MOCK_M_SYNC_MEDIATOR_H_
#define TEST_UNITTESTS_MOCK_M_SYNC_MEDIATOR_H_

#include <string>

#include "kelvo/sync_mediator.h"

namespace publish {

// Counts what an engine reports and does nothing else: no catalog, no
// upload. The ingestion source of every regular file is closed unread, which
// hands a tar stream back to its engine.
class MockSyncMediator : public AbstractSyncMediator {
 public:
  MockSyncMediator() : n_register(0), n_reg(0), n_lnk(0), n_dir(0) {}
  virtual ~MockSyncMediator() {}

  virtual void RegisterUnionEngine(SyncUnion * /* engine */) { n_register++; }
  virtual void Add(SharedPtr<SyncItem> entry);
  virtual void Touch(SharedPtr<SyncItem> /* entry */) {}
  virtual void Remove(SharedPtr<SyncItem> /* entry */) {}
  virtual void Replace(SharedPtr<SyncItem> /* entry */) {}
  virtual void Clone(const std::string /* from */,
                     const std::string /* to */) {}
  virtual void AddUnmaterializedDirectory(SharedPtr<SyncItem> /* entry */) {
    n_dir++;
  }
  virtual void EnterDirectory(SharedPtr<SyncItem> /* entry */) {}
  virtual void LeaveDirectory(SharedPtr<SyncItem> /* entry */) {}
  virtual bool Commit(manifest::Manifest * /* manifest */) { return true; }
  virtual bool IsExternalData() const { return false; }
  virtual bool IsDirectIo() const { return false; }
  virtual zlib::Algorithms GetCompressionAlgorithm() const {
    return zlib::kZlibDefault;
  }

  int n_register;
  int n_reg;
  int n_lnk;
  int n_dir;
};

}  // namespace publish

#endif  // TEST_UNITTESTS_MOCK_M_SYNC_MEDIATOR_H_
