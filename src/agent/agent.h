// One agent process: start-up in its fixed order, the launch of the workload under the debug server, the wait for
// it, signal handling and, on the local master, the relay server and the two report loops.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/child_process.h"
#include "agent/pmi_handover.h"
#include "agent/waits.h"
#include "relay/server.h"
#include "relay/text_list.h"
#include "relay/trace_pool.h"
#include "reports/corvane_client.h"
#include "reports/https_client.h"
#include "reports/json_text.h"
#include "startup/node_identity.h"
#include "startup/work_directory.h"

namespace corvane {

// The environment of the debug server: a copy of own_environment ("NAME=value" words) with the preload libraries,
// ROOT_DIR, DYLD_INSERT_LIBRARIES, DEADLOCK_INTERVAL and the LD_LIBRARY_PATH rule applied.
std::vector<std::string> make_debug_server_environment(const std::vector<std::string>& own_environment,
                                                       const std::string& root_dir, int local_master,
                                                       const std::string& deadlock_interval);

// <root>/lldb-server g 0.0.0.0:<port> -- <workload>; a workload that begins with its own "--" does not repeat it.
std::vector<std::string> make_command(const std::string& root_dir, int port, const std::vector<std::string>& workload);

// The merged batch of the status texts taken in one pass of the status loop (newest first); texts that are not
// JSON objects are logged and dropped; several objects written back to back count one by one.
struct StatusBatch {
  Json task_name = "";
  Json entries = Json::array();
};
// With `lines`, the error lines about dropped texts are limited by it.
void merge_status_text(StatusBatch& batch, const std::string& text, RepeatLimit* lines = nullptr);

class Agent {
 public:
  static constexpr std::size_t BUFFER_CAPACITY = 100;
  static constexpr const char* SOCKET_FILE = "server.sock";
  static constexpr int LLDB_SERVER_PORT_BASE = 10000;
  static constexpr int PORT_NUM_PER_RANK = 40;
  static constexpr std::chrono::seconds LLDB_SERVER_COMMUNICATE_TIMEOUT{5};
  static constexpr int MPI_ERROR_FLAG_NUM = 74;
  static constexpr int ATTEMPT_TIMES = 3;
  static constexpr std::chrono::milliseconds ATTEMPT_INTERVAL{500};
  static constexpr int EXIT_TIMEOUT = 60;  // seconds; the linger lasts five times this
  static constexpr int EXIT_INTERVAL = 3;  // seconds
  static constexpr std::size_t BATCH_BOUND = 256;

  explicit Agent(MainWaits& waits);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  bool initialize();
  void run();
  void make_work_directory();
  bool try_to_connect_corvane();
  void add_signal_handlers();
  void quit(int signal_number);
  void clear_env();
  bool launch_workload();
  void announce_local_master();

  // Local-master set-up and loops.
  bool set_up_local_master();
  void start_uds_server();
  void start_report();
  [[noreturn]] void report();
  void report_group_info();
  void report_deadlock_info();
  [[noreturn]] void report_start_status();
  void report_status_once();
  static Json parse_trace(std::string_view trace);
  void check_trace_pool(int timeout);

  // The end of the process waits for the peers to close their relay connections, at most limit (the drain wait's
  // time-out): a child of the workload that inherited a connection and never closes it must not hold the local
  // master for ever. Signals are read meanwhile. Gives false, after a warning naming how many are still open, when
  // the limit passed first.
  bool wait_for_relay_connections(std::chrono::seconds limit = std::chrono::seconds(EXIT_TIMEOUT));

  // What the launch tells about a local rank whose 40 debug server ports do not all lie between
  // LLDB_SERVER_PORT_BASE and 65535; nothing for a rank that has such a range.
  static std::optional<std::string> local_rank_problem(int local_rank);

  // The agent's state: the debug server, the paths, and on the local master its containers, relay server and
  // clients. Set once on the main thread before any other thread uses them.
  std::optional<ChildProcess> lldb_server_process;
  std::string root_dir;
  std::string work_directory;
  int local_master_rank = 0;  // whose work directory holds the node's relay socket: the workload's ROOT_DIR
  NodeFacts node_facts;
  std::unique_ptr<TracePool> buffer;
  std::unique_ptr<TextList> status_buffer;
  std::unique_ptr<TextList> deadlock_buffer;
  std::unique_ptr<AgentServer> uds_server;
  std::unique_ptr<CorvaneClient> corvane;
  std::unique_ptr<HTTPSClient> https;

 private:
  bool wait_for_lldb_server_end();
  void start_named(std::string name, void (Agent::*body)());
  void serve_relay();

  MainWaits& waits_;
  std::optional<NodeMark> node_mark_;  // a local master's announcement, removed at its end
  std::optional<WorkDirectory> directory_;  // held for the process's life: its lock keeps a second agent away
  std::mutex process_lock_;  // lldb_server_process is read by quit and written by the launch
  std::unique_ptr<PmiHandover> pmi_handover_;  // from the launch until the debug server has ended
  std::vector<std::string> thread_names_;  // Thread-1..3, taken at set-up in creation order
  RepeatLimit status_drop_lines_{10, std::chrono::minutes(1)};  // the status loop's lines about unusable texts
};

}  // namespace corvane
