// Filing of the agents' posts. Bodies are read leniently: the receiver is for looking at what an agent sends, so a
// body that is not what its path expects is counted and shown, never refused.
#include "receiver/ledger.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <climits>
#include <tuple>

#include "startup/escape.h"
#include "reports/constant.h"

namespace corvane::receiver {

namespace {

const std::string RANK_PATH = RANK_INFO_URL;
const std::string GROUP_PATH = GROUP_INFO_URL;
const std::string DEADLOCK_PATH = DEADLOCK_INFO_URL;

// A value as the table shows it: texts without quotation marks, anything else as JSON.
std::string shown(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "null";
  return to_json_text(value);
}

// A body that is no object, or has a missing or null task name, goes under "-". A name that is not
// a string is kept as its JSON text, so the number 7 becomes "7".
std::string task_of(const Json& body) {
  if (!body.is_object() || !body.contains(TASK_NAME)) return "-";
  const Json& task = body[TASK_NAME];
  if (task.is_string() && !task.get<std::string>().empty()) return task.get<std::string>();
  return task.is_null() ? "-" : shown(task);
}

// The whole text must be a number that fits: "12" gives 12, while "", "12a", " 12", "+12" and a
// value out of range give none.
std::optional<long long> whole_number(const std::string& text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "key=value key=value" for a record's object.
std::string pairs_of(const Json& record) {
  // A record that is no object is shown as it is. {"rank":3} becomes rank=3, nested values appear
  // as JSON, and an object without members reads "(empty)".
  if (!record.is_object()) return shown(record);
  std::string out;
  for (const auto& [key, value] : record.items()) {
    if (!out.empty()) out += ' ';
    out += key + "=" + shown(value);
  }
  return out.empty() ? "(empty)" : out;
}

// The path's last word, padded so that the accounts of the three paths line up.
std::string short_path(const std::string& path) {
  if (path == RANK_PATH) return "rank_info ";
  if (path == GROUP_PATH) return "group_info";
  if (path == DEADLOCK_PATH) return "deadlock  ";
  return path;
}

}  // namespace

// Needs ascending ranks without duplicates. 0,1,2,5,7,8 becomes "0-2,5,7-8": j runs to the end of
// each unbroken run, and i goes on behind it. An empty list gives an empty text.
std::string rank_ranges(const std::vector<long long>& sorted_ranks) {
  std::string out;
  for (std::size_t i = 0; i < sorted_ranks.size();) {
    std::size_t j = i;
    while (j + 1 < sorted_ranks.size() && sorted_ranks[j + 1] == sorted_ranks[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(sorted_ranks[i]);
    if (j > i) out += '-' + std::to_string(sorted_ranks[j]);
    i = j + 1;
  }
  return out;
}

// Files a rank-status post and returns its account for the list of posts. Like the other two file_
// methods it changes shared state without locking, so the caller must hold mutex_; record() does.
std::string Ledger::file_ranks(const Json& body, const std::string& node) {
  if (!body.is_object() || !body.contains(RANK_INFO_LIST) || !body[RANK_INFO_LIST].is_array()) {
    ++totals_.other_posts;
    return "not a rank-status body";
  }
  ++totals_.rank_posts;
  const std::string task = task_of(body);
  std::string line = "task " + task + ":";
  for (const Json& entry : body[RANK_INFO_LIST]) {
    if (!entry.is_object()) {
      line += " (not an entry)";
      continue;
    }
    // A missing field reads as null, so an entry with gaps still gets a row. The entry must be an
    // object, which the test above ensures.
    auto member = [&](const char* key) { return entry.contains(key) ? entry[key] : Json(nullptr); };
    const Json rank = member("rank");
    const Json port = member("port");
    RankRow row;
    row.task = task;
    row.rank = rank.is_number_integer() ? std::to_string(rank.get<long long>()) : "-";
    row.pid = shown(member("pid"));
    // An empty port text is shown as "none", while a missing port shows as "null".
    row.port = port.is_string() && port.get<std::string>().empty() ? "none" : shown(port);
    // A missing status, or one that is not an integer, is shown as 0 too.
    row.status = member("status").is_number_integer() ? member("status").get<int>() : 0;
    row.message = shown(member("msg"));
    // A numbered rank is found by task and rank alone, so a new process of the same rank takes
    // over its row. Without a number, LLONG_MAX fills the place and the pid tells the processes
    // apart.
    RankKey key{task, rank.is_number_integer() ? rank.get<long long>() : LLONG_MAX,
                rank.is_number_integer() ? "" : row.pid};
    auto kept = ranks_.find(key);
    // The limit keeps memory bounded however many ranks are posted. Once it is reached, known rows
    // are still updated and only new ones are turned away and counted.
    if (kept == ranks_.end() && ranks_.size() < MAX_ROWS) kept = ranks_.emplace(key, RankRow{}).first;
    if (kept != ranks_.end()) {
      // Taken over before the row is replaced, or the count of reports would start again with each
      // post.
      row.reports = kept->second.reports + 1;
      kept->second = row;
    } else {
      ++totals_.unlisted_ranks;
    }
    // Done even for a rank that found no room in the table; an entry without a rank number has
    // nothing to be noted under.
    if (rank.is_number_integer()) stuck_.note_rank(task, rank.get<long long>(), row.port, node);
    line += " rank " + row.rank + " pid " + row.pid + " port " + row.port + " status " + std::to_string(row.status);
    if (!row.message.empty() && row.message != "null") line += " (" + row.message + ")";
    line += ';';
  }
  // With an empty list the line ends in a colon and is left alone.
  if (line.back() == ';') line.pop_back();
  return line;
}

std::string Ledger::file_traces(const Json& body) {
  if (!body.is_object() || !body.contains(GROUP_INFO_LIST)) {
    ++totals_.other_posts;
    return "not a group body";
  }
  ++totals_.group_posts;
  const std::string task = task_of(body);
  const Json& list = body[GROUP_INFO_LIST];
  // A post with no traces in it counts as a probe, and also as a group post.
  if (!list.is_array() || list.empty()) {
    ++totals_.probes;
    return "task " + task + ": connectivity probe";
  }
  // Counts for this post's account only, while calls_ adds up over all posts. So the account names
  // even the calls that found no room in calls_.
  std::map<std::string, std::size_t> in_post;
  for (const Json& trace : list) {
    std::string call = "(none)";
    if (trace.is_object() && trace.contains("operation")) call = shown(trace["operation"]);
    ++in_post[call];
    auto count = calls_.find({task, call});
    if (count == calls_.end() && calls_.size() < MAX_ROWS) count = calls_.emplace(std::pair{task, call}, CallCount{}).first;
    if (count == calls_.end()) {
      ++totals_.unlisted_traces;
      continue;
    }
    ++count->second.traces;
    if (trace.is_object() && trace.contains("rank")) {
      // The rank may come as a number or as a text: shown() makes "3" of both, and whole_number
      // reads it back.
      auto rank = whole_number(shown(trace["rank"]));
      // When the set is full, further ranks are left out, but their traces have already been
      // counted.
      if (rank && count->second.ranks.size() < MAX_ROWS) count->second.ranks.insert(*rank);
    }
  }
  totals_.traces += list.size();
  std::string line = "task " + task + ": " + std::to_string(list.size()) + " traces (";
  bool first = true;
  for (const auto& [call, count] : in_post) {
    line += (first ? "" : ", ") + call + " " + std::to_string(count);
    first = false;
  }
  return line + ")";
}

std::string Ledger::file_deadlocks(const Json& body, const std::string& node) {
  if (!body.is_array()) {
    ++totals_.other_posts;
    return "not a deadlock body";
  }
  ++totals_.deadlock_posts;
  totals_.deadlock_records += body.size();
  std::string line = std::to_string(body.size()) + " records:";
  for (const Json& record : body) {
    std::string text = pairs_of(record);
    // Stands for a record whose rank is missing or unreadable, and sorts it behind the numbered
    // ranks of its task in summary().
    long long rank = LLONG_MAX;
    if (record.is_object() && record.contains("rank")) rank = whole_number(shown(record["rank"])).value_or(LLONG_MAX);
    stuck_.file_record(record, node);
    line += " " + text + ";";
    // The task is looked up by the posting node and the rank, not read from the record.
    deadlocks_.push_back(KeptDeadlock{stuck_.task_of(node, rank), rank, std::move(text)});
  }
  // Keeps the latest records. Trimming waits until the whole post is filed: with a limit of 3 and
  // 5 records, the first 2 go.
  if (deadlocks_.size() > SHOWN_DEADLOCKS) {
    deadlocks_.erase(deadlocks_.begin(), deadlocks_.end() - static_cast<std::ptrdiff_t>(SHOWN_DEADLOCKS));
  }
  if (line.back() == ';') line.pop_back();
  return line;
}

// Parses before taking the lock, so that a long body does not hold up the other connections. The
// parser is told not to throw: broken JSON comes back as a discarded value and is filed under
// other posts.
void Ledger::record(const Arrival& arrival) {
  Json body = Json::parse(arrival.body, nullptr, false);
  std::lock_guard guard(mutex_);
  ++totals_.requests;
  // Goes up with every post, readable or not, so a caller of version() can tell by comparing two
  // values whether something has arrived in between.
  ++version_;
  std::string account;
  if (body.is_discarded()) {
    ++totals_.other_posts;
    account = "a body that is not JSON (" + std::to_string(arrival.body.size()) + " bytes)";
  } else if (arrival.path == RANK_PATH) {
    account = file_ranks(body, arrival.peer);
  } else if (arrival.path == GROUP_PATH) {
    account = file_traces(body);
  } else if (arrival.path == DEADLOCK_PATH) {
    account = file_deadlocks(body, arrival.peer);
  } else {
    ++totals_.other_posts;
    account = "unknown path";
  }
  // Cuts hh:mm:ss.mmm out of YYYY-MM-DDThh:mm:ss.mmm: 11 characters of date and T, then 12 of
  // time, 23 in all. A shorter text is shown whole.
  std::string time = arrival.time.size() >= 23 ? arrival.time.substr(11, 12) : arrival.time;
  // If nobody fetches the lines, the oldest make room, and take_lines() says how many were lost.
  if (lines_.size() >= MAX_LINES) {
    lines_.pop_front();
    ++dropped_lines_;
  }
  // The path and parts of the account come from the sender, so the finished line is escaped as a
  // whole.
  lines_.push_back(escape_for_terminal(time + "  " + short_path(arrival.path) + "  " + account));
}

Summary Ledger::summary() const {
  std::lock_guard guard(mutex_);
  // The counters are copied as they are; the lists are built here from the tables, all under one
  // lock, so that they belong to the same moment.
  Summary out = totals_;
  for (const auto& [key, row] : ranks_) out.ranks.push_back(row);
  for (const auto& [key, count] : calls_) {
    out.calls.push_back(CallRow{key.first, key.second, count.traces,
                                rank_ranges(std::vector<long long>(count.ranks.begin(), count.ranks.end()))});
  }
  // The order in which the ranks' records arrive is chance: sorted, the records of one job read rank by rank.
  struct Sorted {
    std::string task;
    long long rank;
    std::size_t arrival;
    // Points into deadlocks_, which cannot change while the lock is held; sorting then moves no
    // long texts.
    const std::string* text;
  };
  std::vector<Sorted> sorted;
  for (std::size_t i = 0; i < deadlocks_.size(); ++i) {
    sorted.push_back({deadlocks_[i].task, deadlocks_[i].rank, i, &deadlocks_[i].text});
  }
  std::sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
    // std::sort does not keep the order of equal elements, so the arrival number does it for
    // records of the same rank.
    return std::tie(a.task, a.rank, a.arrival) < std::tie(b.task, b.rank, b.arrival);
  });
  for (const Sorted& record : sorted) out.deadlocks.push_back(DeadlockRow{record.task, *record.text});
  // Frames, calls and task names in the view came from posts: each line printable, the line breaks kept.
  const std::string stuck = stuck_.render();
  // Escapes line by line, since a line break inside the text would otherwise be treated as part of
  // it. "a\nb" gives two lines, and the last gets a line break even if it had none.
  for (std::size_t start = 0; start < stuck.size();) {
    std::size_t end = stuck.find('\n', start);
    if (end == std::string::npos) end = stuck.size();
    out.stuck += escape_for_terminal(std::string_view(stuck).substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

std::vector<std::string> Ledger::take_lines() {
  std::lock_guard guard(mutex_);
  std::vector<std::string> out;
  out.reserve(lines_.size() + 1);
  if (dropped_lines_ > 0) {
    // Reads the count and resets it in one step, so that the next call reports only new losses.
    out.push_back("(" + std::to_string(std::exchange(dropped_lines_, 0)) + " earlier posts not listed)");
  }
  std::move(lines_.begin(), lines_.end(), std::back_inserter(out));
  // Moving leaves emptied strings behind in lines_, which must go too.
  lines_.clear();
  return out;
}

std::vector<TaskPicture> Ledger::pictures() const {
  std::lock_guard guard(mutex_);
  return stuck_.pictures();
}

std::size_t Ledger::version() const {
  std::lock_guard guard(mutex_);
  return version_;
}

// Uses no member, so it needs no lock. A body that parses is nested as JSON under "body", any
// other is kept as text under "body_text"; from_json_line() tells the two apart by these names.
std::string Ledger::json_line(const Arrival& arrival) {
  Json line = Json::object();
  line["time"] = arrival.time;
  line["connection"] = arrival.connection;
  if (!arrival.peer.empty()) line["peer"] = arrival.peer;
  line["path"] = arrival.path;
  Json body = Json::parse(arrival.body, nullptr, false);
  if (body.is_discarded()) {
    line["body_text"] = arrival.body;
  } else {
    line["body"] = std::move(body);
  }
  return to_json_text(line);
}

// The way back from json_line(). A path and one of the two body forms are required; time,
// connection and peer keep their defaults when missing or of the wrong type.
std::optional<Arrival> Ledger::from_json_line(const std::string& line) {
  Json parsed = Json::parse(line, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("path") || !parsed["path"].is_string()) return std::nullopt;
  Arrival arrival;
  if (parsed.contains("time") && parsed["time"].is_string()) arrival.time = parsed["time"].get<std::string>();
  // A negative or fractional number is passed over, as it would not fit the unsigned field.
  if (parsed.contains("connection") && parsed["connection"].is_number_unsigned()) {
    arrival.connection = parsed["connection"].get<std::size_t>();
  }
  arrival.path = parsed["path"].get<std::string>();
  if (parsed.contains("peer") && parsed["peer"].is_string()) arrival.peer = parsed["peer"].get<std::string>();
  if (parsed.contains("body")) {
    // Turned back into text because record() parses the body itself. Spacing may differ from what
    // was posted, the value does not.
    arrival.body = to_json_text(parsed["body"]);
  } else if (parsed.contains("body_text") && parsed["body_text"].is_string()) {
    arrival.body = parsed["body_text"].get<std::string>();
  } else {
    return std::nullopt;
  }
  return arrival;
}

}  // namespace corvane::receiver
