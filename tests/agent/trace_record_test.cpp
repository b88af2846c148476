// Records of the library made into JSON objects for the corvane server.
#include "agent/trace_record.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct ParseCase {
  const char* record;
  const char* object;
};

TEST(ParseTrace, RecordsBecomeOrderedTextPairs) {
  const ParseCase cases[] = {
      {"alpha:1;beta:2", R"({"alpha": "1", "beta": "2"})"},
      {" a : b ; c:d ", R"({"a ": " b", "c": "d"})"},
      {"x:1;y;z:2:3;x:4", R"({"x": "4"})"},
      {":", R"({"": ""})"},
      {"", "{}"},
      {"no pair at all", "{}"},
      {"operation:MPI_Send;rank:3;;bytes:8", R"({"operation": "MPI_Send", "rank": "3", "bytes": "8"})"},
      {"\xC2\xA0k:v\xE3\x80\x80", R"({"k": "v"})"},  // Unicode white space at the ends
      {";rank:0;call:MPI_Recv", R"({"rank": "0", "call": "MPI_Recv"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(to_json_text(parse_trace(c.record)), c.object);
  }
}

}  // namespace
}  // namespace corvane
