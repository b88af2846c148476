// The whole agent with a corvane server that takes posts and never answers: each post ends at the HTTPS layer's
// time-out of 30 s, the loop then goes on with what waits, and the other loop does not wait for it.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/uds_client.h"
#include "reports/constant.h"
#include "reports/json_text.h"
#include "support/corvane_server.h"
#include "support/fake_root.h"
#include "support/process.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::CorvaneTestServer;
using testing::eventually;
using testing::FakeRoot;

std::size_t count_posts(const CorvaneTestServer& server, const std::string& path, const std::string& part = "") {
  std::size_t count = 0;
  for (const auto& request : server.requests()) {
    if (request.path == path && request.body.find(part) != std::string::npos) ++count;
  }
  return count;
}

TEST(AgentFaultSlow, SilentServerHoldsEachPostForItsTimeoutOnly) {
  FakeRoot root;
  CorvaneTestServer server(root / "solvarin");
  root.write_debug_server("echo $$ > \"" + (root / "debug-server.pid") + "\"\nexec sleep 600");
  Child agent =
      Child::spawn(root.agent(), {"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "job-1", "./app"},
                   {"PATH=/usr/bin:/bin", "OMPI_COMM_WORLD_RANK=0", "OMPI_COMM_WORLD_LOCAL_RANK=0"});
  // Its own status, up on whichever port of its range was free.
  ASSERT_TRUE(eventually([&] { return count_posts(server, RANK_INFO_URL, R"("rank": 0, "pid": )") == 1; }, 60s))
      << agent.err();
  server.set_mode(testing::Mode::Silent);

  UDSClient peer(root / "rank0/server.sock");
  for (int w = 0; w < 2; ++w) {
    std::string text;
    for (int i = 0; i < 256; ++i) text += "deadlock;seq:" + std::to_string(w * 256 + i);
    ASSERT_TRUE(peer.write(text));
  }
  ASSERT_TRUE(eventually([&] { return count_posts(server, DEADLOCK_INFO_URL) == 1; }, 60s));
  auto first = std::chrono::steady_clock::now();

  // The status loop posts on its own while the report loop waits for its answer.
  UDSClient other_agent(root / "rank0/server.sock");
  ASSERT_TRUE(other_agent.write(R"({"task_name": "job-1", "rank_info_list": [{"port": 10040, "rank": 1, )"
                                R"("pid": 7, "status": 1, "msg": ""}]})"));
  ASSERT_TRUE(eventually([&] { return count_posts(server, RANK_INFO_URL, R"("rank": 1)") == 1; }, 60s));
  EXPECT_EQ(count_posts(server, DEADLOCK_INFO_URL), 1u) << "the first deadlock post is still waiting";

  // The second pass can only begin once the first post has ended by its time-out.
  ASSERT_TRUE(eventually([&] { return count_posts(server, DEADLOCK_INFO_URL) == 2; }, 120s));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 25s);
  EXPECT_TRUE(agent.running());

  std::string pid = testing::read_file(root / "debug-server.pid");
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  agent.kill();
  EXPECT_EQ(agent.err(), "");
}

}  // namespace
}  // namespace corvane
