// Posts per second from the HTTPS poster to the local test corvane server, from one and from three threads, with
// connections kept alive and, for comparison, with a new client (so a new TLS handshake) for every post.
//
//   https_post_bench [posts per thread, default 500]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reports/https_client.h"
#include "support/corvane_server.h"
#include "support/temp_dir.h"

namespace {

using corvane::HTTPSClient;
using corvane::testing::CorvaneTestServer;

constexpr const char* PATH = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/";
const std::string BODY =
    R"({"task_name": "job-1", "rank_info_list": [{"port": 10040, "rank": 3, "pid": 4242, "status": 1, "msg": ""}]})";

// The rate counts every attempted post, failed ones included, so it describes successful posting
// only when failures is 0.
struct Result {
  double posts_per_second;
  int failures;
};

// With reuse, all threads post through one shared client; without it, each post builds its own.
// The workers capture locals by reference, so they must be joined before this returns.
Result run(const CorvaneTestServer& server, const std::string& work_dir, int threads, int posts, bool reuse) {
  HTTPSClient shared;
  shared.SetInfo("127.0.0.1", server.port(), work_dir);
  std::atomic<int> failures{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < posts; ++i) {
        bool ok;
        if (reuse) {
          ok = shared.PostToCorvane(PATH, BODY);
        } else {
          // Constructed and destroyed inside the loop, so client set-up and teardown count in the
          // measured time. If SetInfo fails, the post is skipped and counted as a failure.
          HTTPSClient fresh;
          ok = fresh.SetInfo("127.0.0.1", server.port(), work_dir) && fresh.PostToCorvane(PATH, BODY);
        }
        if (!ok) ++failures;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // Read after the joins, so the slowest thread sets the time: 3 threads of 500 posts in 0.5 s
  // give 1500 / 0.5 = 3000 posts/s.
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return Result{threads * posts / elapsed.count(), failures.load()};
}

}  // namespace

int main(int argc, char** argv) {
  int posts = argc > 1 ? std::atoi(argv[1]) : 500;
  // atoi yields 0 for text that is not a number, so such an argument ends here as well.
  if (posts <= 0) {
    std::fprintf(stderr, "usage: https_post_bench [posts per thread]\n");
    return 2;
  }
  corvane::testing::TempDir dir;
  const std::string work_dir = dir.path() + "/";
  std::printf("%-28s %8s %12s %12s %9s\n", "case", "threads", "posts", "posts/s", "failures");
  for (bool reuse : {true, false}) {
    for (int threads : {1, 3}) {
      // A new server for each case, so that connections() counts the connections of that case
      // alone.
      CorvaneTestServer server(dir.path());
      Result result = run(server, work_dir, threads, posts, reuse);
      std::printf("%-28s %8d %12d %12.0f %9d   (%zu TLS connections)\n",
                  reuse ? "keep-alive (reused handles)" : "new client per post", threads, threads * posts,
                  result.posts_per_second, result.failures, server.connections());
    }
  }
  return 0;
}
