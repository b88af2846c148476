// Fuzzes what the relay does with a connection's bytes: the cut into whole texts, the strict UTF-8 decoding, the
// sorting into trace pool, deadlock list or status list, and the splits. Nothing of a text may be lost or invented
// (the stored pieces put back together give the text again), and where the reads stop changes nothing: the bytes
// in one read and the same bytes in pieces give the same texts.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "relay/text_list.h"
#include "relay/text_stream.h"
#include "relay/trace_pool.h"
#include "relay/wire.h"
#include "startup/utf8.h"

namespace {

constexpr std::string_view OPERATION = "operation";
constexpr std::string_view DEADLOCK = "deadlock";
// Small, so that the fuzzer reaches texts beyond it.
constexpr std::size_t BOUND = 256;

std::string without(std::string_view text, std::string_view word) {
  std::string out;
  for (std::size_t pos = 0;;) {
    std::size_t found = text.find(word, pos);
    out.append(text.substr(pos, found == std::string_view::npos ? std::string_view::npos : found - pos));
    if (found == std::string_view::npos) return out;
    pos = found + word.size();
  }
}

// Sorts each text on its own and checks that its pieces give it back; records every text handed on.
class CheckingSink : public corvane::TextSink {
 public:
  explicit CheckingSink(std::size_t bytes) : all_traces(bytes + 1) {}
  void handle(std::string_view text, bool word_follows) override {
    FUZZ_CHECK(!text.empty());
    FUZZ_CHECK(corvane::is_valid_utf8(text));
    FUZZ_CHECK(text.size() <= BOUND);
    // The stream's own sorting, into containers that keep everything.
    corvane::handle_message(text, scratch_, all_traces, all_statuses, all_deadlocks, word_follows);
    // Room for every piece, so that the pool's own dropping of the oldest cannot hide a lost trace.
    corvane::TracePool pool(text.size() + 1);
    corvane::TextList status;
    corvane::TextList deadlock;
    corvane::handle_message(text, scratch_, pool, status, deadlock, word_follows);
    FUZZ_CHECK((pool.size() > 0) + (status.size() > 0) + (deadlock.size() > 0) <= 1);
    if (status.size() > 0) {
      FUZZ_CHECK(status.size() == 1 && *status.take_newest() == text);
      return;
    }
    std::string_view split = corvane::trim_unicode_space(text);
    if (word_follows && !split.empty()) split = text.substr(static_cast<std::size_t>(split.data() - text.data()));
    std::string joined;
    if (text.front() != '{' && text.find(OPERATION) != std::string_view::npos) {
      while (auto popped = pool.pop()) {
        const std::string& trace = *popped;
        FUZZ_CHECK(trace.starts_with(OPERATION) && trace.size() > OPERATION.size());
        joined.append(trace.substr(OPERATION.size()));
      }
      FUZZ_CHECK(joined == without(split, OPERATION));
      return;
    }
    FUZZ_CHECK(pool.size() == 0);
    while (auto record = deadlock.take_newest()) {
      FUZZ_CHECK(!record->empty());
      joined.insert(0, *record);
    }
    FUZZ_CHECK(joined == without(split, DEADLOCK));
  }
  void too_long(std::string_view head) override {
    FUZZ_CHECK(head.size() == BOUND);
    ++dropped;
  }
  corvane::TracePool all_traces;
  corvane::TextList all_statuses, all_deadlocks;
  std::size_t dropped = 0;

 private:
  corvane::SortScratch scratch_;
};

std::vector<std::string> taken(corvane::TextList& list) {
  std::vector<std::string> texts;
  while (auto text = list.take_newest()) texts.push_back(std::move(*text));
  return texts;
}

struct Run {
  std::vector<std::string> traces, deadlocks, statuses;
  std::size_t dropped = 0;
  corvane::TextStream::Step last = corvane::TextStream::Step::More;
  std::uint64_t bad_offset = 0;
};

// The bytes read in pieces of the given sizes (the rest in one), then the peer's end.
Run run(std::string_view bytes, const std::vector<std::size_t>& sizes) {
  CheckingSink sink(bytes.size());
  corvane::TextStream stream(BOUND);
  Run result;
  std::size_t next = 0;
  while (!bytes.empty() && result.last == corvane::TextStream::Step::More) {
    std::span<char> room = stream.room();
    FUZZ_CHECK(!room.empty());
    std::size_t want = next < sizes.size() ? sizes[next++] : bytes.size();
    std::size_t count = std::min({room.size(), bytes.size(), want});
    std::copy_n(bytes.data(), count, room.data());
    bytes.remove_prefix(count);
    result.last = stream.received(count, sink);
    FUZZ_CHECK(stream.held() <= BOUND);
  }
  if (result.last == corvane::TextStream::Step::More) result.last = stream.ended(sink);
  if (result.last == corvane::TextStream::Step::Undecodable) result.bad_offset = stream.bad_offset();
  while (auto trace = sink.all_traces.pop()) result.traces.push_back(std::move(*trace));
  result.deadlocks = taken(sink.all_deadlocks);
  result.statuses = taken(sink.all_statuses);
  result.dropped = sink.dropped;
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = corvane::fuzzing::as_text(data, size);
  if (input.empty()) return 0;
  // The first byte gives the size of the pieces.
  std::size_t piece = static_cast<unsigned char>(input.front()) % 16 + 1;
  std::string_view bytes = input.substr(1);
  Run whole = run(bytes, {});
  std::vector<std::size_t> sizes((bytes.size() + piece - 1) / piece, piece);
  Run pieces = run(bytes, sizes);
  // A read of white space only is the peer's end between texts: where the reads stop decides whether one is.
  using Step = corvane::TextStream::Step;
  if (whole.last == Step::Blank || pieces.last == Step::Blank) return 0;
  // Records of both words in one text: "deadlock" leads a record only until "operation" shows, and the reads
  // decide how much of the text had been handed on by then. No writer mixes them.
  if (bytes.find(OPERATION) != std::string_view::npos && bytes.find(DEADLOCK) != std::string_view::npos) return 0;
  FUZZ_CHECK(pieces.last == whole.last);
  FUZZ_CHECK(pieces.bad_offset == whole.bad_offset);
  FUZZ_CHECK(pieces.traces == whole.traces);
  FUZZ_CHECK(pieces.deadlocks == whole.deadlocks);
  FUZZ_CHECK(pieces.statuses == whole.statuses);
  FUZZ_CHECK(pieces.dropped == whole.dropped);
  return 0;
}
