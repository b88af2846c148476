// Fuzzes the status loop's merge of relayed rank statuses: any text must leave a batch whose JSON text reads back
// to the same value, and a text that is one JSON object must give exactly its task name and its entries.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/status_merge.h"
#include "fuzz_check.h"
#include "reports/constant.h"
#include "reports/json_text.h"

namespace {

using corvane::Json;

// A relayed status nests three levels; the merge drops texts that nest deeper than this.
constexpr std::size_t MAX_STATUS_NESTING = 64;

// Values that JSON text cannot hold (infinities from huge literals) are written as null.
bool same_after_writing(const Json& written, const Json& read) {
  if (written.is_number_float() && !std::isfinite(written.get<double>())) return read.is_null();
  if (written.type() != read.type() || written.size() != read.size()) return written == read;
  if (written.is_array()) {
    for (std::size_t i = 0; i < written.size(); ++i) {
      if (!same_after_writing(written[i], read[i])) return false;
    }
    return true;
  }
  if (written.is_object()) {
    auto r = read.begin();
    for (auto w = written.begin(); w != written.end(); ++w, ++r) {
      if (w.key() != r.key() || !same_after_writing(w.value(), r.value())) return false;
    }
    return true;
  }
  return written == read;
}

// The deepest nesting of arrays and objects, counted without recursion.
std::size_t depth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> open{{&value, 0}};
  while (!open.empty()) {
    auto [current, level] = open.back();
    open.pop_back();
    if (!current->is_structured()) continue;
    deepest = std::max(deepest, level + 1);
    for (const auto& child : *current) open.emplace_back(&child, level + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(corvane::fuzzing::as_text(data, size));
  corvane::StatusBatch batch;
  corvane::merge_status_text(batch, text);
  FUZZ_CHECK(batch.entries.is_array());

  Json body = Json::object();
  body[corvane::TASK_NAME] = batch.task_name;
  body[corvane::RANK_INFO_LIST] = batch.entries;
  FUZZ_CHECK(same_after_writing(body, Json::parse(corvane::to_json_text(body))));

  // The reader is not recursive, so it may read what the merge refuses; comparing deep values would recurse.
  Json alone = Json::parse(text, nullptr, false);
  if (!alone.is_object()) return 0;
  if (depth(alone) > MAX_STATUS_NESTING) {
    FUZZ_CHECK(batch.entries.empty() && batch.task_name == "");
    return 0;
  }
  auto list = alone.find(corvane::RANK_INFO_LIST);
  FUZZ_CHECK(batch.entries == (list != alone.end() && list->is_array() ? *list : Json::array()));
  auto name = alone.find(corvane::TASK_NAME);
  FUZZ_CHECK(batch.task_name == (name == alone.end() ? Json(nullptr) : *name));
  return 0;
}
