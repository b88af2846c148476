// The agent under Slurm's launcher: a one-node cluster (munged, slurmctld and slurmd on localhost, configured
// in a scratch directory and ended by the test) runs `srun -n 4 <root>/bin/agent ...`; the agents find their
// ranks in SLURM_PROCID and SLURM_LOCALID only, and the local master relays the others' statuses.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <climits>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "startup/fd.h"
#include "support/corvane_server.h"
#include "support/job_processes.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::find_program;
using testing::run_tool;
using testing::ToolRun;
namespace fs = std::filesystem;

// Two different loopback TCP ports that nothing listens on right now.
std::pair<int, int> free_ports() {
  std::vector<Fd> held;
  std::vector<int> ports;
  while (ports.size() < 2) {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no free loopback port");
    }
    ports.push_back(ntohs(address.sin_port));
    held.push_back(std::move(socket));  // held until both are chosen, so the second differs from the first
  }
  return {ports[0], ports[1]};
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// A daemon in the foreground with its output in a file: a pipe nobody reads would stall it.
Child start_daemon(const std::string& command, const std::string& log, const std::vector<std::string>& env) {
  return Child::spawn("/bin/sh", {"-c", "exec " + command + " >'" + log + "' 2>&1"}, testing::tool_environment(env));
}

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

class OneNodeCluster {
 public:
  explicit OneNodeCluster(const std::string& dir) {
    fs::create_directories(dir);
    dir_ = fs::canonical(dir).string();  // as the links of /proc name it
    fs::create_directories(dir_ + "/state");
    fs::create_directories(dir_ + "/spool");
    std::random_device random;
    std::string key(1024, '\0');
    for (auto& c : key) c = static_cast<char>(random());
    testing::write_file(dir_ + "/munge.key", key, 0400);
    testing::write_file(conf(), configuration());
  }
  ~OneNodeCluster() {
    // A step's slurmstepd reports the step's end to the daemons: it gets the time to, for once they are gone it
    // retries for ever. Any that is still there is found by the log it holds open and ended with them.
    eventually([&] { return helpers(true).empty(); }, 60s);
    for (auto* daemon : {&slurmd_, &slurmctld_, &munged_}) {
      if (daemon->has_value()) (*daemon)->kill();
    }
    for (pid_t helper : helpers(false)) ::kill(helper, SIGKILL);
  }

  // Starts the daemons; true once the node is idle.
  bool start() {
    munged_.emplace(start_daemon(find_program("munged") + " -F --force --key-file=" + dir_ + "/munge.key --socket=" +
                                     socket() + " --pid-file=" + dir_ + "/munged.pid --seed-file=" + dir_ +
                                     "/munged.seed --log-file=" + dir_ + "/munged.log",
                                 dir_ + "/munged.out", {}));
    if (!eventually([&] { return fs::exists(socket()); }, 60s)) return false;
    slurmctld_.emplace(start_daemon(find_program("slurmctld") + " -D -i -f " + conf(), dir_ + "/slurmctld.out", {}));
    slurmd_.emplace(start_daemon(find_program("slurmd") + " -D -f " + conf(), dir_ + "/slurmd.out", {}));
    return eventually(
        [&] {
          ToolRun sinfo = run_tool(find_program("sinfo"), {"--noheader", "--format=%t"}, env(), 30s);
          return sinfo.exit_code == 0 && sinfo.out.rfind("idle", 0) == 0;
        },
        120s);
  }

  std::vector<std::string> env() const { return {"SLURM_CONF=" + conf()}; }
  // What the daemons wrote, for a failure message.
  std::string logs() const {
    std::string all;
    for (const char* name : {"munged.out", "slurmctld.out", "slurmd.out"}) {
      all += std::string("--- ") + name + "\n" + testing::read_file(dir_ + "/" + name);
    }
    return all;
  }

 private:
  std::string conf() const { return dir_ + "/slurm.conf"; }
  // The processes at work in the cluster's directory besides the test, or only its steps (slurmstepd).
  std::vector<pid_t> helpers(bool steps_only) const {
    std::vector<pid_t> found;
    for (pid_t pid : testing::processes_with_files_under(dir_)) {
      std::error_code gone;
      auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone).filename();
      if (pid != ::getpid() && (!steps_only || exe == "slurmstepd")) found.push_back(pid);
    }
    return found;
  }
  std::string socket() const { return dir_ + "/munge.sock"; }
  std::string configuration() const {
    const std::string host = host_name();
    const auto [controller_port, node_port] = free_ports();
    const std::vector<std::string> lines{
        "ClusterName=agenttest",
        "SlurmctldHost=" + host + "(127.0.0.1)",
        "SlurmctldPort=" + std::to_string(controller_port),
        "SlurmdPort=" + std::to_string(node_port),
        "SlurmUser=root",
        "SlurmdUser=root",
        "AuthType=auth/munge",
        "CredType=cred/munge",
        "AuthInfo=socket=" + socket(),
        "StateSaveLocation=" + dir_ + "/state",
        "SlurmdSpoolDir=" + dir_ + "/spool",
        "SlurmctldPidFile=" + dir_ + "/slurmctld.pid",
        "SlurmdPidFile=" + dir_ + "/slurmd.pid",
        "SlurmctldLogFile=" + dir_ + "/slurmctld.log",
        "SlurmdLogFile=" + dir_ + "/slurmd.log",
        // No cgroups, accounting or MPI plugin: nothing this machine would have to provide.
        "ProctrackType=proctrack/linuxproc",
        "TaskPlugin=task/none",
        "MpiDefault=none",
        "JobAcctGatherType=jobacct_gather/none",
        "AccountingStorageType=accounting_storage/none",
        "SchedulerType=sched/builtin",
        "SelectType=select/cons_tres",
        "SelectTypeParameters=CR_Core",
        "ReturnToService=2",
        // Four CPUs declared whatever the machine has, so that four tasks fit on the one node.
        "SlurmdParameters=config_overrides",
        "NodeName=" + host + " NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN",
        "PartitionName=agenttest Nodes=" + host + " Default=YES MaxTime=INFINITE State=UP",
    };
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }

  std::string dir_;
  std::optional<Child> munged_;
  std::optional<Child> slurmctld_;
  std::optional<Child> slurmd_;
};

TEST(Slurm, FourRanksOnOneNodeFindTheirRanksInSlurmsVariables) {
  for (const char* program : {"srun", "sinfo", "slurmctld", "slurmd", "munged"}) {
    if (find_program(program).empty()) GTEST_SKIP() << program << " is not installed (Debian's slurm-wlm and munge)";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the one-node cluster runs its daemons as root";
  testing::TempDir scratch;
  // The real root directory layout, as `cmake --install` makes it.
  ToolRun install =
      run_tool(find_program("cmake"), {"--install", AGENT_BUILD_DIR, "--prefix", scratch / "root"}, {}, 120s);
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  const std::string root = fs::canonical(scratch / "root").string();
  if (!fs::exists(root + "/examples/ring")) GTEST_SKIP() << "the interception library's examples are not built";

  OneNodeCluster cluster(scratch / "cluster");
  ASSERT_TRUE(cluster.start()) << cluster.logs();

  testing::CorvaneTestServer server(root + "/solvarin");
  Child srun = Child::spawn(find_program("srun"),
                            {"-n", "4", root + "/bin/agent", "-a", "127.0.0.1", "-p", std::to_string(server.port()),
                             "-n", "slurm_check", "--", root + "/examples/ring"},
                            testing::tool_environment(cluster.env()));
  bool up = testing::wait_for_ranks_up(server, 4, 180s);

  // Only the local master made a relay socket: the others knew from SLURM_LOCALID that they were not it.
  EXPECT_TRUE(fs::exists(root + "/rank0/server.sock"));
  for (int rank = 1; rank < 4; ++rank) EXPECT_FALSE(fs::exists(root + "/rank" + std::to_string(rank) + "/server.sock"));

  EXPECT_TRUE(testing::end_processes_under(root, 60s));
  EXPECT_TRUE(srun.wait_for_exit(120s)) << "srun goes once its tasks are gone";
  srun.kill();
  auto statuses = testing::rank_statuses(server);
  EXPECT_TRUE(up) << "statuses by rank: " << ::testing::PrintToString(statuses) << "\n" << srun.err() << cluster.logs();
  EXPECT_EQ(statuses, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));
}

}  // namespace
}  // namespace corvane
