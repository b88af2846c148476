// The workload's launch under the debug server: its environment and command, the search of the rank's 40 ports,
// the start-up window, and the wait for the debug server's end, both of which drain its streams.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/child_process.h"
#include "agent/pmi_handover.h"
#include "agent/waits.h"
#include "reports/corvane_client.h"
#include "startup/failure.h"

namespace corvane {

inline constexpr int LLDB_SERVER_PORT_BASE = 10000;
inline constexpr int PORT_NUM_PER_RANK = 40;
inline constexpr std::chrono::seconds LLDB_SERVER_COMMUNICATE_TIMEOUT{5};

// The environment of the debug server: a copy of own_environment ("NAME=value" words) with the preload libraries,
// ROOT_DIR, DYLD_INSERT_LIBRARIES, DEADLOCK_INTERVAL and the LD_LIBRARY_PATH rule applied.
std::vector<std::string> make_debug_server_environment(const std::vector<std::string>& own_environment,
                                                       const std::string& root_dir, int local_master,
                                                       const std::string& deadlock_interval);

// <root>/lldb-server g 0.0.0.0:<port> -- <workload>; a workload that begins with its own "--" does not repeat it.
std::vector<std::string> make_command(const std::string& root_dir, int port, const std::vector<std::string>& workload);

// What the launch tells about a local rank whose 40 debug server ports do not all lie between
// LLDB_SERVER_PORT_BASE and 65535; nothing for a rank that has such a range.
std::optional<std::string> local_rank_problem(int local_rank);

// EADDRINUSE when something listens on (or holds) the port on every IPv4 address, as the debug server would find
// it; 0 otherwise.
int port_taken(int port);

// The one wait on a child whose streams must be drained, so that it never blocks on a full pipe: reads both
// streams as they fill (keeping standard error's text in error_output when given) until the child has ended, and
// with EndedAndStreamsClosed also closed both streams, or the deadline has passed (then false). Signals are read
// meanwhile, as in every wait of the main thread.
enum class DrainEnd { Ended, EndedAndStreamsClosed };
bool drain_until_end(MainWaits& waits, ChildProcess& child, DrainEnd end, std::optional<Clock::time_point> deadline,
                     std::string* error_output);

// What one rank's launch is made of, decided at start-up.
struct LaunchPlan {
  std::string root_dir;
  std::string work_directory;
  int local_master_rank = 0;  // whose work directory holds the node's relay socket, the workload's ROOT_DIR
  int local_rank = 0;         // which 40 ports the debug server may take
  std::vector<std::string> workload;
  std::string deadlock_interval;
};

class DebugServerLaunch {
 public:
  DebugServerLaunch(MainWaits& waits, CorvaneClient& corvane, LaunchPlan plan);
  ~DebugServerLaunch();
  DebugServerLaunch(const DebugServerLaunch&) = delete;
  DebugServerLaunch& operator=(const DebugServerLaunch&) = delete;

  // Starts the debug server on the first free port of the local rank's range and tells the corvane server where it
  // listens, or why no debug server could start.
  bool launch_workload();
  // Waits until the debug server has ended and reaps it; its streams are drained meanwhile.
  void wait_for_lldb_server_end();
  // Kills the debug server and what it started, unless it has been reaped, and what the agent adopted; from the
  // main thread's signal handler as well.
  void kill();

  // Makes the agent the subreaper of what the debug server starts, so that a program the debug server leaves (it
  // was killed first by a launcher's sweep of the job's processes, or a debugger detached the program) is
  // reparented to the agent, not to init: it may run on, and kill ends it as it ends one whose debug server is
  // still there. Every child of the agent but the debug server is adopted from then on.
  void adopt_orphans();
  // Reaps the adopted children that have ended (after a SIGCHLD): the agent lingers, and their zombies would
  // stay for as long.
  void reap_adopted();

  // The debug server of the last attempt, once one has started.
  const std::optional<ChildProcess>& process() const { return process_; }

 private:
  // Up: the debug server listens (text: its command); Taken: the next port is tried; Failed: text (and
  // error_output) say why no port will do; Unstarted: text is why the debug server could not be started.
  struct PortAttempt {
    enum Outcome { Up, Taken, Failed, Unstarted } outcome;
    std::string text;
  };
  // The workload with its program found along PATH, or why it is found nowhere.
  std::variant<std::vector<std::string>, Failure> resolve_workload() const;
  // Starts the debug server on port and watches its start-up window; error_output gets why it did not come up.
  PortAttempt try_port(int port, const std::vector<std::string>& workload,
                       const std::vector<std::string>& environment, std::string& error_output);
  std::vector<pid_t> adopted() const;

  MainWaits& waits_;
  CorvaneClient& corvane_;
  LaunchPlan plan_;
  std::mutex process_lock_;  // process_ is read by kill and written by the launch
  std::optional<ChildProcess> process_;
  bool adopting_ = false;
  std::unique_ptr<PmiHandover> pmi_handover_;  // from the launch until the debug server has ended
};

}  // namespace corvane
