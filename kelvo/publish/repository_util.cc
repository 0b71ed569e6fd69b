/*
 * Keeps a publisher's on-disk state and talks to the processes around it. A checkout marker is
 * parsed into an object and written back in the same field order. The lock is a file that TryLock
 * creates and locks and Unlock removes, while a flag carries its value merely by existing. The
 * free functions edit one key of a configuration file, exchange a command and its answer over a
 * socket, and run a helper to completion. Reported failures come as EPublish, after the descriptor
 * in use has been closed.
 */
#include "kelvo/publish/repository_util.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvo/publish/except.h"
#include "kelvo/publish/settings.h"
#include "kelvo/util/file_lock.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/socket.h"
#include "kelvo/util/string.h"

namespace publish {

CheckoutMarker *CheckoutMarker::CreateFrom(const std::string &path) {
  if (!FileExists(path)) return NULL;

  FILE *f = fopen(path.c_str(), "r");
  if (f == NULL) throw EPublish("cannot open checkout marker");
  std::string line;
  // The result is kept so that the stream is closed before either outcome is acted on.
  const bool retval = GetLineFile(f, &line);
  fclose(f);
  if (!retval) throw EPublish("empty checkout marker");
  line = Trim(line, true /* trim_newline */);
  std::vector<std::string> tokens = SplitString(line, ' ');
  // A hash that doesn't parse would hand a null base hash to the next
  // transaction.
  if ((tokens.size() < 3) || (tokens.size() > 4) ||
      !shash::HexPtr(tokens[1]).IsValid()) {
    throw EPublish("checkout marker not parsable: " + line);
  }

  const shash::Any hash =
      shash::MkFromHexPtr(shash::HexPtr(tokens[1]), shash::kSuffixCatalog);
  const std::string previous_branch = (tokens.size() == 4) ? tokens[3] : "";
  // The constructor takes the branch before the hash, unlike the file: "v1 <hash> main dev" gives
  // tag v1, branch main and previous branch dev.
  return new CheckoutMarker(tokens[0], tokens[2], hash, previous_branch);
}

void CheckoutMarker::SaveAs(const std::string &path) const {
  // The reader splits the line at every blank.
  const std::string names[] = {tag_, branch_, previous_branch_};
  for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
    if (names[i].find_first_of(" \r\n") != std::string::npos) {
      throw EPublish("cannot write checkout marker " + path +
                     ": blank or line end in '" + names[i] + "'");
    }
  }

  // The hash goes out without its suffix because CreateFrom puts the catalog suffix back on.
  std::string marker = tag_ + " " + hash_.ToString(false /* with_suffix */) +
                       " " + branch_;
  if (!previous_branch_.empty()) marker += " " + previous_branch_;
  marker += "\n";
  if (!SafeWriteToFile(marker, path, 0644))
    throw EPublish("cannot write checkout marker " + path);
}


bool ServerLockFile::TryLock() {
  while (true) {
    const int fd = TryLockFile(path_);
    // -2 means that another holder has the lock; other negative values are real errors and throw.
    if (fd == -2) return false;
    if (fd < 0) throw EPublish("Error while attempting to acquire lock " + path_);

    // Unlock removes the file before it closes the descriptor. A holder that
    // did so between our open and our lock leaves us locking a removed file
    // while the next process creates and locks a new one: both would hold
    // "the" lock. Only a lock on the file that the path names counts.
    struct stat info_fd, info_path;
    if (fstat(fd, &info_fd) != 0) {
      close(fd);
      throw EPublish("Error while attempting to acquire lock " + path_);
    }
    if (stat(path_.c_str(), &info_path) == 0) {
      if ((info_fd.st_dev == info_path.st_dev) &&
          (info_fd.st_ino == info_path.st_ino)) {
        assert(fd_ < 0);
        fd_ = fd;
        return true;
      }
    } else if (errno != ENOENT) {
      close(fd);
      throw EPublish("Error while attempting to acquire lock " + path_);
    }
    // The path is gone or names another file by now, so this lock is worthless. The next round
    // opens whatever the path names then.
    close(fd);
  }
}

void ServerLockFile::Lock() {
  if (!TryLock()) {
    throw EPublish("Could not acquire lock " + path_,
                   EPublish::kFailTransactionState);
  }
}

// The file must go while the lock is still held. Closing first would let another process lock the
// same file, and the unlink would then remove it under the new holder.
void ServerLockFile::Unlock() {
  assert(fd_ >= 0);
  const int fd = fd_;
  fd_ = -1;
  unlink(path_.c_str());
  close(fd);
}


void ServerFlagFile::Set() {
  // Without O_EXCL, setting a flag that is already set succeeds.
  const int fd = open(path_.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) throw EPublish("cannot create flag file " + path_);
  close(fd);
}

void ServerFlagFile::Clear() { unlink(path_.c_str()); }

bool ServerFlagFile::IsSet() const { return FileExists(path_); }


void SetInConfig(const std::string &path, const std::string &key,
                 const std::string &value) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) throw EPublish("cannot modify configuration file " + path);

  std::string new_content;
  std::string line;
  bool key_exists = false;
  while (GetLineFd(fd, &line)) {
    // The "=" belongs to the prefix, so key A matches "  A=0" but neither "AB=0" nor "#A=0". With
    // value 1, the lines A=0, B=2, A=3 become A=1, B=2, A=1.
    if (!HasPrefix(Trim(line), key + "=", false /* ignore_case */)) {
      new_content += line + "\n";
      continue;
    }
    key_exists = true;
    if (!value.empty()) new_content += key + "=" + value + "\n";
  }
  if (!key_exists && !value.empty()) new_content += key + "=" + value + "\n";

  // Rewritten in place: the file keeps its inode, owner and mode.
  if (lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    throw EPublish("cannot rewind configuration file " + path);
  }
  // Truncating doesn't move the file offset; without the rewind above, the write would start at
  // the old end and leave a gap of zero bytes before it.
  if (ftruncate(fd, 0) != 0) {
    close(fd);
    throw EPublish("cannot truncate configuration file " + path);
  }
  const bool written = SafeWrite(fd, new_content.data(), new_content.size());
  close(fd);
  if (!written) throw EPublish("cannot rewrite configuration file " + path);
}


std::string SendTalkCommand(const std::string &socket,
                            const std::string &cmd) {
  const int fd = ConnectSocket(socket);
  if (fd < 0) {
    if (errno == ENOENT) throw EPublish("Socket " + socket + " not found");
    throw EPublish("Socket " + socket + " inaccessible");
  }

  WritePipe(fd, cmd.data(), cmd.size());

  // The server ends its answer by closing the connection.
  std::string result;
  char c;
  ssize_t retval;
  while (true) {
    retval = read(fd, &c, 1);
    // An interrupted read is retried; 0 ends the answer, and a negative result leaves the loop to
    // throw below, discarding what had arrived.
    if ((retval < 0) && (errno == EINTR)) continue;
    if (retval != 1) break;
    result.push_back(c);
  }
  close(fd);

  if (retval < 0) throw EPublish("Broken socket: " + socket);
  return result;
}


void RunSuidHelper(const std::string &verb, const std::string &fqrn) {
  std::vector<std::string> cmd_line;
  cmd_line.push_back(GetSystemPaths()->suid_helper);
  cmd_line.push_back(verb);
  cmd_line.push_back(fqrn);
  std::set<int> preserved_fds;
  // Only standard output and standard error are kept, so the helper's messages still reach the
  // caller's streams.
  preserved_fds.insert(1);
  preserved_fds.insert(2);
  pid_t child_pid;
  const bool retval =
      ManagedExec(cmd_line, preserved_fds, std::map<int, int>(),
                  false /* drop_credentials */, true /* clear_env */,
                  false /* double_fork */, &child_pid);
  if (!retval) throw EPublish("cannot spawn suid helper");
  // Waiting needs a direct child, hence no double fork above.
  const int exit_code = WaitForChild(child_pid);
  if (exit_code != 0)
    throw EPublish("error calling suid helper: " + StringifyInt(exit_code));
}

}  // namespace publish
