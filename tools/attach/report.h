// What attach tells: per rank one record in the deadlock records' syntax (rank, call, state, waited_s, the snapshot
// key and the waiting thread's stack), posted to the corvane server's deadlock path, or printed as this node's
// view, the merged stack tree that the receiver's "Stuck ranks" section prints.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "attach/rank_scan.h"
#include "attach/verdict.h"
#include "receiver/stuck.h"
#include "reports/https_client.h"
#include "reports/json_text.h"

namespace corvane::attach {

using receiver::SNAPSHOT_KEY;
using receiver::STATE_KEY;

struct RankResult {
  RankProcess process;
  std::optional<Verdict> verdict;  // absent when the rank could not be read
  std::string problem;             // why not
  std::vector<std::chrono::microseconds> stopped;  // per snapshot
  std::optional<int> port;         // of its debug server, with --debug-servers
};

Json snapshot_record(const RankResult& result, int snapshots, const std::string& host);

// The stack tree of this node's ranks and which progress, then one line per rank that could not be read.
std::string node_view(const std::vector<RankResult>& results, int snapshots, const std::string& host);

// Posts the records of the ranks that were read, at most 256 a post; false when a post failed.
bool post_records(Poster& poster, const std::vector<RankResult>& results, int snapshots, const std::string& host);

// One rank status per rank, in the agent's batch body: 1 with the port of its debug server, 2 with why none runs.
bool post_statuses(Poster& poster, const std::string& task, const std::vector<RankResult>& results,
                   const std::vector<std::string>& messages);

}  // namespace corvane::attach
