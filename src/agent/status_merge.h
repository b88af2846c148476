// The merge of the rank statuses that the node's agents relay into one batch for the corvane server: pure, without
// containers or sockets. A relayed text is hostile: it may not be JSON, not an object, or nest deep enough to
// overflow a recursive reader.
#pragma once

#include <string>

#include "relay/relayed_text.h"
#include "reports/json_text.h"

namespace corvane {

// The merged batch of the status texts taken in one pass of the status loop (newest first); texts that are not
// JSON objects are logged and dropped; several objects written back to back count one by one.
struct StatusBatch {
  Json task_name = "";
  Json entries = Json::array();
};
// With `lines`, the error lines about dropped texts are limited by it; `now` is the time they are limited by.
void merge_status_text(StatusBatch& batch, const std::string& text, RepeatLimit* lines = nullptr,
                       Clock::time_point now = Clock::real().now());

}  // namespace corvane
