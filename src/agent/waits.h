// Every wait of the main thread goes through one MainWaits, so that a SIGINT or SIGTERM is noticed in each of them:
// the handler runs on the main thread (it logs as MainThread and takes no thread number) and the wait goes on.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <poll.h>
#include <span>

#include "startup/fd.h"

namespace corvane {

class MainWaits {
 public:
  using Clock = std::chrono::steady_clock;
  using SignalHandler = std::function<void(int)>;

  virtual ~MainWaits() = default;

  // Blocks SIGINT and SIGTERM in this thread (and so in every thread created later), reads them through a signal
  // descriptor from now on, and ignores SIGPIPE for the whole process.
  virtual void install_signal_handler(SignalHandler handler);

  // Sleeps the full length; signals that arrive meanwhile run the handler.
  virtual void pause(std::chrono::milliseconds length);

  // Waits until one of fds has an event (revents filled) or the deadline passes; gives false at the deadline.
  // Signals that arrive meanwhile run the handler and the wait goes on.
  virtual bool poll(std::span<pollfd> fds, std::optional<Clock::time_point> deadline);

  virtual Clock::time_point now() const { return Clock::now(); }

 private:
  void handle_pending_signals();
  Fd signal_fd_;
  SignalHandler handler_;
};

}  // namespace corvane
