// The repeat limit of relayed text in the log: how it counts what it holds back.
#include <gtest/gtest.h>

#include <string>

#include "relay/relayed_text.h"

namespace corvane {
namespace {

TEST(RepeatLimit, LetsThroughTheFirstLinesOfAPeriodAndCountsTheRest) {
  using namespace std::chrono_literals;
  RepeatLimit limit(2, 60s);
  Clock::time_point t0{};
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
