// The agent's place in its job, read from the launcher's environment once at start-up and passed down from there:
// the agent never changes its environment, so one reading answers for the whole run.
#pragma once

#include <optional>

namespace corvane {

struct RankIdentity {
  std::optional<int> global_rank;
  std::optional<int> local_rank;

  static RankIdentity from_environment();
  // The local master of a node: local rank 0 or none.
  bool local_master() const;
  // Whose work directory holds the node's relay socket; throws FatalError without a global rank.
  int local_master_rank() const;
};

}  // namespace corvane
