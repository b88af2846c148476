// Deadlock detection: a call that waits longer than the interval is reported once, with what it waits for; calls
// that end in time are not; and the watchdog's end leaves nothing running.
#include "zvmpi/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blocked_thread.h"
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
  bool wait_for_count(std::size_t count, std::chrono::milliseconds deadline = 30s) const {
    auto give_up = std::chrono::steady_clock::now() + deadline;
    while (get().size() < count) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Reported> reports_;
};

TEST(WatchdogTest, StuckCallIsReportedOnceWithWhatItWaitsFor) {
  Reports reports;
  Watchdog watchdog(100ms, reports.callback());
  ASSERT_TRUE(watchdog.running());
  const CallInfo waits_for{.call = "MPI_Recv", .peer = 1, .tag = 4, .comm = 0};
  WatchScope scope(&watchdog, waits_for);
  ASSERT_TRUE(reports.wait_for_count(1));
  // Many more intervals pass; the same call is not reported again.
  std::this_thread::sleep_for(1s);
  scope.end();
  auto got = reports.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].call.call, "MPI_Recv");
  EXPECT_EQ(got[0].call.peer, 1);
  EXPECT_EQ(got[0].call.tag, 4);
  EXPECT_EQ(got[0].call.comm, 0);
  EXPECT_EQ(got[0].stack, "") << "a call without a mark has no stack";
}

// The frames are walked while the call is held in place and named after; the record's value decodes to the chain
// of the blocked thread, outermost first, ending in the function that saved the mark.
TEST(WatchdogStackTest, StuckCallWithAMarkIsReportedWithItsStack) {
  ASSERT_TRUE(load_unwinder());
  Reports reports;
  // Nothing left out: here the chain lies in the same module as the watchdog.
  Watchdog watchdog(50ms, reports.callback(), nullptr);
  {
    BlockedThread blocked(&watchdog, CallInfo{.call = "MPI_Recv", .peer = 2});
    ASSERT_TRUE(reports.wait_for_count(1));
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
  Watchdog watchdog(50ms, reports.callback(), own_module());  // the chain is in this module too
  {
    BlockedThread blocked(&watchdog, CallInfo{.call = "MPI_Barrier"});
    ASSERT_TRUE(reports.wait_for_count(1));
  }
  std::string stack = reports.get().at(0).stack;
  EXPECT_EQ(stack.find("stack_chain"), std::string::npos) << stack;
}

TEST(WatchdogTest, WaitedSecondsAreAtLeastTheInterval) {
  Reports reports;
  Watchdog watchdog(1s, reports.callback());
  const CallInfo waits_for{.call = "MPI_Barrier"};
  WatchScope scope(&watchdog, waits_for);
  ASSERT_TRUE(reports.wait_for_count(1));
  EXPECT_GE(reports.get()[0].waited, 1s);
}

TEST(WatchdogTest, CallsThatEndInTimeAreNotReported) {
  Reports reports;
  Watchdog watchdog(1s, reports.callback());
  const CallInfo waits_for{.call = "MPI_Send"};
  for (int i = 0; i < 100; ++i) WatchScope scope(&watchdog, waits_for);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(reports.get().empty());
}

// The calls that read no clock: one only watched (UNTIMED) and one that polls, each stuck for good, are each
// reported once, and only after a whole interval from when the watchdog first saw them; the poll without a stack.
TEST(WatchdogTest, CallsWithoutAClockAreReportedOnceAfterTheInterval) {
  Reports reports;
  Watchdog watchdog(1s, reports.callback());
  const CallInfo watched{.call = "MPI_Comm_rank"};
  const CallInfo polled{.call = "MPI_Test"};
  auto entered = std::chrono::steady_clock::now();
  WatchScope scope(&watchdog, watched, UNTIMED);
  PollScope poll(&watchdog, polled);
  ASSERT_TRUE(reports.wait_for_count(2));
  EXPECT_GE(std::chrono::steady_clock::now() - entered, 1s);
  std::this_thread::sleep_for(1500ms);
  poll.end();
  scope.end();
  auto got = reports.get();
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> calls;
  for (const auto& report : got) {
    calls.emplace_back(report.call.call);
    EXPECT_GE(report.waited, 1s) << report.call.call;
    EXPECT_EQ(report.stack, "") << report.call.call;
  }
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"MPI_Comm_rank", "MPI_Test"}));
}

// A loop of polls spends all its time in them, and is not stuck in any one; nor is a poll inside another that ends
// before it, which leaves the outer one in the slot.
TEST(WatchdogTest, PollsRepeatedInALoopAreNotReported) {
  Reports reports;
  Watchdog watchdog(200ms, reports.callback());
  const CallInfo polled{.call = "MPI_Test"};
  const CallInfo inner{.call = "MPI_Iprobe"};
  auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    PollScope poll(&watchdog, polled);
    PollScope nested(&watchdog, inner);
  }
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(reports.get().empty());
  {
    PollScope outer(&watchdog, polled);
    { PollScope nested(&watchdog, inner); }
    ASSERT_TRUE(reports.wait_for_count(1));
  }
  EXPECT_EQ(reports.get().at(0).call.call, "MPI_Test");
}

TEST(WatchdogTest, EachStuckCallOfEachThreadIsReported) {
  Reports reports;
  Watchdog watchdog(50ms, reports.callback());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&watchdog, &reports, t] {
      // Two stuck calls one after the other on the same thread: both count.
      for (int round = 0; round < 2; ++round) {
        const CallInfo waits_for{.call = "MPI_Recv", .peer = t, .tag = round};
        WatchScope scope(&watchdog, waits_for);
        auto give_up = std::chrono::steady_clock::now() + 30s;
        auto mine = [&] {
          int n = 0;
          for (const auto& r : reports.get()) n += (r.call.peer == t && r.call.tag == round) ? 1 : 0;
          return n;
        };
        while (mine() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
      }
    });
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
  auto watchdog = std::make_unique<Watchdog>(1h, reports.callback());
  const CallInfo waits_for{.call = "MPI_Recv"};
  WatchScope scope(watchdog.get(), waits_for);
  watchdog->stop();
  scope.end();
  watchdog.reset();
  EXPECT_TRUE(reports.get().empty());
}

// A scope without a watchdog watches nothing, and a scope ended twice unwatches only its own call: the call still
// watched beside them is the one report.
TEST(WatchdogTest, ScopeWithoutWatchdogDoesNothing) {
  Reports reports;
  Watchdog watchdog(50ms, reports.callback());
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
  ASSERT_TRUE(reports.wait_for_count(1));
  std::this_thread::sleep_for(200ms);  // several more intervals: a wrongly watched call would be reported by now
  auto got = reports.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].call.call, "MPI_Recv");
}

}  // namespace
}  // namespace corvane::zvmpi
