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

Watchdog::Watchdog(std::chrono::milliseconds interval, Report report, const void* own_frames)
    : interval_(interval),
      tick_(tick_for(interval)),
      report_(std::move(report)),
      own_frames_(own_frames),
      threads_([] { return std::make_unique<ThreadWatch>(); }) {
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

void Watchdog::run() {
  struct Due {
    CallInfo info;
    std::chrono::seconds waited;
    CapturedStack stack;
    std::optional<PythonStack> python;
  };
  std::vector<Due> due;
  TickScale& scale = TickScale::process();
  auto interval_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(interval_).count();
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, tick_, [this] { return stopping_; })) {
    lock.unlock();
    Ticks now = ticks();
    threads_.for_each([&](ThreadWatch& thread) {
      for (WatchSlot& slot : thread.slots) {
        int active = WatchSlot::ACTIVE;
        if (!slot.state.compare_exchange_strong(active, WatchSlot::INSPECTING, std::memory_order_acquire)) continue;
        if (slot.since == UNTIMED && slot.seen != slot.call_number) {
          slot.seen = slot.call_number;
          slot.seen_at = now;
        }
        std::int64_t waited_ns = scale.nanoseconds(slot.since == UNTIMED ? slot.seen_at : slot.since, now);
        if (slot.reported != slot.call_number && waited_ns >= interval_ns) {
          slot.reported = slot.call_number;
          // Walked now, while the call cannot leave the slot and so its frames are in place; a few more frames
          // than a record keeps, so that a cut stack says it was cut.
          // The Python frames too: they are as still as the native ones while the call is held.
          Due found{*slot.info, std::chrono::seconds(waited_ns / 1'000'000'000), CapturedStack{}, std::nullopt};
          if (slot.stack != nullptr) {
            found.stack = capture_stack(*slot.stack, MAX_FRAMES + 16);
            found.python = read_python_stack(thread.thread.load(std::memory_order_relaxed), MAX_FRAMES + 16);
          }
          due.push_back(std::move(found));
        }
        slot.state.store(WatchSlot::ACTIVE, std::memory_order_release);
      }
      PollSlot& poll = thread.poll;
      const CallInfo* info = poll.info.load(std::memory_order_acquire);
      std::uint64_t number = poll.call_number.load(std::memory_order_acquire);
      if (info == nullptr) return;
      if (poll.seen != number) {
        poll.seen = number;
        poll.seen_at = now;
        return;
      }
      std::int64_t waited_ns = scale.nanoseconds(poll.seen_at, now);
      if (poll.reported != number && waited_ns >= interval_ns) {
        poll.reported = number;
        due.push_back({*info, std::chrono::seconds(waited_ns / 1'000'000'000), CapturedStack{}, std::nullopt});
      }
    });
    // Naming the frames reads symbol tables: after every slot is let go.
    for (const auto& [info, waited, stack, python] : due) {
      report_(info, waited,
              encode_stack(python ? with_python_frames(describe_frames(stack, own_frames_), *python)
                                  : describe_stack(stack, own_frames_)));
    }
    due.clear();
    lock.lock();
  }
}

void WatchScope::wait_for_watchdog() {
  int active = WatchSlot::ACTIVE;
  while (!slot_->state.compare_exchange_weak(active, WatchSlot::IDLE, std::memory_order_acquire)) {
    active = WatchSlot::ACTIVE;
    std::this_thread::yield();
  }
}

}  // namespace corvane::zvmpi
