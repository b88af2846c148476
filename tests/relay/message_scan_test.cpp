// What the relay finds in a message: its verdict on UTF-8 and the places of the words, for the vectorised checks the
// relay uses and the scalar reference alike, at every alignment the blocks can meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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

// The relay's vectorised checks, put together into the form of the reference's one scan.
void fast_scan(std::string_view text, MessageScan& scan) {
  scan.clear();
  if (std::optional<std::size_t> bad = find_invalid_utf8(text)) {
    scan.valid = false;
    scan.bad_offset = *bad;
    return;
  }
  LastPlaces last;
  find_last_places(text, "operation", std::string_view::npos, last);
  scan.operations = last.places;
  find_last_places(text, "deadlock", std::string_view::npos, last);
  scan.deadlocks = last.places;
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
      expect_scan(fast_scan, c);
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
    fast_scan(text, fast);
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

// A read of thousands of traces: the search from the end stops once it has the pieces asked for, and what it found is
// the tail of what the whole scan finds. Empty pieces (words back to back) do not count; the ends and the long runs
// between the words meet the blocks at every alignment.
TEST(MessageScan, LastPlacesStopAtTheAskedNonEmptyPieces) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t pieces;
    std::vector<std::size_t> places;
    bool complete;
  } cases[] = {
      {"no word", padded("rank:1", 80), 5, {}, true},
      {"fewer pieces than asked", "operation:a;operation:b", 5, {0, 12}, true},
      {"stops at the asked count", "operation:a;operation:b;operation:c", 2, {12, 24}, false},
      {"the last piece is empty", "operation:a;operation:b;operation", 2, {0, 12, 24}, false},
      {"words back to back count once", "x:1operationoperation:b", 1, {12}, false},
      {"back to back, asked for two", "x:1operationoperation:b", 2, {3, 12}, true},
      {"zero pieces still tells whether the word is there", padded("operation", 70) + "operation", 0, {70}, false},
      {"a word in the first bytes only", "operation" + padded(":", 100), 1, {0}, false},
  };
  for (const auto& c : cases) {
    for (std::size_t shift = 0; shift < 16; ++shift) {
      SCOPED_TRACE(std::string(c.name) + ", shift " + std::to_string(shift));
      std::string text = std::string(shift, ' ') + c.text;
      LastPlaces last;
      find_last_places(text, "operation", c.pieces, last);
      std::vector<std::size_t> expected;
      for (auto place : c.places) expected.push_back(place + shift);
      EXPECT_EQ(last.places, expected);
      EXPECT_EQ(last.complete, c.complete);
    }
  }
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "operation:seq:" + std::to_string(i) + ";";
  MessageScan whole;
  scan_message_scalar(many, whole);
  LastPlaces last;
  find_last_places(many, "operation", 100, last);
  EXPECT_FALSE(last.complete);
  ASSERT_EQ(last.places.size(), 100u);
  EXPECT_TRUE(std::equal(last.places.begin(), last.places.end(), whole.operations.end() - 100));
}

}  // namespace
}  // namespace corvane
