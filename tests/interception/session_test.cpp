// One process's tracing from start to end: nothing starts without a relay, deadlocks reach the relay as records of
// their own, the end leaves no thread or connection, and the child of a fork neither writes nor holds the relay.
#include "zvmpi/session.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "blocked_thread.h"
#include "relay_reader.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::zvmpi {
namespace {

using corvane::testing::RelayReader;
using corvane::testing::sort_like_relay;
using corvane::testing::strict_pairs;
using namespace std::chrono_literals;

int thread_count() {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(tasks);
  return count;
}

// A call's trace as a wrapper gives it: timed by the call path's clock.
void record(Session& session, const CallInfo& info) {
  Ticks now = ticks();
  session.record(info, now, now);
}

class SessionTest : public ::testing::Test {
 protected:
  corvane::testing::TempDir dir;
  std::string path = dir / "server.sock";
};

TEST_F(SessionTest, NothingStartsWithoutARelay) {
  int threads = thread_count();
  EXPECT_FALSE(Session::open(0, Settings{}));                               // no ROOT_DIR
  EXPECT_FALSE(Session::open(0, Settings{path, std::chrono::seconds(1)}));  // nobody listens
  EXPECT_EQ(thread_count(), threads);
}

TEST_F(SessionTest, TracesAndADeadlockReachTheRelay) {
  RelayReader relay(path);
  auto session = Session::open(3, Settings{path, std::nullopt}, {.flush_period = 1ms});
  ASSERT_TRUE(session);
  EXPECT_EQ(session->watchdog(), nullptr);  // no interval, no detection
  record(*session, {.call = "MPI_Send", .peer = 4, .tag = 7, .comm = 0, .bytes = 8});
  session->stop(10s);

  auto sorted = sort_like_relay(relay.after_all_closed().messages);
  ASSERT_EQ(sorted.traces.size(), 1u);
  auto pairs = strict_pairs(sorted.traces[0]);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->at("operation"), "MPI_Send");
  EXPECT_EQ(pairs->at("rank"), "3");
  EXPECT_EQ(pairs->at("peer"), "4");
}

TEST_F(SessionTest, StuckCallBecomesADeadlockRecord) {
  RelayReader relay(path);
  // The settings speak in whole seconds; one second is the shortest.
  auto session = Session::open(2, Settings{path, std::chrono::seconds(1)}, {.flush_period = 1ms});
  ASSERT_TRUE(session);
  ASSERT_NE(session->watchdog(), nullptr);
  {
    const CallInfo stuck_call{.call = "MPI_Recv", .peer = 1, .tag = 0, .comm = 0};
    WatchScope stuck(session->watchdog(), stuck_call);
    ASSERT_TRUE(relay.wait_until([](const auto& s) { return !sort_like_relay(s.messages).deadlocks.empty(); }));
  }
  session->stop(10s);
  auto deadlocks = sort_like_relay(relay.after_all_closed().messages).deadlocks;
  ASSERT_EQ(deadlocks.size(), 1u);
  auto pairs = strict_pairs(deadlocks[0]);
  ASSERT_TRUE(pairs);
  // A slow machine may notice the call late; it has waited a second at least.
  EXPECT_GE(std::stoi(pairs->at("waited_s")), 1);
  pairs->erase("waited_s");
  EXPECT_EQ(*pairs, (std::map<std::string, std::string>{
                        {"rank", "2"}, {"call", "MPI_Recv"}, {"peer", "1"}, {"tag", "0"}, {"comm", "0"}}));
}

// The stack goes as one more pair, within the record syntax; the library's own frames are not in it, and here
// that is the whole test program: what is left is the thread's start in the C library.
TEST_F(SessionTest, StuckCallWithAMarkCarriesItsStackAsOneMorePair) {
  RelayReader relay(path);
  auto session = Session::open(5, Settings{path, std::chrono::seconds(1)}, {.flush_period = 1ms});
  ASSERT_TRUE(session);
  {
    BlockedThread stuck(session->watchdog(), CallInfo{.call = "MPI_Barrier", .comm = 0});
    ASSERT_TRUE(relay.wait_until([](const auto& s) { return !sort_like_relay(s.messages).deadlocks.empty(); }));
  }
  session->stop(10s);
  auto deadlocks = sort_like_relay(relay.after_all_closed().messages).deadlocks;
  ASSERT_EQ(deadlocks.size(), 1u);
  auto pairs = strict_pairs(deadlocks[0]);
  ASSERT_TRUE(pairs) << deadlocks[0];
  EXPECT_EQ(pairs->at("rank"), "5");
  EXPECT_EQ(pairs->at("call"), "MPI_Barrier");
  ASSERT_TRUE(pairs->count("stack")) << deadlocks[0];
  EXPECT_FALSE(pairs->at("stack").empty());
  EXPECT_EQ(pairs->at("stack").find("stack_chain"), std::string::npos) << deadlocks[0];
  EXPECT_TRUE(deadlocks[0].ends_with(";stack:" + pairs->at("stack"))) << "the stack comes last: " << deadlocks[0];
}

TEST_F(SessionTest, StopLeavesNoThreadAndClosesTheConnection) {
  RelayReader relay(path);
  int threads = thread_count();
  auto session = Session::open(0, Settings{path, std::chrono::seconds(30)});
  ASSERT_TRUE(session);
  EXPECT_EQ(thread_count(), threads + 2);  // the writer and the watchdog
  record(*session, {.call = "MPI_Barrier"});
  session->stop(10s);
  EXPECT_FALSE(session->active());
  // A joined thread may still be listed for a moment (under emulation, for a while).
  EXPECT_TRUE(corvane::testing::eventually([&] { return thread_count() == threads; })) << thread_count();
  ASSERT_TRUE(relay.wait_until([](const auto& s) { return s.accepted == 1 && s.open == 0; }));
  EXPECT_EQ(sort_like_relay(relay.state().messages).traces.size(), 1u);
  record(*session, {.call = "MPI_Send"});  // after the end: neither delivered nor harmful
  session->stop(10s);
}

TEST_F(SessionTest, ForkedChildNeitherWritesNorHoldsTheRelay) {
  RelayReader relay(path);
  auto session = Session::open(0, Settings{path, std::chrono::seconds(30)}, {.flush_period = 1ms});
  ASSERT_TRUE(session);
  record(*session, {.call = "MPI_Send", .peer = 1});
  ASSERT_TRUE(relay.wait_until([](const auto& s) { return !s.messages.empty(); }));

  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    // What the fork handler does; then the child lives on while the parent ends its session.
    session->on_fork_child();
    int status = session->active() ? 1 : 0;
    record(*session, {.call = "MPI_Recv", .peer = 99});
    char byte = 'r';
    (void)::write(to_parent[1], &byte, 1);
    (void)::read(to_child[0], &byte, 1);
    ::_exit(status);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  char byte;
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);

  session->stop(10s);
  // The child is still alive: the connection closes only if it let go of its copy.
  bool closed = relay.wait_until([](const auto& s) { return s.open == 0; }, 30s);
  ::close(to_child[1]);
  ::close(to_parent[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const auto& record : sort_like_relay(relay.state().messages).traces) {
    EXPECT_EQ(record.find("peer:99"), std::string::npos) << record;
  }
}

}  // namespace
}  // namespace corvane::zvmpi
