// A trace or deadlock record as the library writes it ("key:value" pairs joined by ";"), made into the JSON object
// the corvane server takes: pure, without containers or sockets.
#pragma once

#include <string_view>

#include "reports/json_text.h"

namespace corvane {

// Pairs in their order; a later key replaces an earlier one; pieces without exactly one ":" are left out; Unicode
// white space around the record and each piece is trimmed.
Json parse_trace(std::string_view trace);

}  // namespace corvane
