// The "Stuck ranks" view: the stacks of a task's ranks merged into one tree, the wait-for graph with its cycles and
// the ranks that wait on them or on ranks that are not stuck, and the command that attaches to a rank of each place.
#include "receiver/stuck.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "receiver/ledger.h"
#include "receiver/table.h"
#include "reports/constant.h"
#include "zvmpi/stack_text.h"

namespace corvane::receiver {
namespace {

// One deadlock record as the agent posts it: every value a text.
struct Record {
  int rank;
  std::string call;
  std::string peer;  // "" for none
  // "0" is the world communicator, where a peer is a world rank and can be placed in the graph.
  // With another one, such as "3", the wait is listed as one that cannot be placed.
  std::string comm = "0";
  std::vector<std::string> stack = {};
  // A second rank that the call waits on, as in MPI_Sendrecv, which gives the rank two edges in
  // the graph.
  std::string source = "";
  std::string request = "";  // the call that started the request a wait is on
};

// Empty optional fields are left out instead of being sent as "", so the receiver sees a missing
// key. The communicator is written even when it is empty, which the MPI_Win_fence case relies on.
Json record_json(const Record& r) {
  Json object = Json::object();
  object["rank"] = std::to_string(r.rank);
  object["call"] = r.call;
  if (!r.peer.empty()) object["peer"] = r.peer;
  if (!r.source.empty()) object["source"] = r.source;
  if (!r.request.empty()) object["request"] = r.request;
  object["comm"] = r.comm;
  object["waited_s"] = "12";
  if (!r.stack.empty()) object[std::string(zvmpi::STACK_KEY)] = zvmpi::encode_stack(r.stack);
  return object;
}

// The body names no task. The ledger has to find it from the node and the rank, so a status_post
// with the same node and a range that covers the ranks must be recorded first if the records are
// to show under a task.
Arrival deadlock_post(const std::vector<Record>& records, const std::string& node = "127.0.0.1") {
  Json body = Json::array();
  for (const auto& r : records) body.push_back(record_json(r));
  return Arrival{"2024-01-02T03:04:05.678Z", 1, DEADLOCK_INFO_URL, to_json_text(body), node};
}

// The statuses of ranks first..last of task, each with its debug server on 10000 + 40 * rank.
Arrival status_post(const std::string& task, int first, int last, const std::string& node = "127.0.0.1") {
  Json list = Json::array();
  for (int rank = first; rank <= last; ++rank) {
    // Rank 3, for example, gets port 10120 and pid 103; the attach commands expected below follow
    // from this formula.
    list.push_back(Json{{"port", 10000 + 40 * rank}, {"rank", rank}, {"pid", 100 + rank}, {"status", 1}, {"msg", ""}});
  }
  Json body = Json::object();
  body["task_name"] = task;
  body["rank_info_list"] = list;
  return Arrival{"2024-01-02T03:04:05.678Z", 1, RANK_INFO_URL, to_json_text(body), node};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line's position, compared without its indentation; -1 when absent.
int line_at(const std::vector<std::string>& lines, const std::string& wanted) {
  // The rest of the line has to match as a whole, trailing blanks included, and the first match
  // wins. Since indentation is stripped from the line but not from the wanted text, wanted must
  // not begin with a blank.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::size_t start = lines[i].find_first_not_of(' ');
    if (start != std::string::npos && lines[i].substr(start) == wanted) return static_cast<int>(i);
  }
  return -1;
}

// Gives npos for an empty or blank line, so pass only lines that line_at has found.
std::size_t indent_of(const std::string& line) { return line.find_first_not_of(' '); }

TEST(StuckRanks, MergesStacksIntoOneTreeAndWritesTheCycleAndWhoWaitsOnIt) {
  Ledger ledger;
  // Rank 7 has a status but gets no deadlock record below, which makes it the one rank of the task
  // that is not stuck.
  ledger.record(status_post("job", 0, 7));
  ledger.record(deadlock_post({
      {0, "MPI_Recv", "1", "0", {"_start", "main", "ring_step"}},
      {1, "MPI_Recv", "2", "0", {"_start", "main", "ring_step"}},
      {2, "MPI_Recv", "0", "0", {"_start", "main", "ring_step"}},
      {3, "MPI_Barrier", "", "0", {"_start", "main", "ns::wait_all"}},
      {4, "MPI_Barrier", "", "0", {"_start", "main", "ns::wait_all"}},
      {5, "MPI_Recv", "7", "0", {"_start", "main", "ring_step"}},
      {6, "MPI_Recv", "any", "0"},
  }));
  std::string table = render_table(ledger.summary(), "heading");
  SCOPED_TRACE(table);
  auto lines = lines_of(table);

  int section = line_at(lines, "Stuck ranks");
  ASSERT_GE(section, 0);
  EXPECT_GT(line_at(lines, "task job: 7 ranks stuck"), section);
  // Ranks that share frames share lines: a run of frames all of a node's ranks pass through is one line.
  int top = line_at(lines, "_start > main  [0-5]");
  // Rank 5 shares this place with 0-2 although it waits on another peer: the tree goes by frames
  // and call, not by whom a rank waits on.
  int ring = line_at(lines, "ring_step > MPI_Recv  [0-2,5]");
  int barrier = line_at(lines, "ns::wait_all > MPI_Barrier  [3-4]");
  int unstacked = line_at(lines, "(no stack) > MPI_Recv  [6]");
  ASSERT_GE(top, 0);
  ASSERT_GT(ring, top);
  ASSERT_GT(barrier, ring);
  ASSERT_GE(unstacked, 0);
  // A place further down the stack is indented deeper than the frames it shares, places under the
  // same frames line up, and the ranks without a stack start at the top level.
  EXPECT_GT(indent_of(lines[ring]), indent_of(lines[top]));
  EXPECT_EQ(indent_of(lines[ring]), indent_of(lines[barrier]));
  EXPECT_EQ(indent_of(lines[unstacked]), indent_of(lines[top]));
  // One attach command per place, for its lowest rank, under the place.
  EXPECT_EQ(line_at(lines, "attach rank 0: lldb -o \"gdb-remote 127.0.0.1:10000\""), ring + 1);
  EXPECT_EQ(line_at(lines, "attach rank 3: lldb -o \"gdb-remote 127.0.0.1:10120\""), barrier + 1);
  EXPECT_EQ(line_at(lines, "attach rank 6: lldb -o \"gdb-remote 127.0.0.1:10240\""), unstacked + 1);

  EXPECT_GE(line_at(lines, "wait-for cycle: 0 -> 1 -> 2 -> 0"), 0);
  // The barrier waits on every rank that is not in it, so its ranks wait on the cycle.
  EXPECT_GE(line_at(lines, "waiting on a cycle: 3-4"), 0);
  // Rank 5 stands at the same place as the ranks of the cycle, but its peer 7 is not stuck, so it
  // is listed apart from them.
  EXPECT_GE(line_at(lines, "waiting on 7, which is not stuck: 5"), 0);
  // Ranks 0-2, 5, 6 and 7 are not in the barrier; of these only 7 has no record, so it alone is
  // named.
  EXPECT_GE(line_at(lines, "[MPI_Barrier 3-4] waiting on ranks that are not stuck: 7"), 0);
  EXPECT_GE(line_at(lines, "waiting on any source: 6"), 0);
}

TEST(StuckRanks, WaitForGraphs) {
  // The lines listed for a case must each appear in the section, in whatever order; other lines
  // may be there too.
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::vector<std::string> lines;
  };
  // A rank in a collective waits on a node for its group, and that node waits on the ranks outside
  // it. With 0-1 in a barrier and 2-3 in an allreduce, 0 leads to the barrier group, on to 2, to
  // the allreduce group and back to 0. Ranks outside that are not stuck close no cycle, so a lone
  // barrier of 0-1 has none. A wait on a request from a non-blocking collective counts as being in
  // that collective.
  std::vector<Case> cases = {
      {"a rank that waits on itself", {{0, "MPI_Recv", "0"}}, {"wait-for cycle: 0 -> 0"}},
      {"two collectives on the world wait on each other",
       {{0, "MPI_Barrier", ""}, {1, "MPI_Barrier", ""}, {2, "MPI_Allreduce", ""}, {3, "MPI_Allreduce", ""}},
       {"wait-for cycle: 0 -> [MPI_Barrier 0-1] -> 2 -> [MPI_Allreduce 2-3] -> 0"}},
      {"one collective that everybody is in", {{0, "MPI_Barrier", ""}, {1, "MPI_Barrier", ""}}, {"no wait-for cycle"}},
      {"a send-receive waits on its source as well",
       {{0, "MPI_Sendrecv", "1", "0", {}, "2"}, {2, "MPI_Recv", "0"}},
       {"wait-for cycle: 0 -> 2 -> 0", "waiting on 1, which is not stuck: 0"}},
      {"a chain into a cycle",
       {{0, "MPI_Send", "1"}, {1, "MPI_Recv", "2"}, {2, "MPI_Recv", "1"}},
       {"wait-for cycle: 1 -> 2 -> 1", "waiting on a cycle: 0"}},
      {"peers and collectives of other communicators cannot be placed",
       {{0, "MPI_Recv", "1", "3"}, {1, "MPI_Bcast", "", "4"}, {2, "MPI_Waitall", ""}},
       {"no wait-for cycle", "waiting on rank 1 of communicator 3 (no world rank): 0",
        "MPI_Bcast on communicator 4 (members unknown): 1", "MPI_Waitall, no single peer: 2"}},
      {"a wait on a non-blocking collective waits on its group, a wait on a receive on no single peer",
       {{0, "MPI_Wait", "", "0", {}, "", "MPI_Ibarrier"},
        {1, "MPI_Waitall", "", "0", {}, "", "MPI_Ibarrier"},
        {2, "MPI_Recv", "1"},
        {3, "MPI_Wait", "", "0", {}, "", "MPI_Irecv"}},
       {"wait-for cycle: 1 -> [MPI_Ibarrier 0-1] -> 2 -> 1", "waiting on a cycle: 0", "MPI_Wait, no single peer: 3"}},
      {"constructors, fences and file calls wait on their group",
       {{0, "MPI_Win_fence", "", ""}, {1, "MPI_Comm_split", ""}, {2, "MPI_File_open", "", "5"}},
       {"wait-for cycle: 0 -> [MPI_Win_fence 0] -> 1 -> [MPI_Comm_split 1] -> 0",
        "MPI_File_open on communicator 5 (members unknown): 2"}},
      {"a passive-target call waits on its target", {{0, "MPI_Win_lock", "1"}, {1, "MPI_Recv", "0"}},
       {"wait-for cycle: 0 -> 1 -> 0"}},
      {"a later record of a rank replaces its edges",
       {{0, "MPI_Recv", "1"}, {1, "MPI_Recv", "0"}, {2, "MPI_Recv", "0"}, {0, "MPI_Recv", "2"}},
       {"wait-for cycle: 0 -> 2 -> 0", "waiting on a cycle: 1"}},
  };
  // Twenty waits on communicator 3, none of which can be placed: 16 are listed and the other 4 are
  // only counted.
  std::vector<Record> unplaced;
  for (int rank = 0; rank < 20; ++rank) unplaced.push_back({rank, "MPI_Recv", std::to_string(rank), "3"});
  cases.push_back(
      {"what cannot be placed is listed up to a bound",
       unplaced,
       {"waiting on rank 0 of communicator 3 (no world rank): 0", "... 4 more waits the graph cannot place"}});
  // Rank 1 waits on both 0 and 2, and 2 waits on 0. The cycle written is the short one through 0
  // and 1; rank 2 belongs to the same knot by way of 1 -> 2 -> 0, so the extra line has to name
  // 0-2.
  cases.push_back({"a cycle with more ranks around it names them all",
                   {{0, "MPI_Send", "1"}, {1, "MPI_Sendrecv", "0", "0", {}, "2"}, {2, "MPI_Recv", "0"}},
                   {"wait-for cycle: 0 -> 1 -> 0", "all that wait on each other there: 0-2"}});
  std::vector<Record> ring, alone, on_free;
  // The modulo makes rank 19 wait on 0, which closes a ring of twenty. Its line shows the ranks 0
  // to 15, then dots, then the return to 0.
  for (int rank = 0; rank < 20; ++rank) ring.push_back({rank, "MPI_Recv", std::to_string((rank + 1) % 20)});
  // Each rank waits on itself, which makes 18 separate cycles: the sixteenth is 15 -> 15, and 2
  // remain to be counted.
  for (int rank = 0; rank < 18; ++rank) alone.push_back({rank, "MPI_Recv", std::to_string(rank)});
  // The peers 100 to 117 have neither a record nor a status and count as not stuck. The sixteenth
  // of them is 115, with 2 left over.
  for (int rank = 0; rank < 18; ++rank) on_free.push_back({rank, "MPI_Recv", std::to_string(100 + rank)});
  cases.push_back(
      {"a long cycle keeps its first steps and its last",
       ring,
       {"wait-for cycle: 0 -> 1 -> 2 -> 3 -> 4 -> 5 -> 6 -> 7 -> 8 -> 9 -> 10 -> 11 -> 12 -> 13 -> 14 -> 15 "
        "-> ... -> 0"}});
  cases.push_back({"cycles are listed up to a bound", alone, {"wait-for cycle: 15 -> 15", "... 2 more cycles"}});
  cases.push_back({"ranks that are not stuck are listed up to a bound",
                   on_free,
                   {"waiting on 115, which is not stuck: 15", "... 2 more ranks that are not stuck"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger;
    // Ranks 0-19 get a status in each case, so those that the case gives no record are known but
    // not stuck.
    ledger.record(status_post("job", 0, 19));
    ledger.record(deadlock_post(c.records));
    std::string stuck = ledger.summary().stuck;
    SCOPED_TRACE(stuck);
    auto lines = lines_of(stuck);
    // EXPECT rather than ASSERT, so one run reports all the missing lines of a case and still goes
    // on to the next.
    for (const auto& line : c.lines) EXPECT_GE(line_at(lines, line), 0) << line;
  }
}

TEST(StuckRanks, ARecordBelongsToTheTaskWhoseStatusFromItsNodeLastNamedItsRank) {
  Ledger ledger;
  const std::string node = "10.0.0.1";
  ledger.record(status_post("first", 0, 1, node));
  // Filed under "first", the task that named rank 0 last when this record arrives. The status of
  // "second" that follows must not move it.
  ledger.record(deadlock_post({{0, "MPI_Recv", "1", "0", {"main", "old"}}}, node));
  ledger.record(status_post("second", 0, 1, node));
  // From here on the same node and rank lead to "second".
  ledger.record(deadlock_post({{0, "MPI_Recv", "1", "0", {"main", "early"}}}, node));
  // The latest record of a rank replaces the earlier one.
  ledger.record(deadlock_post({{0, "MPI_Recv", "1", "0", {"main", "late"}}, {5, "MPI_Recv", "0"}}, node));
  // Rank 1 of another node, which no status of that node named.
  ledger.record(deadlock_post({{1, "MPI_Recv", "0", "0", {"main", "elsewhere"}}}, "10.0.0.9"));
  std::string stuck = ledger.summary().stuck;
  SCOPED_TRACE(stuck);
  auto lines = lines_of(stuck);
  int first = line_at(lines, "task first: 1 ranks stuck");
  int second = line_at(lines, "task second: 1 ranks stuck");
  ASSERT_GE(first, 0);
  ASSERT_GT(second, first);
  EXPECT_GT(line_at(lines, "main > old > MPI_Recv  [0]"), first);
  EXPECT_GT(line_at(lines, "main > late > MPI_Recv  [0]"), second);
  // Replacing works within a task: "early" gives way to "late" in "second", while "old" stays in
  // "first".
  EXPECT_EQ(line_at(lines, "main > early > MPI_Recv  [0]"), -1);
  EXPECT_GE(line_at(lines, "attach rank 0: lldb -o \"gdb-remote 10.0.0.1:10000\""), 0);
  // No status ever named rank 5, nor rank 1 on the other node.
  int unknown = line_at(lines, "task -: 2 ranks stuck");
  // Records without a known task are gathered under "-". Rank 1 lands there although "second" has
  // a rank 1, because the node is part of the match.
  EXPECT_GE(unknown, 0);
  EXPECT_GT(line_at(lines, "main > elsewhere > MPI_Recv  [1]"), unknown);
  // Without a status there is no port to connect to, so the line says so instead of giving a
  // command.
  EXPECT_GE(line_at(lines, "attach rank 5: no debug server port known"), 0);
}

TEST(StuckRanks, NothingStuckShowsNoSectionAndOddRecordsAreSkipped) {
  Ledger ledger;
  ledger.record(status_post("job", 0, 3));
  // A status alone makes no rank stuck, and the section is then left out altogether, heading
  // included.
  EXPECT_EQ(ledger.summary().stuck, "");
  // The first record has no rank, the second has one that is no number, and the third is not an
  // object. The fourth gives its rank as a number instead of a text, which is accepted.
  ledger.record(
      Arrival{"t", 1, DEADLOCK_INFO_URL,
              R"([{"call": "MPI_Recv"}, {"rank": "x"}, 7, {"rank": 2, "call": "MPI_Recv", "stack": "a%ZZ|b"}])",
              "127.0.0.1"});
  std::string stuck = ledger.summary().stuck;
  SCOPED_TRACE(stuck);
  // Only the record with a rank counts; its broken escape stands for itself.
  EXPECT_GE(line_at(lines_of(stuck), "task job: 1 ranks stuck"), 0);
  // "|" separates the frames. "%ZZ" is not a valid escape because Z is no hex digit, so the frame
  // keeps it as written.
  EXPECT_GE(line_at(lines_of(stuck), "a%ZZ > b > MPI_Recv  [2]"), 0);
}

// Records that never repeat a stack (a hostile peer, or a long job stuck somewhere new each time) stop growing the
// tables past the bound: later new stacks share one place.
TEST(StuckRanks, StacksPastTheBoundShareOnePlace) {
  // Works on StuckRanks directly, without a ledger or post bodies around the many records.
  StuckRanks stuck;
  stuck.note_rank("job", 0, "10000", "n");
  const std::size_t records = StuckRanks::MAX_STACKS + 10;
  for (std::size_t i = 0; i < records; ++i) {
    Json record = Json::object();
    // The first MAX_STACKS records all belong to rank 0, each with a new stack, and fill the
    // table. The ten after them go to ranks 1 to 10: i = MAX_STACKS gives 1, and i = MAX_STACKS +
    // 9 gives 10.
    record["rank"] = std::to_string(i < StuckRanks::MAX_STACKS ? 0 : i - StuckRanks::MAX_STACKS + 1);
    record["call"] = "MPI_Recv";
    // The index makes each stack distinct, and the text is written in its encoded form, with two
    // frames.
    record[std::string(zvmpi::STACK_KEY)] = "main|f" + std::to_string(i);
    stuck.file_record(record, "n");
  }
  auto lines = lines_of(stuck.render());
  EXPECT_GE(line_at(lines, "(too many distinct stacks) > MPI_Recv  [1-10]"), 0) << stuck.render();
  // Rank 0 stays at the last stack that still fitted. That is i = 65535, so this line expects
  // MAX_STACKS to be 65536 and has to change along with it.
  EXPECT_GE(line_at(lines, "main > f65535 > MPI_Recv  [0]"), 0);
}

TEST(StuckRanks, TheNodeAddressSurvivesTheJsonLines) {
  Arrival arrival = status_post("job", 0, 0, "10.1.2.3");
  // The address has to be in the line because deadlock records find their task by node: without
  // it, a saved file could not show the same tasks as the live run.
  auto back = Ledger::from_json_line(Ledger::json_line(arrival));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->peer, "10.1.2.3");
}

TEST(StuckRanks, ManyRanksInFewPlacesReadAsFewLines) {
  Ledger ledger;
  ledger.record(status_post("job", 0, 9999));
  std::vector<Record> records;
  for (int rank = 0; rank < 10000; ++rank) {
    // Gives ranks 0-2999 to "left", 3000-9998 to "right" and 9999 alone to "odd", so the ranges
    // expected below touch at both borders.
    std::string place = rank < 3000 ? "left" : rank < 9999 ? "right" : "odd";
    // Rank 9999 waits on 0, so all the ranks form a single ring, of which only the start is
    // written out.
    records.push_back({rank, "MPI_Recv", std::to_string((rank + 1) % 10000), "0", {"main", place}});
  }
  ledger.record(deadlock_post(records));
  std::string stuck = ledger.summary().stuck;
  auto lines = lines_of(stuck);
  EXPECT_GE(line_at(lines, "main  [0-9999]"), 0);
  EXPECT_GE(line_at(lines, "left > MPI_Recv  [0-2999]"), 0);
  EXPECT_GE(line_at(lines, "right > MPI_Recv  [3000-9998]"), 0);
  EXPECT_GE(line_at(lines, "odd > MPI_Recv  [9999]"), 0);
  EXPECT_GE(line_at(lines,
                    "wait-for cycle: 0 -> 1 -> 2 -> 3 -> 4 -> 5 -> 6 -> 7 -> 8 -> 9 -> 10 -> 11 -> 12 -> 13 -> "
                    "14 -> 15 -> ... -> 0"),
            0)
      << stuck;
  // The size of the section has to follow the number of places, here three, and not the 10000
  // ranks.
  EXPECT_LT(lines.size(), 20u) << stuck;
}

}  // namespace
}  // namespace corvane::receiver
