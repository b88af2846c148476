// The relay socket client of an agent that is not its node's local master: connects once, writes whole texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "startup/fd.h"

namespace corvane {

class UDSClient {
 public:
  // Connects to the Unix-domain stream socket at path; throws std::system_error carrying the platform error, with
  // no descriptor left open.
  explicit UDSClient(std::string path);

  // Sends every byte of msg; false on any failure, and for a text that is not UTF-8 (then nothing is sent).
  // Never raises SIGPIPE, never logs.
  bool write(std::string_view msg);

  // The process that listened on the socket, as the kernel recorded it at the connection; absent when unknown.
  std::optional<long> peer_pid() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Fd client_socket_;
};

}  // namespace corvane
