// Where every stuck rank is, from the deadlock records: per task, the stacks of all its ranks merged into one tree
// whose nodes carry the ranks that pass through them, the wait-for graph of the records' calls and peers with its
// cycles (wait_graph), and for one rank of each place the command that attaches a debugger to it. The pictures are
// shown as text by stuck_text and drawn by dot_picture.
//
// A deadlock body carries no task name: a record belongs to the task whose latest rank status from the same node
// named its rank (the node's local master posts both). Each rank keeps its latest record (a rank with several stuck
// threads shows the one reported last). A record whose "state" is "progressing" (a snapshot of a rank that still
// moves) puts its rank in the tree apart, and out of the wait-for graph; any other record, or one without a state,
// says the rank is stuck. Records of the attach tool's snapshots carry "snapshot" (how many snapshots were compared)
// and "waited_s"; one that came before any status of its rank joins the task that status names when it comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "receiver/wait_graph.h"
#include "reports/json_text.h"
#include "startup/shared_names.h"

namespace corvane::receiver {

struct TreeNode {
  std::string frame;  // empty for the root
  std::uint32_t parent = 0;
  std::vector<std::uint32_t> children;
  std::vector<long long> ranks;  // every rank that passes through it, sorted
  std::size_t progressing = 0;   // how many of them progress
  bool leaf = false;             // the call a rank waits in: its ranks are all stuck, or all progressing
  std::string attach;            // for a leaf: how to attach a debugger to its first rank
};

// One task as the picture draws it.
struct TaskPicture {
  std::string task;
  std::size_t stuck = 0;
  std::size_t progressing = 0;
  std::size_t seen_in_snapshots = 0;           // of the stuck ones
  std::vector<long long> progressing_ranks;    // sorted
  std::vector<TreeNode> nodes;                 // nodes[0] is the root, above every outermost frame
  std::map<long long, std::uint32_t> leaf_of;  // each rank's leaf
  WaitFor waits;
};

// The keys that the attach tool's snapshot records add to those of the library's deadlock records (its waited
// seconds are the library's own key, record_key::WAITED_S).
inline constexpr const char* STATE_KEY = "state";        // "stuck" or "progressing"
inline constexpr const char* SNAPSHOT_KEY = "snapshot";  // how many snapshots were compared

class StuckRanks {
 public:
  // Bounds of what hostile or endless posts can make it keep; past them new ranks and stacks are not kept.
  static constexpr std::size_t MAX_RANKS = 1u << 20;  // rank statuses and records, each
  static constexpr std::size_t MAX_STACKS = 1u << 16;
  static constexpr std::size_t MAX_FRAMES = 1u << 20;

  // One entry of a rank-status body: the rank belongs to task, its debug server listens on port of node (the
  // address the status was posted from; empty when unknown).
  void note_rank(const std::string& task, long long rank, const std::string& port, const std::string& node);
  // One key/value object of a deadlock body posted from node.
  void file_record(const Json& record, const std::string& node);
  // The task a record of rank posted from node belongs to; "-" when no status named it.
  const std::string& task_of(const std::string& node, long long rank) const;

  // The "Stuck ranks" section of the table (stuck_text); "" until a record has arrived.
  std::string render() const;
  // Every task with a record, by name.
  std::vector<TaskPicture> pictures() const;

 private:
  struct Place {
    std::string node;
    std::string port;
  };
  struct Stuck {
    StuckCall call;
    std::uint32_t path = 0;  // into paths_
    bool progressing = false;
    bool snapshot = false;  // from the attach tool's snapshots, not from the library's watchdog
  };
  struct Task {
    std::map<long long, Stuck> stuck;  // by rank
    std::map<long long, Place> known;  // every rank a status named, with its debug server's place
  };

  // The frames of a stack value with the call as the innermost frame, interned: ranks stuck alike share one path.
  std::uint32_t intern_path(const std::string& call, const std::string& stack);
  std::uint32_t intern_frame(std::string frame);
  TaskPicture picture(const std::string& name, const Task& task) const;
  std::string attach_line(const Task& task, long long rank) const;

  std::map<std::string, Task> tasks_;
  std::map<std::pair<std::string, long long>, std::string> task_of_rank_;  // (node, rank) -> its latest task
  std::size_t records_kept_ = 0;
  std::unordered_map<std::string, std::uint32_t> stack_ids_;   // stack value -> stack
  std::vector<std::vector<std::uint32_t>> stacks_;             // frame ids, outermost first
  std::unordered_map<std::uint64_t, std::uint32_t> path_ids_;  // (stack << 32 | call's frame) -> path
  std::vector<std::vector<std::uint32_t>> paths_;              // a stack's frames and its call's
  std::unordered_map<std::string, std::uint32_t> frame_ids_;
  std::vector<std::string> frames_;
};

}  // namespace corvane::receiver
