// The whole agent under faults of its surroundings: a work directory or a lock file it cannot have, a relay socket
// path too long for an address, a corvane server that fails or is gone, a local master killed under its peers, a
// status nested deep enough to overflow a stack. Each fault has the outcome the agent decided,
// and whatever it promised to deliver before the fault is still delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/status_merge.h"
#include "relay/uds_client.h"
#include "relay/wire.h"
#include "reports/constant.h"
#include "reports/json_text.h"
#include "binary_env.h"
#include "support/corvane_server.h"
#include "support/fake_root.h"
#include "support/process.h"
#include "support/uds_listener.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::CorvaneTestServer;
using testing::eventually;
using testing::FakeRoot;
using testing::UdsListener;
namespace fs = std::filesystem;

using testing::env_with;
using testing::NON_MASTER_ARGS;

// Failures that no step handles stop the agent at once: a report on standard error, status 1, no linger, and
// nothing reported to the corvane server (here: not a byte on the local master's socket).
TEST(AgentFault, UnusableWorkDirectoryOrLockFileStopsTheAgentWithStatusOne) {
  struct Case {
    const char* name;
    void (*arrange)(const FakeRoot&);
    std::string expected;  // a part of the report
  } cases[] = {
      {"a file stands where the work directory goes",
       [](const FakeRoot& root) { testing::write_file(root / "rank5", "not a directory\n"); }, "rank5"},
      {"a link stands where the rank's lock file goes",
       [](const FakeRoot& root) { fs::create_symlink(root / "elsewhere", root / "rank5.lock"); },
       "[Errno 40] Too many levels of symbolic links: '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot root;
    root.write_debug_server("exit 0");
    fs::create_directories(root / "rank4");
    UdsListener local_master(root / "rank4/server.sock");
    c.arrange(root);

    Child agent = Child::spawn(root.agent(), NON_MASTER_ARGS,
                               env_with({"OMPI_COMM_WORLD_RANK=5", "OMPI_COMM_WORLD_LOCAL_RANK=1"}));
    ASSERT_TRUE(agent.wait_for_exit(60s)) << "no linger after a failure without handling";
    EXPECT_EQ(agent.exit_code(), 1);
    EXPECT_NE(agent.err().find(c.expected), std::string::npos) << agent.err();
    EXPECT_EQ(agent.err().find('\n'), agent.err().size() - 1) << "one line: " << agent.err();
    EXPECT_EQ(agent.out(), "");
    ASSERT_TRUE(local_master.accept(10s));
    EXPECT_EQ(local_master.read_at_least(1, 10s), "") << "no status may be reported";
  }
}

bool is_own_status_up(const std::string& body) {
  return body.find(R"("rank": 0, "pid": )") != std::string::npos && body.find(R"("status": 1)") != std::string::npos;
}

// A local master with the HTTPS test server and a debug server that stays up.
class MasterFault : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write_debug_server("echo $$ >> \"" + (root / "debug-server.pids") + "\"\nexec sleep 600");
  }
  // The agents are killed without their signal handling, so their debug servers are ended here.
  void TearDown() override {
    std::istringstream pids(testing::read_file(root / "debug-server.pids"));
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
  }

  Child start_master(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-a", "127.0.0.1", "-p", std::to_string(server->port()), "-n", "job-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("./app");
    return Child::spawn(root.agent(), args, env_with({"OMPI_COMM_WORLD_RANK=0", "OMPI_COMM_WORLD_LOCAL_RANK=0"}));
  }
  // Up: its own rank status, with the port of its debug server (whichever of its range was free), was posted.
  bool master_up() {
    return eventually([&] {
      for (const auto& request : server->requests()) {
        if (request.path == RANK_INFO_URL && is_own_status_up(request.body)) return true;
      }
      return false;
    });
  }
  std::vector<testing::RecordedRequest> requests_to(const std::string& path) const {
    std::vector<testing::RecordedRequest> found;
    for (const auto& request : server->requests()) {
      if (request.path == path) found.push_back(request);
    }
    return found;
  }
  std::string socket_path() const { return root / "rank0/server.sock"; }

  FakeRoot root;
  std::unique_ptr<CorvaneTestServer> server = std::make_unique<CorvaneTestServer>(root / "solvarin");
};

// Deadlock records in writes of 256: each write is one read of the relay, so no record is cut in two.
void write_deadlock_records(UDSClient& peer, int writes) {
  for (int w = 0; w < writes; ++w) {
    std::string text;
    for (int i = 0; i < 256; ++i) text += "deadlock;seq:" + std::to_string(w * 256 + i);
    ASSERT_TRUE(peer.write(text));
  }
}

std::size_t records_in(const std::vector<testing::RecordedRequest>& posts) {
  std::size_t count = 0;
  for (const auto& post : posts) count += Json::parse(post.body).size();
  return count;
}

// Posts that fail are neither retried nor hold the loop: 1,280 deadlock records leave in posts of at most 256,
// each record exactly once, while the server answers 500 to every one of them.
TEST_F(MasterFault, ServerAnsweringErrorsGetsEachRecordOnceAndTheLoopGoesOn) {
  Child agent = start_master();
  ASSERT_TRUE(master_up()) << agent.err();
  server->set_mode(testing::Mode::Error500);

  UDSClient peer(socket_path());
  write_deadlock_records(peer, 5);
  ASSERT_TRUE(eventually([&] { return records_in(requests_to(DEADLOCK_INFO_URL)) >= 5 * 256; }));
  std::this_thread::sleep_for(3s);  // room for a retry, had there been one
  std::vector<int> seen(5 * 256, 0);
  for (const auto& post : requests_to(DEADLOCK_INFO_URL)) {
    auto records = Json::parse(post.body);
    EXPECT_LE(records.size(), 256u);
    for (const auto& record : records) ++seen.at(std::stoul(record["seq"].get<std::string>()));
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 5 * 256);

  // Once the server answers again, what comes next arrives.
  server->set_mode(testing::Mode::Ok);
  ASSERT_TRUE(peer.write("operation:MPI_Send;after:500"));
  EXPECT_TRUE(eventually([&] {
    for (const auto& post : requests_to(GROUP_INFO_URL)) {
      if (post.body.find(R"("after": "500")") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_TRUE(agent.running());
}

// With the server gone, every post fails at once: the loop keeps its pass of one second and drains the list, 256
// records at a time.
TEST_F(MasterFault, ServerGoneTheLoopKeepsPostingAndTheAgentLives) {
  Child agent = start_master({"-d"});
  ASSERT_TRUE(master_up()) << agent.err();
  server.reset();  // nothing listens on its port any more

  const std::string log_path = root / "rank0/agent.log";
  std::size_t mark = testing::read_file(log_path).size();
  const std::string post_line = std::string("Post to corvane; url: ") + DEADLOCK_INFO_URL;
  auto posts_since_mark = [&] {
    std::string added = testing::read_file(log_path).substr(mark);
    std::size_t count = 0;
    for (auto at = added.find(post_line); at != std::string::npos; at = added.find(post_line, at + 1)) ++count;
    return count;
  };
  UDSClient peer(socket_path());
  write_deadlock_records(peer, 5);
  // Debug mode copies every line to standard output: the wait reads it, so the agent never blocks on the pipe.
  EXPECT_TRUE(
      agent.wait_for_output([&](const std::string&, const std::string&) { return posts_since_mark() >= 5; }, 60s))
      << posts_since_mark();
  EXPECT_TRUE(agent.running());
  EXPECT_EQ(agent.err(), "");
}

// The relay server is the local master's own: a socket path longer than an address holds stops its start-up.
// The failure is logged and reported to the corvane server as this rank's status 2 (the node's other agents would
// wait for that socket for ever), no debug server is started, and the agent lingers.
TEST_F(MasterFault, SocketPathTooLongForAnAddressEndsTheStartUpInTheLog) {
  // A root deep enough that <root>/rank0/server.sock needs more than 107 bytes.
  std::string deep = root / "r";
  deep += std::string(110 - deep.size(), 'r');
  fs::create_directories(deep + "/bin");
  fs::copy_file(root.agent(), deep + "/bin/agent");
  fs::permissions(deep + "/bin/agent", fs::perms(0755));
  fs::copy_file(root / "lldb-server", deep + "/lldb-server");
  fs::permissions(deep + "/lldb-server", fs::perms(0755));
  fs::create_directory_symlink(root / "solvarin", deep + "/solvarin");

  Child agent = Child::spawn(deep + "/bin/agent",
                             {"-a", "127.0.0.1", "-p", std::to_string(server->port()), "-n", "job-1", "./app"},
                             env_with({"OMPI_COMM_WORLD_RANK=0", "OMPI_COMM_WORLD_LOCAL_RANK=0"}));
  const std::string log_path = deep + "/rank0/agent.log";
  ASSERT_TRUE(eventually([&] { return !testing::read_file(log_path).empty(); })) << agent.err();
  std::string log = testing::read_file(log_path);
  EXPECT_NE(log.find("[ERROR]"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to create the relay socket " + deep + "/rank0/server.sock"), std::string::npos) << log;
  EXPECT_NE(log.find("File name too long"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(deep + "/rank0/server.sock"));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(agent.running()) << "it lingers";
  ASSERT_TRUE(eventually([&] { return !requests_to(RANK_INFO_URL).empty(); }));
  auto statuses = requests_to(RANK_INFO_URL);
  ASSERT_EQ(statuses.size(), 1u);
  const Json entry = Json::parse(statuses[0].body)[RANK_INFO_LIST][0];
  EXPECT_EQ(entry["status"], 2);
  EXPECT_EQ(entry["port"], "");
  EXPECT_EQ(entry["rank"], 0);
  EXPECT_EQ(entry["msg"].get<std::string>().rfind("Failed to create the relay socket " + deep + "/rank0/server.sock: ", 0),
            0u)
      << entry;
  EXPECT_NE(entry["msg"].get<std::string>().find("File name too long"), std::string::npos) << entry;
  EXPECT_FALSE(fs::exists(root / "debug-server.pids"));
}

// The local master killed under its peers: raw peers' writes give false, and a real agent of the node that had
// reported through it goes on, quietly, with its linger.
TEST_F(MasterFault, LocalMasterKilledUnderItsPeers) {
  Child master = start_master();
  ASSERT_TRUE(master_up()) << master.err();
  UDSClient workload(socket_path());
  ASSERT_TRUE(workload.write("operation:MPI_Send;before:kill"));

  Child peer_agent =
      Child::spawn(root.agent(), NON_MASTER_ARGS, env_with({"OMPI_COMM_WORLD_RANK=1", "OMPI_COMM_WORLD_LOCAL_RANK=1"}));
  // The other agent's status reaches the corvane server through the local master's status loop.
  ASSERT_TRUE(eventually([&] {
    for (const auto& post : requests_to(RANK_INFO_URL)) {
      if (post.body.find(R"("rank": 1)") != std::string::npos) return true;
    }
    return false;
  })) << peer_agent.err();
  ASSERT_TRUE(eventually([&] {
    for (const auto& post : requests_to(GROUP_INFO_URL)) {
      if (post.body.find(R"("before": "kill")") != std::string::npos) return true;
    }
    return false;
  }));

  master.kill();
  EXPECT_EQ(master.term_signal(), SIGKILL);
  EXPECT_FALSE(workload.write("operation:MPI_Send;after:kill"));
  EXPECT_FALSE(workload.write("operation:MPI_Recv;after:kill"));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(peer_agent.running());
  peer_agent.kill();
  EXPECT_EQ(peer_agent.err(), "");
}

// A peer's status of a mebibyte of nested brackets would overflow the status loop's stack when its entries are
// copied or written: it is dropped whole, while a status nested as deep as the limit allows is merged.
TEST(StatusMergeFault, TextNestedDeeperThanAStackHoldsIsDropped) {
  auto nested = [](std::size_t depth) {
    return R"({"task_name": "x", "rank_info_list": [)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') +
           "]}";
  };
  StatusBatch hostile;
  merge_status_text(hostile, nested(RELAY_READ_SIZE / 2 - 32));
  EXPECT_EQ(hostile.task_name, "");
  EXPECT_TRUE(hostile.entries.empty());

  StatusBatch deepest;
  merge_status_text(deepest, nested(64));
  EXPECT_EQ(deepest.task_name, "x");
  ASSERT_EQ(deepest.entries.size(), 1u);
  EXPECT_EQ(to_json_text(deepest.entries), std::string(63, '[') + std::string(63, ']'));
}

}  // namespace
}  // namespace corvane
