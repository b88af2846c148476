// The one escaper of outside text: what the log's form and the terminal's form escape, and where a long text is cut.
#include "startup/escape.h"

#include <gtest/gtest.h>

#include <string>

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
      {"a broken sequence does not hide a control", "\xe2\n\xf0\x9f\x1b", all, "\xe2\\x0a\xf0\x9f\\x1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown = escape_for_log(c.text, c.max_size);
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(shown.size(), c.max_size);
  }
}

TEST(EscapeForTerminal, WhiteSpaceBecomesBlanksAndOtherControlsStayVisible) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\tb\nc\rd", "a b c d"},
      {"\x1b[1mbold\x1b[0m", "\\x1b[1mbold\\x1b[0m"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\x9b31m"},                                    // U+009B, a C1 control
      {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},  // letters and a no-break space stay
      {"cut\xc2", "cut\xc2"},                            // a lone lead byte at the end
      {"\xe2\x1b[2J", "\xe2\\x1b[2J"},                     // a broken sequence does not hide a control
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(escape_for_terminal(c.text), c.shown);
  }
}

}  // namespace
}  // namespace corvane
