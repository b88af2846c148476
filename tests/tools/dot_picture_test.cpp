// The picture of the stuck ranks: the DOT graph a person reads (a frame a node, edges with their ranks and counts,
// the cycle marked and drawn between its leaves, progressing ranks apart), laid out by Graphviz into an SVG that
// shows a post's text as text, never as markup.
#include "receiver/dot_picture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receiver/ledger.h"
#include "receiver/svg_picture.h"
#include "reports/constant.h"
#include "zvmpi/stack_text.h"

namespace corvane::receiver {
namespace {

struct Record {
  int rank;
  std::string call;
  std::string peer;
  std::vector<std::string> stack;
  std::string state = "";  // "" for none
};

// What the ledger draws of the task after the statuses of its ranks and the records.
std::vector<TaskPicture> pictures_of(const std::string& task, int ranks, const std::vector<Record>& records) {
  Ledger ledger;
  Json list = Json::array();
  for (int rank = 0; rank < ranks; ++rank) {
    list.push_back(Json{{"port", 10000 + 40 * rank}, {"rank", rank}, {"pid", 100 + rank}, {"status", 1}, {"msg", ""}});
  }
  Json status = Json::object();
  status["task_name"] = task;
  status["rank_info_list"] = list;
  ledger.record(Arrival{"t", 1, RANK_INFO_URL, to_json_text(status), "127.0.0.1"});
  Json body = Json::array();
  for (const auto& r : records) {
    Json object = Json::object();
    object["rank"] = std::to_string(r.rank);
    object["call"] = r.call;
    if (!r.peer.empty()) object["peer"] = r.peer;
    object["comm"] = "0";
    if (!r.state.empty()) object["state"] = r.state;
    object[std::string(zvmpi::STACK_KEY)] = zvmpi::encode_stack(r.stack);
    body.push_back(object);
  }
  ledger.record(Arrival{"t", 2, DEADLOCK_INFO_URL, to_json_text(body), "127.0.0.1"});
  return ledger.pictures();
}

const std::vector<std::string> MAIN = {"_start", "__libc_start_main", "main"};

std::vector<std::string> under_main(std::vector<std::string> inner) {
  std::vector<std::string> stack = MAIN;
  stack.insert(stack.end(), inner.begin(), inner.end());
  return stack;
}

// The demo's job: ranks 0, 1 and 2 each wait for the next, rank 3 in a barrier.
const std::vector<Record> DEADLOCK_JOB = {
    {0, "MPI_Recv", "1", under_main({"pass_token_around", "receive_from_next"})},
    {1, "MPI_Recv", "2", under_main({"pass_token_around", "receive_from_next"})},
    {2, "MPI_Recv", "0", under_main({"pass_token_around", "receive_from_next"})},
    {3, "MPI_Barrier", "", under_main({"wait_for_everyone"})},
};

// The id of the node statement whose label starts with label; "" when there is none.
std::string node_id(const std::string& dot, const std::string& label) {
  for (std::size_t at = dot.find(" [label=\"" + label); at != std::string::npos;
       at = dot.find(" [label=\"" + label, at + 1)) {
    std::size_t start = dot.rfind('\n', at) + 1;
    std::string id = dot.substr(start, at - start);
    id.erase(0, id.find_first_not_of(' '));
    if (id.find(' ') == std::string::npos) return id;  // a node's statement, not an edge's
  }
  return "";
}

bool has_edge(const std::string& dot, const std::string& from, const std::string& to, const std::string& label,
              const std::string& attribute = "label") {
  return dot.find(from + " -> " + to + " [" + attribute + "=\"" + label + "\"") != std::string::npos;
}

TEST(DotPicture, DrawsEachFrameWithTheRanksOfEveryEdgeAndTheCycleBetweenLeaves) {
  const std::string dot = dot_of(pictures_of("demo_deadlock", 4, DEADLOCK_JOB));
  SCOPED_TRACE(dot);
  // A node per frame, shared by the ranks that pass through it.
  std::string main = node_id(dot, "main\"");
  std::string pass = node_id(dot, "pass_token_around\"");
  std::string receive = node_id(dot, "receive_from_next\"");
  std::string wait = node_id(dot, "wait_for_everyone\"");
  std::string recv_leaf = node_id(dot, "MPI_Recv\\nin a wait-for cycle: 0-2\"");
  std::string barrier_leaf = node_id(dot, "MPI_Barrier\\nwaiting on the cycle: 3\"");
  for (const std::string* id : {&main, &pass, &receive, &wait, &recv_leaf, &barrier_leaf}) ASSERT_FALSE(id->empty());
  EXPECT_TRUE(has_edge(dot, main, pass, "0-2 (3)"));
  EXPECT_TRUE(has_edge(dot, pass, receive, "0-2 (3)"));
  EXPECT_TRUE(has_edge(dot, receive, recv_leaf, "0-2 (3)"));
  EXPECT_TRUE(has_edge(dot, main, wait, "3 (1)"));
  EXPECT_TRUE(has_edge(dot, wait, barrier_leaf, "3 (1)"));
  // The three ranks of the cycle share a leaf: the cycle's edges are one loop on it, each step named.
  EXPECT_TRUE(has_edge(dot, recv_leaf, recv_leaf, "waits for:\\n0 → 1\\n1 → 2\\n2 → 0", "xlabel")) << recv_leaf;
  EXPECT_NE(dot.find("4 ranks stuck\\nwait-for cycle: 0 → 1 → 2 → 0"), std::string::npos);
  EXPECT_NE(dot.find("label=\"task demo_deadlock\""), std::string::npos);
}

TEST(DotPicture, CycleEdgesJoinTheLeavesOfDifferentPlaces) {
  const std::string dot = dot_of(pictures_of("job", 2,
                                           {{0, "MPI_Recv", "1", under_main({"left"})},
                                            {1, "MPI_Send", "0", under_main({"right"})}}));
  SCOPED_TRACE(dot);
  std::string left = node_id(dot, "MPI_Recv\\nin a wait-for cycle: 0\"");
  std::string right = node_id(dot, "MPI_Send\\nin a wait-for cycle: 1\"");
  ASSERT_FALSE(left.empty());
  ASSERT_FALSE(right.empty());
  EXPECT_TRUE(has_edge(dot, left, right, "waits for:\\n0 → 1", "xlabel"));
  EXPECT_TRUE(has_edge(dot, right, left, "waits for:\\n1 → 0", "xlabel"));
}

TEST(DotPicture, ProgressingRanksStandApartAndOutOfTheCycle) {
  // Rank 1 still moves: 0 and 1 waiting on each other is no cycle, and rank 1's leaf is its own.
  const std::string dot = dot_of(pictures_of("job", 3,
                                           {{0, "MPI_Recv", "1", under_main({"step"})},
                                            {1, "MPI_Recv", "0", under_main({"step"}), "progressing"},
                                            {2, "MPI_Recv", "0", under_main({"step"}), "stuck"}}));
  SCOPED_TRACE(dot);
  std::string step = node_id(dot, "step\"");
  std::string stuck_leaf = node_id(dot, "MPI_Recv\"");
  std::string moving_leaf = node_id(dot, "MPI_Recv\\nprogressing: 1\"");
  ASSERT_FALSE(step.empty());
  ASSERT_FALSE(stuck_leaf.empty());
  ASSERT_FALSE(moving_leaf.empty());
  EXPECT_NE(stuck_leaf, moving_leaf);
  EXPECT_TRUE(has_edge(dot, node_id(dot, "main\""), step, "0-2 (3)\\n1 progressing"));
  EXPECT_TRUE(has_edge(dot, step, stuck_leaf, "0,2 (2)"));
  EXPECT_NE(dot.find(step + " -> " + moving_leaf + " [label=\"1 (1)\", style=dashed"), std::string::npos);
  EXPECT_NE(dot.find("2 ranks stuck, 1 rank progressing\\nno wait-for cycle"), std::string::npos);
  EXPECT_EQ(dot.find("in a wait-for cycle"), std::string::npos);
}

TEST(DotPicture, QuotesHostileText) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"plain::name", "\"plain::name\""},
      {"a\"];evil [label=\"x", "\"a\\\"];evil [label=\\\"x\""},
      {"back\\slash\\n", "\"back\\\\slash\\\\n\""},
      {"<b>&amp;</b>", "\"&lt;b&gt;&amp;amp;&lt;/b&gt;\""},
      {"line\nfeed\x1b[2J", "\"line\\\\x0afeed\\\\x1b[2J\""},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dot_quoted(c.text), c.quoted);
  }
  EXPECT_LT(dot_quoted(std::string(10000, 'x')).size(), 300u);
}

TEST(DotPicture, SvgShowsHostileFramesAndTaskNamesAsText) {
  std::string error;
  if (!svg_of("digraph { a }", error)) GTEST_SKIP() << error;
  const std::string evil_frame = "</text><script>alert(1)</script><text>";
  const std::string evil_task = "job\"];evil [label=\"x";
  const std::string dot = dot_of(pictures_of(evil_task, 2,
                                           {{0, "MPI_Recv", "1", under_main({evil_frame, "a & b"})},
                                            {1, "MPI_Recv", "0", under_main({"ok"})}}));
  auto svg = svg_of(dot, error);
  ASSERT_TRUE(svg) << error << "\n" << dot;
  SCOPED_TRACE(*svg);
  EXPECT_EQ(svg->find("<script"), std::string::npos);
  EXPECT_NE(svg->find("&lt;/text&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;text&gt;"), std::string::npos);
  EXPECT_NE(svg->find(">a &amp; b<"), std::string::npos);
  EXPECT_NE(svg->find("task job&quot;];evil [label=&quot;x"), std::string::npos);
  // No node came of the task name: the root, the three frames of main, the three other frames and two leaves.
  std::size_t nodes = 0;
  for (auto at = svg->find("class=\"node\""); at != std::string::npos; at = svg->find("class=\"node\"", at + 1)) ++nodes;
  EXPECT_EQ(nodes, 1u + 3u + 3u + 2u);
  EXPECT_EQ(svg->find("<title>evil</title>"), std::string::npos);
}

TEST(DotPicture, ABroadTreeIsCutAndStillDrawn) {
  std::vector<Record> records;
  for (int rank = 0; rank < 1000; ++rank) {
    records.push_back({rank, "MPI_Recv", std::to_string((rank + 1) % 1000), under_main({"f" + std::to_string(rank)})});
  }
  const std::string dot = dot_of(pictures_of("job", 1000, records));
  EXPECT_NE(dot.find("more frames not drawn"), std::string::npos);
  std::size_t frames = 0;
  for (auto at = dot.find("[label=\"f"); at != std::string::npos; at = dot.find("[label=\"f", at + 1)) ++frames;
  EXPECT_LT(frames, MAX_DRAWN_FRAMES);
  std::string error;
  if (!svg_of("digraph { a }", error)) GTEST_SKIP() << error;
  EXPECT_TRUE(svg_of(dot, error)) << error;
}

TEST(DotPicture, BrokenDotIsAnErrorNotACrash) {
  std::string error;
  if (!svg_of("digraph { a }", error)) GTEST_SKIP() << error;
  EXPECT_FALSE(svg_of("digraph { a -> ", error));
  EXPECT_FALSE(error.empty());
}

TEST(DotPicture, SvgGoesBesideTheDotFile) {
  EXPECT_EQ(svg_path_of("/d/stuck.dot"), "/d/stuck.svg");
  EXPECT_EQ(svg_path_of("/d/stuck"), "/d/stuck.svg");
  EXPECT_EQ(svg_path_of("/d/stuck.gv"), "/d/stuck.gv.svg");
}

}  // namespace
}  // namespace corvane::receiver
