#include "zvmpi/trace_ring.h"

#include <algorithm>
#include <bit>
#include <type_traits>

namespace corvane::zvmpi {

static_assert(std::is_trivially_copyable_v<RawTrace>, "records travel through the ring as words");
using Words = std::array<std::uint64_t, sizeof(RawTrace) / 8>;
static_assert(sizeof(RawTrace) % 8 == 0 && sizeof(Words) == sizeof(RawTrace));

TraceRing::TraceRing(std::size_t slots)
    : mask_(std::bit_ceil(slots + 1) - 1), slots_(std::make_unique<Slot[]>(mask_ + 1)) {}

void TraceRing::push(const CallInfo& info, Ticks start, Ticks end, bool ticks) noexcept {
  std::uint64_t at = head_.load(std::memory_order_relaxed);
  auto words = std::bit_cast<Words>(RawTrace{info, start, end, ticks});
  // Orders the words after the head that announced the slot's previous record: a reader that sees one of these
  // words then sees that head too, and so knows the slot is being written again.
  std::atomic_thread_fence(std::memory_order_release);
  Slot& slot = slots_[at & mask_];
  for (std::size_t i = 0; i < WORDS; ++i) slot.words[i].store(words[i], std::memory_order_relaxed);
  head_.store(at + 1, std::memory_order_release);
}

TraceRing::Taken TraceRing::take(std::size_t newest, std::vector<RawTrace>& out) {
  std::uint64_t head = head_.load(std::memory_order_acquire);
  std::uint64_t pushed = head - taken_.load(std::memory_order_relaxed);
  std::uint64_t slots = mask_ + 1;
  // One slot fewer than the ring has: the owner may be writing the next record into the oldest slot right now.
  std::uint64_t first = head - std::min<std::uint64_t>({pushed, newest, slots - 1});
  std::size_t base = out.size();
  Words words;
  for (std::uint64_t at = first; at < head; ++at) {
    const Slot& slot = slots_[at & mask_];
    for (std::size_t i = 0; i < WORDS; ++i) words[i] = slot.words[i].load(std::memory_order_relaxed);
    out.push_back(std::bit_cast<RawTrace>(words));
  }
  // A record the owner may have begun to overwrite while it was read is thrown away: that is the slot of every
  // record up to the one a whole ring before the newest head.
  std::atomic_thread_fence(std::memory_order_acquire);
  std::uint64_t now = head_.load(std::memory_order_relaxed);
  std::uint64_t intact_from = now >= slots ? now - slots + 1 : 0;
  std::uint64_t lost = intact_from > first ? std::min(intact_from - first, head - first) : 0;
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(base),
            out.begin() + static_cast<std::ptrdiff_t>(base + lost));
  taken_.store(head, std::memory_order_release);
  return {pushed, head - first - lost};
}

}  // namespace corvane::zvmpi
