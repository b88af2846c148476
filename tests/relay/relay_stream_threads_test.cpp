// Texts that the stream cuts: writers that send their texts in pieces, with pauses between them, cut inside a
// record, inside a multi-byte character, inside a word and between records. Every text arrives once, whole and in
// its order; a record waits for the next word or the connection's quiet, a status for its last bracket.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay_fixture.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::connect_raw;
using testing::drain;
using testing::RunningServer;
using testing::send_all;
using testing::wait_until;
using Texts = std::vector<std::string>;

const std::string WIDE = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x90\x9B";  // two, three and four bytes

enum class Kind { Trace, Deadlock, Status };

// The n-th text of a writer, as written; each holds characters of every length.
std::string text_of(Kind kind, int writer, int n) {
  std::string fields = "w:" + std::to_string(writer) + ";n:" + std::to_string(n) + ";v:" + WIDE;
  switch (kind) {
    case Kind::Trace:
      return "operation:" + fields;
    case Kind::Deadlock:
      return "deadlock;" + fields;
    case Kind::Status:
      return R"({"w":)" + std::to_string(writer) + R"(,"n":)" + std::to_string(n) + R"(,"v":"{)" + WIDE + R"(\"}"})";
  }
  return {};
}

// What the relay keeps of it: a record without its word, a trace and a status as they are.
std::string kept_of(Kind kind, int writer, int n) {
  std::string text = text_of(kind, writer, n);
  return kind == Kind::Deadlock ? text.substr(8) : text;
}

// Writes the pieces with a pause after each, then closes.
void write_in_pieces(const std::string& path, const std::vector<std::string>& pieces, std::chrono::microseconds pause,
                     bool& written) {
  Fd peer = connect_raw(path);
  written = static_cast<bool>(peer);
  for (const auto& piece : pieces) {
    written = written && send_all(peer, piece);
    std::this_thread::sleep_for(pause);
  }
}

Texts of_writer(const Texts& texts, int writer) {
  std::string mark = "w:" + std::to_string(writer) + ";";
  std::string status_mark = R"({"w":)" + std::to_string(writer) + ",";
  Texts mine;
  for (const auto& text : texts) {
    if (text.find(mark) != std::string::npos || text.starts_with(status_mark)) mine.push_back(text);
  }
  return mine;
}

// Cut at a chosen place of every text: each piece boundary falls there, and a pause makes it a read of its own as
// far as the machine goes; either way the texts must come out the same.
TEST(RelayStream, TextsCutAtEveryKindOfPlaceArriveWhole) {
  struct Cut {
    const char* name;
    // Where in a text (the next text follows it) the cut falls.
    std::size_t (*place)(const std::string& text);
  } cuts[] = {
      {"inside a record", [](const std::string& text) { return text.find("n:") + 1; }},
      {"inside a multi-byte character", [](const std::string& text) { return text.find("\xE2\x82") + 1; }},
      {"inside the word", [](const std::string&) -> std::size_t { return 4; }},
      {"between records", [](const std::string& text) { return text.size(); }},
  };
  constexpr int TEXTS = 6;
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    // Quiet is never reached by the pauses: the last record ends with the connection.
    RunningServer relay(100, true, MAX_RELAY_CONNECTIONS, std::chrono::milliseconds(testing::DEADLINE));
    std::vector<std::thread> writers;
    bool written[3] = {};
    for (Kind kind : {Kind::Trace, Kind::Deadlock, Kind::Status}) {
      std::vector<std::string> pieces;
      std::string carried;
      for (int n = 0; n < TEXTS; ++n) {
        std::string text = text_of(kind, static_cast<int>(kind), n);
        std::size_t at = cut.place(text);
        pieces.push_back(carried + text.substr(0, at));
        carried = text.substr(at);
      }
      pieces.push_back(carried);
      writers.emplace_back(write_in_pieces, relay.path, pieces, 20ms, std::ref(written[static_cast<int>(kind)]));
    }
    for (auto& writer : writers) writer.join();
    ASSERT_TRUE(relay.wait_all_served());
    EXPECT_TRUE(written[0] && written[1] && written[2]);
    Texts traces = drain(relay.pool), deadlocks = drain(relay.deadlock), statuses = drain(relay.status);
    for (Kind kind : {Kind::Trace, Kind::Deadlock, Kind::Status}) {
      Texts want;
      for (int n = 0; n < TEXTS; ++n) want.push_back(kept_of(kind, static_cast<int>(kind), n));
      const Texts& got = kind == Kind::Trace ? traces : kind == Kind::Deadlock ? deadlocks : statuses;
      EXPECT_EQ(got, want);
    }
  }
}

// Many writers at once, each its own kind, in pieces of random size with random pauses.
TEST(RelayStream, RandomPiecesWithPausesLoseAndCutNothing) {
  constexpr int WRITERS = 9;
  constexpr int TEXTS = 400;
  RunningServer relay(WRITERS * TEXTS, true, MAX_RELAY_CONNECTIONS, std::chrono::milliseconds(testing::DEADLINE));
  auto kind_of = [](int writer) { return static_cast<Kind>(writer % 3); };
  std::vector<std::thread> writers;
  std::vector<char> written(WRITERS, 0);
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      std::string stream;
      for (int n = 0; n < TEXTS; ++n) stream += text_of(kind_of(w), w, n);
      std::mt19937 random(static_cast<unsigned>(w) + 1);
      std::uniform_int_distribution<std::size_t> size(1, 64);
      std::uniform_int_distribution<int> pause(0, 500);
      Fd peer = connect_raw(relay.path);
      bool ok = static_cast<bool>(peer);
      for (std::size_t at = 0; ok && at < stream.size();) {
        std::size_t take = std::min(size(random), stream.size() - at);
        ok = send_all(peer, std::string_view(stream).substr(at, take));
        at += take;
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
      }
      written[static_cast<std::size_t>(w)] = ok;
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(relay.wait_all_served());
  Texts traces = drain(relay.pool), deadlocks = drain(relay.deadlock), statuses = drain(relay.status);
  for (int w = 0; w < WRITERS; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    EXPECT_TRUE(written[static_cast<std::size_t>(w)]);
    Texts want;
    for (int n = 0; n < TEXTS; ++n) want.push_back(kept_of(kind_of(w), w, n));
    const Texts& all = kind_of(w) == Kind::Trace ? traces : kind_of(w) == Kind::Deadlock ? deadlocks : statuses;
    EXPECT_EQ(of_writer(all, w), want);
  }
  EXPECT_EQ(traces.size() + deadlocks.size() + statuses.size(), static_cast<std::size_t>(WRITERS * TEXTS));
}

// A record that nothing follows is whole once the connection has been quiet; a status cut short is held until
// its end comes, however long the peer stalls.
TEST(RelayStream, QuietFinishesARecordButAStatusWaitsForItsEnd) {
  RunningServer relay(100, true, MAX_RELAY_CONNECTIONS, 50ms);
  Fd records = connect_raw(relay.path);
  Fd status = connect_raw(relay.path);
  ASSERT_TRUE(records && status);
  ASSERT_TRUE(send_all(status, R"({"rank":1,"msg":"cut )"));
  ASSERT_TRUE(send_all(records, "deadlock;rank:1"));
  ASSERT_TRUE(wait_until([&] { return relay.deadlock.size() == 1; }));
  ASSERT_TRUE(send_all(records, "deadlock;rank:2"));
  ASSERT_TRUE(wait_until([&] { return relay.deadlock.size() == 2; }));
  EXPECT_EQ(drain(relay.deadlock), (Texts{";rank:1", ";rank:2"}));
  // Both quiet spells have passed on the stalled connection too.
  EXPECT_EQ(relay.status.size(), 0u);
  EXPECT_EQ(relay.server->open_connections(), 2);
  ASSERT_TRUE(send_all(status, R"(here"})"));
  ASSERT_TRUE(wait_until([&] { return relay.status.size() == 1; }));
  EXPECT_EQ(drain(relay.status), Texts{R"({"rank":1,"msg":"cut here"})"});
}

}  // namespace
}  // namespace corvane
