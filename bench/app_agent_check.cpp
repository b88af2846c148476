// The real applications of app_bench once each through the real agent: an installed root, the launcher starting an
// agent per rank with the deadlock watch on (-t 30), each agent starting its rank under lldb-server with the
// interception library preloaded, a real lldb attached to every rank, the test corvane server receiving the posts.
// Each application's own result must equal that of the same run without the agent. A check, not a timing (the
// debugger and the agents' start take their own time); run by hand, never by ctest:
//
//   flock /tmp/corvane-ports.lock build/bench/app_agent_check [--gtest_filter=...]
#include <gtest/gtest.h>

#include "../tests/e2e/installed_root.h"
#include "app_results.h"

namespace corvane::e2e {
namespace {

constexpr int RANKS = 2;

class AppUnderAgent : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!InstalledRoot::buildable()) GTEST_SKIP() << "built without the interception library";
    ASSERT_TRUE(root.install());
    ASSERT_TRUE(ports_free(PORT_BASE, PORT_BASE + RANKS * PORTS_PER_RANK - 1, 300s))
        << "something else holds the debug-server ports";
    server = std::make_unique<testing::CorvaneTestServer>(root / "solvarin");
  }

  bench::App app() const {
    for (bench::App& candidate : bench::applications(true)) {
      if (std::string(candidate.name) == GetParam()) return candidate;
    }
    ADD_FAILURE() << GetParam() << " is not among the applications (is it installed?)";
    return {};
  }

  // The application's result without the agent, from the same size of problem.
  bench::Check bare(const bench::App& application) const {
    testing::TempDir directory;
    application.prepare(directory.path());
    std::vector<std::string> args = Launcher::open_mpi().words;
    args.erase(args.begin());
    args.insert(args.end(), {"-np", std::to_string(RANKS), "-wdir", directory.path(), application.program});
    args.insert(args.end(), application.arguments.begin(), application.arguments.end());
    Child job = Child::spawn(testing::find_program("mpirun.openmpi"), args, bench::environment_without_preload());
    EXPECT_TRUE(job.wait_for_exit(600s) && job.exit_code() == 0) << job.out() << job.err();
    return application.check({job.out(), directory.path()});
  }

  InstalledRoot root;
  std::unique_ptr<testing::CorvaneTestServer> server;
};

TEST_P(AppUnderAgent, ResultIsTheBareRunsWithTracingAndTheDeadlockWatch) {
  bench::App application = app();
  if (application.program.empty()) return;
  bench::Check reference = bare(application);
  ASSERT_TRUE(reference.passed) << reference.problem;

  testing::TempDir directory;
  application.prepare(directory.path());
  Launcher launcher = Launcher::open_mpi();
  launcher.words.insert(launcher.words.end(), {"-wdir", directory.path()});
  std::vector<std::string> agent_args{"-a", "127.0.0.1", "-p", std::to_string(server->port()), "-n", "app_agent_check",
                                      "-t", "30", "--", testing::find_program(application.program)};
  agent_args.insert(agent_args.end(), application.arguments.begin(), application.arguments.end());
  MpiJob job(root, RANKS, agent_args, launcher);

  bool up = eventually([&] { return status_entries(*server).size() == RANKS; }, 180s);
  ASSERT_TRUE(up) << root.log_of(0);
  std::vector<Child> debuggers = run_ranks_to_end(root, RANKS, 600s);
  if (HasFailure()) return;
  // Rank 0 writes the applications' output; it reaches this process through its debugger.
  bench::Check traced = application.check({debuggers[0].out(), directory.path()});
  EXPECT_TRUE(traced.passed) << traced.problem << "\n" << debuggers[0].out();
  EXPECT_EQ(traced.value, reference.value);
  EXPECT_TRUE(eventually([&] { return !records_of(*server, GROUP_INFO_URL).empty(); }, 60s))
      << "no group traces reached the server\n"
      << root.log_of(0);
  EXPECT_TRUE(records_of(*server, DEADLOCK_INFO_URL).empty());
}

INSTANTIATE_TEST_SUITE_P(Applications, AppUnderAgent, ::testing::Values("HPCC", "LAMMPS", "pw.x"),
                         [](const auto& param_info) { return std::string(param_info.param) == "pw.x" ? "pw" : param_info.param; });

}  // namespace
}  // namespace corvane::e2e
