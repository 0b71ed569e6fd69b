#ifndef KELVO_QUOTA_H_
#define KELVO_QUOTA_H_

#include <pthread.h>
#include <stdint.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/util/single_copy.h"

// The bookkeeping that a cache manager tells about the objects it holds:
// LRU order, pins, eviction and listings.  Back channels are pipes through
// which interested parties learn that the cache is under pressure.
class QuotaManager : SingleCopy {
 public:
  enum Capabilities {
    kCapIntrospectSize = 0,
    kCapIntrospectCleanupRate,
    kCapList,
    kCapShrink,
    kCapListeners,
  };

  // Revision of the quota command protocol spoken by this build.
  static const uint32_t kProtocolRevision;

  QuotaManager();
  virtual ~QuotaManager();
  virtual bool HasCapability(Capabilities capability) = 0;

  virtual void Insert(const shash::Any &hash, const uint64_t size,
                      const std::string &description) = 0;
  virtual void InsertVolatile(const shash::Any &hash, const uint64_t size,
                              const std::string &description) = 0;
  virtual bool Pin(const shash::Any &hash, const uint64_t size,
                   const std::string &description, const bool is_catalog) = 0;
  virtual void Unpin(const shash::Any &hash) = 0;
  virtual void Touch(const shash::Any &hash) = 0;
  virtual void Remove(const shash::Any &file) = 0;
  virtual bool Cleanup(const uint64_t leave_size) = 0;

  virtual std::vector<std::string> List() = 0;
  virtual std::vector<std::string> ListPinned() = 0;
  virtual std::vector<std::string> ListCatalogs() = 0;
  virtual std::vector<std::string> ListVolatile() = 0;
  virtual uint64_t GetMaxFileSize() = 0;
  virtual uint64_t GetCapacity() = 0;
  virtual uint64_t GetSize() = 0;
  virtual uint64_t GetSizePinned() = 0;
  virtual bool SetLimit(uint64_t limit) = 0;
  virtual uint64_t GetCleanupRate(uint64_t period_s) = 0;

  virtual void Spawn() = 0;
  virtual pid_t GetPid() = 0;
  virtual uint32_t GetProtocolRevision() = 0;

  // Afterwards back_channel[0] is the end the registrant reads from.
  virtual void RegisterBackChannel(int back_channel[2],
                                   const std::string &channel_id) = 0;
  virtual void UnregisterBackChannel(int back_channel[2],
                                     const std::string &channel_id) = 0;

  // Writes message to every channel; a channel whose reader is gone is
  // dropped, one whose pipe is merely full is kept.
  void BroadcastBackchannels(const std::string &message);

 protected:
  void LockBackChannels();
  void UnlockBackChannels();

  // MD5 of the channel id -> write end of its pipe
  std::map<shash::Md5, int> back_channels_;
  pthread_mutex_t *lock_back_channels_;
  // Revision spoken by the quota manager at the other end
  uint32_t protocol_revision_;
};


// Records nothing and limits nothing.  Every cache manager starts with one.
class NoopQuotaManager : public QuotaManager {
 public:
  virtual ~NoopQuotaManager() {}
  virtual bool HasCapability(Capabilities /* capability */) { return false; }

  virtual void Insert(const shash::Any & /* hash */, const uint64_t /* size */,
                      const std::string & /* description */) {}
  virtual void InsertVolatile(const shash::Any & /* hash */,
                              const uint64_t /* size */,
                              const std::string & /* description */) {}
  virtual bool Pin(const shash::Any & /* hash */, const uint64_t /* size */,
                   const std::string & /* description */,
                   const bool /* is_catalog */) {
    return true;
  }
  virtual void Unpin(const shash::Any & /* hash */) {}
  virtual void Touch(const shash::Any & /* hash */) {}
  virtual void Remove(const shash::Any & /* file */) {}
  virtual bool Cleanup(const uint64_t /* leave_size */) { return false; }

  virtual std::vector<std::string> List() {
    return std::vector<std::string>();
  }
  virtual std::vector<std::string> ListPinned() {
    return std::vector<std::string>();
  }
  virtual std::vector<std::string> ListCatalogs() {
    return std::vector<std::string>();
  }
  virtual std::vector<std::string> ListVolatile() {
    return std::vector<std::string>();
  }
  virtual uint64_t GetMaxFileSize() { return uint64_t(-1); }
  virtual uint64_t GetCapacity() { return uint64_t(-1); }
  virtual uint64_t GetSize() { return 0; }
  virtual uint64_t GetSizePinned() { return 0; }
  virtual bool SetLimit(uint64_t /* limit */) { return false; }
  virtual uint64_t GetCleanupRate(uint64_t /* period_s */) { return 0; }

  virtual void Spawn() {}
  virtual pid_t GetPid() { return getpid(); }
  virtual uint32_t GetProtocolRevision() { return 0; }

  virtual void RegisterBackChannel(int /* back_channel */[2],
                                   const std::string & /* channel_id */) {}
  virtual void UnregisterBackChannel(int /* back_channel */[2],
                                     const std::string & /* channel_id */) {}
};

#endif  // KELVO_QUOTA_H_
