// Deadlock detection: every blocking MPI call in progress stands in a list while it waits, and a thread of the
// watchdog's own reports each one that has waited longer than the interval, once per call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zvmpi/record.h"

namespace corvane::zvmpi {

// A blocking call in progress; it lives on the stack of the thread that makes the call.
struct WatchedCall {
  CallInfo info;
  std::chrono::steady_clock::time_point since;
  bool reported = false;  // the watchdog's alone, under its lock
};

class Watchdog {
 public:
  // Called on the watchdog's thread, with no lock held.
  using Report = std::function<void(const CallInfo& call, std::chrono::seconds waited)>;

  Watchdog(std::chrono::milliseconds interval, Report report);
  ~Watchdog();  // stop()
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool running() const { return thread_.has_value(); }
  void stop();

  void watch(WatchedCall& call);
  void unwatch(WatchedCall& call);

 private:
  void run();

  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds tick_;
  const Report report_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<WatchedCall*> calls_;
  bool stopping_ = false;
  std::optional<std::thread> thread_;
};

// Puts a call on the watchdog's list for the life of the scope; with no watchdog it does nothing.
class WatchScope {
 public:
  // since: when the call began, if the caller has read the clock already.
  WatchScope(Watchdog* watchdog, const CallInfo& info,
             std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());
  ~WatchScope() { end(); }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

  void end();

 private:
  Watchdog* watchdog_;
  WatchedCall call_;
};

}  // namespace corvane::zvmpi
