// Signals that would end the agent, sent to it while the real debug server runs the workload: none may leave the
// debug server behind (listening on every address, with the stopped workload under it), whatever ends the agent.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/process_calls.h"
#include "support/fake_root.h"
#include "support/job_processes.h"
#include "support/process.h"
#include "support/uds_listener.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::eventually;
using testing::process_gone;
using testing::process_state;

// A non-master agent of rank 5 that runs /bin/sleep under the real debug server, a plain socket standing for its
// local master's relay socket; started, once its status names its port.
struct RankUnderDebugServer {
  testing::FakeRoot root;
  std::optional<testing::UdsListener> relay;
  std::optional<Child> agent;
};

void start_rank(const std::string& lldb_server, RankUnderDebugServer& rank) {
  testing::FakeRoot& root = rank.root;
  std::filesystem::create_symlink(std::filesystem::canonical(lldb_server), root / "lldb-server");
  std::filesystem::create_directories(root / "rank4");
  rank.relay.emplace(root / "rank4/server.sock");
  rank.agent.emplace(Child::spawn(root.agent(), {"-a", "127.0.0.1", "-p", "443", "-n", "job-1", "/bin/sleep", "600"},
                                  {"OMPI_COMM_WORLD_RANK=5", "OMPI_COMM_WORLD_LOCAL_RANK=1", "PATH=/usr/bin:/bin"}));
  ASSERT_TRUE(rank.relay->accept());
  std::string status = rank.relay->read_until_suffix("}]}");
  ASSERT_NE(status.find(R"("port": 10040)"), std::string::npos) << status;
}

TEST(AgentSignals, NoDebugServerOrStoppedWorkloadOutlivesTheAgent) {
  const std::string lldb_server = testing::find_program("lldb-server");
  if (lldb_server.empty()) GTEST_SKIP() << "no lldb-server";
  struct Case {
    int signal_number;
    // SIGHUP is handled as SIGTERM; the signals that ask nothing of the agent are ignored (a SIGTERM after them
    // shows the agent lived through them); SIGKILL leaves the kernel to end the debug server.
    bool agent_lives;
    bool warned;
  } cases[] = {{SIGHUP, true, true}, {SIGUSR1, true, false}, {SIGALRM, true, false}, {SIGKILL, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal_number));
    RankUnderDebugServer rank;
    ASSERT_NO_FATAL_FAILURE(start_rank(lldb_server, rank));
    testing::FakeRoot& root = rank.root;
    Child& agent = *rank.agent;

    std::vector<pid_t> debug_server, workload;
    ASSERT_TRUE(eventually([&] {
      debug_server = children_of(agent.pid());
      if (debug_server.size() == 1) workload = children_of(debug_server[0]);
      return debug_server.size() == 1 && workload.size() == 1;
    }));
    ::kill(agent.pid(), c.signal_number);
    auto log = [&] { return testing::read_file(root / "rank5/agent.log"); };
    if (c.agent_lives) {
      if (!c.warned) ::kill(agent.pid(), SIGTERM);
      std::string line = "Recieved signal[" + std::to_string(c.warned ? c.signal_number : SIGTERM) + "]";
      EXPECT_TRUE(eventually([&] { return log().find(line) != std::string::npos; })) << log();
      EXPECT_TRUE(agent.running());
      EXPECT_EQ(log().find("Recieved signal[" + std::to_string(c.signal_number) + "]") != std::string::npos,
                c.warned);
    } else {
      EXPECT_TRUE(agent.wait_for_exit(60s));
    }
    EXPECT_TRUE(eventually([&] { return process_gone(debug_server[0]); })) << "the debug server outlived the agent";
    EXPECT_TRUE(eventually([&] {
      auto state = process_state(workload[0]);
      return !state || (*state != 'T' && *state != 't');
    })) << "the workload stays stopped: " << process_state(workload[0]).value_or('-');
    if (c.agent_lives) {
      EXPECT_TRUE(eventually([&] { return process_gone(workload[0]); })) << "killed with its debug server";
    }
    agent.kill();
    // After SIGKILL of the agent, the kernel lets the workload run on once its debugger is gone.
    if (!process_gone(workload[0]) && children_of(debug_server[0]).empty()) ::kill(workload[0], SIGKILL);
  }
}

// A launcher's sweep (Slurm's scancel) signals the job's processes in no fixed order: the debug server of a rank
// whose debugger has let the program run may end first and release the program untraced. It must still end with
// its agent's signal, and be reaped by the agent, as when the debug server was still there; so must a program
// that a debugger detached on purpose, which runs on until then.
TEST(AgentSignals, AProgramItsDebugServerLeftEndsWithTheAgentsSignal) {
  // The adoption needs the child subreaper. Where the prctl is refused, as user-mode emulation refuses it, the
  // agent goes on without adopting, and a released program is reparented past it to init.
  int subreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) != 0) {
    GTEST_SKIP() << "the child subreaper is refused here: " << std::strerror(errno);
  }
  const std::string lldb_server = testing::find_program("lldb-server");
  const std::string lldb = testing::find_program("lldb");
  if (lldb_server.empty() || lldb.empty()) GTEST_SKIP() << "no lldb-server or lldb";
  struct Case {
    const char* name;
    std::vector<std::string> debugger_commands;
    int to_debug_server;  // 0: the debugger's detach ends the debug server
    int to_agent;
  } cases[] = {{"SIGTERM to the debug server, then to the agent", {"continue"}, SIGTERM, SIGTERM},
               {"SIGKILL to the debug server, SIGINT to the agent", {"continue"}, SIGKILL, SIGINT},
               {"detached by the debugger, SIGTERM to the agent", {"process detach"}, 0, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RankUnderDebugServer rank;
    ASSERT_NO_FATAL_FAILURE(start_rank(lldb_server, rank));
    Child& agent = *rank.agent;
    std::vector<pid_t> debug_server, program;
    ASSERT_TRUE(eventually([&] {
      debug_server = children_of(agent.pid());
      if (debug_server.size() == 1) program = children_of(debug_server[0]);
      return debug_server.size() == 1 && program.size() == 1;
    }));

    std::vector<std::string> words{"--no-lldbinit", "-b", "-o", "gdb-remote 127.0.0.1:10040"};
    for (const auto& command : c.debugger_commands) words.insert(words.end(), {"-o", command});
    Child debugger = Child::spawn(lldb, words, testing::tool_environment());
    // Running on its own: neither stopped for the debugger nor traced by it once detached.
    ASSERT_TRUE(eventually([&] {
      auto state = process_state(program[0]);
      return state && *state == 'S';
    })) << debugger.out() << debugger.err();
    if (c.to_debug_server != 0) ::kill(debug_server[0], c.to_debug_server);
    EXPECT_TRUE(eventually([&] { return process_gone(debug_server[0]); })) << debugger.out() << debugger.err();
    EXPECT_TRUE(debugger.wait_for_exit(60s));
    EXPECT_EQ(process_state(program[0]).value_or('-'), 'S') << "the program runs on while the agent lingers";

    ::kill(agent.pid(), c.to_agent);
    // Gone within the drain's bound, and reaped: only its new parent, the agent, could have reaped it.
    EXPECT_TRUE(eventually([&] { return !process_state(program[0]); }, 60s))
        << "the program outlived its agent's signal: " << process_state(program[0]).value_or('-');
    EXPECT_TRUE(agent.running());
    agent.kill();
    if (process_state(program[0])) ::kill(program[0], SIGKILL);
  }
}

}  // namespace
}  // namespace corvane
