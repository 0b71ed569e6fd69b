#ifndef KELVO_UTIL_FILE_LOCK_H_
#define KELVO_UTIL_FILE_LOCK_H_

#include <string>

// Exclusive whole-file locks with flock semantics: a lock conflicts with
// every other open descriptor of the file, also one of this process, and
// goes away when its descriptor is closed.

// The descriptor holding the lock, -1 when the file can't be opened, -2
// when the lock is held through another descriptor.
int TryLockFile(const std::string &path);
// Waits for the lock; -1 when the file can't be opened.
int LockFile(const std::string &path);
// As TryLockFile; on success the file holds our pid on its first line.
int WritePidFile(const std::string &path);
// Releases the lock and closes the descriptor.
void UnlockFile(const int filedes);

#endif  // KELVO_UTIL_FILE_LOCK_H_
