// The serving side of the launcher's descriptor: one listening socket, one small thread, one handover.
#define LOG_UNIT "agent"

#include "agent/pmi_handover.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/process_calls.h"
#include "startup/descriptor_passing.h"
#include "startup/log.h"
#include "startup/utils.h"

namespace corvane {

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
  auto opened = UnixListener::open(path, 4);
  if (auto* failure = std::get_if<Failure>(&opened)) {
    LOG_ERROR("Failed to keep the launcher's PMI descriptor for the rank: %s", errno_report(failure->error, path));
    return nullptr;
  }
  LOG_INFO("Keep the launcher's PMI descriptor %s for the rank at %s", std::to_string(*number), path);
  return std::unique_ptr<PmiHandover>(
      new PmiHandover(std::move(descriptor), std::move(std::get<UnixListener>(opened))));
}

PmiHandover::PmiHandover(Fd descriptor, UnixListener listener)
    : descriptor_(std::move(descriptor)), listener_(std::move(listener)) {}

PmiHandover::~PmiHandover() {
  listener_.wake();
  if (thread_.joinable()) thread_.join();
  ::unlink(listener_.path().c_str());
}

void PmiHandover::announce(std::vector<std::string>& environment) const {
  std::string prefix = std::string(SOCKET_VARIABLE) + "=";
  std::erase_if(environment, [&](const std::string& word) { return word.starts_with(prefix); });
  environment.push_back(prefix + listener_.path());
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
    auto event = listener_.wait();
    if (event == UnixListener::Event::Woken) return;
    if (event != UnixListener::Event::Connection) continue;
    Fd connection = listener_.accept();
    if (!connection) continue;
    // No log line from here: this thread has no name of its own among the agent's numbered threads.
    if (may_take(connection.get()) && send_descriptor(connection.get(), descriptor_.get())) {
      // Served once: whoever asks later finds nobody listening instead of waiting for an answer.
      listener_.close();
      ::unlink(listener_.path().c_str());
      handed_over_.store(true, std::memory_order_release);
    }
  }
}

}  // namespace corvane
