// A real job end to end, under Open MPI's mpirun and under MPICH's mpiexec (with its default pipe to each rank,
// and with -pmi-port): an installed root, the launcher starting four agents, each starting its rank of an example
// program under the real lldb-server with the interception library preloaded, a real lldb attached to every rank,
// and the test corvane server receiving what the local master posts over HTTPS. The deadlock examples' records
// carry the stacks of their ranks, and the dev receiver's Stuck ranks view finds their wait-for cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installed_root.h"
#include "zvmpi/stack_text.h"

namespace corvane::e2e {
namespace {

constexpr int RANKS = 4;

class MpiJobTest : public ::testing::TestWithParam<Launcher (*)()> {
 protected:
  const Launcher launcher = GetParam()();
  std::string example(const std::string& name) const { return std::string(launcher.examples) + "/" + name; }

  void SetUp() override {
    if (!InstalledRoot::buildable()) GTEST_SKIP() << "built without the interception library";
    ASSERT_TRUE(root.install());
    ASSERT_TRUE(ports_free(PORT_BASE, PORT_BASE + RANKS * PORTS_PER_RANK - 1, 300s))
        << "something else holds the debug-server ports";
    server = std::make_unique<testing::CorvaneTestServer>(root / "solvarin");
  }

  std::vector<std::string> agent_args(const std::string& task, const std::vector<std::string>& extra,
                                      const std::string& program,
                                      const std::vector<std::string>& program_args = {}) const {
    std::vector<std::string> args{"-a", "127.0.0.1", "-p", std::to_string(server->port()), "-n", task};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--", root / program});
    args.insert(args.end(), program_args.begin(), program_args.end());
    return args;
  }

  // Waits until every rank reported status 1 and checks how and with which port: the local master in a post of its
  // own, the other ranks relayed by it in the status loop's batches.
  void expect_all_ranks_up() {
    bool up = eventually(
        [&] {
          auto entries = status_entries(*server);
          for (int rank = 0; rank < RANKS; ++rank) {
            if (!entries.count(rank)) return false;
          }
          return true;
        },
        180s);
    auto entries = status_entries(*server);
    ASSERT_TRUE(up) << "ranks reported: " << entries.size() << "\n" << root.log_of(0);
    for (int rank = 0; rank < RANKS; ++rank) {
      SCOPED_TRACE("rank " + std::to_string(rank));
      ASSERT_EQ(entries[rank].size(), 1u) << "one status per rank";
      const StatusEntry& status = entries[rank][0];
      EXPECT_EQ(status.entry["status"], 1);
      EXPECT_EQ(status.entry["port"], PORT_BASE + PORTS_PER_RANK * rank);
      EXPECT_EQ(status.entry["msg"], "");
      if (rank == 0) {
        EXPECT_EQ(status.ranks_of_post, std::vector<int>{0});
      } else {
        EXPECT_EQ(std::count(status.ranks_of_post.begin(), status.ranks_of_post.end(), 0), 0);
      }
    }
  }

  // The debug server came up on the first port with the preload in force and nothing on its error output.
  void expect_clean_launches(const std::string& program) {
    for (int rank = 0; rank < RANKS; ++rank) {
      SCOPED_TRACE("rank " + std::to_string(rank));
      std::string log = root.log_of(rank);
      EXPECT_NE(log.find("Success to launch lldbserver, cmd: " + (root / "lldb-server") + " g 0.0.0.0:" +
                         std::to_string(PORT_BASE + PORTS_PER_RANK * rank) + " -- " + (root / program) + "."),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    }
  }

  // Starts a deadlock example with the deadlock watch at 10 s, attaches a debugger to every rank and
  // waits until each rank's stuck call has been reported; then the deadlock records, one per rank, by rank.
  std::map<int, nlohmann::json> run_until_every_rank_is_reported(const std::string& task, const std::string& program,
                                                                 const std::vector<std::string>& program_args = {}) {
    MpiJob job(root, RANKS, agent_args(task, {"-t", "10"}, example(program), program_args), launcher);
    expect_all_ranks_up();
    std::string command = example(program);
    for (const auto& arg : program_args) command += " " + arg;
    expect_clean_launches(command);

    // The debuggers stay: the program never ends. Their guards end them.
    std::vector<Child> debuggers;
    for (int rank = 0; rank < RANKS; ++rank) debuggers.push_back(attach_lldb(PORT_BASE + PORTS_PER_RANK * rank));
    auto by_rank = [&] {
      std::map<int, nlohmann::json> records;
      for (const auto& record : records_of(*server, DEADLOCK_INFO_URL)) {
        if (record.is_object() && record.contains("rank"))
          records[std::stoi(record["rank"].get<std::string>())] = record;
      }
      return records;
    };
    bool all = eventually([&] { return by_rank().size() == RANKS; }, 180s);
    EXPECT_TRUE(all) << records_of(*server, DEADLOCK_INFO_URL).size() << " records\n"
                     << debuggers[0].out() << root.log_of(0);
    // A few more passes of the report loop: a stuck call is reported once, not once per look.
    if (all) std::this_thread::sleep_for(3s);
    EXPECT_EQ(records_of(*server, DEADLOCK_INFO_URL).size(), static_cast<std::size_t>(RANKS));
    return by_rank();
  }

  // The dev receiver's table of what the server got, read back from a file of its JSON lines with --show.
  std::string receiver_table() {
    testing::TempDir dir;
    std::string lines;
    for (const auto& request : server->requests()) {
      nlohmann::json line{{"time", "2026-01-01T00:00:00.000Z"},
                          {"connection", request.connection},
                          {"peer", request.peer_address},
                          {"path", request.path},
                          {"body", nlohmann::json::parse(request.body, nullptr, false)}};
      lines += line.dump() + "\n";
    }
    testing::write_file(dir / "posts.jsonl", lines);
    Child show = Child::spawn(RECEIVER_BINARY, {"--show", dir / "posts.jsonl"}, testing::tool_environment());
    EXPECT_TRUE(show.wait_for_exit(60s));
    EXPECT_EQ(show.exit_code(), 0) << show.err();
    return show.out();
  }

  InstalledRoot root;
  std::unique_ptr<testing::CorvaneTestServer> server;
};

// The frames of a deadlock record's stack, outermost first; none when it has no stack pair.
std::vector<std::string> stack_of(const nlohmann::json& record) {
  if (!record.contains(std::string(zvmpi::STACK_KEY))) return {};
  return zvmpi::decode_stack(record[std::string(zvmpi::STACK_KEY)].get<std::string>());
}

// Whether frames ends in tail, in order.
bool ends_with(const std::vector<std::string>& frames, const std::vector<std::string>& tail) {
  return frames.size() >= tail.size() && std::equal(tail.begin(), tail.end(), frames.end() - tail.size());
}

bool has_line(const std::string& text, const std::string& wanted) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.substr(start) == wanted) return true;
  }
  return false;
}

// The calls of every rank as the traces name them, with how often each came.
std::map<std::string, std::map<std::string, int>> calls_by_rank(const std::vector<nlohmann::json>& traces) {
  std::map<std::string, std::map<std::string, int>> out;
  for (const auto& trace : traces) {
    if (trace.is_object() && trace.contains("rank") && trace.contains("operation")) {
      ++out[trace["rank"].get<std::string>()][trace["operation"].get<std::string>()];
    }
  }
  return out;
}

TEST_P(MpiJobTest, RingRanksComeUpOnTheirPortsAndTheirCallsArriveAsGroupTraces) {
  MpiJob job(root, RANKS, agent_args("ring_e2e", {}, example("ring")), launcher);
  expect_all_ranks_up();
  expect_clean_launches(example("ring"));

  // MPI_Init waits for every rank: all four debuggers attach and continue at once.
  std::vector<Child> debuggers = run_ranks_to_end(root, RANKS, 180s);
  if (HasFailure()) return;
  EXPECT_NE(debuggers[0].out().find("ring: 4 ranks"), std::string::npos) << debuggers[0].out();

  const std::map<std::string, int> expected{{"MPI_Send", 3},    {"MPI_Recv", 3},    {"MPI_Isend", 2},
                                            {"MPI_Irecv", 2},   {"MPI_Waitall", 4}, {"MPI_Allreduce", 1},
                                            {"MPI_Barrier", 1}, {"MPI_Finalize", 1}};
  auto complete = [&] {
    auto calls = calls_by_rank(records_of(*server, GROUP_INFO_URL));
    for (int rank = 0; rank < RANKS; ++rank) {
      if (calls[std::to_string(rank)]["MPI_Finalize"] == 0) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually(complete, 120s))
      << ::testing::PrintToString(calls_by_rank(records_of(*server, GROUP_INFO_URL)));
  auto calls = calls_by_rank(records_of(*server, GROUP_INFO_URL));
  for (int rank = 0; rank < RANKS; ++rank) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    EXPECT_EQ(calls[std::to_string(rank)], expected);
  }

  // Every group post names the task and carries key/value objects of texts only.
  std::size_t posts = 0;
  for (const auto& request : server->requests()) {
    if (request.path != GROUP_INFO_URL) continue;
    auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body[TASK_NAME], "ring_e2e");
    if (!body[GROUP_INFO_LIST].is_array()) continue;  // the connectivity probe
    ++posts;
    for (const auto& trace : body[GROUP_INFO_LIST]) {
      for (const auto& [key, value] : trace.items()) EXPECT_TRUE(value.is_string()) << key << " in " << trace;
    }
  }
  EXPECT_GE(posts, 1u);
  EXPECT_TRUE(records_of(*server, DEADLOCK_INFO_URL).empty());
}

TEST_P(MpiJobTest, DeadlockedRanksAreReportedOnceEachAfterTheIntervalWithTheirStacks) {
  auto records = run_until_every_rank_is_reported("deadlock_e2e", "deadlock");
  for (const auto& [rank, record] : records) {
    SCOPED_TRACE(record.dump());
    EXPECT_EQ(record["call"], "MPI_Recv");
    EXPECT_EQ(record["peer"], std::to_string(rank ^ 1));
    EXPECT_EQ(record["tag"], "0");
    EXPECT_EQ(record["comm"], "0");
    // The interval handed through DEADLOCK_INTERVAL: nothing is reported before 10 s of waiting.
    EXPECT_GE(std::stoi(record["waited_s"].get<std::string>()), 10);
    // Stuck in main's own receive, under the program's start; the library's wrappers are left out.
    std::vector<std::string> frames = stack_of(record);
    EXPECT_GE(frames.size(), 2u);
    EXPECT_TRUE(ends_with(frames, {"main"}));
  }
  // Pairs of partners, each waiting on the other.
  std::string table = receiver_table();
  EXPECT_TRUE(has_line(table, "task deadlock_e2e: 4 ranks stuck")) << table;
  EXPECT_TRUE(has_line(table, "wait-for cycle: 0 -> 1 -> 0")) << table;
  EXPECT_TRUE(has_line(table, "wait-for cycle: 2 -> 3 -> 2")) << table;
}

// Ranks stuck in different places: three in a cycle of receives, the fourth in a barrier they never reach. The
// functions are static in a program linked without -rdynamic: only its full symbol table names them.
TEST_P(MpiJobTest, StuckRanksShowWhereEachWaitsAndTheCycle) {
  auto records = run_until_every_rank_is_reported("stuck_e2e", "stuck");
  ASSERT_EQ(records.size(), static_cast<std::size_t>(RANKS));
  for (int rank = 0; rank < 3; ++rank) {
    SCOPED_TRACE(records[rank].dump());
    EXPECT_EQ(records[rank]["call"], "MPI_Recv");
    EXPECT_EQ(records[rank]["peer"], std::to_string((rank + 1) % 3));
    EXPECT_TRUE(ends_with(stack_of(records[rank]), {"main", "pass_token_around", "receive_from_next"}));
  }
  SCOPED_TRACE(records[3].dump());
  EXPECT_EQ(records[3]["call"], "MPI_Barrier");
  EXPECT_TRUE(ends_with(stack_of(records[3]), {"main", "wait_for_everyone"}));

  std::string table = receiver_table();
  EXPECT_TRUE(has_line(table, "task stuck_e2e: 4 ranks stuck")) << table;
  EXPECT_TRUE(has_line(table, "wait-for cycle: 0 -> 1 -> 2 -> 0")) << table;
  // The barrier waits on every rank that is not in it: on the cycle.
  EXPECT_TRUE(has_line(table, "waiting on a cycle: 3")) << table;
  // The merged tree: the places of the two groups, each with the rank that a debugger attaches to.
  EXPECT_TRUE(has_line(table, "pass_token_around > receive_from_next > MPI_Recv  [0-2]")) << table;
  EXPECT_TRUE(has_line(table, "wait_for_everyone > MPI_Barrier  [3]")) << table;
  EXPECT_TRUE(has_line(table, "attach rank 0: lldb -o \"gdb-remote 127.0.0.1:10000\"")) << table;
  EXPECT_TRUE(has_line(table, "attach rank 3: lldb -o \"gdb-remote 127.0.0.1:10120\"")) << table;
}

// Every rank but rank 0 closes its one-sided epoch on the wrong window: all four wait in MPI_Win_fence.
TEST_P(MpiJobTest, OneSidedHangIsReportedInTheFenceOfEveryRank) {
  auto records = run_until_every_rank_is_reported("fence_e2e", "fence");
  ASSERT_EQ(records.size(), static_cast<std::size_t>(RANKS));
  for (const auto& [rank, record] : records) {
    SCOPED_TRACE(record.dump());
    EXPECT_EQ(record["call"], "MPI_Win_fence");
    EXPECT_FALSE(record.contains("peer"));
    EXPECT_TRUE(ends_with(stack_of(record), {"main"}));
  }
  std::string table = receiver_table();
  EXPECT_TRUE(has_line(table, "task fence_e2e: 4 ranks stuck")) << table;
  // One place for all four, and no cycle: every rank is in the one fence.
  EXPECT_NE(table.find(" > main > MPI_Win_fence  [0-3]\n"), std::string::npos) << table;
  EXPECT_TRUE(has_line(table, "no wait-for cycle")) << table;
}

// The Fortran program's flag makes every rank receive first, inside a module procedure.
TEST_P(MpiJobTest, FortranDeadlockBehindAFlagIsReportedWithTheModuleProcedure) {
  auto records = run_until_every_rank_is_reported("fortran_e2e", "exchange_fortran", {"deadlock"});
  ASSERT_EQ(records.size(), static_cast<std::size_t>(RANKS));
  for (const auto& [rank, record] : records) {
    SCOPED_TRACE(record.dump());
    EXPECT_EQ(record["call"], "MPI_Recv");
    EXPECT_EQ(record["peer"], std::to_string(rank ^ 1));
    EXPECT_EQ(record["tag"], "0");
    EXPECT_EQ(record["comm"], "0");
    std::vector<std::string> frames = stack_of(record);
    EXPECT_NE(std::find(frames.begin(), frames.end(), "exchange_mod::exchange"), frames.end());
  }
  std::string table = receiver_table();
  EXPECT_TRUE(has_line(table, "task fortran_e2e: 4 ranks stuck")) << table;
  EXPECT_TRUE(has_line(table, "wait-for cycle: 0 -> 1 -> 0")) << table;
  EXPECT_TRUE(has_line(table, "wait-for cycle: 2 -> 3 -> 2")) << table;
}

INSTANTIATE_TEST_SUITE_P(Launchers, MpiJobTest,
                         ::testing::Values(&Launcher::open_mpi, &Launcher::mpich, &Launcher::mpich_pmi_port),
                         [](const auto& test) { return std::string(test.param().name); });

}  // namespace
}  // namespace corvane::e2e
