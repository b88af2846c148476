// The local master's drains, the status merge, parse_trace, the drain wait and the connectivity probe, with a
// recording poster in place of the HTTPS library and recorded pauses in place of real ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "agent/agent.h"
#include "agent/fakes.h"
#include "relay/relay_fixture.h"
#include "reports/constant.h"

namespace corvane {
namespace {

using testing::RecordingPoster;
using testing::RecordingWaits;

// Drives the agent's report steps by hand: a test fills a buffer, calls one drain or wait, and
// compares the posts and pauses that were recorded. The table tests feed texts to the parser and
// the merge and compare the result as JSON text, so the order of members is part of the check. The
// fixture wires buffers and a client into one agent; tests that need a fresh agent, the real
// set-up or scripted answers build their own. A drain takes what it reads off its buffer, so the
// order of appends and calls decides what each post holds.
struct ParseCase {
  const char* record;
  const char* object;
};

TEST(ParseTrace, RecordsBecomeOrderedTextPairs) {
  // White space is trimmed at the ends of the record only, so the second record keeps the name "a
  // " and the value " b". A piece counts only with exactly one colon: in x:1;y;z:2:3;x:4 both y
  // and z:2:3 fall out, and the later x replaces the value of the earlier one.
  const ParseCase cases[] = {
      {"alpha:1;beta:2", R"({"alpha": "1", "beta": "2"})"},
      {" a : b ; c:d ", R"({"a ": " b", "c": "d"})"},
      {"x:1;y;z:2:3;x:4", R"({"x": "4"})"},
      {":", R"({"": ""})"},
      {"", "{}"},
      {"no pair at all", "{}"},
      {"operation:MPI_Send;rank:3;;bytes:8", R"({"operation": "MPI_Send", "rank": "3", "bytes": "8"})"},
      {"\xC2\xA0k:v\xE3\x80\x80", R"({"k": "v"})"},  // Unicode white space at the ends
      {";rank:0;call:MPI_Recv", R"({"rank": "0", "call": "MPI_Recv"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(to_json_text(Agent::parse_trace(c.record)), c.object);
  }
}

// Both expected values are JSON text, so a name that is null and a name that is an empty text are
// told apart.
struct MergeCase {
  const char* name;
  std::vector<std::string> texts;  // in the order the loop takes them (newest first)
  const char* task_name;
  const char* entries;
};

TEST(MergeStatus, TaskNameAndEntries) {
  // The name stays open to replacement while it is empty. A usable object without a name turns it
  // into null, whereas a batch that got only unusable texts keeps the empty text it started with.
  // Entries are appended in the order the texts are merged, and two objects inside one text keep
  // their own order.
  const MergeCase cases[] = {
      {"first non-empty name wins",
       {R"({"task_name": "a", "rank_info_list": [{"rank": 2}]})", R"({"task_name": "b", "rank_info_list": [{"rank": 1}]})"},
       R"("a")", R"([{"rank": 2}, {"rank": 1}])"},
      {"empty name is replaced",
       {R"({"task_name": "", "rank_info_list": [{"rank": 2}]})", R"({"task_name": "b", "rank_info_list": [{"rank": 1}]})"},
       R"("b")", R"([{"rank": 2}, {"rank": 1}])"},
      {"no name gives null", {R"({"rank_info_list": [{"rank": 2}]})"}, "null", R"([{"rank": 2}])"},
      {"list that is not an array adds nothing", {R"({"task_name": "t", "rank_info_list": "x"})"}, R"("t")", "[]"},
      {"not JSON is dropped", {"garbage", R"({"task_name": "t", "rank_info_list": [1]})"}, R"("t")", "[1]"},
      {"not an object is dropped", {"[1, 2]", "42"}, R"("")", "[]"},
      {"two statuses back to back give both",
       {R"({"task_name": "t", "rank_info_list": [{"rank": 1}]}{"task_name": "t", "rank_info_list": [{"rank": 2}]})"},
       R"("t")", R"([{"rank": 1}, {"rank": 2}])"},
      {"entry members keep their order",
       {R"({"task_name": "t", "rank_info_list": [{"port": 10040, "rank": 3, "pid": 1, "status": 1, "msg": ""}]})"},
       R"("t")", R"([{"port": 10040, "rank": 3, "pid": 1, "status": 1, "msg": ""}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusBatch batch;
    // All texts of a case go into the same batch, because the name taken from one text decides
    // what the next may change.
    for (const auto& text : c.texts) merge_status_text(batch, text);
    EXPECT_EQ(to_json_text(batch.task_name), c.task_name);
    EXPECT_EQ(to_json_text(batch.entries), c.entries);
  }
}

// An agent whose buffers and client are put in place directly, without set_up_local_master, so
// that a test can call a single drain on contents it chose.
class LocalMasterLoops : public ::testing::Test {
 protected:
  LocalMasterLoops() : agent(waits) {
    agent.buffer = std::make_unique<TracePool>(Agent::BUFFER_CAPACITY);
    agent.status_buffer = std::make_unique<TextList>();
    agent.deadlock_buffer = std::make_unique<TextList>();
    // The client has a pause function of its own that does nothing, so waits records the pauses of
    // the agent alone. The fourth argument is the task name that the posted bodies carry.
    agent.corvane = std::make_unique<CorvaneClient>("127.0.0.1", "443", "", "job-1", &poster,
                                                    [](std::chrono::milliseconds) {});
  }
  // Gives the bodies sent to one URL in the order they were posted, as copies that later posts do
  // not change.
  std::vector<std::string> bodies_to(const std::string& url) {
    std::vector<std::string> bodies;
    for (const auto& [path, body] : poster.posts)
      if (path == url) bodies.push_back(body);
    return bodies;
  }
  // The order of these members matters: the agent is built from waits and its client holds a
  // pointer to poster, so both must be constructed before the agent and destroyed after it.
  RecordingPoster poster;
  RecordingWaits waits;
  Agent agent;
};

TEST_F(LocalMasterLoops, GroupTracesArePostedOldestFirst) {
  for (const char* trace : {"operation:1", "operation:2", "operation:3"}) agent.buffer->append(trace);
  agent.report_group_info();
  ASSERT_EQ(bodies_to(GROUP_INFO_URL).size(), 1u);
  EXPECT_EQ(bodies_to(GROUP_INFO_URL)[0],
            R"({"task_name": "job-1", "group_info_list": [{"operation": "1"}, {"operation": "2"}, {"operation": "3"}]})");
  agent.report_group_info();  // nothing left: no post
  EXPECT_EQ(bodies_to(GROUP_INFO_URL).size(), 1u);
}

TEST_F(LocalMasterLoops, DeadlockRecordsGoNewestFirstInBatchesOf256) {
  for (int i = 0; i < 300; ++i) agent.deadlock_buffer->append(";n:" + std::to_string(i));
  agent.report_deadlock_info();
  // One call posts at most one batch, so 300 records need two: the first holds 299 down to 44,
  // which is 256 records, and the second 43 down to 0, which is 44.
  agent.report_deadlock_info();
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
    agent.status_buffer->append(R"({"task_name": "job-1", "rank_info_list": [{"rank": )" + std::to_string(rank) +
                                "}]}");
  }
  // The newest text is taken first and the merge appends, so rank 3, which came last, leads the
  // list.
  agent.report_status_once();
  auto bodies = bodies_to(RANK_INFO_URL);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], R"({"task_name": "job-1", "rank_info_list": [{"rank": 3}, {"rank": 2}, {"rank": 1}]})");
}

TEST_F(LocalMasterLoops, StatusWithoutEntriesIsNotPosted) {
  // This is a usable object whose list is not an array, so it adds no entry, and the next text is
  // not JSON at all. Both are still taken off the list, or they would come back at every pass.
  agent.status_buffer->append(R"({"task_name": "job-1", "rank_info_list": {}})");
  agent.status_buffer->append("not json at all");
  agent.report_status_once();
  EXPECT_TRUE(poster.posts.empty());
  EXPECT_EQ(agent.status_buffer->size(), 0u);
}

TEST_F(LocalMasterLoops, StatusBatchStopsAt256Entries) {
  // Each text brings one entry, so the bound of 256 entries leaves 300 - 256 = 44 texts for the
  // next pass.
  for (int i = 0; i < 300; ++i) agent.status_buffer->append(R"({"task_name": "t", "rank_info_list": [0]})");
  agent.report_status_once();
  EXPECT_EQ(Json::parse(bodies_to(RANK_INFO_URL).at(0))[RANK_INFO_LIST].size(), 256u);
  EXPECT_EQ(agent.status_buffer->size(), 44u);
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
  // The thousand tiny texts check that the number of lines is limited, the long ones that the
  // length of a line is. The last text has 1 + 5000 * 2 + 2 = 10003 bytes; its line shows the list
  // written anew, with a blank after each comma that the text itself lacks.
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
    RecordingWaits fresh_waits;
    Agent fresh(fresh_waits);  // a limit of its own for each case
    fresh.status_buffer = std::make_unique<TextList>();
    fresh.corvane = std::make_unique<CorvaneClient>("127.0.0.1", "443", "", "job-1", &poster,
                                                    [](std::chrono::milliseconds) {});
    for (const auto& text : c.texts) fresh.status_buffer->append(text);
    std::string log;
    {
      testing::StderrCapture captured;
      fresh.report_status_once();
      log = captured.text();
    }
    // Texts that got no line of their own are taken off the list as well.
    EXPECT_EQ(fresh.status_buffer->size(), 0u);
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), c.lines) << log.substr(0, 2000);
    EXPECT_NE(log.find(c.shown), std::string::npos) << log.substr(0, 2000);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 400u);
  }
}

TEST(LocalMasterSetUp, ListsAreBoundedAndTheirDropsLogged) {
  testing::TempDir dir;
  RecordingPoster poster;
  RecordingWaits waits;
  Agent agent(waits);
  agent.work_directory = dir.path();
  ASSERT_TRUE(agent.set_up_local_master());
  agent.corvane = std::make_unique<CorvaneClient>("127.0.0.1", "443", "", "job-1", &poster,
                                                  [](std::chrono::milliseconds) {});
  // A flood beyond what the drain could post in the minute of the drain wait; the newest are kept.
  for (int i = 0; i < 20000; ++i) agent.deadlock_buffer->append("n:" + std::to_string(i));
  // At 256 records a batch and 60 seconds this is 15360, so 4640 of the 20000 records are dropped.
  const std::size_t kept = Agent::BATCH_BOUND * Agent::EXIT_TIMEOUT;
  EXPECT_EQ(agent.deadlock_buffer->size(), kept);
  EXPECT_EQ(agent.deadlock_buffer->take_newest(), "n:19999");
  for (int i = 0; i < 20000; ++i) agent.status_buffer->append("{}");
  EXPECT_LT(agent.status_buffer->size(), 20000u);
  // Long texts are bounded by their bytes as well.
  for (int i = 0; i < 40; ++i) agent.status_buffer->append("{" + std::string(RELAY_READ_SIZE - 1, ' ') + "}");
  EXPECT_LE(agent.status_buffer->size(), 17u);

  // Drops are counted while appending but logged by the next drain, so the capture can start after
  // the floods.
  testing::StderrCapture captured;
  agent.report_deadlock_info();
  agent.report_deadlock_info();  // within the minute: no second line
  agent.report_status_once();
  std::string log = captured.text();
  EXPECT_NE(log.find("The deadlock list was full: " + std::to_string(20000 - kept) + " oldest records dropped (" +
                     std::to_string(20000 - kept) + " in all)\n"),
            std::string::npos)
      << log;
  // The first and the last find agree only if the line stands there once.
  EXPECT_EQ(log.find("The deadlock list was full"), log.rfind("The deadlock list was full")) << log;
  EXPECT_NE(log.find("The status list was full: "), std::string::npos) << log;
}

TEST_F(LocalMasterLoops, DrainWaitSteps) {
  agent.check_trace_pool(Agent::EXIT_TIMEOUT);
  EXPECT_TRUE(waits.pauses.empty()) << "an empty pool returns at once";

  // Nothing drains the pool here, so the wait uses up its whole time: 60 seconds in steps of 3
  // make 20 pauses.
  agent.buffer->append("operation:stuck");
  agent.check_trace_pool(Agent::EXIT_TIMEOUT);
  ASSERT_EQ(waits.pauses.size(), 20u);
  for (auto pause : waits.pauses) EXPECT_EQ(pause, std::chrono::seconds(3));

  waits.pauses.clear();
  agent.check_trace_pool(10);  // 10 / 3 steps as a fraction: four pauses
  EXPECT_EQ(waits.pauses.size(), 4u);
}

TEST(DrainWait, AgentWithoutPoolReturnsAtOnce) {
  RecordingWaits waits;
  Agent agent(waits);
  // The agent has no pool until one is set, and the wait must accept that like an empty pool.
  agent.check_trace_pool(Agent::EXIT_TIMEOUT);
  EXPECT_TRUE(waits.pauses.empty());
}

struct ProbeCase {
  std::vector<bool> answers;
  bool result;
  std::size_t posts;
  std::size_t pauses;
};

TEST(ConnectivityProbe, AtMostThreePostsWithAPauseAfterEachFailure) {
  // A pause follows every failed post, the third included: three failures give three pauses, but
  // success at the third post gives two. In the last case the single false stands for all three
  // posts.
  const ProbeCase cases[] = {
      {{true}, true, 1, 0},
      {{false, true}, true, 2, 1},
      {{false, false, true}, true, 3, 2},
      {{false}, false, 3, 3},
  };
  for (const auto& c : cases) {
    RecordingPoster poster(c.answers);
    RecordingWaits waits;
    Agent agent(waits);
    agent.corvane =
        std::make_unique<CorvaneClient>("h", "1", "", "job-1", &poster, [](std::chrono::milliseconds) {});
    EXPECT_EQ(agent.try_to_connect_corvane(), c.result);
    EXPECT_EQ(poster.posts.size(), c.posts);
    EXPECT_EQ(waits.pauses.size(), c.pauses);
    for (auto pause : waits.pauses) EXPECT_EQ(pause, std::chrono::milliseconds(500));
    // A retry sends the same body to the same URL as the first try.
    for (const auto& post : poster.posts) {
      EXPECT_EQ(post.first, GROUP_INFO_URL);
      EXPECT_EQ(post.second, R"({"task_name": "job-1", "group_info_list": ""})");
    }
  }
}

}  // namespace
}  // namespace corvane
