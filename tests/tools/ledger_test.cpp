// The receiver's filing of posts and its table: what an agent sends must show as the rank, port and status it
// carried, traces counted under their call and ranks, deadlock records by task and rank, and none of
// the posts' text able to reach a terminal as a control character.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "receiver/ledger.h"
#include "receiver/table.h"
#include "reports/constant.h"

namespace corvane::receiver {
namespace {

// All posts made here share one time and one connection and name no node. The 03:04:05.678 that
// starts the ledger's lines is the time of day out of this timestamp.
Arrival post(const std::string& path, const std::string& body) {
  return Arrival{"2024-01-02T03:04:05.678Z", 1, path, body};
}

// Whether some line of text holds exactly these words, however the columns are padded.
bool has_row(const std::string& text, const std::vector<std::string>& words) {
  // Both sides are compared as whole lists of words, so a row with a word more or less does not
  // match, nor does one that is broken over two lines.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream split(line);
    std::vector<std::string> found;
    for (std::string word; split >> word;) found.push_back(word);
    if (found == words) return true;
  }
  return false;
}

// The ranks are given in ascending order. In {0, 1, 2, 3, 5, 7, 8} the runs are 0 to 3, 5 alone
// and 7 to 8, hence "0-3,5,7-8". A negative start keeps its sign before the dash of the range: -1
// and 0 give "-1-0".
TEST(RankRanges, CollapsesRuns) {
  const struct {
    std::vector<long long> ranks;
    std::string text;
  } cases[] = {
      {{}, ""}, {{0}, "0"}, {{0, 1, 2, 3}, "0-3"}, {{0, 1, 2, 3, 5, 7, 8}, "0-3,5,7-8"}, {{-1, 0, 4}, "-1-0,4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rank_ranges(c.ranks), c.text);
  }
}

TEST(Ledger, FilesRankStatusesOfOwnPostsAndBatchesWithTheLatestWinning) {
  Ledger ledger;
  ledger.record(post(
      RANK_INFO_URL,
      R"({"task_name": "job", "rank_info_list": [{"port": 10000, "rank": 0, "pid": 40, "status": 1, "msg": ""}]})"));
  // A batch of a local master: three entries, one of them a failure with an empty-text port.
  ledger.record(post(RANK_INFO_URL, R"({"task_name": "job", "rank_info_list": [
      {"port": 10040, "rank": 1, "pid": 41, "status": 1, "msg": ""},
      {"port": "", "rank": 10, "pid": 50, "status": 2, "msg": "boom\nagain"},
      {"port": null, "rank": null, "pid": 99, "status": 2, "msg": "failed to get global rank"}]})"));
  // Rank 1 again, now failed: the later status replaces the earlier one.
  ledger.record(post(
      RANK_INFO_URL,
      R"({"task_name": "job", "rank_info_list": [{"port": "", "rank": 1, "pid": 41, "status": 2, "msg": "gone"}]})"));

  Summary summary = ledger.summary();
  EXPECT_EQ(summary.requests, 3u);
  // Posts are counted here, not entries: three posts carry five entries, and these make four rows
  // because rank 1 is named twice.
  EXPECT_EQ(summary.rank_posts, 3u);
  ASSERT_EQ(summary.ranks.size(), 4u);
  // By number (10 after 1, not between 1 and 2), the rankless entry last.
  const struct {
    // Rank, pid and port are held as text so that what is not a number can still be shown: an
    // empty port reads "none", a null port "null" and a null rank "-". reports counts the entries
    // that went into the row, so rank 1 has 2.
    std::string rank, pid, port;
    int status;
    std::string message;
    std::size_t reports;
  } expected[] = {
      {"0", "40", "10000", 1, "", 1},
      {"1", "41", "none", 2, "gone", 2},
      {"10", "50", "none", 2, "boom\nagain", 1},
      {"-", "99", "null", 2, "failed to get global rank", 1},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const RankRow& row = summary.ranks[i];
    EXPECT_EQ(row.task, "job");
    EXPECT_EQ(row.rank, expected[i].rank);
    EXPECT_EQ(row.pid, expected[i].pid);
    EXPECT_EQ(row.port, expected[i].port);
    EXPECT_EQ(row.status, expected[i].status);
    // The summary keeps the message as sent, with its line break. It is render_table that puts it
    // on one line, as the row for rank 10 shows further down.
    EXPECT_EQ(row.message, expected[i].message);
    EXPECT_EQ(row.reports, expected[i].reports);
  }

  std::string table = render_table(summary, "heading");
  // The table adds a word for the status after its number: 1 reads "up" and 2 reads "failed".
  EXPECT_TRUE(has_row(table, {"job", "0", "40", "10000", "1", "up"})) << table;
  // A message stays on its line.
  EXPECT_TRUE(has_row(table, {"job", "10", "50", "none", "2", "failed", "boom", "again"})) << table;
}

// Rows are keyed by task as well as rank, or the second post would overwrite the first. The posts
// come as ring, then deadlock, so the expected order also shows that rows are sorted by task name.
TEST(Ledger, SameRankOfTwoTasksIsTwoRows) {
  Ledger ledger;
  for (const char* task : {"ring", "deadlock"}) {
    ledger.record(post(RANK_INFO_URL,
                       std::string(R"({"task_name": ")") + task +
                           R"(", "rank_info_list": [{"port": 10000, "rank": 0, "pid": 1, "status": 1, "msg": ""}]})"));
  }
  auto ranks = ledger.summary().ranks;
  ASSERT_EQ(ranks.size(), 2u);
  EXPECT_EQ(ranks[0].task, "deadlock");
  EXPECT_EQ(ranks[1].task, "ring");
}

TEST(Ledger, CountsTracesPerCallWithTheirRanksAndProbesApart) {
  Ledger ledger;
  // A list that is an empty string marks a connectivity probe. It counts as a group post and as a
  // probe, but adds no trace.
  ledger.record(post(GROUP_INFO_URL, R"({"task_name": "job", "group_info_list": ""})"));
  ledger.record(post(GROUP_INFO_URL, R"({"task_name": "job", "group_info_list": [
      {"operation": "MPI_Send", "rank": "0", "peer": "1"},
      {"operation": "MPI_Send", "rank": "1"},
      {"operation": "MPI_Recv", "rank": "3"},
      {"rank": "2"},
      {}]})"));
  ledger.record(
      post(GROUP_INFO_URL, R"({"task_name": "job", "group_info_list": [{"operation": "MPI_Send", "rank": "2"}]})"));

  Summary summary = ledger.summary();
  EXPECT_EQ(summary.group_posts, 3u);
  EXPECT_EQ(summary.probes, 1u);
  // Five traces from the second post and one from the third. MPI_Send gets two and then one more,
  // from ranks 0, 1 and 2, which gives 3 traces and "0-2".
  EXPECT_EQ(summary.traces, 6u);
  ASSERT_EQ(summary.calls.size(), 3u);
  EXPECT_EQ(summary.calls[0].call, "(none)");
  // Both entries without an operation are counted here, but the empty one names no rank, so 2 is
  // the single rank listed. "(none)" comes first because a parenthesis sorts before letters.
  EXPECT_EQ(summary.calls[0].traces, 2u);
  EXPECT_EQ(summary.calls[0].ranks, "2");
  EXPECT_EQ(summary.calls[1].call, "MPI_Recv");
  EXPECT_EQ(summary.calls[1].ranks, "3");
  EXPECT_EQ(summary.calls[2].call, "MPI_Send");
  EXPECT_EQ(summary.calls[2].traces, 3u);
  EXPECT_EQ(summary.calls[2].ranks, "0-2");
  // Taking the lines empties the ledger's list, so a second call returns nothing. The counts in a
  // line are those of its own post: MPI_Send has 2 in the second line although the summary already
  // says 3.
  auto lines = ledger.take_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "03:04:05.678  group_info  task job: connectivity probe");
  EXPECT_EQ(lines[1], "03:04:05.678  group_info  task job: 5 traces ((none) 2, MPI_Recv 1, MPI_Send 2)");
  EXPECT_TRUE(ledger.take_lines().empty());
}

// A post from the node at address node.
Arrival post_from(const std::string& node, const std::string& path, const std::string& body) {
  // The node is what ties a deadlock record to earlier rank statuses, so the tests of that
  // matching use this helper rather than post.
  return Arrival{"2024-01-02T03:04:05.678Z", 1, path, body, node};
}

// Builds one rank_info body with an entry for each rank in the order given. The separator goes
// before an entry unless the list is still empty, so that no comma trails.
std::string statuses(const std::string& task, const std::vector<int>& ranks) {
  std::string list;
  for (int rank : ranks) {
    list += (list.empty() ? "" : ", ") + std::string(R"({"port": 10000, "rank": )") + std::to_string(rank) +
            R"(, "pid": 1, "status": 1, "msg": ""})";
  }
  return R"({"task_name": ")" + task + R"(", "rank_info_list": [)" + list + "]}";
}

// Deadlock bodies name no task: each record takes the task whose latest status from the same node named its rank
// (the node's local master posts both), and the records read task by task, rank by rank, whatever order they came
// in.
TEST(Ledger, SortsDeadlockRecordsByTaskAndRank) {
  Ledger ledger;
  ledger.record(post_from("10.0.0.1", RANK_INFO_URL, statuses("zeta", {1, 3})));
  ledger.record(post_from("10.0.0.2", RANK_INFO_URL, statuses("alpha", {0, 2, 10})));
  // Rank 3 of another node, in another task: the node tells them apart.
  ledger.record(post_from("10.0.0.2", RANK_INFO_URL, statuses("beta", {3})));
  // Rank 3 goes to zeta although beta named a rank 3 later, because beta's status came from the
  // other node. The records come as 3, then 1, to show that they are sorted.
  ledger.record(post_from("10.0.0.1", DEADLOCK_INFO_URL,
                          R"([{"rank": "3", "call": "MPI_Recv"}, {"rank": "1", "call": "MPI_Recv"}])"));
  // The second record has no rank to look up, so it gets no task even though the node has posted
  // statuses.
  ledger.record(post_from("10.0.0.2", DEADLOCK_INFO_URL, R"([{"rank": "10", "call": "MPI_Recv"}, {"call": "MPI_Wait"}])"));
  // No status named rank 5 on that node.
  ledger.record(post_from("10.0.0.1", DEADLOCK_INFO_URL, R"([{"rank": "5", "call": "MPI_Recv"}])"));
  ledger.record(post_from("10.0.0.2", DEADLOCK_INFO_URL, R"([{"rank": "3", "call": "MPI_Send"}])"));
  ledger.record(post_from("10.0.0.2", DEADLOCK_INFO_URL,
                          R"([{"rank": "2", "call": "MPI_Recv"}, {"rank": "0", "call": "MPI_Recv"}])"));

  Summary summary = ledger.summary();
  const struct {
    std::string task, record;
  } expected[] = {
      {"-", "rank=5 call=MPI_Recv"},
      {"-", "call=MPI_Wait"},  // no rank, no task
      {"alpha", "rank=0 call=MPI_Recv"},
      {"alpha", "rank=2 call=MPI_Recv"},
      {"alpha", "rank=10 call=MPI_Recv"},  // by number: after 2
      {"beta", "rank=3 call=MPI_Send"},
      {"zeta", "rank=1 call=MPI_Recv"},
      {"zeta", "rank=3 call=MPI_Recv"},
  };
  // The records without a task come first, as "-" sorts before the letters. Among them rank 5
  // stands before the record without a rank, although that one arrived earlier.
  ASSERT_EQ(summary.deadlocks.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(summary.deadlocks[i].task, expected[i].task);
    EXPECT_EQ(summary.deadlocks[i].record, expected[i].record);
  }
  std::string table = render_table(summary, "h");
  // The positions in the text are compared because the order must survive rendering: rank 2 was
  // posted ahead of rank 0 in the same body.
  auto first = table.find("alpha  rank=0 call=MPI_Recv");
  auto second = table.find("alpha  rank=2 call=MPI_Recv");
  EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << table;
  // The stuck view files them by the same rule.
  for (const char* line : {"task alpha: 3 ranks stuck", "task beta: 1 ranks stuck", "task zeta: 2 ranks stuck",
                           "task -: 1 ranks stuck"}) {
    // Two records are filed under "-", yet one rank is stuck there: a record that names no rank
    // does not count as one.
    EXPECT_NE(summary.stuck.find(line), std::string::npos) << line << "\n" << summary.stuck;
  }
}

TEST(Ledger, KeepsTheLatestDeadlockRecordsAndCountsAll) {
  Ledger ledger;
  ledger.record(post(DEADLOCK_INFO_URL, R"([{"rank": "1", "call": "MPI_Recv"}, {"rank": "0", "call": "MPI_Recv"}])"));
  std::string many = "[";
  // Four records more than are shown, on top of the two from the first post, so that records of
  // both posts have to be dropped.
  for (std::size_t i = 0; i < Ledger::SHOWN_DEADLOCKS + 4; ++i) {
    many += (i ? ", " : "") + std::string(R"({"n": ")") + std::to_string(i) + "\"}";
  }
  ledger.record(post(DEADLOCK_INFO_URL, many + "]"));
  Summary summary = ledger.summary();
  // The count covers dropped records too: with 64 shown, 2 + 68 = 70. The six oldest go, namely
  // the two of the first post and n=0 to n=3, which leaves n=4 to n=67.
  EXPECT_EQ(summary.deadlock_records, Ledger::SHOWN_DEADLOCKS + 6);
  ASSERT_EQ(summary.deadlocks.size(), Ledger::SHOWN_DEADLOCKS);
  // Records without a rank stay in order of arrival.
  EXPECT_EQ(summary.deadlocks.front().record, "n=4");
  EXPECT_EQ(summary.deadlocks.back().record, "n=" + std::to_string(Ledger::SHOWN_DEADLOCKS + 3));
  EXPECT_NE(render_table(summary, "h").find("the latest 64; 6 earlier not shown\n"), std::string::npos);
}

// A post may carry escape sequences and carriage returns in any text; none reaches the output.
TEST(Ledger, ShowsTextOfPostsWithoutControlCharacters) {
  Ledger ledger;
  ledger.record(post(RANK_INFO_URL, R"({"task_name": "j\u001b[1mob\r", "rank_info_list": [
      {"port": "\u001b[2J", "rank": 0, "pid": "\u009b31m", "status": 2, "msg": "bad\r\u001b[Kmessage\u0007"}]})"));
  ledger.record(post(GROUP_INFO_URL,
                     R"({"task_name": "job", "group_info_list": [{"operation": "MPI\u001b]0;x\u0007", "rank": "0"}]})"));
  ledger.record(post(DEADLOCK_INFO_URL, R"([{"rank": "0", "call": "\r\u001b[1A"}])"));
  // The heading carries an escape sequence as well, so render_table has to clean it just like the
  // text of the posts.
  std::string out = render_table(ledger.summary(), "heading\x1b[0m");
  for (const auto& line : ledger.take_lines()) out += line + "\n";
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "byte " << int(c) << " at " << i << " in\n" << out;
    // In UTF-8 the control characters U+0080 to U+009F are the byte 0xc2 followed by 0x80 to 0x9f.
    // A check of single bytes would miss them, so the byte after 0xc2 is looked at too. Other
    // bytes from 0x80 up are allowed, as they belong to ordinary non-ASCII text.
    if (c == 0xc2 && i + 1 < out.size()) {
      EXPECT_GT(static_cast<unsigned char>(out[i + 1]), 0x9f) << out;
    }
  }
  EXPECT_NE(out.find("j\\x1b[1mob"), std::string::npos) << out;
  // The carriage return became a space, while the escape and bell characters are spelled out as
  // visible text. The doubled backslashes stand for one literal backslash in the output.
  EXPECT_NE(out.find("bad \\x1b[Kmessage\\x07"), std::string::npos) << out;
}

TEST(Ledger, CountsWhatItCannotFileWithoutLosingCount) {
  const struct {
    const char* name;
    std::string path;
    std::string body;
  } cases[] = {
      {"not JSON", RANK_INFO_URL, "{"},
      {"rank body without a list", RANK_INFO_URL, R"({"task_name": "job"})"},
      {"group body without a list", GROUP_INFO_URL, R"({"task_name": "job"})"},
      {"deadlock body that is an object", DEADLOCK_INFO_URL, R"({"rank": "0"})"},
      {"unknown path", "/elsewhere/", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ledger for each case, so that the counts of exactly 1 below belong to that case
    // alone.
    Ledger ledger;
    ledger.record(post(c.path, c.body));
    Summary summary = ledger.summary();
    EXPECT_EQ(summary.requests, 1u);
    EXPECT_EQ(summary.other_posts, 1u);
    // The counts are unsigned, so a sum of 0 means that all three are 0: a post on a known path
    // with an unusable body is counted under other_posts and not under its path as well.
    EXPECT_EQ(summary.rank_posts + summary.group_posts + summary.deadlock_posts, 0u);
    EXPECT_TRUE(summary.ranks.empty() && summary.calls.empty() && summary.deadlocks.empty());
    EXPECT_NE(render_table(summary, "h").find("1 not understood"), std::string::npos);
  }
}

// A long job in the live table, whose lines nobody takes: the ledger keeps the latest lines and says how many it
// left out, and its counts stay exact.
TEST(Ledger, KeepsTheLatestLinesOfALongJobAndCountsEveryPost) {
  Ledger ledger;
  const std::size_t posts = Ledger::MAX_LINES + 1000;
  for (std::size_t i = 0; i < posts; ++i) {
    // The ranks cycle through 0 to 3, so that the summary must still merge them into "0-3" after
    // the lines of the first posts are gone.
    ledger.record(post(GROUP_INFO_URL, R"({"task_name": "job", "group_info_list": [{"operation": "MPI_Send", "rank": ")" +
                                           std::to_string(i % 4) + R"("}]})"));
  }
  std::vector<std::string> lines = ledger.take_lines();
  // One more than MAX_LINES: the notice about the 1000 dropped posts is put in front of the lines
  // that were kept and takes none of their places.
  ASSERT_EQ(lines.size(), Ledger::MAX_LINES + 1);
  EXPECT_EQ(lines.front(), "(1000 earlier posts not listed)");
  EXPECT_NE(lines.back().find("1 traces (MPI_Send 1)"), std::string::npos) << lines.back();
  // Taking the lines clears the notice along with them.
  EXPECT_TRUE(ledger.take_lines().empty());
  Summary summary = ledger.summary();
  EXPECT_EQ(summary.requests, posts);
  EXPECT_EQ(summary.traces, posts);
  ASSERT_EQ(summary.calls.size(), 1u);
  EXPECT_EQ(summary.calls[0].traces, posts);
  EXPECT_EQ(summary.calls[0].ranks, "0-3");
}

TEST(Ledger, JsonLinesKeepTheBodyAsSentAndReadBack) {
  const struct {
    const char* name;
    std::string body;
    std::string line_body;  // what follows "path": ... in the line
  } cases[] = {
      // Members keep their order (no sorting), non-ASCII is escaped so that each line is plain ASCII.
      {"JSON body", R"({"zeta": 1, "alpha": "\u00e9"})", R"("body": {"zeta": 1, "alpha": "\u00e9"}})"},
      {"text body", "not json\n", R"("body_text": "not json\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arrival arrival{"2024-01-02T03:04:05.678Z", 7, "/p/", c.body};
    std::string line = Ledger::json_line(arrival);
    // A body that parses is nested as JSON under "body", and other text goes under "body_text" as
    // a string. The expected texts are raw strings, so \n in them is a backslash and a letter: the
    // newline of the body must be escaped to keep the record on one line.
    EXPECT_EQ(line, R"({"time": "2024-01-02T03:04:05.678Z", "connection": 7, "path": "/p/", )" + c.line_body);
    auto back = Ledger::from_json_line(line);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->time, arrival.time);
    EXPECT_EQ(back->connection, 7u);
    EXPECT_EQ(back->path, "/p/");
    // Compares the lines written and not the bodies, so the round trip is judged by what the log
    // would hold.
    EXPECT_EQ(Ledger::json_line(*back), line);
  }
  // Malformed text, a value that is not an object, and objects with members left out or a path
  // that is a number all give no arrival.
  for (const char* line : {"", "{", "[]", R"({"time": "x"})", R"({"path": "/p/"})", R"({"path": 3, "body": 1})"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(Ledger::from_json_line(line).has_value());
  }
}

TEST(Ledger, FilesPostsOfConcurrentConnectionsWhileTheDisplayReads) {
  Ledger ledger;
  constexpr int THREADS = 4;
  constexpr int POSTS = 200;
  std::vector<std::thread> connections;
  for (int t = 0; t < THREADS; ++t) {
    connections.emplace_back([&ledger, t] {
      for (int i = 0; i < POSTS; ++i) {
        // Each thread posts under its own number as rank, so that a lost or doubled update would
        // show in the reports of that rank's row.
        ledger.record(post(RANK_INFO_URL, R"({"task_name": "job", "rank_info_list": [{"port": 10000, "rank": )" +
                                              std::to_string(t) + R"(, "pid": 1, "status": 1, "msg": ""}]})"));
        ledger.record(
            post(GROUP_INFO_URL, R"({"task_name": "job", "group_info_list": [{"operation": "MPI_Send", "rank": ")" +
                                     std::to_string(t) + R"("}]})"));
      }
    });
  }
  std::size_t lines = 0;
  std::size_t last_version = 0;
  // 4 threads with 200 rounds of two posts make 1600 posts, and the loop runs until the version
  // has reached that number. Reading the summary and taking lines in between makes the reads
  // overlap the writes.
  while (last_version < 2 * THREADS * POSTS) {
    std::size_t version = ledger.version();
    // The checks in this loop are EXPECT for a reason: a failing ASSERT would return while the
    // threads are still joinable, and destroying those ends the process.
    EXPECT_GE(version, last_version);
    last_version = version;
    Summary summary = ledger.summary();
    EXPECT_LE(summary.requests, 2u * THREADS * POSTS);
    lines += ledger.take_lines().size();
  }
  for (auto& connection : connections) connection.join();
  // Collects what was filed after the last take in the loop. The sum comes to 1600 provided that
  // no more than MAX_LINES lines pile up between two takes, since beyond that a notice replaces
  // the dropped ones.
  lines += ledger.take_lines().size();
  Summary summary = ledger.summary();
  EXPECT_EQ(lines, 2u * THREADS * POSTS);
  EXPECT_EQ(summary.traces, static_cast<std::size_t>(THREADS * POSTS));
  ASSERT_EQ(summary.ranks.size(), static_cast<std::size_t>(THREADS));
  for (const auto& row : summary.ranks) EXPECT_EQ(row.reports, static_cast<std::size_t>(POSTS));
  ASSERT_EQ(summary.calls.size(), 1u);
  EXPECT_EQ(summary.calls[0].ranks, "0-3");
}

}  // namespace
}  // namespace corvane::receiver
