// Keeps the descriptor that an MPI launcher hands the rank by number (PMI_FD) for the rank's own program.
//
// The debug server inherits no descriptor of the agent and closes every one above 2 in the program it starts, so a
// launcher's pipe would never reach the rank. The agent keeps it, close-on-exec, and hands it once, over a Unix
// socket in its work directory, to the program the debug server started; the interception library in that program
// fetches it before main and puts it back under the number PMI_FD names. Only a process of the agent's own user
// that the current debug server started and traces gets it: the debug server itself is preloaded with the library
// too, and so are the helper shells it starts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "startup/fd.h"
#include "startup/shared_names.h"
#include "startup/unix_socket.h"

namespace corvane {

class PmiHandover {
 public:
  static constexpr const char* SOCKET_FILE = "pmi.sock";
  // The variable that tells the library where to fetch the descriptor.
  static constexpr const char* SOCKET_VARIABLE = PMI_SOCKET_VARIABLE;

  // The number that PMI_FD names, when it is a whole number and names an open descriptor; nothing otherwise.
  static std::optional<int> launcher_descriptor();

  // Nothing when the launcher handed no descriptor (PMI_FD unset, malformed or closed) or when the socket cannot
  // be made: the rank then runs as it would have without this. Marks the descriptor close-on-exec at once.
  static std::unique_ptr<PmiHandover> open(const std::string& work_directory);

  ~PmiHandover();  // stops serving; the socket file is removed
  PmiHandover(const PmiHandover&) = delete;
  PmiHandover& operator=(const PmiHandover&) = delete;

  const std::string& path() const { return listener_.path(); }
  // Tells the debug server's environment (and so the rank's) where to fetch the descriptor.
  void announce(std::vector<std::string>& environment) const;

  // The debug server whose traced child may fetch the descriptor; each attempt of the port search names its own. The
  // first call starts the serving thread.
  void serve_children_of(pid_t debug_server);
  // True once a rank has taken the descriptor.
  bool handed_over() const { return handed_over_.load(std::memory_order_acquire); }

 private:
  PmiHandover(Fd descriptor, UnixListener listener);
  void serve();
  bool may_take(int connection) const;

  Fd descriptor_;
  UnixListener listener_;
  std::atomic<pid_t> debug_server_{0};
  std::atomic<bool> handed_over_{false};
  std::thread thread_;  // last: it uses every field above
};

}  // namespace corvane
