// The local master's part of Agent: its containers, relay server and threads, the report loop and the status loop
// that drain them towards the corvane server, and the drain wait at the end of the run.
#define LOG_UNIT "agent"

#include <algorithm>
#include <sstream>
#include <string_view>
#include <thread>

#include "agent/agent.h"
#include "reports/constant.h"
#include "startup/log.h"
#include "relay/relayed_text.h"
#include "startup/utf8.h"
#include "startup/utils.h"

namespace corvane {

namespace {

bool is_empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value == 0;
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

void merge_status_object(StatusBatch& batch, const Json& status) {
  if (is_empty_value(batch.task_name)) {
    auto name = status.find(TASK_NAME);
    batch.task_name = name == status.end() ? Json(nullptr) : *name;
  }
  auto list = status.find(RANK_INFO_LIST);
  if (list != status.end() && list->is_array()) {
    for (const auto& entry : *list) batch.entries.push_back(entry);
  }
}

// A relayed status is three levels deep. Copying and writing JSON recurse once per level, so a peer's text of
// hundreds of thousands of nested brackets would overflow the status loop's stack: such texts are dropped unread.
constexpr std::size_t MAX_STATUS_NESTING = 64;

std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Bounds of the two lists that the relay fills from the socket. The report loop posts at most 256 deadlock records
// a second and takes the newest first, so under a steady flood older records are never posted at all; after a
// burst, what the drain can still post while the run's drain wait lasts (60 s) is 256 x 60 records. The status loop
// posts at most 256 entries every 5 s: over the linger (300 s) that is the same 256 x 60, far above the few hundred
// agents of a node, each of which sends one status. Typical texts are 100 to 200 bytes, so the count bounds a list
// at a few MiB; the byte bound holds it at 16 MiB when peers send long texts (a text can be 1 MiB).
constexpr int STATUS_PAUSE_SECONDS = 5;
constexpr int LINGER_SECONDS = 5 * Agent::EXIT_TIMEOUT;
constexpr std::size_t DEADLOCK_LIST_TEXTS = Agent::BATCH_BOUND * Agent::EXIT_TIMEOUT;
constexpr std::size_t STATUS_LIST_TEXTS = Agent::BATCH_BOUND * (LINGER_SECONDS / STATUS_PAUSE_SECONDS);
constexpr std::size_t LIST_BYTES = 16u << 20;

// A dropped status is shown in part, escaped, beside its full length: one line however long or strange it is.
std::string shown_status(std::string_view text) { return escape_for_log(text, SHOWN_TEXT_SIZE); }

bool line_allowed(RepeatLimit* lines) { return lines == nullptr || lines->allow(RepeatLimit::Clock::now()); }

}  // namespace

void merge_status_text(StatusBatch& batch, const std::string& text, RepeatLimit* lines) {
  if (nesting_depth(text) > MAX_STATUS_NESTING) {
    if (line_allowed(lines)) {
      LOG_ERROR("A rank status of %s bytes nests deeper than %s levels, dropped", text.size(), MAX_STATUS_NESTING);
    }
    return;
  }
  // Two statuses that arrived in one read stand back to back: read them one after the other.
  std::istringstream in(text);
  for (;;) {
    in >> std::ws;
    if (in.eof()) return;
    Json status;
    try {
      in >> status;
    } catch (const Json::exception&) {
      if (line_allowed(lines)) {
        LOG_ERROR("Cannot read a rank status of %s bytes, dropped: %s", text.size(), shown_status(text));
      }
      return;
    }
    if (!status.is_object()) {
      if (line_allowed(lines)) {
        LOG_ERROR("A rank status of %s bytes is not a JSON object, dropped: %s", text.size(),
                  shown_status(to_json_text(status)));
      }
      continue;
    }
    merge_status_object(batch, status);
  }
}

Json Agent::parse_trace(std::string_view trace) {
  Json result = Json::object();
  std::string_view record = trim_unicode_space(trace);
  std::size_t start = 0;
  for (;;) {
    auto semicolon = record.find(';', start);
    auto piece = trim_unicode_space(
        record.substr(start, semicolon == std::string_view::npos ? semicolon : semicolon - start));
    auto colon = piece.find(':');
    if (colon != std::string_view::npos && piece.find(':', colon + 1) == std::string_view::npos) {
      result[std::string(piece.substr(0, colon))] = std::string(piece.substr(colon + 1));
    }
    if (semicolon == std::string_view::npos) break;
    start = semicolon + 1;
  }
  return result;
}

bool Agent::set_up_local_master() {
  buffer = std::make_unique<TracePool>(BUFFER_CAPACITY);
  status_buffer = std::make_unique<TextList>(STATUS_LIST_TEXTS, LIST_BYTES);
  deadlock_buffer = std::make_unique<TextList>(DEADLOCK_LIST_TEXTS, LIST_BYTES);
  std::string path = join_path(work_directory, SOCKET_FILE);
  try {
    uds_server = std::make_unique<AgentServer>(path, *buffer, *status_buffer, *deadlock_buffer);
  } catch (const std::system_error& error) {
    LOG_ERROR("Failed to create the relay socket %s: %s", path, error.what());
    // The node's other agents wait for this socket: the corvane server must learn why they never report.
    corvane->update_rank_info("", "Failed to create the relay socket " + path + ": " + error.what(), 2);
    return false;
  }
  // The three threads take their names now, in this order, although they start only with the run.
  for (int i = 0; i < 3; ++i) thread_names_.push_back(next_thread_name());
  return true;
}

void Agent::start_named(std::string name, void (Agent::*body)()) {
  std::thread([this, name = std::move(name), body] {
    set_current_thread_name(name);
    (this->*body)();
  }).detach();  // background threads: the end of the process abandons them wherever they are
}

void Agent::serve_relay() { uds_server->start(); }

void Agent::start_uds_server() { start_named(thread_names_.at(0), &Agent::serve_relay); }

void Agent::start_report() {
  start_named(thread_names_.at(1), &Agent::report);
  start_named(thread_names_.at(2), &Agent::report_start_status);
}

void Agent::report() {
  for (;;) {
    report_group_info();
    report_deadlock_info();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void Agent::report_group_info() {
  Json traces = Json::array();
  while (buffer->size() > 0 && traces.size() < BATCH_BOUND) traces.push_back(parse_trace(buffer->pop()));
  if (!traces.empty()) corvane->update_group_info(traces);
}

void Agent::report_deadlock_info() {
  Json records = Json::array();
  while (records.size() < BATCH_BOUND) {
    auto record = deadlock_buffer->take_newest();
    if (!record) break;
    Json trace_param = parse_trace(*record);
    LOG_DEBUG("trace_param is %s", to_json_text(trace_param));
    records.push_back(std::move(trace_param));
  }
  if (!records.empty()) corvane->update_deadlock_info(records);
  if (std::uint64_t drops = deadlock_buffer->drops_to_report(std::chrono::steady_clock::now()); drops > 0) {
    LOG_WARNING("The deadlock list was full: %s oldest records dropped (%s in all)", drops, deadlock_buffer->dropped());
  }
}

void Agent::report_start_status() {
  for (;;) {
    report_status_once();
    std::this_thread::sleep_for(std::chrono::seconds(STATUS_PAUSE_SECONDS));
  }
}

void Agent::report_status_once() {
  StatusBatch batch;
  while (batch.entries.size() < BATCH_BOUND) {
    auto text = status_buffer->take_newest();
    if (!text) break;
    LOG_DEBUG("body_str is %s", escape_for_log(*text));
    merge_status_text(batch, *text, &status_drop_lines_);
  }
  auto now = RepeatLimit::Clock::now();
  if (std::uint64_t held = status_drop_lines_.held_back(now); held > 0) {
    LOG_WARNING("%s more unusable rank statuses were dropped in the last minute, not shown", held);
  }
  if (std::uint64_t drops = status_buffer->drops_to_report(now); drops > 0) {
    LOG_WARNING("The status list was full: %s oldest statuses dropped (%s in all)", drops, status_buffer->dropped());
  }
  if (batch.entries.empty()) return;
  Json body = Json::object();
  body[TASK_NAME] = batch.task_name;
  body[RANK_INFO_LIST] = std::move(batch.entries);
  corvane->batch_update_rank_info(body);
}

void Agent::check_trace_pool(int timeout) {
  if (!buffer) return;
  int steps = 0;
  while (buffer->size() > 0 && steps < static_cast<double>(timeout) / EXIT_INTERVAL) {
    waits_.pause(std::chrono::seconds(EXIT_INTERVAL));
    ++steps;
  }
}

}  // namespace corvane
