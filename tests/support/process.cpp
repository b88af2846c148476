/*
 * Starts child processes with both output streams on pipes, gathers what they write and tracks
 * their end; two further functions read a process's state and blocked signals from /proc. The
 * waiting calls alternate between collecting output and trying to reap, so that a child which
 * fills a pipe is not left blocked while its end is awaited. A stored wait status marks the child
 * as reaped, and from then on its pid is neither waited for nor signalled. Output is read only
 * inside the waiting and killing calls, so out() and err() show what those have gathered so far.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace corvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Returns the read end first, then the write end. Close-on-exec matters because a write end kept
// open in another program would hold back the end of file the reader looks for.
std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  return {Fd(fds[0]), Fd(fds[1])};
}

// The pointers lead into the strings themselves, so texts must stay alive and unchanged while the
// result is in use. The closing null ends the list, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child Child::spawn(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 does not carry close-on-exec, so descriptors 1 and 2 survive the exec
  // while the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  // The child starts with no blocked signal and every disposition at its default, whatever the test runner set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without these flags posix_spawn ignores the mask and the set of defaults given above.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = env;
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  pid_t pid = -1;
  // No PATH search takes place, so program must be a path. The error number is the return value;
  // errno is not used.
  int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(error));
  return Child(pid, std::move(out_read), std::move(err_read));
}

Child Child::fork(const std::function<int()>& body) {
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  // Buffered output of the test runner must not be written a second time by the child.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::dup2(out_write.get(), STDOUT_FILENO);
    ::dup2(err_write.get(), STDERR_FILENO);
    out_read.reset();
    err_read.reset();
    out_write.reset();
    err_write.reset();
    // The exit status that remains when body ends in a std::exception.
    int status = 125;
    try {
      status = body();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child: uncaught exception: %s\n", error.what());
    }
    // _exit flushes no stdio streams and runs no exit handlers, so what body printed must be
    // pushed out here.
    std::fflush(nullptr);
    ::_exit(status);
  }
  return Child(pid, std::move(out_read), std::move(err_read));
}

// The source is left with pid -1, so that its destructor does not kill the child that now belongs
// to the new object.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_pipe_(std::move(other.out_pipe_)),
      err_pipe_(std::move(other.err_pipe_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(other.status_) {}

Child::~Child() {
  // Both tests matter: kill(-1) would signal every process this one may reach, and the pid of a
  // reaped child may already belong to another process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

void Child::collect(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  Fd* pipes[2] = {&out_pipe_, &err_pipe_};
  std::string* sinks[2] = {&out_, &err_};
  for (;;) {
    // Only open pipes are polled, packed at the front, and which leads back to the stream: with
    // standard output closed, fds[0] is standard error and which[0] is 1.
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (*pipes[i]) {
        fds[count] = {pipes[i]->get(), POLLIN, 0};
        which[count++] = i;
      }
    }
    if (count == 0) {
      // A child may close both streams and run on; the sleep keeps the waiting loops from
      // spinning.
      std::this_thread::sleep_for(timeout);
      return;
    }
    int ready = ::poll(fds, count, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    for (nfds_t i = 0; i < count; ++i) {
      // A hangup is read as well, since bytes may still be in the pipe; only a read of 0 or a real
      // error closes it.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[which[i]]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        pipes[which[i]]->reset();
      }
    }
    // Once something arrived, take the rest without waiting.
    timeout = std::chrono::milliseconds(0);
  }
}

bool Child::reap(bool block) {
  if (status_) return true;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    // With WNOHANG, waitpid returns 0 while the child still runs.
    if (done != pid_) return false;
    status_ = status;
    return true;
  }
}

bool Child::wait_for_exit(std::chrono::milliseconds deadline) {
  auto end = Clock::now() + deadline;
  while (!reap(false)) {
    if (Clock::now() >= end) return false;
    collect(std::chrono::milliseconds(20));
  }
  // Takes what the child left in the pipes, without waiting for end of file: a descendant may
  // still hold them open.
  collect(std::chrono::milliseconds(0));
  return true;
}

bool Child::wait_for_output(const std::function<bool(const std::string&, const std::string&)>& done,
                            std::chrono::milliseconds deadline) {
  auto end = Clock::now() + deadline;
  for (;;) {
    collect(std::chrono::milliseconds(20));
    if (done(out_, err_)) return true;
    if (reap(false)) {
      collect(std::chrono::milliseconds(0));
      // The child may have written the awaited text and ended just after the collect above, so the
      // final output decides.
      return done(out_, err_);
    }
    if (Clock::now() >= end) return false;
  }
}

bool Child::running() { return !reap(false); }

void Child::kill() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  collect(std::chrono::milliseconds(0));
}

std::optional<int> Child::exit_code() const {
  if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

std::optional<int> Child::term_signal() const {
  if (!status_ || !WIFSIGNALED(*status_)) return std::nullopt;
  return WTERMSIG(*status_);
}

std::optional<char> process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  auto close = stat.rfind(") ");
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  // In "12 (sh) S 1" the last ") " is at 6, so the state letter is at 8.
  return stat[close + 2];
}

bool handlers_installed(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The mask is hexadecimal, with signal n at bit n-1. SIGTERM is 15, so a mask of 4000 shifted
    // right by 14 gives 1, blocked.
    if (line.rfind("SigBlk:\t", 0) == 0) return (std::stoull(line.substr(8), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

}  // namespace corvane::testing
