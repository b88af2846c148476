// What the interception library costs real applications: HPCC, LAMMPS and pw.x, a Fortran code (Debian's hpcc,
// lammps and quantum-espresso, installed by scripts/install-deps --bench) at 2 ranks under Open MPI's launcher, bare, with libzvmpi.so preloaded as the agent
// preloads it and tracing to a relay server in this process, and the same with the deadlock watch on. The three
// kinds alternate within each round, so a change of load on the machine touches them alike. Every run checks its
// own result (the HPL residual check passed and nothing failed; LAMMPS's final total energy and pw.x's converged
// total energy equal to the bare run's): a run that fails its check makes the benchmark say so and exit non-zero.
//
//   app_bench [rounds, default 3] [full|quick, default full]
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
#include <vector>

#include "preloaded_job.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

#if defined(ZVMPI_LIBRARY) && defined(ZVMPI_MPIEXEC) && defined(APP_BENCH_INPUTS)

using corvane::testing::Child;

constexpr int RANKS = 2;
constexpr auto RUN_DEADLINE = std::chrono::minutes(10);

// What one run left: the launcher's output and the files the ranks wrote into their directory.
struct Run {
  std::string out;
  std::string directory;
};

// What a run's own result says: the value that must match the bare run's (empty when there is none), or why
// the run failed.
struct Check {
  bool passed;
  std::string value;
  std::string problem;
};

struct App {
  const char* name;
  std::string program;
  std::vector<std::string> arguments;           // after the program, with the quick or full problem size
  std::function<void(const std::string&)> prepare;  // writes the inputs into a run's fresh directory
  std::function<Check(const Run&)> check;
  bool compare_with_bare;  // whether check's value must equal the first bare run's
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string input(const char* name) { return read_text(std::string(APP_BENCH_INPUTS) + "/" + name); }

// HPL's residual check is the line that ends in PASSED or FAILED after the scaled residual; the other parts of
// HPCC mark their own verifications with FAILED (or "Failure") in the same file.
Check check_hpcc(const Run& run) {
  std::string output = read_text(run.directory + "/hpccoutf.txt");
  if (output.empty()) return {false, "", "no hpccoutf.txt"};
  bool residual_passed = false;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("||Ax-b||") && line.ends_with("PASSED")) residual_passed = true;
  }
  if (!residual_passed) return {false, "", "HPL's residual check did not pass"};
  if (output.find("FAILED") != std::string::npos) return {false, "", "hpccoutf.txt reports FAILED"};
  if (output.find("End of HPL section.") == std::string::npos) return {false, "", "HPL did not finish"};
  return {true, "", ""};
}

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// The total energy of the last thermo line: the column under "TotEng" in the last table before "Loop time".
Check check_lammps(const Run& run) {
  constexpr std::size_t NONE = std::string::npos;
  std::istringstream lines(run.out);
  std::size_t column = NONE;
  std::vector<std::string> last_row;
  std::string energy;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields = words_of(line);
    if (fields.empty()) continue;
    if (fields[0] == "Step") {
      auto at = std::find(fields.begin(), fields.end(), "TotEng");
      column = at == fields.end() ? NONE : static_cast<std::size_t>(at - fields.begin());
      last_row.clear();
    } else if (fields[0] == "Loop" && column != NONE) {
      if (column < last_row.size()) energy = last_row[column];
      column = NONE;
    } else if (column != NONE && fields[0].find_first_not_of("0123456789") == std::string::npos) {
      last_row = fields;
    }
  }
  if (energy.empty()) return {false, "", "no final total energy in the thermo output"};
  return {true, energy, ""};
}

// pw.x's self-consistent total energy, the line that starts with "!", once it says the loop converged.
Check check_pw(const Run& run) {
  if (run.out.find("convergence has been achieved") == std::string::npos) return {false, "", "no convergence"};
  if (run.out.find("JOB DONE.") == std::string::npos) return {false, "", "pw.x did not finish"};
  std::istringstream lines(run.out);
  std::string energy;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields = words_of(line);
    if (fields.size() >= 5 && fields[0] == "!" && fields[1] == "total" && fields[2] == "energy") energy = fields[4];
  }
  if (energy.empty()) return {false, "", "no total energy"};
  return {true, energy, ""};
}

// The pseudopotential of silicon that Debian's quantum-espresso-data ships among its examples, unpacked.
std::string silicon_pseudopotential() {
  Child unpack = Child::spawn("/bin/zcat", {PW_PSEUDOPOTENTIAL}, corvane::bench::environment_without_preload());
  if (!unpack.wait_for_exit(std::chrono::minutes(1)) || unpack.exit_code() != 0) return "";
  return unpack.out();
}

std::vector<App> applications(bool quick) {
  std::string hpcc_input = input("hpccinf.txt");
  if (quick) {
    // The problem size is the line that ends in "Ns"; HPCC sizes its other tests from it too.
    auto at = hpcc_input.find(" Ns\n");
    auto start = at == std::string::npos ? at : hpcc_input.rfind('\n', at);
    if (start != std::string::npos) hpcc_input.replace(start + 1, at - start - 1, "1500        ");
  }
  std::string melt = input("in.melt");
  std::vector<App> apps = {
      {"HPCC", "hpcc", {}, [hpcc_input](const std::string& dir) { write_text(dir + "/hpccinf.txt", hpcc_input); },
       check_hpcc, false},
      {"LAMMPS", "lmp", {"-in", "in.melt", "-var", "steps", quick ? "300" : "12000", "-log", "log.lammps"},
       [melt](const std::string& dir) { write_text(dir + "/in.melt", melt); }, check_lammps, true},
  };
  std::string scf = input("si.scf.in");
  if (quick) {
    // Fewer k-points and plane waves: a few seconds instead of a quarter of a minute.
    scf.replace(scf.find("ecutwfc = "), 14, "ecutwfc = 24.0");
    scf.replace(scf.rfind(" 12 12 12"), 9, " 4 4 4");
  }
  std::string pseudopotential = silicon_pseudopotential();
  if (pseudopotential.empty()) {
    std::fprintf(stderr, "app_bench: no %s (quantum-espresso-data): pw.x left out\n", PW_PSEUDOPOTENTIAL);
    return apps;
  }
  apps.push_back({"pw.x", "pw.x", {"-in", "si.scf.in"},
                  [scf, pseudopotential](const std::string& dir) {
                    write_text(dir + "/si.scf.in", scf);
                    write_text(dir + "/Si.pz-vbc.UPF", pseudopotential);
                  },
                  check_pw, true});
  return apps;
}

struct Kind {
  const char* name;
  std::vector<std::string> environment;
};

struct Timed {
  double seconds;
  Check check;
};

Timed run_once(const App& app, const Kind& kind) {
  corvane::testing::TempDir directory;
  app.prepare(directory.path());
  std::vector<std::string> args = corvane::bench::open_mpi_options();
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
  return {seconds, app.check({job.out(), directory.path()})};
}

double min_of(std::vector<double> values) { return *std::min_element(values.begin(), values.end()); }
double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t half = values.size() / 2;
  return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

int run(int rounds, bool quick) {
  corvane::bench::InProcessRelay relay(ZVMPI_LIBRARY, ZVMPI_CXX_RUNTIME);
  const std::vector<Kind> kinds = {
      {"bare", corvane::bench::environment_without_preload()},
      {"traced", relay.traced_environment("")},
      {"traced, deadlock watch 30 s", relay.traced_environment("30")},
  };
  bool all_passed = true;
  for (const App& app : applications(quick)) {
    std::vector<std::vector<double>> seconds(kinds.size());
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
        std::printf("%s round %d, %s: %.2f s, %s%s%s\n", app.name, round + 1, kinds[k].name, timed.seconds,
                    check.passed ? "result checked" : "RESULT CHECK FAILED: ", check.problem.c_str(),
                    check.value.empty() ? "" : (" (" + check.value + ")").c_str());
        std::fflush(stdout);
        all_passed = all_passed && check.passed;
        if (check.passed) seconds[k].push_back(timed.seconds);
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
  }
  if (!all_passed) {
    std::printf("RESULT\tapplication results\tSOME RUNS FAILED THEIR CHECK (see above)\t-\tevery run checked\tNO\n");
    std::fprintf(stderr, "app_bench: SOME RUNS FAILED THEIR RESULT CHECK; their times are left out\n");
    return 1;
  }
  return 0;
}

#else

int run(int, bool) {
  std::printf("app_bench: built without the interception library (AGENT_BUILD_INTERCEPTION=OFF)\n");
  return 0;
}

#endif

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::string mode = argc > 2 ? argv[2] : "full";
  if (rounds <= 0 || (mode != "full" && mode != "quick")) {
    std::fprintf(stderr, "usage: app_bench [rounds] [full|quick]\n");
    return 2;
  }
  return run(rounds, mode == "quick");
}
