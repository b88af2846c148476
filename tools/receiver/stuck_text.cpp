/*
 * Turns the task pictures into indented text for the terminal. Each picture gives a line of
 * counts, its tree and its wait-for view; the tree is walked depth first with an explicit stack,
 * so deep stacks cost no recursion. Nothing is kept between calls.
 */
#include "receiver/stuck_text.h"

#include "receiver/ledger.h"
#include "receiver/wait_text.h"

namespace corvane::receiver {

namespace {

std::string tree_text(const std::vector<TreeNode>& nodes) {
  std::string out;
  std::size_t lines = 0, left_out = 0;
  std::vector<std::pair<std::uint32_t, std::size_t>> todo;  // node, depth
  // Pushed in reverse because the last one pushed is popped first: children print in their stored
  // order.
  for (auto child = nodes[0].children.rbegin(); child != nodes[0].children.rend(); ++child) todo.push_back({*child, 0});
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    // Children of a place cut here are never pushed, so left_out counts the places still waiting,
    // not those below them.
    if (lines >= MAX_TREE_LINES) {
      ++left_out;
      continue;
    }
    std::string indent(4 + 2 * depth, ' ');
    std::string line = nodes[node].frame;
    // A run of frames that every rank of the node passes through reads as one line.
    while (nodes[node].children.size() == 1 &&
           nodes[nodes[node].children.front()].ranks.size() == nodes[node].ranks.size()) {
      // A child's ranks are a subset of its parent's, so equal counts mean the same ranks.
      node = nodes[node].children.front();
      line += " > " + nodes[node].frame;
    }
    const TreeNode& end = nodes[node];
    if (end.leaf && end.progressing == end.ranks.size()) line += " (progressing)";
    out += indent + line + "  [" + rank_ranges(end.ranks) + "]\n";
    ++lines;
    if (end.children.empty()) out += indent + "  " + end.attach + "\n";
    // Depth grows per printed line, not per frame, since a folded run takes one level.
    for (auto child = end.children.rbegin(); child != end.children.rend(); ++child) todo.push_back({*child, depth + 1});
  }
  if (left_out > 0) out += "    ... " + std::to_string(left_out) + " more places\n";
  return out;
}

}  // namespace

std::string stuck_text(const std::vector<TaskPicture>& pictures) {
  std::string out;
  for (const TaskPicture& task : pictures) {
    out += "  task " + task.task + ": " + std::to_string(task.stuck) + " ranks stuck";
    if (task.seen_in_snapshots > 0) out += " (" + std::to_string(task.seen_in_snapshots) + " seen in snapshots)";
    if (task.progressing > 0) out += ", " + std::to_string(task.progressing) + " progressing";
    out += "\n" + tree_text(task.nodes) + wait_text(task.waits);
    if (!task.progressing_ranks.empty()) {
      out += "    progressing at the snapshots: " + rank_ranges(task.progressing_ranks) + "\n";
    }
  }
  return out.empty() ? out : "\nStuck ranks\n" + out;
}

}  // namespace corvane::receiver
