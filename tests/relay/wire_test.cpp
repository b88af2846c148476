// The relay wire format without sockets: how a connection's texts are trimmed, classified and split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/relay_fixture.h"
#include "relay/wire.h"

namespace corvane {
namespace {

using Texts = std::vector<std::string>;
using testing::drain;

// One message and the three lists it must leave behind. All three are compared for every case, so
// an empty list is a claim too: nothing may have landed in that container.
struct SortCase {
  const char* name;
  std::string message;  // all a connection sends
  Texts traces;
  Texts deadlocks;
  Texts statuses;
};

// These spaces take several bytes in UTF-8, so trimming ASCII white space leaves them alone. They
// are joined with + instead of being written into the literals because a hex escape takes in every
// hex digit after it: "\x80deadlock" would read on through d, e, a and d.
const std::string NBSP = "\xC2\xA0";            // U+00A0
const std::string IDEO_SPACE = "\xE3\x80\x80";  // U+3000
const std::string LINE_SEP = "\xE2\x80\xA8";    // U+2028

// Must stay below the space constants: objects of one file are initialised in the order they are
// defined, and some entries build on them. Trace pieces get the word put back in front while
// deadlock pieces do not, and empty pieces are dropped: "x:1operation:a" splits into "x:1" and
// ":a" and is stored as "operationx:1" and "operation:a", while "x deadlock:1" gives "x " and
// ":1".
const SortCase SORT_CASES[] = {
    {"two traces", "operation:a;b:1operation:c;d:2", {"operation:a;b:1", "operation:c;d:2"}, {}, {}},
    {"text before the first word is a trace", "x:1operation:a", {"operationx:1", "operation:a"}, {}, {}},
    {"pieces are not trimmed", "operation:a; operation:b", {"operation:a; ", "operation:b"}, {}, {}},
    {"the word alone stores nothing", "operation", {}, {}, {}},
    {"the word repeated stores nothing", "operationoperationoperation", {}, {}, {}},
    {"two deadlock records", "deadlock:1;r:2deadlock:3", {}, {":1;r:2", ":3"}, {}},
    {"text before the first deadlock is a record", "x deadlock:1", {}, {"x ", ":1"}, {}},
    {"deadlock alone stores nothing", "deadlock", {}, {}, {}},
    {"both words give traces only", "operation:a;deadlock:1", {"operation:a;deadlock:1"}, {}, {}},
    {"deadlock first, operation later", "deadlock:1operation:a", {"operationdeadlock:1", "operation:a"}, {}, {}},
    {"capitals are a status text", "Operation:a DEADLOCK:1", {}, {}, {"Operation:a DEADLOCK:1"}},
    {"plain text is a status text", "rank 3 is up", {}, {}, {"rank 3 is up"}},
    {"ASCII white space trimmed everywhere", " \t\r\n{\"rank\":3}\v\f ", {}, {}, {"{\"rank\":3}"}},
    {"ASCII white space before a trace", "\n operation:a \n", {"operation:a"}, {}, {}},
    {"status keeps Unicode space", NBSP + "rank 3" + NBSP, {}, {}, {NBSP + "rank 3" + NBSP}},
    {"traces lose Unicode space", NBSP + "operation:a" + NBSP, {"operation:a"}, {}, {}},
    {"records lose Unicode space", IDEO_SPACE + "deadlock:1" + LINE_SEP, {}, {":1"}, {}},
    {"inner Unicode space stays", "operation:a" + NBSP + "operation:b", {"operation:a" + NBSP, "operation:b"}, {}, {}},
    // A status document is recognised by its leading brace, whatever words its fields hold.
    {"task name holding operation",
     R"({"task_name":"cooperation_test","status":1})",
     {},
     {},
     {R"({"task_name":"cooperation_test","status":1})"}},
    {"task name holding deadlock",
     R"({"task_name":"deadlock_hunt","status":2})",
     {},
     {},
     {R"({"task_name":"deadlock_hunt","status":2})"}},
    {"error message holding operation",
     R"({"status":2,"msg":"operation not permitted"})",
     {},
     {},
     {R"({"status":2,"msg":"operation not permitted"})"}},
    {"two documents back to back are two statuses",
     R"({"rank":1,"t":"deadlock"} {"rank":2,"t":"operation"})",
     {},
     {},
     {R"({"rank":1,"t":"deadlock"})", R"({"rank":2,"t":"operation"})"}},
    {"a document, then records", R"({"rank":1}operation:a)", {"operation:a"}, {}, {R"({"rank":1})"}},
    {"a brace later does not make a status", R"(operation:a;{"x":1})", {R"(operation:a;{"x":1})"}, {}, {}},
    // Only ASCII white space goes before the brace test.
    {"Unicode space before the brace", NBSP + R"({"t":"deadlock_hunt"})", {}, {R"({"t":")", R"(_hunt"})"}, {}},
};

TEST(RelayMessage, SortsAsTheWireFormatSays) {
  for (const auto& c : SORT_CASES) {
    SCOPED_TRACE(c.name);
    // The message goes in as the only text of the list. More is expected as the last step for each
    // case, also when nothing was stored.
    testing::StreamOutcome outcome = testing::stream_through({c.message});
    EXPECT_EQ(outcome.last, TextStream::Step::More);
    EXPECT_EQ(outcome.traces, c.traces);
    EXPECT_EQ(outcome.deadlocks, c.deadlocks);
    EXPECT_EQ(outcome.statuses, c.statuses);
  }
}

TEST(RelayMessage, SplitsAppendEachPieceToTheRightContainer) {
  TracePool pool(1);
  TextList status, deadlock;
  SortScratch scratch;
  handle_message("operation:1operation:2operation:3", scratch, pool, status, deadlock);
  // One at a time: a pool of one keeps only the last.
  EXPECT_EQ(drain(pool), Texts{"operation:3"});

  // Splitting at the word gives "", "", ":1" and "", and just the one with text is stored. The
  // same scratch serves both calls, so nothing left in it by the traces may show up here.
  handle_message("deadlockdeadlock:1deadlock", scratch, pool, status, deadlock);
  EXPECT_EQ(drain(deadlock), Texts{":1"});
  // Covers both calls, since status is not drained in between.
  EXPECT_EQ(drain(status), Texts{});
}

}  // namespace
}  // namespace corvane
