// Debug servers are started from the main thread, which lives until the end: the kernel kills a child whose
// starting thread ends. All ranks of a round try their port at once, so the start-up window is paid once a round,
// not once a rank.
#include "attach/debug_servers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "agent/child_process.h"
#include "agent/launch.h"
#include "startup/escape.h"
#include "startup/fd.h"
#include "startup/path.h"
#include "startup/utf8.h"
#include "startup/utils.h"

extern char** environ;

namespace corvane::attach {

namespace {

constexpr auto START_WINDOW = std::chrono::seconds(2);
constexpr std::size_t MAX_ERROR_TEXT = 4096;

struct Server {
  std::size_t result;  // index into the results
  std::optional<ChildProcess> child;
  std::string error;   // standard error of the last attempt, or why none could start
  int port = 0;
};

void drain(Fd& fd, std::string* keep) {
  if (!fd) return;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      if (keep != nullptr && keep->size() < MAX_ERROR_TEXT) keep->append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) fd.reset();
    return;
  }
}

void make_nonblocking(Fd& fd) {
  if (fd) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

std::vector<std::string> own_environment() {
  std::vector<std::string> words;
  for (char** at = environ; *at != nullptr; ++at) words.emplace_back(*at);
  return words;
}

// One round: every server without a port tries the k-th port of its rank's range.
void try_ports(std::vector<Server>& servers, const std::vector<RankResult>& results, int k, const std::string& root) {
  auto environment = own_environment();
  std::vector<Server*> started;
  for (auto& server : servers) {
    if (server.port != 0 || (k > 0 && server.error.find("Address already in use") == std::string::npos &&
                             !server.error.starts_with("[Errno 98]"))) {
      continue;
    }
    const RankResult& result = results[server.result];
    int local = result.process.local_rank.value_or(0);
    if (auto problem = local_rank_problem(local)) {
      server.error = *problem;
      continue;
    }
    int port = LLDB_SERVER_PORT_BASE + PORT_NUM_PER_RANK * local + k;
    if (int error = port_taken(port)) {
      server.error = errno_report(error, "0.0.0.0:" + std::to_string(port));
      continue;
    }
    std::vector<std::string> command{join_path(root, "lldb-server"), "gdbserver", "0.0.0.0:" + std::to_string(port),
                                     "--attach", std::to_string(result.process.pid)};
    auto child = ChildProcess::spawn(command, environment);
    if (auto* error = std::get_if<int>(&child)) {
      server.error = errno_report(*error, command[0]);
      continue;
    }
    server.child.emplace(std::move(std::get<ChildProcess>(child)));
    make_nonblocking(server.child->out());
    make_nonblocking(server.child->err());
    server.error.clear();
    server.port = port;
    started.push_back(&server);
  }
  // The start-up window: a debug server that has not ended within it is up.
  auto deadline = std::chrono::steady_clock::now() + START_WINDOW;
  while (std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (Server* server : started) {
      if (server->port == 0) continue;
      drain(server->child->out(), nullptr);
      drain(server->child->err(), &server->error);
      if (server->child->ended()) {
        drain(server->child->err(), &server->error);
        server->child->try_reap();
        server->child.reset();
        server->port = 0;
        if (server->error.empty()) server->error = "the debug server ended at once";
      } else {
        any = true;
      }
    }
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Fd end_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return Fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

}  // namespace

bool serve_ranks(Poster& poster, const std::string& task, std::vector<RankResult>& results, std::ostream& err,
                 const std::function<bool()>& post_records) {
  Fd signals = end_signals();
  pid_t parent = ::getppid();
  std::string root = get_root_directory();
  std::vector<Server> servers;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].verdict) servers.push_back(Server{i, std::nullopt, {}, 0});
  }
  for (int k = 0; k < PORT_NUM_PER_RANK; ++k) try_ports(servers, results, k, root);

  // The debug server's attach left its rank in a group stop, which would outlast the debug server's end (a kill
  // of attach or of its Slurm step included): SIGCONT ends the group stop while the debug server holds the rank, so
  // that the kernel lets the rank run whenever the debug server goes.
  for (auto& server : servers) {
    if (server.port != 0) ::kill(results[server.result].process.pid, SIGCONT);
  }
  std::vector<RankResult> told;
  std::vector<std::string> messages;
  for (auto& server : servers) {
    RankResult& result = results[server.result];
    if (server.port != 0) result.port = server.port;
    std::string message = server.port != 0 ? "" : to_valid_utf8(server.error);
    if (server.port == 0) {
      err << "attach: rank " << result.process.rank << ": no debug server: " << escape_for_terminal(message) << "\n";
    } else {
      err << "attach: rank " << result.process.rank << ": debug server on port " << server.port << "\n";
    }
    told.push_back(result);
    messages.push_back(std::move(message));
  }
  bool posted = post_statuses(poster, task, told, messages);
  posted = post_records() && posted;
  err.flush();

  // Until attach is ended; a debug server that ends meanwhile is told as a failure.
  for (;;) {
    std::vector<pollfd> watched{{signals.get(), POLLIN, 0}};
    for (auto& server : servers) {
      if (!server.child) continue;
      watched.push_back({server.child->end_fd(), POLLIN, 0});
      if (server.child->out()) watched.push_back({server.child->out().get(), POLLIN, 0});
      if (server.child->err()) watched.push_back({server.child->err().get(), POLLIN, 0});
    }
    ::poll(watched.data(), watched.size(), 1000);
    signalfd_siginfo info{};
    if (signals && ::read(signals.get(), &info, sizeof info) == sizeof info) break;
    if (::getppid() != parent) break;
    std::vector<RankResult> ended;
    std::vector<std::string> why;
    for (auto& server : servers) {
      if (!server.child) continue;
      std::string text;
      drain(server.child->out(), nullptr);
      drain(server.child->err(), &text);
      if (!server.child->ended()) continue;
      server.child->try_reap();
      server.child.reset();
      // Ended under a signal of its own (a Slurm step's end signals every process of the step): its rank runs on.
      ::kill(results[server.result].process.pid, SIGCONT);
      RankResult result = results[server.result];
      result.port.reset();
      ended.push_back(result);
      why.push_back("the debug server ended" + (text.empty() ? std::string() : ": " + to_valid_utf8(text)));
    }
    if (!ended.empty()) posted = post_statuses(poster, task, ended, why) && posted;
  }
  for (auto& server : servers) {
    if (!server.child) continue;
    server.child->kill();
    while (!server.child->try_reap()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A debug server killed while its rank stood stopped leaves it stopped: the rank runs on.
    ::kill(results[server.result].process.pid, SIGCONT);
  }
  return posted;
}

}  // namespace corvane::attach
