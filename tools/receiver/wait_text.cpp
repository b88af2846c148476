/*
 * Turns the wait-for findings of one task into indented terminal lines. wait_text() keeps a fixed
 * order: the cycles, the ranks that wait on them, then the waits that lead out of the graph. It
 * leaves each cycle to cycle_line() and the waits on free ranks and the unplaced ones to listed().
 */
#include "receiver/wait_text.h"

#include "receiver/ledger.h"

namespace corvane::receiver {

namespace {

// One line per entry, the first MAX_LISTED of them, then how many more there were.
template <class On, class Line>
std::string listed(const std::vector<Waiting<On>>& waits, const char* more, Line line) {
  std::string out;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // Reached only when there is an entry past the limit: 16 entries print in full, 20 print 16
    // lines and then "... 4" with the text of more.
    if (i == WaitFor::MAX_LISTED) {
      return out + "    ... " + std::to_string(waits.size() - WaitFor::MAX_LISTED) + " " + more + "\n";
    }
    out += "    " + line(waits[i]) + "\n";
  }
  return out;
}

}  // namespace

std::string cycle_line(const WaitFor::Cycle& cycle, std::string_view arrow) {
  std::string line;
  for (std::size_t k = 0; k < cycle.steps.size(); ++k) {
    if (k > 0) line += arrow;
    // A cut cycle has lost the steps just before its last one, so the gap goes there: of 20 steps
    // 17 were kept, and the line shows 16 labels, "..." and the closing label.
    if (cycle.cut && k + 1 == cycle.steps.size()) (line += "...") += arrow;
    line += cycle.steps[k].label;
  }
  return line;
}

std::string wait_text(const WaitFor& waits) {
  std::string out;
  for (const WaitFor::Cycle& cycle : waits.cycles) {
    out += "    wait-for cycle: " + cycle_line(cycle) + "\n";
    if (!cycle.tangle.empty()) out += "      all that wait on each other there: " + rank_ranges(cycle.tangle) + "\n";
  }
  // cycle_count also counts the cycles that were not kept in cycles, so the difference is what the
  // loop above could not show.
  if (waits.cycle_count > WaitFor::MAX_LISTED) {
    out += "    ... " + std::to_string(waits.cycle_count - WaitFor::MAX_LISTED) + " more cycles\n";
  }
  if (waits.cycle_count == 0) out += "    no wait-for cycle\n";
  if (!waits.waiting_on_cycle.empty()) out += "    waiting on a cycle: " + rank_ranges(waits.waiting_on_cycle) + "\n";
  out += listed(waits.on_free, "more ranks that are not stuck", [](const Waiting<long long>& wait) {
    return "waiting on " + std::to_string(wait.on) + ", which is not stuck: " + rank_ranges(wait.ranks);
  });
  for (const auto& group : waits.group_on_free) {
    out += "    " + group.on + " waiting on ranks that are not stuck: " + rank_ranges(group.ranks) + "\n";
  }
  if (!waits.any_source.empty()) out += "    waiting on any source: " + rank_ranges(waits.any_source) + "\n";
  out += listed(waits.unplaced, "more waits the graph cannot place",
                [](const Waiting<std::string>& wait) { return wait.on + ": " + rank_ranges(wait.ranks); });
  return out;
}

}  // namespace corvane::receiver
