// Written by hand: the escapes must be exactly these (the log's readers and the tests match them), and the cut
// must fall on a character boundary, which no escaping library here does.
#include "startup/escape.h"

#include <algorithm>
#include <cstdio>

namespace corvane {

namespace {

constexpr std::string_view ELLIPSIS = "...";

enum class Form { log, terminal };

bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// How many bytes the character at pos takes: its lead byte's length, but only as far as continuation bytes follow,
// so that a broken sequence cannot carry a control character through unescaped.
std::size_t character_size(std::string_view text, std::size_t pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t wanted = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  std::size_t size = 1;
  while (size < wanted && pos + size < text.size() && is_continuation(static_cast<unsigned char>(text[pos + size]))) {
    ++size;
  }
  return size;
}

// \xNN, or \u00NN for a code point (the log's form of a C1 control).
void append_escape(std::string& out, unsigned code, bool as_code_point) {
  char piece[8];
  int size = as_code_point ? std::snprintf(piece, sizeof piece, "\\u%04x", code)
                           : std::snprintf(piece, sizeof piece, "\\x%02x", code);
  out.append(piece, static_cast<std::size_t>(size));
}

std::string escape(std::string_view text, std::size_t max_size, Form form) {
  std::string out;
  out.reserve(std::min(text.size(), max_size));
  // Where a cut would leave room for the ellipsis: the end of the last whole piece that fits before it.
  std::size_t cut_at = 0;
  const std::size_t room_before_ellipsis = max_size < ELLIPSIS.size() ? 0 : max_size - ELLIPSIS.size();
  for (std::size_t pos = 0; pos < text.size();) {
    auto byte = static_cast<unsigned char>(text[pos]);
    std::size_t taken = 1;
    if (form == Form::terminal && (byte == '\t' || byte == '\n' || byte == '\r')) {
      out += ' ';
    } else if (byte < 0x20 || byte == 0x7F) {
      append_escape(out, byte, false);
    } else if (byte == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[pos + 1]) <= 0x9F) {
      append_escape(out, static_cast<unsigned char>(text[pos + 1]), form == Form::log);
      taken = 2;
    } else {
      taken = character_size(text, pos);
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

}  // namespace

std::string escape_for_log(std::string_view text, std::size_t max_size) { return escape(text, max_size, Form::log); }

std::string escape_for_terminal(std::string_view text) { return escape(text, std::string::npos, Form::terminal); }

}  // namespace corvane
