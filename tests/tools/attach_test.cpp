// The pure parts of attach: which frame is an MPI call, stuck told from progressing over snapshots, what a
// process's environment says of its rank and job, the command line, and the records the receiver merges.
#include <gtest/gtest.h>

#include "attach/call_table.h"
#include "attach/options.h"
#include "attach/proc_files.h"
#include "attach/rank_scan.h"
#include "attach/report.h"
#include "attach/verdict.h"
#include "receiver/stuck.h"

namespace corvane::attach {
namespace {

// The empty string stands for "no call" in the table. Prefixed, upper-case and Fortran spellings,
// with one or two trailing underscores or an _f08_ suffix, fold into one C name, while the
// libraries' internal functions must give nothing even where they contain an MPI word, as
// MPIR_Barrier_impl does.
TEST(CallTable, EveryNameFormGivesTheCCall) {
  const struct {
    const char* symbol;
    const char* call;  // "" for no call
  } cases[] = {{"MPI_Recv", "MPI_Recv"},           {"PMPI_Recv", "MPI_Recv"},     {"mpi_recv_", "MPI_Recv"},
               {"mpi_recv__", "MPI_Recv"},         {"MPI_RECV", "MPI_Recv"},      {"mpi_recv_f08_", "MPI_Recv"},
               {"pmpi_barrier_", "MPI_Barrier"},   {"MPI_Waitall", "MPI_Waitall"}, {"ompi_request_default_wait", ""},
               {"MPI_Comm_rank", "MPI_Comm_rank"}, {"MPIR_Barrier_impl", ""},     {"main", ""},  {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    auto call = mpi_call_of(c.symbol);
    EXPECT_EQ(call ? std::string(*call) : std::string(), c.call);
  }
}

// Frames innermost first, each a name at an address.
ThreadStack thread(pid_t tid, std::vector<std::pair<std::string, std::uintptr_t>> frames) {
  // The pairs put the name first for readable test data, but Frame takes the address first, so the
  // two are swapped here.
  ThreadStack stack{tid, {}};
  for (auto& [name, pc] : frames) stack.frames.push_back(Frame{pc, name});
  return stack;
}

// Builds a snapshot at a chosen offset on the steady clock, so waits come out exact without
// sleeping. Rounding to whole milliseconds keeps a product such as 0.29 * 1000 from being
// truncated to 289.
Snapshot at(double seconds, std::vector<ThreadStack> threads) {
  Snapshot snapshot;
  snapshot.at = std::chrono::steady_clock::time_point(std::chrono::milliseconds(std::lround(seconds * 1000)));
  snapshot.threads = std::move(threads);
  return snapshot;
}

// Only the address in exchange, the frame that made the call, varies. Two stacks with different
// callers therefore stand for two call sites, while everything inside the call and main stays
// equal.
const auto RECV = [](std::uintptr_t caller) {
  return thread(10, {{"poll", 0x1}, {"ompi_wait", 0x2}, {"PMPI_Recv", 0x3}, {"exchange", caller}, {"main", 0x5}});
};

TEST(Verdict, SameStackUpToTheCallInEverySnapshotIsStuck) {
  // Inside the MPI library the thread moves (a busy poll): only the frames from the call out count.
  auto inner_moves = RECV(0x4);
  // Index 0 is poll, the innermost frame, which lies inside PMPI_Recv.
  inner_moves.frames[0].pc = 0x99;
  Verdict verdict = judge({at(0, {RECV(0x4)}), at(1, {inner_moves}), at(2, {RECV(0x4)})});
  EXPECT_TRUE(verdict.stuck);
  EXPECT_EQ(verdict.call, "MPI_Recv");
  EXPECT_EQ(verdict.tid, 10);
  // The verdict turns the order round: outermost frame first, ending at the caller, with the MPI
  // call itself kept apart in verdict.call.
  EXPECT_EQ(verdict.frames, (std::vector<std::string>{"main", "exchange"}));
  // The wait runs from the first snapshot of the unchanged stretch to the last one: 2 - 0 seconds.
  EXPECT_DOUBLE_EQ(verdict.waited_s, 2.0);
}

// A thread is stuck only if it sits in the same call from the same place in all the snapshots.
// Returning to the same stack is not enough: in the second case the first and last snapshots are
// equal, but the one between shows main alone, so the wait starts again at 0.
TEST(Verdict, AnyChangeFromTheCallOutIsProgress) {
  const struct {
    const char* name;
    std::vector<Snapshot> snapshots;
    const char* call;
    // Length of the unchanged stretch that ends at the last snapshot. With callers 0x4, 0x44, 0x44
    // at 0, 1 and 2 seconds it is 2 - 1 = 1.0. It is counted outside MPI calls too, so a thread
    // resting in main gets 1.0 without being stuck.
    double waited_s;
  } cases[] = {
      {"another call site", {at(0, {RECV(0x4)}), at(1, {RECV(0x44)}), at(2, {RECV(0x44)})}, "MPI_Recv", 1.0},
      {"out of the call", {at(0, {RECV(0x4)}), at(1, {thread(10, {{"main", 0x6}})}), at(2, {RECV(0x4)})}, "MPI_Recv", 0},
      {"never in a call, looping", {at(0, {thread(10, {{"main", 0x6}})}), at(1, {thread(10, {{"main", 0x7}})})}, "", 0},
      {"never in a call, same place", {at(0, {thread(10, {{"main", 0x6}})}), at(1, {thread(10, {{"main", 0x6}})})}, "",
       1.0},
      {"thread gone at one snapshot", {at(0, {}), at(1, {RECV(0x4)})}, "MPI_Recv", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict verdict = judge(c.snapshots);
    EXPECT_FALSE(verdict.stuck);
    EXPECT_EQ(verdict.call, c.call);
    EXPECT_DOUBLE_EQ(verdict.waited_s, c.waited_s);
  }
}

// Thread 10 changes address between snapshots and thread 11 does not, so 11 must be picked
// although it comes second. Its stack holds two MPI frames, the Fortran entry calling
// PMPI_Barrier. The outer one counts as the call, otherwise mpi_barrier_ would show up among the
// user's frames.
TEST(Verdict, TheStuckThreadIsChosenAmongSeveralAndAFortranEntryIsTheCall) {
  auto busy = [](std::uintptr_t pc) { return thread(10, {{"compute", pc}, {"main", 0x5}}); };
  auto fortran = thread(11, {{"poll", 0x1}, {"PMPI_Barrier", 0x2}, {"mpi_barrier_", 0x3}, {"worker", 0x4}});
  Verdict verdict = judge({at(0, {busy(0x1), fortran}), at(1, {busy(0x2), fortran})});
  EXPECT_TRUE(verdict.stuck);
  EXPECT_EQ(verdict.tid, 11);
  EXPECT_EQ(verdict.call, "MPI_Barrier");
  EXPECT_EQ(verdict.frames, std::vector<std::string>{"worker"});
}

// Runs rank_facts over a map in place of a real process environment. The result has three
// outcomes: monostate for a process that has no rank, RankFacts for a rank, and a string that
// describes a problem. The parent has the form pid@number, and its pid part appears in the Hydra
// label.
std::variant<std::monostate, RankFacts, std::string> facts_of(const std::map<std::string, std::string>& env,
                                                              const std::string& parent = "77@123") {
  return rank_facts(
      [&](const char* name) -> std::optional<std::string> {
        auto found = env.find(name);
        // A missing variable must be told from one that is set but empty, hence nullopt and not an
        // empty string.
        if (found == env.end()) return std::nullopt;
        return found->second;
      },
      "node1", parent);
}

TEST(RankFacts, TheAgentsVariablesNameTheRankAndTheJob) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    int rank;
    const char* label;
    // A null pointer skips the check of the names.
    const char* named;  // one of the names --job matches
  } cases[] = {
      {"Open MPI",
       {{"OMPI_COMM_WORLD_RANK", "5"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "1"}, {"PMIX_NAMESPACE", "prterun-x-1@1"}},
       5, "Open MPI job prterun-x-1@1", "prterun-x-1@1"},
      {"Slurm step",
       {{"SLURM_PROCID", "3"}, {"SLURM_LOCALID", "0"}, {"SLURM_JOB_ID", "12"}, {"SLURM_STEP_ID", "0"}},
       3, "Slurm job 12.0", "12.0"},
      {"Hydra", {{"PMI_RANK", "2"}, {"MPI_LOCALRANKID", "0"}}, 2, "Hydra job under pid 77", nullptr},
      {"Open MPI wins over Slurm", {{"OMPI_COMM_WORLD_RANK", "0"}, {"SLURM_PROCID", "9"}}, 0, "MPI", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto facts = facts_of(c.env);
    // Must stop the test here, since std::get below throws when the variant holds another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<RankFacts>(facts));
    const auto& rank = std::get<RankFacts>(facts);
    EXPECT_EQ(rank.rank, c.rank);
    EXPECT_TRUE(rank.label.starts_with(c.label)) << rank.label;
    if (c.named) {
      EXPECT_NE(std::find(rank.names.begin(), rank.names.end(), c.named), rank.names.end());
    }
  }
  // Two Hydra proxies are two jobs; a process without a rank is none; a malformed rank is a problem.
  auto one = std::get<RankFacts>(facts_of({{"PMI_RANK", "0"}, {"MPI_LOCALRANKID", "0"}}, "77@1"));
  // The environment is the same as for the first process, so only the parent can make the two jobs
  // differ.
  auto other = std::get<RankFacts>(facts_of({{"PMI_RANK", "0"}, {"MPI_LOCALRANKID", "0"}}, "78@2"));
  EXPECT_NE(one.job, other.job);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(facts_of({{"HOME", "/root"}})));
  EXPECT_TRUE(std::holds_alternative<std::string>(facts_of({{"OMPI_COMM_WORLD_RANK", "x1"}})));
}

// Success gives the ranks of the chosen job and failure gives a message, so each std::get also
// checks which of the two came back. Without a --job value, two jobs are one too many to choose
// from, and the message lists them with their pids.
TEST(RankFacts, ChooseJobPicksByAnyNameAndListsWhenItCannot) {
  auto rank = [](pid_t pid, const char* job, std::vector<std::string> names) {
    return RankProcess{pid, 0, 0, job, std::string("job ") + job, std::move(names)};
  };
  std::vector<RankProcess> ranks{rank(1, "a", {"12", "12.0", "400"}), rank(2, "b", {"13", "13.0", "500"})};
  EXPECT_EQ(std::get<std::vector<RankProcess>>(choose_job(ranks, "12.0")).front().pid, 1);
  EXPECT_EQ(std::get<std::vector<RankProcess>>(choose_job(ranks, "500")).front().pid, 2);
  auto several = std::get<std::string>(choose_job(ranks, std::nullopt));
  EXPECT_NE(several.find("pick one with --job"), std::string::npos);
  EXPECT_NE(several.find("job a: 1 ranks (pids 1)"), std::string::npos) << several;
  EXPECT_NE(std::get<std::string>(choose_job(ranks, "99")).find("no job here matches --job 99"), std::string::npos);
  EXPECT_NE(std::get<std::string>(choose_job({}, std::nullopt)).find("no rank"), std::string::npos);
}

TEST(ProcFiles, EnvironmentAndStatAreReadAsTheKernelWritesThem) {
  // The length is given because the literal holds NULs, at which the plain constructor would stop;
  // 28 counts the five entries with their terminators, 4 + 6 + 5 + 9 + 4. The entries with an
  // empty name or no equals sign are dropped, the first A wins over the later one, and B is split
  // at its first equals sign only.
  auto env = parse_environment(std::string("A=1\0B=x=y\0=bad\0noequals\0A=2\0", 28));
  EXPECT_EQ(env.size(), 2u);
  EXPECT_EQ(env["A"], "1");
  EXPECT_EQ(env["B"], "x=y");
  // The command name here is "a) b) (c", so the fields can only be found after the last closing
  // parenthesis. Counted from there, the state is field 3 of the line, the parent field 4 and the
  // start time field 22.
  auto stat = parse_stat("42 (a) b) (c) S 7 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 9876 0 0");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->parent, 7);
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->start_time, 9876u);
  EXPECT_FALSE(parse_stat("no parenthesis"));
  // The tab after the colon is not part of the value.
  EXPECT_EQ(status_field("Name:\tx\nTracerPid:\t123\n", "TracerPid"), "123");
  EXPECT_FALSE(status_field("Name:\tx\n", "Tracer"));
}

TEST(Options, TheCommandLineIsCheckedAsTheAgentChecksIts) {
  const struct {
    std::vector<std::string> args;
    const char* error;  // nullptr when accepted
  } cases[] = {
      {{}, nullptr},
      {{"--every", "0.2", "--snapshots", "5", "--pid", "7", "--pid", "8"}, nullptr},
      {{"-a", "h", "-p", "443", "-n", "task", "--debug-servers"}, nullptr},
      {{"--every", "x"}, "--every takes seconds"},
      {{"--every", "-1"}, "--every takes seconds"},
      {{"--snapshots", "0"}, "--snapshots takes a number"},
      {{"--pid", "1x"}, "--pid takes a process id"},
      {{"-a", "h"}, "-a, -p and -n go together"},
      {{"-a", "h", "-p", "70000", "-n", "t"}, "the port must be"},
      {{"-a", "h", "-p", "1", "-n", "bad name"}, "the task name must match"},
      {{"--debug-servers"}, "--debug-servers needs"},
      {{"--what"}, "unknown option"},
      {{"--job"}, "needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = parse_options(c.args);
    if (c.error == nullptr) {
      // The streamed std::get is evaluated only when the expectation fails, so it does not throw
      // for an accepted command line.
      EXPECT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<std::string>(parsed);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      // Looks for a part of the message, so the wording around it may change freely.
      EXPECT_NE(std::get<std::string>(parsed).find(c.error), std::string::npos) << std::get<std::string>(parsed);
    }
  }
  auto options = std::get<Options>(parse_options({"--every", "0.25", "--pid", "7", "--pid", "8"}));
  EXPECT_EQ(options.every, std::chrono::milliseconds(250));
  // Repeating --pid adds to the list in the order given; it does not replace the earlier value.
  EXPECT_EQ(options.pids, (std::vector<pid_t>{7, 8}));
}

// The thread id equals the process id, as for a Linux process's main thread. A stuck rank has
// waited 2.0 seconds and a progressing one 0.
RankResult result_of(int rank, bool stuck, std::string call, std::vector<std::string> frames) {
  RankResult result;
  result.process = RankProcess{1000 + rank, rank, rank, "job", "job", {}};
  result.verdict = Verdict{stuck, std::move(call), 1000 + rank, std::move(frames), stuck ? 2.0 : 0.0};
  return result;
}

TEST(Report, SnapshotRecordsMergeIntoTheStuckRanksWithProgressListedApart) {
  std::vector<RankResult> results{result_of(0, true, "MPI_Recv", {"main", "exchange"}),
                                  result_of(1, true, "MPI_Recv", {"main", "exchange"}),
                                  result_of(2, false, "MPI_Allreduce", {"main", "sum"}),
                                  result_of(3, true, "MPI_Barrier", {"main"})};
  // A rank whose stacks could not be read has a problem and no verdict of its own. The view must
  // report it on its own line and count it neither as stuck nor as progressing.
  RankResult unread;
  unread.process = RankProcess{2000, 4, 0, "job", "job", {}};
  unread.problem = "it has ended";
  results.push_back(unread);

  Json record = snapshot_record(results[0], 3, "node1");
  // Compares the whole text, so the order of the keys matters as well as their values. Numbers are
  // written as strings, and the frames are joined with a bar, outermost first.
  EXPECT_EQ(to_json_text(record),
            R"({"rank": "0", "call": "MPI_Recv", "state": "stuck", "waited_s": "2.0", "snapshot": "3", "pid": "1000", )"
            R"("tid": "1000", "host": "node1", "stack": "main|exchange"})");

  std::string view = node_view(results, 3, "node1");
  // Ranks 0, 1 and 3 are stuck. Ranks 0 and 1 share stack and call, so they fold into the one
  // range checked next.
  EXPECT_NE(view.find("task job: 3 ranks stuck (3 seen in snapshots)"), std::string::npos) << view;
  EXPECT_NE(view.find("exchange > MPI_Recv  [0-1]"), std::string::npos) << view;
  EXPECT_NE(view.find("progressing at the snapshots: 2"), std::string::npos) << view;
  EXPECT_NE(view.find("rank 4 (pid 2000): it has ended"), std::string::npos) << view;

  // A later snapshot that finds a stuck rank progressing takes it out of the tree, and the other way round.
  receiver::StuckRanks merged;
  // First round: rank 0 is stuck and rank 2 progresses. The second round swaps them, and each
  // rank's newer record must replace its older one, or both ranks would be counted as stuck.
  merged.file_record(snapshot_record(results[0], 3, "node1"), "node1");
  merged.file_record(snapshot_record(results[2], 3, "node2"), "node2");
  merged.file_record(snapshot_record(result_of(0, false, "MPI_Recv", {"main"}), 3, "node1"), "node1");
  merged.file_record(snapshot_record(result_of(2, true, "MPI_Allreduce", {"main", "sum"}), 3, "node2"), "node2");
  // The statuses that name the task may come after the records.
  merged.note_rank("hung", 0, "10000", "node1");
  merged.note_rank("hung", 2, "10000", "node2");
  std::string after = merged.render();
  // Once the task has a name, records filed before it must be shown under that name and not under
  // the dash.
  EXPECT_EQ(after.find("task -"), std::string::npos) << after;
  EXPECT_NE(after.find("attach rank 2: lldb -o \"gdb-remote node2:10000\""), std::string::npos) << after;
  EXPECT_NE(after.find("1 ranks stuck"), std::string::npos) << after;
  EXPECT_NE(after.find("sum > MPI_Allreduce  [2]"), std::string::npos) << after;
  EXPECT_NE(after.find("progressing at the snapshots: 0"), std::string::npos) << after;
}

}  // namespace
}  // namespace corvane::attach
