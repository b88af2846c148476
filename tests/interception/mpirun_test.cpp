// The library inside real MPI jobs of both ABI families (Open MPI's mpirun, MPICH's mpiexec): the example ring is
// traced call by call, the example deadlock is reported once per stuck call with the stack of the call, the records
// read the same under both, and without a relay the programs run exactly as without the library.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "environment.h"
#include "relay_reader.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "zvmpi/stack_text.h"

namespace corvane::zvmpi {
namespace {

using corvane::testing::Child;
using corvane::testing::RelayReader;
using corvane::testing::sort_like_relay;
using corvane::testing::strict_pairs;
using namespace std::chrono_literals;

using Pairs = std::map<std::string, std::string>;

const std::string PRELOAD = std::string("LD_PRELOAD=") + ZVMPI_LIBRARY;

// One ABI family: its launcher and the examples built against it.
struct Family {
  const char* name;
  const char* launcher;
  const char* ring;
  const char* deadlock;
  const char* threads;
  // The ring as a plugin, and the program without MPI that loads it into a local scope.
  const char* plugin_host;
  const char* ring_plugin;
  const char* fence;
  const char* calls;
  const char* ring_fortran;
  const char* exchange_fortran;
  const char* ring_f08;
  const char* collective_starts;
};

const Family FAMILIES[] = {
    {"OpenMpi", ZVMPI_MPIEXEC, ZVMPI_RING, ZVMPI_DEADLOCK, ZVMPI_THREADS, ZVMPI_PLUGIN_HOST, ZVMPI_RING_PLUGIN,
     ZVMPI_FENCE, ZVMPI_CALLS, ZVMPI_RING_FORTRAN, ZVMPI_EXCHANGE_FORTRAN, ZVMPI_RING_F08, ZVMPI_COLLECTIVE_STARTS},
    {"Mpich", ZVMPI_MPIEXEC_MPICH, ZVMPI_RING_MPICH, ZVMPI_DEADLOCK_MPICH, ZVMPI_THREADS_MPICH, ZVMPI_PLUGIN_HOST_MPICH,
     ZVMPI_RING_PLUGIN_MPICH, ZVMPI_FENCE_MPICH, ZVMPI_CALLS_MPICH, ZVMPI_RING_FORTRAN_MPICH,
     ZVMPI_EXCHANGE_FORTRAN_MPICH, ZVMPI_RING_F08_MPICH, ZVMPI_COLLECTIVE_STARTS_MPICH},
};

const Family& OPEN_MPI = FAMILIES[0];

using Command = std::vector<std::string>;

// The launcher in a session of its own, so that the whole job, ranks included, can be ended by its process group.
Child launch(const Family& family, int ranks, const Command& command, const std::vector<std::string>& extra_env) {
  std::vector<std::string> args{family.launcher};
  if (family.launcher == std::string(ZVMPI_MPIEXEC)) {
    if (::geteuid() == 0) args.push_back("--allow-run-as-root");
    args.push_back("--oversubscribe");
  }
  args.insert(args.end(), {"-np", std::to_string(ranks)});
  args.insert(args.end(), command.begin(), command.end());
  return Child::spawn("/usr/bin/setsid", args, corvane::testing::environment_with(extra_env));
}

void end_job(Child& job) {
  ::kill(-job.pid(), SIGTERM);
  if (!job.wait_for_exit(30s)) {
    ::kill(-job.pid(), SIGKILL);
    job.kill();
  }
}

struct Finished {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

Finished run_to_end(const Family& family, int ranks, const Command& command,
                    const std::vector<std::string>& extra_env) {
  Child job = launch(family, ranks, command, extra_env);
  bool ended = job.wait_for_exit(180s);
  if (!ended) end_job(job);
  EXPECT_TRUE(ended) << command.back() << " did not end";
  return {job.exit_code(), job.out(), job.err()};
}

// Every record, split into its pairs; a record that does not split cleanly fails the test.
std::vector<Pairs> all_pairs(const std::vector<std::string>& records) {
  std::vector<Pairs> parsed;
  for (const auto& record : records) {
    auto pairs = strict_pairs(record);
    EXPECT_TRUE(pairs.has_value()) << record;
    if (pairs) parsed.push_back(*pairs);
  }
  return parsed;
}

std::vector<Pairs> of_rank_and_call(const std::vector<Pairs>& records, int rank, const std::string& call) {
  std::vector<Pairs> matching;
  for (const auto& pairs : records) {
    if (pairs.at("rank") == std::to_string(rank) && pairs.at("operation") == call) matching.push_back(pairs);
  }
  return matching;
}

// The three rounds of the token round a ring of 4, as one rank's records show them: each send to the next rank and
// each receive from the one before, once, with the round as tag.
void expect_token_rounds(const std::vector<Pairs>& records, int rank) {
  const std::string next = std::to_string((rank + 1) % 4);
  const std::string prev = std::to_string((rank + 3) % 4);
  auto sends = of_rank_and_call(records, rank, "MPI_Send");
  auto receives = of_rank_and_call(records, rank, "MPI_Recv");
  ASSERT_EQ(sends.size(), 3u);
  ASSERT_EQ(receives.size(), 3u);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(sends[round].at("peer"), next);
    EXPECT_EQ(sends[round].at("tag"), std::to_string(round));
    EXPECT_EQ(sends[round].at("bytes"), "4");
    EXPECT_EQ(sends[round].at("comm"), "0");
    EXPECT_EQ(receives[round].at("peer"), prev);
    EXPECT_EQ(receives[round].at("tag"), std::to_string(round));
    EXPECT_EQ(receives[round].at("bytes"), "4");
    EXPECT_EQ(receives[round].at("comm"), "0");
  }
}

// The deadlock records of a job that hangs on every one of its ranks, each split into pairs, after a few more
// intervals than the records took: a stuck call is reported once, not once per look. The job is ended.
std::vector<Pairs> deadlocks_of(const Family& family, int ranks, const Command& command, const std::string& root) {
  RelayReader relay(root + "/server.sock");
  Child job = launch(family, ranks, command, {PRELOAD, "ROOT_DIR=" + root, "DEADLOCK_INTERVAL=1"});
  auto all_reported = [ranks](const RelayReader::State& s) {
    return sort_like_relay(s.messages).deadlocks.size() >= static_cast<std::size_t>(ranks);
  };
  bool reported = relay.wait_until(all_reported, 120s);
  if (reported) std::this_thread::sleep_for(3s);
  end_job(job);
  EXPECT_TRUE(reported) << job.out() << job.err();
  auto deadlocks = all_pairs(sort_like_relay(relay.state().messages).deadlocks);
  EXPECT_EQ(deadlocks.size(), static_cast<std::size_t>(ranks));
  for (const auto& pairs : deadlocks) EXPECT_GE(std::stoi(pairs.at("waited_s")), 1);
  return deadlocks;
}

class MpirunTest : public ::testing::TestWithParam<Family> {
 protected:
  const Family& family = GetParam();
  corvane::testing::TempDir dir;
  std::string socket_path = dir / "server.sock";

  void expect_ring_traced(const Command& ring);
};

// The ring linked to the MPI library, and loaded as a plugin into a scope of its own: the library finds the MPI
// library either way and traces the same.
TEST_P(MpirunTest, RingIsTracedCallByCall) {
  for (const Command& ring : {Command{family.ring}, Command{family.plugin_host, family.ring_plugin}}) {
    SCOPED_TRACE(ring.back());
    expect_ring_traced(ring);
  }
}

void MpirunTest::expect_ring_traced(const Command& ring) {
  Finished plain = run_to_end(family, 4, ring, {});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;

  corvane::testing::TempDir root;  // a relay of its own for each form of the ring
  RelayReader relay(root / "server.sock");
  Finished traced = run_to_end(family, 4, ring, {PRELOAD, "ROOT_DIR=" + root.path(), "DEADLOCK_INTERVAL=30"});
  EXPECT_EQ(traced.exit_code, 0) << traced.err;
  EXPECT_EQ(traced.out, plain.out);
  EXPECT_EQ(traced.err, plain.err);

  // Every rank connected once and let go at MPI_Finalize.
  ASSERT_TRUE(relay.wait_until([](const auto& s) { return s.accepted == 4 && s.open == 0; }, 30s));
  auto state = relay.state();
  EXPECT_EQ(state.blank, 0);
  auto sorted = sort_like_relay(state.messages);
  EXPECT_TRUE(sorted.deadlocks.empty());
  EXPECT_TRUE(sorted.statuses.empty());
  for (const auto& trace : sorted.traces) EXPECT_EQ(trace.rfind("operation:", 0), 0u) << trace;
  auto records = all_pairs(sorted.traces);

  for (int rank = 0; rank < 4; ++rank) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    const std::string next = std::to_string((rank + 1) % 4);
    const std::string prev = std::to_string((rank + 3) % 4);
    expect_token_rounds(records, rank);
    EXPECT_EQ(of_rank_and_call(records, rank, "MPI_Irecv").size(), 2u);
    EXPECT_EQ(of_rank_and_call(records, rank, "MPI_Isend").size(), 2u);

    // One record per completed request, naming the call that started it and, for a receive, who sent.
    std::multimap<std::string, std::string> completed;  // starting call -> peer:tag
    for (const auto& pairs : of_rank_and_call(records, rank, "MPI_Waitall")) {
      completed.emplace(pairs.at("request"), pairs.at("peer") + ":" + pairs.at("tag"));
    }
    EXPECT_EQ(completed, (std::multimap<std::string, std::string>{{"MPI_Irecv", prev + ":7"},
                                                                  {"MPI_Irecv", next + ":8"},
                                                                  {"MPI_Isend", next + ":7"},
                                                                  {"MPI_Isend", prev + ":8"}}));

    auto allreduce = of_rank_and_call(records, rank, "MPI_Allreduce");
    ASSERT_EQ(allreduce.size(), 1u);
    EXPECT_EQ(allreduce[0].at("bytes"), "4");
    EXPECT_EQ(of_rank_and_call(records, rank, "MPI_Barrier").size(), 1u);
    EXPECT_EQ(of_rank_and_call(records, rank, "MPI_Finalize").size(), 1u);
    for (const auto& pairs : records) {
      EXPECT_TRUE(pairs.count("start_us") && pairs.count("dur_us"));
    }
  }
}

TEST_P(MpirunTest, DeadlockIsReportedOncePerStuckCall) {
  std::map<std::string, Pairs> by_rank;
  for (auto& pairs : deadlocks_of(family, 2, {family.deadlock}, dir.path())) {
    pairs.erase("waited_s");
    // Blocked in main's own MPI_Recv: the stack ends there, under the program's start; the library's frames are
    // not in it.
    std::vector<std::string> frames = decode_stack(pairs["stack"]);
    EXPECT_GE(frames.size(), 2u) << pairs["stack"];
    EXPECT_EQ(frames.empty() ? "" : frames.back(), "main") << pairs["stack"];
    EXPECT_EQ(pairs["stack"].find("MPI_"), std::string::npos) << pairs["stack"];
    pairs.erase("stack");
    by_rank[pairs.at("rank")] = pairs;
  }
  EXPECT_EQ(by_rank["0"], (Pairs{{"rank", "0"}, {"call", "MPI_Recv"}, {"peer", "1"}, {"tag", "0"}, {"comm", "0"}}));
  EXPECT_EQ(by_rank["1"], (Pairs{{"rank", "1"}, {"call", "MPI_Recv"}, {"peer", "0"}, {"tag", "0"}, {"comm", "0"}}));
}

// Every rank but rank 0 closes its epoch on the wrong window: all wait in MPI_Win_fence, which names no peer but
// the communicator the window was made over.
TEST_P(MpirunTest, OneSidedHangIsReportedInTheFence) {
  std::map<std::string, Pairs> by_rank;
  for (auto& pairs : deadlocks_of(family, 3, {family.fence}, dir.path())) {
    std::vector<std::string> frames = decode_stack(pairs["stack"]);
    EXPECT_EQ(frames.empty() ? "" : frames.back(), "main") << pairs["stack"];
    pairs.erase("stack");
    pairs.erase("waited_s");
    by_rank[pairs.at("rank")] = pairs;
  }
  for (std::string rank : {"0", "1", "2"}) {
    EXPECT_EQ(by_rank[rank], (Pairs{{"rank", rank}, {"call", "MPI_Win_fence"}, {"comm", "0"}})) << rank;
  }
}

// A rank stays in any MPI call it is stuck in, whether the standard calls it blocking or not: here the window's
// error handler never returns from inside an MPI_Put to a rank the window lacks (a one-sided call, named with its
// target and the window's communicator) and from inside an MPI_Win_get_group (a call without a message, named
// alone), each with the stack down to main.
TEST_P(MpirunTest, RankStuckInAnyCallIsReportedInIt) {
  std::map<std::string, Pairs> by_rank;
  for (auto& pairs : deadlocks_of(family, 2, {family.fence, "invalid"}, dir.path())) {
    std::vector<std::string> frames = decode_stack(pairs["stack"]);
    EXPECT_EQ(frames.empty() ? "" : frames.back(), "main") << pairs["stack"];
    pairs.erase("stack");
    pairs.erase("waited_s");
    by_rank[pairs.at("rank")] = pairs;
  }
  EXPECT_EQ(by_rank["0"], (Pairs{{"rank", "0"}, {"call", "MPI_Put"}, {"peer", "2"}, {"comm", "0"}}));
  EXPECT_EQ(by_rank["1"], (Pairs{{"rank", "1"}, {"call", "MPI_Win_get_group"}}));
}

// The calls beyond the ring's, each made once by every rank of a healthy program: each traced with what its record
// can tell, and each completed request named after the call that started it, persistent ones at every completion.
TEST_P(MpirunTest, EveryKindOfCallIsTraced) {
  const Command calls{family.calls, dir / "calls.dat"};
  Finished plain = run_to_end(family, 4, calls, {});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;

  corvane::testing::TempDir root;
  RelayReader relay(root / "server.sock");
  Finished traced = run_to_end(family, 4, calls, {PRELOAD, "ROOT_DIR=" + root.path(), "DEADLOCK_INTERVAL=30"});
  EXPECT_EQ(traced.exit_code, 0) << traced.err;
  EXPECT_EQ(traced.out, plain.out);
  ASSERT_TRUE(relay.wait_until([](const auto& s) { return s.accepted == 4 && s.open == 0; }, 30s));
  auto records = all_pairs(sort_like_relay(relay.state().messages).traces);

  const char* once_each[] = {
      "MPI_Comm_dup", "MPI_Comm_dup_with_info", "MPI_Comm_split", "MPI_Comm_create", "MPI_Comm_create_group",
      "MPI_Intercomm_create", "MPI_Intercomm_merge", "MPI_Cart_create", "MPI_Cart_sub", "MPI_Scan", "MPI_Exscan",
      "MPI_Reduce_scatter", "MPI_Reduce_scatter_block", "MPI_Alltoallw", "MPI_Neighbor_allgather",
      "MPI_Neighbor_allgatherv", "MPI_Neighbor_alltoall", "MPI_Neighbor_alltoallv", "MPI_Neighbor_alltoallw",
      "MPI_Ibarrier", "MPI_Ibcast", "MPI_Ireduce", "MPI_Iallreduce", "MPI_Iallgather", "MPI_Ialltoall",
      "MPI_Recv_init", "MPI_Send_init", "MPI_Mprobe", "MPI_Mrecv", "MPI_Win_allocate", "MPI_Win_lock",
      "MPI_Win_unlock", "MPI_Win_flush", "MPI_Win_flush_local", "MPI_Win_lock_all", "MPI_Win_unlock_all",
      "MPI_Win_flush_all", "MPI_Win_flush_local_all", "MPI_Win_start", "MPI_Win_complete", "MPI_Win_wait",
      "MPI_Win_create", "MPI_Win_create_dynamic", "MPI_Win_allocate_shared", "MPI_File_open", "MPI_File_set_size",
      "MPI_File_preallocate", "MPI_File_write_all", "MPI_File_sync", "MPI_File_read_at_all", "MPI_File_write_at_all",
      "MPI_File_read_all", "MPI_File_close", "MPI_Startall", "MPI_Graph_create", "MPI_Dist_graph_create",
      "MPI_Dist_graph_create_adjacent", "MPI_File_set_info", "MPI_File_set_atomicity", "MPI_File_seek_shared",
      "MPI_File_read_at_all_begin", "MPI_File_read_at_all_end", "MPI_File_write_all_begin",
      "MPI_File_write_all_end", "MPI_Buffer_detach"};
  for (int rank = 0; rank < 4; ++rank) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    const std::string next = std::to_string((rank + 1) % 4);
    const std::string prev = std::to_string((rank + 3) % 4);
    for (const char* call : once_each) {
      auto made = of_rank_and_call(records, rank, call);
      EXPECT_FALSE(made.empty()) << call;
      for (const auto& pairs : made) EXPECT_FALSE(pairs.count("error")) << call;
    }
    EXPECT_EQ(of_rank_and_call(records, rank, "MPI_Win_fence").size(), 2u);
    EXPECT_EQ(of_rank_and_call(records, rank, "MPI_Win_free").size(), 4u);
    EXPECT_EQ(of_rank_and_call(records, rank, "MPI_File_set_view").size(), 2u);
    EXPECT_EQ(of_rank_and_call(records, rank, "MPI_Start").size(), 2u);
    EXPECT_EQ(of_rank_and_call(records, rank, "MPI_Comm_split")[0].at("comm"), "0");
    EXPECT_EQ(of_rank_and_call(records, rank, "MPI_File_open")[0].at("comm"), "0");
    // Calls on a window or file name the communicator it was made over: the world, or the node's for the shared
    // window.
    for (const char* call : {"MPI_Win_fence", "MPI_Win_lock_all", "MPI_File_write_all", "MPI_File_write_all_end",
                             "MPI_File_close"}) {
      for (const auto& pairs : of_rank_and_call(records, rank, call)) EXPECT_EQ(pairs.at("comm"), "0") << call;
    }
    std::set<std::string> freed_over;
    for (const auto& pairs : of_rank_and_call(records, rank, "MPI_Win_free")) freed_over.insert(pairs.at("comm"));
    EXPECT_EQ(freed_over.size(), 2u) << "the world and the node's communicator";
    EXPECT_EQ(of_rank_and_call(records, rank, "MPI_Win_lock")[0].at("peer"), next);
    // The puts, in a fence's epoch and in a start's, each name their target, bytes and the window's communicator.
    auto puts = of_rank_and_call(records, rank, "MPI_Put");
    EXPECT_EQ(puts.size(), 2u);
    for (const auto& pairs : puts) {
      EXPECT_EQ(pairs, (Pairs{{"operation", "MPI_Put"}, {"rank", std::to_string(rank)}, {"peer", next}, {"comm", "0"},
                              {"bytes", "4"}, {"start_us", pairs.at("start_us")}, {"dur_us", pairs.at("dur_us")}}));
    }
    auto probe = of_rank_and_call(records, rank, "MPI_Mprobe");
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0].at("peer"), prev);
    EXPECT_EQ(probe[0].at("tag"), "4");
    auto matched = of_rank_and_call(records, rank, "MPI_Mrecv");
    ASSERT_EQ(matched.size(), 1u);
    EXPECT_EQ(matched[0].at("peer"), prev);
    EXPECT_EQ(matched[0].at("bytes"), "4");

    // Completions by the call that started them: the collectives once each, the persistent requests at each of
    // their three completions.
    std::multimap<std::string, std::string> completed;  // starting call -> completing call
    for (const char* wait : {"MPI_Wait", "MPI_Waitall"}) {
      for (const auto& pairs : of_rank_and_call(records, rank, wait)) {
        if (pairs.count("request")) completed.emplace(pairs.at("request"), wait);
      }
    }
    EXPECT_EQ(completed.count("MPI_Ibarrier"), 1u);
    EXPECT_EQ(completed.find("MPI_Ibarrier")->second, "MPI_Wait");
    for (const char* start : {"MPI_Ibcast", "MPI_Ireduce", "MPI_Iallreduce", "MPI_Iallgather", "MPI_Ialltoall"}) {
      EXPECT_EQ(completed.count(start), 1u) << start;
    }
    EXPECT_EQ(completed.count("MPI_Recv_init"), 3u);
    EXPECT_EQ(completed.count("MPI_Send_init"), 3u);
    for (const auto& pairs : of_rank_and_call(records, rank, "MPI_Waitall")) {
      if (pairs.count("request") && pairs.at("request") == "MPI_Recv_init") {
        EXPECT_EQ(pairs.at("peer"), prev);
        EXPECT_EQ(pairs.at("bytes"), "4");
      }
    }
  }
}

// A record without its name and times, to set beside another call's.
Pairs described(Pairs pairs) {
  for (const char* key : {"operation", "start_us", "dur_us"}) pairs.erase(key);
  return pairs;
}

// Every non-blocking collective of the example, with the blocking call it stands for, the root the example gives
// both on 4 ranks, whether it runs on the example's periodic line rather than the world, the bytes its record
// gives (times rank + 1 where each rank puts in a block of its own size), and the call that completes it with the
// number of requests that call is given.
struct CollectiveStart {
  const char* start;
  const char* blocking;
  const char* root;
  bool on_line;
  std::optional<int> bytes;
  bool per_rank;
  const char* completed_by;
  std::optional<int> among;
};

const CollectiveStart COLLECTIVE_STARTS[] = {
    {"MPI_Ibarrier", "MPI_Barrier", nullptr, false, std::nullopt, false, "MPI_Wait", std::nullopt},
    {"MPI_Ibcast", "MPI_Bcast", "3", false, 4, false, "MPI_Waitall", 4},
    {"MPI_Ireduce", "MPI_Reduce", "1", false, 4, false, "MPI_Waitall", 4},
    {"MPI_Igather", "MPI_Gather", "2", false, 4, false, "MPI_Waitall", 4},
    {"MPI_Igatherv", "MPI_Gatherv", "0", false, 4, true, "MPI_Waitall", 4},
    {"MPI_Iscatter", "MPI_Scatter", "1", false, 4, false, "MPI_Test", std::nullopt},
    {"MPI_Iscatterv", "MPI_Scatterv", "3", false, 4, true, "MPI_Test", std::nullopt},
    {"MPI_Iallreduce", "MPI_Allreduce", nullptr, false, 4, false, "MPI_Testany", 6},
    {"MPI_Iallgather", "MPI_Allgather", nullptr, false, 4, false, "MPI_Testany", 6},
    {"MPI_Iallgatherv", "MPI_Allgatherv", nullptr, false, 4, true, "MPI_Testany", 6},
    {"MPI_Ialltoall", "MPI_Alltoall", nullptr, false, 16, false, "MPI_Testany", 6},
    {"MPI_Ialltoallv", "MPI_Alltoallv", nullptr, false, 40, false, "MPI_Testany", 6},
    {"MPI_Ialltoallw", "MPI_Alltoallw", nullptr, false, std::nullopt, false, "MPI_Testany", 6},
    {"MPI_Ireduce_scatter", "MPI_Reduce_scatter", nullptr, false, 4, true, "MPI_Testsome", 4},
    {"MPI_Ireduce_scatter_block", "MPI_Reduce_scatter_block", nullptr, false, 4, false, "MPI_Testsome", 4},
    {"MPI_Iscan", "MPI_Scan", nullptr, false, 4, false, "MPI_Testsome", 4},
    {"MPI_Iexscan", "MPI_Exscan", nullptr, false, 4, false, "MPI_Testsome", 4},
    {"MPI_Ineighbor_allgather", "MPI_Neighbor_allgather", nullptr, true, std::nullopt, false, "MPI_Waitany", 2},
    {"MPI_Ineighbor_allgatherv", "MPI_Neighbor_allgatherv", nullptr, true, std::nullopt, false, "MPI_Waitany", 2},
    {"MPI_Ineighbor_alltoall", "MPI_Neighbor_alltoall", nullptr, true, std::nullopt, false, "MPI_Testall", 3},
    {"MPI_Ineighbor_alltoallv", "MPI_Neighbor_alltoallv", nullptr, true, std::nullopt, false, "MPI_Testall", 3},
    {"MPI_Ineighbor_alltoallw", "MPI_Neighbor_alltoallw", nullptr, true, std::nullopt, false, "MPI_Testall", 3},
};

// Each start reads as its blocking form made with the same arguments, and the wait or test that completes its
// request gives one record naming it, with its communicator and bytes: the collectives and a matched receive,
// completed by every kind of wait and test, under real MPI.
TEST_P(MpirunTest, CollectiveStartsReadAsTheirBlockingFormsAndTheirCompletionsNameThem) {
  const Command program{family.collective_starts};
  Finished plain = run_to_end(family, 4, program, {});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  ASSERT_EQ(plain.out, "collective_starts: 4 ranks, 0 results wrong\n");

  corvane::testing::TempDir root;
  RelayReader relay(root / "server.sock");
  Finished traced = run_to_end(family, 4, program, {PRELOAD, "ROOT_DIR=" + root.path(), "DEADLOCK_INTERVAL=30"});
  EXPECT_EQ(traced.exit_code, 0) << traced.err;
  EXPECT_EQ(traced.out, plain.out);
  EXPECT_EQ(traced.err, plain.err);
  ASSERT_TRUE(relay.wait_until([](const auto& s) { return s.accepted == 4 && s.open == 0; }, 30s));
  auto sorted = sort_like_relay(relay.state().messages);
  EXPECT_TRUE(sorted.deadlocks.empty());
  auto records = all_pairs(sorted.traces);

  for (int rank = 0; rank < 4; ++rank) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    const std::string me = std::to_string(rank);
    const std::string prev = std::to_string((rank + 3) % 4);
    std::map<std::string, std::vector<Pairs>> completions;  // starting call -> its completions' records
    for (const auto& pairs : records) {
      if (pairs.at("rank") == me && pairs.count("request")) completions[pairs.at("request")].push_back(pairs);
    }
    // A test that completed nothing leaves no record.
    for (const char* test : {"MPI_Test", "MPI_Testany", "MPI_Testsome", "MPI_Testall"}) {
      for (const auto& pairs : of_rank_and_call(records, rank, test)) EXPECT_TRUE(pairs.count("request")) << test;
    }

    std::set<std::string> line_comms;
    for (const auto& expected : COLLECTIVE_STARTS) {
      SCOPED_TRACE(expected.start);
      auto started = of_rank_and_call(records, rank, expected.start);
      auto blocking = of_rank_and_call(records, rank, expected.blocking);
      ASSERT_EQ(started.size(), 1u);
      ASSERT_EQ(blocking.size(), 1u);
      const Pairs start = described(started[0]);
      EXPECT_EQ(start, described(blocking[0]));
      EXPECT_FALSE(start.count("error"));
      EXPECT_FALSE(start.count("peer"));
      EXPECT_EQ(start.count("root") ? start.at("root") : "none", expected.root ? expected.root : "none");
      ASSERT_TRUE(start.count("comm"));
      if (expected.on_line) {
        EXPECT_NE(start.at("comm"), "0");
        line_comms.insert(start.at("comm"));
      } else {
        EXPECT_EQ(start.at("comm"), "0");
      }
      std::optional<std::string> bytes;
      if (expected.bytes) bytes = std::to_string(*expected.bytes * (expected.per_rank ? rank + 1 : 1));
      EXPECT_EQ(start.count("bytes") ? std::optional(start.at("bytes")) : std::nullopt, bytes);

      const auto& completed = completions[expected.start];
      ASSERT_EQ(completed.size(), 1u);
      Pairs completion{{"operation", expected.completed_by}, {"rank", me}, {"request", expected.start},
                       {"comm", start.at("comm")}, {"start_us", completed[0].at("start_us")},
                       {"dur_us", completed[0].at("dur_us")}};
      if (bytes) completion["bytes"] = *bytes;
      if (expected.among) completion["count"] = std::to_string(*expected.among);
      EXPECT_EQ(completed[0], completion);
    }
    EXPECT_EQ(line_comms.size(), 1u) << "the neighbour calls all run on the one line";

    // The matched receive's start knows only the room it gives; its completion tells who sent what, as the
    // blocking receive's record does.
    auto matched = of_rank_and_call(records, rank, "MPI_Mrecv");
    ASSERT_EQ(matched.size(), 1u);
    EXPECT_EQ(described(matched[0]), (Pairs{{"rank", me}, {"peer", prev}, {"tag", "5"}, {"bytes", "4"}}));
    auto started = of_rank_and_call(records, rank, "MPI_Imrecv");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(described(started[0]), (Pairs{{"rank", me}, {"bytes", "4"}}));
    ASSERT_EQ(completions["MPI_Imrecv"].size(), 1u);
    EXPECT_EQ(completions["MPI_Imrecv"][0].at("operation"), "MPI_Test");
    EXPECT_EQ(described(completions["MPI_Imrecv"][0]),
              (Pairs{{"rank", me}, {"request", "MPI_Imrecv"}, {"peer", prev}, {"tag", "5"}, {"bytes", "4"}}));
  }
}

// The ring in Fortran, with mpif.h's bindings and with the mpi_f08 module: its calls are traced once each (Open
// MPI's Fortran layers and MPICH's f08 one pass by no C entry point, MPICH's mpif.h one by the C ones) and read as
// the C ring's do.
TEST_P(MpirunTest, FortranRingIsTracedOnceCallByCall) {
  const struct {
    const char* program;
    const char* output;
  } rings[] = {{family.ring_fortran, "ring.f90: 4 ranks, token 203, sum 6\n"},
               {family.ring_f08, "ring_f08.f90: 4 ranks, token 203, sum 6\n"}};
  for (const auto& ring : rings) {
    SCOPED_TRACE(ring.program);
    Finished plain = run_to_end(family, 4, {ring.program}, {});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    ASSERT_EQ(plain.out, ring.output);

    corvane::testing::TempDir root;
    RelayReader relay(root / "server.sock");
    Finished traced =
        run_to_end(family, 4, {ring.program}, {PRELOAD, "ROOT_DIR=" + root.path(), "DEADLOCK_INTERVAL=30"});
    EXPECT_EQ(traced.exit_code, 0) << traced.err;
    EXPECT_EQ(traced.out, plain.out);
    ASSERT_TRUE(relay.wait_until([](const auto& s) { return s.accepted == 4 && s.open == 0; }, 30s));
    auto records = all_pairs(sort_like_relay(relay.state().messages).traces);
    for (int rank = 0; rank < 4; ++rank) {
      SCOPED_TRACE("rank " + std::to_string(rank));
      expect_token_rounds(records, rank);
      auto allreduce = of_rank_and_call(records, rank, "MPI_Allreduce");
      ASSERT_EQ(allreduce.size(), 1u);
      EXPECT_EQ(allreduce[0].at("bytes"), "4");
      EXPECT_EQ(of_rank_and_call(records, rank, "MPI_Barrier").size(), 1u);
      EXPECT_EQ(of_rank_and_call(records, rank, "MPI_Finalize").size(), 1u);
      // The non-blocking pass: each wait names the call that started its request; the receive's, from any rank,
      // names the rank that sent.
      std::map<std::string, Pairs> wait_by_start;
      for (auto pairs : of_rank_and_call(records, rank, "MPI_Wait")) {
        pairs.erase("start_us");
        pairs.erase("dur_us");
        wait_by_start[pairs.count("request") ? pairs.at("request") : "none"] = pairs;
      }
      const std::string next = std::to_string((rank + 1) % 4);
      const std::string prev = std::to_string((rank + 3) % 4);
      EXPECT_EQ(wait_by_start["MPI_Irecv"], (Pairs{{"operation", "MPI_Wait"},
                                                   {"rank", std::to_string(rank)},
                                                   {"request", "MPI_Irecv"},
                                                   {"peer", prev},
                                                   {"tag", "7"},
                                                   {"comm", "0"},
                                                   {"bytes", "4"}}));
      EXPECT_EQ(wait_by_start["MPI_Isend"].at("peer"), next);
      EXPECT_EQ(wait_by_start.size(), 2u);
    }
  }
}

// Healthy without its flags, its calls traced once each; with the first every rank receives first, inside a module
// procedure, which the stack names.
TEST_P(MpirunTest, FortranDeadlockBehindAFlagIsReportedPerRank) {
  {
    corvane::testing::TempDir root;
    RelayReader relay(root / "server.sock");
    Finished healthy = run_to_end(family, 2, {family.exchange_fortran},
                                  {PRELOAD, "ROOT_DIR=" + root.path(), "DEADLOCK_INTERVAL=30"});
    EXPECT_EQ(healthy.exit_code, 0) << healthy.err;
    EXPECT_EQ(healthy.out, "exchange.f90: 2 ranks exchanged\n");
    ASSERT_TRUE(relay.wait_until([](const auto& s) { return s.accepted == 2 && s.open == 0; }, 30s));
    // The root gathers in place: it puts in the block it holds, not the count of zero it passes.
    auto records = all_pairs(sort_like_relay(relay.state().messages).traces);
    for (int rank = 0; rank < 2; ++rank) {
      SCOPED_TRACE("rank " + std::to_string(rank));
      auto gathers = of_rank_and_call(records, rank, "MPI_Gather");
      ASSERT_EQ(gathers.size(), 1u);
      EXPECT_EQ(gathers[0].at("bytes"), "4");
      EXPECT_EQ(gathers[0].at("root"), "0");
    }
  }

  std::map<std::string, Pairs> by_rank;
  for (auto& pairs : deadlocks_of(family, 2, {family.exchange_fortran, "deadlock"}, dir.path())) {
    std::vector<std::string> frames = decode_stack(pairs["stack"]);
    auto at = std::find(frames.begin(), frames.end(), "exchange_mod::exchange");
    EXPECT_NE(at, frames.end()) << pairs["stack"];
    EXPECT_NE(std::find(frames.begin(), at, "MAIN__"), at) << pairs["stack"];
    pairs.erase("stack");
    pairs.erase("waited_s");
    by_rank[pairs.at("rank")] = pairs;
  }
  EXPECT_EQ(by_rank["0"], (Pairs{{"rank", "0"}, {"call", "MPI_Recv"}, {"peer", "1"}, {"tag", "0"}, {"comm", "0"}}));
  EXPECT_EQ(by_rank["1"], (Pairs{{"rank", "1"}, {"call", "MPI_Recv"}, {"peer", "0"}, {"tag", "0"}, {"comm", "0"}}));

  // With the other flag three ranks hang in three different collectives, each named as its C call would be.
  corvane::testing::TempDir collective_root;
  by_rank.clear();
  for (auto& pairs : deadlocks_of(family, 3, {family.exchange_fortran, "collective"}, collective_root.path())) {
    EXPECT_NE(decode_stack(pairs["stack"]), std::vector<std::string>{}) << pairs["stack"];
    pairs.erase("stack");
    pairs.erase("waited_s");
    by_rank[pairs.at("rank")] = pairs;
  }
  EXPECT_EQ(by_rank["0"], (Pairs{{"rank", "0"}, {"call", "MPI_Alltoall"}, {"comm", "0"}}));
  EXPECT_EQ(by_rank["1"], (Pairs{{"rank", "1"}, {"call", "MPI_Comm_split"}, {"comm", "0"}}));
  EXPECT_EQ(by_rank["2"], (Pairs{{"rank", "2"}, {"call", "MPI_Barrier"}, {"comm", "0"}}));
}

TEST_P(MpirunTest, ThreadsCallingAtOnceAreEachTraced) {
  Finished plain = run_to_end(family, 2, {family.threads}, {});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  ASSERT_EQ(plain.out.find("not provided"), std::string::npos) << "the MPI library lacks MPI_THREAD_MULTIPLE";

  RelayReader relay(socket_path);
  Finished traced = run_to_end(family, 2, {family.threads}, {PRELOAD, "ROOT_DIR=" + dir.path(), "DEADLOCK_INTERVAL=30"});
  EXPECT_EQ(traced.exit_code, 0) << traced.err;
  EXPECT_EQ(traced.out, plain.out);
  ASSERT_TRUE(relay.wait_until([](const auto& s) { return s.accepted == 2 && s.open == 0; }, 30s));
  auto records = all_pairs(sort_like_relay(relay.state().messages).traces);
  for (int rank = 0; rank < 2; ++rank) {
    SCOPED_TRACE("rank " + std::to_string(rank));
    const std::string partner = std::to_string(1 - rank);
    std::map<std::string, int> per_tag;  // each of the 4 threads exchanges 20 times on its own tag
    for (const auto& pairs : of_rank_and_call(records, rank, "MPI_Sendrecv")) {
      EXPECT_EQ(pairs.at("peer"), partner);
      EXPECT_EQ(pairs.at("source"), partner);
      ++per_tag[pairs.at("tag")];
    }
    EXPECT_EQ(per_tag, (std::map<std::string, int>{{"0", 20}, {"1", 20}, {"2", 20}, {"3", 20}}));
  }
}

TEST_P(MpirunTest, WithoutARelayTheRingRunsAsWithoutTheLibrary) {
  const std::string root = "ROOT_DIR=" + dir.path();
  const struct {
    const char* name;
    std::vector<std::string> env;
  } cases[] = {
      {"no ROOT_DIR", {PRELOAD}},
      {"empty ROOT_DIR", {PRELOAD, "ROOT_DIR=", "DEADLOCK_INTERVAL=1"}},
      {"no socket in ROOT_DIR", {PRELOAD, root, "DEADLOCK_INTERVAL=1"}},
      {"nonsense interval", {PRELOAD, root, "DEADLOCK_INTERVAL=soon"}},
  };
  // The C ring through the C entry points, the Fortran ring through the Fortran ones.
  for (const char* ring : {family.ring, family.ring_fortran}) {
    SCOPED_TRACE(ring);
    Finished plain = run_to_end(family, 4, {ring}, {});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Finished traced = run_to_end(family, 4, {ring}, c.env);
      EXPECT_EQ(traced.exit_code, 0);
      EXPECT_EQ(traced.out, plain.out);
      EXPECT_EQ(traced.err, plain.err);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, MpirunTest, ::testing::ValuesIn(FAMILIES),
                         [](const auto& test) { return std::string(test.param.name); });

// Debian builds mpi4py for Open MPI only. A Python rank's record shows the script's frames, outermost first, in
// place of the interpreter's own: a script at its top level, and one stuck two calls deep.
class MpirunPythonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Finished probe = run_to_end(OPEN_MPI, 1, {ZVMPI_PYTHON, "-c", "from mpi4py import MPI"}, {});
    if (probe.exit_code != 0) GTEST_SKIP() << "no mpi4py for " << ZVMPI_PYTHON << ": " << probe.err;
  }

  corvane::testing::TempDir dir;
  const std::string examples = ZVMPI_EXAMPLES_SOURCE;
};

// The frames of a Python rank's record, checked to hold no native frame of the interpreter's and to end in the
// bindings' native frames after the script's.
std::vector<std::string> python_frames_of(const Pairs& pairs) {
  std::vector<std::string> frames = decode_stack(pairs.at("stack"));
  std::vector<std::string> python;
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.find("_PyEval"), std::string::npos) << pairs.at("stack");
    EXPECT_NE(frame, "Py_BytesMain") << pairs.at("stack");
    if (frame.find(".py:") != std::string::npos) python.push_back(frame);
  }
  EXPECT_FALSE(frames.empty() || frames.back().find(".py:") != std::string::npos) << pairs.at("stack");
  return python;
}

TEST_F(MpirunPythonTest, DeadlockedScriptNamesItsLinePerRank) {
  std::set<std::string> ranks;
  for (const auto& pairs : deadlocks_of(OPEN_MPI, 2, {ZVMPI_PYTHON, examples + "/deadlock.py"}, dir.path())) {
    SCOPED_TRACE("rank " + pairs.at("rank"));
    ranks.insert(pairs.at("rank"));
    EXPECT_EQ(python_frames_of(pairs), std::vector<std::string>{"deadlock.py:8 <module>"});
  }
  EXPECT_EQ(ranks, (std::set<std::string>{"0", "1"}));
}

TEST_F(MpirunPythonTest, StuckRingNamesEachCallOutermostFirst) {
  Finished healthy = run_to_end(OPEN_MPI, 3, {ZVMPI_PYTHON, examples + "/ring.py"},
                                {PRELOAD, "ROOT_DIR=" + dir.path(), "DEADLOCK_INTERVAL=30"});
  EXPECT_EQ(healthy.exit_code, 0) << healthy.err;
  EXPECT_EQ(healthy.out, "ring.py: 3 ranks, token 202\n");

  corvane::testing::TempDir stuck_root;
  std::set<std::string> ranks;
  for (const auto& pairs : deadlocks_of(OPEN_MPI, 3, {ZVMPI_PYTHON, examples + "/ring.py", "stuck"},
                                        stuck_root.path())) {
    SCOPED_TRACE("rank " + pairs.at("rank"));
    ranks.insert(pairs.at("rank"));
    EXPECT_EQ(python_frames_of(pairs), (std::vector<std::string>{"ring.py:34 <module>", "ring.py:29 go_round",
                                                                 "ring.py:16 Ring.receive"}));
  }
  EXPECT_EQ(ranks, (std::set<std::string>{"0", "1", "2"}));
}

}  // namespace
}  // namespace corvane::zvmpi
