// Deadlock detection: a call that waits longer than the interval is reported once, with what it waits for; calls
// that end in time are not; and the watchdog's end leaves nothing running.
#include "zvmpi/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blocked_thread.h"
#include "startup/clock.h"
#include "support/process.h"
#include "zvmpi/stack_text.h"

namespace corvane::zvmpi {
namespace {

using namespace std::chrono_literals;

struct Reported {
  CallInfo call;
  std::chrono::seconds waited;
  std::string stack;
};

// Collects reports; the watchdog's thread writes, the test reads.
class Reports {
 public:
  Watchdog::Report callback() {
    return [this](const CallInfo& call, std::chrono::seconds waited, const std::string& stack) {
      std::lock_guard lock(mutex_);
      reports_.push_back({call, waited, stack});
    };
  }
  std::vector<Reported> get() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Reported> reports_;
};

// The watchdog's time, moved by the test: a round runs only when the test lets time pass, and pass() returns once
// that round is over (its reports made) and the watchdog sleeps again. Time runs on from the steady clock's, so
// that the calls' own ticks, which are real, stay comparable: a pass of far more than the real time a test takes
// tells the rounds apart for sure.
class SteppedClock : public Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::now() + ahead_;
  }
  bool sleep(std::chrono::milliseconds, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++sleeps_;
    changed_.notify_all();
    if (!changed_.wait(lock, stop, [this] { return rounds_ > 0; })) return false;
    --rounds_;
    return true;
  }
  // Lets length pass and one round run.
  void pass(duration length) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return sleeps_ > 0 && rounds_ == 0; });
    ahead_ += length;
    std::uint64_t asleep = sleeps_;
    ++rounds_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return sleeps_ > asleep; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  duration ahead_{};
  std::uint64_t sleeps_ = 0;
  std::uint64_t rounds_ = 0;
};

TEST(WatchdogTest, StuckCallIsReportedOnceWithWhatItWaitsFor) {
  Reports reports;
  SteppedClock clock;
  Watchdog watchdog(1min, reports.callback(), own_module(), clock);
  ASSERT_TRUE(watchdog.running());
  const CallInfo waits_for{.call = "MPI_Recv", .peer = 1, .tag = 4, .comm = 0};
  WatchScope scope(&watchdog, waits_for);
  clock.pass(30s);
  EXPECT_TRUE(reports.get().empty()) << "half the interval";
  clock.pass(31s);
  ASSERT_EQ(reports.get().size(), 1u);
  // Many more intervals pass; the same call is not reported again.
  for (int i = 0; i < 5; ++i) clock.pass(1h);
  scope.end();
  auto got = reports.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].call.call, "MPI_Recv");
  EXPECT_EQ(got[0].call.peer, 1);
  EXPECT_EQ(got[0].call.tag, 4);
  EXPECT_EQ(got[0].call.comm, 0);
  EXPECT_GE(got[0].waited, 61s);
  EXPECT_LT(got[0].waited, 1h);
  EXPECT_EQ(got[0].stack, "") << "a call without a mark has no stack";
}

// The frames are walked while the call is held in place and named after; the record's value decodes to the chain
// of the blocked thread, outermost first, ending in the function that saved the mark.
TEST(WatchdogStackTest, StuckCallWithAMarkIsReportedWithItsStack) {
  ASSERT_TRUE(load_unwinder());
  Reports reports;
  SteppedClock clock;
  // Nothing left out: here the chain lies in the same module as the watchdog.
  Watchdog watchdog(1min, reports.callback(), nullptr, clock);
  {
    BlockedThread blocked(&watchdog, CallInfo{.call = "MPI_Recv", .peer = 2});
    clock.pass(1h);
  }
  auto got = reports.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].call.peer, 2);
  std::vector<std::string> frames = decode_stack(got[0].stack);
  SCOPED_TRACE(got[0].stack);
  ASSERT_GE(frames.size(), 4u);
  const char* chain[] = {"stack_chain_outer", "stack_chain_middle", "stack_chain_inner"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(frames[frames.size() - 3 + i].ends_with(std::string("::") + chain[i])) << chain[i];
  }
}

TEST(WatchdogStackTest, FramesOfTheOwnModuleAreLeftOut) {
  ASSERT_TRUE(load_unwinder());
  Reports reports;
  SteppedClock clock;
  Watchdog watchdog(1min, reports.callback(), own_module(), clock);  // the chain is in this module too
  {
    BlockedThread blocked(&watchdog, CallInfo{.call = "MPI_Barrier"});
    clock.pass(1h);
  }
  ASSERT_EQ(reports.get().size(), 1u);
  std::string stack = reports.get().at(0).stack;
  EXPECT_EQ(stack.find("stack_chain"), std::string::npos) << stack;
}

TEST(WatchdogTest, CallsThatEndInTimeAreNotReported) {
  Reports reports;
  SteppedClock clock;
  Watchdog watchdog(1min, reports.callback(), own_module(), clock);
  const CallInfo waits_for{.call = "MPI_Send"};
  for (int i = 0; i < 100; ++i) WatchScope scope(&watchdog, waits_for);
  for (int i = 0; i < 3; ++i) clock.pass(1h);
  EXPECT_TRUE(reports.get().empty());
}

// The calls that read no clock: one only watched (UNTIMED) and one that polls, each stuck for good, are each
// reported once, and only after a whole interval from when the watchdog first saw them; the poll without a stack.
TEST(WatchdogTest, CallsWithoutAClockAreReportedOnceAfterTheInterval) {
  Reports reports;
  SteppedClock clock;
  Watchdog watchdog(1h, reports.callback(), own_module(), clock);
  const CallInfo watched{.call = "MPI_Comm_rank"};
  const CallInfo polled{.call = "MPI_Test"};
  WatchScope scope(&watchdog, watched, UNTIMED);
  PollScope poll(&watchdog, polled);
  clock.pass(1h);  // first seen: they may have begun only just now
  clock.pass(40min);
  EXPECT_TRUE(reports.get().empty()) << "less than an interval since they were first seen";
  clock.pass(40min);
  ASSERT_EQ(reports.get().size(), 2u);
  for (int i = 0; i < 3; ++i) clock.pass(1h);
  poll.end();
  scope.end();
  auto got = reports.get();
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> calls;
  for (const auto& report : got) {
    calls.emplace_back(report.call.call);
    EXPECT_GE(report.waited, 80min) << report.call.call;
    EXPECT_LT(report.waited, 2h) << report.call.call;
    EXPECT_EQ(report.stack, "") << report.call.call;
  }
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"MPI_Comm_rank", "MPI_Test"}));
}

// A loop of polls spends all its time in them, and is not stuck in any one; nor is a poll inside another that ends
// before it, which leaves the outer one in the slot.
TEST(WatchdogTest, PollsRepeatedInALoopAreNotReported) {
  Reports reports;
  SteppedClock clock;
  Watchdog watchdog(1min, reports.callback(), own_module(), clock);
  const CallInfo polled{.call = "MPI_Test"};
  const CallInfo inner{.call = "MPI_Iprobe"};
  std::atomic<std::uint64_t> polls{0};
  std::atomic<bool> done{false};
  std::thread polling([&] {
    while (!done.load()) {
      PollScope poll(&watchdog, polled);
      PollScope nested(&watchdog, inner);
      polls.fetch_add(1);
    }
  });
  for (int i = 0; i < 5; ++i) {
    // Each round finds another poll in the slot, or none.
    std::uint64_t before = polls.load();
    ASSERT_TRUE(corvane::testing::eventually([&] { return polls.load() > before; }));
    clock.pass(1h);
  }
  done = true;
  polling.join();
  EXPECT_TRUE(reports.get().empty());
  {
    PollScope outer(&watchdog, polled);
    { PollScope nested(&watchdog, inner); }
    clock.pass(1h);
    clock.pass(1h);
  }
  ASSERT_EQ(reports.get().size(), 1u);
  EXPECT_EQ(reports.get().at(0).call.call, "MPI_Test");
}

TEST(WatchdogTest, EachStuckCallOfEachThreadIsReported) {
  Reports reports;
  SteppedClock clock;
  Watchdog watchdog(1min, reports.callback(), own_module(), clock);
  std::vector<std::thread> threads;
  std::atomic<int> entered{0};
  std::atomic<int> round_done{-1};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Two stuck calls one after the other on the same thread: both count.
      for (int round = 0; round < 2; ++round) {
        const CallInfo waits_for{.call = "MPI_Recv", .peer = t, .tag = round};
        WatchScope scope(&watchdog, waits_for);
        entered.fetch_add(1);
        while (round_done.load() < round) std::this_thread::yield();
      }
    });
  }
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(corvane::testing::eventually([&] { return entered.load() == 4 * (round + 1); }));
    clock.pass(1h);
    round_done = round;
  }
  for (auto& thread : threads) thread.join();
  auto got = reports.get();
  EXPECT_EQ(got.size(), 8u);
  for (int t = 0; t < 4; ++t) {
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(std::count_if(got.begin(), got.end(),
                              [&](const Reported& r) { return r.call.peer == t && r.call.tag == round; }),
                1)
          << "thread " << t << " round " << round;
    }
  }
}

TEST(WatchdogTest, StopEndsTheThreadWhileCallsAreWatched) {
  Reports reports;
  SteppedClock clock;
  auto watchdog = std::make_unique<Watchdog>(1h, reports.callback(), own_module(), clock);
  const CallInfo waits_for{.call = "MPI_Recv"};
  WatchScope scope(watchdog.get(), waits_for);
  watchdog->stop();
  scope.end();
  watchdog.reset();
  EXPECT_TRUE(reports.get().empty());
}

// The clock a session gives it: the real one, by which a call stuck beyond the interval is reported too.
TEST(WatchdogTest, TheRealClockReportsAStuckCall) {
  Reports reports;
  Watchdog watchdog(50ms, reports.callback());
  const CallInfo waits_for{.call = "MPI_Barrier"};
  WatchScope scope(&watchdog, waits_for);
  ASSERT_TRUE(corvane::testing::eventually([&] { return !reports.get().empty(); }));
  EXPECT_EQ(reports.get()[0].call.call, "MPI_Barrier");
}

// A scope without a watchdog watches nothing, and a scope ended twice unwatches only its own call: the call still
// watched beside them is the one report.
TEST(WatchdogTest, ScopeWithoutWatchdogDoesNothing) {
  Reports reports;
  SteppedClock clock;
  Watchdog watchdog(1min, reports.callback(), own_module(), clock);
  const CallInfo unwatched_call{.call = "MPI_Send"};
  WatchScope unwatched(nullptr, unwatched_call);
  unwatched.end();
  unwatched.end();
  {
    const CallInfo ended_call{.call = "MPI_Bcast"};
    WatchScope ended(&watchdog, ended_call);
    ended.end();
    ended.end();
  }
  const CallInfo stuck_call{.call = "MPI_Recv"};
  WatchScope stuck(&watchdog, stuck_call);
  const CallInfo also_unwatched_call{.call = "MPI_Barrier"};
  WatchScope also_unwatched(nullptr, also_unwatched_call);
  for (int i = 0; i < 3; ++i) clock.pass(1h);
  auto got = reports.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].call.call, "MPI_Recv");
}

}  // namespace
}  // namespace corvane::zvmpi
