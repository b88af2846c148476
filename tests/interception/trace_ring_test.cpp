// The call path's own structures: a thread's ring of raw records (what a take returns, what a lapped ring loses, and
// that a reader racing the writer never returns a torn record), the objects each thread gets of a registry (found
// again, kept while they hold records, taken over once drained), and the counter's conversion to steady time.
#include "zvmpi/trace_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zvmpi/per_thread.h"
#include "zvmpi/ticks.h"

namespace corvane::zvmpi {
namespace {

using namespace std::chrono_literals;

CallInfo numbered(int n) { return {.call = "MPI_Send", .peer = n}; }

std::vector<int> peers(const std::vector<RawTrace>& records) {
  std::vector<int> got;
  for (const auto& record : records) got.push_back(record.info.peer.value_or(-100));
  return got;
}

std::vector<int> range(int from, int to) {
  std::vector<int> numbers;
  for (int n = from; n < to; ++n) numbers.push_back(n);
  return numbers;
}

struct TakeCase {
  const char* name;
  std::size_t slots;
  int pushed;
  std::size_t newest;
  std::vector<int> expected;
};

TEST(TraceRingTest, ATakeReturnsTheNewestInTheOrderPushed) {
  const TakeCase cases[] = {
      {"nothing pushed", 8, 0, 100, {}},
      {"fewer than asked", 8, 5, 100, range(0, 5)},
      {"only the newest asked for", 16, 12, 4, range(8, 12)},
      {"a lapped ring keeps at least its size, the newest", 8, 40, 100, range(25, 40)},
      {"exactly full", 15, 15, 100, range(0, 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceRing ring(c.slots);
    for (int i = 0; i < c.pushed; ++i) ring.push(numbered(i), 0, 0);
    EXPECT_EQ(ring.unread(), static_cast<std::uint64_t>(c.pushed));
    std::vector<RawTrace> out;
    auto taken = ring.take(c.newest, out);
    EXPECT_EQ(peers(out), c.expected);
    EXPECT_EQ(taken.pushed, static_cast<std::uint64_t>(c.pushed));
    EXPECT_EQ(taken.read, c.expected.size());
    EXPECT_EQ(ring.unread(), 0u);
    EXPECT_TRUE(ring.reusable());
  }
}

TEST(TraceRingTest, ASecondTakeReturnsOnlyWhatCameSince) {
  TraceRing ring(16);
  for (int i = 0; i < 5; ++i) ring.push(numbered(i), 0, 0);
  std::vector<RawTrace> out;
  ring.take(100, out);
  EXPECT_TRUE(ring.reusable());
  for (int i = 5; i < 8; ++i) ring.push(numbered(i), 0, 0);
  EXPECT_FALSE(ring.reusable());
  out.clear();
  auto taken = ring.take(100, out);
  EXPECT_EQ(peers(out), range(5, 8));
  EXPECT_EQ(taken.pushed, 3u);
}

// Every field comes back as it went in, absent fields stay absent, and the special ranks and wide sizes survive.
TEST(TraceRingTest, RecordsComeBackAsPushed) {
  const CallInfo calls[] = {
      {.call = "MPI_Wait",
       .request_call = "MPI_Irecv",
       .peer = ANY_SOURCE,
       .source = PROC_NULL,
       .tag = ANY_TAG,
       .comm = 0x7FFFFFFF,
       .root = ROOT,
       .bytes = std::int64_t{1} << 40,
       .count = 3,
       .error = 17},
      {.call = "MPI_Barrier"},
      {.call = "MPI_Recv", .peer = 0, .tag = 0, .comm = 0, .bytes = 0},
  };
  TraceRing ring(8);
  for (std::size_t i = 0; i < std::size(calls); ++i) ring.push(calls[i], 1000 * i, 1000 * i + 2500);
  std::vector<RawTrace> out;
  ring.take(100, out);
  ASSERT_EQ(out.size(), std::size(calls));
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    const CallInfo& got = out[i].info;
    const CallInfo& want = calls[i];
    EXPECT_EQ(got.call, want.call);
    EXPECT_EQ(got.request_call, want.request_call);
    EXPECT_EQ(got.peer, want.peer);
    EXPECT_EQ(got.source, want.source);
    EXPECT_EQ(got.tag, want.tag);
    EXPECT_EQ(got.comm, want.comm);
    EXPECT_EQ(got.root, want.root);
    EXPECT_EQ(got.bytes, want.bytes);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(out[i].start, 1000 * i);
    EXPECT_EQ(out[i].end, 1000 * i + 2500);
  }
}

// A writer that laps the reader again and again: every record the reader gets is whole (its fields agree with
// each other), they come in order, and what was pushed is either read or counted as not read.
TEST(TraceRingTest, AReaderRacingTheWriterNeverGetsATornRecord) {
  TraceRing ring(16);
  constexpr int TOTAL = 200000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < TOTAL; ++i) {
      ring.push({.call = (i % 2 == 0) ? "MPI_Send" : "MPI_Recv_init", .peer = i, .tag = i * 7, .bytes = i * 3LL}, 0,
                0);
    }
    done = true;
  });
  std::uint64_t pushed = 0, read = 0;
  int last = -1;
  std::vector<RawTrace> out;
  bool finished = false;
  while (!finished) {
    finished = done.load();
    out.clear();
    auto taken = ring.take(100, out);
    pushed += taken.pushed;
    read += taken.read;
    ASSERT_EQ(out.size(), taken.read);
    for (const auto& record : out) {
      int n = record.info.peer.value_or(-1);
      ASSERT_GT(n, last);
      last = n;
      ASSERT_EQ(record.info.tag, n * 7);
      ASSERT_EQ(record.info.bytes, n * 3LL);
      ASSERT_EQ(record.info.call, (n % 2 == 0) ? "MPI_Send" : "MPI_Recv_init");
    }
  }
  writer.join();
  EXPECT_EQ(pushed, static_cast<std::uint64_t>(TOTAL));
  EXPECT_LE(read, pushed);
  EXPECT_EQ(last, TOTAL - 1);
}

struct Counter {
  int uses = 0;
  bool drained = true;
  bool reusable() const { return drained; }
};

TEST(PerThreadTest, EachThreadHasItsOwnAndFindsItAgain) {
  PerThread<Counter> counters([] { return std::make_unique<Counter>(); });
  PerThread<Counter> others([] { return std::make_unique<Counter>(); });
  Counter* mine = counters.local();
  ASSERT_NE(mine, nullptr);
  // Going to another registry and back finds the same object.
  Counter* other = others.local();
  EXPECT_NE(other, mine);
  EXPECT_EQ(counters.local(), mine);
  EXPECT_EQ(others.local(), other);
  Counter* theirs = nullptr;
  std::thread([&] { theirs = counters.local(); }).join();
  EXPECT_NE(theirs, mine);
  int visited = 0;
  counters.for_each([&](Counter&) { ++visited; });
  EXPECT_EQ(visited, 2);
}

// A thread's object outlives it, and a later thread takes it over only once it has nothing left to give.
TEST(PerThreadTest, AnObjectIsTakenOverOnlyOnceDrained) {
  PerThread<Counter> counters([] { return std::make_unique<Counter>(); });
  Counter* first = nullptr;
  std::thread([&] {
    first = counters.local();
    first->drained = false;  // left records behind
  }).join();
  Counter* second = nullptr;
  std::thread([&] { second = counters.local(); }).join();
  EXPECT_NE(second, first);
  first->drained = true;
  Counter* third = nullptr;
  std::thread([&] { third = counters.local(); }).join();
  EXPECT_TRUE(third == first || third == second);
  int visited = 0;
  counters.for_each([&](Counter&) { ++visited; });
  EXPECT_EQ(visited, 2);
}

// Ticks turned into steady time fall between steady readings taken around them, and a duration in ticks agrees
// with the steady clock's within a percent.
TEST(TickScaleTest, TicksAgreeWithTheSteadyClock) {
  auto steady = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  TickScale& scale = TickScale::process();
  auto before = steady();
  Ticks start = ticks();
  auto after_start = steady();
  std::this_thread::sleep_for(50ms);
  auto before_end = steady();
  Ticks end = ticks();
  auto after = steady();
  auto at = scale.steady_ns(start);
  EXPECT_GE(at, before - 1'000'000);  // a millisecond for the rate's error over the distance to its anchor
  EXPECT_LE(at, after_start + 1'000'000);
  auto took = scale.nanoseconds(start, end);
  EXPECT_GE(took, static_cast<std::int64_t>(0.99 * static_cast<double>(before_end - after_start)));
  EXPECT_LE(took, static_cast<std::int64_t>(1.01 * static_cast<double>(after - before)));
  EXPECT_EQ(scale.nanoseconds(end, start), 0);
}

}  // namespace
}  // namespace corvane::zvmpi
