#ifndef KELVO_PUBLISH_REPOSITORY_UTIL_H_
#define KELVO_PUBLISH_REPOSITORY_UTIL_H_

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/util/single_copy.h"

namespace publish {

// The revision a publisher has checked out: one line of blank-separated
// fields "tag hash branch [previous_branch]".
class CheckoutMarker {
 public:
  CheckoutMarker(const std::string &tag, const std::string &branch,
                 const shash::Any &hash, const std::string &previous_branch)
      : tag_(tag), branch_(branch), hash_(hash),
        previous_branch_(previous_branch) {}

  // The marker stored at path, owned by the caller; NULL when there is none.
  static CheckoutMarker *CreateFrom(const std::string &path);
  // Refuses names that could not be read back (blanks, line ends).
  void SaveAs(const std::string &path) const;

  std::string tag() const { return tag_; }
  std::string branch() const { return branch_; }
  shash::Any hash() const { return hash_; }
  std::string previous_branch() const { return previous_branch_; }

 private:
  std::string tag_;
  std::string branch_;
  shash::Any hash_;
  std::string previous_branch_;
};


// An exclusive lock between processes, held on a lock file that exists
// while the lock is held. A second attempt through the same object while it
// holds the lock fails like any other.
class ServerLockFile : SingleCopy {
 public:
  explicit ServerLockFile(const std::string &path) : path_(path), fd_(-1) {}

  // False when the lock is held elsewhere.
  bool TryLock();
  // As TryLock but throws when the lock is held elsewhere.
  void Lock();
  // Only the holder may release the lock.
  void Unlock();

 private:
  std::string path_;
  int fd_;
};

// Holds the lock for its scope or throws.
class ServerLockFileGuard : SingleCopy {
 public:
  explicit ServerLockFileGuard(ServerLockFile &lock) : lock_(lock) {
    lock_.Lock();
  }
  ~ServerLockFileGuard() { lock_.Unlock(); }

 private:
  ServerLockFile &lock_;
};

// Tries the lock once and releases it at the end of the scope if it got it.
class ServerLockFileCheck : SingleCopy {
 public:
  explicit ServerLockFileCheck(ServerLockFile &lock)
      : lock_(lock), owns_lock_(lock_.TryLock()) {}
  ~ServerLockFileCheck() {
    if (owns_lock_) lock_.Unlock();
  }
  bool owns_lock() const { return owns_lock_; }

 private:
  ServerLockFile &lock_;
  bool owns_lock_;
};


// A flag that is set while a file exists at path.
class ServerFlagFile {
 public:
  explicit ServerFlagFile(const std::string &path) : path_(path) {}

  void Set();
  void Clear();
  bool IsSet() const;

 private:
  std::string path_;
};


// Sets key=value in a shell-style configuration file, replacing every line
// of the key; an empty value removes the key. The file is rewritten in place
// (same inode and mode) and created if missing.
void SetInConfig(const std::string &path, const std::string &key,
                 const std::string &value);

// Sends cmd to the talk socket at path and returns everything the server
// writes until it closes the connection.
std::string SendTalkCommand(const std::string &socket, const std::string &cmd);

// Runs the privileged helper (SystemPaths) with the verb and the repository
// name as its two arguments and an empty environment.
void RunSuidHelper(const std::string &verb, const std::string &fqrn);

}  // namespace publish

#endif  // KELVO_PUBLISH_REPOSITORY_UTIL_H_
