// One thread's newest traces, as the MPI call left them: a fixed ring of raw records that the thread fills with a
// few plain stores and no lock, and that the sink's writer reads without stopping it. When the thread laps the
// writer, its oldest records are overwritten: the relay keeps only the newest traces, so those are the ones worth
// keeping, and the writer counts what it missed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zvmpi/record.h"
#include "zvmpi/ticks.h"

namespace corvane::zvmpi {

// A trace before formatting. Its two stamps are ticks of the call path's clock, or, when `ticks` is false,
// info.start_us and info.dur_us hold the times as they are.
struct RawTrace {
  CallInfo info;
  Ticks start = 0;
  Ticks end = 0;
  bool ticks = false;
};

class TraceRing {
 public:
  // Holds at least `slots` records (a power of two above it, less one).
  explicit TraceRing(std::size_t slots);

  // The owning thread only.
  void push(const CallInfo& info, Ticks start, Ticks end, bool ticks) noexcept;

  // The reader's side; one reader at a time. What was pushed since the last take, at most `newest` of it (the
  // newest), appended to `out` in the order pushed.
  struct Taken {
    std::uint64_t pushed;  // records pushed since the last take
    std::uint64_t read;    // of those, records appended to out
  };
  Taken take(std::size_t newest, std::vector<RawTrace>& out);
  // Records pushed and not yet taken.
  std::uint64_t unread() const {
    return head_.load(std::memory_order_acquire) - taken_.load(std::memory_order_acquire);
  }
  // Whether a new thread may take the ring over: not before the writer has what the last one left in it.
  bool reusable() const { return unread() == 0; }

 private:
  // A record as words, each stored and loaded on its own, so that a reader racing the writer reads stale or mixed
  // words (which it then throws away) and never undefined behaviour.
  static constexpr std::size_t WORDS = (sizeof(RawTrace) + 7) / 8;
  struct Slot {
    std::array<std::atomic<std::uint64_t>, WORDS> words;
  };

  const std::size_t mask_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::uint64_t> head_{0};  // records pushed so far; written by the owner only
  std::atomic<std::uint64_t> taken_{0};  // written by the reader only
};

}  // namespace corvane::zvmpi
