// The trace pool: a bounded ring that keeps the newest traces and hands out the oldest first.
#include "relay/trace_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

TEST(TracePool, GivesTextsBackInTheOrderTheyCameIn) {
  TracePool pool(5);
  for (const char* text : {"a", "b", "c"}) pool.append(text);
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.pop(), "a");
  pool.append("d");
  EXPECT_EQ(pool.pop(), "b");
  EXPECT_EQ(pool.pop(), "c");
  EXPECT_EQ(pool.pop(), "d");
  EXPECT_EQ(pool.size(), 0u);
}

TEST(TracePool, PopOnEmptyPoolGivesNothingAndChangesNothing) {
  TracePool pool(3);
  EXPECT_EQ(pool.pop(), std::nullopt);
  EXPECT_EQ(pool.size(), 0u);
  pool.append("x");
  EXPECT_EQ(pool.pop(), "x");
  EXPECT_EQ(pool.pop(), std::nullopt);
  EXPECT_EQ(pool.size(), 0u);
}

TEST(TracePool, FullPoolDropsTheOldest) {
  TracePool pool(100);
  for (int i = 0; i < 101; ++i) pool.append("trace " + std::to_string(i));
  EXPECT_EQ(pool.size(), 100u);
  EXPECT_EQ(pool.pop(), "trace 1");
  // Wrapping round the ring many times keeps the newest in order.
  for (int i = 101; i < 1000; ++i) pool.append("trace " + std::to_string(i));
  EXPECT_EQ(pool.size(), 100u);
  for (int i = 900; i < 1000; ++i) ASSERT_EQ(pool.pop(), "trace " + std::to_string(i));
  EXPECT_EQ(pool.size(), 0u);
}

TEST(TracePool, CapacityZeroStaysEmpty) {
  TracePool pool(0);
  pool.append("lost");
  pool.append("");
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.pop(), std::nullopt);
}

// An empty text is a text: it is told apart from an empty pool.
TEST(TracePool, EmptyTextIsStoredAndCounted) {
  TracePool pool(2);
  pool.append("");
  pool.append("after");
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.pop(), std::optional<std::string>(""));
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.pop(), "after");
  EXPECT_EQ(pool.pop(), std::nullopt);
}

TEST(TracePool, ConcurrentAppendsLoseNothingBeyondCapacity) {
  constexpr int WRITERS = 8;
  constexpr int PER_WRITER = 5000;
  // Large enough to hold everything: every text must come out exactly once, each writer's in its own order.
  TracePool pool(WRITERS * PER_WRITER);
  TracePool small(16);
  std::atomic<bool> over_capacity{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < PER_WRITER; ++i) {
        pool.append(std::to_string(w) + ":" + std::to_string(i));
        small.append("x");
        if (small.size() > 16) over_capacity = true;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_FALSE(over_capacity);
  EXPECT_EQ(small.size(), 16u);
  ASSERT_EQ(pool.size(), static_cast<std::size_t>(WRITERS * PER_WRITER));
  std::vector<int> next(WRITERS, 0);
  while (auto popped = pool.pop()) {
    const std::string& text = *popped;
    auto colon = text.find(':');
    int w = std::stoi(text.substr(0, colon));
    ASSERT_EQ(std::stoi(text.substr(colon + 1)), next[static_cast<std::size_t>(w)]++) << text;
  }
  for (int count : next) EXPECT_EQ(count, PER_WRITER);
}

}  // namespace
}  // namespace corvane
