#include "zvmpi/session.h"

#include "zvmpi/stack.h"
#include "zvmpi/stack_text.h"

namespace corvane::zvmpi {

std::unique_ptr<Session> Session::open(int rank, const Settings& settings, SinkOptions options) {
  if (settings.socket_path.empty()) return nullptr;
  auto sink = open_sink(settings.socket_path, rank, options);
  if (!sink) return nullptr;
  std::optional<std::chrono::milliseconds> interval;
  if (settings.deadlock_interval) {
    interval = *settings.deadlock_interval;
    // Loaded at MPI_Init, while the process is sound, rather than on the watchdog's thread once a call is stuck.
    // Without it the records carry no stack.
    load_unwinder();
  }
  return std::make_unique<Session>(rank, std::move(sink), interval);
}

Session::Session(int rank, std::unique_ptr<RecordSink> sink, std::optional<std::chrono::milliseconds> deadlock_interval)
    : rank_(rank), sink_(std::move(sink)) {
  if (!deadlock_interval) return;
  watchdog_ = std::make_unique<Watchdog>(
      *deadlock_interval, [this](const CallInfo& info, std::chrono::seconds waited, const std::string& stack) {
        report_deadlock(info, waited, stack);
      });
  // Without its thread the watchdog would only collect calls; tracing goes on without detection.
  if (!watchdog_->running()) watchdog_.reset();
}

Session::~Session() { stop(std::chrono::milliseconds(0)); }

void Session::report_deadlock(const CallInfo& info, std::chrono::seconds waited, const std::string& stack) {
  sink_->push_deadlock(with_stack(format_deadlock(rank_, info, waited.count()).view(), stack));
}

void Session::stop(std::chrono::milliseconds flush_budget) {
  active_ = false;
  if (stopped_.exchange(true)) return;
  // The watchdog first: a deadlock it finds in the last moment still gets into the flush.
  if (watchdog_) watchdog_->stop();
  sink_->stop(flush_budget);
}

void Session::on_fork_child() {
  active_ = false;
  stopped_ = true;
  sink_->abandon_after_fork();
}

}  // namespace corvane::zvmpi
