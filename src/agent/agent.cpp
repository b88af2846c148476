#include "agent/agent.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/master_wait.h"
#include "startup/command_line.h"
#include "startup/log.h"
#include "startup/utils.h"

namespace corvane {

Agent::Agent(MainWaits& waits) : waits_(waits) {}

Agent::~Agent() { clear_env(); }

bool Agent::initialize() {
  add_signal_handlers();
  root_dir = get_work_directory();
  node_facts = node_facts_of_this_process();
  if (is_local_master()) {
    local_master_rank = get_global_rank().value_or(0);
    https = std::make_unique<HTTPSClient>();
    corvane = std::make_unique<CorvaneClient>(*CommandLine::ip, *CommandLine::port, "", *CommandLine::task_name,
                                              https.get(), [this](std::chrono::milliseconds d) { waits_.pause(d); });
  } else {
    auto link = wait_for_local_master(
        [this] { return try_local_master(node_facts, root_dir); },
        [this] { return waits_.now(); }, [this](std::chrono::milliseconds d) { waits_.pause(d); },
        [](const std::string& line) { LOG_WARNING("%s", line); });
    local_master_rank = link.master_rank;
    corvane = std::make_unique<CorvaneClient>(*CommandLine::task_name, std::move(link.client));
  }
  std::string https_work_dir = join_path(root_dir, "solvarin/");
  if (is_local_master()) {
    if (!https->SetInfo(*CommandLine::ip, std::stoi(*CommandLine::port), https_work_dir) ||
        !try_to_connect_corvane()) {
      LOG_ERROR(std::string(MPI_ERROR_FLAG_NUM, '-'));
      LOG_ERROR("Failed to access the corvane server.");
      return false;
    }
  }
  auto global_rank = get_global_rank();
  if (!global_rank) {
    corvane->update_rank_info(nullptr, "failed to get global rank", 2);
    return false;
  }
  make_work_directory();
  if (!config_logging_new(directory_->fd(), "agent.log", CommandLine::debug)) {
    throw FatalError(errno_report(errno, join_path(work_directory, "agent.log")));
  }
  bool set_up = !is_local_master() || set_up_local_master();
  // Only now: the relay socket is bound and has its mode, in a directory nobody else could enter meanwhile.
  directory_->open_to_others();
  if (set_up && is_local_master()) announce_local_master();
  return set_up;
}

// Where the launcher gives a job identity, the node's other agents find this local master by its mark.
void Agent::announce_local_master() {
  if (!node_facts.node_key) return;
  if (!write_mark(root_dir, *node_facts.node_key, local_master_rank, get_pid())) {
    LOG_ERROR("Failed to announce the local master in %s: %s", join_path(root_dir, mark_name(*node_facts.node_key)),
              std::strerror(errno));
    return;
  }
  node_mark_.emplace(root_dir, *node_facts.node_key, get_pid());
  LOG_INFO("Local master of %s", *node_facts.node_key);
}

void Agent::make_work_directory() {
  directory_.emplace(WorkDirectory::make(root_dir, get_global_rank().value()));
  work_directory = directory_->path();
}

bool Agent::try_to_connect_corvane() {
  int attempts = ATTEMPT_TIMES;
  while (attempts > 0) {
    if (corvane->update_group_info()) break;
    --attempts;
    waits_.pause(ATTEMPT_INTERVAL);
  }
  return attempts > 0;
}

void Agent::add_signal_handlers() {
  waits_.install_signal_handler([this](int signal_number) { quit(signal_number); });
}

void Agent::quit(int signal_number) {
  LOG_WARNING("Recieved signal[%s]", signal_number);
  clear_env();
}

void Agent::clear_env() {
  std::lock_guard guard(process_lock_);
  if (lldb_server_process) lldb_server_process->kill();
}

void Agent::run() {
  if (is_local_master() && uds_server) {
    start_uds_server();
    start_report();
  }
  if (!launch_workload()) return;
  wait_for_lldb_server_end();
  clear_env();
  check_trace_pool(EXIT_TIMEOUT);
}

bool Agent::wait_for_relay_connections(std::chrono::seconds limit) {
  if (!uds_server) return true;
  // Looked at in short steps: each step is a wait of MainWaits, so SIGINT and SIGTERM are read as everywhere else.
  constexpr std::chrono::milliseconds STEP{100};
  auto deadline = waits_.now() + limit;
  for (;;) {
    int open = uds_server->open_connections();
    if (open == 0) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - waits_.now());
    if (left.count() <= 0) {
      LOG_WARNING("Relay connections still open at the end: %s", open);
      return false;
    }
    waits_.pause(std::min(left, STEP));
  }
}

}  // namespace corvane
