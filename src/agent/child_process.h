// A child process started directly (no shell, no PATH search) with an explicit environment, its standard output
// and error piped to us, nothing else inherited but the descriptors named at the start, an empty signal mask and
// every signal at its default action; it is killed by the kernel when the thread that started it ends, so that no
// end of the agent, SIGKILL included, leaves it behind.
// The handle knows whether the child has been reaped, so a process id that the system may have given to another
// process is never signalled. Where the kernel has pidfds the end is watched and signalled through one; on older
// kernels through SIGCHLD and the process id.
#pragma once

#include <span>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "startup/fd.h"

namespace corvane {

class ChildProcess {
 public:
  // The started child, or the errno of the failed start (ENOENT for a missing program, EACCES, ENOEXEC...).
  // keep: descriptors the child inherits under the same numbers (each at least 3).
  // On kernels without pidfds the calling thread keeps SIGCHLD blocked from here on (MainWaits blocks it in every
  // thread from the start), so that the end is read from a signal descriptor.
  static std::variant<ChildProcess, int> spawn(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& environment,
                                               std::span<const int> keep = {});

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // Readable when the child may have ended: its pidfd, or the SIGCHLD descriptor. Poll it, then ask ended().
  int end_fd() const { return pidfd_ ? pidfd_.get() : child_signal_.get(); }
  // Without a pidfd a SIGCHLD can go to a thread that does not block it: waits then look again now and then.
  bool end_is_signalled_reliably() const { return static_cast<bool>(pidfd_); }
  Fd& out() { return out_; }
  Fd& err() { return err_; }

  // Whether the child has ended, without reaping it.
  bool ended();
  // Reaps the child if it has ended; gives true once it is reaped.
  bool try_reap();
  // SIGKILL, unless reaped, to the child and first to what it started (the workload a debug server started runs
  // in a process group of its own, and would run on, or stay stopped for a debugger that is gone); also, reaped or
  // not, to such a workload that the child left to us when it died.
  void kill();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  Fd pidfd_;
  Fd child_signal_;
  Fd out_;
  Fd err_;
};

}  // namespace corvane
