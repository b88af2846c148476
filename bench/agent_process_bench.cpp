// The agent process itself, each figure beside a reference measured in the same run:
//   - resident set of an agent that is not the local master while it waits for its local master's socket, beside
//     a bare /bin/sleep, and the shared objects it maps beside those of a local master, which loads libcurl;
//   - resident set of a local master with its debug server up and 128 connected peers that each sent their
//     status, beside the same local master before any peer came;
//   - CPU time that a local master with nothing to relay uses over a quiet spell, beside the goal's share;
//   - start-up: from the spawn of the agent to the start of its first debug-server attempt, beside the spawn of
//     that same stand-in debug server on its own (the cost of an exec), for a non-master agent against a plain
//     listening socket and for a local master whose probe goes over HTTPS to the local test server.
//
//   agent_process_bench [quiet seconds, default 60] [start-up runs, default 20]
//
// Besides a readable report it prints one "RESULT<TAB>name<TAB>measured<TAB>reference<TAB>goal<TAB>met" line per
// figure, which scripts/bench gathers into its table.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/uds_client.h"
#include "reports/json_text.h"
#include "support/corvane_server.h"
#include "support/fake_root.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/uds_listener.h"

namespace {

using namespace std::chrono_literals;
using corvane::testing::Child;
using corvane::testing::CorvaneTestServer;
using corvane::testing::FakeRoot;
using corvane::testing::read_file;

constexpr int PEERS = 128;

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds deadline = 60s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "agent_process_bench: %s\n", what.c_str());
  std::exit(1);
}

// VmRSS of /proc/<pid>/status, in KiB.
long resident_kib(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  fail("no VmRSS for process " + std::to_string(pid));
}

// Time on a CPU of every thread of the process, from the scheduler's nanosecond counters.
double cpu_seconds(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::istringstream schedstat(read_file(task.path().string() + "/schedstat"));
    long long on_cpu_ns = 0;
    schedstat >> on_cpu_ns;
    total += static_cast<double>(on_cpu_ns) / 1e9;
  }
  return total;
}

long long wall_ns() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Row {
  std::string name;
  std::string measured;
  std::string reference;
  std::string goal;
  bool met;
};
std::vector<Row> rows;

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::vector<std::string> agent_env(std::vector<std::string> extra) {
  extra.push_back("PATH=/usr/bin:/bin");
  return extra;
}

std::string status_text(int rank) {
  return R"({"task_name": "bench", "rank_info_list": [{"port": )" + std::to_string(10000 + 40 * rank) +
         R"(, "rank": )" + std::to_string(rank) + R"(, "pid": 4242, "status": 1, "msg": ""}]})";
}

// Entries of the batches that the local master merged from its peers' statuses.
std::size_t relayed_entries(const CorvaneTestServer& server) {
  std::size_t entries = 0;
  for (const auto& request : server.requests()) {
    if (request.path.find("/rank_info/") == std::string::npos) continue;
    auto body = corvane::Json::parse(request.body, nullptr, false);
    if (body.is_object() && body.value("task_name", corvane::Json()) == "bench") {
      entries += body["rank_info_list"].size();
    }
  }
  return entries;
}

// The shared objects mapped into the process: every one costs its pages and its start-up relocations.
std::size_t mapped_libraries(pid_t pid) {
  std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
  std::set<std::string> names;
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) names.insert(line.substr(slash));
  }
  return names.size();
}
std::size_t non_master_libraries = 0;

// Pss of /proc/<pid>/smaps_rollup, in KiB: the resident set with each shared page divided among its sharers.
long proportional_kib(pid_t pid) {
  std::istringstream rollup(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  fail("no Pss for process " + std::to_string(pid));
}

void measure_non_master_memory() {
  // Eight agents of one node waiting together: most of a resident set is library pages that they share.
  constexpr int WAITING = 8;
  FakeRoot root;
  std::vector<Child> agents;
  for (int rank = 1; rank <= WAITING; ++rank) {
    agents.push_back(Child::spawn(root.agent(), {"-a", "127.0.0.1", "-p", "443", "-n", "bench", "./app"},
                                  agent_env({"OMPI_COMM_WORLD_RANK=" + std::to_string(rank),
                                             "OMPI_COMM_WORLD_LOCAL_RANK=" + std::to_string(rank)})));
  }
  Child sleeper = Child::spawn("/bin/sleep", {"30"});
  // A few of their one-second retries, so that the figure is that of the steady wait.
  std::this_thread::sleep_for(3s);
  Child& agent = agents.front();
  if (!agent.running()) fail("the waiting agent ended: " + agent.err());
  long agent_kib = resident_kib(agent.pid());
  long shared_kib = proportional_kib(agent.pid());
  long sleep_kib = resident_kib(sleeper.pid());
  non_master_libraries = mapped_libraries(agent.pid());
  std::printf(
      "non-master agent waiting for its local master: %ld KiB resident, %ld KiB proportional among %d "
      "(/bin/sleep: %ld KiB resident)\n",
      agent_kib, shared_kib, WAITING, sleep_kib);
  rows.push_back({"memory: non-master waiting for its local master", fixed(agent_kib / 1024.0, 1) + " MiB",
                  fixed(sleep_kib / 1024.0, 1) + " MiB (/bin/sleep)", "<= 4 MiB", agent_kib <= 4 * 1024});
  rows.push_back({"memory: non-master, proportional among 8 waiting", fixed(shared_kib / 1024.0, 1) + " MiB",
                  fixed(sleep_kib / 1024.0, 1) + " MiB (/bin/sleep resident)", "-", true});
}

// One local master: first quiet (idle cost and the reference resident set), then with PEERS peers.
void measure_local_master(int quiet_seconds) {
  FakeRoot root;
  CorvaneTestServer server(root / "solvarin");
  root.write_debug_server("echo $$ > \"" + (root / "debug-server.pid") + "\"\nexec sleep 3600");
  Child agent =
      Child::spawn(root.agent(), {"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "job-1", "./app"},
                   agent_env({"OMPI_COMM_WORLD_RANK=0", "OMPI_COMM_WORLD_LOCAL_RANK=0"}));
  bool up = eventually([&] {
    for (const auto& request : server.requests()) {
      if (request.body.find(R"("status": 1)") != std::string::npos) return true;
    }
    return false;
  });
  if (!up) fail("the local master did not report its debug server up: " + agent.err());
  pid_t debug_server = std::stoi(read_file(root / "debug-server.pid"));

  std::this_thread::sleep_for(2s);  // past the start-up, into the loops' steady rhythm
  long quiet_kib = resident_kib(agent.pid());
  std::size_t master_libraries = mapped_libraries(agent.pid());
  std::printf("shared objects mapped: %zu by a waiting non-master, %zu by a local master that posts\n",
              non_master_libraries, master_libraries);
  rows.push_back({"libraries: non-master waiting", std::to_string(non_master_libraries) + " shared objects",
                  std::to_string(master_libraries) + " (local master, libcurl loaded)", "-", true});
  double cpu_before = cpu_seconds(agent.pid());
  std::this_thread::sleep_for(std::chrono::seconds(quiet_seconds));
  double idle = cpu_seconds(agent.pid()) - cpu_before;
  double share = 100.0 * idle / quiet_seconds;
  std::printf("local master with nothing to relay: %.4f CPU s over %d s (%.4f%% of one core)\n", idle, quiet_seconds,
              share);
  rows.push_back({"idle: local master, CPU over " + std::to_string(quiet_seconds) + " s",
                  fixed(idle, 4) + " s (" + fixed(share, 4) + "%)",
                  fixed(quiet_seconds * 0.001, 3) + " s (0.1% of one core)", "< 0.1% of one core", share < 0.1});

  std::vector<std::unique_ptr<corvane::UDSClient>> peers;
  for (int rank = 1; rank <= PEERS; ++rank) {
    peers.push_back(std::make_unique<corvane::UDSClient>(root / "rank0/server.sock"));
    if (!peers.back()->write(status_text(rank))) fail("a peer could not write its status");
  }
  if (!eventually([&] { return relayed_entries(server) >= PEERS; })) fail("the peers' statuses were not relayed");
  std::this_thread::sleep_for(1s);
  long busy_kib = resident_kib(agent.pid());
  std::printf("local master with %d connected peers: %ld KiB resident (before the peers: %ld KiB)\n", PEERS, busy_kib,
              quiet_kib);
  rows.push_back({"memory: local master, debug server up, 128 peers", fixed(busy_kib / 1024.0, 1) + " MiB",
                  fixed(quiet_kib / 1024.0, 1) + " MiB (no peer yet)", "<= 32 MiB", busy_kib <= 32 * 1024});

  ::kill(debug_server, SIGKILL);
  agent.kill();
}

// The first stamp that the stand-in debug server wrote, in nanoseconds of wall time.
std::optional<long long> first_stamp(const std::string& file) {
  std::istringstream lines(read_file(file));
  long long stamp = 0;
  if (lines >> stamp) return stamp;
  return std::nullopt;
}

void measure_start_up(int runs) {
  FakeRoot root;
  std::filesystem::copy_file(STAMP_BINARY, root / "lldb-server", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::create_directories(root / "rank4");
  corvane::testing::UdsListener local_master(root / "rank4/server.sock");
  CorvaneTestServer server(root / "solvarin");
  int run = 0;

  auto time_one = [&](const std::string& program, const std::vector<std::string>& args, std::vector<std::string> env) {
    // A file per run: a stand-in started just before the last kill cannot stamp the next run.
    const std::string stamps = root / ("stamps-" + std::to_string(++run));
    env.push_back("STAMP_FILE=" + stamps);
    long long start = wall_ns();
    Child child = Child::spawn(program, args, agent_env(env));
    if (!eventually([&] { return first_stamp(stamps).has_value(); }, 60s)) fail("no stamp from " + program);
    double elapsed_ms = static_cast<double>(*first_stamp(stamps) - start) / 1e6;
    child.kill();
    return elapsed_ms;
  };

  std::vector<double> exec_only, non_master, master;
  for (int i = 0; i < runs; ++i) {
    exec_only.push_back(time_one(root / "lldb-server", {}, {}));
    non_master.push_back(time_one(root.agent(), {"-a", "127.0.0.1", "-p", "443", "-n", "bench", "./app"},
                                  {"OMPI_COMM_WORLD_RANK=5", "OMPI_COMM_WORLD_LOCAL_RANK=1"}));
    local_master.accept(10s);  // the queue of the stand-in socket must not fill up
    master.push_back(time_one(root.agent(),
                              {"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "bench", "./app"},
                              {"OMPI_COMM_WORLD_RANK=0", "OMPI_COMM_WORLD_LOCAL_RANK=0"}));
  }
  double reference = median(exec_only);
  double non_master_ms = median(non_master);
  double master_ms = median(master);
  std::printf(
      "spawn to first debug-server start, median of %d: exec alone %.2f ms, non-master agent %.2f ms, "
      "local master (HTTPS probe) %.2f ms\n",
      runs, reference, non_master_ms, master_ms);
  rows.push_back({"start-up: non-master, spawn to first debug server", fixed(non_master_ms, 2) + " ms",
                  fixed(reference, 2) + " ms (exec alone)", "< 20 ms more", non_master_ms - reference < 20});
  rows.push_back({"start-up: local master with HTTPS probe", fixed(master_ms, 2) + " ms",
                  fixed(reference, 2) + " ms (exec alone)", "< 20 ms more", master_ms - reference < 20});
}

}  // namespace

int main(int argc, char** argv) {
  int quiet_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  if (quiet_seconds <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: agent_process_bench [quiet seconds] [start-up runs]\n");
    return 2;
  }
  measure_non_master_memory();
  measure_start_up(runs);
  measure_local_master(quiet_seconds);
  for (const auto& row : rows) {
    std::printf("RESULT\t%s\t%s\t%s\t%s\t%s\n", row.name.c_str(), row.measured.c_str(), row.reference.c_str(),
                row.goal.c_str(),
                row.goal == "-" ? "-"
                : row.met       ? "yes"
                                : "NO");
  }
  return 0;
}
