/*
 * Sets up a listening socket together with an eventfd, so that one poll covers both new
 * connections and a request to stop waiting. wait() only reports which of the two happened; the
 * caller then takes the connection with accept(). Nothing reads the eventfd, so once wake() has
 * run, later waits find it readable too.
 */
#include "startup/unix_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace corvane {

std::variant<UnixListener, Failure> UnixListener::open(const std::string& path, int backlog) {
  sockaddr_un address;
  if (int error = make_unix_address(path, address); error != 0) return Failure{error, "bind " + path};
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return Failure{errno, "socket for " + path};
  // bind() refuses any existing file at the path (EADDRINUSE), which is what both listeners want.
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Failure{errno, "bind " + path};
  }
  // From here on the socket file exists, so a failing step must remove it; errno is saved before
  // unlink can change it.
  auto failed_after_bind = [&](std::string step) {
    int error = errno;
    ::unlink(path.c_str());
    return Failure{error, std::move(step)};
  };
  if (::chmod(path.c_str(), 0600) != 0) return failed_after_bind("chmod " + path);
  if (::listen(socket.get(), backlog) != 0) return failed_after_bind("listen on " + path);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return failed_after_bind("eventfd for " + path);
  return UnixListener(std::move(socket), std::move(wake), path);
}

UnixListener::Event UnixListener::wait(bool listen, std::optional<std::chrono::milliseconds> timeout) const {
  // poll skips a negative descriptor and leaves its revents 0, so without listen only the wake-up
  // is watched.
  pollfd watched[2] = {{wake_.get(), POLLIN, 0}, {listen ? socket_.get() : -1, POLLIN, 0}};
  int milliseconds = timeout ? static_cast<int>(timeout->count()) : -1;
  int ready;
  do {
    ready = ::poll(watched, 2, milliseconds);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return Event::TimedOut;
  // Tested first, so the wake-up wins when a connection is pending as well.
  if (watched[0].revents != 0) return Event::Woken;
  return watched[1].revents != 0 ? Event::Connection : Event::TimedOut;
}

// The accepted socket is blocking: on Linux it does not inherit the listener's non-blocking mode.
Fd UnixListener::accept() const { return Fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

void UnixListener::wake() const {
  std::uint64_t one = 1;
  // An eventfd only refuses a write that would overflow its counter, which one increment per call cannot reach.
  [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace corvane
