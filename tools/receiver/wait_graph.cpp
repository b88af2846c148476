// The graph is built once per redraw from the task's records: one node per stuck rank (in the records' order) and one
// per collective on the world, the edges from each waiter to what it waits on. Its cycles come from cycles.h.
#include "receiver/wait_graph.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>

#include "receiver/cycles.h"
#include "receiver/ledger.h"
#include "zvmpi/calls.h"

namespace corvane::receiver {

namespace {

using Records = std::vector<std::pair<long long, const StuckCall*>>;

// The call a rank is stuck in when it waits on a whole group rather than on a peer: a collective, a constructor,
// window synchronisation without a target, collective file I/O, or a wait on a request that a non-blocking
// collective started. The kinds are the interception library's own. Empty when the rank waits on peers.
std::string group_call(const std::string& call, const std::string& request, const std::string& peer) {
  if (zvmpi::starts_collective(request)) return request;
  auto kind = zvmpi::call_kind(call);
  if (kind && zvmpi::waits_on_group(*kind) && peer.empty()) return call;
  return {};
}

bool on_world(const std::string& comm) { return comm.empty() || comm == "0"; }

std::vector<long long> sorted_once(std::vector<long long> ranks) {
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  return ranks;
}

template <class On>
std::vector<Waiting<On>> listed(const std::map<On, std::vector<long long>>& waits) {
  std::vector<Waiting<On>> out;
  out.reserve(waits.size());
  for (const auto& [on, ranks] : waits) out.push_back(Waiting<On>{on, sorted_once(ranks)});
  return out;
}

class WaitGraph {
 public:
  WaitGraph(const Records& records, const std::vector<long long>& known);
  WaitFor find() const;

 private:
  void add(std::uint32_t node, long long rank, const StuckCall& stuck);
  void add_to_group(std::uint32_t node, long long rank, const std::string& call);
  void add_peer(std::uint32_t node, long long rank, const std::string& target, const std::string& comm);
  std::optional<std::uint32_t> node_of(long long rank) const;
  CycleStep step_of(std::uint32_t node) const;
  void list_cycles(const Digraph& graph, const std::vector<std::uint32_t>& component,
                   const std::vector<std::size_t>& sizes, const std::vector<bool>& cyclic, WaitFor& found) const;

  std::vector<long long> ranks_;  // the stuck ones, ascending: node i is ranks_[i]
  Digraph::Edges edges_;
  std::size_t node_count_ = 0;
  std::map<std::string, std::uint32_t> group_of_;  // a collective on the world: its node
  std::vector<std::string> group_calls_;
  std::vector<std::vector<long long>> group_members_;
  std::map<long long, std::vector<long long>> on_free_;
  std::map<std::uint32_t, std::vector<long long>> group_on_free_;  // by the group's node
  std::vector<long long> any_source_;
  std::map<std::string, std::vector<long long>> unplaced_;
};

WaitGraph::WaitGraph(const Records& records, const std::vector<long long>& known) : node_count_(records.size()) {
  ranks_.reserve(records.size());
  for (const auto& entry : records) ranks_.push_back(entry.first);
  std::uint32_t node = 0;
  for (const auto& [rank, record] : records) add(node++, rank, *record);
  // A collective on the world waits on every rank of the task that is not in it.
  for (const auto& [call, group] : group_of_) {
    const auto& members = group_members_[group - ranks_.size()];
    for (std::uint32_t r = 0; r < ranks_.size(); ++r) {
      if (!std::binary_search(members.begin(), members.end(), ranks_[r])) edges_.push_back({group, r});
    }
    for (long long rank : known) {
      if (!node_of(rank)) group_on_free_[group].push_back(rank);
    }
  }
}

void WaitGraph::add(std::uint32_t node, long long rank, const StuckCall& stuck) {
  if (std::string collective = group_call(stuck.call, stuck.request, stuck.peer); !collective.empty()) {
    if (on_world(stuck.comm)) {
      add_to_group(node, rank, collective);
    } else {
      unplaced_[collective + " on communicator " + stuck.comm + " (members unknown)"].push_back(rank);
    }
  } else if (stuck.peer.empty() && stuck.source.empty()) {
    unplaced_[stuck.call + ", no single peer"].push_back(rank);
  } else {
    for (const std::string* target : {&stuck.peer, &stuck.source}) add_peer(node, rank, *target, stuck.comm);
  }
}

void WaitGraph::add_to_group(std::uint32_t node, long long rank, const std::string& call) {
  auto [group, added] = group_of_.try_emplace(call, static_cast<std::uint32_t>(node_count_));
  if (added) {
    group_calls_.push_back(call);
    group_members_.emplace_back();
    ++node_count_;
  }
  group_members_[group->second - ranks_.size()].push_back(rank);
  edges_.push_back({node, group->second});
}

void WaitGraph::add_peer(std::uint32_t node, long long rank, const std::string& target, const std::string& comm) {
  if (target.empty() || target == "none") return;
  auto peer = number_of(target);
  if (target == "any") {
    any_source_.push_back(rank);
  } else if (!peer) {
    unplaced_["waiting on \"" + target + "\""].push_back(rank);
  } else if (!on_world(comm)) {
    unplaced_["waiting on rank " + target + " of communicator " + comm + " (no world rank)"].push_back(rank);
  } else if (auto index = node_of(*peer)) {
    edges_.push_back({node, *index});
  } else {
    on_free_[*peer].push_back(rank);
  }
}

std::optional<std::uint32_t> WaitGraph::node_of(long long rank) const {
  auto at = std::lower_bound(ranks_.begin(), ranks_.end(), rank);
  if (at == ranks_.end() || *at != rank) return std::nullopt;
  return static_cast<std::uint32_t>(at - ranks_.begin());
}

CycleStep WaitGraph::step_of(std::uint32_t node) const {
  if (node < ranks_.size()) return CycleStep{std::to_string(ranks_[node]), {ranks_[node]}};
  const auto& members = group_members_[node - ranks_.size()];
  return CycleStep{"[" + group_calls_[node - ranks_.size()] + " " + rank_ranges(members) + "]", members};
}

// One cycle per cyclic component, the first MAX_LISTED of them kept.
void WaitGraph::list_cycles(const Digraph& graph, const std::vector<std::uint32_t>& component,
                            const std::vector<std::size_t>& sizes, const std::vector<bool>& cyclic,
                            WaitFor& found) const {
  std::vector<bool> listed(graph.size(), false);
  for (std::uint32_t node = 0; node < graph.size(); ++node) {
    std::uint32_t c = component[node];
    if (!cyclic[c] || listed[c]) continue;
    listed[c] = true;
    if (++found.cycle_count > WaitFor::MAX_LISTED) continue;
    std::vector<std::uint32_t> cycle = cycle_through(node, graph, component);
    WaitFor::Cycle& kept = found.cycles.emplace_back();
    kept.cut = cycle.size() > WaitFor::MAX_LISTED + 1;
    for (std::size_t k = 0; k < cycle.size(); ++k) {
      if (!kept.cut || k < WaitFor::MAX_LISTED || k + 1 == cycle.size()) kept.steps.push_back(step_of(cycle[k]));
    }
    if (sizes[c] + 1 > cycle.size()) {
      for (std::uint32_t m = 0; m < ranks_.size(); ++m) {
        if (component[m] == c) kept.tangle.push_back(ranks_[m]);
      }
    }
  }
}

WaitFor WaitGraph::find() const {
  WaitFor found;
  const Digraph graph(node_count_, edges_);
  const std::vector<std::uint32_t> component = components(graph);
  std::vector<std::size_t> sizes(graph.size(), 0);  // by component
  for (std::uint32_t c : component) ++sizes[c];
  std::vector<bool> cyclic(graph.size(), false);  // by component
  for (std::uint32_t node = 0; node < graph.size(); ++node) {
    bool self = std::find(graph[node].begin(), graph[node].end(), node) != graph[node].end();
    if (sizes[component[node]] > 1 || self) cyclic[component[node]] = true;
  }
  list_cycles(graph, component, sizes, cyclic, found);

  // Whoever reaches a cycle by its edges waits on it.
  std::vector<bool> on_cycle(graph.size(), false);
  for (std::uint32_t node = 0; node < graph.size(); ++node) on_cycle[node] = cyclic[component[node]];
  const std::vector<bool> reached = reaching(Digraph(node_count_, edges_, true), on_cycle);
  for (std::uint32_t r = 0; r < ranks_.size(); ++r) {
    if (on_cycle[r]) {
      found.in_cycles.push_back(ranks_[r]);
    } else if (reached[r]) {
      found.waiting_on_cycle.push_back(ranks_[r]);
    }
  }
  found.on_free = listed(on_free_);
  for (const auto& [group, free] : group_on_free_) found.group_on_free.push_back({step_of(group).label, free});
  found.any_source = sorted_once(any_source_);
  found.unplaced = listed(unplaced_);
  return found;
}

}  // namespace

std::optional<long long> number_of(const std::string& text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

WaitFor find_waits(const std::vector<std::pair<long long, const StuckCall*>>& records,
                   const std::vector<long long>& known) {
  return WaitGraph(records, known).find();
}

}  // namespace corvane::receiver
