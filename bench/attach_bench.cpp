// attach beside a plainly started job of stuck ranks on this one node (oversubscribed): the time from attach's start
// to its last post to the local test corvane server, how long each rank stood stopped per snapshot (attach's own
// figure), and attach's peak resident set, for 1, 16, 64 and 128 ranks and one snapshot. The ranks yield while
// they wait, so that 128 of them on a shared machine leave the other work its cores.
//
//   attach_bench [rank counts...]     # default 1 16 64 128
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/corvane_server.h"
#include "support/job_processes.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using corvane::testing::Child;

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 16, 64, 128};
  corvane::testing::TempDir dir;
  // attach finds solvarin/ beside its bin/.
  std::string root = dir.path() + "/root";
  std::filesystem::create_directories(root + "/bin");
  std::filesystem::copy_file(ATTACH_BINARY, root + "/bin/attach");
  corvane::testing::CorvaneTestServer server(root + "/solvarin");
  std::printf("%-6s %-14s %-22s %-22s %-12s\n", "ranks", "to last post", "stopped max/snapshot", "stopped median",
              "attach RSS");
  for (int ranks : counts) {
    std::vector<std::string> args{corvane::testing::find_program("mpirun.openmpi"), "--allow-run-as-root",
                                  "--oversubscribe", "--mca", "mpi_yield_when_idle", "1", "-np", std::to_string(ranks),
                                  STUCK_EXAMPLE};
    Child job = Child::spawn("/usr/bin/setsid", args, corvane::testing::tool_environment());
    std::size_t lines = 0;
    job.wait_for_output(
        [&](const std::string& out, const std::string&) {
          lines = 0;
          for (auto at = out.find("stuck: rank"); at != std::string::npos; at = out.find("stuck: rank", at + 1)) ++lines;
          return lines >= static_cast<std::size_t>(ranks);
        },
        300s);
    std::this_thread::sleep_for(1s);  // every rank into its call
    auto start = std::chrono::steady_clock::now();
    int errors[2];
    if (::pipe(errors) != 0) return 1;
    pid_t attach = ::fork();
    if (attach == 0) {
      ::dup2(errors[1], 2);
      std::string port = std::to_string(server.port()), job_pid = std::to_string(job.pid());
      ::execl((root + "/bin/attach").c_str(), "attach", "-a", "127.0.0.1", "-p", port.c_str(), "-n", "bench", "--job",
              job_pid.c_str(), "--snapshots", "1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(errors[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(errors[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    ::close(errors[0]);
    int status = 0;
    rusage usage{};
    ::wait4(attach, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double max_ms = 0, median_ms = 0;
    if (auto at = text.find("stopped at most "); at != std::string::npos) {
      std::sscanf(text.c_str() + at, "stopped at most %lf ms a snapshot (median %lf ms)", &max_ms, &median_ms);
    }
    std::printf("%-6d %-14s %-22s %-22s %-12s%s\n", ranks, (std::to_string(seconds).substr(0, 5) + " s").c_str(),
                (std::to_string(max_ms).substr(0, 5) + " ms").c_str(), (std::to_string(median_ms).substr(0, 5) + " ms").c_str(),
                (std::to_string(usage.ru_maxrss / 1024) + " MiB").c_str(),
                WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  (attach failed)");
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) std::fprintf(stderr, "%s", text.c_str());
    std::fflush(stdout);
    ::kill(-job.pid(), SIGKILL);
    job.kill();
  }
  return 0;
}
