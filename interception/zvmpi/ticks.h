// The clock of the MPI call path. Every traced call reads a clock twice, and on a virtual machine the steady clock
// costs about 37 ns a reading against 16 ns for the processor's time-stamp counter: half of what the library may
// add to a call. So a call reads the counter where it runs at a constant rate on every core, and only the threads
// of the library, off the call path, turn ticks into steady-clock time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace corvane::zvmpi {

using Ticks = std::uint64_t;

namespace detail {
extern const bool counter_ticks;
}

// Whether ticks() reads the counter; decided once when the library loads, before any MPI call. Otherwise it reads
// the steady clock in nanoseconds.
inline bool counter_ticks() { return detail::counter_ticks; }

inline Ticks steady_ticks() {
  return static_cast<Ticks>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

[[gnu::always_inline]] inline Ticks ticks() {
#if defined(__x86_64__)
  if (counter_ticks()) return __rdtsc();
#elif defined(__aarch64__)
  if (counter_ticks()) {
    Ticks value;
    asm volatile("mrs %0, cntvct_el0" : "=r"(value));
    return value;
  }
#endif
  return steady_ticks();
}

// Turns ticks into steady-clock nanoseconds. The counter's rate is measured against the steady clock over the
// library's own lifetime, from a first reading taken when the library loads to the newest; the newest pair anchors
// the conversion, so an error in the rate only grows with the distance from it. Thread-safe; for the library's
// own threads (a lock and, the first time, up to a millisecond of spinning).
class TickScale {
 public:
  TickScale();  // takes the first reading
  std::int64_t steady_ns(Ticks at);
  // A duration between two readings, never negative (the counters of two cores may differ by a few ticks).
  std::int64_t nanoseconds(Ticks from, Ticks to);

  static TickScale& process();

 private:
  void refresh();

  std::mutex mutex_;
  bool measured_ = false;
  Ticks first_ticks_ = 0;
  std::int64_t first_ns_ = 0;
  Ticks last_ticks_ = 0;
  std::int64_t last_ns_ = 0;
  double ns_per_tick_ = 1.0;
};

}  // namespace corvane::zvmpi
