// The workload launch: the debug server's environment and command, the port search with its start-up window, and
// the wait for the debug server's end.
#define LOG_UNIT "agent"

#include "agent/launch.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/process_calls.h"
#include "agent/program_search.h"
#include "startup/escape.h"
#include "startup/log.h"
#include "startup/shared_names.h"
#include "startup/utf8.h"
#include "startup/errno_report.h"
#include "startup/path.h"

extern char** environ;

namespace corvane {

namespace {

std::string ld_library_path_for_child(std::string_view value) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  for (;;) {
    auto colon = value.find(':', start);
    auto entry = trim_ascii_space(value.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (!entry.empty()) entries.push_back(entry);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  std::string joined;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (i > 1) joined += ':';
    joined += entries[i];
  }
  return joined;
}

bool read_some(Fd& fd, std::string* keep) {
  char chunk[65536];
  ssize_t n;
  do {
    n = ::read(fd.get(), chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return false;
  if (n <= 0) {
    fd.reset();
    return false;
  }
  if (keep) keep->append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Reads without waiting until the stream is empty (it stays open) or at its end (it is closed).
void read_what_is_there(Fd& fd, std::string* keep) {
  if (!fd || ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) return;
  while (read_some(fd, keep)) {
  }
}

// The end of a child is seen at once through its pidfd; without one, SIGCHLD may have gone to a thread that does
// not block it, so the wait also looks once a second.
std::optional<Clock::time_point> next_look(const ChildProcess& child, Clock::time_point now,
                                           std::optional<Clock::time_point> deadline) {
  if (child.end_is_signalled_reliably()) return deadline;
  auto look = now + std::chrono::seconds(1);
  return deadline && *deadline < look ? deadline : look;
}

}  // namespace

// EADDRINUSE when something listens on (or holds) the port on every IPv4 address, as the debug server would find
// it; 0 otherwise. Bound the way the debug server binds, so a port in TIME_WAIT counts as free.
int port_taken(int port) {
  Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return 0;
  int on = 1;
  ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return 0;
  return errno == EADDRINUSE ? EADDRINUSE : 0;
}

std::vector<std::string> make_debug_server_environment(const std::vector<std::string>& own_environment,
                                                       const std::string& root_dir, int local_master,
                                                       const std::string& deadlock_interval) {
  static const std::string root_dir_word = std::string(ROOT_DIR_VARIABLE) + "=";
  static const std::string deadlock_interval_word = std::string(DEADLOCK_INTERVAL_VARIABLE) + "=";
  static const std::string replaced[] = {"LD_PRELOAD=", root_dir_word, "DYLD_INSERT_LIBRARIES=",
                                         deadlock_interval_word, "LD_LIBRARY_PATH="};
  std::string own_preload;
  std::optional<std::string> own_library_path;
  std::vector<std::string> copy;
  copy.reserve(own_environment.size() + 5);
  for (const auto& word : own_environment) {
    bool drop = false;
    for (const auto& prefix : replaced) {
      if (word.starts_with(prefix)) {
        drop = true;
        if (prefix == "LD_PRELOAD=") own_preload = word.substr(prefix.size());
        if (prefix == "LD_LIBRARY_PATH=") own_library_path = word.substr(prefix.size());
      }
    }
    if (!drop) copy.push_back(word);
  }
  copy.push_back("LD_PRELOAD=" + own_preload + ":" + join_path(root_dir, "libzvmpi.so") + ":" +
                 join_path(root_dir, "libstdc++.so"));
  copy.push_back(root_dir_word + join_path(root_dir, "rank" + std::to_string(local_master)));
  copy.push_back("DYLD_INSERT_LIBRARIES=/dev/null");
  copy.push_back(deadlock_interval_word + deadlock_interval);
  if (own_library_path && !own_library_path->empty()) {
    copy.push_back("LD_LIBRARY_PATH=" + ld_library_path_for_child(*own_library_path));
  }
  return copy;
}

std::vector<std::string> make_command(const std::string& root_dir, int port,
                                      const std::vector<std::string>& workload) {
  std::vector<std::string> command{join_path(root_dir, "lldb-server"), "g", "0.0.0.0:" + std::to_string(port), "--"};
  // A "--" that separated the agent's options from the program must not reach the debug server as the program.
  auto first = workload.begin();
  if (first != workload.end() && *first == "--") ++first;
  command.insert(command.end(), first, workload.end());
  return command;
}

bool drain_until_end(MainWaits& waits, ChildProcess& child, DrainEnd end, std::optional<Clock::time_point> deadline,
                     std::string* error_output) {
  bool ended = false;
  for (;;) {
    // Once ended, the end descriptor stays readable: it is no longer watched.
    pollfd fds[3] = {{child.out() ? child.out().get() : -1, POLLIN, 0},
                     {child.err() ? child.err().get() : -1, POLLIN, 0},
                     {ended ? -1 : child.end_fd(), POLLIN, 0}};
    bool woke = waits.poll(fds, next_look(child, waits.now(), deadline));
    if (woke && fds[0].revents) read_some(child.out(), nullptr);
    if (woke && fds[1].revents) read_some(child.err(), error_output);
    if (!ended) ended = child.ended();
    if (ended && (end == DrainEnd::Ended || (!child.out() && !child.err()))) return true;
    if (!woke && deadline && waits.now() >= *deadline) return false;
  }
}

std::optional<std::string> local_rank_problem(int local_rank) {
  constexpr long long MAX_PORT = 65535;
  // In long long: a local rank anywhere in int's range must not overflow the multiplication.
  long long first = LLDB_SERVER_PORT_BASE + static_cast<long long>(PORT_NUM_PER_RANK) * local_rank;
  long long last = first + PORT_NUM_PER_RANK - 1;
  if (first >= LLDB_SERVER_PORT_BASE && last <= MAX_PORT) return std::nullopt;
  return "Invalid local rank " + std::to_string(local_rank) + ": its debug server ports " + std::to_string(first) +
         " to " + std::to_string(last) + " do not lie within " + std::to_string(LLDB_SERVER_PORT_BASE) + " to " +
         std::to_string(MAX_PORT) + ".";
}

DebugServerLaunch::DebugServerLaunch(MainWaits& waits, CorvaneClient& corvane, LaunchPlan plan)
    : waits_(waits), corvane_(corvane), plan_(std::move(plan)) {}

DebugServerLaunch::~DebugServerLaunch() = default;

std::variant<std::vector<std::string>, Failure> DebugServerLaunch::resolve_workload() const {
  std::vector<std::string> workload = plan_.workload;
  // The first word after a leading "--" is the program; a bare name is found along PATH, as the launcher would.
  auto program = workload.begin();
  if (program != workload.end() && *program == "--") ++program;
  if (program == workload.end()) return workload;
  const char* search_path = ::getenv("PATH");
  auto found = find_program(*program, search_path);
  if (!found) return Failure{ENOENT, to_valid_utf8(program_not_found(*program, search_path))};
  *program = std::move(*found);
  return workload;
}

// The lines of the launch are written here, whichever step decided them: they name this function.
bool DebugServerLaunch::launch_workload() {
  std::vector<std::string> own_environment;
  for (char** e = environ; *e; ++e) own_environment.emplace_back(*e);
  auto environment = make_debug_server_environment(own_environment, plan_.root_dir, plan_.local_master_rank,
                                                   plan_.deadlock_interval);
  pmi_handover_ = PmiHandover::open(plan_.work_directory);
  if (pmi_handover_) pmi_handover_->announce(environment);
  if (auto problem = local_rank_problem(plan_.local_rank)) {
    LOG_ERROR("Failed to launch lldbserver: %s", *problem);
    corvane_.update_rank_info("", *problem, 2);
    return false;
  }
  auto workload = resolve_workload();
  if (auto* missing = std::get_if<Failure>(&workload)) {
    LOG_ERROR("Failed to launch lldbserver: %s.", escape_for_log(missing->what));
    corvane_.update_rank_info("", missing->what, 2);
    return false;
  }
  std::string error_output;
  for (int k = 0; k < PORT_NUM_PER_RANK; ++k) {
    int port = LLDB_SERVER_PORT_BASE + PORT_NUM_PER_RANK * plan_.local_rank + k;
    auto attempt = try_port(port, std::get<std::vector<std::string>>(workload), environment, error_output);
    if (attempt.outcome == PortAttempt::Taken) continue;
    if (attempt.outcome == PortAttempt::Up) {
      LOG_INFO("Success to launch lldbserver, cmd: %s.", escape_for_log(attempt.text));
      corvane_.update_rank_info(port, "", 1);
      return true;
    }
    LOG_ERROR("Failed to launch lldbserver: %s.", escape_for_log(attempt.text));
    if (attempt.outcome == PortAttempt::Unstarted) {
      corvane_.update_rank_info("", attempt.text, 2);
      return false;
    }
    break;
  }
  corvane_.update_rank_info("", to_valid_utf8(error_output), 2);
  return false;
}

DebugServerLaunch::PortAttempt DebugServerLaunch::try_port(int port, const std::vector<std::string>& workload,
                                                           const std::vector<std::string>& environment,
                                                           std::string& error_output) {
  auto command = make_command(plan_.root_dir, port, workload);
  // The debug server starts the workload before it listens: on a taken port it would leave a copy of the rank
  // running with no debugger. A port that is taken now is a conflict without starting anything.
  if (int error = port_taken(port)) {
    error_output = errno_report(error, "0.0.0.0:" + std::to_string(port));
    return {PortAttempt::Taken, {}};
  }
  auto started = ChildProcess::spawn(command, environment);
  // A missing debug server, and every other start failure, is reported the same way.
  if (auto* error = std::get_if<int>(&started)) return {PortAttempt::Unstarted, errno_report(*error, command[0])};
  {
    std::lock_guard guard(process_lock_);
    process_.emplace(std::move(std::get<ChildProcess>(started)));
  }
  ChildProcess& child = *process_;
  if (pmi_handover_) pmi_handover_->serve_children_of(child.pid());

  // The start-up window: the debug server has come up unless it ends, and closes both streams, within it.
  error_output.clear();
  drain_until_end(waits_, child, DrainEnd::EndedAndStreamsClosed, waits_.now() + LLDB_SERVER_COMMUNICATE_TIMEOUT,
                  &error_output);
  bool ended = child.ended();
  // At the deadline, what the streams hold is read without poll, so that a poll that kept failing cannot make
  // a debug server that has ended count as up.
  if (ended) {
    read_what_is_there(child.out(), nullptr);
    read_what_is_there(child.err(), &error_output);
  }
  bool came_up = true;
  if (ended && !child.out() && !child.err()) {
    std::lock_guard guard(process_lock_);
    came_up = !child.try_reap();
  }
  if (came_up) {
    std::string joined;
    for (const auto& word : command) joined += (joined.empty() ? "" : " ") + word;
    return {PortAttempt::Up, std::move(joined)};
  }
  if (!error_output.empty() && error_output.find("Address already in use") == std::string::npos) {
    return {PortAttempt::Failed, to_valid_utf8(error_output)};
  }
  return {PortAttempt::Taken, {}};
}

void DebugServerLaunch::wait_for_lldb_server_end() {
  ChildProcess& child = *process_;
  // Keep draining both pipes so the debug server never blocks on a full one.
  for (;;) {
    drain_until_end(waits_, child, DrainEnd::Ended, std::nullopt, nullptr);
    std::lock_guard guard(process_lock_);
    if (child.try_reap()) break;
  }
  child.out().reset();
  child.err().reset();
  pmi_handover_.reset();
}

void DebugServerLaunch::kill() {
  std::lock_guard guard(process_lock_);
  if (process_) process_->kill();
  // After the debug server: a program it held that it released as it ended has been reparented here meanwhile.
  if (adopting_) {
    for (pid_t orphan : adopted()) kill_with_group(orphan);
  }
}

void DebugServerLaunch::adopt_orphans() {
  std::lock_guard guard(process_lock_);
  adopting_ = become_subreaper();
}

void DebugServerLaunch::reap_adopted() {
  std::lock_guard guard(process_lock_);
  if (!adopting_) return;
  for (pid_t orphan : adopted()) {
    while (::waitpid(orphan, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

// Under process_lock_. The debug server is the one child that its handle signals and reaps.
std::vector<pid_t> DebugServerLaunch::adopted() const {
  std::vector<pid_t> children = children_of(::getpid());
  if (process_ && !process_->reaped()) std::erase(children, process_->pid());
  return children;
}

}  // namespace corvane
