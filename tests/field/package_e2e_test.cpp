// The Debian package as a site would use it: built from this build directory, installed with dpkg into a
// scratch tree whose package database is a copy of this machine's (so its dependencies are checked for real
// without touching the machine), run as a 4-rank mpirun job against the test corvane server, and removed.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/corvane_server.h"
#include "support/job_processes.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::run_tool;
using testing::ToolRun;
namespace fs = std::filesystem;

const std::string PACKAGE_NAME = "corvane-agent";
const std::string PREFIX = "/opt/corvane";

std::string describe(const ToolRun& run) {
  return "exit " + (run.exit_code ? std::to_string(*run.exit_code) : std::string("none")) + "\n" + run.out + run.err;
}

class Package : public ::testing::Test {
 protected:
  // Builds the package of this build directory into the scratch directory; empty when that fails.
  std::string build_package() {
    ToolRun run = run_tool(
        testing::find_program("cpack"),
        {"--config", std::string(AGENT_BUILD_DIR) + "/CPackConfig.cmake", "-G", "DEB", "-B", scratch / "package"});
    EXPECT_EQ(run.exit_code, 0) << describe(run);
    for (const auto& entry : fs::directory_iterator(scratch / "package")) {
      if (entry.path().extension() == ".deb") return entry.path().string();
    }
    ADD_FAILURE() << "cpack made no .deb\n" << describe(run);
    return "";
  }

  // An empty tree whose dpkg database knows what this machine has installed.
  std::string make_install_tree() {
    std::string tree = scratch / "tree";
    fs::create_directories(tree + "/var/lib/dpkg/info");
    fs::create_directories(tree + "/var/lib/dpkg/updates");
    fs::copy_file("/var/lib/dpkg/status", tree + "/var/lib/dpkg/status");
    return tree;
  }

  ToolRun dpkg(const std::string& tree, const std::vector<std::string>& args) {
    std::vector<std::string> all{"--root=" + tree};
    all.insert(all.end(), args.begin(), args.end());
    return run_tool(testing::find_program("dpkg"), all);
  }

  testing::TempDir scratch;
};

TEST_F(Package, DeclaresTheRuntimeItNeedsAndHoldsTheRootLayout) {
  std::string deb = build_package();
  ASSERT_FALSE(deb.empty());
  std::cout << "package " << fs::path(deb).filename().string() << ": " << fs::file_size(deb) << " bytes\n";

  ToolRun depends = run_tool(testing::find_program("dpkg-deb"), {"--field", deb, "Depends"});
  ASSERT_EQ(depends.exit_code, 0) << describe(depends);
  // The links of the root directory point into lldb's and the C++ runtime's packages; the agent loads libcurl.
  for (const char* needed : {"lldb-", "libcurl4", "libstdc++6", "libc6"}) {
    EXPECT_NE(depends.out.find(needed), std::string::npos) << needed << " missing from: " << depends.out;
  }
  // Only the examples need an MPI's library, and either family will do: an MPI is recommended, none required.
  for (const char* mpi : {"libopenmpi", "libmpich", "openmpi-bin", "mpich"}) {
    EXPECT_EQ(depends.out.find(mpi), std::string::npos) << mpi << " required by: " << depends.out;
  }
  ToolRun recommends = run_tool(testing::find_program("dpkg-deb"), {"--field", deb, "Recommends"});
  ASSERT_EQ(recommends.exit_code, 0) << describe(recommends);
  EXPECT_NE(recommends.out.find("openmpi-bin | mpich"), std::string::npos) << recommends.out;
  // The stacks of deadlock records come from the unwinder, loaded when it is there.
  EXPECT_NE(recommends.out.find("libunwind8"), std::string::npos) << recommends.out;

  ToolRun contents = run_tool(testing::find_program("dpkg-deb"), {"--contents", deb});
  ASSERT_EQ(contents.exit_code, 0) << describe(contents);
  const struct {
    std::string path;
    char type;  // first letter of the mode column
  } expected[] = {
      {"./opt/corvane/bin/agent", '-'},    {"./opt/corvane/libzvmpi.so", '-'}, {"./opt/corvane/lldb-server", 'l'},
      {"./opt/corvane/libstdc++.so", 'l'}, {"./opt/corvane/solvarin/", 'd'},   {"./opt/corvane/examples/ring", '-'},
      // Every example the README runs, in both families' builds, the Fortran ones included.
      {"./opt/corvane/examples/stuck", '-'},            {"./opt/corvane/examples/deadlock", '-'},
      {"./opt/corvane/examples/ring_fortran", '-'},     {"./opt/corvane/examples/exchange_fortran", '-'},
      {"./opt/corvane/examples/mpich/ring", '-'},       {"./opt/corvane/examples/mpich/stuck", '-'},
      {"./opt/corvane/examples/mpich/ring_fortran", '-'},
  };
  for (const auto& entry : expected) {
    SCOPED_TRACE(entry.path);
    std::istringstream lines(contents.out);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
      auto at = line.find(" " + entry.path);
      auto after = at + 1 + entry.path.size();
      if (at != std::string::npos && (after == line.size() || line.compare(after, 4, " -> ") == 0)) {
        found = true;
        EXPECT_EQ(line[0], entry.type) << line;
      }
    }
    EXPECT_TRUE(found) << contents.out;
  }
  EXPECT_EQ(contents.out.find("rank"), std::string::npos) << "no run's work directory belongs in the package";
}

TEST_F(Package, InstalledRootRunsAFourRankMpirunJobAndIsRemovedAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg installs files owned by root";
  std::string deb = build_package();
  ASSERT_FALSE(deb.empty());
  std::string tree = make_install_tree();
  // No --force-depends: the package's dependencies must be met by what this machine has.
  ToolRun install = dpkg(tree, {"--install", deb});
  ASSERT_EQ(install.exit_code, 0) << describe(install);

  std::string root = fs::canonical(tree + PREFIX).string();
  for (const char* name : {"bin/agent", "lldb-server", "libstdc++.so", "libzvmpi.so", "examples/ring"}) {
    EXPECT_TRUE(fs::exists(root + "/" + name)) << name << " missing or a dangling link";
  }
  ASSERT_TRUE(fs::is_directory(root + "/solvarin"));
  // The agent carries its C++ runtime and loads libcurl itself, on the local master only.
  ToolRun linked = run_tool(testing::find_program("ldd"), {root + "/bin/agent"});
  ASSERT_EQ(linked.exit_code, 0) << describe(linked);
  for (const char* absent : {"libstdc++", "libcurl"}) {
    EXPECT_EQ(linked.out.find(absent), std::string::npos) << absent << " linked: " << linked.out;
  }

  testing::CorvaneTestServer server(root + "/solvarin");
  std::vector<std::string> job{"--oversubscribe",
                               "-np",
                               "4",
                               root + "/bin/agent",
                               "-a",
                               "127.0.0.1",
                               "-p",
                               std::to_string(server.port()),
                               "-n",
                               "package_check",
                               "--",
                               root + "/examples/ring"};
  if (::geteuid() == 0) job.insert(job.begin(), "--allow-run-as-root");
  Child mpirun = Child::spawn(testing::find_program("mpirun.openmpi"), job, testing::tool_environment());

  bool up = testing::wait_for_ranks_up(server, 4, 180s);
  // The agents linger 300 s and their debug servers wait for a client: end the whole job before judging.
  EXPECT_TRUE(testing::end_processes_under(root, 60s));
  mpirun.kill();
  auto statuses = testing::rank_statuses(server);
  EXPECT_TRUE(up) << "statuses by rank: " << ::testing::PrintToString(statuses) << "\n" << mpirun.err();
  EXPECT_EQ(statuses, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
  for (int rank = 0; rank < 4; ++rank) {
    std::string log = testing::read_file(root + "/rank" + std::to_string(rank) + "/agent.log");
    EXPECT_NE(log.find("Success to launch lldbserver"), std::string::npos) << "rank " << rank << ": " << log;
  }

  ToolRun remove = dpkg(tree, {"--remove", PACKAGE_NAME});
  EXPECT_EQ(remove.exit_code, 0) << describe(remove);
  for (const char* name : {"bin/agent", "lldb-server", "libstdc++.so", "libzvmpi.so", "examples/ring"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/" + name))) << name << " left behind";
  }
  ToolRun status = dpkg(tree, {"--status", PACKAGE_NAME});
  EXPECT_EQ(status.out.find("Status: install ok installed"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace corvane
