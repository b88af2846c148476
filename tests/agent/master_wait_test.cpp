// How an agent that is not the local master reaches its node's local master: which socket it picks, what it says
// while it waits, and when it gives up.
#include "agent/master_wait.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "startup/utils.h"
#include "support/temp_dir.h"
#include "support/uds_listener.h"
#include "support/rank_env.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

std::string socket_of(const testing::TempDir& root, int rank) {
  std::filesystem::create_directories(root / ("rank" + std::to_string(rank)));
  return root / ("rank" + std::to_string(rank) + "/server.sock");
}

std::string reason_of(const MasterAttempt& attempt) {
  auto* reason = std::get_if<std::string>(&attempt);
  return reason ? *reason : std::string("connected");
}

TEST(TryLocalMasterTest, AMarkLeadsToItsRankAndOnlyToTheProcessThatWroteIt) {
  testing::TempDir root;
  const NodeFacts facts{"Open MPI", std::nullopt, "Open MPI on node1 PMIX_NAMESPACE=7"};
  // Cyclic placement: this agent is rank 4 with local rank 1, its master is rank 0 (global minus local gives 3).
  testing::UdsListener wrong(socket_of(root, 3));
  EXPECT_NE(reason_of(try_local_master(facts, root.path())).find("has not announced itself"), std::string::npos);

  testing::UdsListener master(socket_of(root, 0));
  // A mark of another job's local master, or one left by an ended process of this key: the pid does not match.
  ASSERT_TRUE(write_mark(root.path(), *facts.node_key, 0, 999999));
  EXPECT_NE(reason_of(try_local_master(facts, root.path())).find("not by this job's local master"),
            std::string::npos);

  ASSERT_TRUE(write_mark(root.path(), *facts.node_key, 0, ::getpid()));
  auto attempt = try_local_master(facts, root.path());
  auto* link = std::get_if<LocalMasterLink>(&attempt);
  ASSERT_TRUE(link) << reason_of(attempt);
  EXPECT_EQ(link->master_rank, 0);
  ASSERT_TRUE(link->client->write("hello"));
  ASSERT_TRUE(master.accept());  // the refused attempt's connection, closed at once without a byte
  EXPECT_EQ(master.read_at_least(1), "");
  ASSERT_TRUE(master.accept());
  EXPECT_EQ(master.read_at_least(5), "hello");
}

TEST(TryLocalMasterTest, WithoutAKeyTheListAndThenGlobalMinusLocalName) {
  testing::TempDir root;
  testing::RankEnv ranks("7", "3");
  struct Case {
    const char* name;
    NodeFacts facts;
    int master;
  };
  const Case cases[] = {{"node rank list", {"Slurm", 2, std::nullopt}, 2},
                        {"global minus local", {"Open MPI", std::nullopt, std::nullopt}, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = socket_of(root, c.master);
    EXPECT_NE(reason_of(try_local_master(c.facts, root.path())).find("'" + path + "' of rank " +
                                                                     std::to_string(c.master)),
              std::string::npos);
    EXPECT_NE(reason_of(try_local_master(c.facts, root.path())).find("is missing"), std::string::npos);
    {
      testing::UdsListener listener(path);
      EXPECT_EQ(reason_of(try_local_master(c.facts, root.path())), "connected");
    }
    // The listener's file stays after it closed, as a dead local master's does.
    EXPECT_NE(reason_of(try_local_master(c.facts, root.path())).find("refuses connections"), std::string::npos);
  }
}

// A clock that only the pauses move; each pause then runs the test's hook.
struct FakeTime : Clock {
  time_point at{};
  std::function<void()> after_pause = [] {};
  std::vector<std::pair<std::chrono::seconds, std::string>> lines;
  time_point now() const override { return at; }
  bool sleep(std::chrono::milliseconds length, std::stop_token) override {
    at += length;
    after_pause();
    return true;
  }
  std::chrono::seconds elapsed() const { return std::chrono::duration_cast<std::chrono::seconds>(at - time_point{}); }
};

TEST(WaitForLocalMasterTest, SaysWhyWithinTenSecondsThenEachMinuteAndGivesUpAt600Seconds) {
  FakeTime time;
  int attempts = 0;
  auto fail = [&]() -> MasterAttempt {
    ++attempts;
    return std::string("the relay socket '/r/rank3/server.sock' of rank 3 (global rank minus local rank) is missing");
  };
  try {
    wait_for_local_master(fail, time, [&](const std::string& line) { time.lines.emplace_back(time.elapsed(), line); });
    FAIL() << "no give-up";
  } catch (const FatalError& error) {
    EXPECT_EQ(std::string(error.what()),
              "gave up waiting for this node's local master after 600 s: the relay socket '/r/rank3/server.sock' of "
              "rank 3 (global rank minus local rank) is missing");
  }
  EXPECT_EQ(time.elapsed(), 600s);
  EXPECT_EQ(attempts, 601);  // once a second, the first at once
  ASSERT_EQ(time.lines.size(), 10u);
  EXPECT_LE(time.lines.front().first, 10s);
  for (std::size_t i = 1; i < time.lines.size(); ++i) {
    EXPECT_EQ(time.lines[i].first - time.lines[i - 1].first, 60s);
  }
  EXPECT_EQ(time.lines.front().second,
            "Waiting for this node's local master for 5 s: the relay socket '/r/rank3/server.sock' of rank 3 (global "
            "rank minus local rank) is missing");
}

TEST(WaitForLocalMasterTest, AMasterThatComesInTimeEndsTheWaitSilently) {
  testing::TempDir root;
  FakeTime time;
  std::optional<testing::UdsListener> listener;
  const NodeFacts facts{"Slurm", 0, std::nullopt};
  time.after_pause = [&] {
    if (time.elapsed() == 3s) listener.emplace(socket_of(root, 0));
  };
  auto link = wait_for_local_master([&] { return try_local_master(facts, root.path()); }, time,
                                    [&](const std::string& line) { time.lines.emplace_back(time.elapsed(), line); });
  EXPECT_EQ(link.master_rank, 0);
  EXPECT_EQ(time.elapsed(), 3s);
  EXPECT_TRUE(time.lines.empty());
}

}  // namespace
}  // namespace corvane
