// The merged stack trees of the stuck ranks as one Graphviz DOT graph, for a person to read at a glance: a frame a
// node, each edge labelled with the ranks that pass along it and their count, the MPI call as the leaf, the ranks
// of a wait-for cycle marked red with the cycle's own edges drawn between their leaves, ranks that wait on a cycle
// orange, and the leaves of progressing ranks green and dashed. One cluster per task.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/stuck.h"

namespace corvane::receiver {

// More than a picture can show: the frames past this many, in depth-first order, are left out and counted.
inline constexpr std::size_t MAX_DRAWN_FRAMES = 400;

std::string dot_of(const std::vector<TaskPicture>& pictures);

// Where the SVG of the DOT file at dot_path goes: its name without ".dot", and ".svg".
std::string svg_path_of(const std::string& dot_path);

// Text from a post as a quoted DOT string: control characters shown as escapes, quotes and backslashes escaped
// for DOT, and &, < and > as entities, which Graphviz turns back into the characters and escapes again in its SVG.
// Longer texts are cut.
std::string dot_quoted(std::string_view text);

}  // namespace corvane::receiver
