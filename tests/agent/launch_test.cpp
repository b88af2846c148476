// The workload launch: the debug server's command and environment, the port search and its reports, and the rules
// the child process starts under. Fake debug servers are shell scripts at <root>/lldb-server.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sstream>
#include <sys/wait.h>

#include "agent/launch.h"
#include "agent/fakes.h"
#include "reports/constant.h"
#include "startup/command_line.h"
#include "support/fake_root.h"
#include "support/rank_env.h"

namespace corvane {
namespace {

using testing::FakeRoot;
using testing::RecordingPoster;
using testing::RankEnv;

TEST(CommandVector, WorkloadFollowsTheDebugServersOwnSeparator) {
  struct Case {
    std::vector<std::string> workload;
    std::string command;
  } cases[] = {
      {{"./app"}, "/r/lldb-server g 0.0.0.0:10040 -- ./app"},
      {{"--", "./app"}, "/r/lldb-server g 0.0.0.0:10040 -- ./app"},
      {{"--", "./app", "--", "y"}, "/r/lldb-server g 0.0.0.0:10040 -- ./app -- y"},
      {{"./app", "--", "y"}, "/r/lldb-server g 0.0.0.0:10040 -- ./app -- y"},
      {{"./solver", "-n", "4"}, "/r/lldb-server g 0.0.0.0:10040 -- ./solver -n 4"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& word : make_command("/r", 10040, c.workload)) joined += (joined.empty() ? "" : " ") + word;
    EXPECT_EQ(joined, c.command);
  }
}

std::map<std::string, std::string> as_map(const std::vector<std::string>& environment) {
  std::map<std::string, std::string> out;
  for (const auto& word : environment) {
    auto eq = word.find('=');
    EXPECT_TRUE(out.emplace(word.substr(0, eq), word.substr(eq + 1)).second) << "twice: " << word;
  }
  return out;
}

TEST(DebugServerEnvironment, LibraryPathRule) {
  struct Case {
    std::optional<std::string> own;
    std::optional<std::string> child;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},    {"/a", ""},
      {"/a:/b:/c", "/b:/c"},        {": /a : /b :", "/b"}, {":::", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own.value_or("<unset>"));
    std::vector<std::string> own{"HOME=/root"};
    if (c.own) own.push_back("LD_LIBRARY_PATH=" + *c.own);
    auto env = as_map(make_debug_server_environment(own, "/r", 4, ""));
    auto it = env.find("LD_LIBRARY_PATH");
    EXPECT_EQ(it == env.end() ? std::nullopt : std::optional<std::string>(it->second), c.child);
  }
}

TEST(DebugServerEnvironment, PreloadRootAndInterval) {
  auto env = as_map(make_debug_server_environment({"PATH=/bin", "ROOT_DIR=/old", "DEADLOCK_INTERVAL=9"}, "/r", 4, ""));
  EXPECT_EQ(env["LD_PRELOAD"], ":/r/libzvmpi.so:/r/libstdc++.so");
  EXPECT_EQ(env["ROOT_DIR"], "/r/rank4");
  EXPECT_EQ(env["DYLD_INSERT_LIBRARIES"], "/dev/null");
  ASSERT_TRUE(env.count("DEADLOCK_INTERVAL"));
  EXPECT_EQ(env["DEADLOCK_INTERVAL"], "");
  EXPECT_EQ(env["PATH"], "/bin");

  env = as_map(make_debug_server_environment({"LD_PRELOAD=/x.so"}, "/r", 0, "30"));
  EXPECT_EQ(env["LD_PRELOAD"], "/x.so:/r/libzvmpi.so:/r/libstdc++.so");
  EXPECT_EQ(env["DEADLOCK_INTERVAL"], "30");
}

TEST(DebugServerEnvironment, RootAtTheTopDirectoryGivesPathsWithOneSolidus) {
  auto env = as_map(make_debug_server_environment({}, "/", 4, ""));
  EXPECT_EQ(env["LD_PRELOAD"], ":/libzvmpi.so:/libstdc++.so");
  EXPECT_EQ(env["ROOT_DIR"], "/rank4");
  EXPECT_EQ(make_command("/", 10000, {"./app"}).at(0), "/lldb-server");
}

// An agent of global rank 0 without a local rank: a local master, whose reports go to the recording poster.
class Launch : public ::testing::Test {
 protected:
  Launch() : ranks("0", std::nullopt), launch(waits, corvane, plan({"--", "./app", "-x"})) {}
  LaunchPlan plan(std::vector<std::string> workload) { return {root.path(), "", 0, 0, std::move(workload), ""}; }
  ~Launch() override {
    if (launch.process() && !launch.process()->reaped()) {
      launch.kill();
      ::waitpid(launch.process()->pid(), nullptr, 0);
    }
  }
  Json only_rank_entry() {
    EXPECT_EQ(poster.posts.size(), 1u);
    if (poster.posts.empty()) return Json();
    EXPECT_EQ(poster.posts[0].first, RANK_INFO_URL);
    return Json::parse(poster.posts[0].second)[RANK_INFO_LIST][0];
  }
  std::vector<std::string> attempts() {
    std::istringstream in(testing::read_file(root / "attempts"));
    std::vector<std::string> ports;
    for (std::string line; std::getline(in, line);) ports.push_back(line);
    return ports;
  }

  RankEnv ranks;
  FakeRoot root;
  RecordingPoster poster;
  MainWaits waits;
  CorvaneClient corvane{"job-1", get_global_rank(), poster};
  DebugServerLaunch launch;
};

TEST_F(Launch, EveryPortOfTheRangeInConflict) {
  struct Case {
    const char* name;
    const char* script;
    const char* message;
  } cases[] = {
      {"silent end", "exit 1", ""},
      {"address in use", "echo \"error: Address already in use\" >&2; exit 1", "error: Address already in use\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    poster.posts.clear();
    std::remove((root / "attempts").c_str());
    root.write_debug_server(std::string("echo \"$2\" >> \"") + (root / "attempts") + "\"\n" + c.script);
    EXPECT_FALSE(launch.launch_workload());
    auto ports = attempts();
    ASSERT_EQ(ports.size(), 40u);
    EXPECT_EQ(ports.front(), "0.0.0.0:10000");
    EXPECT_EQ(ports.back(), "0.0.0.0:10039");
    auto entry = only_rank_entry();
    EXPECT_EQ(entry["port"], "");
    EXPECT_EQ(entry["status"], 2);
    EXPECT_EQ(entry["msg"], c.message);
  }
}

// The ports come from the local rank the agent read at start-up (the plan's), whatever the environment says at
// the launch; a rank whose range leaves the port numbers starts nothing.
TEST_F(Launch, PortRangeIsThePlannedLocalRanks) {
  root.write_debug_server(std::string("echo \"$2\" >> \"") + (root / "attempts") + "\"\nexit 1");
  LaunchPlan second_rank = plan({"--", "./app"});
  second_rank.local_rank = 1;
  DebugServerLaunch second(waits, corvane, second_rank);
  EXPECT_FALSE(second.launch_workload());
  auto ports = attempts();
  ASSERT_EQ(ports.size(), 40u);
  EXPECT_EQ(ports.front(), "0.0.0.0:10040");
  EXPECT_EQ(ports.back(), "0.0.0.0:10079");

  poster.posts.clear();
  std::remove((root / "attempts").c_str());
  LaunchPlan far_rank = plan({"--", "./app"});
  far_rank.local_rank = 1389;
  DebugServerLaunch far(waits, corvane, far_rank);
  EXPECT_FALSE(far.launch_workload());
  EXPECT_TRUE(attempts().empty());
  auto entry = only_rank_entry();
  EXPECT_EQ(entry["status"], 2);
  EXPECT_EQ(entry["msg"], "Invalid local rank 1389: its debug server ports 65560 to 65599 do not lie within 10000 to 65535.");
}

// A port some other process holds: the debug server is not even started there, since it would start the workload
// before it fails to listen and leave that copy of the rank running without a debugger.
TEST_F(Launch, TakenPortsAreSkippedWithoutStartingTheWorkload) {
  auto hold = [](int port) {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << port;
    EXPECT_EQ(::listen(socket.get(), 1), 0);
    return socket;
  };
  Fd first = hold(10000);
  Fd last = hold(10039);
  root.write_debug_server(std::string("echo \"$2\" >> \"") + (root / "attempts") + "\"\nexit 1");
  EXPECT_FALSE(launch.launch_workload());
  auto ports = attempts();
  ASSERT_EQ(ports.size(), 38u);
  EXPECT_EQ(ports.front(), "0.0.0.0:10001");
  EXPECT_EQ(ports.back(), "0.0.0.0:10038");
  auto entry = only_rank_entry();
  EXPECT_EQ(entry["status"], 2);
  EXPECT_EQ(entry["msg"], "[Errno 98] Address already in use: '0.0.0.0:10039'");
}

TEST_F(Launch, OtherErrorOutputEndsTheSearch) {
  root.write_debug_server(std::string("echo \"$2\" >> \"") + (root / "attempts") +
                          "\"\nprintf 'error: bad \\377 thing' >&2; exit 1");
  EXPECT_FALSE(launch.launch_workload());
  EXPECT_EQ(attempts().size(), 1u);
  auto entry = only_rank_entry();
  EXPECT_EQ(entry["status"], 2);
  EXPECT_EQ(entry["port"], "");
  EXPECT_EQ(entry["msg"], "error: bad \xEF\xBF\xBD thing");  // undecodable bytes become U+FFFD
}

TEST_F(Launch, StartFailuresAreReportedWithTheSystemsText) {
  if (std::getenv("AGENT_EMULATED")) {
    GTEST_SKIP() << "user-mode emulation runs posix_spawn's vfork as a plain fork: an exec failure cannot reach the "
                    "parent there";
  }
  struct Case {
    const char* name;
    bool create;
    int mode;
    std::string message;
  } cases[] = {
      {"missing", false, 0, "[Errno 2] No such file or directory: '" + (root / "lldb-server") + "'"},
      {"not executable", true, 0644, "[Errno 13] Permission denied: '" + (root / "lldb-server") + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    poster.posts.clear();
    std::remove((root / "lldb-server").c_str());
    if (c.create) root.write_debug_server("exit 0", c.mode);
    EXPECT_FALSE(launch.launch_workload());
    auto entry = only_rank_entry();
    EXPECT_EQ(entry["port"], "");
    EXPECT_EQ(entry["status"], 2);
    EXPECT_EQ(entry["msg"], c.message);
  }
}

// A bare program name is looked up along the agent's PATH before the debug server is started; one found nowhere
// starts nothing and is reported as such. The search itself is tested on its own, the real debug server end to end.
TEST_F(Launch, BareProgramNameIsSearchedAlongPathBeforeAnyDebugServer) {
  root.write_debug_server(std::string("echo \"$4\" >> \"") + (root / "attempts") + "\"\nexec sleep 600");
  std::filesystem::create_directories(root / "bin2");
  testing::write_file(root / "bin2/solver", "#!/bin/sh\n", 0755);
  DebugServerLaunch solver(waits, corvane, plan({"--", "solver", "-n", "4"}));

  {
    RankEnv path({{"OMPI_COMM_WORLD_RANK", "0"}, {"PATH", root / "bin" + ":" + root / "nothing-here"}});
    EXPECT_FALSE(solver.launch_workload());
    EXPECT_TRUE(attempts().empty());
    auto entry = only_rank_entry();
    EXPECT_EQ(entry["port"], "");
    EXPECT_EQ(entry["status"], 2);
    EXPECT_EQ(entry["msg"], "program 'solver' not found in PATH: " + root / "bin" + ":" + root / "nothing-here");
  }

  poster.posts.clear();
  RankEnv path({{"OMPI_COMM_WORLD_RANK", "0"}, {"PATH", root / "bin" + ":" + root / "bin2" + ":/usr/bin:/bin"}});
  ASSERT_TRUE(solver.launch_workload());
  EXPECT_EQ(only_rank_entry()["status"], 1);
  EXPECT_EQ(attempts(), std::vector<std::string>{root / "bin2/solver"});
  solver.kill();
  ::waitpid(solver.process()->pid(), nullptr, 0);
}

// The fake records what it was given, then stays up: the launch succeeds after the start-up window.
TEST_F(Launch, DebugServerThatStaysUpIsReportedWithItsPortAndGetsACleanStart) {
  root.write_debug_server(
      "cd \"$(dirname \"$0\")\"\n"
      "printf '%s\\n' \"$@\" > argv\n"
      "env > environment\n"
      "ls -l /proc/$$/fd > fds\n"
      "echo 'noise on the error output' >&2\n"
      "exec sleep 600");
  // Whatever the agent blocks or ignores must not reach the child.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  int sentinel = ::open((root / "leak-sentinel").c_str(), O_WRONLY | O_CREAT, 0600);

  ASSERT_TRUE(launch.launch_workload());

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGPIPE, old_pipe);
  ::close(sentinel);

  auto entry = only_rank_entry();
  EXPECT_EQ(entry["port"], 10000);
  EXPECT_EQ(entry["status"], 1);
  EXPECT_EQ(entry["msg"], "");
  EXPECT_EQ(testing::read_file(root / "argv"), "g\n0.0.0.0:10000\n--\n./app\n-x\n");
  // A descriptor the agent holds without close-on-exec must not reach the child either.
  std::string fds = testing::read_file(root / "fds");
  EXPECT_EQ(fds.find("leak-sentinel"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  // The debug server has exec'd into sleep by now: its signal state is the one it was started with.
  std::string status = testing::read_file("/proc/" + std::to_string(launch.process()->pid()) + "/status");
  auto field = [&](const char* name) {
    return std::stoull(status.substr(status.find(name) + std::strlen(name), 16), nullptr, 16);
  };
  // Under user-mode emulation a native child may inherit the emulator's own mask, which the agent does not control.
  if (!std::getenv("AGENT_EMULATED")) {
    EXPECT_EQ(field("SigBlk:\t"), 0u) << status;
  }
  auto ignored = field("SigIgn:\t");
  for (int sig : {SIGINT, SIGPIPE, SIGTERM}) EXPECT_EQ(ignored & (1ULL << (sig - 1)), 0u) << sig;
  std::string environment = testing::read_file(root / "environment");
  EXPECT_NE(environment.find("ROOT_DIR=" + root.path() + "/rank0\n"), std::string::npos);
  EXPECT_NE(environment.find("DEADLOCK_INTERVAL=\n"), std::string::npos);
  EXPECT_FALSE(launch.process()->reaped());
}

}  // namespace
}  // namespace corvane
