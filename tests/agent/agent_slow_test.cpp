// The exit status at the very end of an agent's life, after its full 300-second linger. Slow by design: these
// tests wait the linger out, with deadlines well beyond it.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "relay/uds_client.h"
#include "support/corvane_server.h"
#include "support/fake_root.h"
#include "support/process.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::handlers_installed;
using testing::Child;

constexpr auto LINGER = 300s;
constexpr auto BEYOND_LINGER = 600s;

TEST(AgentEnd, RefusedCommandLineLingersThenEndsWithZero) {
  testing::FakeRoot root;
  auto started = std::chrono::steady_clock::now();
  Child agent = Child::spawn(root.agent(), {"-p", "443", "-n", "job", "./app"}, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(agent.wait_for_exit(BEYOND_LINGER));
  EXPECT_GE(std::chrono::steady_clock::now() - started, LINGER);
  EXPECT_EQ(agent.exit_code(), 0);
  EXPECT_EQ(agent.out(), "");
  EXPECT_EQ(agent.err(), "");
}

TEST(AgentEnd, LocalMasterEndsOnlyAfterItsLastRelayConnectionAndSignalsDoNotShortenTheLinger) {
  testing::FakeRoot root;
  testing::CorvaneTestServer server(root / "solvarin");
  root.write_debug_server("exit 1");  // every port conflicts: the launch fails and the run returns at once
  auto started = std::chrono::steady_clock::now();
  Child agent = Child::spawn(root.agent(),
                             {"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "job", "./app"},
                             {"PATH=/usr/bin:/bin", "OMPI_COMM_WORLD_RANK=0"});
  auto socket = root / "rank0/server.sock";
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  std::optional<UDSClient> peer;
  peer.emplace(socket);
  ASSERT_TRUE(server.wait_for_requests(2));  // the probe and the failed launch's status
  ASSERT_TRUE(handlers_installed(agent.pid()));
  ::kill(agent.pid(), SIGINT);
  ::kill(agent.pid(), SIGTERM);

  EXPECT_FALSE(agent.wait_for_exit(LINGER + 30s)) << "the open connection holds the end";
  EXPECT_TRUE(agent.running());
  ASSERT_TRUE(peer->write("operation:last;words:1"));
  peer.reset();  // the peer closes its end
  ASSERT_TRUE(agent.wait_for_exit(120s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, LINGER);
  EXPECT_EQ(agent.exit_code(), 0);
}

// A peer that never closes its relay connection (a child of the workload that inherited it) holds the local
// master at most the drain wait's minute after the linger; a SIGTERM in that minute is read like everywhere else.
TEST(AgentEnd, IdleRelayConnectionHoldsTheEndAtMostAMinuteAfterTheLinger) {
  constexpr auto FINAL_WAIT = 60s;
  testing::FakeRoot root;
  testing::CorvaneTestServer server(root / "solvarin");
  root.write_debug_server("exit 1");
  auto started = std::chrono::steady_clock::now();
  Child agent = Child::spawn(root.agent(),
                             {"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "job", "./app"},
                             {"PATH=/usr/bin:/bin", "OMPI_COMM_WORLD_RANK=0"});
  auto socket = root / "rank0/server.sock";
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(socket); }));
  UDSClient idle(socket);
  ASSERT_TRUE(server.wait_for_requests(2));

  // Well inside the final wait: the linger has ended, the minute has not.
  EXPECT_FALSE(agent.wait_for_exit(std::chrono::duration_cast<std::chrono::milliseconds>(
      LINGER + 20s - (std::chrono::steady_clock::now() - started))));
  ::kill(agent.pid(), SIGTERM);
  const std::string log_path = root / "rank0/agent.log";
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::read_file(log_path).find("Recieved signal[15]") != std::string::npos; }, 30s));

  ASSERT_TRUE(agent.wait_for_exit(BEYOND_LINGER));
  EXPECT_GE(std::chrono::steady_clock::now() - started, LINGER + FINAL_WAIT);
  EXPECT_EQ(agent.exit_code(), 0);
  EXPECT_NE(testing::read_file(log_path).find("[WARNING]"), std::string::npos);
  EXPECT_NE(testing::read_file(log_path).find("Relay connections still open at the end: 1"), std::string::npos)
      << testing::read_file(log_path);
}

}  // namespace
}  // namespace corvane
