// The relay socket server: one listening Unix socket, one thread per connection, whose whole texts the wire format
// (relay/wire) sorts.
#include "relay/server.h"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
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
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "startup/escape.h"
#include "relay/text_stream.h"
#include "startup/log.h"
#include "startup/shared_names.h"
#include "startup/utils.h"

namespace corvane {

namespace {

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

class AgentServer::RequestHandler : public TextSink {
 public:
  RequestHandler(AgentServer& server, int connection)
      : server_(server), connection_(connection), stream_(RELAY_READ_SIZE) {}

  // Serves the connection until the peer closes it or sends white space only. A failure gives its description.
  std::optional<std::string> handle() {
    for (;;) {
      if (stream_.awaits_quiet()) {
        pollfd watched{connection_, POLLIN, 0};
        int ready = ::poll(&watched, 1, static_cast<int>(server_.quiet_.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) stream_.quiet(*this);
      }
      std::span<char> room = stream_.room();
      ssize_t got;
      do {
        got = ::recv(connection_, room.data(), room.size(), 0);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        int error = errno;
        stream_.ended(*this);  // what had arrived is kept, as when the peer closes
        return "reading the relay connection failed: " + error_text(error);
      }
      TextStream::Step step = got == 0 ? stream_.ended(*this) : stream_.received(static_cast<std::size_t>(got), *this);
      switch (step) {
        case TextStream::Step::More:
          if (got == 0) return std::nullopt;
          break;
        case TextStream::Step::Blank:
          return std::nullopt;
        case TextStream::Step::Undecodable:
          return "relayed text is not valid UTF-8: byte " + std::to_string(stream_.bad_offset()) +
                 " of the connection does not continue a well-formed sequence";
      }
    }
  }

  void handle(std::string_view text, bool word_follows) override {
    LOG_DEBUG("Original data: %s", escape_for_log(text));
    handle_message(text, scratch_, server_.buffer_, server_.status_buffer_, server_.deadlock_buffer_, word_follows);
  }

  void too_long(std::string_view head) override { server_.drop_too_long(head); }

 private:
  AgentServer& server_;
  int connection_;
  TextStream stream_;    // its buffer (the bound of a text) allocated once per connection
  SortScratch scratch_;  // kept from text to text, so that its lists keep their room
};

void keep_large_blocks_out_of_arenas() {
  static std::once_flag fixed_threshold;
  std::call_once(fixed_threshold, [] { ::mallopt(M_MMAP_THRESHOLD, 128 * 1024); });
}

AgentServer::AgentServer(std::string server_path, TracePool& buffer, TextList& status_buffer, TextList& deadlock_buffer,
                         std::size_t max_connections, Clock& clock, std::chrono::milliseconds quiet)
    : server_path_(std::move(server_path)),
      buffer_(buffer),
      status_buffer_(status_buffer),
      deadlock_buffer_(deadlock_buffer),
      max_connections_(max_connections),
      clock_(clock),
      quiet_(quiet) {
  auto opened = UnixListener::open(server_path_, LISTEN_BACKLOG);
  if (auto* failure = std::get_if<Failure>(&opened)) {
    throw std::system_error(failure->error, std::generic_category(), failure->what);
  }
  listener_.emplace(std::move(std::get<UnixListener>(opened)));
  LOG_INFO("Create uds server");
}

AgentServer::~AgentServer() {
  stop();
  {
    std::unique_lock lock(connections_lock_);
    connections_done_.wait(lock, [this] { return !serving_ && open_connections_ == 0; });
  }
  // Closing first resets connections still queued, so no client waits on a server that is gone.
  listener_->close();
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
  std::chrono::milliseconds backoff{0};
  for (;;) {
    bool backing_off = backoff.count() > 0;
    // While backing off only the wake-up is watched: the listening socket stays readable all that time.
    auto event = backing_off ? listener_->wait(false, backoff) : listener_->wait();
    if (event == UnixListener::Event::Woken) break;
    if (!backing_off && event != UnixListener::Event::Connection) continue;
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
  listener_->wake();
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
  Fd connection = listener_->accept();
  if (!connection) {
    int error = errno;
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) {
      return Accepted::Failed;  // the peer gave up before it was accepted, or the like: serving goes on
    }
    auto now = clock_.now();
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
  auto now = clock_.now();
  if (std::uint64_t held = refusal_lines_.held_back(now); held > 0) {
    LOG_WARNING("%s more relay connections were refused in the last minute", held);
  }
  if (refusal_lines_.allow(now)) {
    LOG_WARNING("Relay connection refused: %s connections are open, the most the relay serves at once", open);
  }
}

void AgentServer::drop_too_long(std::string_view head) {
  // Counted where a text of its kind would have gone; the pool counts nothing, as when it is full.
  if (head.front() == '{' || (head.find(TRACE_WORD) == std::string_view::npos &&
                              head.find(DEADLOCK_WORD) == std::string_view::npos)) {
    status_buffer_.append_all({}, 1);
  } else if (head.find(TRACE_WORD) == std::string_view::npos) {
    deadlock_buffer_.append_all({}, 1);
  }
  auto now = clock_.now();
  std::uint64_t held = 0;
  bool allowed = false;
  {
    std::lock_guard guard(too_long_lock_);
    held = too_long_lines_.held_back(now);
    allowed = too_long_lines_.allow(now);
  }
  if (held > 0) LOG_WARNING("%s more relayed texts longer than %s bytes were dropped in the last minute", held,
                            RELAY_READ_SIZE);
  if (allowed) {
    LOG_WARNING("A relayed text longer than %s bytes was dropped: %s", RELAY_READ_SIZE,
                escape_for_log(head.substr(0, SHOWN_TEXT_SIZE)));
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
