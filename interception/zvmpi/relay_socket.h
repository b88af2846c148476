// The library's end of the relay socket: a non-blocking Unix stream connection to the local master, written with
// deadlines so that a relay that stops reading can cost a record but never hold the application.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "startup/fd.h"

namespace corvane::zvmpi {

using Deadline = std::chrono::steady_clock::time_point;
// Asked again while waiting, so that a deadline brought forward (the process is finishing) ends a wait under way.
using DeadlineSource = std::function<Deadline()>;

enum class ConnectStatus {
  Connected,
  Busy,    // the relay's queue of connections waiting to be accepted is full: worth trying again
  Failed,  // no socket file, nobody listening, no permission: tracing is off
};

struct Connection {
  ConnectStatus status = ConnectStatus::Failed;
  Fd socket;
};

Connection connect_relay(const std::string& path);

enum class SendStatus { Sent, TimedOut, Broken };

// Sends every byte, waiting for room until the deadline. Broken: the relay has gone; nothing more will arrive there.
SendStatus send_before(int socket, std::string_view bytes, const DeadlineSource& deadline);

}  // namespace corvane::zvmpi
