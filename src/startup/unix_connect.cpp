/*
 * Turns a path into a connected stream socket in three steps, address, socket and connect; a
 * failure at one of them ends the call with an empty Fd and errno set.
 */
#include "startup/unix_connect.h"

#include <sys/socket.h>

#include <cerrno>

#include "startup/unix_socket.h"

namespace corvane {

Fd connect_unix(std::string_view path, bool nonblocking) {
  sockaddr_un address;
  if (int error = make_unix_address(path, address); error != 0) {
    errno = error;
    return Fd();
  }
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
  if (!socket) return Fd();
  int result;
  do {
    result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Closing the socket may overwrite errno, so connect's error is kept across the reset.
    int error = errno;
    socket.reset();
    errno = error;
    return Fd();
  }
  return socket;
}

}  // namespace corvane
