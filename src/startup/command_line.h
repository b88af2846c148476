// The command line of the agent: the options, the workload behind them, the acceptance rule and the checks.
// The parser is our own, table-driven: no general parser gives exactly these rules (a kept "--", -p=443, prefixes,
// a negative number as a value, an option where a value should be as an error).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane {

// The parsed command line: made once at start, then passed down by value or reference; nothing reads it globally.
struct CommandLine {
  std::optional<std::vector<std::string>> workload;
  std::optional<std::string> ip;
  std::optional<std::string> port;
  std::optional<std::string> task_name;
  bool debug = false;
  std::optional<std::string> deadlock_interval;
};

// The outcome of parsing, for callers and tests that must not end the process.
struct ParseOutcome {
  bool malformed = false;
  std::string error;  // the parser's message behind "agent: error: "
  CommandLine line;   // empty when malformed
};

// Parses args (without the program's own name). On a malformed command line it returns malformed with the
// message and an empty line.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

// The acceptance rule: a workload and non-empty ip, port and task name.
bool accept_command_line(const CommandLine& line);

// Parses, and on a malformed command line writes "usage: agent" and "agent: error: ..." to standard error and ends
// the process with status 2. Gives nothing when the command line is refused.
std::optional<CommandLine> process_command_line(const std::string& prog, int argc, char** argv);

// The three checks in order; the first failure's message is logged at ERROR and gives false.
bool pre_check_for_agent_input(const CommandLine& line);

}  // namespace corvane
