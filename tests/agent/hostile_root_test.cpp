// The whole agent in a root that the job's user (or someone careless with it) has prepared: links planted where
// the work directory goes, a second job on the same root, a launcher's local rank outside any port range, and a
// corvane server that fails for a while. The agent lingers 300 s after its work; these tests kill it once they
// have seen what they check.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>

#include "relay/uds_client.h"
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

unsigned mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Starts a child with the file-creation mask set to mask, whatever the test's own.
Child spawn_with_umask(mode_t mask, const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  mode_t old = ::umask(mask);
  Child child = Child::spawn(program, args, env);
  ::umask(old);
  return child;
}

// A link at rank<N> is removed as a link: neither the directory it points to nor a file that a link inside that
// directory points to is touched, and what the agent makes is never group- or world-writable, even under umask 0.
TEST(HostileRoot, LinkAtTheWorkDirectoryIsRemovedNeverFollowed) {
  FakeRoot root;
  CorvaneTestServer server(root / "solvarin");
  root.write_debug_server("exec sleep 600");
  fs::create_directories(root / "elsewhere");
  fs::permissions(root / "elsewhere", fs::perms(0750));
  testing::write_file(root / "victim", "root only\n", 0600);
  fs::create_symlink(root / "victim", root / "elsewhere/agent.log");
  fs::create_directory_symlink(root / "elsewhere", root / "rank0");

  Child agent = spawn_with_umask(0, root.agent(),
                                 {"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "job-1", "./app"},
                                 env_with({"OMPI_COMM_WORLD_RANK=0", "OMPI_COMM_WORLD_LOCAL_RANK=0"}));
  ASSERT_TRUE(eventually([&] {
    return testing::read_file(root / "rank0/agent.log").find("Success to launch lldbserver") != std::string::npos;
  })) << agent.err();
  EXPECT_FALSE(fs::is_symlink(root / "rank0"));
  EXPECT_TRUE(fs::is_directory(root / "rank0"));
  EXPECT_EQ(mode_of(root / "rank0"), 0705u);
  EXPECT_EQ(mode_of(root / "rank0/agent.log"), 0644u);
  EXPECT_EQ(mode_of(root / "rank0/server.sock"), 0600u);

  EXPECT_EQ(testing::read_file(root / "victim"), "root only\n");
  EXPECT_EQ(mode_of(root / "elsewhere"), 0750u);
  EXPECT_TRUE(fs::is_symlink(root / "elsewhere/agent.log"));
  EXPECT_FALSE(fs::exists(root / "elsewhere/server.sock"));
  agent.kill();
}

// A second agent for the same rank on the same root is refused before it touches anything; the first one's
// directory, log and lock stay. Once the first has ended, its lock has gone with it.
TEST(HostileRoot, SecondAgentOfALiveRankIsRefused) {
  FakeRoot root;
  root.write_debug_server("exec sleep 600");
  fs::create_directories(root / "rank4");
  UdsListener relay(root / "rank4/server.sock");
  const std::vector<std::string> env = env_with({"OMPI_COMM_WORLD_RANK=5", "OMPI_COMM_WORLD_LOCAL_RANK=1"});

  Child first = Child::spawn(root.agent(), NON_MASTER_ARGS, env);
  ASSERT_TRUE(relay.accept());
  ASSERT_NE(relay.read_until_suffix("}]}"), "");
  ASSERT_TRUE(eventually([&] { return !testing::read_file(root / "rank5/agent.log").empty(); }));
  struct stat before {};
  ASSERT_EQ(::stat((root / "rank5").c_str(), &before), 0);
  std::string log = testing::read_file(root / "rank5/agent.log");

  Child second = Child::spawn(root.agent(), NON_MASTER_ARGS, env);
  ASSERT_TRUE(second.wait_for_exit(60s));
  EXPECT_EQ(second.exit_code(), 1);
  EXPECT_NE(second.err().find("another agent of the same rank is running"), std::string::npos) << second.err();
  EXPECT_EQ(second.err().find('\n'), second.err().size() - 1) << "one line: " << second.err();
  struct stat after {};
  ASSERT_EQ(::stat((root / "rank5").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the live agent's directory was not made anew";
  EXPECT_EQ(testing::read_file(root / "rank5/agent.log"), log);
  EXPECT_TRUE(first.running());

  first.kill();
  Child third = Child::spawn(root.agent(), NON_MASTER_ARGS, env);
  // The refused agent's connection, closed without a word, may wait in the listener's queue before the third's.
  std::string status;
  for (int i = 0; i < 2 && status.empty(); ++i) {
    ASSERT_TRUE(relay.accept());
    status = relay.read_until_suffix("}]}");
  }
  EXPECT_NE(status.find(R"("status": 1)"), std::string::npos) << status << third.err();
  EXPECT_TRUE(third.running());
  third.kill();
}

// A local rank whose 40 ports do not all lie between 10000 and 65535 is reported with status 2 and starts no
// debug server; a rank near int's end must not overflow the port arithmetic (the sanitizer build aborts on it).
TEST(HostileRoot, LocalRankOutsideEveryPortRangeIsReportedWithStatusTwo) {
  struct Case {
    std::string global, local, ports;
  } cases[] = {
      {"1392", "1388", "65520 to 65559"},
      {"2147483647", "2147483643", "85899355720 to 85899355759"},
      {"3", "-1", "9960 to 9999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    FakeRoot root;
    root.write_debug_server("echo started > \"" + (root / "started") + "\"\nexec sleep 600");
    fs::create_directories(root / "rank4");
    UdsListener relay(root / "rank4/server.sock");
    Child agent = Child::spawn(root.agent(), NON_MASTER_ARGS,
                               env_with({"OMPI_COMM_WORLD_RANK=" + c.global, "OMPI_COMM_WORLD_LOCAL_RANK=" + c.local}));
    ASSERT_TRUE(relay.accept()) << agent.err();
    Json status = Json::parse(relay.read_until_suffix("}]}"));
    const Json& entry = status[RANK_INFO_LIST][0];
    EXPECT_EQ(entry["status"], 2);
    EXPECT_EQ(entry["port"], "");
    EXPECT_EQ(entry["msg"], "Invalid local rank " + c.local + ": its debug server ports " + c.ports +
                                " do not lie within 10000 to 65535.");
    std::string log_path = root / ("rank" + c.global + "/agent.log");
    EXPECT_TRUE(eventually([&] { return testing::read_file(log_path).find("[ERROR]") != std::string::npos; }));
    EXPECT_FALSE(fs::exists(root / "started"));
    EXPECT_TRUE(agent.running()) << agent.err();
    agent.kill();
    EXPECT_EQ(agent.err(), "");
  }
}

// Posts that start failing leave one warning with the reason in the log, and posts that work again one more; a
// stream of failing posts in between adds nothing, and standard error stays empty.
TEST(HostileRoot, FailingPostsAreToldOnceWhenTheyStartAndOnceWhenTheyEnd) {
  FakeRoot root;
  CorvaneTestServer server(root / "solvarin");
  root.write_debug_server("exec sleep 600");
  Child agent = Child::spawn(root.agent(),
                             {"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "job-1", "./app"},
                             env_with({"OMPI_COMM_WORLD_RANK=0", "OMPI_COMM_WORLD_LOCAL_RANK=0"}));
  const std::string log_path = root / "rank0/agent.log";
  auto log = [&] { return testing::read_file(log_path); };
  ASSERT_TRUE(eventually([&] { return log().find("Success to launch lldbserver") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return fs::exists(root / "rank0/server.sock"); }));
  UDSClient peer(root / "rank0/server.sock");

  server.set_mode(testing::Mode::Error500);
  std::size_t before = server.requests().size();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(peer.write("operation:MPI_Send;seq:" + std::to_string(i)));
    ASSERT_TRUE(eventually([&] { return server.requests().size() > before + static_cast<std::size_t>(i); }));
  }
  server.set_mode(testing::Mode::Ok);
  ASSERT_TRUE(peer.write("operation:MPI_Send;seq:ok"));
  ASSERT_TRUE(eventually([&] { return log().find("succeed again") != std::string::npos; })) << log();

  std::string text = log();
  EXPECT_EQ(count_of(text, "[WARNING]"), 2u) << text;
  EXPECT_EQ(count_of(text, "Posts to the corvane server fail from now on: HTTP status 500"), 1u) << text;
  EXPECT_EQ(count_of(text, "Posts to the corvane server succeed again"), 1u) << text;
  EXPECT_LT(text.find("fail from now on"), text.find("succeed again"));
  agent.kill();
  EXPECT_EQ(agent.err(), "");
}

}  // namespace
}  // namespace corvane
