// Columns are as wide as their widest cell, so the table stays aligned whatever the task names and messages.
#include "receiver/table.h"

#include <algorithm>
#include <vector>

#include "startup/escape.h"

namespace corvane::receiver {

namespace {

// In bytes of the escaped text, with the closing dots included.
constexpr std::size_t MESSAGE_WIDTH = 60;

// A message on one line; a long one ends in "...".
std::string one_line(const std::string& text) {
  // Escaped before it is measured, so the limit holds for the text after escaping, which can
  // differ in length.
  std::string out = escape_for_terminal(text);
  // 61 bytes become the first 57 and three dots, 60 in all; exactly 60 stay whole.
  if (out.size() > MESSAGE_WIDTH) out = out.substr(0, MESSAGE_WIDTH - 3) + "...";
  return out;
}

// Cells hold text from the posts: escape_for_terminal() before they are measured.
std::string columns(std::vector<std::vector<std::string>> rows) {
  // The rows were taken by value, so escaping in place leaves the caller's cells as they were.
  for (auto& row : rows) {
    for (auto& cell : row) cell = escape_for_terminal(cell);
  }
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Grows to the longest row so far and never shrinks, so rows may differ in length.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line = " ";
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += " " + row[i];
      // In a column 4 wide, the cell "7" gets 4 spaces here and one more before the next cell; a
      // cell of full width is thus still followed by two. The last cell gets no padding.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 1, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();  // an empty last cell
    out += line + "\n";
  }
  return out;
}

std::string status_text(int status) {
  switch (status) {
    case 1:
      return "1 up";
    case 2:
      return "2 failed";
    default:
      return std::to_string(status);
  }
}

}  // namespace

std::string render_table(const Summary& summary, const std::string& heading) {
  std::string out;
  // The bound is inclusive, so an empty heading still yields one blank line. For "ab\ncd", start
  // goes 0, 3, 6 and the loop ends past size 5; without a further newline, find gives npos and min
  // cuts it to the size.
  for (std::size_t start = 0; start <= heading.size();) {
    std::size_t end = std::min(heading.find('\n', start), heading.size());
    out += escape_for_terminal(std::string_view(heading).substr(start, end - start)) + "\n";
    start = end + 1;
  }
  out += "  " + std::to_string(summary.requests) + " posts: " + std::to_string(summary.rank_posts) + " rank_info, " +
         std::to_string(summary.group_posts) + " group_info (" + std::to_string(summary.probes) + " probes), " +
         std::to_string(summary.deadlock_posts) + " deadlock";
  if (summary.other_posts > 0) out += ", " + std::to_string(summary.other_posts) + " not understood";
  out += "\n\nRanks\n";
  if (summary.ranks.empty()) {
    out += "  (none yet)\n";
  } else {
    // The titles are an ordinary first row, so they count towards the column widths too.
    std::vector<std::vector<std::string>> rows{{"task", "rank", "pid", "port", "status", "message"}};
    for (const auto& row : summary.ranks) {
      rows.push_back({row.task, row.rank, row.pid, row.port, status_text(row.status), one_line(row.message)});
    }
    out += columns(rows);
  }
  // Counts entries, not distinct ranks: the table itself stops at Ledger::MAX_ROWS.
  if (summary.unlisted_ranks > 0) {
    out += "  (" + std::to_string(summary.unlisted_ranks) + " entries of ranks past the first " +
           std::to_string(Ledger::MAX_ROWS) + " not listed)\n";
  }

  out += "\nTraces per call (" + std::to_string(summary.traces) + ")\n";
  if (summary.calls.empty()) {
    out += "  (none yet)\n";
  } else {
    std::vector<std::vector<std::string>> rows{{"task", "call", "traces", "ranks"}};
    for (const auto& call : summary.calls) {
      rows.push_back({call.task, call.call, std::to_string(call.traces), call.ranks});
    }
    out += columns(rows);
  }

  if (summary.unlisted_traces > 0) {
    out += "  (" + std::to_string(summary.unlisted_traces) + " traces of calls past the first " +
           std::to_string(Ledger::MAX_ROWS) + " not listed)\n";
  }

  out += "\nDeadlock records (" + std::to_string(summary.deadlock_records) + ")\n";
  if (summary.deadlocks.empty()) {
    out += "  (none yet)\n";
  } else {
    // The test also keeps the unsigned subtraction below from wrapping. With 120 records counted
    // and 100 held, it says the latest 100 and 20 earlier.
    if (summary.deadlock_records > summary.deadlocks.size()) {
      out += "  the latest " + std::to_string(summary.deadlocks.size()) + "; " +
             std::to_string(summary.deadlock_records - summary.deadlocks.size()) + " earlier not shown\n";
    }
    std::vector<std::vector<std::string>> rows{{"task", "record"}};
    for (const auto& record : summary.deadlocks) rows.push_back({record.task, record.record});
    out += columns(rows);
  }
  // Appended as it stands, so it must bring its own title and line breaks; an empty one adds
  // nothing.
  return out + summary.stuck;
}

}  // namespace corvane::receiver
