// The cost of the stack mark that a blocking MPI wrapper saves at its entry (StackMark::save, a few stores of
// registers), beside a reading of the steady clock, which every traced call makes already; and, for scale, what
// the watchdog's thread spends to walk and name a stack of depth 30 above a mark.
//
//   stack_mark_bench [saves, default 20000000]
//
// Prints one "RESULT<TAB>name<TAB>measured<TAB>reference<TAB>goal<TAB>met" line per figure.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "zvmpi/stack.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::zvmpi::StackMark;

// As a wrapper uses it: a mark in the frame of a function that is not inlined into the loop.
[[gnu::noinline]] bool wrapper_entry(StackMark& mark) {
  mark.save();
  asm volatile("" ::: "memory");
  return mark.saved();
}

[[gnu::noinline]] long clock_reading() {
  auto now = Clock::now();
  asm volatile("" ::: "memory");
  return static_cast<long>(now.time_since_epoch().count());
}

template <class Body>
double nanoseconds_per(long count, Body body) {
  // The best of five runs: the machine is shared, and a disturbed run only ever takes longer.
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    for (long i = 0; i < count; ++i) body();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(count);
    if (ns < best) best = ns;
  }
  return best;
}

struct Blocked {
  StackMark mark;
  std::mutex mutex;
  std::condition_variable changed;
  bool blocked = false;
  bool released = false;
};

[[gnu::noinline]] void descend(Blocked& b, int depth) {
  if (depth > 0) {
    descend(b, depth - 1);
    asm volatile("" ::: "memory");
    return;
  }
  b.mark.save();
  std::unique_lock lock(b.mutex);
  b.blocked = true;
  b.changed.notify_all();
  b.changed.wait(lock, [&] { return b.released; });
}

}  // namespace

int main(int argc, char** argv) {
  long saves = argc > 1 ? std::atol(argv[1]) : 20'000'000;
  if (!corvane::zvmpi::load_unwinder()) {  // the walk below needs it; the mark does not
    std::fprintf(stderr, "stack_mark_bench: libunwind.so.8 could not be loaded\n");
    return 1;
  }
  StackMark mark;
  double save_ns = nanoseconds_per(saves, [&] { wrapper_entry(mark); });
  long sink = 0;
  double clock_ns = nanoseconds_per(saves, [&] { sink += clock_reading(); });
  std::printf("stack mark at a wrapper's entry: %.1f ns (a steady clock reading: %.1f ns)\n", save_ns, clock_ns);
  std::printf("RESULT\tstack mark at a blocking call's entry\t%.1f ns\tsteady clock reading %.1f ns\t< 10 ns\t%s\n",
              save_ns, clock_ns, save_ns < 10 ? "yes" : "NO");

  // Depth 30 under the thread's own start: 28 frames of descend.
  Blocked blocked;
  std::thread thread([&] { descend(blocked, 27); });
  {
    std::unique_lock lock(blocked.mutex);
    blocked.changed.wait(lock, [&] { return blocked.blocked; });
  }
  auto start = Clock::now();
  auto captured = corvane::zvmpi::capture_stack(blocked.mark, 64);
  auto walked = Clock::now();
  auto names = corvane::zvmpi::describe_stack(captured, nullptr);
  auto named = Clock::now();
  auto again = corvane::zvmpi::describe_stack(corvane::zvmpi::capture_stack(blocked.mark, 64), nullptr);
  auto second = Clock::now();
  {
    std::lock_guard lock(blocked.mutex);
    blocked.released = true;
  }
  blocked.changed.notify_all();
  thread.join();
  auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count(); };
  std::printf("walk of %zu frames: %.0f us; naming them: %.0f us; both again: %.0f us (%zu names)\n", captured.size(),
              us(walked - start), us(named - walked), us(second - named), again.size());
  std::printf(
      "RESULT\tstack of depth %zu: walk (under the watchdog's lock)\t%.0f us\tnaming, without lock: %.0f us "
      "first, %.0f us both again\t-\t-\n",
      names.size(), us(walked - start), us(named - walked), us(second - named));
  return sink == 42 ? 2 : 0;
}
