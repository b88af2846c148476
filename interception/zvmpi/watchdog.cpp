#include "zvmpi/watchdog.h"

#include <algorithm>
#include <vector>

#include "zvmpi/python_stack.h"
#include "zvmpi/quiet_thread.h"
#include "zvmpi/stack_text.h"

namespace corvane::zvmpi {

namespace {

// Often enough that a report comes soon after the interval, rarely enough to cost nothing worth measuring.
std::chrono::milliseconds tick_for(std::chrono::milliseconds interval) {
  return std::clamp(interval / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

}  // namespace

// A call found waiting longer than the interval, with its frames walked while it was held.
struct Watchdog::Due {
  CallInfo info;
  std::chrono::seconds waited;
  CapturedStack stack;
  std::optional<PythonStack> python;
};

Watchdog::Watchdog(std::chrono::milliseconds interval, Report report, const void* own_frames, Clock& clock)
    : interval_(interval),
      tick_(tick_for(interval)),
      report_(std::move(report)),
      own_frames_(own_frames),
      clock_(clock),
      threads_([] { return std::make_unique<ThreadWatch>(); }) {
  thread_ = start_quiet_thread("zvmpi-watchdog", [this] { run(); });
}

Watchdog::~Watchdog() { stop(); }

void Watchdog::stop() {
  stop_.request_stop();
  if (thread_ && thread_->joinable()) thread_->join();
}

void Watchdog::run() {
  std::vector<Due> due;
  while (clock_.sleep(tick_, stop_.get_token())) {
    inspect(clock_.now(), due);
    // Naming the frames reads symbol tables: after every slot is let go.
    for (const Due& call : due) report(call);
    due.clear();
  }
}

void Watchdog::inspect(Clock::time_point now, std::vector<Due>& due) {
  threads_.for_each([&](ThreadWatch& thread) {
    for (WatchSlot& slot : thread.slots) {
      int active = WatchSlot::ACTIVE;
      if (!slot.state.compare_exchange_strong(active, WatchSlot::INSPECTING, std::memory_order_acquire)) continue;
      inspect_slot(now, thread, slot, due);
      slot.state.store(WatchSlot::ACTIVE, std::memory_order_release);
    }
    inspect_poll(now, thread.poll, due);
  });
}

void Watchdog::inspect_slot(Clock::time_point now, ThreadWatch& thread, WatchSlot& slot, std::vector<Due>& due) {
  if (slot.since == UNTIMED && slot.seen != slot.call_number) {
    slot.seen = slot.call_number;
    slot.seen_at = now;
  }
  Clock::time_point since = slot.since == UNTIMED
                                ? slot.seen_at
                                : Clock::time_point(std::chrono::nanoseconds(TickScale::process().steady_ns(slot.since)));
  Clock::duration waited = now - since;
  if (slot.reported == slot.call_number || waited < interval_) return;
  slot.reported = slot.call_number;
  // Walked now, while the call cannot leave the slot and so its frames are in place; a few more frames than a
  // record keeps, so that a cut stack says it was cut. The Python frames too: they are as still as the native ones
  // while the call is held.
  Due found{*slot.info, std::chrono::duration_cast<std::chrono::seconds>(waited), CapturedStack{}, std::nullopt};
  if (slot.stack != nullptr) {
    found.stack = capture_stack(*slot.stack, MAX_FRAMES + 16);
    found.python = read_python_stack(thread.thread.load(std::memory_order_relaxed), MAX_FRAMES + 16);
  }
  due.push_back(std::move(found));
}

void Watchdog::inspect_poll(Clock::time_point now, PollSlot& poll, std::vector<Due>& due) {
  const CallInfo* info = poll.info.load(std::memory_order_acquire);
  std::uint64_t number = poll.call_number.load(std::memory_order_acquire);
  if (info == nullptr) return;
  if (poll.seen != number) {
    poll.seen = number;
    poll.seen_at = now;
    return;
  }
  Clock::duration waited = now - poll.seen_at;
  if (poll.reported == number || waited < interval_) return;
  poll.reported = number;
  due.push_back({*info, std::chrono::duration_cast<std::chrono::seconds>(waited), CapturedStack{}, std::nullopt});
}

void Watchdog::report(const Due& call) const {
  report_(call.info, call.waited,
          encode_stack(call.python ? with_python_frames(describe_frames(call.stack, own_frames_), *call.python)
                                   : describe_stack(call.stack, own_frames_)));
}

void WatchScope::wait_for_watchdog() {
  int active = WatchSlot::ACTIVE;
  while (!slot_->state.compare_exchange_weak(active, WatchSlot::IDLE, std::memory_order_acquire)) {
    active = WatchSlot::ACTIVE;
    std::this_thread::yield();
  }
}

}  // namespace corvane::zvmpi
