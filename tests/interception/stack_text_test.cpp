// The stack pair of a deadlock record: whatever the frames hold, the relay and the agent must pass the value on as
// one pair, and the receiver must read back the same frames.
#include "zvmpi/stack_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_reader.h"
#include "zvmpi/record.h"

namespace corvane::zvmpi {
namespace {

using corvane::testing::sort_like_relay;
using corvane::testing::strict_pairs;

// The frames after the relay has cut the record at its word and the agent has split it into pairs.
std::vector<std::string> through_relay(const std::vector<std::string>& frames) {
  CallInfo info{.call = "MPI_Recv", .peer = 1, .tag = 0, .comm = 0};
  std::string record = with_stack(format_deadlock(0, info, 12).view(), encode_stack(frames));
  auto sorted = sort_like_relay({record});
  EXPECT_TRUE(sorted.traces.empty());
  if (sorted.deadlocks.size() != 1) {
    ADD_FAILURE() << "the relay cut " << record << " into " << sorted.deadlocks.size() << " records";
    return {};
  }
  auto pairs = strict_pairs(sorted.deadlocks[0]);
  if (!pairs) {
    ADD_FAILURE() << "not pairs: " << sorted.deadlocks[0];
    return {};
  }
  EXPECT_EQ((*pairs)["call"], "MPI_Recv");
  EXPECT_EQ((*pairs)["waited_s"], "12");
  return decode_stack((*pairs)[std::string(STACK_KEY)]);
}

TEST(StackText, FramesSurviveTheRelayAndThePairSyntax) {
  const std::vector<std::vector<std::string>> cases = {
      {"main", "solve", "exchange"},
      {"main", "ns::Solver<int>::step", "(anonymous namespace)::halo"},
      {"main", "libfoo.so+0x1a2b", "a:b", "a;b", "a|b", "100%"},
      {"deadlock", "run_deadlock_cycle", "operation", "cooperation_of_operations"},
      {"a.", ".b", "a..b", "a.::b", "a:::b", "::", "...", ".", "a.:b"},
      {"tab\there", "line\nend", "caf\xc3\xa9", std::string("nul\0byte", 8)},
      {"", "after an empty frame"},
  };
  for (const auto& frames : cases) {
    SCOPED_TRACE(frames.back());
    std::string value = encode_stack(frames);
    for (char c : value) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << int(static_cast<unsigned char>(c)) << " in " << value;
      EXPECT_NE(c, ';');
      EXPECT_NE(c, ':');
    }
    EXPECT_EQ(through_relay(frames), frames);
  }
}

TEST(StackText, NamesStayReadable) {
  EXPECT_EQ(encode_stack({"main", "ns::Solver::step", "libmpi.so.40+0x1f00"}),
            "main|ns..Solver..step|libmpi.so.40+0x1f00");
}

TEST(StackText, LongFramesAndDeepStacksAreBoundedAndKeepTheInnermostFrames) {
  std::string long_name(1000, 'x');
  std::string value = encode_stack({"main", long_name});
  auto frames = decode_stack(value);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].size(), FRAME_BYTES);
  EXPECT_EQ(frames[1].back(), '~');

  std::vector<std::string> deep;
  for (int i = 0; i < 200; ++i) deep.push_back("f" + std::to_string(i));
  frames = decode_stack(encode_stack(deep));
  ASSERT_EQ(frames.size(), MAX_FRAMES);
  EXPECT_EQ(frames.front(), CUT_FRAME);
  EXPECT_EQ(frames.back(), "f199");
  EXPECT_EQ(frames[1], "f" + std::to_string(200 - (MAX_FRAMES - 1)));

  // Exactly as deep as allowed: nothing is cut.
  deep.resize(MAX_FRAMES);
  EXPECT_EQ(decode_stack(encode_stack(deep)), deep);

  // Frames that are long once escaped: the value stays within its bound.
  std::vector<std::string> wide(MAX_FRAMES, std::string(FRAME_BYTES + 1, ':'));
  value = encode_stack(wide);
  EXPECT_LE(value.size(), MAX_VALUE_BYTES);
  frames = decode_stack(value);
  EXPECT_EQ(frames.front(), CUT_FRAME);
  EXPECT_EQ(frames.back(), wide.back().substr(0, FRAME_BYTES - 1) + "~");
}

TEST(StackText, DecodingIsLenientAboutWhatTheLibraryNeverWrites) {
  const struct {
    const char* value;
    std::vector<std::string> frames;
  } cases[] = {
      {"", {}}, {"a%", {"a%"}}, {"a%4", {"a%4"}}, {"a%zz|b", {"a%zz", "b"}}, {"a%3a", {"a:"}}, {"|", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(decode_stack(c.value), c.frames);
  }
}

TEST(StackText, AnEmptyStackAddsNoPair) {
  EXPECT_EQ(with_stack("deadlock;rank:0", ""), "deadlock;rank:0");
  EXPECT_EQ(with_stack("deadlock;rank:0", "main"), "deadlock;rank:0;stack:main");
}

}  // namespace
}  // namespace corvane::zvmpi
