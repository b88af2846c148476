// The local master's last wait, for the peers to close their relay connections: a peer that never closes (a child
// of the workload that inherited the connection) holds the end at most the drain wait's time-out. The clock is
// the test's: the minute passes without being slept.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "agent/fakes.h"
#include "agent/local_master.h"
#include "relay/uds_client.h"
#include "support/process.h"
#include "support/rank_env.h"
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
    serving = std::thread([this] { master.server().start(); });
  }
  void TearDown() override {
    master.server().stop();
    serving.join();
  }
  bool counted(int open) {
    return testing::eventually([&] { return master.server().open_connections() == open; });
  }

  testing::RankEnv ranks{"0", "0"};  // the corvane client of a local master, whatever job the test runs in
  testing::TempDir dir;
  std::string path = dir / "server.sock";
  testing::RecordingPoster poster;
  CorvaneClient corvane{"job-1", get_global_rank(), poster};
  LocalMaster master{path, corvane};
  SteppingWaits waits;
  std::thread serving;
};

TEST_F(FinalWait, IdlePeerHoldsTheEndAtMostTheTimeOut) {
  UDSClient idle(path);
  ASSERT_TRUE(counted(1));
  EXPECT_FALSE(master.wait_for_relay_connections(waits, std::chrono::seconds(LocalMaster::EXIT_TIMEOUT)));
  EXPECT_EQ(waits.waited, std::chrono::seconds(LocalMaster::EXIT_TIMEOUT));
}

// A peer stalled inside a text: the relay holds what came of it, which is no status yet, and the end does not
// wait for the rest longer than for any other peer.
TEST_F(FinalWait, PeerStalledInsideATextHoldsTheEndAtMostTheTimeOut) {
  UDSClient stalled(path);
  ASSERT_TRUE(stalled.write(R"({"rank":"1","status":1,"msg":"cut he)"));
  ASSERT_TRUE(counted(1));
  EXPECT_FALSE(master.wait_for_relay_connections(waits, std::chrono::seconds(LocalMaster::EXIT_TIMEOUT)));
  EXPECT_EQ(waits.waited, std::chrono::seconds(LocalMaster::EXIT_TIMEOUT));
  EXPECT_EQ(master.statuses().size(), 0u);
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
  EXPECT_TRUE(master.wait_for_relay_connections(waits, 60s));
  EXPECT_GE(waits.waited, 5s);
  EXPECT_LT(waits.waited, 6s);
}

TEST_F(FinalWait, NoConnectionNoWait) {
  EXPECT_TRUE(master.wait_for_relay_connections(waits, 60s));
  EXPECT_EQ(waits.waited, 0ms);
}

}  // namespace
}  // namespace corvane
