// The local master's relay socket server: accepts the node's connections, one thread each, cuts each connection's
// bytes into whole texts (relay/text_stream) and hands them to the wire format (relay/wire), which sorts them into
// the trace pool, the deadlock list or the status list.
#pragma once

#include <chrono>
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

// A record has no end of its own but the next record's word: when nothing more comes for this long, the record
// held is taken as whole. The library writes a round every 100 ms and a record in one send, so a pause this long
// inside a record is a writer that stopped; a longer wait would only hold back the last record of each burst.
inline constexpr std::chrono::milliseconds RELAY_QUIET{500};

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
              std::size_t max_connections = MAX_RELAY_CONNECTIONS, Clock& clock = Clock::real(),
              std::chrono::milliseconds quiet = RELAY_QUIET);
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
  // Counts a text dropped for its length where its kind's drops are counted, and says so (a few lines a minute).
  void drop_too_long(std::string_view head);

  std::string server_path_;
  std::optional<UnixListener> listener_;  // always there once constructed; stop() wakes its wait in start()
  TracePool& buffer_;
  TextList& status_buffer_;
  TextList& deadlock_buffer_;
  std::size_t max_connections_;
  Clock& clock_;
  std::chrono::milliseconds quiet_;
  std::mutex too_long_lock_;  // the connection threads share the line limit below
  RepeatLimit too_long_lines_{5, std::chrono::minutes(1)};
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
