// The central-server client on an agent that is not its node's local master: exactly the JSON text on the relay
// socket. Also the debug lines that every post writes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <memory>
#include <optional>
#include <vector>

#include "reports/constant.h"
#include "reports/corvane_client.h"
#include "support/rank_env.h"
#include "startup/fd.h"
#include "startup/log.h"
#include "support/temp_dir.h"
#include "support/uds_listener.h"

namespace corvane {
namespace {

using testing::RankEnv;
using testing::TempDir;
using testing::UdsListener;
using namespace std::chrono_literals;

TEST(CorvaneClientRelay, WritesExactlyTheJsonTextAndNothingElse) {
  RankEnv env("5", "1");
  TempDir dir;
  const std::string path = dir / "server.sock";
  UdsListener listener(path);
  // The listener has to exist before this line, because UDSClient connects in its constructor and
  // throws if nobody listens. The connection then waits to be accepted while the posts below are
  // already written.
  auto client = std::make_unique<CorvaneClient>("job-1", 5, std::make_unique<UDSClient>(path));
  ASSERT_TRUE(client->update_rank_info(10041, "", 1));
  ASSERT_TRUE(client->update_group_info());
  client.reset();  // closes the connection, so the read below ends at the peer's end

  ASSERT_TRUE(listener.accept());
  std::string received = listener.read_at_least(1 << 20);
  EXPECT_EQ(received, R"({"task_name": "job-1", "rank_info_list": [{"port": 10041, "rank": 5, "pid": )" +
                          std::to_string(::getpid()) + R"(, "status": 1, "msg": ""}]})" +
                          R"({"task_name": "job-1", "group_info_list": ""})");
}

// Writing to a closed stream socket raises SIGPIPE unless that is suppressed, and its default
// action ends the process. Reaching the second post shows that the first came back as a plain
// false.
TEST(CorvaneClientRelay, AGoneLocalMasterGivesFalseWithoutEndingTheAgent) {
  RankEnv env("5", "1");
  TempDir dir;
  const std::string path = dir / "server.sock";
  auto listener = std::make_unique<UdsListener>(path);
  CorvaneClient client("job-1", 5, std::make_unique<UDSClient>(path));
  ASSERT_TRUE(listener->accept());
  listener.reset();  // the local master closes the connection
  EXPECT_FALSE(client.update_rank_info(10041, ""));
  EXPECT_FALSE(client.update_rank_info("", "again", 2));
}

// The logger is process-wide and configured once; each test reads only what it added to the file.
class DebugLog {
 public:
  static DebugLog& instance() {
    static DebugLog log;
    return log;
  }
  bool configured() const { return configured_; }
  std::size_t size() const { return testing::read_file(path_).size(); }
  // The offset must come from an earlier size(): substr throws when it lies beyond the end of the
  // file and gives an empty text when it equals the size.
  std::string since(std::size_t offset) const { return testing::read_file(path_).substr(offset); }

 private:
  DebugLog() : path_(dir_ / "agent.log"), configured_(config_logging(path_, true)) {}
  // Members are initialised in the order they are declared here: the directory must exist before
  // the path is built from it, and the path before config_logging receives it.
  TempDir dir_;
  std::string path_;
  bool configured_;
};

// The message of each line: what follows the sixth field "[unit:function:line] ".
std::vector<std::string> messages(const std::string& lines) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t end = lines.find('\n', start);
    std::string line = lines.substr(start, end - start);
    std::size_t field = 0;
    std::size_t pos = 0;
    // Stops after four separators, which leaves pos just inside the next bracketed field, so
    // brackets in the message itself, as in [{"k": "v"}], are not counted. With fewer separators
    // pos becomes npos, the find below fails as well, and the whole line is kept and shows up in
    // the comparison.
    while (field < 4 && (pos = line.find("] [", pos)) != std::string::npos) {
      pos += 3;
      ++field;
    }
    std::size_t message = line.find("] ", pos);
    out.push_back(message == std::string::npos ? line : line.substr(message + 2));
    start = end == std::string::npos ? lines.size() : end + 1;
  }
  return out;
}

// Three calls give five lines: the batch and deadlock updates log their body and then the post,
// while the direct post logs just itself.
TEST(CorvaneClientLog, EveryPostWritesItsDebugLine) {
  RankEnv env("5", "1");
  TempDir dir;
  const std::string path = dir / "server.sock";
  UdsListener listener(path);
  CorvaneClient client("job-1", 5, std::make_unique<UDSClient>(path));
  auto& log = DebugLog::instance();
  ASSERT_TRUE(log.configured());
  std::size_t mark = log.size();

  // The percent signs must come out unchanged; they would not if the body were used as a printf
  // format.
  Json batch = Json::parse(R"({"task_name": "100% %s", "rank_info_list": []})");
  client.batch_update_rank_info(batch);
  client.update_deadlock_info(Json::array({Json::object({{"k", "v"}})}));
  client.post_to_corvane("/x/", "caf\xc3\xa9");

  const std::string batch_text = R"({"task_name": "100% %s", "rank_info_list": []})";
  const std::vector<std::string> expected = {
      batch_text,
      std::string("Post to corvane; url: ") + RANK_INFO_URL + ", data: " + batch_text + ".",
      R"([{"k": "v"}])",
      std::string("Post to corvane; url: ") + DEADLOCK_INFO_URL + R"(, data: [{"k": "v"}].)",
      R"(Post to corvane; url: /x/, data: "caf\u00e9".)",
  };
  std::string added = log.since(mark);
  EXPECT_EQ(messages(added), expected) << added;
  EXPECT_NE(added.find("[DEBUG]"), std::string::npos);
  EXPECT_NE(added.find("[corvane_client:batch_update_rank_info:"), std::string::npos);
  EXPECT_NE(added.find("[corvane_client:post_to_corvane:"), std::string::npos);
}

}  // namespace
}  // namespace corvane
