// The stuck ranks as the "Stuck ranks" section of the terminal's table: per task its counts, the merged stack tree
// (a run of frames that all its ranks pass through on one line, each leaf with the command that attaches to its
// first rank) and the wait-for view.
#pragma once

#include <string>
#include <vector>

#include "receiver/stuck.h"

namespace corvane::receiver {

// More than a terminal can show: a tree of this many places is cut, and says how many it left out.
inline constexpr std::size_t MAX_TREE_LINES = 200;

// "" without a task.
std::string stuck_text(const std::vector<TaskPicture>& pictures);

}  // namespace corvane::receiver
