// Fuzzes parse_trace, the turning of a relayed record into a key/value object, against a plain model of
// the record syntax: pieces between semicolons, trimmed, kept when they hold exactly one colon, the last value of
// a key winning at the key's first place.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/trace_record.h"
#include "fuzz_check.h"
#include "reports/json_text.h"
#include "startup/utf8.h"

namespace {

using corvane::Json;

Json model(std::string_view record) {
  Json result = Json::object();
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= record.size(); ++i) {
    if (i == record.size() || record[i] == ';') {
      pieces.push_back(record.substr(start, i - start));
      start = i + 1;
    }
  }
  for (auto piece : pieces) {
    piece = corvane::trim_unicode_space(piece);
    std::size_t colons = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      if (piece[i] == ':') {
        ++colons;
        at = i;
      }
    }
    if (colons == 1) result[std::string(piece.substr(0, at))] = std::string(piece.substr(at + 1));
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Records reach parse_trace only after the relay's strict decoding: give it valid UTF-8 only.
  std::string record = corvane::to_valid_utf8(corvane::fuzzing::as_text(data, size));
  Json parsed = corvane::parse_trace(record);

  FUZZ_CHECK(parsed.is_object());
  for (const auto& [key, value] : parsed.items()) {
    FUZZ_CHECK(value.is_string());
    FUZZ_CHECK(key.find_first_of(";:") == std::string::npos);
    FUZZ_CHECK(value.get_ref<const std::string&>().find_first_of(";:") == std::string::npos);
    FUZZ_CHECK(record.find(key + ":" + value.get<std::string>()) != std::string::npos);
  }
  // The trimmed ends of the whole record and of each piece agree with the model of pieces trimmed alone.
  FUZZ_CHECK(parsed == model(record));
  // Its JSON text is what the group post carries: it must read back to the same object.
  FUZZ_CHECK(Json::parse(corvane::to_json_text(parsed)) == parsed);
  return 0;
}
