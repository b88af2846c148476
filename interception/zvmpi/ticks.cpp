#include "zvmpi/ticks.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace corvane::zvmpi {

namespace {

// A counter that neither changes its rate with the core's frequency nor stops in sleep states, and that the kernel
// keeps in step between cores: what the processor calls an invariant time-stamp counter. The architecture's
// generic timer on aarch64 is that by definition.
bool detect_counter() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0x80000000U, nullptr) < 0x80000007U) return false;
  __cpuid(0x80000007U, eax, ebx, ecx, edx);
  return (edx & (1U << 8)) != 0;
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

// One reading of both clocks: the counter on either side of the steady clock, so the pair stands for one moment.
struct Pair {
  Ticks ticks;
  std::int64_t ns;
};

// The tightest of a few tries: a thread preempted between its readings would give a pair that stands for no moment.
Pair read_pair() {
  Pair best{};
  Ticks narrowest = ~Ticks{0};
  for (int attempt = 0; attempt < 5; ++attempt) {
    Ticks before = ticks();
    auto ns = static_cast<std::int64_t>(steady_ticks());
    Ticks after = ticks();
    if (after >= before && after - before < narrowest) {
      narrowest = after - before;
      best = {before + (after - before) / 2, ns};
    }
  }
  return best;
}

// Long enough that the readings' own jitter (a microsecond under a loaded hypervisor) is within a part in 10^4.
constexpr std::int64_t MIN_BASELINE_NS = 20'000'000;
constexpr std::int64_t STALE_NS = 10'000'000;

}  // namespace

const bool detail::counter_ticks = detect_counter();

TickScale::TickScale() {
  Pair first = read_pair();
  first_ticks_ = first.ticks;
  first_ns_ = first.ns;
}

TickScale& TickScale::process() {
  // Made when the library loads, so that the first pair is as old as the process's tracing can be.
  static TickScale scale;
  return scale;
}

namespace {
[[maybe_unused]] TickScale& made_at_load = TickScale::process();
}

void TickScale::refresh() {
  if (!counter_ticks()) return;
  Pair now = read_pair();
  if (!measured_) {
    // The rate needs a baseline far longer than a reading: at most once (20 ms at the start of a process), and on
    // the library's own thread.
    while (now.ns - first_ns_ < MIN_BASELINE_NS) now = read_pair();
    measured_ = true;
  } else if (now.ns - last_ns_ < STALE_NS) {
    return;
  }
  if (now.ticks > first_ticks_) {
    ns_per_tick_ = static_cast<double>(now.ns - first_ns_) / static_cast<double>(now.ticks - first_ticks_);
  }
  last_ticks_ = now.ticks;
  last_ns_ = now.ns;
}

std::int64_t TickScale::steady_ns(Ticks at) {
  if (!counter_ticks()) return static_cast<std::int64_t>(at);
  std::lock_guard lock(mutex_);
  refresh();
  auto distance = static_cast<std::int64_t>(at - last_ticks_);  // negative for a reading before the anchor
  return last_ns_ + static_cast<std::int64_t>(static_cast<double>(distance) * ns_per_tick_);
}

std::int64_t TickScale::nanoseconds(Ticks from, Ticks to) {
  if (to <= from) return 0;
  if (!counter_ticks()) return static_cast<std::int64_t>(to - from);
  std::lock_guard lock(mutex_);
  refresh();
  return static_cast<std::int64_t>(static_cast<double>(to - from) * ns_per_tick_);
}

}  // namespace corvane::zvmpi
