// Shared pieces of the relay tests: a relay server serving on a thread of its own in a fresh directory, raw peers
// that can see the server close, and waits with generous deadlines.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/server.h"
#include "relay/text_stream.h"
#include "relay/uds_client.h"
#include "relay/wire.h"
#include "startup/unix_socket.h"
#include "startup/fd.h"
#include "support/temp_dir.h"

namespace corvane::testing {

inline constexpr auto DEADLINE = std::chrono::seconds(60);

template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds deadline = DEADLINE) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline int count_open_fds() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

// Everything in a text list, oldest first. Empties the list.
inline std::vector<std::string> drain(TextList& list) {
  std::vector<std::string> texts;
  while (auto text = list.take_newest()) texts.push_back(std::move(*text));
  std::reverse(texts.begin(), texts.end());
  return texts;
}

inline std::vector<std::string> drain(TracePool& pool) {
  std::vector<std::string> texts;
  while (auto text = pool.pop()) texts.push_back(std::move(*text));
  return texts;
}

// What one connection's bytes become, without the socket: read in the given pieces, then the peer's end. Texts
// are sorted as the relay sorts them, into containers that drop nothing.
struct StreamOutcome {
  std::vector<std::string> traces;
  std::vector<std::string> deadlocks;
  std::vector<std::string> statuses;
  std::size_t too_long = 0;
  TextStream::Step last = TextStream::Step::More;  // of the read that stopped the stream, or of the end
  std::uint64_t bad_offset = 0;
  bool operator==(const StreamOutcome&) const = default;
};

class SortingSink : public TextSink {
 public:
  void handle(std::string_view text, bool word_follows) override {
    handle_message(text, scratch_, pool, status, deadlock, word_follows);
  }
  void too_long(std::string_view) override { ++dropped; }
  TracePool pool{4096};
  TextList status, deadlock;
  std::size_t dropped = 0;

 private:
  SortScratch scratch_;
};

// Feeds the pieces as reads (each as many reads as the room asks) and, when the peer closes, the end; `quiet`
// after each piece, when given, makes the connection go quiet there.
inline StreamOutcome stream_through(const std::vector<std::string>& pieces, bool closes = true,
                                    std::size_t bound = RELAY_READ_SIZE, bool quiet_between = false) {
  SortingSink sink;
  TextStream stream(bound);
  StreamOutcome outcome;
  auto finish = [&] {
    outcome.traces = drain(sink.pool);
    outcome.deadlocks = drain(sink.deadlock);
    outcome.statuses = drain(sink.status);
    outcome.too_long = sink.dropped;
    outcome.bad_offset = outcome.last == TextStream::Step::Undecodable ? stream.bad_offset() : 0;
    return outcome;
  };
  for (const auto& piece : pieces) {
    for (std::string_view rest = piece; !rest.empty();) {
      std::span<char> room = stream.room();
      std::size_t count = std::min(room.size(), rest.size());
      std::copy_n(rest.data(), count, room.data());
      rest.remove_prefix(count);
      outcome.last = stream.received(count, sink);
      if (outcome.last != TextStream::Step::More) return finish();
    }
    if (quiet_between) stream.quiet(sink);
  }
  if (closes) outcome.last = stream.ended(sink);
  return finish();
}

// A peer of our own making, for what UDSClient does not show: binding a name, seeing the server's end.
inline Fd connect_raw(const std::string& path, const std::string& bind_to = "") {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address;
  if (!bind_to.empty()) {
    make_unix_address(bind_to, address);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Fd();
  }
  make_unix_address(path, address);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Fd();
  return socket;
}

inline bool send_all(const Fd& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// True once the server has shut down its sending side or closed the connection.
inline bool wait_closed_by_server(const Fd& socket) {
  pollfd watched{socket.get(), POLLIN, 0};
  if (::poll(&watched, 1, static_cast<int>(std::chrono::milliseconds(DEADLINE).count())) != 1) return false;
  char byte;
  return ::recv(socket.get(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// A relay server in a directory of its own, serving on a thread until the fixture ends.
class RunningServer {
 public:
  explicit RunningServer(std::size_t capacity = 100, bool start_now = true,
                         std::size_t max_connections = MAX_RELAY_CONNECTIONS,
                         std::chrono::milliseconds quiet = RELAY_QUIET)
      : pool(capacity) {
    server.emplace(path, pool, status, deadlock, max_connections, Clock::real(), quiet);
    if (start_now) start();
  }
  ~RunningServer() {
    server->stop();
    if (serving.joinable()) serving.join();
    server.reset();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  void start() {
    serving = std::thread([this] { server->start(); });
  }

  // Returns once every connection made before the call has been served to its end. Connections are accepted in
  // the order they were made, so once a blank last one has been closed by the server, all earlier ones have been
  // accepted, and the server's own count covers them.
  bool wait_all_served() {
    Fd last = connect_raw(path);
    if (!last || !send_all(last, " ") || !wait_closed_by_server(last)) return false;
    server->wait_for_connections();
    return true;
  }

  TempDir dir;
  std::string path = dir / "server.sock";
  TracePool pool;
  TextList status;
  TextList deadlock;
  std::optional<AgentServer> server;
  std::thread serving;
};

// Collects what the code under test writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text() const;

 private:
  TempDir dir_;
  Fd saved_;
};

inline StderrCapture::StderrCapture() : saved_(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
  Fd file(::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ::dup2(file.get(), STDERR_FILENO);
}

inline StderrCapture::~StderrCapture() { ::dup2(saved_.get(), STDERR_FILENO); }

inline std::string StderrCapture::text() const { return read_file(dir_ / "stderr"); }

}  // namespace corvane::testing
