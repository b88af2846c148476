#include "zvmpi/relay_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>

#include "startup/unix_connect.h"

namespace corvane::zvmpi {

namespace {

// Waits are cut into slices this long, after each of which the deadline is asked again.
constexpr std::chrono::milliseconds SLICE{20};

int slice_until(Deadline deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, SLICE.count()));
}

}  // namespace

Connection connect_relay(const std::string& path) {
  Fd socket = connect_unix(path, true);
  if (socket) return {ConnectStatus::Connected, std::move(socket)};
  if (errno == EAGAIN) return {ConnectStatus::Busy, {}};
  return {};
}

SendStatus send_before(int socket, std::string_view bytes, const DeadlineSource& deadline) {
  while (!bytes.empty()) {
    Deadline until = deadline();
    if (std::chrono::steady_clock::now() >= until) return SendStatus::TimedOut;
    // Waiting for POLLOUT first means a quarter of the send buffer at most is in use, so a chunk far smaller than
    // the buffer goes in one piece and reaches the relay in one read.
    pollfd waiting{socket, POLLOUT, 0};
    int ready = ::poll(&waiting, 1, slice_until(until));
    if (ready < 0 && errno != EINTR) return SendStatus::Broken;
    if (ready <= 0) continue;
    if ((waiting.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (waiting.revents & POLLOUT) == 0) {
      return SendStatus::Broken;
    }
    ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SendStatus::Broken;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return SendStatus::Sent;
}

}  // namespace corvane::zvmpi
