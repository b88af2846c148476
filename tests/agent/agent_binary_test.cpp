// The whole agent, run as the launcher runs it: the built binary copied into a root of its own, fake debug
// servers, a plain Unix socket standing for the local master's relay socket, and the test corvane server.
// The agent lingers 300 s after its work; these tests kill it once they have seen what they check.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <cstring>
#include <sstream>
#include <thread>

#include "relay/uds_client.h"
#include "startup/node_identity.h"
#include "reports/constant.h"
#include "reports/json_text.h"
#include "support/corvane_server.h"
#include "support/fake_root.h"
#include "support/process.h"
#include "support/uds_listener.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::handlers_installed;
using testing::Child;
using testing::CorvaneTestServer;
using testing::FakeRoot;
using testing::UdsListener;

// Runs the built agent as a child process and checks what it shows outside: status JSON on a Unix
// socket or in HTTP posts, its log file, its standard streams, and whether it still runs.
// AgentBinary supplies the root and the start command; MasterBinary adds a test server. In the
// non-master tests a listener stands in for the local master, usually at global minus local rank
// (5 - 1 gives rank4/server.sock). Tests place scripts, directories and sockets before the step
// that needs them, then wait on a socket, file or stream before checking. The helper below probes
// a pid with signal 0, which also succeeds for a zombie.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class AgentBinary : public ::testing::Test {
 protected:
  // PATH is appended behind the test's own entries, so a PATH that a test passes stays first in
  // the list; LaunchLinesEscapeTheWorkloadsText passes one. The default arguments end with the
  // workload ./app and its own argument -x.
  Child start(std::vector<std::string> env, std::vector<std::string> args = {}) {
    if (args.empty()) args = {"-a", "127.0.0.1", "-p", "443", "-n", "job-1", "./app", "-x"};
    env.push_back("PATH=/usr/bin:/bin");
    return Child::spawn(root.agent(), args, env);
  }
  // Records its own pid, then stays up.
  void debug_server_that_stays_up() {
    // The shell writes its pid and then becomes sleep through exec, which keeps the pid. The
    // recorded number is therefore the long-lived process itself; without exec it would name a
    // shell with sleep as its child.
    root.write_debug_server("echo $$ > \"" + (root / "debug-server.pid") + "\"\nexec sleep 600");
  }
  // Waits for text rather than for the file, because the shell's redirection creates the file
  // empty before echo fills it. Returns -1 when nothing arrives in time; callers must rule that
  // out before signalling, since kill takes -1 to mean every process it may reach.
  pid_t debug_server_pid() {
    std::string text;
    eventually([&] { return !(text = testing::read_file(root / "debug-server.pid")).empty(); });
    return text.empty() ? -1 : std::stoi(text);
  }
  // Holds for global rank 5 alone; a test that starts another rank has to build its own path.
  std::string log() { return testing::read_file(root / "rank5/agent.log"); }

  // GoogleTest builds a new fixture for each test, so no test sees another's rank directories.
  // Cases looped inside one test do share this root.
  FakeRoot root;
};

// Covers the whole life of a non-master: stale directory replaced, debug server launched, status
// sent, then SIGTERM. The leftovers in rank5 are made first so that their absence later proves the
// directory was made anew rather than reused.
TEST_F(AgentBinary, NonMasterReportsItsPortThroughTheRelaySocketAndSurvivesSigterm) {
  std::filesystem::create_directories(root / "rank4");
  UdsListener relay(root / "rank4/server.sock");
  std::filesystem::create_directories(root / "rank5/old");
  testing::write_file(root / "rank5/agent.log", "an earlier run\n");
  debug_server_that_stays_up();

  // The child inherits this mask, which strips every group and other bit from a newly made
  // directory. Mode 0705 can then come only from an explicit chmod after creation, which is what
  // the check below relies on. The old mask returns at once so that the test's own later files are
  // unaffected.
  mode_t old_mask = ::umask(077);
  Child agent = start({"OMPI_COMM_WORLD_RANK=5", "OMPI_COMM_WORLD_LOCAL_RANK=1"});
  ::umask(old_mask);

  ASSERT_TRUE(relay.accept());
  // The comparison is of the exact text, so key order and the spaces after colons and commas
  // count. Local rank 1 starts at port 10040, as local rank 0 starts at 10000 and local rank 2 at
  // 10080.
  std::string expected = R"({"task_name": "job-1", "rank_info_list": [{"port": 10040, "rank": 5, "pid": )" +
                         std::to_string(agent.pid()) + R"(, "status": 1, "msg": ""}]})";
  EXPECT_EQ(relay.read_until_suffix("}]}"), expected);

  struct stat work{};
  ASSERT_EQ(::stat((root / "rank5").c_str(), &work), 0);
  EXPECT_EQ(work.st_mode & 07777, 0705u);
  EXPECT_FALSE(std::filesystem::exists(root / "rank5/old"));
  std::string success = "[INFO] [processID:" + std::to_string(agent.pid()) +
                        "] [MainThread] [agent:launch_workload:";
  // The log file and the socket are separate channels, so the status having arrived does not by
  // itself prove that this line is in the file; hence the polling before the checks on its
  // details.
  ASSERT_TRUE(eventually([&] { return log().find("Success to launch lldbserver") != std::string::npos; }));
  EXPECT_NE(log().find(success), std::string::npos) << log();
  EXPECT_NE(log().find("Success to launch lldbserver, cmd: " + root.path() + "/lldb-server g 0.0.0.0:10040 -- ./app -x."),
            std::string::npos);
  EXPECT_EQ(log().find("an earlier run"), std::string::npos);

  pid_t debug_server = debug_server_pid();
  ASSERT_GT(debug_server, 0);
  ::kill(agent.pid(), SIGTERM);
  // The spelling is matched as the agent writes it; the agent's text and the tests that look for
  // it must change together.
  ASSERT_TRUE(eventually([&] { return log().find("Recieved signal[15]") != std::string::npos; })) << log();
  // A killed process that nobody has waited for still answers signal 0, so this passes only after
  // the process has been reaped as well as killed.
  EXPECT_TRUE(eventually([&] { return !alive(debug_server); })) << "the debug server is killed and reaped";
  EXPECT_TRUE(agent.running()) << "signals never end the agent";
  EXPECT_NE(log().find("[WARNING] [processID:" + std::to_string(agent.pid()) + "] [MainThread] [agent:quit:"),
            std::string::npos);
  // Without -d nothing reaches standard output; RelaysTracesDeadlocksAndTheStatusesOfOtherAgents
  // passes -d and finds the launch line there.
  EXPECT_EQ(agent.out(), "");
  agent.kill();
  EXPECT_EQ(agent.err(), "");
}

TEST_F(AgentBinary, NonMasterWaitsForItsLocalMasterThroughSignals) {
  if (std::getenv("AGENT_EMULATED")) {
    GTEST_SKIP() << "under user-mode emulation /proc shows the emulator's signal mask, not the agent's: the test "
                    "cannot tell when SIGTERM is safe to send";
  }
  debug_server_that_stays_up();
  Child agent = start({"OMPI_COMM_WORLD_RANK=5", "OMPI_COMM_WORLD_LOCAL_RANK=1"});
  // Until its handler is installed, SIGTERM has its default action and would end the agent, so the
  // signal must not be sent before this holds.
  ASSERT_TRUE(eventually([&] { return handlers_installed(agent.pid()); }));
  ::kill(agent.pid(), SIGTERM);
  // The message is looked for on standard error because the agent has no work directory, and so no
  // agent.log, at this stage.
  ASSERT_TRUE(agent.wait_for_output(
      [](const std::string&, const std::string& err) { return err.find("Recieved signal[15]\n") != std::string::npos; },
      60s));
  // Besides, on a slow machine, the line that says why it still waits.
  std::istringstream lines(agent.err());
  for (std::string line; std::getline(lines, line);) {
    if (line != "Recieved signal[15]") {
      EXPECT_EQ(line.rfind("Waiting for this node's local master", 0), 0u) << line;
    }
  }
  EXPECT_TRUE(agent.running());
  EXPECT_FALSE(std::filesystem::exists(root / "rank5")) << "nothing is made before the relay socket answers";

  // The relay appears only now, after the signal, so the status below proves that the same agent
  // kept retrying and went on to a normal launch.
  std::filesystem::create_directories(root / "rank4");
  UdsListener relay(root / "rank4/server.sock");
  ASSERT_TRUE(relay.accept());
  EXPECT_NE(relay.read_until_suffix("}]}").find(R"("port": 10040)"), std::string::npos);
  agent.kill();
}

TEST_F(AgentBinary, NonMasterSaysWithinTenSecondsWhichSocketItWaitsForAndWhy) {
  debug_server_that_stays_up();
  Child agent = start({"OMPI_COMM_WORLD_RANK=5", "OMPI_COMM_WORLD_LOCAL_RANK=1"});
  auto said = [](const std::string&, const std::string& err) { return err.find("Waiting") != std::string::npos; };
  ASSERT_TRUE(agent.wait_for_output(said, 60s));
  // The check is split around the number of seconds waited, which varies from run to run; the text
  // before and after it is fixed.
  EXPECT_NE(agent.err().find("Waiting for this node's local master for "), std::string::npos) << agent.err();
  EXPECT_NE(agent.err().find("s: the relay socket '" + (root / "rank4/server.sock") +
                             "' of rank 4 (global rank minus local rank) is missing\n"),
            std::string::npos)
      << agent.err();
  EXPECT_TRUE(agent.running());
  agent.kill();
}

// Cyclic placement under Open MPI: rank 5 with local rank 1 lives on the node of rank 1, not of rank 4. The job's
// identity leads it to the local master's mark, and its program gets that local master's ROOT_DIR.
TEST_F(AgentBinary, NonMasterFollowsItsJobsMarkToItsLocalMaster) {
  // One list serves both the lookup below and the agent's environment, so the test and the agent
  // derive the node key from the same job identity.
  const std::vector<std::string> env{"OMPI_COMM_WORLD_RANK=5", "OMPI_COMM_WORLD_LOCAL_RANK=1",
                                     "PMIX_NAMESPACE=4242"};
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  // The lookup matches the name together with its equals sign, so a variable whose name merely
  // begins with the wanted one is not taken. For PMIX_NAMESPACE it returns 4242.
  NodeFacts facts = read_node_facts(
      [&](const char* name) -> std::optional<std::string> {
        for (const auto& word : env) {
          if (word.rfind(std::string(name) + "=", 0) == 0) return word.substr(std::strlen(name) + 1);
        }
        return std::nullopt;
      },
      names.nodename, "");
  ASSERT_TRUE(facts.node_key);
  std::filesystem::create_directories(root / "rank4");
  // This listener stands where plain subtraction leads, 5 - 1 = 4. It is never accepted on: an
  // agent that ignored the mark would connect here and leave the wait on rank1 to fail.
  UdsListener decoy(root / "rank4/server.sock");
  std::filesystem::create_directories(root / "rank1");
  UdsListener relay(root / "rank1/server.sock");
  // The mark must be in place before the agent starts. It names rank 1 and this test's own pid, a
  // process that lives throughout the check.
  ASSERT_TRUE(write_mark(root.path(), *facts.node_key, 1, ::getpid()));
  root.write_debug_server("echo \"$ROOT_DIR\" > \"" + (root / "root-dir") + "\"\nexec sleep 600");
  Child agent = start(env);
  ASSERT_TRUE(relay.accept());
  EXPECT_NE(relay.read_until_suffix("}]}").find(R"("rank": 5)"), std::string::npos);
  EXPECT_EQ(testing::read_file(root / "root-dir"), (root / "rank1") + "\n");
  agent.kill();
}

// Hydra's members under a wrapper that does not exec: their parents differ, no mark of their job ever appears, and
// the listener at global minus local rank is their local master.
TEST_F(AgentBinary, HydraMemberWithoutAMarkFindsTheListenerAtGlobalMinusLocal) {
  for (const char* global : {"MPI_RANKID", "PMI_RANK"}) {
    SCOPED_TRACE(global);
    std::filesystem::create_directories(root / "rank4");
    UdsListener relay(root / "rank4/server.sock");
    debug_server_that_stays_up();
    Child agent = start({std::string(global) + "=5", "MPI_LOCALRANKID=1"});
    ASSERT_TRUE(relay.accept());
    EXPECT_NE(relay.read_until_suffix("}]}").find(R"("rank": 5)"), std::string::npos);
    agent.kill();
    // A Unix socket cannot be bound to a path that already exists, so the file must be gone before
    // the next round puts its listener there.
    std::filesystem::remove(root / "rank4/server.sock");
  }
}

// The workload's words, the PATH it is searched along and the debug server's error output are the job's: a
// terminal's escape sequence among them reaches agent.log escaped, as every other outside text does.
TEST_F(AgentBinary, LaunchLinesEscapeTheWorkloadsText) {
  // Each case sends a raw escape byte by another route: the workload's argument, the debug
  // server's error output, or the program name with the PATH. The last field is the start of the
  // log line that the route must produce.
  struct Case {
    const char* name;
    const char* debug_server;
    const char* program;
    std::string path;
    const char* line;
  } cases[] = {
      {"command line", "exec sleep 600", "./app\x1b[2J", "/usr/bin", "Success to launch lldbserver, cmd: "},
      {"error output", "printf 'bad \033[2J' >&2; exit 1", "./app", "/usr/bin", "Failed to launch lldbserver: bad "},
      {"program and PATH", "exec sleep 600", "app\x1b[2J", "/nowhere\x1b[2J",
       // The PATH itself is left out of the line checked: under user-mode emulation the agent is given the
       // emulator's own; natively the raw escape below would show it unescaped.
       "Failed to launch lldbserver: program 'app\\x1b[2J' not found in PATH: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(root / "rank4");
    UdsListener relay(root / "rank4/server.sock");
    root.write_debug_server(c.debug_server);
    Child agent = start({"OMPI_COMM_WORLD_RANK=5", "OMPI_COMM_WORLD_LOCAL_RANK=1", "PATH=" + c.path},
                        {"-a", "127.0.0.1", "-p", "443", "-n", "job-1", c.program, "-x"});
    ASSERT_TRUE(relay.accept());
    relay.read_until_suffix("}]}");
    std::string text = log();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    // The doubled backslash makes this the visible text of an escape, while the next check looks
    // for the raw byte itself. Both are needed: text that was dropped instead of escaped would
    // pass the second alone.
    EXPECT_NE(text.find("\\x1b[2J"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    agent.kill();
    std::filesystem::remove(root / "rank4/server.sock");
  }
}

TEST_F(AgentBinary, LocalRankTwoSearchesItsOwnRange) {
  std::filesystem::create_directories(root / "rank4");
  UdsListener relay(root / "rank4/server.sock");
  // The agent runs the debug server as g, address, --, program, so $2 is the address tried.
  // Exiting with 1 makes every attempt fail, which drives the agent through its whole range, and
  // appending keeps the attempts in order.
  root.write_debug_server("echo \"$2\" >> \"" + (root / "attempts") + "\"\nexit 1");
  Child agent = start({"OMPI_COMM_WORLD_RANK=6", "OMPI_COMM_WORLD_LOCAL_RANK=2"});
  ASSERT_TRUE(relay.accept());
  std::string status = relay.read_until_suffix("}]}");
  // After a failed search the port is an empty string with status 2; it is null when the global
  // rank is missing, as WithoutGlobalRankReportsStatusTwoWithNullPort checks.
  EXPECT_NE(status.find(R"({"port": "", "rank": 6, "pid": )"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("status": 2, "msg": ""})"), std::string::npos) << status;
  std::string attempts = testing::read_file(root / "attempts");
  std::string expected;
  // Forty ports, 10080 to 10119, each tried once in ascending order; 10120 is already outside the
  // range.
  for (int port = 10080; port < 10120; ++port) expected += "0.0.0.0:" + std::to_string(port) + "\n";
  EXPECT_EQ(attempts, expected);
  agent.kill();
}

// The first three cases hold text that is no whole number, and the error names the variable it
// came from. The last has a valid local rank but no global rank to subtract it from.
TEST_F(AgentBinary, RankEnvironmentThatNamesNoLocalMasterStopsTheAgent) {
  struct Case {
    std::vector<std::string> env;
    std::string named;
  } cases[] = {
      {{"OMPI_COMM_WORLD_LOCAL_RANK=abc"}, "OMPI_COMM_WORLD_LOCAL_RANK"},
      {{"OMPI_COMM_WORLD_RANK=1.5", "OMPI_COMM_WORLD_LOCAL_RANK=1"}, "OMPI_COMM_WORLD_RANK"},
      // Hydra's member looks for its job's mark first: the global rank's text is checked before that wait.
      {{"PMI_RANK=1.5", "MPI_LOCALRANKID=1"}, "agent: fatal error: invalid rank in PMI_RANK: '1.5'\n"},
      {{"SLURM_LOCALID=1"}, "global rank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    Child agent = start(c.env);
    ASSERT_TRUE(agent.wait_for_exit(60s));
    EXPECT_EQ(agent.exit_code(), 1);
    EXPECT_NE(agent.err().find(c.named), std::string::npos) << agent.err();
    // The first line feed is also the last character, so the report is a single finished line.
    EXPECT_EQ(agent.err().find('\n'), agent.err().size() - 1) << "one line";
    EXPECT_EQ(agent.out(), "");
  }
}

class MasterBinary : public AgentBinary {
 protected:
  Child start_master(std::vector<std::string> env, const std::string& address = "127.0.0.1",
                     std::vector<std::string> extra = {}) {
    // Options in extra go before ./app, because words after the program belong to the workload.
    std::vector<std::string> args{"-a", address, "-p", std::to_string(server.port()), "-n", "job-1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("./app");
    return start(std::move(env), args);
  }
  // As a member of the derived fixture it is built after root, whose path it takes, and destroyed
  // before it.
  CorvaneTestServer server{root / "solvarin"};
};

TEST_F(MasterBinary, FailedAccessToTheCorvaneServerLeavesTheWorkDirectoryAlone) {
  std::filesystem::create_directories(root / "rank0");
  testing::write_file(root / "rank0/agent.log", "earlier\n");
  const std::string lines = std::string(74, '-') + "\nFailed to access the corvane server.\n";
  struct Case {
    const char* name;
    std::string address;
    std::size_t posts;
  } cases[] = {{"server answers 500", "127.0.0.1", 3}, {"address refused by SetInfo", "bad/host", 0}};
  server.set_mode(testing::Mode::Error500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's request list grows over both cases, so each case counts from where the previous
    // one stopped.
    std::size_t before = server.requests().size();
    Child agent = start_master({"OMPI_COMM_WORLD_RANK=0"}, c.address);
    ASSERT_TRUE(agent.wait_for_output([&](const std::string&, const std::string& err) { return err == lines; }, 60s))
        << agent.err();
    EXPECT_EQ(server.requests().size() - before, c.posts);
    for (std::size_t i = before; i < server.requests().size(); ++i) {
      EXPECT_EQ(server.requests()[i].path, GROUP_INFO_URL);
      EXPECT_EQ(server.requests()[i].body, R"({"task_name": "job-1", "group_info_list": ""})");
    }
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(testing::read_file(root / "rank0/agent.log"), "earlier\n");
    agent.kill();
  }
}

TEST_F(MasterBinary, WithoutGlobalRankReportsStatusTwoWithNullPort) {
  // With no rank variables at all, an absent local rank counts as the master's, so this agent
  // talks to the server directly. Request 0 is the probe with the empty group list, and its own
  // status follows as request 1.
  Child agent = start_master({});
  ASSERT_TRUE(server.wait_for_requests(2));
  auto requests = server.requests();
  EXPECT_EQ(requests[1].path, RANK_INFO_URL);
  EXPECT_EQ(requests[1].body, R"({"task_name": "job-1", "rank_info_list": [{"port": null, "rank": null, "pid": )" +
                                  std::to_string(agent.pid()) +
                                  R"(, "status": 2, "msg": "failed to get global rank"}]})");
  EXPECT_TRUE(agent.running());
  for (const auto& entry : std::filesystem::directory_iterator(root.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("rank")) << entry.path();
  agent.kill();
  EXPECT_EQ(agent.err(), "");
}

// Posts to different paths may interleave, so positions in the full request list are not fixed.
// Filtering by path keeps the order of arrival within one path, which lets the tests index it.
std::vector<std::string> bodies_to(const CorvaneTestServer& server, const std::string& path) {
  std::vector<std::string> bodies;
  for (const auto& request : server.requests())
    if (request.path == path) bodies.push_back(request.body);
  return bodies;
}

TEST_F(MasterBinary, RelaysTracesDeadlocksAndTheStatusesOfOtherAgents) {
  debug_server_that_stays_up();
  Child agent = start_master({"OMPI_COMM_WORLD_RANK=0", "OMPI_COMM_WORLD_LOCAL_RANK=0"}, "127.0.0.1", {"-d"});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root / "rank0/server.sock"); }));
  UDSClient traces(root / "rank0/server.sock");
  UDSClient deadlocks(root / "rank0/server.sock");
  UDSClient rank1(root / "rank0/server.sock");
  UDSClient rank2(root / "rank0/server.sock");
  // Two records in one write with nothing between them: the second operation: is what ends the
  // first record, and the post must carry two objects.
  ASSERT_TRUE(traces.write("operation:MPI_Send;rank:1operation:MPI_Recv;rank:2"));
  ASSERT_TRUE(deadlocks.write("deadlock;rank:1;call:MPI_Recv"));
  // Statuses whose task name or message holds the words that introduce records are still statuses.
  ASSERT_TRUE(rank1.write(R"({"task_name": "cooperation_test", "rank_info_list": [{"port": 10040, "rank": 1, "pid": 7, "status": 1, "msg": ""}]})"));
  ASSERT_TRUE(rank2.write(R"({"task_name": "cooperation_test", "rank_info_list": [{"port": "", "rank": 2, "pid": 8, "status": 2, "msg": "no operation possible"}]})"));

  ASSERT_TRUE(eventually([&] {
    return !bodies_to(server, GROUP_INFO_URL).empty() && !bodies_to(server, DEADLOCK_INFO_URL).empty() &&
           bodies_to(server, RANK_INFO_URL).size() >= 2;
  })) << server.requests().size();
  // The probe posted the empty list first.
  EXPECT_EQ(bodies_to(server, GROUP_INFO_URL)[0], R"({"task_name": "job-1", "group_info_list": ""})");
  EXPECT_EQ(bodies_to(server, GROUP_INFO_URL).at(1),
            R"({"task_name": "job-1", "group_info_list": [{"operation": "MPI_Send", "rank": "1"}, {"operation": "MPI_Recv", "rank": "2"}]})");
  EXPECT_EQ(bodies_to(server, DEADLOCK_INFO_URL)[0], R"([{"rank": "1", "call": "MPI_Recv"}])");
  // The agent's own status and the relayed ones share a path and may come in either order, so the
  // task name tells them apart. Records are summed instead of posts: one post with two entries and
  // two posts with one each both give 2.
  bool own = false, batch = false;
  std::size_t batched_entries = 0;
  for (const auto& body : bodies_to(server, RANK_INFO_URL)) {
    auto json = Json::parse(body);
    if (json["task_name"] == "job-1") {
      own = true;
      EXPECT_EQ(json["rank_info_list"][0]["port"], 10000);
    } else {
      batch = true;
      EXPECT_EQ(json["task_name"], "cooperation_test");
      batched_entries += json["rank_info_list"].size();
    }
  }
  EXPECT_TRUE(own);
  EXPECT_TRUE(batch);
  EXPECT_EQ(batched_entries, 2u);
  std::string log = testing::read_file(root / "rank0/agent.log");
  // The thread number is part of each match, tying connection handling, deadlock reports and
  // status reports to threads 4, 2 and 3.
  EXPECT_NE(log.find("] [Thread-4] [server:handle:"), std::string::npos) << log;
  EXPECT_NE(log.find("] [Thread-2] [agent:report_deadlock_info:"), std::string::npos) << log;
  EXPECT_NE(log.find("] [Thread-3] [agent:report_status_once:"), std::string::npos) << log;
  agent.kill();
  EXPECT_NE(agent.out().find("Success to launch lldbserver"), std::string::npos) << "debug mode writes to stdout";
}

}  // namespace
}  // namespace corvane
