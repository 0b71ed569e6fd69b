#ifndef KELVO_UTIL_SOCKET_H_
#define KELVO_UTIL_SOCKET_H_

#include <string>

// A UNIX-domain stream socket bound (not listening) to path with the given
// file mode; -1 on failure. A stale socket at path is replaced, any other
// file is left alone. Paths longer than a socket address can hold work as
// long as their last component fits.
int MakeSocket(const std::string &path, const int mode);
// A socket connected to the listening socket at path; -1 on failure.
int ConnectSocket(const std::string &path);
// A TCP socket bound (not listening) to an IPv4 address ("" for any) and
// port; -1 for a bad address, a negative number on other failures.
int MakeTcpEndpoint(const std::string &ipv4_address, int portno);
// A connected TCP socket; -1 on failure.
int ConnectTcpEndpoint(const std::string &ipv4_address, int portno);
// Sends the whole message; false on failure.
bool SendMsg2Socket(const int fd, const std::string &msg);
// Passes a descriptor over a connected UNIX-domain socket.
bool SendFd2Socket(int socket_fd, int passing_fd);
// The received descriptor, negative on failure.
int RecvFdFromSocket(int msg_fd);

#endif  // KELVO_UTIL_SOCKET_H_
