// The local master's relay socket server: accepts the node's connections, one thread each, and sorts every relay
// message into the trace pool, the deadlock list or the status list.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "relay/text_list.h"
#include "relay/trace_pool.h"
#include "startup/fd.h"

namespace corvane {

inline constexpr std::size_t RELAY_READ_SIZE = 1048576;

// Splits a text at "operation" into group traces and appends them to the pool.
void handle_group_msg(std::string_view text, TracePool& buffer);
// Splits a text at "deadlock" into deadlock records and appends the non-empty ones to the list.
void handle_deadlock_msg(std::string_view text, TextList& deadlock_buffer);

// Trims ASCII white space, decodes strict UTF-8 and sorts one relay message. Gives false when the message ends the
// connection (undecodable: *undecodable set; or empty after trimming).
bool handle_message(std::string_view bytes, TracePool& buffer, TextList& status_buffer, TextList& deadlock_buffer,
                    bool* undecodable = nullptr);

class AgentServer {
 public:
  // Creates, binds (fails if anything exists at the path), listens with a backlog of 5 and sets mode 0600.
  // Throws std::system_error carrying the platform error; nothing stays open.
  AgentServer(std::string server_path, TracePool& buffer, TextList& status_buffer, TextList& deadlock_buffer);
  // Deletes the socket file, after the serving loop and every connection have ended.
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Serves for ever on the calling thread (returns only once stop() was called, which the agent never does).
  void start();
  // For owners that must end the server (tests): wakes start() and makes it return. Open connections go on.
  void stop();
  // Blocks until every connection thread has finished: the end of the process waits for this.
  void wait_for_connections();

 private:
  class RequestHandler;
  void serve(Fd connection, std::string thread_name);

  std::string server_path_;
  Fd server_;
  TracePool& buffer_;
  TextList& status_buffer_;
  TextList& deadlock_buffer_;

  std::mutex connections_lock_;
  std::condition_variable connections_done_;
  int open_connections_ = 0;
  bool stopping_ = false;
};

}  // namespace corvane
