// Its log lines keep the unit name of the agent, whose status loop they have always come from.
#define LOG_UNIT "agent"

#include "agent/status_merge.h"

#include <algorithm>
#include <sstream>
#include <string_view>

#include "reports/constant.h"
#include "startup/escape.h"
#include "startup/log.h"

namespace corvane {

namespace {

bool is_empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value == 0;
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

void merge_status_object(StatusBatch& batch, const Json& status) {
  if (is_empty_value(batch.task_name)) {
    auto name = status.find(TASK_NAME);
    batch.task_name = name == status.end() ? Json(nullptr) : *name;
  }
  auto list = status.find(RANK_INFO_LIST);
  if (list != status.end() && list->is_array()) {
    for (const auto& entry : *list) batch.entries.push_back(entry);
  }
}

// A relayed status is three levels deep. Copying and writing JSON recurse once per level, so a peer's text of
// hundreds of thousands of nested brackets would overflow the status loop's stack: such texts are dropped unread.
constexpr std::size_t MAX_STATUS_NESTING = 64;

std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// A dropped status is shown in part, escaped, beside its full length: one line however long or strange it is.
std::string shown_status(std::string_view text) { return escape_for_log(text, SHOWN_TEXT_SIZE); }

bool line_allowed(RepeatLimit* lines, Clock::time_point now) {
  return lines == nullptr || lines->allow(now);
}

}  // namespace

void merge_status_text(StatusBatch& batch, const std::string& text, RepeatLimit* lines,
                       Clock::time_point now) {
  if (nesting_depth(text) > MAX_STATUS_NESTING) {
    if (line_allowed(lines, now)) {
      LOG_ERROR("A rank status of %s bytes nests deeper than %s levels, dropped", text.size(), MAX_STATUS_NESTING);
    }
    return;
  }
  // Two statuses that arrived in one read stand back to back: read them one after the other.
  std::istringstream in(text);
  for (;;) {
    in >> std::ws;
    if (in.eof()) return;
    Json status;
    try {
      in >> status;
    } catch (const Json::exception&) {
      if (line_allowed(lines, now)) {
        LOG_ERROR("Cannot read a rank status of %s bytes, dropped: %s", text.size(), shown_status(text));
      }
      return;
    }
    if (!status.is_object()) {
      if (line_allowed(lines, now)) {
        LOG_ERROR("A rank status of %s bytes is not a JSON object, dropped: %s", text.size(),
                  shown_status(to_json_text(status)));
      }
      continue;
    }
    merge_status_object(batch, status);
  }
}

}  // namespace corvane
