// One rank's stacks, taken while it runs on: every thread is seized with ptrace and, one after the other,
// interrupted (no signal, so a tracer that dies, even by SIGKILL, leaves the threads running), its registers and the
// top of its stack copied, and let go at once; the unwind, with elfutils' libdwfl, works on the copies afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace corvane::attach {

struct Frame {
  std::uintptr_t pc = 0;  // the return address for every frame but the innermost
  std::string name;       // function, or "<module>+0x<offset>", or "0x<address>"
};

struct ThreadStack {
  pid_t tid = 0;
  std::vector<Frame> frames;  // innermost first
};

struct Snapshot {
  std::chrono::steady_clock::time_point at;
  std::chrono::microseconds stopped{0};  // the longest time one of its threads stood stopped
  std::vector<ThreadStack> threads;      // by tid
};

// Why a snapshot could not be taken, in a line a user can act on.
struct SnapshotError {
  std::string cause;
};

class ProcessStacks {
 public:
  explicit ProcessStacks(pid_t pid);
  ~ProcessStacks();
  ProcessStacks(const ProcessStacks&) = delete;
  ProcessStacks& operator=(const ProcessStacks&) = delete;

  // Must be called on the same thread for one process each time: ptrace's tracer is a thread.
  std::variant<Snapshot, SnapshotError> take();

  struct State;  // what libdwfl's callbacks reach

 private:
  std::unique_ptr<State> state_;
};

}  // namespace corvane::attach
