// The relay socket server: one listening Unix socket, one thread per connection, and the wire format that turns
// each read into group traces, deadlock records or a status text.
#include "relay/server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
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
// While accept finds no descriptor or memory, the pending connection stays readable and poll would return at once:
// the serving thread waits instead, longer each time up to a second, and accepts again once something has closed.
constexpr auto FIRST_BACKOFF = std::chrono::milliseconds(10);
constexpr auto LONGEST_BACKOFF = std::chrono::seconds(1);
constexpr std::string_view REPORT_RULE = "----------------------------------------";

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
  report.append("Exception occurred during processing of request from ")
      .append(escape_for_log(peer_address(connection)));
  report.append("\n").append(description).append("\n").append(REPORT_RULE).append("\n");
  write_all(STDERR_FILENO, report.data(), report.size());
}

}  // namespace

namespace {

// The pieces of a text between the places of a word (given relative to `whole`, which holds `text`), left to right;
// empty pieces included.
class Pieces {
 public:
  Pieces(std::string_view whole, std::string_view text, const std::vector<std::size_t>& places, std::size_t word_size)
      : text_(text), offset_(static_cast<std::size_t>(text.data() - whole.data())), places_(places),
        word_size_(word_size) {}
  std::size_t count() const { return places_.size() + 1; }
  std::string_view operator[](std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : places_[i - 1] - offset_ + word_size_;
    std::size_t end = i == places_.size() ? text_.size() : places_[i] - offset_;
    return text_.substr(begin, end - begin);
  }
  // The index from which on the last `keep` non-empty pieces stand; with left_out, also how many non-empty pieces
  // lie before it.
  std::size_t first_of_last(std::size_t keep, std::size_t* left_out = nullptr) const {
    std::size_t first = count();
    for (std::size_t kept = 0; first > 0 && kept < keep;) {
      if (!(*this)[--first].empty()) ++kept;
    }
    if (left_out != nullptr) {
      *left_out = 0;
      for (std::size_t i = 0; i < first; ++i) *left_out += !(*this)[i].empty();
    }
    return first;
  }

 private:
  std::string_view text_;
  std::size_t offset_;
  const std::vector<std::size_t>& places_;
  std::size_t word_size_;
};

// The traces of a text trimmed of Unicode white space (the words cannot stand in what the trim removes), split at
// the last places of "operation". Only the last pieces the pool can hold are made into traces: those that newer
// ones of the same message would push straight out of a full pool are never made, nor even looked for.
void handle_group_msg(std::string_view split, const LastPlaces& last, TracePool& buffer, bool debug) {
  Pieces pieces(split, split, last.places, OPERATION.size());
  // When the search stopped early, what stands before its first place is not the text's head but the rest of it.
  std::size_t first = last.complete ? 0 : 1;
  if (debug) {
    for (std::size_t i = first; i < pieces.count(); ++i) {
      if (!pieces[i].empty()) LOG_DEBUG("Recevied trace: [%s]", escape_for_log(std::string(OPERATION).append(pieces[i])));
    }
  }
  // One append for the whole message: a lock per trace cost more than everything else the relay does with it.
  std::vector<std::string_view> traces;
  traces.reserve(std::min(pieces.count(), buffer.capacity()));
  for (std::size_t i = std::max(first, pieces.first_of_last(buffer.capacity())); i < pieces.count(); ++i) {
    if (!pieces[i].empty()) traces.push_back(pieces[i]);
  }
  buffer.append_all(OPERATION, traces);
}

// The records of a text trimmed of Unicode white space, split at every place of "deadlock".
// `records` is room for the pieces, kept by the caller: a read holds up to ten thousand of them.
void handle_deadlock_msg(std::string_view split, const std::vector<std::size_t>& places,
                         std::vector<std::string_view>& records, TextList& deadlock_buffer) {
  Pieces pieces(split, split, places, DEADLOCK.size());
  if (Logger::instance().enabled(Level::Debug)) {
    for (std::size_t i = 0; i < pieces.count(); ++i) LOG_DEBUG("deadlock_info data: %s", escape_for_log(pieces[i]));
  }
  // One append for the whole message, as for traces; records that the bounded list would push straight out again
  // are counted but never made.
  std::size_t left_out = 0;
  records.clear();
  for (std::size_t i = pieces.first_of_last(deadlock_buffer.capacity(), &left_out); i < pieces.count(); ++i) {
    if (!pieces[i].empty()) records.push_back(pieces[i]);
  }
  deadlock_buffer.append_all(records, left_out);
}

}  // namespace

void handle_group_msg(std::string_view text, TracePool& buffer) {
  LastPlaces last;
  bool debug = Logger::instance().enabled(Level::Debug);
  std::string_view split = trim_unicode_space(text);
  find_last_places(split, OPERATION, debug ? std::string_view::npos : buffer.capacity(), last);
  handle_group_msg(split, last, buffer, debug);
}

void handle_deadlock_msg(std::string_view text, TextList& deadlock_buffer) {
  LastPlaces all;
  std::string_view split = trim_unicode_space(text);
  find_last_places(split, DEADLOCK, std::string_view::npos, all);
  std::vector<std::string_view> records;
  handle_deadlock_msg(split, all.places, records, deadlock_buffer);
}

DecodedMessage decode_message(std::string_view bytes) {
  std::string_view text = trim_ascii_space(bytes);
  if (text.empty()) return {DecodedMessage::Kind::Empty, text};
  if (std::optional<std::size_t> bad = find_invalid_utf8(text)) {
    auto offset = static_cast<std::size_t>(text.data() - bytes.data()) + *bad;
    return {DecodedMessage::Kind::Undecodable, text, offset};
  }
  return {DecodedMessage::Kind::Text, text};
}

void handle_message(std::string_view text, SortScratch& scratch, TracePool& buffer, TextList& status_buffer,
                    TextList& deadlock_buffer) {
  // A status document is sorted by its first character: its task name or error message may hold either word.
  if (!text.empty() && text.front() == '{') {
    status_buffer.append(std::string(text));
    return;
  }
  // Traces first: they are nearly all the relay reads, and their search needs only the message's tail.
  bool debug = Logger::instance().enabled(Level::Debug);
  std::string_view split = trim_unicode_space(text);
  find_last_places(split, OPERATION, debug ? std::string_view::npos : buffer.capacity(), scratch.operations);
  if (!scratch.operations.places.empty()) {
    handle_group_msg(split, scratch.operations, buffer, debug);
    return;
  }
  find_last_places(split, DEADLOCK, std::string_view::npos, scratch.deadlocks);
  if (!scratch.deadlocks.places.empty()) {
    handle_deadlock_msg(split, scratch.deadlocks.places, scratch.pieces, deadlock_buffer);
  } else {
    status_buffer.append(std::string(text));
  }
}

void handle_message(std::string_view text, TracePool& buffer, TextList& status_buffer, TextList& deadlock_buffer) {
  SortScratch scratch;
  handle_message(text, scratch, buffer, status_buffer, deadlock_buffer);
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
      LOG_DEBUG("Original data: %s", escape_for_log(message.text));
      handle_message(message.text, scratch_, server_.buffer_, server_.status_buffer_, server_.deadlock_buffer_);
    }
  }

 private:
  AgentServer& server_;
  int connection_;
  std::unique_ptr<char[]> buffer_;  // one read's worth, allocated once per connection
  SortScratch scratch_;             // kept from read to read, so that its lists keep their room
};

AgentServer::AgentServer(std::string server_path, TracePool& buffer, TextList& status_buffer, TextList& deadlock_buffer,
                         std::size_t max_connections)
    : server_path_(std::move(server_path)),
      buffer_(buffer),
      status_buffer_(status_buffer),
      deadlock_buffer_(deadlock_buffer),
      max_connections_(max_connections) {
  // The read buffers (1 MiB each) and the long texts of a burst must go back to the system once freed. The
  // allocator's own rule raises its threshold for mapping a block to the size of the largest mapped block freed
  // so far, so after the first connection has closed every later buffer and long text would land in the
  // per-thread arenas, which keep the memory (135 MiB after 500 connections of 200 KiB each). A fixed threshold
  // keeps every block from 128 KiB up in a mapping of its own, unmapped when freed.
  static std::once_flag fixed_threshold;
  std::call_once(fixed_threshold, [] { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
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
  std::chrono::milliseconds backoff{0};
  for (;;) {
    bool backing_off = backoff.count() > 0;
    // While backing off only the wake-up is watched: the listening socket stays readable all that time.
    int ready = backing_off ? ::poll(&watched[1], 1, static_cast<int>(backoff.count())) : ::poll(watched, 2, -1);
    if (ready < 0) continue;  // EINTR; nothing else can fail with these arguments
    if (watched[1].revents != 0) break;
    if (!backing_off && watched[0].revents == 0) continue;
    if (accept_one() == Accepted::OutOfResources) {
      backoff = backing_off ? std::min<std::chrono::milliseconds>(backoff * 2, LONGEST_BACKOFF) : FIRST_BACKOFF;
    } else {
      backoff = std::chrono::milliseconds{0};
    }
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

int AgentServer::open_connections() {
  std::lock_guard guard(connections_lock_);
  return open_connections_;
}

AgentServer::Accepted AgentServer::accept_one() {
  Fd connection(::accept4(server_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) {
    int error = errno;
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) {
      return Accepted::Failed;  // the peer gave up before it was accepted, or the like: serving goes on
    }
    auto now = RepeatLimit::Clock::now();
    if (exhaustion_lines_.allow(now)) {
      LOG_WARNING("Cannot accept relay connections: %s; trying again as connections close", error_text(error));
    }
    return Accepted::OutOfResources;
  }
  std::size_t open = 0;
  {
    std::lock_guard guard(connections_lock_);
    open = static_cast<std::size_t>(open_connections_);
    if (open < max_connections_) ++open_connections_;
  }
  if (open >= max_connections_) {
    refuse(std::move(connection), open);
    return Accepted::Refused;
  }
  // Named here, on the acceptor, so the numbers follow the order of acceptance.
  std::string thread_name = next_thread_name();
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
  return Accepted::Served;
}

void AgentServer::refuse(Fd connection, std::size_t open) {
  connection.reset();  // the peer's writes fail from now on
  auto now = RepeatLimit::Clock::now();
  if (std::uint64_t held = refusal_lines_.held_back(now); held > 0) {
    LOG_WARNING("%s more relay connections were refused in the last minute", held);
  }
  if (refusal_lines_.allow(now)) {
    LOG_WARNING("Relay connection refused: %s connections are open, the most the relay serves at once", open);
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
