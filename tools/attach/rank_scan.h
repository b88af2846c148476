// Finding a running job's ranks on this node from /proc: the processes whose environment names an MPI rank (read
// with the agent's own rank variables and precedence), grouped by the job identity that the agent's node identity
// reads, and the choice of one job among several.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "startup/utils.h"

namespace corvane::attach {

struct RankProcess {
  pid_t pid = 0;
  int rank = 0;
  std::optional<int> local_rank;
  std::string job;                 // the node's job identity: every rank of one job on this node shares it
  std::string label;               // how the job is shown: "Slurm job 12.0", "Open MPI job prterun-n1-4321@1"
  std::vector<std::string> names;  // what --job matches: job and step ids, namespaces, the launchers' pids
};


// What a process's environment says of it; nothing when it names no rank. Throws nothing: a rank text that is no
// number gives an error text instead.
struct RankFacts {
  int rank = 0;
  std::optional<int> local_rank;
  std::string job;
  std::string label;
  std::vector<std::string> names;
};
std::variant<std::monostate, RankFacts, std::string> rank_facts(const VariableLookup& environment,
                                                                std::string_view hostname,
                                                                std::string_view parent_identity);

struct Scan {
  std::vector<RankProcess> ranks;     // by job, then rank
  std::vector<std::string> problems;  // one line per process that named a rank but could not be read as one
};

// Every rank process on this node that the caller may trace: its own user's, or any user's as root; never the
// caller itself nor a process of the caller's own job step. Where a rank's process started another of the same
// rank (an agent, its debug server and the program), only the innermost one counts.
Scan find_ranks();
// The processes given by pid: a pid that is no rank of a job gives a problem line.
Scan ranks_of(const std::vector<pid_t>& pids);

// The ranks of one job: the one that job names (any of a rank's names), or the only one there is. With several and
// no choice, or a choice that matches none, the error lists the jobs found.
std::variant<std::vector<RankProcess>, std::string> choose_job(const std::vector<RankProcess>& ranks,
                                                               const std::optional<std::string>& job);

}  // namespace corvane::attach
