// The applications of the real-application benchmark, their inputs (from this directory; quick or full size) and
// how each run's own result is checked; shared by app_bench (the timings) and app_agent_check (one run of each
// under the real agent). Needs APP_BENCH_INPUTS and PW_PSEUDOPOTENTIAL from the build.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "preloaded_job.h"
#include "support/process.h"

namespace corvane::bench {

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

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// HPL's residual check is the line that ends in PASSED or FAILED after the scaled residual; the other parts of
// HPCC mark their own verifications with FAILED (or "Failure") in the same file.
inline Check check_hpcc(const Run& run) {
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

// HPCC's own figure of its small-message kernel, MPIRandomAccess (which polls its requests): giga-updates per
// second as hpccoutf.txt gives it; nothing when the file has none.
inline std::optional<double> hpcc_random_access_gups(const std::string& directory) {
  std::istringstream lines(read_text(directory + "/hpccoutf.txt"));
  const std::string key = "MPIRandomAccess_GUPs=";
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key)) continue;
    char* end = nullptr;
    double value = std::strtod(line.c_str() + key.size(), &end);
    if (end != line.c_str() + key.size() && value > 0) return value;
  }
  return std::nullopt;
}

inline std::vector<std::string> words_of(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// The total energy of the last thermo line: the column under "TotEng" in the last table before "Loop time".
inline Check check_lammps(const Run& run) {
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
inline Check check_pw(const Run& run) {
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

struct App {
  const char* name;
  std::string program;
  std::vector<std::string> arguments;           // after the program, with the quick or full problem size
  std::function<void(const std::string&)> prepare;  // writes the inputs into a run's fresh directory
  std::function<Check(const Run&)> check;
  bool compare_with_bare;  // whether check's value must equal the first bare run's
};

inline std::string input(const char* name) { return read_text(std::string(APP_BENCH_INPUTS) + "/" + name); }

// The pseudopotential of silicon that Debian's quantum-espresso-data ships among its examples, unpacked.
inline std::string silicon_pseudopotential() {
  testing::Child unpack = testing::Child::spawn("/bin/zcat", {PW_PSEUDOPOTENTIAL}, environment_without_preload());
  if (!unpack.wait_for_exit(std::chrono::minutes(1)) || unpack.exit_code() != 0) return "";
  return unpack.out();
}

inline std::vector<App> applications(bool quick) {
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

}  // namespace corvane::bench
