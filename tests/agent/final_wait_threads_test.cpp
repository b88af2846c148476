// The local master's last wait, for the peers to close their relay connections: a peer that never closes (a child
// of the workload that inherited the connection) holds the end at most the drain wait's time-out. The clock is
// the test's: the minute passes without being slept.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "agent/agent.h"
#include "relay/uds_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

class SteppingWaits : public MainWaits {
 public:
  void pause(std::chrono::milliseconds length) override {
    waited += length;
    if (on_pause) on_pause();
  }
  Clock::time_point now() const override { return Clock::time_point() + waited; }

  std::chrono::milliseconds waited{0};
  std::function<void()> on_pause;
};

class FinalWait : public ::testing::Test {
 protected:
  void SetUp() override {
    agent.uds_server = std::make_unique<AgentServer>(path, pool, statuses, deadlocks);
    serving = std::thread([this] { agent.uds_server->start(); });
  }
  void TearDown() override {
    agent.uds_server->stop();
    serving.join();
  }
  bool counted(int open) {
    return testing::eventually([&] { return agent.uds_server->open_connections() == open; });
  }

  testing::TempDir dir;
  std::string path = dir / "server.sock";
  TracePool pool{100};
  TextList statuses;
  TextList deadlocks;
  SteppingWaits waits;
  Agent agent{waits};
  std::thread serving;
};

TEST_F(FinalWait, IdlePeerHoldsTheEndAtMostTheTimeOut) {
  UDSClient idle(path);
  ASSERT_TRUE(counted(1));
  EXPECT_FALSE(agent.wait_for_relay_connections(std::chrono::seconds(Agent::EXIT_TIMEOUT)));
  EXPECT_EQ(waits.waited, std::chrono::seconds(Agent::EXIT_TIMEOUT));
}

TEST_F(FinalWait, PeerThatClosesDuringTheWaitEndsItThere) {
  std::optional<UDSClient> peer(std::in_place, path);
  ASSERT_TRUE(counted(1));
  waits.on_pause = [&] {
    if (peer && waits.waited >= 5s) {
      peer.reset();
      ASSERT_TRUE(counted(0));
    }
  };
  EXPECT_TRUE(agent.wait_for_relay_connections(60s));
  EXPECT_GE(waits.waited, 5s);
  EXPECT_LT(waits.waited, 6s);
}

TEST_F(FinalWait, NoConnectionNoWait) {
  EXPECT_TRUE(agent.wait_for_relay_connections(60s));
  EXPECT_EQ(waits.waited, 0ms);
}

}  // namespace
}  // namespace corvane
