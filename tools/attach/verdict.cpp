// Stacks are compared by their frames' addresses, not their names: a thread that loops in one function shows one
// name but other addresses, while a thread that waits keeps every return address.
#include "attach/verdict.h"

#include <algorithm>
#include <optional>

#include "attach/call_table.h"

namespace corvane::attach {

namespace {

// Where a thread is: the frame of its MPI call (the outermost of the run of call-table entries that begins at the
// innermost one: a Fortran entry or a call made of other calls is the user's call), and the addresses from it out.
struct Position {
  std::optional<std::size_t> call_frame;
  std::string call;
  std::vector<std::uintptr_t> key;
};

Position position_of(const ThreadStack& thread) {
  Position at;
  const auto& frames = thread.frames;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (auto call = mpi_call_of(frames[i].name)) {
      std::size_t outer = i;
      std::string name(*call);
      while (outer + 1 < frames.size()) {
        auto next = mpi_call_of(frames[outer + 1].name);
        if (!next) break;
        ++outer;
        name = *next;
      }
      at.call_frame = outer;
      at.call = name;
      break;
    }
  }
  std::size_t from = at.call_frame.value_or(0);
  for (std::size_t i = from; i < frames.size(); ++i) at.key.push_back(frames[i].pc);
  return at;
}

const ThreadStack* thread_in(const Snapshot& snapshot, pid_t tid) {
  for (const auto& thread : snapshot.threads) {
    if (thread.tid == tid) return &thread;
  }
  return nullptr;
}

}  // namespace

Verdict judge(const std::vector<Snapshot>& snapshots) {
  Verdict verdict;
  const Snapshot& last = snapshots.back();
  if (last.threads.empty()) return verdict;
  const ThreadStack* chosen = nullptr;
  for (const auto& thread : last.threads) {
    Position here = position_of(thread);
    if (!here.call_frame) continue;
    bool same = std::all_of(snapshots.begin(), snapshots.end(), [&](const Snapshot& snapshot) {
      const ThreadStack* then = thread_in(snapshot, thread.tid);
      return then != nullptr && position_of(*then).key == here.key;
    });
    if (same) {
      chosen = &thread;
      verdict.stuck = true;
      break;
    }
    if (chosen == nullptr) chosen = &thread;
  }
  if (chosen == nullptr) chosen = &last.threads.front();
  Position here = position_of(*chosen);
  verdict.tid = chosen->tid;
  verdict.call = here.call;
  std::size_t from = here.call_frame ? *here.call_frame + 1 : 0;
  for (std::size_t i = chosen->frames.size(); i-- > from;) verdict.frames.push_back(chosen->frames[i].name);
  // The run of snapshots, back from the last, in which this thread stood where it stands now.
  std::size_t first = snapshots.size() - 1;
  while (first > 0) {
    const ThreadStack* then = thread_in(snapshots[first - 1], chosen->tid);
    if (then == nullptr || position_of(*then).key != here.key) break;
    --first;
  }
  verdict.waited_s = std::chrono::duration<double>(last.at - snapshots[first].at).count();
  return verdict;
}

}  // namespace corvane::attach
