// The local master's drains, its bounded lists and the drain waits, and the connectivity probe, with a recording
// poster in place of the HTTPS library and recorded pauses in place of real ones.
#include "agent/local_master.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "agent/agent.h"
#include "agent/fakes.h"
#include "relay/relay_fixture.h"
#include "reports/constant.h"
#include "support/rank_env.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::RecordingPoster;
using testing::RecordingWaits;

// The corvane client posts only on a local master: the ranks are set, whatever job the test runs in.
class LocalMasterLoops : public ::testing::Test {
 protected:
  std::vector<std::string> bodies_to(const std::string& url) {
    std::vector<std::string> bodies;
    for (const auto& [path, body] : poster.posts)
      if (path == url) bodies.push_back(body);
    return bodies;
  }
  testing::RankEnv ranks{"0", "0"};
  testing::TempDir dir;
  RecordingPoster poster;
  CorvaneClient corvane{"job-1", get_global_rank(), poster};
  RecordingWaits waits;
  LocalMaster master{dir / "server.sock", corvane};
};

TEST_F(LocalMasterLoops, GroupTracesArePostedOldestFirst) {
  for (const char* trace : {"operation:1", "operation:2", "operation:3"}) master.traces().append(trace);
  master.report_group_info();
  ASSERT_EQ(bodies_to(GROUP_INFO_URL).size(), 1u);
  EXPECT_EQ(bodies_to(GROUP_INFO_URL)[0],
            R"({"task_name": "job-1", "group_info_list": [{"operation": "1"}, {"operation": "2"}, {"operation": "3"}]})");
  master.report_group_info();  // nothing left: no post
  EXPECT_EQ(bodies_to(GROUP_INFO_URL).size(), 1u);
}

TEST_F(LocalMasterLoops, DeadlockRecordsGoNewestFirstInBatchesOf256) {
  for (int i = 0; i < 300; ++i) master.deadlocks().append(";n:" + std::to_string(i));
  master.report_deadlock_info();
  master.report_deadlock_info();
  auto bodies = bodies_to(DEADLOCK_INFO_URL);
  ASSERT_EQ(bodies.size(), 2u);
  auto first = Json::parse(bodies[0]);
  auto second = Json::parse(bodies[1]);
  ASSERT_EQ(first.size(), 256u);
  ASSERT_EQ(second.size(), 44u);
  EXPECT_EQ(first[0]["n"], "299");
  EXPECT_EQ(first[255]["n"], "44");
  EXPECT_EQ(second[0]["n"], "43");
  EXPECT_EQ(second[43]["n"], "0");
  EXPECT_EQ(bodies[1].substr(0, 12), R"([{"n": "43"})");  // a bare array without task name
}

TEST_F(LocalMasterLoops, StatusBatchHoldsEntriesInReverseArrival) {
  for (int rank = 1; rank <= 3; ++rank) {
    master.statuses().append(R"({"task_name": "job-1", "rank_info_list": [{"rank": )" + std::to_string(rank) +
                                "}]}");
  }
  master.report_status_once();
  auto bodies = bodies_to(RANK_INFO_URL);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], R"({"task_name": "job-1", "rank_info_list": [{"rank": 3}, {"rank": 2}, {"rank": 1}]})");
}

TEST_F(LocalMasterLoops, StatusWithoutEntriesIsNotPosted) {
  master.statuses().append(R"({"task_name": "job-1", "rank_info_list": {}})");
  master.statuses().append("not json at all");
  master.report_status_once();
  EXPECT_TRUE(poster.posts.empty());
  EXPECT_EQ(master.statuses().size(), 0u);
}

TEST_F(LocalMasterLoops, StatusBatchStopsAt256Entries) {
  for (int i = 0; i < 300; ++i) master.statuses().append(R"({"task_name": "t", "rank_info_list": [0]})");
  master.report_status_once();
  EXPECT_EQ(Json::parse(bodies_to(RANK_INFO_URL).at(0))[RANK_INFO_LIST].size(), 256u);
  EXPECT_EQ(master.statuses().size(), 44u);
}

struct UnusableStatusCase {
  const char* name;
  std::vector<std::string> texts;
  std::size_t lines;     // error lines the status loop writes for them in one pass
  const char* shown;     // what one of them holds
};

// Texts the status loop cannot use: every one used to give a line of its own, whole, so a peer's flood of tiny
// texts or one huge text filled the log.
TEST_F(LocalMasterLoops, UnusableStatusesGiveFewShortLines) {
  const UnusableStatusCase cases[] = {
      {"a flood of one-byte texts", std::vector<std::string>(1000, "x"), 10,
       "Cannot read a rank status of 1 bytes, dropped: x\n"},
      {"a long text is shown in part with its length", {std::string(100000, 'z')}, 1,
       "Cannot read a rank status of 100000 bytes, dropped: zzz"},
      {"a long non-object is shown in part with its length", {[] {
         std::string list = "[";
         for (int i = 0; i < 5000; ++i) list += "1,";
         return list + "1]";
       }()},
       1, "A rank status of 10003 bytes is not a JSON object, dropped: [1, 1, 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir fresh_dir;
    LocalMaster fresh(fresh_dir / "server.sock", corvane);  // a limit of its own for each case
    for (const auto& text : c.texts) fresh.statuses().append(text);
    std::string log;
    {
      testing::StderrCapture captured;
      fresh.report_status_once();
      log = captured.text();
    }
    EXPECT_EQ(fresh.statuses().size(), 0u);
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), c.lines) << log.substr(0, 2000);
    EXPECT_NE(log.find(c.shown), std::string::npos) << log.substr(0, 2000);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 400u);
  }
}

TEST(LocalMasterSetUp, ListsAreBoundedAndTheirDropsLogged) {
  testing::RankEnv ranks("0", "0");
  testing::TempDir dir;
  RecordingPoster poster;
  RecordingWaits waits;
  CorvaneClient corvane("job-1", get_global_rank(), poster);
  LocalMaster master(dir / "server.sock", corvane);
  // A flood beyond what the drain could post in the minute of the drain wait; the newest are kept.
  for (int i = 0; i < 20000; ++i) master.deadlocks().append("n:" + std::to_string(i));
  const std::size_t kept = LocalMaster::BATCH_BOUND * LocalMaster::EXIT_TIMEOUT;
  EXPECT_EQ(master.deadlocks().size(), kept);
  EXPECT_EQ(master.deadlocks().take_newest(), "n:19999");
  for (int i = 0; i < 20000; ++i) master.statuses().append("{}");
  EXPECT_LT(master.statuses().size(), 20000u);
  // Long texts are bounded by their bytes as well.
  for (int i = 0; i < 40; ++i) master.statuses().append("{" + std::string(RELAY_READ_SIZE - 1, ' ') + "}");
  EXPECT_LE(master.statuses().size(), 17u);

  testing::StderrCapture captured;
  master.report_deadlock_info();
  master.report_deadlock_info();  // within the minute: no second line
  master.report_status_once();
  std::string log = captured.text();
  EXPECT_NE(log.find("The deadlock list was full: " + std::to_string(20000 - kept) + " oldest records dropped (" +
                     std::to_string(20000 - kept) + " in all)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("The deadlock list was full"), log.rfind("The deadlock list was full")) << log;
  EXPECT_NE(log.find("The status list was full: "), std::string::npos) << log;
}

TEST_F(LocalMasterLoops, DrainWaitSteps) {
  master.check_trace_pool(waits, LocalMaster::EXIT_TIMEOUT);
  EXPECT_TRUE(waits.pauses.empty()) << "an empty pool returns at once";

  master.traces().append("operation:stuck");
  master.check_trace_pool(waits, LocalMaster::EXIT_TIMEOUT);
  ASSERT_EQ(waits.pauses.size(), 20u);
  for (auto pause : waits.pauses) EXPECT_EQ(pause, std::chrono::seconds(3));

  waits.pauses.clear();
  master.check_trace_pool(waits, 10);  // 10 / 3 steps as a fraction: four pauses
  EXPECT_EQ(waits.pauses.size(), 4u);
}

TEST(DrainWait, AgentThatIsNoLocalMasterReturnsAtOnce) {
  RecordingWaits waits;
  Agent agent(waits, CommandLine{});
  EXPECT_TRUE(agent.wait_for_relay_connections());
  EXPECT_TRUE(waits.pauses.empty());
}

struct ProbeCase {
  std::vector<bool> answers;
  bool result;
  std::size_t posts;
  std::size_t pauses;
};

TEST(ConnectivityProbe, AtMostThreePostsWithAPauseAfterEachFailure) {
  const ProbeCase cases[] = {
      {{true}, true, 1, 0},
      {{false, true}, true, 2, 1},
      {{false, false, true}, true, 3, 2},
      {{false}, false, 3, 3},
  };
  testing::RankEnv ranks("0", "0");
  for (const auto& c : cases) {
    RecordingPoster poster(c.answers);
    RecordingWaits waits;
    CorvaneClient corvane("job-1", get_global_rank(), poster);
    EXPECT_EQ(try_to_connect_corvane(corvane, waits), c.result);
    EXPECT_EQ(poster.posts.size(), c.posts);
    EXPECT_EQ(waits.pauses.size(), c.pauses);
    for (auto pause : waits.pauses) EXPECT_EQ(pause, std::chrono::milliseconds(500));
    for (const auto& post : poster.posts) {
      EXPECT_EQ(post.first, GROUP_INFO_URL);
      EXPECT_EQ(post.second, R"({"task_name": "job-1", "group_info_list": ""})");
    }
  }
}

}  // namespace
}  // namespace corvane
