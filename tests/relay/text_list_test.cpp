// The bounded status and deadlock lists: the oldest texts make room, by count and by bytes, and the drops are
// counted and given for the log at most once a period.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/relay_fixture.h"
#include "relay/text_list.h"

namespace corvane {
namespace {

using testing::drain;

// One row of the bounds table: a list with both limits, the texts appended in order, and what must
// be left, oldest first.
struct BoundCase {
  const char* name;
  std::size_t max_texts;
  std::size_t max_bytes;
  std::vector<std::string> appended;  // one append each
  std::vector<std::string> kept;
  std::uint64_t dropped;
};

TEST(TextListBounds, OldestTextsMakeRoom) {
  // Switches off one limit so that a row tests the other alone. With 5 bytes, "aa", "bb" and "ccc"
  // make 7; dropping "aa" leaves 5, which still fits, so a total equal to the limit is allowed.
  const std::size_t any = TextList::UNBOUNDED;
  const BoundCase cases[] = {
      {"unbounded keeps all", any, any, {"a", "b", "c"}, {"a", "b", "c"}, 0},
      {"count bound drops the oldest", 2, any, {"a", "b", "c", "d"}, {"c", "d"}, 2},
      {"byte bound drops the oldest", any, 5, {"aa", "bb", "ccc"}, {"bb", "ccc"}, 1},
      {"a long text pushes several out", any, 5, {"a", "b", "c", "dddd"}, {"c", "dddd"}, 2},
      {"a text beyond the byte bound is dropped itself", any, 3, {"a", "bbbb"}, {"a"}, 1},
      {"capacity 0 keeps nothing", 0, any, {"a"}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextList list(c.max_texts, c.max_bytes);
    for (const auto& text : c.appended) list.append(text);
    EXPECT_EQ(list.dropped(), c.dropped);
    EXPECT_EQ(drain(list), c.kept);
  }
}

TEST(TextListBounds, AppendAllKeepsTheNewestAndCountsWhatTheCallerSkipped) {
  TextList list(3, TextList::UNBOUNDED);
  list.append("old");
  // The second argument is the number of texts the caller left out itself. Of the five given, "a"
  // and "b" never enter a list of three, and "old" gives way: 10 + 2 + 1 = 13.
  list.append_all({"a", "b", "c", "d", "e"}, 10);
  EXPECT_EQ(list.dropped(), 10u + 2u + 1u) << "skipped, never stored, and the old one pushed out";
  EXPECT_EQ(drain(list), (std::vector<std::string>{"c", "d", "e"}));
  list.append_all({"x"});
  list.append("y");
  EXPECT_EQ(drain(list), (std::vector<std::string>{"x", "y"})) << "taking gives the bytes back";
}

TEST(TextListBounds, DropsAreGivenForTheLogAtMostOnceAPeriod) {
  using namespace std::chrono_literals;
  TextList list(1, TextList::UNBOUNDED);
  std::chrono::steady_clock::time_point t0{};
  t0 += 1000s;
  EXPECT_EQ(list.drops_to_report(t0), 0u) << "nothing dropped yet";
  list.append("a");
  list.append("b");
  EXPECT_EQ(list.drops_to_report(t0), 1u) << "the first drops at once";
  list.append("c");
  list.append("d");
  EXPECT_EQ(list.drops_to_report(t0 + 30s), 0u) << "not again within the minute";
  // "c" pushed out "b" and "d" pushed out "c"; exactly 60 seconds after the last report is late
  // enough.
  EXPECT_EQ(list.drops_to_report(t0 + 60s), 2u) << "then all that came since";
  EXPECT_EQ(list.drops_to_report(t0 + 200s), 0u);
  // Reporting does not reset the total: 1 + 2 = 3.
  EXPECT_EQ(list.dropped(), 3u);
}

}  // namespace
}  // namespace corvane
