// The local master's part of the agent: the node's trace pool, deadlock list and status list, the relay server that
// fills them, and the report loop and the status loop that drain them towards the corvane server. It owns its
// threads: its end stops the loops and the server and joins them. (The agent's process never ends it: it ends with
// std::_Exit, its threads where they are.)
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/waits.h"
#include "relay/relayed_text.h"
#include "relay/server.h"
#include "relay/text_list.h"
#include "relay/trace_pool.h"
#include "reports/corvane_client.h"
#include "startup/clock.h"

namespace corvane {

class LocalMaster {
 public:
  static constexpr std::size_t BUFFER_CAPACITY = 100;
  static constexpr std::size_t BATCH_BOUND = 256;
  static constexpr int EXIT_TIMEOUT = 60;  // seconds: the drain wait; the linger lasts five times this
  static constexpr int EXIT_INTERVAL = 3;  // seconds: the drain wait's step
  static constexpr std::chrono::seconds REPORT_PAUSE{1};
  static constexpr std::chrono::seconds STATUS_PAUSE{5};

  // Makes the bounded containers and binds the relay socket at socket_path; throws std::system_error carrying the
  // platform error when the socket cannot be made. Takes the three threads' names now, in their order, although
  // they start only with start().
  LocalMaster(const std::string& socket_path, CorvaneClient& corvane, Clock& clock = Clock::real());
  ~LocalMaster();
  LocalMaster(const LocalMaster&) = delete;
  LocalMaster& operator=(const LocalMaster&) = delete;

  // Starts serving the relay socket, the report loop (traces and deadlock records, every second) and the status
  // loop (every five seconds).
  void start();

  // One pass of each loop.
  void report_group_info();
  void report_deadlock_info();
  void report_status_once();

  // The run's drain: waits in steps of EXIT_INTERVAL while the pool holds traces, at most timeout seconds.
  void check_trace_pool(Clock& waits, int timeout);
  // The end of the process waits for the peers to close their relay connections, at most limit: a child of the
  // workload that inherited a connection and never closes it must not hold the local master for ever. Gives
  // false, after a warning naming how many are still open, when the limit passed first.
  bool wait_for_relay_connections(Clock& waits, std::chrono::seconds limit);

  TracePool& traces() { return buffer_; }
  TextList& statuses() { return status_buffer_; }
  TextList& deadlocks() { return deadlock_buffer_; }
  AgentServer& server() { return server_; }

 private:
  void report(std::stop_token stop);
  void report_start_status(std::stop_token stop);

  CorvaneClient& corvane_;
  Clock& clock_;
  TracePool buffer_;
  TextList status_buffer_;
  TextList deadlock_buffer_;
  AgentServer server_;
  RepeatLimit status_drop_lines_{10, std::chrono::minutes(1)};  // the status loop's lines about unusable texts
  std::vector<std::string> thread_names_;  // Thread-1..3
  // Last: they use every field above.
  std::thread serving_;
  std::jthread report_loop_;
  std::jthread status_loop_;
};

}  // namespace corvane
