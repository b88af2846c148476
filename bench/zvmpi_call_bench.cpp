// What the interception library adds to one MPI call, without a transport's noise: the program calls MPI_Send and
// MPI_Recv through libzvmpi.so against the stand-in MPI library, whose calls return at once, in a tight loop on 1
// and 2 threads; inert (no relay), traced to a real relay server in this process, and traced with the deadlock watch.
// Beside them a test that completes nothing (MPI_Test, polled in a loop) and a call that is only watched
// (MPI_Comm_rank), each with its bare call. Beside it the floor of this machine: the bare call (the stand-in's PMPI_Send, called directly) and one reading
// of the call path's clock and of the steady clock. Each figure is the minimum of interleaved runs.
//
//   zvmpi_call_bench [calls per run, default 2000000] [runs, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "preloaded_job.h"
#include "support/process.h"
#include "zvmpi/entry_points.h"
#include "zvmpi/ticks.h"

using corvane::zvmpi::Handle;

extern "C" {
int MPI_Init(int* argc, char*** argv);
int MPI_Finalize();
int MPI_Send(const void* buf, int count, Handle type, int dest, int tag, Handle comm);
int MPI_Recv(void* buf, int count, Handle type, int source, int tag, Handle comm, void* status);
int PMPI_Send(const void* buf, int count, Handle type, int dest, int tag, Handle comm);
int MPI_Test(void* request, int* flag, void* status);
int PMPI_Test(void* request, int* flag, void* status);
int MPI_Comm_rank(Handle comm, int* rank);
int PMPI_Comm_rank(Handle comm, int* rank);
}

namespace {

using Clock = std::chrono::steady_clock;

template <class Body>
double ns_per_call(long calls, int threads, Body body) {
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) workers.emplace_back([&] { body(calls); });
  body(calls);
  for (auto& worker : workers) worker.join();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(calls);
}

// One run in a process of its own, the library's session being made at MPI_Init from the environment.
int child(long calls, int threads) {
  int argc = 0;
  char** argv = nullptr;
  MPI_Init(&argc, &argv);
  double payload = 1.0;
  // A first round of each, not counted: the first calls of a thread set up its ring and its watch slots.
  ns_per_call(calls / 10 + 1, threads, [&](long n) {
    double in = 0;
    for (long i = 0; i < n; ++i) MPI_Recv(&in, 1, 0, 1, 0, 0, nullptr);
  });
  double recv = ns_per_call(calls, threads, [&](long n) {
    double in = 0;
    for (long i = 0; i < n; ++i) MPI_Recv(&in, 1, 0, 1, 0, 0, nullptr);
  });
  double send = ns_per_call(calls, threads, [&](long n) {
    for (long i = 0; i < n; ++i) MPI_Send(&payload, 1, 0, 1, 0, 0);
  });
  double bare = ns_per_call(calls, threads, [&](long n) {
    for (long i = 0; i < n; ++i) PMPI_Send(&payload, 1, 0, 1, 0, 0);
  });
  // The stand-in leaves the flag as it is: no test completes anything.
  Handle request = 0;
  int flag = 0;
  double test = ns_per_call(calls, threads, [&](long n) {
    for (long i = 0; i < n; ++i) MPI_Test(&request, &flag, nullptr);
  });
  double bare_test = ns_per_call(calls, threads, [&](long n) {
    for (long i = 0; i < n; ++i) PMPI_Test(&request, &flag, nullptr);
  });
  int rank = 0;
  double watched = ns_per_call(calls, threads, [&](long n) {
    for (long i = 0; i < n; ++i) MPI_Comm_rank(0, &rank);
  });
  double bare_watched = ns_per_call(calls, threads, [&](long n) {
    for (long i = 0; i < n; ++i) PMPI_Comm_rank(0, &rank);
  });
  volatile std::uint64_t sink = 0;
  double tick = ns_per_call(calls, 1, [&](long n) {
    for (long i = 0; i < n; ++i) sink = sink + corvane::zvmpi::ticks();
  });
  double steady = ns_per_call(calls, 1, [&](long n) {
    for (long i = 0; i < n; ++i) sink = sink + static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  });
  MPI_Finalize();
  std::printf("send %.1f recv %.1f bare %.1f tick %.1f steady %.1f test %.1f bare_test %.1f watched %.1f "
              "bare_watched %.1f\n",
              send, recv, bare, tick, steady, test, bare_test, watched, bare_watched);
  return 0;
}

struct Figures {
  double send = 1e18, recv = 1e18, bare = 1e18, tick = 1e18, steady = 1e18;
  double test = 1e18, bare_test = 1e18, watched = 1e18, bare_watched = 1e18;
};

bool run_child(const std::string& self, long calls, int threads, const std::vector<std::string>& env, Figures& min) {
  auto job = corvane::testing::Child::spawn(self, {"--child", std::to_string(calls), std::to_string(threads)}, env);
  if (!job.wait_for_exit(std::chrono::minutes(5)) || job.exit_code() != 0) {
    job.kill();
    std::fprintf(stderr, "run failed:\n%s%s", job.out().c_str(), job.err().c_str());
    return false;
  }
  Figures got;
  if (std::sscanf(job.out().c_str(),
                  "send %lf recv %lf bare %lf tick %lf steady %lf test %lf bare_test %lf watched %lf bare_watched %lf",
                  &got.send, &got.recv, &got.bare, &got.tick, &got.steady, &got.test, &got.bare_test, &got.watched,
                  &got.bare_watched) != 9) {
    std::fprintf(stderr, "unexpected output: %s\n", job.out().c_str());
    return false;
  }
  min.send = std::min(min.send, got.send);
  min.recv = std::min(min.recv, got.recv);
  min.bare = std::min(min.bare, got.bare);
  min.tick = std::min(min.tick, got.tick);
  min.steady = std::min(min.steady, got.steady);
  min.test = std::min(min.test, got.test);
  min.bare_test = std::min(min.bare_test, got.bare_test);
  min.watched = std::min(min.watched, got.watched);
  min.bare_watched = std::min(min.bare_watched, got.bare_watched);
  return true;
}

int run(const std::string& self, long calls, int runs) {
  // The program links the library already; the environment the agent makes preloads it once more, which the
  // loader takes as the same object.
  corvane::bench::InProcessRelay relay(ZVMPI_LIBRARY, ZVMPI_CXX_RUNTIME);
  struct Kind {
    const char* name;
    std::vector<std::string> env;
  };
  const std::vector<Kind> kinds = {
      {"inert (no relay)", corvane::bench::environment_without_preload()},
      {"traced", relay.traced_environment("")},
      {"traced, deadlock watch 30 s", relay.traced_environment("30")},
  };
  bool ok = true;
  for (int threads : {1, 2}) {
    std::map<std::string, Figures> figures;
    for (int r = 0; r < runs && ok; ++r) {
      for (const auto& kind : kinds) ok = ok && run_child(self, calls, threads, kind.env, figures[kind.name]);
    }
    if (!ok) break;
    std::printf("%d thread%s, %ld calls each, min of %d runs, ns per call (the stand-in MPI call returns at once)\n",
                threads, threads > 1 ? "s" : "", calls, runs);
    std::printf("%-30s %10s %10s %12s %12s %14s %14s\n", "kind", "MPI_Send", "MPI_Recv", "bare PMPI",
                "added (send)", "added (test)", "added (rank)");
    for (const auto& kind : kinds) {
      const Figures& f = figures[kind.name];
      std::printf("%-30s %10.1f %10.1f %12.1f %12.1f %14.1f %14.1f\n", kind.name, f.send, f.recv, f.bare,
                  f.send - f.bare, f.test - f.bare_test, f.watched - f.bare_watched);
    }
    const Figures& traced = figures["traced"];
    const Figures& watched = figures["traced, deadlock watch 30 s"];
    std::printf("floor: one reading of the call path's clock %.1f ns, of the steady clock %.1f ns\n", traced.tick,
                traced.steady);
    if (threads == 1) {
      std::printf("RESULT\twrapper's own time per call, traced (MPI_Send / MPI_Recv)\t%.0f / %.0f ns\tbare call %.0f ns, "
                  "two clock readings %.0f ns\t-\t-\n",
                  traced.send - traced.bare, traced.recv - traced.bare, traced.bare, 2 * traced.tick);
      std::printf("RESULT\twrapper's own time per call, deadlock watch (MPI_Send / MPI_Recv)\t%.0f / %.0f ns\tbare call "
                  "%.0f ns, two clock readings %.0f ns\t-\t-\n",
                  watched.send - watched.bare, watched.recv - watched.bare, watched.bare, 2 * watched.tick);
      std::printf("RESULT\twrapper's own time per call, deadlock watch: a test that completes nothing / a call only "
                  "watched (MPI_Test / MPI_Comm_rank)\t%.0f / %.0f ns\tbare calls %.0f / %.0f ns\t-\t-\n",
                  watched.test - watched.bare_test, watched.watched - watched.bare_watched, watched.bare_test,
                  watched.bare_watched);
    }
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return child(std::atol(argv[2]), std::atoi(argv[3]));
  long calls = argc > 1 ? std::atol(argv[1]) : 2000000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (calls <= 0 || runs <= 0) {
    std::fprintf(stderr, "usage: zvmpi_call_bench [calls per run] [runs]\n");
    return 2;
  }
  return run("/proc/self/exe", calls, runs);
}
