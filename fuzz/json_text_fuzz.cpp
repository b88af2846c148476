// Fuzzes the writer of the corvane server's JSON text. Trees of every kind of value, with texts of arbitrary bytes,
// are written; the text must be printable ASCII in the one form (", " and ": " and no other white space outside
// texts), and the JSON reader must read it back to the tree with each text repaired to valid UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "reports/json_text.h"
#include "startup/utf8.h"

namespace {

using corvane::Json;

constexpr int MAX_DEPTH = 6;

Json make_value(FuzzedDataProvider& input, int depth) {
  switch (input.ConsumeIntegralInRange<int>(0, depth < MAX_DEPTH ? 8 : 6)) {
    case 0:
      return nullptr;
    case 1:
      return input.ConsumeBool();
    case 2:
      return input.ConsumeIntegral<std::int64_t>();
    case 3:
      return input.ConsumeIntegral<std::uint64_t>();
    case 4:
      return input.ConsumeFloatingPoint<double>();
    case 5:
    case 6:
      return input.ConsumeRandomLengthString(64);
    case 7: {
      Json array = Json::array();
      for (int n = input.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) array.push_back(make_value(input, depth + 1));
      return array;
    }
    default: {
      Json object = Json::object();
      for (int n = input.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
        std::string key = input.ConsumeRandomLengthString(16);
        object[key] = make_value(input, depth + 1);
      }
      return object;
    }
  }
}

// The value the reader should find: texts and keys repaired, non-finite numbers as null. Keys that become equal
// once repaired collapse as the reader collapses them; `collided` says the written text then differs.
Json expected_reading(const Json& value, bool& collided) {
  if (value.is_string()) return corvane::to_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return nullptr;
  if (value.is_array()) {
    Json array = Json::array();
    for (const auto& element : value) array.push_back(expected_reading(element, collided));
    return array;
  }
  if (value.is_object()) {
    Json object = Json::object();
    for (const auto& [key, member] : value.items()) {
      std::string repaired = corvane::to_valid_utf8(key);
      if (object.contains(repaired)) collided = true;
      object[repaired] = expected_reading(member, collided);
    }
    return object;
  }
  return value;
}

// Outside texts: a comma or colon is followed by one blank, and no other blank stands anywhere.
void check_form(const std::string& text) {
  bool in_text = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
    if (in_text) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_text = false;
      }
      continue;
    }
    if (c == '"') in_text = true;
    if (c == ',' || c == ':') FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == ' ');
    if (c == ' ') FUZZ_CHECK(i > 0 && (text[i - 1] == ',' || text[i - 1] == ':'));
  }
  FUZZ_CHECK(!in_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Json value = make_value(input, 0);
  std::string text = corvane::to_json_text(value);
  check_form(text);

  bool collided = false;
  Json expected = expected_reading(value, collided);
  Json read = Json::parse(text);
  FUZZ_CHECK(read == expected);
  // Repairing first changes nothing: the writer repairs each text the same way.
  if (!collided) FUZZ_CHECK(corvane::to_json_text(expected) == text);
  return 0;
}
