// The command line of attach:
//   attach [-a ADDRESS -p PORT -n TASK] [--job ID] [--pid PID]... [--snapshots N] [--every SECONDS] [--debug-servers]
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::attach {

struct Options {
  std::string address;
  std::string port;
  std::string task;
  std::optional<std::string> job;
  std::vector<pid_t> pids;
  int snapshots = 3;
  std::chrono::milliseconds every{1000};
  bool debug_servers = false;
  bool posts() const { return !address.empty(); }
};

inline constexpr int MAX_SNAPSHOTS = 100;

struct Help {
  std::string text;
};
// The options, the usage text for -h, or the error line of a command line that cannot be used.
std::variant<Options, Help, std::string> parse_options(const std::vector<std::string>& arguments);

}  // namespace corvane::attach
