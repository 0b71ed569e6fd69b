/**
 * A cache plugin that keeps everything in memory, for the conformance tests
 * and the plugin start tests.  Arguments: the locator and, optionally, the
 * capacity in bytes.  It prints one line once it serves and ends on SIGTERM;
 * started by a client it ends when its last client has left.
 */
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "kelvo/cache_plugin/cache_plugin.h"
#include "kelvo/cache_plugin/cache_transport.h"
#include "kelvo/util/string.h"

namespace {

// Committed data lives in objects_, unfinished data in txns_, and a transaction moves from one to
// the other in CommitTxn. The maps and counters have no lock, so the callbacks rely on being
// called one at a time.
class MemoryPlugin : public CachePlugin {
 public:
  // 512 MiB, well above the 48 MiB that the two large objects of the Read test need together.
  static const uint64_t kDefaultCapacity = 512ULL * 1024 * 1024;

  explicit MemoryPlugin(uint64_t capacity)
      : CachePlugin(kelvo::CAP_ALL_V2), capacity_(capacity), used_(0),
        next_seq_(0) {
    name_ = "in-memory test plugin";
  }

 protected:
  // A count above 0 protects an object from EvictOldest. Reaching 0 does not delete it; it stays
  // readable until space is needed.
  virtual kelvo::EnumStatus ChangeRefcount(const shash::Any &id,
                                           int32_t change_by) {
    std::map<shash::Any, Object>::iterator iter = objects_.find(id);
    if (iter == objects_.end()) return kelvo::STATUS_NOENTRY;
    // Checked before the change, so a refused request leaves the count as it was: with a count of
    // 1, a change by -2 is refused.
    if (iter->second.refcnt + change_by < 0) return kelvo::STATUS_BADCOUNT;
    iter->second.refcnt += change_by;
    return kelvo::STATUS_OK;
  }

  virtual kelvo::EnumStatus GetObjectInfo(const shash::Any &id,
                                          ObjectInfo *info) {
    std::map<shash::Any, Object>::const_iterator iter = objects_.find(id);
    if (iter == objects_.end()) return kelvo::STATUS_NOENTRY;
    info->id = id;
    info->size = iter->second.content.size();
    info->object_type = iter->second.type;
    info->pinned = iter->second.refcnt > 0;
    info->description = iter->second.description;
    return kelvo::STATUS_OK;
  }

  // size is the wanted length on entry and the delivered length on return: 8 bytes at offset 6 of
  // a 10 byte object give 4.
  virtual kelvo::EnumStatus Pread(const shash::Any &id, uint64_t offset,
                                  uint32_t *size, unsigned char *buffer) {
    std::map<shash::Any, Object>::const_iterator iter = objects_.find(id);
    if (iter == objects_.end()) return kelvo::STATUS_NOENTRY;
    const std::string &content = iter->second.content;
    // An offset equal to the size is allowed and yields 0 bytes; in a 10 byte object, 11 is the
    // first offset out of bounds.
    if (offset > content.size()) return kelvo::STATUS_OUTOFBOUNDS;
    const uint64_t available = content.size() - offset;
    if (*size > available) *size = static_cast<uint32_t>(available);
    memcpy(buffer, content.data() + offset, *size);
    return kelvo::STATUS_OK;
  }

  virtual kelvo::EnumStatus StartTxn(const shash::Any &id,
                                     const uint64_t txn_id,
                                     const ObjectInfo &info) {
    // An early refusal for an object that could never fit. Space is not reserved here; other
    // objects make way at commit time.
    if ((info.size != kSizeUnknown) && (info.size > capacity_))
      return kelvo::STATUS_NOSPACE;
    Txn &txn = txns_[txn_id];
    txn.info = info;
    txn.info.id = id;
    txn.content.clear();
    return kelvo::STATUS_OK;
  }

  virtual kelvo::EnumStatus WriteTxn(const uint64_t txn_id,
                                     unsigned char *buffer, uint32_t size) {
    std::map<uint64_t, Txn>::iterator iter = txns_.find(txn_id);
    if (iter == txns_.end()) return kelvo::STATUS_MALFORMED;
    Txn &txn = iter->second;
    // With 3 bytes announced and 2 received, 2 more would make 4 and are refused as a whole. The
    // transaction stays open with its 2 bytes.
    if ((txn.info.size != kSizeUnknown) &&
        (txn.content.size() + size > txn.info.size)) {
      return kelvo::STATUS_MALFORMED;
    }
    // Also bounds transactions of unknown size, and CommitTxn relies on it for its subtraction.
    if (txn.content.size() + size > capacity_) return kelvo::STATUS_NOSPACE;
    txn.content.append(reinterpret_cast<char *>(buffer), size);
    return kelvo::STATUS_OK;
  }

  // Nothing to subtract from used_, because it does not count the bytes of open transactions.
  virtual kelvo::EnumStatus AbortTxn(const uint64_t txn_id) {
    if (txns_.erase(txn_id) == 0) return kelvo::STATUS_MALFORMED;
    return kelvo::STATUS_OK;
  }

  virtual kelvo::EnumStatus CommitTxn(const uint64_t txn_id) {
    std::map<uint64_t, Txn>::iterator iter = txns_.find(txn_id);
    if (iter == txns_.end()) return kelvo::STATUS_MALFORMED;
    Txn txn;
    // The transaction is taken out of the map first, so its id is gone whatever the result of the
    // commit is. A caller cannot repeat a failed commit under the same id.
    std::swap(txn, iter->second);
    txns_.erase(iter);
    if ((txn.info.size != kSizeUnknown) &&
        (txn.content.size() != txn.info.size)) {
      return kelvo::STATUS_MALFORMED;
    }

    // Two transactions may have carried the same id. The later one drops its data here, and used_
    // stays unchanged as nothing is added.
    std::map<shash::Any, Object>::iterator existing =
        objects_.find(txn.info.id);
    if (existing != objects_.end()) {
      // The committer holds a reference also to an object already stored.
      existing->second.refcnt++;
      return kelvo::STATUS_OK;
    }
    // With a capacity of 100, 90 used and 30 to add, the target is 70. The subtraction cannot wrap
    // because WriteTxn keeps the content within the capacity.
    if (used_ + txn.content.size() > capacity_) {
      uint64_t used;
      EvictOldest(capacity_ - txn.content.size(), &used);
      // Referenced objects may still take up too much. What was evicted on the way stays evicted.
      if (used_ + txn.content.size() > capacity_) return kelvo::STATUS_NOSPACE;
    }
    Object &object = objects_[txn.info.id];
    object.content.swap(txn.content);
    object.type = txn.info.object_type;
    object.description = txn.info.description;
    // The reference of the committer. Until it is given back through ChangeRefcount, the object
    // cannot be evicted.
    object.refcnt = 1;
    object.seq = next_seq_++;
    // The size comes from the stored object, since the swap has left the transaction's content
    // empty.
    used_ += object.content.size();
    return kelvo::STATUS_OK;
  }

  virtual kelvo::EnumStatus GetInfo(Info *info) {
    info->size_bytes = capacity_;
    info->used_bytes = used_;
    // Summed up anew at every call; an object counts once, however many references it has.
    info->pinned_bytes = 0;
    for (std::map<shash::Any, Object>::const_iterator i = objects_.begin(),
                                                      i_end = objects_.end();
         i != i_end; ++i) {
      if (i->second.refcnt > 0) info->pinned_bytes += i->second.content.size();
    }
    info->no_shrink = 0;
    return kelvo::STATUS_OK;
  }

  // Partial success means that referenced objects alone exceed the target, for instance a target
  // of 0 with one object open.
  virtual kelvo::EnumStatus Shrink(uint64_t shrink_to, uint64_t *used_bytes) {
    EvictOldest(shrink_to, used_bytes);
    return (*used_bytes <= shrink_to) ? kelvo::STATUS_OK
                                      : kelvo::STATUS_PARTIAL;
  }

  virtual kelvo::EnumStatus ListingBegin(uint64_t lst_id,
                                         kelvo::EnumObjectType type) {
    // The listing is a copy of the matching entries, so objects that are evicted or added later do
    // not disturb a client that is still walking through it.
    std::vector<ObjectInfo> &items = listings_[lst_id].items;
    for (std::map<shash::Any, Object>::const_iterator i = objects_.begin(),
                                                      i_end = objects_.end();
         i != i_end; ++i) {
      if (i->second.type != type) continue;
      ObjectInfo item;
      GetObjectInfo(i->first, &item);
      items.push_back(item);
    }
    return kelvo::STATUS_OK;
  }

  virtual kelvo::EnumStatus ListingNext(uint64_t lst_id, ObjectInfo *item) {
    std::map<uint64_t, Listing>::iterator iter = listings_.find(lst_id);
    if (iter == listings_.end()) return kelvo::STATUS_MALFORMED;
    Listing &listing = iter->second;
    // Marks the end of the list. The listing remains until ListingEnd removes it.
    if (listing.pos >= listing.items.size()) return kelvo::STATUS_OUTOFBOUNDS;
    *item = listing.items[listing.pos++];
    return kelvo::STATUS_OK;
  }

  // An unknown id is accepted as well, since erasing it changes nothing.
  virtual kelvo::EnumStatus ListingEnd(uint64_t lst_id) {
    listings_.erase(lst_id);
    return kelvo::STATUS_OK;
  }

  virtual kelvo::EnumStatus LoadBreadcrumb(const std::string &fqrn,
                                           manifest::Breadcrumb *breadcrumb) {
    std::map<std::string, manifest::Breadcrumb>::const_iterator iter =
        breadcrumbs_.find(fqrn);
    if (iter == breadcrumbs_.end()) return kelvo::STATUS_NOENTRY;
    *breadcrumb = iter->second;
    return kelvo::STATUS_OK;
  }

  virtual kelvo::EnumStatus StoreBreadcrumb(
      const std::string &fqrn, const manifest::Breadcrumb &breadcrumb) {
    // Replaces an earlier breadcrumb of the same name.
    breadcrumbs_[fqrn] = breadcrumb;
    return kelvo::STATUS_OK;
  }

 private:
  struct Object {
    Object() : type(kelvo::OBJECT_REGULAR), refcnt(0), seq(0) {}
    std::string content;
    kelvo::EnumObjectType type;
    std::string description;
    int64_t refcnt;
    // Commit order, given once. Neither reading nor committing the same id again renews it, so
    // eviction goes by age and not by last use.
    uint64_t seq;
  };
  struct Txn {
    ObjectInfo info;
    std::string content;
  };
  // pos is the index of the next item to hand out.
  struct Listing {
    Listing() : pos(0) {}
    std::vector<ObjectInfo> items;
    size_t pos;
  };

  // Removes unreferenced objects, oldest first, until at most target bytes
  // are used or only referenced objects are left.
  void EvictOldest(uint64_t target, uint64_t *used_bytes) {
    // The map sorts by seq, which is unique per object, so walking it visits the oldest first.
    // Collecting the candidates beforehand also allows erasing from objects_ without disturbing a
    // loop over it.
    std::map<uint64_t, shash::Any> by_age;
    for (std::map<shash::Any, Object>::const_iterator i = objects_.begin(),
                                                      i_end = objects_.end();
         i != i_end; ++i) {
      if (i->second.refcnt == 0) by_age[i->second.seq] = i->first;
    }
    for (std::map<uint64_t, shash::Any>::const_iterator i = by_age.begin(),
                                                        i_end = by_age.end();
         (i != i_end) && (used_ > target); ++i) {
      std::map<shash::Any, Object>::iterator victim = objects_.find(i->second);
      // Has to come before the erase, which makes victim invalid.
      used_ -= victim->second.content.size();
      objects_.erase(victim);
    }
    *used_bytes = used_;
  }

  uint64_t capacity_;
  // Sum of the content sizes in objects_; adding or erasing an object has to adjust it.
  uint64_t used_;
  uint64_t next_seq_;
  std::map<shash::Any, Object> objects_;
  std::map<uint64_t, Txn> txns_;
  std::map<uint64_t, Listing> listings_;
  std::map<std::string, manifest::Breadcrumb> breadcrumbs_;
};

}  // anonymous namespace

// Exits with 2 for bad arguments, with 1 if the locator cannot be served, and with 0 after a
// regular end.
int main(int argc, char **argv) {
  if ((argc < 2) || (argc > 3)) {
    fprintf(stderr, "usage: %s <locator> [capacity in bytes]\n", argv[0]);
    return 2;
  }
  uint64_t capacity = MemoryPlugin::kDefaultCapacity;
  // The parser runs just when a capacity was given. A capacity of 0 is refused.
  if ((argc == 3) && (!String2Uint64Parse(argv[2], &capacity) ||
                      (capacity == 0))) {
    fprintf(stderr, "invalid capacity: %s\n", argv[2]);
    return 2;
  }

  const bool started_by_client =
      getenv(CacheTransport::kEnvReadyNotifyFd) != NULL;
  // Every thread inherits the blocked signals; the main thread takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Must happen before the plugin starts threads, because a new thread takes over the mask of its
  // creator. A thread with SIGTERM unblocked could receive it and end the process instead of
  // waking sigwait.
  if (!started_by_client) pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);

  MemoryPlugin plugin(capacity);
  if (!plugin.Listen(argv[1])) {
    fprintf(stderr, "cannot serve %s\n", argv[1]);
    return 1;
  }
  plugin.ProcessRequests(0);
  printf("test cache plugin serving %s (capacity %llu bytes)\n", argv[1],
         static_cast<unsigned long long>(capacity));
  // Output to a pipe is buffered, so without the flush a script waiting for this line would not
  // see it.
  fflush(stdout);

  if (started_by_client) {
    plugin.WaitFor();
  } else {
    int sig;
    // Returns on SIGTERM or SIGINT as an ordinary call, so Terminate runs in the main thread and
    // not in a signal handler.
    sigwait(&stop_signals, &sig);
    plugin.Terminate();
  }
  return 0;
}
