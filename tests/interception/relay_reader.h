// A stand-in for the local master's relay socket in the interception library's tests: it listens, accepts every
// connection, and keeps each read of at most 1 MiB as one message, as the relay does. Helpers sort messages by the
// relay's own sorting (relay/wire) and split records by the agent's pair rules, so a test sees what the agent would
// make of the bytes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "startup/fd.h"

namespace corvane::testing {

class RelayReader {
 public:
  struct Options {
    int backlog = 5;
    bool accepting = true;                    // false: connections wait in the backlog until start_accepting()
    std::chrono::milliseconds read_pause{0};  // a slow relay: a pause after every read
    bool reading = true;                      // false: connections are accepted and never read
  };

  explicit RelayReader(const std::string& path);  // throws std::runtime_error
  RelayReader(const std::string& path, Options options);
  ~RelayReader();
  RelayReader(const RelayReader&) = delete;
  RelayReader& operator=(const RelayReader&) = delete;

  struct State {
    std::vector<std::string> messages;
    int accepted = 0;
    int open = 0;
    int blank = 0;  // messages of white space only, which would end the connection at the relay
  };
  State state() const;
  // Waits until done(state) holds; false when the deadline passed first.
  bool wait_until(const std::function<bool(const State&)>& done,
                  std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

  // Once every client has closed its end, everything it sent has been read: the state then is complete.
  State after_all_closed(std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

  void start_accepting();
  // Closes every accepted connection, as a relay that has gone away.
  void close_connections();
  int listening_socket() const { return listener_.get(); }

 private:
  void run();

  Options options_;
  Fd listener_;
  Fd wake_read_;
  Fd wake_write_;
  mutable std::mutex mutex_;
  State state_;
  bool accepting_;
  bool close_requested_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// What the relay makes of messages: group traces (each with its leading word), deadlock records (what followed the
// word deadlock) and status texts.
struct Sorted {
  std::vector<std::string> traces;
  std::vector<std::string> deadlocks;
  std::vector<std::string> statuses;
};
Sorted sort_like_relay(const std::vector<std::string>& messages);

// The pairs of a record as the agent reads them, split at ";" and then ":". Nothing when a non-empty piece has
// other than exactly one ":" — the agent would drop such a piece without a word, so a record holding one is faulty.
std::optional<std::map<std::string, std::string>> strict_pairs(const std::string& record);

}  // namespace corvane::testing
