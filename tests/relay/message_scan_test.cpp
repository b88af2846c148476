// The one-pass scan of a relay message: its verdict on UTF-8 and the places of the words, for the vectorised path
// and the scalar reference alike, at every alignment the blocks can meet.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "relay/message_scan.h"

namespace corvane {
namespace {

struct ScanCase {
  const char* name;
  std::string text;
  bool valid;
  std::size_t bad_offset;
  std::vector<std::size_t> operations;
  std::vector<std::size_t> deadlocks;
};

std::string padded(std::string_view head, std::size_t size) {
  std::string text(head);
  text.resize(size, '.');
  return text;
}

void expect_scan(void (*scan_fn)(std::string_view, MessageScan&), const ScanCase& c) {
  // The same text at each offset within a block, and after a non-ASCII character that the scalar steps take.
  for (std::string prefix : {std::string(), std::string("\xc3\xa9")}) {
    for (std::size_t shift = 0; shift < 16; ++shift) {
      SCOPED_TRACE("shift " + std::to_string(shift) + (prefix.empty() ? "" : " after a non-ASCII character"));
      std::string text = std::string(shift, ' ') + prefix + c.text;
      MessageScan scan;
      scan_fn(text, scan);
      std::size_t base = shift + prefix.size();
      auto moved = [&](const std::vector<std::size_t>& places) {
        std::vector<std::size_t> out;
        for (auto place : places) out.push_back(place + base);
        return out;
      };
      EXPECT_EQ(scan.valid, c.valid);
      if (!c.valid) {
        EXPECT_EQ(scan.bad_offset, c.bad_offset + base);
        continue;
      }
      EXPECT_EQ(scan.operations, moved(c.operations));
      EXPECT_EQ(scan.deadlocks, moved(c.deadlocks));
    }
  }
}

TEST(MessageScan, ValidityAndWordPlaces) {
  const ScanCase cases[] = {
      {"no word", "rank:1;status:0", true, 0, {}, {}},
      {"words back to back", "operationoperationdeadlock", true, 0, {0, 9}, {18}},
      {"words across a block's end", padded("", 12) + "operation" + padded("", 20) + "deadlock", true, 0, {12}, {41}},
      {"near misses", "operatio operatioN Operation deadloc deadlocK", true, 0, {}, {}},
      {"words beside non-ASCII", "\xe2\x82\xac" "operation\xf0\x9f\x98\x80" "deadlock\xc3\xa9", true, 0, {3}, {16}},
      {"a word in the short tail", "xoperation", true, 0, {1}, {}},
      {"a long ASCII run", padded("operation", 100) + "deadlock" + padded("", 50), true, 0, {0}, {100}},
      {"overlong form", padded("operation", 40) + "\xc0\xaf", false, 40, {}, {}},
      {"surrogate", "abc\xed\xa0\x80", false, 3, {}, {}},
      {"cut sequence at the end", padded("", 31) + "\xe2\x82", false, 31, {}, {}},
      {"stray continuation byte", "operation\x80", false, 9, {}, {}},
      {"above U+10FFFF", padded("", 17) + "\xf4\x90\x80\x80", false, 17, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("fast");
      expect_scan(scan_message, c);
    }
    {
      SCOPED_TRACE("scalar");
      expect_scan(scan_message_scalar, c);
    }
  }
}

// Random texts made of the words, their near misses, ASCII, well-formed and ill-formed sequences: the fast path
// gives what the scalar one gives. This is the check that the NEON path gets on aarch64.
TEST(MessageScan, FastPathEqualsScalarOnRandomTexts) {
  const std::vector<std::string> parts = {"operation", "deadlock", "operatio", "peration", "eadlock", "o", "n", "d",
                                          "k", ";", ":", " ", "rank=1", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                          "\xc2\x85", "\x80", "\xc0\xaf", "\xed\xa0\x80", "\xff"};
  std::mt19937 random(20261216);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    std::size_t length = random() % 60;
    // Mostly well-formed texts, so that the word places are compared too.
    bool ascii_words_only = round % 3 != 0;
    for (std::size_t i = 0; i < length; ++i) {
      std::size_t pick = random() % (ascii_words_only ? 17 : parts.size());
      text += parts[pick];
    }
    MessageScan fast, scalar;
    scan_message(text, fast);
    scan_message_scalar(text, scalar);
    SCOPED_TRACE(::testing::PrintToString(text));
    ASSERT_EQ(fast.valid, scalar.valid);
    if (!fast.valid) {
      ASSERT_EQ(fast.bad_offset, scalar.bad_offset);
      continue;
    }
    ASSERT_EQ(fast.operations, scalar.operations);
    ASSERT_EQ(fast.deadlocks, scalar.deadlocks);
  }
}

}  // namespace
}  // namespace corvane
