// The trace pool's one-lock append of a whole message's traces, and the relay's use of it: the outcome is that of
// appending the traces one after the other, also when one message holds more traces than the pool has room for.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "relay/wire.h"
#include "relay/trace_pool.h"

namespace corvane {
namespace {

using Texts = std::vector<std::string>;

Texts drain(TracePool& pool) {
  Texts texts;
  while (auto text = pool.pop()) texts.push_back(std::move(*text));
  return texts;
}

TEST(TracePoolAppendAll, KeepsWhatAppendingOneByOneWouldKeep) {
  struct Case {
    const char* name;
    std::size_t capacity;
    Texts before;
    Texts batch;
    Texts expected;
  } cases[] = {
      {"room for all", 5, {"a"}, {"b", "c"}, {"a", "b", "c"}},
      {"fills the pool exactly", 3, {"a"}, {"b", "c"}, {"a", "b", "c"}},
      {"pushes out the oldest", 3, {"a", "b"}, {"c", "d"}, {"b", "c", "d"}},
      {"longer than the pool", 3, {"a"}, {"b", "c", "d", "e", "f"}, {"d", "e", "f"}},
      {"empty batch", 2, {"a", "b"}, {}, {"a", "b"}},
      {"empty texts count", 2, {}, {"", "x", ""}, {"x", ""}},
      {"capacity zero", 0, {}, {"a", "b"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TracePool pool(c.capacity);
    for (const auto& text : c.before) pool.append(text);
    pool.append_all("", std::vector<std::string_view>(c.batch.begin(), c.batch.end()));
    EXPECT_EQ(pool.size(), c.expected.size());
    EXPECT_EQ(drain(pool), c.expected);
  }
}

TEST(TracePoolAppendAll, MessageOfMoreTracesThanThePoolKeepsTheNewestInOrder) {
  TracePool pool(100);
  pool.append("operation:old");
  std::string message;
  for (int i = 0; i < 250; ++i) message += "operation:seq:" + std::to_string(i) + ";";
  TextList status, deadlock;
  SortScratch scratch;
  handle_message(message, scratch, pool, status, deadlock);
  Texts expected;
  for (int i = 150; i < 250; ++i) expected.push_back("operation:seq:" + std::to_string(i) + ";");
  EXPECT_EQ(drain(pool), expected);
}

}  // namespace
}  // namespace corvane
