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

// A trace before formatting: its call's times are two ticks of the call path's clock, which the writer turns into
// the record's start_us and dur_us.
struct RawTrace {
  CallInfo info;
  Ticks start = 0;
  Ticks end = 0;
};

class TraceRing {
 public:
  // Holds at least `slots` records (a power of two above it, less one).
  explicit TraceRing(std::size_t slots);

  // The owning thread only. Call names are texts that live as long as the program (the library's own literals).
  void push(const CallInfo& info, Ticks start, Ticks end) noexcept {
    std::uint64_t at = head_.load(std::memory_order_relaxed);
    Slot& slot = slots_[at & mask_];
    std::uint64_t present = 0;
    auto field = [&present](const std::optional<int>& value, unsigned bit) -> std::uint64_t {
      if (!value) return 0;
      present |= 1U << bit;
      return static_cast<std::uint32_t>(*value);
    };
    std::uint64_t pair_peer = field(info.peer, 0) | field(info.source, 1) << 32;
    std::uint64_t pair_tag = field(info.tag, 2) | field(info.comm, 3) << 32;
    std::uint64_t pair_root = field(info.root, 4) | field(info.count, 5) << 32;
    std::uint64_t error = field(info.error, 6);
    std::uint64_t bytes = 0;
    if (info.bytes) {
      present |= 1U << 7;
      bytes = static_cast<std::uint64_t>(*info.bytes);
    }
    store(slot, CALL, reinterpret_cast<std::uintptr_t>(info.call.data()));
    store(slot, REQUEST_CALL, reinterpret_cast<std::uintptr_t>(info.request_call.data()));
    store(slot, SIZES_AND_FLAGS,
          info.call.size() | info.request_call.size() << 16 | present << 32);
    store(slot, PEER_SOURCE, pair_peer);
    store(slot, TAG_COMM, pair_tag);
    store(slot, ROOT_COUNT, pair_root);
    store(slot, ERROR, error);
    store(slot, BYTES, bytes);
    store(slot, START, start);
    store(slot, END, end);
    head_.store(at + 1, std::memory_order_release);
  }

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
  // words (which it then throws away) and never undefined behaviour. Each word is stored with release and loaded
  // with acquire (plain moves on x86_64): a reader that sees a word of a newer record then also sees the head that
  // announced the record before it, and so knows the slot is being written again.
  enum Word : std::size_t { CALL, REQUEST_CALL, SIZES_AND_FLAGS, PEER_SOURCE, TAG_COMM, ROOT_COUNT, ERROR, BYTES, START, END, WORDS };
  struct Slot {
    std::array<std::atomic<std::uint64_t>, WORDS> words;
  };
  static void store(Slot& slot, Word word, std::uint64_t value) {
    slot.words[word].store(value, std::memory_order_release);
  }
  static RawTrace unpack(const std::array<std::uint64_t, WORDS>& words);

  const std::size_t mask_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::uint64_t> head_{0};   // records pushed so far; written by the owner only
  std::atomic<std::uint64_t> taken_{0};  // written by the reader only
};

}  // namespace corvane::zvmpi
