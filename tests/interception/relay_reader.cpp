/*
 * Runs a listening Unix socket on a background thread and turns what clients send into a state
 * that tests can poll. The constructor binds and listens, then starts run(), which alone owns the
 * accepted connections. Other threads steer it by setting a flag under the mutex and then writing
 * a byte to a pipe that interrupts its poll. What it reads gathers in state_, which tests copy out
 * and pass on to the sorting and splitting helpers at the end.
 */
#include "relay_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "relay/wire.h"
#include "startup/shared_names.h"
#include "startup/unix_socket.h"
#include "startup/utf8.h"

namespace corvane::testing {

namespace {

// Keeps empty pieces, so n separators give n + 1 pieces: "a;b;" split at ";" gives "a", "b" and
// "", and an empty text gives one empty piece.
std::vector<std::string> split_at(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (auto at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

RelayReader::RelayReader(const std::string& path) : RelayReader(path, Options{}) {}

RelayReader::RelayReader(const std::string& path, Options options) : options_(options), accepting_(options.accepting) {
  listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address;
  if (!listener_ || make_unix_address(path, address) != 0) throw std::runtime_error("relay socket: " + path);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_.get(), options_.backlog) != 0) {
    throw std::runtime_error("relay socket " + path + ": " + std::strerror(errno));
  }
  int pipe_fds[2];
  // Non-blocking, so that run() can drain the pipe until a read fails instead of hanging once it
  // is empty.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
  wake_read_ = Fd(pipe_fds[0]);
  wake_write_ = Fd(pipe_fds[1]);
  // Started last, because run() uses the listener, the pipe and the flags at once.
  thread_ = std::thread([this] { run(); });
}

RelayReader::~RelayReader() {
  {
    // The flag is set before the byte is written: a thread woken by the byte then finds it at the
    // top of its loop.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  (void)::write(wake_write_.get(), "x", 1);
  thread_.join();
}

void RelayReader::start_accepting() {
  {
    std::lock_guard lock(mutex_);
    accepting_ = true;
  }
  (void)::write(wake_write_.get(), "x", 1);
}

// Only asks for the closing, since the connections are local to run(). It may return before they
// are closed, so a caller that depends on it waits for open to reach 0.
void RelayReader::close_connections() {
  {
    std::lock_guard lock(mutex_);
    close_requested_ = true;
  }
  (void)::write(wake_write_.get(), "x", 1);
}

RelayReader::State RelayReader::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The predicate gets a copy of the state and runs without the mutex, so a slow one doesn't hold up
// the reader. It is tried at least once, even with a deadline of zero.
bool RelayReader::wait_until(const std::function<bool(const State&)>& done, std::chrono::milliseconds deadline) const {
  auto give_up = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done(state())) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RelayReader::State RelayReader::after_all_closed(std::chrono::milliseconds deadline) const {
  // Before the first client open is 0 too, hence the test of accepted. A missed deadline is not
  // reported: the caller gets the state as it stands.
  wait_until([](const State& s) { return s.accepted > 0 && s.open == 0; }, deadline);
  return state();
}

void RelayReader::run() {
  std::vector<Fd> connections;
  std::vector<char> buffer(RELAY_READ_SIZE);
  for (;;) {
    bool accepting;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      accepting = accepting_;
      if (close_requested_) {
        close_requested_ = false;
        connections.clear();
        state_.open = 0;
      }
    }
    // poll ignores negative descriptors, so a switched-off entry keeps its place and watched[i]
    // matches connections[i - 2].
    std::vector<pollfd> watched{{wake_read_.get(), POLLIN, 0}, {accepting ? listener_.get() : -1, POLLIN, 0}};
    for (const auto& connection : connections) {
      watched.push_back({options_.reading ? connection.get() : -1, POLLIN, 0});
    }
    if (::poll(watched.data(), watched.size(), 1000) <= 0) continue;
    if (watched[0].revents != 0) {
      char drain[16];
      while (::read(wake_read_.get(), drain, sizeof(drain)) > 0) {
      }
    }
    if (watched[1].revents != 0) {
      Fd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (accepted) {
        connections.push_back(std::move(accepted));
        std::lock_guard lock(mutex_);
        ++state_.accepted;
        ++state_.open;
      }
    }
    // Bounded by watched, not connections: one accepted in this round has no entry yet and is
    // first polled in the next.
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      Fd& connection = connections[i - 2];
      ssize_t got = ::read(connection.get(), buffer.data(), buffer.size());
      std::lock_guard lock(mutex_);
      if (got > 0) {
        state_.messages.emplace_back(buffer.data(), static_cast<std::size_t>(got));
        if (trim_ascii_space(state_.messages.back()).empty()) ++state_.blank;
      } else if (got == 0 || errno != EINTR) {
        // Only emptied here; erasing inside the loop would shift the later connections away from
        // their entries in watched.
        connection.reset();
        --state_.open;
      }
    }
    std::erase_if(connections, [](const Fd& connection) { return !connection; });
    // One pause per round, however many connections were read in it; flags set meanwhile are seen
    // after it.
    if (options_.read_pause.count() > 0) std::this_thread::sleep_for(options_.read_pause);
  }
}

Sorted sort_like_relay(const std::vector<std::string>& messages) {
  // Containers that keep everything: a test wants every record the relay would sort, not the newest the
  // local master keeps. No text holds more traces than its bytes hold words.
  std::size_t most_traces = 1;
  // The + 1 makes up for the division rounding down: with a word of 5 bytes, a message of 23 adds
  // 23 / 5 + 1 = 5.
  for (const auto& message : messages) most_traces += message.size() / TRACE_WORD.size() + 1;
  TracePool traces(most_traces);
  TextList statuses;
  TextList deadlocks;
  SortScratch scratch;
  for (const auto& message : messages) {
    std::string_view text = trim_ascii_space(message);
    if (!text.empty()) handle_message(text, scratch, traces, statuses, deadlocks);
  }
  Sorted sorted;
  while (auto trace = traces.pop()) sorted.traces.push_back(std::move(*trace));
  // The list hands out its newest first, so texts a, b, c come out as c, b, a and are turned
  // round.
  auto oldest_first = [](TextList& list, std::vector<std::string>& out) {
    while (auto text = list.take_newest()) out.push_back(std::move(*text));
    std::reverse(out.begin(), out.end());
  };
  oldest_first(deadlocks, sorted.deadlocks);
  oldest_first(statuses, sorted.statuses);
  return sorted;
}

// An empty record gives an empty map, not nullopt. "a:1;b:2" gives two pairs, "a:1:2" or "a" fails
// the whole record, and of a repeated key the last value stays.
std::optional<std::map<std::string, std::string>> strict_pairs(const std::string& record) {
  std::map<std::string, std::string> pairs;
  for (const auto& piece : split_at(record, PAIR_SEPARATOR)) {
    if (piece.empty()) continue;
    auto colon = piece.find(KEY_SEPARATOR);
    if (colon == std::string::npos || piece.find(KEY_SEPARATOR, colon + 1) != std::string::npos) return std::nullopt;
    pairs[piece.substr(0, colon)] = piece.substr(colon + 1);
  }
  return pairs;
}

}  // namespace corvane::testing
