#include "relay/relayed_text.h"

#include <algorithm>
#include <cstdio>

namespace corvane {

namespace {

constexpr std::string_view ELLIPSIS = "...";

// How many bytes the character that starts with this byte takes; a stray byte counts as one.
std::size_t sequence_size(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::string escape_for_log(std::string_view text, std::size_t max_size) {
  std::string out;
  out.reserve(text.size() < max_size ? text.size() : max_size);
  // Where a cut would leave room for the ellipsis: the end of the last whole piece that fits before it.
  std::size_t cut_at = 0;
  const std::size_t room_before_ellipsis = max_size < ELLIPSIS.size() ? 0 : max_size - ELLIPSIS.size();
  for (std::size_t pos = 0; pos < text.size();) {
    auto byte = static_cast<unsigned char>(text[pos]);
    std::size_t taken = 1;
    if (byte < 0x20 || byte == 0x7F) {
      char piece[8];
      out.append(piece, static_cast<std::size_t>(std::snprintf(piece, sizeof piece, "\\x%02x", byte)));
    } else if (byte == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[pos + 1]) <= 0x9F) {
      char piece[8];
      auto code = static_cast<unsigned char>(text[pos + 1]);
      out.append(piece, static_cast<std::size_t>(std::snprintf(piece, sizeof piece, "\\u%04x", code)));
      taken = 2;
    } else {
      taken = std::min(sequence_size(byte), text.size() - pos);
      out.append(text.substr(pos, taken));
    }
    pos += taken;
    if (out.size() <= room_before_ellipsis) cut_at = out.size();
    if (out.size() > max_size) {
      out.resize(cut_at);
      out.append(ELLIPSIS);
      return out;
    }
  }
  return out;
}

void RepeatLimit::roll(Clock::time_point now) {
  if (started_ && now - period_start_ < period_) return;
  started_ = true;
  period_start_ = now;
  written_ = 0;
  held_ended_ += held_;
  held_ = 0;
}

bool RepeatLimit::allow(Clock::time_point now) {
  roll(now);
  if (written_ < lines_) {
    ++written_;
    return true;
  }
  ++held_;
  return false;
}

std::uint64_t RepeatLimit::held_back(Clock::time_point now) {
  roll(now);
  std::uint64_t held = held_ended_;
  held_ended_ = 0;
  return held;
}

}  // namespace corvane
