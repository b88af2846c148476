// One pass over a relay message: checks strict UTF-8 and finds every place of the words "operation" and
// "deadlock". The relay does this for every byte it takes in, so there is a vectorised path (SSE2 on x86_64, NEON
// on aarch64) beside the scalar one, which stays the reference that the fast one is fuzzed against.
#pragma once

#include <cstddef>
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
void scan_message(std::string_view text, MessageScan& scan);
void scan_message_scalar(std::string_view text, MessageScan& scan);

}  // namespace corvane
