// Who waits for whom among a task's stuck ranks, from the calls and peers of their records: the wait-for graph with
// its cycles, the ranks that wait on a cycle or on ranks that are not stuck, and what the records cannot place.
//
// A point-to-point call waits on its peer (and a send-receive on its source too) when its communicator is the world;
// a peer in another communicator cannot be mapped to a world rank and is listed as such. A receive from any source
// waits on no single rank and is listed apart. The ranks in one collective call on the world form one node of the
// graph that waits on every rank of the task that is not in that call; collectives on other communicators, whose
// members the records do not tell, are listed apart.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::receiver {

// What a record says a rank waits in.
struct StuckCall {
  std::string call;
  std::string peer;
  std::string source;
  std::string comm;
  std::string request;  // for a wait: the call that started the request
};

// One node of a cycle: a rank, or the ranks in one collective call.
struct CycleStep {
  std::string label;  // "3", or "[MPI_Barrier 3-4]"
  std::vector<long long> ranks;
};

// A rank, or a named wait, and the ranks that wait on it.
template <class On>
struct Waiting {
  On on;
  std::vector<long long> ranks;  // sorted, each once
};

struct WaitFor {
  static constexpr std::size_t MAX_LISTED = 16;
  // The first MAX_LISTED cycles, each from its first step back to it; a longer one keeps its first MAX_LISTED steps
  // and its last, and says so.
  struct Cycle {
    std::vector<CycleStep> steps;
    bool cut = false;
    std::vector<long long> tangle;  // where more ranks wait on each other than the cycle passes: all of them
  };
  std::vector<Cycle> cycles;
  std::size_t cycle_count = 0;              // listed or not
  std::vector<long long> in_cycles;         // every rank that waits on others who wait on it, sorted
  std::vector<long long> waiting_on_cycle;  // the ranks that wait on a cycle without being in one, sorted
  // What leads out of the graph: waits on ranks that are not stuck, by rank; a collective's node (its label)
  // waiting on the task's ranks that are not stuck; receives from any source; and what the records cannot place,
  // by what it is.
  std::vector<Waiting<long long>> on_free;
  std::vector<Waiting<std::string>> group_on_free;
  std::vector<long long> any_source;
  std::vector<Waiting<std::string>> unplaced;
};

// stuck: the task's stuck ranks in ascending order with their calls; known: every rank the task's statuses named.
WaitFor find_waits(const std::vector<std::pair<long long, const StuckCall*>>& records,
                   const std::vector<long long>& known);

// A whole number that is all of text.
std::optional<long long> number_of(const std::string& text);

}  // namespace corvane::receiver
