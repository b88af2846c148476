// The corvane server's JSON text form: separators, member order, numbers, and the escaping of every kind of
// character, including text that is not valid UTF-8.
#include "reports/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace corvane {
namespace {

// Pins down the exact text that to_json_text gives for a value. The first three tests run tables
// of a name, a value and the expected text, with the name put into the trace so that a failure
// shows its row. Expected texts are mostly raw strings, so a backslash in them is a real character
// of the output. The last test goes the other way and parses the text back, which the tables alone
// do not cover.
struct Case {
  const char* name;
  Json value;
  std::string text;
};

// Assigns the members one by one in the order given, which the insertion-order case relies on. A
// repeated key would overwrite the earlier value.
Json object_of(std::initializer_list<std::pair<std::string, Json>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

TEST(JsonText, WritesEachKindOfValueInTheOneForm) {
  // The two 64-bit limits would lose digits if numbers went through a double, which holds integers
  // exactly only up to 53 bits.
  const Case cases[] = {
      {"empty object", Json::object(), "{}"},
      {"empty array", Json::array(), "[]"},
      {"null", Json(nullptr), "null"},
      {"true", Json(true), "true"},
      {"false", Json(false), "false"},
      {"zero", Json(0), "0"},
      {"negative", Json(-17), "-17"},
      {"int64 min", Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"fraction", Json(1.5), "1.5"},
      {"empty text", Json(""), R"("")"},
      {"array separators", Json::array({1, "a", nullptr, false}), R"([1, "a", null, false])"},
      {"members keep insertion order", object_of({{"zeta", 1}, {"alpha", 2}, {"mid", 3}}),
       R"({"zeta": 1, "alpha": 2, "mid": 3})"},
      {"nesting",
       object_of(
           {{"a", object_of({{"b", Json::array()}, {"c", Json::object()}})}, {"d", Json::array({Json::array({1})})}}),
       R"({"a": {"b": [], "c": {}}, "d": [[1]]})"},
      {"keys are escaped too", object_of({{"k\"e\ny", 1}}), R"({"k\"e\ny": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json_text(c.value), c.text);
  }
}

TEST(JsonText, EscapesTextsIntoPureAscii) {
  // The NUL case gives its length, since a plain literal would end at the NUL. For the surrogate
  // pair, U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give d83d and its lower ten,
  // 0x200, give de00.
  const Case cases[] = {
      {"quote and reverse solidus", Json("a\"b\\c"), R"("a\"b\\c")"},
      {"solidus stays", Json("/plugin/a/"), R"("/plugin/a/")"},
      {"short escapes", Json("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
      {"NUL", Json(std::string("a\0b", 3)), R"("a\u0000b")"},
      {"other control characters", Json("\x01\x0b\x1f"), R"("\u0001\u000b\u001f")"},
      {"printable edges", Json(" ~"), R"(" ~")"},
      {"DEL", Json("\x7f"), R"("\u007f")"},
      {"Latin-1", Json("caf\xc3\xa9"), R"("caf\u00e9")"},
      {"lowercase hex", Json("\xe2\x82\xac"), R"("\u20ac")"},
      {"last BMP code point", Json("\xef\xbf\xbf"), R"("\uffff")"},
      {"above U+FFFF as a surrogate pair", Json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
      {"highest code point", Json("\xf4\x8f\xbf\xbf"), R"("\udbff\udfff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json_text(c.value), c.text);
  }
}

TEST(JsonText, ReplacesEachBadUtf8SequenceWithOneReplacementCharacter) {
  // A sequence cut short but valid so far, such as e2 82, becomes one replacement. In ed a0 80 the
  // second byte may not follow ed, so no valid start is longer than one byte and three
  // replacements come out.
  const Case cases[] = {
      {"lone continuation byte", Json("a\x80z"), R"("a\ufffdz")"},
      {"invalid byte", Json("\xff"), R"("\ufffd")"},
      {"truncated sequence at the end", Json("a\xe2\x82"), R"("a\ufffd")"},
      {"truncated sequence before ASCII", Json("\xe2\x82z"), R"("\ufffdz")"},
      {"overlong solidus", Json("\xc0\xaf"), R"("\ufffd\ufffd")"},
      {"encoded surrogate", Json("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", Json("\xf4\x90\x80\x80"), R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"good text around a bad byte", Json("\xc3\xa9\xfe\xc3\xa9"), R"("\u00e9\ufffd\u00e9")"},
      {"in a key", object_of({{"k\xff", "v"}}), R"({"k\ufffd": "v"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json_text(c.value), c.text);
  }
}

// Whatever goes in, what comes out is one line of ASCII that any JSON reader reads back to the same value.
TEST(JsonText, ReadsBackToTheSameValue) {
  Json value = object_of({
      {"task_name", "job-1"},
      {"list", Json::array({object_of({{"msg", "line\none\t\"quoted\" \xe2\x82\xac \xf0\x9f\x98\x80 \x01"}}), nullptr,
                            42, -1, true})},
      {"empty", Json::object()},
  });
  std::string text = to_json_text(value);
  for (char c : text) {
    // The lower bound also shuts out line breaks. Where char is signed, bytes from 0x80 up are
    // negative and fail it too.
    ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << "byte " << static_cast<int>(static_cast<unsigned char>(c));
  }
  // Holds because the texts above are valid UTF-8; a bad byte would come back as U+FFFD instead.
  EXPECT_EQ(Json::parse(text), value);
}

}  // namespace
}  // namespace corvane
