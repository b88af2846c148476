// Every wait of the main thread goes through one MainWaits, so that a SIGINT, SIGTERM or SIGHUP is noticed in each
// of them: the handler runs on the main thread (it logs as MainThread and takes no thread number) and the wait
// goes on.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <poll.h>
#include <span>

#include "startup/clock.h"
#include "startup/fd.h"

namespace corvane {

// The main thread's clock: its sleeps are pauses, which read signals meanwhile.
class MainWaits : public Clock {
 public:
  using SignalHandler = std::function<void(int)>;

  // Blocks SIGINT, SIGTERM and SIGHUP in this thread (and so in every thread created later) and reads them through
  // a signal descriptor from now on; blocks SIGCHLD as well, which children on kernels without pidfds are watched
  // by (ChildProcess). Ignores, for the whole process, SIGPIPE and the signals that would end the agent but ask
  // nothing of it (SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT): a launcher that
  // forwards them means the workload. Whatever else ends the agent takes its debug server with it (ChildProcess).
  virtual void install_signal_handler(SignalHandler handler);

  // Runs on_child in the waits after a SIGCHLD (which install_signal_handler has blocked): the agent reaps what it
  // adopts. A debug server watched through SIGCHLD on an older kernel may then miss its signal, and its wait looks
  // again within a second as it does for a signal that went to another thread.
  virtual void install_child_handler(std::function<void()> on_child);

  // Sleeps the full length; signals that arrive meanwhile run the handler.
  virtual void pause(std::chrono::milliseconds length);

  // Waits until one of fds has an event (revents filled) or the deadline passes; gives false at the deadline.
  // Signals that arrive meanwhile run the handler and the wait goes on; a poll that fails (no memory) is tried
  // again after a short nap, and never counts as an event.
  virtual bool poll(std::span<pollfd> fds, std::optional<Clock::time_point> deadline);

  // A pause of the whole length: the main thread is never asked to stop.
  bool sleep(std::chrono::milliseconds length, std::stop_token) override {
    pause(length);
    return true;
  }

 private:
  void handle_pending_signals();
  Fd signal_fd_;
  SignalHandler handler_;
  std::function<void()> child_handler_;
};

}  // namespace corvane
