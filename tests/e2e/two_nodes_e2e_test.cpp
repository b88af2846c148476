// Two nodes simulated on one machine under one root: ranks 0-3 with local ranks 0-3 and ranks 4-7 with local ranks
// 0-3, their rank variables set by the test as a launcher would set them. Each node's local master relays its own
// node's statuses; the second node's debug servers find the first node's ports taken and move to the next port of
// their own range.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "installed_root.h"

namespace corvane::e2e {
namespace {

constexpr int NODES = 2;
constexpr int PER_NODE = 4;

TEST(TwoNodesTest, EachLocalMasterRelaysItsOwnNodeAndEveryRankGetsAPortOfItsRange) {
  if (!InstalledRoot::buildable()) GTEST_SKIP() << "built without the interception library";
  InstalledRoot root;
  ASSERT_TRUE(root.install());
  ASSERT_TRUE(ports_free(PORT_BASE, PORT_BASE + PER_NODE * PORTS_PER_RANK - 1, 300s))
      << "something else holds the debug-server ports";
  // The workload: a copy of sleep inside the root, so that every copy of it is found and ended with the root's.
  const std::string workload = root / "workload-sleep";
  std::filesystem::copy_file("/bin/sleep", workload);
  testing::CorvaneTestServer server(root / "solvarin");

  std::vector<Child> agents;
  for (int node = 0; node < NODES; ++node) {
    for (int local = 0; local < PER_NODE; ++local) {
      const int rank = node * PER_NODE + local;
      agents.push_back(Child::spawn(
          root / "bin/agent",
          {"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "two_nodes", "-d", "--", workload, "600"},
          testing::tool_environment({"OMPI_COMM_WORLD_RANK=" + std::to_string(rank),
                                     "OMPI_COMM_WORLD_LOCAL_RANK=" + std::to_string(local)})));
    }
  }

  const int ranks = NODES * PER_NODE;
  bool up = eventually([&] { return status_entries(server).size() == static_cast<std::size_t>(ranks); }, 180s);
  auto entries = status_entries(server);
  ASSERT_TRUE(up) << entries.size() << " ranks reported\n" << root.log_of(0) << root.log_of(PER_NODE);

  std::vector<int> ports(ranks);
  for (int rank = 0; rank < ranks; ++rank) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    const int node = rank / PER_NODE;
    const int local = rank % PER_NODE;
    ASSERT_EQ(entries[rank].size(), 1u);
    const StatusEntry& status = entries[rank][0];
    EXPECT_EQ(status.entry["status"], 1);
    ASSERT_TRUE(status.entry["port"].is_number_integer()) << status.entry;
    ports[rank] = status.entry["port"].get<int>();
    const int first = PORT_BASE + PORTS_PER_RANK * local;
    EXPECT_GE(ports[rank], first);
    EXPECT_LT(ports[rank], first + PORTS_PER_RANK);
    // A local master posts its own status alone; the others come relayed, never mixed with the other node's.
    if (local == 0) {
      EXPECT_EQ(status.ranks_of_post, std::vector<int>{rank});
    } else {
      for (int other : status.ranks_of_post) {
        EXPECT_EQ(other / PER_NODE, node) << "rank " << other << " relayed with rank " << rank;
        EXPECT_NE(other % PER_NODE, 0) << "a local master's status in a batch";
      }
    }
  }
  // Of the two ranks of each local rank, one got the range's first port and the other, finding it in use, the next.
  for (int local = 0; local < PER_NODE; ++local) {
    SCOPED_TRACE("local rank " + std::to_string(local));
    const int first = PORT_BASE + PORTS_PER_RANK * local;
    EXPECT_EQ((std::set<int>{ports[local], ports[local + PER_NODE]}), (std::set<int>{first, first + 1}));
  }

  // Which local master took which statuses from its relay socket: each only its own node's.
  for (int node = 0; node < NODES; ++node) {
    SCOPED_TRACE("node " + std::to_string(node));
    const std::string log = root.log_of(node * PER_NODE);
    for (int rank = 0; rank < ranks; ++rank) {
      const bool relayed =
          log.find("body_str is {\"task_name\": \"two_nodes\", \"rank_info_list\": [{\"port\": " +
                   std::to_string(ports[rank]) + ", \"rank\": " + std::to_string(rank) + ",") != std::string::npos;
      const bool own_node_other = rank / PER_NODE == node && rank % PER_NODE != 0;
      EXPECT_EQ(relayed, own_node_other) << "rank " << rank << "\n" << log;
    }
  }
  EXPECT_TRUE(end_everything_under(root.path()));
}

}  // namespace
}  // namespace corvane::e2e
