// attach from an installed root beside jobs started plainly, without the agent: under Open MPI and Hydra, a job
// that hangs and one that progresses, what attach prints and posts of each, its faults, and that no rank is ever
// left stopped or traced, even when attach is killed in the middle of its snapshots.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <sstream>

#include "e2e/installed_root.h"
#include "reports/constant.h"
#include "reports/json_text.h"
#include "shared/text.h"

namespace corvane::e2e {
namespace {

// Starts real MPI jobs, runs the installed attach against them as a separate process, and judges
// it from outside: by its output and exit code, by the requests a test server received, and by
// what /proc says of the ranks. The helpers follow parent links in /proc to find the ranks below a
// launcher and read whether a rank is stopped or traced. One installed root is shared by the whole
// suite, while each test starts jobs of its own and waits for their ready lines before it looks up
// ranks or runs attach.
pid_t parent_of(pid_t pid) {
  std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may hold blanks and parentheses itself, so reading
  // starts after the last one: in "12 (a) b) S 7" the state is S and the parent 7.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// Climbs from every process towards the root until it meets the ancestor. Processes may start or
// end meanwhile, so the result holds only for the moment of reading.
std::vector<pid_t> descendants_of(pid_t ancestor) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries that are no process, such as "meminfo", become 0 here and never enter the loop
    // below. A parent of 0, which parent_of gives when it cannot read one, ends the climb the same
    // way.
    pid_t pid = std::atoi(entry.path().filename().c_str());
    for (pid_t at = pid; at > 1; at = parent_of(at)) {
      if (at == ancestor && pid != ancestor) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// A job of one example, started plainly in a session of its own; its whole group is killed with the guard.
class PlainJob {
 public:
  // setsid makes the launcher the leader of a new group whose id is its pid, and both the group
  // kill and the search for ranks start from that pid. It replaces itself with the launcher only
  // when it does not already lead a group; otherwise it forks and the pids differ.
  PlainJob(const Launcher& launcher, const InstalledRoot& root, const std::string& example, int ranks)
      : child_(Child::spawn("/usr/bin/setsid", arguments(launcher, root, example, ranks), testing::tool_environment())) {}
  // The negative pid addresses the whole process group, so helpers and ranks in it end with the
  // launcher instead of outliving the test.
  ~PlainJob() {
    ::kill(-child_.pid(), SIGKILL);
    child_.kill();
  }
  // A copy would kill the same group a second time, when its id may already belong to others.
  PlainJob(const PlainJob&) = delete;
  PlainJob& operator=(const PlainJob&) = delete;

  pid_t launcher_pid() const { return child_.pid(); }
  Child& launcher() { return child_; }
  // The ranks: the processes below the launcher running the example.
  std::vector<pid_t> ranks(const std::string& program) const {
    std::vector<pid_t> found;
    for (pid_t pid : descendants_of(child_.pid())) {
      // The file ends in a newline and the kernel cuts the name to 15 characters, so the name is
      // compared as a prefix; a longer program name would match nothing. The launcher's helper
      // processes have other names and fall out here.
      if (testing::read_file("/proc/" + std::to_string(pid) + "/comm").starts_with(program)) found.push_back(pid);
    }
    return found;
  }

 private:
  // Static because it runs in the constructor's initializer, before child_ exists.
  static std::vector<std::string> arguments(const Launcher& launcher, const InstalledRoot& root,
                                            const std::string& example, int ranks) {
    std::vector<std::string> args = launcher.words;
    args.insert(args.end(), {"-np", std::to_string(ranks), root / (std::string(launcher.examples) + "/" + example)});
    return args;
  }
  Child child_;
};

// Gives the trimmed text after "key:", so the line "TracerPid:", a tab and "0" gives "0". The
// colon keeps a key from matching a longer field name. The result is empty when the process is
// gone or has no such field.
std::string status_field(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) {
      return std::string(tools::trim(std::string_view(line).substr(key.size() + 1), " \t"));
    }
  }
  return {};
}

// Running or sleeping, and traced by nobody.
bool runs_free(pid_t pid) {
  std::string state = status_field(pid, "State");
  // The state t is a stop by a tracer and T a stop by a signal. A process that is gone has empty
  // fields and does not count as free.
  return status_field(pid, "TracerPid") == "0" && !state.empty() && state[0] != 't' && state[0] != 'T';
}

constexpr int RANKS = 4;

// The parameter is a function, which each test object calls to make its own Launcher.
class AttachTest : public ::testing::TestWithParam<Launcher (*)()> {
 protected:
  // Installs once for all tests of the suite. A failed install leaves root_ null, which SetUp then
  // reports in each test.
  static void SetUpTestSuite() {
    if (!InstalledRoot::buildable()) return;
    root_ = new InstalledRoot();
    if (!root_->install()) {
      delete root_;
      root_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    // This must come before the null check: without the interception library root_ is null too,
    // and that is a skip, not a failure.
    if (!InstalledRoot::buildable()) GTEST_SKIP() << "built without the interception library";
    ASSERT_NE(root_, nullptr) << "the root could not be installed";
  }

  // Waits for attach to end and returns it with its output and exit code. A timeout is recorded as
  // a failure, but the caller still goes on.
  Child run_attach(const std::vector<std::string>& args) {
    Child attach = Child::spawn(*root_ / "bin/attach", args, testing::tool_environment());
    EXPECT_TRUE(attach.wait_for_exit(120s)) << attach.err();
    return attach;
  }

  // Starts the job and waits until every rank of it is in its MPI calls.
  std::unique_ptr<PlainJob> start(const std::string& example, const std::string& ready) {
    auto job = std::make_unique<PlainJob>(launcher, *root_, example, RANKS);
    bool up = job->launcher().wait_for_output(
        [&](const std::string& out, const std::string&) {
          std::size_t lines = 0;
          for (std::size_t at = out.find(ready); at != std::string::npos; at = out.find(ready, at + 1)) ++lines;
          // The stuck example is ready when its text has appeared once for each of the four ranks;
          // for progress a single line is enough.
          return lines >= (example == "progress" ? 1u : RANKS);
        },
        120s);
    // An ASSERT would not compile here, as it returns without a value, so the job is handed back
    // even when it did not come up.
    EXPECT_TRUE(up) << job->launcher().out() << job->launcher().err();
    return job;
  }

  const Launcher launcher = GetParam()();
  static InstalledRoot* root_;
};

InstalledRoot* AttachTest::root_ = nullptr;

TEST_P(AttachTest, PrintsWhereTheStuckJobWaitsAndThatTheOtherProgresses) {
  auto stuck = start("stuck", "stuck: rank");
  auto progress = start("progress", "progress: running");

  // Two jobs on the node: without --job attach refuses and lists both.
  Child refused = run_attach({"--snapshots", "1"});
  EXPECT_EQ(refused.exit_code(), 1);
  EXPECT_NE(refused.err().find("pick one with --job"), std::string::npos) << refused.err();

  Child hung = run_attach({"--job", std::to_string(stuck->launcher_pid()), "--every", "0.3"});
  EXPECT_EQ(hung.exit_code(), 0) << hung.err();
  EXPECT_NE(hung.out().find("4 ranks stuck"), std::string::npos) << hung.out();
  // Ranks with the same stack share one line: 0 to 2 wait for a message while 3 waits in the
  // barrier, so none can go on.
  EXPECT_NE(hung.out().find("pass_token_around > receive_from_next > MPI_Recv  [0-2]"), std::string::npos)
      << hung.out();
  EXPECT_NE(hung.out().find("wait_for_everyone > MPI_Barrier  [3]"), std::string::npos) << hung.out();
  EXPECT_EQ(hung.out().find("progressing"), std::string::npos) << hung.out();

  // A rank that waits in the allreduce for a peer the scheduler or the snapshot itself holds can sit in the same
  // place at every snapshot of one run; one that progresses is seen to within a few runs.
  std::string moving;
  // Ends at the first run that saw all four ranks progress. Each run must exit with 0, whatever it
  // saw.
  for (int run = 0; run < 3 && moving.find("progressing at the snapshots: 0-3") == std::string::npos; ++run) {
    Child again = run_attach({"--job", std::to_string(progress->launcher_pid()), "--every", "0.3"});
    EXPECT_EQ(again.exit_code(), 0) << again.err();
    moving = again.out();
  }
  EXPECT_NE(moving.find("progressing at the snapshots: 0-3"), std::string::npos) << moving;

  // attach has already ended, so the ranks are asked once, without waiting.
  for (pid_t pid : stuck->ranks("stuck")) EXPECT_TRUE(runs_free(pid)) << pid;
  for (pid_t pid : progress->ranks("progress")) EXPECT_TRUE(runs_free(pid)) << pid;
}

TEST_P(AttachTest, PostsOneSnapshotRecordPerRank) {
  auto stuck = start("stuck", "stuck: rank");
  testing::CorvaneTestServer server(*root_ / "solvarin");
  Child attach = run_attach({"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "hung", "--job",
                             std::to_string(stuck->launcher_pid()), "--every", "0.2"});
  EXPECT_EQ(attach.exit_code(), 0) << attach.err();
  // Keyed by rank, so a later record of a rank replaces an earlier one. Numbers arrive as text,
  // hence the quoted "3" and the stod below.
  std::map<std::string, Json> records;
  for (const auto& request : server.requests()) {
    if (request.path != DEADLOCK_INFO_URL) continue;
    for (const auto& record : Json::parse(request.body)) records[record["rank"].get<std::string>()] = record;
  }
  ASSERT_EQ(records.size(), static_cast<std::size_t>(RANKS));
  const struct {
    const char* rank;
    const char* call;
    const char* frame;
  } cases[] = {{"0", "MPI_Recv", "receive_from_next"},
               {"1", "MPI_Recv", "receive_from_next"},
               {"2", "MPI_Recv", "receive_from_next"},
               {"3", "MPI_Barrier", "wait_for_everyone"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rank);
    const Json& record = records[c.rank];
    EXPECT_EQ(record["call"], c.call);
    EXPECT_EQ(record["state"], "stuck");
    EXPECT_EQ(record["snapshot"], "3");
    // Three snapshots 0.2 s apart span 0.4 s, and the bound stays a little below that.
    EXPECT_GE(std::stod(record["waited_s"].get<std::string>()), 0.3);
    EXPECT_NE(record["stack"].get<std::string>().find(c.frame), std::string::npos) << record.dump();
    EXPECT_EQ(record["stack"].get<std::string>().find("MPI_"), std::string::npos) << "the call is no frame of it";
  }
}

TEST_P(AttachTest, EveryFaultIsOneLineAndTheOtherRanksAreStillRead) {
  auto stuck = start("stuck", "stuck: rank");
  auto ranks = stuck->ranks("stuck");
  ASSERT_EQ(ranks.size(), static_cast<std::size_t>(RANKS));
  // Another tracer on the first rank, as a debugger would be.
  Child tracer = Child::fork([pid = ranks[0]] {
    // A process has at most one tracer, so holding this rank keeps attach from tracing it.
    // PTRACE_SEIZE does not stop the rank, and the pause keeps the tracer alive, since its end
    // would release the rank.
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return 1;
    ::pause();
    return 0;
  });
  // attach must not start before the trace is in place, or it could read all four ranks.
  ASSERT_TRUE(eventually([&] { return status_field(ranks[0], "TracerPid") != "0"; }, 30s));
  Child not_a_rank = Child::spawn("/bin/sleep", {"600"});

  std::vector<std::string> args;
  // The pids are given one by one instead of with --job, so that a process outside the job can be
  // among them.
  for (pid_t pid : ranks) args.insert(args.end(), {"--pid", std::to_string(pid)});
  args.insert(args.end(), {"--pid", std::to_string(not_a_rank.pid()), "--every", "0.2"});
  Child attach = run_attach(args);
  EXPECT_EQ(attach.exit_code(), 1) << "some ranks could not be read";
  EXPECT_NE(attach.err().find("pid " + std::to_string(not_a_rank.pid()) + ": no MPI rank in its environment"),
            std::string::npos)
      << attach.err();
  EXPECT_NE(attach.err().find("another tracer (pid " + std::to_string(tracer.pid()) + ")"), std::string::npos)
      << attach.err();
  // Of the five pids one is no rank and one is held by the other tracer, which leaves three.
  EXPECT_NE(attach.out().find("3 ranks stuck"), std::string::npos) << attach.out();

  tracer.kill();
  for (pid_t pid : ranks) EXPECT_TRUE(eventually([&] { return runs_free(pid); }, 30s)) << pid;
}

TEST_P(AttachTest, KilledInTheMiddleOfItsSnapshotsItLeavesNoRankStoppedOrTraced) {
  auto progress = start("progress", "progress: running");
  auto ranks = progress->ranks("progress");
  ASSERT_EQ(ranks.size(), static_cast<std::size_t>(RANKS));
  // The fixed seed repeats the same delays in every run, though the point a kill hits still
  // depends on timing.
  std::mt19937 random(7);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    Child attach = Child::spawn(*root_ / "bin/attach",
                                {"--job", std::to_string(progress->launcher_pid()), "--snapshots", "100", "--every",
                                 "0"},
                                testing::tool_environment());
    // While it works: a rank is traced by it now and then.
    eventually([&] {
      for (pid_t pid : ranks) {
        if (status_field(pid, "TracerPid") == std::to_string(attach.pid())) return true;
      }
      return false;
    }, 10s);
    // A delay of 0 to 19 ms spreads the kills over different points of a snapshot.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
    attach.kill();
    // The kernel detaches the ranks of a tracer that dies, but a rank stopped by a signal would
    // stay stopped, so the state is checked along with the tracer.
    for (pid_t pid : ranks) EXPECT_TRUE(eventually([&] { return runs_free(pid); }, 30s)) << pid;
  }
  EXPECT_TRUE(progress->launcher().running()) << "the job runs on";
}

TEST_P(AttachTest, DebugServersLetADebuggerSeeEachRankAndTheJobRunsOnAfterwards) {
  // Each rank has PORTS_PER_RANK ports, one block after the other from PORT_BASE, and the whole
  // range must be free before the debug servers start.
  ASSERT_TRUE(ports_free(PORT_BASE, PORT_BASE + RANKS * PORTS_PER_RANK - 1, 300s));
  auto stuck = start("stuck", "stuck: rank");
  testing::CorvaneTestServer server(*root_ / "solvarin");
  // Not run_attach, since with --debug-servers attach stays until the SIGTERM below.
  Child attach = Child::spawn(*root_ / "bin/attach",
                              {"-a", "127.0.0.1", "-p", std::to_string(server.port()), "-n", "hung", "--job",
                               std::to_string(stuck->launcher_pid()), "--every", "0.2", "--debug-servers"},
                              testing::tool_environment());
  // Reads all requests anew at each call and lets later entries replace earlier ones, so it holds
  // the latest status of each rank.
  auto statuses = [&] {
    std::map<long long, Json> entries;
    for (const auto& request : server.requests()) {
      if (request.path != RANK_INFO_URL) continue;
      Json body = Json::parse(request.body);
      EXPECT_EQ(body["task_name"], "hung");
      for (const auto& entry : body["rank_info_list"]) entries[entry["rank"].get<long long>()] = entry;
    }
    return entries;
  };
  ASSERT_TRUE(eventually([&] { return statuses().size() == RANKS; }, 120s)) << attach.err();
  for (const auto& [rank, entry] : statuses()) {
    SCOPED_TRACE(rank);
    EXPECT_EQ(entry["status"], 1) << entry.dump();
  }
  // Rank 1 is the second of the node: its debug server listens on the first port of local rank 1.
  int port = statuses()[1]["port"].get<int>();
  // The block of local rank 0 ends just below this port.
  EXPECT_GE(port, PORT_BASE + PORTS_PER_RANK);
  // Batch mode runs the commands in order and then quits; the closing detach lets the rank run on.
  Child lldb = Child::spawn(testing::find_program("lldb"),
                            {"--no-lldbinit", "-b", "-o", "gdb-remote 127.0.0.1:" + std::to_string(port), "-o", "bt",
                             "-o", "detach"},
                            testing::tool_environment());
  EXPECT_TRUE(lldb.wait_for_exit(120s));
  EXPECT_NE(lldb.out().find("receive_from_next"), std::string::npos) << lldb.out() << lldb.err();

  ::kill(attach.pid(), SIGTERM);
  EXPECT_TRUE(attach.wait_for_exit(60s)) << attach.err();
  EXPECT_EQ(attach.exit_code(), 0) << attach.err();
  for (pid_t pid : stuck->ranks("stuck")) EXPECT_TRUE(eventually([&] { return runs_free(pid); }, 30s)) << pid;
  EXPECT_TRUE(ports_free(PORT_BASE, PORT_BASE + RANKS * PORTS_PER_RANK - 1, 30s)) << "its debug servers ended";
  EXPECT_TRUE(stuck->launcher().running()) << "the job runs on";
}

// Each test runs once for each launcher. The launcher's name becomes part of the test name, so it
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Launchers, AttachTest, ::testing::Values(&Launcher::open_mpi, &Launcher::mpich),
                         [](const auto& test) { return std::string(test.param().name); });

}  // namespace
}  // namespace corvane::e2e
