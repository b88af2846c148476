// Deadlock detection: a blocking MPI call in progress stands in a slot of its thread's own while it waits, and a
// thread of the watchdog's own looks at every thread's slots and reports each call that has waited longer than the
// interval, once per call. Entering and leaving a slot takes no lock that another thread takes: a call pays two
// stores and one atomic exchange.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "startup/clock.h"
#include "zvmpi/per_thread.h"
#include "zvmpi/record.h"
#include "zvmpi/stack.h"
#include "zvmpi/ticks.h"

namespace corvane::zvmpi {

// The start of a call that read no clock: the watchdog times it from the first round that sees it, which is at most
// one of its rounds late.
inline constexpr Ticks UNTIMED = 0;

// One blocking call in progress, in its thread's slot. The thread writes it while the slot is idle; the watchdog
// reads it only while it holds the slot, and a call that ends meanwhile waits at its end until the watchdog lets
// go, so that the frames the watchdog walks stay in place.
struct WatchSlot {
  enum State : int { IDLE, ACTIVE, INSPECTING };
  std::atomic<int> state{IDLE};
  bool in_use = false;  // the thread's alone
  std::uint64_t call_number = 0;
  const CallInfo* info = nullptr;  // the wrapper's own, which stays as it is while the call is watched
  Ticks since = 0;
  const StackMark* stack = nullptr;  // where the call's thread entered it; none when not saved
  std::uint64_t reported = 0;        // the watchdog's alone: the call number it reported last
  std::uint64_t seen = 0;            // the watchdog's alone: the UNTIMED call it first saw at seen_at
  Clock::time_point seen_at{};
};

// The call that only polls (a test, a probe that does not wait) in progress on a thread. It is watched for a few
// nanoseconds, polled in a loop as it is: two stores on entry and one on leaving, no clock and no stack. The
// watchdog reports it, without a stack, once it finds the same call there for a whole interval.
struct PollSlot {
  std::atomic<const CallInfo*> info{nullptr};  // a constant of the wrapper's, which outlives any call
  std::atomic<std::uint64_t> call_number{0};
  std::uint64_t seen = 0;  // the watchdog's alone: the call it first saw at seen_at, and the one it reported last
  Clock::time_point seen_at{};
  std::uint64_t reported = 0;
};

// A thread's slots: a blocking call inside another (a callback of the MPI library's that makes one) takes the next.
struct ThreadWatch {
  std::array<WatchSlot, 4> slots;
  // The pthread_t of the thread that has the slots, which a Python stack is found by.
  std::atomic<std::uintptr_t> thread{0};
  void claimed() { thread.store(static_cast<std::uintptr_t>(::pthread_self()), std::memory_order_relaxed); }
  PollSlot poll;
};

class Watchdog {
 public:
  // Called on the watchdog's thread, with no lock held. stack: the value of a record's stack pair (stack_text.h),
  // empty when the call has no saved mark or its frames could not be walked.
  using Report = std::function<void(const CallInfo& call, std::chrono::seconds waited, const std::string& stack)>;

  // own_frames: an address in the module whose frames the stacks leave out (the library's wrappers). The rounds
  // go by the clock, which must outlive the watchdog; the calls' own ticks are steady-clock time to it.
  Watchdog(std::chrono::milliseconds interval, Report report, const void* own_frames = own_module(),
           Clock& clock = Clock::real());
  ~Watchdog();  // stop()
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool running() const { return thread_.has_value(); }
  void stop();

  // The calling thread's slots; nothing when none can be had (the call is then not watched).
  ThreadWatch* slots() { return threads_.local(); }

 private:
  struct Due;

  void run();
  // One look at every thread's slots at now; what is due goes into due.
  void inspect(Clock::time_point now, std::vector<Due>& due);
  void inspect_slot(Clock::time_point now, ThreadWatch& thread, WatchSlot& slot, std::vector<Due>& due);
  void inspect_poll(Clock::time_point now, PollSlot& poll, std::vector<Due>& due);
  void report(const Due& due) const;

  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds tick_;
  const Report report_;
  const void* const own_frames_;
  Clock& clock_;
  PerThread<ThreadWatch> threads_;
  std::stop_source stop_;
  std::optional<std::thread> thread_;
};

// Puts a call in its thread's slot for the life of the scope; with no watchdog it does nothing. The slot outlives
// the watchdog, so a scope may end after it.
class WatchScope {
 public:
  // info: what the call waits for, which must outlive the scope unchanged (it is not copied: a copy cost the call
  // more than the rest of its watch). since: when the call began, if the caller has read the clock already. stack:
  // the mark the call's thread saved in the frame that outlives the scope, for the report's stack.
  WatchScope(Watchdog* watchdog, const CallInfo& info, Ticks since = ticks(), const StackMark* stack = nullptr) {
    if (watchdog != nullptr) enter(*watchdog, info, since, stack);
  }
  WatchScope(Watchdog* watchdog, CallInfo&& info, Ticks since = ticks(), const StackMark* stack = nullptr) = delete;
  ~WatchScope() { end(); }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

  void end() {
    if (slot_ == nullptr) return;
    leave();
  }

 private:
  [[gnu::always_inline]] inline void enter(Watchdog& watchdog, const CallInfo& info, Ticks since,
                                           const StackMark* stack) {
    ThreadWatch* thread = watchdog.slots();
    if (thread == nullptr) [[unlikely]] return;
    for (WatchSlot& slot : thread->slots) {
      if (slot.in_use) continue;
      slot.in_use = true;
      slot.info = &info;
      slot.since = since;
      slot.stack = stack;
      ++slot.call_number;
      slot.state.store(WatchSlot::ACTIVE, std::memory_order_release);
      slot_ = &slot;
      return;
    }
  }

  [[gnu::always_inline]] inline void leave() {
    int active = WatchSlot::ACTIVE;
    if (!slot_->state.compare_exchange_strong(active, WatchSlot::IDLE, std::memory_order_acquire)) [[unlikely]] {
      wait_for_watchdog();
    }
    slot_->in_use = false;
    slot_ = nullptr;
  }
  // Until the watchdog lets go of this call: a rare and short wait.
  void wait_for_watchdog();

  WatchSlot* slot_ = nullptr;
};

// Puts a call that only polls in its thread's poll slot for the life of the scope; with no watchdog it does nothing.
// A poll inside another (from a callback) stands in for it until it ends.
class PollScope {
 public:
  [[gnu::always_inline]] inline PollScope(Watchdog* watchdog, const CallInfo& info) {
    if (watchdog == nullptr) return;
    ThreadWatch* thread = watchdog->slots();
    if (thread == nullptr) [[unlikely]] return;
    slot_ = &thread->poll;
    previous_ = slot_->info.load(std::memory_order_relaxed);
    slot_->call_number.store(slot_->call_number.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    slot_->info.store(&info, std::memory_order_release);
  }
  ~PollScope() { end(); }
  PollScope(const PollScope&) = delete;
  PollScope& operator=(const PollScope&) = delete;

  void end() {
    if (slot_ == nullptr) return;
    slot_->info.store(previous_, std::memory_order_release);
    slot_ = nullptr;
  }

 private:
  PollSlot* slot_ = nullptr;
  const CallInfo* previous_ = nullptr;
};

}  // namespace corvane::zvmpi
