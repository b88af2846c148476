// What the environment tells the library: where the relay socket is and after how long a blocking call counts as
// stuck. Read once, at MPI_Init; values that make no sense switch the feature off rather than fail the application.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace corvane::zvmpi {

struct Settings {
  std::string socket_path;                                // empty: no tracing at all
  std::optional<std::chrono::seconds> deadlock_interval;  // absent: no deadlock detection
};

// root_dir and deadlock_interval are the raw values of ROOT_DIR and DEADLOCK_INTERVAL, null when unset.
// The socket is "server.sock" in ROOT_DIR; a path too long for a Unix socket address gives no tracing.
// The interval is a whole number of seconds, 1 or more, with blanks around it allowed; anything else gives none.
Settings parse_settings(const char* root_dir, const char* deadlock_interval);

Settings settings_from_environment();

}  // namespace corvane::zvmpi
