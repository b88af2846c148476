// The queue and writer between MPI calls and the relay, against a real listening socket: records arrive whole and
// in order, deadlock records get reads of their own, and a full buffer, a slow, deaf or vanished relay cost records
// but never hold the caller.
#include "zvmpi/sink.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "relay_reader.h"
#include "startup/unix_connect.h"
#include "startup/unix_socket.h"
#include "support/temp_dir.h"
#include "zvmpi/record.h"

namespace corvane::zvmpi {
namespace {

using corvane::testing::RelayReader;
using corvane::testing::sort_like_relay;
using namespace std::chrono_literals;

CallInfo call(int n) { return {.call = "MPI_Send", .peer = n}; }

// The way a wrapper pushes: its call timed by two ticks of the call path's clock.
bool push(RecordSink& sink, int n) {
  Ticks now = ticks();
  return sink.push_trace(call(n), now, now);
}

// A trace less its times, which come from the clock: start_us and dur_us are its last pairs.
std::string untimed(std::string_view trace) { return std::string(trace.substr(0, trace.find(";start_us:"))); }
std::vector<std::string> untimed(const std::vector<std::string>& traces) {
  std::vector<std::string> out;
  for (const auto& trace : traces) out.push_back(untimed(trace));
  return out;
}
std::string trace(int n, int rank = 0) { return untimed(format_trace(rank, call(n)).view()); }

class SinkTest : public ::testing::Test {
 protected:
  corvane::testing::TempDir dir;
  std::string path = dir / "server.sock";
};

TEST_F(SinkTest, RecordsArriveWholeAndInOrder) {
  RelayReader relay(path);
  auto sink = open_sink(path, 0, {.flush_period = 5ms, .traces_per_round = SinkOptions::SEND_ALL});
  ASSERT_TRUE(sink);
  std::vector<std::string> pushed;
  for (int i = 0; i < 500; ++i) {
    pushed.push_back(trace(i));
    ASSERT_TRUE(push(*sink, i));
  }
  ASSERT_TRUE(relay.wait_until([&](const auto& s) { return sort_like_relay(s.messages).traces.size() >= 500; }));
  auto state = relay.state();
  auto traces = sort_like_relay(state.messages).traces;
  EXPECT_EQ(untimed(traces), pushed);
  for (const auto& record : traces) EXPECT_TRUE(corvane::testing::strict_pairs(record)) << record;
  EXPECT_EQ(state.blank, 0);
  EXPECT_EQ(sink->dropped(), 0u);
}

TEST(SplitIntoChunksTest, ChunksAreRunsOfWholeRecords) {
  // Records of 3, 5, 2 and 7 bytes.
  const std::string batch = "aaabbbbbccddddddd";
  const std::vector<std::uint32_t> ends{3, 8, 10, 17};
  const struct {
    std::size_t chunk_bytes;
    std::vector<std::string> expected;
  } cases[] = {
      {100, {"aaabbbbbccddddddd"}},
      {17, {"aaabbbbbccddddddd"}},
      {10, {"aaabbbbbcc", "ddddddd"}},
      {8, {"aaabbbbb", "cc", "ddddddd"}},
      {7, {"aaa", "bbbbbcc", "ddddddd"}},
      // Records longer than a chunk go alone, whole.
      {4, {"aaa", "bbbbb", "cc", "ddddddd"}},
      {1, {"aaa", "bbbbb", "cc", "ddddddd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk_bytes);
    std::vector<std::string> got;
    std::size_t records = 0;
    for (const auto& chunk : split_into_chunks(batch, ends, c.chunk_bytes)) {
      got.emplace_back(chunk.bytes);
      records += chunk.records;
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(records, ends.size());
  }
  EXPECT_TRUE(split_into_chunks("", {}, 10).empty());
}

TEST_F(SinkTest, SmallChunksDeliverEverythingInOrder) {
  RelayReader relay(path);
  auto sink = open_sink(path, 0, {.chunk_bytes = 300, .flush_period = 1h, .traces_per_round = SinkOptions::SEND_ALL});
  ASSERT_TRUE(sink);
  std::vector<std::string> pushed;
  for (int i = 0; i < 200; ++i) {
    pushed.push_back(trace(i));
    push(*sink, i);
  }
  sink->stop(10s);
  EXPECT_EQ(untimed(sort_like_relay(relay.after_all_closed().messages).traces), pushed);
}

// A thread that laps the writer loses its oldest records, not its newest (the relay keeps the newest too): what is
// lost is counted, and the count reaches the relay after the records that survived. The writer sleeps for an hour,
// so what it has not taken before its first sleep waits in the ring until stop(); on a slow machine it may take a
// few records before that sleep.
TEST_F(SinkTest, LappedRingKeepsTheNewestAndReportsWhatItLost) {
  RelayReader relay(path);
  auto sink = open_sink(path, 7, {.capacity_records = 10, .flush_period = 1h});
  ASSERT_TRUE(sink);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(push(*sink, i));

  sink->stop(10s);
  auto traces = untimed(sort_like_relay(relay.after_all_closed().messages).traces);
  const std::string report_prefix = "operation:records_dropped;rank:7;count:";
  std::size_t reported = 0;
  std::vector<std::string> kept;
  for (const auto& record : traces) {
    if (record.rfind(report_prefix, 0) == 0) {
      reported += std::stoul(record.substr(report_prefix.size()));
    } else {
      kept.push_back(record);
    }
  }
  EXPECT_EQ(kept.size() + reported, 100u);
  EXPECT_EQ(sink->dropped(), reported);
  // The ring holds at least its capacity: those, the newest, arrive.
  ASSERT_GE(kept.size(), 10u);
  ASSERT_LT(kept.size(), 100u);
  std::vector<std::string> newest(kept.end() - 10, kept.end());
  std::vector<std::string> expected;
  for (int i = 90; i < 100; ++i) expected.push_back(trace(i, 7));
  EXPECT_EQ(newest, expected);
  ASSERT_FALSE(traces.empty());
  EXPECT_EQ(traces.back().rfind(report_prefix, 0), 0u) << traces.back();
}

TEST_F(SinkTest, DeadlockRecordIsNeverReadTogetherWithTraces) {
  // A slow relay, and one that lags more than a second behind: a deadlock record that shared a read with the
  // traces around it would be filed by the relay as part of a group trace, and lost.
  for (auto lag : {100ms, 1500ms}) {
    SCOPED_TRACE(lag.count());
    corvane::testing::TempDir own;
    std::string socket_path = own / "server.sock";
    RelayReader relay(socket_path, {.read_pause = lag});
    auto sink = open_sink(socket_path, 0, {.flush_period = 1ms, .traces_per_round = SinkOptions::SEND_ALL});
    ASSERT_TRUE(sink);
    const std::string deadlock(format_deadlock(0, {.call = "MPI_Recv", .peer = 1}, 3).view());
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 20; ++i) push(*sink, i);
      sink->push_deadlock(deadlock);
      for (int i = 0; i < 20; ++i) push(*sink, i);
    }
    ASSERT_TRUE(relay.wait_until([](const auto& s) { return sort_like_relay(s.messages).deadlocks.size() == 3; }));
    sink->stop(30s);
    auto state = relay.after_all_closed();
    auto sorted = sort_like_relay(state.messages);
    EXPECT_EQ(sorted.deadlocks, std::vector<std::string>(3, deadlock.substr(std::string("deadlock").size())));
    EXPECT_EQ(sorted.traces.size(), 120u);
    for (const auto& record : sorted.traces) EXPECT_EQ(record.find("deadlock"), std::string::npos) << record;
    EXPECT_EQ(state.accepted, 2) << "one connection for the traces, one for the deadlock records";
    EXPECT_EQ(sink->dropped(), 0u);
  }
}

TEST_F(SinkTest, VanishedRelayStopsTheSinkWithoutHarm) {
  RelayReader relay(path);
  auto sink = open_sink(path, 0, {.flush_period = 1ms});
  ASSERT_TRUE(sink);
  push(*sink, 1);
  ASSERT_TRUE(relay.wait_until([](const auto& s) { return !s.messages.empty(); }));
  relay.close_connections();
  // Writes now fail with a broken pipe, which must neither raise SIGPIPE nor keep the sink accepting.
  ASSERT_TRUE(relay.wait_until(
      [&](const auto&) {
        push(*sink, 2);
        return !push(*sink, 3);
      },
      30s));
  sink->stop(1s);
}

// A chatty rank gathers thousands of traces in a period, of which the local master's pool keeps the newest 100: only
// those go out, and nothing is reported as dropped. The writer may take a few records in a round of its own before
// its first hour-long sleep; each round sends its own newest.
TEST_F(SinkTest, ARoundSendsOnlyItsNewestTraces) {
  RelayReader relay(path);
  auto sink = open_sink(path, 3, {.flush_period = 1h, .traces_per_round = 100});
  ASSERT_TRUE(sink);
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(push(*sink, i));
  sink->stop(10s);
  auto traces = untimed(sort_like_relay(relay.after_all_closed().messages).traces);
  ASSERT_GE(traces.size(), 100u);
  ASSERT_LE(traces.size(), 200u);
  std::vector<std::string> newest(traces.end() - 100, traces.end());
  std::vector<std::string> expected;
  for (int i = 150; i < 250; ++i) expected.push_back(trace(i, 3));
  EXPECT_EQ(newest, expected);
  // Whatever an early round sent stands before, in the order of the calls.
  int last = -1;
  for (std::size_t i = 0; i + 100 < traces.size(); ++i) {
    do ++last;
    while (last < 150 && traces[i] != trace(last, 3));
    EXPECT_LT(last, 150) << traces[i];
  }
  EXPECT_EQ(sink->dropped(), 0u);
}

TEST_F(SinkTest, RelayThatNeverReadsCostsAtMostTheFlushBudget) {
  RelayReader relay(path, {.reading = false});
  auto sink = open_sink(path, 0,
                        {.capacity_records = 1 << 16, .flush_period = 1ms, .traces_per_round = SinkOptions::SEND_ALL});
  ASSERT_TRUE(sink);
  // Far more than the socket buffers hold.
  for (int i = 0; i < 60000; ++i) push(*sink, i);
  auto start = std::chrono::steady_clock::now();
  sink->stop(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_GT(sink->dropped(), 0u);
}

TEST_F(SinkTest, BusyRelayIsRetriedUntilItAccepts) {
  RelayReader relay(path, {.backlog = 0, .accepting = false});
  // Fill the relay's queue of waiting connections, so that the sink's first attempt finds it busy.
  std::vector<Fd> fillers;
  for (;;) {
    Fd filler = connect_unix(path, true);
    if (!filler) break;
    fillers.push_back(std::move(filler));
    ASSERT_LT(fillers.size(), 100u);
  }
  ASSERT_EQ(connect_relay(path).status, ConnectStatus::Busy);

  auto sink = open_sink(path, 0, {.flush_period = 1ms});
  ASSERT_TRUE(sink);
  ASSERT_TRUE(push(*sink, 42));
  relay.start_accepting();
  ASSERT_TRUE(relay.wait_until([](const auto& s) { return !s.messages.empty(); }));
  EXPECT_EQ(untimed(relay.state().messages[0]), trace(42));
}

// The call path reads only the counter; the record shows when the call began by the wall clock, and how long it took.
TEST_F(SinkTest, TicksAreWrittenAsWallClockTimeAndDuration) {
  RelayReader relay(path);
  auto sink = open_sink(path, 0, {.flush_period = 1ms});
  ASSERT_TRUE(sink);
  auto micros = [](auto since_epoch) {
    return std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  };
  auto before = micros(std::chrono::system_clock::now().time_since_epoch());
  Ticks start = ticks();
  std::this_thread::sleep_for(20ms);  // a call that takes its time, so that its duration shows
  Ticks end = ticks();
  auto after = micros(std::chrono::system_clock::now().time_since_epoch());
  sink->push_trace(call(1), start, end);
  sink->stop(10s);
  auto traces = sort_like_relay(relay.after_all_closed().messages).traces;
  ASSERT_EQ(traces.size(), 1u);
  auto pairs = corvane::testing::strict_pairs(traces[0]);
  ASSERT_TRUE(pairs);
  auto start_us = std::stoll(pairs->at("start_us"));
  auto dur_us = std::stoll(pairs->at("dur_us"));
  EXPECT_GE(start_us, before - 1000);
  EXPECT_LE(start_us + dur_us, after + 1000);
  EXPECT_GE(dur_us, 19000);
}

TEST_F(SinkTest, NobodyListeningGivesNoSink) {
  EXPECT_FALSE(open_sink(path, 0));  // no file at all
  // A socket file left behind by a relay that has gone: connection refused.
  { UnixListener stale = std::get<UnixListener>(UnixListener::open(path, 5)); }
  EXPECT_FALSE(open_sink(path, 0));
}

TEST_F(SinkTest, ManyThreadsPushingLoseNothing) {
  RelayReader relay(path);
  auto sink = open_sink(path, 0,
                        {.capacity_records = 1 << 12, .flush_period = 1ms, .traces_per_round = SinkOptions::SEND_ALL});
  ASSERT_TRUE(sink);
  constexpr int THREADS = 8;
  constexpr int EACH = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < EACH; ++i) push(*sink, t * EACH + i);
    });
  }
  for (auto& thread : threads) thread.join();
  sink->stop(30s);
  auto traces = sort_like_relay(relay.after_all_closed().messages).traces;
  ASSERT_EQ(traces.size(), static_cast<std::size_t>(THREADS * EACH));
  std::vector<bool> seen(THREADS * EACH);
  for (const auto& record : traces) {
    auto peer = record.substr(record.find("peer:") + 5);
    seen.at(std::stoul(peer.substr(0, peer.find(';')))) = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
  EXPECT_EQ(sink->dropped(), 0u);
}

}  // namespace
}  // namespace corvane::zvmpi
