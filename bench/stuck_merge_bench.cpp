// The receiver's merge of deadlock records into its Stuck ranks view at scale: 100,000 ranks whose records carry
// stacks of depth 30, many ranks sharing few stacks as real hangs do, filed one by one; then one redraw of the view
// (the tree, the wait-for graph and its cycles). Prints the time and the memory that the merge took and the time of
// the redraw, and the same for the whole receiver's filing of the records as one deadlock post of JSON text.
//
//   stuck_merge_bench [ranks, default 100000] [distinct stacks, default 8] [--view-only]
//
// Prints one "RESULT<TAB>name<TAB>measured<TAB>reference<TAB>goal<TAB>met" line per figure.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "receiver/ledger.h"
#include "receiver/stuck.h"
#include "reports/constant.h"
#include "zvmpi/stack_text.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::Json;

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this thread: on a shared machine the wall clock also counts the time others had the core.
double cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Stack s of depth 30: a common start, then a branch of its own from frame 10 on, as a solver's phases differ.
std::string stack_value(int s) {
  std::vector<std::string> frames{"_start", "__libc_start_main", "main", "app::run", "app::Solver::solve"};
  for (int depth = static_cast<int>(frames.size()); depth < 30; ++depth) {
    frames.push_back(depth < 10 ? "app::phase" + std::to_string(depth)
                                : "app::kernel" + std::to_string(depth) + "_variant" + std::to_string(s));
  }
  return corvane::zvmpi::encode_stack(frames);
}

// Rank r's record: most ranks wait in a ring of receives (which is one big cycle), every eighth in a barrier.
Json record(int rank, int ranks, const std::vector<std::string>& stacks) {
  Json object = Json::object();
  object["rank"] = std::to_string(rank);
  bool barrier = rank % 8 == 7;
  object["call"] = barrier ? "MPI_Barrier" : "MPI_Recv";
  if (!barrier) object["peer"] = std::to_string((rank + 1) % ranks);
  object["tag"] = "0";
  object["comm"] = "0";
  object["waited_s"] = "30";
  object["stack"] = stacks[static_cast<std::size_t>(rank) % stacks.size()];
  return object;
}

}  // namespace

int main(int argc, char** argv) {
  int ranks = argc > 1 ? std::atoi(argv[1]) : 100'000;
  int distinct = argc > 2 ? std::atoi(argv[2]) : 8;
  if (ranks < 1 || distinct < 1) {
    std::fprintf(stderr, "usage: stuck_merge_bench [ranks] [distinct stacks]\n");
    return 2;
  }
  std::vector<std::string> stacks;
  for (int s = 0; s < distinct; ++s) stacks.push_back(stack_value(s));
  Json records = Json::array();
  for (int rank = 0; rank < ranks; ++rank) records.push_back(record(rank, ranks, stacks));
  std::printf("%d ranks, %d distinct stacks of depth 30, %zu bytes of stack text per record\n", ranks, distinct,
              stacks[0].size());

  // The view alone: what the merge and the redraw cost.
  {
    double before = resident_mib();
    auto start = Clock::now();
    double cpu_start = cpu_ms();
    corvane::receiver::StuckRanks stuck;
    for (int rank = 0; rank < ranks; ++rank) {
      stuck.note_rank("job", rank, std::to_string(10000 + 40 * (rank % 64)),
                      "10.0.0." + std::to_string(rank / 64 % 250));
    }
    // Each record from its rank's node, as the statuses came.
    for (const Json& r : records) {
      stuck.file_record(r, "10.0.0." + std::to_string(std::stoll(r["rank"].get<std::string>()) / 64 % 250));
    }
    double merge_ms = ms_since(start);
    double merge_cpu = cpu_ms() - cpu_start;
    double merge_mib = resident_mib() - before;
    start = Clock::now();
    cpu_start = cpu_ms();
    std::string view = stuck.render();
    double redraw_ms = ms_since(start);
    double redraw_cpu = cpu_ms() - cpu_start;
    std::printf("merge: %.0f ms (%.0f ms CPU), %.1f MiB more resident; one redraw: %.0f ms (%.0f ms CPU), %zu bytes\n",
                merge_ms, merge_cpu, merge_mib, redraw_ms, redraw_cpu, view.size());
    std::printf("RESULT\tstuck ranks: merge of %d records, depth 30\t%.0f ms (%.0f ms CPU), %.1f MiB\t-\t< 1 s\t%s\n",
                ranks, merge_ms, merge_cpu, merge_mib, merge_ms < 1000 ? "yes" : "NO");
    std::printf("RESULT\tstuck ranks: one redraw of %d ranks\t%.0f ms (%.0f ms CPU)\t-\t< 1 s\t%s\n", ranks, redraw_ms,
                redraw_cpu, redraw_ms < 1000 ? "yes" : "NO");
    if (ranks <= 64) std::fputs(view.c_str(), stdout);
  }

  // The whole receiver: the records as one deadlock post, parsed, filed and shown in its table.
  if (argc <= 3 || std::string(argv[3]) != "--view-only") {
    std::string body = corvane::to_json_text(records);
    double before = resident_mib();
    auto start = Clock::now();
    corvane::receiver::Ledger ledger;
    ledger.record({"2024-01-01T00:00:00.000Z", 1, corvane::DEADLOCK_INFO_URL, body, "10.0.0.1"});
    double file_ms = ms_since(start);
    double file_mib = resident_mib() - before;
    start = Clock::now();
    std::string stuck = ledger.summary().stuck;
    double summary_ms = ms_since(start);
    std::printf(
        "receiver: one post of %.1f MiB filed in %.0f ms (%.1f MiB more resident); summary with the view: "
        "%.0f ms\n",
        static_cast<double>(body.size()) / (1024.0 * 1024.0), file_ms, file_mib, summary_ms);
    std::printf(
        "RESULT\tstuck ranks: receiver files one post of %d records\t%.0f ms, %.1f MiB\tsummary %.0f ms\t-\t-\n", ranks,
        file_ms, file_mib, summary_ms);
  }
  return 0;
}
