#include "zvmpi/trace_ring.h"

#include <algorithm>
#include <bit>

namespace corvane::zvmpi {

TraceRing::TraceRing(std::size_t slots)
    : mask_(std::bit_ceil(slots + 1) - 1), slots_(std::make_unique<Slot[]>(mask_ + 1)) {}

RawTrace TraceRing::unpack(const std::array<std::uint64_t, WORDS>& words) {
  RawTrace raw;
  std::uint64_t flags = words[SIZES_AND_FLAGS];
  std::uint64_t present = flags >> 32 & 0xFFFF;
  auto text = [](std::uint64_t address, std::uint64_t size) {
    return size == 0 ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(address), size);
  };
  raw.info.call = text(words[CALL], flags & 0xFFFF);
  raw.info.request_call = text(words[REQUEST_CALL], flags >> 16 & 0xFFFF);
  auto field = [present](std::uint64_t word, unsigned bit, bool high) -> std::optional<int> {
    if ((present & (1U << bit)) == 0) return std::nullopt;
    return static_cast<int>(static_cast<std::uint32_t>(high ? word >> 32 : word));
  };
  raw.info.peer = field(words[PEER_SOURCE], 0, false);
  raw.info.source = field(words[PEER_SOURCE], 1, true);
  raw.info.tag = field(words[TAG_COMM], 2, false);
  raw.info.comm = field(words[TAG_COMM], 3, true);
  raw.info.root = field(words[ROOT_COUNT], 4, false);
  raw.info.count = field(words[ROOT_COUNT], 5, true);
  raw.info.error = field(words[ERROR], 6, false);
  if ((present & (1U << 7)) != 0) raw.info.bytes = static_cast<std::int64_t>(words[BYTES]);
  raw.start = words[START];
  raw.end = words[END];
  return raw;
}

TraceRing::Taken TraceRing::take(std::size_t newest, std::vector<RawTrace>& out) {
  std::uint64_t head = head_.load(std::memory_order_acquire);
  std::uint64_t pushed = head - taken_.load(std::memory_order_relaxed);
  std::uint64_t slots = mask_ + 1;
  // One slot fewer than the ring has: the owner may be writing the next record into the oldest slot right now.
  std::uint64_t first = head - std::min<std::uint64_t>({pushed, newest, slots - 1});
  std::vector<std::array<std::uint64_t, WORDS>> copies;
  copies.reserve(head - first);
  for (std::uint64_t at = first; at < head; ++at) {
    const Slot& slot = slots_[at & mask_];
    std::array<std::uint64_t, WORDS> words;
    for (std::size_t i = 0; i < WORDS; ++i) words[i] = slot.words[i].load(std::memory_order_acquire);
    copies.push_back(words);
  }
  // A record the owner may have begun to overwrite while it was read is thrown away, unread: that is the slot of
  // every record up to the one a whole ring before the newest head. The others are whole, and only they are
  // unpacked (a torn one could name a text that is not there).
  std::uint64_t now = head_.load(std::memory_order_acquire);
  std::uint64_t intact_from = std::max(first, now >= slots ? now - slots + 1 : 0);
  for (std::uint64_t at = intact_from; at < head; ++at) out.push_back(unpack(copies[at - first]));
  taken_.store(head, std::memory_order_release);
  return {pushed, head > intact_from ? head - intact_from : 0};
}

}  // namespace corvane::zvmpi
