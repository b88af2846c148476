// Tarjan's components and a breadth-first search for the shortest cycle through each: both without recursion and on
// adjacency lists in one array, so that a job of a hundred thousand ranks in one ring takes linear time and memory.
#include "receiver/wait_graph.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <numeric>
#include <span>

#include "receiver/ledger.h"
#include "zvmpi/calls.h"

namespace corvane::receiver {

namespace {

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

std::string ranges(std::vector<long long> ranks) {
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  return rank_ranges(ranks);
}

// Adjacency lists in one array: a graph of a hundred thousand ranks takes two allocations, not one per rank.
class Graph {
 public:
  using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // reversed: each edge from its head to its tail. Each node's edges keep their order in edges.
  Graph(std::size_t nodes, const Edges& edges, bool reversed = false) : offsets_(nodes + 1, 0), targets_(edges.size()) {
    for (auto [from, to] : edges) ++offsets_[(reversed ? to : from) + 1];
    std::partial_sum(offsets_.begin(), offsets_.end(), offsets_.begin());
    std::vector<std::uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
    for (auto [from, to] : edges) targets_[fill[reversed ? to : from]++] = reversed ? from : to;
  }
  std::size_t size() const { return offsets_.size() - 1; }
  std::span<const std::uint32_t> operator[](std::uint32_t node) const {
    return {targets_.data() + offsets_[node], targets_.data() + offsets_[node + 1]};
  }

 private:
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> targets_;
};

// Strongly connected components; each node's component number.
std::vector<std::uint32_t> components(const Graph& edges) {
  // Tarjan's algorithm without recursion: a wait-for chain can be as long as the job has ranks.
  const std::uint32_t none = UINT32_MAX;
  std::size_t n = edges.size();
  std::vector<std::uint32_t> index(n, none), low(n, 0), component(n, none), stack;
  std::vector<std::pair<std::uint32_t, std::size_t>> calls;
  std::vector<bool> on_stack(n, false);
  std::uint32_t next_index = 0, next_component = 0;
  for (std::uint32_t start = 0; start < n; ++start) {
    if (index[start] != none) continue;
    calls.push_back({start, 0});
    while (!calls.empty()) {
      auto& [node, edge] = calls.back();
      if (edge == 0 && index[node] == none) {
        index[node] = low[node] = next_index++;
        stack.push_back(node);
        on_stack[node] = true;
      }
      if (edge < edges[node].size()) {
        std::uint32_t next = edges[node][edge++];
        if (index[next] == none) {
          calls.push_back({next, 0});
        } else if (on_stack[next]) {
          low[node] = std::min(low[node], index[next]);
        }
        continue;
      }
      if (low[node] == index[node]) {
        std::uint32_t member;
        do {
          member = stack.back();
          stack.pop_back();
          on_stack[member] = false;
          component[member] = next_component;
        } while (member != node);
        ++next_component;
      }
      std::uint32_t done = node;
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
    }
  }
  return component;
}

// The shortest way from start back to itself through nodes of its component.
std::vector<std::uint32_t> cycle_through(std::uint32_t start, const Graph& edges,
                                         const std::vector<std::uint32_t>& component) {
  std::vector<std::uint32_t> parent(edges.size(), UINT32_MAX);
  std::vector<std::uint32_t> queue{start};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    std::uint32_t node = queue[head];
    for (std::uint32_t next : edges[node]) {
      if (component[next] != component[start]) continue;
      if (next == start) {
        std::vector<std::uint32_t> cycle{start};
        for (std::uint32_t at = node; at != start; at = parent[at]) cycle.push_back(at);
        std::reverse(cycle.begin() + 1, cycle.end());
        cycle.push_back(start);
        return cycle;
      }
      if (parent[next] != UINT32_MAX || next == start) continue;
      parent[next] = node;
      queue.push_back(next);
    }
  }
  return {};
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
  WaitFor found;
  std::vector<long long> ranks;
  ranks.reserve(records.size());
  for (const auto& entry : records) ranks.push_back(entry.first);
  auto index_of = [&](long long rank) -> std::optional<std::uint32_t> {
    auto at = std::lower_bound(ranks.begin(), ranks.end(), rank);
    if (at == ranks.end() || *at != rank) return std::nullopt;
    return static_cast<std::uint32_t>(at - ranks.begin());
  };

  Graph::Edges edge_list;
  std::size_t node_count = ranks.size();
  std::map<std::string, std::uint32_t> group_of;  // a collective on the world: its node
  std::vector<std::string> group_calls;
  std::vector<std::vector<long long>> group_members;
  std::map<long long, std::vector<long long>> waits_on_free;  // a rank that is not stuck: who waits on it
  std::vector<long long> any_source;
  std::map<std::string, std::vector<long long>> elsewhere;  // what the records cannot place in the graph

  std::uint32_t i = 0;
  for (const auto& [rank, record] : records) {
    const StuckCall& stuck = *record;
    if (std::string collective = group_call(stuck.call, stuck.request, stuck.peer); !collective.empty()) {
      if (!on_world(stuck.comm)) {
        elsewhere[collective + " on communicator " + stuck.comm + " (members unknown)"].push_back(rank);
      } else {
        auto [group, added] = group_of.try_emplace(collective, static_cast<std::uint32_t>(node_count));
        if (added) {
          group_calls.push_back(collective);
          group_members.emplace_back();
          ++node_count;
        }
        group_members[group->second - ranks.size()].push_back(rank);
        edge_list.push_back({i, group->second});
      }
    } else if (stuck.peer.empty() && stuck.source.empty()) {
      elsewhere[stuck.call + ", no single peer"].push_back(rank);
    } else {
      for (const std::string* target : {&stuck.peer, &stuck.source}) {
        if (target->empty() || *target == "none") continue;
        auto peer = number_of(*target);
        if (*target == "any") {
          any_source.push_back(rank);
        } else if (!peer) {
          elsewhere["waiting on \"" + *target + "\""].push_back(rank);
        } else if (!on_world(stuck.comm)) {
          elsewhere["waiting on rank " + *target + " of communicator " + stuck.comm + " (no world rank)"].push_back(
              rank);
        } else if (auto index = index_of(*peer)) {
          edge_list.push_back({i, *index});
        } else {
          waits_on_free[*peer].push_back(rank);
        }
      }
    }
    ++i;
  }
  // A collective on the world waits on every rank of the task that is not in it.
  std::map<std::uint32_t, std::vector<long long>> group_waits_on_free;
  for (const auto& [call, group] : group_of) {
    const auto& members = group_members[group - ranks.size()];
    for (std::uint32_t r = 0; r < ranks.size(); ++r) {
      if (!std::binary_search(members.begin(), members.end(), ranks[r])) edge_list.push_back({group, r});
    }
    for (long long rank : known) {
      if (!index_of(rank)) group_waits_on_free[group].push_back(rank);
    }
  }

  auto step_of = [&](std::uint32_t node) {
    if (node < ranks.size()) return CycleStep{std::to_string(ranks[node]), {ranks[node]}};
    const auto& members = group_members[node - ranks.size()];
    return CycleStep{"[" + group_calls[node - ranks.size()] + " " + rank_ranges(members) + "]", members};
  };
  auto label = [&](std::uint32_t node) {
    if (node < ranks.size()) return std::to_string(ranks[node]);
    return "[" + group_calls[node - ranks.size()] + " " + rank_ranges(group_members[node - ranks.size()]) + "]";
  };
  const Graph edges(node_count, edge_list);
  std::vector<std::uint32_t> component = components(edges);
  std::vector<std::size_t> sizes(edges.size(), 0);
  for (std::uint32_t c : component) ++sizes[c];
  std::vector<bool> cyclic(edges.size(), false);  // by component
  for (std::uint32_t node = 0; node < edges.size(); ++node) {
    bool self = std::find(edges[node].begin(), edges[node].end(), node) != edges[node].end();
    if (sizes[component[node]] > 1 || self) cyclic[component[node]] = true;
  }

  std::string out;
  std::vector<bool> written(edges.size(), false);
  std::size_t cycles = 0;
  for (std::uint32_t node = 0; node < edges.size(); ++node) {
    std::uint32_t c = component[node];
    if (!cyclic[c] || written[c]) continue;
    written[c] = true;
    if (++cycles > WaitFor::MAX_LISTED) continue;
    std::vector<std::uint32_t> cycle = cycle_through(node, edges, component);
    WaitFor::Cycle& kept = found.cycles.emplace_back();
    kept.cut = cycle.size() > WaitFor::MAX_LISTED + 1;
    for (std::size_t k = 0; k < cycle.size(); ++k) {
      if (!kept.cut || k < WaitFor::MAX_LISTED || k + 1 == cycle.size()) kept.steps.push_back(step_of(cycle[k]));
    }
    std::string line;
    for (std::size_t k = 0; k < cycle.size(); ++k) {
      if (k > 0) line += " -> ";
      if (k == WaitFor::MAX_LISTED && cycle.size() > WaitFor::MAX_LISTED + 1) {
        line += "... -> " + label(cycle.back());
        break;
      }
      line += label(cycle[k]);
    }
    out += "    wait-for cycle: " + line + "\n";
    if (sizes[c] + 1 > cycle.size()) {
      std::vector<long long> members;
      for (std::uint32_t m = 0; m < ranks.size(); ++m) {
        if (component[m] == c) members.push_back(ranks[m]);
      }
      out += "      all that wait on each other there: " + rank_ranges(members) + "\n";
    }
  }
  if (cycles > WaitFor::MAX_LISTED) out += "    ... " + std::to_string(cycles - WaitFor::MAX_LISTED) + " more cycles\n";
  if (cycles == 0) out += "    no wait-for cycle\n";

  // Whoever reaches a cycle by its edges waits on it.
  const Graph waiters(node_count, edge_list, true);
  std::vector<bool> reached(edges.size(), false);
  std::vector<std::uint32_t> queue;
  for (std::uint32_t node = 0; node < edges.size(); ++node) {
    if (cyclic[component[node]]) {
      reached[node] = true;
      queue.push_back(node);
    }
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    for (std::uint32_t waiter : waiters[queue[head]]) {
      if (!reached[waiter]) {
        reached[waiter] = true;
        queue.push_back(waiter);
      }
    }
  }
  std::vector<long long> on_cycle;
  for (std::uint32_t r = 0; r < ranks.size(); ++r) {
    if (reached[r] && !cyclic[component[r]]) on_cycle.push_back(ranks[r]);
  }
  for (std::uint32_t r = 0; r < ranks.size(); ++r) {
    if (cyclic[component[r]]) found.in_cycles.push_back(ranks[r]);
  }
  found.waiting_on_cycle = on_cycle;
  if (!on_cycle.empty()) out += "    waiting on a cycle: " + rank_ranges(on_cycle) + "\n";

  std::size_t listed = 0;
  for (const auto& [peer, waiting] : waits_on_free) {
    if (listed++ == WaitFor::MAX_LISTED) {
      out += "    ... " + std::to_string(waits_on_free.size() - WaitFor::MAX_LISTED) + " more ranks that are not stuck\n";
      break;
    }
    out += "    waiting on " + std::to_string(peer) + ", which is not stuck: " + ranges(waiting) + "\n";
  }
  for (const auto& [group, free] : group_waits_on_free) {
    out += "    " + label(group) + " waiting on ranks that are not stuck: " + rank_ranges(free) + "\n";
  }
  if (!any_source.empty()) out += "    waiting on any source: " + ranges(any_source) + "\n";
  listed = 0;
  for (const auto& [what, waiting] : elsewhere) {
    if (listed++ == WaitFor::MAX_LISTED) {
      out += "    ... " + std::to_string(elsewhere.size() - WaitFor::MAX_LISTED) + " more waits the graph cannot place\n";
      break;
    }
    out += "    " + what + ": " + ranges(waiting) + "\n";
  }
  found.text = std::move(out);
  return found;
}

}  // namespace corvane::receiver
