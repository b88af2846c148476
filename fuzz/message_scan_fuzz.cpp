// Compares the vectorised scan of a relay message with the scalar one, which is the reference: the same verdict on
// UTF-8, the same place of the first ill-formed sequence, the same places of both words. The input is also placed
// at every offset within a vector block, so that blocks and the scalar tail meet it at each alignment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "relay/message_scan.h"
#include "startup/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = corvane::fuzzing::as_text(data, size);
  corvane::MessageScan fast;
  corvane::MessageScan reference;
  for (std::size_t shift = 0; shift < 16; ++shift) {
    std::string shifted(shift, ' ');
    shifted.append(bytes);
    std::string_view text(shifted);
    text.remove_prefix(shift);
    corvane::scan_message(text, fast);
    corvane::scan_message_scalar(text, reference);
    FUZZ_CHECK(fast.valid == reference.valid);
    FUZZ_CHECK(fast.valid == corvane::is_valid_utf8(text));
    if (!fast.valid) {
      FUZZ_CHECK(fast.bad_offset == reference.bad_offset);
      continue;  // the places before a failure are not used
    }
    FUZZ_CHECK(fast.operations == reference.operations);
    FUZZ_CHECK(fast.deadlocks == reference.deadlocks);
  }
  return 0;
}
