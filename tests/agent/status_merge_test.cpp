// The merge of relayed rank statuses into one batch: names, entries, texts that are not usable, and the depth check
// that keeps a hostile text from overflowing the reader.
#include "agent/status_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

struct MergeCase {
  const char* name;
  std::vector<std::string> texts;  // in the order the loop takes them (newest first)
  const char* task_name;
  const char* entries;
};

TEST(MergeStatus, TaskNameAndEntries) {
  const MergeCase cases[] = {
      {"first non-empty name wins",
       {R"({"task_name": "a", "rank_info_list": [{"rank": 2}]})", R"({"task_name": "b", "rank_info_list": [{"rank": 1}]})"},
       R"("a")", R"([{"rank": 2}, {"rank": 1}])"},
      {"empty name is replaced",
       {R"({"task_name": "", "rank_info_list": [{"rank": 2}]})", R"({"task_name": "b", "rank_info_list": [{"rank": 1}]})"},
       R"("b")", R"([{"rank": 2}, {"rank": 1}])"},
      {"no name gives null", {R"({"rank_info_list": [{"rank": 2}]})"}, "null", R"([{"rank": 2}])"},
      {"list that is not an array adds nothing", {R"({"task_name": "t", "rank_info_list": "x"})"}, R"("t")", "[]"},
      {"not JSON is dropped", {"garbage", R"({"task_name": "t", "rank_info_list": [1]})"}, R"("t")", "[1]"},
      {"not an object is dropped", {"[1, 2]", "42"}, R"("")", "[]"},
      {"two statuses back to back give both",
       {R"({"task_name": "t", "rank_info_list": [{"rank": 1}]}{"task_name": "t", "rank_info_list": [{"rank": 2}]})"},
       R"("t")", R"([{"rank": 1}, {"rank": 2}])"},
      {"entry members keep their order",
       {R"({"task_name": "t", "rank_info_list": [{"port": 10040, "rank": 3, "pid": 1, "status": 1, "msg": ""}]})"},
       R"("t")", R"([{"port": 10040, "rank": 3, "pid": 1, "status": 1, "msg": ""}])"},
      // The depth check must read escapes in strings as JSON does: an escaped quote does not end the string, so
      // brackets after it are text; an escaped backslash does end it, so brackets after it nest.
      {"brackets after an escaped quote are text",
       {R"({"task_name": "a\"[)" + std::string(100, '[') + R"(", "rank_info_list": [{"rank": 1}]})"},
       nullptr, R"([{"rank": 1}])"},
      {"brackets after an escaped backslash nest",
       {R"({"task_name": "a\\", "x": )" + std::string(100, '[') + std::string(100, ']') +
        R"(, "rank_info_list": [{"rank": 1}]})"},
       R"("")", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusBatch batch;
    for (const auto& text : c.texts) merge_status_text(batch, text);
    if (c.task_name) {
      EXPECT_EQ(to_json_text(batch.task_name), c.task_name);
    }
    EXPECT_EQ(to_json_text(batch.entries), c.entries);
  }
}

}  // namespace
}  // namespace corvane
