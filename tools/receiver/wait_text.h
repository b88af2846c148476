// The wait-for view of one task as the lines of the terminal's "Stuck ranks" section: its cycles, who waits on them,
// and what leads out of the graph, each list cut at WaitFor::MAX_LISTED entries.
#pragma once

#include <string>
#include <string_view>

#include "receiver/wait_graph.h"

namespace corvane::receiver {

std::string wait_text(const WaitFor& waits);

// A cycle's steps between arrows, "..." where it was cut.
std::string cycle_line(const WaitFor::Cycle& cycle, std::string_view arrow = " -> ");

}  // namespace corvane::receiver
