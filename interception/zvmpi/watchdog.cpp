#include "zvmpi/watchdog.h"

#include <algorithm>

#include "zvmpi/quiet_thread.h"
#include "zvmpi/stack_text.h"

namespace corvane::zvmpi {

namespace {

using Clock = std::chrono::steady_clock;

// Often enough that a report comes soon after the interval, rarely enough to cost nothing worth measuring.
std::chrono::milliseconds tick_for(std::chrono::milliseconds interval) {
  return std::clamp(interval / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

}  // namespace

Watchdog::Watchdog(std::chrono::milliseconds interval, Report report, const void* own_frames)
    : interval_(interval), tick_(tick_for(interval)), report_(std::move(report)), own_frames_(own_frames) {
  calls_.reserve(64);
  thread_ = start_quiet_thread("zvmpi-watchdog", [this] { run(); });
}

Watchdog::~Watchdog() { stop(); }

void Watchdog::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_ && thread_->joinable()) thread_->join();
}

void Watchdog::watch(WatchedCall& call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(&call);
}

void Watchdog::unwatch(WatchedCall& call) {
  std::lock_guard lock(mutex_);
  // The newest calls are at the back, and a call rarely outlives those made after it.
  auto found = std::find(calls_.rbegin(), calls_.rend(), &call);
  if (found == calls_.rend()) return;
  *found = calls_.back();
  calls_.pop_back();
}

void Watchdog::run() {
  struct Due {
    CallInfo info;
    std::chrono::seconds waited;
    CapturedStack stack;
  };
  std::vector<Due> due;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, tick_, [this] { return stopping_; })) {
    auto now = Clock::now();
    for (WatchedCall* call : calls_) {
      auto waited = now - call->since;
      if (call->reported || waited < interval_) continue;
      call->reported = true;
      // Walked now, while the lock keeps the call from leaving its watch and so its frames in place; a few more
      // frames than a record keeps, so that a cut stack says it was cut.
      due.push_back({call->info, std::chrono::duration_cast<std::chrono::seconds>(waited),
                     call->stack != nullptr ? capture_stack(*call->stack, MAX_FRAMES + 16) : CapturedStack{}});
    }
    if (due.empty()) continue;
    lock.unlock();
    // Naming the frames reads symbol tables: without the lock, which every blocking call of the process takes.
    for (const auto& [info, waited, stack] : due) {
      report_(info, waited, encode_stack(describe_stack(stack, own_frames_)));
    }
    due.clear();
    lock.lock();
  }
}

WatchScope::WatchScope(Watchdog* watchdog, const CallInfo& info, std::chrono::steady_clock::time_point since,
                       const StackMark* stack)
    : watchdog_(watchdog) {
  if (watchdog_ == nullptr) return;
  call_.info = info;
  call_.since = since;
  call_.stack = stack;
  watchdog_->watch(call_);
}

void WatchScope::end() {
  if (watchdog_ == nullptr) return;
  watchdog_->unwatch(call_);
  watchdog_ = nullptr;
}

}  // namespace corvane::zvmpi
