// Checked as the agent checks its own: the same task name rule and port range, since the same server reads both.
#include "attach/options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "startup/utils.h"

namespace corvane::attach {

namespace {

// Turns the words of a command line into an Options value, the usage text or an error line, and
// returns at the first word that asks for help or cannot be used. A word is tried as a flag
// without a value first, then a long option is split at its equals sign, looked up among the
// options that take a value, and its value checked. Conditions that span several options wait
// until the loop is over, so the order of the options does not matter to them.
constexpr const char* USAGE =
    "usage: attach [-a ADDRESS -p PORT -n TASK] [--job ID] [--pid PID]... [--snapshots N] [--every SECONDS]\n"
    "              [--debug-servers]\n"
    "Takes every thread's stack of the MPI ranks running on this node, N times (default 3) SECONDS apart\n"
    "(default 1), and tells which ranks are stuck in which MPI call and which progress. Without -a it prints\n"
    "the node's view; with -a -p -n it posts one record per rank to the corvane server, and with\n"
    "--debug-servers starts a debug server attached to each rank until it is ended.\n";

// Digits only, so a sign, a blank or a decimal point is refused before strtol could accept part of
// the text. Nine characters give at most 999999999, which a long holds, so the conversion cannot
// overflow.
std::optional<long> whole_number(const std::string& text, long low, long high) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

std::variant<Options, Help, std::string> parse_options(const std::vector<std::string>& arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "-h" || word == "--help") return Help{USAGE};
    if (word == "--debug-servers") {
      options.debug_servers = true;
      continue;
    }
    std::string name = word, value;
    bool inline_value = false;
    // Only long forms are split, at the first equals sign: --every=0.2 gives --every and 0.2, and
    // a later equals sign stays in the value. A word such as -a=host is looked up whole and
    // refused.
    if (word.starts_with("--") && word.find('=') != std::string::npos) {
      name = word.substr(0, word.find('='));
      value = word.substr(word.find('=') + 1);
      inline_value = true;
    }
    static const std::vector<std::string> with_value{"-a", "--address", "-p",          "--port",  "-n",
                                                     "--task-name", "--job", "--pid", "--snapshots", "--every"};
    if (std::find(with_value.begin(), with_value.end(), name) == with_value.end()) {
      return "unknown option " + word + "\n" + USAGE;
    }
    if (!inline_value) {
      if (i + 1 >= arguments.size()) return "option " + name + " needs a value";
      value = arguments[++i];
    }
    if (name == "-a" || name == "--address") {
      options.address = value;
    } else if (name == "-p" || name == "--port") {
      if (!whole_number(value, MIN_SSH_PORT, MAX_SSH_PORT)) return "the port must be a number from 1 to 65535";
      options.port = value;
    } else if (name == "-n" || name == "--task-name") {
      if (!check_task_name_is_valid(value)) return "the task name must match " + std::string(NAME_PATTERN);
      options.task = value;
    } else if (name == "--job") {
      options.job = value;
    } else if (name == "--pid") {
      auto pid = whole_number(value, 1, 0x3fffffff);
      if (!pid) return "--pid takes a process id, not " + value;
      options.pids.push_back(static_cast<pid_t>(*pid));
    } else if (name == "--snapshots") {
      auto count = whole_number(value, 1, MAX_SNAPSHOTS);
      if (!count) return "--snapshots takes a number from 1 to " + std::to_string(MAX_SNAPSHOTS);
      options.snapshots = static_cast<int>(*count);
    } else {
      char* end = nullptr;
      double seconds = std::strtod(value.c_str(), &end);
      // An empty value leaves end on the closing NUL and needs its own test; NaN would pass both
      // range comparisons, hence isfinite.
      if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 3600) {
        return "--every takes seconds from 0 to 3600, a decimal such as 0.2";
      }
      // Rounded rather than cut: 1.001 * 1000 comes out just below 1001 in a double.
      options.every = std::chrono::milliseconds(std::lround(seconds * 1000));
    }
  }
  bool any = !options.address.empty() || !options.port.empty() || !options.task.empty();
  if (any && (options.address.empty() || options.port.empty() || options.task.empty())) {
    return "-a, -p and -n go together";
  }
  // The check above left address, port and task all set or all empty, so posts(), which looks at
  // the address alone, answers for the three.
  if (options.debug_servers && !options.posts()) return "--debug-servers needs -a, -p and -n: it posts each port";
  return options;
}

}  // namespace corvane::attach
