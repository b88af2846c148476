// One MPI process's tracing, from MPI_Init to MPI_Finalize: the sink that carries records to the relay, the
// watchdog when deadlock detection is on, and the table of open requests.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "zvmpi/record.h"
#include "zvmpi/requests.h"
#include "zvmpi/settings.h"
#include "zvmpi/sink.h"
#include "zvmpi/watchdog.h"

namespace corvane::zvmpi {

class Session {
 public:
  // Nothing when tracing is off: no socket path, nobody listening there, or no thread to be had.
  static std::unique_ptr<Session> open(int rank, const Settings& settings, SinkOptions options = {});

  Session(int rank, std::unique_ptr<RecordSink> sink, std::optional<std::chrono::milliseconds> deadlock_interval);
  ~Session();  // stop() without time for a flush
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // False once stopped and in the child of a fork: calls then go straight to the MPI library.
  bool active() const { return active_.load(std::memory_order_acquire); }
  int rank() const { return rank_; }

  // A call's trace, timed by two ticks of the call path's clock.
  void record(const CallInfo& info, Ticks start, Ticks end) { sink_->push_trace(info, start, end); }
  Watchdog* watchdog() { return watchdog_.get(); }
  RequestTable& requests() { return requests_; }
  std::uint64_t dropped() const { return sink_->dropped(); }

  // Ends detection, sends what is waiting within the budget, and leaves no thread and no socket behind.
  void stop(std::chrono::milliseconds flush_budget);

  // The child of a fork has none of the session's threads: it must neither write nor wait for them, and it must
  // not keep the relay connection open. After this the session must never be destroyed in the child.
  void on_fork_child();

 private:
  void report_deadlock(const CallInfo& info, std::chrono::seconds waited, const std::string& stack);

  const int rank_;
  std::atomic<bool> active_{true};
  std::atomic<bool> stopped_{false};
  std::unique_ptr<RecordSink> sink_;
  RequestTable requests_;
  std::unique_ptr<Watchdog> watchdog_;  // after sink_: its reports go there, so it is destroyed first
};

}  // namespace corvane::zvmpi
