// What the benchmarks that run MPI jobs under the interception library share: a relay server in this process laid
// out as a local master's (its socket in the root's rank0 work directory, beside the libraries the agent preloads),
// the job's environment bare or preloaded exactly as the agent makes it, and the launcher's options.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/launch.h"
#include "relay/server.h"
#include "startup/shared_names.h"
#include "support/temp_dir.h"

extern char** environ;

namespace corvane::bench {

// This process's environment without what the agent sets for the workload, so that a bare job runs bare and a
// traced one gets only what the agent gives it.
inline std::vector<std::string> environment_without_preload() {
  static const std::string dropped[] = {"LD_PRELOAD=", std::string(ROOT_DIR_VARIABLE) + "=",
                                        std::string(DEADLOCK_INTERVAL_VARIABLE) + "=", "DYLD_INSERT_LIBRARIES="};
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    bool drop = false;
    for (const auto& prefix : dropped) drop = drop || text.starts_with(prefix);
    if (!drop) env.push_back(text);
  }
  return env;
}

// A local master's relay server on its own serving thread, and the root directory the agent would preload from.
class InProcessRelay {
 public:
  // library: libzvmpi.so; cxx_runtime: the shared C++ run-time the agent's root directory carries (may be empty,
  // then the agent's environment names a file that is not there, which the loader skips with a warning).
  InProcessRelay(const std::string& library, const std::string& cxx_runtime)
      : work_directory_(prepare(root_, library, cxx_runtime)),
        server_(work_directory_ + "/" + std::string(RELAY_SOCKET_FILE), pool_, status_, deadlock_),
        serving_([this] { server_.start(); }) {}
  ~InProcessRelay() {
    server_.stop();
    serving_.join();
  }
  InProcessRelay(const InProcessRelay&) = delete;
  InProcessRelay& operator=(const InProcessRelay&) = delete;

  // The workload's environment as the agent makes it; an empty interval leaves the deadlock watch off, as an
  // agent started without -t does.
  std::vector<std::string> traced_environment(const std::string& deadlock_interval) const {
    return make_debug_server_environment(environment_without_preload(), root_.path(), 0, deadlock_interval);
  }
  const std::string& root() const { return root_.path(); }

 private:
  static std::string prepare(const testing::TempDir& root, const std::string& library, const std::string& cxx_runtime) {
    std::filesystem::create_symlink(library, root / "libzvmpi.so");
    if (!cxx_runtime.empty()) std::filesystem::create_symlink(cxx_runtime, root / "libstdc++.so");
    std::string work = root / "rank0";
    std::filesystem::create_directory(work);
    return work;
  }

  testing::TempDir root_;
  std::string work_directory_;
  TracePool pool_{100};
  TextList status_;
  TextList deadlock_;
  AgentServer server_;
  std::thread serving_;
};

// The options Open MPI's launcher needs on this machine: as root it refuses to start without the first, and the
// second lets a job have more ranks than cores. MPICH's launcher takes neither.
inline std::vector<std::string> open_mpi_options() {
  std::vector<std::string> options;
  if (::geteuid() == 0) options.push_back("--allow-run-as-root");
  options.push_back("--oversubscribe");
  return options;
}

}  // namespace corvane::bench
