// Deadlock detection: every blocking MPI call in progress stands in a list while it waits, and a thread of the
// watchdog's own reports each one that has waited longer than the interval, once per call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zvmpi/record.h"
#include "zvmpi/stack.h"

namespace corvane::zvmpi {

// A blocking call in progress; it lives on the stack of the thread that makes the call.
struct WatchedCall {
  CallInfo info;
  std::chrono::steady_clock::time_point since;
  bool reported = false;             // the watchdog's alone, under its lock
  const StackMark* stack = nullptr;  // where the call's thread entered it; none when not saved
};

class Watchdog {
 public:
  // Called on the watchdog's thread, with no lock held. stack: the value of a record's stack pair (stack_text.h),
  // empty when the call has no saved mark or its frames could not be walked.
  using Report = std::function<void(const CallInfo& call, std::chrono::seconds waited, const std::string& stack)>;

  // own_frames: an address in the module whose frames the stacks leave out (the library's wrappers).
  Watchdog(std::chrono::milliseconds interval, Report report, const void* own_frames = own_module());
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
  const void* const own_frames_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<WatchedCall*> calls_;
  bool stopping_ = false;
  std::optional<std::thread> thread_;
};

// Puts a call on the watchdog's list for the life of the scope; with no watchdog it does nothing.
class WatchScope {
 public:
  // since: when the call began, if the caller has read the clock already. stack: the mark the call's thread saved
  // in the frame that outlives the scope, for the report's stack.
  WatchScope(Watchdog* watchdog, const CallInfo& info,
             std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now(),
             const StackMark* stack = nullptr);
  ~WatchScope() { end(); }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

  void end();

 private:
  Watchdog* watchdog_;
  WatchedCall call_;
};

}  // namespace corvane::zvmpi
