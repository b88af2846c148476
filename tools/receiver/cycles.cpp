// Tarjan's components and a breadth-first search for the shortest cycle through each: a wait-for chain can be as
// long as the job has ranks, so neither recurses.
#include "receiver/cycles.h"

#include <algorithm>
#include <numeric>

namespace corvane::receiver {

namespace {

// Stands for "no index yet", "no component yet" and "no parent yet", so a graph must have fewer
// than UINT32_MAX nodes.
constexpr std::uint32_t NONE = UINT32_MAX;

}  // namespace

Digraph::Digraph(std::size_t nodes, const Edges& edges, bool reversed)
    : offsets_(nodes + 1, 0), targets_(edges.size()) {
  // Each node's edges are counted one slot further on, so that the running sum leaves at
  // offsets_[v] the start of v's targets. With 3 nodes and the edges 0-1, 0-2, 2-0 the counts
  // 0,2,0,1 become 0,2,2,3: node 1 has the empty range from 2 to 2.
  for (auto [from, to] : edges) ++offsets_[(reversed ? to : from) + 1];
  std::partial_sum(offsets_.begin(), offsets_.end(), offsets_.begin());
  // The next free slot of each node. It is a copy, because offsets_ must keep the starts.
  std::vector<std::uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
  for (auto [from, to] : edges) targets_[fill[reversed ? to : from]++] = reversed ? from : to;
}

std::vector<std::uint32_t> components(const Digraph& graph) {
  std::size_t n = graph.size();
  std::vector<std::uint32_t> index(n, NONE), low(n, 0), component(n, NONE), stack;
  std::vector<std::pair<std::uint32_t, std::size_t>> calls;
  std::vector<bool> on_stack(n, false);
  std::uint32_t next_index = 0, next_component = 0;
  for (std::uint32_t start = 0; start < n; ++start) {
    if (index[start] != NONE) continue;
    calls.push_back({start, 0});
    while (!calls.empty()) {
      // These references point into calls, so they dangle once push_back or pop_back has run: the
      // push below is followed by nothing that uses them, and done copies node before the pop.
      auto& [node, edge] = calls.back();
      if (edge == 0 && index[node] == NONE) {
        index[node] = low[node] = next_index++;
        stack.push_back(node);
        on_stack[node] = true;
      }
      if (edge < graph[node].size()) {
        std::uint32_t next = graph[node][edge++];
        if (index[next] == NONE) {
          calls.push_back({next, 0});
        } else if (on_stack[next]) {
          low[node] = std::min(low[node], index[next]);
        }
        continue;
      }
      // No edge led from here to an older node still on the stack, so this node and everything
      // above it form one component.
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
      // What a recursive call would do on return: the caller takes over the lowest index its child
      // reached.
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
    }
  }
  return component;
}

std::vector<std::uint32_t> cycle_through(std::uint32_t start, const Digraph& graph,
                                         const std::vector<std::uint32_t>& component) {
  std::vector<std::uint32_t> parent(graph.size(), NONE);
  std::vector<std::uint32_t> queue{start};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    std::uint32_t node = queue[head];
    for (std::uint32_t next : graph[node]) {
      // A way back to start cannot leave its component, so other nodes are not worth a visit.
      if (component[next] != component[start]) continue;
      // The search goes by distance, so the first edge back to start closes a shortest cycle. A
      // node with an edge to itself gives start, start.
      if (next == start) {
        std::vector<std::uint32_t> cycle{start};
        for (std::uint32_t at = node; at != start; at = parent[at]) cycle.push_back(at);
        // Parents lead backwards: for 0-1-2-0 the list is 0,2,1 here and becomes 0,1,2 before
        // start is added again.
        std::reverse(cycle.begin() + 1, cycle.end());
        cycle.push_back(start);
        return cycle;
      }
      if (parent[next] != NONE) continue;
      parent[next] = node;
      queue.push_back(next);
    }
  }
  return {};
}

std::vector<bool> reaching(const Digraph& reversed, std::vector<bool> marked) {
  std::vector<std::uint32_t> queue;
  for (std::uint32_t node = 0; node < marked.size(); ++node) {
    if (marked[node]) queue.push_back(node);
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    // In the reversed graph a node's targets are the nodes that point to it in the original one.
    for (std::uint32_t from : reversed[queue[head]]) {
      if (!marked[from]) {
        marked[from] = true;
        queue.push_back(from);
      }
    }
  }
  return marked;
}

}  // namespace corvane::receiver
