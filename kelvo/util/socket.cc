#include "kelvo/util/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kelvo/util/posix.h"

namespace {

// The address of path. A path that does not fit is reached through our own
// descriptor of its directory ("/proc/self/fd/N/name"), which keeps the
// working directory of the process untouched. *dir_fd is that descriptor,
// to be closed by the caller, or -1.
bool MakeUnixAddress(const std::string &path, struct sockaddr_un *addr,
                     int *dir_fd) {
  *dir_fd = -1;
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.length() < sizeof(addr->sun_path)) {
    memcpy(addr->sun_path, path.data(), path.length());
    return true;
  }
  std::string dir = GetParentPath(path);
  const std::string name = GetFileName(path);
  if (dir.empty()) dir = "/";
  const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  char short_path[sizeof(addr->sun_path) + 1];
  const int len = snprintf(short_path, sizeof(short_path), "/proc/self/fd/%d/%s",
                           fd, name.c_str());
  if (len < 0 || static_cast<size_t>(len) >= sizeof(addr->sun_path)) {
    close(fd);
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(addr->sun_path, short_path, len);
  *dir_fd = fd;
  return true;
}

bool MakeIpv4Address(const std::string &address, int port,
                     struct sockaddr_in *addr) {
  memset(addr, 0, sizeof(*addr));
  addr->sin_family = AF_INET;
  addr->sin_port = htons(port);
  if (address.empty()) {
    addr->sin_addr.s_addr = INADDR_ANY;
    return true;
  }
  return inet_pton(AF_INET, address.c_str(), &addr->sin_addr) == 1;
}

}  // anonymous namespace

int MakeSocket(const std::string &path, const int mode) {
  struct sockaddr_un addr;
  int dir_fd;
  if (!MakeUnixAddress(path, &addr, &dir_fd)) return -1;

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (dir_fd >= 0) close(dir_fd);
    return -1;
  }
  // Only a socket is replaced: a path that names anything else is never
  // removed on the caller's behalf.
  struct stat info;
  if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
    unlink(path.c_str());

  bool ok = bind(fd, reinterpret_cast<struct sockaddr *>(&addr),
                 sizeof(addr)) == 0;
  if (ok) ok = chmod(path.c_str(), mode) == 0;
  if (dir_fd >= 0) close(dir_fd);
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectSocket(const std::string &path) {
  struct sockaddr_un addr;
  int dir_fd;
  if (!MakeUnixAddress(path, &addr, &dir_fd)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int retval = -1;
  if (fd >= 0) {
    do {
      retval = connect(fd, reinterpret_cast<struct sockaddr *>(&addr),
                       sizeof(addr));
    } while (retval != 0 && errno == EINTR);
  }
  if (dir_fd >= 0) close(dir_fd);
  if (retval != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int MakeTcpEndpoint(const std::string &ipv4_address, int portno) {
  struct sockaddr_in addr;
  if (!MakeIpv4Address(ipv4_address, portno, &addr)) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -2;
  // Lets a server rebind a port that still has connections in TIME_WAIT;
  // a port with a listening socket stays taken.
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) !=
          0) {
    close(fd);
    return -2;
  }
  return fd;
}

int ConnectTcpEndpoint(const std::string &ipv4_address, int portno) {
  struct sockaddr_in addr;
  if (ipv4_address.empty() || !MakeIpv4Address(ipv4_address, portno, &addr))
    return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int retval;
  do {
    retval =
        connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
  } while (retval != 0 && errno == EINTR);
  if (retval != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendMsg2Socket(const int fd, const std::string &msg) {
  size_t pos = 0;
  while (pos < msg.size()) {
    const ssize_t n = send(fd, msg.data() + pos, msg.size() - pos,
                           MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    pos += n;
  }
  return true;
}

bool SendFd2Socket(int socket_fd, int passing_fd) {
  char payload = 'F';
  struct iovec iov;
  iov.iov_base = &payload;
  iov.iov_len = 1;
  union {
    struct cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int))];
  } control;
  memset(&control, 0, sizeof(control));
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof(control.buf);
  struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(cmsg), &passing_fd, sizeof(int));
  ssize_t retval;
  do {
    retval = sendmsg(socket_fd, &msg, MSG_NOSIGNAL);
  } while (retval < 0 && errno == EINTR);
  return retval == 1;
}

int RecvFdFromSocket(int msg_fd) {
  char payload;
  struct iovec iov;
  iov.iov_base = &payload;
  iov.iov_len = 1;
  union {
    struct cmsghdr align;
    char buf[CMSG_SPACE(sizeof(int))];
  } control;
  memset(&control, 0, sizeof(control));
  struct msghdr msg;
  memset(&msg, 0, sizeof(msg));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof(control.buf);
  ssize_t retval;
  do {
    retval = recvmsg(msg_fd, &msg, MSG_CMSG_CLOEXEC);
  } while (retval < 0 && errno == EINTR);
  if (retval < 0) return -errno;
  if (retval == 0) return -1;
  struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  if (cmsg == NULL || cmsg->cmsg_level != SOL_SOCKET ||
      cmsg->cmsg_type != SCM_RIGHTS ||
      cmsg->cmsg_len != CMSG_LEN(sizeof(int))) {
    return -1;
  }
  int fd;
  memcpy(&fd, CMSG_DATA(cmsg), sizeof(int));
  return fd;
}
