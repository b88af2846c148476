// What the dev receiver has been told: every post of the agents, filed by path into the rank statuses, the group
// traces counted per call and the deadlock records. Fed from the server's connection threads (or from a JSON-lines
// file written earlier); read by the terminal display.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "receiver/stuck.h"
#include "reports/json_text.h"

namespace corvane::receiver {

// One post as the receiver keeps it and writes it to its JSON-lines file.
struct Arrival {
  std::string time;  // UTC, ISO 8601 with milliseconds
  std::size_t connection = 0;
  std::string path;
  std::string body;    // as sent
  std::string peer{};  // the poster's address; empty when unknown
};

// The latest status of one rank of one task.
struct RankRow {
  std::string task;
  std::string rank;  // "-" when the agent has none
  std::string pid;
  std::string port;  // a number, "" or "-" (null), as posted
  int status = 0;
  std::string message;
  std::size_t reports = 0;  // how many entries for this rank arrived
};

struct CallRow {
  std::string task;
  std::string call;  // the value of "operation", "(none)" when a trace has none
  std::size_t traces = 0;
  std::string ranks;  // e.g. "0-3,5"
};

// One deadlock record. Its body names no task: the task is the one whose latest rank status from the same node named
// its rank ("-" when none did), as the stuck view files it.
struct DeadlockRow {
  std::string task;
  std::string record;  // "key=value ..."
};

struct Summary {
  std::size_t requests = 0;
  std::size_t rank_posts = 0;
  std::size_t group_posts = 0;
  std::size_t probes = 0;  // group posts without traces: the agents' connectivity probes
  std::size_t deadlock_posts = 0;
  std::size_t other_posts = 0;  // unknown paths or bodies that are not what the path expects
  std::size_t traces = 0;
  std::size_t deadlock_records = 0;
  std::size_t unlisted_ranks = 0;   // rank entries past the rows the ledger keeps
  std::size_t unlisted_traces = 0;  // traces of calls past the rows the ledger keeps
  std::vector<RankRow> ranks;          // by task, then rank
  std::vector<CallRow> calls;          // by task, then call
  std::vector<DeadlockRow> deadlocks;  // the latest records, by task, then rank, then arrival
  std::string stuck;                   // the "Stuck ranks" section, "" when no rank is stuck
};

class Ledger {
 public:
  // How many deadlock records the summary shows at most; the count covers all of them.
  static constexpr std::size_t SHOWN_DEADLOCKS = 64;
  // Rows of ranks and of calls, and the lines not yet taken, kept at most: a post past them still counts.
  static constexpr std::size_t MAX_ROWS = 1u << 20;
  static constexpr std::size_t MAX_LINES = 4096;

  // Files one post. Thread-safe.
  void record(const Arrival& arrival);

  Summary summary() const;
  // The one-line accounts of the posts filed since the last call, oldest first; the latest MAX_LINES, after a line
  // that counts those left out.
  std::vector<std::string> take_lines();
  // What the picture of the stuck ranks draws.
  std::vector<TaskPicture> pictures() const;
  // Grows with every post: the display redraws only when it has changed.
  std::size_t version() const;

  // The JSON line of an arrival: time, connection, path, then the body as JSON when it is JSON, else as text.
  static std::string json_line(const Arrival& arrival);
  // The arrival of such a line; nothing when the line is not one.
  static std::optional<Arrival> from_json_line(const std::string& line);

 private:
  // Ranks sort by number; entries without a rank by their pid, after the numbered ones.
  struct RankKey {
    std::string task;
    long long rank;
    std::string pid;
    auto operator<=>(const RankKey&) const = default;
  };
  struct CallCount {
    std::size_t traces = 0;
    std::set<long long> ranks;
  };
  struct KeptDeadlock {
    std::string task;
    long long rank;  // LLONG_MAX when the record has none
    std::string text;
  };

  std::string file_ranks(const Json& body, const std::string& node);
  std::string file_traces(const Json& body);
  std::string file_deadlocks(const Json& body, const std::string& node);

  mutable std::mutex mutex_;
  Summary totals_;  // ranks, calls and deadlocks of it are kept in the maps below
  std::map<RankKey, RankRow> ranks_;
  std::map<std::pair<std::string, std::string>, CallCount> calls_;
  std::vector<KeptDeadlock> deadlocks_;  // the latest SHOWN_DEADLOCKS, in order of arrival
  StuckRanks stuck_;
  std::deque<std::string> lines_;
  std::size_t dropped_lines_ = 0;
  std::size_t version_ = 0;
};

// "0-3,5,7-8" for the ranks 0 1 2 3 5 7 8.
std::string rank_ranges(const std::vector<long long>& sorted_ranks);

}  // namespace corvane::receiver
