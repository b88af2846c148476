// The relay socket server: one listening Unix socket, one thread per connection, and the wire format that turns
// each read into group traces, deadlock records or a status text.
#include "relay/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "relay/uds_client.h"
#include "startup/log.h"
#include "startup/utf8.h"
#include "startup/utils.h"

namespace corvane {

namespace {

constexpr std::string_view OPERATION = "operation";
constexpr std::string_view DEADLOCK = "deadlock";
constexpr int LISTEN_BACKLOG = 5;
constexpr std::string_view REPORT_RULE = "----------------------------------------";

// The pieces of a text between the occurrences of a word, left to right, without overlap; empty pieces included.
class Pieces {
 public:
  Pieces(std::string_view text, std::string_view word) : text_(text), word_(word) {}

  bool next(std::string_view& piece) {
    if (done_) return false;
    std::size_t found = text_.find(word_, pos_);
    if (found == std::string_view::npos) {
      piece = text_.substr(pos_);
      done_ = true;
    } else {
      piece = text_.substr(pos_, found - pos_);
      pos_ = found + word_.size();
    }
    return true;
  }

 private:
  std::string_view text_;
  std::string_view word_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

// The end of the run of ASCII bytes from pos. Relay traffic is almost all ASCII, so eight bytes are tested at once:
// this check sits on the path of every byte the relay takes in.
std::size_t skip_ascii(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;
  while (pos + sizeof(std::uint64_t) <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, sizeof word);
    if ((word & HIGH_BITS) != 0) break;
    pos += sizeof word;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

std::string error_text(int error) {
  return "[Errno " + std::to_string(error) + "] " + std::generic_category().message(error);
}

// The address a client bound its socket to; the empty text for the usual unnamed client.
std::string peer_address(int connection) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  constexpr std::size_t path_offset = offsetof(sockaddr_un, sun_path);
  if (length <= path_offset) return {};
  std::size_t size = length - path_offset;
  if (address.sun_path[0] == '\0') return "@" + std::string(address.sun_path + 1, size - 1);  // abstract name
  return std::string(address.sun_path, strnlen(address.sun_path, size));
}

// Reports a connection that ended by failure. One write of a short text, so reports of different connections
// do not interleave on a pipe or a file.
void report_failure(int connection, std::string_view description) {
  std::string report;
  report.append(REPORT_RULE).append("\n");
  report.append("Exception occurred during processing of request from ").append(peer_address(connection));
  report.append("\n").append(description).append("\n").append(REPORT_RULE).append("\n");
  write_all(STDERR_FILENO, report.data(), report.size());
}

}  // namespace

void handle_group_msg(std::string_view text, TracePool& buffer) {
  std::vector<std::string_view> pieces;
  Pieces split(trim_unicode_space(text), OPERATION);
  for (std::string_view piece; split.next(piece);) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  // One append for the whole message: a lock per trace cost more than everything else the relay does with it. The
  // traces that newer ones of the same message would push straight out of a full pool are never made.
  std::size_t first_kept = pieces.size() > buffer.capacity() ? pieces.size() - buffer.capacity() : 0;
  std::vector<std::string> traces;
  traces.reserve(pieces.size() - first_kept);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    LOG_DEBUG("Recevied trace: [%s]", std::string(OPERATION).append(pieces[i]));
    if (i < first_kept) continue;
    std::string& trace = traces.emplace_back();
    trace.reserve(OPERATION.size() + pieces[i].size());
    trace.append(OPERATION).append(pieces[i]);
  }
  buffer.append_all(std::move(traces));
}

void handle_deadlock_msg(std::string_view text, TextList& deadlock_buffer) {
  Pieces pieces(trim_unicode_space(text), DEADLOCK);
  std::string_view piece;
  while (pieces.next(piece)) {
    LOG_DEBUG("deadlock_info data: %s", piece);
    if (!piece.empty()) deadlock_buffer.append(std::string(piece));
  }
}

DecodedMessage decode_message(std::string_view bytes) {
  std::string_view text = trim_ascii_space(bytes);
  if (text.empty()) return {DecodedMessage::Kind::Empty, text};
  std::size_t pos = skip_ascii(text, 0);
  while (pos < text.size()) {
    if (!decode_utf8(text, pos)) {
      auto offset = static_cast<std::size_t>(text.data() - bytes.data()) + pos;
      return {DecodedMessage::Kind::Undecodable, text, offset};
    }
    pos = skip_ascii(text, pos);
  }
  return {DecodedMessage::Kind::Text, text};
}

void handle_message(std::string_view text, TracePool& buffer, TextList& status_buffer, TextList& deadlock_buffer) {
  // A status document is sorted by its first character: its task name or error message may hold either word.
  if (!text.empty() && text.front() == '{') {
    status_buffer.append(std::string(text));
  } else if (text.find(OPERATION) != std::string_view::npos) {
    handle_group_msg(text, buffer);
  } else if (text.find(DEADLOCK) != std::string_view::npos) {
    handle_deadlock_msg(text, deadlock_buffer);
  } else {
    status_buffer.append(std::string(text));
  }
}

class AgentServer::RequestHandler {
 public:
  RequestHandler(AgentServer& server, int connection)
      : server_(server), connection_(connection), buffer_(new char[RELAY_READ_SIZE]) {}

  // Serves the connection until the peer closes it or sends white space only. A failure gives its description.
  std::optional<std::string> handle() {
    for (;;) {
      ssize_t got;
      do {
        got = ::recv(connection_, buffer_.get(), RELAY_READ_SIZE, 0);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return "reading the relay connection failed: " + error_text(errno);
      std::string_view bytes(buffer_.get(), static_cast<std::size_t>(got));
      DecodedMessage message = decode_message(bytes);
      switch (message.kind) {
        case DecodedMessage::Kind::Empty:
          return std::nullopt;
        case DecodedMessage::Kind::Undecodable:
          return "relay message of " + std::to_string(bytes.size()) + " bytes is not valid UTF-8: byte " +
                 std::to_string(message.bad_offset) + " does not continue a well-formed sequence";
        case DecodedMessage::Kind::Text:
          break;
      }
      LOG_DEBUG("Original data: %s", message.text);
      handle_message(message.text, server_.buffer_, server_.status_buffer_, server_.deadlock_buffer_);
    }
  }

 private:
  AgentServer& server_;
  int connection_;
  std::unique_ptr<char[]> buffer_;  // one read's worth, allocated once per connection
};

AgentServer::AgentServer(std::string server_path, TracePool& buffer, TextList& status_buffer, TextList& deadlock_buffer)
    : server_path_(std::move(server_path)),
      buffer_(buffer),
      status_buffer_(status_buffer),
      deadlock_buffer_(deadlock_buffer) {
  sockaddr_un address;
  if (int error = make_unix_address(server_path_, address); error != 0) {
    throw std::system_error(error, std::generic_category(), "bind " + server_path_);
  }
  // Non-blocking so that an accept after poll never hangs on a connection its peer has already dropped.
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) throw std::system_error(errno, std::generic_category(), "socket for " + server_path_);
  // bind() refuses any existing file at the path (EADDRINUSE), which is what the relay wants.
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind " + server_path_);
  }
  if (::listen(socket.get(), LISTEN_BACKLOG) != 0) {
    throw std::system_error(errno, std::generic_category(), "listen on " + server_path_);
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) throw std::system_error(errno, std::generic_category(), "eventfd for " + server_path_);
  if (::chmod(server_path_.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + server_path_);
  }
  server_ = std::move(socket);
  wake_ = std::move(wake);
  LOG_INFO("Create uds server");
}

AgentServer::~AgentServer() {
  stop();
  {
    std::unique_lock lock(connections_lock_);
    connections_done_.wait(lock, [this] { return !serving_ && open_connections_ == 0; });
  }
  // Closing first resets connections still queued, so no client waits on a server that is gone.
  server_.reset();
  try {
    delete_file(server_path_);
  } catch (const DeleteFileError& error) {
    std::string line = std::string(error.what()) + "\n";
    write_all(STDERR_FILENO, line.data(), line.size());
  }
}

void AgentServer::start() {
  {
    std::lock_guard guard(connections_lock_);
    if (stopping_) return;
    serving_ = true;
  }
  pollfd watched[2] = {{server_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) continue;  // EINTR; nothing else can fail with these arguments
    if (watched[1].revents != 0) break;
    if (watched[0].revents != 0) accept_one();
  }
  std::lock_guard guard(connections_lock_);
  serving_ = false;
  connections_done_.notify_all();
}

void AgentServer::stop() {
  {
    std::lock_guard guard(connections_lock_);
    stopping_ = true;
  }
  std::uint64_t one = 1;
  // A full counter cannot happen with one increment per call; a failed write would leave start() to the owner.
  [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
}

void AgentServer::wait_for_connections() {
  std::unique_lock lock(connections_lock_);
  connections_done_.wait(lock, [this] { return open_connections_ == 0; });
}

void AgentServer::accept_one() {
  Fd connection(::accept4(server_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) return;  // a failed accept is ignored; serving goes on
  // Named here, on the acceptor, so the numbers follow the order of acceptance.
  std::string thread_name = next_thread_name();
  {
    std::lock_guard guard(connections_lock_);
    ++open_connections_;
  }
  try {
    std::thread(&AgentServer::serve, this, connection.get(), std::move(thread_name)).detach();
    connection.release();  // the thread owns it now
  } catch (const std::system_error& error) {
    report_failure(connection.get(), std::string("cannot start a thread for the connection: ") + error.what());
    connection.reset();
    std::lock_guard guard(connections_lock_);
    --open_connections_;
    connections_done_.notify_all();
  }
}

void AgentServer::serve(int connection_fd, std::string thread_name) {
  set_current_thread_name(std::move(thread_name));
  Fd connection(connection_fd);
  try {
    RequestHandler handler(*this, connection.get());
    if (auto failure = handler.handle()) report_failure(connection.get(), *failure);
  } catch (const std::exception& error) {
    // Out of memory for the read buffer or a stored text: this connection ends, the agent goes on.
    report_failure(connection.get(), error.what());
  }
  ::shutdown(connection.get(), SHUT_WR);
  connection.reset();
  // The last touch of this object: once the count is 0 the destructor may run.
  std::lock_guard guard(connections_lock_);
  --open_connections_;
  connections_done_.notify_all();
}

}  // namespace corvane
