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
  auto* failure = std::get_if<Failure>(&attempt);
  return failure ? failure->what : std::string("connected");
}

TEST(TryLocalMasterTest, AMarkLeadsToItsRankAndOnlyToTheProcessThatWroteIt) {
  testing::TempDir root;
  const NodeFacts facts{"Open MPI", std::nullopt, "Open MPI on node1 PMIX_NAMESPACE=7"};
  // Cyclic placement: this agent is rank 4 with local rank 1, its master is rank 0 (global minus local gives 3).
  testing::UdsListener wrong(socket_of(root, 3));
  EXPECT_NE(reason_of(try_local_master(facts, RankIdentity::from_environment(), root.path())).find("has not announced itself"), std::string::npos);

  testing::UdsListener master(socket_of(root, 0));
  // A mark of another job's local master, or one left by an ended process of this key: the pid does not match.
  ASSERT_TRUE(write_mark(root.path(), *facts.node_key, 0, 999999));
  EXPECT_NE(reason_of(try_local_master(facts, RankIdentity::from_environment(), root.path())).find("not by this job's local master"),
            std::string::npos);

  ASSERT_TRUE(write_mark(root.path(), *facts.node_key, 0, ::getpid()));
  auto attempt = try_local_master(facts, RankIdentity::from_environment(), root.path());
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
    EXPECT_NE(reason_of(try_local_master(c.facts, RankIdentity::from_environment(), root.path())).find("'" + path + "' of rank " +
                                                                     std::to_string(c.master)),
              std::string::npos);
    EXPECT_NE(reason_of(try_local_master(c.facts, RankIdentity::from_environment(), root.path())).find("is missing"), std::string::npos);
    {
      testing::UdsListener listener(path);
      EXPECT_EQ(reason_of(try_local_master(c.facts, RankIdentity::from_environment(), root.path())), "connected");
    }
    // The listener's file stays after it closed, as a dead local master's does.
    EXPECT_NE(reason_of(try_local_master(c.facts, RankIdentity::from_environment(), root.path())).find("refuses connections"), std::string::npos);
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
  auto fail = [&](std::chrono::seconds) -> MasterAttempt {
    ++attempts;
    return Failure{ENOENT, "the relay socket '/r/rank3/server.sock' of rank 3 (global rank minus local rank) is missing"};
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
  auto link = wait_for_local_master([&](auto waited) { return try_local_master(facts, RankIdentity::from_environment(), root.path(), waited); }, time,
                                    [&](const std::string& line) { time.lines.emplace_back(time.elapsed(), line); });
  EXPECT_EQ(link.master_rank, 0);
  EXPECT_EQ(time.elapsed(), 3s);
  EXPECT_TRUE(time.lines.empty());
}

// Hydra's ranks behind a wrapper that does not exec have different parents, so a member never sees its local
// master's mark: once the mark is overdue it takes global minus local rank, if a listener is there. A key that the
// launcher's variables give is the same for every rank, and its mark is waited for alone.
TEST(WaitForLocalMasterTest, AMarkThatDoesNotComeGivesWayToGlobalMinusLocalForAParentKeyOnly) {
  testing::RankEnv ranks({{"PMI_RANK", "5"}, {"MPI_LOCALRANKID", "1"}});
  struct Case {
    const char* name;
    NodeFacts facts;
    bool listener;
    std::optional<std::chrono::seconds> connected_at;
    const char* last_reason;
  } cases[] = {
      {"parent key, a listener at rank4", {"Hydra", std::nullopt, "Hydra on n1 parent=7@9", true}, true, MARK_GRACE,
       ""},
      {"parent key, nothing at rank4",
       {"Hydra", std::nullopt, "Hydra on n1 parent=7@9", true},
       false,
       std::nullopt,
       "(missing), and the relay socket '%/rank4/server.sock' of rank 4 (global rank minus local rank) is missing"},
      {"key of the launcher's variables", {"Open MPI", std::nullopt, "Open MPI on n1 PMIX_NAMESPACE=7"}, true,
       std::nullopt, "(missing)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    std::optional<testing::UdsListener> listener;
    if (c.listener) listener.emplace(socket_of(root, 4));
    FakeTime time;
    std::vector<std::chrono::seconds> tried;
    auto attempt = [&](std::chrono::seconds waited) {
      tried.push_back(waited);
      return try_local_master(c.facts, RankIdentity::from_environment(), root.path(), waited);
    };
    const MasterWaitTimes times{.give_up = std::chrono::seconds(30)};
    try {
      auto link = wait_for_local_master(attempt, time, [](const std::string&) {}, times);
      ASSERT_TRUE(c.connected_at);
      EXPECT_EQ(time.elapsed(), *c.connected_at);
      EXPECT_EQ(link.master_rank, 4);
      ASSERT_TRUE(link.client->write("hello"));
      ASSERT_TRUE(listener->accept());
      EXPECT_EQ(listener->read_at_least(5), "hello");
    } catch (const FatalError& error) {
      EXPECT_FALSE(c.connected_at) << error.what();
      std::string reason = c.last_reason;
      if (auto at = reason.find('%'); at != std::string::npos) reason.replace(at, 1, root.path());
      EXPECT_TRUE(std::string_view(error.what()).ends_with(reason)) << error.what();
    }
    EXPECT_EQ(tried.front(), std::chrono::seconds(0));
  }
}

}  // namespace
}  // namespace corvane
