#include "relay_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "shared/text.h"

namespace corvane::testing {

namespace {

constexpr std::size_t RELAY_READ_SIZE = 1 << 20;

std::vector<std::string> split_at(const std::string& text, const std::string& word) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + word.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

RelayReader::RelayReader(const std::string& path) : RelayReader(path, Options{}) {}

RelayReader::RelayReader(const std::string& path, Options options) : options_(options), accepting_(options.accepting) {
  listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!listener_ || path.size() >= sizeof(address.sun_path)) throw std::runtime_error("relay socket: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_.get(), options_.backlog) != 0) {
    throw std::runtime_error("relay socket " + path + ": " + std::strerror(errno));
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
  wake_read_ = Fd(pipe_fds[0]);
  wake_write_ = Fd(pipe_fds[1]);
  thread_ = std::thread([this] { run(); });
}

RelayReader::~RelayReader() {
  {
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

bool RelayReader::wait_until(const std::function<bool(const State&)>& done, std::chrono::milliseconds deadline) const {
  auto give_up = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done(state())) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RelayReader::State RelayReader::after_all_closed(std::chrono::milliseconds deadline) const {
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
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      Fd& connection = connections[i - 2];
      ssize_t got = ::read(connection.get(), buffer.data(), buffer.size());
      std::lock_guard lock(mutex_);
      if (got > 0) {
        state_.messages.emplace_back(buffer.data(), static_cast<std::size_t>(got));
        if (tools::trim(state_.messages.back()).empty()) ++state_.blank;
      } else if (got == 0 || errno != EINTR) {
        connection.reset();
        --state_.open;
      }
    }
    std::erase_if(connections, [](const Fd& connection) { return !connection; });
    if (options_.read_pause.count() > 0) std::this_thread::sleep_for(options_.read_pause);
  }
}

Sorted sort_like_relay(const std::vector<std::string>& messages) {
  Sorted sorted;
  for (const auto& message : messages) {
    std::string text(tools::trim(message));
    if (text.find("operation") != std::string::npos) {
      for (const auto& piece : split_at(text, "operation")) {
        if (!piece.empty()) sorted.traces.push_back("operation" + piece);
      }
    } else if (text.find("deadlock") != std::string::npos) {
      for (const auto& piece : split_at(text, "deadlock")) {
        if (!piece.empty()) sorted.deadlocks.push_back(piece);
      }
    } else if (!text.empty()) {
      sorted.statuses.push_back(text);
    }
  }
  return sorted;
}

std::optional<std::map<std::string, std::string>> strict_pairs(const std::string& record) {
  std::map<std::string, std::string> pairs;
  for (const auto& piece : split_at(record, ";")) {
    if (piece.empty()) continue;
    auto colon = piece.find(':');
    if (colon == std::string::npos || piece.find(':', colon + 1) != std::string::npos) return std::nullopt;
    pairs[piece.substr(0, colon)] = piece.substr(colon + 1);
  }
  return pairs;
}

}  // namespace corvane::testing
