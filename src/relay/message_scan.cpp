#include "relay/message_scan.h"

#include <cstdint>
#include <cstring>

#include "startup/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace corvane {

namespace {

constexpr std::string_view OPERATION = "operation";
constexpr std::string_view DEADLOCK = "deadlock";

// Takes the character at pos, or the whole word that begins there; gives the position after it, or npos when the
// bytes at pos are not a well-formed sequence.
std::size_t step(std::string_view text, std::size_t pos, MessageScan& scan) {
  auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    if (byte == 'o' && text.compare(pos, OPERATION.size(), OPERATION) == 0) {
      scan.operations.push_back(pos);
      return pos + OPERATION.size();
    }
    if (byte == 'd' && text.compare(pos, DEADLOCK.size(), DEADLOCK) == 0) {
      scan.deadlocks.push_back(pos);
      return pos + DEADLOCK.size();
    }
    return pos + 1;
  }
  std::size_t next = pos;
  return decode_utf8(text, next) ? next : std::string_view::npos;
}

// Scalar steps from pos up to at least end (or the end of the text); false when a sequence is ill-formed.
bool steps_to(std::string_view text, std::size_t& pos, std::size_t end, MessageScan& scan) {
  while (pos < end && pos < text.size()) {
    std::size_t next = step(text, pos, scan);
    if (next == std::string_view::npos) {
      scan.valid = false;
      scan.bad_offset = pos;
      return false;
    }
    pos = next;
  }
  return true;
}

#if defined(__SSE2__) || (defined(__ARM_NEON) && defined(__aarch64__))

constexpr std::size_t BLOCK = 16;

// A block of 16 bytes: whether all are ASCII, and bit masks of where each word may begin (its first and its last
// letter in place). On NEON a byte takes 4 bits of the mask, on SSE2 one.
struct BlockMatch {
  bool ascii;
  std::uint64_t operation;
  std::uint64_t deadlock;
};

#if defined(__SSE2__)
constexpr unsigned BITS_PER_BYTE = 1;
BlockMatch match_block(const char* p) {
  __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (_mm_movemask_epi8(block) != 0) return {false, 0, 0};
  __m128i op_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + OPERATION.size() - 1));
  __m128i dl_last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + DEADLOCK.size() - 1));
  __m128i op = _mm_and_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('o')), _mm_cmpeq_epi8(op_last, _mm_set1_epi8('n')));
  __m128i dl = _mm_and_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('d')), _mm_cmpeq_epi8(dl_last, _mm_set1_epi8('k')));
  return {true, static_cast<std::uint64_t>(_mm_movemask_epi8(op)), static_cast<std::uint64_t>(_mm_movemask_epi8(dl))};
}
#else
constexpr unsigned BITS_PER_BYTE = 4;
std::uint64_t nibble_mask(uint8x16_t matches) {
  return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(matches), 4)), 0);
}
BlockMatch match_block(const char* p) {
  uint8x16_t block = vld1q_u8(reinterpret_cast<const std::uint8_t*>(p));
  if (vmaxvq_u8(block) >= 0x80) return {false, 0, 0};
  uint8x16_t op_last = vld1q_u8(reinterpret_cast<const std::uint8_t*>(p + OPERATION.size() - 1));
  uint8x16_t dl_last = vld1q_u8(reinterpret_cast<const std::uint8_t*>(p + DEADLOCK.size() - 1));
  uint8x16_t op = vandq_u8(vceqq_u8(block, vdupq_n_u8('o')), vceqq_u8(op_last, vdupq_n_u8('n')));
  uint8x16_t dl = vandq_u8(vceqq_u8(block, vdupq_n_u8('d')), vceqq_u8(dl_last, vdupq_n_u8('k')));
  // Each matching byte gives four set bits; one per byte is enough to find it.
  constexpr std::uint64_t ONE_PER_BYTE = 0x1111111111111111u;
  return {true, nibble_mask(op) & ONE_PER_BYTE, nibble_mask(dl) & ONE_PER_BYTE};
}
#endif

// The places in mask where the whole word stands, in order.
void confirm(const char* base, std::size_t pos, std::uint64_t mask, std::string_view word,
             std::vector<std::size_t>& found) {
  while (mask != 0) {
    std::size_t at = pos + static_cast<std::size_t>(__builtin_ctzll(mask)) / BITS_PER_BYTE;
    mask &= mask - 1;
    if (std::memcmp(base + at + 1, word.data() + 1, word.size() - 2) == 0) found.push_back(at);
  }
}

#endif

}  // namespace

void scan_message_scalar(std::string_view text, MessageScan& scan) {
  scan.clear();
  std::size_t pos = 0;
  steps_to(text, pos, text.size(), scan);
}

void scan_message(std::string_view text, MessageScan& scan) {
#if defined(__SSE2__) || (defined(__ARM_NEON) && defined(__aarch64__))
  scan.clear();
  const char* base = text.data();
  std::size_t pos = 0;
  // A block needs the bytes up to the last letter of a word that begins at its end.
  while (pos + BLOCK + OPERATION.size() - 1 <= text.size()) {
    BlockMatch match = match_block(base + pos);
    if (!match.ascii) {
      if (!steps_to(text, pos, pos + BLOCK, scan)) return;
      continue;
    }
    confirm(base, pos, match.operation, OPERATION, scan.operations);
    confirm(base, pos, match.deadlock, DEADLOCK, scan.deadlocks);
    pos += BLOCK;
  }
  steps_to(text, pos, text.size(), scan);
#else
  scan_message_scalar(text, scan);
#endif
}

}  // namespace corvane
