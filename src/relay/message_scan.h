// What the relay looks for in a message: whether it is strict UTF-8, and where the words "operation" and "deadlock"
// stand. The relay does this for every byte it takes in, so the checks it uses are vectorised (SSE2 on x86_64,
// NEON on aarch64); the scalar scan beside them does both in one plain pass and is the reference that the fast
// ones are fuzzed against.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane {

struct MessageScan {
  bool valid = true;
  std::size_t bad_offset = 0;            // when not valid: where the first ill-formed sequence begins
  std::vector<std::size_t> operations;   // where each "operation" begins, in order
  std::vector<std::size_t> deadlocks;    // where each "deadlock" begins, in order
  void clear() {
    valid = true;
    bad_offset = 0;
    operations.clear();
    deadlocks.clear();
  }
};

// Neither word has a prefix that is also its suffix, so their places never overlap: every place is found, and
// splitting at them left to right is the same as splitting at each next find.
void scan_message_scalar(std::string_view text, MessageScan& scan);

// Where the first ill-formed sequence of text begins; nothing when all of it is well-formed UTF-8. Long ASCII runs,
// which a relay message almost always is, are taken 64 bytes at a time; anything else goes through the decoder.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

// The places of the last occurrences of word in text, in order. A read of a chatty connection holds thousands of
// traces of which the pool keeps 100, so the search goes from the end and stops as soon as the pieces after the
// place it found last hold `pieces` non-empty ones; `complete` says whether it went through the whole text, that is
// whether the piece before the first place is the text's head. The word's occurrences must not be able to overlap.
struct LastPlaces {
  std::vector<std::size_t> places;
  bool complete = true;
};
void find_last_places(std::string_view text, std::string_view word, std::size_t pieces, LastPlaces& found);

// Where the first of the words "operation" and "deadlock" (either of them) begins in text; npos when neither
// stands there whole.
std::size_t find_first_word(std::string_view text);

}  // namespace corvane
