/*
 * Reads rank statuses out of the requests a test server has recorded, finds and ends the processes
 * of a job through /proc, and runs system tools in a fixed environment. The process searches share
 * one snapshot function; a job is first the processes whose executable lies below a directory,
 * then their descendants by parent pid. Nothing is kept between calls, so the waiting loops work
 * from a fresh list of requests or processes on each round.
 */
#include "support/job_processes.h"

#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "reports/constant.h"
#include "support/process.h"

namespace corvane::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const SYSTEM_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct ProcessInfo {
  pid_t pid;
  pid_t parent;
  char state;
  std::string exe;
};

// Every process of the system as /proc shows it at this moment; ones that end while it is read are left out.
std::vector<ProcessInfo> all_processes() {
  std::vector<ProcessInfo> processes;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) continue;
    // The command name may hold blanks and parentheses: the fields that matter follow its last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // For "7 (a) b) S 1" the text after the last ')' is " S 1"; >> skips the blanks and yields
    // state S and parent 1.
    std::istringstream rest(stat.substr(close + 1));
    ProcessInfo info{static_cast<pid_t>(std::stol(name)), 0, '?', ""};
    rest >> info.state >> info.parent;
    // On an error read_symlink returns an empty path, which below() never matches; such a process
    // can still join a job through its parent.
    info.exe = std::filesystem::read_symlink(entry.path() / "exe", ignored).string();
    processes.push_back(info);
  }
  return processes;
}

bool below(const std::string& path, const std::string& dir) {
  // The slash test keeps siblings out: with dir /tmp/a, /tmp/a/bin matches, but /tmp/ab and /tmp/a
  // itself do not. So dir must come without a trailing slash.
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The live processes whose executable lies below dir, with all their live descendants.
std::set<pid_t> job_of(const std::string& dir) {
  auto processes = all_processes();
  std::set<pid_t> found;
  for (const auto& p : processes) {
    if (p.state != 'Z' && below(p.exe, dir)) found.insert(p.pid);
  }
  // Passes repeat until one adds nothing, because a child may be listed before its parent. With
  // the list 30, 20, 10, each started by the next, and only 10 found so far, the first pass adds
  // 20, the second 30, and the third ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : processes) {
      if (p.state != 'Z' && found.count(p.parent) && found.insert(p.pid).second) grew = true;
    }
  }
  return found;
}

}  // namespace

std::map<int, int> rank_statuses(const CorvaneTestServer& server) {
  std::map<int, int> statuses;
  for (const auto& request : server.requests()) {
    if (request.path != RANK_INFO_URL) continue;
    // With exceptions turned off, a malformed body gives a discarded value, which is not an object
    // and is skipped below.
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains(RANK_INFO_LIST) || !body[RANK_INFO_LIST].is_array()) continue;
    for (const auto& entry : body[RANK_INFO_LIST]) {
      if (entry.contains("rank") && entry["rank"].is_number_integer() && entry.contains("status") &&
          entry["status"].is_number_integer()) {
        statuses[entry["rank"].get<int>()] = entry["status"].get<int>();
      }
    }
  }
  return statuses;
}

bool wait_for_ranks_up(const CorvaneTestServer& server, int ranks, std::chrono::milliseconds deadline) {
  auto end = Clock::now() + deadline;
  for (;;) {
    auto statuses = rank_statuses(server);
    int up = 0;
    // count() goes first so that operator[] does not add an entry for a rank that has not
    // reported.
    for (int rank = 0; rank < ranks; ++rank) up += statuses.count(rank) && statuses[rank] == 1;
    if (up == ranks) return true;
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

bool end_processes_under(const std::string& dir, std::chrono::milliseconds deadline) {
  auto end = Clock::now() + deadline;
  for (;;) {
    // Stopped processes start nothing new: what is found after the stop is the whole of what is left.
    for (pid_t pid : job_of(dir)) ::kill(pid, SIGSTOP);
    auto job = job_of(dir);
    // Success needs a round whose search comes back empty, so the processes killed below are
    // looked for again after the pause. Zombies do not count, since job_of leaves them out.
    if (job.empty()) return true;
    for (pid_t pid : job) ::kill(pid, SIGKILL);
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::vector<pid_t> processes_with_files_under(const std::string& dir) {
  std::vector<pid_t> found;
  for (const auto& p : all_processes()) {
    if (p.state == 'Z') continue;
    std::error_code ignored;
    const auto fds = "/proc/" + std::to_string(p.pid) + "/fd";
    // A directory that cannot be opened gives an empty range, so a process that has just ended is
    // passed over.
    for (const auto& fd : std::filesystem::directory_iterator(fds, ignored)) {
      if (below(std::filesystem::read_symlink(fd.path(), ignored).string(), dir)) {
        found.push_back(p.pid);
        break;
      }
    }
  }
  return found;
}

std::vector<std::string> tool_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env{SYSTEM_PATH, "HOME=/root", "LC_ALL=C"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env, std::chrono::milliseconds deadline) {
  Child child = Child::spawn(program, args, tool_environment(extra_env));
  // A tool killed by the signal has no exit code: the caller sees nullopt, with the output
  // collected up to then.
  if (!child.wait_for_exit(deadline)) child.kill();
  return {child.exit_code(), child.out(), child.err()};
}

std::string find_program(const std::string& name) {
  // These directories repeat SYSTEM_PATH in its order; keep the two in step, so that tests and the
  // tools they run find the same programs.
  for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

}  // namespace corvane::testing
