// The "stack" pair of a deadlock record: the frames of the thread blocked in the call, outermost first, as one value
// that the relay and the agent pass on unchanged. The library writes it; the dev receiver reads it back.
//
// The value is the frames joined by "|". A frame is a function name (demangled, without its parameter list) or, where
// no symbol covers the address, "<module file name>+0x<hex offset from the module's load address>". Inside a frame:
//   - "::" is written "..", so that C++ names stay readable without a colon;
//   - a "." that a "." or ":" follows is written "%2E", so that ".." always means "::";
//   - "%", ";", ":", "|", control characters and bytes outside ASCII are written "%XX" (two upper-case hex digits);
//   - the first letter of the words "deadlock" and "operation" is written "%64" or "%6F": the relay cuts texts at
//     those words wherever they stand.
// A frame is cut to FRAME_BYTES of text, its end marked "~". A stack deeper than MAX_FRAMES, or longer than
// MAX_VALUE_BYTES once written, keeps its innermost frames and starts with the frame CUT_FRAME.
// Hand-written: the relay's words and the agent's pair syntax are ours, and no library escapes for exactly them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "startup/shared_names.h"

namespace corvane::zvmpi {

inline constexpr std::string_view STACK_KEY = record_key::STACK;
inline constexpr char FRAME_SEPARATOR = '|';
inline constexpr std::size_t MAX_FRAMES = 64;
inline constexpr std::size_t FRAME_BYTES = 160;
inline constexpr std::size_t MAX_VALUE_BYTES = 8192;
inline constexpr std::string_view CUT_FRAME = "(outer frames cut)";

namespace stack_text_detail {

inline bool starts_with_word(std::string_view text, std::size_t at) {
  std::string_view rest = text.substr(at);
  return rest.starts_with(DEADLOCK_WORD) || rest.starts_with(TRACE_WORD);
}

inline void append_escaped(std::string& out, unsigned char c) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  out += '%';
  out += HEX[c >> 4];
  out += HEX[c & 0xF];
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace stack_text_detail

// One frame's text, escaped, cut to FRAME_BYTES of its own characters.
inline std::string encode_frame(std::string_view frame) {
  using namespace stack_text_detail;
  bool cut = frame.size() > FRAME_BYTES;
  if (cut) frame = frame.substr(0, FRAME_BYTES - 1);
  std::string out;
  out.reserve(frame.size() + 8);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    auto c = static_cast<unsigned char>(frame[i]);
    char next = i + 1 < frame.size() ? frame[i + 1] : '\0';
    if (c == ':' && next == ':') {
      out += "..";
      ++i;
    } else if (c == '.' && (next == '.' || next == ':')) {
      append_escaped(out, c);
    } else if (c == '%' || c == PAIR_SEPARATOR || c == KEY_SEPARATOR || c == static_cast<unsigned char>(FRAME_SEPARATOR) || c < 0x20 ||
               c >= 0x7F || starts_with_word(frame, i)) {
      append_escaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (cut) out += '~';
  return out;
}

// The value of the stack pair for frames given outermost first.
inline std::string encode_stack(const std::vector<std::string>& frames) {
  // From the innermost frame outwards, as many as fit: where a thread is stuck matters more than how it got there.
  std::vector<std::string> kept;
  std::size_t bytes = CUT_FRAME.size();
  for (auto frame = frames.rbegin(); frame != frames.rend() && kept.size() < MAX_FRAMES; ++frame) {
    std::string text = encode_frame(*frame);
    if (bytes + text.size() + 1 > MAX_VALUE_BYTES) break;
    bytes += text.size() + 1;
    kept.push_back(std::move(text));
  }
  if (kept.size() < frames.size() && kept.size() == MAX_FRAMES) kept.pop_back();  // room for the mark
  std::string out = kept.size() < frames.size() ? std::string(CUT_FRAME) : std::string();
  for (auto frame = kept.rbegin(); frame != kept.rend(); ++frame) {
    if (frame != kept.rbegin() || !out.empty()) out += FRAME_SEPARATOR;
    out += *frame;
  }
  return out;
}

// A deadlock record with the stack pair after its other pairs: last, so that the pairs a reader needs first stay
// in front. Nothing is added for an empty stack.
inline std::string with_stack(std::string_view record, std::string_view stack_value) {
  std::string out(record);
  if (stack_value.empty()) return out;
  out.reserve(record.size() + STACK_KEY.size() + stack_value.size() + 2);
  out += PAIR_SEPARATOR;
  out += STACK_KEY;
  out += KEY_SEPARATOR;
  out += stack_value;
  return out;
}

// The frames of a stack value, outermost first. Lenient: a "%" without two hex digits stands for itself.
inline std::vector<std::string> decode_stack(std::string_view value) {
  using namespace stack_text_detail;
  std::vector<std::string> frames;
  if (value.empty()) return frames;
  std::string frame;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == FRAME_SEPARATOR) {
      frames.push_back(std::move(frame));
      frame.clear();
    } else if (c == '.' && i + 1 < value.size() && value[i + 1] == '.') {
      frame += "::";
      ++i;
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
      frame += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else {
      frame += c;
    }
  }
  frames.push_back(std::move(frame));
  return frames;
}

}  // namespace corvane::zvmpi
