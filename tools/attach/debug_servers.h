// With --debug-servers: a debug server attached to each rank that was read (lldb-server gdbserver --attach), on
// the first free port of the rank's local range as the agent searches it, each rank's status posted, and all of
// them kept until attach is ended (SIGINT, SIGTERM, SIGHUP, or its parent going away). Their end lets the ranks go
// on: a rank that a debug server left stopped is continued.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "attach/report.h"
#include "reports/https_client.h"

namespace corvane::attach {

// Returns once attach is ended; false when a post failed. post_records runs once the statuses are posted: a deadlock
// body names no task, and the server files a record under the task whose status last named its rank.
bool serve_ranks(Poster& poster, const std::string& task, std::vector<RankResult>& results, std::ostream& err,
                 const std::function<bool()>& post_records);

}  // namespace corvane::attach
