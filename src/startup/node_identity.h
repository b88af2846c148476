// What the MPI launcher tells an agent about its node, so that it finds its own node's local master under any rank
// placement: a list of the node's global ranks where the launcher gives one, else an identity of the job on this
// node which the local master announces in a mark file under the root directory; global minus local rank only as
// the last resort. The reading of the environment is pure (the environment is passed in); the mark's file access is
// kept apart below it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Every variable beyond the rank variables that the discovery reads. Tests that set a launcher's environment
// clear these too.
inline constexpr std::array<const char*, 11> NODE_VARIABLES{
    "PMIX_NAMESPACE", "OMPI_MCA_ess_base_jobid", "OMPI_MCA_orte_precondition_transports",
    "SLURM_GTIDS",    "SLURM_JOB_ID",            "SLURM_STEP_ID",
    "SLURM_NODEID",   "FLUX_JOB_ID",             "FLUX_URI",
    "PALS_APID",      "PALS_NODEID"};

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// How an agent finds its local master.
struct NodeFacts {
  // The launcher whose local-rank variable decided the local rank ("Open MPI", "Hydra", "Slurm", "Flux", "PALS";
  // empty when none did).
  std::string launcher;
  // The node's first global rank, from a list of the node's global ranks (Slurm's SLURM_GTIDS).
  std::optional<int> master_from_list;
  // The job on this node: the same text for every rank of one job on one node, a different one for any other job
  // or node. Absent when the launcher gives no identity.
  std::optional<std::string> node_key;
  // The key names the agent's parent (Hydra's proxy): ranks started through a wrapper that does not exec have
  // different parents, and never see their local master's mark.
  bool key_names_parent = false;
};

// hostname: this node's name; parent: an identity of the agent's parent process (pid and start time), which is
// what Hydra's ranks on a node share: its proxy. Throws FatalError for a rank list that is not one.
NodeFacts read_node_facts(const EnvironmentLookup& environment, std::string_view hostname, std::string_view parent);

// The facts of this process: its environment, node name and parent.
NodeFacts node_facts_of_this_process();

// The mark file of a node key, directly below the root directory: "node-<16 hex digits>.master".
std::string mark_name(std::string_view node_key);
// The mark's text, and the rank and pid that a text holds for the key (absent for another key or a bad text).
std::string mark_text(std::string_view node_key, int master_rank, long pid);
struct MarkContent {
  int master_rank;
  long pid;
};
std::optional<MarkContent> parse_mark(std::string_view text, std::string_view node_key);

// Writes the mark of node_key under root_dir (a new file renamed into place, so that a reader never sees half a
// mark); false with errno set when that fails.
bool write_mark(const std::string& root_dir, std::string_view node_key, int master_rank, long pid);
// The mark of node_key under root_dir: only a regular file, reached without following a link, owned by this
// process's user and at most a page long counts.
std::optional<MarkContent> read_mark(const std::string& root_dir, std::string_view node_key);

// The local master's mark, removed when the local master ends, unless another process has replaced it.
class NodeMark {
 public:
  NodeMark(std::string root_dir, std::string node_key, long pid)
      : root_dir_(std::move(root_dir)), node_key_(std::move(node_key)), pid_(pid) {}
  ~NodeMark();
  NodeMark(const NodeMark&) = delete;
  NodeMark& operator=(const NodeMark&) = delete;

 private:
  std::string root_dir_;
  std::string node_key_;
  long pid_;
};

}  // namespace corvane
