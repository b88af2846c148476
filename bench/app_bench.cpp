// What the interception library costs real applications: HPCC, LAMMPS and pw.x, a Fortran code (Debian's hpcc,
// lammps and quantum-espresso, installed by scripts/install-deps --bench) at 2 ranks under Open MPI's launcher, bare,
// with libzvmpi.so preloaded as the agent preloads it and tracing to a relay server in this process, and the same with the deadlock watch on. The three
// kinds alternate within each round, so a change of load on the machine touches them alike, and each run's two ranks
// are bound to the two processors least busy just before it. Every run checks its
// own result (the HPL residual check passed and nothing failed; LAMMPS's final total energy and pw.x's converged
// total energy equal to the bare run's): a run that fails its check makes the benchmark say so and exit non-zero.
//
//   app_bench [rounds, default 3] [full|quick, default full] [HPCC|LAMMPS|pw.x, default all three]
//
// quick: smaller problems (a few seconds a run), for a look at the table rather than for figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_results.h"
#include "preloaded_job.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

#if defined(ZVMPI_LIBRARY) && defined(ZVMPI_MPIEXEC) && defined(APP_BENCH_INPUTS)

using corvane::testing::Child;

constexpr int RANKS = 2;
constexpr auto RUN_DEADLINE = std::chrono::minutes(10);

using corvane::bench::App;
using corvane::bench::Check;

struct Kind {
  const char* name;
  std::vector<std::string> environment;
};

struct Timed {
  double seconds;
  Check check;
  std::optional<double> gups{};  // HPCC's MPIRandomAccess figure
};

// Busy time of each processor so far, from /proc/stat's "cpuN" lines (user, nice, system, irq, softirq, steal).
std::vector<long long> busy_ticks() {
  std::ifstream stat("/proc/stat");
  std::vector<long long> busy;
  std::string line;
  while (std::getline(stat, line) && busy.size() < 4096) {
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(std::min(line.find(' '), line.size())));
    long long value[8] = {};
    for (long long& v : value) fields >> v;
    busy.push_back(value[0] + value[1] + value[2] + value[5] + value[6] + value[7]);
  }
  return busy;
}

// Open MPI binds 2 ranks to the first two processors whatever else runs there, and a rank that shares its processor
// with another session's work polls at half speed. Each run takes the two processors least busy just before it.
std::string least_busy_cpus() {
  std::vector<long long> before = busy_ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<long long> after = busy_ticks();
  if (after.size() != before.size() || after.size() < RANKS) return "";
  std::vector<std::size_t> order(after.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return after[a] - before[a] < after[b] - before[b]; });
  std::string list;
  for (int rank = 0; rank < RANKS; ++rank) list += (rank == 0 ? "" : ",") + std::to_string(order[rank]);
  return list;
}

Timed run_once(const App& app, const Kind& kind) {
  corvane::testing::TempDir directory;
  app.prepare(directory.path());
  std::vector<std::string> args = corvane::bench::open_mpi_options();
  if (std::string cpus = least_busy_cpus(); !cpus.empty()) {
    args.insert(args.end(), {"--cpu-set", cpus, "--bind-to", "cpu-list:ordered"});
  }
  args.insert(args.end(), {"-np", std::to_string(RANKS), "-wdir", directory.path(), app.program});
  args.insert(args.end(), app.arguments.begin(), app.arguments.end());
  auto start = std::chrono::steady_clock::now();
  Child job = Child::spawn(ZVMPI_MPIEXEC, args, kind.environment);
  bool ended = job.wait_for_exit(RUN_DEADLINE);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ended) {
    job.kill();
    return {seconds, {false, "", "did not end within 10 minutes"}};
  }
  if (job.exit_code() != 0) {
    std::fprintf(stderr, "%s output:\n%s%s\n", app.name, job.out().c_str(), job.err().c_str());
    return {seconds, {false, "", "exit status " + std::to_string(job.exit_code().value_or(-1))}};
  }
  Check check = app.check({job.out(), directory.path()});
  return {seconds, check, corvane::bench::hpcc_random_access_gups(directory.path())};
}

double min_of(std::vector<double> values) { return *std::min_element(values.begin(), values.end()); }
double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t half = values.size() / 2;
  return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

int run(int rounds, bool quick, const std::string& only) {
  corvane::bench::InProcessRelay relay(ZVMPI_LIBRARY, ZVMPI_CXX_RUNTIME);
  const std::vector<Kind> kinds = {
      {"bare", corvane::bench::environment_without_preload()},
      {"traced", relay.traced_environment("")},
      {"traced, deadlock watch 30 s", relay.traced_environment("30")},
  };
  bool all_passed = true;
  for (const App& app : corvane::bench::applications(quick)) {
    if (!only.empty() && only != app.name) continue;
    std::vector<std::vector<double>> seconds(kinds.size());
    std::vector<std::vector<double>> gups(kinds.size());
    std::optional<std::string> bare_value;
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        Timed timed = run_once(app, kinds[k]);
        Check& check = timed.check;
        if (check.passed && app.compare_with_bare) {
          if (!bare_value) bare_value = check.value;
          if (check.value != *bare_value) {
            check = {false, check.value, "final value " + check.value + ", the bare run's " + *bare_value};
          }
        }
        std::string figure = timed.gups ? ", " + std::to_string(*timed.gups) + " GUP/s" : "";
        std::printf("%s round %d, %s: %.2f s%s, %s%s%s\n", app.name, round + 1, kinds[k].name, timed.seconds,
                    figure.c_str(), check.passed ? "result checked" : "RESULT CHECK FAILED: ", check.problem.c_str(),
                    check.value.empty() ? "" : (" (" + check.value + ")").c_str());
        std::fflush(stdout);
        all_passed = all_passed && check.passed;
        if (check.passed) seconds[k].push_back(timed.seconds);
        if (check.passed && timed.gups) gups[k].push_back(*timed.gups);
      }
    }
    if (seconds[0].empty()) continue;
    double bare_min = min_of(seconds[0]);
    double bare_median = median_of(seconds[0]);
    std::printf("%s, %d ranks, %d rounds: %-30s %10s %10s %10s %10s\n", app.name, RANKS, rounds, "kind", "min s",
                "median s", "min +%", "median +%");
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      if (seconds[k].empty()) continue;
      double low = min_of(seconds[k]);
      double middle = median_of(seconds[k]);
      std::printf("%*s %-30s %10.2f %10.2f %+9.1f%% %+9.1f%%\n", static_cast<int>(std::string(app.name).size() + 20),
                  "", kinds[k].name, low, middle, 100 * (low / bare_min - 1), 100 * (middle / bare_median - 1));
      if (k == 0) continue;
      bool watched = k == 2;
      // HPCC is message-bound, LAMMPS and pw.x compute-bound.
      double goal = std::string(app.name) == "HPCC" ? 5 : 1;
      std::string verdict = watched ? (100 * (low / bare_min - 1) <= goal ? "yes" : "NO") : "-";
      std::printf("RESULT\t%s, %d ranks%s: %s, min / median wall time\t%.2f / %.2f s (%+.1f%% / %+.1f%%)\tbare: %.2f / "
                  "%.2f s\t%s\t%s\n",
                  app.name, RANKS, quick ? " (quick)" : "", kinds[k].name, low, middle, 100 * (low / bare_min - 1),
                  100 * (middle / bare_median - 1), bare_min, bare_median,
                  watched ? ("<= " + std::to_string(static_cast<int>(goal)) + " % (min vs min)").c_str() : "-",
                  verdict.c_str());
    }
    // Wall time hides what polling costs: HPCC's own figure of its small-message kernel shows it.
    if (gups[0].empty()) continue;
    double bare_gups = median_of(gups[0]);
    for (std::size_t k = 1; k < kinds.size(); ++k) {
      if (gups[k].empty()) continue;
      double ratio = median_of(gups[k]) / bare_gups;
      bool watched = k == 2;
      std::printf("RESULT\t%s, %d ranks%s: %s, MPIRandomAccess GUP/s (median)\t%.5f (%.2f x bare)\tbare: %.5f\t%s\t%s\n",
                  app.name, RANKS, quick ? " (quick)" : "", kinds[k].name, median_of(gups[k]), ratio, bare_gups,
                  watched ? ">= 0.95 x bare" : "-", watched ? (ratio >= 0.95 ? "yes" : "NO") : "-");
    }
  }
  if (!all_passed) {
    std::printf("RESULT\tapplication results\tSOME RUNS FAILED THEIR CHECK (see above)\t-\tevery run checked\tNO\n");
    std::fprintf(stderr, "app_bench: SOME RUNS FAILED THEIR RESULT CHECK; their times are left out\n");
    return 1;
  }
  return 0;
}

#else

int run(int, bool, const std::string&) {
  std::printf("app_bench: built without the interception library (AGENT_BUILD_INTERCEPTION=OFF)\n");
  return 0;
}

#endif

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::string mode = argc > 2 ? argv[2] : "full";
  // The last argument names one application (HPCC, LAMMPS, pw.x) to run alone.
  std::string only = argc > 3 ? argv[3] : "";
  if (rounds <= 0 || (mode != "full" && mode != "quick")) {
    std::fprintf(stderr, "usage: app_bench [rounds] [full|quick] [application]\n");
    return 2;
  }
  return run(rounds, mode == "quick", only);
}
