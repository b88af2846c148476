// Compares the relay's vectorised checks of a message with the scalar scan, which is the reference: the same verdict
// on UTF-8 and the same place of the first ill-formed sequence; the places of each word, searched from the end, are
// the reference's last ones. The input is also placed at every offset within a vector block, so that blocks and the
// scalar ends meet it at each alignment.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "relay/message_scan.h"
#include "startup/utf8.h"

namespace {

void check_last_places(std::string_view text, std::string_view word, const std::vector<std::size_t>& all,
                       std::size_t pieces) {
  corvane::LastPlaces last;
  corvane::find_last_places(text, word, pieces, last);
  FUZZ_CHECK(last.places.size() <= all.size());
  auto tail = all.end() - static_cast<std::ptrdiff_t>(last.places.size());
  FUZZ_CHECK(std::equal(last.places.begin(), last.places.end(), tail));
  if (last.complete) {
    FUZZ_CHECK(last.places == all);
    return;
  }
  // Stopped early: the pieces after its first place hold exactly as many non-empty ones as were asked.
  std::size_t nonempty = 0;
  for (std::size_t i = 0; i < last.places.size(); ++i) {
    std::size_t end = i + 1 < last.places.size() ? last.places[i + 1] : text.size();
    nonempty += end > last.places[i] + word.size();
  }
  FUZZ_CHECK(nonempty == pieces || (pieces == 0 && last.places.size() == 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = corvane::fuzzing::as_text(data, size);
  corvane::MessageScan reference;
  for (std::size_t shift = 0; shift < 16; ++shift) {
    std::string shifted(shift, ' ');
    shifted.append(bytes);
    std::string_view text(shifted);
    text.remove_prefix(shift);
    corvane::scan_message_scalar(text, reference);
    FUZZ_CHECK(reference.valid == corvane::is_valid_utf8(text));
    std::optional<std::size_t> bad = corvane::find_invalid_utf8(text);
    FUZZ_CHECK(bad.has_value() == !reference.valid);
    if (bad) {
      FUZZ_CHECK(*bad == reference.bad_offset);
      continue;  // the places before a failure are not used
    }
    // Searched from the end, the places are the tail of those the reference finds, long enough for the pieces asked.
    for (std::size_t pieces : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::string_view::npos}) {
      check_last_places(text, "operation", reference.operations, pieces);
      check_last_places(text, "deadlock", reference.deadlocks, pieces);
    }
  }
  return 0;
}
