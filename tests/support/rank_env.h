// Sets the launcher's rank variables for one test. Every variable the agent reads a rank from (the code's own
// lists) is cleared first, so that a suite run inside a launcher's job sees only what the test sets; all of them
// are put back afterwards, with the launcher's job and node variables and whatever else the test sets.
#pragma once

#include <cstdlib>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "startup/node_identity.h"
#include "startup/utils.h"

namespace corvane::testing {

class RankEnv {
 public:
  using Values = std::vector<std::pair<std::string, std::string>>;

  explicit RankEnv(const Values& values = {}) {
    for (const char* name : GLOBAL_RANK_VARIABLES) save_and_clear(name);
    for (const char* name : LOCAL_RANK_VARIABLES) save_and_clear(name);
    for (const char* name : NODE_VARIABLES) save_and_clear(name);
    // Any other variable a test sets here (PATH, say) is put back as well.
    for (const auto& [name, value] : values) {
      names_.push_back(name);
      save_and_clear(names_.back().c_str());
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // Open MPI's two variables; an absent rank leaves its variable unset.
  RankEnv(const std::optional<std::string>& global_rank, const std::optional<std::string>& local_rank)
      : RankEnv(open_mpi_values(global_rank, local_rank)) {}
  ~RankEnv() {
    // Backwards: a name saved twice (a rank variable the test sets) gets its first, original value last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      const auto& [name, value] = *it;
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
  static Values open_mpi_values(const std::optional<std::string>& global_rank,
                                const std::optional<std::string>& local_rank) {
    Values values;
    if (global_rank) values.emplace_back("OMPI_COMM_WORLD_RANK", *global_rank);
    if (local_rank) values.emplace_back("OMPI_COMM_WORLD_LOCAL_RANK", *local_rank);
    return values;
  }
  void save_and_clear(const char* name) {
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }

  std::list<std::string> names_;  // a list: the saved pointers into it stay valid as it grows
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace corvane::testing
