#include "agent/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/process_calls.h"

namespace corvane {

namespace {

std::vector<char*> c_strings(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const auto& w : words) out.push_back(const_cast<char*>(w.c_str()));
  out.push_back(nullptr);
  return out;
}

// A pipe whose two ends lie above the standard descriptors, so that putting one end in place of standard output
// or error never overwrites the other (an agent may be started with some of 0 to 2 closed).
int make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  for (Fd* end : {&read_end, &write_end}) {
    if (end->get() >= 3) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    end->reset(moved);
  }
  return 0;
}

// The kernel's own record of rt_sigaction (the same on x86_64 and aarch64).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

struct ChildStart {
  pid_t parent;
  int out;
  int err;
  int exec_error;
  const int* keep;  // sorted, exec_error among them
  std::size_t keep_count;
  char* const* argv;
  char* const* envp;
};

// Between fork and exec of a threaded process: system calls only, no allocation, no lock, nothing that a
// sanitizer's interceptor could hold.
[[noreturn]] void become_child(const ChildStart& start) {
  ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // The agent may have ended before the line above took effect.
  if (::syscall(SYS_getppid) != start.parent) ::_exit(127);
  if (::syscall(SYS_dup3, start.out, STDOUT_FILENO, 0) >= 0 && ::syscall(SYS_dup3, start.err, STDERR_FILENO, 0) >= 0) {
    for (std::size_t i = 0; i < start.keep_count; ++i) {
      if (start.keep[i] != start.exec_error) ::syscall(SYS_fcntl, start.keep[i], F_SETFD, 0);
    }
    close_descriptors_except(start.keep, start.keep_count);
    const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
    for (int signal_number = 1; signal_number <= 64; ++signal_number) {
      if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
      ::syscall(SYS_rt_sigaction, signal_number, &default_action, nullptr, sizeof(std::uint64_t));
    }
    const std::uint64_t no_signals = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals);
    ::syscall(SYS_execve, start.argv[0], start.argv, start.envp);
  }
  int error = errno;
  ::syscall(SYS_write, start.exec_error, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::variant<ChildProcess, int> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& environment,
                                                    std::span<const int> keep) {
  Fd out_read, out_write, err_read, err_write, exec_read, exec_write;
  for (auto [read_end, write_end] : {std::pair{&out_read, &out_write}, std::pair{&err_read, &err_write},
                                     std::pair{&exec_read, &exec_write}}) {
    if (int error = make_pipe(*read_end, *write_end)) return error;
  }
  std::vector<int> kept(keep.begin(), keep.end());
  kept.push_back(exec_write.get());
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  auto args = c_strings(argv);
  auto env = c_strings(environment);
  const ChildStart start{::getpid(), out_write.get(), err_write.get(), exec_write.get(),
                         kept.data(),  kept.size(),     args.data(),    env.data()};

  // Nothing may run a handler in the child before its dispositions are reset. (sigprocmask: this thread's mask,
  // under a symbol that older C libraries have.)
  sigset_t all, old_mask;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &old_mask);
  // What the child leaves when it dies comes to us rather than to init, so that kill() still finds it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  pid_t pid = ::fork();
  if (pid == 0) become_child(start);
  int fork_error = errno;

  ChildProcess child;
  if (pid > 0) {
    child.pid_ = pid;
    child.pidfd_ = open_pidfd(pid);
    if (!child.pidfd_) {
      // Still blocked here, so a SIGCHLD of a child that has already ended waits for the descriptor.
      sigset_t child_signal;
      sigemptyset(&child_signal);
      sigaddset(&child_signal, SIGCHLD);
      sigaddset(&old_mask, SIGCHLD);
      child.child_signal_.reset(::signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK));
    }
  }
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return fork_error;

  out_write.reset();
  err_write.reset();
  exec_write.reset();
  int exec_error = 0;
  ssize_t n;
  do {
    n = ::read(exec_read.get(), &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return exec_error;
  }
  child.out_ = std::move(out_read);
  child.err_ = std::move(err_read);
  return child;
}

bool ChildProcess::ended() {
  if (reaped_) return true;
  if (child_signal_) {
    signalfd_siginfo info;
    while (::read(child_signal_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
  }
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno == ECHILD;
  return info.si_pid == pid_;
}

bool ChildProcess::try_reap() {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

void ChildProcess::kill() {
  // A workload whose debug server died first (a launcher's SIGTERM reaches both at once) was handed to us as the
  // subreaper: stopped for a debugger that is gone, it would stay, out of the launcher's sight. It leads a group of
  // its own, as the debug server started it; nothing else of ours does.
  for (pid_t adopted : children_of(::getpid())) {
    if (adopted != pid_ && ::getpgid(adopted) == adopted) ::kill(-adopted, SIGKILL);
  }
  if (reaped_) return;
  for (pid_t workload : children_of(pid_)) {
    // Until the child reaps it, the workload's id is its own.
    if (::getpgid(workload) == workload) ::kill(-workload, SIGKILL);
    ::kill(workload, SIGKILL);
  }
  send_signal(pidfd_, pid_, SIGKILL);
}

}  // namespace corvane
