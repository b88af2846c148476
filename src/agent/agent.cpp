// The agent's start-up, run, signal handling and end waits; the launch and the local master's part are units of
// their own (launch, local_master).
#include "agent/agent.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "agent/master_wait.h"
#include "startup/log.h"
#include "startup/utils.h"

namespace corvane {

Agent::Agent(MainWaits& waits, CommandLine line) : waits_(waits), line_(std::move(line)) {}

Agent::~Agent() { clear_env(); }

bool Agent::initialize() {
  add_signal_handlers();
  root_dir_ = get_root_directory();
  node_facts_ = node_facts_of_this_process();
  // Both rank texts are read before any wait: a malformed one ends the agent at once.
  rank_ = RankIdentity::from_environment();
  const bool local_master = rank_.local_master();
  if (local_master) {
    local_master_rank_ = rank_.global_rank.value_or(0);
    https_ = std::make_unique<HTTPSClient>();
    corvane_ = std::make_unique<CorvaneClient>(*line_.task_name, rank_.global_rank, *https_);
  } else {
    auto link = wait_for_local_master(
        [this](std::chrono::seconds waited) { return try_local_master(node_facts_, rank_, root_dir_, waited); },
        waits_, [](const std::string& line) { LOG_WARNING("%s", line); });
    local_master_rank_ = link.master_rank;
    corvane_ = std::make_unique<CorvaneClient>(*line_.task_name, rank_.global_rank, std::move(link.client));
  }
  std::string https_work_dir = join_path(root_dir_, "solvarin");
  if (local_master) {
    if (!https_->SetInfo(*line_.ip, std::stoi(*line_.port), https_work_dir) ||
        !try_to_connect_corvane(*corvane_, waits_)) {
      LOG_ERROR(std::string(MPI_ERROR_FLAG_NUM, '-'));
      LOG_ERROR("Failed to access the corvane server.");
      return false;
    }
  }
  if (!rank_.global_rank) {
    corvane_->update_rank_info(nullptr, "failed to get global rank", 2);
    return false;
  }
  make_work_directory();
  if (!config_logging_new(directory_->fd(), "agent.log", line_.debug)) {
    throw FatalError(errno_report(errno, join_path(work_directory_, "agent.log")));
  }
  bool set_up = !local_master || set_up_local_master();
  // Only now: the relay socket is bound and has its mode, in a directory nobody else could enter meanwhile.
  directory_->open_to_others();
  if (set_up && local_master) announce_local_master();
  return set_up;
}

// Where the launcher gives a job identity, the node's other agents find this local master by its mark.
void Agent::announce_local_master() {
  if (!node_facts_.node_key) return;
  if (!write_mark(root_dir_, *node_facts_.node_key, local_master_rank_, get_pid())) {
    LOG_ERROR("Failed to announce the local master in %s: %s",
              join_path(root_dir_, mark_name(*node_facts_.node_key)), std::strerror(errno));
    return;
  }
  node_mark_.emplace(root_dir_, *node_facts_.node_key, get_pid());
  LOG_INFO("Local master of %s", *node_facts_.node_key);
}

void Agent::make_work_directory() {
  directory_.emplace(WorkDirectory::make(root_dir_, rank_.global_rank.value()));
  work_directory_ = directory_->path();
}

bool Agent::set_up_local_master() {
  std::string path = join_path(work_directory_, RELAY_SOCKET_FILE);
  try {
    local_master_ = std::make_unique<LocalMaster>(path, *corvane_);
  } catch (const std::system_error& error) {
    LOG_ERROR("Failed to create the relay socket %s: %s", path, error.what());
    // The node's other agents wait for this socket: the corvane server must learn why they never report.
    corvane_->update_rank_info("", "Failed to create the relay socket " + path + ": " + error.what(), 2);
    return false;
  }
  return true;
}

bool try_to_connect_corvane(CorvaneClient& corvane, Clock& waits) {
  constexpr int ATTEMPT_TIMES = 3;
  constexpr std::chrono::milliseconds ATTEMPT_INTERVAL{500};
  int attempts = ATTEMPT_TIMES;
  while (attempts > 0) {
    if (corvane.update_group_info()) break;
    --attempts;
    waits.sleep(ATTEMPT_INTERVAL);
  }
  return attempts > 0;
}

void Agent::add_signal_handlers() {
  waits_.install_signal_handler([this](int signal_number) { quit(signal_number); });
  waits_.install_child_handler([this] {
    if (launch_) launch_->reap_adopted();
  });
}

void Agent::quit(int signal_number) {
  LOG_WARNING("Recieved signal[%s]", signal_number);
  clear_env();
}

void Agent::clear_env() {
  if (launch_) launch_->kill();
}

void Agent::run() {
  if (local_master_) local_master_->start();
  LaunchPlan plan{root_dir_, work_directory_, local_master_rank_, rank_.local_rank.value_or(0),
                  line_.workload.value_or(std::vector<std::string>{}), line_.deadlock_interval.value_or("")};
  launch_ = std::make_unique<DebugServerLaunch>(waits_, *corvane_, std::move(plan));
  launch_->adopt_orphans();
  if (!launch_->launch_workload()) return;
  // A program that its debug server left running (a debugger detached it) runs on until the agent's signal or end.
  launch_->wait_for_lldb_server_end();
  if (local_master_) local_master_->check_trace_pool(waits_, EXIT_TIMEOUT);
}

bool Agent::wait_for_relay_connections(std::chrono::seconds limit) {
  return !local_master_ || local_master_->wait_for_relay_connections(waits_, limit);
}

}  // namespace corvane
