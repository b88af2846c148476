// The local master's relay socket server: accepts the node's connections, one thread each, and hands every read
// to the wire format (relay/wire), which sorts it into the trace pool, the deadlock list or the status list.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "relay/relayed_text.h"
#include "relay/text_list.h"
#include "relay/trace_pool.h"
#include "relay/wire.h"
#include "startup/clock.h"
#include "startup/unix_socket.h"

namespace corvane {

// The peers are the node's other agents and the workload processes, a few per rank; a node runs a few hundred
// ranks at most. Beyond this many open connections a new one is refused, so that a runaway client cannot take a
// thread and a read buffer for each of thousands of connections.
inline constexpr std::size_t MAX_RELAY_CONNECTIONS = 1024;

// For the process that serves the relay, once, before it does: the read buffers (1 MiB each) and the long texts of
// a burst must go back to the system once freed. The allocator's own rule raises its threshold for mapping a block
// to the size of the largest mapped block freed so far, so after the first connection has closed every later
// buffer and long text would land in the per-thread arenas, which keep the memory (135 MiB after 500 connections
// of 200 KiB each). A fixed threshold keeps every block from 128 KiB up in a mapping of its own, unmapped when
// freed. It is a setting of the whole process, so the process's owner makes it, not the server.
void keep_large_blocks_out_of_arenas();

class AgentServer {
 public:
  // Creates, binds (fails if anything exists at the path), listens with a backlog of 5 and sets mode 0600.
  // Throws std::system_error carrying the platform error; nothing stays open.
  AgentServer(std::string server_path, TracePool& buffer, TextList& status_buffer, TextList& deadlock_buffer,
              std::size_t max_connections = MAX_RELAY_CONNECTIONS, Clock& clock = Clock::real());
  // Stops accepting, waits until start() has returned and every connection has ended, then deletes the socket file.
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Serves for ever on the calling thread (returns only once stop() was called, which the agent never does).
  void start();
  // For owners that must end the server (tests, the destructor): wakes start() and makes it return, now or as soon
  // as it is called. Open connections go on.
  void stop();
  // Blocks until no connection thread is running: the end of the process waits for this.
  void wait_for_connections();
  // How many connection threads are running now.
  int open_connections();

 private:
  class RequestHandler;
  enum class Accepted { Served, Refused, Failed, OutOfResources };
  Accepted accept_one();
  void refuse(Fd connection, std::size_t open);
  // The body of a connection thread; takes ownership of the connected socket.
  void serve(int connection, std::string thread_name);

  std::string server_path_;
  std::optional<UnixListener> listener_;  // always there once constructed; stop() wakes its wait in start()
  TracePool& buffer_;
  TextList& status_buffer_;
  TextList& deadlock_buffer_;
  std::size_t max_connections_;
  Clock& clock_;
  // Used by the serving thread only.
  RepeatLimit refusal_lines_{5, std::chrono::minutes(1)};
  RepeatLimit exhaustion_lines_{1, std::chrono::minutes(1)};

  std::mutex connections_lock_;
  std::condition_variable connections_done_;
  int open_connections_ = 0;
  bool serving_ = false;
  bool stopping_ = false;
};

}  // namespace corvane
