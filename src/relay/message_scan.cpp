#include "relay/message_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "startup/shared_names.h"
#include "startup/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace corvane {

namespace {

// Takes the character at pos, or the whole word that begins there; gives the position after it, or npos when the
// bytes at pos are not a well-formed sequence.
std::size_t step(std::string_view text, std::size_t pos, MessageScan& scan) {
  auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    if (byte == TRACE_WORD.front() && text.compare(pos, TRACE_WORD.size(), TRACE_WORD) == 0) {
      scan.operations.push_back(pos);
      return pos + TRACE_WORD.size();
    }
    if (byte == DEADLOCK_WORD.front() && text.compare(pos, DEADLOCK_WORD.size(), DEADLOCK_WORD) == 0) {
      scan.deadlocks.push_back(pos);
      return pos + DEADLOCK_WORD.size();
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

#if defined(__SSE2__)
constexpr unsigned BITS_PER_BYTE = 1;
#else
// NEON has no byte mask: a byte's comparison gives four bits of the narrowed mask.
constexpr unsigned BITS_PER_BYTE = 4;
std::uint64_t nibble_mask(uint8x16_t matches) {
  return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(matches), 4)), 0);
}
#endif

// Whether the 64 bytes at p are all ASCII.
bool ascii_64(const char* p) {
#if defined(__SSE2__)
  auto load = [p](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)); };
  __m128i any = _mm_or_si128(_mm_or_si128(load(0), load(1)), _mm_or_si128(load(2), load(3)));
  return _mm_movemask_epi8(any) == 0;
#else
  auto load = [p](int i) { return vld1q_u8(reinterpret_cast<const std::uint8_t*>(p + 16 * i)); };
  return vmaxvq_u8(vorrq_u8(vorrq_u8(load(0), load(1)), vorrq_u8(load(2), load(3)))) < 0x80;
#endif
}

// Where in the block at p the word may begin (its first letter there and its last in place), BITS_PER_BYTE bits a
// byte with the lowest of them set. Reads up to the word's last letter for a word beginning at the block's end.
std::uint64_t word_mask(const char* p, std::string_view word) {
#if defined(__SSE2__)
  __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + word.size() - 1));
  __m128i both = _mm_and_si128(_mm_cmpeq_epi8(first, _mm_set1_epi8(word.front())),
                               _mm_cmpeq_epi8(last, _mm_set1_epi8(word.back())));
  return static_cast<std::uint64_t>(_mm_movemask_epi8(both));
#else
  uint8x16_t first = vld1q_u8(reinterpret_cast<const std::uint8_t*>(p));
  uint8x16_t last = vld1q_u8(reinterpret_cast<const std::uint8_t*>(p + word.size() - 1));
  uint8x16_t both = vandq_u8(vceqq_u8(first, vdupq_n_u8(static_cast<std::uint8_t>(word.front()))),
                             vceqq_u8(last, vdupq_n_u8(static_cast<std::uint8_t>(word.back()))));
  return nibble_mask(both) & 0x1111111111111111u;
#endif
}

#endif

bool word_at(const char* p, std::string_view word) {
  return *p == word.front() && std::memcmp(p + 1, word.data() + 1, word.size() - 1) == 0;
}

}  // namespace

void scan_message_scalar(std::string_view text, MessageScan& scan) {
  scan.clear();
  std::size_t pos = 0;
  steps_to(text, pos, text.size(), scan);
}

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  auto decode_to = [&](std::size_t end) {
    while (pos < end && pos < text.size()) {
      if (static_cast<unsigned char>(text[pos]) < 0x80) {
        ++pos;
        continue;
      }
      std::size_t next = pos;
      if (!decode_utf8(text, next)) return false;
      pos = next;
    }
    return true;
  };
#if defined(__SSE2__) || (defined(__ARM_NEON) && defined(__aarch64__))
  constexpr std::size_t GROUP = 64;
  while (pos + GROUP <= text.size()) {
    if (ascii_64(text.data() + pos)) {
      pos += GROUP;
    } else if (!decode_to(pos + GROUP)) {
      return pos;
    }
  }
#endif
  if (!decode_to(text.size())) return pos;
  return std::nullopt;
}

void find_last_places(std::string_view text, std::string_view word, std::size_t pieces, LastPlaces& found) {
  found.places.clear();
  found.complete = true;
  if (word.size() < 2 || word.size() > text.size()) return;
  // Candidates are the places where the word would fit; taken from the last down. The words cannot overlap, so
  // every match is an occurrence, whichever end the search starts from.
  const std::size_t candidates = text.size() - word.size() + 1;
  std::size_t piece_end = text.size();
  std::size_t counted = 0;
  auto take = [&](std::size_t at) {
    found.places.push_back(at);
    if (piece_end > at + word.size()) ++counted;
    piece_end = at;
    return counted >= pieces;
  };
  auto finish = [&](bool stopped) {
    std::reverse(found.places.begin(), found.places.end());
    found.complete = !stopped;
  };
  std::size_t below = candidates;  // every candidate from here up has been looked at
#if defined(__SSE2__) || (defined(__ARM_NEON) && defined(__aarch64__))
  // The top few, for which no whole block has the bytes, one by one; then whole blocks down to the start.
  for (std::size_t top = candidates - candidates % BLOCK; below > top;) {
    if (word_at(text.data() + --below, word) && take(below)) return finish(true);
  }
  for (; below >= BLOCK; below -= BLOCK) {
    std::uint64_t mask = word_mask(text.data() + below - BLOCK, word);
    while (mask != 0) {
      unsigned bit = 63u - static_cast<unsigned>(__builtin_clzll(mask));
      mask &= ~(std::uint64_t{1} << bit);
      std::size_t at = below - BLOCK + bit / BITS_PER_BYTE;
      if (std::memcmp(text.data() + at + 1, word.data() + 1, word.size() - 2) == 0 && take(at)) return finish(true);
    }
  }
#endif
  while (below > 0) {
    if (word_at(text.data() + --below, word) && take(below)) return finish(true);
  }
  finish(false);
}

std::size_t find_first_word(std::string_view text) {
  std::size_t trace = text.find(TRACE_WORD);
  std::size_t deadlock = text.substr(0, trace).find(DEADLOCK_WORD);
  return std::min(trace, deadlock);
}

}  // namespace corvane
