// What end-to-end tests of whole jobs need around a launcher: the rank statuses that reached the test corvane
// server, the processes that a job leaves behind (agents linger 300 s, and a killed agent's debug server outlives
// it), and small helpers to run the system's tools.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/corvane_server.h"

namespace corvane::testing {

// The last status that each rank reported in the rank-info posts received so far.
std::map<int, int> rank_statuses(const CorvaneTestServer& server);

// Waits until each of the ranks 0 .. ranks-1 has reported status 1.
bool wait_for_ranks_up(const CorvaneTestServer& server, int ranks, std::chrono::milliseconds deadline);

// Ends every process whose executable lies below dir, and everything they started: all of them are stopped
// first, so that none starts another or leaves an orphan the search would miss, then killed. False when some
// were still there at the deadline.
bool end_processes_under(const std::string& dir, std::chrono::milliseconds deadline);

// The live processes that hold a file below dir open: how the helpers that a daemon forked off are told apart
// from everyone else's once the daemon is gone.
std::vector<pid_t> processes_with_files_under(const std::string& dir);

struct ToolRun {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

// Runs a program of the system to its end with a plain PATH and the extra variables ("NAME=value").
ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env = {},
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(300000));

// The absolute path of the program on the system's PATH; empty when it is not there.
std::string find_program(const std::string& name);

// The environment the tests give the system's tools: a plain PATH and HOME, nothing of the test runner's.
std::vector<std::string> tool_environment(const std::vector<std::string>& extra = {});

}  // namespace corvane::testing
