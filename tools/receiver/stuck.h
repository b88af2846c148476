// Where every stuck rank is and who waits for whom, from the deadlock records: per task, the stacks of all its
// ranks merged into one tree whose nodes carry the ranks that pass through them, the wait-for graph of the records'
// calls and peers with its cycles, and for one rank of each place the command that attaches a debugger to it.
//
// A deadlock body carries no task name: a record belongs to the task whose rank status last named its rank. Each
// rank keeps its latest record (a rank with several stuck threads shows the one reported last).
//
// Records of the attach tool's snapshots carry "snapshot" (how many snapshots were compared), "waited_s" and
// "state": "stuck" ones join the tree like the library's records, "progressing" ones take their rank out of it and
// are listed as progressing.
//
// The wait-for graph: a point-to-point call waits on its peer (and a send-receive on its source too) when its
// communicator is the world; a peer in another communicator cannot be mapped to a world rank and is listed as such.
// A receive from any source waits on no single rank and is listed apart. The ranks in one collective call on the
// world form one node of the graph that waits on every rank of the task that is not in that call; collectives on
// other communicators, whose members the records do not tell, are listed apart.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "reports/json_text.h"

namespace corvane::receiver {

class StuckRanks {
 public:
  // One entry of a rank-status body: the rank belongs to task, its debug server listens on port of node (the
  // address the status was posted from; empty when unknown).
  void note_rank(const std::string& task, long long rank, const std::string& port, const std::string& node);
  // One key/value object of a deadlock body.
  void file_record(const Json& record);

  // The "Stuck ranks" section of the table; "" until a record has arrived.
  std::string render() const;

 private:
  struct Place {
    std::string node;
    std::string port;
  };
  struct Stuck {
    std::string call;
    std::string peer;
    std::string source;
    std::string comm;
    std::string request;  // for a wait: the call that started the request
    std::uint32_t path = 0;  // into paths_
    bool snapshot = false;   // from the attach tool's snapshots, not from the library's watchdog
  };
  struct Task {
    std::map<long long, Stuck> stuck;  // by rank
    std::map<long long, Place> known;  // every rank a status named, with its debug server's place
    std::set<long long> progressing;   // ranks whose latest snapshot record says they progress
  };

  // The frames of a stack value with the call as the innermost frame, interned: ranks stuck alike share one path.
  std::uint32_t intern_path(const std::string& call, const std::string& stack);
  std::uint32_t intern_frame(std::string frame);
  std::string render_tree(const Task& task) const;
  std::string render_graph(const Task& task) const;
  std::string attach_line(const Task& task, long long rank) const;

  std::map<std::string, Task> tasks_;
  std::map<long long, std::string> task_of_rank_;              // the task of the latest status for each rank
  std::unordered_map<std::string, std::uint32_t> stack_ids_;   // stack value -> stack
  std::vector<std::vector<std::uint32_t>> stacks_;             // frame ids, outermost first
  std::unordered_map<std::uint64_t, std::uint32_t> path_ids_;  // (stack << 32 | call's frame) -> path
  std::vector<std::vector<std::uint32_t>> paths_;              // a stack's frames and its call's
  std::unordered_map<std::string, std::uint32_t> frame_ids_;
  std::vector<std::string> frames_;
};

}  // namespace corvane::receiver
