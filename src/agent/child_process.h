// A child process started directly (no shell, no PATH search) with an explicit environment, its standard output
// and error piped to us, nothing else inherited, a clean signal mask and default SIGPIPE/SIGINT/SIGTERM.
// The handle knows whether the child has been reaped, and signals it through a pidfd, so a reaped process id that
// the system may have given to another process is never signalled.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "startup/fd.h"

namespace corvane {

class ChildProcess {
 public:
  // The started child, or the errno of the failed start (ENOENT for a missing program, EACCES, ENOEXEC...).
  static std::variant<ChildProcess, int> spawn(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& environment);

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  int pidfd() const { return pidfd_.get(); }  // readable once the child has ended
  Fd& out() { return out_; }
  Fd& err() { return err_; }

  // Reaps the child if it has ended; gives true once it is reaped.
  bool try_reap();
  // SIGKILL unless reaped.
  void kill();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  Fd pidfd_;
  Fd out_;
  Fd err_;
};

}  // namespace corvane
