// Hand-written: the writer is a few lines of text, and Graphviz's own graph API would need the library in every
// caller of --dot, which the picture's DOT file is meant to be readable without.
#include "receiver/dot_picture.h"

#include <algorithm>
#include <map>

#include "receiver/ledger.h"
#include "receiver/wait_text.h"
#include "startup/escape.h"
#include "startup/utf8.h"

namespace corvane::receiver {

namespace {

constexpr std::size_t MAX_LABEL_BYTES = 240;
constexpr const char* CYCLE_RED = "#c62828";
constexpr const char* WAITING_ORANGE = "#ef6c00";
constexpr const char* PROGRESS_GREEN = "#2e7d32";
const std::string ARROW = " \xE2\x86\x92 ";  // U+2192

// Both lists must be in ascending order, or set_intersection misses ranks.
std::vector<long long> common(const std::vector<long long>& sorted, const std::vector<long long>& others) {
  std::vector<long long> out;
  std::set_intersection(sorted.begin(), sorted.end(), others.begin(), others.end(), std::back_inserter(out));
  return out;
}

std::string count_of(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Draws one task as one cluster. The index in the prefix keeps node names of different tasks
// apart, as DOT has one name space for the whole graph. An instance is good for one write(), since
// left_out_ is not reset.
class Writer {
 public:
  Writer(const TaskPicture& picture, std::size_t index, std::size_t& budget)
      : picture_(picture), prefix_("t" + std::to_string(index) + "n"), budget_(budget) {}

  std::string write() {
    const auto& nodes = picture_.nodes;
    std::string title = "task " + picture_.task;
    std::string summary = count_of(picture_.stuck, "rank stuck", "ranks stuck");
    if (picture_.progressing > 0) summary += ", " + count_of(picture_.progressing, "rank progressing", "ranks progressing");
    std::string out = "  subgraph cluster_" + prefix_ + " {\n    label=" + dot_quoted(title) +
                      "; labeljust=l; fontsize=14; style=rounded; color=\"#9e9e9e\";\n";
    std::vector<std::string> root_lines{summary};
    for (const auto& cycle : picture_.waits.cycles) root_lines.push_back("wait-for cycle: " + cycle_line(cycle, ARROW));
    if (picture_.waits.cycles.empty()) root_lines.push_back("no wait-for cycle");
    std::string root_label = dot_quoted_lines(root_lines);
    out += "    " + id(0) + " [label=" + root_label + ", shape=box, style=\"rounded,filled\", fillcolor=\"#e3f2fd\"];\n";
    drawn_.assign(nodes.size(), false);
    // The root is drawn without being charged to the budget, so even a task that comes after the
    // budget ran out shows its summary and its cycles. The picture must have at least this one
    // node.
    drawn_[0] = true;
    // An explicit stack instead of recursion. Children are pushed last to first, so they are
    // popped first to last and the tree is written depth first in its own order.
    std::vector<std::uint32_t> todo(nodes[0].children.rbegin(), nodes[0].children.rend());
    while (!todo.empty()) {
      std::uint32_t node = todo.back();
      todo.pop_back();
      // The budget never grows again, and children are pushed only once their parent is drawn, so
      // an edge never starts at a node that was left out.
      if (budget_ == 0) {
        ++left_out_;
        continue;
      }
      --budget_;
      drawn_[node] = true;
      out += "    " + node_line(node) + "    " + edge_line(node);
      for (auto child = nodes[node].children.rbegin(); child != nodes[node].children.rend(); ++child) {
        todo.push_back(*child);
      }
    }
    if (left_out_ > 0) {
      out += "    " + prefix_ + "more [label=" + dot_quoted_lines({count_of(left_out_, "more frame", "more frames") + " not drawn"}) +
             ", shape=note];\n    " + id(0) + " -> " + prefix_ + "more [style=dotted];\n";
    }
    // Must come after the loop: leaf_of asks drawn_ which leaves made it into the picture.
    out += cycle_edges();
    return out + "  }\n";
  }

 private:
  std::string id(std::uint32_t node) const { return prefix_ + std::to_string(node); }

  // Joins lines into one quoted string. Each is quoted and cut to length on its own, then loses
  // its outer quotation marks, and the DOT line break \n is put between them afterwards, so that
  // it is not escaped itself. The opening mark comes with the first line, so lines must not be
  // empty.
  static std::string dot_quoted_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
      std::string quoted = dot_quoted(line);
      out += (out.empty() ? "\"" : "\\n") + quoted.substr(1, quoted.size() - 2);
    }
    return out + "\"";
  }

  std::string node_line(std::uint32_t index) const {
    const TreeNode& node = picture_.nodes[index];
    std::vector<std::string> lines{node.frame};
    std::string style = "rounded,filled", fill = "#f5f5f5", colour = "#616161", width = "1";
    // Green only if every rank at this leaf progresses; a leaf with both kinds is drawn as a stuck
    // one.
    if (node.leaf && node.progressing == node.ranks.size()) {
      lines.push_back("progressing: " + rank_ranges(node.ranks));
      style = "rounded,filled,dashed", fill = "#e8f5e9", colour = PROGRESS_GREEN, width = "2";
    } else if (node.leaf) {
      auto in_cycle = common(node.ranks, picture_.waits.in_cycles);
      auto waiting = common(node.ranks, picture_.waits.waiting_on_cycle);
      if (!in_cycle.empty()) lines.push_back("in a wait-for cycle: " + rank_ranges(in_cycle));
      if (!waiting.empty()) lines.push_back("waiting on the cycle: " + rank_ranges(waiting));
      fill = "#fff3e0";
      // The order decides the colour of a leaf that has both kinds of ranks: red is set last and
      // wins, while both text lines stay.
      if (!waiting.empty()) fill = "#ffe0b2", colour = WAITING_ORANGE, width = "2";
      if (!in_cycle.empty()) fill = "#ffcdd2", colour = CYCLE_RED, width = "2.5";
    }
    return id(index) + " [label=" + dot_quoted_lines(lines) + ", style=\"" + style + "\", fillcolor=\"" + fill +
           "\", color=\"" + colour + "\", penwidth=" + width + "];\n";
  }

  // The edge into a node from its parent.
  std::string edge_line(std::uint32_t index) const {
    const TreeNode& node = picture_.nodes[index];
    std::vector<std::string> label{rank_ranges(node.ranks) + " (" + std::to_string(node.ranks.size()) + ")"};
    std::string style;
    // With ranks 0 to 4, of which 2 progress, the label reads "0-4 (5)" and "2 progressing" in the
    // default style; dashed green needs all 5.
    if (node.progressing == node.ranks.size()) {
      style = ", style=dashed, color=\"" + std::string(PROGRESS_GREEN) + "\", fontcolor=\"" + PROGRESS_GREEN + "\"";
    } else if (node.progressing > 0) {
      label.push_back(std::to_string(node.progressing) + " progressing");
    }
    return id(node.parent) + " -> " + id(index) + " [label=" + dot_quoted_lines(label) + style + "];\n";
  }

  // A cycle's steps joined leaf to leaf; steps between the same two leaves share one edge.
  std::string cycle_edges() const {
    // Keyed by the pair of leaves, so that several steps between them add lines to one edge. The
    // map's order also makes the same picture give the same text.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::string>> between;
    for (const auto& cycle : picture_.waits.cycles) {
      for (std::size_t k = 0; k + 1 < cycle.steps.size(); ++k) {
        const CycleStep& from = cycle.steps[k];
        const CycleStep& to = cycle.steps[k + 1];
        auto from_leaf = leaf_of(from), to_leaf = leaf_of(to);
        if (!from_leaf || !to_leaf) continue;
        // In a cut cycle the gap lies before the last step: with four steps a, b, c, d the pair at
        // k = 2 is written as c, then "...", then d.
        bool skipped = cycle.cut && k + 2 == cycle.steps.size();
        between[{*from_leaf, *to_leaf}].push_back(from.label + ARROW + (skipped ? "..." + ARROW : "") + to.label);
      }
    }
    std::string out;
    for (const auto& [leaves, steps] : between) {
      std::vector<std::string> lines{"waits for:"};
      lines.insert(lines.end(), steps.begin(), steps.end());
      // An external label and no say in the ranks: Graphviz 2.42 corrupts its heap freeing the layout of labelled
      // edges that do not constrain it.
      out += "    " + id(leaves.first) + " -> " + id(leaves.second) + " [xlabel=" + dot_quoted_lines(lines) +
             ", color=\"" + CYCLE_RED +
             "\", fontcolor=\"" + CYCLE_RED + "\", penwidth=2.5, style=bold, constraint=false];\n";
    }
    return out;
  }

  // The leaf where the step's first rank stands. None for a step without ranks, a rank without a
  // leaf, or a leaf beyond the budget: an edge to an undeclared name would make Graphviz add a
  // bare node.
  std::optional<std::uint32_t> leaf_of(const CycleStep& step) const {
    if (step.ranks.empty()) return std::nullopt;
    auto leaf = picture_.leaf_of.find(step.ranks.front());
    if (leaf == picture_.leaf_of.end() || !drawn_[leaf->second]) return std::nullopt;
    return leaf->second;
  }

  const TaskPicture& picture_;
  const std::string prefix_;
  // Shared with the writers of the other tasks: what one draws is no longer there for the next.
  std::size_t& budget_;
  std::vector<bool> drawn_;
  std::size_t left_out_ = 0;
};

}  // namespace

// The text is cut before the DOT escapes are added, so the cut cannot split an escape or an
// entity. The result may therefore be longer than MAX_LABEL_BYTES. For example a<b"c comes out as
// "a&lt;b\"c".
std::string dot_quoted(std::string_view text) {
  // Graphviz refuses a graph that is not UTF-8.
  std::string shown = to_valid_utf8(escape_for_log(text, MAX_LABEL_BYTES));
  std::string out = "\"";
  for (char c : shown) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      // Characters are replaced in a single pass, so the & of an entity written here is not
      // escaped again.
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// "out/stuck.dot" gives "out/stuck.svg", and a path without the ending, such as "stuck", just
// gains one: "stuck.svg".
std::string svg_path_of(const std::string& dot_path) {
  std::string_view stem = dot_path;
  if (stem.ends_with(".dot")) stem.remove_suffix(4);
  return std::string(stem) + ".svg";
}

std::string dot_of(const std::vector<TaskPicture>& pictures) {
  std::string out =
      "digraph stuck_ranks {\n"
      "  graph [rankdir=TB, fontname=\"DejaVu Sans\", nodesep=0.3, ranksep=0.45, bgcolor=white];\n"
      "  node [shape=box, fontname=\"DejaVu Sans\", fontsize=11, margin=\"0.15,0.06\"];\n"
      "  edge [fontname=\"DejaVu Sans\", fontsize=10, color=\"#757575\", arrowsize=0.7];\n";
  // Without a node the picture would be blank, which a reader could take for a failure.
  if (pictures.empty()) out += "  none [label=\"no rank is stuck\", shape=plaintext];\n";
  // One budget for the whole graph, spent in the order of the tasks: a large first task can leave
  // later ones with only their root and a note.
  std::size_t budget = MAX_DRAWN_FRAMES;
  for (std::size_t i = 0; i < pictures.size(); ++i) out += Writer(pictures[i], i, budget).write();
  return out + "}\n";
}

}  // namespace corvane::receiver
