// The listening side of the test server: a TCP listener on an IP literal, the stop event every wait of its threads
// polls beside its socket, and the accepting thread with one thread per connection, all joined at its end.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "startup/fd.h"

namespace corvane::testing {

// An eventfd that becomes readable, for good, once triggered. Throws std::runtime_error when none can be made.
class StopEvent {
 public:
  StopEvent();
  void trigger();
  // True when fd is ready for events; false once the event is triggered.
  bool wait_ready(int fd, short events) const;

 private:
  Fd event_;
};

// A non-blocking listener on address (an IP literal) and port (0: any free one), which gives the port it took.
// Throws std::runtime_error when it cannot listen.
Fd listen_on(const std::string& address, int& port);

// Accepts until stop is triggered and serves each connection on a thread of its own; its end joins them all, so
// the stop event must be triggered first.
class Acceptor {
 public:
  // serve gets the accepted socket (non-blocking, close-on-exec) and its ordinal, counted from 1.
  using Serve = std::function<void(Fd socket, std::size_t ordinal)>;
  Acceptor(Fd listener, const StopEvent& stop, Serve serve);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void accept_loop();
  void join_finished();

  Fd listener_;
  const StopEvent& stop_;
  Serve serve_;
  std::size_t accepted_ = 0;
  std::vector<Worker> workers_;  // touched by the accepting thread only, until it has been joined
  std::thread thread_;
};

}  // namespace corvane::testing
