/*
 * Keeps a table of pipe write ends, keyed by hashed channel id, and sends messages to all of them.
 * Subclasses add and remove entries between LockBackChannels() and UnlockBackChannels().
 * BroadcastBackchannels() takes the same mutex itself, so its caller must not already hold it.
 * Channels still in the table at destruction are closed there.
 */
#include "kelvo/quota.h"

#include <errno.h>

#include <cassert>

#include "kelvo/util/logging.h"
#include "kelvo/util/smalloc.h"

const uint32_t QuotaManager::kProtocolRevision = 2;

QuotaManager::QuotaManager() : protocol_revision_(0) {
  lock_back_channels_ =
      reinterpret_cast<pthread_mutex_t *>(smalloc(sizeof(pthread_mutex_t)));
  const int retval = pthread_mutex_init(lock_back_channels_, NULL);
  assert(retval == 0);
  (void)retval;
}

QuotaManager::~QuotaManager() {
  for (std::map<shash::Md5, int>::iterator i = back_channels_.begin(),
       i_end = back_channels_.end(); i != i_end; ++i) {
    close(i->second);
  }
  pthread_mutex_destroy(lock_back_channels_);
  free(lock_back_channels_);
}

void QuotaManager::LockBackChannels() {
  const int retval = pthread_mutex_lock(lock_back_channels_);
  assert(retval == 0);
  (void)retval;
}

void QuotaManager::UnlockBackChannels() {
  const int retval = pthread_mutex_unlock(lock_back_channels_);
  assert(retval == 0);
  (void)retval;
}

void QuotaManager::BroadcastBackchannels(const std::string &message) {
  assert(message.length() > 0);
  LockBackChannels();
  std::map<shash::Md5, int>::iterator i = back_channels_.begin();
  while (i != back_channels_.end()) {
    // write() leaves errno alone when it writes only part of a message. Without this reset, an
    // EAGAIN left by an earlier channel would make a short write look like a full pipe, and a
    // reader with a truncated message would stay registered.
    errno = 0;
    const ssize_t written = write(i->second, message.data(), message.length());
    if (written == static_cast<ssize_t>(message.length())) {
      ++i;
      continue;
    }
    const int write_errno = errno;
    const int nbytes = (written < 0) ? 0 : static_cast<int>(written);
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogWarn,
             "failed to broadcast '%s' to %s (written %d, error %d)",
             message.c_str(), i->first.ToString().c_str(), nbytes,
             write_errno);
    if (write_errno == EAGAIN) {
      // The reader is slow, not gone: keep the channel
      ++i;
      continue;
    }
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogWarn,
             "removing back channel %s", i->first.ToString().c_str());
    close(i->second);
    // The post-increment moves the iterator on before erase() invalidates its node.
    back_channels_.erase(i++);
  }
  UnlockBackChannels();
}
