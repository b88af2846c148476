// The graph algorithms of the wait-for view: adjacency lists in one array, strongly connected components, the
// shortest cycle through a node and who reaches a set of nodes. All without recursion, in linear time and memory,
// so that a job of a hundred thousand ranks in one ring is no harder than a few.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace corvane::receiver {

// Two allocations for the whole graph, not one per node.
class Digraph {
 public:
  using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // reversed: each edge from its head to its tail. Each node's edges keep their order in edges.
  Digraph(std::size_t nodes, const Edges& edges, bool reversed = false);
  std::size_t size() const { return offsets_.size() - 1; }
  std::span<const std::uint32_t> operator[](std::uint32_t node) const {
    return {targets_.data() + offsets_[node], targets_.data() + offsets_[node + 1]};
  }

 private:
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> targets_;
};

// Each node's strongly connected component, numbered from 0.
std::vector<std::uint32_t> components(const Digraph& graph);

// The shortest way from start back to itself through nodes of its component, start first and last; empty when
// there is none.
std::vector<std::uint32_t> cycle_through(std::uint32_t start, const Digraph& graph,
                                         const std::vector<std::uint32_t>& component);

// Which nodes reach a marked node along the edges of the graph that reversed is the reverse of (marked ones too).
std::vector<bool> reaching(const Digraph& reversed, std::vector<bool> marked);

}  // namespace corvane::receiver
