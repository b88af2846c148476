// The workload named as a user names it on the launcher's command line: a bare program name is found along the
// agent's PATH and the real debug server runs the program found, under a real lldb; a name found nowhere starts no
// debug server and says so. Paths with a "/" reach the debug server as they were typed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "installed_root.h"

namespace corvane::e2e {
namespace {

class WorkloadPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InstalledRoot::buildable()) GTEST_SKIP() << "built without the interception library";
    ASSERT_TRUE(root.install());
    ASSERT_TRUE(ports_free(PORT_BASE, PORT_BASE + PORTS_PER_RANK - 1, 300s))
        << "something else holds the debug-server ports";
    // Programs inside the root, so that whatever runs of them is ended with the root's processes.
    for (const char* dir : {"early", "late"}) std::filesystem::create_directories(root / dir);
    std::filesystem::copy_file("/bin/echo", root / "late/greet");
    testing::write_file(root / "early/greet", "not a program\n", 0644);
  }

  InstalledRoot root;
};

TEST_F(WorkloadPathTest, ProgramIsFoundAsExecWouldFindItAndRunsUnderItsDebugger) {
  const std::string search_path = root / "early" + ":" + root / "late" + ":/usr/bin:/bin";
  struct Case {
    const char* name;
    std::string word;
    std::optional<std::string> runs;  // the program the debug server is given; none when nothing may start
  } cases[] = {
      {"bare name, found in the second entry past a file that is not executable", "greet", root / "late/greet"},
      {"bare name found nowhere", "no-such-program", std::nullopt},
      {"relative path", "late/greet", "late/greet"},
      {"absolute path", root / "late/greet", root / "late/greet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CorvaneTestServer server(root / "solvarin");
    // Started in the root, which a relative path is relative to.
    Child agent = Child::spawn("/usr/bin/env",
                               {"-C", root.path(), root / "bin/agent", "-a", "127.0.0.1", "-p",
                                std::to_string(server.port()), "-n", "path_e2e", "--", c.word, "path-check"},
                               {"PATH=" + search_path, "HOME=/root", "LC_ALL=C", "OMPI_COMM_WORLD_RANK=0",
                                "OMPI_COMM_WORLD_LOCAL_RANK=0"});
    ASSERT_TRUE(eventually([&] { return status_entries(server).count(0) > 0; }, 120s))
        << agent.err() << root.log_of(0);
    const nlohmann::json status = status_entries(server)[0].front().entry;
    if (!c.runs) {
      EXPECT_EQ(status["status"], 2);
      EXPECT_EQ(status["port"], "");
      EXPECT_EQ(status["msg"], "program 'no-such-program' not found in PATH: " + search_path);
      EXPECT_NE(root.log_of(0).find("Failed to launch lldbserver: program 'no-such-program' not found in PATH"),
                std::string::npos)
          << root.log_of(0);
      for (pid_t pid : started_from(root.path())) {
        std::string command = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        EXPECT_NE(command.rfind(root / "lldb-server", 0), 0u) << "a debug server was started";
      }
    } else {
      EXPECT_EQ(status["status"], 1) << status;
      EXPECT_EQ(status["port"], PORT_BASE);
      EXPECT_NE(root.log_of(0).find("Success to launch lldbserver, cmd: " + (root / "lldb-server") +
                                    " g 0.0.0.0:10000 -- " + *c.runs + " path-check."),
                std::string::npos)
          << root.log_of(0);
      Child debugger = attach_lldb(PORT_BASE);
      ASSERT_TRUE(debugger.wait_for_exit(120s)) << debugger.out() << debugger.err();
      EXPECT_NE(debugger.out().find("path-check"), std::string::npos) << debugger.out();
      EXPECT_NE(debugger.out().find("exited with status = 0"), std::string::npos) << debugger.out();
    }
    EXPECT_TRUE(end_everything_under(root.path()));
    ASSERT_TRUE(ports_free(PORT_BASE, PORT_BASE, 60s));
  }
}

// The README's own command line, with the program named as the user names it without the agent.
TEST_F(WorkloadPathTest, MpirunJobWithABareProgramNameComesUpAndRuns) {
  constexpr int RANKS = 2;
  ASSERT_TRUE(ports_free(PORT_BASE, PORT_BASE + RANKS * PORTS_PER_RANK - 1, 300s));
  testing::CorvaneTestServer server(root / "solvarin");
  const Launcher launcher = Launcher::open_mpi();
  MpiJob job(root, RANKS,
             {"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "path_job", "--", "ring"}, launcher,
             {"PATH=" + root / launcher.examples + ":/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LC_ALL=C"});
  ASSERT_TRUE(eventually([&] { return status_entries(server).size() == RANKS; }, 180s))
      << job.launcher().err() << root.log_of(0);
  for (int rank = 0; rank < RANKS; ++rank) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    EXPECT_EQ(status_entries(server)[rank].front().entry["status"], 1);
    EXPECT_NE(root.log_of(rank).find(" -- " + root / launcher.examples + "/ring."), std::string::npos)
        << root.log_of(rank);
  }
  std::vector<Child> debuggers;
  for (int rank = 0; rank < RANKS; ++rank) debuggers.push_back(attach_lldb(PORT_BASE + PORTS_PER_RANK * rank));
  for (auto& debugger : debuggers) {
    ASSERT_TRUE(debugger.wait_for_exit(180s)) << debugger.out() << debugger.err();
    EXPECT_NE(debugger.out().find("exited with status = 0"), std::string::npos) << debugger.out();
  }
  EXPECT_NE(debuggers[0].out().find("ring: 2 ranks"), std::string::npos) << debuggers[0].out();
}

}  // namespace
}  // namespace corvane::e2e
