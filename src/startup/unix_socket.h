// Unix stream sockets of the agent and the interception library: the file-system address of a path, and a
// listener polled beside a wake-up, so that another thread can end the wait of the thread that serves it. The
// address is inline, so that the library includes this header without linking any of the agent's code.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "startup/fd.h"
#include "startup/failure.h"

namespace corvane {

// Fills a file-system Unix socket address for path. Gives 0, or the errno that a socket call would meet:
// ENAMETOOLONG for more than 107 bytes, EINVAL for an empty path or one holding a NUL byte.
inline int make_unix_address(std::string_view path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  // One byte stays for the terminating NUL, so the kernel never reads past the path.
  if (path.size() >= sizeof(address.sun_path)) return ENAMETOOLONG;
  // An empty path would name an abstract or automatic address; a NUL inside would silently shorten the path.
  if (path.empty() || path.find('\0') != std::string_view::npos) return EINVAL;
  std::memcpy(address.sun_path, path.data(), path.size());
  return 0;
}

class UnixListener {
 public:
  // Binds (refusing anything that exists at the path), sets mode 0600 before any peer can connect, listens with
  // the backlog and makes the wake-up. The listening socket is non-blocking, so that an accept after a wait never
  // hangs on a connection its peer has already dropped. On failure nothing stays open, and a socket file this
  // call made is removed.
  // On failure, which step failed ("bind <path>", "listen on <path>", ...) with the platform's error.
  static std::variant<UnixListener, Failure> open(const std::string& path, int backlog);

  UnixListener(UnixListener&&) = default;
  UnixListener& operator=(UnixListener&&) = default;

  enum class Event { Connection, Woken, TimedOut };
  // Waits for a pending connection and the wake-up, or for the wake-up alone when listen is false (while a
  // pending connection cannot be accepted, the socket stays readable); no timeout waits for ever. Interrupted
  // waits are repeated; a failed one counts as timed out.
  Event wait(bool listen = true, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // The next pending connection, close-on-exec; empty with errno set when there is none or accept failed.
  Fd accept() const;
  // Ends the current or next wait with Woken; from any thread, any number of times.
  void wake() const;
  // Stops listening: peers that connect from now on find nobody.
  void close() { socket_.reset(); }

  const std::string& path() const { return path_; }

 private:
  UnixListener(Fd socket, Fd wake, std::string path)
      : socket_(std::move(socket)), wake_(std::move(wake)), path_(std::move(path)) {}

  Fd socket_;
  Fd wake_;  // an eventfd
  std::string path_;
};

}  // namespace corvane
