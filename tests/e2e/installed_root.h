// What the end-to-end tests share: a root directory installed from this build with `cmake --install`, the test
// corvane server trusted by it, the system's lldb and MPI launchers, and guards that end every process a test started,
// even when it fails halfway. Agents linger 300 s by design and a killed agent's debug server outlives it, so
// ending a job is a search: everything run from the root, and everything those started.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reports/constant.h"
#include "startup/fd.h"
#include "support/corvane_server.h"
#include "support/job_processes.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::e2e {

using namespace std::chrono_literals;
using testing::Child;

inline constexpr int PORT_BASE = 10000;
inline constexpr int PORTS_PER_RANK = 40;

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Whether every port from first to last can be bound on all addresses, as a debug server binds it; waits for that
// until the deadline, since a job of another test or of a developer may still be ending.
inline bool ports_free(int first, int last, std::chrono::milliseconds deadline) {
  auto all_free = [&] {
    for (int port = first; port <= last; ++port) {
      Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int one = 1;
      ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      if (!probe || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    }
    return true;
  };
  return eventually(all_free, deadline);
}

// The processes whose first argument names a file below dir: a debug server started as <root>/lldb-server runs
// the system's binary, so only its command line tells where it came from once its agent is gone.
inline std::vector<pid_t> started_from(const std::string& dir) {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string first;
    std::getline(cmdline, first, '\0');
    if (first.size() > dir.size() && first.compare(0, dir.size(), dir) == 0 && first[dir.size()] == '/') {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

// Ends everything run from below dir and everything that started, then what the search by executable misses.
inline bool end_everything_under(const std::string& dir) {
  bool ended = testing::end_processes_under(dir, 60s);
  return eventually(
             [&] {
               auto left = started_from(dir);
               for (pid_t pid : left) ::kill(pid, SIGKILL);
               return left.empty();
             },
             60s) &&
         ended;
}

// A root directory installed from this build into a temp dir; at its end, no process of it is left.
class InstalledRoot {
 public:
  InstalledRoot() : path_(std::filesystem::canonical(dir_.path()).string() + "/root") {}
  ~InstalledRoot() { EXPECT_TRUE(end_everything_under(path_)) << "processes of " << path_ << " were left"; }
  InstalledRoot(const InstalledRoot&) = delete;
  InstalledRoot& operator=(const InstalledRoot&) = delete;

  // A build without the interception library (and its example programs) cannot be installed whole.
  static bool buildable() {
    return std::filesystem::exists(std::string(AGENT_BUILD_DIR) + "/interception/libzvmpi.so");
  }

  // False, with the reason as a test failure, when the install fails.
  bool install() {
    Child install = Child::spawn(testing::find_program("cmake"), {"--install", AGENT_BUILD_DIR, "--prefix", path_},
                                 testing::tool_environment());
    bool done = install.wait_for_exit(300s);
    EXPECT_TRUE(done && install.exit_code() == 0) << install.out() << install.err();
    return done && install.exit_code() == 0;
  }

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::string log_of(int rank) const {
    return testing::read_file(path_ + "/rank" + std::to_string(rank) + "/agent.log");
  }

 private:
  testing::TempDir dir_;
  std::string path_;
};

// The launcher of a job: its program and the options that come before the rank count. Named by family, since
// the unsuffixed mpirun may point at either MPI.
struct Launcher {
  const char* name;
  std::vector<std::string> words;
  const char* examples;  // the examples built for this launcher's MPI, below the root

  static Launcher open_mpi() {
    std::vector<std::string> words{testing::find_program("mpirun.openmpi")};
    if (::geteuid() == 0) words.push_back("--allow-run-as-root");
    words.push_back("--oversubscribe");
    return {"OpenMpi", words, "examples"};
  }
  // Hydra hands every rank a pipe by number (PMI_FD) unless told to use a port (PMI_PORT).
  static Launcher mpich() { return {"Mpich", {testing::find_program("mpiexec.mpich")}, "examples/mpich"}; }
  static Launcher mpich_pmi_port() {
    return {"MpichPmiPort", {testing::find_program("mpiexec.mpich"), "-pmi-port"}, "examples/mpich"};
  }
};

// A launcher job in a session of its own: its process group is ended when the guard goes, after the root's
// processes (the agents among them) have been ended by the root's guard or by end().
class MpiJob {
 public:
  MpiJob(const InstalledRoot& root, int ranks, const std::vector<std::string>& agent_args,
         const Launcher& launcher = Launcher::open_mpi(),
         const std::vector<std::string>& environment = testing::tool_environment())
      : root_(root),
        child_(Child::spawn("/usr/bin/setsid", arguments(root, ranks, agent_args, launcher), environment)) {}
  ~MpiJob() { end(); }
  MpiJob(const MpiJob&) = delete;
  MpiJob& operator=(const MpiJob&) = delete;

  void end() {
    end_everything_under(root_.path());
    ::kill(-child_.pid(), SIGKILL);
    child_.kill();
  }
  Child& launcher() { return child_; }

 private:
  static std::vector<std::string> arguments(const InstalledRoot& root, int ranks,
                                            const std::vector<std::string>& agent_args, const Launcher& launcher) {
    std::vector<std::string> args = launcher.words;
    args.insert(args.end(), {"-np", std::to_string(ranks), root / "bin/agent"});
    args.insert(args.end(), agent_args.begin(), agent_args.end());
    return args;
  }

  const InstalledRoot& root_;
  Child child_;
};

// A real lldb that attaches to a debug server and lets the program run; killed with the guard if still there.
inline Child attach_lldb(int port) {
  return Child::spawn(testing::find_program("lldb"),
                      {"--no-lldbinit", "-b", "-o", "gdb-remote 127.0.0.1:" + std::to_string(port), "-o", "continue"},
                      testing::tool_environment());
}

// Attaches a real lldb to the debug server of each of the job's ranks (on its first port) and lets every rank run to
// its end, which must be exit status 0; failures are the test's. The debuggers' output holds what the ranks wrote.
inline std::vector<Child> run_ranks_to_end(const InstalledRoot& root, int ranks, std::chrono::seconds deadline) {
  std::vector<Child> debuggers;
  for (int rank = 0; rank < ranks; ++rank) debuggers.push_back(attach_lldb(PORT_BASE + PORTS_PER_RANK * rank));
  for (int rank = 0; rank < ranks; ++rank) {
    SCOPED_TRACE("lldb of rank " + std::to_string(rank));
    Child& debugger = debuggers[rank];
    EXPECT_TRUE(debugger.wait_for_exit(deadline)) << debugger.out() << debugger.err();
    EXPECT_NE(debugger.out().find("exited with status = 0"), std::string::npos)
        << debugger.out() << debugger.err() << root.log_of(rank);
  }
  return debuggers;
}

// One entry of a rank-info post, with the post's other ranks.
struct StatusEntry {
  nlohmann::json entry;
  std::vector<int> ranks_of_post;
};

// Every rank entry that arrived, by rank (in order of arrival).
inline std::map<int, std::vector<StatusEntry>> status_entries(const testing::CorvaneTestServer& server) {
  std::map<int, std::vector<StatusEntry>> out;
  for (const auto& request : server.requests()) {
    if (request.path != RANK_INFO_URL) continue;
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains(RANK_INFO_LIST) || !body[RANK_INFO_LIST].is_array()) continue;
    auto rank_of = [](const nlohmann::json& entry) -> std::optional<int> {
      if (!entry.is_object() || !entry.contains("rank") || !entry["rank"].is_number_integer()) return std::nullopt;
      return entry["rank"].get<int>();
    };
    std::vector<int> ranks;
    for (const auto& entry : body[RANK_INFO_LIST]) {
      if (auto rank = rank_of(entry)) ranks.push_back(*rank);
    }
    for (const auto& entry : body[RANK_INFO_LIST]) {
      if (auto rank = rank_of(entry)) out[*rank].push_back({entry, ranks});
    }
  }
  return out;
}

// The objects of every post to path: group traces (from the body's list) or deadlock records (the body itself).
inline std::vector<nlohmann::json> records_of(const testing::CorvaneTestServer& server, const std::string& path) {
  std::vector<nlohmann::json> out;
  for (const auto& request : server.requests()) {
    if (request.path != path) continue;
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    const nlohmann::json* list = &body;
    if (body.is_object() && body.contains(GROUP_INFO_LIST)) list = &body[GROUP_INFO_LIST];
    if (!list->is_array()) continue;
    for (const auto& record : *list) out.push_back(record);
  }
  return out;
}

}  // namespace corvane::e2e
