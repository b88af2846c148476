// A connection's bytes cut into whole texts, without the socket: wherever the reads stop, every text is handed on
// once and whole; what stays unfinished is bounded; quiet and the end finish a record; ill-formed bytes end it.
#include "relay/text_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "relay/relay_fixture.h"

namespace corvane {
namespace {

using Texts = std::vector<std::string>;
using Step = TextStream::Step;
using testing::stream_through;
using testing::StreamOutcome;

// Two bytes in UTF-8 and white space in Unicode, but not in ASCII, so the stream must treat it as
// text and not as a blank read.
const std::string NBSP = "\xC2\xA0";
const std::string E_ACUTE = "\xC3\xA9";
const std::string EURO = "\xE2\x82\xAC";
// Four bytes, the longest form UTF-8 has; with the two and three bytes of the others, the cuts
// below fall at every place inside a character.
const std::string BUG = "\xF0\x9F\x90\x9B";

// Knows only the six ASCII white space characters; an empty text counts as blank too.
bool blank(std::string_view bytes) { return bytes.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// The same bytes in pieces of random size, from 1 to `largest` bytes. A piece of white space only joins the next:
// between texts such a read is the peer's end.
std::vector<std::string> random_pieces(const std::string& bytes, unsigned seed, std::size_t largest) {
  // Seeded with a fixed number, so a failing seed named in a message gives the same pieces when
  // the test is run again.
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> size(1, largest);
  std::vector<std::string> pieces;
  std::string carried;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t take = std::min(size(random), bytes.size() - at);
    carried += bytes.substr(at, take);
    at += take;
    // A blank piece stays in `carried` and goes out in front of the next one; at the end of the
    // bytes it goes out even if blank, so nothing is lost. The clear() is needed because a
    // moved-from string has no specified content.
    if (!blank(carried) || at == bytes.size()) pieces.push_back(std::move(carried)), carried.clear();
  }
  return pieces;
}

struct StreamCase {
  const char* name;
  std::string bytes;  // all the connection sends before it closes
  Texts traces;
  Texts deadlocks;
  Texts statuses;
};

// A trace keeps its word, while a record loses it: "deadlock;rank:0" is stored as ";rank:0". Text
// before the first word is not thrown away but gets the word put in front, so "x:1" becomes
// "operationx:1".
const StreamCase STREAM_CASES[] = {
    {"traces with characters of every length",
     "operation:MPI_Send;peer:" + E_ACUTE + "operation:MPI_Recv;tag:" + EURO + "operation:MPI_Wait;c:" + BUG,
     {"operation:MPI_Send;peer:" + E_ACUTE, "operation:MPI_Recv;tag:" + EURO, "operation:MPI_Wait;c:" + BUG},
     {},
     {}},
    {"deadlock records", "deadlock;rank:0;call:" + EURO + "deadlock;rank:1;call:MPI_Recv",
     {},
     {";rank:0;call:" + EURO, ";rank:1;call:MPI_Recv"},
     {}},
    {"a head before the first word joins its traces", "x:1operation:aoperation:b",
     {"operationx:1", "operation:a", "operation:b"},
     {},
     {}},
    {"white space between records stays with the first", "operation:a; operation:b" + NBSP + "operation:c\n",
     {"operation:a; ", "operation:b" + NBSP, "operation:c"},
     {},
     {}},
    {"statuses whose strings hold brackets, quotes and words",
     R"({"msg":"a } \" { operation","n":[1,{"x":"]"}]}  {"rank":2,"task_name":"deadlock)" + E_ACUTE + R"("})",
     {},
     {},
     {R"({"msg":"a } \" { operation","n":[1,{"x":"]"}]})", R"({"rank":2,"task_name":"deadlock)" + E_ACUTE + R"("})"}},
    {"a status, then traces", "\n{\"rank\":1}\noperation:a;" + E_ACUTE + "operation:b",
     {"operation:a;" + E_ACUTE, "operation:b"},
     {},
     {"{\"rank\":1}"}},
    {"a status text without brackets", "rank 3 is " + E_ACUTE, {}, {}, {"rank 3 is " + E_ACUTE}},
    {"a status cut short by the peer's end", R"({"rank":1,"msg":"ha)", {}, {}, {R"({"rank":1,"msg":"ha)"}},
};

// Wherever the stream is cut, and however often, every text arrives once and whole.
TEST(TextStream, TextsDoNotDependOnWhereReadsStop) {
  for (const auto& c : STREAM_CASES) {
    SCOPED_TRACE(c.name);
    StreamOutcome want;
    want.traces = c.traces;
    want.deadlocks = c.deadlocks;
    want.statuses = c.statuses;
    EXPECT_EQ(stream_through({c.bytes}), want) << "in one read";
    // Goes byte by byte, so cuts also fall inside words, inside characters and between a backslash
    // and its quote.
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      // A half of white space alone would mean something else: the case that begins with a line
      // break, cut after that byte, would start with a blank read and end there.
      if (blank(c.bytes.substr(0, cut)) || blank(c.bytes.substr(cut))) continue;
      ASSERT_EQ(stream_through({c.bytes.substr(0, cut), c.bytes.substr(cut)}), want) << "cut at byte " << cut;
    }
    for (unsigned seed = 1; seed <= 20; ++seed) {
      ASSERT_EQ(stream_through(random_pieces(c.bytes, seed, 7)), want) << "random pieces, seed " << seed;
    }
  }
}

TEST(TextStream, LongStatusInPiecesArrivesWhole) {
  // The filler puts a three-byte character, escaped quotes and brackets into the string, so pieces
  // may stop inside each of them, and none may be taken for the end of the status.
  std::string status = R"({"rank":3,"msg":")";
  while (status.size() < 300 * 1024) status += "sent " + EURO + " \\\"quoted\\\" {not a bracket} ";
  status += "\"}";
  for (unsigned seed = 1; seed <= 3; ++seed) {
    // The two copies touch, so only the final bracket of the first separates them.
    StreamOutcome outcome = stream_through(random_pieces(status + status, seed, 70000), false);
    ASSERT_EQ(outcome.statuses.size(), 2u);
    EXPECT_TRUE(outcome.statuses[0] == status && outcome.statuses[1] == status);
  }
}

struct EndCase {
  const char* name;
  std::vector<std::string> reads;
  Step last;
  // Counted from the first byte of the connection, not of the read, and names the start of the
  // ill-formed character. In the row with 23, the first read is 12 + 11 bytes long and the stray
  // byte opens the second. It is 0 where nothing was ill-formed.
  std::uint64_t bad_offset;
  Texts stored;  // whatever container
};

// The same blank read has three meanings here: part of an unfinished record, part of an unfinished
// status, or the peer's end when it follows a finished status.
const EndCase END_CASES[] = {
    {"nothing read", {}, Step::More, 0, {}},
    {"ASCII white space only", {" \t\n\v\f\r"}, Step::Blank, 0, {}},
    {"a blank read after a record is part of it", {"operation:a", "\n", "operation:b"}, Step::More, 0,
     {"operation:a\n", "operation:b"}},
    {"a blank read after a status ends the connection", {"{}", "\n", "operation:b"}, Step::Blank, 0, {"{}"}},
    {"a blank read inside a status is part of it", {"{\"a\":", " ", "1}"}, Step::More, 0, {"{\"a\": 1}"}},
    {"Unicode space is a text", {NBSP}, Step::More, 0, {NBSP}},
    {"stray byte", {"  ab\xFF"}, Step::Undecodable, 4, {}},
    {"a stray byte keeps the records before its own",
     {"operation:a;operation:b", "\xFFoperation:c"},
     Step::Undecodable,
     23,
     {"operation:a;"}},
    {"a stray byte keeps the statuses before it", {"{\"a\":1} {\"b\":\xFF}"}, Step::Undecodable, 13, {"{\"a\":1}"}},
    {"an end inside a character", {"operation:\xC3"}, Step::Undecodable, 10, {}},
    {"a character cut before a space", {"x\xE2\x82", " "}, Step::Undecodable, 1, {}},
    {"overlong form", {"\xC0\xAF"}, Step::Undecodable, 0, {}},
    {"surrogate", {"a\xED\xA0\x80"}, Step::Undecodable, 1, {}},
    {"above U+10FFFF", {"\xF4\x90\x80\x80"}, Step::Undecodable, 0, {}},
};

TEST(TextStream, EndsOnBlankReadsAndIllFormedBytes) {
  for (const auto& c : END_CASES) {
    SCOPED_TRACE(c.name);
    StreamOutcome outcome = stream_through(c.reads);
    EXPECT_EQ(outcome.last, c.last);
    EXPECT_EQ(outcome.bad_offset, c.bad_offset);
    // Joined as traces, deadlocks, statuses, which lets a row state its texts without saying which
    // kind they are.
    Texts stored = outcome.traces;
    stored.insert(stored.end(), outcome.deadlocks.begin(), outcome.deadlocks.end());
    stored.insert(stored.end(), outcome.statuses.begin(), outcome.statuses.end());
    EXPECT_EQ(stored, c.stored);
  }
}

// A record has no end of its own: quiet finishes it. A status does, and a character too: quiet does not cut them.
TEST(TextStream, QuietFinishesARecordButNoStatusOrCharacter) {
  testing::SortingSink sink;
  TextStream stream(RELAY_READ_SIZE);
  // Plays the part of a socket read: the bytes go into the stream's own room first, then
  // received() is told how many came. The copy does not check the size, so `bytes` must fit in the
  // room.
  auto read = [&](std::string_view bytes) {
    std::copy(bytes.begin(), bytes.end(), stream.room().data());
    return stream.received(bytes.size(), sink);
  };
  // The second word ends the first record, which is stored at once; nothing has ended the second
  // yet.
  ASSERT_EQ(read("deadlock;rank:1deadlock;rank:2"), Step::More);
  EXPECT_EQ(testing::drain(sink.deadlock), Texts{";rank:1"});
  ASSERT_TRUE(stream.awaits_quiet());
  stream.quiet(sink);
  EXPECT_EQ(testing::drain(sink.deadlock), Texts{";rank:2"});
  EXPECT_EQ(stream.held(), 0u);

  ASSERT_EQ(read(R"({"rank":)"), Step::More);
  EXPECT_FALSE(stream.awaits_quiet());
  // Called although the stream does not await quiet, to show that it leaves the half status in
  // place for "2}" to complete.
  stream.quiet(sink);
  ASSERT_EQ(read("2}"), Step::More);
  EXPECT_EQ(testing::drain(sink.status), Texts{R"({"rank":2})"});

  // Two of the three bytes of a character: finishing the record now would store ill-formed text,
  // so it has to wait for the third.
  ASSERT_EQ(read("operation:\xE2\x82"), Step::More);
  EXPECT_FALSE(stream.awaits_quiet()) << "a record cut inside a character";
  ASSERT_EQ(read("\xAC"), Step::More);
  stream.quiet(sink);
  EXPECT_EQ(testing::drain(sink.pool), Texts{"operation:" + EURO});
}

// A text longer than the bound is dropped whole, once, however it is read; the stream holds no more than the
// bound meanwhile and goes on with the next text.
TEST(TextStream, TextBeyondTheBoundIsDroppedAndTheNextArrivesWhole) {
  constexpr std::size_t BOUND = 64;
  // The bracket before the closing quote belongs to the string. If the stream stopped tracking
  // strings while it drops a text, it would end the status there and take the remaining bytes for
  // a new text.
  const std::string long_status = "{\"msg\":\"" + std::string(3 * BOUND, 's') + "}\"}";
  const std::string long_record = "deadlock;stack:" + std::string(3 * BOUND, 'f');
  // The last number in each `want` is the count of dropped texts. In the third row 6 bytes of
  // opening, 56 of filler and 2 of closing make 64, exactly the bound, which is still kept.
  struct Case {
    const char* name;
    std::string bytes;
    StreamOutcome want;
  } cases[] = {
      {"a status", long_status + R"({"rank":2})", {{}, {}, {R"({"rank":2})"}, 1}},
      {"a record", "deadlock;rank:0" + long_record + "deadlock;rank:2", {{}, {";rank:0", ";rank:2"}, {}, 1}},
      {"a status that fills the bound is kept", "{\"m\":\"" + std::string(BOUND - 8, 's') + "\"}",
       {{}, {}, {"{\"m\":\"" + std::string(BOUND - 8, 's') + "\"}"}, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stream_through({c.bytes}, true, BOUND), c.want) << "in one write";
    for (unsigned seed = 1; seed <= 20; ++seed) {
      ASSERT_EQ(stream_through(random_pieces(c.bytes, seed, 11), true, BOUND), c.want) << "seed " << seed;
    }
  }

  // A peer that never ends its text: held at most the bound, dropped once.
  testing::SortingSink sink;
  TextStream stream(BOUND);
  std::size_t fed = 0;
  const std::string endless = "{\"endless\":\"" + std::string(100 * BOUND, 'x');
  for (std::string_view rest = endless; !rest.empty();) {
    std::span<char> room = stream.room();
    // At most five bytes a turn and never more than the stream has room for. The loop gets on only
    // because room() still offers space after the bound has been passed.
    std::size_t count = std::min<std::size_t>({room.size(), rest.size(), 5});
    std::copy_n(rest.data(), count, room.data());
    rest.remove_prefix(count);
    fed += count;
    ASSERT_EQ(stream.received(count, sink), Step::More);
    ASSERT_LE(stream.held(), BOUND) << "after " << fed << " bytes";
  }
  // Counted when the text outgrows the bound, without waiting for an end that never comes, and not
  // again for the thousands of bytes after it.
  EXPECT_EQ(sink.dropped, 1u);
  EXPECT_EQ(sink.status.size(), 0u);
}

}  // namespace
}  // namespace corvane
