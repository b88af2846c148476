// Fuzzes the status loop's merge of relayed rank statuses: any text must leave a batch whose JSON text reads back
// to the same value, and a text that is one JSON object must give exactly its task name and its entries.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/agent.h"
#include "fuzz_check.h"
#include "reports/constant.h"
#include "reports/json_text.h"

namespace {

using corvane::Json;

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

  Json alone = Json::parse(text, nullptr, false);
  if (alone.is_object()) {
    auto list = alone.find(corvane::RANK_INFO_LIST);
    Json expected_entries = list != alone.end() && list->is_array() ? *list : Json::array();
    FUZZ_CHECK(batch.entries == expected_entries);
    auto name = alone.find(corvane::TASK_NAME);
    FUZZ_CHECK(batch.task_name == (name == alone.end() ? Json(nullptr) : *name));
  }
  return 0;
}
