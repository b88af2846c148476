// Sets the rank variables of the MPI launcher for one test and puts every one of them back afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

class RankEnv {
 public:
  // Absent ranks leave their variables unset; the variables of the other launchers are always cleared.
  RankEnv(std::optional<std::string> global_rank, std::optional<std::string> local_rank) {
    for (const char* name : NAMES) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
    if (global_rank) ::setenv("OMPI_COMM_WORLD_RANK", global_rank->c_str(), 1);
    if (local_rank) ::setenv("OMPI_COMM_WORLD_LOCAL_RANK", local_rank->c_str(), 1);
  }
  ~RankEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  RankEnv(const RankEnv&) = delete;
  RankEnv& operator=(const RankEnv&) = delete;

 private:
  static constexpr const char* NAMES[] = {"OMPI_COMM_WORLD_RANK",       "MPI_RANKID",      "SLURM_PROCID",
                                          "OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "SLURM_LOCALID"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace corvane::testing
