// The node's view is the receiver's own rendering fed with the same records the server gets, so that the two never
// tell one job differently.
#include "attach/report.h"

#include <cstdio>

#include "receiver/stuck.h"
#include "reports/constant.h"
#include "startup/shared_names.h"
#include "zvmpi/stack_text.h"

namespace corvane::attach {

namespace {

// Upper bound on the entries of one post, shared by post_records and post_statuses: 600 entries go
// out as posts of 256, 256 and 88.
constexpr std::size_t BATCH = 256;

// Seconds as text with one decimal, 12.34 giving "12.3"; a negative time is written as "0.0".
std::string decimal(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds < 0 ? 0.0 : seconds);
  return text;
}

}  // namespace

// result.verdict must hold a value, since it is dereferenced unchecked; both callers test it
// first. Numbers go in as text here, whereas post_statuses sends rank and pid as JSON numbers.
Json snapshot_record(const RankResult& result, int snapshots, const std::string& host) {
  const Verdict& verdict = *result.verdict;
  Json record = Json::object();
  record[std::string(record_key::RANK)] = std::to_string(result.process.rank);
  if (!verdict.call.empty()) record[std::string(record_key::CALL)] = verdict.call;
  record[STATE_KEY] = verdict.stuck ? "stuck" : "progressing";
  record[std::string(record_key::WAITED_S)] = decimal(verdict.waited_s);
  record[SNAPSHOT_KEY] = std::to_string(snapshots);
  record["pid"] = std::to_string(result.process.pid);
  record["tid"] = std::to_string(verdict.tid);
  if (!host.empty()) record["host"] = host;
  record[std::string(zvmpi::STACK_KEY)] = zvmpi::encode_stack(verdict.frames);
  return record;
}

std::string node_view(const std::vector<RankResult>& results, int snapshots, const std::string& host) {
  receiver::StuckRanks view;
  std::string problems;
  for (const auto& result : results) {
    std::string port = result.port ? std::to_string(*result.port) : "";
    // Noted before the verdict is looked at, so that a rank that could not be read is still made
    // known to the view.
    view.note_rank(result.process.label, result.process.rank, port, host);
    if (result.verdict) {
      view.file_record(snapshot_record(result, snapshots, host), host);
    } else {
      problems += "rank " + std::to_string(result.process.rank) + " (pid " + std::to_string(result.process.pid) +
                  "): " + result.problem + "\n";
    }
  }
  std::string out = view.render();
  if (!problems.empty()) out += "\nNot read\n" + problems;
  return out;
}

bool post_records(Poster& poster, const std::vector<RankResult>& results, int snapshots, const std::string& host) {
  bool all = true;
  Json batch = Json::array();
  auto flush = [&] {
    // Makes the closing flush harmless when nothing is left: 512 records are sent by two flushes
    // in the loop, and with no rank read nothing is posted and the result is true.
    if (batch.empty()) return;
    // The post stands left of the && so that it runs even after an earlier batch failed; the other
    // way round, one failure would hold back all later batches.
    all = poster.PostToCorvane(DEADLOCK_INFO_URL, to_json_text(batch)) && all;
    batch = Json::array();
  };
  for (const auto& result : results) {
    if (!result.verdict) continue;
    batch.push_back(snapshot_record(result, snapshots, host));
    if (batch.size() == BATCH) flush();
  }
  flush();
  return all;
}

bool post_statuses(Poster& poster, const std::string& task, const std::vector<RankResult>& results,
                   const std::vector<std::string>& messages) {
  bool all = true;
  for (std::size_t from = 0; from < results.size(); from += BATCH) {
    Json list = Json::array();
    for (std::size_t i = from; i < results.size() && i < from + BATCH; ++i) {
      Json entry = Json::object();
      entry["port"] = results[i].port ? Json(*results[i].port) : Json("");
      entry["rank"] = results[i].process.rank;
      entry["pid"] = results[i].process.pid;
      entry["status"] = results[i].port ? 1 : 2;
      // messages runs parallel to results by index; a result beyond its end gets an empty text.
      entry["msg"] = i < messages.size() ? messages[i] : "";
      list.push_back(std::move(entry));
    }
    Json body = Json::object();
    body[TASK_NAME] = task;
    body[RANK_INFO_LIST] = std::move(list);
    all = poster.PostToCorvane(RANK_INFO_URL, to_json_text(body)) && all;
  }
  return all;
}

}  // namespace corvane::attach
