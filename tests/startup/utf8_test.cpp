// Strict UTF-8 validation, lossy repair with U+FFFD and trimming of white space.
#include "startup/utf8.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

std::string hex(std::string_view bytes) {
  std::string out;
  char buffer[4];
  for (char c : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02X ", static_cast<unsigned char>(c));
    out += buffer;
  }
  return out;
}

TEST(Utf8, Validation) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii\n", true},
      {"\xC2\xA0", true},                   // U+00A0, smallest two-byte form's neighbour
      {"\xC2\x80", true},                   // U+0080
      {"\xDF\xBF", true},                   // U+07FF
      {"\xE0\xA0\x80", true},               // U+0800
      {"\xED\x9F\xBF", true},               // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},               // U+E000, just above them
      {"\xEF\xBF\xBF", true},               // U+FFFF
      {"\xF0\x90\x80\x80", true},           // U+10000
      {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF
      {"caf\xC3\xA9 \xE2\x82\xAC", true},   // "café €"
      {std::string("a\0b", 3), true},       // NUL is a character
      {"\xC0\xAF", false},                  // overlong "/"
      {"\xC1\xBF", false},                  // overlong
      {"\xE0\x80\xAF", false},              // overlong
      {"\xE0\x9F\xBF", false},              // overlong U+07FF
      {"\xF0\x80\x80\xAF", false},          // overlong
      {"\xF0\x8F\xBF\xBF", false},          // overlong U+FFFF
      {"\xED\xA0\x80", false},              // U+D800
      {"\xED\xBF\xBF", false},              // U+DFFF
      {"\xED\xA0\xBD\xED\xB8\x80", false},  // a surrogate pair spelled out
      {"\xF4\x90\x80\x80", false},          // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xFE", false},
      {"\x80", false},  // lone continuation byte
      {"a\xBF", false},
      {"\xE2\x82", false},      // truncated three-byte form
      {"\xF0\x9F\x98", false},  // truncated four-byte form
      {"\xC3", false},
      {"\xC3\x28", false},  // second byte no continuation
      {"\xE2\x28\xA1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(Utf8, DecodeAdvancesOnlyOnSuccess) {
  for (char32_t cp :
       {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xD7FF', U'\xE000', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    std::string text;
    append_utf8(text, cp);
    text += "x";
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(text, pos), cp);
    EXPECT_EQ(pos, text.size() - 1);
  }
  std::size_t pos = 1;
  EXPECT_EQ(decode_utf8("a\xE2\x82", pos), std::nullopt);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(decode_utf8("a", pos), std::nullopt);
}

TEST(Utf8, RepairReplacesEachMaximalIllFormedPart) {
  const struct {
    std::string bytes;
    std::string repaired;
  } cases[] = {
      {"valid \xE2\x82\xAC", "valid \xE2\x82\xAC"},
      {"\xE2\x82"
       "A",
       FFFD + "A"},                          // truncated prefix: one replacement
      {"\xF0\x9F\x98", FFFD},                // truncated at the end
      {"\xC0\xAF", FFFD + FFFD},             // C0 starts nothing: byte by byte
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},  // a surrogate has no valid prefix beyond its lead
      {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
      {"a\x80\x80"
       "b",
       "a" + FFFD + FFFD + "b"},
      {"\xE2\x28\xA1", FFFD + "(" + FFFD},
      {"\xFF\xC3\xA9", FFFD + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    std::string repaired = to_valid_utf8(c.bytes);
    EXPECT_EQ(repaired, c.repaired);
    EXPECT_TRUE(is_valid_utf8(repaired));
  }
}

// A read may stop inside a character: what it holds of one is told from bytes that can never become one.
TEST(Utf8, UnfinishedTailIsTheStartOfAWellFormedSequence) {
  const struct {
    std::string bytes;
    std::size_t unfinished;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xC3\xA9", 0},          // finished two-byte form
      {"a\xC3", 1},              // two-byte form cut after its lead
      {"\xE2\x82", 2},           // three-byte form cut after two
      {"x\xF0\x9F\x90", 3},      // four-byte form cut after three
      {"\xF0\x9F\x90\x9B", 0},   // finished four-byte form
      {"a\xE0\x80", 0},          // overlong: E0 takes A0..BF second
      {"a\xED\xA0", 0},          // a surrogate's start is never well-formed
      {"a\xF4\x90", 0},          // above U+10FFFF
      {"a\xC0", 0},              // a byte that never leads
      {"a\x80", 0},              // a lone continuation
      {"\xC3\xA9\x80", 0},       // a continuation too many
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    EXPECT_EQ(unfinished_utf8_tail(c.bytes), c.unfinished);
  }
}

TEST(Utf8, TrimsWhiteSpace) {
  const struct {
    std::string text;
    std::string unicode;
    std::string ascii;
  } cases[] = {
      {"  operation x \n", "operation x", "operation x"},
      {"\t\v\f\r", "", ""},
      {"", "", ""},
      {"\xE3\x80\x80"
       "x"
       "\xC2\xA0",
       "x",
       "\xE3\x80\x80"
       "x"
       "\xC2\xA0"},  // U+3000, U+00A0
      {"\xC2\x85"
       "a b"
       "\xE2\x80\xA8",
       "a b",
       "\xC2\x85"
       "a b"
       "\xE2\x80\xA8"},  // NEL, LINE SEPARATOR
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},                                               // ZERO WIDTH SPACE is no space
      {" \xEF\xBB\xBF ", "\xEF\xBB\xBF", "\xEF\xBB\xBF"},  // nor is the byte order mark
      {"\x1F"
       "x"
       "\x1C",
       "x",
       "\x1F"
       "x"
       "\x1C"},  // separators count as space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.text));
    EXPECT_EQ(trim_unicode_space(c.text), c.unicode);
    EXPECT_EQ(trim_ascii_space(c.text), c.ascii);
  }
}

}  // namespace
}  // namespace corvane
