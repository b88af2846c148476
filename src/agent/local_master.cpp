// Its log lines keep the unit name of the agent, whose lines they have always been.
#define LOG_UNIT "agent"

#include "agent/local_master.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "agent/status_merge.h"
#include "agent/trace_record.h"
#include "reports/constant.h"
#include "startup/escape.h"
#include "startup/log.h"

namespace corvane {

namespace {

// Bounds of the two lists that the relay fills from the socket. The report loop posts at most 256 deadlock records
// a second and takes the newest first, so under a steady flood older records are never posted at all; after a
// burst, what the drain can still post while the run's drain wait lasts (60 s) is 256 x 60 records. The status loop
// posts at most 256 entries every 5 s: over the linger (300 s) that is the same 256 x 60, far above the few hundred
// agents of a node, each of which sends one status. Typical texts are 100 to 200 bytes, so the count bounds a list
// at a few MiB; the byte bound holds it at 16 MiB when peers send long texts (a text can be 1 MiB).
constexpr int LINGER_SECONDS = 5 * LocalMaster::EXIT_TIMEOUT;
constexpr std::size_t DEADLOCK_LIST_TEXTS = LocalMaster::BATCH_BOUND * LocalMaster::EXIT_TIMEOUT;
constexpr std::size_t STATUS_LIST_TEXTS =
    LocalMaster::BATCH_BOUND * (LINGER_SECONDS / LocalMaster::STATUS_PAUSE.count());
constexpr std::size_t LIST_BYTES = 16u << 20;

std::string prepared_socket(const std::string& path) {
  keep_large_blocks_out_of_arenas();
  return path;
}

}  // namespace

LocalMaster::LocalMaster(const std::string& socket_path, CorvaneClient& corvane, Clock& clock)
    : corvane_(corvane),
      clock_(clock),
      buffer_(BUFFER_CAPACITY),
      status_buffer_(STATUS_LIST_TEXTS, LIST_BYTES),
      deadlock_buffer_(DEADLOCK_LIST_TEXTS, LIST_BYTES),
      server_(prepared_socket(socket_path), buffer_, status_buffer_, deadlock_buffer_, MAX_RELAY_CONNECTIONS, clock) {
  for (int i = 0; i < 3; ++i) thread_names_.push_back(next_thread_name());
}

LocalMaster::~LocalMaster() {
  if (report_loop_.joinable()) report_loop_.request_stop();
  if (status_loop_.joinable()) status_loop_.request_stop();
  server_.stop();
  if (serving_.joinable()) serving_.join();
  // The jthreads join here, before the containers they drain go.
}

void LocalMaster::start() {
  serving_ = std::thread([this] {
    set_current_thread_name(thread_names_[0]);
    server_.start();
  });
  report_loop_ = std::jthread([this](std::stop_token stop) {
    set_current_thread_name(thread_names_[1]);
    report(std::move(stop));
  });
  status_loop_ = std::jthread([this](std::stop_token stop) {
    set_current_thread_name(thread_names_[2]);
    report_start_status(std::move(stop));
  });
}

void LocalMaster::report(std::stop_token stop) {
  do {
    report_group_info();
    report_deadlock_info();
  } while (clock_.sleep(REPORT_PAUSE, stop));
}

void LocalMaster::report_start_status(std::stop_token stop) {
  do {
    report_status_once();
  } while (clock_.sleep(STATUS_PAUSE, stop));
}

void LocalMaster::report_group_info() {
  Json traces = Json::array();
  while (traces.size() < BATCH_BOUND) {
    auto trace = buffer_.pop();
    if (!trace) break;
    traces.push_back(parse_trace(*trace));
  }
  if (!traces.empty()) corvane_.update_group_info(traces);
}

void LocalMaster::report_deadlock_info() {
  Json records = Json::array();
  while (records.size() < BATCH_BOUND) {
    auto record = deadlock_buffer_.take_newest();
    if (!record) break;
    Json trace_param = parse_trace(*record);
    LOG_DEBUG("trace_param is %s", to_json_text(trace_param));
    records.push_back(std::move(trace_param));
  }
  if (!records.empty()) corvane_.update_deadlock_info(records);
  if (std::uint64_t drops = deadlock_buffer_.drops_to_report(clock_.now()); drops > 0) {
    LOG_WARNING("The deadlock list was full: %s oldest records dropped (%s in all)", drops, deadlock_buffer_.dropped());
  }
}

void LocalMaster::report_status_once() {
  StatusBatch batch;
  while (batch.entries.size() < BATCH_BOUND) {
    auto text = status_buffer_.take_newest();
    if (!text) break;
    LOG_DEBUG("body_str is %s", escape_for_log(*text));
    merge_status_text(batch, *text, &status_drop_lines_, clock_.now());
  }
  auto now = clock_.now();
  if (std::uint64_t held = status_drop_lines_.held_back(now); held > 0) {
    LOG_WARNING("%s more unusable rank statuses were dropped in the last minute, not shown", held);
  }
  if (std::uint64_t drops = status_buffer_.drops_to_report(now); drops > 0) {
    LOG_WARNING("The status list was full: %s oldest statuses dropped (%s in all)", drops, status_buffer_.dropped());
  }
  if (batch.entries.empty()) return;
  Json body = Json::object();
  body[TASK_NAME] = batch.task_name;
  body[RANK_INFO_LIST] = std::move(batch.entries);
  corvane_.batch_update_rank_info(body);
}

void LocalMaster::check_trace_pool(Clock& waits, int timeout) {
  int steps = 0;
  while (buffer_.size() > 0 && steps < static_cast<double>(timeout) / EXIT_INTERVAL) {
    waits.sleep(std::chrono::seconds(EXIT_INTERVAL));
    ++steps;
  }
}

bool LocalMaster::wait_for_relay_connections(Clock& waits, std::chrono::seconds limit) {
  // Looked at in short steps: each step is a wait of the main thread, so SIGINT and SIGTERM are read as everywhere
  // else.
  constexpr std::chrono::milliseconds STEP{100};
  auto deadline = waits.now() + limit;
  for (;;) {
    int open = server_.open_connections();
    if (open == 0) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - waits.now());
    if (left.count() <= 0) {
      LOG_WARNING("Relay connections still open at the end: %s", open);
      return false;
    }
    waits.sleep(std::min(left, STEP));
  }
}

}  // namespace corvane
