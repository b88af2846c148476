// A child process for tests: a program started with its own arguments and environment, or a forked copy of the
// test running one function, with standard output and standard error captured through pipes.
#pragma once

#include <sys/types.h>
#include <thread>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "startup/fd.h"

namespace corvane::testing {

class Child {
 public:
  // Starts program with args (without its own name) and exactly the variables of env ("NAME=value").
  // Standard input reads /dev/null. Throws std::runtime_error when the program cannot be started.
  static Child spawn(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});
  // Runs body in a forked copy of this process; what it returns is the exit status. Fork only while the test
  // process has no other threads.
  static Child fork(const std::function<int()>& body);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();  // kills a child still running

  pid_t pid() const { return pid_; }

  // Collects output until the child has ended; false when the deadline passed first.
  bool wait_for_exit(std::chrono::milliseconds deadline);
  // Collects output until done(out, err) holds; false when the deadline passed or the child ended first.
  bool wait_for_output(const std::function<bool(const std::string&, const std::string&)>& done,
                       std::chrono::milliseconds deadline);
  // Whether the child is still running; reaps it when it has ended.
  bool running();
  // SIGKILL, reap and collect what was written before.
  void kill();

  std::optional<int> exit_code() const;    // for a normal end
  std::optional<int> term_signal() const;  // for an end by a signal
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  Child(pid_t pid, Fd out, Fd err) : pid_(pid), out_pipe_(std::move(out)), err_pipe_(std::move(err)) {}
  // Reads what the pipes hold, waiting at most timeout for the first byte.
  void collect(std::chrono::milliseconds timeout);
  bool reap(bool block);

  pid_t pid_ = -1;
  Fd out_pipe_;
  Fd err_pipe_;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// Polls done() until it holds; false when the deadline passed first. Generous deadlines: waits, not timings.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The state letter of a process as /proc shows it (R, S, T, t, Z...); nullopt once it is gone.
std::optional<char> process_state(pid_t pid);
// Gone, or a zombie that nobody has reaped yet: nothing of it runs.
inline bool process_gone(pid_t pid) {
  auto state = process_state(pid);
  return !state || *state == 'Z' || *state == 'X';
}

// Whether the process blocks SIGTERM: the agent does once its handlers are in place (before that, SIGTERM would
// end it).
bool handlers_installed(pid_t pid);

}  // namespace corvane::testing
