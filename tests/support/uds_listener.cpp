/*
 * Listens on a Unix stream socket, holds one accepted connection and gathers the bytes that arrive
 * on it. A successful accept() must come before a read, and a further one replaces the connection.
 * The reads return what they have when the peer ends or time runs out, so the caller must check
 * the text.
 */
#include "support/uds_listener.h"

#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace corvane::testing {

namespace {

// Clamped at 0, because poll takes a negative timeout as a wait without end.
int millis_left(std::chrono::steady_clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

UdsListener::UdsListener(const std::string& path) {
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused too, since the copy below needs room for the closing null.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 5) != 0) {
    throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
  }
}

bool UdsListener::accept(std::chrono::milliseconds deadline) {
  pollfd p{listener_.get(), POLLIN, 0};
  // The poll gives the wait its deadline; accept4 on this blocking socket has none.
  if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) return false;
  connection_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return static_cast<bool>(connection_);
}

std::string UdsListener::read_at_least(std::size_t size, std::chrono::milliseconds deadline) {
  std::string text;
  auto end = std::chrono::steady_clock::now() + deadline;
  while (text.size() < size) {
    pollfd p{connection_.get(), POLLIN, 0};
    if (::poll(&p, 1, millis_left(end)) != 1) break;
    char chunk[4096];
    ssize_t n = ::read(connection_.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

std::string UdsListener::read_until_suffix(const std::string& suffix, std::chrono::milliseconds deadline) {
  std::string text;
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!text.ends_with(suffix)) {
    // Asking for one byte returns after the first chunk, which may hold up to 4096, so the suffix
    // is tested after each arrival.
    auto more = read_at_least(1, std::chrono::milliseconds(millis_left(end)));
    if (more.empty()) break;
    text += more;
  }
  return text;
}

}  // namespace corvane::testing
