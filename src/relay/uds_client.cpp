// The relay socket client: one blocking connection, opened at construction, written whole texts without framing.
#include "relay/uds_client.h"

#include <sys/socket.h>
#include <cerrno>

#include "startup/unix_connect.h"
#include "startup/utf8.h"

namespace corvane {

UDSClient::UDSClient(std::string path) : path_(std::move(path)), client_socket_(connect_unix(path_)) {
  if (!client_socket_) throw std::system_error(errno, std::generic_category(), "connect to " + path_);
}

bool UDSClient::write(std::string_view msg) {
  if (!is_valid_utf8(msg)) return false;
  while (!msg.empty()) {
    // MSG_NOSIGNAL: a relay server that has gone must give false here, not end the agent with SIGPIPE.
    ssize_t sent = ::send(client_socket_.get(), msg.data(), msg.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    msg.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<long> UDSClient::peer_pid() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(client_socket_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.pid <= 0) {
    return std::nullopt;
  }
  return static_cast<long>(credentials.pid);
}

}  // namespace corvane
