// A round ends when its slowest rank is done; the next starts --every after the round before began, so that the
// snapshots of all ranks are taken close together and compared over the same span.
#include "attach/run.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <memory>
#include <ostream>
#include <thread>

#include "attach/debug_servers.h"
#include "attach/report.h"
#include "attach/snapshot.h"
#include "reports/https_client.h"
#include "startup/escape.h"
#include "startup/path.h"
#include "startup/utils.h"

namespace corvane::attach {

namespace {

// Empty when uname fails; snapshot_record then leaves the host out of the record.
std::string hostname() {
  utsname names{};
  return ::uname(&names) == 0 ? names.nodename : "";
}

// What is kept of one rank across the rounds. An empty result.problem means that it is still being
// followed. ProcessStacks can be neither copied nor moved, so the pointer is what lets this struct
// live in a vector.
struct RankWork {
  RankResult result;
  std::unique_ptr<ProcessStacks> stacks;
  std::vector<Snapshot> snapshots;
};

// Runs work(i) for every i below count on up to `threads` threads; each i on one thread only.
template <typename Work>
void in_parallel(std::size_t count, std::size_t threads, Work work) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // The atomic increment hands out each index once, so a thread that finishes early takes the
    // next rank instead of waiting for a fixed share.
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  // Declared after next and worker, so it is destroyed first: the jthreads are joined while what
  // they refer to still exists, and the function returns only when all work is done.
  std::vector<std::jthread> pool;
  // Counts from 1 because the calling thread works too: 3 ranks and 8 threads start 2 more. With
  // no ranks none is started and worker returns at once.
  for (std::size_t t = 1; t < std::min(count, threads); ++t) pool.emplace_back(worker);
  worker();
}

void take_snapshots(std::vector<RankWork>& ranks, const Options& options) {
  // hardware_concurrency may give 0 when the number is unknown; the floor of four covers that as
  // well.
  std::size_t threads = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < options.snapshots; ++round) {
    // Measured from the common start, so delays do not add up: with 5 s between rounds, round 2 is
    // due at 10 s however long round 1 took. If that moment has passed, the round starts at once.
    if (round > 0) std::this_thread::sleep_until(start + round * options.every);
    // Each call touches only its own element of ranks, and the vector does not grow meanwhile, so
    // no lock is needed.
    in_parallel(ranks.size(), threads, [&](std::size_t i) {
      RankWork& work = ranks[i];
      // A rank that failed once is left out of all later rounds, which also keeps its first
      // problem text.
      if (!work.result.problem.empty()) return;
      auto taken = work.stacks->take();
      if (auto* error = std::get_if<SnapshotError>(&taken)) {
        work.result.problem = error->cause;
        // Tied to the wording of the causes that ProcessStacks::take gives. round counts from 0,
        // so it equals the snapshots already taken: a process gone in the second round gets
        // "(after snapshot 1)".
        if (round > 0 && error->cause.starts_with("it has ended")) work.result.problem += " (after snapshot " +
                                                                                           std::to_string(round) + ")";
        return;
      }
      auto& snapshot = std::get<Snapshot>(taken);
      work.result.stopped.push_back(snapshot.stopped);
      work.snapshots.push_back(std::move(snapshot));
    });
  }
  for (auto& work : ranks) {
    // Only a rank that came through every round is judged; one that failed late keeps its stop
    // times but gets no verdict, and so counts as not read.
    if (work.result.problem.empty()) work.result.verdict = judge(work.snapshots);
    work.stacks.reset();
  }
}

}  // namespace

int run_attach(const Options& options, std::ostream& out, std::ostream& err) {
  // Pids given by the caller bypass choose_job, so they may belong to several jobs.
  Scan scan = options.pids.empty() ? find_ranks() : ranks_of(options.pids);
  for (const auto& problem : scan.problems) err << "attach: " << escape_for_terminal(problem) << "\n";
  std::vector<RankProcess> chosen;
  if (options.pids.empty()) {
    auto job = choose_job(scan.ranks, options.job);
    if (auto* error = std::get_if<std::string>(&job)) {
      // Line by line: the terminal escape would make one line of the list.
      std::size_t at = 0;
      while (at <= error->size()) {
        std::size_t end = std::min(error->find('\n', at), error->size());
        err << (at == 0 ? "attach: " : "") << escape_for_terminal(error->substr(at, end - at)) << "\n";
        at = end + 1;
      }
      return SOME_NOT_READ;
    }
    chosen = std::get<std::vector<RankProcess>>(std::move(job));
  } else {
    chosen = std::move(scan.ranks);
  }

  std::vector<RankWork> ranks;
  ranks.reserve(chosen.size());
  for (auto& process : chosen) {
    pid_t pid = process.pid;
    ranks.push_back(RankWork{RankResult{std::move(process), {}, {}, {}, {}}, std::make_unique<ProcessStacks>(pid), {}});
  }
  take_snapshots(ranks, options);

  std::vector<RankResult> results;
  // A process that named a rank but could not be read as one already rules out ALL_READ, even if
  // every chosen rank is read.
  bool all_read = scan.problems.empty();
  for (auto& work : ranks) {
    all_read = all_read && work.result.verdict.has_value();
    if (!work.result.verdict) {
      err << "attach: rank " << work.result.process.rank << " (pid " << work.result.process.pid
          << "): " << escape_for_terminal(work.result.problem) << "\n";
    }
    results.push_back(std::move(work.result));
  }
  std::vector<std::chrono::microseconds> stops;
  for (const auto& result : results) stops.insert(stops.end(), result.stopped.begin(), result.stopped.end());
  if (!stops.empty()) {
    // Sorted for the maximum at the back and the median in the middle: stops of 200, 300 and 900
    // microseconds print as 0.9 and 0.3 ms. With an even number the upper of the two middle values
    // is taken.
    std::sort(stops.begin(), stops.end());
    char line[160];
    std::snprintf(line, sizeof line, "attach: each rank stopped at most %.1f ms a snapshot (median %.1f ms)\n",
                  static_cast<double>(stops.back().count()) / 1000, static_cast<double>(stops[stops.size() / 2].count()) / 1000);
    err << line;
  }
  std::string host = hostname();
  if (!options.posts()) {
    out << node_view(results, options.snapshots, host);
    out.flush();
    // all_read stays true when there was nothing to read, hence the separate test for empty
    // results.
    return all_read && !results.empty() ? ALL_READ : SOME_NOT_READ;
  }

  HTTPSClient https;
  if (!https.SetInfo(options.address, std::stoi(options.port), join_path(get_root_directory(), "solvarin"))) {
    err << "attach: the corvane server's address or the root's certificates cannot be used\n";
    return POST_FAILED;
  }
  // A callable because serve_ranks takes it as an argument when debug servers are asked for; it
  // refers to results, so it posts them as they stand when it is called.
  auto records = [&] {
    bool done = post_records(https, results, options.snapshots, host);
    if (!done) err << "attach: a post to the corvane server failed: " << escape_for_terminal(https.last_error()) << "\n";
    return done;
  };
  std::size_t stuck = std::count_if(results.begin(), results.end(),
                                    [](const RankResult& r) { return r.verdict && r.verdict->stuck; });
  std::size_t read = std::count_if(results.begin(), results.end(), [](const RankResult& r) { return r.verdict; });
  err << "attach: " << read << " ranks read, " << stuck << " stuck, " << read - stuck << " progressing\n";
  bool posted = options.debug_servers ? serve_ranks(https, options.task, results, err, records) : records();
  // A failed post outweighs unread ranks: the status is POST_FAILED even when both happened.
  if (!posted) return POST_FAILED;
  return all_read ? ALL_READ : SOME_NOT_READ;
}

}  // namespace corvane::attach
