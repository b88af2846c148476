// The serving side of the launcher's descriptor: one listening socket, one small thread, one handover.
#define LOG_UNIT "agent"

#include "agent/pmi_handover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "relay/uds_client.h"
#include "startup/descriptor_passing.h"
#include "startup/log.h"
#include "startup/utils.h"

namespace corvane {

namespace {

// A whole number from /proc/<pid>/<file>: the word after the last occurrence of marker, once skip words have
// been passed over.
std::optional<pid_t> proc_number(pid_t pid, const char* file, const char* marker, int skip) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
  Fd proc(::open(path, O_RDONLY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  char text[4096];
  ssize_t n = ::read(proc.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const char* at = nullptr;
  for (const char* next = std::strstr(text, marker); next != nullptr; next = std::strstr(next + 1, marker)) at = next;
  if (at == nullptr) return std::nullopt;
  at += std::strlen(marker);
  for (int word = 0; word < skip; ++word) {
    while (*at == ' ' || *at == '\t') ++at;
    while (*at != '\0' && *at != ' ' && *at != '\t' && *at != '\n') ++at;
  }
  char* end = nullptr;
  long number = std::strtol(at, &end, 10);
  if (end == at || number < 0 || number > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(number);
}

// The parent: the second field after the command, whose own text may hold blanks and parentheses.
std::optional<pid_t> parent_of(pid_t pid) { return proc_number(pid, "stat", ")", 1); }

// The process that traces pid; 0 when none does.
std::optional<pid_t> tracer_of(pid_t pid) { return proc_number(pid, "status", "\nTracerPid:", 0); }

}  // namespace

std::optional<int> PmiHandover::launcher_descriptor() {
  auto text = get_env("PMI_FD");
  if (!text || text->empty() || text->size() > 9) return std::nullopt;
  if (!check_param_is_natural_integer(*text)) return std::nullopt;
  int number = std::stoi(*text);
  // 0 to 2 are the agent's own streams, which the debug server passes on anyway.
  if (number <= 2 || ::fcntl(number, F_GETFD) == -1) return std::nullopt;
  return number;
}

std::unique_ptr<PmiHandover> PmiHandover::open(const std::string& work_directory) {
  auto number = launcher_descriptor();
  if (!number) return nullptr;
  // From here on the descriptor is the agent's: no program it starts inherits it.
  Fd descriptor(*number);
  if (::fcntl(descriptor.get(), F_SETFD, FD_CLOEXEC) != 0) return nullptr;

  std::string path = join_path(work_directory, SOCKET_FILE);
  sockaddr_un address;
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!listener || !wake || make_unix_address(path, address) != 0 ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    LOG_ERROR("Failed to keep the launcher's PMI descriptor for the rank: %s", errno_report(errno, path));
    return nullptr;
  }
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), 4) != 0) {
    LOG_ERROR("Failed to keep the launcher's PMI descriptor for the rank: %s", errno_report(errno, path));
    ::unlink(path.c_str());
    return nullptr;
  }
  LOG_INFO("Keep the launcher's PMI descriptor %s for the rank at %s", std::to_string(*number), path);
  return std::unique_ptr<PmiHandover>(
      new PmiHandover(std::move(descriptor), std::move(listener), std::move(wake), std::move(path)));
}

PmiHandover::PmiHandover(Fd descriptor, Fd listener, Fd wake, std::string path)
    : descriptor_(std::move(descriptor)),
      listener_(std::move(listener)),
      wake_(std::move(wake)),
      path_(std::move(path)) {}

PmiHandover::~PmiHandover() {
  std::uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) < 0) {
    // An eventfd only refuses a write that would overflow its counter, which a second stop cannot reach.
  }
  if (thread_.joinable()) thread_.join();
  ::unlink(path_.c_str());
}

void PmiHandover::announce(std::vector<std::string>& environment) const {
  std::string prefix = std::string(SOCKET_VARIABLE) + "=";
  std::erase_if(environment, [&](const std::string& word) { return word.starts_with(prefix); });
  environment.push_back(prefix + path_);
}

void PmiHandover::serve_children_of(pid_t debug_server) {
  debug_server_.store(debug_server, std::memory_order_release);
  if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
}

bool PmiHandover::may_take(int connection) const {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  if (peer.uid != ::geteuid()) return false;
  // The debug server also starts helpers of its own (shells that ask the system for its name); the rank is the
  // one child it traces.
  pid_t debug_server = debug_server_.load(std::memory_order_acquire);
  auto parent = parent_of(peer.pid);
  auto tracer = tracer_of(peer.pid);
  return parent && *parent == debug_server && tracer && *tracer == debug_server;
}

void PmiHandover::serve() {
  while (!handed_over()) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    // No log line from here: this thread has no name of its own among the agent's numbered threads.
    if (may_take(connection.get()) && send_descriptor(connection.get(), descriptor_.get())) {
      // Served once: whoever asks later finds nobody listening instead of waiting for an answer.
      listener_.reset();
      ::unlink(path_.c_str());
      handed_over_.store(true, std::memory_order_release);
    }
  }
}

}  // namespace corvane
