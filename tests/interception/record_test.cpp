// The record texts: what the agent splits them into, and that the relay's words appear only where they lead.
#include "zvmpi/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "relay_reader.h"

namespace corvane::zvmpi {
namespace {

using corvane::testing::sort_like_relay;
using corvane::testing::strict_pairs;

// One row of the table. The rank is not part of it: the loop formats each row for rank 3, so each
// expected text has to say rank:3.
struct TraceCase {
  const char* name;
  CallInfo info;
  const char* expected;
};

// A field the row leaves unset gives no pair, while a zero that was set is written, as tag:0 and
// comm:0 in the null peer row show. The two times are the exception: start_us and dur_us close
// each text even when the row names neither.
TEST(RecordTest, TraceTextForEachShapeOfCall) {
  const TraceCase cases[] = {
      {"send",
       {.call = "MPI_Send", .peer = 4, .tag = 7, .comm = 0, .bytes = 8192, .start_us = 1700, .dur_us = 12},
       "operation:MPI_Send;rank:3;peer:4;tag:7;comm:0;bytes:8192;start_us:1700;dur_us:12"},
      {"wildcard receive",
       {.call = "MPI_Recv", .peer = ANY_SOURCE, .tag = ANY_TAG, .comm = 5, .start_us = 1, .dur_us = 2},
       "operation:MPI_Recv;rank:3;peer:any;tag:any;comm:5;start_us:1;dur_us:2"},
      {"null peer",
       {.call = "MPI_Send", .peer = PROC_NULL, .tag = 0, .comm = 0},
       "operation:MPI_Send;rank:3;peer:none;tag:0;comm:0;start_us:0;dur_us:0"},
      {"send-receive",
       {.call = "MPI_Sendrecv", .peer = 1, .source = 2, .tag = 9, .comm = 0, .bytes = 8},
       "operation:MPI_Sendrecv;rank:3;peer:1;source:2;tag:9;comm:0;bytes:8;start_us:0;dur_us:0"},
      {"collective with root",
       {.call = "MPI_Bcast", .comm = 0, .root = 2, .bytes = 64, .start_us = 5, .dur_us = 6},
       "operation:MPI_Bcast;rank:3;comm:0;root:2;bytes:64;start_us:5;dur_us:6"},
      {"completion",
       {.call = "MPI_Waitall", .request_call = "MPI_Irecv", .peer = 0, .tag = 1, .comm = 0, .bytes = 4, .count = 2},
       "operation:MPI_Waitall;rank:3;request:MPI_Irecv;peer:0;tag:1;comm:0;bytes:4;count:2;start_us:0;dur_us:0"},
      {"failed call",
       {.call = "MPI_Barrier", .comm = 0, .error = 5},
       "operation:MPI_Barrier;rank:3;comm:0;error:5;start_us:0;dur_us:0"},
      {"negative duration is written as it is",
       {.call = "MPI_Barrier", .start_us = -1, .dur_us = -2},
       "operation:MPI_Barrier;rank:3;start_us:-1;dur_us:-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The string takes its own copy within this statement, so the checks below do not depend on
    // how long the result of format_trace lives.
    std::string text(format_trace(3, c.info).view());
    // The whole text is compared, so the order of the pairs counts as well as their values.
    EXPECT_EQ(text, c.expected);
    // What the agent makes of it: one trace, every piece a pair.
    auto sorted = sort_like_relay({text});
    ASSERT_EQ(sorted.traces.size(), 1u);
    EXPECT_EQ(sorted.traces[0], text);
    EXPECT_TRUE(strict_pairs(text).has_value());
  }
}

// The record opens with a bare word instead of a pair. That word is what sorts it among the
// deadlocks, and it must be gone before the rest can be read strictly as pairs.
TEST(RecordTest, DeadlockRecordBecomesPairsAfterTheRelayCutsItsWord) {
  CallInfo info{.call = "MPI_Recv", .peer = 1, .tag = 0, .comm = 0};
  std::string text(format_deadlock(0, info, 12).view());
  EXPECT_EQ(text, "deadlock;rank:0;call:MPI_Recv;peer:1;tag:0;comm:0;waited_s:12");

  auto sorted = sort_like_relay({text});
  ASSERT_EQ(sorted.deadlocks.size(), 1u);
  EXPECT_TRUE(sorted.traces.empty());
  auto pairs = strict_pairs(sorted.deadlocks[0]);
  ASSERT_TRUE(pairs.has_value());
  // Comparing the whole map makes a missing or an extra key fail, so start_us and dur_us must not
  // appear here as they do in a trace.
  EXPECT_EQ(*pairs,
            (std::map<std::string, std::string>{
                {"rank", "0"}, {"call", "MPI_Recv"}, {"peer", "1"}, {"tag", "0"}, {"comm", "0"}, {"waited_s", "12"}}));
}

// Nothing stands between the two texts: the first ends in dur_us:0 and operation: follows
// directly. The split therefore has to find the second record by its opening key, which the drop
// notice shares with the traces.
TEST(RecordTest, RecordsRunTogetherSplitBackIntoTheSameRecords) {
  std::string first(format_trace(1, {.call = "MPI_Send", .peer = 2}).view());
  std::string second(format_drop_notice(1, 17).view());
  EXPECT_EQ(second, "operation:records_dropped;rank:1;count:17");
  auto sorted = sort_like_relay({first + second});
  EXPECT_EQ(sorted.traces, (std::vector<std::string>{first, second}));
}

TEST(RecordTest, AFullBufferLeavesOutWholePairsOnly) {
  RecordText text;
  text.add("operation", "MPI_Send");
  const std::string long_value(100, 'v');
  // Each pair needs 104 characters besides its separator, so twenty ask for over 2,080. Pairs are
  // left out only while CAPACITY is below that.
  for (int i = 0; i < 20; ++i) text.add("key", long_value);
  text.add_rank("peer", 3);

  EXPECT_LE(text.view().size(), RecordText::CAPACITY);
  auto pairs = strict_pairs(std::string(text.view()));
  ASSERT_TRUE(pairs.has_value()) << text.view();
  EXPECT_EQ(pairs->at("operation"), "MPI_Send");
  // A short pair still fits after long ones were left out.
  EXPECT_EQ(pairs->at("peer"), "3");
}

TEST(RecordTest, ExtremeNumbersAreWrittenInFull) {
  CallInfo info{.call = "MPI_Sendrecv_replace",
                .peer = INT32_MIN,
                .source = INT32_MAX,
                .tag = INT32_MAX,
                .comm = INT32_MIN,
                .root = INT32_MAX,
                .bytes = INT64_MIN,
                .count = INT32_MIN,
                .error = INT32_MAX,
                .start_us = INT64_MAX,
                .dur_us = INT64_MIN};
  std::string text(format_trace(INT32_MAX, info).view());
  auto pairs = strict_pairs(text);
  ASSERT_TRUE(pairs.has_value());
  // Twelve is each field of the record but the request, which is unset here. A pair dropped for
  // want of room would lower the count, so this also checks that such long numbers fit together.
  EXPECT_EQ(pairs->size(), 12u);
  // INT64_MIN has no positive counterpart in 64 bits, so its digits cannot be had by simply
  // negating it first.
  EXPECT_EQ(pairs->at("bytes"), "-9223372036854775808");
  EXPECT_EQ(pairs->at("start_us"), "9223372036854775807");
}

}  // namespace
}  // namespace corvane::zvmpi
