// The local master's relay socket server: accepts the node's connections, one thread each, and sorts every relay
// message into the trace pool, the deadlock list or the status list.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "relay/message_scan.h"
#include "relay/relayed_text.h"
#include "relay/text_list.h"
#include "relay/trace_pool.h"
#include "startup/fd.h"

namespace corvane {

inline constexpr std::size_t RELAY_READ_SIZE = 1048576;
// The peers are the node's other agents and the workload processes, a few per rank; a node runs a few hundred
// ranks at most. Beyond this many open connections a new one is refused, so that a runaway client cannot take a
// thread and a read buffer for each of thousands of connections.
inline constexpr std::size_t MAX_RELAY_CONNECTIONS = 1024;

// Splits a text at "operation" into group traces and appends them to the pool.
void handle_group_msg(std::string_view text, TracePool& buffer);
// Splits a text at "deadlock" into deadlock records and appends the non-empty ones to the list.
void handle_deadlock_msg(std::string_view text, TextList& deadlock_buffer);

// What one read of a relay connection decodes to.
struct DecodedMessage {
  enum class Kind { Text, Empty, Undecodable };
  Kind kind;
  std::string_view text;       // the ASCII-trimmed bytes; valid UTF-8 when kind is Text
  std::size_t bad_offset = 0;  // for Undecodable: where in the message the first ill-formed byte stands
};
// Trims ASCII white space and checks strict UTF-8.
DecodedMessage decode_message(std::string_view bytes);

// Sorts one decoded, trimmed, non-empty relay message: status documents (a leading '{') and texts without either
// word go whole to the status list, the rest is split into traces or deadlock records.
void handle_message(std::string_view text, TracePool& buffer, TextList& status_buffer, TextList& deadlock_buffer);
// The room the sorting uses, kept by a connection from one read to the next.
struct SortScratch {
  LastPlaces operations;
  LastPlaces deadlocks;
  std::vector<std::string_view> pieces;
};
void handle_message(std::string_view text, SortScratch& scratch, TracePool& buffer, TextList& status_buffer,
                    TextList& deadlock_buffer);

class AgentServer {
 public:
  // Creates, binds (fails if anything exists at the path), listens with a backlog of 5 and sets mode 0600.
  // Throws std::system_error carrying the platform error; nothing stays open.
  AgentServer(std::string server_path, TracePool& buffer, TextList& status_buffer, TextList& deadlock_buffer,
              std::size_t max_connections = MAX_RELAY_CONNECTIONS);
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
  Fd server_;
  Fd wake_;  // an eventfd that stop() signals; start() polls it beside the listening socket
  TracePool& buffer_;
  TextList& status_buffer_;
  TextList& deadlock_buffer_;
  std::size_t max_connections_;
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
