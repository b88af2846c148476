/*
 * Decodes UTF-8 strictly, and builds checking, repairing and Unicode trimming on that one decoder.
 * decode_utf8 moves the position only on success, so a caller that goes on after a bad byte must
 * advance it itself, as to_valid_utf8 does with ill_formed_length. Both take their byte ranges
 * from lead_of, which keeps decoding and the measuring of broken sequences in agreement.
 */
#include "startup/utf8.h"

namespace corvane {

namespace {

// U+001C to U+001F count here although Unicode's White_Space property leaves them out; the
// zero-width space U+200B does not count.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the sequence that a lead byte announces, and the range its second byte must fall in (RFC 3629 table).
struct Lead {
  int length;
  unsigned char low;
  unsigned char high;
};

// The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
// above U+10FFFF (F4). Continuation bytes, C0, C1 and F5 upwards cannot lead.
std::optional<Lead> lead_of(unsigned char b) {
  if (b < 0x80) return Lead{1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return Lead{2, 0x80, 0xBF};
  if (b == 0xE0) return Lead{3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return Lead{3, 0x80, 0xBF};
  if (b == 0xED) return Lead{3, 0x80, 0x9F};
  if (b == 0xF0) return Lead{4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return Lead{4, 0x80, 0xBF};
  if (b == 0xF4) return Lead{4, 0x80, 0x8F};
  return std::nullopt;
}

// How many bytes from pos form the longest prefix of a well-formed sequence (at least 1).
std::size_t ill_formed_length(std::string_view text, std::size_t pos) {
  auto lead = lead_of(static_cast<unsigned char>(text[pos]));
  if (!lead) return 1;
  std::size_t n = 1;
  // Stops at the end of the text too, so a cut-off sequence counts the fitting bytes it has.
  for (int i = 1; i < lead->length && pos + n < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[pos + n]);
    bool ok = i == 1 ? (b >= lead->low && b <= lead->high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++n;
  }
  return n;
}

}  // namespace

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  auto b0 = static_cast<unsigned char>(text[pos]);
  auto lead = lead_of(b0);
  if (!lead) return std::nullopt;
  if (lead->length == 1) {
    ++pos;
    return b0;
  }
  if (pos + static_cast<std::size_t>(lead->length) > text.size()) return std::nullopt;
  // The mask keeps the lead's payload bits, and each further byte adds six. For E2 82 AC: E2 & 0F
  // = 2, then 0x82, then 0x20AC.
  char32_t cp = b0 & (0x7F >> lead->length);
  for (int i = 1; i < lead->length; ++i) {
    auto b = static_cast<unsigned char>(text[pos + static_cast<std::size_t>(i)]);
    bool ok = i == 1 ? (b >= lead->low && b <= lead->high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += static_cast<std::size_t>(lead->length);
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!decode_utf8(text, pos)) return false;
  }
  return true;
}

// Looks back at most three bytes, since an unfinished sequence lacks at least one of at most four.
// Text ending in E2 82 gives 2: 82 is a continuation, then E2 announces three bytes and both
// present ones fit. A complete character or a broken tail gives 0.
std::size_t unfinished_utf8_tail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    std::size_t pos = text.size() - back;
    auto byte = static_cast<unsigned char>(text[pos]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation: its lead stands further back
    auto lead = lead_of(byte);
    bool unfinished = lead && static_cast<std::size_t>(lead->length) > back && ill_formed_length(text, pos) == back;
    return unfinished ? back : 0;
  }
  return 0;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    if (decode_utf8(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      // One U+FFFD replaces the whole broken prefix, so E2 82 41 becomes U+FFFD and "A". At least
      // one byte is skipped, which keeps the loop moving.
      pos += ill_formed_length(bytes, pos);
      out.append("\xEF\xBF\xBD");
    }
  }
  return out;
}

// The caller must not pass a surrogate: it is not rejected, and comes out as three bytes that
// decode_utf8 refuses.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Gives a view into the caller's bytes, valid only as long as they are; trim_unicode_space does
// the same.
std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  for (;;) {
    std::size_t pos = 0;
    auto cp = decode_utf8(text, pos);
    // Empty text and ill-formed bytes decode to nothing and end the loop, so broken bytes are not
    // trimmed.
    if (!cp || !is_unicode_space(*cp)) break;
    text.remove_prefix(pos);
  }
  for (;;) {
    // Step back to the start of the last code point.
    std::size_t start = text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    // Nothing is left, or only continuation bytes without a lead.
    if (start == 0) break;
    --start;
    std::size_t pos = start;
    auto cp = decode_utf8(text, pos);
    // The decoded character must reach exactly to the end: in C2 A0 80 the step back finds C2, but
    // U+00A0 ends one byte early, so nothing is trimmed.
    if (!cp || pos != text.size() || !is_unicode_space(*cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace corvane
