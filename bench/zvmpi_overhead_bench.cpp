// The interception library's cost on a message-passing loop: zvmpi_pingpong (8-byte ping-pong between pairs of 4
// ranks, under mpirun) run bare and with libzvmpi.so preloaded as the agent preloads it, the traces going to a real
// relay server in this process. Runs alternate, and each figure is the median of its runs, so that a change of load on the machine
// touches both alike.
//
//   zvmpi_overhead_bench [round trips per run, default 100000] [runs of each kind, default 3] [openmpi|mpich]
//
// The last argument picks the MPI family: its launcher (mpirun.openmpi, mpiexec.mpich) and its build of the
// ping-pong; the same libzvmpi.so is preloaded under both.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "preloaded_job.h"
#include "support/process.h"

namespace {

#if defined(ZVMPI_LIBRARY) && defined(ZVMPI_PINGPONG) && defined(ZVMPI_MPIEXEC)

using corvane::testing::Child;

bool under_mpich = false;

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What one job cost: the CPU of the whole job (mpirun and the ranks, the library's writer threads included), the
// CPU of this process meanwhile (the relay server's threads), and its wall time.
struct JobCost {
  double job_cpu;
  double relay_cpu;
  double wall;
};

// MPI calls of one ping-pong job: per rank a tenth of the round trips to warm up and the round trips, two calls
// each, then five null sends per round trip (the collectives are left out).
double calls_of(int ranks, long round_trips) {
  return static_cast<double>(ranks) * (2.0 * (static_cast<double>(round_trips) + static_cast<double>(round_trips / 10)) +
                                       5.0 * static_cast<double>(round_trips));
}

// Nanoseconds per call that the ping-pong printed, or nothing when the job failed.
std::optional<double> run_job(int ranks, long round_trips, const std::vector<std::string>& env, JobCost& cost) {
  double children_before = cpu_seconds(RUSAGE_CHILDREN);
  double self_before = cpu_seconds(RUSAGE_SELF);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> args;
  if (!under_mpich) args = corvane::bench::open_mpi_options();
  args.insert(args.end(), {"-np", std::to_string(ranks), under_mpich ? ZVMPI_PINGPONG_MPICH : ZVMPI_PINGPONG,
                           std::to_string(round_trips)});
  Child job = Child::spawn(under_mpich ? ZVMPI_MPIEXEC_MPICH : ZVMPI_MPIEXEC, args, env);
  if (!job.wait_for_exit(std::chrono::minutes(10)) || job.exit_code() != 0) {
    job.kill();
    std::fprintf(stderr, "pingpong failed:\n%s%s", job.out().c_str(), job.err().c_str());
    return std::nullopt;
  }
  cost = {cpu_seconds(RUSAGE_CHILDREN) - children_before, cpu_seconds(RUSAGE_SELF) - self_before,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  auto at = job.out().find("ns per round trip, ");
  if (at == std::string::npos) return std::nullopt;
  return std::atof(job.out().c_str() + at + 19);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Kind {
  const char* name;
  std::vector<std::string> env;
  std::vector<double> ns_per_call;
  std::vector<double> job_cpu_ns, relay_cpu_ns, wall;  // per call, per call, seconds
};

// All kinds at one number of ranks, their runs interleaved; false when a job failed.
bool measure(int ranks, long round_trips, int runs, std::vector<Kind>& kinds) {
  for (int r = 0; r < runs; ++r) {
    for (auto& kind : kinds) {
      JobCost cost{};
      auto ns = run_job(ranks, round_trips, kind.env, cost);
      if (!ns) return false;
      kind.ns_per_call.push_back(*ns);
      kind.job_cpu_ns.push_back(cost.job_cpu * 1e9 / calls_of(ranks, round_trips));
      kind.relay_cpu_ns.push_back(cost.relay_cpu * 1e9 / calls_of(ranks, round_trips));
      kind.wall.push_back(cost.wall);
    }
  }
  double bare = median(kinds[0].ns_per_call);
  std::printf("ping-pong of 8 bytes under %s, %d ranks, %ld round trips, median of %d runs\n",
              under_mpich ? "MPICH" : "Open MPI", ranks, round_trips, runs);
  std::printf("%-30s %14s %14s   %s\n", "kind", "ns per call", "added ns", "each run");
  for (const auto& kind : kinds) {
    double ns = median(kind.ns_per_call);
    std::string each;
    for (double run_ns : kind.ns_per_call) each += " " + std::to_string(static_cast<long>(run_ns));
    std::printf("%-30s %14.0f %14.0f  %s\n", kind.name, ns, ns - bare, each.c_str());
  }
  // What tracing costs the node's CPU per MPI call: in the job (the wrappers and the library's writer thread,
  // against the bare job) and in the relay, and what share of the traces the local master could post at most: the
  // pool keeps 100, posted once a second.
  double bare_cpu = median(kinds[0].job_cpu_ns);
  double bare_relay = median(kinds[0].relay_cpu_ns);
  std::printf("%-30s %14s %14s %14s %12s\n", "kind", "job cpu/call", "relay cpu/call", "traced cpu/call",
              "share posted");
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    double job_cpu = median(kinds[k].job_cpu_ns);
    double relay_cpu = median(kinds[k].relay_cpu_ns) - bare_relay;
    double share = k == 0 ? 0 : std::min(1.0, 100.0 * median(kinds[k].wall) / calls_of(ranks, round_trips));
    std::printf("%-30s %11.0f ns %11.0f ns %11.0f ns %11.4f%%\n", kinds[k].name, job_cpu, relay_cpu,
                job_cpu - bare_cpu + relay_cpu, 100 * share);
    if (k > 0) {
      std::printf("RESULT\ttracing CPU on the node%s, %d ranks: %s, per MPI call\t%.0f ns (job %+.0f, relay %.0f); at "
                  "most %.4f%% of traces posted\tjob's own CPU %.0f ns per call (bare)\t-\t-\n",
                  under_mpich ? " (MPICH)" : "", ranks, kinds[k].name, job_cpu - bare_cpu + relay_cpu,
                  job_cpu - bare_cpu, relay_cpu, 100 * share, bare_cpu);
    }
  }
  // The goals are set on the fastest runs, a call's cost when nothing else takes the core; at 2 ranks, a core
  // each, 50 ns traced and 60 ns with the watch. The medians say how the load moved.
  auto fastest = [](const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); };
  double bare_min = fastest(kinds[0].ns_per_call);
  for (std::size_t k = 1; k < kinds.size(); ++k) {
    double added = median(kinds[k].ns_per_call) - bare;
    double added_min = fastest(kinds[k].ns_per_call) - bare_min;
    double goal = k == 1 ? 50 : 60;
    std::printf("RESULT\tinterception%s, %d ranks: %s, added per call (min / median of runs)\t%.0f / %.0f ns\t%.0f / "
                "%.0f ns per call (bare)\t%s\t%s\n",
                under_mpich ? " (MPICH)" : "", ranks, kinds[k].name, added_min, added, bare_min, bare,
                ranks == 2 ? ("<= " + std::to_string(static_cast<int>(goal)) + " ns (min)").c_str() : "< 1 us (median)",
                (ranks == 2 ? added_min <= goal : added < 1000) ? "yes" : "NO");
  }
  return true;
}

int run(long round_trips, int runs) {
  corvane::bench::InProcessRelay relay(ZVMPI_LIBRARY, ZVMPI_CXX_RUNTIME);
  // 4 ranks as a job would run them; on a machine with fewer cores than ranks they take turns on the cores, and
  // the turns cost more than the library. 2 ranks, a core each, show what the library adds to a call.
  bool measured = true;
  for (int ranks : {4, 2}) {
    std::vector<Kind> kinds = {
        {"bare", corvane::bench::environment_without_preload(), {}, {}, {}, {}},
        {"traced", relay.traced_environment(""), {}, {}, {}, {}},
        {"traced, deadlock watch 30 s", relay.traced_environment("30"), {}, {}, {}, {}},
    };
    measured = measured && measure(ranks, round_trips, runs, kinds);
  }
  return measured ? 0 : 1;
}

#else

int run(long, int) {
  std::printf("zvmpi_overhead_bench: built without the interception library (AGENT_BUILD_INTERCEPTION=OFF)\n");
  return 0;
}

#endif

}  // namespace

int main(int argc, char** argv) {
  long round_trips = argc > 1 ? std::atol(argv[1]) : 100000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string family = argc > 3 ? argv[3] : "openmpi";
  if (round_trips <= 0 || runs <= 0 || (family != "openmpi" && family != "mpich")) {
    std::fprintf(stderr, "usage: zvmpi_overhead_bench [round trips per run] [runs of each kind] [openmpi|mpich]\n");
    return 2;
  }
#if defined(ZVMPI_LIBRARY) && defined(ZVMPI_PINGPONG) && defined(ZVMPI_MPIEXEC)
  under_mpich = family == "mpich";
#endif
  return run(round_trips, runs);
}
