#include "agent/waits.h"

#include <cerrno>
#include <csignal>
#include <optional>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace corvane {

void MainWaits::install_signal_handler(SignalHandler handler) {
  handler_ = std::move(handler);
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&handled, signal_number);
  sigset_t blocked = handled;
  sigaddset(&blocked, SIGCHLD);
  // sigprocmask sets the calling thread's mask as pthread_sigmask does, under a symbol that older C libraries have.
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  signal_fd_.reset(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  // A relay peer that has gone must not end the agent; children get the default action back at spawn.
  for (int signal_number : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT}) {
    std::signal(signal_number, SIG_IGN);
  }
}

void MainWaits::install_child_handler(std::function<void()> on_child) {
  child_handler_ = std::move(on_child);
  if (!signal_fd_) return;
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&handled, signal_number);
  ::signalfd(signal_fd_.get(), &handled, 0);
}

void MainWaits::handle_pending_signals() {
  signalfd_siginfo info;
  bool child_ended = false;
  while (::read(signal_fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (static_cast<int>(info.ssi_signo) == SIGCHLD) {
      child_ended = true;
    } else if (handler_) {
      handler_(static_cast<int>(info.ssi_signo));
    }
  }
  // Once for all the SIGCHLDs read: the kernel merges them anyway.
  if (child_ended && child_handler_) child_handler_();
}

void MainWaits::pause(std::chrono::milliseconds length) {
  poll({}, now() + length);
}

bool MainWaits::poll(std::span<pollfd> fds, std::optional<Clock::time_point> deadline) {
  std::vector<pollfd> all(fds.begin(), fds.end());
  if (signal_fd_) all.push_back({signal_fd_.get(), POLLIN, 0});
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    for (auto& p : all) p.revents = 0;
    int ready = ::poll(all.data(), all.size(), timeout);
    if (ready < 0) {
      if (errno != EINTR) {
        // The plain clock's sleep: this class's own sleep is a pause, which would poll again.
        Clock::sleep(std::chrono::milliseconds(timeout < 0 ? 100 : std::min(timeout, 100)));
      }
      continue;
    }
    if (ready == 0) continue;  // the deadline is checked at the top
    if (signal_fd_ && all.back().revents) {
      handle_pending_signals();
      --ready;
    }
    if (ready > 0) {
      for (std::size_t i = 0; i < fds.size(); ++i) fds[i].revents = all[i].revents;
      return true;
    }
  }
}

}  // namespace corvane
