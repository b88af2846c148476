// UTF-8 as the relay and the corvane server need it: strict validation (RFC 3629), lossy repair with U+FFFD, and
// trimming of ASCII or Unicode white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Decodes one code point at pos and advances pos past it; nullopt (pos unchanged) when the bytes there are not a
// well-formed sequence: overlong forms, surrogates and values above U+10FFFF are refused.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

// How many bytes at the end of text begin a well-formed sequence without finishing it (0 to 3): what a read that
// stopped inside a character holds of it.
std::size_t unfinished_utf8_tail(std::string_view text);

// Replaces each ill-formed sequence (its maximal valid prefix, or one byte) with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

inline bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// The one trim of ASCII white space, for every text cut out of a longer one.
std::string_view trim_ascii_space(std::string_view text);
// Trims every character that Unicode counts as white space; the text must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace corvane
