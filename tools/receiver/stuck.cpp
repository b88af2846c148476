// The tree is built anew at each redraw from the stacks interned as records arrive: ranks that share a stack share
// its frames, so the work per redraw is one pass over the ranks, whatever the depth of their stacks.
#include "receiver/stuck.h"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <optional>
#include <span>

#include "receiver/ledger.h"
#include "zvmpi/calls.h"
#include "zvmpi/stack_text.h"

namespace corvane::receiver {

namespace {

// More than a terminal can show: a tree of this many places is cut, and says how many it left out.
constexpr std::size_t MAX_TREE_LINES = 200;
constexpr std::size_t MAX_LISTED = 16;
// Longer than any stack the library writes; a longer value is not a stack of ours and is not decoded.
constexpr std::size_t MAX_STACK_TEXT = 4 * zvmpi::MAX_VALUE_BYTES;

// The call a rank is stuck in when it waits on a whole group rather than on a peer: a collective, a constructor,
// window synchronisation without a target, collective file I/O, or a wait on a request that a non-blocking
// collective started. The kinds are the interception library's own. Empty when the rank waits on peers.
std::string group_call(const std::string& call, const std::string& request, const std::string& peer) {
  if (zvmpi::starts_collective(request)) return request;
  auto kind = zvmpi::call_kind(call);
  if (kind && zvmpi::waits_on_group(*kind) && peer.empty()) return call;
  return {};
}

std::string text_of(const Json& record, const char* key) {
  if (!record.contains(key)) return {};
  const Json& value = record[key];
  return value.is_string() ? value.get<std::string>() : to_json_text(value);
}

std::optional<long long> number_of(const std::string& text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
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

void StuckRanks::note_rank(const std::string& task, long long rank, const std::string& port, const std::string& node) {
  Task& named = tasks_[task];
  named.known[rank] = Place{node, port};
  task_of_rank_[rank] = task;
  // A record that came before any status of its rank (attach posts its snapshots before its debug servers' ports)
  // joins the task the status names.
  if (auto unnamed = tasks_.find("-"); unnamed != tasks_.end() && task != "-") {
    if (auto record = unnamed->second.stuck.find(rank); record != unnamed->second.stuck.end()) {
      named.stuck[rank] = record->second;
      unnamed->second.stuck.erase(record);
    }
    if (unnamed->second.progressing.erase(rank) > 0) named.progressing.insert(rank);
  }
}

std::uint32_t StuckRanks::intern_frame(std::string frame) {
  auto [at, added] = frame_ids_.try_emplace(std::move(frame), static_cast<std::uint32_t>(frames_.size()));
  if (added) frames_.push_back(at->first);
  return at->second;
}

std::uint32_t StuckRanks::intern_path(const std::string& call, const std::string& stack) {
  auto known = stack_ids_.find(stack);
  std::uint32_t stack_id = 0;
  if (known != stack_ids_.end()) {
    stack_id = known->second;
  } else {
    std::vector<std::string> frames;
    if (stack.empty() || stack.size() > MAX_STACK_TEXT) {
      frames.emplace_back(stack.empty() ? "(no stack)" : "(stack too long)");
    } else {
      frames = zvmpi::decode_stack(stack);
    }
    std::vector<std::uint32_t> ids;
    ids.reserve(frames.size() + 1);
    for (auto& frame : frames) ids.push_back(intern_frame(std::move(frame)));
    stack_id = static_cast<std::uint32_t>(stacks_.size());
    stacks_.push_back(std::move(ids));
    stack_ids_.emplace(stack, stack_id);
  }
  std::uint32_t call_id = intern_frame(call.empty() ? "(no call)" : call);
  auto [path, added] =
      path_ids_.try_emplace((std::uint64_t{stack_id} << 32) | call_id, static_cast<std::uint32_t>(paths_.size()));
  if (added) {
    paths_.push_back(stacks_[stack_id]);
    paths_.back().push_back(call_id);
  }
  return path->second;
}

void StuckRanks::file_record(const Json& record) {
  if (!record.is_object()) return;
  auto rank = number_of(text_of(record, "rank"));
  if (!rank) return;
  auto task = task_of_rank_.find(*rank);
  Task& filed = tasks_[task == task_of_rank_.end() ? "-" : task->second];
  std::string state = text_of(record, "state");
  if (state == "progressing") {
    filed.stuck.erase(*rank);
    filed.progressing.insert(*rank);
    return;
  }
  filed.progressing.erase(*rank);
  Stuck stuck;
  stuck.snapshot = record.contains("snapshot");
  stuck.call = text_of(record, "call");
  stuck.peer = text_of(record, "peer");
  stuck.source = text_of(record, "source");
  stuck.comm = text_of(record, "comm");
  stuck.request = text_of(record, "request");
  // The stack is the longest value by far: read in place.
  static const std::string no_stack;
  // As a string: older JSON libraries look keys up by the key type only.
  static const std::string stack_key(zvmpi::STACK_KEY);
  auto stack = record.find(stack_key);
  stuck.path = intern_path(
      stuck.call, stack != record.end() && stack->is_string() ? stack->get_ref<const std::string&>() : no_stack);
  filed.stuck[*rank] = std::move(stuck);
}

std::string StuckRanks::attach_line(const Task& task, long long rank) const {
  auto place = task.known.find(rank);
  if (place == task.known.end() || !number_of(place->second.port)) {
    return "attach rank " + std::to_string(rank) + ": no debug server port known";
  }
  const std::string& node = place->second.node.empty() ? "NODE" : place->second.node;
  bool ipv6 = node.find(':') != std::string::npos;
  return "attach rank " + std::to_string(rank) + ": lldb -o \"gdb-remote " + (ipv6 ? "[" + node + "]" : node) + ":" +
         place->second.port + "\"";
}

std::string StuckRanks::render_tree(const Task& task) const {
  // The tree holds each distinct path once, with the paths that pass through each node; a node's ranks are those of
  // its paths, gathered only for the lines that are written.
  std::unordered_map<std::uint32_t, std::vector<long long>> ranks_of_path;
  std::vector<std::uint32_t> order;  // paths by their lowest rank
  for (const auto& [rank, stuck] : task.stuck) {
    auto [at, added] = ranks_of_path.try_emplace(stuck.path);
    if (added) order.push_back(stuck.path);
    at->second.push_back(rank);  // ranks come in ascending order
  }
  struct Node {
    std::uint32_t frame;
    std::vector<std::uint32_t> children;
    std::vector<std::uint32_t> paths;
    std::size_t ranks = 0;
  };
  std::vector<Node> nodes{Node{UINT32_MAX, {}, {}, 0}};
  std::unordered_map<std::uint64_t, std::uint32_t> child_of;  // (parent << 32 | frame) -> child
  for (std::uint32_t path : order) {
    std::uint32_t at = 0;
    for (std::uint32_t frame : paths_[path]) {
      auto [child, added] =
          child_of.try_emplace((std::uint64_t{at} << 32) | frame, static_cast<std::uint32_t>(nodes.size()));
      if (added) {
        nodes[at].children.push_back(child->second);
        nodes.push_back(Node{frame, {}, {}, 0});
      }
      at = child->second;
      nodes[at].paths.push_back(path);
      nodes[at].ranks += ranks_of_path[path].size();
    }
  }
  auto ranks_of = [&](const Node& node) {
    std::vector<long long> ranks;
    ranks.reserve(node.ranks);
    for (std::uint32_t path : node.paths) {
      const auto& more = ranks_of_path[path];
      auto middle = ranks.insert(ranks.end(), more.begin(), more.end());
      std::inplace_merge(ranks.begin(), middle, ranks.end());
    }
    return ranks;
  };

  std::string out;
  std::size_t lines = 0, left_out = 0;
  std::vector<std::pair<std::uint32_t, std::size_t>> todo;  // node, depth
  for (auto child = nodes[0].children.rbegin(); child != nodes[0].children.rend(); ++child) todo.push_back({*child, 0});
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (lines >= MAX_TREE_LINES) {
      ++left_out;
      continue;
    }
    std::string indent(4 + 2 * depth, ' ');
    std::string line = frames_[nodes[node].frame];
    // A run of frames that every rank of the node passes through reads as one line.
    while (nodes[node].children.size() == 1 && nodes[nodes[node].children.front()].ranks == nodes[node].ranks) {
      node = nodes[node].children.front();
      line += " > " + frames_[nodes[node].frame];
    }
    const Node& end = nodes[node];
    std::vector<long long> ranks = ranks_of(end);
    out += indent + line + "  [" + rank_ranges(ranks) + "]\n";
    ++lines;
    if (end.children.empty()) out += indent + "  " + attach_line(task, ranks.front()) + "\n";
    for (auto child = end.children.rbegin(); child != end.children.rend(); ++child) todo.push_back({*child, depth + 1});
  }
  if (left_out > 0) out += "    ... " + std::to_string(left_out) + " more places\n";
  return out;
}

std::string StuckRanks::render_graph(const Task& task) const {
  std::vector<long long> ranks;
  ranks.reserve(task.stuck.size());
  for (const auto& entry : task.stuck) ranks.push_back(entry.first);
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
  for (const auto& [rank, stuck] : task.stuck) {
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
    for (const auto& [rank, place] : task.known) {
      if (!index_of(rank)) group_waits_on_free[group].push_back(rank);
    }
  }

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
    if (++cycles > MAX_LISTED) continue;
    std::vector<std::uint32_t> cycle = cycle_through(node, edges, component);
    std::string line;
    for (std::size_t k = 0; k < cycle.size(); ++k) {
      if (k > 0) line += " -> ";
      if (k == MAX_LISTED && cycle.size() > MAX_LISTED + 1) {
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
  if (cycles > MAX_LISTED) out += "    ... " + std::to_string(cycles - MAX_LISTED) + " more cycles\n";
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
  if (!on_cycle.empty()) out += "    waiting on a cycle: " + rank_ranges(on_cycle) + "\n";

  std::size_t listed = 0;
  for (const auto& [peer, waiting] : waits_on_free) {
    if (listed++ == MAX_LISTED) {
      out += "    ... " + std::to_string(waits_on_free.size() - MAX_LISTED) + " more ranks that are not stuck\n";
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
    if (listed++ == MAX_LISTED) {
      out += "    ... " + std::to_string(elsewhere.size() - MAX_LISTED) + " more waits the graph cannot place\n";
      break;
    }
    out += "    " + what + ": " + ranges(waiting) + "\n";
  }
  return out;
}

std::string StuckRanks::render() const {
  std::string out;
  for (const auto& [name, task] : tasks_) {
    if (task.stuck.empty() && task.progressing.empty()) continue;
    std::size_t seen = 0;
    for (const auto& entry : task.stuck) seen += entry.second.snapshot ? 1 : 0;
    out += "  task " + name + ": " + std::to_string(task.stuck.size()) + " ranks stuck";
    if (seen > 0) out += " (" + std::to_string(seen) + " seen in snapshots)";
    out += "\n";
    if (!task.stuck.empty()) {
      out += render_tree(task);
      out += render_graph(task);
    }
    if (!task.progressing.empty()) {
      out += "    progressing at the snapshots: " +
             rank_ranges(std::vector<long long>(task.progressing.begin(), task.progressing.end())) + "\n";
    }
  }
  return out.empty() ? out : "\nStuck ranks\n" + out;
}

}  // namespace corvane::receiver
