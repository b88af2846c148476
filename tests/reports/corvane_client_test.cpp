// The central-server client: the bodies it builds, byte for byte, and where it sends them: the poster on the local
// master, the relay socket (a plain listening socket here) on every other agent.
#include "reports/corvane_client.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <optional>
#include <utility>
#include <vector>

#include "reports/constant.h"
#include "support/rank_env.h"
#include "support/corvane_server.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using testing::RankEnv;
using testing::TempDir;
using namespace std::chrono_literals;

// Stands in for the HTTPS poster: keeps each post in order and answers with result, which a test
// may change between posts. The views are copied into strings because the text behind them need
// not outlive the call.
class RecordingPoster : public Poster {
 public:
  bool PostToCorvane(std::string_view url, std::string_view data) override {
    posts.emplace_back(std::string(url), std::string(data));
    return result;
  }
  std::vector<std::pair<std::string, std::string>> posts;
  bool result = true;
};


std::string pid_text() { return std::to_string(::getpid()); }

// port, rank and msg go in as raw JSON text, so the caller supplies the quotes: R"("")" gives an
// empty string and "null" a null. The spaces after colons and commas count, as bodies are compared
// byte for byte.
std::string rank_body(const std::string& port, const std::string& rank, int status, const std::string& msg) {
  return R"({"task_name": "job-1", "rank_info_list": [{"port": )" + port + R"(, "rank": )" + rank + R"(, "pid": )" +
         pid_text() + R"(, "status": )" + std::to_string(status) + R"(, "msg": )" + msg + "}]}";
}

// The order of the pairs matters: the expected bodies list the keys as they are inserted here, op
// before comm.
Json key_values(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  Json out = Json::object();
  for (const auto& [key, value] : pairs) out[key] = value;
  return out;
}

// The four kinds of body, through the real HTTPS poster to the test server, as the server received them.
TEST(CorvaneClientBodies, ReachTheServerByteForByte) {
  TempDir dir;
  testing::CorvaneTestServer server(dir.path());
  HTTPSClient https({2s, 10s});
  // The server is already running, since its port is needed here, and both use the same directory.
  ASSERT_TRUE(https.SetInfo("127.0.0.1", server.port(), dir.path() + "/"));
  CorvaneClient client("job-1", 3, https);

  Json traces = Json::array({key_values({{"op", "MPI_Send"}, {"comm", "0x1"}}), key_values({{"op", "MPI_Recv"}})});
  Json deadlock = Json::array({key_values({{"rank", "1"}, {"wait", "MPI_Barrier"}})});
  Json batch = Json::object();
  // A batch goes out as it was given: the null task name must arrive as null and not be replaced
  // by the client's own job-1.
  batch[TASK_NAME] = nullptr;
  batch[RANK_INFO_LIST] = Json::array({Json::parse(R"({"rank": 5, "port": 10200, "pid": 7, "status": 1, "msg": ""})")});

  EXPECT_TRUE(client.update_rank_info(10040, ""));
  EXPECT_TRUE(client.update_group_info());
  EXPECT_TRUE(client.update_group_info(traces));
  EXPECT_TRUE(client.update_deadlock_info(deadlock));
  EXPECT_TRUE(client.batch_update_rank_info(batch));

  const std::pair<std::string, std::string> expected[] = {
      {RANK_INFO_URL, rank_body("10040", "3", 1, R"("")")},
      {GROUP_INFO_URL, R"({"task_name": "job-1", "group_info_list": ""})"},
      {GROUP_INFO_URL,
       R"({"task_name": "job-1", "group_info_list": [{"op": "MPI_Send", "comm": "0x1"}, {"op": "MPI_Recv"}]})"},
      {DEADLOCK_INFO_URL, R"([{"rank": "1", "wait": "MPI_Barrier"}])"},
      {RANK_INFO_URL,
       R"({"task_name": null, "rank_info_list": [{"rank": 5, "port": 10200, "pid": 7, "status": 1, "msg": ""}]})"},
  };
  auto requests = server.requests();
  // Stops here on a wrong count, because the loop indexes expected by the number of requests
  // received.
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].path, expected[i].first);
    EXPECT_EQ(requests[i].body, expected[i].second);
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
  }
}

TEST(CorvaneClientBodies, RankStatusCarriesPortRankAndMessageInEveryForm) {
  const struct {
    const char* name;
    std::optional<int> global_rank;
    Json port;
    std::string msg;
    int status;
    std::string expected;
  } cases[] = {
      {"debug server up", 3, 10040, "", 1, rank_body("10040", "3", 1, R"("")")},
      {"launch failed", 3, "", "lldb-server: not found", 2,
       rank_body(R"("")", "3", 2, R"("lldb-server: not found")")},
      {"no global rank", std::nullopt, nullptr, "failed to get global rank", 2,
       rank_body("null", "null", 2, R"("failed to get global rank")")},
      {"escaped message", 0, "", "say \"hi\"\\\r\n\tcaf\xc3\xa9 \xf0\x9f\x98\x80 \x1b[0m", 2,
       rank_body(R"("")", "0", 2, R"("say \"hi\"\\\r\n\tcaf\u00e9 \ud83d\ude00 \u001b[0m")")},
      {"invalid UTF-8 in the error output", 0, "", "bad \xff\xfe byte \xe2\x82", 2,
       rank_body(R"("")", "0", 2, R"("bad \ufffd\ufffd byte \ufffd")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPoster poster;
    CorvaneClient client("job-1", c.global_rank, poster);
    EXPECT_TRUE(client.update_rank_info(c.port, c.msg, c.status));
    ASSERT_EQ(poster.posts.size(), 1u);
    EXPECT_EQ(poster.posts[0].first, RANK_INFO_URL);
    EXPECT_EQ(poster.posts[0].second, c.expected);
  }
}

TEST(CorvaneClientBodies, AnEmptyGroupListIsSentAsTheEmptyText) {
  RecordingPoster poster;
  CorvaneClient client("job-1", 0, poster);
  client.update_group_info();
  // An empty array must give the same body as no argument: the empty text, not [].
  client.update_group_info(Json::array());
  // Deadlock records go out as the bare array, without the task name around them.
  client.update_deadlock_info(Json::array({key_values({{"k", "v"}})}));
  ASSERT_EQ(poster.posts.size(), 3u);
  EXPECT_EQ(poster.posts[0].second, R"({"task_name": "job-1", "group_info_list": ""})");
  EXPECT_EQ(poster.posts[1].second, poster.posts[0].second);
  EXPECT_EQ(poster.posts[2].second, R"([{"k": "v"}])");
}

TEST(CorvaneClientRouting, TheLocalMasterPassesThePostersAnswerOn) {
  // The role is the constructor's: no rank variable of the environment can turn posts to the relay socket.
  RankEnv env("4", "2");
  RecordingPoster poster;
  CorvaneClient client("job-1", 4, poster);
  EXPECT_TRUE(client.post_to_corvane("/a/", Json::array({1})));
  // Set after the client was built, so the false below also shows that the client uses this very
  // poster and not a copy, which is why the poster has to outlive it.
  poster.result = false;
  EXPECT_FALSE(client.post_to_corvane("/b/", Json::object()));
  ASSERT_EQ(poster.posts.size(), 2u);
  EXPECT_EQ(poster.posts[0], std::make_pair(std::string("/a/"), std::string("[1]")));
  EXPECT_EQ(poster.posts[1], std::make_pair(std::string("/b/"), std::string("{}")));
}

}  // namespace
}  // namespace corvane
