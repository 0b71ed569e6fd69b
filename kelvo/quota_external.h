/**
 * The quota manager of an external cache manager: the plugin keeps its own
 * books, so this forwards introspection, cleanup and listings to it.
 */
#ifndef KELVO_QUOTA_EXTERNAL_H_
#define KELVO_QUOTA_EXTERNAL_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "kelvo/cache_plugin/cache.pb.h"
#include "kelvo/quota.h"

class ExternalCacheManager;

class ExternalQuotaManager : public QuotaManager {
 public:
  struct QuotaInfo {
    // Zeroing the counters gives a fresh object defined values before GetInfo is asked to fill it.
    QuotaInfo() : size(0), used(0), pinned(0), no_shrink(0) {}
    uint64_t size;
    uint64_t used;
    uint64_t pinned;
    uint64_t no_shrink;
  };

  static ExternalQuotaManager *Create(ExternalCacheManager *cache_mgr);
  virtual ~ExternalQuotaManager() {}
  virtual bool HasCapability(Capabilities capability);

  // The recording calls have empty bodies: nothing is counted in this process, and callers get no
  // sign of whether the object was booked.
  virtual void Insert(const shash::Any &, const uint64_t,
                      const std::string &) {}
  virtual void InsertVolatile(const shash::Any &, const uint64_t,
                              const std::string &) {}
  // Nothing is reserved here. The result merely repeats is_catalog: a catalog pin reports success,
  // and a pin of a regular object reports failure whatever its size.
  virtual bool Pin(const shash::Any &, const uint64_t, const std::string &,
                   const bool is_catalog) {
    return is_catalog;
  }
  virtual void Unpin(const shash::Any &) {}
  virtual void Touch(const shash::Any &) {}
  virtual void Remove(const shash::Any &) {}
  virtual bool Cleanup(const uint64_t leave_size);

  virtual std::vector<std::string> List();
  virtual std::vector<std::string> ListPinned();
  virtual std::vector<std::string> ListCatalogs();
  virtual std::vector<std::string> ListVolatile();
  // The all-ones value, 18446744073709551615, exceeds the size of real files, so a size check
  // against it passes.
  virtual uint64_t GetMaxFileSize() { return uint64_t(-1); }
  virtual uint64_t GetCapacity();
  virtual uint64_t GetSize();
  virtual uint64_t GetSizePinned();
  // The argument is ignored and false returned, so the limit cannot be changed through this class.
  virtual bool SetLimit(uint64_t) { return false; }
  virtual uint64_t GetCleanupRate(uint64_t period_s);

  virtual void Spawn() {}
  virtual pid_t GetPid();
  virtual uint32_t GetProtocolRevision() { return 0; }

  virtual void RegisterBackChannel(int back_channel[2],
                                   const std::string &channel_id);
  virtual void UnregisterBackChannel(int back_channel[2],
                                     const std::string &channel_id);

  int GetInfo(QuotaInfo *quota_info);
  bool DoListing(kelvo::EnumObjectType type,
                 std::vector<kelvo::MsgListRecord> *result);

 private:
  // Private, so code outside the class gets an instance through Create.
  explicit ExternalQuotaManager(ExternalCacheManager *cache_mgr)
      : cache_mgr_(cache_mgr) {}
  std::vector<std::string> ListDescriptions(kelvo::EnumObjectType type);

  // Plain pointer; the empty destructor does not delete the object behind it.
  ExternalCacheManager *cache_mgr_;
};

#endif  // KELVO_QUOTA_EXTERNAL_H_
