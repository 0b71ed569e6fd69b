/*
 * Answers quota questions by asking the cache plugin behind cache_mgr_. Cleanup, size queries and
 * listings first check the plugin's capability bits, then send a message with the session id and a
 * fresh request id through CallRemotely() and read the status of the reply. Size queries share
 * GetInfo() and listings share DoListing(); their callers get neutral values on failure, not
 * errors. Back channels don't involve the plugin: their pipes are kept in the table inherited from
 * the base class.
 */
#include "kelvo/quota_external.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cassert>

#include "kelvo/cache_extern.h"
#include "kelvo/crypto/hash.h"

ExternalQuotaManager *ExternalQuotaManager::Create(
    ExternalCacheManager *cache_mgr) {
  return new ExternalQuotaManager(cache_mgr);
}

bool ExternalQuotaManager::HasCapability(Capabilities capability) {
  const uint64_t caps = cache_mgr_->capabilities();
  switch (capability) {
    case kCapIntrospectSize:
      return caps & kelvo::CAP_INFO;
    case kCapIntrospectCleanupRate:
      return caps & kelvo::CAP_SHRINK_RATE;
    case kCapList:
      return caps & kelvo::CAP_LIST;
    case kCapShrink:
      return caps & kelvo::CAP_SHRINK;
    // Holds for every plugin, because listeners are served by pipes in this process.
    case kCapListeners:
      return true;
    default:
      return false;
  }
}

pid_t ExternalQuotaManager::GetPid() { return cache_mgr_->pid_plugin(); }

// Fills quota_info only on STATUS_OK, so callers must see 0 before they use it. A plugin without
// CAP_INFO yields -EOPNOTSUPP with no request sent; a failed call yields -EIO.
int ExternalQuotaManager::GetInfo(QuotaInfo *quota_info) {
  if (!(cache_mgr_->capabilities() & kelvo::CAP_INFO)) return -EOPNOTSUPP;
  kelvo::MsgInfoReq msg_info;
  msg_info.set_session_id(cache_mgr_->session_id());
  msg_info.set_req_id(cache_mgr_->NextRequestId());
  ExternalCacheManager::RpcJob rpc_job(&msg_info);
  if (!cache_mgr_->CallRemotely(&rpc_job)) return -EIO;
  kelvo::MsgInfoReply *msg_reply = rpc_job.msg_info_reply();
  if (msg_reply->status() == kelvo::STATUS_OK) {
    quota_info->size = msg_reply->size_bytes();
    quota_info->used = msg_reply->used_bytes();
    quota_info->pinned = msg_reply->pinned_bytes();
    // A negative count leaves the field as it was. GetCleanupRate() returns it as unsigned, where
    // -1 would read as 2^64 - 1.
    if (msg_reply->no_shrink() >= 0)
      quota_info->no_shrink = msg_reply->no_shrink();
  }
  return ExternalCacheManager::Ack2Errno(msg_reply->status());
}

// On failure the capacity is the largest 64 bit number while the sizes below fall back to 0, so an
// unreachable plugin looks like an unlimited, empty cache.
uint64_t ExternalQuotaManager::GetCapacity() {
  QuotaInfo info;
  if (GetInfo(&info) != 0) return uint64_t(-1);
  return info.size;
}

uint64_t ExternalQuotaManager::GetSize() {
  QuotaInfo info;
  if (GetInfo(&info) != 0) return 0;
  return info.used;
}

uint64_t ExternalQuotaManager::GetSizePinned() {
  QuotaInfo info;
  if (GetInfo(&info) != 0) return 0;
  return info.pinned;
}

// The period has no influence: the result is the plugin's own count, whatever time span the caller
// asks for.
uint64_t ExternalQuotaManager::GetCleanupRate(uint64_t /* period_s */) {
  QuotaInfo info;
  if (GetInfo(&info) != 0) return 0;
  return info.no_shrink;
}

bool ExternalQuotaManager::Cleanup(const uint64_t leave_size) {
  if (!(cache_mgr_->capabilities() & kelvo::CAP_SHRINK)) return false;
  kelvo::MsgShrinkReq msg_shrink;
  msg_shrink.set_session_id(cache_mgr_->session_id());
  msg_shrink.set_req_id(cache_mgr_->NextRequestId());
  msg_shrink.set_shrink_to(leave_size);
  ExternalCacheManager::RpcJob rpc_job(&msg_shrink);
  if (!cache_mgr_->CallRemotely(&rpc_job)) return false;
  return rpc_job.msg_shrink_reply()->status() == kelvo::STATUS_OK;
}

// Appends to result, so several types can be gathered in one vector. On false it may already hold
// the parts received before the failure.
bool ExternalQuotaManager::DoListing(
    kelvo::EnumObjectType type, std::vector<kelvo::MsgListRecord> *result) {
  if (!(cache_mgr_->capabilities() & kelvo::CAP_LIST)) return false;
  uint64_t listing_id = 0;
  while (true) {
    kelvo::MsgListReq msg_list;
    msg_list.set_session_id(cache_mgr_->session_id());
    msg_list.set_req_id(cache_mgr_->NextRequestId());
    msg_list.set_listing_id(listing_id);
    msg_list.set_object_type(type);
    ExternalCacheManager::RpcJob rpc_job(&msg_list);
    if (!cache_mgr_->CallRemotely(&rpc_job)) return false;
    kelvo::MsgListReply *msg_reply = rpc_job.msg_list_reply();
    if (msg_reply->status() != kelvo::STATUS_OK) return false;
    // The first request carries id 0; each further one returns the id from the previous reply,
    // which ties the parts together. A listing in three parts takes three calls, and only the
    // third reply has is_last_part set.
    listing_id = msg_reply->listing_id();
    for (int i = 0; i < msg_reply->list_record_size(); ++i)
      result->push_back(msg_reply->list_record(i));
    if (msg_reply->is_last_part()) return true;
  }
}

// An empty vector can mean no objects, no CAP_LIST or a failed call; a partial listing is dropped.
std::vector<std::string> ExternalQuotaManager::ListDescriptions(
    kelvo::EnumObjectType type) {
  std::vector<kelvo::MsgListRecord> records;
  std::vector<std::string> result;
  if (!DoListing(type, &records)) return result;
  for (unsigned i = 0; i < records.size(); ++i)
    result.push_back(records[i].description());
  return result;
}

std::vector<std::string> ExternalQuotaManager::List() {
  return ListDescriptions(kelvo::OBJECT_REGULAR);
}

std::vector<std::string> ExternalQuotaManager::ListCatalogs() {
  return ListDescriptions(kelvo::OBJECT_CATALOG);
}

std::vector<std::string> ExternalQuotaManager::ListVolatile() {
  return ListDescriptions(kelvo::OBJECT_VOLATILE);
}

// Pinned objects are found by filtering the listings of all three types. If the last listing
// fails, the records of the first two are discarded too, so the result is never a partial one.
std::vector<std::string> ExternalQuotaManager::ListPinned() {
  std::vector<kelvo::MsgListRecord> records;
  std::vector<std::string> result;
  if (!DoListing(kelvo::OBJECT_REGULAR, &records) ||
      !DoListing(kelvo::OBJECT_CATALOG, &records) ||
      !DoListing(kelvo::OBJECT_VOLATILE, &records)) {
    return result;
  }
  for (unsigned i = 0; i < records.size(); ++i) {
    if (records[i].pinned()) result.push_back(records[i].description());
  }
  return result;
}

void ExternalQuotaManager::RegisterBackChannel(int back_channel[2],
                                               const std::string &channel_id) {
  const shash::Md5 hash_id{shash::AsciiPtr(channel_id)};
  const int retval = pipe(back_channel);
  assert(retval == 0);
  // A listener that stops reading must not block the broadcaster, which is
  // the cache manager's reader thread.
  const int flags = fcntl(back_channel[1], F_GETFL);
  assert(flags >= 0);
  fcntl(back_channel[1], F_SETFL, flags | O_NONBLOCK);
  LockBackChannels();
  // Ids must be unique among registered channels: a second entry would overwrite the first write
  // end, and its listener would get no more broadcasts.
  assert(back_channels_.find(hash_id) == back_channels_.end());
  back_channels_[hash_id] = back_channel[1];
  UnlockBackChannels();
}

void ExternalQuotaManager::UnregisterBackChannel(
    int back_channel[2], const std::string &channel_id) {
  const shash::Md5 hash_id{shash::AsciiPtr(channel_id)};
  LockBackChannels();
  // The entry goes before the descriptors are closed. Otherwise a broadcast could write into an
  // unrelated file that had been given the same descriptor number.
  back_channels_.erase(hash_id);
  UnlockBackChannels();
  close(back_channel[0]);
  close(back_channel[1]);
}
