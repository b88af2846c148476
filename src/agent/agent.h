// One agent process: start-up in its fixed order (signals, root and work directories, log, the corvane client and,
// on the local master, its relay and loops), the launch of the workload under the debug server and the wait for
// it, signal handling, and the drain waits at the end.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/launch.h"
#include "agent/local_master.h"
#include "agent/waits.h"
#include "reports/corvane_client.h"
#include "reports/https_client.h"
#include "startup/command_line.h"
#include "startup/node_identity.h"
#include "startup/rank_identity.h"
#include "startup/shared_names.h"
#include "startup/work_directory.h"

namespace corvane {

// The connectivity probe of the local master: at most three posts of an empty group, a pause of 500 ms after each
// failure.
bool try_to_connect_corvane(CorvaneClient& corvane, Clock& waits);

class Agent {
 public:
  static constexpr int MPI_ERROR_FLAG_NUM = 74;
  static constexpr int EXIT_TIMEOUT = LocalMaster::EXIT_TIMEOUT;  // seconds; the linger lasts five times this

  // line: the accepted and checked command line.
  Agent(MainWaits& waits, CommandLine line);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  bool initialize();
  void run();
  void quit(int signal_number);
  void clear_env();

  // The end of the process waits for the peers to close their relay connections, at most limit (the drain wait's
  // time-out); signals are read meanwhile. True at once on an agent that is not a local master.
  bool wait_for_relay_connections(std::chrono::seconds limit = std::chrono::seconds(EXIT_TIMEOUT));

 private:
  void add_signal_handlers();
  void make_work_directory();
  bool set_up_local_master();
  void announce_local_master();

  MainWaits& waits_;
  const CommandLine line_;
  RankIdentity rank_;  // read once, first thing in initialize
  std::string root_dir_;
  std::string work_directory_;  // the rank's own directory in the root
  int local_master_rank_ = 0;   // whose work directory holds the node's relay socket: the workload's ROOT_DIR
  NodeFacts node_facts_;
  std::optional<NodeMark> node_mark_;  // a local master's announcement, removed at its end
  std::optional<WorkDirectory> directory_;  // held for the process's life: its lock keeps a second agent away
  std::unique_ptr<HTTPSClient> https_;
  std::unique_ptr<CorvaneClient> corvane_;
  std::unique_ptr<LocalMaster> local_master_;
  std::unique_ptr<DebugServerLaunch> launch_;
};

}  // namespace corvane
