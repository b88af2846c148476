// Stuck or progressing: a rank whose stack, from its outermost frame down to and including its MPI call, is the
// same in every snapshot is stuck in that call; any other rank progresses. The waiting thread is the one stuck in
// a call (the lowest thread id among several), else the one that was in a call at the last snapshot.
#pragma once

#include <string>
#include <vector>

#include "attach/snapshot.h"

namespace corvane::attach {

struct Verdict {
  bool stuck = false;
  std::string call;  // the MPI call's C name; empty when the thread was in none
  pid_t tid = 0;
  // The frames that called the MPI call, outermost first, without the call's own frames: the stack pair of a
  // deadlock record. The whole stack when the thread was in no call.
  std::vector<std::string> frames;
  double waited_s = 0;  // how long its stack stayed the same, up to the last snapshot
};

// snapshots: oldest first, at least one.
Verdict judge(const std::vector<Snapshot>& snapshots);

}  // namespace corvane::attach
