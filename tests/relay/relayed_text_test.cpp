// Relayed text in the log: what is escaped, where a long text is cut, and how the repeat limit counts.
#include <gtest/gtest.h>

#include <string>

#include "relay/relayed_text.h"

namespace corvane {
namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::size_t max_size;
  std::string shown;
};

TEST(EscapeForLog, ControlCharactersAreEscapedAndLongTextsCut) {
  const std::size_t all = std::string::npos;
  const EscapeCase cases[] = {
      {"plain text stands", R"({"task_name": "t\"x", "msg": "a\\b"})", all, R"({"task_name": "t\"x", "msg": "a\\b"})"},
      {"a forged line stays on this one", "x\n[2026-12-16 04:00:00,000] [ERROR] forged\r",
       all, "x\\x0a[2026-12-16 04:00:00,000] [ERROR] forged\\x0d"},
      {"terminal escape and DEL", "\x1b[31mred\x7f\t", all, "\\x1b[31mred\\x7f\\x09"},
      {"C1 controls in UTF-8", "a\xc2\x9b" "2J\xc2\x85z", all, "a\\u009b2J\\u0085z"},
      {"other non-ASCII stands", "\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80", all, "\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a NUL byte", std::string("a\0b", 3), all, "a\\x00b"},
      {"fits exactly", "abcdef", 6, "abcdef"},
      {"cut with an ellipsis", "abcdefg", 6, "abc..."},
      {"never inside an escape", "ab\ncdefg", 7, "ab..."},
      {"never inside a character", "ab\xe2\x82\xac" "cdef", 7, "ab..."},
      {"empty", "", 6, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown = escape_for_log(c.text, c.max_size);
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(shown.size(), c.max_size);
  }
}

TEST(RepeatLimit, LetsThroughTheFirstLinesOfAPeriodAndCountsTheRest) {
  using namespace std::chrono_literals;
  RepeatLimit limit(2, 60s);
  RepeatLimit::Clock::time_point t0{};
  t0 += 1000s;
  EXPECT_TRUE(limit.allow(t0));
  EXPECT_TRUE(limit.allow(t0 + 1s));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.allow(t0 + 2s));
  EXPECT_EQ(limit.held_back(t0 + 59s), 0u) << "given only once the period is over";
  EXPECT_EQ(limit.held_back(t0 + 60s), 5u);
  EXPECT_EQ(limit.held_back(t0 + 61s), 0u) << "given once";
  EXPECT_TRUE(limit.allow(t0 + 61s)) << "a new period lets lines through again";
  EXPECT_TRUE(limit.allow(t0 + 62s));
  EXPECT_FALSE(limit.allow(t0 + 63s));
  EXPECT_TRUE(limit.allow(t0 + 200s)) << "the held line is kept for the report";
  EXPECT_EQ(limit.held_back(t0 + 200s), 1u);
}

}  // namespace
}  // namespace corvane
